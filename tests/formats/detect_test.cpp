// Detection at its edges: a ZIP behind a program (a self-extracting ZIP,
// with its offsets adjusted as `zip -A` leaves them or not) or behind other
// bytes, an archive whose last member is a ZIP, an empty file named as an
// archive, a signature deep in the file only believed with the byte after
// it read, and what is said of a file no test recognises.
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/mod.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using namespace test::fixture_names;

const ProgressFn quiet = [](const Progress&) {};

// The start of a program: a Windows one ("MZ") or an ELF one, then code.
std::string program_stub(std::string_view head) {
    std::string stub(head);
    for (int i = 0; stub.size() < 4096; ++i) stub.push_back(static_cast<char>(i * 37 + 11));
    return stub;
}

// A small tree zipped by Info-ZIP into plain.zip; what unpacking it gives.
std::map<std::string, std::string> zip_a_tree(const TempDir& t) {
    std::map<std::string, std::string> files = {{"d/a.txt", "alfa alfa alfa"},
                                                {"d/b.txt", std::string(20000, 'z')}};
    for (const auto& [name, content] : files) write_file(t / "src" / name, content);
    EXPECT_EQ(sh(t / "src", "zip -qr ../plain.zip d"), 0);
    files["d"] = "<dir>";
    return files;
}

TEST(DetectTest, ZipBehindAProgramIsReadAsZip) {
    TempDir t;
    const std::map<std::string, std::string> expected = zip_a_tree(t);
    const struct Case {
        const char* name;
        const char* head;
        bool adjusted;  // offsets from the file's start, as `zip -A` makes them
    } cases[] = {
        {"setup.exe", "MZ", true},
        {"setup-raw.exe", "MZ", false},
        {"setup-elf", "\177ELF", true},
        {"setup-elf-raw", "\177ELF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(t / c.name, program_stub(c.head) + read_file(t / "plain.zip"));
        if (c.adjusted) {
            ASSERT_EQ(sh(t.path(), std::string("zip -qA ") + c.name), 0);
        }
        // The peer tools open it as well (unzip warns of the program's bytes
        // when the offsets were not adjusted: exit code 1).
        EXPECT_LE(sh(t.path(), std::string("unzip -tqq ") + c.name), c.adjusted ? 0 : 1);
        EXPECT_EQ(sh(t.path(), std::string("7zz t -bd ") + c.name + " >/dev/null"), 0);

        auto format = detect_format(t / c.name);
        ASSERT_TRUE(format) << format.error().message();
        EXPECT_EQ(*format, ArchiveFormat::zip);
        auto info = describe_encryption(t / c.name);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->format, ArchiveFormat::zip);
        EXPECT_FALSE(info->encrypted);
        auto opened = open_any(t / c.name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->entries().size(), 3u);
        CancelFlag cancel{false};
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, 2u);
        EXPECT_EQ(tested->verified, 2u);
        const fs::path out = t / "out" / c.name;
        auto extracted = extract_any(*opened, out, ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(extracted) << extracted.error().message();
        EXPECT_EQ(tree(out), expected);
    }
}

// Bytes of no structure, the same for a seed.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out;
    for (std::uint32_t x = seed; out.size() < size;) {
        x = x * 1103515245 + 12345;
        out.push_back(static_cast<char>(x >> 23));
    }
    return out;
}

// A ZIP behind bytes that are no program (zeros, padding, one byte), or with
// bytes after its end record, is found by its end, whatever its name, and
// unpacks as the peers unpack it.
TEST(DetectTest, ZipBehindOtherBytesIsFoundByItsEnd) {
    TempDir t;
    const std::map<std::string, std::string> expected = zip_a_tree(t);
    std::string padding;
    while (padding.size() < 3000) padding += "wypełnienie przed archiwum ";
    const struct Case {
        const char* name;
        std::string head;
        bool adjusted;     // offsets from the file's start, as `zip -A` makes them
        std::string tail;  // after the end record
    } cases[] = {
        {"zeros.zip", std::string(511, '\0'), false, ""},
        {"padding.bin", padding, false, ""},
        {"one-byte", "\x01", false, ""},
        {"adjusted.zip", padding, true, ""},
        {"byte-after.zip", std::string(100, '\0'), false, "x"},
        {"noise.zip", noise(89, 1), false, noise(189, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(t / c.name, c.head + read_file(t / "plain.zip") + c.tail);
        if (c.adjusted) {
            ASSERT_EQ(sh(t.path(), std::string("zip -qA ") + c.name), 0);
        }
        // unzip warns of the bytes in front when the offsets were not
        // adjusted (exit code 1).
        EXPECT_LE(sh(t.path(), std::string("unzip -tqq ") + c.name), c.adjusted ? 0 : 1);
        EXPECT_EQ(sh(t.path(), std::string("bsdtar -tf ") + c.name + " >/dev/null"), 0);
        // 7-Zip, told the type (it takes leading zeros for another format).
        const fs::path peer = t / "peer" / c.name;
        ASSERT_EQ(
            sh(t.path(), std::string("7zz x -tzip -bd -bso0 ") + c.name + " -o" + peer.string()),
            0);

        auto format = detect_format(t / c.name);
        ASSERT_TRUE(format) << format.error().message();
        EXPECT_EQ(*format, ArchiveFormat::zip);
        auto opened = open_any(t / c.name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        CancelFlag cancel{false};
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->verified, 2u);
        const fs::path out = t / "out" / c.name;
        auto extracted = extract_any(*opened, out, ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(extracted) << extracted.error().message();
        EXPECT_EQ(tree(out), expected);
        EXPECT_EQ(tree(out), tree(peer));
    }
    // Random bytes of the same size are still no ZIP.
    write_file(t / "noise.bin", noise(read_file(t / "noise.zip").size(), 5));
    auto format = detect_format(t / "noise.bin");
    ASSERT_FALSE(format);
    EXPECT_EQ(format.error().detail_text(), "nierozpoznany format pliku");
}

TEST(DetectTest, ProgramsWithoutAnArchiveAndUnknownFilesAreUnrecognised) {
    TempDir t;
    // A program alone, and one whose tail only looks like the end of a ZIP.
    write_file(t / "setup.exe", program_stub("MZ"));
    write_file(t / "tool", program_stub("\177ELF"));
    write_file(t / "fake.exe",
               program_stub("MZ") + std::string("PK\x05\x06", 4) + std::string(8, '\0') +
                   std::string("\xFF\xFF\xFF\x7F\x00\x00\x00\x00", 8) + std::string(2, '\0'));
    write_file(t / "a.bin", std::string(100, '\x01'));
    // Ends that only look like a ZIP's: an end record whose directory is not
    // where it says, or without any entry; a real ZIP's end whose directory
    // names another file than the local header it points to.
    ASSERT_EQ(sh(t.path(), "echo abc > a.txt && zip -q real.zip a.txt"), 0);
    std::string other = read_file(t / "real.zip");
    ASSERT_EQ(other.substr(30, 5), "a.txt");
    other[30] = 'b';
    std::string end = std::string("PK\x05\x06", 4) + std::string(4, '\0');
    end += std::string("\x01\x00\x01\x00\x2E\x00\x00\x00\x00\x00\x00\x00\x00\x00", 14);
    write_file(t / "tail.bin", std::string(1000, '\x07') + end);
    write_file(t / "other-name.bin", std::string(100, '\0') + other + "x");
    write_file(t / "nothing.bin",
               std::string(100, '\0') + std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    // A text that happens to end in an end record's signature.
    write_file(t / "notes.txt", "Notatki z zebrania.\nKoniec: PK" + std::string("\x05\x06", 2) +
                                    std::string(18, '\0'));
    // Two bytes of a binary cpio's magic and no sound header after them: a
    // file type no file has, a name without its closing NUL, a name longer
    // than the file.
    const auto cpio_head = [](std::uint16_t mode, std::uint16_t name_size, std::string name) {
        std::string h = "\xC7\x71";
        for (const std::uint16_t w : {0, 0, int{mode}, 0, 0, 1, 0, 0, 0, int{name_size}, 0, 0}) {
            h += static_cast<char>(w & 0xFF);
            h += static_cast<char>(w >> 8);
        }
        return h + name + std::string(64, '\0');
    };
    write_file(t / "cpio-type.bin", cpio_head(0170644, 3, std::string("ab\0", 3)));
    write_file(t / "cpio-name.bin", cpio_head(0100644, 3, "abc"));
    write_file(t / "cpio-long.bin", cpio_head(0100644, 4000, "abc"));
    for (const char* name :
         {"setup.exe", "tool", "fake.exe", "a.bin", "tail.bin", "other-name.bin", "nothing.bin",
          "notes.txt", "cpio-type.bin", "cpio-name.bin", "cpio-long.bin"}) {
        SCOPED_TRACE(name);
        auto format = detect_format(t / name);
        ASSERT_FALSE(format);
        EXPECT_EQ(format.error().kind(), ErrorKind::unsupported);
        EXPECT_EQ(format.error().detail_text(), "nierozpoznany format pliku");
        auto opened = open_any(t / name, Credentials{});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().detail_text(), "nierozpoznany format pliku");
    }
}

// An archive whose last member is a ZIP ends with that ZIP's end record,
// and is still the outer archive: what its first bytes show wins (an
// old-style tar, which carries no mark, is a tar by its name and otherwise
// nothing), and the end record is asked only of a file nothing else claims.
TEST(DetectTest, AnArchiveEndingInAStoredZipIsTheOuterArchive) {
    TempDir t;
    write_file(t / "src/doc.txt", "dokument zewnętrzny\n");
    write_file(t / "inner/evil.txt", "z wewnętrznego ZIP-a\n");
    ASSERT_EQ(sh(t / "inner", "zip -q0 ../src/last.zip evil.txt"), 0);
    const std::string cpio = "printf 'doc.txt\\nlast.zip\\n' | cpio -o --quiet -H ";
    const struct Case {
        const char* name;
        std::string make;                     // run in src/
        std::optional<ArchiveFormat> format;  // none: unrecognised
        bool listed;                          // opened, listed and tested as doc.txt and last.zip
    } cases[] = {
        {"v7.tar", "tar --format=v7 -cf ../v7.tar doc.txt last.zip", ArchiveFormat::tar, true},
        {"v7.bin", "cp ../v7.tar ../v7.bin", std::nullopt, false},
        {"v7", "cp ../v7.tar ../v7", std::nullopt, false},
        {"ustar.bin", "tar --format=ustar -cf ../ustar.bin doc.txt last.zip", ArchiveFormat::tar,
         true},
        {"gnu.tar", "tar --format=gnu -cf ../gnu.tar doc.txt last.zip", ArchiveFormat::tar, true},
        {"cpio-tar.tar", cpio + "tar > ../cpio-tar.tar", ArchiveFormat::tar, true},
        {"cpio-tar.bin", "cp ../cpio-tar.tar ../cpio-tar.bin", std::nullopt, false},
        {"cpio-ustar.cpio", cpio + "ustar > ../cpio-ustar.cpio", ArchiveFormat::tar, true},
        {"newc.cpio", cpio + "newc > ../newc.cpio", ArchiveFormat::lzh_cpio, false},
        {"crc.bin", cpio + "crc > ../crc.bin", ArchiveFormat::lzh_cpio, false},
        {"odc.bin", cpio + "odc > ../odc.bin", ArchiveFormat::lzh_cpio, false},
        {"bin.bin", cpio + "bin > ../bin.bin", ArchiveFormat::lzh_cpio, false},
        {"files.bin", "genisoimage -quiet -R -o ../files.bin doc.txt last.zip", ArchiveFormat::iso,
         false},
        {"both.bin", "tar -czf ../both.bin doc.txt last.zip", ArchiveFormat::tar_gz, true},
        {"last.bin", "gzip -nc last.zip > ../last.bin", ArchiveFormat::gz, false},
        {"last.xz", "xz -c last.zip > ../last.xz", ArchiveFormat::xz, false},
        {"stored.bin", "7zz a -t7z -m0=copy -bd -bso0 ../stored.bin doc.txt last.zip",
         ArchiveFormat::seven_z, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sh(t / "src", c.make), 0);
        auto format = detect_format(t / c.name);
        if (!c.format) {
            ASSERT_FALSE(format) << static_cast<int>(*format);
            EXPECT_EQ(format.error().detail_text(), "nierozpoznany format pliku");
            continue;
        }
        ASSERT_TRUE(format) << format.error().message();
        EXPECT_EQ(*format, *c.format);
        if (!c.listed) continue;
        auto opened = open_any(t / c.name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        std::vector<std::string> names;
        for (const ListingRow& row : opened->entries()) names.push_back(row.path);
        EXPECT_EQ(names, (std::vector<std::string>{"doc.txt", "last.zip"}));
        CancelFlag cancel{false};
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, 2u);
    }
}

// An empty file named as an archive known by its name alone is an empty
// archive: nothing to list, test or unpack, and no error.
TEST(DetectTest, AnEmptyFileNamedAsAnArchiveIsAnEmptyArchive) {
    TempDir t;
    for (const char* name : {"a.tar", "A.TAR", "a.lzh", "a.lha", "a.cpio", "a.arj"}) {
        SCOPED_TRACE(name);
        write_file(t / name, "");
        auto format = detect_format(t / name);
        ASSERT_TRUE(format) << format.error().message();
        EXPECT_EQ(*format, ArchiveFormat::lzh_cpio);
        auto info = describe_encryption(t / name);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_FALSE(info->encrypted);
        auto opened = open_any(t / name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_TRUE(opened->entries().empty());
        CancelFlag cancel{false};
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, 0u);
        auto extracted = extract_any(*opened, t / "out", ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(extracted) << extracted.error().message();
        EXPECT_EQ(extracted->files + extracted->dirs, 0u);
        EXPECT_TRUE(tree(t / "out").empty());
    }
    // Without such a name it is still nothing known.
    write_file(t / "a.bin", "");
    auto unnamed = detect_format(t / "a.bin");
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().detail_text(), "nierozpoznany format pliku");
}

TEST(DetectTest, IsoSignatureNeedsTheByteAfterIt) {
    TempDir t;
    std::string image(32769, '\0');
    image += "CD001";
    ASSERT_EQ(image.size(), 32774u);
    write_file(t / "short.img", image);
    auto too_short = detect_format(t / "short.img");
    ASSERT_FALSE(too_short);
    EXPECT_EQ(too_short.error().detail_text(), "nierozpoznany format pliku");
    write_file(t / "whole.img", image + '\x01');
    auto whole = detect_format(t / "whole.img");
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, ArchiveFormat::iso);
}

}  // namespace
}  // namespace varlo

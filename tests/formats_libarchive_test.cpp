// RAR, ISO, CAB, CPIO and LZH through the system tar bridge: detection,
// listing from tar's lines, a test that only counts, extraction through a
// private temporary folder into the one target, and tar's failures.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/formats/libarchive.h"
#include "core/formats/mod.h"
#include "tests/cli/run_cli.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using namespace test::fixture_names;



// Builds small archives with peer tools, or byte by byte for RAR, and checks that the names, byte
// counts and folder trees that went in come back out. The path is detect_format, open_any, then
// test_archive and extract_any on the same opened object, so testing must leave it fit for
// extraction. rar4 and rar5 assemble their blocks from crc_of, put_le and put_vint, and
// map_tar_error is also called directly with fixed error texts. Each test owns its TempDir and
// cancel flags; what they share is this callback, which drops every progress report and keeps no
// state.
const ProgressFn quiet = [](const Progress&) {};

TEST(SystemTar, PeerArchivesAreListedTestedAndExtractedByteExact) {
    TempDir t;
    std::string big;
    // The numbers 0 to 976 written end to end, over and over, come to 577450 bytes. The data is
    // neither constant nor tiny, so a lost, repeated or shifted stretch shows in the comparison.
    for (int i = 0; i < 200000; ++i) big += std::to_string(i % 977);
    // LZH names stay ASCII: jlha writes them in a Japanese code page.
    const std::map<std::string, std::string> files = {
        {"d/pusty.txt", ""}, {"d/tekst.txt", "jaźń\n"}, {"d/sub/duzy.bin", big}};
    for (const auto& [name, content] : files) write_file(t / "src" / name, content);
    std::map<std::string, std::string> expected = files;
    // The files map names files only, while tree() also reports folders, so both parent folders
    // are added by hand.
    expected["d"] = "<dir>";
    expected["d/sub"] = "<dir>";
    struct Case {
        const char* name;
        const char* command;
        // Every command must store names that start at "d/": genisoimage puts the contents of src
        // at the root, and the others enter src first.
        ArchiveFormat format;
    } cases[] = {
        {"a.iso", "genisoimage -quiet -R -J -o a.iso src", ArchiveFormat::iso},
        {"a.cab", "cd src && gcab -c ../a.cab d/pusty.txt d/tekst.txt d/sub/duzy.bin", ArchiveFormat::cab},
        {"a.cpio", "cd src && find d | cpio -o -H newc --quiet > ../a.cpio", ArchiveFormat::other},
        {"a.lzh", "cd src && jlha a ../a.lzh d > /dev/null", ArchiveFormat::other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sh(t.path(), c.command), 0);
        auto format = detect_format(t / c.name);
        ASSERT_TRUE(format) << format.error().message();
        EXPECT_EQ(*format, c.format);
        auto opened = open_any(t / c.name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        std::vector<std::string> names;
        for (const ListingRow& r : opened->entries()) names.push_back(r.path);
        // One nested name is enough here: row order and separate folder rows may differ between
        // the tools.
        EXPECT_NE(std::find(names.begin(), names.end(), "d/sub/duzy.bin"), names.end());
        EXPECT_EQ(opened->notes(),
                  std::vector<std::string>{"Format obsługiwany przez systemowy libarchive: rozmiary "
                                           "plików są znane dopiero po rozpakowaniu."});
        std::atomic<bool> cancel{false};
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        // The empty file adds nothing, so the sum is 577450 bytes plus 7 for "jaźń\n", whose ź and
        // ń take two bytes each in UTF-8.
        EXPECT_EQ(tested->bytes, big.size() + files.at("d/tekst.txt").size());
        auto report = extract_any(*opened, t / "out" / c.name, ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(tree(t / "out" / c.name), expected);
    }
}

TEST(SystemTar, LinksStayOutAndLimitsAndCancelLeaveNothing) {
    TempDir t;
    write_file(t / "src/d/a.txt", "a");
    // The link climbs out of the tree and its target need not exist, since creating a symlink
    // doesn't check it.
    fs::create_symlink("../../../../etc/passwd", t / "src/d/evil");
    ASSERT_EQ(sh(t.path(), "genisoimage -quiet -R -o links.iso src && head -c 20971520 /dev/zero > "
                           "zeros && gcab -c -z bomb.cab zeros"),
              0);
    std::atomic<bool> cancel{false};
    auto links = open_any(t / "links.iso", Credentials{});
    ASSERT_TRUE(links) << links.error().message();
    // The destination sits one level down in "box", so that listing "box" afterwards also shows
    // anything written beside "out".
    auto report = extract_any(*links, t / "box/out", ExtractLimits{}, quiet, cancel);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->links_skipped, std::vector<std::string>{"d/evil"});
    EXPECT_EQ(tree(t / "box"),
              (std::map<std::string, std::string>{
                  {"out", "<dir>"}, {"out/d", "<dir>"}, {"out/d/a.txt", "a"}}));

    auto bomb = open_any(t / "bomb.cab", Credentials{});
    ASSERT_TRUE(bomb) << bomb.error().message();
    ExtractLimits tight;
    // Both thresholds are far exceeded: 20 MiB of zeros against a 1 MiB floor, and a compression
    // ratio well above 10 to 1.
    tight.ratio_floor = 1048576;
    tight.max_ratio = 10;
    auto stopped = extract_any(*bomb, t / "bomb", tight, quiet, cancel);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), ErrorKind::limit);
    EXPECT_EQ(tree(t / "bomb"), (std::map<std::string, std::string>{}));

    // The flag is up before the call starts, and the default limits replace the tight ones, so the
    // expected error is cancelled and not limit. The same opened archive is used again after the
    // failed extraction.
    std::atomic<bool> raised{true};
    auto cancelled = extract_any(*bomb, t / "cancel", ExtractLimits{}, quiet, raised);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(tree(t / "cancel"), (std::map<std::string, std::string>{}));
}


// ---------------------------------------------------------------------------
// Minimal stored RAR archives built byte by byte from the published format
// notes (no Debian tool writes RAR).

std::uint32_t crc_of(const std::string& bytes) {
    // Starting from 0 gives the usual CRC-32. RAR 5 headers and the file data in both versions use
    // all 32 bits; RAR 4 headers keep the low 16.
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

void put_le(std::string& out, std::uint64_t v, int bytes) {
    // Lowest byte first: 0x8000 in 2 bytes becomes 00 80. Bits above the given width are dropped,
    // and the width must not pass 8, as a shift by 64 is undefined.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_vint(std::string& out, std::uint64_t v) {
    // Seven bits go out per byte, lowest group first, with the top bit set while more follow: 300
    // becomes AC 02. The check comes after the write so that 0 still yields one byte.
    do {
        std::uint8_t b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
}

// RAR 4: marker, main header, one stored file header with its data, end.
std::string rar4(const std::string& name, const std::string& data) {
    const auto block = [](std::string body) {  // body from HEAD_TYPE on
        std::string b;
        // The checksum covers the body from the type byte on, not itself, so the body has to be
        // complete before it is wrapped.
        put_le(b, crc_of(body) & 0xFFFF, 2);
        return b + body;
    };
    // The length is given because the marker ends in a zero byte, which a plain C string would
    // lose.
    std::string out("Rar!\x1a\x07\x00", 7);
    std::string main;
    main.push_back(0x73);
    put_le(main, 0, 2);    // flags
    // Counts the whole header: 2 checksum, 1 type, 2 flags, 2 size and 6 reserved bytes.
    put_le(main, 13, 2);   // header size
    put_le(main, 0, 6);    // reserved
    out += block(main);
    std::string file;
    file.push_back(0x74);
    put_le(file, 0x8000, 2);  // the data size field follows
    // 32 is the fixed part, checksum included: 7 bytes up to this field and 25 after it.
    // "plik4.txt" makes it 41. The data is not counted, as it has its own size field.
    put_le(file, 32 + name.size(), 2);
    put_le(file, data.size(), 4);   // packed
    put_le(file, data.size(), 4);   // unpacked
    file.push_back(0);              // MS-DOS
    put_le(file, crc_of(data), 4);
    put_le(file, 0x5A210000, 4);    // 2025-01-01 00:00 in DOS form
    file.push_back(20);             // version 2.0
    file.push_back(0x30);           // stored
    put_le(file, name.size(), 2);
    put_le(file, 0x20, 4);          // archive attribute
    file += name;
    // The data goes after the wrapped header, outside its checksum; its own CRC is among the
    // fields.
    out += block(file) + data;
    std::string end;
    end.push_back(0x7B);
    put_le(end, 0x4000, 2);
    put_le(end, 7, 2);
    out += block(end);
    return out;
}

// RAR 5: signature, main header, one stored file, end of archive.
std::string rar5(const std::string& name, const std::string& data) {
    const auto block = [](const std::string& fields) {  // from the header type on
        std::string sized;
        // The size counts the fields alone, but the checksum also covers the size bytes. The end
        // block has fields 05 00 00, so its CRC runs over 03 05 00 00.
        put_vint(sized, fields.size());
        sized += fields;
        std::string b;
        put_le(b, crc_of(sized), 4);
        return b + sized;
    };
    std::string out("Rar!\x1a\x07\x01\x00", 8);
    std::string main;
    put_vint(main, 1);  // main archive header
    put_vint(main, 0);  // header flags
    put_vint(main, 0);  // archive flags
    out += block(main);
    std::string file;
    put_vint(file, 2);      // file header
    put_vint(file, 0x02);   // a data area follows
    // The data area's size comes first and the unpacked size after the file flags. They are equal
    // because the file is stored.
    put_vint(file, data.size());
    put_vint(file, 0x04);   // file flags: CRC32 present
    put_vint(file, data.size());
    put_vint(file, 0x20);   // attributes
    // This field is there only because file flag 0x04 is set. It has a fixed width of four bytes,
    // unlike the variable-length numbers around it.
    put_le(file, crc_of(data), 4);
    put_vint(file, 0);      // compression: version 0, stored
    put_vint(file, 0);      // Windows
    put_vint(file, name.size());
    file += name;
    out += block(file) + data;
    std::string end;
    put_vint(end, 5);
    put_vint(end, 0);
    put_vint(end, 0);
    out += block(end);
    return out;
}

TEST(SystemTar, HandMadeRar4AndRar5AreDetectedListedTestedAndExtracted) {
    TempDir t;
    const std::string data = "zawartość pliku RAR\n";
    write_file(t / "v4.rar", rar4("plik4.txt", data));
    write_file(t / "v5.rar", rar5("plik5.txt", data));
    for (const char* name : {"v4", "v5"}) {
        SCOPED_TRACE(name);
        const fs::path archive = t / (std::string(name) + ".rar");
        // The digit is taken from the archive's name: "v4" gives "plik4.txt". The differing names
        // let both rounds extract into the same "out" folder.
        const std::string inner = std::string("plik") + name[1] + ".txt";
        auto format = detect_format(archive);
        ASSERT_TRUE(format) << format.error().message();
        EXPECT_EQ(*format, ArchiveFormat::rar);
        auto opened = open_any(archive, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        ASSERT_EQ(opened->entries().size(), 1u);
        EXPECT_EQ(opened->entries()[0].path, inner);
        std::atomic<bool> cancel{false};
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->bytes, data.size());
        auto report = extract_any(*opened, t / "out", ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(test::read_file(t / "out" / inner), data);
    }
}

TEST(SystemTar, TarFailuresMapToTheirKinds) {
    const struct Case {
        const char* err;
        ArchiveFormat format;
        ErrorKind kind;
        const char* message;
    } cases[] = {
        {"bsdtar: Encrypted file is unsupported\n", ArchiveFormat::rar, ErrorKind::unsupported,
         "RAR; z hasłem nie jest obsługiwany przez systemowy libarchive"},
        {"Incorrect passphrase", ArchiveFormat::rar, ErrorKind::unsupported,
         "RAR; z hasłem nie jest obsługiwany przez systemowy libarchive"},
        {"bsdtar: Error opening archive: Unrecognized archive format\n", ArchiveFormat::other,
         ErrorKind::unsupported, "nierozpoznany format pliku"},
        {"  bsdtar: Damaged header\r\nbsdtar: Error exit delayed\n", ArchiveFormat::cab,
         ErrorKind::corrupted, "CAB: bsdtar: Damaged header"},
        {"", ArchiveFormat::iso, ErrorKind::corrupted, "ISO: błąd odczytu"},
    };
    for (const Case& c : cases) {
        // No tar runs here. The cases fix that a password or an unknown format counts as
        // unsupported, that only the first line is kept, without its leading spaces and line end,
        // and that empty output falls back to a general read error.
        const CoreError e = map_tar_error(c.err, c.format);
        EXPECT_EQ(e.kind(), c.kind) << c.err;
        EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
    }
    // A CAB cut short lists, but its test fails with tar's first line.
    TempDir t;
    write_file(t / "a.txt", std::string(100000, 'a'));
    ASSERT_EQ(sh(t.path(), "gcab -c whole.cab a.txt && head -c 300 whole.cab > cut.cab"), 0);
    auto opened = open_any(t / "cut.cab", Credentials{});
    // Opening has to succeed: the listing is still readable in the first 300 bytes, and the damage
    // shows only once the data is read.
    ASSERT_TRUE(opened) << opened.error().message();
    std::atomic<bool> cancel{false};
    auto tested = test_archive(*opened, 1, quiet, cancel);
    ASSERT_FALSE(tested);
    EXPECT_EQ(tested.error().kind(), ErrorKind::corrupted);
    // Only the format prefix and the single line are checked, since the rest is tar's own wording.
    EXPECT_TRUE(tested.error().detail_text().starts_with("CAB: ")) << tested.error().message();
    EXPECT_EQ(tested.error().detail_text().find('\n'), std::string::npos);
}

}  // namespace
}  // namespace varlo

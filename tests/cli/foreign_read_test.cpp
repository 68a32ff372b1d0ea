// varlo-cli probe, list, verify and unpack on archives the peer tools make:
// every readable format detected, listed, tested and extracted byte for
// byte; hostile names blocked with nothing landing outside the destination.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/platform/system.h"
#include "tests/cli/run_cli.h"
#include "tests/support/cpio_bytes.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/lzh_bytes.h"
#include "tests/support/random_data.h"
#include "tests/support/rar_bytes.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using namespace test::fixture_names;
using test::lines_of;
using test::run_cli;

const char* PASSWORD = "Tajne-haslo-1";

// The tree every fixture holds: a nested folder, a Polish name, a long name,
// an empty file and one of mixed bytes large enough for several buffers.
std::map<std::string, std::string> make_source(const fs::path& src) {
    std::string big;
    std::uint32_t x = 12345;
    for (int i = 0; i < 3 * 1048576 + 17; ++i) {
        x = x * 1103515245 + 12345;
        big.push_back(static_cast<char>((x >> 16) % 7 == 0 ? (x >> 8) : 'a' + (i % 23)));
    }
    const std::map<std::string, std::string> files = {
        {"d/pusty.txt", ""},
        {"d/zażółć gęślą.txt", "jaźń\n"},
        {"d/sub/duży.bin", big},
        // Past tar's 100-byte name field: GNU long-name records, PAX paths.
        {"d/" + std::string(120, 'n') + ".txt", "długa nazwa"},
    };
    for (const auto& [name, content] : files) write_file(src / name, content);
    std::map<std::string, std::string> expected = files;
    expected["d"] = "<dir>";
    expected["d/sub"] = "<dir>";
    return expected;
}

// A command, the exit code it must end with, a text it must say (in
// standard output or error) and one it must not (none when empty).
struct CliCase {
    std::vector<std::string> args;
    int exit_code;
    std::string says;
    std::string not_said;
};

// The output of the command run as the case says.
test::CliRun expect_cli_case(const CliCase& c) {
    const auto r = run_cli(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err << r.out;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.err << r.out;
    if (!c.not_said.empty()) {
        EXPECT_EQ((r.out + r.err).find(c.not_said), std::string::npos) << r.err << r.out;
    }
    return r;
}

struct Fixture {
    const char* name;     // the archive's file name
    const char* command;  // makes it in the folder holding src/
    const char* format;   // as list --json names it
    bool password = false;
};

TEST(ForeignReadTest, PeerArchivesAreDetectedListedTestedAndExtractedByteExact) {
    TempDir t;
    const auto expected = make_source(t / "src");
    const Fixture fixtures[] = {
        // Info-ZIP on Debian stores UTF-8 names without marking them (and
        // without a Unicode path field in a C.UTF-8 locale): read as UTF-8.
        {"zip.zip", "cd src && LC_ALL=C.UTF-8 zip -qr ../zip.zip d", "zip"},
        {"deflate.zip", "cd src && 7zz a -tzip -bd -mm=Deflate ../deflate.zip d >/dev/null", "zip"},
        {"bzip2.zip", "cd src && 7zz a -tzip -bd -mm=BZip2 ../bzip2.zip d >/dev/null", "zip"},
        {"lzma.zip", "cd src && 7zz a -tzip -bd -mm=LZMA ../lzma.zip d >/dev/null", "zip"},
        {"xz.zip", "cd src && 7zz a -tzip -bd -mm=XZ ../xz.zip d >/dev/null", "zip"},
        {"aes.zip", "cd src && 7zz a -tzip -bd -pTajne-haslo-1 -mem=AES256 ../aes.zip d >/dev/null",
         "zip", true},
        {"zipcrypto.zip",
         "cd src && 7zz a -tzip -bd -pTajne-haslo-1 -mem=ZipCrypto ../zipcrypto.zip d >/dev/null",
         "zip", true},
        {"ppmd.zip", "cd src && 7zz a -tzip -bd -mm=PPMd ../ppmd.zip d >/dev/null", "zip"},
        {"ppmd-aes.zip",
         "cd src && 7zz a -tzip -bd -mm=PPMd -pTajne-haslo-1 -mem=AES256 ../ppmd-aes.zip d "
         ">/dev/null",
         "zip", true},
        {"ppmd-zipcrypto.zip",
         "cd src && 7zz a -tzip -bd -mm=PPMd -pTajne-haslo-1 -mem=ZipCrypto ../ppmd-zipcrypto.zip "
         "d >/dev/null",
         "zip", true},
        {"ppmd.7z", "cd src && 7zz a -t7z -bd -m0=PPMd ../ppmd.7z d >/dev/null", "seven_z"},
        {"ppmd-aes.7z",
         "cd src && 7zz a -t7z -bd -m0=PPMd:o=16:mem=32m -mhe=on -pTajne-haslo-1 ../ppmd-aes.7z d "
         ">/dev/null",
         "seven_z", true},
        {"gnu.tar", "tar -C src -cf gnu.tar d", "tar"},
        {"pax.tar", "tar -C src --format=pax -cf pax.tar d", "tar"},
        {"bsd.tar", "bsdtar -C src -cf bsd.tar d", "tar"},
        {"pigz.tar.gz", "tar -C src -cf - d | pigz -p 4 > pigz.tar.gz", "tar_gz"},
        {"lbzip2.tar.bz2", "tar -C src -cf - d | lbzip2 -n 4 > lbzip2.tar.bz2", "tar_bz2"},
        {"xz.tar.xz", "tar -C src -cf - d | xz -T8 --block-size=1MiB > xz.tar.xz", "tar_xz"},
        {"pixz.tar.xz", "tar -C src -cf - d | pixz -p 4 > pixz.tar.xz", "tar_xz"},
        {"long.tar.zst", "tar -C src -cf - d | zstd -q --long=31 > long.tar.zst", "tar_zst"},
        {"bsd.tgz", "bsdtar -C src -czf bsd.tgz d", "tar_gz"},
    };
    ::setenv("VARLO_TEST_PASSWORD", PASSWORD, 1);
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(sh(t.path(), f.command), 0);
        const std::string archive = (t / f.name).native();
        std::vector<std::string> pw;
        if (f.password) pw = {"--password-env", "VARLO_TEST_PASSWORD"};
        const auto with = [&](std::vector<std::string> args) {
            args.insert(args.end(), pw.begin(), pw.end());
            return args;
        };

        auto probe = run_cli({"probe", archive, "--json"});
        ASSERT_EQ(probe.exit_code, 0) << probe.err;
        EXPECT_EQ(nlohmann::json::parse(probe.out)["info"]["encrypted"], f.password);

        auto list = run_cli(with({"list", archive, "--json"}));
        ASSERT_EQ(list.exit_code, 0) << list.err;
        const auto listed = nlohmann::json::parse(lines_of(list.out).back());
        EXPECT_EQ(listed["format"], f.format);
        std::map<std::string, std::string> kinds;
        for (const auto& e : listed["entries"]) kinds[e["path"]] = e["kind"];
        EXPECT_EQ(kinds["d/sub/duży.bin"], "file");
        EXPECT_EQ(kinds["d/zażółć gęślą.txt"], "file");
        EXPECT_EQ(listed["total_size"], expected.at("d/sub/duży.bin").size() +
                                            std::string("jaźń\n").size() +
                                            std::string("długa nazwa").size());

        auto verify = run_cli(with({"verify", archive}));
        EXPECT_EQ(verify.exit_code, 0) << verify.err << verify.out;

        const fs::path out = t / "out" / f.name;
        auto unpack = run_cli(with({"unpack", archive, "-d", out.native()}));
        ASSERT_EQ(unpack.exit_code, 0) << unpack.err << unpack.out;
        EXPECT_EQ(tree(out), expected);
    }
}

// The compressed tars of the streaming peers, one member, block or frame
// and many: a test and an unpack read the archive through once, without a
// listing first, and unpacking gives the source byte for byte; damage in
// the middle and a cut end fail both with exit code 4 and the same message,
// and an unpack that met them keeps only files that came whole before the
// damage (none a failed check covered), says how many, and replaces a file
// it was to overwrite only with a whole new copy whose check passed; what
// was there and is not in the archive stays as it was.
TEST(ForeignReadTest, PeerTarsReadThroughOnceAndFailOnDamage) {
    TempDir t;
    const auto expected = make_source(t / "src");
    const Fixture fixtures[] = {
        {"gzip.tar.gz", "tar -C src -cf - d | gzip > gzip.tar.gz", "tar_gz"},
        {"pigz.tar.gz", "tar -C src -cf - d | pigz -p 4 > pigz.tar.gz", "tar_gz"},
        {"bzip2.tar.bz2", "tar -C src -cf - d | bzip2 -1 > bzip2.tar.bz2", "tar_bz2"},
        {"lbzip2.tar.bz2", "tar -C src -cf - d | lbzip2 -1 -n 4 > lbzip2.tar.bz2", "tar_bz2"},
        {"one.tar.xz", "tar -C src -cf - d | xz > one.tar.xz", "tar_xz"},
        {"blocks.tar.xz", "tar -C src -cf - d | xz -T0 --block-size=512KiB > blocks.tar.xz",
         "tar_xz"},
        {"pipe.tar.zst", "tar -C src -cf - d | zstd -q -T0 > pipe.tar.zst", "tar_zst"},
        {"frames.tar.zst",
         "tar -C src -cf - d > f.tar && split -b 700000 f.tar f.part. && "
         "for p in f.part.*; do zstd -q -c $p >> frames.tar.zst; done && rm f.tar f.part.*",
         "tar_zst"},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(sh(t.path(), f.command), 0);
        const std::string archive = (t / f.name).native();
        EXPECT_EQ(run_cli({"verify", archive}).exit_code, 0);
        const fs::path out = t / "out" / f.name;
        auto unpack = run_cli({"unpack", archive, "-d", out.native(), "--no-bomb-check"});
        ASSERT_EQ(unpack.exit_code, 0) << unpack.err;
        EXPECT_EQ(tree(out), expected);

        const std::string bytes = test::read_file(t / f.name);
        const std::string damaged_name = std::string("damaged.") + f.name;
        std::string flipped = bytes;
        flipped[bytes.size() / 2] ^= 0x55;
        const struct {
            std::string name;
            std::string content;
        } damaged[] = {{"flip." + damaged_name, flipped},
                       {"cut." + damaged_name, bytes.substr(0, bytes.size() * 2 / 3)}};
        for (const auto& d : damaged) {
            SCOPED_TRACE(d.name);
            write_file(t / d.name, d.content);
            const std::string path = (t / d.name).native();
            // The error's line, after any progress lines.
            const auto error_line = [](const std::string& err) {
                return err.substr(err.rfind("Blad:"));
            };
            auto verify = run_cli({"verify", path});
            EXPECT_EQ(verify.exit_code, 4) << verify.err;
            ASSERT_NE(verify.err.rfind("Blad:"), std::string::npos) << verify.err;
            for (const bool checked : {true, false}) {
                const fs::path into = t / "bad" / (d.name + (checked ? ".checked" : ".unchecked"));
                std::vector<std::string> args = {"unpack", path, "-d", into.native()};
                if (!checked) args.push_back("--no-bomb-check");
                auto r = run_cli(args);
                EXPECT_EQ(r.exit_code, 4) << r.err;
                ASSERT_NE(r.err.rfind("Blad:"), std::string::npos) << r.err;
                // The test's words, then (when it kept any) how many files stay.
                const std::string line = error_line(r.err);
                const std::string told = error_line(verify.err);
                EXPECT_EQ(line.substr(0, told.size() - 1), told.substr(0, told.size() - 1));
                std::uint64_t files = 0;
                for (const auto& [name, content] : tree(into)) {
                    if (content == "<dir>") continue;
                    ++files;
                    EXPECT_TRUE(expected.count(name)) << name;
                }
                if (files == 0) {
                    // No count of kept files (a note of those a failed check
                    // removed may follow).
                    EXPECT_EQ(line.find("Pliki rozpakowane przed przerwaniem"), std::string::npos)
                        << line;
                } else {
                    EXPECT_NE(line.find(fmt::format(
                                  "Pliki rozpakowane przed przerwaniem zostały w folderze "
                                  "docelowym: {}",
                                  files)),
                              std::string::npos)
                        << line;
                }
            }
            const fs::path kept = t / "kept" / d.name;
            write_file(kept / "d/zażółć gęślą.txt", "mój");
            write_file(kept / "moje.txt", "moje");
            auto r = run_cli({"unpack", path, "-d", kept.native(), "--conflict", "overwrite"});
            EXPECT_EQ(r.exit_code, 4) << r.err;
            const auto after = tree(kept);
            EXPECT_EQ(after.at("moje.txt"), "moje");
            const std::string& overwritten = after.at("d/zażółć gęślą.txt");
            EXPECT_TRUE(overwritten == "mój" || overwritten == expected.at("d/zażółć gęślą.txt"))
                << overwritten;
        }
    }
}

// tar.xz and tar.zst of three files of random data, as xz, zstd and pack
// make them, with one byte of the middle file changed: verify and unpack
// fail with exit code 4 and the same error line on one thread, on four and
// on the default, naming the files of the block whose check failed; the
// unpack's line goes on to count the files it kept, which are the same on
// every thread count, and the user's file it was to overwrite stays.
TEST(ForeignReadTest, DamageInACompressedTarIsToldAlikeOnEveryThreadCount) {
    TempDir t;
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        write_file(t / "src" / name, test::random_bytes(150000, name[1] + name[0]));
    const std::string range =
        "suma kontrolna sie nie zgadza w bloku z pozycjami od src/a.bin do src/c.bin";
    const std::string src = (t / "src").native();
    ASSERT_EQ(sh(t.path(),
                 "tar --format=ustar -cf a.tar src/a.bin src/b.bin src/c.bin && "
                 "xz -c a.tar > xz.tar.xz && zstd -qc a.tar > zstd.tar.zst"),
              0);
    ASSERT_EQ(
        run_cli({"pack", src, "--format", "tar.xz", "-o", (t / "pack.tar.xz").native()}).exit_code,
        0);
    ASSERT_EQ(run_cli({"pack", src, "--format", "tar.zst", "-o", (t / "pack.tar.zst").native()})
                  .exit_code,
              0);
    const std::string b = test::read_file(t / "src/b.bin");
    for (const char* name : {"xz.tar.xz", "zstd.tar.zst", "pack.tar.xz", "pack.tar.zst"}) {
        SCOPED_TRACE(name);
        std::string bytes = test::read_file(t / name);
        const std::size_t at = bytes.find(b.substr(b.size() / 2, 64));
        ASSERT_NE(at, std::string::npos) << "b.bin is not stored as it is";
        bytes[at + 5] = static_cast<char>(bytes[at + 5] ^ 0x04);
        const std::string bad = (t / (std::string("bad.") + name)).native();
        write_file(bad, bytes);
        std::optional<std::string> said;
        for (const char* threads : {"1", "4", ""}) {
            SCOPED_TRACE(threads);
            std::vector<std::string> verify = {"verify", bad};
            if (*threads) verify.insert(verify.end(), {"--threads", threads});
            const auto r = run_cli(verify);
            EXPECT_EQ(r.exit_code, 4) << r.err;
            const std::size_t line = r.err.rfind("Blad:");
            ASSERT_NE(line, std::string::npos) << r.err;
            const std::string error = r.err.substr(line);
            if (!said) said = error;
            EXPECT_EQ(error, *said);
            if (std::string(name).find("pack") == std::string::npos) {
                EXPECT_NE(error.find(range), std::string::npos) << error;
            } else {
                EXPECT_NE(error.find("src/"), std::string::npos) << error;
            }
        }
        // Unpacking over the user's b.bin says the same on every thread
        // count, keeps the same files and leaves the user's b.bin as it was.
        std::optional<std::string> unpacked;
        std::optional<std::map<std::string, std::string>> left;
        for (const char* threads : {"1", "4", ""}) {
            SCOPED_TRACE(threads);
            const fs::path out = t / "out" / name / (*threads ? threads : "all");
            write_file(out / "src/b.bin", "moje");
            std::vector<std::string> unpack = {"unpack",     bad,          "-d",
                                               out.native(), "--conflict", "overwrite"};
            if (*threads) unpack.insert(unpack.end(), {"--threads", threads});
            const auto r = run_cli(unpack);
            EXPECT_EQ(r.exit_code, 4) << r.err;
            const std::size_t line = r.err.rfind("Blad:");
            ASSERT_NE(line, std::string::npos) << r.err;
            // The test's line without its line end, then the files kept.
            EXPECT_NE(r.err.find(said->substr(0, said->size() - 1)), std::string::npos) << r.err;
            if (!unpacked) unpacked = r.err.substr(line);
            EXPECT_EQ(r.err.substr(line), *unpacked);
            const auto after = tree(out);
            if (!left) left = after;
            EXPECT_EQ(after, *left);
            EXPECT_EQ(after.at("src/b.bin"), "moje");
            std::uint64_t files = 0;
            for (const auto& [path, content] : after)
                files += content == "<dir>" || path == "src/b.bin" ? 0 : 1;
            if (files > 0) {
                EXPECT_NE(r.err.find(fmt::format("Pliki rozpakowane przed przerwaniem zostały w "
                                                 "folderze docelowym: {}",
                                                 files)),
                          std::string::npos)
                    << r.err;
            }
        }
    }
}

// The xz at `path` with its streams' check type (CRC-32, as `xz -C crc32`
// wrote it) turned into 0x02, one liblzma cannot compute (as xz-utils'
// unsupported-check.xz): the stream header's and footer's flags and their
// CRC-32s rewritten, the check's four bytes left as they are.
void xz_check_type_unsupported(const fs::path& path) {
    std::string bytes = test::read_file(path);
    const auto crc = [](const std::string& b, std::size_t at, std::size_t n) {
        return static_cast<std::uint32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(b.data() + at), static_cast<uInt>(n)));
    };
    const auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
    };
    ASSERT_EQ(bytes[7], '\x01');
    bytes[7] = '\x02';
    put(8, crc(bytes, 6, 2));
    const std::size_t footer = bytes.size() - 12;
    ASSERT_EQ(bytes[footer + 9], '\x01');
    bytes[footer + 9] = '\x02';
    put(footer, crc(bytes, footer + 4, 6));
    write_file(path, bytes);
}

// An xz stream of check type None or of a type liblzma cannot compute, and
// a zstd frame without a checksum, confirm nothing of what they hold: such
// a tar.xz, tar.zst, .xz or .zst verifies (exit 0) saying what a plain tar
// says and naming each file as unconfirmed, with the JSON's "verified"
// count at 0, on one thread and on four (each way the blocks and frames are
// decoded: planned from the index, in order from the first byte, frames
// that state their size and frames from a pipe). Where a stream or frame
// with a check covers a file whole and another without one covers the
// next, only the first is confirmed. With a byte of the unchecked data
// flipped nothing sees it, and nothing claims integrity either; an unpack
// that then fails at a check keeps the unchecked file, counted as
// unconfirmed.
TEST(ForeignReadTest, StreamsAndFramesWithoutACheckConfirmNothing) {
    TempDir t;
    for (const char* name : {"a.bin", "b.bin"})
        write_file(t / name, test::random_bytes(150000, name[0]));
    // a.bin's header and data, padded to whole blocks: b.bin's header next.
    const std::uint64_t a_end = 150528;
    ASSERT_EQ(
        sh(t.path(),
           "tar --format=ustar -cf a.tar a.bin b.bin && " +
               fmt::format("head -c {} a.tar > first && tail -c +{} a.tar > second && ", a_end,
                           a_end + 1) +
               "xz -C none -c a.tar > none.tar.xz && "
               "xz -C none -T2 --block-size=65536 -c a.tar > blocks.tar.xz && "
               "xz -C none -c a.tar > padded.tar.xz && head -c 70000 /dev/zero >> padded.tar.xz && "
               "xz -C crc32 -c a.tar > unsupported.tar.xz && "
               "zstd -q --no-check -c a.tar > nocheck.tar.zst && "
               "cat a.tar | zstd -q --no-check > pipe.tar.zst && "
               "xz -C crc64 -c first > mix.tar.xz && xz -C none -c second >> mix.tar.xz && "
               "xz -C none -c first > xim.tar.xz && xz -C sha256 -c second >> xim.tar.xz && "
               "zstd -q --no-check -c first > xim.tar.zst && zstd -q -c second >> xim.tar.zst && "
               "xz -C none -c b.bin > b.bin.xz && xz -C crc32 -c b.bin > u.xz && "
               "zstd -q --no-check -c b.bin > b.bin.zst"),
        0);
    ASSERT_EQ(test::read_file(t / "second").substr(0, 6), std::string("b.bin\0", 6));
    xz_check_type_unsupported(t / "unsupported.tar.xz");
    xz_check_type_unsupported(t / "u.xz");
    ASSERT_NE(sh(t.path(), "xz -t u.xz"), 0);  // "Unsupported type of integrity check"
    struct Case {
        const char* name;
        std::vector<std::string> unconfirmed;
        std::uint64_t files;
        bool b_unchecked;  // b.bin's data lies where no check covers it
    };
    const Case cases[] = {
        {"none.tar.xz", {"TAR.XZ: a.bin", "TAR.XZ: b.bin"}, 2, true},
        {"blocks.tar.xz", {"TAR.XZ: a.bin", "TAR.XZ: b.bin"}, 2, true},
        {"padded.tar.xz", {"TAR.XZ: a.bin", "TAR.XZ: b.bin"}, 2, true},
        {"unsupported.tar.xz", {"TAR.XZ: a.bin", "TAR.XZ: b.bin"}, 2, true},
        {"nocheck.tar.zst", {"TAR.ZST: a.bin", "TAR.ZST: b.bin"}, 2, true},
        {"pipe.tar.zst", {"TAR.ZST: a.bin", "TAR.ZST: b.bin"}, 2, true},
        {"mix.tar.xz", {"TAR.XZ: b.bin"}, 2, true},
        {"xim.tar.xz", {"TAR.XZ: a.bin"}, 2, false},
        {"xim.tar.zst", {"TAR.ZST: a.bin"}, 2, false},
        {"b.bin.xz", {"XZ: b.bin"}, 1, true},
        {"u.xz", {"XZ: u"}, 1, true},
        {"b.bin.zst", {"ZSTD: b.bin"}, 1, true},
    };
    const std::string b = test::read_file(t / "b.bin");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fs::path> archives = {t / c.name};
        if (c.b_unchecked) {
            std::string bytes = test::read_file(t / c.name);
            const std::size_t at = bytes.find(b.substr(b.size() / 2, 64));
            ASSERT_NE(at, std::string::npos) << "b.bin is not stored as it is";
            bytes[at + 5] = static_cast<char>(bytes[at + 5] ^ 0x04);
            archives.push_back(t / "flipped" / c.name);
            write_file(archives.back(), bytes);
        }
        const std::uint64_t verified = c.files - c.unconfirmed.size();
        for (const fs::path& archive : archives) {
            for (const char* threads : {"1", "4"}) {
                SCOPED_TRACE(archive.native() + " " + threads);
                const auto r = run_cli({"verify", archive.native(), "--threads", threads});
                ASSERT_EQ(r.exit_code, 0) << r.err;
                if (verified == 0) {
                    EXPECT_EQ(r.out.find("Integralnosc potwierdzona"), std::string::npos) << r.out;
                    EXPECT_NE(r.out.find("Ten format nie zawiera sum kontrolnych plikow - "
                                         "integralnosci nie da sie potwierdzic."),
                              std::string::npos)
                        << r.out;
                } else {
                    EXPECT_NE(r.out.find("Integralnosc potwierdzona dla 1 pliku."),
                              std::string::npos)
                        << r.out;
                }
                // Where nothing is confirmed, the summary's line covers every
                // file of a tar; only a mix names the unconfirmed ones.
                if (verified > 0 || c.files == 1)
                    for (const std::string& name : c.unconfirmed)
                        EXPECT_NE(r.out.find("UWAGA: " + name +
                                             ": integralności nie potwierdzono - nic nie sprawdza "
                                             "tych danych\n"),
                                  std::string::npos)
                            << r.out;
                else
                    EXPECT_EQ(r.out.find("nic nie sprawdza tych danych"), std::string::npos)
                        << r.out;
                const auto json =
                    run_cli({"verify", archive.native(), "--threads", threads, "--json"});
                ASSERT_EQ(json.exit_code, 0) << json.err;
                const auto report = nlohmann::json::parse(lines_of(json.out).back())["report"];
                EXPECT_EQ(report["files"], c.files);
                EXPECT_EQ(report["verified"], verified);
            }
        }
    }
    // b.bin's check fails after a.bin, which no check covered, was written:
    // a.bin stays, counted as unconfirmed.
    std::string bytes = test::read_file(t / "xim.tar.zst");
    const std::size_t at = bytes.find(b.substr(b.size() / 2, 64));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 5] = static_cast<char>(bytes[at + 5] ^ 0x04);
    write_file(t / "bad.tar.zst", bytes);
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        const fs::path out = t / "out" / threads;
        const auto r = run_cli(
            {"unpack", (t / "bad.tar.zst").native(), "-d", out.native(), "--threads", threads});
        EXPECT_EQ(r.exit_code, 4) << r.err;
        EXPECT_NE(r.err.find("Pliki rozpakowane przed przerwaniem zostały w folderze docelowym: "
                             "1, w tym niepotwierdzone: 1"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(tree(out),
                  (std::map<std::string, std::string>{{"a.bin", test::read_file(t / "a.bin")}}));
    }
}

// A tar.xz whose block checks all passed before its index, or the header
// of its second stream, was damaged (a flipped byte, as xz -t finds it):
// verify and unpack fail with exit code 4 naming what failed, on one thread
// and on four, and the unpack keeps, byte for byte, every file whose data
// lay under the blocks before it.
TEST(ForeignReadTest, ADamagedXzIndexOrStreamHeaderKeepsWhatTheBlocksConfirmed) {
    TempDir t;
    for (const char* name : {"a.bin", "b.bin"})
        write_file(t / "src" / name, test::random_bytes(100000, name[0] + 7));
    // a.bin, then b.bin's header and the first bytes of its data, in the
    // first of two streams.
    ASSERT_EQ(sh(t.path(),
                 "tar --format=ustar -cf a.tar -C src a.bin b.bin && "
                 "xz -T2 --block-size=100000 -c a.tar > blocks.tar.xz && "
                 "head -c 101500 a.tar | xz > first.xz && tail -c +101501 a.tar | xz > second.xz "
                 "&& cat first.xz second.xz > streams.tar.xz"),
              0);
    const std::string blocks = test::read_file(t / "blocks.tar.xz");
    // The index's count of blocks: its size in fours, less one, ends the
    // footer's CRC-32.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(blocks[i]); };
    const std::size_t words = byte(blocks.size() - 8) | byte(blocks.size() - 7) << 8;
    const std::size_t count = blocks.size() - 12 - (words + 1) * 4 + 1;
    const struct Case {
        const char* name;
        std::size_t at;
        const char* detail;
        std::set<std::string> kept;
    } cases[] = {
        {"blocks.tar.xz", count, "xz: indeks strumienia jest uszkodzony", {"a.bin", "b.bin"}},
        // The second stream's check type, which its CRC-32 covers.
        {"streams.tar.xz",
         fs::file_size(t / "first.xz") + 7,
         "b.bin: xz: nagłówek strumienia jest uszkodzony",
         {"a.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = test::read_file(t / c.name);
        bytes[c.at] = static_cast<char>(bytes[c.at] ^ 0x04);
        const std::string bad = (t / "bad" / c.name).native();
        write_file(bad, bytes);
        ASSERT_NE(sh(t.path(), "xz -t '" + bad + "'"), 0);
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE(threads);
            const auto verified = run_cli({"verify", bad, "--threads", threads});
            EXPECT_EQ(verified.exit_code, 4) << verified.err;
            EXPECT_NE(verified.err.find(c.detail), std::string::npos) << verified.err;
            const fs::path out = t / "out" / c.name / threads;
            const auto r = run_cli({"unpack", bad, "-d", out.native(), "--threads", threads});
            EXPECT_EQ(r.exit_code, 4) << r.err;
            EXPECT_NE(r.err.find(c.detail), std::string::npos) << r.err;
            std::map<std::string, std::string> expected;
            for (const std::string& name : c.kept) expected[name] = read_file(t / "src" / name);
            EXPECT_EQ(tree(out), expected);
        }
    }
}

TEST(ForeignReadTest, EncryptedZipWithoutOrWithWrongPasswordExtractsNothing) {
    TempDir t;
    make_source(t / "src");
    ASSERT_EQ(sh(t.path(), "cd src && 7zz a -tzip -bd -pTajne-haslo-1 -mem=AES256 ../aes.zip d >/dev/null"),
              0);
    const std::string archive = (t / "aes.zip").native();
    ::setenv("VARLO_WRONG_PASSWORD", "zle-haslo", 1);
    auto wrong = run_cli({"unpack", archive, "-d", (t / "out").native(), "--password-env",
                          "VARLO_WRONG_PASSWORD"});
    EXPECT_EQ(wrong.exit_code, 2) << wrong.err;
    auto none = run_cli({"list", archive, "--no-password"});
    EXPECT_NE(none.exit_code, 0);
    EXPECT_FALSE(fs::exists(t / "out"));
}

// Lines of text for the PPMd tests, `size` bytes at least.
std::string ppmd_text(std::size_t size, std::uint32_t seed) {
    std::string text;
    for (std::uint32_t x = seed; text.size() < size; x = x * 1103515245 + 12345)
        text += "linia " + std::to_string(x % 10007) + " tekstu do kompresji PPMd; zażółć\n";
    return text;
}

// verify and unpack of a damaged archive both end with exit code 4, and the
// file `name` is not left in `out`.
void expect_damage_refused(const fs::path& archive, const fs::path& out, const std::string& name) {
    auto verify = run_cli({"verify", archive.native()});
    EXPECT_EQ(verify.exit_code, 4) << verify.err << verify.out;
    auto unpack = run_cli({"unpack", archive.native(), "-d", out.native()});
    EXPECT_EQ(unpack.exit_code, 4) << unpack.err << unpack.out;
    EXPECT_EQ(tree(out).count(name), 0u);
}

// A 5 MB text and an empty file in PPMd entries of the orders and memory
// sizes 7zz offers, read byte-exact through varlo-cli (the ciphers are in
// the table above); damaged PPMd data fails the test and the extraction as
// every damaged ZIP does, leaving no file.
TEST(ForeignReadTest, PpmdOfEveryOrderReadsByteExactAndDamageIsCorrupted) {
    TempDir t;
    const std::string text = ppmd_text(5 * 1048576, 7);
    write_file(t / "src" / "tekst.txt", text);
    write_file(t / "src" / "pusty.txt", "");
    const std::map<std::string, std::string> expected = {{"tekst.txt", text}, {"pusty.txt", ""}};
    const struct {
        const char* name;
        const char* options;
    } fixtures[] = {
        {"ppmd-o2.zip", "-mo=2 -mmem=1m"},
        {"ppmd-o16.zip", "-mo=16 -mmem=256m"},
        {"ppmd-x1.zip", "-mx=1"},
        {"ppmd-x9.zip", "-mx=9"},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(sh(t / "src", std::string("7zz a -tzip -bd -mm=PPMd ") + f.options + " ../" + f.name + " . >/dev/null"),
                  0);
        const std::string archive = (t / f.name).native();
        auto list = run_cli({"list", archive, "--json"});
        ASSERT_EQ(list.exit_code, 0) << list.err;
        const auto listed = nlohmann::json::parse(list.out);
        EXPECT_EQ(listed["format"], "zip");
        EXPECT_EQ(listed["entries"].size(), 2u);
        EXPECT_EQ(listed["total_size"], text.size());
        auto verify = run_cli({"verify", archive});
        EXPECT_EQ(verify.exit_code, 0) << verify.err << verify.out;
        const fs::path out = t / "out" / f.name;
        auto unpack = run_cli({"unpack", archive, "-d", out.native()});
        ASSERT_EQ(unpack.exit_code, 0) << unpack.err << unpack.out;
        EXPECT_EQ(tree(out), expected);
    }
    // A byte changed in the middle of the text's PPMd data.
    std::string damaged = test::read_file(t / "ppmd-o2.zip");
    damaged[damaged.size() / 2] ^= 0x55;
    write_file(t / "bad.zip", damaged);
    expect_damage_refused(t / "bad.zip", t / "bad", "tekst.txt");
}

// 7zz's 7z with PPMd (our own decoder): a byte changed in the text's PPMd
// data, or the archive cut short, fails the test and the extraction with
// exit code 4, leaving no file behind.
TEST(ForeignReadTest, DamagedOrCutPpmd7zIsCorruptedAndLeavesNoFile) {
    TempDir t;
    const std::string text = ppmd_text(2 * 1048576, 9);
    write_file(t / "src" / "tekst.txt", text);
    write_file(t / "src" / "pusty.txt", "");
    ASSERT_EQ(sh(t / "src", "7zz a -t7z -bd -m0=PPMd:o=8:mem=4m ../ppmd.7z . >/dev/null"), 0);
    const fs::path good = t / "out";
    auto unpacked = run_cli({"unpack", (t / "ppmd.7z").native(), "-d", good.native()});
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err << unpacked.out;
    EXPECT_EQ(tree(good), (std::map<std::string, std::string>{{"tekst.txt", text}, {"pusty.txt", ""}}));

    const std::string archive = test::read_file(t / "ppmd.7z");
    std::string flipped = archive;
    flipped[flipped.size() / 2] ^= 0x55;
    for (const auto& [name, bytes] : {std::pair{"flipped.7z", flipped},
                                      std::pair{"cut.7z", archive.substr(0, archive.size() * 3 / 5)}}) {
        SCOPED_TRACE(name);
        write_file(t / name, bytes);
        expect_damage_refused(t / name, t / (std::string("out-") + name), "tekst.txt");
    }
}

TEST(ForeignReadTest, SingleStreamsTakeTheirNameFromTheFileAndDecodeEveryMember) {
    TempDir t;
    write_file(t / "a", "pierwszy człon\n");
    write_file(t / "b", "drugi człon\n");
    struct Case {
        const char* command;
        const char* archive;
        const char* written;
    } cases[] = {
        {"gzip -c a > Notes.TXT.GZ && gzip -c b >> Notes.TXT.GZ", "Notes.TXT.GZ", "Notes.TXT"},
        {"bzip2 -c a > r.bz2 && bzip2 -c b >> r.bz2", "r.bz2", "r"},
        {"xz -c a > r.xz && xz -c b >> r.xz", "r.xz", "r"},
        {"zstd -qc a > r.zst && zstd -qc b >> r.zst", "r.zst", "r"},
        {"gzip -c a > data.bin && gzip -c b >> data.bin", "data.bin", "data.bin.rozpakowany"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        ASSERT_EQ(sh(t.path(), c.command), 0);
        auto list = run_cli({"list", (t / c.archive).native(), "--json"});
        ASSERT_EQ(list.exit_code, 0) << list.err;
        EXPECT_EQ(nlohmann::json::parse(list.out)["entries"][0]["path"], c.written);
        const fs::path out = t / "out" / c.archive;
        auto unpack = run_cli({"unpack", (t / c.archive).native(), "-d", out.native()});
        ASSERT_EQ(unpack.exit_code, 0) << unpack.err;
        EXPECT_EQ(test::read_file(out / c.written), "pierwszy człon\ndrugi człon\n");
    }
    // A stream cut short fails the test instead of passing what was there.
    ASSERT_EQ(sh(t.path(), "head -c 20 r.xz > cut.xz"), 0);
    auto cut = run_cli({"verify", (t / "cut.xz").native()});
    EXPECT_EQ(cut.exit_code, 4) << cut.err;
}

// An archive that names a file and then puts a file below the same name
// (each peer writes one when the second name is added to its archive): the
// file keeps its name, the folder takes a numbered one under the conflict
// rule, and the run ends as any other. `repair` of a ZIP whose link entry
// (written as a file, as a local header cannot tell a link) has a file
// below it does the same.
TEST(ForeignReadTest, AFileThenAFolderOfTheSameNameExtractsUnderTheConflictRule) {
    TempDir t;
    write_file(t / "one" / "a", "plik\n");
    write_file(t / "two" / "a" / "b.txt", "w folderze\n");
    fs::create_directories(t / "three");
    fs::create_symlink("../..", t / "three" / "lnk");
    write_file(t / "four" / "lnk" / "x.txt", "przez link\n");
    const struct {
        const char* name;
        const char* command;
        const char* verb;
        std::map<std::string, std::string> tree;
    } fixtures[] = {
        {"x.zip",
         "cd one && zip -q ../x.zip a && cd ../two && zip -q ../x.zip a/b.txt",
         "unpack",
         {{"a", "plik\n"}, {"a (2)", "<dir>"}, {"a (2)/b.txt", "w folderze\n"}}},
        {"x.tar",
         "tar -C one -cf x.tar a && tar -C two -rf x.tar a/b.txt",
         "unpack",
         {{"a", "plik\n"}, {"a (2)", "<dir>"}, {"a (2)/b.txt", "w folderze\n"}}},
        {"x.7z",
         "cd one && 7zz a -bd ../x.7z a >/dev/null && cd ../two && 7zz a -bd ../x.7z a/b.txt "
         ">/dev/null",
         "unpack",
         {{"a", "plik\n"}, {"a (2)", "<dir>"}, {"a (2)/b.txt", "w folderze\n"}}},
        {"link.zip",
         "cd three && zip -q -y ../link.zip lnk && cd ../four && zip -q ../link.zip lnk/x.txt",
         "repair",
         {{"lnk", "../.."}, {"lnk (2)", "<dir>"}, {"lnk (2)/x.txt", "przez link\n"}}},
    };
    for (const auto& f : fixtures) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(sh(t.path(), f.command), 0);
        const fs::path out = t / "out" / f.name;
        auto run = run_cli({f.verb, (t / f.name).native(), "-d", out.native(), "--json"});
        ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
        EXPECT_EQ(tree(out), f.tree);
        if (std::string(f.verb) == "unpack") {
            const auto report =
                nlohmann::json::parse(run.out.substr(run.out.rfind("{\"command\"")))["report"];
            EXPECT_EQ(report["renamed"].size(), 1u) << report.dump();
        }
    }
    // The reverse order was never a clash of kinds: the file is renamed.
    ASSERT_EQ(sh(t.path(), "tar -C two -cf r.tar a/b.txt && tar -C one -rf r.tar a"), 0);
    auto reverse = run_cli({"unpack", (t / "r.tar").native(), "-d", (t / "out" / "r").native()});
    ASSERT_EQ(reverse.exit_code, 0) << reverse.err << reverse.out;
    EXPECT_EQ(tree(t / "out" / "r"),
              (std::map<std::string, std::string>{
                  {"a", "<dir>"}, {"a/b.txt", "w folderze\n"}, {"a (2)", "plik\n"}}));
}

// A tar of hostile names, made with Python's tarfile (a Debian tool): each
// is flagged, nothing lands outside the destination.
TEST(ForeignReadTest, HostileTarNamesAreFlaggedAndNothingEscapes) {
    TempDir t;
    const std::string script = R"PY(
import io, tarfile
t = tarfile.open("evil.tar.gz", "w:gz", format=tarfile.PAX_FORMAT)
def add(name, data=b"x", kind=tarfile.REGTYPE, link=""):
    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data) if kind == tarfile.REGTYPE else 0
    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
add("ok.txt", b"dobry")
add("../outside.txt")
add("/abs.txt")
add("a\\..\\..\\back.txt")
add("C:/drive.txt")
add("l", kind=tarfile.SYMTYPE, link="..")
add("l/through.txt")
add("hard", kind=tarfile.LNKTYPE, link="/etc/passwd")
add("evil\u202etxt.exe", b"rlo")
t.close()
)PY";
    write_file(t / "make.py", script);
    ASSERT_EQ(sh(t.path(), "python3 make.py"), 0);
    const fs::path dest = t / "box" / "out";
    auto unpack = run_cli({"unpack", (t / "evil.tar.gz").native(), "-d", dest.native(), "--json"});
    EXPECT_EQ(unpack.exit_code, 3) << unpack.err << unpack.out;
    const auto report =
        nlohmann::json::parse(unpack.out.substr(unpack.out.rfind("{\"command\"")))["report"];
    // A tar's backslash is a character of the name here: "a\..\..\back.txt"
    // is one file in the destination, not a way out of it.
    EXPECT_EQ(report["unsafe_paths"].size(), 3u) << report.dump();
    EXPECT_EQ(report["links_skipped"].size(), 2u) << report.dump();
    EXPECT_EQ(report["suspicious"].size(), 1u) << report.dump();
    // The whole temporary tree: only the destination's safe files exist.
    std::map<std::string, std::string> all = tree(t / "box");
    EXPECT_EQ(all.count("out/ok.txt"), 1u);
    EXPECT_EQ(all.count("out/a\\..\\..\\back.txt"), 1u);
    for (const auto& [path, content] : all)
        EXPECT_TRUE(path == "out" || path.starts_with("out/")) << path;
    EXPECT_FALSE(fs::exists(t / "outside.txt"));
}

// verify reads all that unpack reads, so it is held to the same limits:
// 200 ZIP entries that share one Deflate stream of 64 MiB (75 KB of
// archive, 12.5 GiB claimed) and a tar whose sparse member claims 1 PiB in
// 10 KB are refused for what they claim before a byte of their data is
// decoded (not after 12.5 GB, or days), and unpack writes nothing of them.
TEST(ForeignReadTest, VerifyStopsBombsAsUnpackDoes) {
    TempDir t;
    const char* make = R"(python3 - <<'EOF'
import io, struct, tarfile, zlib
data = bytes(64 << 20)
c = zlib.compressobj(9, zlib.DEFLATED, -15)
packed = c.compress(data) + c.flush()
crc = zlib.crc32(data)
head = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0x21, crc, len(packed), len(data), 5, 0) + b"a.bin"
central = b""
for i in range(200):
    name = b"f%03d.bin" % i
    central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 8, 0, 0x21, crc, len(packed),
                           len(data), len(name), 0, 0, 0, 0, 0, 0) + name
body = head + packed
end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 200, 200, len(central), len(body), 0)
open("overlap.zip", "wb").write(body + central + end)
member = tarfile.TarInfo("huge")
sparse = b"1\n0\n1\n".ljust(512, b"\0") + b"x"
member.size = len(sparse)
member.pax_headers = {"GNU.sparse.major": "1", "GNU.sparse.minor": "0", "GNU.sparse.name": "huge",
                      "GNU.sparse.realsize": str(1 << 50)}
with tarfile.open("sparse.tar", "w", format=tarfile.PAX_FORMAT) as tar:
    tar.addfile(member, io.BytesIO(sparse))
EOF
)";
    ASSERT_EQ(test::shell_in(t.path(), make), 0);
    ASSERT_LT(fs::file_size(t / "overlap.zip"), 100000u);
    const std::string stopped =
        "stopien kompresji ponad 1000:1 - wyglada na bombe zip (limity znosi --no-bomb-check)\n";
    const std::vector<std::string> cases[] = {
        {"verify", (t / "overlap.zip").native()},
        {"verify", (t / "sparse.tar").native()},
        {"unpack", (t / "overlap.zip").native(), "-d", (t / "out").native()},
        {"unpack", (t / "sparse.tar").native(), "-d", (t / "out").native()},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto r = run_cli(args);
        EXPECT_EQ(r.exit_code, 7) << r.err;
        EXPECT_TRUE(r.err.ends_with(stopped)) << r.err;
    }
    EXPECT_TRUE(!fs::exists(t / "out") || fs::is_empty(t / "out"));
}

TEST(ForeignReadTest, SystemTarArchivesAreReportedAsEveryOtherFormat) {
    TempDir t;
    using test::CPIO_DIR;
    using test::CPIO_FILE;
    using test::CPIO_LINK;
    write_file(t / "box/a.cpio", test::cpio_newc({
                                     {"d", CPIO_DIR | 0755},
                                     {"d/esc\x1b[31mred.txt", CPIO_FILE | 0644, "r"},
                                     {"d/ok.txt", CPIO_FILE | 0644, "dobry"},
                                     {"../outside.txt", CPIO_FILE | 0644, "x"},
                                     {"d/link", CPIO_LINK | 0777, "/etc/passwd"},
                                 }));
    const std::string archive = (t / "box/a.cpio").native();

    auto list = run_cli({"list", archive});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_NE(list.out.find("<folder>  "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("d/esc\\u{001B}[31mred.txt"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find('\x1b'), std::string::npos) << list.out;

    // A cpio carries no checksum: nothing is claimed to have been checked.
    auto verify = run_cli({"verify", archive});
    EXPECT_EQ(verify.exit_code, 0) << verify.err << verify.out;
    EXPECT_EQ(verify.out.find("Integralnosc potwierdzona"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("nie zawiera sum kontrolnych"), std::string::npos) << verify.out;

    const fs::path dest = t / "box/out";
    auto unpack = run_cli({"unpack", archive, "-d", dest.native()});
    EXPECT_EQ(unpack.exit_code, 3) << unpack.err << unpack.out;
    EXPECT_NE(unpack.out.find("ZABLOKOWANO niebezpieczna sciezke: ../outside.txt"), std::string::npos)
        << unpack.out;
    EXPECT_NE(unpack.out.find("ZABLOKOWANO niebezpieczna sciezke: d/esc\\u{001B}[31mred.txt"),
              std::string::npos)
        << unpack.out;
    EXPECT_NE(unpack.out.find("Pominieto dowiazanie: d/link"), std::string::npos) << unpack.out;
    EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"d", "<dir>"}, {"d/ok.txt", "dobry"}}));
    EXPECT_FALSE(fs::exists(t / "outside.txt"));

    // A damaged one says what bsdtar said, never "(null)".
    const std::string whole = test::read_file(t / "box/a.cpio");
    write_file(t / "cut.cpio", whole.substr(0, 100));
    auto cut = run_cli({"unpack", (t / "cut.cpio").native(), "-d", (t / "cut").native()});
    EXPECT_NE(cut.exit_code, 0);
    EXPECT_EQ(cut.err.find("(null)"), std::string::npos) << cut.err;
    EXPECT_EQ(cut.out.find("(null)"), std::string::npos) << cut.out;
}

// Links, devices and pipes are never created: unpack and verify name all of
// them in links_skipped, in the archive's order, and the special files once
// more beside it; the text names each by what it is. A tar goes through the
// library reader, a cpio through the system tar.
TEST(ForeignReadTest, LinksDevicesAndPipesAreAllSkippedAsLinks) {
    TempDir t;
    const std::string script = R"PY(
import io, tarfile
t = tarfile.open("special.tar", "w", format=tarfile.GNU_FORMAT)
def add(name, kind, data=b"", link=""):
    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.size = len(data)
    i.devmajor, i.devminor = (1, 3) if kind == tarfile.CHRTYPE else (8, 0)
    t.addfile(i, io.BytesIO(data) if data else None)
add("a.txt", tarfile.REGTYPE, b"a")
add("fifo", tarfile.FIFOTYPE)
add("null-dev", tarfile.CHRTYPE)
add("blk-dev", tarfile.BLKTYPE)
add("lnk", tarfile.SYMTYPE, link="a.txt")
t.close()
)PY";
    write_file(t / "make.py", script);
    ASSERT_EQ(sh(t.path(), "python3 make.py"), 0);
    write_file(t / "special.cpio", test::cpio_newc({
                                       {"a.txt", test::CPIO_FILE | 0644, "a"},
                                       {"fifo", test::CPIO_FIFO | 0644},
                                       {"null-dev", test::CPIO_CHAR | 0666, "", 1, 0, 1, 3},
                                       {"blk-dev", test::CPIO_BLOCK | 0600, "", 1, 0, 8, 0},
                                       {"lnk", test::CPIO_LINK | 0777, "a.txt"},
                                   }));
    const std::vector<std::string> all = {"fifo", "null-dev", "blk-dev", "lnk"};
    const std::vector<std::string> specials = {"fifo", "null-dev", "blk-dev"};
    for (const char* name : {"special.tar", "special.cpio"}) {
        SCOPED_TRACE(name);
        const std::string archive = (t / name).native();
        const fs::path out = t / "out" / name;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"unpack", archive, "-d", out.native(), "--json"},
              std::vector<std::string>{"verify", archive, "--json"}}) {
            SCOPED_TRACE(args[0]);
            auto run = run_cli(args);
            ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
            const auto report =
                nlohmann::json::parse(run.out.substr(run.out.rfind("{\"command\"")))["report"];
            EXPECT_EQ(report["links_skipped"].get<std::vector<std::string>>(), all)
                << report.dump();
            EXPECT_EQ(report["specials_skipped"].get<std::vector<std::string>>(), specials)
                << report.dump();
        }
        EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"a.txt", "a"}}));

        auto text = run_cli({"verify", archive});
        ASSERT_EQ(text.exit_code, 0) << text.err << text.out;
        EXPECT_NE(text.out.find("Pominieto dowiazanie: lnk\n"), std::string::npos) << text.out;
        for (const std::string& special : specials) {
            EXPECT_NE(text.out.find("Pominieto plik specjalny: " + special + "\n"),
                      std::string::npos)
                << text.out;
            EXPECT_EQ(text.out.find("Pominieto dowiazanie: " + special + "\n"), std::string::npos)
                << text.out;
        }
    }
}

// An archive cut short or lying in a header never reads as fine: a cpio
// header with a letter among its digits, a CAB file whose size leaves a gap
// in its folder, an ISO image that lost a file's data or its tree, a wrong
// sum of cpio's "crc" form. Each fails naming its entry in verify, unpack
// (which leaves nothing) and list; the sums of the "crc" form count as
// checks. An image that lost only its trailing padding reads.
TEST(ForeignReadTest, CutOrLyingCpioCabAndIsoFailNamingTheirEntry) {
    TempDir t;
    std::string big;
    for (int i = 0; i < 20000; ++i) big += std::to_string(i % 97) + ",";
    write_file(t / "src/a.txt", "dwanascie..\n");
    write_file(t / "src/b.txt", "i znowu 12.\n");
    write_file(t / "src/c.bin", big);
    const auto cpio = [](const char* form, const char* names, const char* to) {
        return std::string("(cd src && printf '") + names + "' | cpio -o --quiet -H " + form +
               " > ../" + to + ") && ";
    };
    ASSERT_EQ(sh(t.path(), cpio("odc", "a.txt\\nb.txt\\n", "odc.cpio") +
                               cpio("newc", "a.txt\\nb.txt\\n", "newc.cpio") +
                               cpio("bin", "a.txt\\nb.txt\\n", "bin.cpio") +
                               cpio("crc", "a.txt\\nb.txt\\n", "crc.cpio") +
                               cpio("odc", "a.txt\\n", "one.cpio") +
                               "cd src && gcab -c ../two.cab a.txt b.txt && "
                               "genisoimage -quiet -R -J -o ../rj.iso . && "
                               "genisoimage -quiet -J -o ../j.iso . && "
                               "genisoimage -quiet -o ../plain.iso . && cd .. && "
                               "xorriso -outdev zf.iso -map src / -set_filter_r --zisofs / -- "
                               "-commit >/dev/null 2>&1"),
              0);
    // One byte of a file changed.
    const auto patched = [&](const char* from, const char* to, std::size_t at, char value) {
        std::string bytes = test::read_file(t / from);
        bytes[at] = value;
        write_file(t / to, bytes);
    };
    const std::string odc = test::read_file(t / "odc.cpio");
    const std::string newc = test::read_file(t / "newc.cpio");
    const std::string bin = test::read_file(t / "bin.cpio");
    const std::string crc = test::read_file(t / "crc.cpio");
    // The last entry's size, a digit made a letter; a binary header's magic.
    patched("odc.cpio", "odc-bad.cpio", odc.find("070707", 1) + 70, 'x');
    patched("newc.cpio", "newc-bad.cpio", newc.find("070701", 1) + 6 + 6 * 8 + 3, 'x');
    patched("bin.cpio", "bin-bad.cpio", bin.find("\xC7\x71", 1), 0);
    patched("one.cpio", "one-bad.cpio", 70, 'x');
    // b.txt's sum, one off.
    const std::size_t b_sum = crc.find("070702", 1) + 6 + 12 * 8 + 7;
    patched("crc.cpio", "crc-bad.cpio", b_sum, crc[b_sum] == '0' ? '1' : '0');
    // a.txt's size 12 -> 8: its data would end short of where b.txt begins.
    const std::string cab = test::read_file(t / "two.cab");
    patched("two.cab", "short.cab", static_cast<unsigned char>(cab[16]), 8);
    for (const char* iso : {"rj.iso", "j.iso", "plain.iso"}) {
        const std::string bytes = test::read_file(t / iso);
        ASSERT_EQ(bytes.size() % 2048, 0u);
        write_file(t / (std::string("cut-") + iso), bytes.substr(0, bytes.find("0,1,2,3,") + 100));
    }
    write_file(t / "head.iso", test::read_file(t / "rj.iso").substr(0, 40000));
    const std::string rj = test::read_file(t / "rj.iso");
    // The padding after the last file's data gone: no entry lost, only the
    // zeros the volume ends in (as a download or a copy that drops them
    // leaves it).
    write_file(t / "pad.iso", rj.substr(0, rj.rfind("95,96,") + 4096));
    // c.bin's extent made to run past the image's end (its Joliet volume,
    // whose size libarchive takes, made to reach that far); c.bin's zisofs
    // block pointers marking its last block empty, its data still there.
    write_file(t / "lie.py", R"PY(
import struct, sys
mode, src, out = sys.argv[1:]
b = bytearray(open(src, "rb").read())
if mode == "past":
    for name in (b"C.BIN;1", "c.bin".encode("utf-16-be")):
        record = b.find(name) - 33
        assert record > 0 and b[record + 32] == len(name)
        extent = struct.unpack_from("<I", b, record + 2)[0]
        size = len(b) - extent * 2048 + 5000
        b[record + 10:record + 18] = struct.pack("<I", size) + struct.pack(">I", size)
    joliet = 17 * 2048
    assert b[joliet] == 2
    blocks = len(b) // 2048 + 10
    b[joliet + 80:joliet + 88] = struct.pack("<I", blocks) + struct.pack(">I", blocks)
else:
    magic = bytes([0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07])
    head = b.find(magic)
    while head >= 0 and struct.unpack_from("<I", b, head + 8)[0] < 32768:
        head = b.find(magic, head + 1)
    assert head > 0 and b[head + 13] == 15
    begins = struct.unpack_from("<I", b, head + 16 + 4)[0]
    struct.pack_into("<I", b, head + 16 + 8, begins)
open(out, "wb").write(b)
)PY");
    ASSERT_EQ(sh(t.path(),
                 "python3 lie.py past rj.iso past.iso && "
                 "python3 lie.py empty zf.iso empty.iso"),
              0);

    const struct Case {
        const char* archive;
        std::string says;
    } failing[] = {
        {"odc-bad.cpio", "CPIO: b.txt: nagłówek pozycji jest uszkodzony"},
        {"newc-bad.cpio", "CPIO: b.txt: nagłówek pozycji jest uszkodzony"},
        {"bin-bad.cpio", "CPIO: pozycja nr 2: nagłówek pozycji jest uszkodzony"},
        {"one-bad.cpio", "CPIO: a.txt: nagłówek pozycji jest uszkodzony"},
        {"crc-bad.cpio", "b.txt: suma kontrolna sie nie zgadza"},
        {"short.cab", "CAB: a.txt: nagłówek pozycji jest uszkodzony"},
        {"cut-rj.iso", "ISO: c.bin: dane się urywają"},
        {"cut-j.iso", "ISO: c.bin: dane się urywają"},
        {"cut-plain.iso", "ISO: C.BIN: dane się urywają"},
        {"head.iso", "ISO: obraz krótszy niż deklaruje wolumin (40000 z "},
        {"past.iso", "ISO: c.bin: plik krotszy niz deklaruje archiwum"},
        {"empty.iso",
         "ISO: c.bin: wskaźniki bloków zisofs pomijają część danych pliku zapisanych w obrazie"},
    };
    for (const Case& c : failing) {
        SCOPED_TRACE(c.archive);
        const std::string archive = (t / c.archive).native();
        const fs::path dest = t / "out" / c.archive;
        // A sum read through with the data fails only what reads the data.
        const bool listed = std::string(c.archive) == "crc-bad.cpio";
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"verify", archive},
              std::vector<std::string>{"unpack", archive, "-d", dest.native()},
              std::vector<std::string>{"list", archive}}) {
            SCOPED_TRACE(args[0]);
            const auto r = run_cli(args);
            if (listed && args[0] == "list") {
                EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
                continue;
            }
            EXPECT_EQ(r.exit_code, 4) << r.err << r.out;
            EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.err << r.out;
            EXPECT_EQ((r.out + r.err).find("Integralnosc potwierdzona"), std::string::npos);
        }
        // Only a file that came whole before the failure stays: a.txt where
        // the run got past it (in the "crc" form its sum confirmed), a.txt
        // and b.txt before an image's c.bin, nothing where the headers
        // failed before a byte was written.
        const std::string name = c.archive;
        const bool past_a = listed || name == "odc-bad.cpio" || name == "bin-bad.cpio";
        const bool past_b = name == "past.iso" || name == "empty.iso";
        std::set<std::string> kept;
        for (const auto& [path, content] : tree(dest)) kept.insert(path);
        const std::set<std::string> want = past_b   ? std::set<std::string>{"a.txt", "b.txt"}
                                           : past_a ? std::set<std::string>{"a.txt"}
                                                    : std::set<std::string>{};
        EXPECT_EQ(kept, want) << dest;
    }

    // The sound ones read as before; the "crc" form's files count as checked.
    const struct Sound {
        const char* archive;
        bool checked;
    } sound[] = {{"odc.cpio", false}, {"newc.cpio", false}, {"bin.cpio", false}, {"crc.cpio", true},
                 {"two.cab", true},   {"rj.iso", false},    {"pad.iso", false}};
    for (const Sound& c : sound) {
        SCOPED_TRACE(c.archive);
        const auto r = run_cli({"verify", (t / c.archive).native()});
        EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
        EXPECT_EQ(r.out.find("Integralnosc potwierdzona dla 2 plikow.") != std::string::npos,
                  c.checked)
            << r.out;
        EXPECT_EQ(r.out.find("nie zawiera sum kontrolnych") == std::string::npos, c.checked)
            << r.out;
        EXPECT_EQ(r.out.find("UWAGA"), std::string::npos) << r.out;
    }
}

// The walk of an image's tree is held to a depth, to a path's length and
// to all paths together, each told naming the place, before any of its
// cost grows past the image's: folders nested deeper than libarchive's
// reader goes, a Rock Ridge name split over continuation areas that every
// folder names again (each level a path longer by the whole chain), and a
// folder of such a name holding many files (each holding that path), and
// many files all naming one chain of continuation areas.
TEST(ForeignReadTest, DeepOrLongIsoPathsAreRefusedNamingThePlace) {
    TempDir t;
    write_file(t / "gen.py", R"PY(
# An ISO of `levels` nested folders ending in `files` files. With `areas`
# above 0, Rock Ridge: every folder's name (and a file's in the root) is an
# NM split over a chain of that many continuation areas at the image's end,
# all naming the same chain.
import struct, sys
out, levels, areas, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
B = 2048
def both32(v): return struct.pack("<I", v) + struct.pack(">I", v)
def both16(v): return struct.pack("<H", v) + struct.pack(">H", v)
def record(extent, size, flags, name, su=b""):
    body = bytes([0]) + both32(extent) + both32(size) + bytes([120, 1, 1, 0, 0, 0, 0])
    body += bytes([flags, 0, 0]) + both16(1) + bytes([len(name)]) + name
    body += b"\0" * (len(name) % 2 == 0) + su
    body += b"\0" * (len(body) % 2 == 0)
    return bytes([1 + len(body)]) + body
rr = areas > 0
def px(mode): return b"PX" + bytes([36, 1]) + both32(mode) + both32(1) + both32(0) + both32(0) if rr else b""
ce = b"CE" + bytes([28, 1]) + both32(0) + both32(0) + both32(B) if rr else b""
per_sector = B // len(record(0, 0, 0, b"F00000.TXT;1", px(0o100644) + ce))
last_sectors = 1 + (files + 2) // per_sector
first_dir, file_sec = 20, 20 + levels + last_sectors
first_ce = file_sec + 1
img = bytearray((first_ce + areas) * B)
for i in range(areas):
    a = bytearray()
    while len(a) + 255 + 28 <= B:
        a += b"NM" + bytes([255, 1, 1]) + b"x" * 250
    if i + 1 < areas:
        a += b"CE" + bytes([28, 1]) + both32(first_ce + i + 1) + both32(0) + both32(B)
    img[(first_ce + i) * B:(first_ce + i) * B + len(a)] = a
ce = b"CE" + bytes([28, 1]) + both32(first_ce) + both32(0) + both32(B) if rr else b""
sp = b"SP" + bytes([7, 1, 0xBE, 0xEF, 0]) if rr else b""
for lv in range(levels + 1):
    sec = first_dir + lv
    size = B * (last_sectors if lv == levels else 1)
    recs = [record(sec, size, 2, b"\0", (sp if lv == 0 else b"") + px(0o40755)),
            record(max(sec - 1, first_dir), B * (last_sectors if levels == 0 else 1), 2, b"\1", px(0o40755))]
    if lv < levels:
        recs.append(record(sec + 1, B * (last_sectors if lv + 1 == levels else 1), 2, b"D", px(0o40755) + ce))
    else:
        # In the root, the files are named by the chain too.
        su = px(0o100644) + (ce if levels == 0 else b"")
        recs += [record(file_sec, 6, 0, b"F%05d.TXT;1" % i, su) for i in range(files)]
    at = sec * B
    for r in recs:
        if (at % B) + len(r) > B:
            at = (at // B + 1) * B
        img[at:at + len(r)] = r
        at += len(r)
img[file_sec * B:file_sec * B + 6] = b"hello\n"
img[18 * B:18 * B + 10] = bytes([1, 0]) + struct.pack("<I", first_dir) + b"\1\0\0\0"
img[19 * B:19 * B + 10] = bytes([1, 0]) + struct.pack(">I", first_dir) + b"\0\1\0\0"
d = bytearray(B)
d[0:7] = b"\1CD001\1"
d[8:72] = b" " * 64
d[80:88] = both32(len(img) // B)
d[120:132] = both16(1) + both16(1) + both16(B)
d[132:152] = both32(10) + struct.pack("<I", 18) + b"\0" * 4 + struct.pack(">I", 19)
d[156:190] = record(first_dir, B * (last_sectors if levels == 0 else 1), 2, b"\0")
d[190:813] = b" " * 623
d[813:881] = b"0" * 68
d[881] = 1
img[16 * B:17 * B] = d
img[17 * B:17 * B + 7] = b"\xffCD001\1"
open(out, "wb").write(img)
)PY");
    ASSERT_EQ(sh(t.path(),
                 "python3 gen.py deep.iso 1001 0 1 && python3 gen.py edge.iso 1000 0 1 && "
                 "python3 gen.py chain.iso 400 16 1 && python3 gen.py wide.iso 1 15 3000 && "
                 "python3 gen.py names.iso 0 15 2000"),
              0);
    const struct Case {
        const char* image;
        std::string says;
    } cases[] = {
        {"deep.iso", ": folder zagnieżdżony głębiej niż 1000 poziomów"},
        {"chain.iso", "ISO: xxxxxxxxxx"},
        {"chain.iso", "xxx…xxx"},
        {"chain.iso", ": ścieżka dłuższa niż 32000 bajtów"},
        {"wide.iso", ": ścieżki pozycji razem dłuższe niż 67108864 bajtów"},
        {"names.iso", "ISO: /: obszary kontynuacji Rock Ridge czytane ponad rozmiar obrazu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        const std::string image = (t / c.image).native();
        const fs::path dest = t / "out" / c.image;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"list", image}, std::vector<std::string>{"verify", image},
              std::vector<std::string>{"unpack", image, "-d", dest.native()}}) {
            SCOPED_TRACE(args[0]);
            test::CliRunOptions options;
            options.measure_peak = args[0] == "list";
            const auto r = run_cli(args, options);
            EXPECT_EQ(r.exit_code, 7) << r.err << r.out;
            EXPECT_NE(r.err.find("ISO: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            if (options.measure_peak) {
                EXPECT_LT(r.peak_rss_kib, 1024 * 1024) << r.err;
            }
        }
        EXPECT_FALSE(fs::exists(dest));
    }
    // The deepest tree libarchive reads is read whole.
    const auto r = run_cli({"list", (t / "edge.iso").native()});
    EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("/D/F00000.TXT"), std::string::npos) << r.out;
}

// Long names of many folders each: what the run keeps of every folder is
// its own name, never the whole way to it, so the memory of an unpack grows
// with the names' length, not with its square. 96 files, each 165 folders
// deep under names of 190 bytes (31 KB a path): keeping each folder's whole
// path took 400 MB, its own name about 100 MB in this build. Freed memory
// is not held back for the measure (the sanitizer would count it).
TEST(ForeignReadTest, LongNamesOfManyFoldersCostTheirLengthInMemory) {
    TempDir t;
    write_file(t / "make.py", R"(import io, tarfile
with tarfile.open('long.tar', 'w', format=tarfile.PAX_FORMAT) as t:
    for i in range(96):
        way = '/'.join(('d%03d_%d_' % (j, i)).ljust(190, 'x') for j in range(165))
        entry = tarfile.TarInfo(way + '/f.txt')
        entry.size = 1
        t.addfile(entry, io.BytesIO(b'x'))
)");
    ASSERT_EQ(sh(t.path(), "python3 make.py"), 0);
    const char* before = std::getenv("ASAN_OPTIONS");
    std::string asan = before ? std::string(before) + ":" : std::string();
    asan += "quarantine_size_mb=0";
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    test::CliRunOptions options;
    options.measure_peak = true;
    const auto r =
        run_cli({"unpack", (t / "long.tar").native(), "-d", (t / "out").native()}, options);
    if (before)
        ::setenv("ASAN_OPTIONS", before, 1);
    else
        ::unsetenv("ASAN_OPTIONS");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(r.peak_rss_kib, 200 * 1024);
    // Paths past PATH_MAX: find and rm walk them a folder at a time.
    EXPECT_EQ(sh(t.path(), "test \"$(find out -type f -name f.txt | wc -l)\" = 96"), 0);
    ASSERT_EQ(sh(t.path(), "rm -rf out"), 0);
}

// What the system tar path reads is told as it is: a claim the archive
// cannot hold ends the run at once, a wrong CRC-32 fails verify naming the
// file, data nobody checked is never "confirmed", encrypted data is called
// encrypted, and no word of bsdtar's reaches the user.
TEST(ForeignReadTest, SystemTarClaimsChecksAndEncryptionAreToldAsTheyAre) {
    TempDir t;
    using test::RarEntry;
    const std::string data = "0123456789";
    write_file(t / "huge.rar",
               test::rar4({RarEntry("big.txt", data).claims(std::uint64_t{1} << 40)}));
    write_file(t / "badcrc.rar", test::rar4({RarEntry("a.txt", data).with_crc(0x12345678)}));
    write_file(t / "sealed.rar",
               test::rar5({RarEntry("a.txt", std::string(32, 'x')).claims(10).sealed()}));
    write_file(t / "sealed4.rar",
               test::rar4({RarEntry("tajny.txt", std::string(32, 'x')).claims(10).sealed()}));
    write_file(t / "volume.part1.rar",
               test::first_volume(test::rar4(
                   {RarEntry("a.txt", data), RarEntry("c.txt", data).claims(100).split_from(2)})));
    write_file(
        t / "folder.rar",
        test::rar5(
            {RarEntry("u", std::string(32, 'q')).as_directory().unix_mode(040, true).with_crc(1)}));
    write_file(t / "spaces.rar", test::rar4({RarEntry("   ", "sp")}));
    write_file(t / "fuzzed.rar", test::rar5_short_file_header());
    write_file(t / "lh1.lzh", test::lzh({test::LzhEntry("gpl-2", "dane").with_method("-lh1-")}, 0));
    write_file(t / "a.txt", "pierwszy plik\n");
    ASSERT_EQ(sh(t.path(), "gcab -c bare.cab a.txt"), 0);
    std::string cab = test::read_file(t / "bare.cab");
    const std::size_t block =
        static_cast<unsigned char>(cab[36]) | (static_cast<unsigned char>(cab[37]) << 8);
    cab.replace(block, 4, std::string(4, '\0'));  // "no checksum"
    write_file(t / "bare.cab", cab);
    // One byte of a.txt changed in the stored block it shares with b.txt.
    write_file(t / "b.txt", "drugi\n");
    ASSERT_EQ(sh(t.path(), "gcab -c spoiled.cab a.txt b.txt"), 0);
    std::string spoiled = test::read_file(t / "spoiled.cab");
    spoiled[spoiled.find("pierwszy")] = 'P';
    write_file(t / "spoiled.cab", spoiled);
    const auto at = [&](const char* name) { return (t / name).native(); };
    const std::string out = (t / "out").native();
    const std::string spoiled_block =
        "Archiwum jest uszkodzone: CAB: suma kontrolna się nie zgadza w bloku z pozycjami od a.txt "
        "do b.txt";
    const CliCase cases[] = {
        // A file cut short is damage, in a listing too.
        {{"list", at("huge.rar")}, 4, "RAR: big.txt: plik krotszy niz deklaruje archiwum", ""},
        {{"list", at("huge.rar")}, 4, "big.txt", "UWAGA"},
        {{"verify", at("huge.rar")},
         7,
         "stopien kompresji ponad 1000:1 - wyglada na bombe zip (limity znosi --no-bomb-check)",
         ""},
        {{"unpack", at("huge.rar"), "-d", out}, 7, "stopien kompresji ponad 1000:1", ""},
        {{"verify", at("huge.rar"), "--no-bomb-check"},
         4,
         "Archiwum jest uszkodzone: RAR: big.txt: plik krotszy niz deklaruje archiwum",
         ""},
        {{"unpack", at("huge.rar"), "-d", out, "--no-bomb-check"}, 4, "big.txt: plik krotszy", ""},
        {{"verify", at("badcrc.rar")},
         4,
         "Archiwum jest uszkodzone: a.txt: suma kontrolna sie nie zgadza",
         "Integralnosc potwierdzona"},
        {{"unpack", at("badcrc.rar"), "-d", out}, 4, "a.txt: suma kontrolna sie nie zgadza", ""},
        {{"verify", at("bare.cab")},
         0,
         "UWAGA: CAB: a.txt: integralności nie potwierdzono - nic nie sprawdza tych danych",
         "Integralnosc potwierdzona"},
        // Every command fails on a block whose checksum fails; what the
        // block holds is removed, not kept as unconfirmed.
        {{"list", at("spoiled.cab")}, 4, spoiled_block, ""},
        {{"verify", at("spoiled.cab")}, 4, spoiled_block, "Integralnosc potwierdzona"},
        {{"unpack", at("spoiled.cab"), "-d", (t / "out-cab").native()},
         4,
         spoiled_block + ". Usunięto pliki objęte sprawdzeniem, które się nie powiodło: 1.",
         "niepotwierdzone"},
        {{"probe", at("sealed.rar")},
         0,
         "Szyfrowanie: dane zaszyfrowane - hasło nieobsługiwane przez systemowy libarchive",
         "bez szyfrowania"},
        // Clear headers list without a password; the data stays refused.
        {{"list", at("sealed.rar")},
         0,
         "Szyfrowanie: dane zaszyfrowane - hasło nieobsługiwane przez systemowy libarchive",
         "z hasłem nie jest obsługiwany"},
        {{"list", at("sealed.rar")}, 0, "10 B  ", ""},
        {{"list", at("sealed4.rar")}, 0, "tajny.txt", "z hasłem nie jest obsługiwany"},
        {{"verify", at("sealed.rar")},
         6,
         "RAR; z hasłem nie jest obsługiwany przez systemowy libarchive",
         "Plikow"},
        {{"verify", at("sealed4.rar")}, 6, "z hasłem nie jest obsługiwany", ""},
        {{"unpack", at("sealed.rar"), "-d", out}, 6, "z hasłem nie jest obsługiwany", ""},
        // The first volume of a series: listed, the file that goes on named.
        {{"list", at("volume.part1.rar")},
         0,
         "UWAGA: plik RAR dzielony między woluminy (c.txt)",
         ""},
        {{"list", at("volume.part1.rar")}, 0, "a.txt", ""},
        {{"verify", at("volume.part1.rar")},
         6,
         "plik RAR dzielony między woluminy (c.txt)",
         "Plikow"},
        {{"unpack", at("volume.part1.rar"), "-d", out},
         6,
         "plik RAR dzielony między woluminy (c.txt)",
         ""},
        // Data under a folder's header is held to its CRC.
        {{"verify", at("folder.rar")},
         4,
         "Archiwum jest uszkodzone: u: suma kontrolna sie nie zgadza",
         "Plikow"},
        // A header the walk cannot read is damage at its place.
        {{"verify", at("fuzzed.rar")},
         4,
         "Archiwum jest uszkodzone: RAR: pozycja nr 1: nagłówek pozycji jest uszkodzony",
         "Plikow"},
        {{"list", at("fuzzed.rar")}, 4, "RAR: pozycja nr 1: nagłówek pozycji jest uszkodzony", ""},
        // A method the system reader cannot unpack is what it is.
        {{"verify", at("lh1.lzh")},
         6,
         "Nieobsługiwane: LZH: gpl-2: metoda kompresji -lh1- nie jest obsługiwana",
         "krotszy"},
        {{"unpack", at("lh1.lzh"), "-d", out}, 6, "metoda kompresji -lh1-", ""},
        {{"list", at("lh1.lzh")},
         0,
         "UWAGA: LZH: gpl-2: metoda kompresji -lh1- nie jest obsługiwana",
         ""},
        // A name of nothing but spaces is shown so that its line shows it.
        {{"list", at("spaces.rar")}, 0, "\\u{0020}\\u{0020}\\u{0020}", ""},
        {{"unpack", at("spaces.rar"), "-d", out},
         3,
         "ZABLOKOWANO niebezpieczna sciezke: \\u{0020}\\u{0020}\\u{0020}",
         ""},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto r = expect_cli_case(c);
        for (const char* english : {"bsdtar", "(null)", "rror", "Truncated", "header"})
            EXPECT_EQ((r.out + r.err).find(english), std::string::npos) << r.err << r.out;
    }
    // Nothing of a run that failed stands but the first volume's file that
    // came whole before the one that goes on (which the error counts).
    for (const auto& [path, content] : tree(t / "out")) {
        EXPECT_EQ(path, "a.txt");
        EXPECT_EQ(content, data);
    }
    EXPECT_EQ(tree(t / "out-cab"), (std::map<std::string, std::string>{}));
}

// An archive that breaks off fails every command that reads it: `list`
// shows what came before and then says where, as `verify` and `unpack` do.
// Links kept in LZH's "name|target" form stay links.
TEST(ForeignReadTest, SystemTarArchivesThatBreakOffFailSayingWhere) {
    TempDir t;
    using test::LzhEntry;
    using test::RarEntry;
    const std::string whole =
        test::rar5({RarEntry("a.txt", "pierwszy"), RarEntry("b.txt", "drugi")});
    write_file(t / "cut.rar", whole.substr(0, whole.find("pierwszy") + 8 + 10));
    write_file(t / "links.lzh", test::lzh({LzhEntry("file1", "hello\n").with_mode(0100644),
                                           LzhEntry("dir2/symlink1|../file1").with_mode(0120777)},
                                          0));
    const auto at = [&](const char* name) { return (t / name).native(); };
    const std::string out = (t / "out").native();
    const std::string told = "RAR: archiwum urywa się po pozycji a.txt";
    const CliCase cases[] = {
        {{"list", at("cut.rar")}, 4, told, "b.txt"},
        {{"list", at("cut.rar"), "--json"}, 4, "\"ok\":false", "b.txt"},
        {{"verify", at("cut.rar")}, 4, "Archiwum jest uszkodzone: " + told, "potwierdzona"},
        {{"unpack", at("cut.rar"), "-d", out}, 4, told, ""},
        {{"list", at("links.lzh")}, 0, "dir2/symlink1", "|"},
        {{"unpack", at("links.lzh"), "-d", out}, 0, "Pominieto dowiazanie: dir2/symlink1", ""},
    };
    for (const CliCase& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        expect_cli_case(c);
    }
    // The listing shows the entry read before the cut.
    const auto listed = run_cli({"list", at("cut.rar")});
    EXPECT_NE(listed.out.find("a.txt"), std::string::npos) << listed.out;
    // The unpack of the cut one kept a.txt, which came whole before the cut;
    // the link's folder is there, the link is not.
    EXPECT_EQ(tree(t / "out"),
              (std::map<std::string, std::string>{
                  {"a.txt", "pierwszy"}, {"dir2", "<dir>"}, {"file1", "hello\n"}}));
}

// verify --json, unpack --json and list --json of a tar.zst, which read it
// through as it is decoded, print progress lines whose total is what its
// frames say they decode to (no listing is read first), whose done never
// falls nor passes it, and the last of which reaches it (for list, whose
// rows show how far it got once they come, the last before its rows);
// verify and unpack show the threads that decode its frames, in progress
// and in the report: those asked for, held to the processors the program
// may run on (the same as this one's).
TEST(ForeignReadTest, ProgressLinesOfACompressedTarHaveARealTotal) {
    TempDir t;
    for (int i = 0; i < 4; ++i)
        write_file(t / "src" / ("f" + std::to_string(i) + ".bin"),
                   test::random_bytes(400000, 70 + i));
    ASSERT_EQ(sh(t.path(),
                 "tar --format=ustar -cf a.tar -C src . && split -b 300000 a.tar part && "
                 "for p in part*; do zstd -qc $p >> a.tar.zst; done"),
              0);
    const std::uint64_t total = fs::file_size(t / "a.tar");
    const std::string archive = (t / "a.tar.zst").native();
    const std::uint64_t processors = std::max<std::uint64_t>(platform::processor_count(), 1);
    const struct Case {
        std::vector<std::string> args;
        const char* phase;
        std::uint64_t threads;
    } cases[] = {
        {{"verify", archive, "--json", "--threads", "4"}, "verifying", 4},
        {{"unpack", archive, "-d", (t / "out").native(), "--json", "--threads", "4"},
         "unpacking",
         4},
        {{"list", archive, "--json"}, "scanning", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto r = run_cli(c.args);
        ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
        const std::vector<std::string> lines = lines_of(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        std::uint64_t done = 0;
        for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
            const auto p = nlohmann::json::parse(lines[i]);
            EXPECT_EQ(p["event"], "progress") << lines[i];
            EXPECT_EQ(p["phase"], c.phase) << lines[i];
            EXPECT_EQ(p["total"], total) << lines[i];
            EXPECT_FALSE(p.contains("unit")) << lines[i];
            EXPECT_GE(p["done"].get<std::uint64_t>(), done) << lines[i];
            EXPECT_LE(p["done"].get<std::uint64_t>(), total) << lines[i];
            done = p["done"].get<std::uint64_t>();
        }
        if (c.threads) {
            EXPECT_EQ(done, total);
        }
        const auto last = nlohmann::json::parse(lines[lines.size() - 2]);
        const auto result = nlohmann::json::parse(lines.back());
        EXPECT_EQ(result["event"], "result");
        if (c.threads) {
            const std::uint64_t decoding = std::min(c.threads, processors);
            EXPECT_EQ(last["threads"], decoding);
            EXPECT_EQ(result["report"]["threads"], decoding);
        }
    }
}

// Whatever bsdtar takes the bytes for, it reads no file of the machine's:
// an mtree listing whose contents= names a file (a text file named .lzh or
// .cpio, or the free system area of an ISO image) lists, tests and unpacks
// no byte of that file and never succeeds showing the planted entry; one
// naming a FIFO nobody ever writes ends by itself. The planted file is
// readable by everyone, as /etc/passwd is, so dropped rights alone would
// not keep it out.
// A compressed tar's rows are printed as its walk meets them, text and
// JSON alike, each in the archive's order and nothing held back for the
// end; one that breaks off after some rows ends its JSON line (not "ok")
// before the error, and its text shows the rows that came.
TEST(ForeignReadTest, ACompressedTarIsListedRowByRowAsItIsWalked) {
    TempDir t;
    for (int i = 0; i < 300; ++i)
        write_file(t / "src" / fmt::format("d{}", i / 100) / fmt::format("f{:03}.bin", i),
                   test::random_bytes(static_cast<std::size_t>(3000 + i), 200 + i));
    ASSERT_EQ(sh(t.path(),
                 "tar --format=ustar --sort=name --mtime=@1700000000 -cf a.tar -C src . && "
                 "xz -T2 --block-size=64KiB -c a.tar > a.tar.xz && "
                 "head -c $(($(stat -c %s a.tar.xz) / 2)) a.tar.xz > cut.tar.xz"),
              0);
    const std::string archive = (t / "a.tar.xz").native();
    const auto text = run_cli({"list", archive});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    const std::vector<std::string> lines = lines_of(text.out);
    ASSERT_EQ(lines.size(), 2u + 3u + 300u + 1u) << text.out;
    EXPECT_EQ(lines[0], "Format: TAR.XZ   Szyfrowanie: bez szyfrowania");
    EXPECT_EQ(lines[1], "     Rozmiar  Zmodyfikowano     Sciezka");
    EXPECT_TRUE(lines[2].ends_with("  d0")) << lines[2];
    EXPECT_TRUE(lines[3].ends_with("  d0/f000.bin")) << lines[3];
    EXPECT_TRUE(lines[305 - 1].ends_with("  d2/f299.bin")) << lines[304];
    std::uint64_t total = 0;
    for (int i = 0; i < 300; ++i) total += static_cast<std::uint64_t>(3000 + i);
    EXPECT_TRUE(lines.back().starts_with("Razem: 300 plikow, ")) << lines.back();

    const auto json = run_cli({"list", archive, "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const std::vector<std::string> json_lines = lines_of(json.out);
    ASSERT_FALSE(json_lines.empty());
    // One line, its keys in the order every JSON line of the program has.
    const auto result = nlohmann::json::parse(json_lines.back());
    EXPECT_EQ(result.dump(), json_lines.back());
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["format"], "tar_xz");
    EXPECT_EQ(result["total_size"], total);
    EXPECT_EQ(result["warnings"], nlohmann::json::array());
    ASSERT_EQ(result["entries"].size(), 303u);
    EXPECT_EQ(result["entries"][0]["path"], "d0");
    EXPECT_EQ(result["entries"][0]["kind"], "dir");
    EXPECT_EQ(result["entries"][1]["path"], "d0/f000.bin");
    EXPECT_EQ(result["entries"][1]["size"], 3000);
    EXPECT_EQ(result["entries"][302]["path"], "d2/f299.bin");

    const std::string cut = (t / "cut.tar.xz").native();
    const auto cut_json = run_cli({"list", cut, "--json"});
    EXPECT_EQ(cut_json.exit_code, 4) << cut_json.err;
    const std::vector<std::string> cut_lines = lines_of(cut_json.out);
    ASSERT_GE(cut_lines.size(), 2u) << cut_json.out;
    const auto closed = nlohmann::json::parse(cut_lines[cut_lines.size() - 2]);
    EXPECT_EQ(closed["event"], "result");
    EXPECT_EQ(closed["ok"], false);
    EXPECT_GT(closed["entries"].size(), 0u);
    EXPECT_LT(closed["entries"].size(), 303u);
    EXPECT_EQ(nlohmann::json::parse(cut_lines.back())["event"], "error");
    const auto cut_text = run_cli({"list", cut});
    EXPECT_EQ(cut_text.exit_code, 4) << cut_text.err;
    EXPECT_TRUE(cut_text.out.starts_with("Format: TAR.XZ   Szyfrowanie: bez szyfrowania\n"))
        << cut_text.out;
    EXPECT_NE(cut_text.out.find("  d0/f000.bin\n"), std::string::npos) << cut_text.out;
    EXPECT_EQ(cut_text.out.find("Razem:"), std::string::npos) << cut_text.out;
}

// More threads than the machine has processors: the decoding runs on as
// many as it has, and the report says so once.
TEST(ForeignReadTest, ThreadsBeyondTheProcessorsDecodeOnTheProcessors) {
    TempDir t;
    write_file(t / "src" / "a.bin", test::random_bytes(300000, 7));
    ASSERT_EQ(sh(t.path(), "tar -cf - -C src . | xz -T2 --block-size=64KiB > a.tar.xz"), 0);
    const std::uint64_t processors = std::max<std::uint64_t>(platform::processor_count(), 1);
    const std::string asked = std::to_string(processors * 6);
    const auto r = run_cli({"verify", (t / "a.tar.xz").native(), "--threads", asked});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string note = fmt::format(
        "UWAGA: liczba wątków {} przekracza liczbę procesorów ({}): dekodowano "
        "najwyżej na {}\n",
        asked, processors, processors);
    const std::size_t at = r.out.find(note);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(note, at + 1), std::string::npos) << r.out;
    const auto json = run_cli({"verify", (t / "a.tar.xz").native(), "--threads", asked, "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const auto result = nlohmann::json::parse(lines_of(json.out).back());
    EXPECT_LE(result["report"]["threads"].get<std::uint64_t>(), processors);
}

TEST(ForeignReadTest, AnMtreeSpecInTheArchiveReadsNoFileOfTheMachine) {
    TempDir t;
    ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
    const std::string secret = "SEKRET-4f1c9b7e-nie-wolno-go-pokazac";
    write_file(t / "planted.txt", secret + "\n");
    ASSERT_EQ(::chmod((t / "planted.txt").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0666), 0);
    const auto spec = [&](const char* target) {
        return "#mtree\n./passwd type=file mode=0644 contents=" + (t / target).native() + "\n";
    };
    write_file(t / "notes.lzh", spec("planted.txt"));
    write_file(t / "notes.cpio", spec("planted.txt"));
    write_file(t / "fifo.lzh", spec("fifo"));
    // An image of one file whose system area (free for anything) begins
    // with the mtree listing.
    write_file(t / "src/a.txt", "obraz\n");
    ASSERT_EQ(sh(t.path(), "genisoimage -quiet -R -no-pad -o image.iso src"), 0);
    std::string image = read_file(t / "image.iso");
    const std::string planted = spec("planted.txt");
    ASSERT_GT(image.size(), 32768u);
    image.replace(0, planted.size(), planted);
    write_file(t / "image.iso", image);

    // Where the kernel offers no confinement the run says so, and only
    // the checks of the pairing stand between the mtree listing and the file.
    const auto first = run_cli({"list", (t / "notes.cpio").native()});
    if ((first.out + first.err).find("bez ograniczenia dostępu do plików") != std::string::npos)
        GTEST_SKIP() << "this kernel offers no Landlock";
    for (const char* name : {"notes.lzh", "notes.cpio", "image.iso", "fifo.lzh"}) {
        const std::string archive = (t / name).native();
        const fs::path dest = t / "out" / name;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"list", archive},
              std::vector<std::string>{"verify", archive},
              std::vector<std::string>{"unpack", archive, "-d", dest.native()}}) {
            SCOPED_TRACE(std::string(name) + " " + args[0]);
            const auto run = run_cli(args);
            const std::string said = run.out + run.err;
            EXPECT_EQ(said.find("SEKRET"), std::string::npos) << said;
            if (run.exit_code == 0) {
                EXPECT_EQ(said.find("passwd"), std::string::npos) << said;
            }
            for (const auto& [file, content] : tree(dest)) {
                EXPECT_EQ(content.find("SEKRET"), std::string::npos) << file;
                EXPECT_EQ(file.find("passwd"), std::string::npos) << file;
            }
        }
    }
}

}  // namespace
}  // namespace varlo

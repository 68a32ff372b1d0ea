// varlo-cli probe, list, verify and unpack run as processes: what they print,
// what they ask for, what they leave on disk and their exit codes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/jobs/pack.h"
#include "tests/cli/run_cli.h"
#include "tests/support/container_builder.h"
#include "tests/support/peer_tool.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zero_bomb.h"

namespace varlo {
namespace {

using test::run_cli;
using test::TempDir;
using test::write_file;

// pack_encrypted() seals with this password, and tests that open such archives feed it on stdin
// with a newline after it. The line "zle" stands for a wrong one.
const std::string PASSWORD = "haslo-testowe";

// Maps each file's path relative to root to its whole content, so comparing two maps also catches
// a leftover or surplus file. Folders are not recorded: an empty folder leaves no trace, and a
// missing root gives the same empty map as an empty one.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[e.path().lexically_relative(root).native()] = test::read_file(e.path());
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Writes an unencrypted archive straight from the test builder, without the pack command, so items
// can carry names and content chosen byte by byte. Turning compression off and shrinking
// block_size splits a file into many blocks, which the cancel test relies on.
fs::path build_plain(const fs::path& path, std::vector<test::BuilderItem> items,
                     bool compress = true, std::uint32_t block_size = 65536) {
    test::ContainerSpec spec;
    spec.suite = Suite::none;
    spec.compress = compress;
    spec.block_size = block_size;
    spec.items = std::move(items);
    return test::write_single(path, test::build_container(spec).bytes);
}

// An encrypted archive of `src` made in this process with cheap key derivation.
fs::path pack_encrypted(const fs::path& src, const fs::path& archive,
                        std::optional<fs::path> key_file = std::nullopt) {
    PackOptions o;
    o.kdf = KdfParams{8, 1, 1};
    o.block_size = 4096;
    o.suite = Suite::cascade;
    o.password = SecretBuffer::from_slice(PASSWORD);
    o.key_file = std::move(key_file);
    CancelFlag never{false};
    // A failure here is only an EXPECT, because gtest's ASSERT macros return without a value and
    // so cannot stand in a function that returns a path. The caller goes on with a path that may
    // hold no archive.
    auto r = pack_archive({src}, archive, o, {}, never);
    EXPECT_TRUE(r) << r.error().message();
    return archive;
}

// Takes one tree through pack, list, verify and three extractions in order. Each step uses what
// the earlier ones left on disk: the last two extractions run over the files of the first.
TEST(ArchiveCommandsTest, RoundTripThroughTheBinaries) {
    TempDir t;
    const std::map<std::string, std::string> files = {
        {"drzewo/pusty.txt", ""},
        {"drzewo/zażółć.txt", "gęślą jaźń"},
        {"drzewo/podfolder/duży.bin", std::string(5 * 1048576 + 3, 'q')},
    };
    for (const auto& [name, content] : files) write_file(t / "src" / name, content);
    // This folder holds no file, so it comes back only if the archive has an entry of its own for
    // it. files_below() cannot see it, hence the separate is_directory check after unpacking.
    fs::create_directories(t / "src/drzewo/pusty folder");
    const std::string archive = (t / "arch/a.varlo").native();
    fs::create_directories(t / "arch");

    auto pack = run_cli({"pack", (t / "src/drzewo").native(), "-o", archive, "--threads", "8"});
    ASSERT_EQ(pack.exit_code, 0) << pack.err;

    auto list = run_cli({"list", archive, "--json"});
    // Stops the test on a failed run, since json::parse would throw on output that is not a
    // listing.
    ASSERT_EQ(list.exit_code, 0) << list.err;
    const auto listed = nlohmann::json::parse(list.out);
    EXPECT_EQ(listed["format"], "varlo");
    EXPECT_EQ(listed["encryption"], "bez szyfrowania");
    // Sizes count bytes, not characters: the ten characters of the short text take 15 bytes in
    // UTF-8, so the total is 5242883 + 15 + 0 = 5242898.
    EXPECT_EQ(listed["total_size"], 5 * 1048576 + 3 + std::string("gęślą jaźń").size());
    EXPECT_EQ(listed["entries"].size(), 6u);  // 3 files and 3 folders

    auto verify = run_cli({"verify", archive, "--threads", "1"});
    ASSERT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_TRUE(contains(verify.out, "Integralnosc potwierdzona dla 3 plikow.\n"));
    // The thread count given on the command line must come back in the printed summary.
    EXPECT_TRUE(contains(verify.out, "watki: 1\n"));

    // Without -d next to the archive, not into a subfolder.
    auto unpack = run_cli({"unpack", archive});
    ASSERT_EQ(unpack.exit_code, 0) << unpack.err;
    EXPECT_EQ(files_below(t / "arch/drzewo"),
              (std::map<std::string, std::string>{
                  {"pusty.txt", ""},
                  {"zażółć.txt", "gęślą jaźń"},
                  {"podfolder/duży.bin", files.at("drzewo/podfolder/duży.bin")}}));
    EXPECT_TRUE(fs::is_directory(t / "arch/drzewo/pusty folder"));

    // Again over the first extraction: skip leaves every file and still succeeds.
    auto skip = run_cli({"unpack", archive, "-d", (t / "arch").native(), "--conflict", "skip"});
    ASSERT_EQ(skip.exit_code, 0) << skip.err;
    EXPECT_TRUE(contains(skip.out, "Pominieto: drzewo/pusty.txt\n"));
    // Skipped files are still counted as verified, so the summary names all 3 although none was
    // written.
    EXPECT_TRUE(contains(skip.out, "Integralnosc potwierdzona dla 3 plikow.\n"));
    // Without --conflict a clash is settled by renaming. All three files exist from the first
    // extraction, so the report must list three renamed ones.
    auto again = run_cli({"x", archive, "-d", (t / "arch").native(), "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // With --json, stdout may hold other lines before the result. rfind() picks the last object
    // that starts with "command", and the parse then takes everything to the end, so stray text
    // after the result fails the test.
    const auto report = nlohmann::json::parse(again.out.substr(again.out.rfind("{\"command\"")));
    EXPECT_EQ(report["report"]["renamed"].size(), 3u);
}

// Follows one archive locked with both a password and a key file through commands that need
// neither, and then through ones that need both.
TEST(ArchiveCommandsTest, EncryptedArchivesAskOnlyWhenTheyMust) {
    TempDir t;
    write_file(t / "src/d/a.txt", "tajne");
    write_file(t / "klucz", "zawartosc klucza");
    const std::string archive = pack_encrypted(t / "src/d", t / "a.varlo", t / "klucz").native();

    // probe reads headers only: no password, no prompt, whatever the options say.
    const std::string described =
        "Format: Varlo\n"
        "Szyfrowanie: kaskada ChaCha20-Poly1305 + AES-256-GCM (2x256 bit) (nazwy plikow ukryte)\n"
        "Wymagany drugi skladnik: plik-klucz\n";
    for (const auto& extra : std::vector<std::vector<std::string>>{{}, {"--password-prompt"}}) {
        std::vector<std::string> args = {"probe", archive};
        args.insert(args.end(), extra.begin(), extra.end());
        auto probe = run_cli(args);
        EXPECT_EQ(probe.exit_code, 0);
        EXPECT_EQ(probe.out, described);
        EXPECT_EQ(probe.err, "");
    }
    auto probe_json = run_cli({"probe", archive, "--json"});
    ASSERT_EQ(probe_json.exit_code, 0);
    const auto info = nlohmann::json::parse(probe_json.out)["info"];
    EXPECT_EQ(info["format"], "varlo");
    EXPECT_EQ(info["encrypted"], true);
    EXPECT_EQ(info["names_hidden"], true);
    // Only the key file appears among the factors; the password, which the archive needs as well,
    // is not listed there.
    EXPECT_EQ(info["factors"], nlohmann::json::array({"keyfile"}));

    // list without a password source: password_required, exit 2.
    auto bare = run_cli({"list", archive});
    EXPECT_EQ(bare.exit_code, 2);
    EXPECT_EQ(bare.out, "");
    // The expected text is built from the library's own error, so rewording that message does not
    // break this test. Only the frame around it, a leading newline and "Blad: ", is fixed here.
    EXPECT_EQ(bare.err, "\nBlad: " + CoreError::password_required().message() + "\n");

    const std::string key = (t / "klucz").native();
    // The key file is right and only the password is wrong. The exit code is 2, the same as when
    // no password was given at all.
    auto wrong =
        run_cli({"list", archive, "--password-stdin", "--keyfile", key}, {.input = "zle\n"});
    EXPECT_EQ(wrong.exit_code, 2);
    auto list = run_cli({"list", archive, "--password-stdin", "--keyfile", key},
                        {.input = PASSWORD + "\n"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_TRUE(contains(list.out, "Szyfrowanie: kaskada ChaCha20-Poly1305 + AES-256-GCM"));
    EXPECT_TRUE(contains(list.out, "  d/a.txt\n"));
    auto unpack = run_cli(
        {"unpack", archive, "-d", (t / "out").native(), "--password-stdin", "--keyfile", key},
        {.input = PASSWORD + "\n"});
    ASSERT_EQ(unpack.exit_code, 0) << unpack.err;
    // The packed folder's own name stays as the top of the stored paths, so the file lands in
    // out/d and not directly in out.
    EXPECT_EQ(test::read_file(t / "out/d/a.txt"), "tajne");
}

// A 7z through the binaries with nothing 7z-specific in them: pack with a
// password and hidden names, probe and list without it and with it, verify,
// unpack byte for byte.
TEST(ArchiveCommandsTest, SevenZipRoundTripThroughTheBinaries) {
    // The content mixes a name outside ASCII, a file of 3145733 bytes and an empty file, so the
    // final comparison covers both ends of the size range.
    TempDir t;
    const std::map<std::string, std::string> files = {
        {"d/zażółć.txt", "gęślą jaźń"},
        {"d/pod/duży.bin", std::string(3 * 1048576 + 5, 'r')},
        {"d/pusty.txt", ""},
    };
    for (const auto& [name, content] : files) write_file(t / "src" / name, content);
    const std::string archive = (t / "a.7z").native();
    auto pack = run_cli({"pack", (t / "src/d").native(), "-o", archive, "--format", "7z", "--level",
                         "fast", "--hide-names", "--password-stdin"},
                        {.input = PASSWORD + "\n"});
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    EXPECT_TRUE(contains(pack.out, "szyfrowanie: 7z AES-256 z ukrytymi nazwami")) << pack.out;

    // With hidden names the listing itself is encrypted, so even list must refuse without a
    // password, with exit code 2.
    auto bare = run_cli({"list", archive});
    EXPECT_EQ(bare.exit_code, 2) << bare.out << bare.err;
    auto list =
        run_cli({"list", archive, "--json", "--password-stdin"}, {.input = PASSWORD + "\n"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    const auto listed = nlohmann::json::parse(list.out);
    EXPECT_EQ(listed["format"], "seven_z");
    EXPECT_EQ(listed["encryption"], "7z AES-256");
    EXPECT_EQ(listed["entries"].size(), 5u);  // 3 files and 2 folders

    auto verify = run_cli({"verify", archive, "--password-stdin"}, {.input = PASSWORD + "\n"});
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    // A wrong password must be reported as a password problem, exit 2, and not as damaged data,
    // which the tests of altered archives expect as exit 3.
    auto wrong = run_cli({"verify", archive, "--password-stdin"}, {.input = "zle\n"});
    EXPECT_EQ(wrong.exit_code, 2) << wrong.out << wrong.err;

    auto unpack = run_cli({"unpack", archive, "-d", (t / "out").native(), "--password-stdin"},
                          {.input = PASSWORD + "\n"});
    ASSERT_EQ(unpack.exit_code, 0) << unpack.err;
    std::map<std::string, std::string> expected;
    for (const auto& [name, content] : files) expected[name] = content;
    // Comparing whole maps proves names, contents and the absence of extra files in one step.
    EXPECT_EQ(files_below(t / "out"), expected);
}

// A tree packed and unpacked through the binaries in every written format:
// names that differ only in letter case are two files here (nothing
// renamed), and a script keeps its run bits where the format has a place
// for them (tar, ZIP, 7z); the own format's file list has none, so its
// script comes back as any new file. bsdtar, as the desktop's archive tools
// use it, reads the 7z.
TEST(ArchiveCommandsTest, NamesOfEveryCaseAndRunBitsThroughEveryFormat) {
    TempDir t;
    const std::map<std::string, std::string> files = {
        {"d/index.html", "mała"},   {"d/Index.html", "wielka"}, {"d/skrypt.sh", "#!/bin/sh\n"},
        {"d/Dokumenty/a.txt", "a"}, {"d/dokumenty/b.txt", "b"},
    };
    for (const auto& [name, content] : files) write_file(t / "src" / name, content);
    // Sets the run bits explicitly, since the mode write_file() leaves is not what this test is
    // about. The exact 0755 is what tar, ZIP and 7z must bring back.
    ASSERT_EQ(::chmod((t / "src/d/skrypt.sh").c_str(), 0755), 0);
    // The children make their files under this mask.
    struct MaskGuard {
        // The initializer sets the mask and keeps the old one in the same call. The mask belongs
        // to the whole process and is inherited by the children, so the destructor puts it back
        // even when an ASSERT leaves the test early.
        mode_t before = ::umask(022);
        ~MaskGuard() { ::umask(before); }
    } mask;
    // Gives the permission bits only, without the file type. A failed stat gives 07777, which
    // equals no mode expected below, so a missing file fails the comparison instead of passing
    // unnoticed.
    const auto mode_of = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<mode_t>(st.st_mode & 07777)
                                           : mode_t{07777};
    };
    // The format name serves as the archive's extension and as the output folder's name. A new
    // file under mask 022 gets 0666 & ~022 = 0644, which is why the varlo row expects that for the
    // script.
    const struct {
        const char* format;
        mode_t script;
    } cases[] = {{"tar", 0755}, {"zip", 0755}, {"7z", 0755}, {"varlo", 0644}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string archive = (t / (std::string("a.") + c.format)).native();
        // No --format is passed: the extension of the output path alone selects the format.
        auto pack = run_cli({"pack", (t / "src/d").native(), "-o", archive});
        ASSERT_EQ(pack.exit_code, 0) << pack.err;
        const fs::path out = t / "out" / c.format;
        auto unpack = run_cli({"unpack", archive, "-d", out.native(), "--json"});
        ASSERT_EQ(unpack.exit_code, 0) << unpack.err << unpack.out;
        const auto report =
            nlohmann::json::parse(unpack.out.substr(unpack.out.rfind("{\"command\"")));
        // An empty list shows that index.html and Index.html, and the two folders differing in one
        // letter's case, were not taken for clashes. This needs a file system that tells case
        // apart.
        EXPECT_TRUE(report["report"]["renamed"].empty()) << report.dump();
        EXPECT_EQ(files_below(out), files);
        EXPECT_EQ(mode_of(out / "d/skrypt.sh"), c.script);
        EXPECT_EQ(mode_of(out / "d/index.html"), 0644);
    }
    // Reads the archive left in the temporary folder by the "7z" pass of the loop. Sorting in the
    // C locale goes by byte value, so capitals come first and the expected order does not depend
    // on the machine's language.
    const auto listed = test::run_tool("bsdtar -tf " + test::shell_quote((t / "a.7z").native()) +
                                       " | LC_ALL=C sort");
    EXPECT_EQ(listed,
              std::make_pair(0, std::string("d/\nd/Dokumenty/\nd/Dokumenty/a.txt\nd/Index.html\n"
                                            "d/dokumenty/\nd/dokumenty/b.txt\nd/index.html\n"
                                            "d/skrypt.sh\n")));
}

// The four entries cover a folder, a plain file, a name with a right-to-left override and an empty
// file whose name holds an escape sequence.
TEST(ArchiveCommandsTest, ListingText) {
    TempDir t;
    const std::string archive =
        build_plain(
            t / "a.varlo",
            {{"d", "", true}, {"d/a.txt", "12345"}, {"\u202Etxt.exe", "x"}, {"e\x1b[2Jf", ""}})
            .native();
    auto text = run_cli({"l", archive});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    // The whole output is compared, so column widths count too. The folder is listed but not
    // counted: the total is 3 files and 5 + 1 + 0 = 6 bytes. These entries have no time, shown as
    // a dash.
    EXPECT_EQ(text.out,
              "Format: Varlo   Szyfrowanie: bez szyfrowania\n"
              "     Rozmiar  Zmodyfikowano     Sciezka\n"
              "    <folder>  -                 d\n"
              "         5 B  -                 d/a.txt\n"
              "         1 B  -                 \\u{202E}txt.exe\n"
              "         0 B  -                 e\\u{001B}[2Jf\n"
              "Razem: 3 pliki, 6 B\n");

    auto json = run_cli({"list", archive, "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    const auto line = nlohmann::json::parse(json.out);
    EXPECT_EQ(line["command"], "list");
    EXPECT_EQ(line["warnings"], nlohmann::json::array());
    EXPECT_EQ(line["total_size"], 6);
    const auto& entries = line["entries"];
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]["kind"], "dir");
    // A folder's entry lacks the key altogether, while a file's digest is 64 hex digits, that is
    // 32 bytes.
    EXPECT_FALSE(entries[0].contains("sha256"));
    EXPECT_EQ(entries[1]["sha256"].get<std::string>().size(), 64u);
    EXPECT_EQ(entries[2]["path"], "\u202Etxt.exe");
}

// Entry times are local "YYYY-MM-DD HH:MM" in the zone the program runs in.
TEST(ArchiveCommandsTest, ListingShowsLocalTimes) {
    TempDir t;
    write_file(t / "src" / "a.txt", "abc");
    // 2024-02-29 12:00:00 UTC.
    fs::last_write_time(t / "src" / "a.txt",
                        fs::file_time_type::clock::from_sys(
                            std::chrono::sys_seconds{std::chrono::seconds{1709208000}}));
    PackOptions o;
    o.suite = Suite::none;
    o.block_size = 4096;
    CancelFlag never{false};
    ASSERT_TRUE(pack_archive({t / "src" / "a.txt"}, t / "a.varlo", o, {}, never));

    // The value is copied into a string because the pointer from getenv may no longer hold it
    // after setenv. Afterwards the pointer serves only to tell an unset variable from an empty
    // one.
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "Asia/Kolkata", 1);
    auto run = run_cli({"list", (t / "a.varlo").native()});
    // Restored before the first assertion on the run, so a failing ASSERT cannot leave the changed
    // zone to later tests.
    old ? (void)::setenv("TZ", saved.c_str(), 1) : (void)::unsetenv("TZ");
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Kolkata is 5 hours 30 minutes ahead of UTC, so 12:00 becomes 17:30. The half hour also shows
    // that minutes of the offset are applied.
    EXPECT_TRUE(contains(run.out, "         3 B  2024-02-29 17:30  a.txt\n")) << run.out;
}

// Compression and encryption are off, so the frame can be altered by hand and its header rebuilt
// without a key.
TEST(ArchiveCommandsTest, ReportsOfMismatchedAndSuspiciousFiles) {
    TempDir t;
    test::ContainerSpec spec;
    spec.suite = Suite::none;
    spec.compress = false;
    spec.items = {{"x.txt", "original"}, {"\u202Eyxt.txt", "y"}};
    test::BuiltContainer built = test::build_container(spec);
    // Change one byte of the first file's data and make its CRC match again.
    const std::size_t at = built.header.length();
    FrameHeader h =
        FrameHeader::parse(std::span(built.bytes).subspan(at).first<FrameHeader::SIZE>());
    const auto payload = std::span(built.bytes).subspan(at + FrameHeader::SIZE, h.payload_len);
    // The span looks into built.bytes, so this changes the archive itself. Flipping bits keeps the
    // length, and payload_len in the frame header stays true.
    payload[0] ^= 0x20;
    // With the CRC matching again the frame looks intact, and the change can only show against the
    // checksum recorded for the file. The new header must then be copied back, since h is a
    // separate object.
    h.crc = h.checksum(payload);
    const auto hb = h.to_bytes();
    std::copy(hb.begin(), hb.end(), built.bytes.begin() + static_cast<std::ptrdiff_t>(at));
    const std::string archive = test::write_single(t / "a.varlo", built.bytes).native();

    auto verify = run_cli({"verify", archive});
    EXPECT_EQ(verify.exit_code, 3);
    EXPECT_TRUE(contains(verify.out, "NIEZGODNA SUMA KONTROLNA: x.txt\n")) << verify.out;
    EXPECT_FALSE(contains(verify.out, "Integralnosc potwierdzona"));
    auto unpack = run_cli({"unpack", archive, "-d", (t / "out").native(), "--json"});
    EXPECT_EQ(unpack.exit_code, 3);
    const auto line = nlohmann::json::parse(unpack.out.substr(unpack.out.rfind("{\"command\"")));
    EXPECT_EQ(line["ok"], false);
    EXPECT_EQ(line["report"]["mismatched"], nlohmann::json::array({"x.txt"}));
    EXPECT_EQ(line["report"]["suspicious"], nlohmann::json::array({"\u202Eyxt.txt"}));
    // Uses a fresh folder so that files from the JSON run cannot cause conflicts.
    auto text = run_cli({"unpack", archive, "-d", (t / "out2").native()});
    EXPECT_EQ(text.exit_code, 3);
    EXPECT_TRUE(
        contains(text.out, "UWAGA - nazwa z ukrytymi znakami sterujacymi: \\u{202E}yxt.txt\n"))
        << text.out;
}

TEST(ArchiveCommandsTest, BombStopsBeforeWritingUnlessTheCheckIsLifted) {
    TempDir t;
    // 65 files of 16 MiB of zeros (1040 MiB) in a few kilobytes.
    test::write_zero_bomb(t / "bomb.varlo", {65, 4, 4194304, true});
    const std::string archive = (t / "bomb.varlo").native();
    const std::string out = (t / "out").native();
    auto r = run_cli({"unpack", archive, "-d", out});
    EXPECT_EQ(r.exit_code, 7);
    EXPECT_TRUE(contains(r.err,
                         "stopien kompresji ponad 1000:1 - wyglada na bombe zip (limity znosi "
                         "--no-bomb-check)\n"))
        << r.err;
    // The output folder does not even exist, so the refusal came before anything was created.
    EXPECT_FALSE(fs::exists(out));
    // Verifying writes nothing but reads as much: the same limits, lifted the same way.
    auto verified = run_cli({"verify", archive});
    EXPECT_EQ(verified.exit_code, 7);
    EXPECT_TRUE(contains(verified.err,
                         "stopien kompresji ponad 1000:1 - wyglada na bombe zip (limity znosi "
                         "--no-bomb-check)\n"))
        << verified.err;
    auto verified_lifted = run_cli({"verify", archive, "--no-bomb-check"});
    EXPECT_EQ(verified_lifted.exit_code, 0) << verified_lifted.err;
    EXPECT_TRUE(contains(verified_lifted.out, "Integralnosc potwierdzona dla 65 plikow.\n"));
    EXPECT_FALSE(fs::exists(out));
    auto lifted = run_cli({"unpack", archive, "-d", out, "--no-bomb-check"});
    ASSERT_EQ(lifted.exit_code, 0) << lifted.err;
    EXPECT_TRUE(contains(lifted.out, "Integralnosc potwierdzona dla 65 plikow.\n"));
    // Names count from zero, so the last of the 65 files is number 64. Its size is 4 blocks of
    // 4194304 bytes, 16 MiB.
    EXPECT_EQ(fs::file_size(t / "out/zera-0064.bin"), 16u * 1048576);
}

TEST(ArchiveCommandsTest, AFileListBombIsRefusedQuicklyAndWithLittleMemory) {
    TempDir t;
    const std::string many = (t / "many.varlo").native();
    const std::string claims = (t / "claims.varlo").native();
    const std::string out = (t / "out").native();
    // A list of 2,000,001 folder entries (24 MB of JSON) in a few kilobytes,
    // and a list frame that claims 4 GiB. They are made in a child process:
    // a child started from this one counts this one's peak memory as its own.
    const pid_t maker = ::fork();
    // The child leaves through _exit(), which skips destructors and exit handlers. Otherwise it
    // would run the cleanup of the temporary folder that the parent still needs.
    if (maker == 0) {
        test::ContainerSpec bomb;
        bomb.suite = Suite::none;
        // One entry more than the 2,000,000 named in the refusal, so this is the smallest list
        // that must fail.
        bomb.list_json = test::folder_list_json(2000001);
        test::write_single(many, test::build_container(bomb).bytes);
        test::ContainerSpec claim;
        claim.suite = Suite::none;
        claim.list_json = test::folder_list_json(1);
        // The list really holds a single folder; only its stated length is huge. A reader that
        // reserved memory by that number would break the peak limit below.
        claim.list_raw_len = 0xFFFFFFFF;
        test::write_single(claims, test::build_container(claim).bytes);
        ::_exit(0);
    }
    int made = -1;
    ASSERT_EQ(::waitpid(maker, &made, 0), maker);
    // A status of exactly 0 means a normal exit with code 0; a crash or a signal gives another
    // value.
    ASSERT_EQ(made, 0);
    // 262144 KiB, or 256 MiB, is a sixteenth of the 4 GiB the second archive claims.
    constexpr long MAX_KIB = 256 * 1024;
    const struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string message;
    } cases[] = {
        {{"list", many}, 7, "archiwum ma ponad 2000000 pozycji (limity znosi --no-bomb-check)\n"},
        {{"verify", many}, 7, "archiwum ma ponad 2000000 pozycji (limity znosi --no-bomb-check)\n"},
        {{"unpack", many, "-d", out},
         7,
         "archiwum ma ponad 2000000 pozycji (limity znosi --no-bomb-check)\n"},
        {{"list", claims}, 4, "spis plikow ma zla dlugosc\n"},
    };
    // The runs are independent: side by side they take the time of one.
    std::vector<test::CliRun> runs(std::size(cases));
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of runs, which was sized beforehand and never grows, so
    // no lock is needed. The index is captured by value because the loop changes it while threads
    // run.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        threads.emplace_back([&, i] {
            test::CliRunOptions options;
            options.measure_peak = true;
            runs[i] = run_cli(cases[i].args, options);
        });
    // All results are read after this point only; joining makes the threads' writes visible here.
    for (std::thread& th : threads) th.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const test::CliRun& r = runs[i];
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
        EXPECT_LT(r.peak_rss_kib, MAX_KIB);
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(ArchiveCommandsTest, NamesInMessagesAreEscapedAsTheListingEscapesThem) {
    TempDir t;
    const std::string evil = "zly\x1B[2J\u202E.txt";
    const std::string shown = "zly\\u{001B}[2J\\u{202E}.txt";
    // An unsafe name (a control character) and an entry inconsistent with its frames.
    const std::string unsafe =
        build_plain(t / "unsafe.varlo", {{"dobry.txt", "1"}, {evil, "2"}}).native();
    test::ContainerSpec spec;
    spec.suite = Suite::none;
    spec.items = {{evil, "tresc"}};
    // Takes the checksum away from a file's entry, while its data frames stay, which is the
    // inconsistency list must report.
    spec.edit_manifest = [](archive::Manifest& m) { m.entries[0].sha256.reset(); };
    const std::string inconsistent =
        test::write_single(t / "niespojne.varlo", test::build_container(spec).bytes).native();
    // The texts hold the raw name, as JSON must show it; the loop derives the escaped form for the
    // terminal from them.
    const struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string text;
    } cases[] = {
        {{"unpack", unsafe, "-d", (t / "out").native()},
         3,
         "Niebezpieczna ścieżka w archiwum: " + evil},
        {{"list", inconsistent},
         3,
         "Naruszona integralność archiwum: niespojny wpis w spisie: " + evil},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        auto text = run_cli(c.args);
        EXPECT_EQ(text.exit_code, c.exit_code);
        std::string want = c.text;
        // The name must occur in every case's text: without it find() gives npos and replace()
        // throws.
        want.replace(want.find(evil), evil.size(), shown);
        EXPECT_EQ(text.err, "\nBlad: " + want + "\n");
        // JSON keeps the name exactly as the archive holds it.
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        auto json = run_cli(args);
        EXPECT_EQ(json.exit_code, c.exit_code);
        // In JSON mode the error goes to stdout, and it must be the only document there for this
        // parse to succeed.
        EXPECT_EQ(nlohmann::json::parse(json.out)["message"], c.text);
    }
}

TEST(ArchiveCommandsTest, AnInterruptAtThePasswordPromptCancelsAtOnce) {
    TempDir t;
    fs::create_directories(t / "src");
    write_file(t / "src/a.txt", "a");
    const std::string archive = pack_encrypted(t / "src", t / "a.varlo").native();
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        test::CliRunOptions opt;
        // The signal is held back until the prompt appears, so it arrives while the program waits
        // for a password that is never typed.
        opt.signal_after = "Haslo: ";
        opt.signal = sig;
        auto r = run_cli({"list", archive, "--password-prompt"}, opt);
        EXPECT_EQ(r.exit_code, 8) << r.err;
        EXPECT_TRUE(r.err.ends_with("Blad: Przerwano.\n")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST(ArchiveCommandsTest, CancelLeavesTheOverwrittenFileAlone) {
    TempDir t;
    std::string big(2 * 1048576, '\0');
    // The term i * 131 alone repeats every 256 bytes, which would make all 4096-byte blocks equal.
    // Adding i / 4099 shifts the pattern by one every 4099 bytes: byte 4099 is 138 instead of 137.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + i / 4099);
    // 2 MiB in blocks of 4096 bytes makes 512 blocks, which leaves the single worker many points
    // at which to notice the cancel.
    const std::string archive =
        build_plain(t / "a.varlo", {{"big.bin", big}}, false, 4096).native();
    write_file(t / "out/big.bin", "original");
    auto r = run_cli({"unpack", archive, "-d", (t / "out").native(), "--conflict", "overwrite",
                      "--json", "--threads", "1"},
                     {.input = "cancel\n"});
    EXPECT_EQ(r.exit_code, 8);
    const auto last = nlohmann::json::parse(r.out.substr(r.out.rfind("{\"code\"")));
    EXPECT_EQ(last["code"], "cancelled");
    // The old content must be whole and alone: neither a partly written big.bin nor a temporary
    // file may remain.
    EXPECT_EQ(files_below(t / "out"),
              (std::map<std::string, std::string>{{"big.bin", "original"}}));
}

}  // namespace
}  // namespace varlo

// What probe, list, verify and unpack say of archives at the edges: a
// self-extracting ZIP, a damaged entry, files whose names were refused, a
// 7z with hidden names, and counts of one.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/run_cli.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using namespace test::fixture_names;
using test::run_cli;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A program's start ("MZ" or ELF) and some code.
std::string program_stub(std::string_view head) {
    // The stub comes to exactly 3000 bytes, head included: after "MZ" the loop adds 2998. Its
    // values start 7, 60, 113 and wrap at 256. Neighbouring bytes always differ by 53 modulo 256,
    // while 'P' to 'K' differ by 251, so the filler can never form a ZIP signature of its own.
    std::string stub(head);
    for (int i = 0; stub.size() < 3000; ++i) stub.push_back(static_cast<char>(i * 53 + 7));
    return stub;
}

// A ZIP with its stored entries written by Python's zipfile (a Debian tool),
// under any names.
void python_zip(const fs::path& dir, const std::string& archive,
                const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string script = "import zipfile\nz = zipfile.ZipFile('" + archive + "', 'w')\n";
    for (const auto& [name, data] : entries)
        script += "z.writestr(" + nlohmann::json(name).dump() + ", " + nlohmann::json(data).dump() +
                  ")\n";
    script += "z.close()\n";
    write_file(dir / "make.py", script);
    // ASSERT_EQ needs a function that returns void. On failure it leaves only this helper, so the
    // calling test still runs on.
    ASSERT_EQ(sh(dir, "python3 make.py"), 0);
}

TEST(ReadingReportCommandsTest, SelfExtractingZipIsReadByEveryCommand) {
    TempDir t;
    write_file(t / "src/d/a.txt", "alfa");
    write_file(t / "src/d/b.txt", "beta beta");
    // zip runs inside src, so the stored names begin with d/ and carry no temporary path.
    ASSERT_EQ(sh(t / "src", "zip -qr ../plain.zip d"), 0);
    write_file(t / "setup.exe", program_stub("MZ") + read_file(t / "plain.zip"));
    ASSERT_EQ(sh(t.path(), "zip -qA setup.exe"), 0);  // offsets as a self-extractor has them
    // This copy skips "zip -A", so its stored offsets still count from the start of plain.zip and
    // fall 3000 bytes short of the real positions. The loop below thus covers both adjusted and
    // unadjusted offsets. The octal \177 matters too: in a hex escape the following E would be
    // taken as another digit.
    write_file(t / "setup", program_stub("\177ELF") + read_file(t / "plain.zip"));
    for (const char* name : {"setup.exe", "setup"}) {
        SCOPED_TRACE(name);
        const std::string archive = (t / name).native();
        auto probe = run_cli({"probe", archive});
        EXPECT_EQ(probe.exit_code, 0) << probe.err;
        EXPECT_EQ(probe.out, "Format: ZIP\nSzyfrowanie: bez szyfrowania\n");
        auto list = run_cli({"list", archive});
        EXPECT_EQ(list.exit_code, 0) << list.err;
        EXPECT_TRUE(contains(list.out, "  d/b.txt\n")) << list.out;
        auto verify = run_cli({"verify", archive});
        EXPECT_EQ(verify.exit_code, 0) << verify.err;
        // The count is of files alone: the folder entry d/ is not a third one.
        EXPECT_TRUE(contains(verify.out, "Integralnosc potwierdzona dla 2 plikow.\n"))
            << verify.out;
        // Each archive gets its own output folder, so the second unpack never meets the files of
        // the first.
        const fs::path out = t / "out" / name;
        auto unpack = run_cli({"unpack", archive, "-d", out.native()});
        EXPECT_EQ(unpack.exit_code, 0) << unpack.err;
        EXPECT_EQ(tree(out), (std::map<std::string, std::string>{
                                 {"d", "<dir>"}, {"d/a.txt", "alfa"}, {"d/b.txt", "beta beta"}}));
    }
    // A program with no archive after it is no format at all.
    write_file(t / "lone.exe", program_stub("MZ"));
    auto lone = run_cli({"probe", (t / "lone.exe").native()});
    EXPECT_EQ(lone.exit_code, 6);
    EXPECT_TRUE(contains(lone.err, "nierozpoznany format pliku\n")) << lone.err;
}

TEST(ReadingReportCommandsTest, DamagedEntryFailsNamingItEscaped) {
    TempDir t;
    python_zip(t.path(), "z.zip",
               {{"ok.txt", "dobry"}, {"zly\x1b[31m.txt", std::string(300, 'q')}});
    // ZipFile stores entries without compression by default, so the 300 letters stand in the
    // archive as they are and can be searched for. Changing the eighth one leaves every size and
    // header intact, and only the CRC-32 disagrees.
    std::string zip = read_file(t / "z.zip");
    zip[zip.find(std::string(300, 'q')) + 7] = 'r';
    write_file(t / "z.zip", zip);
    write_file(t / "src/notatki.txt", "notatki\n");
    // With -n gzip records no file name, so the name expected in the message below has to come
    // from the archive's own name with .gz removed.
    ASSERT_EQ(sh(t / "src", "gzip -nc notatki.txt > ../notatki.txt.gz"), 0);
    std::string gz = read_file(t / "notatki.txt.gz");
    // A gzip member ends with a 4-byte CRC-32 and a 4-byte length. Six bytes from the end is
    // therefore the third CRC byte, and the compressed data still inflates without error.
    gz[gz.size() - 6] ^= 0x40;  // the member's stored CRC-32
    write_file(t / "notatki.txt.gz", gz);
    const struct Case {
        const char* archive;
        const char* line;
    } cases[] = {
        {"z.zip", "zly\\u{001B}[31m.txt: suma kontrolna sie nie zgadza"},
        {"notatki.txt.gz", "notatki.txt: suma kontrolna sie nie zgadza"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string archive = (t / c.archive).native();
        for (const char* command : {"verify", "unpack"}) {
            std::vector<std::string> args = {command, archive};
            if (std::string(command) == "unpack")
                args.insert(args.end(), {"-d", (t / "out").native()});
            auto run = run_cli(args);
            EXPECT_EQ(run.exit_code, 4) << run.err;
            EXPECT_TRUE(contains(run.err, c.line)) << run.err;
            // The raw ESC byte must not reach the terminal, even though the message has to name
            // the entry.
            EXPECT_FALSE(contains(run.err, "\x1b")) << run.err;
        }
        // In JSON mode the same failure is told on standard output, with the exit code unchanged.
        auto json = run_cli({"verify", archive, "--json"});
        EXPECT_EQ(json.exit_code, 4);
        EXPECT_TRUE(contains(json.out, "\"code\":\"corrupted\"")) << json.out;
    }
}

TEST(ReadingReportCommandsTest, SummariesCountWhatWasWritten) {
    TempDir t;
    // All five are Windows device names, with or without an extension, so nothing from this
    // archive may be written.
    python_zip(t.path(), "reserved.zip",
               {{"con.txt", "1"}, {"PRN", "2"}, {"aux.log", "3"}, {"nul.txt", "4"}, {"COM1", "5"}});
    python_zip(t.path(), "escape.zip",
               {{"../poza.txt", "zly"}, {"/etc/bezwzgledna.txt", "zly"}, {"dobry.txt", "dobry"}});

    auto reserved = run_cli({"unpack", (t / "reserved.zip").native(), "-d", (t / "r").native()});
    EXPECT_EQ(reserved.exit_code, 3) << reserved.err;
    EXPECT_TRUE(contains(reserved.out, "Plikow: 0, folderow: 0, 0 B")) << reserved.out;
    // With no file written, the summary must neither claim verified integrity nor print its "Ten
    // format nie zawiera" line.
    EXPECT_FALSE(contains(reserved.out, "Integralnosc")) << reserved.out;
    EXPECT_FALSE(contains(reserved.out, "Ten format nie zawiera")) << reserved.out;
    EXPECT_EQ(tree(t / "r"), (std::map<std::string, std::string>{}));

    auto escape = run_cli({"unpack", (t / "escape.zip").native(), "-d", (t / "e").native()});
    EXPECT_EQ(escape.exit_code, 3) << escape.err;
    // Only dobry.txt is counted, with its 5 bytes. The parent-folder path and the absolute path
    // are refused and add nothing to the totals.
    EXPECT_TRUE(contains(escape.out, "Plikow: 1, folderow: 0, 5 B")) << escape.out;
    EXPECT_TRUE(contains(escape.out, "Integralnosc potwierdzona dla 1 pliku.\n")) << escape.out;
    auto json =
        run_cli({"unpack", (t / "escape.zip").native(), "-d", (t / "e2").native(), "--json"});
    // The result is the last object that starts with "command". Whatever was printed before it is
    // cut off, and the parser ignores the closing line feed.
    const auto report =
        nlohmann::json::parse(json.out.substr(json.out.rfind("{\"command\"")))["report"];
    EXPECT_EQ(report["files"], 1);
    EXPECT_EQ(report["verified"], 1);
    EXPECT_EQ(report["bytes"], 5);
    EXPECT_EQ(report["unsafe_paths"].size(), 2u);
}

TEST(ReadingReportCommandsTest, CountsOfOneAreSaidInTheSingular) {
    TempDir t;
    python_zip(t.path(), "one.zip", {{"jeden.txt", "jeden"}});
    const std::string archive = (t / "one.zip").native();
    auto list = run_cli({"list", archive});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    // The leading line feed in the expected text pins it to the start of a line, so "1 plik"
    // cannot match inside a longer number.
    EXPECT_TRUE(contains(list.out, "\nRazem: 1 plik, 5 B\n")) << list.out;
    auto verify = run_cli({"verify", archive});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_TRUE(contains(verify.out, "\nIntegralnosc potwierdzona dla 1 pliku.\n")) << verify.out;
}

TEST(ReadingReportCommandsTest, SevenZipWithHiddenNamesIsDescribedOnce) {
    TempDir t;
    write_file(t / "src/a.txt", "tajne");
    // -mhe=on encrypts the archive's headers along with the data, so the file names cannot be read
    // without the password. The probe below is given none.
    ASSERT_EQ(sh(t / "src", "7zz a -bd -mhe=on -pHaslo-7z ../ukryte.7z a.txt >/dev/null"), 0);
    auto probe = run_cli({"probe", (t / "ukryte.7z").native()});
    EXPECT_EQ(probe.exit_code, 0) << probe.err;
    // The whole output is compared, so a second line about encryption would fail the test.
    EXPECT_EQ(probe.out, "Format: 7z\nSzyfrowanie: 7z AES-256 (z ukrytymi nazwami)\n");
}

}  // namespace
}  // namespace varlo

// The pack command: format and output-name choices, the printed report, and
// whole runs of varlo-cli (JSON lines, prompts, cancellation, exit codes).
#include "cli/pack.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/run_cli.h"
#include "tests/support/container_reader.h"
#include "tests/support/peer_tool.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::lines_of;
using test::run_cli;
using test::TempDir;
using test::write_file;

// Checks the pack command at two levels. The first three tests call the naming and report
// functions directly with fixed values, so they touch no files; the others start varlo-cli on
// files in a temporary folder and judge it by exit code, printed lines and what is left on disk.
// Archives from successful runs are opened again by a container reader, by tar or unzip, or by the
// unpack command, so a good exit code alone is not enough. Refused and cancelled runs must leave
// no output behind. Each test builds its own folder, so the tests can run in any order.
TEST(PackCommandTest, FormatFromOutputName) {
    const struct {
        std::string name;
        // Empty when the name chooses no format, which covers unknown extensions, names without a
        // dot, "/" and the empty name. Letter case does not matter: "kopia.TAR.GZ" gives the same
        // answer as a lower-case name.
        std::optional<ArchiveFormat> want;
    } cases[] = {
        {"backup.tar.gz", ArchiveFormat::tar_gz},
        {"kopia.TAR.GZ", ArchiveFormat::tar_gz},
        {"x.TZST", ArchiveFormat::tar_zst},
        {"dane.7z", ArchiveFormat::seven_z},
        {"a.tar", ArchiveFormat::tar},
        {"dir/b.zip", ArchiveFormat::zip},
        {"c.varlo", ArchiveFormat::varlo},
        {"d.tar.varlo", ArchiveFormat::varlo},
        {"e.tar.7z", ArchiveFormat::seven_z},  // "tar.7z" names nothing: the last extension
        {"notes.txt", std::nullopt},
        {"bez-kropki", std::nullopt},
        {"kopia.dat", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {".zip", ArchiveFormat::zip},
    };
    for (const auto& c : cases) EXPECT_EQ(format_from_output_name(c.name), c.want) << c.name;
}

TEST(PackCommandTest, DefaultOutputPath) {
    // A relative input is expected back as an absolute path: "rel/plik.txt" becomes
    // "rel/plik.varlo" under this folder.
    const fs::path cwd = fs::current_path();
    // One input lends its own name with the last extension dropped, so "y.tar" packed as tar.gz
    // gives "y.tar.gz", not "y.tar.tar.gz". The leading dot of ".bashrc" starts no extension, so
    // that name is kept whole. Several inputs take the name of the folder that holds them, and the
    // root folder, having no name, falls back to "archiwum".
    const struct {
        std::vector<OsString> inputs;
        ArchiveFormat format;
        bool sfx;
        fs::path want;
    } cases[] = {
        {{"/dane/raport.pdf"}, ArchiveFormat::varlo, false, "/dane/raport.varlo"},
        {{"/dane/zdjecia"}, ArchiveFormat::varlo, false, "/dane/zdjecia.varlo"},
        {{"/dane/zdjecia/"}, ArchiveFormat::varlo, false, "/dane/zdjecia.varlo"},
        {{"/dane/a.txt", "/dane/b.txt"}, ArchiveFormat::varlo, false, "/dane/dane.varlo"},
        {{"/"}, ArchiveFormat::varlo, false, "/archiwum.varlo"},
        {{"/a.txt", "/b.txt"}, ArchiveFormat::varlo, false, "/archiwum.varlo"},
        {{"/x/y"}, ArchiveFormat::zip, false, "/x/y.zip"},
        {{"/x/y.tar"}, ArchiveFormat::tar_gz, false, "/x/y.tar.gz"},
        {{"/x/.bashrc"}, ArchiveFormat::seven_z, false, "/x/.bashrc.7z"},
        // Self-extracting: ".exe" whatever the format, never the input itself.
        {{"/x/y"}, ArchiveFormat::zip, true, "/x/y.exe"},
        {{"/x/raport.pdf"}, ArchiveFormat::varlo, true, "/x/raport.exe"},
        {{"/dane/zdjecia/"}, ArchiveFormat::varlo, true, "/dane/zdjecia.exe"},
        {{"/dane/Makefile"}, ArchiveFormat::varlo, true, "/dane/Makefile.exe"},
        {{"/dane/a.txt", "/dane/b.txt"}, ArchiveFormat::varlo, true, "/dane/dane.exe"},
        {{"rel/plik.txt"}, ArchiveFormat::varlo, false, cwd / "rel" / "plik.varlo"},
    };
    // The failure message prints the first input, so a row added to the table needs at least one:
    // front() on an empty vector is undefined.
    for (const auto& c : cases)
        EXPECT_EQ(default_output_path(c.inputs, c.format, c.sfx), c.want) << c.inputs.front();
}

TEST(PackCommandTest, ReportTextEscapesNamesThatCouldDriveTheTerminal) {
    // The format is not set here, yet the text below expects "Varlo": that is the report's
    // default. The deleted count is not set either, and its line is then left out.
    PackReport r;
    r.output = "/tmp/wynik.varlo";
    r.files = 3;
    r.dirs = 1;
    // A KB is 1024 bytes, and the speed is counted from the input: 2048 bytes in 2 seconds print
    // as 1,0 KB/s, where the output size would give half of that. 1024 of 2048 bytes is the 50.0%.
    r.bytes_in = 2048;
    r.bytes_out = 1024;
    r.encryption = "kaskada";
    r.threads = 4;
    r.seconds = 2;
    r.skipped = {"/dane/link (dowiazanie/punkt polaczenia)"};
    // The first name holds U+202E, which reverses the text after it, so "fdp.exe" would show as
    // "exe.pdf". Its literal is split because the "f" that follows is a hex digit and would join
    // the escape. The second name is the terminal sequence that sets the window title.
    r.changed = {
        "dane/faktura\xE2\x80\xAE"
        "fdp.exe",
        "dane/\x1b]0;tytul\x07"};
    r.warnings = {"ostrzezenie"};
    // The order is fixed: skipped names, then changed files, then warnings. Sizes use a decimal
    // comma, while the percentage and the seconds use a point.
    EXPECT_EQ(
        pack_report_text(r),
        "Zapisano: /tmp/wynik.varlo\n"
        "Format: Varlo, plikow: 3, folderow: 1, 2,0 KB -> 1,0 KB (50.0%), szyfrowanie: kaskada\n"
        "Czas: 2.00 s (1,0 KB/s), watki: 4\n"
        "Pominieto: /dane/link (dowiazanie/punkt polaczenia)\n"
        "UWAGA - plik zmienil sie w trakcie pakowania: dane/faktura\\u{202E}fdp.exe\n"
        "UWAGA - plik zmienil sie w trakcie pakowania: dane/\\u{001B}]0;tytul\\u{0007}\n"
        "UWAGA: ostrzezenie\n");

    // Both divisors are zero here. With no input bytes the ratio prints as 100.0%, and with no
    // elapsed time the speed prints as 0 B/s.
    PackReport empty;
    empty.output = "a.varlo";
    empty.seconds = 0;
    empty.deleted = 2;
    // The "Zapisano" line already stands for the first part, so the list goes on from the second,
    // indented by ten spaces to line up under the path.
    empty.parts = {"a.varlo.001", "a.varlo.002", "a.varlo.003"};
    EXPECT_EQ(pack_report_text(empty),
              "Zapisano: a.varlo\n"
              "          a.varlo.002\n"
              "          a.varlo.003\n"
              "Format: Varlo, plikow: 0, folderow: 0, 0 B -> 0 B (100.0%), szyfrowanie: \n"
              "Czas: 0.00 s (0 B/s), watki: 0\n"
              "Usunieto plikow zrodlowych: 2\n");
}

TEST(PackCommandTest, JsonRunEndsWithOneResultLineAndReadsBack) {
    TempDir tmp;
    // Letters outside ASCII in both the name and the content pass through the command line, the
    // archive and the reader. The content is 10 characters but 15 bytes in UTF-8, the number
    // expected in bytes_in below.
    write_file(tmp / "d" / "zażółć.txt", "gęślą jaźń");
    // An empty file adds to the file count and nothing to the bytes.
    write_file(tmp / "d" / "pusty", "");
    const std::string out = (tmp / "d.varlo").string();
    // The front end's fixed Argon2id parameters: the one run at the defaults.
    const auto run = run_cli(
        {"pack", (tmp / "d").string(), "-o", out, "--password-stdin", "--json"}, {.input = "pw\n"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(run.out);
    // Stops the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    int results = 0;
    for (const auto& line : lines) {
        // parse throws on a line that is not JSON, so stray text on standard output fails the test
        // too.
        const auto j = nlohmann::json::parse(line);
        if (j["event"] == "result") {
            ++results;
        } else {
            EXPECT_EQ(j["event"], "progress") << line;
        }
    }
    // Together with the check of the last line below, this proves that the single result comes
    // after all the progress lines.
    EXPECT_EQ(results, 1);
    const auto result = nlohmann::json::parse(lines.back());
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["command"], "pack");
    const auto& rep = result["report"];
    EXPECT_EQ(rep["output"], out);
    EXPECT_EQ(rep["format"], "varlo");
    EXPECT_EQ(rep["files"], 2);
    // The one folder is "d" itself: the packed root counts.
    EXPECT_EQ(rep["dirs"], 1);
    EXPECT_EQ(rep["bytes_in"], 15);
    EXPECT_EQ(rep["bytes_out"], fs::file_size(out));
    // No --encrypt was given, so a password alone selects the cascade.
    EXPECT_EQ(rep["encryption"], std::string(description(Suite::cascade)));
    EXPECT_EQ(rep["parts"], nlohmann::json::array());
    EXPECT_EQ(rep["deleted"], 0);
    // The thread count and the time depend on the machine, so these keys are only checked for
    // being there.
    for (const char* key : {"threads", "seconds", "skipped", "changed", "warnings"})
        EXPECT_TRUE(rep.contains(key)) << key;

    // The line typed was "pw" with a newline; opening with plain "pw" shows that the newline did
    // not become part of the password.
    const auto back = test::read_container(out, std::string("pw"));
    EXPECT_EQ(back.header.suite, static_cast<std::uint8_t>(Suite::cascade));
    EXPECT_EQ(back.files.at("d/zażółć.txt"), "gęślą jaźń");
}

TEST(PackCommandTest, TextRunAndRefusals) {
    TempDir tmp;
    write_file(tmp / "d" / "a.txt", "abc");
    const std::string d = (tmp / "d").string();
    // A link to a real folder with a file in it, so the refusal further down comes from the link
    // itself and not from an empty target.
    fs::create_symlink(tmp / "d", tmp / "l");
    const std::string l = (tmp / "l").string();

    // Without -o the archive lands beside the folder as "d.varlo". It must stay there: the refusal
    // of the "a" command below relies on that name being taken.
    auto run = run_cli({"pack", d, "--level", "fast"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto out_lines = lines_of(run.out);
    ASSERT_EQ(out_lines.size(), 3u) << run.out;
    EXPECT_EQ(out_lines[0], "Zapisano: " + (tmp / "d.varlo").string());
    EXPECT_TRUE(out_lines[1].starts_with("Format: Varlo, plikow: 1, folderow: 1, 3 B -> "))
        << out_lines[1];
    EXPECT_TRUE(out_lines[1].ends_with("szyfrowanie: " + std::string(description(Suite::none))));
    EXPECT_TRUE(out_lines[2].starts_with("Czas: ")) << out_lines[2];
    // Standard error must end its last line, which also means that a text run writes something
    // there, unlike the JSON run above.
    EXPECT_TRUE(run.err.ends_with("\n"));
    EXPECT_EQ(test::read_container(tmp / "d.varlo", std::nullopt).files.at("d/a.txt"), "abc");

    // The two rows that type "jeden" and "dwa" are the same run, checked once for the prompts and
    // once for the message. The rows with --keyfile show that a key file does not excuse an empty
    // password, whether the lines are blank or the input ends at once.
    const struct {
        std::vector<std::string> args;
        // None starts the program without the input option; an empty string is different, an input
        // that ends before the first line.
        std::optional<std::string> input;
        int code;
        // A piece to look for anywhere in standard error, not the whole text.
        std::string err;
    } refusals[] = {
        {{"pack"}, std::nullopt, 1, "Podaj pliki lub foldery do spakowania."},
        // A lone link: the error says it was left out, and why.
        {{"pack", l, "-o", (tmp / "x.varlo").string()},
         std::nullopt,
         1,
         "\nBlad: Brak plikow do spakowania. Pominieto: " + l + " (dowiazanie symboliczne)\n"},
        {{"a", d}, std::nullopt, 1, "Plik " + (tmp / "d.varlo").string() + " juz istnieje."},
        // The tar family takes no password; nothing is written.
        {{"pack", d, "-o", (tmp / "x.tar.gz").string(), "--password-stdin"},
         "haslo\n",
         1,
         "Format TAR.GZ nie obsługuje hasła. Wybierz .varlo, ZIP albo 7z."},
        {{"pack", d, "--format", "tar", "-o", (tmp / "x.zip").string(), "--encrypt", "aes"},
         "haslo\nhaslo\n",
         1,
         "Format TAR nie obsługuje hasła."},
        // The console prompt of a wanted encryption asks twice, like every new password.
        {{"pack", d, "-o", (tmp / "x.varlo").string(), "--encrypt", "aes"},
         "jeden\ndwa\n",
         1,
         "Haslo: \nPowtorz haslo: \n\nBlad: "},
        {{"pack", d, "-o", (tmp / "x.varlo").string(), "--encrypt", "aes"},
         "jeden\ndwa\n",
         1,
         "Hasla sie roznia."},
        {{"pack", d, "-o", (tmp / "x.varlo").string(), "--keyfile", "k"},
         "\n\n",
         1,
         "Haslo jest puste."},
        {{"pack", d, "-o", (tmp / "x.varlo").string(), "--keyfile", "k"},
         "",
         1,
         "Haslo jest puste."},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.args.front() + " " + c.err);
        const auto r = c.input ? run_cli(c.args, {.input = *c.input}) : run_cli(c.args);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Looked at after every row, so the row that leaves a file behind is the one named in the
        // trace.
        EXPECT_FALSE(fs::exists(tmp / "x.varlo"));
        EXPECT_FALSE(fs::exists(tmp / "x.zip"));
        EXPECT_FALSE(fs::exists(tmp / "x.7z"));
        EXPECT_FALSE(fs::exists(tmp / "x.tar.gz"));
    }
}

// --format picks the writer and the default output's extension; the JSON
// report names the format and what protects it, and the peer tool reads it.
TEST(PackCommandTest, FormatOptionWritesTheTarFamilyAndZip) {
    TempDir tmp;
    write_file(tmp / "d" / "a.txt", "abc");
    const struct {
        // Serves both as the option's value and as the extension of the default output, while the
        // JSON name has an underscore in place of the dot.
        const char* format;
        const char* json_name;
        const char* listing;  // lists the archive's names
    } cases[] = {
        {"tar", "tar", "tar -tf"},         {"tar.gz", "tar_gz", "tar -tf"},
        {"tar.bz2", "tar_bz2", "tar -tf"}, {"tar.xz", "tar_xz", "tar -tf"},
        {"tar.zst", "tar_zst", "tar -tf"}, {"zip", "zip", "unzip -Z1"},
    };
    // The six archives have different names and lie beside "d", not in it, so no run meets an
    // existing output or packs an earlier archive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const auto run = run_cli({"pack", (tmp / "d").string(), "--format", c.format, "--json"});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const fs::path out = tmp / (std::string("d.") + c.format);
        const auto result = nlohmann::json::parse(lines_of(run.out).back());
        EXPECT_EQ(result["report"]["format"], c.json_name);
        EXPECT_EQ(result["report"]["encryption"], "bez szyfrowania");
        EXPECT_EQ(result["report"]["bytes_out"], fs::file_size(out));
        // The whole listing is compared, so the folder has to come before its file and nothing
        // more may be stored. The quotes keep the path one shell word.
        EXPECT_EQ(test::run_tool(std::string(c.listing) + " '" + out.string() + "'"),
                  std::make_pair(0, std::string("d/\nd/a.txt\n")));
    }
}

TEST(PackCommandTest, NamesThatCannotBeUnpackedAreLeftOutAndTheRestUnpacks) {
    TempDir tmp;
    // One reason for refusal per name: a question mark, a backslash, a colon, a final dot, a final
    // space, a reserved device name and a line break.
    const std::vector<std::string> refused = {"what?.txt", "a\\b.txt", "c:d.txt",        "kropka.",
                                              "spacja ",   "CON.txt",  "nowa\nlinia.txt"};
    for (const std::string& name : refused) write_file(tmp / "d" / name, "x");
    write_file(tmp / "d" / "dobry.txt", "dobry");
    write_file(tmp / "d" / "pod" / "drugi.txt", "drugi");
    const std::string archive = (tmp / "d.varlo").string();

    auto pack = run_cli({"pack", (tmp / "d").string(), "-o", archive});
    // Leaving names out is not a failure: the exit code stays 0 and the report tells what is
    // missing.
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    std::size_t noted = 0;
    for (const std::string& line : lines_of(pack.out)) {
        if (!line.starts_with("Pominieto: ")) continue;
        ++noted;
        // The name with a line break is tested here as well: printed raw, it would split its line
        // and the first half would lack this ending.
        EXPECT_TRUE(line.ends_with(" (nazwa niedozwolona w archiwum)")) << line;
    }
    // Equal counts mean that the two good files were not reported as skipped.
    EXPECT_EQ(noted, refused.size()) << pack.out;

    auto unpack = run_cli({"unpack", archive, "-d", (tmp / "wynik").string()});
    ASSERT_EQ(unpack.exit_code, 0) << unpack.out << unpack.err;
    EXPECT_EQ(test::read_file(tmp / "wynik/d/dobry.txt"), "dobry");
    EXPECT_EQ(test::read_file(tmp / "wynik/d/pod/drugi.txt"), "drugi");
}

TEST(PackCommandTest, CancelLineStopsALargePackAndLeavesNothing) {
    // Many files, where the reader looks at the flag between files, and one
    // large file, where it has to look at every block.
    std::mt19937 gen(7);
    // Random bytes hardly compress, which keeps the packer busy, and the fixed seed gives the same
    // data on each run. The cast keeps the low 8 bits of each number.
    auto noise = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    };
    // The totals are close, 200 times 256 KiB being 50 MiB against 48 MiB, so the cases differ in
    // how the data is divided rather than in its amount.
    const struct {
        std::string what;
        std::size_t files;
        std::size_t size;
    } cases[] = {
        {"many files", 200, 256 * 1024},
        {"one large file", 1, 48u << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        for (std::size_t i = 0; i < c.files; ++i)
            write_file(tmp / "duzo" / fmt::format("plik-{:03}.bin", i), noise(c.size));
        const fs::path out = tmp / "duzo.varlo";
        // One thread and the highest level slow the run down, so the cancel comes while there is
        // still work to stop.
        const auto run = test::run_and_cancel({"pack", (tmp / "duzo").string(), "-o", out.string(),
                                         "--json", "--threads", "1", "--level", "max"});
        // 8 is the exit code of a cancelled run, apart from the 1 of a refusal.
        EXPECT_EQ(run.exit_code, 8) << run.out;
        const auto lines = lines_of(run.out);
        ASSERT_FALSE(lines.empty());
        const auto last = nlohmann::json::parse(lines.back());
        EXPECT_EQ(last["event"], "error");
        EXPECT_EQ(last["code"], "cancelled");
        EXPECT_FALSE(fs::exists(out));
        // The working file next to the output has to go as well, not just the final name.
        EXPECT_FALSE(fs::exists(tmp / "duzo.varlo-tmp"));
    }
}

TEST(PackCommandTest, CancelWhileTheKeyIsDerivedLeavesNothing) {
    // Blocks are read and compressed while the key is derived at the real
    // cost; a cancel in that time stops the readers and the workers waiting
    // for the key, and the run ends as cancelled with nothing on disk.
    TempDir tmp;
    std::mt19937 gen(9);
    std::string data(16u << 20, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    // Four files of 16 MiB give the readers 64 MiB to go through while the key is not ready.
    for (int i = 0; i < 4; ++i) write_file(tmp / "d" / fmt::format("{}.bin", i), data);
    const fs::path out = tmp / "d.varlo";
    ::setenv("VARLO_TEST_CANCEL_PASSWORD", "hasło do anulowania", 1);
    // The program inherits the variable from this process. It is removed right after the run,
    // ahead of the ASSERT below, which could leave the test early and the variable set.
    const auto run = test::run_and_cancel(
        {"pack", (tmp / "d").string(), "-o", out.string(), "--json", "--password-env",
         "VARLO_TEST_CANCEL_PASSWORD"},
        "deriving_key");
    ::unsetenv("VARLO_TEST_CANCEL_PASSWORD");
    EXPECT_EQ(run.exit_code, 8) << run.out;
    const auto lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    const auto last = nlohmann::json::parse(lines.back());
    EXPECT_EQ(last["code"], "cancelled");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(tmp / "d.varlo-tmp"));
}

}  // namespace
}  // namespace varlo

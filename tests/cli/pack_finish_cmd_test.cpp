// pack --split, --sfx and --delete as whole runs of varlo-cli, read back by
// list, verify and unpack.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/run_cli.h"
#include "tests/support/random_data.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::run_cli;
using test::TempDir;
using test::write_file;

// Packs with the finishing options, then proves each archive by opening it again with other
// commands of the same program. One helper takes the report from the last JSON line; the other
// runs list, verify and unpack in turn and compares the unpacked bytes with the data kept in
// memory, so it works even after the sources are deleted. Each call of that helper gets its own
// target folder, so an earlier unpack cannot stand in for a later one.
nlohmann::json result_report(const std::string& out) {
    return nlohmann::json::parse(lines_of(out).back())["report"];
}

// list, verify and unpack of `archive` all succeed and give back `data`.
void reads_back(const std::string& archive, const fs::path& into, const std::string& data,
                const test::CliRunOptions& how = {}, const std::string& name = "dane/losowe.bin") {
    SCOPED_TRACE(archive);
    const auto list = run_cli({"list", archive, "--json"}, how);
    ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
    // Only the last entry is compared, so the expected file has to be listed after its folder.
    EXPECT_EQ(nlohmann::json::parse(lines_of(list.out).back())["entries"].back()["path"], name);
    const auto verify = run_cli({"verify", archive}, how);
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    const auto unpack = run_cli({"unpack", archive, "-d", into.native()}, how);
    // A failed ASSERT returns from this helper only; the calling test goes on with its next line.
    ASSERT_EQ(unpack.exit_code, 0) << unpack.out << unpack.err;
    EXPECT_EQ(test::read_file(into / name), data);
}

TEST(PackFinishCommandTest, SplitPartsReadBackFromTheFirstAndTheSecond) {
    TempDir tmp;
    // Random data does not shrink, so the size decides the parts: 2,200,000 bytes fill two of
    // 1,000,000 and leave a shorter third.
    const std::string data = test::random_bytes(2200000, 4);
    write_file(tmp / "dane/losowe.bin", data);
    const std::string out = (tmp / "a.varlo").native();
    const auto run =
        run_cli({"pack", (tmp / "dane").native(), "-o", out, "--split", "1MB", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto report = result_report(run.out);
    ASSERT_EQ(report["parts"].size(), 3u);
    EXPECT_EQ(report["output"], out + ".001");
    // "1MB" means 1,000,000 bytes here, not 1024 times 1024.
    EXPECT_EQ(fs::file_size(out + ".001"), 1000000u);
    EXPECT_EQ(fs::file_size(out + ".002"), 1000000u);
    // With several parts the plain name is not used, and the report gives the first part as the
    // output.
    EXPECT_FALSE(fs::exists(out));
    reads_back(out + ".001", tmp / "z1", data);
    reads_back(out + ".002", tmp / "z2", data);

    // The text report names every further part on its own line.
    write_file(tmp / "maly/a.txt", "alfa");
    // Four bytes fit in one part, so --split changes nothing in the name: no ".001" is added.
    const auto small = run_cli({"pack", (tmp / "maly").native(), "--split", "1MB"});
    ASSERT_EQ(small.exit_code, 0) << small.err;
    EXPECT_EQ(small.out.rfind(fmt::format("Zapisano: {}\n", (tmp / "maly.varlo").native()), 0), 0u)
        << small.out;
    EXPECT_FALSE(fs::exists(tmp / "maly.varlo.001"));
}

// The stub is looked for beside the program, so the run uses a copy of
// varlo-cli with a test stub next to it.
TEST(PackFinishCommandTest, SfxProgramOpensAndAStublessCopyIsRefused) {
    TempDir tmp;
    fs::create_directories(tmp / "bin");
    const fs::path cli = tmp / "bin/varlo-cli";
    fs::copy_file(VARLO_BINARY_DIR "/bin/varlo-cli", cli);
    test::CliRunOptions copy;
    copy.program = cli.native();
    const std::string data = test::random_bytes(300000, 9);
    write_file(tmp / "dane/losowe.bin", data);

    // Has to run before the stub is written below, as it expects the error that names the missing
    // path.
    auto missing = run_cli({"pack", (tmp / "dane").native(), "--sfx"}, copy);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find(fmt::format("Brak modulu SFX: {}", (tmp / "bin/varlo-sfx").native())),
              std::string::npos)
        << missing.err;

    // The literal is split because "E" is a hex digit and would join the escape before it. The
    // stub is 4004 bytes of filler behind an ELF mark and is never started: the finished programs
    // are only read as archives.
    write_file(tmp / "bin/varlo-sfx", "\x7f" "ELF" + std::string(4000, 'x'));
    // Without -o the program is named after the input with ".exe": beside a
    // chosen folder (which would otherwise name itself), and beside a file.
    const struct {
        fs::path input;
        fs::path program;
        std::string entry;
    } cases[] = {
        {tmp / "dane", tmp / "dane.exe", "dane/losowe.bin"},
        {tmp / "dane/losowe.bin", tmp / "dane/losowe.exe", "losowe.bin"},
    };
    // The folder goes first on purpose of its content: the second case writes "losowe.exe" into
    // "dane", and packing the folder after that would take in a second file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto run = run_cli({"pack", c.input.native(), "--sfx", "--json"}, copy);
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(result_report(run.out)["output"], c.program.native());
        ASSERT_TRUE(fs::is_regular_file(c.program));
        struct stat st {};
        ASSERT_EQ(::stat(c.program.c_str(), &st), 0);
        // The result must be executable by its owner, not just have the right name.
        EXPECT_NE(st.st_mode & S_IXUSR, 0u);
        reads_back(c.program.native(), tmp / ("x-" + c.program.filename().string()), data, copy,
                   c.entry);
    }
}

TEST(PackFinishCommandTest, DeleteReportsTheCountAndRemovesTheSources) {
    TempDir tmp;
    const std::string data = test::random_bytes(200000, 2);
    write_file(tmp / "dane/losowe.bin", data);
    for (const char* mode : {"--delete", "--wipe"}) {
        SCOPED_TRACE(mode);
        // Written again for each mode, since the round before removed the whole folder.
        write_file(tmp / "dane/losowe.bin", data);
        // The archive lies outside "dane", so deleting the sources cannot take it along.
        const std::string out = (tmp / fmt::format("a{}.varlo", mode)).native();
        const auto run = run_cli({"pack", (tmp / "dane").native(), "-o", out, mode});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // Only files are counted: the folder disappears too, yet the number stays 1.
        EXPECT_NE(run.out.find("Usunieto plikow zrodlowych: 1\n"), std::string::npos) << run.out;
        EXPECT_FALSE(fs::exists(tmp / "dane"));
        reads_back(out, tmp / fmt::format("x{}", mode), data);
    }
}

}  // namespace
}  // namespace varlo

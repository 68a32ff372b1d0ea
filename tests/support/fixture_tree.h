// Fixtures made by the peer tools through a shell line, and the whole tree a
// run left below a folder, for the tests of the archive readers.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/run_cli.h"
#include "tests/support/temp_dir.h"

namespace varlo::test {

// A peer tool run with `args` (in `cwd` when given), names reaching it as
// UTF-8 whatever this process's locale is.
inline CliRun run_peer(const std::string& program, const std::vector<std::string>& args,
                       const std::optional<std::filesystem::path>& cwd = std::nullopt) {
    ::setenv("LC_ALL", "C.UTF-8", 1);
    CliRunOptions opt;
    opt.program = program;
    if (cwd) opt.cwd = cwd->string();
    return run_cli(args, opt);
}

// A shell line run in `dir` (the peer tools take names relative to it).
inline CliRun shell_run_in(const std::filesystem::path& dir, const std::string& line) {
    return run_peer("/bin/sh", {"-c", "cd '" + dir.string() + "' && " + line});
}

// The same, for its exit code only.
inline int shell_in(const std::filesystem::path& dir, const std::string& line) {
    return shell_run_in(dir, line).exit_code;
}

// Every file, folder and link below `root` by its relative path: a file's
// content, "<dir>" or "<link>" (never followed).
inline std::map<std::string, std::string> tree_below(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).native();
        if (e.is_symlink()) out[rel] = "<link>";
        else if (e.is_directory()) out[rel] = "<dir>";
        else out[rel] = read_file(e.path());
    }
    return out;
}

// The names the reader and format tests share, taken in by
// `using namespace test::fixture_names;`.
namespace fixture_names {
using test::read_file;
using test::TempDir;
using test::write_file;
inline constexpr auto sh = shell_in;
inline constexpr auto run_in = shell_run_in;
inline constexpr auto tree = tree_below;
}  // namespace fixture_names

}  // namespace varlo::test

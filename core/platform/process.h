// Running a helper program to its end under guard: an absolute program path
// and an argument vector (never a shell), standard input on the null device,
// its own session (so it can never reach a terminal to ask for anything),
// killed with this process, no new privileges, a cap on its address space,
// and exactly the environment given. Its standard output and error are
// drained on threads of their own so it never blocks on a full pipe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace varlo::platform {

struct ChildProgram {
    std::filesystem::path program;  // absolute
    std::vector<std::string> args;  // without the program itself
    std::vector<std::string> environment;  // "NAME=value", the whole environment
    std::uint64_t address_space_limit = 0;  // bytes; 0 = none
    // Standard output kept up to this many bytes (then only counted).
    std::size_t keep_output = SIZE_MAX;
};

struct ChildResult {
    std::string out;  // standard output, up to keep_output bytes
    std::uint64_t out_bytes = 0;  // all bytes it wrote to standard output
    std::string err;  // standard error, at most its first 64 KiB
    int exit_code = 0;  // 128 + the signal's number when a signal ended it
};

// Runs the program and waits for its end. `watch` is called about every
// 100 ms while it runs; an error from it stops the run: the program (and
// anything it started in its session) is killed and reaped before the error
// is returned. On every return the program has ended and been reaped. A
// program that cannot be started is io.
Result<ChildResult> run_child(const ChildProgram& child, const std::function<Status()>& watch);

}  // namespace varlo::platform

// Starting another program: the installer of an update, the desktop's own
// tools that refresh its caches.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "core/base/error.h"

namespace varlo::platform {

// Starts the program as a new process and does not wait for it: no arguments
// but its own path, this process's environment, working folder and standard
// streams, every signal at its default and none blocked. A program that
// cannot be started (missing, not executable, no program format) is io.
Status spawn_detached(const std::filesystem::path& program);

// Runs the program with the arguments and waits for it to end: this process's
// environment and working folder, standard input, output and error on the
// null device, every signal at its default and none blocked. Gives its exit
// code (128 + the signal's number when a signal ended it); a program that
// cannot be started is io.
Result<int> run_program(const std::filesystem::path& program, std::span<const std::string> args);

}  // namespace varlo::platform

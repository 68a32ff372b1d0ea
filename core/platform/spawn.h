// Starting another program: the installer of an update.
#pragma once

#include <filesystem>

#include "core/error.h"

namespace varlo::platform {

// Starts the program as a new process and does not wait for it: no arguments
// but its own path, this process's environment, working folder and standard
// streams, every signal at its default and none blocked. A program that
// cannot be started (missing, not executable, no program format) is io.
Status spawn_detached(const std::filesystem::path& program);

}  // namespace varlo::platform

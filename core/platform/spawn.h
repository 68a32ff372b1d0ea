// Starting another program: the installer of an update, the desktop's own
// tools that refresh its caches, the desktop's opener.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace varlo::platform {

// Starts the program as a new process and does not wait for it: no arguments
// but its own path, the environment passed_environment() keeps of this
// process's, this process's working folder and standard streams and no
// other descriptor, every signal at its default and none blocked. A program
// that cannot be started (missing, not executable, no program format) is io.
Status spawn_detached(const std::filesystem::path& program);

// Runs the program with the arguments and waits for it to end: the
// environment passed_environment() keeps, this process's working folder,
// standard input, output and error on the null device and no other
// descriptor, every signal at its default and none blocked. Gives its exit
// code (128 + the signal's number when a signal ended it); a program that
// cannot be started is io.
Result<int> run_program(const std::filesystem::path& program, std::span<const std::string> args);

// What of an environment ("NAME=value" each) a started program gets: only
// what an installer or a desktop program needs to find the user, the
// session, its language and its folders, each by its exact name (HOME,
// USER, LOGNAME, TMPDIR, LANG, LANGUAGE, the LC_ categories and LC_ALL, TZ,
// DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, the XDG
// runtime, session, folder and desktop names, the desktop's own names and
// its input method), in their order, and PATH set to the system's folders.
// Nothing else of ours reaches it: no password given through a variable
// (whatever its name looks like), no library preloaded, no search path of
// our choosing.
std::vector<std::string> passed_environment(std::span<const std::string> ours);

}  // namespace varlo::platform

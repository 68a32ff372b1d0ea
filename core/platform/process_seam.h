// Where test programs stand in for what only an unusual system shows: a
// kernel that offers no file-system confinement, and a refused switch to the
// unprivileged user. Both are false in the programs: the setters live in
// tests/support/seams.cpp, which only test programs link.
#pragma once

#include <atomic>

namespace varlo::platform::seam {

// While set, the system is taken to offer no confinement of a program's view
// of the file system, as a kernel without it answers.
extern std::atomic<bool> confinement_withheld;
// While set, a program that is to run as the unprivileged user fails its
// switch as a system that refuses it (EPERM), whoever started it.
extern std::atomic<bool> user_switch_refused;

}  // namespace varlo::platform::seam

// The confinement of a started program's view of the file system (what
// ChildProgram::confine asks for) through the kernel's Landlock: its rule set
// is made in full before fork, and the child applies it just before exec.
// For the platform layer's POSIX implementation alone.
#pragma once

#include "core/base/error.h"
#include "core/platform/process.h"

namespace varlo::platform::child {

// The rule set for the program as a descriptor the caller owns
// (close-on-exec), or -1 where the system offers no Landlock. Failing to
// find what the program loads, or to make the rules, is io naming the
// program.
Result<int> confinement_rules(const ChildProgram& program);

// In the child, between fork and exec: the rule set applied to this process
// for good. False with errno set when it was refused.
bool enter_confinement(int ruleset_fd);

}  // namespace varlo::platform::child

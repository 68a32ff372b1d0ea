// Where test programs watch what lock_memory and unlock_memory are asked.
// Both are null in the programs: the setter lives in tests/support/seams.cpp,
// which only test programs link.
#pragma once

#include <atomic>

namespace varlo::platform::seam {

// While set, called before each lock; false refuses the lock as if the
// system had.
using LockWatch = bool (*)();
extern std::atomic<LockWatch> lock_watch;
// While set, called at each unlock.
using UnlockWatch = void (*)();
extern std::atomic<UnlockWatch> unlock_watch;

}  // namespace varlo::platform::seam

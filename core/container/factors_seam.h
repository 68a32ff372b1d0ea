// Where test programs put a stand-in for the machine's available memory, and
// the trace they follow an unlock by. Both are null in the programs: the
// setters live in tests/support/seams.cpp, which only test programs link.
#pragma once

#include <atomic>
#include <cstdint>

namespace varlo {

// The steps of Header::unlock that wait for a device or take long, in the
// order in which they run.
enum class UnlockStep { key_file, fido2, key_derivation };

namespace seam {

// While set, check_kdf_memory asks this in place of
// platform::available_memory.
using AvailableMemory = std::uint64_t (*)();
extern std::atomic<AvailableMemory> available_memory;

// While set, Header::unlock reports each of those steps as it starts.
using UnlockTrace = void (*)(UnlockStep step);
extern std::atomic<UnlockTrace> unlock_trace;

}  // namespace seam

}  // namespace varlo

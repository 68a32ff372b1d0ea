// What tests put in place of the machine's available memory, and the trace
// they follow an unlock by. Only tests and factors.cpp include it: the
// programs never set them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace varlo {

// While set, check_kdf_memory uses this in place of the machine's available
// memory.
void set_available_memory_for_tests(std::optional<std::uint64_t> bytes);

// The steps of Header::unlock that wait for a device or take long, in the
// order in which they run.
enum class UnlockStep { key_file, fido2, key_derivation };
// While set, Header::unlock reports each of those steps as it starts.
void set_unlock_trace_for_tests(std::function<void(UnlockStep)> trace);

}  // namespace varlo

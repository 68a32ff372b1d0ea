// The system's preferred random-number generator. Declared with the base,
// whose secrets draw on it; the platform layer implements it
// (core/platform/random_posix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace varlo::platform {

// Fills `len` bytes from the kernel generator, looping over short reads and
// interruptions. Returns 0 on success or the failing status (an errno value).
std::uint32_t system_random(void* buf, std::size_t len);

}  // namespace varlo::platform

// Where test programs put a stand-in for the system's random generator. It
// is null in the programs: the setter lives in tests/support/seams.cpp, which
// only test programs link.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace varlo::seam {

// While set, fill_random asks this in place of platform::system_random, with
// the same answer: 0 once the buffer is filled, otherwise the failure status.
using RandomSource = std::uint32_t (*)(void* buf, std::size_t len);
extern std::atomic<RandomSource> random_source;

}  // namespace varlo::seam

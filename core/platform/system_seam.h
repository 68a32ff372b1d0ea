// Where test programs put a stand-in for the processors this process may run
// on, so what follows from their number (decoding held to them, the default
// thread count) shows the same on any machine. Zero in the programs: the
// setter lives in tests/support/seams.cpp, which only test programs link.
#pragma once

#include <atomic>
#include <cstdint>

namespace varlo::platform::seam {

// While not 0, processor_count answers this in place of the system's count.
extern std::atomic<std::uint64_t> processors;

}  // namespace varlo::platform::seam

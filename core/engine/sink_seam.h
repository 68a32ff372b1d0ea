// Where test programs watch the conflict rule of the extraction target. It
// is null in the programs: the setter lives in tests/support/seams.cpp, which
// only test programs link.
#pragma once

#include <atomic>
#include <filesystem>

namespace varlo::seam {

// While set, told every numbered name the conflict rule tries for a name
// that is taken, on the thread that tries it.
using NumberedNameTrace = void (*)(const std::filesystem::path& candidate);
extern std::atomic<NumberedNameTrace> numbered_name_trace;

}  // namespace varlo::seam

// Where test programs watch the conflict rule of the extraction target and
// how far it walks to its folders. They are null in the programs: the
// setters live in tests/support/seams.cpp, which only test programs link.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>

namespace varlo::seam {

// While set, told every numbered name the conflict rule tries for a name
// that is taken, on the thread that tries it.
using NumberedNameTrace = void (*)(const std::filesystem::path& candidate);
extern std::atomic<NumberedNameTrace> numbered_name_trace;

// While set, told how many names the target opens one after another each
// time it opens a folder below the destination (from the destination or
// from a folder it holds open), on the thread that opens it.
using FolderWalkTrace = void (*)(std::size_t names);
extern std::atomic<FolderWalkTrace> folder_walk_trace;

}  // namespace varlo::seam

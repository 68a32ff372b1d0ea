// Where test programs put a failing disk in place of an archive part's file.
// It is null in the programs: the setter lives in tests/support/seams.cpp,
// which only test programs link.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace varlo::seam {

// While set, a read of an archive part's file of `len` bytes at `offset`
// fails as a device fault does (an io error, EIO) when this answers true.
using PartReadFault = bool (*)(std::uint64_t offset, std::size_t len);
extern std::atomic<PartReadFault> part_read_fault;

}  // namespace varlo::seam

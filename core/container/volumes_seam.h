// What tests put in place of a failing disk. Only tests and volumes.cpp
// include it: the programs never set it.
#pragma once

#include <cstdint>
#include <optional>

namespace varlo {

// While set, every read of an archive part's file that takes in the byte at
// this offset of the file fails as a device fault does (an io error, EIO).
void set_part_read_fault_for_tests(std::optional<std::uint64_t> offset);

}  // namespace varlo

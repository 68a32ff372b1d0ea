// The stand-in tests put in place of the system's random generator. Only
// tests and secret.cpp include it: the programs never set it.
#pragma once

#include <cstdint>
#include <optional>

namespace varlo {

// While set, fill_random fails with this status.
void set_random_failure_for_tests(std::optional<std::uint32_t> status);

}  // namespace varlo

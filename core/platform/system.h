// Process and operating-system facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace varlo::platform {

// The system's message for an error code (without the code itself).
std::string os_error_text(int code);

// This process's identifier.
std::uint32_t process_id();

// Logical processors this process may run on, at least 1.
std::uint64_t processor_count();

// An environment variable, or nothing when it is not set.
std::optional<std::string> get_env(const char* name);

// Physical memory that could be given to this process now, in bytes
// (available memory, bounded by the address-space limit); 0 when unknown.
std::uint64_t available_memory();

}  // namespace varlo::platform

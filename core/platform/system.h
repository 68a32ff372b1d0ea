// Process and operating-system facts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/base/secret.h"

namespace varlo::platform {

// The io errors a reader gives of its own accord: a name that is no regular
// file where one is read, and a file larger than the reader takes.
CoreError not_a_file_error();
CoreError too_large_error();
// The system's code an io error carries; without one, the code of a
// general input/output failure.
int io_error_code(const CoreError& error);

// This process's identifier.
std::uint32_t process_id();

// The effective user's identifier.
std::uint32_t user_id();

// Logical processors this process may run on, at least 1.
std::uint64_t processor_count();

// An environment variable, or nothing when it is not set.
std::optional<std::string> get_env(const char* name);

// Takes a variable out of this process's environment: its value, after
// which every copy of it the environment holds is overwritten with zeros and
// the name removed, so neither a program started later nor anyone reading
// this process's environment finds it; nothing when it is not set (or the
// name could name no variable). Not for use while other threads may read
// the environment.
std::optional<SecretBuffer> take_env(const char* name);

// Physical memory that could be given to this process now, in bytes: what
// the kernel reports as available (free memory and the page cache it can
// reclaim), bounded by the process's address-space and data limits; 0 when
// unknown.
std::uint64_t available_memory();

// The same figure from the text of /proc/meminfo ("MemAvailable", or free
// memory and buffers on a kernel that does not report it) and the two limits
// (0 = none); 0 when the text gives nothing and no limit is set.
std::uint64_t available_memory_from(std::string_view meminfo, std::uint64_t address_space_limit,
                                    std::uint64_t data_limit);

// The machine's physical memory as this process may use it, in bytes: all of
// it, bounded by the process's address-space and data limits; 0 when unknown.
// Unlike available_memory() it does not move with what other programs hold.
std::uint64_t physical_memory();

// The same figure from the text of /proc/meminfo ("MemTotal") and the two
// limits (0 = none); 0 when the text gives nothing and no limit is set.
std::uint64_t physical_memory_from(std::string_view meminfo, std::uint64_t address_space_limit,
                                   std::uint64_t data_limit);

}  // namespace varlo::platform

// User-scope data protection: what CryptProtectData and CryptUnprotectData
// give on Windows. Protected data opens only for the same user on the same
// machine, and for any program that runs as that user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"

namespace varlo::platform {

// Protects `data`; the same `entropy` must be given to unprotect it. Failure:
// invalid_input whose text is the cause (the system's message on Windows).
Result<std::vector<std::uint8_t>> protect_data(std::span<const std::uint8_t> data,
                                               std::span<const std::uint8_t> entropy);

// The protected data back, or invalid_input with the cause as text.
Result<SecretBuffer> unprotect_data(std::span<const std::uint8_t> blob,
                                    std::span<const std::uint8_t> entropy);

// Where this platform keeps the user's protection key (nothing when no home
// or configuration folder is known).
std::optional<std::filesystem::path> data_protection_key_path();

}  // namespace varlo::platform

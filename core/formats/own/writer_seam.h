// The seeds tests fix in place of fresh ones. Only tests and writer.cpp
// include it: the programs never set them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/container/crypto.h"

namespace varlo {

// While set, every own-format archive takes these salts and this file-list
// creation time instead of fresh ones, so that two runs (other thread
// counts, another build) can be compared byte for byte.
struct FixedPackSeeds {
    std::array<std::uint8_t, ARGON2_SALT_LEN> argon2_salt{};
    std::array<std::uint8_t, HKDF_SALT_LEN> hkdf_salt{};
    std::int64_t created_unix = 0;
};
void set_pack_seeds_for_tests(std::optional<FixedPackSeeds> seeds);

}  // namespace varlo

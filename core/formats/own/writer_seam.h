// Where test programs fix the seeds of the own-format writer in place of
// fresh ones. It is null in the programs: the setter lives in
// tests/support/seams.cpp, which only test programs link.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

#include "core/container/crypto.h"

namespace varlo {

// Salts and a file-list creation time that make two runs (other thread
// counts, another build) comparable byte for byte.
struct FixedPackSeeds {
    std::array<std::uint8_t, ARGON2_SALT_LEN> argon2_salt{};
    std::array<std::uint8_t, HKDF_SALT_LEN> hkdf_salt{};
    std::int64_t created_unix = 0;
};

namespace seam {

// While set and answering seeds, every own-format archive takes them instead
// of fresh salts and the clock's time.
using PackSeeds = std::optional<FixedPackSeeds> (*)();
extern std::atomic<PackSeeds> pack_seeds;

}  // namespace seam

}  // namespace varlo

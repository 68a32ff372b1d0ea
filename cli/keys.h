// The keygen and passphrase commands of varlo-cli.
#pragma once

#include <cstdint>

#include "cli/command.h"

namespace varlo {

// Bits of a passphrase of `words` words (clamped to 3..12) drawn from the
// built-in list: 11 a word with its 2048 words.
double passphrase_entropy_bits(std::uint64_t words);

// Writes a new key file of 64 random bytes, readable by its owner only.
Result<std::uint32_t> cmd_keygen(CommandContext& ctx);

// Prints a word passphrase on standard output and its strength on standard error.
Result<std::uint32_t> cmd_passphrase(CommandContext& ctx);

}  // namespace varlo

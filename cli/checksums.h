// The hash and check commands of varlo-cli: checksums of files printed and
// written to a checksum file, and a checksum file checked against the files
// it names.
#pragma once

#include <cstdint>

#include "cli/command.h"

namespace varlo {

// Prints SHA-256 and the --algo digests of every file below the positional
// words and, with --write, stores the first --algo digest (SHA-256 without
// one) in a checksum file. Status 5 when a file could not be read.
Result<std::uint32_t> cmd_hash(CommandContext& ctx);

// Checks the one checksum file named: status 0 when every listed file
// matched, 3 otherwise.
Result<std::uint32_t> cmd_check(CommandContext& ctx);

}  // namespace varlo

// The update command of varlo-cli: check and apply for users, keygen and
// sign for the publisher.
#pragma once

#include <cstdint>

#include "cli/command.h"

namespace varlo {

Result<std::uint32_t> cmd_update(CommandContext& ctx);

// The download's progress line on standard error (text mode only), each one
// written over the one before.
void print_download_progress(CliOutput& out, std::uint64_t done, std::uint64_t size);

}  // namespace varlo

// The repair command: salvages what a damaged archive still holds into a folder.
#pragma once

#include <cstdint>

#include "cli/command.h"

namespace varlo {

// Status 0 when every file came back whole, 4 when not.
Result<std::uint32_t> cmd_repair(CommandContext& ctx);

}  // namespace varlo

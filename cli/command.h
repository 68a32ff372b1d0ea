// What every command of varlo-cli receives, and the pieces several commands
// share. The commands stand on this alone, so the dispatcher that gathers
// them into its table can sit above them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "cli/options.h"
#include "cli/output.h"
#include "core/base/error.h"
#include "core/engine/pipeline.h"

namespace varlo {

// What every command receives. A command prints its own result and returns
// its exit status, or a CoreError that only cli_main renders.
struct CommandContext {
    CliOptions& options;
    CliOutput& out;
    // Texts of the process protections that took effect (for `info`).
    std::span<const std::string_view> hardening;
    CancelFlag& cancel;
};

using CommandFn = Result<std::uint32_t> (*)(CommandContext& ctx);

// The one positional word of a command that takes exactly one archive or file:
// "Podaj archiwum." without one, "Podaj dokladnie jedno archiwum." with more.
Result<const OsString*> one_positional(const CliOptions& options);

}  // namespace varlo

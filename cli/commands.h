// The command dispatcher of varlo-cli and its usage text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/options.h"
#include "cli/output.h"
#include "core/base/error.h"
#include "core/engine/pipeline.h"

namespace varlo {

// Printed for no command word, "help", "-h" and "--help", and after an
// unknown command word.
std::string cli_usage();

// One row of the command table: the word, its one-letter alias (or empty)
// and the handler. Adding a command is one row here and its function.
struct CommandEntry {
    std::string_view word;
    std::string_view alias;
    CommandFn run;
};
std::span<const CommandEntry> command_table();

// Selects the command by the first word and runs it on this thread; `cancel`
// is the process's flag, which the command watches.
Result<std::uint32_t> run_command(CliOptions& options, CliOutput& out,
                                  std::span<const std::string_view> hardening, CancelFlag& cancel);

Result<std::uint32_t> cmd_formats(CommandContext& ctx);

}  // namespace varlo

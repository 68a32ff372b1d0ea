// The command dispatcher of varlo-cli, its usage text and the pieces that
// several commands share.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "cli/output.h"
#include "core/base/error.h"
#include "core/engine/pipeline.h"

namespace varlo {

// Printed for no command word, "help", "-h" and "--help", and after an
// unknown command word.
std::string cli_usage();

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

// One row of the command table: the word, its one-letter alias (or empty)
// and the handler. Adding a command is one row here and its function.
struct CommandEntry {
    std::string_view word;
    std::string_view alias;
    CommandFn run;
};
std::span<const CommandEntry> command_table();

// Selects the command by the first word and runs it on this thread.
Result<std::uint32_t> run_command(CliOptions& options, CliOutput& out,
                                  std::span<const std::string_view> hardening);

// The one positional word of a command that takes exactly one archive or file:
// "Podaj archiwum." without one, "Podaj dokladnie jedno archiwum." with more.
Result<const OsString*> one_positional(const CliOptions& options);

Result<std::uint32_t> cmd_formats(CommandContext& ctx);

}  // namespace varlo

#include "cli/commands.h"

#include <array>

#include <fmt/format.h>

#include "cli/archive_cmds.h"
#include "cli/checksums.h"
#include "cli/cli_main.h"
#include "cli/info.h"
#include "cli/keys.h"
#include "cli/pack.h"
#include "cli/repair.h"
#include "cli/send.h"
#include "cli/update.h"
#include "core/formats/table.h"

namespace varlo {

namespace {

using R = Result<std::uint32_t>;

// Words are matched byte for byte: no case folding, no abbreviations.
const std::array<CommandEntry, 14> COMMANDS = {{
    {"pack", "a", cmd_pack},
    {"unpack", "x", cmd_unpack},
    {"list", "l", cmd_list},
    {"verify", "t", cmd_verify},
    {"probe", "", cmd_probe},
    {"check", "", cmd_check},
    {"formats", "", cmd_formats},
    {"passphrase", "", cmd_passphrase},
    {"send", "", cmd_send},
    {"repair", "", cmd_repair},
    {"keygen", "", cmd_keygen},
    {"hash", "", cmd_hash},
    {"info", "", [](CommandContext& c) -> R { return cmd_info(c.out, c.hardening); }},
    {"update", "", cmd_update},
}};

}  // namespace

std::span<const CommandEntry> command_table() {
    return COMMANDS;
}

Result<std::uint32_t> run_command(CliOptions& options, CliOutput& out,
                                  std::span<const std::string_view> hardening) {
    const std::string_view word = options.command;
    if (word.empty() || word == "help" || word == "-h" || word == "--help") {
        // The usage is plain text in JSON mode too.
        out.print(CLI_USAGE);
        return 0u;
    }
    for (const CommandEntry& e : COMMANDS) {
        if (word == e.word || (!e.alias.empty() && word == e.alias)) {
            CommandContext ctx{options, out, hardening, process_cancel_flag()};
            return e.run(ctx);
        }
    }
    return CoreError::invalid_input(fmt::format("Nieznane polecenie: {}\n\n{}", word, CLI_USAGE));
}

Result<const OsString*> one_positional(const CliOptions& options) {
    if (options.positional.empty()) return CoreError::invalid_input("Podaj archiwum.");
    if (options.positional.size() > 1)
        return CoreError::invalid_input("Podaj dokladnie jedno archiwum.");
    return &options.positional.front();
}

Result<std::uint32_t> cmd_formats(CommandContext& ctx) {
    // From the table of formats: what is listed is what has a reader or a
    // writer in this build.
    const std::vector<std::string_view> read = readable_format_words();
    const std::vector<std::string_view> write = writable_format_words();
    if (ctx.out.json()) {
        emit_json_line(ctx.out, {
                                    {"event", "result"},
                                    {"ok", true},
                                    {"command", "formats"},
                                    {"read", read},
                                    {"write", write},
                                });
        return 0u;
    }
    std::string text =
        fmt::format("Odczyt:  {}\nZapis:   {}\n", fmt::join(read, ", "), fmt::join(write, ", "));
    if (const std::vector<std::string_view> system = system_tar_format_words(); !system.empty())
        text += fmt::format("{} - przez systemowy bsdtar (libarchive), tylko odczyt, bez hasla.\n",
                            fmt::join(system, ", "));
    ctx.out.print(text);
    return 0u;
}

}  // namespace varlo

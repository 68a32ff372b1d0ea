#include "cli/commands.h"

#include <array>

#include <fmt/format.h>

#include "cli/archive_cmds.h"
#include "cli/cli_main.h"
#include "cli/info.h"
#include "cli/keys.h"
#include "cli/pack.h"
#include "cli/send.h"
#include "cli/update.h"

namespace varlo {

namespace {

constexpr std::array<std::string_view, 18> kReadFormats = {
    "varlo", "zip", "7z",  "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.zst", "gz",
    "bz2",   "xz",  "zst", "rar", "iso",    "cab",     "lzh",    "arj",     "cpio",
};
constexpr std::array<std::string_view, 8> kWriteFormats = {
    "varlo", "zip", "7z", "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.zst",
};

// A command that takes exactly one archive checks its word before it finds
// that the operation is not available.
Result<std::uint32_t> one_archive_not_available(const CommandContext& ctx, std::string_view name) {
    VARLO_CHECK(one_positional(ctx.options));
    return not_available(name);
}

using R = Result<std::uint32_t>;

// Words are matched byte for byte: no case folding, no abbreviations.
const std::array<CommandEntry, 14> kCommands = {{
    {"pack", "a", cmd_pack},
    {"unpack", "x", cmd_unpack},
    {"list", "l", cmd_list},
    {"verify", "t", cmd_verify},
    {"probe", "", cmd_probe},
    {"check", "", [](CommandContext& c) -> R { return one_archive_not_available(c, "check"); }},
    {"formats", "", cmd_formats},
    {"passphrase", "", cmd_passphrase},
    {"send", "", cmd_send},
    {"repair", "", [](CommandContext& c) -> R { return one_archive_not_available(c, "repair"); }},
    {"keygen", "", cmd_keygen},
    {"hash", "", [](CommandContext&) -> R { return not_available("hash"); }},
    {"info", "", [](CommandContext& c) -> R { return cmd_info(c.out, c.hardening); }},
    {"update", "", cmd_update},
}};

}  // namespace

std::span<const CommandEntry> command_table() {
    return kCommands;
}

Result<std::uint32_t> run_command(CliOptions& options, CliOutput& out,
                                  std::span<const std::string_view> hardening) {
    const std::string_view word = options.command;
    if (word.empty() || word == "help" || word == "-h" || word == "--help") {
        // The usage is plain text in JSON mode too.
        out.print(CLI_USAGE);
        return 0u;
    }
    for (const CommandEntry& e : kCommands) {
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

CoreError not_available(std::string_view command) {
    return CoreError::unsupported(
        fmt::format("polecenie {} nie jest jeszcze dostepne w tej wersji programu", command));
}

Result<std::uint32_t> cmd_formats(CommandContext& ctx) {
    if (ctx.out.json()) {
        emit_json_line(ctx.out, {
                                    {"event", "result"},
                                    {"ok", true},
                                    {"command", "formats"},
                                    {"read", kReadFormats},
                                    {"write", kWriteFormats},
                                });
        return 0u;
    }
    ctx.out.print(fmt::format(
        "Odczyt:  {}\nZapis:   {}\n"
        "RAR, ISO, CAB, LZH, ARJ, CPIO - przez systemowy tar.exe (libarchive), tylko odczyt, bez "
        "hasla.\n",
        fmt::join(kReadFormats, ", "), fmt::join(kWriteFormats, ", ")));
    return 0u;
}

}  // namespace varlo

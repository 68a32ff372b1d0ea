/*
 * Turns the command word into a call of its handler, and builds the two texts that draw on the
 * table of formats: the usage and the `formats` report. run_command answers help itself; otherwise
 * it searches COMMANDS, bundles its arguments into a CommandContext and passes the handler's
 * result back unchanged. An unknown word prints nothing here and comes back as an error that
 * carries the usage. cli_usage and cmd_formats both ask writable_format_words, so they name the
 * same formats for writing.
 */
#include "cli/commands.h"

#include <array>

#include <fmt/format.h>

#include "cli/archive_cmds.h"
#include "cli/checksums.h"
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

// The usage text around its list of the formats `pack` writes, which the
// table of formats gives.
constexpr std::string_view CLI_USAGE_HEAD =
    "Varlo - archiwizator Quillmar (bez 7-Zip; wszystkie rdzenie; AES/Twofish/Serpent i kaskady)\n"
    "\n"
    "Uzycie:\n"
    "  varlo-cli pack <pliki/foldery...> -o <archiwum> [opcje pakowania]\n"
    "  varlo-cli unpack <archiwum> [-d <folder>] [--conflict rename|overwrite|skip] "
    "[--no-bomb-check]\n"
    "  varlo-cli list <archiwum>\n"
    "  varlo-cli verify <archiwum>\n"
    "  varlo-cli probe <archiwum>\n"
    "  varlo-cli repair <archiwum> -d <folder>\n"
    "  varlo-cli send <pliki/foldery...> -o <folder> --channel mail|cloud|media [--name NAZWA]\n"
    "                 [--no-password | --generate-password | zrodlo hasla] [--case SYG] [--sender "
    "T] [--recipient T]\n"
    "  varlo-cli hash <pliki/foldery...> [--algo sha256,sha512,sha3,blake3] [--write PLIK_SUM]\n"
    "  varlo-cli check <plik sum, np. SHA256SUMS>\n"
    "  varlo-cli keygen <plik-klucz>\n"
    "  varlo-cli passphrase [--words N]\n"
    "  varlo-cli formats | info\n"
    "  varlo-cli update check|apply [--url https://.../manifest.json]\n"
    "  varlo-cli update keygen <folder>                  (wydawca: para kluczy podpisu)\n"
    "  varlo-cli update sign <manifest.json> --key PLIK  (wydawca: tworzy manifest.json.sig)\n"
    "\n"
    "Opcje pakowania:\n";
constexpr std::string_view CLI_USAGE_TAIL =
    "  --level store|fast|normal|max\n"
    "  --encrypt aes|cascade|twofish|serpent|cascade3             (z haslem; domyslnie cascade)\n"
    "  --show-names            7z: nie ukrywaj nazw plikow (domyslnie ukryte)\n"
    "  --hide-names            ZIP: ukryj nazwy w kontenerze (inne programy pokaza jeden plik)\n"
    "  --keyfile PLIK          drugi skladnik: plik-klucz (.varlo)\n"
    "  --fido                  drugi skladnik: klucz sprzetowy FIDO2 (.varlo)\n"
    "  --split ROZMIAR         podziel na czesci, np. 20MB, 700MB, 4GB\n"
    "  --sfx                   archiwum samorozpakowujace sie (.exe, tylko .varlo)\n"
    "  --delete | --wipe       po sprawdzeniu archiwum usun / nadpisz i usun zrodla\n"
    "  --overwrite             nadpisz istniejace archiwum\n"
    "\n"
    "Haslo: --password-stdin | --password-env NAZWA | --password-prompt\n"
    "Inne:  --keyfile PLIK przy otwieraniu, --threads N, --json\n";

}  // namespace

// The span views the static table, so it stays valid for the whole run.
std::span<const CommandEntry> command_table() {
    return COMMANDS;
}

std::string cli_usage() {
    std::string formats;
    // The separator goes before each word but the first, which finds `formats` still empty: two
    // words a and b give "a|b".
    for (std::string_view word : writable_format_words())
        formats += (formats.empty() ? "" : "|") + std::string(word);
    // CLI_USAGE_HEAD ends with the heading of the packing options, so this line stands first under
    // it. Both halves are passed as arguments, not as the format string, so a brace in them would
    // print as it is.
    return fmt::format("{}  --format {}   (domyslnie varlo)\n{}", CLI_USAGE_HEAD, formats,
                       CLI_USAGE_TAIL);
}

Result<std::uint32_t> run_command(CliOptions& options, CliOutput& out,
                                  std::span<const std::string_view> hardening, CancelFlag& cancel) {
    const std::string_view word = options.command;
    // Tested before the table is searched: a row with one of these words would never be reached.
    if (word.empty() || word == "help" || word == "-h" || word == "--help") {
        // The usage is plain text in JSON mode too.
        out.print(cli_usage());
        return 0u;
    }
    for (const CommandEntry& e : COMMANDS) {
        // A row with an empty alias matches by its full word only. "x" differs from the word
        // "unpack" but equals its alias, so cmd_unpack runs.
        if (word == e.word || (!e.alias.empty() && word == e.alias)) {
            // Holds references, so a handler works on the caller's own options and output.
            CommandContext ctx{options, out, hardening, cancel};
            return e.run(ctx);
        }
    }
    // error_text in cli_main recognises the usage by this exact ending, two line feeds and then
    // cli_usage(), and keeps its line feeds while escaping what stands before it. With another
    // separator, or text after the usage, the whole message would be escaped. invalid_input makes
    // the exit status 1.
    return CoreError::invalid_input(fmt::format("Nieznane polecenie: {}\n\n{}", word, cli_usage()));
}

Result<std::uint32_t> cmd_formats(CommandContext& ctx) {
    // From the table of formats: what is listed is what has a reader or a
    // writer in this build.
    const std::vector<std::string_view> read = readable_format_words();
    const std::vector<std::string_view> write = writable_format_words();
    if (ctx.out.json()) {
        // The JSON line does not mark which formats go through the system's libarchive; the text
        // below does.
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
    // Without such formats the note is left out, so no line starts with an empty list.
    if (const std::vector<std::string_view> system = system_tar_format_words(); !system.empty())
        text += fmt::format(
            "{} - przez systemowy libarchive (w osobnym procesie), tylko odczyt, bez hasla.\n",
            fmt::join(system, ", "));
    ctx.out.print(text);
    return 0u;
}

}  // namespace varlo

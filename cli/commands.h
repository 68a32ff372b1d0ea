// The command dispatcher of varlo-cli, its usage text and the pieces that
// several commands share.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "cli/options.h"
#include "cli/output.h"
#include "core/base/error.h"
#include "core/engine/pipeline.h"

namespace varlo {

// Printed for no command word, "help", "-h" and "--help", and after an
// unknown command word.
inline constexpr std::string_view CLI_USAGE =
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
    "Opcje pakowania:\n"
    "  --format varlo|zip|7z|tar|tar.gz|tar.bz2|tar.xz|tar.zst   (domyslnie varlo)\n"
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

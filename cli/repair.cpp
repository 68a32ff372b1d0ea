/*
 * Salvages one archive into the folder given with -d: it reads how the archive is protected,
 * gathers the credentials that calls for, lets repair_archive do the work and prints its report as
 * JSON or text. The protection has to be known first, because it decides whether a password source
 * is read and whether a FIDO2 backend is made. An incomplete salvage still prints its full report
 * and shows only in the "ok" field and the exit status.
 */
#include "cli/repair.h"

#include <algorithm>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "cli/archive_cmds.h"
#include "cli/password.h"
#include "core/base/util.h"
#include "core/formats/mod.h"
#include "core/services/repair.h"

namespace varlo {

namespace {

void print_repair_text(CliOutput& out, const RepairReport& r) {
    // The size beside the whole files is theirs alone: a damaged file's
    // bytes were not recovered whole.
    std::string text = fmt::format("Odzyskano w calosci: {} plikow ({})\n", r.recovered.size(),
                                   format_size(r.recovered_bytes));
    for (const auto& name : r.damaged) text += fmt::format("Odzyskano czesciowo: {}\n", escape_name(name));
    for (const auto& name : r.lost) text += fmt::format("Nie odzyskano: {}\n", escape_name(name));
    for (const auto& path : r.fragments) text += fmt::format("Fragment danych: {}\n", escape_name(path));
    // A note may quote a name from the archive (the opening error's text).
    for (const auto& note : r.notes) text += escape_name(note) + "\n";
    out.print(text);
}

}  // namespace

Result<std::uint32_t> cmd_repair(CommandContext& ctx) {
    VARLO_TRY(const OsString* word, one_positional(ctx.options));
    if (!ctx.options.dest)
        return CoreError::invalid_input("Podaj folder na odzyskane dane: -d <folder>.");
    const fs::path archive(*word);

    // A header too damaged to tell its protection counts as unprotected.
    auto info = describe_encryption(archive);
    // The key file and the FIDO2 setting are passed on even when the description failed; only the
    // password and the backend depend on it.
    Credentials credentials;
    credentials.key_file = ctx.options.keyfile;
    credentials.fido = ctx.options.fido;
    if (info) {
        const auto& factors = info->factors;
        // The backend can ask for a PIN at the console, so it is made only for an archive that
        // lists this factor.
        if (std::find(factors.begin(), factors.end(), "fido2") != factors.end())
            credentials.fido_backend = cli_fido_backend(ctx.out);
        if (info->encrypted) {
            // No second entry is asked for, because the password already exists and a typing slip
            // costs only another run. With no source named the password stays unset and
            // repair_archive is called all the same.
            VARLO_TRY(std::optional<SecretBuffer> password,
                      acquire_password(ctx.options, ctx.out, false));
            credentials.password = std::move(password);
        }
    }

    ExtractLimits limits;
    limits.threads = ctx.options.threads;
    // The assignment replaces the whole object, so the thread count set above has to be handed
    // over again.
    if (ctx.options.no_bomb_check)
        limits = ExtractLimits::unlimited(ctx.options.threads, ConflictPolicy::rename);
    ProgressPrinter printer(ctx.out);
    auto repaired = repair_archive(archive, credentials, *ctx.options.dest, printer.callback(),
                                   ctx.cancel, limits);
    if (!repaired) return with_lift_hint(std::move(repaired).error());
    // `r` refers into `repaired`, which must stay alive and unmoved until the report is printed.
    const RepairReport& r = *repaired;
    const bool complete = r.complete();
    // JSON lists the recovered files by name, while the text form gives only their number and
    // size.
    if (ctx.out.json()) {
        const nlohmann::json report = {
            {"format", r.format},       {"recovered", r.recovered}, {"damaged", r.damaged},
            {"lost", r.lost},           {"fragments", r.fragments}, {"bytes", r.bytes},
            {"notes", r.notes},
        };
        emit_json_line(ctx.out, {
                                    {"event", "result"},
                                    {"ok", complete},
                                    {"command", "repair"},
                                    {"report", report},
                                });
    } else {
        // The line break goes to standard error, so standard output holds nothing but the report.
        ctx.out.print_err("\n");
        print_repair_text(ctx.out, r);
    }
    return complete ? 0u : 4u;
}

}  // namespace varlo

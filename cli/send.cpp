/*
 * Turns the command line into one shipment: it checks the two mandatory choices, settles the
 * password, fills SendOptions and passes them with the input paths to prepare_shipment. The
 * returned report is then rendered either by send_report_json or by send_report_text. A failure at
 * any step returns before that, so a printed report means that the preparation succeeded.
 */
#include "cli/send.h"

#include <fmt/format.h>

#include "cli/password.h"
#include "core/base/util.h"
#include "core/container/passphrase.h"
#include "core/services/win.h"

namespace varlo {

namespace fs = std::filesystem;

namespace {

// Settles the password question, first rule that applies: none asked for,
// a new six-word phrase, or a source named on the command line.
Result<std::optional<SecretBuffer>> send_password(CommandContext& ctx) {
    CliOptions& o = ctx.options;
    // This wins over the other password options: with --no-password, a source that is also named
    // is left untouched and no phrase is made.
    if (o.no_password) return std::optional<SecretBuffer>();
    if (o.generate_password) {
        // The phrase goes to standard error, which keeps standard output for the report, also in
        // JSON mode. It is not part of the report, so this line is the one place where this
        // command shows it.
        VARLO_TRY(SecretBuffer phrase, generate_passphrase(6));
        // Shown at once, so the phrase is known even when preparing fails later.
        ctx.out.print_err(
            fmt::format("Wygenerowane haslo (zapisz je teraz): {}\n", phrase.view()));
        return std::optional<SecretBuffer>(std::move(phrase));
    }
    // `true` asks for a second entry at the prompt: this password is new, and a typing slip would
    // lock the shipment with a word nobody knows.
    VARLO_TRY(std::optional<SecretBuffer> given, acquire_password(o, ctx.out, true));
    // A shipment without a password has to be asked for by name, so "no source" from
    // acquire_password becomes an error here instead of passing for --no-password.
    if (!given)
        return CoreError::invalid_input(
            "Podaj zrodlo hasla (--password-stdin/-env/-prompt, --generate-password) albo "
            "--no-password.");
    return given;
}

}  // namespace

nlohmann::json send_report_json(const SendReport& r) {
    // Made as an array from the start: a default json value is null, and an empty list would then
    // be written as null instead of [].
    nlohmann::json to_send = nlohmann::json::array();
    for (const fs::path& p : r.to_send) to_send.push_back(display_path(p));
    nlohmann::json parts = nlohmann::json::array();
    for (const ShipmentFileHash& h : r.parts)
        parts.push_back({{"path", display_path(h.path)}, {"size", h.size}, {"sha256", h.sha256}});
    nlohmann::json report = {
        {"folder", display_path(r.folder)},
        {"to_send", to_send},
        {"receipt", display_path(r.receipt)},
        {"parts", parts},
        {"archive_sha256", r.archive_sha256},
        {"short_sum", r.short_sum},
        {"archive_id", r.archive_id},
        {"encryption", r.encryption},
        {"files", r.files},
        {"bytes_in", r.bytes_in},
        {"bytes_out", r.bytes_out},
        {"warnings", r.warnings},
        {"skipped", r.skipped},
    };
    // Added after the literal because the helper writes its field into an existing object.
    put_seconds_field(report, r.seconds);
    return report;
}

std::string send_report_text(const SendReport& r) {
    std::string text =
        fmt::format("Przesylka gotowa i sprawdzona: {}\n", escape_name(display_path(r.folder)));
    text += fmt::format("Do wyslania ({}):\n", SHIPMENT_TO_SEND);
    // Only the file names are listed, under the folder named above; the JSON form gives the path
    // as the report holds it.
    for (const fs::path& p : r.to_send)
        text += fmt::format("   {}\n", escape_name(display_path(p.filename())));
    text += fmt::format("Suma przesylki (SHA-256): {}\n", r.archive_sha256);
    text += fmt::format("Do podania odbiorcy:      {}\n", r.short_sum);
    text += fmt::format("Potwierdzenie (zostaje u Ciebie): {}\n", escape_name(display_path(r.receipt)));
    // What the shipment lacks is said as pack says it: one line per item left out.
    for (const std::string& s : r.skipped) text += fmt::format("Pominieto: {}\n", escape_name(s));
    for (const std::string& w : r.warnings) text += fmt::format("UWAGA: {}\n", escape_name(w));
    return text;
}

Result<std::uint32_t> cmd_send(CommandContext& ctx) {
    CliOptions& o = ctx.options;
    // Both checked before any password source is read.
    if (!o.channel)
        return CoreError::invalid_input("Podaj sposob wysylki: --channel mail|cloud|media.");
    if (!o.output) return CoreError::invalid_input("Podaj folder na wynik: -o <folder>.");

    SendOptions options;
    // An unset password gets past this line only through --no-password, since send_password
    // refuses every other way of having none.
    VARLO_TRY(options.password, send_password(ctx));
    // A name given on the command line is used as it stands; otherwise the local date is put after
    // the fixed prefix.
    options.name = o.name ? *o.name : "Przesylka_" + local_date_text();
    options.output_folder = *o.output;
    options.case_ = o.case_;
    options.sender = o.sender;
    options.recipient = o.recipient;
    options.threads = o.threads;
    options.kdf = KdfParams{262144, 3, 4};
    options.channel = *o.channel;

    const std::vector<fs::path> inputs(o.positional.begin(), o.positional.end());
    ProgressPrinter printer(ctx.out);
    auto prepared = prepare_shipment(inputs, options, printer.callback(), ctx.cancel);
    // Dropped as soon as the job has ended and before its outcome is looked at, so the password is
    // held neither on the error path nor while the report is printed.
    options.password.reset();
    if (!prepared) return std::move(prepared).error();

    // Both forms end with status 0. Skipped items and warnings do not change it, so a script has
    // to read them from the report.
    if (ctx.out.json()) {
        emit_json_line(ctx.out, {{"event", "result"},
                                 {"ok", true},
                                 {"command", "send"},
                                 {"report", send_report_json(*prepared)}});
        return 0u;
    }
    ctx.out.print_err("\n");
    ctx.out.print(send_report_text(*prepared));
    return 0u;
}

}  // namespace varlo

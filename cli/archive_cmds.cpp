#include "cli/archive_cmds.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/password.h"
#include "core/base/util.h"
#include "core/formats/own/reader.h"
#include "core/formats/table.h"
#include "core/platform/files.h"
#include "core/services/win.h"

namespace varlo {

namespace {

using Json = nlohmann::json;

// A row of the JSON listing as json_line_text writes the object of its
// keys, written straight (a listing writes a million of them): "path",
// "kind", "size", "attributes", "created", "modified", "sha256" when the row
// has one, and the own format's frame place, zeros for other formats.
std::string entry_json_text(const ListingRow& e, const FramePlace& place) {
    std::string text = fmt::format(
        R"({{"attributes":{},"created":{},"first_frame":{},"frames":{},"kind":"{}","modified":{},)"
        R"("offset":{},"path":{})",
        e.attributes, e.created, place.first_frame, place.frames, e.is_dir() ? "dir" : "file",
        e.modified, place.offset, json_line_text(Json(e.path)));
    if (e.sha256) text += R"(,"sha256":)" + json_line_text(Json(*e.sha256));
    text += fmt::format(R"(,"size":{}}})", e.size);
    return text;
}

Json report_json(const ExtractReport& r) {
    Json renamed = Json::array();
    for (const auto& [from, to] : r.renamed) renamed.push_back(Json::array({from, to}));
    Json obj = {
        {"destination", r.destination ? Json(display_path(*r.destination)) : Json(nullptr)},
        {"files", r.files},
        {"dirs", r.dirs},
        {"bytes", r.bytes},
        {"verified", r.verified},
        {"mismatched", r.mismatched},
        {"skipped", r.skipped},
        {"renamed", renamed},
        {"suspicious", r.suspicious},
        {"unsafe_paths", r.unsafe_paths},
        {"links_skipped", r.links_skipped},
        {"specials_skipped", r.specials_skipped},
        {"motw_applied", r.motw_applied},
        {"motw_failed", r.motw_failed},
        {"warnings", r.warnings},
    };
    // Said only where a run stopped before a check it would have met.
    if (r.unconfirmed > 0) obj["unconfirmed"] = r.unconfirmed;
    put_threads_field(obj, r.threads);
    put_seconds_field(obj, r.seconds);
    return obj;
}

void print_report_text(CliOutput& out, const ExtractReport& r) {
    std::string text;
    if (r.destination)
        text += fmt::format("Rozpakowano do: {}\n", escape_name(display_path(*r.destination)));
    text += fmt::format("Plikow: {}, folderow: {}, {} w {:.2f} s, watki: {}\n", r.files, r.dirs,
                        format_size(r.bytes), r.seconds, r.threads);
    if (r.mismatched.empty() && r.verified > 0) {
        text += fmt::format("Integralnosc potwierdzona dla {}.\n",
                            plural(r.verified, "pliku", "plikow", "plikow"));
    } else {
        // Files that failed their digest, or wait for one never reached,
        // show the format has digests after all.
        if (r.files > 0 && r.verified == 0 && r.mismatched.empty() && r.unconfirmed == 0)
            text +=
                "Ten format nie zawiera sum kontrolnych plikow - integralnosci nie da sie "
                "potwierdzic.\n";
        for (const auto& name : r.mismatched)
            text += fmt::format("NIEZGODNA SUMA KONTROLNA: {}\n", escape_name(name));
    }
    if (r.unconfirmed > 0)
        text += fmt::format(
            "Niepotwierdzone: {} (suma kontrolna archiwum, ktora je obejmuje, nie zostala "
            "sprawdzona).\n",
            plural(r.unconfirmed, "plik", "pliki", "plikow"));
    for (const auto& name : r.unsafe_paths)
        text += fmt::format("ZABLOKOWANO niebezpieczna sciezke: {}\n", escape_name(name));
    // links_skipped holds the special files too; they get their own lines.
    std::vector<std::string> specials = r.specials_skipped;
    for (const auto& name : r.links_skipped) {
        const auto special = std::find(specials.begin(), specials.end(), name);
        if (special != specials.end()) {
            specials.erase(special);
            continue;
        }
        text += fmt::format("Pominieto dowiazanie: {}\n", escape_name(name));
    }
    for (const auto& name : r.specials_skipped)
        text += fmt::format("Pominieto plik specjalny: {}\n", escape_name(name));
    if (r.motw_applied > 0)
        text += fmt::format("Znacznik Mark-of-the-Web przeniesiony na {}.\n",
                            plural(r.motw_applied, "plik", "pliki", "plikow"));
    for (const auto& [from, to] : r.renamed)
        text += fmt::format("Zmieniono nazwe (plik juz istnial): {} -> {}\n", escape_name(from),
                            escape_name(to));
    for (const auto& name : r.skipped) text += fmt::format("Pominieto: {}\n", escape_name(name));
    for (const auto& name : r.suspicious)
        text +=
            fmt::format("UWAGA - nazwa z ukrytymi znakami sterujacymi: {}\n", escape_name(name));
    for (const auto& w : r.warnings) text += fmt::format("UWAGA: {}\n", escape_name(w));
    out.print(text);
}

// Runs the extraction (a test without a destination) with a progress printer.
Result<ExtractReport> run_extract(CommandContext& ctx, const OpenedArchive& opened,
                                  const std::optional<fs::path>& destination,
                                  const ExtractLimits& limits) {
    ProgressPrinter printer(ctx.out);
    auto report = extract_any(opened, destination, limits, printer.callback(), ctx.cancel);
    if (report) printer.flush();
    return report;
}

}  // namespace

Result<OpenedArchive> open_cli_archive(CliOptions& options, CliOutput& out,
                                       const ListLimits& limits, bool rows, RowSink* sink) {
    VARLO_TRY(const OsString* word, one_positional(options));
    const fs::path path(*word);
    VARLO_TRY(const EncryptionInfo info, describe_encryption(path));
    Credentials credentials;
    credentials.key_file = options.keyfile;
    credentials.fido = options.fido;
    const bool needs_fido =
        std::find(info.factors.begin(), info.factors.end(), "fido2") != info.factors.end();
    if (needs_fido) credentials.fido_backend = cli_fido_backend(out);
    if (info.encrypted) {
        VARLO_TRY(std::optional<SecretBuffer> password, acquire_password(options, out, false));
        if (!password) return CoreError::password_required();
        credentials.password = std::move(password);
    }
    // The password copy is zeroed when the credentials go out of scope.
    if (!rows) return open_to_read_through(path, credentials, limits);
    if (sink) return list_any(path, credentials, limits, *sink);
    return open_any(path, credentials, limits);
}

std::uint32_t report_extract(CliOutput& out, std::string_view command,
                             const ExtractReport& report) {
    const std::uint32_t status = report.mismatched.empty() && report.unsafe_paths.empty() ? 0u : 3u;
    if (out.json()) {
        emit_json_line(out, {
                                {"event", "result"},
                                {"ok", status == 0},
                                {"command", command},
                                {"report", report_json(report)},
                            });
    } else {
        out.print_err("\n");
        print_report_text(out, report);
    }
    return status;
}

std::string encryption_text(const OpenedArchive& opened) {
    return opened.encryption();
}

Result<std::uint32_t> cmd_probe(CommandContext& ctx) {
    VARLO_TRY(const OsString* word, one_positional(ctx.options));
    VARLO_TRY(const EncryptionInfo info, describe_encryption(fs::path(*word)));
    if (ctx.out.json()) {
        Json obj = {
            {"encrypted", info.encrypted},
            {"names_hidden", info.names_hidden},
            {"encryption", info.text},
            {"factors", info.factors},
        };
        put_format_field(obj, info.format);
        emit_json_line(ctx.out,
                       {{"event", "result"}, {"ok", true}, {"command", "probe"}, {"info", obj}});
        return 0u;
    }
    // A description that speaks of the hidden names already (7z's) is not
    // told so twice.
    const bool hidden_note =
        info.names_hidden && info.text.find("ukrytymi nazwami") == std::string::npos;
    std::string text = fmt::format("Format: {}\nSzyfrowanie: {}{}\n", display_name(info.format),
                                   info.text, hidden_note ? " (nazwy plikow ukryte)" : "");
    for (const auto& factor : info.factors)
        text += fmt::format("Wymagany drugi skladnik: {}\n",
                            factor == "keyfile" ? "plik-klucz" : "klucz FIDO2");
    ctx.out.print(text);
    return 0u;
}

namespace {

// The listing limits with the command's cancel flag: opening a compressed tar
// reads it whole, and Ctrl+C must stop that too.
ListLimits cancellable(ListLimits limits, const CancelFlag& cancel) {
    limits.cancel = &cancel;
    return limits;
}

// A listing of an archive that breaks off shows what came before it, then
// fails as reading it through would.
Result<std::uint32_t> listed_whole(const OpenedArchive& opened) {
    VARLO_CHECK(listing_whole(opened));
    return 0u;
}

// Rows printed are handed to standard output in pieces of about this much.
constexpr std::size_t PRINTED_PIECE = std::size_t{64} << 10;

// The rows of `list` printed as the reader meets them: text lines, or the
// JSON result line written piece by piece in the order its keys sort in
// ("entries" before "event", "format", "ok", "total_size" and "warnings"),
// so that a listing of a million rows is never held, nor built as one text.
class PrintedRows final : public RowSink {
public:
    PrintedRows(CliOutput& out, ProgressPrinter& printer) : out_(out), printer_(printer) {}

    // Once the rows come, they show how far the listing got.
    bool begun() const { return begun_.load(); }

    Status begin(const OpenedArchive& archive) override {
        // No progress line comes after this: the last one held back is shown.
        begun_ = true;
        printer_.flush();
        // The rows start on a line of their own.
        if (printer_.printed_text()) out_.print_err("\n");
        archive_ = &archive;
        archive_format_ = archive.format();
        if (out_.json()) {
            // The line up to its first row: the keys before "entries".
            const std::string head = json_line_text(Json{{"command", "list"},
                                                         {"encryption", encryption_text(archive)},
                                                         {"entries", Json::array()}});
            pending_ = head.substr(0, head.size() - 2);  // without "]}"
            return {};
        }
        pending_ = fmt::format("Format: {}   Szyfrowanie: {}\n", display_name(archive.format()),
                               encryption_text(archive));
        for (const auto& note : archive.notes())
            pending_ += fmt::format("UWAGA: {}\n", escape_name(note));
        notes_shown_ = archive.notes().size();
        pending_ += fmt::format("{:>12}  {:<16}  {}\n", "Rozmiar", "Zmodyfikowano", "Sciezka");
        return {};
    }

    Status row(const ListingRow& e, std::size_t index) override {
        if (!e.is_dir()) ++files_;
        total_ = add_listed_size(total_, e);
        if (out_.json()) {
            if (index > 0) pending_ += ',';
            pending_ += entry_json_text(e, frame_place(*archive_, index).value_or(FramePlace{}));
        } else {
            pending_ +=
                fmt::format("{:>12}  {:<16}  {}\n", e.is_dir() ? "<folder>" : format_size(e.size),
                            filetime_text(e.modified, zone_), escape_name(e.path));
        }
        if (pending_.size() >= PRINTED_PIECE) {
            out_.print(pending_);
            pending_.clear();
        }
        return {};
    }

    // The end of the listing: `opened` when it came through (its notes and
    // whether it is whole), none when it broke off after its rows began.
    void end(const OpenedArchive* opened) {
        if (out_.json()) {
            Json tail = {
                {"entries", Json::array()},
                {"event", "result"},
                {"ok", opened && listing_whole(*opened)},
                {"total_size", total_},
                {"warnings", opened ? Json(opened->notes()) : Json::array()},
            };
            put_format_field(tail, archive_format_);
            const std::string text = json_line_text(tail);
            // After the rows: the keys after "entries".
            pending_ += ']';
            pending_ += text.substr(text.find("\"entries\":[]") + 12);
            pending_ += '\n';
        } else if (opened) {
            // Notes the walk of the rows added come after them.
            const std::vector<std::string>& notes = opened->notes();
            for (std::size_t i = notes_shown_; i < notes.size(); ++i)
                pending_ += fmt::format("UWAGA: {}\n", escape_name(notes[i]));
            pending_ += fmt::format("Razem: {}, {}\n", plural(files_, "plik", "pliki", "plikow"),
                                    format_size(total_));
        }
        out_.print(pending_);
        pending_.clear();
        out_.flush();
    }

private:
    CliOutput& out_;
    ProgressPrinter& printer_;
    std::atomic<bool> begun_{false};
    const OpenedArchive* archive_ = nullptr;
    ArchiveFormat archive_format_ = ArchiveFormat::varlo;
    // The time zone is taken once for all the rows.
    const platform::LocalZone zone_;
    std::string pending_;
    std::size_t notes_shown_ = 0;
    std::uint64_t files_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace

Result<std::uint32_t> cmd_list(CommandContext& ctx) {
    // Listing a compressed tar decodes all of it: it stops at the limits
    // that stop a test, which --no-bomb-check lifts.
    ListLimits limits = ctx.options.no_bomb_check ? ListLimits::unlimited() : ListLimits();
    // A listing that decodes the archive through shows how far it got,
    // until its rows come.
    ProgressPrinter printer(ctx.out);
    PrintedRows rows(ctx.out, printer);
    const ProgressFn progress = [&](const Progress& p) {
        if (!rows.begun()) printer.print(p);
    };
    limits.progress = &progress;
    auto listed =
        open_cli_archive(ctx.options, ctx.out, cancellable(limits, ctx.cancel), true, &rows);
    if (!listed) {
        // The rows shown are closed off before the error.
        if (rows.begun()) rows.end(nullptr);
        return with_lift_hint(std::move(listed).error());
    }
    const OpenedArchive opened = std::move(*listed);
    rows.end(&opened);
    return listed_whole(opened);
}

CoreError with_lift_hint(CoreError error) {
    if (!is_bomb_limit(error)) return error;
    return CoreError::limit(error.detail_text() + " (limity znosi --no-bomb-check)")
        .with_note(error.note());
}

namespace {

// The archive opened for reading it through, under the limits that stop
// bombs unless --no-bomb-check lifts them (with the listing's own limits).
// A format whose rows cost decoding the whole archive (a compressed tar's)
// comes without them and is decoded once: the target holds the limits as
// the data comes, and an unpack that fails on the way (damage, a limit,
// Ctrl+C) takes back what it wrote.
Result<OpenedArchive> open_to_read(CommandContext& ctx) {
    const bool checked = !ctx.options.no_bomb_check;
    auto open = open_cli_archive(
        ctx.options, ctx.out,
        cancellable(checked ? ListLimits() : ListLimits::unlimited(), ctx.cancel), false);
    if (!open) return with_lift_hint(std::move(open).error());
    return open;
}

// The entry, total and ratio limits of a run that reads an archive through,
// as the same options ask for them.
ExtractLimits reading_limits(const CliOptions& options, ConflictPolicy conflict) {
    if (options.no_bomb_check) return ExtractLimits::unlimited(options.threads, conflict);
    ExtractLimits limits;
    limits.threads = options.threads;
    limits.conflict = conflict;
    return limits;
}

}  // namespace

Result<std::uint32_t> cmd_verify(CommandContext& ctx) {
    VARLO_TRY(const OpenedArchive opened, open_to_read(ctx));
    // Nothing is written, but every byte is still read: what an archive
    // claims and what its data decodes to are held to the limits of
    // unpack, so that a bomb ends at once rather than after days.
    auto report =
        run_extract(ctx, opened, std::nullopt, reading_limits(ctx.options, ConflictPolicy::rename));
    if (!report) return with_lift_hint(std::move(report).error());
    return report_extract(ctx.out, "verify", *report);
}

Result<std::uint32_t> cmd_unpack(CommandContext& ctx) {
    VARLO_TRY(const OpenedArchive opened, open_to_read(ctx));
    fs::path destination;
    if (ctx.options.dest) {
        destination = *ctx.options.dest;
    } else {
        std::error_code ec;
        const fs::path absolute = fs::absolute(fs::path(ctx.options.positional.front()), ec);
        if (ec) return platform::io_error(ec);
        destination = absolute.has_parent_path() ? absolute.parent_path() : absolute;
    }
    const ConflictPolicy conflict = ctx.options.conflict.value_or(ConflictPolicy::rename);
    auto report = run_extract(ctx, opened, destination, reading_limits(ctx.options, conflict));
    if (!report) return with_lift_hint(std::move(report).error());
    return report_extract(ctx.out, "unpack", *report);
}

}  // namespace varlo

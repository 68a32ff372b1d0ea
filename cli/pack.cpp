/*
 * Carries out the pack command: settles the archive format, output path, password and remaining
 * options, runs pack_archive and reports the outcome. The order in cmd_pack matters, because the
 * default output path needs the format for its extension, and choose_suite needs to know whether a
 * password was obtained. The finished PackReport goes either to report_json for one JSON line or
 * to pack_report_text for people.
 */
#include "cli/pack.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "cli/password.h"
#include "core/base/util.h"
#include "core/formats/table.h"
#include "core/platform/paths.h"

namespace varlo {

namespace fs = std::filesystem;

namespace {

// The self-extracting stub beside this program (programs carry no
// extension here).
constexpr std::string_view SFX_STUB_NAME = "varlo-sfx";

// Whether encryption was asked for in any way: a suite, a key file or FIDO2.
bool encryption_wanted(const CliOptions& o) {
    // A suite of "none" does not count by itself, but a key file or FIDO2 beside it still does.
    return (o.encrypt && *o.encrypt != Suite::none) || o.keyfile || o.fido;
}

// Without a password the answer is Suite::none even if a suite was named, so cmd_pack must have
// prompted before calling this. With a password, a missing suite and Suite::none both fall back to
// the one in the format's table row.
Suite choose_suite(const CliOptions& o, bool have_password, ArchiveFormat format) {
    if (!have_password) return Suite::none;
    if (o.encrypt && *o.encrypt != Suite::none) return *o.encrypt;
    return format_row(format).abilities.suite;
}

// Times under a millisecond count as one, so 500 bytes in 0 seconds gives 500000 rather than a
// division by zero.
std::uint64_t bytes_per_second(std::uint64_t bytes, double seconds) {
    const double speed = static_cast<double>(bytes) / std::max(seconds, 0.001);
    // Written as a negation so that NaN also ends here. Converting NaN, or a value of 2^64 or
    // more, to a 64-bit integer is undefined, hence this test and the next.
    if (!(speed > 0)) return 0;
    if (speed >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(speed);
}

nlohmann::json report_json(const PackReport& r) {
    // Created as an array so that an archive without parts reports [] and not null.
    nlohmann::json parts = nlohmann::json::array();
    for (const fs::path& p : r.parts) parts.push_back(display_path(p));
    nlohmann::json report = {
        {"output", display_path(r.output)}, {"files", r.files},         {"dirs", r.dirs},
        {"bytes_in", r.bytes_in},        {"bytes_out", r.bytes_out}, {"encryption", r.encryption},
        {"skipped", r.skipped},          {"changed", r.changed},     {"parts", parts},
        {"deleted", r.deleted},          {"warnings", r.warnings},
    };
    put_format_field(report, r.format);
    put_threads_field(report, r.threads);
    put_seconds_field(report, r.seconds);
    return report;
}

}  // namespace

// Compares in lower case, trying a double extension first: "Backup.TAR.GZ" is looked up as
// "tar.gz", and "gz" alone is tried only if that is unknown. A bare "tar.gz" has no dot before
// "tar" and is looked up as "gz". A path without a file name, or a name without a dot, gives
// nothing.
std::optional<ArchiveFormat> format_from_output_name(const fs::path& output) {
    const fs::path name = output.filename();
    if (name.empty()) return std::nullopt;
    const std::string text = ascii_lower(utf8_lossy(name.native()));
    const std::size_t last = text.rfind('.');
    if (last == std::string::npos) return std::nullopt;
    const std::string ext = text.substr(last + 1);
    // With the only dot at position 0, last - 1 would wrap round and the search would find that
    // same dot again.
    if (last > 0) {
        const std::size_t before = text.rfind('.', last - 1);
        if (before != std::string::npos &&
            text.compare(before + 1, last - before - 1, "tar") == 0) {
            if (auto f = parse_format_name("tar." + ext)) return f;
        }
    }
    return parse_format_name(ext);
}

// The list must not be empty; cmd_pack checks that first. Only the first input decides the place
// and, with several inputs, the name: /data/a.txt alone gives /data/a plus the extension, while
// /data/a.txt and /data/b.txt give /data/data plus the extension. "archiwum" remains when no name
// can be drawn from the path, as for several inputs directly under the root.
fs::path default_output_path(const std::vector<OsString>& inputs, ArchiveFormat format, bool sfx) {
    const fs::path first(inputs.front());
    auto abs = absolute_path(first);
    const fs::path base = abs ? *abs : first;
    std::string name = "archiwum";
    if (inputs.size() == 1) {
        if (base.has_filename()) name = utf8_lossy(base.stem().native());
    } else if (const fs::path parent_name = base.parent_path().filename(); !parent_name.empty()) {
        name = utf8_lossy(parent_name.native());
    }
    const fs::path folder = base.has_parent_path() ? base.parent_path() : base;
    return folder / (name + "." + std::string(default_extension(format, sfx)));
}

// Paths, skipped entries and warnings pass through escape_name, because a file name may hold
// control characters that would otherwise reach the terminal.
std::string pack_report_text(const PackReport& r) {
    std::string text = fmt::format("Zapisano: {}\n", escape_name(display_path(r.output)));
    if (r.parts.size() >= 2)
        for (std::size_t i = 1; i < r.parts.size(); ++i)
            text += fmt::format("          {}\n", escape_name(display_path(r.parts[i])));
    // Output as a share of input: 200 bytes packed into 50 show 25.0%. Empty input shows 100% to
    // avoid dividing by zero.
    const double ratio = r.bytes_in == 0 ? 100.0
                                         : static_cast<double>(r.bytes_out) * 100.0 /
                                               static_cast<double>(r.bytes_in);
    text +=
        fmt::format("Format: {}, plikow: {}, folderow: {}, {} -> {} ({:.1f}%), szyfrowanie: {}\n",
                    display_name(r.format), r.files, r.dirs, format_size(r.bytes_in),
                    format_size(r.bytes_out), ratio, r.encryption);
    text += fmt::format("Czas: {:.2f} s ({}/s), watki: {}\n", r.seconds,
                        format_size(bytes_per_second(r.bytes_in, r.seconds)), r.threads);
    if (r.deleted > 0) text += fmt::format("Usunieto plikow zrodlowych: {}\n", r.deleted);
    for (const std::string& s : r.skipped) text += fmt::format("Pominieto: {}\n", escape_name(s));
    for (const std::string& c : r.changed)
        text += fmt::format("UWAGA - plik zmienil sie w trakcie pakowania: {}\n", escape_name(c));
    for (const std::string& w : r.warnings) text += fmt::format("UWAGA: {}\n", escape_name(w));
    return text;
}

Result<std::uint32_t> cmd_pack(CommandContext& ctx) {
    CliOptions& o = ctx.options;
    if (o.positional.empty())
        return CoreError::invalid_input("Podaj pliki lub foldery do spakowania.");

    // An explicit --format wins. The output name is consulted only without --sfx, and an extension
    // it does not recognise falls back to varlo.
    ArchiveFormat format = ArchiveFormat::varlo;
    if (o.format)
        format = *o.format;
    else if (o.output && !o.sfx)
        format = format_from_output_name(*o.output).value_or(ArchiveFormat::varlo);
    const fs::path output = o.output ? *o.output : default_output_path(o.positional, format, o.sfx);

    PackOptions options;
    VARLO_TRY(options.password, acquire_password(o, ctx.out, true));
    if (!options.password && encryption_wanted(o)) {
        // Asked twice like every new password: a typo here would make an
        // archive that nobody can open.
        VARLO_TRY(SecretBuffer asked, prompt_new_password(ctx.out, true));
        options.password = std::move(asked);
    }
    if (o.sfx) {
        const fs::path stub = platform::exe_dir() / SFX_STUB_NAME;
        // The overload with an error code does not throw; a stub that is missing or cannot be
        // examined simply counts as not a regular file.
        std::error_code ec;
        if (!fs::is_regular_file(stub, ec))
            return CoreError::invalid_input(fmt::format("Brak modulu SFX: {}", display_path(stub)));
        options.sfx_stub = stub;
    }
    options.key_file = o.keyfile;
    options.fido = o.fido;
    if (o.fido) options.fido_backend = cli_fido_backend(ctx.out);
    options.threads = o.threads;
    options.volume_size = o.split;
    options.block_size = DEFAULT_BLOCK_SIZE;
    options.kdf = KdfParams{262144, 3, 4};
    options.overwrite = o.overwrite;
    // Names a format hides only on request are hidden when asked for;
    // elsewhere they are hidden unless asked to be shown.
    options.hide_names =
        format_row(format).abilities.names == NameHiding::on_request ? o.hide_names : !o.show_names;
    options.delete_sources = o.delete_.value_or(DeleteSources::keep);
    options.level = o.level.value_or(Level::normal);
    // Must follow the prompt above, or an archive for which encryption was asked would get
    // Suite::none.
    options.suite = choose_suite(o, options.password.has_value(), format);
    options.format = format;

    std::vector<fs::path> inputs(o.positional.begin(), o.positional.end());
    // The callback holds a pointer to this printer, so it has to outlive the pack_archive call.
    ProgressPrinter printer(ctx.out);
    VARLO_TRY(const PackReport report,
              pack_archive(inputs, output, options, printer.callback(), ctx.cancel));
    // The password is not needed past this point, so it is dropped before any reporting.
    options.password.reset();

    if (ctx.out.json()) {
        emit_json_line(ctx.out, {{"event", "result"},
                                 {"ok", true},
                                 {"command", "pack"},
                                 {"report", report_json(report)}});
        return 0u;
    }
    // Progress lines start with a carriage return and have no line feed, so this moves the
    // terminal off the last one before the summary.
    ctx.out.print_err("\n");
    ctx.out.print(pack_report_text(report));
    // Skipped or changed files appear in the report but do not alter the exit code.
    return 0u;
}

}  // namespace varlo

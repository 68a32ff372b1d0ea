#include "core/formats/reading.h"

#include <chrono>

#include <fmt/format.h>

#include "core/container/volumes.h"

namespace varlo {

Result<ExtractReport> extract_with(const FormatReader& reader, const OpenedArchive& opened,
                                   const std::optional<fs::path>& destination,
                                   const ExtractLimits& limits, const ProgressFn& progress,
                                   const CancelFlag& cancel) {
    const auto started = std::chrono::steady_clock::now();
    ExtractLimits used = limits;
    if (!destination) used.conflict = ConflictPolicy::rename;
    ExtractTarget::Options options;
    options.archive = opened.path();
    options.destination = destination;
    options.limits = used;
    options.archive_length = opened_length(opened);
    options.declared_total = listed_files_size(opened.entries());
    options.declared_entries = opened.entries().size();
    // What the listing claims is held to the limits before a byte is
    // decoded: entries that share one stream, or sizes far beyond the
    // archive's, are refused before anything is written or read through.
    VARLO_CHECK(check_unpacked_bytes(used, options.declared_total, options.archive_length));
    options.progress = &progress;
    options.cancel = &cancel;
    VARLO_TRY(ExtractTarget target, ExtractTarget::create(std::move(options)));
    // A run that fails keeps what it wrote, and says so.
    if (Status done = reader.extract(opened, target, used, progress, cancel); !done)
        return target.with_kept_note(std::move(done).error());
    VARLO_TRY(ExtractReport report, target.finish());
    for (const std::string& note : opened.notes()) report.warnings.push_back(note);
    // More threads than processors were asked for: the run held them to the
    // processors, and says so once.
    if (const std::uint64_t used_threads = decoding_threads(limits.threads);
        limits.threads > used_threads)
        report.warnings.push_back(fmt::format(
            "liczba wątków {} przekracza liczbę procesorów ({}): dekodowano najwyżej na {}",
            limits.threads, used_threads, used_threads));
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return report;
}

}  // namespace varlo

#include "core/services/repair.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/formats/mod.h"
#include "core/formats/table.h"

namespace varlo {

namespace {

// The format whose salvage needs nothing of the file's start and whose
// extension the file's name ends in: a file whose first bytes are destroyed
// is still worth such a salvage, as its name says what it was.
std::optional<ArchiveFormat> salvaged_by_name(const fs::path& archive) {
    const std::string extension = ascii_lower(archive.extension().native());
    for (const FormatRow& row : format_rows())
        if (row.salvage && row.salvage_by_name && !row.extension.empty() &&
            extension == "." + std::string(row.extension))
            return row.format;
    return std::nullopt;
}

}  // namespace

Result<RepairReport> repair_archive(const fs::path& archive, const Credentials& credentials,
                                    const fs::path& output, const ProgressFn& progress,
                                    const CancelFlag& cancel, const ExtractLimits& limits) {
    auto detected = detect_format(archive);
    if (!detected && detected.error().kind() == ErrorKind::unsupported)
        if (const std::optional<ArchiveFormat> named = salvaged_by_name(archive)) detected = *named;
    VARLO_TRY(const ArchiveFormat format, std::move(detected));
    const FormatRow row = format_row(format);
    if (!row.salvage)
        return CoreError::unsupported(fmt::format(
            "naprawa archiwów {} - obsługiwane są .varlo i ZIP; dla innych spróbuj zwykłego "
            "rozpakowania",
            archive_label(archive, format)));
    VARLO_TRY(RepairReport report,
              row.salvage(SalvageJob{archive, credentials, output, progress, cancel, limits}));
    report.format = std::string(display_name(format));
    return report;
}

}  // namespace varlo

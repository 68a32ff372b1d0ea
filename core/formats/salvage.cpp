/*
 * Shared steps of a salvage: files that cannot be saved become capped rows in the report, and data
 * goes to an extraction target that renames on conflict. A name the target refuses ends up in
 * those same rows. finish comes after the last row, because it turns the count of dropped rows
 * into one note.
 */
#include "core/formats/salvage.h"

#include <utility>

#include <fmt/format.h>

#include "core/base/util.h"

namespace varlo {

Status check_cancel(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return CoreError::cancelled();
    return {};
}

std::string SalvageRows::shown(std::string_view name) {
    if (name.size() <= REPAIR_LOST_NAME_BYTES) return std::string(name);
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to a lead byte:
    // a three-byte character starting at offset 255 is dropped whole and 255 bytes stay.
    std::size_t keep = REPAIR_LOST_NAME_BYTES;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return std::string(name.substr(0, keep)) + "…";
}

void SalvageRows::lost(std::string_view name, std::string_view reason) {
    if (!lost_has_room()) {
        count_dropped();
        return;
    }
    report_.lost.push_back(fmt::format("{} ({})", shown(name), reason));
}

void SalvageRows::finish() {
    if (dropped_ > 0)
        report_.notes.push_back(
            fmt::format("Lista nieodzyskanych plików skrócona do {} pozycji; pominięto jeszcze {}.",
                        REPAIR_LOST_ROWS, dropped_));
}

Result<bool> begin_placed_file(ExtractTarget& target, const TargetEntry& entry, SalvageRows& rows) {
    if (normalize_entry_name(entry.name).empty()) {
        rows.lost_unsafe(entry.name);
        return false;
    }
    VARLO_CHECK(target.begin_file(entry));
    if (target.file_has_place()) return true;
    // begin_file can succeed without giving the file a place; such an entry is abandoned here, so
    // the caller must write no data for it.
    target.abandon_file();
    rows.lost_unsafe(entry.name);
    return false;
}

Result<ExtractTarget> salvage_target(const SalvageJob& job, std::uint64_t archive_length,
                                     std::uint64_t declared_total) {
    ExtractTarget::Options options;
    options.archive = job.archive;
    options.destination = job.output;
    options.limits = job.limits;
    options.limits.conflict = ConflictPolicy::rename;
    options.archive_length = archive_length;
    options.declared_total = declared_total;
    options.threads = 1;
    // Borrowed pointers: the progress and cancel objects must outlive the target.
    options.progress = &job.progress;
    options.cancel = &job.cancel;
    return ExtractTarget::create(std::move(options));
}

std::string written_path(ExtractTarget& target, const std::filesystem::path& output,
                         const std::string& name) {
    // Only the newest rename is compared, so ask before another file is renamed.
    const auto& renamed = target.report().renamed;
    if (!renamed.empty() && renamed.back().first == name) return renamed.back().second;
    auto joined = safe_join(output, name);
    return utf8_lossy(joined ? joined->native() : (output / name).native());
}

}  // namespace varlo

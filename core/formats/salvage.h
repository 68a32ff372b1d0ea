// Salvaging what can still be read from a damaged archive into a folder: the
// report, what a format's salvage (the `salvage` of its row in the table of
// formats) is given, and the parts every format's salvage shares: the
// report's capped rows and the extraction target the salvage writes to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/base/progress.h"
#include "core/base/secret.h"
#include "core/engine/pipeline.h"
#include "core/engine/sink.h"

namespace varlo {

// What a repair brought back; the command line prints it under these keys.
struct RepairReport {
    std::string format;                  // "Varlo" or "ZIP"
    std::vector<std::string> recovered;  // names of files that came back whole
    std::vector<std::string> damaged;    // names of files that came back in part
    std::vector<std::string> lost;       // names that did not come back, with the reason
    std::vector<std::string> fragments;  // paths of written files holding data of no known file
    std::uint64_t bytes = 0;             // bytes written
    std::uint64_t recovered_bytes = 0;   // of them, the bytes of the files in "recovered"
    std::vector<std::string> notes;

    // Every file came back whole: nothing damaged, lost or in fragments, and
    // no note (an unreadable file list is never a complete repair, even
    // when no fragment could be saved).
    bool complete() const {
        return damaged.empty() && lost.empty() && fragments.empty() && notes.empty();
    }
};

// The most rows "lost" holds, and the longest name a row shows (in bytes of
// the stored name): a file of nothing but local-header signatures would
// otherwise list millions of long names. What is left out is counted in a note.
inline constexpr std::size_t REPAIR_LOST_ROWS = 10000;
inline constexpr std::size_t REPAIR_LOST_NAME_BYTES = 256;

// One salvage: the damaged archive, what unlocks it, the folder the salvage
// goes to, and the limits that hold what reaches the disk as in ordinary
// extraction (ratio, entries; the conflict policy is always rename).
// Everything is borrowed for the call.
struct SalvageJob {
    const std::filesystem::path& archive;
    const Credentials& credentials;
    const std::filesystem::path& output;
    const ProgressFn& progress;
    const CancelFlag& cancel;
    const ExtractLimits& limits;
};

// cancelled once the flag is raised.
Status check_cancel(const CancelFlag& cancel);

// The report's rows: "lost" is capped in rows and in the length of the name
// each row shows, so hostile input cannot make the report huge.
class SalvageRows {
public:
    explicit SalvageRows(RepairReport& report) : report_(report) {}

    // A name as a row shows it: at most REPAIR_LOST_NAME_BYTES bytes, cut on
    // a character boundary and marked with an ellipsis.
    static std::string shown(std::string_view name);

    // False once the list is full: the caller need not build the row.
    bool lost_has_room() const { return report_.lost.size() < REPAIR_LOST_ROWS; }

    void count_dropped() { ++dropped_; }

    void lost(std::string_view name, std::string_view reason);
    void lost_unsafe(std::string_view name) { lost(name, "niebezpieczna nazwa - nie zapisano"); }

    // The note on rows left out, once at the end.
    void finish();

private:
    RepairReport& report_;
    std::uint64_t dropped_ = 0;
};

// Starts a file in the target. False (nothing to write) when the target
// refused its name: the entry is listed lost and never counted as recovered.
Result<bool> begin_placed_file(ExtractTarget& target, const TargetEntry& entry, SalvageRows& rows);

// The target a salvage writes to: the job's folder and limits, conflicts
// always renamed, one thread; `archive_length` and `declared_total` as in
// ExtractTarget::Options.
Result<ExtractTarget> salvage_target(const SalvageJob& job, std::uint64_t archive_length,
                                     std::uint64_t declared_total);

// The path a finished file was written under: the numbered name the
// conflict rule gave it, or its planned place.
std::string written_path(ExtractTarget& target, const std::filesystem::path& output,
                         const std::string& name);

}  // namespace varlo

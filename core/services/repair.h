// Salvaging what can still be read from a damaged archive into a folder: the
// own container (every file rebuilt from its frames, zeros where a frame is
// lost; nameless fragments when the file list is gone) and ZIP (every entry
// read from its local header alone, without the central directory). Both
// front ends call it and show the report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/error.h"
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

// Salvages the archive at `archive` (the own format, also split or after a
// program, or ZIP) into `output`. `limits` hold what reaches the disk as in
// ordinary extraction (ratio, entries; the conflict policy is always
// rename); ExtractLimits::unlimited lifts them. Errors: the format's
// detection, unsupported for other formats, the password and second-factor
// errors of opening, the limits, cancelled, io; a repair that salvages
// little is not an error.
Result<RepairReport> repair_archive(const std::filesystem::path& archive,
                                    const Credentials& credentials,
                                    const std::filesystem::path& output,
                                    const ProgressFn& progress, const CancelFlag& cancel,
                                    const ExtractLimits& limits = {});

}  // namespace varlo

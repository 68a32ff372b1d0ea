// Salvaging what can still be read from a damaged archive into a folder: the
// own container (every file rebuilt from its frames, zeros where a frame is
// lost; nameless fragments when the file list is gone) and ZIP (every entry
// read from its local header alone, without the central directory), each by
// the salvage its row in the table of formats carries. Both front ends call
// it and show the report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/engine/pipeline.h"
#include "core/engine/sink.h"
#include "core/formats/salvage.h"

namespace varlo {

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

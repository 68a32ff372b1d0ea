// Extraction through a reader given, without the table of formats: what
// the entry points of core/formats/mod.h run with the reader of an archive's
// row, and what a program that carries one format's reader alone (the
// self-extracting stub) runs with that reader, so that the table, and with
// it every other format's reader, stays out of it.
#pragma once

#include <filesystem>
#include <optional>

#include "core/base/error.h"
#include "core/engine/pipeline.h"
#include "core/engine/sink.h"
#include "core/formats/format.h"

namespace varlo {

namespace fs = std::filesystem;

// Extracts the opened archive below `destination` through `reader`, or tests
// it without one (nothing is written).
Result<ExtractReport> extract_with(const FormatReader& reader, const OpenedArchive& opened,
                                   const std::optional<fs::path>& destination,
                                   const ExtractLimits& limits, const ProgressFn& progress,
                                   const CancelFlag& cancel);

}  // namespace varlo

// Extraction and verification of an opened own-format container, for the
// own format's reader (reader.cpp).
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/base/error.h"
#include "core/engine/pipeline.h"
#include "core/engine/sink.h"
#include "core/formats/own/archive.h"

namespace varlo {

// Hands every file and folder of `archive` to `target`; a target without a
// destination is a test: every data frame is decoded and every file's
// SHA-256 compared, and nothing is written. Before anything is written the
// file list is held against the limits (entries, total size, ratio to the
// archive's size), and the decoded data is while it flows. One frame reader
// thread, decode workers that also hash each file's data, and the calling
// thread, which hands the files' data in order to the target's writers on
// the run's lanes and checks each file against its SHA-256. An unsafe name,
// or a link on the way to an entry, ends the run before anything is written.
Status extract_own(const Archive& archive, ExtractTarget& target, const ExtractLimits& limits,
                   const ProgressFn& progress, const CancelFlag& cancel);

// The container's length over all its parts, from its start (a program
// before it not counted): what the ratio limit is held against.
Result<std::uint64_t> own_archive_length(const std::filesystem::path& path);

}  // namespace varlo

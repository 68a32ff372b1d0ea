// Single compressed files (.gz, .bz2, .xz, .zst) as readers: one file,
// named for the archive without its suffix, decoded by the tar family's
// decompressing stream (core/formats/tar/read.h), and the rows of the
// table of formats that read them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "core/base/enums.h"
#include "core/formats/format.h"

namespace varlo {

class FormatReader;

// The compressed tar format of a compressed file whose content starts with a
// tar header, else the single-stream format itself (a file too short or
// damaged to tell is a single stream: its reading reports the damage).
std::optional<ArchiveFormat> refine_compressed(const std::filesystem::path& path);

// The reader of the single-stream rows.
std::shared_ptr<const FormatReader> single_stream_reader();

// The row of the table of formats of a single compressed file (gz, bz2,
// xz, zst), read by that reader; a bare row for any other format.
FormatRow single_stream_row(ArchiveFormat format);

}  // namespace varlo

// The tar family (tar, tar.gz, tar.bz2, tar.xz, tar.zst) and single
// compressed files (.gz, .bz2, .xz, .zst) as readers: the decompressing
// stream over every part of the archive, the tar walk through libarchive's
// tar reader, and the rows of the table of formats that use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/container.h"
#include "core/enums.h"
#include "core/error.h"

namespace varlo {

class FormatReader;

// The decompressed content of a tar-family archive or single compressed
// stream, read over all its parts: every gzip member, bzip2 stream, xz
// stream and zstd frame to the end of the file. `threads` above 1 lets xz
// decode blocks in parallel. Errors: those of opening the parts;
// unsupported "{} nie jest formatem tar" for any other format. Damaged data
// fails the stream's reads.
Result<std::unique_ptr<ByteReader>> open_tar_stream(const std::filesystem::path& path,
                                                    ArchiveFormat format, std::uint64_t threads);

// The compressed tar format of a compressed file whose content starts with a
// tar header, else the single-stream format itself (a file too short or
// damaged to tell is a single stream: its reading reports the damage).
std::optional<ArchiveFormat> refine_compressed(const std::filesystem::path& path);

// The readers of the tar-family rows and of the single-stream rows.
std::shared_ptr<const FormatReader> tar_family_reader();
std::shared_ptr<const FormatReader> single_stream_reader();

}  // namespace varlo

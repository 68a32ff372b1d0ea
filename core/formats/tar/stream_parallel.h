// Decompressed streams of the tar family and single compressed files read on
// the block pipeline's pull form (core/engine/pipeline.h): a read-ahead thread that
// decodes while the caller parses and writes, xz blocks, zstd frames and the
// tar writer's gzip members decoded side by side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/byte_reader.h"
#include "core/base/error.h"
#include "core/container/volumes.h"
#include "core/formats/tar/decoding_reader.h"

namespace varlo {

// `inner` read on a thread of its own, a few mebibytes ahead of the caller:
// the same bytes and the same error at the same place, while whatever
// decoding `inner` does overlaps with the caller's own work.
std::unique_ptr<ByteReader> read_ahead(std::unique_ptr<ByteReader> inner);

// The xz file at `path` (every part; concatenated streams and stream padding
// allowed) decoded block by block, the output in order: on up to `threads`
// workers, or in order on the calling thread for one thread (and ahead of
// the caller on a thread of its own where a block is too large to hand to a
// worker). The blocks are found from the end of the file: each stream's
// footer, index and header, checked against each other, and each block's
// header against its index record; every block's sizes and check are
// verified as it is decoded. After a failure the blocks are decoded again in
// order from the one it lies in, so the output and the error are those of
// one thread. When a read fails at a block's check, `failed_check` (which
// outlives the reader) is set to where that block's decoded bytes start.
// `watch` (which outlives the reader) gets the total the index gives, the
// threads that decode and how far the block checks passed.
// Null when the file is not laid out so: the caller decodes it as a stream,
// which reports any damage. Errors: those of opening the parts.
Result<std::unique_ptr<ByteReader>> parallel_xz_reader(const std::filesystem::path& path,
                                                       std::uint64_t threads,
                                                       FailedCheckStart* failed_check = nullptr,
                                                       StreamWatch* watch = nullptr);

// The xz file in `parts` decoded in order on the calling thread from its
// first byte, stream after stream and block after block: for a file whose
// blocks parallel_xz_reader could not find (a damaged index, footer or
// stream header among them). Each block's check is told to `watch` (which
// outlives the reader) as it passes, so that what it confirmed stays
// confirmed whatever fails after it; each stream's index and footer are
// verified as they come, and one that fails is told as what it is. When a
// read fails at a block's check, `failed_check` (which outlives the
// reader) is set to where that block's decoded bytes start.
std::unique_ptr<ByteReader> xz_streams_reader(VolumeReader parts,
                                              FailedCheckStart* failed_check = nullptr,
                                              StreamWatch* watch = nullptr);

// The zstd file at `path` (every part, frames one after another) with each
// frame that states its content size decoded whole on one of up to
// `threads` workers, the output in order; from the first frame that does
// not (a single frame written from a pipe) to the end, the frames are
// decoded in order on a read-ahead thread. With one thread, or after a
// failure from the frame it lies in, the frames are decoded in order on the
// calling thread: the output and the error are those of one thread. When a
// read fails at a frame's checksum, `failed_check` (which outlives the
// reader) is set to where that frame's decoded bytes start. `watch` (which
// outlives the reader) gets the threads that decode and how far the frame
// checks passed (its total is the caller's: zstd_content_size). Errors:
// those of opening the parts.
Result<std::unique_ptr<ByteReader>> parallel_zstd_reader(const std::filesystem::path& path,
                                                         std::uint64_t threads,
                                                         FailedCheckStart* failed_check = nullptr,
                                                         StreamWatch* watch = nullptr);

// What the zstd frames of `parts` decode to together, read from their
// headers and block headers without decoding a byte (skippable frames hold
// nothing); none when a frame does not say (one written from a pipe), or
// the frames do not end where the file does.
std::optional<std::uint64_t> zstd_content_size(VolumeReader& parts);

// How the members of a gzip file were decoded: whole on a worker, or in
// order on the reading thread.
struct GzipSplitCounts {
    std::uint64_t members_on_workers = 0;
    std::uint64_t members_in_order = 0;
};

// The gzip file that `open_parts` opens (every part; members one after
// another), when its first member starts with the tar writer's member header
// (no time, no name, system byte 0xFF): the stretches between such headers
// are decoded on up to `threads` workers, each taken only when it is one
// whole member starting where the member before it ended; the rest is
// decoded in order. Output and errors are exactly those of the one-threaded
// decoder. `open_parts` is called again when the in-order pass needs the
// file. Null when the first member has another header. `counts`, when
// given, is updated by the reading thread. `watch` (which outlives the
// reader) gets the threads that decode, how far the member checks passed
// and, with `ends_at_foreign_bytes` (GzipDecoder's), bytes after the last
// member that are no member. When a read fails at a member's CRC-32 or
// length, `failed_check` (which outlives the reader) is set to where that
// member's decoded bytes start.
Result<std::unique_ptr<ByteReader>> parallel_gzip_reader(
    std::function<Result<VolumeReader>()> open_parts, std::uint64_t threads,
    GzipSplitCounts* counts = nullptr, StreamWatch* watch = nullptr,
    bool ends_at_foreign_bytes = false, FailedCheckStart* failed_check = nullptr);

}  // namespace varlo

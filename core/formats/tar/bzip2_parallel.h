// BZip2 data decoded on several threads. A BZip2 stream is a run of blocks,
// each starting with a 48-bit magic at any bit position and carrying its own
// CRC; a block decodes on its own once it is wrapped as a one-block stream.
// The reader finds the blocks, has the block pipeline's workers decode them,
// and hands the output back in order, so a tar.bz2 written by one-threaded
// bzip2 decodes as fast as one written by a parallel tool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/base/byte_reader.h"
#include "core/base/error.h"
#include "core/container/volumes.h"
#include "core/engine/pipeline.h"
#include "core/formats/tar/decoding_reader.h"

namespace varlo {

// The decompressed content of the BZip2 data in `parts` (one stream or several
// one after another), with blocks decoded on `threads` threads (at most 64).
// Anything the fast path does not fully understand (damage, trailing bytes,
// a magic found by chance inside a block's data, a read error) hands over to
// `serial`, a one-threaded reader of the same bytes, which skips what was
// already delivered: output and errors are always those of the one-threaded
// decoder. The blocks are found on the pipeline's producer thread and decoded
// on its workers; the blocks in flight and their output stay within the
// decoding bound (DECODING_MEMORY in core/engine/pipeline.h) at any thread count,
// and a block whose output finds no room there (long runs decode to dozens
// of mebibytes a block) is decoded on the reading thread in pieces. On one
// thread every block is found and decoded on the reading thread, so its
// checks are told block by block as on several.
// `memory`: the bound of the run (tests pass less, to see blocks decoded
// on the reading thread). `watch` (which outlives the reader) gets the
// threads that decode and how far the block checks passed. When a read
// fails at a block's CRC, `failed_check` (which outlives the reader) is set
// to where that block's decoded bytes start.
std::unique_ptr<ByteReader> bzip2_parallel_reader(
    VolumeReader parts, std::uint32_t threads,
    std::function<Result<std::unique_ptr<ByteReader>>()> serial,
    std::uint64_t memory = DECODING_MEMORY, StreamWatch* watch = nullptr,
    FailedCheckStart* failed_check = nullptr);

}  // namespace varlo

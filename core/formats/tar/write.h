// Writing the tar family (tar, tar.gz, tar.bz2, tar.xz, tar.zst) on the block
// pipeline: one producer turns the inputs into a single tar stream and cuts it
// into blocks of a fixed size; each worker turns a block into one complete
// member of the format (the block itself, a gzip member, a bzip2 stream, an
// xz stream, a zstd frame). Members are independent, so written one after
// another in block order they form one valid multi-member file that every
// decompressor reads as one stream, and the bytes never depend on the number
// of workers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/engine/pack_options.h"
#include "core/engine/pipeline.h"
#include "core/formats/format.h"
#include "core/formats/write.h"
#include "core/platform/files.h"

namespace varlo {

// Block size of the slow, strong codecs (tar.bz2, tar.xz): larger blocks keep
// their ratio close to one whole stream's.
inline constexpr std::uint32_t LARGE_BLOCK_SIZE = 8388608;

// The cut size of a tar-family format: LARGE_BLOCK_SIZE for tar.bz2 and
// tar.xz, DEFAULT_BLOCK_SIZE for the others.
std::uint32_t tar_block_size(ArchiveFormat format);

// Memory one compression worker keeps for the whole run (its encoder and the
// member buffer), beside the blocks in flight: what bounds the worker count
// (an xz preset-9 encoder alone takes about 674 MiB).
std::uint64_t tar_worker_memory(ArchiveFormat format, Level level);

// Opens an item's file for reading, the way the walk reached it.
using OpenInputFn = std::function<Result<platform::FileHandle>(const InputItem&)>;

// What the producer learned while writing the stream.
struct TarStream {
    // Archive names of the files whose size changed while they were packed:
    // their entries hold exactly the recorded size (cut off, or filled with
    // zero bytes), so the stream stays valid.
    std::vector<std::string> changed;
    std::uint64_t length = 0;  // bytes of the tar stream, a multiple of 512
    std::vector<PackedItem> packed;  // one an item packed, in item order
    // Files gone since the listing, left out: their notes and listed sizes.
    std::vector<std::string> skipped;
    std::uint64_t skipped_bytes = 0;
};

// The pipeline's producer: every item in order (the cancel flag read before
// each), then the two closing zero records; the stream is cut into blocks of
// `block_size` bytes, only the last one shorter, never empty. A file gone
// since the listing is left out with a note. A failure raises the run's stop
// flag as the producer returns; a cancellation stays one.
Result<TarStream> write_tar(const std::vector<InputItem>& items, std::uint64_t block_size,
                            BlockSender& sender, const OpenInputFn& open_input);

// The pipeline's workers: each keeps one encoder of the format for the run
// and resets it for every block, so every member is what a fresh encoder
// would make. The outcome carries the block's uncompressed length.
BlockWorkerFactory compress_worker(ArchiveFormat format, Level level);

// One tar-family archive to write; everything is borrowed for the call.
struct TarJob {
    const std::vector<InputItem>& items;
    ArchiveFormat format;
    Level level;
    std::uint64_t threads;  // resolved, at least 1; fewer workers when memory is short
    std::uint64_t total;    // sum of the items' sizes, the total of every snapshot
    const OpenInputFn& open_input;
    const ProgressFn& progress;
    const CancelFlag& cancel;
};

struct TarWritten {
    std::vector<std::string> changed;
    std::uint64_t workers = 0;    // compression workers really used
    std::uint64_t raw_bytes = 0;  // bytes of the tar stream
    std::uint64_t bytes_out = 0;  // bytes handed to the output
    std::vector<PackedItem> packed;  // one an item packed, in item order
    std::vector<std::string> skipped;  // as TarStream has them
    std::uint64_t skipped_bytes = 0;
};

// Receives the archive's bytes in order.
using OutputFn = std::function<Status(std::span<const std::uint8_t>)>;

// Runs the pipeline for `job`: `out` receives the members in order on the
// calling thread, which also reports progress (capped at the total: the
// stream's headers and fill are counted too).
Result<TarWritten> write_tar_family(const TarJob& job, const OutputFn& out);

// How many workers `write_tar_family` runs for `threads` with `available`
// bytes of memory (0 = unknown): each costs three blocks and its encoder.
std::uint64_t tar_workers(ArchiveFormat format, Level level, std::uint64_t threads,
                          std::uint64_t available);

// The writer of the tar family's rows in the table of formats: no password,
// one pipeline into the driver's temporary file through an 8 MiB buffer.
std::shared_ptr<const FormatWriter> tar_family_writer();

namespace tar_detail {
// The 512-byte GNU entry header: `name` goes into the name field as it is
// (at most 100 bytes), `modified` in FILETIME ticks, the mode from the
// item's read, write and run bits (0755 for a folder, 0644 for a file where
// the file system keeps none).
std::array<std::uint8_t, 512> entry_header(std::string_view name, bool is_dir, std::uint64_t size,
                                           std::uint64_t modified,
                                           std::optional<std::uint32_t> permissions = std::nullopt);
// Length of the PAX record that holds `body_len` bytes after its length digits.
std::uint64_t pax_record_length(std::uint64_t body_len);
}  // namespace tar_detail

}  // namespace varlo

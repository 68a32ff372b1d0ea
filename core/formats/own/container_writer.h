// The own writer's run: the data frames read, compressed, sealed and written
// in order on the block pipeline, then the file-list frame and the trailer:
// the last step of the own writer (core/formats/own/writer.h), which alone
// runs write_frames.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/container/container.h"
#include "core/container/crypto.h"
#include "core/engine/pack_options.h"
#include "core/engine/pipeline.h"
#include "core/formats/own/write_sync.h"
#include "core/formats/write.h"
#include "core/platform/files.h"

namespace varlo {

// What write_container works from; everything is borrowed for the call.
struct ContainerJob {
    const Header& header;        // its check and every field final
    const PackOptions& options;  // block_size and level
    std::uint64_t threads;       // worker count, at least 1, used as given
    const std::vector<InputItem>& items;
    const CancelFlag& cancel;
    const CipherSet& ciphers;
    std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id;
    const ProgressFn& progress;
    std::uint64_t total;     // sum of the items' sizes, the total of every snapshot
    const std::filesystem::path& output;  // the final output path, for the report
    Suite suite;
    std::chrono::steady_clock::time_point start;
    std::int64_t created_unix;  // the file list's creation time
};

// Writes one complete container into `file` (open for writing at position 0):
// the header and its check, the data frames (read, compressed and encrypted in
// parallel, written in order), the file-list frame and the trailer; then
// flushes it to disk and closes it. On failure the file keeps what was
// written and the caller removes it.
Result<WrittenArchive> write_container(const ContainerJob& job, platform::FileHandle file);

// write_container with keys that may still be on their way: the job's
// header check, cipher set and archive id are read only once `gate` has
// opened; everything else is final from the start.
Result<WrittenArchive> write_frames(const ContainerJob& job, KeyGate& gate,
                                    platform::FileHandle file);

}  // namespace varlo

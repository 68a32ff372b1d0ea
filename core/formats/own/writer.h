// The own format's writer, for the table of formats: the header sealed with
// its salts, second factors and keys, then the container (header, data
// frames, file-list frame, trailer). write_container is its last step,
// callable on its own with a header whose keys are known.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/container/container.h"
#include "core/container/crypto.h"
#include "core/engine/pack_options.h"
#include "core/engine/pipeline.h"
#include "core/formats/write.h"
#include "core/platform/files.h"

namespace varlo {

// The 27 bytes that mix extra entropy into the Argon2id salt:
// SHA-256(ENTROPY_LABEL || 32 random bytes || 32 bytes of extra entropy).
// Readers never need it: the salt itself is stored in the header.
inline constexpr std::string_view ENTROPY_LABEL = "Varlo-v1-extra-entropy-salt";
static_assert(ENTROPY_LABEL.size() == 27);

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

std::shared_ptr<const FormatWriter> own_format_writer();

}  // namespace varlo

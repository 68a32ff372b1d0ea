// Packing: the options and report of a pack job, and the walk that turns the
// chosen paths into the archive's entries.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/container.h"
#include "core/crypto.h"
#include "core/enums.h"
#include "core/formats/write.h"
#include "core/pack_options.h"
#include "core/error.h"
#include "core/pipeline.h"
#include "core/platform/files.h"
#include "core/secret.h"

namespace varlo {

namespace fs = std::filesystem;

// The absolute form of a path, with "." and ".." resolved by their text and
// no trailing separator (as the system's own full-path function gives it).
Result<fs::path> absolute_path(const fs::path& p);

// Turns the chosen paths (in the user's order) into the archive's entries:
// each chosen path under its own top-level name (numbered when names clash
// without regard to case), folders walked depth first in byte order of the
// names. Links, special files, folders that cannot be listed and names that
// extraction would refuse are left out with a note; `output`, `temp_output`
// and the `leave_out` paths (with everything below them) are left out silently.
Result<std::vector<InputItem>> collect_inputs(const std::vector<fs::path>& paths,
                                              const fs::path& output, const fs::path& temp_output,
                                              std::vector<std::string>& notes,
                                              const std::vector<fs::path>& leave_out = {});

// The files below the given paths in plain depth-first order; paths that
// cannot be read are listed as they are, links and special files are dropped.
std::vector<fs::path> expand_inputs(const std::vector<fs::path>& paths);

// ---------------------------------------------------------------------------
// Writing the own container.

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
    const fs::path& output;  // the final output path, for the report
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

// Test hook: while set, every own-format archive takes these salts and this
// file-list creation time instead of fresh ones, so that two runs (other
// thread counts, another build) can be compared byte for byte.
struct FixedPackSeeds {
    std::array<std::uint8_t, ARGON2_SALT_LEN> argon2_salt{};
    std::array<std::uint8_t, HKDF_SALT_LEN> hkdf_salt{};
    std::int64_t created_unix = 0;
};
void set_pack_seeds_for_tests(std::optional<FixedPackSeeds> seeds);

// The own format's writer, for the table of formats.
std::shared_ptr<const FormatWriter> own_format_writer();

// Extension of a self-extracting job's container until the program is built,
// and of the program while it is assembled (both beside the output).
inline constexpr std::string_view SFX_CONTAINER_EXTENSION = "varlo-sfxtmp";
inline constexpr std::string_view SFX_TEMP_EXTENSION = "exe-tmp";

// Assembles a self-extracting program at `output` (which must not exist):
// the stub's bytes (a program: an "MZ" or ELF head, carrying no archive yet)
// directly followed by the container's, then checks that the program's
// embedded archive is found. The container is only read.
Status build_sfx(const fs::path& stub, const fs::path& container, const fs::path& output);

// Packs the inputs (in the user's order) into `output` with the options, in
// the format the options name, through that format's writer in the table of
// formats: option checks, input collection, the writer, the temporary file
// beside the output, the rename into place, then the steps after writing.
// A failed or cancelled job leaves no temporary file, except when only that
// last rename fails.
Result<PackReport> pack_archive(const std::vector<fs::path>& inputs, const fs::path& output,
                                const PackOptions& options, const ProgressFn& progress,
                                const CancelFlag& cancel);

}  // namespace varlo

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
#include "core/error.h"
#include "core/pipeline.h"
#include "core/platform/files.h"
#include "core/secret.h"

namespace varlo {

namespace fs = std::filesystem;

class FidoBackend;

// Raw block size that both front ends pass (4 MiB).
inline constexpr std::uint32_t DEFAULT_BLOCK_SIZE = 4194304;

// One file or folder to pack.
struct InputItem {
    fs::path source;             // where the data is read from
    std::string name;            // archive name: '/'-joined components, no leading or trailing '/'
    std::uint64_t size = 0;      // bytes when collected; 0 for folders
    std::uint64_t created = 0;   // FILETIME ticks
    std::uint64_t modified = 0;  // FILETIME ticks
    std::uint32_t attributes = 0;  // Windows file attributes
    bool is_dir = false;
    // The way from the chosen folder it was found in down to it ('/'-separated
    // file-system names); empty for a chosen path itself. Reading goes this
    // way one name at a time, so a link swapped in meanwhile is not followed.
    fs::path relative;
};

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

// Everything a front end decides for one pack job besides inputs and output.
struct PackOptions {
    std::optional<fs::path> key_file;
    std::uintptr_t parent_window = 0;  // owner of the FIDO2 prompt; 0 = foreground window
    bool fido = false;
    // Enrols the FIDO2 key when `fido` is set; the front end provides it.
    std::shared_ptr<FidoBackend> fido_backend;
    std::optional<fs::path> sfx_stub;      // present: build a self-extracting program
    std::optional<SecretBuffer> password;  // absent: no encryption
    std::uint64_t threads = 0;             // 0 = every logical processor
    std::uint64_t volume_size = 0;         // part size; 0 = one file
    std::uint32_t block_size = DEFAULT_BLOCK_SIZE;
    KdfParams kdf{262144, 3, 4};
    std::optional<std::array<std::uint8_t, 32>> extra_entropy;
    bool overwrite = false;
    bool hide_names = false;
    DeleteSources delete_sources = DeleteSources::keep;
    Level level = Level::normal;
    Suite suite = Suite::aes256;
    ArchiveFormat format = ArchiveFormat::varlo;
    // Paths inside the inputs that are never packed, with everything below
    // them (a shipment folder made inside a folder being sent).
    std::vector<fs::path> leave_out;
};

// The result of a pack job; field order and names are those of its printed form.
struct PackReport {
    fs::path output;
    ArchiveFormat format = ArchiveFormat::varlo;
    std::uint64_t files = 0;
    std::uint64_t dirs = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    std::string encryption;
    std::uint64_t threads = 0;  // worker threads actually used
    double seconds = 0;
    std::vector<std::string> skipped;
    std::vector<std::string> changed;
    std::vector<fs::path> parts;
    std::uint64_t deleted = 0;
    std::vector<std::string> warnings;
};

// Number of items that are not folders.
std::uint64_t count_input_files(const std::vector<InputItem>& items);

// invalid_input "Nie można otworzyć {}: {}" for an input that can no longer be opened.
CoreError changed_file_error(const fs::path& path, const IoError& error);

// ---------------------------------------------------------------------------
// Writing the own container.

// The 27 bytes that mix extra entropy into the Argon2id salt:
// SHA-256(ENTROPY_LABEL || 32 random bytes || 32 bytes of extra entropy).
// Readers never need it: the salt itself is stored in the header.
inline constexpr std::string_view ENTROPY_LABEL = "Varlo-v1-extra-entropy-salt";
static_assert(ENTROPY_LABEL.size() == 27);

// Extension of the archive while it is being written (beside the output).
inline constexpr std::string_view TEMP_ARCHIVE_EXTENSION = "varlo-tmp";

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
    const std::vector<std::string>& skipped;
};

// Writes one complete container into `file` (open for writing at position 0):
// the header and its check, the data frames (read, compressed and encrypted in
// parallel, written in order), the file-list frame and the trailer; then
// flushes it to disk and closes it. On failure the file keeps what was
// written and the caller removes it.
Result<PackReport> write_container(const ContainerJob& job, platform::FileHandle file);

// Packs the inputs (in the user's order) into `output` with the options: own
// format only for now. The archive is written under the "varlo-tmp" name
// beside the output, flushed and renamed into place; a failed or cancelled
// job leaves no temporary file, except when only that last rename fails.
Result<PackReport> pack_archive(const std::vector<fs::path>& inputs, const fs::path& output,
                                const PackOptions& options, const ProgressFn& progress,
                                const CancelFlag& cancel);

}  // namespace varlo

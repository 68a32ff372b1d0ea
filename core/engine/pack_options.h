// The records of one pack job: the items to pack, the options a front end
// chooses and the report a writer gives back. Apart from the pack driver so
// that whatever reads the options (second factors, the writers) does not
// depend on the driver.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/container/container.h"
#include "core/container/factors.h"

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
    // The Unix read, write and run bits (0777 at most) where the file system
    // keeps them: the tar, ZIP and 7z writers store them. None elsewhere.
    std::optional<std::uint32_t> permissions;
};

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

// The part of the options that a new archive's second factors are made from.
inline FactorRequest factor_request(const PackOptions& options) {
    return FactorRequest{options.key_file, options.fido, options.fido_backend.get(),
                         options.parent_window};
}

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

// An input file that could not be opened for packing because it is gone
// since the inputs were listed (it, or a folder on its way): every writer
// leaves it out with this note, as the listing leaves out what it cannot
// read, and packs the rest. Nothing for any other failure to open it.
std::optional<std::string> vanished_note(const InputItem& item, const CoreError& error);

// The failure to open an input for packing that is not a vanished file:
// changed_file_error for an I/O failure, else the same text with the error's.
CoreError open_input_error(const InputItem& item, const CoreError& error);

}  // namespace varlo

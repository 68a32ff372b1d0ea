// Folders and volumes: creating a folder that must be new, and the space left
// to the caller on a folder's volume.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/base/error.h"

namespace varlo::platform {

namespace fs = std::filesystem;

// Creates one folder that must not exist yet (io EEXIST when anything is
// there), in one step, so two runs can never both take the same folder.
Status create_dir_exclusive(const fs::path& dir);
// The same with rights for its owner alone (0700): a folder for copies of
// decrypted files that nobody else may list, read or plant anything in.
Status create_private_dir_exclusive(const fs::path& dir);

// Bytes free to this process on the volume of `dir`; nothing when it cannot be read.
std::optional<std::uint64_t> free_space(const fs::path& dir);

}  // namespace varlo::platform

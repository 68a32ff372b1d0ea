// Where the program lives and where per-user data goes.
#pragma once

#include <filesystem>
#include <optional>

#include "core/error.h"

namespace varlo::platform {

// The running program's own path as the system reports it (absolute, links
// resolved), or why it cannot be found.
Result<std::filesystem::path> executable_path();

// The per-user data root when no APPDATA is given: $XDG_DATA_HOME, else
// ~/.local/share; nothing when neither can be found.
std::optional<std::filesystem::path> user_data_root();

// The per-user configuration root: $XDG_CONFIG_HOME, else ~/.config; nothing
// when neither can be found.
std::optional<std::filesystem::path> user_config_root();

// The per-user cache root: $XDG_CACHE_HOME when it is an absolute path, else
// ~/.cache; nothing when neither can be found.
std::optional<std::filesystem::path> user_cache_root();

}  // namespace varlo::platform

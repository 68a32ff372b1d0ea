// Where the program lives and where per-user data goes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/base/error.h"

namespace varlo::platform {

// The running program's own path as the system reports it (absolute, links
// resolved), or why it cannot be found.
Result<std::filesystem::path> executable_path();

// The folder of the running program; "." when it cannot be found.
std::filesystem::path exe_dir();
// True when a non-folder entry "varlo.portable" lies beside the program.
bool is_portable_in(const std::filesystem::path& dir);
bool is_portable();

// The data folder chosen from its inputs: portable mode gives
// `exe_dir`/"Varlo-dane"; else $APPDATA/"Varlo" when APPDATA is set; else the
// per-user data root (XDG) joined with "Varlo"; never the program folder
// unless nothing else is known.
std::filesystem::path data_dir_from(const std::filesystem::path& exe_dir, bool portable,
                                    const std::optional<std::string>& appdata,
                                    const std::optional<std::filesystem::path>& user_data_root);
std::filesystem::path data_dir();

// The per-user data root when no APPDATA is given: $XDG_DATA_HOME, else
// ~/.local/share; nothing when neither can be found.
std::optional<std::filesystem::path> user_data_root();

// The per-user configuration root: $XDG_CONFIG_HOME, else ~/.config; nothing
// when neither can be found.
std::optional<std::filesystem::path> user_config_root();

// The per-user cache root: $XDG_CACHE_HOME when it is an absolute path, else
// ~/.cache; nothing when neither can be found.
std::optional<std::filesystem::path> user_cache_root();

// The components of a "/" path as the window's output names read them: a
// trailing "/" does not hide the last name ("/a/b/" names "b"), and "/"
// alone has no name and is its own folder.
//
// The last name; empty for "/" and for the empty path.
std::filesystem::path last_name(const std::filesystem::path& p);
// The folder holding the last name: "/" for "/a" and for "/" itself, empty
// for a lone relative name.
std::filesystem::path folder_of(const std::filesystem::path& p);

}  // namespace varlo::platform

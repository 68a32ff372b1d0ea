// Folders of this user's own under the per-user cache, standing in for the
// user's temporary folder. The shared temporary folder is not used for
// anything that is later run or copied into the program: another user could
// plant a file or a link there under a fixed name, or swap one after a check.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/base/error.h"

namespace varlo::platform {

namespace fs = std::filesystem;

// `dir` made private: created with mode 0700 when missing (its parent must
// exist), then kept only when it is a real folder (not a link) owned by this
// user that not everybody may write, and its permissions cut back to the
// owner's. Anything else is io.
Status make_private_folder(const fs::path& dir);

// The folder `name` in the per-user cache (see user_cache_root), made private
// as above; with `fresh`, anything at its path is removed first. The cache
// root itself (which may be a link the user made) must be a folder owned by
// this user that not everybody may write; a missing one is created 0700.
Result<fs::path> private_cache_folder(std::string_view name, bool fresh);

}  // namespace varlo::platform

// Writing a file whole: replaced in one step, or made new and never
// through anything already at its path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "core/base/error.h"
#include "core/platform/files.h"
#include "core/platform/modes.h"

namespace varlo::platform {

// Writes a file whole or not at all: parents created, a "tmp" sibling
// written and flushed, renamed onto the target, the folder flushed. The file
// is the user's alone unless `rights` gives its rights exactly. An io error
// names the target (a parent that cannot be made names that parent).
Status write_atomic(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                    std::optional<FileRights> rights = std::nullopt);
inline Status write_atomic(const std::filesystem::path& path, std::string_view bytes,
                           std::optional<FileRights> rights = std::nullopt) {
    return write_atomic(path, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                        rights);
}

// Writes a new file that must not exist yet (never through a link; anything
// at the path, a dangling link included, is kept and gives io EEXIST), with
// `access`, flushed. A failed write removes the half-written file: a key cut
// short would look like a valid one. An io error names the path.
Status write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                      FileAccess access);

}  // namespace varlo::platform

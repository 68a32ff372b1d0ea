// The download-origin mark of a file (the Mark-of-the-Web). Windows keeps it
// in the "Zone.Identifier" stream; here it is what browsers set on downloads,
// the extended attributes user.xdg.origin.url and user.xdg.referrer.url. The
// mark travels as one opaque value: the attributes present, serialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/platform/files.h"

namespace varlo::platform {

// The file's mark when it holds 1 to `max_bytes` bytes; nothing when it is
// absent, unreadable or larger (reading stops after max_bytes + 1 bytes).
std::optional<std::vector<std::uint8_t>> read_mark(const std::filesystem::path& file,
                                                   std::size_t max_bytes);

// Gives the file exactly the mark `value` (as read_mark returned it),
// replacing any mark it had. A symbolic link is not followed.
Status write_mark(const std::filesystem::path& file, std::span<const std::uint8_t> value);
// The same for an open file.
Status write_mark(const FileHandle& file, std::span<const std::uint8_t> value);

}  // namespace varlo::platform

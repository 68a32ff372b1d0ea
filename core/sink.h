// Name safety shared by every extraction: joining an archive name under a
// folder or refusing it, spotting hidden direction and zero-width marks,
// numbered names for conflicts, and carrying a downloaded archive's
// Mark-of-the-Web over to what is extracted from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace varlo {

namespace fs = std::filesystem;

// The longest archive name accepted, in bytes of UTF-8.
inline constexpr std::size_t MAX_NAME_BYTES = 32000;
// The largest Mark-of-the-Web carried over, in bytes.
inline constexpr std::size_t MAX_MARK_BYTES = 65536;

// `base` followed by the '/'-separated parts of `name`, or unsafe_path with the
// whole name. The same names are refused on every system (reserved device
// names, trailing dots and spaces, ...), so an archive extracts alike
// everywhere. Reads no file system; the base is used as given.
Result<fs::path> safe_join(const fs::path& base, std::string_view name);

// Whether the name holds an invisible direction or zero-width mark.
bool has_hidden_controls(std::string_view name);

// The same folder with the final name turned into "stem (n).ext".
fs::path numbered_name(const fs::path& path, std::uint32_t n);

// The file's Mark-of-the-Web when it holds 1 to 65536 bytes; otherwise, and
// on any error, nothing.
std::optional<std::vector<std::uint8_t>> read_zone_identifier(const fs::path& path);

// Gives an extracted file the mark read_zone_identifier returned, replacing its own.
Status write_zone_identifier(const fs::path& path, std::span<const std::uint8_t> mark);

}  // namespace varlo

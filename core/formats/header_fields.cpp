#include "core/formats/header_fields.h"

#include "core/base/util.h"
#include "core/engine/sink.h"
#include "core/formats/zipf.h"

namespace varlo::facts {

std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
    return zipf::crc32_update(0, bytes);
}

// A DOS date in the high half and time in the low half.
std::uint64_t dos_modified(std::uint32_t stamp) {
    return zipf::filetime_from_dos(static_cast<std::uint16_t>(stamp >> 16),
                                   static_cast<std::uint16_t>(stamp & 0xFFFF));
}

std::string name_from(std::string_view bytes) {
    return normalize_entry_name(utf8_lossy(bytes));
}

// Moves `pos` past an entry's data of `size` bytes from `start`; false (the
// file cut short, which ends the walk) when the data runs past its end.
bool past_data(const Bytes& in, HeaderFacts& facts, std::uint64_t start, std::uint64_t size,
               std::uint64_t& pos) {
    if (start > in.length() || size > in.length() - start) {
        facts.truncated = true;
        return false;
    }
    pos = start + size;
    return true;
}

// A file header's mode bits as a Unix host keeps them.
Kind kind_of_mode(std::uint32_t mode) {
    switch (mode & 0170000) {
        case 0040000: return Kind::dir;
        case 0120000: return Kind::link;
        case 0010000:
        case 0020000:
        case 0060000:
        case 0140000: return Kind::special;
        // A regular file, and a mode without a file type: carried as a file.
        default: return Kind::file;
    }
}

}  // namespace varlo::facts

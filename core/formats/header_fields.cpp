#include "core/formats/header_fields.h"

#include "core/base/util.h"
#include "core/engine/sink.h"

namespace varlo::facts {

std::string name_from(std::string_view bytes, bool backslash_parts) {
    const std::string text = nfc_text(utf8_lossy(bytes));
    return normalize_entry_name(backslash_parts ? backslashes_to_slashes(text) : text);
}

std::string written_name(std::string_view bytes, bool backslash_parts) {
    const std::string text = utf8_lossy(bytes);
    return normalize_entry_name(backslash_parts ? backslashes_to_slashes(text) : text);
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

#include "core/formats/system/headers/fields.h"

#include "core/base/util.h"
#include "core/engine/sink.h"

namespace varlo::facts {

std::string name_from(std::string_view bytes, bool backslash_parts) {
    const std::string text = nfc_text(utf8_lossy(bytes));
    return normalize_entry_name(backslash_parts ? backslashes_to_slashes(text) : text);
}

std::string HeaderFacts::spelled_path(std::size_t index) const {
    if (folders.empty()) return entries[index].name;
    // From the entry up to the root, then joined from the root down.
    std::vector<std::size_t> chain{index};
    for (std::uint32_t up = folders[index]; up != NO_FOLDER; up = folders[up]) chain.push_back(up);
    std::size_t size = 0;
    for (const std::size_t at : chain) size += entries[at].name.size() + 1;
    std::string path;
    path.reserve(size);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (it != chain.rbegin()) path += '/';
        path += entries[*it].name;
    }
    return path;
}

std::string HeaderFacts::path_of(std::size_t index) const {
    if (folders.empty()) return entries[index].name;
    return name_from(spelled_path(index), false);
}

std::string_view HeaderFacts::path_of(std::size_t index, std::string& scratch) const {
    if (folders.empty()) return entries[index].name;
    scratch = path_of(index);
    return scratch;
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

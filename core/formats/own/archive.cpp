/*
 * Turns the container's file list into JSON and back, and checks with one running count that the
 * files' frames follow one another from 0 without gap or overlap. Parsing does not make that
 * check; check_manifest needs the parsed list, the list frame's index and the block size. No state
 * is kept between calls.
 */
#include "core/formats/own/archive.h"

#include <algorithm>
#include <limits>

namespace varlo::archive {

Result<Manifest> parse_manifest(std::string_view json) {
    return json::read<Manifest>(json);
}

std::string manifest_to_json(const Manifest& manifest) {
    return json::write(manifest);
}

CoreError manifest_json_error(const CoreError& reader_error) {
    return CoreError::corrupted("spis plikow: " + reader_error.detail_text());
}

Status check_manifest(const Manifest& manifest, std::uint64_t list_frame_index,
                      std::uint32_t block_size) {
    if (manifest.format != "varlo" || manifest.data_frames != list_frame_index)
        return CoreError::tampered("spis plikow nie pasuje do archiwum");
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t next = 0;
    for (const Entry& e : manifest.entries) {
        if (e.is_dir()) continue;
        // Capped, not wrapped: with 65536-byte blocks, 3 frames hold at most 196608 bytes. A zero
        // block size gives 0, so only empty files pass.
        const std::uint64_t capacity =
            block_size != 0 && e.frames > MAX / block_size ? MAX : e.frames * block_size;
        // The last condition keeps the addition to `next` from wrapping.
        const bool consistent = e.first_frame == next && e.size <= capacity &&
                                (e.size == 0 || e.frames > 0) && e.sha256.has_value() &&
                                e.frames <= MAX - next;
        if (!consistent) return CoreError::tampered("niespojny wpis w spisie: " + e.path);
        next += e.frames;
    }
    // Files of 2 and 3 frames start at 0 and 2, so the list frame must be number 5.
    if (next != list_frame_index)
        return CoreError::tampered("liczba ramek nie zgadza sie ze spisem");
    return {};
}

}  // namespace varlo::archive

namespace varlo {

std::uint64_t listed_files_size(const std::vector<archive::Entry>& entries) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const archive::Entry& e : entries)
        if (!e.is_dir()) total = e.size > MAX - total ? MAX : total + e.size;
    return total;
}

}  // namespace varlo

// The own format's reader, for the table of formats: what protects a
// container (from its header alone), opening it (header, keys, trailer and
// file list, held against the limits), extraction into the one target, and
// one file read alone. Archive::open (core/formats/own/archive.h) is defined here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace varlo {

class FormatReader;
class OpenedArchive;

std::shared_ptr<const FormatReader> own_format_reader();

// Where the data of one file of an own-format container lies: its first
// frame's index, its frame count, and the first frame's offset from the
// container's start (0 for a file without frames, and for a folder).
struct FramePlace {
    std::uint64_t first_frame = 0;
    std::uint64_t frames = 0;
    std::uint64_t offset = 0;
};

// The place of row `index` of an opened archive's listing; none for an
// archive of another format, or an index past its listing.
std::optional<FramePlace> frame_place(const OpenedArchive& opened, std::size_t index);

}  // namespace varlo

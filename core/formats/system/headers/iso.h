// Our own walk of an ISO 9660 image's directory tree, read from its primary
// volume descriptor: every entry named as libarchive names entries (by their
// Rock Ridge names where the volume has them, else by their Joliet names,
// else by their plain names without the version), with its kind, size,
// time and where its data lies; and what an image cut short has lost (its
// descriptor states the volume's size; libarchive reads a shorter image as far
// as it goes and says nothing of what lay beyond: a directory it cannot
// read is simply empty).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/container/volumes.h"
#include "core/formats/system/headers/facts.h"
#include "core/formats/tar/read.h"

namespace varlo::iso {

// The bytes before the volume descriptors (the system area), which no
// reader of the volume looks at.
inline constexpr std::uint64_t SYSTEM_AREA = 16 * 2048;
// The signature every volume descriptor carries after its type byte.
inline constexpr std::array<std::uint8_t, 5> DESCRIPTOR_MAGIC = {'C', 'D', '0', '0', '1'};

struct Shortfall {
    // The bytes the volume takes; nothing when even its descriptor is cut.
    std::optional<std::uint64_t> volume;
    // The entry whose data (or whose directory's records) begins first past
    // the end; nothing when no entry can be read to tell.
    std::optional<std::string> entry;
};

// Nothing when every directory and every entry's data of the volume lies
// within the `length` bytes of `source` (the volume's trailing padding may
// be missing), or when no volume descriptor is found at all. Every
// directory is read at most once, and only where the file has it. Errors:
// only those of reading.
Result<std::optional<Shortfall>> find_shortfall(ByteSource& source, std::uint64_t length);

// An image shorter than the volume its descriptor states reads as fine as
// far as it goes (libarchive says nothing of what lay beyond): where it
// lost a directory or an entry's data, it is refused instead, naming what
// it lost. Only its trailing padding may be missing. Errors: those of
// reading, and `corrupted` for what was lost.
Status whole_volume(ByteSource& source, std::uint64_t length);

// For an image in which read_facts found no primary volume descriptor:
// `corrupted`, saying so, where its first bytes (`head`) hold volume
// descriptors all the same (rather than its being taken for no image at
// all); nothing otherwise.
Status primary_found(std::span<const std::uint8_t> head);

// The facts of the volume: every entry of its tree, directories first as
// they are met, at most `max_entries` of them; nothing when the file holds
// no primary volume descriptor. Relocated directories stand where Rock
// Ridge places them, and a file in several sections is one entry. Every
// directory is read at most once; time and memory grow with the records
// the file really holds. Errors: those of reading, and `corrupted` for a
// zisofs file whose block pointers cannot mean its data (going back, past
// its extent, or a block whose stream ends short of the next pointer),
// which would hold libarchive's reader turning forever.
Result<std::optional<facts::HeaderFacts>> read_facts(ByteSource& source, std::uint64_t length,
                                                     std::uint64_t max_entries);

// What the system reader's stream of an image's entries is taken for: a
// file's names share one copy of its data, files keep their Unix modes
// where the image has Rock Ridge, and 0400 is what libarchive gives every
// file of an image without them.
StreamRules stream_rules();

// Whether the image whose facts these are can be read as our walk has it,
// from the plain extents of its records, where the system reader's one
// reader would not take it at all: only a volume walked whole.
bool readable_as_walked(const facts::HeaderFacts& facts);

// A zisofs file (named `name` in the archive labelled `label`) whose block
// pointers give zeros in place of data the image holds for it
// (facts::Entry::skips_data).
CoreError skipped_data_error(std::string_view label, std::string_view name);

}  // namespace varlo::iso

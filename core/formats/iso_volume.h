// What an ISO 9660 image cut short has lost. Its primary volume descriptor
// states the volume's size; bsdtar reads a shorter image as far as it goes
// and says nothing of what lay beyond (a directory it cannot read is simply
// empty). Our own look at the directories finds the first entry whose data
// lies past the file's end, named as bsdtar names entries: by their Rock
// Ridge names where the volume has them, else by their Joliet names, else
// by their plain names without the version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/error.h"
#include "core/container/volumes.h"

namespace varlo::iso {

struct Shortfall {
    // The bytes the volume takes; nothing when even its descriptor is cut.
    std::optional<std::uint64_t> volume;
    // The entry whose data (or whose directory's records) begins first past
    // the end; nothing when no entry can be read to tell.
    std::optional<std::string> entry;
};

// Nothing when the `length` bytes of `source` hold the whole volume (or no
// volume descriptor is found at all). Every directory is read at most once,
// and only where the file has it. Errors: only those of reading.
Result<std::optional<Shortfall>> find_shortfall(ByteSource& source, std::uint64_t length);

}  // namespace varlo::iso

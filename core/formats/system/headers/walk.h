// The walk of an archive's headers that its first bytes call for: RAR 4,
// RAR 5, CAB, LZH or cpio, each read by its own walk into the facts
// (core/formats/system/headers/facts.h), or else the directory tree of an ISO 9660
// image (core/formats/system/headers/iso.h).
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/error.h"
#include "core/container/volumes.h"
#include "core/formats/system/headers/facts.h"

namespace varlo::facts {

// The facts of the archive in `source` when it starts as RAR 4, RAR 5, CAB,
// LZH or cpio does, else when it holds an ISO 9660 volume; nothing for any
// other content. At most `max_entries`
// entries are walked. Errors: only those of reading `source`.
Result<std::optional<HeaderFacts>> read_header_facts(ByteSource& source, std::uint64_t length,
                                                     std::uint64_t max_entries);

}  // namespace varlo::facts

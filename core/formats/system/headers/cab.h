// Our own walk of a cabinet's headers: the cabinet's header, its folders,
// its files and each folder's data blocks, which tell where the files' data
// lies and whether checksums cover it.
#pragma once

#include <cstdint>

#include "core/base/error.h"
#include "core/formats/system/headers/bytes.h"
#include "core/formats/system/headers/facts.h"

namespace varlo::facts {

// The headers of the cabinet in `in`, at most `max_entries` entries.
// Errors: only those of reading.
Status walk_cab(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries);

}  // namespace varlo::facts

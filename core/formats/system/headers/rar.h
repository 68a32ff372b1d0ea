// Our own walk of RAR 4 and RAR 5 headers: the blocks of RAR 4 (each with
// its CRC-16 and a size that says where the next lies) and the headers of
// RAR 5 (each with its CRC-32 and numbers of variable length), up to the end
// block or header. What each file header tells goes into the facts.
#pragma once

#include <cstdint>

#include "core/base/error.h"
#include "core/formats/system/headers/bytes.h"
#include "core/formats/system/headers/facts.h"

namespace varlo::facts {

// The blocks of the RAR 4 archive in `in`, at most `max_entries` entries.
// Errors: only those of reading.
Status walk_rar4(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries);

// The headers of the RAR 5 archive in `in`, at most `max_entries` entries.
// Errors: only those of reading.
Status walk_rar5(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries);

}  // namespace varlo::facts

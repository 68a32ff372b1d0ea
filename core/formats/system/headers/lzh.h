// Our own walk of LZH headers, of every level (0 to 3) with their extended
// headers, up to the end mark; and the CRC-16 that checks an entry's data.
#pragma once

#include <cstdint>
#include <span>

#include "core/base/error.h"
#include "core/formats/system/headers/bytes.h"
#include "core/formats/system/headers/facts.h"

namespace varlo::facts {

// The headers of the LZH archive in `in`, at most `max_entries` entries.
// Errors: only those of reading.
Status walk_lzh(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries);

// CRC-16 as LZH keeps it (ARC: polynomial 0x8005 reflected, starting at 0).
std::uint16_t crc16_update(std::uint16_t crc, std::span<const std::uint8_t> data);

}  // namespace varlo::facts

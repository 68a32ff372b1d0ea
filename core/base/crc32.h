// CRC-32 (ISO-HDLC: reflected polynomial 0xEDB88320, as ZIP, gzip, 7z, RAR
// and ARJ use it), the one implementation every format checks and writes.
#pragma once

#include <cstdint>
#include <span>

namespace varlo {

// The CRC continued over `data`; 0 starts a new one.
std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data);
// The CRC-32 of A followed by B from the CRCs of A and B and B's length, so
// blocks checked apart (on any thread) give the whole file's CRC.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b);

}  // namespace varlo

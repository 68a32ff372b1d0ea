#include "core/base/crc32.h"

#include <libdeflate.h>
#include <zlib.h>

namespace varlo {

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
    // libdeflate's, for its speed (the carry-less multiply path where the
    // processor has one). It reads a null pointer as "start anew": an empty
    // span, whose pointer may be null, must leave the running value alone.
    if (data.empty()) return crc;
    return static_cast<std::uint32_t>(libdeflate_crc32(crc, data.data(), data.size()));
}

// zlib's, the one at hand that joins CRCs.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t len_b) {
    return static_cast<std::uint32_t>(
        ::crc32_combine64(crc_a, crc_b, static_cast<z_off64_t>(len_b)));
}

}  // namespace varlo

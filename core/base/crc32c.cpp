/*
 * Computes CRC-32C over a byte span, with either lookup tables or the processor's CRC instruction.
 * crc32c_update picks the path once per process and passes the running state through it, so data
 * may be fed in pieces of any length; crc32c wraps that in the initial value and the final
 * complement. The update functions take and return the raw, uncomplemented state.
 */
#include "core/base/crc32c.h"

#include <array>
#include <cstring>

#include "core/base/util.h"

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace varlo {

namespace {

// Slicing-by-8 tables: table[k][b] is the CRC of byte b followed by k zero bytes.
struct Tables {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    Tables() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // The subtraction gives all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied without a branch. For i = 0x80 seven shifts leave 1, and the
            // eighth gives 0x82F63B78.
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
            t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};
const Tables& tables() {
    static const Tables tab;
    return tab;
}

}  // namespace

std::uint32_t crc32c_update_table(std::uint32_t crc, std::span<const std::uint8_t> data) {
    const auto& t = tables().t;
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n >= 8) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        // Little-endian host assumed for the word loads, as on every target we build.
        lo ^= crc;
        // The block's first byte has seven more after it and so uses t[7]; the last has none and
        // uses t[0].
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_update_hw(
    std::uint32_t crc, std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    std::uint64_t c = crc;
    while (n >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        c = _mm_crc32_u64(c, v);
        p += 8;
        n -= 8;
    }
    // The instruction leaves the upper half zero, so narrowing loses nothing.
    auto c32 = static_cast<std::uint32_t>(c);
    while (n--) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}
bool crc32c_hw_available() { return cpu_info().sse42; }
#else
std::uint32_t crc32c_update_hw(std::uint32_t crc, std::span<const std::uint8_t> data) {
    return crc32c_update_table(crc, data);
}
bool crc32c_hw_available() { return false; }
#endif

std::uint32_t crc32c_update(std::uint32_t state, std::span<const std::uint8_t> data) {
    static const bool hw = crc32c_hw_available();
    return hw ? crc32c_update_hw(state, data) : crc32c_update_table(state, data);
}

std::uint32_t crc32c(std::span<const std::uint8_t> data) {
    return crc32c_final(crc32c_update(crc32c_init(), data));
}

}  // namespace varlo

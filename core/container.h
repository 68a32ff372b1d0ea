// Byte layouts of the own container: frame header and trailer (the header
// with its extensions joins them here).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace varlo {

// Argon2id parameters as the header stores them.
struct KdfParams {
    std::uint32_t m_cost_kib = 0;
    std::uint32_t t_cost = 0;
    std::uint32_t parallelism = 0;
    bool operator==(const KdfParams&) const = default;
};

enum class FrameKind : std::uint8_t { data = 1, file_list = 2 };

// Flags bit 0: the decrypted payload is the raw block, not zstd data.
inline constexpr std::uint8_t FRAME_STORED = 0x01;

// The 24-byte header in front of every frame payload (little-endian).
struct FrameHeader {
    static constexpr std::size_t SIZE = 24;

    std::uint8_t kind = 0;  // FrameKind as stored; readers check it
    std::uint8_t flags = 0;
    std::uint64_t index = 0;
    std::uint32_t raw_len = 0;
    std::uint32_t payload_len = 0;
    std::uint32_t crc = 0;

    // Bytes 0..19 with the reserved field as zero: the part the CRC and the
    // associated data cover.
    std::array<std::uint8_t, 20> prefix() const;
    // CRC-32C of prefix() followed by the payload.
    std::uint32_t checksum(std::span<const std::uint8_t> payload) const;
    // The 24 bytes as stored (reserved written as zero).
    std::array<std::uint8_t, SIZE> to_bytes() const;
    // Reads the fields of 24 stored bytes (the reserved bytes are not kept).
    static FrameHeader parse(std::span<const std::uint8_t, SIZE> bytes);
};

// Little-endian helpers for the fixed layouts.
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace varlo

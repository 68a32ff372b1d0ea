/*
 * Turns a frame header into its 24 stored bytes and back. checksum() covers the other fields
 * through prefix(), so they must be final before crc is set; to_bytes() copies crc as it stands
 * and computes nothing.
 */
#include "core/container.h"

#include "core/crc32c.h"

namespace varlo {

std::array<std::uint8_t, 20> FrameHeader::prefix() const {
    // Zero-filled, so bytes 2 and 3, which no field uses, are stored as zero.
    std::array<std::uint8_t, 20> b{};
    b[0] = kind;
    b[1] = flags;
    put_u64(&b[4], index);
    put_u32(&b[12], raw_len);
    put_u32(&b[16], payload_len);
    return b;
}

std::uint32_t FrameHeader::checksum(std::span<const std::uint8_t> payload) const {
    const auto p = prefix();
    return crc32c_final(crc32c_update(crc32c_update(crc32c_init(), p), payload));
}

std::array<std::uint8_t, FrameHeader::SIZE> FrameHeader::to_bytes() const {
    std::array<std::uint8_t, SIZE> b{};
    const auto p = prefix();
    std::copy(p.begin(), p.end(), b.begin());
    put_u32(&b[20], crc);
    return b;
}

FrameHeader FrameHeader::parse(std::span<const std::uint8_t, SIZE> b) {
    FrameHeader h;
    h.kind = b[0];
    h.flags = b[1];
    h.index = get_u64(&b[4]);
    h.raw_len = get_u32(&b[12]);
    h.payload_len = get_u32(&b[16]);
    h.crc = get_u32(&b[20]);
    return h;
}

}  // namespace varlo

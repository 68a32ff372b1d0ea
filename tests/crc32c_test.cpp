/*
 * Pins CRC-32C to its check value, compares the table and hardware paths over many lengths and
 * start offsets, and shows that split input matches the one-shot call. A state runs from
 * crc32c_init through the updates to crc32c_final, and it is the finished value that equals
 * crc32c. The last test ties the frame header's checksum to the same function.
 */
#include "core/base/crc32c.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "core/container/container.h"
#include "core/formats/own/frame_codec.h"

namespace varlo {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc32cTest, CheckValueOnBothPaths) {
    EXPECT_EQ(crc32c(bytes("123456789")), 0xE3069283u);
    EXPECT_EQ(crc32c_final(crc32c_update_table(crc32c_init(), bytes("123456789"))), 0xE3069283u);
    if (crc32c_hw_available()) {
        EXPECT_EQ(crc32c_final(crc32c_update_hw(crc32c_init(), bytes("123456789"))), 0xE3069283u);
    }
    EXPECT_EQ(crc32c(bytes("")), 0u);
}

TEST(Crc32cTest, PathsAgreeOnEveryLengthAndAlignment) {
    if (!crc32c_hw_available()) GTEST_SKIP() << "no SSE4.2 on this processor";
    std::vector<std::uint8_t> buf(64 + 16);
    // The product is cut to a byte: 7 gives 259 + 11 = 270, stored as 14. As 37 is odd, all 80
    // bytes differ.
    for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t align = 0; align < 16; ++align)
        for (std::size_t len = 0; len <= 64; ++len) {
            // The largest offset, 15, with length 64 ends exactly at the buffer's 80 bytes.
            std::span<const std::uint8_t> s(buf.data() + align, len);
            ASSERT_EQ(crc32c_update_table(0xFFFFFFFFu, s), crc32c_update_hw(0xFFFFFFFFu, s))
                << "align " << align << " len " << len;
        }
}

TEST(Crc32cTest, StreamingEqualsOneShot) {
    std::vector<std::uint8_t> buf(1000);
    std::iota(buf.begin(), buf.end(), 0);
    std::uint32_t s = crc32c_init();
    s = crc32c_update(s, std::span(buf).first(333));
    s = crc32c_update(s, std::span(buf).subspan(333));
    EXPECT_EQ(crc32c_final(s), crc32c(buf));
}

TEST(FrameHeaderTest, RoundTripAndReservedBytesIgnored) {
    FrameHeader h;
    h.kind = 1;
    h.flags = FRAME_STORED;
    // Eight distinct bytes, so a field read back shifted or in another byte order would not
    // compare equal.
    h.index = 0x0102030405060708ull;
    h.raw_len = 4194304;
    h.payload_len = 4194320;
    const std::uint8_t payload[] = {1, 2, 3};
    h.crc = h.checksum(payload);
    auto b = h.to_bytes();
    EXPECT_EQ(b[2], 0);
    EXPECT_EQ(b[3], 0);
    b[2] = 0xAA;  // reserved: not kept, not in the checksum
    FrameHeader p = FrameHeader::parse(b);
    EXPECT_EQ(p.index, h.index);
    EXPECT_EQ(p.raw_len, h.raw_len);
    EXPECT_EQ(p.payload_len, h.payload_len);
    EXPECT_EQ(p.checksum(payload), h.crc);
    // An empty payload's checksum is the CRC of the 20 header bytes alone.
    const auto prefix = h.prefix();
    EXPECT_EQ(h.checksum({}), crc32c(prefix));
}

}  // namespace
}  // namespace varlo

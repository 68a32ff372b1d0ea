/*
 * Checks that the running CRC-32 comes out the same whether the bytes arrive in one call, in two
 * chained calls, or as two separate values that are joined afterwards.
 */
#include "core/base/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace varlo {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc32, CheckValueInPiecesAndJoined) {
    EXPECT_EQ(crc32_update(0, bytes_of("123456789")), 0xCBF43926u);
    const std::uint32_t head = crc32_update(0, bytes_of("1234"));
    EXPECT_EQ(crc32_update(head, bytes_of("56789")), 0xCBF43926u);
    // The last argument is the byte length of the second piece, 5 for "56789".
    EXPECT_EQ(crc32_combine(head, crc32_update(0, bytes_of("56789")), 5), 0xCBF43926u);
}

TEST(Crc32, NothingMoreLeavesTheRunningValue) {
    const std::uint32_t head = crc32_update(0, bytes_of("1234"));
    EXPECT_EQ(crc32_update(head, {}), head);  // an empty span's pointer is null
    EXPECT_EQ(crc32_update(0, {}), 0u);
}

}  // namespace
}  // namespace varlo

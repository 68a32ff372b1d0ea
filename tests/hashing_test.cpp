#include "core/hashing.h"

#include <gtest/gtest.h>

#include "core/util.h"

namespace varlo {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(HashingTest, KnownDigestsAndStreaming) {
    EXPECT_EQ(hex_lower(sha256(bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_lower(sha512(bytes("abc"))),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    StreamDigest d(StreamDigest::Algo::sha256);
    d.update(bytes("a"));
    d.update(bytes("bc"));
    Sha256Digest out;
    d.finish(out);
    EXPECT_EQ(out, sha256(bytes("abc")));
    d.update(bytes("abc"));  // reusable after finish
    d.finish(out);
    EXPECT_EQ(out, sha256(bytes("abc")));
}

}  // namespace
}  // namespace varlo

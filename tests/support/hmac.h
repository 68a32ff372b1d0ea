// HMAC-SHA256 for test doubles (OpenSSL's one-shot call).
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdint>
#include <span>

namespace varlo::test {

inline std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    // A SHA-256 digest is 32 bytes, so it fills the array exactly and len is not needed
    // afterwards. HMAC takes the key length as an int, hence the cast.
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(),
         out.data(), &len);
    return out;
}

}  // namespace varlo::test

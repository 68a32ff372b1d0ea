// The 7z AES-256 method (7zAES): its coder properties, the SHA-256 key
// derivation from the password, and AES-256-CBC over whole blocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"

namespace varlo::sevenz {

// Rounds (as a power of two) of the key derivation this program writes: what
// 7z tools use by default.
inline constexpr std::uint32_t AES_WRITE_POWER = 19;
// The largest power the reader derives a key for. The format allows up to 62
// (and 63 for no hashing), but 2^25 and more rounds take so long that a
// hostile archive could stall the reader; 7z tools write 19.
inline constexpr std::uint32_t AES_MAX_POWER = 24;
// Power 63: the key is the salt and the password themselves, no hashing.
inline constexpr std::uint32_t AES_POWER_NO_HASH = 63;

inline constexpr std::size_t AES_BLOCK = 16;

struct AesProps {
    std::uint32_t power = AES_WRITE_POWER;
    std::vector<std::uint8_t> salt;          // 0..16 bytes
    std::array<std::uint8_t, 16> iv{};       // zero-padded to 16
    std::size_t iv_size = 0;                 // bytes of `iv` stored

    bool operator==(const AesProps&) const = default;
};

// Reads the coder properties; corrupted when they do not fit the method.
Result<AesProps> parse_aes_props(std::span<const std::uint8_t> props);
// The stored form of `p` (salt and IV of at most 16 bytes each).
std::vector<std::uint8_t> aes_props_bytes(const AesProps& p);

// The password as the method hashes it: UTF-16LE without a terminator.
// invalid_input "Hasło musi być tekstem UTF-8." when the bytes are not UTF-8.
Result<SecretBuffer> password_utf16le(std::span<const std::uint8_t> utf8);

// The 32-byte key: SHA-256 over 2^power rounds of salt, password and an
// 8-byte little-endian round counter; power 63 takes salt and password
// themselves, zero-padded. `power` must be at most AES_MAX_POWER or 63.
SecretBuffer derive_aes_key(std::span<const std::uint8_t> password_utf16, std::uint32_t power,
                            std::span<const std::uint8_t> salt);

// AES-256-CBC without padding over a stream of whole blocks (OpenSSL EVP).
class AesCbc {
public:
    static AesCbc encryptor(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv);
    static AesCbc decryptor(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv);
    ~AesCbc();
    AesCbc(AesCbc&&) noexcept;
    AesCbc& operator=(AesCbc&&) noexcept;

    // Transforms whole blocks in place; the chain goes on across calls.
    void update(std::span<std::uint8_t> blocks);

    struct Impl;  // OpenSSL's context, kept out of this header

private:
    explicit AesCbc(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace varlo::sevenz

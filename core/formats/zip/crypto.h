// The ciphers of ZIP entries: WinZip AES (PBKDF2-HMAC-SHA1 key derivation,
// AES in WinZip's counter mode, a 10-byte HMAC-SHA1 code over the encrypted
// bytes) and the traditional PKWARE cipher ("ZipCrypto"), which is only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/base/error.h"
#include "core/base/secret.h"

namespace varlo::zipf {

inline constexpr std::size_t AES_MAC_LEN = 10;
inline constexpr std::size_t AES_VERIFIER_LEN = 2;
inline constexpr std::uint32_t AES_PBKDF2_ITERATIONS = 1000;

// Key strength codes of the 0x9901 field: 1, 2, 3 for AES-128, -192, -256.
inline constexpr std::size_t aes_key_len(std::uint8_t strength) { return 8u + 8u * strength; }
inline constexpr std::size_t aes_salt_len(std::uint8_t strength) { return 4u + 4u * strength; }

// The keys of one entry: cipher key, authentication key and the 2-byte
// password verifier, derived from the password and the entry's salt.
struct AesEntryKeys {
    std::uint8_t strength = 3;
    std::array<std::uint8_t, 16> salt{};  // the first aes_salt_len(strength) bytes are used
    SecretBuffer material;                // key, authentication key, verifier

    std::span<const std::uint8_t> salt_bytes() const { return {salt.data(), aes_salt_len(strength)}; }
    std::span<const std::uint8_t> cipher_key() const { return material.span().first(aes_key_len(strength)); }
    std::span<const std::uint8_t> mac_key() const {
        return material.span().subspan(aes_key_len(strength), aes_key_len(strength));
    }
    std::span<const std::uint8_t, AES_VERIFIER_LEN> verifier() const {
        return material.span().subspan(2 * aes_key_len(strength)).first<AES_VERIFIER_LEN>();
    }
};

// PBKDF2-HMAC-SHA1 with 1000 iterations over the password and the salt. The
// ZIP writer runs it once per entry, each with a fresh salt: on its own so
// that workers can derive keys in parallel.
AesEntryKeys derive_aes_keys(std::span<const std::uint8_t> password, std::uint8_t strength,
                             std::span<const std::uint8_t> salt);
// The same with a new random 16-byte salt (AES-256).
Result<AesEntryKeys> derive_aes_keys_random(std::span<const std::uint8_t> password);

// AES in WinZip's counter mode: the counter is a 128-bit little-endian number
// starting at 1, so the stream cannot be handed to a big-endian CTR mode.
// Encrypting and decrypting are the same operation.
class AesCtr {
public:
    explicit AesCtr(std::span<const std::uint8_t> key);
    ~AesCtr();
    AesCtr(AesCtr&&) noexcept;
    AesCtr& operator=(AesCtr&&) noexcept;
    void apply(std::span<std::uint8_t> data);
    // Continues the key stream at byte `offset` of the entry's encrypted data,
    // so that a stored entry can be read at any place.
    void seek(std::uint64_t offset);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// HMAC-SHA1 over a stream; the code keeps its first 10 bytes.
class HmacSha1 {
public:
    explicit HmacSha1(std::span<const std::uint8_t> key);
    ~HmacSha1();
    HmacSha1(HmacSha1&&) noexcept;
    HmacSha1& operator=(HmacSha1&&) noexcept;
    void update(std::span<const std::uint8_t> data);
    std::array<std::uint8_t, AES_MAC_LEN> finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The traditional PKWARE cipher: three 32-bit keys stirred by the password
// and by every plain byte.
class ZipCrypto {
public:
    explicit ZipCrypto(std::span<const std::uint8_t> password);
    ~ZipCrypto();
    void decrypt(std::span<std::uint8_t> data);

private:
    void update(std::uint8_t plain);
    std::uint8_t stream_byte() const;
    std::uint32_t k0_, k1_, k2_;
};

inline constexpr std::size_t ZIPCRYPTO_HEADER_LEN = 12;

}  // namespace varlo::zipf

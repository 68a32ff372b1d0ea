// One authenticated-encryption layer (AES-256-GCM, ChaCha20-Poly1305,
// Twofish-256-GCM, Serpent-256-GCM): the primitive under the container's
// cipher suites and the platform layer's protection of the user's own data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/secret.h"

namespace varlo {

inline constexpr std::size_t CIPHER_KEY_LEN = 32;
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;

enum class LayerKind : std::uint8_t {
    aes_256_gcm = 0,
    chacha20_poly1305 = 1,
    twofish_256_gcm = 2,
    serpent_256_gcm = 3,
};

using Nonce = std::array<std::uint8_t, NONCE_LEN>;

// One authenticated-encryption layer: 12-byte nonce, 16-byte tag. It keeps
// its key in locked memory; each thread that uses it builds its own cipher
// context (key schedule, GHASH subkey) once and reuses it for every message.
class CipherLayer {
public:
    // A key other than 32 bytes is a programming fault ("klucz 32 B").
    CipherLayer(LayerKind kind, std::span<const std::uint8_t> key);
    CipherLayer(CipherLayer&& o) noexcept;
    CipherLayer& operator=(CipherLayer&& o) noexcept;
    CipherLayer(const CipherLayer&) = delete;
    CipherLayer& operator=(const CipherLayer&) = delete;
    ~CipherLayer();

    LayerKind kind() const { return kind_; }

    // Encrypts `len` bytes from `in` into `out` (which may equal `in`) and
    // writes the tag at out + len.
    void seal(std::span<const std::uint8_t, NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
              const std::uint8_t* in, std::uint8_t* out, std::size_t len) const;
    // Decrypts buf[0, len - 16) in place when the tag at its end matches; false
    // when it does not or when len is below 16 (then buf holds no plaintext
    // that may be used).
    bool open(std::span<const std::uint8_t, NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
              std::uint8_t* buf, std::size_t len) const;

private:
    LayerKind kind_;
    SecretBuffer key_;
    std::uint64_t serial_ = 0;  // names this layer's contexts in each thread
};

}  // namespace varlo

// Key derivation (Argon2id, factor mixing, HKDF-SHA512) and the cipher
// layers of each suite (one layer is core/base/cipher_layer.h's).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/block_buffer.h"
#include "core/base/cipher_layer.h"
#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/container/container.h"

namespace varlo {

inline constexpr std::size_t ARGON2_SALT_LEN = 32;
inline constexpr std::size_t HKDF_SALT_LEN = 16;
inline constexpr std::size_t MASTER_KEY_LEN = 64;
inline constexpr std::size_t HEADER_MAC_KEY_LEN = 64;
inline constexpr std::size_t ARCHIVE_ID_LEN = 32;

// Fixed labels of the format. Archives can only be opened with the labels
// that wrote them: these bytes never change.
inline constexpr std::string_view KDF_FACTORS_LABEL = "Varlo-v1-factors";
inline constexpr std::string_view HKDF_LABEL_HEADER_MAC = "Varlo-v1-header-mac";
inline constexpr std::string_view HKDF_LABEL_AES = "Varlo-v1-aes-256-gcm";
inline constexpr std::string_view HKDF_LABEL_CHACHA = "Varlo-v1-chacha20-poly1305";
inline constexpr std::string_view HKDF_LABEL_TWOFISH = "Varlo-v1-twofish-256-gcm";
inline constexpr std::string_view HKDF_LABEL_SERPENT = "Varlo-v1-serpent-256-gcm";
// In the order in which the keys are expanded.
inline constexpr std::array<std::string_view, 5> HKDF_LABELS = {
    HKDF_LABEL_HEADER_MAC, HKDF_LABEL_AES, HKDF_LABEL_CHACHA, HKDF_LABEL_TWOFISH,
    HKDF_LABEL_SERPENT};

// The five keys of one archive, each in its own locked buffer.
struct KeySet {
    SecretBuffer header_mac_key;  // 64 bytes, HMAC-SHA512 header check
    SecretBuffer aes_key;         // 32 bytes each from here on
    SecretBuffer chacha_key;
    SecretBuffer twofish_key;
    SecretBuffer serpent_key;

    KeySet() = default;
    KeySet(KeySet&&) noexcept = default;
    KeySet& operator=(KeySet&&) noexcept = default;
    ~KeySet() { release(); }
    // Releases the five buffers in field order.
    void release();
};

// The five keys of an archive from its password, salts, Argon2id parameters
// and factor blob (empty without second factors). The parameters are checked
// first, with the header's bounds (check_kdf_params).
Result<KeySet> derive_keys(std::span<const std::uint8_t> password,
                           std::span<const std::uint8_t, ARGON2_SALT_LEN> argon2_salt,
                           std::span<const std::uint8_t, HKDF_SALT_LEN> hkdf_salt,
                           const KdfParams& params, std::span<const std::uint8_t> factor_blob);

// Argon2id version 0x13 without secret or associated data, written to `out`.
Status argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                const KdfParams& params, std::span<std::uint8_t> out);

// HMAC-SHA512 of the concatenated parts.
void hmac_sha512(std::span<const std::uint8_t> key,
                 std::initializer_list<std::span<const std::uint8_t>> parts,
                 std::span<std::uint8_t, 64> out);

// HKDF-SHA512 (RFC 5869) extract and expand. Expansion fails (false) only
// for an output longer than 255 blocks.
void hkdf_sha512_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                         std::span<std::uint8_t, 64> prk);
bool hkdf_sha512_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out);
bool hkdf_sha512(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out);

// Compares every byte, with no early exit.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The layers of each suite in encryption order, indexed by suite code.
struct SuiteLayers {
    std::size_t count = 0;
    std::array<LayerKind, 3> kinds{};
    std::span<const LayerKind> layers() const { return {kinds.data(), count}; }
};
inline constexpr std::array<SuiteLayers, 6> SUITE_LAYERS = {{
    {0, {}},
    {1, {LayerKind::aes_256_gcm}},
    {2, {LayerKind::chacha20_poly1305, LayerKind::aes_256_gcm}},
    {1, {LayerKind::twofish_256_gcm}},
    {1, {LayerKind::serpent_256_gcm}},
    {3, {LayerKind::serpent_256_gcm, LayerKind::twofish_256_gcm, LayerKind::aes_256_gcm}},
}};
// Bytes the layers add to a frame payload, by suite code.
inline constexpr std::array<std::uint64_t, 6> SUITE_OVERHEAD = {0, 16, 32, 16, 16, 48};

// Zeroes bytes that were decrypted, or were to be, and failed a check, and
// lets their memory go.
void wipe_and_drop(std::vector<std::uint8_t>& buf);
void wipe_and_drop(BlockBuffer& buf);

// The ordered layers of one archive. Read-only once built: shared by all
// workers of the archive without locking.
class CipherSet {
public:
    CipherSet() = default;  // no layers: an unencrypted archive
    CipherSet(Suite suite, const KeySet& keys);
    CipherSet(CipherSet&&) noexcept = default;
    CipherSet& operator=(CipherSet&&) noexcept = default;

    Suite suite() const { return suite_; }
    const std::vector<CipherLayer>& layers() const { return layers_; }
    std::uint64_t overhead() const { return SUITE_OVERHEAD[static_cast<std::size_t>(suite_)]; }

    // Applies the layers in order in place; the buffer grows by 16 bytes a layer.
    void encrypt(std::span<const std::uint8_t, NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
                 std::vector<std::uint8_t>& buf) const;
    // Removes the layers in reverse order in place, each only after its tag
    // matched. On failure the buffer is zeroed and emptied: `tampered`.
    Status decrypt(std::span<const std::uint8_t, NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
                   std::vector<std::uint8_t>& buf) const;
    Status decrypt(std::span<const std::uint8_t, NONCE_LEN> nonce, std::span<const std::uint8_t> ad,
                   BlockBuffer& buf) const;

private:
    Suite suite_ = Suite::none;
    std::vector<CipherLayer> layers_;
};

}  // namespace varlo

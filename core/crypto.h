// Key derivation (Argon2id, factor mixing, HKDF-SHA512), the cipher layers of
// each suite and the frame payload codec (zstd, then the layers).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "core/container.h"
#include "core/enums.h"
#include "core/error.h"
#include "core/pipeline.h"
#include "core/secret.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace varlo {

inline constexpr std::size_t ARGON2_SALT_LEN = 32;
inline constexpr std::size_t HKDF_SALT_LEN = 16;
inline constexpr std::size_t MASTER_KEY_LEN = 64;
inline constexpr std::size_t HEADER_MAC_KEY_LEN = 64;
inline constexpr std::size_t CIPHER_KEY_LEN = 32;
inline constexpr std::size_t ARCHIVE_ID_LEN = 32;
inline constexpr std::size_t NONCE_LEN = 12;
inline constexpr std::size_t TAG_LEN = 16;
inline constexpr std::size_t FRAME_AD_LEN = 52;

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

enum class LayerKind : std::uint8_t {
    aes_256_gcm = 0,
    chacha20_poly1305 = 1,
    twofish_256_gcm = 2,
    serpent_256_gcm = 3,
};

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

using Nonce = std::array<std::uint8_t, NONCE_LEN>;
using FrameAd = std::array<std::uint8_t, FRAME_AD_LEN>;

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

// Nonce of a frame: index (u64 LE), kind, three zero bytes.
Nonce frame_nonce(std::uint64_t index, std::uint8_t kind);
// Associated data of a frame: archive id, then the header's first 20 bytes
// with the reserved field as zero.
FrameAd frame_ad(std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id, const FrameHeader& h);

// One zstd compression context at a fixed level; one per worker thread.
class ZstdCompressor {
public:
    explicit ZstdCompressor(int level);
    ~ZstdCompressor();
    ZstdCompressor(const ZstdCompressor&) = delete;
    ZstdCompressor& operator=(const ZstdCompressor&) = delete;
    int level() const { return level_; }
    ZSTD_CCtx_s* get() const { return ctx_; }

private:
    ZSTD_CCtx_s* ctx_;
    int level_;
};

// One zstd decompression context; one per decode worker.
class ZstdDecompressor {
public:
    ZstdDecompressor();
    ~ZstdDecompressor();
    ZstdDecompressor(const ZstdDecompressor&) = delete;
    ZstdDecompressor& operator=(const ZstdDecompressor&) = delete;
    ZSTD_DCtx_s* get() const { return ctx_; }

private:
    ZSTD_DCtx_s* ctx_;
};

// What the codec state of one frame worker costs in memory: a compression
// context for blocks of `block_size` bytes at `level` (0: stored, none), a
// decompression context. For the pipeline's memory plan.
std::uint64_t frame_encoder_memory(int level, std::uint64_t block_size);
std::uint64_t frame_decoder_memory();

// A block on its way to a frame, compressed (or kept) but not yet
// encrypted: compression needs no key, so a writer may compress while the
// keys are still being derived and add the layers once they are there.
struct FrameDraft {
    // Header room, the compressed body, room for `overhead`; for a stored
    // block the room the frame will be sealed into, the raw block waiting
    // in `block`.
    BlockBuffer frame;
    BlockBuffer block;
    std::uint64_t index = 0;
    FrameKind kind = FrameKind::data;
    std::uint8_t flags = FRAME_STORED;
    std::size_t raw_len = 0;
    std::size_t body = 0;       // bytes of the body before the layers
    std::uint64_t overhead = 0;  // what the suite's layers will add
};

// The room a frame of a `raw_len`-byte block may need while it is made:
// its header, zstd's worst case, the layers' `overhead`.
std::size_t frame_room(std::size_t raw_len, std::uint64_t overhead);

// The first half of encode_frame: compressed when a compressor is given and
// zstd shrinks the block, else stored, with room for `overhead` bytes of layers.
// zstd writes straight into `room` (a pipeline buffer, grown as needed),
// at the body's final place in the frame: no buffer is zero-filled and the
// compressed bytes are never copied.
Result<FrameDraft> compress_frame(ZstdCompressor* compressor, std::uint64_t index, FrameKind kind,
                                  BlockBuffer block, std::uint64_t overhead, BlockBuffer room);
// The second half: the layers, the CRC and the header. The cipher set's
// overhead must be the one the draft made room for.
BlockBuffer seal_frame(const CipherSet& ciphers,
                       std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id, FrameDraft draft);

// Turns a block into one frame (24-byte header, then the payload): compressed
// when a compressor is given and zstd shrinks it, else stored; then the layers.
Result<std::vector<std::uint8_t>> encode_frame(
    const CipherSet& ciphers, std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
    ZstdCompressor* compressor, std::uint64_t index, FrameKind kind,
    std::vector<std::uint8_t> block);

// Checks the CRC, removes the layers and decompresses to exactly raw_len
// bytes. A failed frame's buffer is zeroed and dropped.
Result<std::vector<std::uint8_t>> decode_frame(
    const CipherSet& ciphers, std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
    ZstdDecompressor& decompressor, const FrameHeader& header, std::vector<std::uint8_t> payload);
// The same on pipeline buffers: a stored block comes back in `payload`'s
// own buffer, a compressed one is decompressed into `room` (grown as needed).
Result<BlockBuffer> decode_frame(const CipherSet& ciphers,
                                 std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
                                 ZstdDecompressor& decompressor, const FrameHeader& header,
                                 BlockBuffer payload, BlockBuffer room);

}  // namespace varlo

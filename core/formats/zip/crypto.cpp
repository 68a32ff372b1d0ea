/*
 * Derives the AES keys of an entry, produces the AES key stream, computes the 10-byte
 * authentication code and undoes the older byte-wise cipher. The key lengths that
 * derive_aes_keys() yields (16, 24 or 32 bytes) are the ones AesCtr accepts. AesCtr and ZipCrypto
 * change the caller's buffer in place and keep their position between calls, so data has to arrive
 * in stream order; AesCtr alone can jump, through seek(). A failing OpenSSL call goes to
 * internal_error(), while a failure to get random bytes is returned as a Result.
 */
#include "core/formats/zip/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "core/container/container.h"

namespace varlo::zipf {

AesEntryKeys derive_aes_keys(std::span<const std::uint8_t> password, std::uint8_t strength,
                             std::span<const std::uint8_t> salt) {
    // Salts are 8, 12 or 16 bytes for strengths 1, 2 and 3, so one that passes fits the 16-byte
    // array it is copied to.
    if (strength < 1 || strength > 3 || salt.size() != aes_salt_len(strength))
        internal_error("sól AES ZIP");
    AesEntryKeys k;
    k.strength = strength;
    std::copy(salt.begin(), salt.end(), k.salt.begin());
    // One derivation yields both keys and the verifier: strength 3 needs 32 + 32 + 2 = 66 bytes.
    // The accessors of AesEntryKeys cut the buffer at these offsets.
    k.material = SecretBuffer::zeroed(2 * aes_key_len(strength) + AES_VERIFIER_LEN);
    // An empty password is handed over as a one-byte buffer with length 0,
    // since OpenSSL wants a pointer.
    static const char empty = 0;
    const char* pw = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
    if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), static_cast<int>(AES_PBKDF2_ITERATIONS),
                          EVP_sha1(), static_cast<int>(k.material.size()), k.material.data()) != 1)
        internal_error("PBKDF2");
    return k;
}

Result<AesEntryKeys> derive_aes_keys_random(std::span<const std::uint8_t> password) {
    std::array<std::uint8_t, 16> salt{};
    VARLO_CHECK(fill_random(salt));
    // Strength 3 demands exactly the 16 salt bytes drawn above.
    return derive_aes_keys(password, 3, salt);
}

// ---------------------------------------------------------------------------

struct AesCtr::Impl {
    EVP_CIPHER_CTX* ctx = nullptr;
    std::array<std::uint8_t, 16> counter{};  // little-endian block number
    std::array<std::uint8_t, 4096> stream{};  // key stream of consecutive counters
    std::size_t pos = 0;  // next unused key-stream byte
    std::size_t len = 0;
    ~Impl() {
        if (ctx) EVP_CIPHER_CTX_free(ctx);
        // The key stream is as sensitive as the data: XORed with the encrypted bytes it gives the
        // plain ones.
        OPENSSL_cleanse(stream.data(), stream.size());
    }

    void refill() {
        // Counter blocks first, then one ECB pass over them all.
        for (std::size_t off = 0; off < stream.size(); off += 16) {
            // The lowest byte comes first, and a carry moves on only when a byte wraps to 0: FF 00
            // becomes 00 01. Counting before the copy makes the first block number 1.
            for (auto& b : counter)
                if (++b != 0) break;
            std::memcpy(stream.data() + off, counter.data(), 16);
        }
        int n = 0;
        if (EVP_EncryptUpdate(ctx, stream.data(), &n, stream.data(), static_cast<int>(stream.size())) != 1 ||
            static_cast<std::size_t>(n) != stream.size())
            internal_error("AES-CTR ZIP");
        pos = 0;
        len = stream.size();
    }
};

AesCtr::AesCtr(std::span<const std::uint8_t> key) : impl_(std::make_unique<Impl>()) {
    const EVP_CIPHER* cipher = key.size() == 32   ? EVP_aes_256_ecb()
                               : key.size() == 24 ? EVP_aes_192_ecb()
                               : key.size() == 16 ? EVP_aes_128_ecb()
                                                  : nullptr;
    if (!cipher) internal_error("klucz AES ZIP");
    impl_->ctx = EVP_CIPHER_CTX_new();
    if (!impl_->ctx || EVP_EncryptInit_ex(impl_->ctx, cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(impl_->ctx, 0) != 1)
        internal_error("AES ZIP");
}
AesCtr::~AesCtr() = default;
// A moved-from object has no Impl left, so it may only be destroyed or assigned to.
AesCtr::AesCtr(AesCtr&&) noexcept = default;
AesCtr& AesCtr::operator=(AesCtr&&) noexcept = default;

void AesCtr::apply(std::span<std::uint8_t> data) {
    Impl& s = *impl_;
    while (!data.empty()) {
        // Both start at 0, so the first call fills the buffer; later calls go on where the last
        // one stopped, even inside a block.
        if (s.pos == s.len) s.refill();
        const std::size_t n = std::min(data.size(), s.len - s.pos);
        const std::uint8_t* k = s.stream.data() + s.pos;
        for (std::size_t i = 0; i < n; ++i) data[i] ^= k[i];
        s.pos += n;
        data = data.subspan(n);
    }
}

void AesCtr::seek(std::uint64_t offset) {
    Impl& s = *impl_;
    // refill() counts up first, so the counter names the block before.
    std::uint64_t block = offset / 16;
    s.counter.fill(0);
    put_u64(s.counter.data(), block);
    // Offset 100 gives block 6; refill() counts to 7, the number of the block holding bytes 96 to
    // 111, and the position becomes 4.
    s.refill();
    s.pos = static_cast<std::size_t>(offset % 16);
}

// ---------------------------------------------------------------------------

struct HmacSha1::Impl {
    EVP_MAC_CTX* ctx = nullptr;
    ~Impl() {
        if (ctx) EVP_MAC_CTX_free(ctx);
    }
};

HmacSha1::HmacSha1(std::span<const std::uint8_t> key) : impl_(std::make_unique<Impl>()) {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) internal_error("HMAC");
    impl_->ctx = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (!impl_->ctx || EVP_MAC_init(impl_->ctx, key.data(), key.size(), params) != 1)
        internal_error("HMAC-SHA1");
}
HmacSha1::~HmacSha1() = default;
HmacSha1::HmacSha1(HmacSha1&&) noexcept = default;
HmacSha1& HmacSha1::operator=(HmacSha1&&) noexcept = default;

void HmacSha1::update(std::span<const std::uint8_t> data) {
    if (!data.empty() && EVP_MAC_update(impl_->ctx, data.data(), data.size()) != 1)
        internal_error("HMAC-SHA1");
}

std::array<std::uint8_t, AES_MAC_LEN> HmacSha1::finish() {
    std::array<std::uint8_t, 20> full{};
    std::size_t n = 0;
    // This ends the computation, so update() must not follow. The full 20-byte digest is taken
    // first, then cut.
    if (EVP_MAC_final(impl_->ctx, full.data(), &n, full.size()) != 1 || n != full.size())
        internal_error("HMAC-SHA1");
    std::array<std::uint8_t, AES_MAC_LEN> code{};
    std::copy_n(full.begin(), AES_MAC_LEN, code.begin());
    return code;
}

// ---------------------------------------------------------------------------

namespace {
// The bare table step of CRC-32, without the inversions zlib's crc32() does before and after, so
// that function cannot replace it.
std::uint32_t crc_byte(std::uint32_t crc, std::uint8_t b) {
    static const z_crc_t* const table = get_crc_table();
    return table[(crc ^ b) & 0xFF] ^ (crc >> 8);
}
}  // namespace

ZipCrypto::ZipCrypto(std::span<const std::uint8_t> password)
    : k0_(0x12345678), k1_(0x23456789), k2_(0x34567890) {
    for (std::uint8_t b : password) update(b);
}

ZipCrypto::~ZipCrypto() {
    k0_ = k1_ = k2_ = 0;
}

void ZipCrypto::update(std::uint8_t plain) {
    // The order matters: each key takes in the new value of the one before it. The arithmetic
    // wraps modulo 2^32.
    k0_ = crc_byte(k0_, plain);
    k1_ = (k1_ + (k0_ & 0xFF)) * 134775813u + 1u;
    k2_ = crc_byte(k2_, static_cast<std::uint8_t>(k1_ >> 24));
}

std::uint8_t ZipCrypto::stream_byte() const {
    // With 16 bits the product stays below 2^32. A key ending in 0x7890 gives t = 0x7892 and the
    // stream byte 0xAB.
    const std::uint32_t t = (k2_ | 2u) & 0xFFFFu;
    return static_cast<std::uint8_t>((t * (t ^ 1u)) >> 8);
}

void ZipCrypto::decrypt(std::span<std::uint8_t> data) {
    for (auto& b : data) {
        // The keys are stirred with the plain byte, so decryption has to come before update().
        b ^= stream_byte();
        update(b);
    }
}

}  // namespace varlo::zipf

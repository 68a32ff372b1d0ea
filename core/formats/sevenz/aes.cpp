/*
 * The AES-256-CBC side of 7z encryption: coder properties are parsed or written, the password
 * becomes UTF-16LE, and salt and password are hashed into a 32-byte key. That key and the IV then
 * start a cipher context which transforms buffers in place. The context carries the chaining state
 * from one update to the next, so each stream needs its own AesCbc and its data in order.
 * Password, hashing batch and key are held in SecretBuffer.
 */
#include "core/formats/sevenz/aes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/base/digests.h"
#include "core/base/util.h"
#include "core/container/container.h"

namespace varlo::sevenz {

Result<AesProps> parse_aes_props(std::span<const std::uint8_t> props) {
    const auto bad = [] { return CoreError::corrupted("nieprawidłowe parametry AES"); };
    if (props.empty()) return bad();
    AesProps p;
    // The low six bits are the power, the top two flag a salt and an IV. Bytes 0x53 0x0F give
    // power 19, no salt and an IV of 1 + 15 = 16 bytes, so the properties must be exactly 18 bytes
    // long. Neither size can pass 16.
    p.power = props[0] & 0x3F;
    std::size_t pos = 1;
    std::size_t salt_size = 0;
    std::size_t iv_size = 0;
    if ((props[0] & 0xC0) != 0) {
        if (props.size() < 2) return bad();
        salt_size = ((props[0] >> 7) & 1u) + (props[1] >> 4);
        iv_size = ((props[0] >> 6) & 1u) + (props[1] & 0x0Fu);
        pos = 2;
    }
    if (props.size() != pos + salt_size + iv_size) return bad();
    p.salt.assign(props.begin() + static_cast<std::ptrdiff_t>(pos),
                  props.begin() + static_cast<std::ptrdiff_t>(pos + salt_size));
    std::copy_n(props.begin() + static_cast<std::ptrdiff_t>(pos + salt_size), iv_size,
                p.iv.begin());
    p.iv_size = iv_size;
    return p;
}

// Inverse of parse_aes_props; a salt or IV longer than 16 bytes is cut to 16, the most the format
// can express. Power 19 with an 8-byte salt and a 16-byte IV starts with 0xD3 0x7F.
std::vector<std::uint8_t> aes_props_bytes(const AesProps& p) {
    const std::size_t salt = std::min<std::size_t>(p.salt.size(), 16);
    const std::size_t iv = std::min<std::size_t>(p.iv_size, 16);
    std::vector<std::uint8_t> out;
    std::uint8_t first = static_cast<std::uint8_t>(p.power & 0x3F);
    if (salt == 0 && iv == 0) {
        out.push_back(first);
        return out;
    }
    // Sizes 1..16 are stored as a top bit of the first byte plus a nibble of the second.
    if (salt > 0) first |= 0x80;
    if (iv > 0) first |= 0x40;
    out.push_back(first);
    out.push_back(static_cast<std::uint8_t>(((salt == 0 ? 0 : salt - 1) << 4) |
                                            (iv == 0 ? 0 : iv - 1)));
    out.insert(out.end(), p.salt.begin(), p.salt.begin() + static_cast<std::ptrdiff_t>(salt));
    out.insert(out.end(), p.iv.begin(), p.iv.begin() + static_cast<std::ptrdiff_t>(iv));
    return out;
}

Result<SecretBuffer> password_utf16le(std::span<const std::uint8_t> utf8) {
    const std::string_view text(reinterpret_cast<const char*>(utf8.data()), utf8.size());
    if (!is_valid_utf8(text)) return CoreError::invalid_input("Hasło musi być tekstem UTF-8.");
    // At most two UTF-16 bytes per UTF-8 byte (ASCII); four bytes for each
    // four-byte sequence. Counted first so the secret is written once, in place.
    std::size_t units = 0;
    // The validity check above lets both loops trust the lead byte for the length and read the
    // continuation bytes without bounds checks.
    for (std::size_t i = 0; i < utf8.size();) {
        const std::uint8_t b = utf8[i];
        const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        units += len == 4 ? 2 : 1;
        i += len;
    }
    SecretBuffer out = SecretBuffer::zeroed(units * 2);
    std::size_t o = 0;
    const auto put = [&](std::uint32_t u) {
        out.data()[o++] = static_cast<std::uint8_t>(u);
        out.data()[o++] = static_cast<std::uint8_t>(u >> 8);
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const std::uint8_t b = utf8[i];
        std::uint32_t cp = 0;
        std::size_t len = 1;
        if (b < 0x80) {
            cp = b;
        } else if (b < 0xE0) {
            cp = b & 0x1Fu;
            len = 2;
        } else if (b < 0xF0) {
            cp = b & 0x0Fu;
            len = 3;
        } else {
            cp = b & 0x07u;
            len = 4;
        }
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3Fu);
        // Code points beyond 16 bits become a surrogate pair: U+1F600 leaves 0xF600, which gives
        // 0xD83D and 0xDE00, stored as 3D D8 00 DE.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
        i += len;
    }
    return out;
}

SecretBuffer derive_aes_key(std::span<const std::uint8_t> password_utf16, std::uint32_t power,
                            std::span<const std::uint8_t> salt) {
    SecretBuffer key = SecretBuffer::zeroed(32);
    // Without hashing the key is salt, then password, cut at 32 bytes and padded with zeros: an
    // 8-byte salt and a 20-byte password leave four zero bytes.
    if (power == AES_POWER_NO_HASH) {
        std::size_t n = std::min<std::size_t>(salt.size(), 32);
        std::copy_n(salt.begin(), n, key.data());
        const std::size_t m = std::min<std::size_t>(password_utf16.size(), 32 - n);
        std::copy_n(password_utf16.begin(), m, key.data() + n);
        return key;
    }
    // Callers must rule out larger powers beforehand, since each step doubles the rounds.
    if (power > AES_MAX_POWER) internal_error("potęga AES");
    // The rounds are hashed in batches: one buffer holds many copies of
    // salt, password and counter, only the counters change between batches.
    const std::size_t round = salt.size() + password_utf16.size() + 8;
    const std::uint64_t rounds = std::uint64_t{1} << power;
    // With no salt and a 16-byte password a round takes 24 bytes, so a batch holds 2730 rounds;
    // power 19 means 524288 rounds, done in 192 full batches and a last one of 128. The lower
    // bound of one keeps the loop advancing when a single round exceeds 65536 bytes.
    const std::size_t per_batch =
        static_cast<std::size_t>(std::min<std::uint64_t>(rounds, std::max<std::size_t>(1, 65536 / round)));
    SecretBuffer batch = SecretBuffer::zeroed(round * per_batch);
    for (std::size_t r = 0; r < per_batch; ++r) {
        std::uint8_t* p = batch.data() + r * round;
        std::copy(salt.begin(), salt.end(), p);
        std::copy(password_utf16.begin(), password_utf16.end(), p + salt.size());
    }
    StreamDigest digest(StreamDigest::Algo::sha256);
    for (std::uint64_t done = 0; done < rounds;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(per_batch, rounds - done));
        for (std::size_t r = 0; r < n; ++r) {
            std::uint8_t* c = batch.data() + r * round + round - 8;
            // The counter runs on across batches from zero, and one digest covers all rounds, so
            // the batch size has no effect on the key.
            const std::uint64_t counter = done + r;
            put_u64(c, counter);
        }
        digest.update(batch.span().first(n * round));
        done += n;
    }
    digest.finish(key.span());
    return key;
}

struct AesCbc::Impl {
    EVP_CIPHER_CTX* ctx = nullptr;
    // Freeing a null context is allowed, so this also holds when the allocation failed.
    ~Impl() { EVP_CIPHER_CTX_free(ctx); }
};

namespace {

std::unique_ptr<AesCbc::Impl> make_ctx(std::span<const std::uint8_t> key,
                                       std::span<const std::uint8_t, 16> iv, int enc) {
    // EVP takes a bare pointer and reads 32 bytes from it, so the length has to be checked here.
    if (key.size() != 32) internal_error("klucz 32 B");
    auto impl = std::make_unique<AesCbc::Impl>();
    impl->ctx = EVP_CIPHER_CTX_new();
    if (!impl->ctx ||
        EVP_CipherInit_ex(impl->ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(impl->ctx, 0) != 1)
        internal_error("kontekst AES-256-CBC");
    return impl;
}

}  // namespace

AesCbc::AesCbc(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying or moving the pointer needs Impl to be complete. A moved-from
// object has no context and must not be updated.
AesCbc::~AesCbc() = default;
AesCbc::AesCbc(AesCbc&&) noexcept = default;
AesCbc& AesCbc::operator=(AesCbc&&) noexcept = default;

AesCbc AesCbc::encryptor(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv) {
    return AesCbc(make_ctx(key, iv, 1));
}
AesCbc AesCbc::decryptor(std::span<const std::uint8_t> key, std::span<const std::uint8_t, 16> iv) {
    return AesCbc(make_ctx(key, iv, 0));
}

// Works in place on whole blocks; with padding off nothing stays buffered, so no final call is
// needed. A slice of 2^30 bytes fits an int and is a multiple of the block size, so 2.5 GiB passes
// as two full slices and a half one with the chaining intact.
void AesCbc::update(std::span<std::uint8_t> blocks) {
    if (blocks.size() % AES_BLOCK != 0) internal_error("AES: niepełny blok");
    // EVP takes int lengths: large buffers go through in slices.
    constexpr std::size_t SLICE = std::size_t{1} << 30;
    for (std::size_t pos = 0; pos < blocks.size(); pos += SLICE) {
        const std::size_t n = std::min(SLICE, blocks.size() - pos);
        int out_len = 0;
        if (EVP_CipherUpdate(impl_->ctx, blocks.data() + pos, &out_len, blocks.data() + pos,
                             static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(out_len) != n)
            internal_error("AES-256-CBC");
    }
}

}  // namespace varlo::sevenz

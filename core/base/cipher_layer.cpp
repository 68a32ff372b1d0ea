#include "core/base/cipher_layer.h"

#include <gcrypt.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "core/base/error.h"

namespace varlo {

namespace {

// ---- Per-thread cipher contexts ----------------------------------------------
//
// A cipher context holds per-message state (IV, counters, running tag), so a
// shared one could not serve two workers at once. Each thread therefore keeps
// its own contexts, built from the layer's locked key the first time the
// thread uses that layer and reused for every later message: the key
// schedule and the GHASH subkey are computed once per thread and layer, not
// per frame. Contexts are freed (and wiped by their libraries) when the
// layer is destroyed on this thread, when they are evicted, or when the
// thread ends; pipeline threads end with the call that started them.

std::atomic<std::uint64_t> g_next_serial{1};

void init_gcrypt() {
    static const bool ready = [] {
        if (!gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            if (!gcry_check_version(GCRYPT_VERSION)) return false;
            // Keys live in our own locked buffers; libgcrypt's secure pool is not used.
            gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        return true;
    }();
    if (!ready) internal_error("libgcrypt w złej wersji");
}

struct LayerContext {
    std::uint64_t serial = 0;
    EVP_CIPHER_CTX* evp = nullptr;
    gcry_cipher_hd_t gcry = nullptr;

    void reset() {
        if (evp) EVP_CIPHER_CTX_free(evp);
        if (gcry) gcry_cipher_close(gcry);
        evp = nullptr;
        gcry = nullptr;
        serial = 0;
    }
};

thread_local bool t_contexts_alive = true;

struct ContextCache {
    // Three layers of the current archive, and room for a second archive
    // used on the same thread.
    std::array<LayerContext, 8> slots;
    std::size_t next = 0;

    ~ContextCache() {
        for (auto& s : slots) s.reset();
        t_contexts_alive = false;
    }
};

thread_local ContextCache t_contexts;

void build_context(LayerContext& c, LayerKind kind, std::span<const std::uint8_t> key) {
    switch (kind) {
        case LayerKind::aes_256_gcm:
        case LayerKind::chacha20_poly1305: {
            c.evp = EVP_CIPHER_CTX_new();
            const EVP_CIPHER* cipher =
                kind == LayerKind::aes_256_gcm ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
            if (!c.evp || EVP_EncryptInit_ex(c.evp, cipher, nullptr, key.data(), nullptr) != 1)
                internal_error("szyfrowanie w pamieci");
            break;
        }
        case LayerKind::twofish_256_gcm:
        case LayerKind::serpent_256_gcm: {
            init_gcrypt();
            const int algo =
                kind == LayerKind::twofish_256_gcm ? GCRY_CIPHER_TWOFISH : GCRY_CIPHER_SERPENT256;
            if (gcry_cipher_open(&c.gcry, algo, GCRY_CIPHER_MODE_GCM, 0) != 0 ||
                gcry_cipher_setkey(c.gcry, key.data(), key.size()) != 0)
                internal_error("szyfrowanie w pamieci");
            break;
        }
    }
}

LayerContext& context_for(std::uint64_t serial, LayerKind kind, std::span<const std::uint8_t> key) {
    ContextCache& cache = t_contexts;
    for (auto& s : cache.slots)
        if (s.serial == serial) return s;
    LayerContext& c = cache.slots[cache.next];
    cache.next = (cache.next + 1) % cache.slots.size();
    c.reset();
    build_context(c, kind, key);
    c.serial = serial;
    return c;
}

void drop_context(std::uint64_t serial) {
    if (serial == 0 || !t_contexts_alive) return;
    for (auto& s : t_contexts.slots)
        if (s.serial == serial) s.reset();
}

// Libraries take int or bounded lengths; frames stay far below, but long
// inputs are fed in pieces (a multiple of the block size).
constexpr std::size_t CHUNK = std::size_t{1} << 30;

void evp_seal(EVP_CIPHER_CTX* c, std::span<const std::uint8_t, NONCE_LEN> nonce,
              std::span<const std::uint8_t> ad, const std::uint8_t* in, std::uint8_t* out,
              std::size_t len) {
    int n = 0;
    bool ok = EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), 1) == 1;
    if (ok && !ad.empty())
        ok = EVP_CipherUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
    for (std::size_t off = 0; ok && off < len; off += CHUNK) {
        const auto take = static_cast<int>(std::min(CHUNK, len - off));
        ok = EVP_CipherUpdate(c, out + off, &n, in + off, take) == 1;
    }
    ok = ok && EVP_CipherFinal_ex(c, out + len, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, TAG_LEN, out + len) == 1;
    if (!ok) internal_error("szyfrowanie w pamieci");
}

bool evp_open(EVP_CIPHER_CTX* c, std::span<const std::uint8_t, NONCE_LEN> nonce,
              std::span<const std::uint8_t> ad, std::uint8_t* buf, std::size_t len) {
    int n = 0;
    bool ok = EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, TAG_LEN, buf + len) == 1;
    if (ok && !ad.empty())
        ok = EVP_CipherUpdate(c, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1;
    for (std::size_t off = 0; ok && off < len; off += CHUNK) {
        const auto take = static_cast<int>(std::min(CHUNK, len - off));
        ok = EVP_CipherUpdate(c, buf + off, &n, buf + off, take) == 1;
    }
    if (!ok) internal_error("szyfrowanie w pamieci");
    // The final step compares the tags in constant time.
    return EVP_CipherFinal_ex(c, buf + len, &n) == 1;
}

void gcry_seal(gcry_cipher_hd_t h, std::span<const std::uint8_t, NONCE_LEN> nonce,
               std::span<const std::uint8_t> ad, const std::uint8_t* in, std::uint8_t* out,
               std::size_t len) {
    gcry_error_t e = gcry_cipher_setiv(h, nonce.data(), nonce.size());
    if (!e && !ad.empty()) e = gcry_cipher_authenticate(h, ad.data(), ad.size());
    for (std::size_t off = 0; !e && off < len; off += CHUNK) {
        const std::size_t take = std::min(CHUNK, len - off);
        e = in == out ? gcry_cipher_encrypt(h, out + off, take, nullptr, 0)
                      : gcry_cipher_encrypt(h, out + off, take, in + off, take);
    }
    if (!e) e = gcry_cipher_gettag(h, out + len, TAG_LEN);
    if (e) internal_error("szyfrowanie w pamieci");
}

bool gcry_open(gcry_cipher_hd_t h, std::span<const std::uint8_t, NONCE_LEN> nonce,
               std::span<const std::uint8_t> ad, std::uint8_t* buf, std::size_t len) {
    gcry_error_t e = gcry_cipher_setiv(h, nonce.data(), nonce.size());
    if (!e && !ad.empty()) e = gcry_cipher_authenticate(h, ad.data(), ad.size());
    for (std::size_t off = 0; !e && off < len; off += CHUNK)
        e = gcry_cipher_decrypt(h, buf + off, std::min(CHUNK, len - off), nullptr, 0);
    if (e) internal_error("szyfrowanie w pamieci");
    // Compared in constant time by the library.
    e = gcry_cipher_checktag(h, buf + len, TAG_LEN);
    if (e && gcry_err_code(e) != GPG_ERR_CHECKSUM) internal_error("szyfrowanie w pamieci");
    return !e;
}

}  // namespace

// ---- Cipher layers ---------------------------------------------------------

CipherLayer::CipherLayer(LayerKind kind, std::span<const std::uint8_t> key)
    : kind_(kind), serial_(g_next_serial.fetch_add(1, std::memory_order_relaxed)) {
    if (key.size() != CIPHER_KEY_LEN) internal_error("klucz 32 B");
    key_ = SecretBuffer::from_slice(key);
}

CipherLayer::CipherLayer(CipherLayer&& o) noexcept
    : kind_(o.kind_), key_(std::move(o.key_)), serial_(o.serial_) {
    o.serial_ = 0;
}

CipherLayer& CipherLayer::operator=(CipherLayer&& o) noexcept {
    if (this != &o) {
        drop_context(serial_);
        kind_ = o.kind_;
        key_ = std::move(o.key_);
        serial_ = o.serial_;
        o.serial_ = 0;
    }
    return *this;
}

CipherLayer::~CipherLayer() {
    drop_context(serial_);
}

void CipherLayer::seal(std::span<const std::uint8_t, NONCE_LEN> nonce,
                       std::span<const std::uint8_t> ad, const std::uint8_t* in, std::uint8_t* out,
                       std::size_t len) const {
    LayerContext& c = context_for(serial_, kind_, key_.span());
    if (c.evp)
        evp_seal(c.evp, nonce, ad, in, out, len);
    else
        gcry_seal(c.gcry, nonce, ad, in, out, len);
}

bool CipherLayer::open(std::span<const std::uint8_t, NONCE_LEN> nonce,
                       std::span<const std::uint8_t> ad, std::uint8_t* buf, std::size_t len) const {
    if (len < TAG_LEN) return false;
    LayerContext& c = context_for(serial_, kind_, key_.span());
    return c.evp ? evp_open(c.evp, nonce, ad, buf, len - TAG_LEN)
                 : gcry_open(c.gcry, nonce, ad, buf, len - TAG_LEN);
}

}  // namespace varlo

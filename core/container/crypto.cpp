/*
 * Derives an archive's keys from a password and encrypts or decrypts buffers with them.
 * derive_keys runs Argon2id, mixes in the second factors when there are some, and expands the
 * result through HKDF-SHA512 into one key per label. A CipherSet picks from that KeySet the keys
 * its suite's layers need; encrypt applies the layers in order and decrypt undoes them in reverse.
 * Intermediate keys live in SecretBuffers, and a buffer that fails authentication is wiped before
 * the error goes back.
 */
#include "core/container/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "core/base/memory.h"

namespace varlo {

// Labels are derivation input, so another length means other keys, and existing encrypted archives
// would stop opening. The asserts catch such a change while building.
static_assert(KDF_FACTORS_LABEL.size() == 16);
static_assert(HKDF_LABEL_HEADER_MAC.size() == 19);
static_assert(HKDF_LABEL_AES.size() == 20);
static_assert(HKDF_LABEL_CHACHA.size() == 26);
static_assert(HKDF_LABEL_TWOFISH.size() == 24);
static_assert(HKDF_LABEL_SERPENT.size() == 24);

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// OpenSSL's parameter and key interfaces treat a null pointer as "not given";
// an empty input still needs a valid address.
const std::uint8_t* nonnull(std::span<const std::uint8_t> s) {
    static const std::uint8_t empty = 0;
    return s.empty() ? &empty : s.data();
}

// ---- HMAC and HKDF (OpenSSL) -----------------------------------------------

EVP_MAC* hmac_algorithm() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) internal_error("HMAC niedostępny");
    return mac;
}

EVP_KDF* hkdf_algorithm() {
    static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) internal_error("HKDF niedostępny");
    return kdf;
}

bool hkdf_run(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
              std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_algorithm());
    if (!ctx) internal_error("brak pamięci");
    char digest[] = "SHA512";
    // Room for the largest case: extract-and-expand passes digest, mode, key, salt and info, which
    // is five entries, plus the end marker.
    OSSL_PARAM params[6];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(nonnull(key)), key.size());
    if (mode != EVP_KDF_HKDF_MODE_EXPAND_ONLY)
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(nonnull(salt)), salt.size());
    if (mode != EVP_KDF_HKDF_MODE_EXTRACT_ONLY)
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(nonnull(info)), info.size());
    params[n] = OSSL_PARAM_construct_end();
    // Expansion yields at most 255 blocks of 64 bytes, 16320 in all; a longer output makes the
    // call fail. The context is freed on either outcome before the result is returned.
    const bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(ctx);
    return ok;
}

CoreError tampered_frame() {
    return CoreError::tampered("ramka nie przeszla uwierzytelnienia (zmieniona zawartosc)");
}

}  // namespace

void wipe_and_drop(std::vector<std::uint8_t>& buf) {
    // Must come before clear(), after which size() is 0 and nothing would be wiped.
    if (!buf.empty()) platform::secure_zero(buf.data(), buf.size());
    buf.clear();
    buf.shrink_to_fit();
}

void wipe_and_drop(BlockBuffer& buf) {
    buf.wipe();
}

// ---- Key derivation -------------------------------------------------------

void KeySet::release() {
    header_mac_key.release();
    aes_key.release();
    chacha_key.release();
    twofish_key.release();
    serpent_key.release();
}

namespace {
// Argon2id's working memory (256 MiB for our archives) is filled all over
// in one go: on large pages that costs a fraction of the page faults, which
// made up about a third of a derivation. The library wipes it before it
// hands it back.
int argon2_allocate(std::uint8_t** memory, std::size_t bytes) {
    *memory = static_cast<std::uint8_t*>(platform::map_large_pages(bytes));
    return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}
void argon2_free(std::uint8_t* memory, std::size_t bytes) {
    platform::unmap_large_pages(memory, bytes);
}
}  // namespace

Status argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                const KdfParams& params, std::span<std::uint8_t> out) {
    // What argon2id_hash_raw does, with our own allocation of the memory.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    // The library takes non-const pointers but does not write through this one:
    // ARGON2_DEFAULT_FLAGS does not ask it to clear the password.
    ctx.pwd = const_cast<std::uint8_t*>(nonnull(password));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(nonnull(salt));
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = params.t_cost;
    ctx.m_cost = params.m_cost_kib;
    // The number of lanes is hash input and changes the result, while threads only sets how many
    // of them are computed at once.
    ctx.lanes = params.parallelism;
    ctx.threads = params.parallelism;
    ctx.allocate_cbk = argon2_allocate;
    ctx.free_cbk = argon2_free;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    // The Argon2 version also changes the result, and KdfParams holds no version, so another value
    // here would give other keys for the same password.
    ctx.version = ARGON2_VERSION_13;
    // The lengths go into 32-bit fields; longer ones fail as the library's own call fails them.
    const int rc = out.size() > ARGON2_MAX_OUTLEN            ? ARGON2_OUTPUT_TOO_LONG
                   : password.size() > ARGON2_MAX_PWD_LENGTH ? ARGON2_PWD_TOO_LONG
                   : salt.size() > ARGON2_MAX_SALT_LENGTH    ? ARGON2_SALT_TOO_LONG
                                                             : argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK)
        return CoreError::invalid_input(fmt::format("Argon2id: {}", argon2_error_message(rc)));
    return {};
}

// Feeding the parts one after another gives the HMAC of their concatenation, with nothing marking
// the borders: {ab, c} and {a, bc} give the same value. Callers must make the split unambiguous,
// as derive_keys does with a label of fixed length in front.
void hmac_sha512(std::span<const std::uint8_t> key,
                 std::initializer_list<std::span<const std::uint8_t>> parts,
                 std::span<std::uint8_t, 64> out) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_algorithm());
    if (!ctx) internal_error("brak pamięci");
    char digest[] = "SHA512";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    bool ok = EVP_MAC_init(ctx, nonnull(key), key.size(), params) == 1;
    for (auto part : parts)
        if (ok && !part.empty()) ok = EVP_MAC_update(ctx, part.data(), part.size()) == 1;
    std::size_t len = 0;
    ok = ok && EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
    EVP_MAC_CTX_free(ctx);
    if (!ok) internal_error("HMAC-SHA512");
}

void hkdf_sha512_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                         std::span<std::uint8_t, 64> prk) {
    if (!hkdf_run(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk))
        internal_error("HKDF-SHA512");
}

bool hkdf_sha512_expand(std::span<const std::uint8_t> prk, std::span<const std::uint8_t> info,
                        std::span<std::uint8_t> out) {
    return hkdf_run(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

bool hkdf_sha512(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                 std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    return hkdf_run(EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND, ikm, salt, info, out);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // A length difference returns at once, so the lengths are not hidden; for equal lengths the
    // time does not depend on where the bytes differ.
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<KeySet> derive_keys(std::span<const std::uint8_t> password,
                           std::span<const std::uint8_t, ARGON2_SALT_LEN> argon2_salt,
                           std::span<const std::uint8_t, HKDF_SALT_LEN> hkdf_salt,
                           const KdfParams& params, std::span<const std::uint8_t> factor_blob) {
    VARLO_CHECK(check_kdf_params(params));
    if (password.empty()) return CoreError::invalid_input("Haslo nie moze byc puste.");

    // Every buffer below is a SecretBuffer: whatever way the call ends, each
    // one is zeroed, unlocked and freed.
    SecretBuffer master = SecretBuffer::zeroed(MASTER_KEY_LEN);
    VARLO_CHECK(argon2id(password, argon2_salt, params, master.span()));

    // Without factors the Argon2id output goes on unchanged. With them it becomes the HMAC key
    // over label and blob, so the blob influences all five final keys.
    if (!factor_blob.empty()) {
        SecretBuffer mixed = SecretBuffer::zeroed(MASTER_KEY_LEN);
        hmac_sha512(master.span(), {bytes_of(KDF_FACTORS_LABEL), factor_blob},
                    std::span<std::uint8_t, 64>(mixed.data(), 64));
        master = std::move(mixed);
    }

    SecretBuffer prk = SecretBuffer::zeroed(64);
    hkdf_sha512_extract(hkdf_salt, master.span(), std::span<std::uint8_t, 64>(prk.data(), 64));
    // prk now holds all that the expansion needs, so the master key is released here instead of
    // living on until the return.
    master.release();

    KeySet keys;
    // Position i pairs with HKDF_LABELS[i], and the loop gives index 0 the length of the MAC key.
    // A new label needs an entry here at the same position, otherwise the loop runs past the array
    // or swaps keys.
    SecretBuffer* const outputs[] = {&keys.header_mac_key, &keys.aes_key, &keys.chacha_key,
                                     &keys.twofish_key, &keys.serpent_key};
    for (std::size_t i = 0; i < HKDF_LABELS.size(); ++i) {
        *outputs[i] = SecretBuffer::zeroed(i == 0 ? HEADER_MAC_KEY_LEN : CIPHER_KEY_LEN);
        if (!hkdf_sha512_expand(prk.span(), bytes_of(HKDF_LABELS[i]), outputs[i]->span()))
            internal_error("HKDF-SHA512");
    }
    return keys;
}

CipherSet::CipherSet(Suite suite, const KeySet& keys) : suite_(suite) {
    if (static_cast<std::size_t>(suite) >= SUITE_LAYERS.size()) internal_error("nieznany tryb");
    for (LayerKind kind : SUITE_LAYERS[static_cast<std::size_t>(suite)].layers()) {
        // Every kind but the first three falls through to the Serpent key, so a new LayerKind
        // needs its own branch.
        const SecretBuffer& key = kind == LayerKind::aes_256_gcm         ? keys.aes_key
                                  : kind == LayerKind::chacha20_poly1305 ? keys.chacha_key
                                  : kind == LayerKind::twofish_256_gcm   ? keys.twofish_key
                                                                         : keys.serpent_key;
        layers_.emplace_back(kind, key.span());
    }
}

// Each layer encrypts the previous layer's ciphertext together with its tag, so n bytes under
// three layers become n + 3 * TAG_LEN. All layers share the nonce, while each kind has its own
// key. The caller must not reuse a nonce with the same keys for another text, as GCM and Poly1305
// lose their protection then.
void CipherSet::encrypt(std::span<const std::uint8_t, NONCE_LEN> nonce,
                        std::span<const std::uint8_t> ad, std::vector<std::uint8_t>& buf) const {
    for (const CipherLayer& layer : layers_) {
        const std::size_t len = buf.size();
        buf.resize(len + TAG_LEN);
        layer.seal(nonce, ad, buf.data(), buf.data(), len);
    }
}

namespace {
template <class Buffer>
Status decrypt_layers(const std::vector<CipherLayer>& layers,
                      std::span<const std::uint8_t, NONCE_LEN> nonce,
                      std::span<const std::uint8_t> ad, Buffer& buf) {
    // The layer sealed last is the outermost and must be opened first. On failure the whole buffer
    // is wiped, including what outer layers have already decrypted, so no caller sees half-opened
    // data. With no layers the buffer stays as it is and the call succeeds.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        if (!it->open(nonce, ad, buf.data(), buf.size())) {
            wipe_and_drop(buf);
            return tampered_frame();
        }
        // The subtraction relies on open() accepting no buffer shorter than a tag.
        buf.resize(buf.size() - TAG_LEN);
    }
    return {};
}
}  // namespace

Status CipherSet::decrypt(std::span<const std::uint8_t, NONCE_LEN> nonce,
                          std::span<const std::uint8_t> ad, std::vector<std::uint8_t>& buf) const {
    return decrypt_layers(layers_, nonce, ad, buf);
}

Status CipherSet::decrypt(std::span<const std::uint8_t, NONCE_LEN> nonce,
                          std::span<const std::uint8_t> ad, BlockBuffer& buf) const {
    return decrypt_layers(layers_, nonce, ad, buf);
}

}  // namespace varlo

/*
 * Answers CTAP2 commands in process, so that libfido2 can open and use a key that exists only in
 * memory. SoftAuthenticator::open() passes libfido2 a path holding the address of Impl; link_open
 * turns it into a Link, link_tx gives CBOR messages to Impl::handle and link_rx hands back the
 * stored reply. handle decodes the parameters, calls the method for the command, logs the request
 * and serializes the answer. Devices opened from one authenticator share its Impl, and so its
 * keys, PIN retries, counter and credentials. A PIN token must be fetched before a pinAuth is
 * accepted, and the authenticator must outlive its devices.
 */
#include "tests/support/soft_authenticator.h"

#include <cbor.h>
#include <fido.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/base/digests.h"
#include "tests/support/hmac.h"

namespace varlo::test {

namespace {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// CTAP2 status codes the authenticator answers with.
constexpr std::uint8_t OK = 0x00;
constexpr std::uint8_t INVALID_COMMAND = 0x01;
constexpr std::uint8_t INVALID_PARAMETER = 0x02;
constexpr std::uint8_t INVALID_LENGTH = 0x03;
constexpr std::uint8_t INVALID_CBOR = 0x12;
constexpr std::uint8_t MISSING_PARAMETER = 0x14;
constexpr std::uint8_t UNSUPPORTED_ALGORITHM = 0x26;
constexpr std::uint8_t UNSUPPORTED_OPTION = 0x2B;
constexpr std::uint8_t NO_CREDENTIALS = 0x2E;
constexpr std::uint8_t PIN_INVALID = 0x31;
constexpr std::uint8_t PIN_BLOCKED = 0x32;
constexpr std::uint8_t PIN_AUTH_INVALID = 0x33;
constexpr std::uint8_t PIN_NOT_SET = 0x35;
constexpr std::uint8_t PIN_REQUIRED = 0x36;

// Wrong PINs in a row until the PIN is blocked; a right PIN brings the count back to this.
constexpr int PIN_RETRIES = 8;

// ---- small OpenSSL and libcbor wrappers ----

Bytes random_bytes(std::size_t n) {
    Bytes b(n);
    // Failures of the crypto library's own setup abort the program here and below, because callers
    // use the results unchecked.
    if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) std::abort();
    return b;
}

Key32 random_key() {
    Key32 k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();
    return k;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey new_p256() {
    Pkey k(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!k) std::abort();
    return k;
}

// The public point as x || y.
std::array<std::uint8_t, 64> public_xy(EVP_PKEY* key) {
    std::array<std::uint8_t, 64> xy{};
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    // x and y start as null, so OpenSSL allocates them and they must be freed below. The padded
    // conversion matters: a coordinate with leading zero bytes would otherwise come out shorter
    // than 32 bytes and shift the rest.
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1 ||
        BN_bn2binpad(x, xy.data(), 32) != 32 || BN_bn2binpad(y, xy.data() + 32, 32) != 32)
        std::abort();
    BN_free(x);
    BN_free(y);
    return xy;
}

// Builds a public key from the coordinates a platform sent. Returns null for a wrong length or a
// point OpenSSL rejects, so callers can answer with a status instead of aborting.
Pkey p256_public(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
    if (x.size() != 32 || y.size() != 32) return nullptr;
    // Uncompressed point form: the byte 0x04, x at offsets 1 to 32 and y at 33 to 64, 65 bytes in
    // all.
    std::array<std::uint8_t, 65> point{0x04};
    std::copy(x.begin(), x.end(), point.begin() + 1);
    std::copy(y.begin(), y.end(), point.begin() + 33);
    // A writable array, since the OSSL_PARAM constructor takes a non-const pointer; the size 0
    // passed with it makes OpenSSL measure the string itself.
    char group[] = "P-256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return Pkey(key);
}

// PIN protocol 1: SHA-256 of the x coordinate of the ECDH point.
std::optional<Key32> shared_secret(EVP_PKEY* own, EVP_PKEY* peer) {
    // Both sides reach the same value from their own private key and the other's public key. The
    // peer key comes from the request, so a failure is returned as nullopt and not treated as
    // fatal.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(own, nullptr);
    std::array<std::uint8_t, 32> z{};
    std::size_t len = z.size();
    const bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 &&
                    EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
                    EVP_PKEY_derive(ctx, z.data(), &len) == 1 && len == 32;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return sha256(z);
}

// AES-256-CBC with a zero IV and no padding, as PIN protocol 1 uses it.
Bytes aes_cbc(bool encrypt, const Key32& key, std::span<const std::uint8_t> in) {
    // The input length must be a multiple of 16: with padding off, EVP_CipherFinal_ex fails on a
    // partial block and the program aborts. Callers check the lengths of received data first.
    // Output is as long as the input; the extra 16 bytes are only working room.
    Bytes out(in.size() + 16);
    const std::array<std::uint8_t, 16> iv{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0;
    int n2 = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) != 1)
        std::abort();
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

Bytes es256_sign(EVP_PKEY* key, std::span<const std::uint8_t> data) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    Bytes sig;
    // The first EVP_DigestSign call, without a buffer, gives only the largest size a signature can
    // have. An ES256 signature is DER encoded and varies in length, so the second call sets the
    // real length and the buffer is cut to it.
    if (!ctx || EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size()) != 1)
        std::abort();
    sig.resize(len);
    if (EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size()) != 1) std::abort();
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
}

// Equal first 16 bytes of an HMAC, as pinAuth and saltAuth are compared.
bool auth_matches(const Key32& key, std::span<const std::uint8_t> data,
                  std::span<const std::uint8_t> auth) {
    // The length is tested before the comparison, which walks over `auth`; without that test an
    // empty `auth` would match any HMAC and one longer than 32 bytes would read past the end of
    // it.
    const auto mac = hmac_sha256(key, data);
    return auth.size() == 16 && std::equal(auth.begin(), auth.end(), mac.begin());
}

struct CborFree {
    // cbor_decref wants the address of the pointer, which the by-value parameter provides. It
    // drops one reference, so an item also held by a map or array lives on.
    void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using Cbor = std::unique_ptr<cbor_item_t, CborFree>;

Cbor cbor_int(int v) {
    // CBOR stores a negative v as -1 - v, so -25 becomes 24. Only eight bits are built, which
    // limits v to -256 to 255.
    return Cbor(v >= 0 ? cbor_build_uint8(static_cast<std::uint8_t>(v))
                       : cbor_build_negint8(static_cast<std::uint8_t>(-1 - v)));
}
Cbor cbor_bytes(std::span<const std::uint8_t> b) {
    return Cbor(cbor_build_bytestring(b.data(), b.size()));
}
Cbor cbor_text(const char* s) {
    return Cbor(cbor_build_string(s));
}

Bytes serialize(const cbor_item_t* item);

// Keys in CTAP2 canonical order (shorter encoding first, then bytewise), which
// libfido2 insists on.
Cbor cbor_map(std::vector<std::pair<Cbor, Cbor>> entries) {
    // Compares the encoded keys, not their values. The integers 1, 3, -1 and -2 encode as 01, 03,
    // 20 and 21 and stay in that order, while "clientPin" goes after "rk" and "up" because its
    // encoding is longer. Callers can therefore add entries in any order.
    std::ranges::sort(entries, [](const auto& a, const auto& b) {
        const Bytes ka = serialize(a.first.get());
        const Bytes kb = serialize(b.first.get());
        return ka.size() != kb.size() ? ka.size() < kb.size() : ka < kb;
    });
    Cbor map(cbor_new_definite_map(entries.size()));
    // The map takes its own reference to each key and value, so the wrappers in `entries` can
    // release theirs when the function returns.
    for (auto& [k, v] : entries) cbor_map_add(map.get(), {k.get(), v.get()});
    return map;
}
Cbor cbor_array(std::vector<Cbor> items) {
    Cbor array(cbor_new_definite_array(items.size()));
    for (auto& item : items) cbor_array_push(array.get(), item.get());
    return array;
}

Bytes serialize(const cbor_item_t* item) {
    unsigned char* buf = nullptr;
    std::size_t cap = 0;
    // libcbor allocates the buffer with malloc by default, hence the copy into a vector followed
    // by free.
    const std::size_t n = cbor_serialize_alloc(item, &buf, &cap);
    Bytes out(buf, buf + n);
    std::free(buf);
    return out;
}

// Reads an integer of either sign, undoing the -1 - n form of negative numbers: a stored 24 gives
// -25. A null item or another type gives nullopt, which compares unequal to every number, so
// callers can compare the result directly.
std::optional<long long> int_of(const cbor_item_t* item) {
    if (!item) return std::nullopt;
    if (cbor_isa_uint(item)) return static_cast<long long>(cbor_get_int(item));
    if (cbor_isa_negint(item)) return -1 - static_cast<long long>(cbor_get_int(item));
    return std::nullopt;
}

const cbor_item_t* map_get(const cbor_item_t* map, long long key) {
    // Null and non-map items count as having no entries, so lookups can be nested without a check
    // at each level. The returned item is borrowed from the map and lives only as long as it; with
    // duplicate keys the first one wins.
    if (!map || !cbor_isa_map(map)) return nullptr;
    const cbor_pair* pairs = cbor_map_handle(map);
    for (std::size_t i = 0; i < cbor_map_size(map); ++i)
        if (int_of(pairs[i].key) == key) return pairs[i].value;
    return nullptr;
}

const cbor_item_t* map_get(const cbor_item_t* map, std::string_view key) {
    if (!map || !cbor_isa_map(map)) return nullptr;
    const cbor_pair* pairs = cbor_map_handle(map);
    for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
        const cbor_item_t* k = pairs[i].key;
        // libcbor keeps a chunked string in separate pieces, so only a definite one can be viewed
        // as a single run of bytes.
        if (cbor_isa_string(k) && cbor_string_is_definite(k) &&
            std::string_view(reinterpret_cast<const char*>(cbor_string_handle(k)),
                             cbor_string_length(k)) == key)
            return pairs[i].value;
    }
    return nullptr;
}

std::optional<std::span<const std::uint8_t>> bytes_of(const cbor_item_t* item) {
    // An empty byte string still gives a value, an empty span; nullopt means missing or of the
    // wrong type. The span points into the item, so it must not outlive the decoded request.
    if (!item || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item))
        return std::nullopt;
    return std::span<const std::uint8_t>(cbor_bytestring_handle(item),
                                         cbor_bytestring_length(item));
}

std::optional<std::string> text_of(const cbor_item_t* item) {
    if (!item || !cbor_isa_string(item) || !cbor_string_is_definite(item)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(cbor_string_handle(item)),
                       cbor_string_length(item));
}

bool bool_option(const cbor_item_t* options, std::string_view name) {
    // A missing option, or one that is not a boolean, reads as false.
    const cbor_item_t* v = map_get(options, name);
    return v && cbor_is_bool(v) && cbor_get_bool(v);
}

// COSE_Key of a P-256 public key with the given algorithm.
Cbor cose_key(EVP_PKEY* key, int alg) {
    // Used with -25 for the key agreement key and COSE_ES256 for credential keys; only the label
    // under key 3 differs.
    const auto xy = public_xy(key);
    std::vector<std::pair<Cbor, Cbor>> e;
    e.emplace_back(cbor_int(1), cbor_int(2));  // kty EC2
    e.emplace_back(cbor_int(3), cbor_int(alg));
    e.emplace_back(cbor_int(-1), cbor_int(1));  // crv P-256
    e.emplace_back(cbor_int(-2), cbor_bytes({xy.data(), 32}));
    e.emplace_back(cbor_int(-3), cbor_bytes({xy.data() + 32, 32}));
    return cbor_map(std::move(e));
}

Pkey decode_cose_key(const cbor_item_t* item) {
    // Only the two coordinates are read. A missing one and a point that p256_public refuses both
    // give null, which callers report as a missing parameter.
    auto x = bytes_of(map_get(item, -2));
    auto y = bytes_of(map_get(item, -3));
    if (!x || !y) return nullptr;
    return p256_public(*x, *y);
}

void put_be32(Bytes& out, std::uint32_t v) {
    // Most significant byte first, whatever the byte order of the host: 258 is written as 00 00 01
    // 02.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// What a command method hands to handle(), which alone turns it into bytes. The body is sent only
// when the status is OK; user_verified goes to the request log and not onto the wire.
struct Reply {
    std::uint8_t status = OK;
    Cbor body;  // null for a status alone
    bool user_verified = false;
    bool silent = false;  // no answer at all
};

Reply status(std::uint8_t s) {
    return Reply{s, nullptr, false, false};
}

}  // namespace

struct SoftAuthenticator::Impl {
    struct Credential {
        Bytes id;
        std::string rp_id;
        Pkey key;
        // Two separate secrets, so the same salt gives one hmac-secret output with user
        // verification and another without it.
        Key32 cred_random_uv{};
        Key32 cred_random_no_uv{};
        bool hmac_secret = false;
    };

    Options options;
    // Key pair for the PIN protocol, used both for the PIN hash and for hmac-secret salts. A
    // platform that still holds the old public key after it is replaced derives a different
    // secret.
    Pkey agreement = new_p256();
    // Made once and kept for the life of the authenticator, so a pinAuth stays valid after further
    // getPinToken calls.
    Key32 pin_token = random_key();
    // Until a token has been handed out, verify_user refuses every pinAuth.
    bool pin_token_issued = false;
    int pin_retries = PIN_RETRIES;
    // One counter for all credentials, raised whenever authenticator data is built.
    std::uint32_t sign_count = 0;
    std::vector<Credential> credentials;
    std::optional<std::uint8_t> fail_next;
    bool silent = false;
    std::vector<Request> requests;

    // Turns one message, a command byte followed by an optional CBOR map, into a status byte
    // followed by an optional CBOR body. `answered` becomes false only for a silent reply. Empty
    // messages and unreadable parameters are answered before the log is written, so they don't
    // appear in `requests`.
    Bytes handle(std::span<const std::uint8_t> message, bool& answered) {
        answered = true;
        if (message.empty()) return {INVALID_LENGTH};
        Request request;
        request.command = message[0];
        cbor_load_result load{};
        Cbor params;
        // A lone command byte, as for getInfo, leaves `params` null. The lookups accept that, so a
        // command which needs parameters answers with an error status.
        if (message.size() > 1) {
            params.reset(cbor_load(message.data() + 1, message.size() - 1, &load));
            if (!params || !cbor_isa_map(params.get())) return {INVALID_CBOR};
        }
        Reply reply;
        switch (message[0]) {
            case CTAP_CBOR_MAKECRED:
                reply = make_credential(params.get());
                break;
            case CTAP_CBOR_ASSERT:
                reply = get_assertion(params.get());
                break;
            case CTAP_CBOR_GETINFO:
                reply = get_info();
                break;
            case CTAP_CBOR_CLIENT_PIN:
                // Read here as well as in client_pin, so the log has the subcommand even when the
                // call is refused; 0 stands for a missing one.
                request.subcommand =
                    static_cast<std::uint8_t>(int_of(map_get(params.get(), 2)).value_or(0));
                reply = client_pin(params.get());
                break;
            default: reply = status(INVALID_COMMAND);
        }
        request.status = reply.status;
        request.user_verified = reply.user_verified;
        // Logged before the silent case returns, so a request left without an answer is recorded
        // too, with status OK.
        requests.push_back(request);
        if (reply.silent) {
            answered = false;
            return {};
        }
        Bytes out{reply.status};
        if (reply.status == OK && reply.body) {
            const Bytes body = serialize(reply.body.get());
            out.insert(out.end(), body.begin(), body.end());
        }
        return out;
    }

    Reply get_info() const {
        std::vector<Cbor> extensions;
        if (options.hmac_secret) extensions.push_back(cbor_text("hmac-secret"));
        std::vector<std::pair<Cbor, Cbor>> opts;
        opts.emplace_back(cbor_text("rk"), Cbor(cbor_build_bool(false)));
        opts.emplace_back(cbor_text("up"), Cbor(cbor_build_bool(true)));
        // Tells the platform whether a PIN is set; get_pin_token and verify_user use the same
        // option, so the three agree.
        opts.emplace_back(cbor_text("clientPin"), Cbor(cbor_build_bool(options.pin.has_value())));
        // "uv" is left out, not sent as false, when there is no built-in verification; verify_user
        // then refuses the option.
        if (options.builtin_uv) opts.emplace_back(cbor_text("uv"), Cbor(cbor_build_bool(true)));
        std::vector<Cbor> versions;
        versions.push_back(cbor_text("FIDO_2_0"));
        std::vector<Cbor> protocols;
        protocols.push_back(cbor_int(1));
        const std::array<std::uint8_t, 16> aaguid{0x76, 0x61, 0x72, 0x6c, 0x6f};

        std::vector<std::pair<Cbor, Cbor>> info;
        info.emplace_back(cbor_int(1), cbor_array(std::move(versions)));
        info.emplace_back(cbor_int(2), cbor_array(std::move(extensions)));
        info.emplace_back(cbor_int(3), cbor_bytes(aaguid));
        info.emplace_back(cbor_int(4), cbor_map(std::move(opts)));
        // 1200 does not fit in the eight bits that cbor_int builds.
        info.emplace_back(cbor_int(5), Cbor(cbor_build_uint16(1200)));
        info.emplace_back(cbor_int(6), cbor_array(std::move(protocols)));
        return Reply{OK, cbor_map(std::move(info))};
    }

    Reply client_pin(const cbor_item_t* params) {
        // Only PIN protocol 1 is known. A missing protocol number also differs from 1 and is
        // refused here.
        if (int_of(map_get(params, 1)) != 1) return status(INVALID_PARAMETER);
        switch (int_of(map_get(params, 2)).value_or(0)) {
            case 1: {  // getRetries
                std::vector<std::pair<Cbor, Cbor>> r;
                r.emplace_back(cbor_int(3), cbor_int(pin_retries));
                return Reply{OK, cbor_map(std::move(r))};
            }
            case 2: {  // getKeyAgreement
                std::vector<std::pair<Cbor, Cbor>> r;
                r.emplace_back(cbor_int(1), cose_key(agreement.get(), -25));
                return Reply{OK, cbor_map(std::move(r))};
            }
            case 5:  // getPinToken
                return get_pin_token(params);
            default: return status(INVALID_PARAMETER);
        }
    }

    // Checks the PIN by its hash: the platform sends the first 16 bytes of the PIN's SHA-256,
    // encrypted with the shared secret, and gets the PIN token back encrypted the same way.
    // Malformed requests return before the comparison and cost no retry.
    Reply get_pin_token(const cbor_item_t* params) {
        if (!options.pin) return status(PIN_NOT_SET);
        if (pin_retries <= 0) return status(PIN_BLOCKED);
        Pkey platform = decode_cose_key(map_get(params, 3));
        auto pin_hash_enc = bytes_of(map_get(params, 6));
        if (!platform || !pin_hash_enc) return status(MISSING_PARAMETER);
        // Must come before the decryption, which aborts on partial blocks, and it keeps the
        // comparison below within the 32 bytes of `expected`.
        if (pin_hash_enc->size() != 16) return status(INVALID_LENGTH);
        auto shared = shared_secret(agreement.get(), platform.get());
        if (!shared) return status(INVALID_PARAMETER);
        const Bytes pin_hash = aes_cbc(false, *shared, *pin_hash_enc);
        const auto expected = sha256(
            {reinterpret_cast<const std::uint8_t*>(options.pin->data()), options.pin->size()});
        // Runs over the 16 decrypted bytes, so only the first half of `expected` is compared.
        if (!std::equal(pin_hash.begin(), pin_hash.end(), expected.begin())) {
            agreement = new_p256();  // a new key agreement after every wrong PIN
            // The count drops before it is tested. Starting at 8, seven wrong PINs answer
            // PIN_INVALID; the eighth reaches 0 and answers PIN_BLOCKED, and later calls stop at
            // the check above, even with the right PIN.
            return status(--pin_retries == 0 ? PIN_BLOCKED : PIN_INVALID);
        }
        pin_retries = PIN_RETRIES;
        pin_token_issued = true;
        std::vector<std::pair<Cbor, Cbor>> r;
        r.emplace_back(cbor_int(2), cbor_bytes(aes_cbc(true, *shared, pin_token)));
        return Reply{OK, cbor_map(std::move(r))};
    }

    // Decides user verification of makeCredential (`creating`) or getAssertion.
    // Returns a status to refuse with, or OK and sets `verified`.
    std::uint8_t verify_user(const cbor_item_t* params, std::span<const std::uint8_t> cdh,
                             const cbor_item_t* options_map, long long pin_auth_key, bool creating,
                             bool& verified) const {
        verified = false;
        // A pinAuth decides the outcome alone: if it is wrong the request is refused, even when
        // built-in verification was also asked for.
        if (auto pin_auth = bytes_of(map_get(params, pin_auth_key))) {
            // The protocol number sits under the key after pinAuth: 9 for makeCredential, where
            // pinAuth is 8, and 7 for getAssertion, where it is 6.
            if (int_of(map_get(params, pin_auth_key + 1)) != 1) return INVALID_PARAMETER;
            if (!pin_token_issued || !auth_matches(pin_token, cdh, *pin_auth))
                return PIN_AUTH_INVALID;
            verified = true;
            return OK;
        }
        if (bool_option(options_map, "uv")) {
            if (!options.builtin_uv) return UNSUPPORTED_OPTION;
            verified = true;
            return OK;
        }
        // With a PIN set, creating a credential needs verification, while an assertion without it
        // goes through with `verified` false.
        if (creating && options.pin) return PIN_REQUIRED;
        return OK;
    }

    // A failure set up by the test, applied after the request's own checks.
    std::optional<Reply> injected() {
        // Silence comes before a failure that is also set, and leaves it unused.
        if (silent) return Reply{OK, nullptr, false, true};
        if (fail_next) {
            const std::uint8_t s = *fail_next;
            // Cleared on use, so it hits one request only. Requests refused by earlier checks
            // never get here and leave it in place for the next one.
            fail_next.reset();
            return status(s);
        }
        return std::nullopt;
    }

    Reply make_credential(const cbor_item_t* params) {
        auto cdh = bytes_of(map_get(params, 1));
        auto rp_id = text_of(map_get(map_get(params, 2), "id"));
        const cbor_item_t* user = map_get(params, 3);
        const cbor_item_t* algs = map_get(params, 4);
        // The user's id must be present but is not stored with the credential.
        if (!cdh || !rp_id || !bytes_of(map_get(user, "id")) || !algs || !cbor_isa_array(algs))
            return status(MISSING_PARAMETER);
        bool es256 = false;
        // One ES256 entry anywhere in the list is enough. Entries without "alg" don't count, and
        // an empty list is refused as unsupported.
        for (std::size_t i = 0; i < cbor_array_size(algs); ++i)
            es256 |= int_of(map_get(cbor_array_handle(algs)[i], "alg")) == COSE_ES256;
        if (!es256) return status(UNSUPPORTED_ALGORITHM);
        bool uv = false;
        if (auto s = verify_user(params, *cdh, map_get(params, 7), 8, true, uv); s != OK)
            return status(s);
        if (auto r = injected()) return std::move(*r);

        const cbor_item_t* hmac_ext = map_get(map_get(params, 6), "hmac-secret");
        // The extension is switched on only if the authenticator knows it and the request asks for
        // it with true; otherwise it is ignored without an error.
        const bool hmac =
            options.hmac_secret && hmac_ext && cbor_is_bool(hmac_ext) && cbor_get_bool(hmac_ext);
        Credential cred{random_bytes(32), *rp_id, new_p256(), random_key(), random_key(), hmac};

        // The flags in the head announce what follows, so the credential data and the extension
        // map must be appended in this order and exactly when their flags are set.
        Bytes auth_data = auth_data_head(*rp_id, uv, true, hmac);
        auth_data.insert(auth_data.end(), 16, 0);  // AAGUID
        // The id length as two bytes, high byte first: 32 is written as 00 20. With 37 bytes of
        // head and 16 of AAGUID before it, the id starts at offset 55 and the public key at 87.
        auth_data.push_back(static_cast<std::uint8_t>(cred.id.size() >> 8));
        auth_data.push_back(static_cast<std::uint8_t>(cred.id.size()));
        auth_data.insert(auth_data.end(), cred.id.begin(), cred.id.end());
        const Bytes pub = serialize(cose_key(cred.key.get(), COSE_ES256).get());
        auth_data.insert(auth_data.end(), pub.begin(), pub.end());
        if (hmac) {
            std::vector<std::pair<Cbor, Cbor>> ext;
            ext.emplace_back(cbor_text("hmac-secret"), Cbor(cbor_build_bool(true)));
            const Bytes e = serialize(cbor_map(std::move(ext)).get());
            auth_data.insert(auth_data.end(), e.begin(), e.end());
        }
        // Stored only after the checks and injected failures have passed, so a refused request
        // adds no credential. The move comes last because the id and key are read above.
        credentials.push_back(std::move(cred));

        std::vector<std::pair<Cbor, Cbor>> r;
        r.emplace_back(cbor_int(1), cbor_text("none"));
        r.emplace_back(cbor_int(2), cbor_bytes(auth_data));
        // The "none" format carries no attestation statement, so the map is empty.
        r.emplace_back(cbor_int(3), cbor_map({}));
        return Reply{OK, cbor_map(std::move(r)), uv};
    }

    Reply get_assertion(const cbor_item_t* params) {
        auto rp_id = text_of(map_get(params, 1));
        auto cdh = bytes_of(map_get(params, 2));
        if (!rp_id || !cdh) return status(MISSING_PARAMETER);
        bool uv = false;
        if (auto s = verify_user(params, *cdh, map_get(params, 5), 6, false, uv); s != OK)
            return status(s);
        // Comes before the credential lookup, so an injected status is answered even when no
        // credential would match.
        if (auto r = injected()) return std::move(*r);

        const Credential* cred = nullptr;
        const cbor_item_t* allow = map_get(params, 3);
        // A credential must match both the listed id and the relying party. The scan does not stop
        // at a hit, so the last matching entry of the list is used. A missing or empty list finds
        // nothing and ends in NO_CREDENTIALS.
        for (std::size_t i = 0; allow && cbor_isa_array(allow) && i < cbor_array_size(allow); ++i) {
            auto id = bytes_of(map_get(cbor_array_handle(allow)[i], "id"));
            for (const Credential& c : credentials)
                if (id && c.rp_id == *rp_id && std::ranges::equal(c.id, *id)) cred = &c;
        }
        if (!cred) return status(NO_CREDENTIALS);

        Bytes ext_bytes;
        const cbor_item_t* hmac_in = map_get(map_get(params, 4), "hmac-secret");
        // For a credential made without hmac-secret the input is ignored, and the assertion
        // carries no extension data.
        if (hmac_in && cred->hmac_secret) {
            Pkey platform = decode_cose_key(map_get(hmac_in, 1));
            auto salt_enc = bytes_of(map_get(hmac_in, 2));
            auto salt_auth = bytes_of(map_get(hmac_in, 3));
            if (!platform || !salt_enc || !salt_auth) return status(MISSING_PARAMETER);
            // One or two salts of 32 bytes. This also guarantees the whole blocks that aes_cbc
            // needs and the 32-byte steps of the loop below.
            if (salt_enc->size() != 32 && salt_enc->size() != 64) return status(INVALID_LENGTH);
            auto shared = shared_secret(agreement.get(), platform.get());
            if (!shared) return status(INVALID_PARAMETER);
            // The HMAC covers the encrypted salts and is checked before they are decrypted. A
            // platform using an outdated agreement key derives another secret and is refused here.
            if (!auth_matches(*shared, *salt_enc, *salt_auth)) return status(PIN_AUTH_INVALID);
            const Bytes salts = aes_cbc(false, *shared, *salt_enc);
            const Key32& cred_random = uv ? cred->cred_random_uv : cred->cred_random_no_uv;
            Bytes outputs;
            // Each salt gives its own 32-byte HMAC: 64 bytes of salts take two rounds, at offsets
            // 0 and 32, and make 64 bytes of output, again whole blocks for the encryption.
            for (std::size_t off = 0; off < salts.size(); off += 32) {
                const auto out = hmac_sha256(cred_random, {salts.data() + off, 32});
                outputs.insert(outputs.end(), out.begin(), out.end());
            }
            std::vector<std::pair<Cbor, Cbor>> ext;
            ext.emplace_back(cbor_text("hmac-secret"), cbor_bytes(aes_cbc(true, *shared, outputs)));
            ext_bytes = serialize(cbor_map(std::move(ext)).get());
        }

        // The extension bytes are made first because the flag depends on them. The error returns
        // above also come before this call, so a refused assertion does not raise the counter.
        Bytes auth_data = auth_data_head(*rp_id, uv, false, !ext_bytes.empty());
        auth_data.insert(auth_data.end(), ext_bytes.begin(), ext_bytes.end());
        // The signature covers the raw authenticator data followed by the client data hash,
        // without the CBOR byte string header that wraps the data in the reply.
        Bytes signed_data = auth_data;
        signed_data.insert(signed_data.end(), cdh->begin(), cdh->end());

        std::vector<std::pair<Cbor, Cbor>> descriptor;
        descriptor.emplace_back(cbor_text("id"), cbor_bytes(cred->id));
        descriptor.emplace_back(cbor_text("type"), cbor_text("public-key"));
        std::vector<std::pair<Cbor, Cbor>> r;
        r.emplace_back(cbor_int(1), cbor_map(std::move(descriptor)));
        r.emplace_back(cbor_int(2), cbor_bytes(auth_data));
        r.emplace_back(cbor_int(3), cbor_bytes(es256_sign(cred->key.get(), signed_data)));
        return Reply{OK, cbor_map(std::move(r)), uv};
    }

    // rpIdHash, flags and signature counter.
    Bytes auth_data_head(const std::string& rp_id, bool uv, bool attested, bool extensions) {
        // The head has 37 bytes: 32 of hash, one of flags and four of counter. A verified creation
        // with hmac-secret has the flags 0x01, 0x04, 0x40 and 0x80, together 0xC5.
        const auto rp_hash =
            sha256({reinterpret_cast<const std::uint8_t*>(rp_id.data()), rp_id.size()});
        Bytes out(rp_hash.begin(), rp_hash.end());
        out.push_back(static_cast<std::uint8_t>(
            CTAP_AUTHDATA_USER_PRESENT | (uv ? CTAP_AUTHDATA_USER_VERIFIED : 0) |
            (attested ? CTAP_AUTHDATA_ATT_CRED : 0) | (extensions ? CTAP_AUTHDATA_EXT_DATA : 0)));
        // Raised before it is written, so the first answer carries 1 and a later one always a
        // higher number, whichever credential it is for.
        put_be32(out, ++sign_count);
        return out;
    }
};

namespace {

// One opened device: the authenticator and the answer waiting to be read.
struct Link {
    // Borrowed from the SoftAuthenticator, which must outlive the device.
    SoftAuthenticator::Impl* auth = nullptr;
    Bytes reply;
    bool has_reply = false;
};

void* link_open(const char* path) {
    // The path carries the authenticator's address, written by open().
    constexpr std::string_view prefix = "soft-authenticator:";
    if (std::strncmp(path, prefix.data(), prefix.size()) != 0) return nullptr;
    // Reads the address back in base 16, as open() wrote it. The prefix check keeps other paths
    // from being taken for an address.
    auto* auth = reinterpret_cast<SoftAuthenticator::Impl*>(
        std::strtoull(path + prefix.size(), nullptr, 16));
    return new Link{auth, {}, false};
}
void link_close(void* handle) {
    // Frees only the link. The authenticator keeps its credentials and PIN state, so a device
    // opened later finds them again.
    delete static_cast<Link*>(handle);
}
// Only the message-level transport below is used.
int link_read(void*, unsigned char*, std::size_t, int) {
    return -1;
}
int link_write(void*, const unsigned char*, std::size_t) {
    return -1;
}

int link_tx(fido_dev_t* dev, std::uint8_t cmd, const unsigned char* buf, std::size_t count) {
    auto* link = static_cast<Link*>(fido_dev_io_handle(dev));
    if (!link) return -1;
    // Drops an answer nobody read, so that link_rx can't return it for this new command.
    link->reply.clear();
    link->has_reply = false;
    // Clears the frame bit, so a command matches with or without it.
    switch (cmd & ~CTAP_FRAME_INIT) {
        case CTAP_CMD_INIT: {
            if (count != 8) return -1;
            // nonce, channel id, CTAPHID protocol 2, version 1.0.0, capabilities
            link->reply.assign(buf, buf + 8);
            // Completes a 17-byte reply: the 8 nonce bytes echoed back, by which libfido2
            // recognizes its own INIT, then these 9.
            link->reply.insert(link->reply.end(),
                               {0x00, 0x00, 0x00, 0x01, 2, 1, 0, 0, FIDO_CAP_CBOR | FIDO_CAP_NMSG});
            link->has_reply = true;
            return 0;
        }
        case CTAP_CMD_CBOR:
            // The command is finished before this returns, so link_rx has nothing to wait for and
            // ignores its timeout. A silent reply leaves has_reply false, which makes the read
            // fail.
            link->reply = link->auth->handle({buf, count}, link->has_reply);
            return 0;
        case CTAP_CMD_CANCEL:
            return 0;
        default:
            return -1;
    }
}

int link_rx(fido_dev_t* dev, std::uint8_t, unsigned char* buf, std::size_t count, int) {
    auto* link = static_cast<Link*>(fido_dev_io_handle(dev));
    // Fails at once if nothing is waiting. A reply larger than the buffer is refused whole, never
    // cut short.
    if (!link || !link->has_reply || link->reply.size() > count) return -1;
    std::memcpy(buf, link->reply.data(), link->reply.size());
    // Each reply can be read once; a second read without a new command fails.
    link->has_reply = false;
    return static_cast<int>(link->reply.size());
}

}  // namespace

// The keys and the PIN token are made while Impl is constructed, before the options arrive, so
// they can't depend on them.
SoftAuthenticator::SoftAuthenticator(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
SoftAuthenticator::~SoftAuthenticator() = default;

Result<FidoDevicePtr> SoftAuthenticator::open() {
    static const fido_dev_io_t io = {link_open, link_close, link_read, link_write};
    static const fido_dev_transport_t transport = {link_rx, link_tx};
    FidoDevicePtr dev(fido_dev_new());
    if (!dev) std::abort();
    // Both sets of hooks must be in place before fido_dev_open, which already sends INIT and
    // getInfo through them.
    int r = fido_dev_set_io_functions(dev.get(), &io);
    if (r == FIDO_OK) r = fido_dev_set_transport_functions(dev.get(), &transport);
    const std::string path =
        fmt::format("soft-authenticator:{:x}", reinterpret_cast<std::uintptr_t>(impl_.get()));
    // Can be called repeatedly: each call makes a new device and Link on the same Impl.
    if (r == FIDO_OK) r = fido_dev_open(dev.get(), path.c_str());
    if (r != FIDO_OK) return fido_error(r);
    return dev;
}

FidoDeviceOpener SoftAuthenticator::opener() {
    // Holds a plain pointer to this object, so the opener must not be used after the authenticator
    // is gone.
    return [this] { return open(); };
}

void SoftAuthenticator::fail_next(std::uint8_t status) {
    // Holds one status only; a second call before it is used replaces the first.
    impl_->fail_next = status;
}
void SoftAuthenticator::go_silent() {
    // Nothing sets this back, so it lasts for the rest of the authenticator's life.
    impl_->silent = true;
}

const std::vector<SoftAuthenticator::Request>& SoftAuthenticator::requests() const {
    // A reference to the live log, which grows with later commands; references to its elements may
    // become invalid then.
    return impl_->requests;
}

std::size_t SoftAuthenticator::credential_count() const {
    return impl_->credentials.size();
}

}  // namespace varlo::test

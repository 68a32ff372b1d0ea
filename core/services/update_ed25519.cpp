// Ed25519 for the update service: OpenSSL 3 signs and checks the signature
// equation; the checks it leaves out are ours. OpenSSL refuses S >= L but
// decodes points leniently and accepts points of small order (with the
// neutral element as key and R and S = 0, any message verifies), so R and the
// key are decoded here as RFC 8032, 5.1.3 prescribes and refused when their
// multiple by 8 is the neutral element. Keys and signatures are public: the
// arithmetic below need not run in constant time.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/services/update.h"

namespace varlo::update {

namespace {

struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Bn bn_new() {
    Bn b(BN_new());
    if (!b) internal_error("BN_new");
    return b;
}

Bn bn_word(BN_ULONG w) {
    Bn b = bn_new();
    if (BN_set_word(b.get(), w) != 1) internal_error("BN_set_word");
    return b;
}

void ok(int r, const char* what) {
    if (r != 1) internal_error(what);
}

// The field of edwards25519 and the constants of the curve, made once per use.
class Field {
public:
    Field() : ctx_(BN_CTX_new()) {
        if (!ctx_) internal_error("BN_CTX_new");
        // p = 2^255 - 19
        p_ = bn_new();
        ok(BN_set_bit(p_.get(), 255), "BN_set_bit");
        ok(BN_sub_word(p_.get(), 19), "BN_sub_word");
        // d = -121665 / 121666
        d_ = inv(bn_word(121666).get());
        Bn minus = sub(bn_new().get(), bn_word(121665).get());
        d_ = mul(minus.get(), d_.get());
        // sqrt(-1) = 2^((p - 1) / 4)
        Bn e = bn_new();
        ok(BN_sub(e.get(), p_.get(), BN_value_one()), "BN_sub");
        ok(BN_rshift(e.get(), e.get(), 2), "BN_rshift");
        sqrt_m1_ = pow(bn_word(2).get(), e.get());
    }

    const BIGNUM* p() const { return p_.get(); }
    const BIGNUM* d() const { return d_.get(); }
    const BIGNUM* sqrt_m1() const { return sqrt_m1_.get(); }

    Bn mul(const BIGNUM* a, const BIGNUM* b) {
        Bn r = bn_new();
        ok(BN_mod_mul(r.get(), a, b, p_.get(), ctx_.get()), "BN_mod_mul");
        return r;
    }
    Bn add(const BIGNUM* a, const BIGNUM* b) {
        Bn r = bn_new();
        ok(BN_mod_add(r.get(), a, b, p_.get(), ctx_.get()), "BN_mod_add");
        return r;
    }
    Bn sub(const BIGNUM* a, const BIGNUM* b) {
        Bn r = bn_new();
        ok(BN_mod_sub(r.get(), a, b, p_.get(), ctx_.get()), "BN_mod_sub");
        return r;
    }
    Bn pow(const BIGNUM* a, const BIGNUM* e) {
        Bn r = bn_new();
        ok(BN_mod_exp(r.get(), a, e, p_.get(), ctx_.get()), "BN_mod_exp");
        return r;
    }
    // Only ever called with a non-zero value: the curve's denominators are never 0.
    Bn inv(const BIGNUM* a) {
        Bn r(BN_mod_inverse(nullptr, a, p_.get(), ctx_.get()));
        if (!r) internal_error("BN_mod_inverse");
        return r;
    }
    bool equal(const BIGNUM* a, const BIGNUM* b) const { return BN_cmp(a, b) == 0; }

private:
    std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
    Bn p_, d_, sqrt_m1_;
};

struct Point {
    Bn x, y;
};

// RFC 8032, 5.1.3: y from the low 255 bits (refused when not below p), x
// recovered from the curve equation and its sign from the top bit.
std::optional<Point> decode_point(Field& f, std::span<const std::uint8_t, 32> bytes) {
    std::array<std::uint8_t, 32> le{};
    std::copy(bytes.begin(), bytes.end(), le.begin());
    const bool x0 = (le[31] & 0x80) != 0;
    le[31] &= 0x7f;
    Bn y(BN_lebin2bn(le.data(), static_cast<int>(le.size()), nullptr));
    if (!y) internal_error("BN_lebin2bn");
    if (BN_cmp(y.get(), f.p()) >= 0) return std::nullopt;

    const Bn one = bn_word(1);
    const Bn yy = f.mul(y.get(), y.get());
    const Bn u = f.sub(yy.get(), one.get());
    const Bn v = f.add(f.mul(f.d(), yy.get()).get(), one.get());
    // x = u v^3 (u v^7)^((p - 5) / 8)
    const Bn v3 = f.mul(f.mul(v.get(), v.get()).get(), v.get());
    const Bn v7 = f.mul(f.mul(v3.get(), v3.get()).get(), v.get());
    Bn e(BN_dup(f.p()));
    if (!e) internal_error("BN_dup");
    ok(BN_sub_word(e.get(), 5), "BN_sub_word");
    ok(BN_rshift(e.get(), e.get(), 3), "BN_rshift");
    Bn x = f.mul(f.mul(u.get(), v3.get()).get(),
                 f.pow(f.mul(u.get(), v7.get()).get(), e.get()).get());

    const Bn vxx = f.mul(v.get(), f.mul(x.get(), x.get()).get());
    const Bn zero = bn_new();
    if (!f.equal(vxx.get(), u.get())) {
        if (!f.equal(vxx.get(), f.sub(zero.get(), u.get()).get())) return std::nullopt;
        x = f.mul(x.get(), f.sqrt_m1());
    }
    if (BN_is_zero(x.get()) && x0) return std::nullopt;
    if ((BN_is_odd(x.get()) != 0) != x0) x = f.sub(zero.get(), x.get());
    return Point{std::move(x), std::move(y)};
}

// 2P with the affine addition law of the twisted Edwards curve (a = -1),
// which is complete on edwards25519: its denominators are never 0.
Point double_point(Field& f, const Point& pt) {
    const Bn one = bn_word(1);
    const Bn xx = f.mul(pt.x.get(), pt.x.get());
    const Bn yy = f.mul(pt.y.get(), pt.y.get());
    const Bn dxxyy = f.mul(f.d(), f.mul(xx.get(), yy.get()).get());
    const Bn xy = f.mul(pt.x.get(), pt.y.get());
    Bn x = f.mul(f.add(xy.get(), xy.get()).get(), f.inv(f.add(one.get(), dxxyy.get()).get()).get());
    Bn y = f.mul(f.add(yy.get(), xx.get()).get(), f.inv(f.sub(one.get(), dxxyy.get()).get()).get());
    return Point{std::move(x), std::move(y)};
}

// A point of small order becomes the neutral element (0, 1) when multiplied by 8.
bool has_small_order(Field& f, const Point& pt) {
    Point q = double_point(f, pt);
    q = double_point(f, q);
    q = double_point(f, q);
    return BN_is_zero(q.x.get()) && BN_is_one(q.y.get());
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> ORDER_L = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
};

bool below_order(std::span<const std::uint8_t, 32> s) {
    for (std::size_t i = 32; i-- > 0;) {
        if (s[i] != ORDER_L[i]) return s[i] < ORDER_L[i];
    }
    return false;
}

// The key pair of a 32-byte seed, as RFC 8032, 5.1.5 derives it.
Pkey private_key(std::span<const std::uint8_t> seed) {
    Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!k) internal_error("EVP_PKEY_new_raw_private_key");
    return k;
}

std::string public_hex(EVP_PKEY* key) {
    std::array<std::uint8_t, 32> pub{};
    std::size_t len = pub.size();
    ok(EVP_PKEY_get_raw_public_key(key, pub.data(), &len), "EVP_PKEY_get_raw_public_key");
    return hex_lower(pub);
}

// The 32-byte seed of a private key text, or "zly klucz prywatny".
Result<SecretBuffer> decode_seed(std::string_view text) {
    const auto n = hex_decoded_size(text);
    if (!n || *n != 32) return CoreError::invalid_input("zly klucz prywatny");
    SecretBuffer seed = SecretBuffer::zeroed(32);
    hex_decode_into(text, seed.span());
    return seed;
}

}  // namespace

std::optional<PublicKey> decode_public_key(std::string_view text) {
    const auto n = hex_decoded_size(text);
    if (!n || *n != 32) return std::nullopt;
    PublicKey key;
    hex_decode_into(text, key.bytes);
    Field f;
    if (!decode_point(f, key.bytes)) return std::nullopt;
    return key;
}

bool verify_ed25519_strict(const PublicKey& key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature) {
    if (signature.size() != 64) return false;
    if (!below_order(signature.subspan<32, 32>())) return false;
    Field f;
    const auto r = decode_point(f, signature.subspan<0, 32>());
    const auto a = decode_point(f, key.bytes);
    if (!r || !a || has_small_order(f, *r) || has_small_order(f, *a)) return false;

    Pkey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(),
                                        key.bytes.size()));
    MdCtx ctx(EVP_MD_CTX_new());
    if (!pk || !ctx) internal_error("Ed25519 context");
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pk.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                            message.size()) == 1;
}

Result<KeyPair> update_keygen() {
    SecretBuffer seed = SecretBuffer::zeroed(32);
    VARLO_CHECK(fill_random(seed.span()));
    const Pkey key = private_key(seed.span());
    KeyPair pair;
    pair.public_hex = public_hex(key.get());
    pair.private_hex = SecretBuffer::zeroed(64);
    constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 32; ++i) {
        pair.private_hex.data()[2 * i] = static_cast<std::uint8_t>(digits[seed.data()[i] >> 4]);
        pair.private_hex.data()[2 * i + 1] = static_cast<std::uint8_t>(digits[seed.data()[i] & 15]);
    }
    return pair;
}

Result<std::string> public_key_from_private(std::string_view private_key_text) {
    VARLO_TRY(const SecretBuffer seed, decode_seed(private_key_text));
    return public_hex(private_key(seed.span()).get());
}

Result<std::string> update_sign(std::span<const std::uint8_t> manifest,
                                std::string_view private_key_text) {
    VARLO_TRY(const SecretBuffer seed, decode_seed(private_key_text));
    const Pkey key = private_key(seed.span());
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx) internal_error("EVP_MD_CTX_new");
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    ok(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()), "EVP_DigestSignInit");
    ok(EVP_DigestSign(ctx.get(), sig.data(), &len, manifest.data(), manifest.size()),
       "EVP_DigestSign");
    return hex_lower(sig);
}

}  // namespace varlo::update

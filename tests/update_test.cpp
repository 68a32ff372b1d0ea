// The update manifest and its signature: hexadecimal texts, versions, the
// strict Ed25519 check (published vectors and the forgeries plain RFC 8032
// verification lets through), the manifest reader and the publisher's keys.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/services/update.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_keys.h"

namespace varlo::update {
namespace {

using Bytes = std::vector<std::uint8_t>;

// For constants and texts known to be good: the optional is dereferenced unchecked, so malformed
// text must go to decode_hex directly.
Bytes unhex(std::string_view h) {
    return *decode_hex(h);
}

Bytes bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

using test::upper;

std::string test_private_key() {
    return test::release_private_key();
}

PublicKey test_public_key() {
    return test::release_public_key();
}

std::string sign(std::string_view manifest) {
    return test::sign_manifest(manifest);
}

// An empty or blank text is a success with zero bytes, which differs from nullopt. White space is
// dropped at the ends only, so "0a ff" is refused, as are an odd digit count, a sign and a 0x
// prefix.
TEST(UpdateHexTest, DecodeHex) {
    const struct {
        std::string text;
        std::optional<Bytes> bytes;
    } cases[] = {
        {"", Bytes{}},
        {" \t\n", Bytes{}},
        {"0aFf", Bytes{0x0a, 0xff}},
        {"  0aff\r\n", Bytes{0x0a, 0xff}},
        // Unicode white space around the digits is not part of the text.
        {"\u00a0\u30000a\u2028", Bytes{0x0a}},
        {"abc", std::nullopt},
        {"0g", std::nullopt},
        {"0a ff", std::nullopt},
        {"+0a", std::nullopt},
        {"0x0a", std::nullopt},
        {"\u0661\u0662", std::nullopt},  // Arabic-Indic digits are no hexadecimal digits
    };
    for (const auto& c : cases) EXPECT_EQ(decode_hex(c.text), c.bytes) << c.text;
}

// Parsing never fails. Leading lower-case v's are dropped, dots and hyphens both separate, and a
// part that is no plain number or exceeds 64 bits counts as 0. So "1..2-" gives 1, 0, 2, 0, and
// "V1.0" gives 0, 0 because the capital is not dropped.
TEST(UpdateVersionTest, ParseAndCompareWithTheOwnVersion) {
    const struct {
        std::string offered;
        std::vector<std::uint64_t> list;
        bool newer;
    } cases[] = {
        {"0.4.0", {0, 4, 0}, false},
        {"v0.4.1", {0, 4, 1}, true},
        {"0.4", {0, 4}, false},
        {"0.4.0.1", {0, 4, 0, 1}, true},
        {"0.4.0-rc1", {0, 4, 0, 0}, true},
        {"0.10.0", {0, 10, 0}, true},
        {"1.0", {1, 0}, true},
        {"V1.0", {0, 0}, false},
        {"", {0}, false},
        {"0.3.9", {0, 3, 9}, false},
        {"vvv1", {1}, true},
        {"1..2-", {1, 0, 2, 0}, true},
        {"0.4.18446744073709551615", {0, 4, 18446744073709551615u}, true},
        {"0.4.18446744073709551616", {0, 4, 0}, false},
        {"0.4.+1", {0, 4, 0}, false},
    };
    // The newer column is written for an own version of 0.4.0 and has to be revised when
    // PRODUCT_VERSION changes. A longer list wins over an equal beginning: "0.4.0-rc1" reads as 0,
    // 4, 0, 0 and so counts as newer.
    const auto own = parse_version(PRODUCT_VERSION);
    for (const auto& c : cases) {
        EXPECT_EQ(parse_version(c.offered), c.list) << c.offered;
        EXPECT_EQ(is_newer_version(parse_version(c.offered), own), c.newer) << c.offered;
    }
}

TEST(UpdateSignatureTest, WycheproofVectors) {
    std::ifstream in(VARLO_SOURCE_DIR "/tests/vectors/wycheproof_ed25519_test.json");
    ASSERT_TRUE(in);
    const auto doc = nlohmann::json::parse(in);
    int valid = 0, invalid = 0;
    for (const auto& group : doc["testGroups"]) {
        const auto key = decode_public_key(group["publicKey"]["pk"].get<std::string>());
        for (const auto& t : group["tests"]) {
            const bool expected = t["result"] == "valid";
            const auto sig = decode_hex(t["sig"].get<std::string>());
            // A vector may be refused at any stage: the key does not decode, the signature is no
            // hexadecimal text, or the check itself fails. All three count as not accepted.
            const bool accepted = key && sig &&
                                  verify_ed25519_strict(*key, unhex(t["msg"].get<std::string>()), *sig);
            EXPECT_EQ(accepted, expected) << "tcId " << t["tcId"];
            ++(expected ? valid : invalid);
        }
    }
    // The totals prove that the whole vector file was walked; a file with empty groups would
    // otherwise pass without one check.
    EXPECT_EQ(valid, 88);
    EXPECT_EQ(invalid, 63);
}

// RFC 8032, 7.1, test 1: the public key and signature of a known seed.
TEST(UpdateSignatureTest, KnownAnswerOfTheSigningTools) {
    const std::string seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    EXPECT_EQ(*public_key_from_private(seed),
              "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // The message is empty. The 128 digits are R followed by S, 32 bytes each.
    EXPECT_EQ(*update_sign({}, seed),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
              "1cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

// Ed25519 writes its integers with the lowest byte first. The caller frees the result.
BIGNUM* bn_le(std::span<const std::uint8_t> b) {
    return BN_lebin2bn(b.data(), static_cast<int>(b.size()), nullptr);
}

// L, the prime order of the base point, written here with the highest digit first. Scalars that
// differ by a multiple of L act alike on the base point, which the tests below rely on. The caller
// frees the result.
BIGNUM* group_order() {
    BIGNUM* l = nullptr;
    BN_hex2bn(&l, "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
    return l;
}

// The number k of the signature equation S B = R + k A: SHA-512 over R, the public key and the
// message, in that order, read as a little-endian integer. It is not yet reduced modulo L, which
// is left to the callers. The caller frees the result.
BIGNUM* challenge(std::span<const std::uint8_t> r, std::span<const std::uint8_t> a,
                  std::span<const std::uint8_t> msg) {
    Bytes in(r.begin(), r.end());
    in.insert(in.end(), a.begin(), a.end());
    in.insert(in.end(), msg.begin(), msg.end());
    std::uint8_t h[64];
    SHA512(in.data(), in.size(), h);
    return bn_le(h);
}

// OpenSSL's own verdict, used as a comparison for the strict check. Ed25519 hashes internally, so
// no digest is named, and the message must be passed in a single call. Both free functions accept
// null, so a failed allocation or key needs no separate path.
bool openssl_verifies(std::span<const std::uint8_t> key, std::span<const std::uint8_t> msg,
                      std::span<const std::uint8_t> sig) {
    EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = pk && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pk) == 1 &&
                    EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pk);
    return ok;
}

// Keys of small order with R = the neutral element and S = 0 satisfy the
// signature equation for every message whose challenge the key's order
// divides; the neutral element as key does so for every message.
TEST(UpdateSignatureTest, SmallOrderKeysForgeNothing) {
    // The order is the smallest multiple of the point that gives the neutral element, so k A
    // vanishes exactly when the order divides k.
    const struct {
        const char* key;
        unsigned order;
    } keys[] = {
        {"0100000000000000000000000000000000000000000000000000000000000000", 1},
        {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", 2},
        {"0000000000000000000000000000000000000000000000000000000000000080", 4},
        {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", 8},
        {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa", 8},
    };
    // The neutral element has x = 0 and y = 1, hence a first byte of 1 and zeros after it.
    const Bytes r = unhex("0100000000000000000000000000000000000000000000000000000000000000");
    Bytes sig = r;
    // The added 32 zero bytes are S = 0. The equation then shrinks to k A = neutral element, and
    // no private key is needed to fulfil it.
    sig.resize(64, 0);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* l = group_order();
    for (const auto& k : keys) {
        // The key decodes as a point: only the verification refuses it.
        const auto key = decode_public_key(k.key);
        ASSERT_TRUE(key) << k.key;
        int forged = 0;
        // Only the number in the message changes, and with it the challenge. For a key of order 8
        // about one message in eight fits, so three hits are expected after some 24 tries; 200
        // merely bounds the search.
        for (int i = 0; forged < 3 && i < 200; ++i) {
            const Bytes msg = bytes_of("{\"version\":\"9.9." + std::to_string(i) + "\"}");
            BIGNUM* c = challenge(r, key->bytes, msg);
            // The reduction must come before the divisibility test. L is odd, so taking k modulo L
            // changes its remainder modulo 2, 4 or 8, and testing the raw hash would select other
            // messages.
            BN_mod(c, c, l, ctx);
            const bool holds = BN_mod_word(c, k.order) == 0;
            BN_free(c);
            if (!holds) continue;
            ++forged;
            // OpenSSL's acceptance is demanded for the key of order 1 only; for the larger orders
            // this line passes whatever OpenSSL answers. The refusal on the next line is demanded
            // for every key.
            EXPECT_TRUE(openssl_verifies(key->bytes, msg, sig) || k.order > 1) << k.key;
            EXPECT_FALSE(verify_ed25519_strict(*key, msg, sig)) << k.key << " " << i;
        }
        // Makes sure that the strict check really met three fitting messages for this key, since
        // messages that do not fit are skipped without any expectation.
        EXPECT_EQ(forged, 3) << k.key;
    }
    BN_free(l);
    BN_CTX_free(ctx);
}

// With the private scalar known, R = the neutral element and S = k a mod L
// satisfy the equation under a sound key: refused because R has small order.
TEST(UpdateSignatureTest, SmallOrderRIsRefusedUnderASoundKey) {
    const std::string seed_hex = test_private_key();
    const Bytes seed = unhex(seed_hex);
    std::uint8_t h[64];
    // As in RFC 8032, the private scalar comes from the first half of the seed's SHA-512, after
    // the bit changes below.
    SHA512(seed.data(), seed.size(), h);
    // Clearing the three lowest bits makes the scalar a multiple of 8. The next two lines clear
    // the top bit and set the one below it. Without these steps the scalar would not match the
    // public key, and the equation would fail.
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    const PublicKey key = test_public_key();
    const Bytes r = unhex("0100000000000000000000000000000000000000000000000000000000000000");
    const Bytes msg = bytes_of("{\"version\":\"99.0\"}");

    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* l = group_order();
    BIGNUM* a = bn_le({h, 32});
    BIGNUM* k = challenge(r, key.bytes, msg);
    BIGNUM* s = BN_new();
    // With S = k a, S B equals k a B = k A. R adds nothing as the neutral element, so both sides
    // agree although R was never derived from a nonce.
    ASSERT_EQ(BN_mod_mul(s, k, a, l, ctx), 1);
    Bytes sig = r;
    sig.resize(64);
    // S has to fill exactly 32 bytes, lowest first. The padded form writes zeros for a short
    // number, and the buffer must already have its 64 bytes.
    ASSERT_EQ(BN_bn2lebinpad(s, sig.data() + 32, 32), 32);
    // This shows that the refusal on the next line comes from the small order of R and not from a
    // signature that was computed wrongly.
    EXPECT_TRUE(openssl_verifies(key.bytes, msg, sig));  // the equation holds
    EXPECT_FALSE(verify_ed25519_strict(key, msg, sig));
    for (BIGNUM* b : {l, a, k, s}) BN_free(b);
    BN_CTX_free(ctx);
}

TEST(UpdateSignatureTest, KeyTextsThatAreNoCanonicalPoint) {
    // A point has one accepted text: y below p = 2^255 - 19, no sign bit when x is 0, and exactly
    // 32 bytes. The 31-byte and 33-byte rows are the key accepted below, once without its last
    // byte and once with a zero byte added.
    const char* refused[] = {
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p + 1 (the neutral element)
        "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0 with its sign bit
        "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2 is on no point
        "dfc44dcfba6f6d575719e7176c30d281ee5879749a1018725c6034d60d0111",    // 31 bytes
        "dfc44dcfba6f6d575719e7176c30d281ee5879749a1018725c6034d60d01115d00",
        "",
    };
    for (const char* t : refused) EXPECT_FALSE(decode_public_key(t)) << t;
    EXPECT_TRUE(decode_public_key(" DFC44DCFBA6F6D575719E7176C30D281EE5879749A1018725C6034D60D01115D\n"));
}

// The tests sign these exact bytes and also edit them by searching: the first "0.5.0" has to
// remain the version, and the product line needs its indent of two spaces. The portable size is
// the largest 64-bit value, so a reader that went through a double would lose digits.
const std::string MANIFEST =
    "{\n"
    "  \"version\": \"0.5.0\",\n"
    "  \"product\": \"Varlo\",\n"
    "  \"published\": \"2025-06-01\",\n"
    "  \"notes\": \"Poprawki.\",\n"
    "  \"install\": {\"url\": \"https://" +
    std::string(UPDATE_HOST) + "/varlo-0.5.0.bin\", \"sha256\": \"" + std::string(64, 'a') +
    "\", \"size\": 1234},\n"
    "  \"portable\": {\"url\": \"https://" +
    std::string(UPDATE_HOST) + "/varlo-0.5.0.varlo\", \"sha256\": \"" + std::string(64, 'B') +
    "\", \"size\": 18446744073709551615}\n"
    "}\n";

TEST(UpdateManifestTest, SignatureTextForms) {
    const std::string sig = sign(MANIFEST);
    ASSERT_EQ(sig.size(), 128u);
    const PublicKey key = test_public_key();
    // Capitals and white space around the digits do not matter, so all four forms give the same
    // manifest.
    for (const std::string& form : {sig, upper(sig), sig + "\n", "\t " + sig + "\r\n"}) {
        auto m = verify_update_manifest(key, bytes_of(MANIFEST), form);
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(m->version, "0.5.0");
        EXPECT_EQ(m->published, "2025-06-01");
        EXPECT_EQ(m->notes, "Poprawki.");
        EXPECT_EQ(m->install.size, 1234u);
        EXPECT_EQ(m->portable.size, 18446744073709551615u);
        // The digest comes back as written, capitals included, so a comparison with a computed
        // digest has to allow for case.
        EXPECT_EQ(m->portable.sha256, std::string(64, 'B'));
    }
    // One byte short, one byte long, an odd digit count, a wrong digit, a space inside, nothing at
    // all, and a byte that is not valid UTF-8. Each is reported as a malformed signature text,
    // with a detail other than that of a signature that does not match.
    const std::string bad_forms[] = {
        sig.substr(0, 126), sig + "00", sig.substr(0, 127), sig.substr(0, 127) + "g",
        sig.substr(0, 64) + " " + sig.substr(64), "", "\xff" + sig.substr(1),
    };
    for (const auto& form : bad_forms) {
        auto m = verify_update_manifest(key, bytes_of(MANIFEST), form);
        ASSERT_FALSE(m) << form;
        EXPECT_EQ(m.error().kind(), ErrorKind::tampered);
        EXPECT_EQ(m.error().detail_text(), "zly format podpisu aktualizacji");
    }
}

TEST(UpdateManifestTest, AnyChangeAfterSigningBreaksTheSignature) {
    const std::string sig = sign(MANIFEST);
    std::string one_byte = MANIFEST;
    // Turns the version into 1.5.0: the length stays the same and the text is still valid JSON.
    one_byte[one_byte.find("0.5.0")] = '1';
    std::string reindented = MANIFEST;
    // A tab for two spaces leaves the JSON's meaning alone, which shows that the signature covers
    // the raw bytes and not the parsed values.
    reindented.replace(reindented.find("  \"product\""), 2, "\t");
    // S + L: the same signature in a form that is not canonical.
    Bytes s_plus_l = unhex(sig);
    // L with its lowest byte first, the order in which S is stored in the signature.
    const Bytes l = unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // Schoolbook addition, byte by byte: 0xff + 0xed = 0x1ec stores 0xec and carries 1. S is
        // below L and L is below 2^253, so the sum fits into the 32 bytes and no carry is left
        // over.
        carry += s_plus_l[32 + i] + l[i];
        s_plus_l[32 + i] = static_cast<std::uint8_t>(carry);
        carry >>= 8;
    }
    const struct {
        std::string manifest;
        std::string sig;
    } cases[] = {
        {one_byte, sig},
        {MANIFEST.substr(0, MANIFEST.size() - 1), sig},
        {MANIFEST + "\n", sig},
        {reindented, sig},
        {MANIFEST, hex_lower(s_plus_l)},
        {MANIFEST, sign(MANIFEST + " ")},
    };
    // Every signature here is well formed with 128 digits, so the failure must come from the
    // verification and carry its detail, not the one for a malformed text.
    for (const auto& c : cases) {
        auto m = verify_update_manifest(test_public_key(), bytes_of(c.manifest), c.sig);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind(), ErrorKind::tampered);
        EXPECT_EQ(m.error().detail_text(),
                  "podpis aktualizacji jest nieprawidlowy - aktualizacja odrzucona");
    }
}

std::string package_json(const std::string& size = "1") {
    return "{\"url\":\"https://x/y\",\"sha256\":\"00\",\"size\":" + size + "}";
}

TEST(UpdateManifestTest, SignedTextsThatAreNoManifest) {
    const std::string p = package_json();
    // Texts the reader cannot take are reported as corrupted. A readable manifest for another
    // product is reported as tampered, and the name must match exactly: neither "varlo" nor "Varlo
    // " with a trailing space passes.
    const struct {
        std::string text;
        std::optional<ErrorKind> kind;  // none: accepted
        std::string detail;             // expected detail, or a part of it for the reader's texts
    } cases[] = {
        {"{\"version\":\"1\",\"product\":\"Varlo\",\"install\":" + p + ",\"portable\":" + p + "}",
         std::nullopt, ""},
        // Unknown keys are skipped whatever their values.
        {"{\"x\":{\"a\":[1,{\"b\":null}]},\"version\":\"1\",\"product\":\"Varlo\",\"install\":" + p +
             ",\"portable\":" + p + ",\"y\":1.5e9}",
         std::nullopt, ""},
        // A record may be given as the array of its values in field order.
        {"[\"1\",\"Varlo\",\"\",\"\"," + p + "," + p + "]", std::nullopt, ""},
        {"niejson", ErrorKind::corrupted, "opis aktualizacji: "},
        {"{\"version\":\"1\",\"product\":\"Varlo\",\"portable\":" + p + "}", ErrorKind::corrupted,
         "missing field `install`"},
        {"{\"version\":\"1\",\"product\":\"Varlo\",\"install\":" + package_json("1234567.0") +
             ",\"portable\":" + p + "}",
         ErrorKind::corrupted, "opis aktualizacji: "},
        {"{\"version\":\"1\",\"product\":\"Varlo\",\"install\":" + package_json("\"5\"") +
             ",\"portable\":" + p + "}",
         ErrorKind::corrupted, "opis aktualizacji: "},
        {"{\"version\":\"1\",\"product\":\"Varlo\",\"install\":" + package_json("-1") +
             ",\"portable\":" + p + "}",
         ErrorKind::corrupted, "opis aktualizacji: "},
        {"{\"version\":\"1\",\"product\":\"Varlo\",\"install\":\"x\",\"portable\":" + p + "}",
         ErrorKind::corrupted, "struct Package"},
        {"\"Varlo\"", ErrorKind::corrupted, "struct Manifest"},
        {"{\"version\":null,\"product\":\"Varlo\",\"install\":" + p + ",\"portable\":" + p + "}",
         ErrorKind::corrupted, "opis aktualizacji: "},
        {"{\"version\":\"1\",\"version\":\"1\",\"product\":\"Varlo\",\"install\":" + p +
             ",\"portable\":" + p + "}",
         ErrorKind::corrupted, "duplicate field `version`"},
        {"{\"version\":\"1\",\"product\":\"Varlo\",\"install\":" + p + ",\"portable\":" + p + "} x",
         ErrorKind::corrupted, "opis aktualizacji: "},
        {"{\"version\":\"1\",\"product\":\"varlo\",\"install\":" + p + ",\"portable\":" + p + "}",
         ErrorKind::tampered, "opis aktualizacji dotyczy innego programu"},
        {"{\"version\":\"1\",\"product\":\"Varlo \",\"install\":" + p + ",\"portable\":" + p + "}",
         ErrorKind::tampered, "opis aktualizacji dotyczy innego programu"},
    };
    for (const auto& c : cases) {
        // Each text gets a valid signature of its own, so every refusal comes from reading the
        // manifest and not from the signature check before it.
        auto m = verify_update_manifest(test_public_key(), bytes_of(c.text), sign(c.text));
        if (!c.kind) {
            ASSERT_TRUE(m) << c.text << ": " << m.error().message();
            // The published date and the notes may be left out and then read as empty; the row in
            // array form gives them as empty strings.
            EXPECT_EQ(m->published, "");
            EXPECT_EQ(m->notes, "");
            continue;
        }
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().kind(), *c.kind) << c.text;
        const std::string& d = m.error().detail_text();
        // Each reading error starts with the same prefix; what is specific to the row may stand
        // anywhere after it, hence the search below.
        if (c.kind == ErrorKind::corrupted) {
            EXPECT_TRUE(d.starts_with("opis aktualizacji: ")) << d;
        }
        EXPECT_NE(d.find(c.detail), std::string::npos) << d;
    }
}

TEST(UpdateKeysTest, KeygenSignAndCheckAgree) {
    auto pair = update_keygen();
    ASSERT_TRUE(pair);
    const std::string priv(pair->private_hex.view());
    EXPECT_EQ(priv.size(), 64u);
    EXPECT_EQ(pair->public_hex.size(), 64u);
    EXPECT_EQ(ascii_lower(priv), priv);
    EXPECT_EQ(decode_hex(priv)->size(), 32u);
    // The public key must follow from the private text alone, since the signing functions are
    // given nothing else.
    EXPECT_EQ(*public_key_from_private(priv), pair->public_hex);

    const auto key = decode_public_key(pair->public_hex);
    ASSERT_TRUE(key);
    const std::string sig = *update_sign(bytes_of(MANIFEST), priv);
    EXPECT_EQ(ascii_lower(sig), sig);
    EXPECT_EQ(*update_sign(bytes_of(MANIFEST), priv), sig);  // deterministic
    // The key text may be written in capitals or end in a line feed.
    EXPECT_EQ(*update_sign(bytes_of(MANIFEST), upper(priv) + "\n"), sig);
    EXPECT_TRUE(verify_update_manifest(*key, bytes_of(MANIFEST), sig));
    // A good signature from another key pair must not pass under the tests' release key.
    EXPECT_FALSE(verify_update_manifest(test_public_key(), bytes_of(MANIFEST), sig));

    // An odd digit count, 33 bytes, 31 bytes and an empty text. Signing and deriving the public
    // key must refuse each of them with the same error.
    for (const std::string& bad : {priv.substr(0, 63), priv + "00", priv.substr(0, 62), std::string()}) {
        auto signed_ = update_sign(bytes_of(MANIFEST), bad);
        auto derived = public_key_from_private(bad);
        for (const auto* r : {&signed_, &derived}) {
            ASSERT_FALSE(*r) << bad;
            EXPECT_EQ(r->error().kind(), ErrorKind::invalid_input);
            EXPECT_EQ(r->error().message(), "zly klucz prywatny");
        }
    }
}

TEST(UpdateKeysTest, KeygenReportsTheRandomGeneratorsFailure) {
    set_random_failure_for_tests(0xC0000001u);
    auto pair = update_keygen();
    // The failure setting outlives the call, so it is reset before the first assertion: a failing
    // ASSERT leaves the test at once and would pass the setting on to later tests.
    set_random_failure_for_tests(std::nullopt);
    ASSERT_FALSE(pair);
    EXPECT_EQ(pair.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(pair.error().message(), "Systemowy generator losowy zwrocil blad 0xC0000001.");
}

TEST(UpdateNamesTest, OldNamesAndSignaturePaths) {
    // A name with an extension gets ".old", one without gets "..old". A leading dot starts no
    // extension, so ".bashrc" becomes ".bashrc..old", and of "a.tar.gz" only the end counts.
    const struct {
        const char* path;
        const char* old;
    } cases[] = {
        {"tool.exe", "tool.exe.old"}, {"a.tar.gz", "a.tar.gz.old"}, {"LICENSE", "LICENSE..old"},
        {".bashrc", ".bashrc..old"},  {"foo.", "foo..old"},         {"/p/lib/x", "/p/lib/x..old"},
    };
    for (const auto& c : cases) EXPECT_EQ(old_name(c.path), fs::path(c.old)) << c.path;
    // The signature's extension is added after an existing one instead of replacing it.
    EXPECT_EQ(append_sig_extension("d/manifest.json"), fs::path("d/manifest.json.sig"));
    EXPECT_EQ(append_sig_extension("d/manifest"), fs::path("d/manifest.sig"));
}

}  // namespace
}  // namespace varlo::update

/*
 * Pins how an archive's five keys are derived from a password, two salts, the Argon2id costs and
 * an optional factor blob. Inputs holds one complete set with fixed defaults; tests change what
 * they need, call derive() and mostly compare the resulting KeySet as text through hex_keys(). The
 * golden keys rest on those defaults, so editing a default breaks them even when the derivation is
 * untouched. One test rebuilds the keys step by step with argon2id, HKDF extract and HKDF expand,
 * and others cover refused costs and an empty password.
 */
#include <array>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/util.h"
#include "core/container/crypto.h"

namespace varlo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies one byte per char without a terminating zero, so UTF-8 text keeps its exact encoding.
Bytes bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Inputs of one derivation; small Argon2id costs keep the tests fast.
struct Inputs {
    Bytes password = bytes("Zażółć gęślą jaźń");  // UTF-8 exactly as typed
    std::array<std::uint8_t, ARGON2_SALT_LEN> argon2_salt{};
    std::array<std::uint8_t, HKDF_SALT_LEN> hkdf_salt{};
    // Memory in KiB, passes, lanes. Two lanes need at least 16 KiB, so 64 leaves room for the
    // variants that change one cost at a time.
    KdfParams params{64, 2, 2};
    // Empty means no extra factors, which is a valid input and the first golden case.
    Bytes blob;

    // The two salts get different bytes, 0, 1, 2 and so on against 0xf0 to 0xff, so that mixing
    // them up would change the keys.
    Inputs() {
        for (std::size_t i = 0; i < argon2_salt.size(); ++i)
            argon2_salt[i] = static_cast<std::uint8_t>(i);
        for (std::size_t i = 0; i < hkdf_salt.size(); ++i)
            hkdf_salt[i] = static_cast<std::uint8_t>(0xf0 + i);
    }
    Result<KeySet> derive() const {
        return derive_keys(password, argon2_salt, hkdf_salt, params, blob);
    }
};

// Keeps the order of HKDF_LABELS, which the golden table relies on too. The header MAC key gives
// 128 digits, the other four 64 each.
std::array<std::string, 5> hex_keys(const KeySet& k) {
    return {hex_lower(k.header_mac_key.span()), hex_lower(k.aes_key.span()),
            hex_lower(k.chacha_key.span()), hex_lower(k.twofish_key.span()),
            hex_lower(k.serpent_key.span())};
}

TEST(KdfTest, LabelsAreFixedForTheFormat) {
    EXPECT_EQ(KDF_FACTORS_LABEL, "Varlo-v1-factors");
    const std::array<std::string_view, 5> expected = {
        "Varlo-v1-header-mac", "Varlo-v1-aes-256-gcm", "Varlo-v1-chacha20-poly1305",
        "Varlo-v1-twofish-256-gcm", "Varlo-v1-serpent-256-gcm"};
    EXPECT_EQ(HKDF_LABELS, expected);
}

// Computed independently (another Argon2id implementation, plain HMAC-SHA512
// for the factor mixing and RFC 5869). These answers are part of the file
// format: any change here means archives that no longer open.
TEST(KdfTest, GoldenKeySets) {
    struct Case {
        Bytes blob;
        std::array<std::string, 5> keys;
    };
    // 65 bytes: 0x01 followed by 64 times 0x5a.
    Bytes key_file_blob(65, 0x5a);
    key_file_blob[0] = 0x01;
    const Case cases[] = {
        {{},
         {"e39708845bb64381c7b543b12143882d2f486819bb6fc6be8f9123d446a598730bdc5c70d9a903a46aae2d2c"
          "3c5ebe43291fe97c51a2431f15c030b3c0506362",
          "a11eb166e92d695a7605bbf54881970015c6e1b188a56d622d22b9358bfc099b",
          "aced4c61ffa5dfba792cdf4f97b84389cb6cd3a356d8037dac7a8c544e37978a",
          "bc380a2df818575a1f49542b57165e3aaecbaf67407591a77a6364f406d50b66",
          "3d591677a1e8d51489454c0f4be7aa25d1e307efe529694ea75cbb6c59e3aa15"}},
        {key_file_blob,
         {"779b7586346fade1d13db411f9d9a74740597872418f140bcf42acfdd8f89f00568ae4ab64c5582904725347"
          "df6ed0e19b1fc708a70d5542b13d7da1449e72e0",
          "fda955805b195331b91ffb2f802966d0636de692f104d40e50ac22565061062b",
          "1ebda4564dd3f3e737e0789ad0c56dd8c1104081c46e7337e43c2ef0546115be",
          "f5748a3c4f6321f6ae382a4d3efc3e67533e1c4ad01365071e04d76e549f072b",
          "8fc25be62e7f0b5ffdfddc9aeca7a60e2d286d30a237866ff071be3e21498b0f"}},
    };
    for (const Case& c : cases) {
        // Only the blob differs between the cases; password, salts and costs are the defaults of
        // Inputs.
        Inputs in;
        in.blob = c.blob;
        auto keys = in.derive();
        ASSERT_TRUE(keys) << keys.error().message();
        EXPECT_EQ(hex_keys(*keys), c.keys);
        // Repeating the derivation gives the same keys.
        auto again = in.derive();
        ASSERT_TRUE(again);
        EXPECT_EQ(hex_keys(*again), c.keys);
    }
}

TEST(KdfTest, KeysAreLockedBuffersOfTheirLengthsAndReleaseEmptiesThem) {
    // The temporary Inputs is gone after this statement, so the keys must not depend on its
    // buffers.
    auto keys = Inputs().derive();
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->header_mac_key.size(), 64u);
    for (const SecretBuffer* k :
         {&keys->aes_key, &keys->chacha_key, &keys->twofish_key, &keys->serpent_key})
        EXPECT_EQ(k->size(), 32u);
    keys->release();
    for (const SecretBuffer* k : {&keys->header_mac_key, &keys->aes_key, &keys->chacha_key,
                                  &keys->twofish_key, &keys->serpent_key})
        EXPECT_TRUE(k->empty());
}

// Each 32-byte key is the first half of its label's one-block expansion.
TEST(KdfTest, CipherKeysAreTheFirstHalfOfTheirBlock) {
    Inputs in;
    auto keys = in.derive();
    ASSERT_TRUE(keys);
    // The same path by hand: Argon2id gives 64 bytes, extract turns them into the PRK with the
    // HKDF salt, and expand makes one block per label. This matches only because the blob is
    // empty; with factors the keys differ, and nothing here mixes them in.
    Bytes master(64);
    ASSERT_TRUE(argon2id(in.password, in.argon2_salt, in.params, master));
    std::array<std::uint8_t, 64> prk{};
    hkdf_sha512_extract(in.hkdf_salt, master, prk);
    // Paired with HKDF_LABELS by index, so both lists must keep the same order.
    const SecretBuffer* ks[] = {&keys->header_mac_key, &keys->aes_key, &keys->chacha_key,
                                &keys->twofish_key, &keys->serpent_key};
    for (std::size_t i = 0; i < HKDF_LABELS.size(); ++i) {
        // 64 bytes is one SHA-512 output, so expand needs a single round, and its result does not
        // depend on how many of those bytes are asked for.
        Bytes block(64);
        const auto label = bytes(HKDF_LABELS[i]);
        ASSERT_TRUE(hkdf_sha512_expand(prk, label, block));
        // Cuts the block to 32 bytes for the cipher keys and leaves it whole for the 64-byte
        // header MAC key.
        block.resize(ks[i]->size());
        EXPECT_TRUE(std::equal(block.begin(), block.end(), ks[i]->data())) << HKDF_LABELS[i];
    }
}

TEST(KdfTest, EveryInputByteChangesAllFiveKeys) {
    Inputs base;
    // Must not be empty, since two variants below change its first and last byte.
    base.blob = Bytes(33, 0x02);
    auto reference = base.derive();
    ASSERT_TRUE(reference);
    // The loops below compare only the first 64 digits, or 32 bytes: the header MAC key is twice
    // as long and would otherwise differ from the rest by length alone.
    const auto ref = hex_keys(*reference);
    // The five keys of one set differ from one another.
    for (std::size_t i = 0; i < ref.size(); ++i)
        for (std::size_t j = i + 1; j < ref.size(); ++j)
            EXPECT_NE(ref[i].substr(0, 64), ref[j].substr(0, 64));

    struct Variant {
        const char* what;
        void (*change)(Inputs&);
    };
    const Variant variants[] = {
        {"first password byte", [](Inputs& i) { i.password[0] ^= 1; }},
        {"last password byte", [](Inputs& i) { i.password.back() ^= 0x80; }},
        {"first Argon2 salt byte", [](Inputs& i) { i.argon2_salt[0] ^= 1; }},
        {"last Argon2 salt byte", [](Inputs& i) { i.argon2_salt[31] ^= 1; }},
        {"first HKDF salt byte", [](Inputs& i) { i.hkdf_salt[0] ^= 1; }},
        {"last HKDF salt byte", [](Inputs& i) { i.hkdf_salt[15] ^= 1; }},
        {"first factor byte", [](Inputs& i) { i.blob[0] ^= 1; }},
        {"last factor byte", [](Inputs& i) { i.blob.back() ^= 1; }},
        {"no factors", [](Inputs& i) { i.blob.clear(); }},
        {"memory cost", [](Inputs& i) { i.params.m_cost_kib += 8; }},
        {"passes", [](Inputs& i) { i.params.t_cost += 1; }},
        {"lanes", [](Inputs& i) { i.params.parallelism += 1; }},
    };
    for (const Variant& v : variants) {
        // A fresh copy for each variant, so that exactly one input differs from the reference.
        Inputs in = base;
        v.change(in);
        auto keys = in.derive();
        ASSERT_TRUE(keys) << v.what;
        const auto got = hex_keys(*keys);
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_NE(got[k], ref[k]) << v.what << " key " << k;
    }
}

TEST(KdfTest, ParameterBoundsComeFirst) {
    struct Case {
        KdfParams p;
        bool ok;
    };
    // The rows sit on both sides of each bound: memory from 8 KiB per lane to 4194304 KiB, passes
    // and lanes from 1 to 64. Four lanes need 32 KiB, so 31 fails; 65 lanes would need only 520,
    // so the row with 1024 fails on the lanes alone.
    const Case cases[] = {
        {{8, 1, 1}, true},        {{7, 1, 1}, false},          {{32, 1, 4}, true},
        {{31, 1, 4}, false},      {{512, 1, 64}, true},        {{4194304, 1, 1}, true},
        {{4194305, 1, 1}, false}, {{64, 1, 0}, false},         {{1024, 1, 65}, false},
        {{64, 0, 1}, false},      {{64, 64, 1}, true},         {{64, 65, 1}, false},
        {{0, 0, 0}, false},       {{UINT32_MAX, 1, 1}, false},
    };
    for (const Case& c : cases) {
        const std::string where =
            fmt::format("m={} t={} p={}", c.p.m_cost_kib, c.p.t_cost, c.p.parallelism);
        auto st = check_kdf_params(c.p);
        EXPECT_EQ(bool(st), c.ok) << where;
        if (c.ok) continue;
        EXPECT_EQ(st.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(st.error().detail_text(), "niedozwolone parametry Argon2id w naglowku");
        // Refused before anything else, the empty password included.
        Inputs in;
        // Two things are wrong at once here, and the error kind tells which check ran first:
        // corrupted stands for the costs, while an empty password alone gives invalid_input.
        in.params = c.p;
        in.password.clear();
        auto keys = in.derive();
        ASSERT_FALSE(keys) << where;
        EXPECT_EQ(keys.error().kind(), ErrorKind::corrupted) << where;
    }
    // Small accepted bounds derive; the large ones are only checked above.
    for (KdfParams p : {KdfParams{8, 1, 1}, KdfParams{16, 1, 2}}) {
        // 8 KiB for one lane and 16 for two are the least memory allowed, and Argon2id itself has
        // to accept them as well.
        Inputs in;
        in.params = p;
        EXPECT_TRUE(in.derive());
    }
}

TEST(KdfTest, EmptyPasswordIsRefused) {
    // The default costs are within bounds, so the password is the only reason left to refuse.
    Inputs in;
    in.password.clear();
    auto keys = in.derive();
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(keys.error().message(), "Haslo nie moze byc puste.");
}

TEST(KdfTest, Argon2FailureCarriesTheLibraryText) {
    // A salt shorter than eight bytes is refused by Argon2id itself.
    Bytes out(64);
    // "krotka" is six bytes, while the password and the costs are acceptable, so the salt alone
    // causes the failure. The message is the library's own text after the prefix "Argon2id: ".
    auto st = argon2id(bytes("haslo"), bytes("krotka"), KdfParams{8, 1, 1}, out);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(st.error().message(), "Argon2id: Salt is too short");
}

TEST(KdfTest, ConstantTimeEqual) {
    // `b` differs from `a` only in the last byte, which a comparison ending early would miss, and
    // `c` is a prefix of `a`, so the lengths have to count too.
    const Bytes a = bytes("abcdef"), b = bytes("abcdeg"), c = bytes("abcde");
    EXPECT_TRUE(constant_time_equal(a, a));
    EXPECT_FALSE(constant_time_equal(a, b));
    EXPECT_FALSE(constant_time_equal(a, c));
    EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace varlo

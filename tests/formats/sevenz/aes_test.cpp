/*
 * Checks key derivation, password encoding, coder properties and CBC of the 7z AES code against
 * values obtained independently of it. The derived key is compared with a slow reference built
 * here on a streaming SHA-256, and the cipher with published vectors. Properties go through writer
 * and parser and must come back equal; literal bytes then pin the layout itself, which a round
 * trip alone cannot do. Malformed input must come back as an error of a given kind.
 */
#include "core/formats/sevenz/aes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/digests.h"

namespace varlo::sevenz {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes unhex(std::string_view h) {
    Bytes out;
    // Stops before an unpaired last digit, which is dropped; an empty string gives no bytes.
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// The derivation written the plain way, one round at a time.
Bytes naive_key(const Bytes& pw, std::uint32_t power, const Bytes& salt) {
    StreamDigest d(StreamDigest::Algo::sha256);
    // The shift is done in 64 bits; power 0 still hashes one round, power 12 hashes 4096.
    for (std::uint64_t i = 0; i < (std::uint64_t{1} << power); ++i) {
        d.update(salt);
        d.update(pw);
        std::uint8_t counter[8];
        // The round number goes in as eight bytes, lowest first: round 258 gives 02 01 and six
        // zeros.
        for (int k = 0; k < 8; ++k) counter[k] = static_cast<std::uint8_t>(i >> (8 * k));
        d.update(counter);
    }
    Bytes out(32);
    d.finish(out);
    return out;
}

TEST(SevenZipAesTest, KeyDerivationMatchesRoundByRound) {
    struct Case {
        std::uint32_t power;
        std::size_t password_len;
        std::size_t salt_len;
    };
    // Batches hold many rounds; these cross batch ends in every way: one
    // round a batch (a long password), a partial last batch, no salt.
    const Case cases[] = {{0, 2, 0}, {1, 10, 16}, {3, 40000, 16}, {12, 16, 0}, {12, 30, 16}};
    for (const auto& c : cases) {
        Bytes pw(c.password_len);
        // Since 7 is odd, the pattern repeats only after 256 bytes, so a shifted or misplaced
        // piece of the password changes the hash.
        for (std::size_t i = 0; i < pw.size(); ++i) pw[i] = static_cast<std::uint8_t>(i * 7 + 1);
        Bytes salt(c.salt_len, 0xA5);
        const SecretBuffer key = derive_aes_key(pw, c.power, salt);
        EXPECT_EQ(Bytes(key.span().begin(), key.span().end()), naive_key(pw, c.power, salt))
            << c.power << " " << c.password_len << " " << c.salt_len;
    }
    // Power 63: salt and password themselves, zero-filled to 32 bytes.
    const SecretBuffer raw = derive_aes_key(Bytes{1, 2, 3}, AES_POWER_NO_HASH, Bytes{9});
    Bytes expect(32, 0);
    expect[0] = 9;
    expect[1] = 1;
    expect[2] = 2;
    expect[3] = 3;
    EXPECT_EQ(Bytes(raw.span().begin(), raw.span().end()), expect);
}

TEST(SevenZipAesTest, PasswordIsUtf16LittleEndian) {
    struct Case {
        std::string utf8;
        Bytes utf16;
    };
    // U+1F511 less 0x10000 is 0xF511: its top ten bits 0x3D give D83D, its low ten 0x111 give
    // DD11, each stored low byte first.
    const Case cases[] = {
        {"", {}},
        {"Ab", {'A', 0, 'b', 0}},
        {"ż", {0x7C, 0x01}},
        {"\xF0\x9F\x94\x91", {0x3D, 0xD8, 0x11, 0xDD}},  // U+1F511, a surrogate pair
    };
    for (const auto& c : cases) {
        auto got = password_utf16le({reinterpret_cast<const std::uint8_t*>(c.utf8.data()), c.utf8.size()});
        ASSERT_TRUE(got);
        EXPECT_EQ(Bytes(got->span().begin(), got->span().end()), c.utf16) << c.utf8;
    }
    // 0xC3 opens a two-byte sequence, and the input ends before its second byte.
    const std::uint8_t bad[] = {'a', 0xC3};
    auto r = password_utf16le(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(r.error().detail_text(), "Hasło musi być tekstem UTF-8.");
}

TEST(SevenZipAesTest, PropertiesRoundTripAndBadOnesFail) {
    for (std::size_t salt : {0u, 8u, 16u}) {
        for (std::size_t iv : {0u, 8u, 16u}) {
            // Made anew on each pass, so a 16-byte IV does not linger when the next salt size
            // starts with no IV.
            AesProps p;
            p.power = 19;
            p.salt.assign(salt, 0x11);
            for (std::size_t i = 0; i < iv; ++i) p.iv[i] = static_cast<std::uint8_t>(i + 1);
            p.iv_size = iv;
            auto back = parse_aes_props(aes_props_bytes(p));
            ASSERT_TRUE(back) << salt << " " << iv;
            EXPECT_EQ(*back, p) << salt << " " << iv;
        }
    }
    // What 7zz writes: power 19, no salt, a 16-byte IV.
    Bytes peer = unhex("530f000102030405060708090a0b0c0d0e0f");
    // 0x53 is 0x40 (IV present) plus 19, the power; the low half of 0x0f plus that flag makes 16
    // IV bytes.
    auto p = parse_aes_props(peer);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->power, 19u);
    EXPECT_TRUE(p->salt.empty());
    EXPECT_EQ(p->iv_size, 16u);
    EXPECT_EQ(p->iv[15], 0x0F);
    // In turn: nothing at all; flags without the size byte; 32 bytes of salt and IV promised but
    // two given; 16 IV bytes promised but one given.
    for (const Bytes& bad : {Bytes{}, Bytes{0xD3}, Bytes{0xD3, 0xFF, 1, 2}, unhex("530f00")}) {
        auto r = parse_aes_props(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::corrupted);
    }
}

TEST(SevenZipAesTest, CbcChainsAcrossCalls) {
    // NIST SP 800-38A, F.2.5 (CBC-AES256.Encrypt), the first two blocks.
    const Bytes key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const Bytes cipher = unhex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d");
    std::array<std::uint8_t, 16> iv16{};
    std::copy(iv.begin(), iv.end(), iv16.begin());
    Bytes buf = plain;
    auto enc = AesCbc::encryptor(key, iv16);
    enc.update(std::span(buf).first(16));
    // This block must be chained to the ciphertext of the first call; starting again from the IV
    // would give other bytes.
    enc.update(std::span(buf).subspan(16));
    EXPECT_EQ(buf, cipher);
    auto dec = AesCbc::decryptor(key, iv16);
    dec.update(buf);
    EXPECT_EQ(buf, plain);
}

}  // namespace
}  // namespace varlo::sevenz

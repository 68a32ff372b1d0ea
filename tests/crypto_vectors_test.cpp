// Known answers of the primitives under the key derivation and the cipher
// layers: published vectors (Wycheproof, RFC 9106, the Twofish and Serpent
// submissions) and the answers cross-checked once against a second
// Twofish/Serpent GCM implementation.
#include <argon2.h>
#include <gcrypt.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util.h"
#include "core/container/crypto.h"

namespace varlo {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns each pair of hex digits into one byte, so "0a" becomes 10. The halved size drops a
// trailing odd digit, and an empty string gives an empty vector. stoi throws on a pair it cannot
// convert.
Bytes unhex(std::string_view h) {
    Bytes out(h.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16));
    return out;
}

std::string hex(std::span<const std::uint8_t> b) {
    return hex_lower(b);
}

// ASSERT macros cannot be used in a function that returns a value, so a file that does not open is
// recorded with EXPECT_TRUE. Parsing the failed stream then throws, which ends the calling test.
nlohmann::json load_vectors(const char* name) {
    std::ifstream in(std::string(VARLO_VECTORS_DIR) + "/" + name);
    EXPECT_TRUE(in) << name;
    return nlohmann::json::parse(in);
}

// Cases run, split by the result the vector file expects. The tests compare both counts with fixed
// numbers, so a changed file or a filter that skips every group cannot pass with nothing checked.
struct Tally {
    int valid = 0;
    int invalid = 0;
};

// Runs one Wycheproof AEAD file through a layer: a valid case must seal to
// the expected ciphertext and tag and open again; an invalid one must not open.
Tally run_aead_vectors(const char* file, LayerKind kind) {
    Tally tally;
    const auto doc = load_vectors(file);
    for (const auto& group : doc["testGroups"]) {
        // The layers take 256-bit keys, 96-bit nonces and 128-bit tags only.
        if (group["ivSize"] != 96 || group["keySize"] != 256 || group["tagSize"] != 128) continue;
        for (const auto& t : group["tests"]) {
            const int id = t["tcId"];
            const Bytes key = unhex(t["key"].get<std::string>());
            const Bytes iv = unhex(t["iv"].get<std::string>());
            const Bytes aad = unhex(t["aad"].get<std::string>());
            const Bytes msg = unhex(t["msg"].get<std::string>());
            Bytes sealed = unhex(t["ct"].get<std::string>());
            const Bytes tag = unhex(t["tag"].get<std::string>());
            // The layers keep the tag right behind the ciphertext in one buffer, while the vectors
            // give them apart, so they are joined in that order.
            sealed.insert(sealed.end(), tag.begin(), tag.end());
            const CipherLayer layer(kind, key);
            // A fixed-extent span does not check how much iv holds. The ivSize filter above is
            // what leaves only groups with 96 / 8 = 12 bytes.
            const std::span<const std::uint8_t, NONCE_LEN> nonce(iv.data(), NONCE_LEN);

            // open decrypts in place, so it works on a copy; sealed must stay intact for the
            // comparison with seal's output below.
            Bytes opened = sealed;
            const bool accepted = layer.open(nonce, aad, opened.data(), opened.size());
            // Any result other than "invalid" takes the valid path, where the case must open and
            // also seal to the exact bytes.
            if (t["result"] == "invalid") {
                EXPECT_FALSE(accepted) << file << " case " << id;
                ++tally.invalid;
                continue;
            }
            ++tally.valid;
            EXPECT_TRUE(accepted) << file << " case " << id;
            // The plaintext now stands at the front of the buffer. The last TAG_LEN bytes are not
            // part of the message and are cut off before comparing; for an empty message nothing
            // remains.
            opened.erase(opened.end() - TAG_LEN, opened.end());
            EXPECT_EQ(opened, msg) << file << " case " << id;
            Bytes out(msg.size() + TAG_LEN);
            // The length passed is the message's alone, so out has to be TAG_LEN bytes longer to
            // take the tag as well.
            layer.seal(nonce, aad, msg.data(), out.data(), msg.size());
            EXPECT_EQ(out, sealed) << file << " case " << id;
        }
    }
    return tally;
}

TEST(CryptoVectorsTest, AesGcmWycheproof) {
    const Tally t = run_aead_vectors("wycheproof_aes_gcm_test.json", LayerKind::aes_256_gcm);
    // The counts cover the groups that pass the size filter, not the whole file: 39 + 27 = 66
    // cases run here.
    EXPECT_EQ(t.valid, 39);
    EXPECT_EQ(t.invalid, 27);
}

TEST(CryptoVectorsTest, ChaCha20Poly1305Wycheproof) {
    const Tally t =
        run_aead_vectors("wycheproof_chacha20_poly1305_test.json", LayerKind::chacha20_poly1305);
    EXPECT_EQ(t.valid, 256);
    EXPECT_EQ(t.invalid, 60);
}

TEST(CryptoVectorsTest, HkdfSha512Wycheproof) {
    Tally tally;
    const auto doc = load_vectors("wycheproof_hkdf_sha512_test.json");
    for (const auto& group : doc["testGroups"]) {
        for (const auto& t : group["tests"]) {
            const Bytes ikm = unhex(t["ikm"].get<std::string>());
            const Bytes salt = unhex(t["salt"].get<std::string>());
            const Bytes info = unhex(t["info"].get<std::string>());
            // The vector sets the output length through the size of out. HKDF over SHA-512 can
            // yield at most 255 * 64 = 16320 bytes, so a longer request cannot succeed.
            Bytes out(t["size"].get<std::size_t>());
            const bool ok = hkdf_sha512(ikm, salt, info, out);
            if (t["result"] == "invalid") {
                EXPECT_FALSE(ok) << "case " << t["tcId"];
                ++tally.invalid;
            } else {
                // A failed derivation leaves nothing to compare, so the test stops here instead of
                // going on to okm.
                ASSERT_TRUE(ok) << "case " << t["tcId"];
                EXPECT_EQ(hex(out), t["okm"]) << "case " << t["tcId"];
                ++tally.valid;
            }
        }
    }
    EXPECT_EQ(tally.valid, 80);
    EXPECT_EQ(tally.invalid, 3);
}

TEST(CryptoVectorsTest, HmacSha512Wycheproof) {
    Tally tally;
    const auto doc = load_vectors("wycheproof_hmac_sha512_test.json");
    for (const auto& group : doc["testGroups"]) {
        // tagSize is in bits: 256 means the first 32 of the 64 MAC bytes. It must not exceed 512,
        // or first(tag_bytes) would leave the array.
        const std::size_t tag_bytes = group["tagSize"].get<std::size_t>() / 8;
        for (const auto& t : group["tests"]) {
            const Bytes key = unhex(t["key"].get<std::string>());
            const Bytes msg = unhex(t["msg"].get<std::string>());
            const Bytes tag = unhex(t["tag"].get<std::string>());
            std::array<std::uint8_t, 64> mac{};
            hmac_sha512(key, {msg}, mac);
            // A truncated tag is checked against the leading bytes.
            const bool accepted = tag.size() == tag_bytes &&
                                  constant_time_equal(std::span(mac).first(tag_bytes), tag);
            if (t["result"] == "invalid") {
                EXPECT_FALSE(accepted) << "case " << t["tcId"];
                ++tally.invalid;
            } else {
                EXPECT_TRUE(accepted) << "case " << t["tcId"];
                ++tally.valid;
            }
        }
    }
    EXPECT_EQ(tally.valid, 66);
    EXPECT_EQ(tally.invalid, 108);
}

TEST(CryptoVectorsTest, HmacOverPartsEqualsHmacOverTheirConcatenation) {
    const Bytes key = unhex("0102030405");
    const Bytes a = unhex("aabbcc");
    const Bytes b = unhex("ddeeff00");
    std::array<std::uint8_t, 64> split{}, whole{};
    // The empty middle part must add nothing, not even a separator: 3 + 0 + 4 bytes count as one
    // message of 7.
    hmac_sha512(key, {a, {}, b}, split);
    // The temporary vector lives until the end of this statement, so it is still there while the
    // MAC is computed.
    hmac_sha512(key, {unhex("aabbccddeeff00")}, whole);
    EXPECT_EQ(split, whole);
}

// RFC 9106, section 5.3: version 0x13 with secret and associated data, which
// the product never uses; checked on the library itself.
TEST(CryptoVectorsTest, Argon2idRfc9106) {
    Bytes pwd(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04), out(32);
    // Zeroing the context leaves the allocation callbacks null, which makes the library use its
    // own allocation, and leaves the flags at their default.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = pwd.data();
    ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
    ctx.salt = salt.data();
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.secret = secret.data();
    ctx.secretlen = static_cast<std::uint32_t>(secret.size());
    ctx.ad = ad.data();
    ctx.adlen = static_cast<std::uint32_t>(ad.size());
    ctx.t_cost = 3;
    // Memory is counted in KiB. Argon2 needs at least 8 per lane, so 32 is the minimum for the 4
    // lanes below.
    ctx.m_cost = 32;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    EXPECT_EQ(hex(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

// The one derivation at the front ends' parameters (256 MiB, 3 passes, 4 lanes).
TEST(CryptoVectorsTest, Argon2idAtTheDefaults) {
    const std::string_view pwd = "password", salt = "somesaltsomesalt";
    // The size of out sets the length of the derived key. The memory cost in the call is in KiB:
    // 262144 / 1024 = 256 MiB.
    Bytes out(32);
    ASSERT_TRUE(argon2id({reinterpret_cast<const std::uint8_t*>(pwd.data()), pwd.size()},
                         {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()},
                         KdfParams{262144, 3, 4}, out));
    EXPECT_EQ(hex(out), "852fb6f293861a3fb0f85b0755a544d267cae7095e6cb0766533b8cd7bcd4f22");
}

// The Twofish and Serpent layers read keys and blocks as little-endian words,
// the convention of the published vectors: Twofish paper (256-bit keys) and
// the NESSIE Serpent set. Checked on the library build the layers use.
TEST(CryptoVectorsTest, TwofishAndSerpentBlockVectors) {
    struct Case {
        int algo;
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {GCRY_CIPHER_TWOFISH, "0000000000000000000000000000000000000000000000000000000000000000",
         "00000000000000000000000000000000", "57ff739d4dc92c1bd7fc01700cc8216f"},
        {GCRY_CIPHER_TWOFISH, "0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
         "00000000000000000000000000000000", "37527be0052334b89f0cfccae87cfa20"},
        {GCRY_CIPHER_SERPENT256, "8000000000000000000000000000000000000000000000000000000000000000",
         "00000000000000000000000000000000", "a223aa1288463c0e2be38ebd825616c0"},
        {GCRY_CIPHER_SERPENT256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "2868b7a2d28ecd5e4fdefac3c4330074"},
    };
    // This call also initialises libgcrypt, so it has to come before any cipher is opened. A null
    // argument asks for no minimum version.
    ASSERT_NE(gcry_check_version(nullptr), nullptr);
    for (const Case& c : cases) {
        const Bytes key = unhex(c.key), plain = unhex(c.plain);
        Bytes out(16);
        gcry_cipher_hd_t h = nullptr;
        // ECB on a single 16-byte block applies the bare block cipher, with no IV or chaining, so
        // a mismatch points to the cipher or its byte order and not to a mode.
        ASSERT_EQ(gcry_cipher_open(&h, c.algo, GCRY_CIPHER_MODE_ECB, 0), 0u);
        // Each key string has 64 hex digits, which gives the 32 bytes of a 256-bit key.
        ASSERT_EQ(gcry_cipher_setkey(h, key.data(), key.size()), 0u);
        ASSERT_EQ(gcry_cipher_encrypt(h, out.data(), out.size(), plain.data(), plain.size()), 0u);
        gcry_cipher_close(h);
        EXPECT_EQ(hex(out), c.cipher) << c.key;
    }
}

// GCM answers of the Twofish and Serpent layers, confirmed by a second,
// independent implementation; a layer change that alters them breaks archives.
TEST(CryptoVectorsTest, TwofishAndSerpentGcmLayers) {
    // 100 message bytes are six blocks of 16 and 4 bytes over, and 52 bytes of associated data are
    // three blocks and 4 over, so both inputs end in a partial block.
    Bytes key(32), nonce(12), ad(52), msg(100);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x40 + i);
    for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
    for (std::size_t i = 0; i < ad.size(); ++i) ad[i] = static_cast<std::uint8_t>(i);
    // The value passes the byte range at i = 37: 259 + 3 = 262 is stored as 6.
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + 3);
    struct Case {
        LayerKind kind;
        // The ciphertext and then the tag in hex: 200 digits for the 100 message bytes and 32 for
        // the 16 tag bytes.
        const char* sealed;
    };
    const Case cases[] = {
        {LayerKind::twofish_256_gcm,
         "3c31d89e4b2582e7a91fd367e53ac2b2e5e5cccfc8fca66e0c332e8c7e6c15ca0d911e7f32004271ea4d796e"
         "16d787d715749d2d6509aaf56f4a6d902497935160f92bc1eaec4dc714916f67302c7c7528de55bc3e2d7787"
         "af002c60f32ba1c05f98b471"
         "84bb7d1478a4aaea08b14ab896694dc0"},
        {LayerKind::serpent_256_gcm,
         "b421fa1e16cfb5b5284dc83bb387ee20cda29221e9bc2e914776753da79929cf636a41178cd968b070c6def2"
         "c2457096ffd929f2a5956185681e4c825c063289836e91043ec56d54b43a0de7be9b8d6840e1953032a2858d"
         "ccda7fc37f79218d7707c7be"
         "e411dd9c3183fc269df1303a08be8c9c"},
    };
    const std::span<const std::uint8_t, NONCE_LEN> n(nonce.data(), NONCE_LEN);
    for (const Case& c : cases) {
        const CipherLayer layer(c.kind, key);
        Bytes out(msg.size() + TAG_LEN);
        layer.seal(n, ad, msg.data(), out.data(), msg.size());
        // The comparison has to come before open, which overwrites out with the plaintext.
        EXPECT_EQ(hex(out), c.sealed);
        ASSERT_TRUE(layer.open(n, ad, out.data(), out.size()));
        // The range ends with msg, so only the first 100 bytes of out are compared and the tag's
        // place is ignored.
        EXPECT_TRUE(std::equal(msg.begin(), msg.end(), out.begin()));
        // One flipped bit of the ciphertext, the tag or the associated data is refused.
        for (std::size_t pos : {std::size_t{0}, msg.size(), msg.size() + TAG_LEN - 1}) {
            // A fresh copy for each position keeps the flipped bit the only difference. The
            // positions are the first ciphertext byte (0), the first tag byte (100) and the last
            // tag byte (115).
            Bytes bad = unhex(c.sealed);
            bad[pos] ^= 0x01;
            EXPECT_FALSE(layer.open(n, ad, bad.data(), bad.size())) << pos;
        }
        Bytes other_ad = ad;
        // Byte 51 is the last of the associated data, in its partial block; the flip turns 0x33
        // into 0xb3.
        other_ad[51] ^= 0x80;
        Bytes sealed = unhex(c.sealed);
        EXPECT_FALSE(layer.open(n, other_ad, sealed.data(), sealed.size()));
    }
}

}  // namespace
}  // namespace varlo

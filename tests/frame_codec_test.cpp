/*
 * Encodes blocks into frames, decodes them again, and pins down both the frame's byte layout and
 * the error each kind of damage gives. The helpers derive keys, ids and blocks from small seeds,
 * so a failure repeats with the same bytes. An Archive pairs a cipher set with an id; its encode
 * splits the result into a Frame, whose header and payload a test may edit before decode sees
 * them. Edits are usually followed by fix_crc, because decoding reports a checksum mismatch before
 * it gets to authentication or decompression. The last test runs the same path from several
 * threads over shared cipher sets.
 */
#include <zstd.h>

#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/crc32c.h"
#include "core/base/enums.h"
#include "core/container/crypto.h"
#include "core/formats/own/frame_codec.h"

namespace varlo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ArchiveId = std::array<std::uint8_t, ARCHIVE_ID_LEN>;

// The round-trip and tampering tests loop over this list, so a suite left out of it gets neither.
constexpr Suite SUITES[] = {Suite::none,    Suite::aes256,  Suite::cascade,
                            Suite::twofish, Suite::serpent, Suite::cascade3};
constexpr Level LEVELS[] = {Level::store, Level::fast, Level::normal, Level::max};

// A key set with fixed key bytes: the codec does not care how keys were made.
KeySet test_keys(std::uint8_t seed) {
    // Each key is made from the one before by x * 5 + 1 modulo 256, so the four cipher keys differ
    // and a layer that took the wrong key would show. With seed 1 the first bytes are 6 (AES), 31
    // (ChaCha), 156 (Twofish) and 13 (Serpent).
    KeySet k;
    Bytes b(64);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + 3 * i);
    k.header_mac_key = SecretBuffer::from_slice(b);
    b.resize(32);
    for (SecretBuffer* key : {&k.aes_key, &k.chacha_key, &k.twofish_key, &k.serpent_key}) {
        for (auto& x : b) x = static_cast<std::uint8_t>(x * 5 + 1);
        *key = SecretBuffer::from_slice(b);
    }
    return k;
}

ArchiveId test_id(std::uint8_t seed) {
    ArchiveId id{};
    // XOR with the seed makes ids of different seeds differ in every byte; seed 9 starts 9, 2, 31.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(seed ^ (i * 11));
    return id;
}

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
    // The output of std::mt19937 is fixed by the C++ standard, so a seed gives the same block on
    // every platform. Such bytes do not compress, which drives the encoder to its stored form.
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

Bytes text_bytes(std::size_t n) {
    const std::string_view line = "Litwo, ojczyzno moja! ty jestes jak zdrowie. ";
    Bytes b(n);
    // Repeats one 45-byte line, so longer blocks shrink well under zstd at any level used here.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(line[i % line.size()]);
    return b;
}

// A frame split into its parsed header and payload, as a reader sees it.
struct Frame {
    FrameHeader header;
    Bytes payload;

    // Needs at least FrameHeader::SIZE bytes. The payload is whatever follows the header, without
    // regard to payload_len, so a test can compare the two.
    static Frame split(const Bytes& bytes) {
        Frame f;
        f.header = FrameHeader::parse(
            std::span<const std::uint8_t, FrameHeader::SIZE>(bytes.data(), FrameHeader::SIZE));
        f.payload.assign(bytes.begin() + FrameHeader::SIZE, bytes.end());
        return f;
    }
    // Call this after the last edit to a frame. Without it the stale checksum is reported and the
    // check the test is aimed at is not reached.
    void fix_crc() { header.crc = header.checksum(payload); }
};

// What one archive needs to encode and decode frames.
struct Archive {
    CipherSet ciphers;
    ArchiveId id;

    // Keys and id come from the same seed, so two archives with equal suite and seed can read each
    // other's frames, and a different seed changes both.
    Archive(Suite suite, std::uint8_t seed) : ciphers(suite, test_keys(seed)), id(test_id(seed)) {}

    // An empty level passes a null compressor, which makes encode_frame store the block as it is.
    Frame encode(std::uint64_t index, FrameKind kind, const Bytes& block,
                 std::optional<int> level) const {
        std::optional<ZstdCompressor> z;
        if (level) z.emplace(*level);
        auto bytes = encode_frame(ciphers, id, z ? &*z : nullptr, index, kind, block);
        EXPECT_TRUE(bytes);
        return Frame::split(*bytes);
    }
    Result<Bytes> decode(const Frame& f) const {
        // A new decompressor for each call keeps a frame that failed from affecting the next one.
        ZstdDecompressor d;
        return decode_frame(ciphers, id, d, f.header, f.payload);
    }
};

std::optional<int> zstd_of(Level level) {
    if (level == Level::store) return std::nullopt;
    return zstd_level(level);
}

// Finds a block that zstd at `level` compresses to exactly its own length
// plus `delta` bytes: random bytes followed by a run of one letter.
Bytes block_compressing_to(int level, long delta) {
    // The random head comes out of zstd slightly longer than it went in. Each added letter then
    // lengthens the input by one while the output hardly grows, so the difference sinks step by
    // step through 0 and -1. Blocks stay below 600 bytes, within the bound reserved for 1000.
    const Bytes head = random_bytes(400, 99);
    std::vector<std::uint8_t> out(ZSTD_compressBound(1000));
    for (std::size_t run = 0; run < 200; ++run) {
        Bytes b = head;
        b.resize(head.size() + run, 'a');
        const std::size_t n = ZSTD_compress(out.data(), out.size(), b.data(), b.size(), level);
        // A zstd error code becomes negative as a long, so it cannot match a length.
        if (static_cast<long>(n) == static_cast<long>(b.size()) + delta) return b;
    }
    // An empty result means that no run length hit the wanted size; the round-trip test checks for
    // it.
    return {};
}

TEST(FrameCodecTest, RoundTripsEverySuiteAndLevel) {
    for (Suite suite : SUITES) {
        const Archive a(suite, 1);
        for (Level level : LEVELS) {
            const auto z = zstd_of(level);
            struct Block {
                const char* what;
                Bytes data;
                bool shrinks;  // expected to be stored compressed
            };
            // The last two blocks sit on either side of the storing rule: compression is kept only
            // if it saves at least one byte, so a tie is stored. At Level::store there is no
            // compressor, and plain substitutes take their place.
            const Block blocks[] = {
                {"text", text_bytes(300000), z.has_value()},
                {"random", random_bytes(70000, 5), false},
                {"empty", {}, false},
                {"tie", z ? block_compressing_to(*z, 0) : random_bytes(16, 1), false},
                {"one byte smaller", z ? block_compressing_to(*z, -1) : text_bytes(64),
                 z.has_value()},
            };
            for (const Block& b : blocks) {
                const std::string where =
                    fmt::format("{} {} {}", to_name(suite), to_name(level), b.what);
                // Catches a failed search in block_compressing_to, which would otherwise pass as a
                // second test of the empty block.
                ASSERT_TRUE(b.what == std::string_view("empty") || !b.data.empty()) << where;
                const Frame f = a.encode(7, FrameKind::data, b.data, z);
                EXPECT_EQ(f.header.kind, 1) << where;
                EXPECT_EQ(f.header.index, 7u) << where;
                EXPECT_EQ(f.header.raw_len, b.data.size()) << where;
                EXPECT_EQ(f.header.flags, b.shrinks ? 0 : FRAME_STORED) << where;
                EXPECT_EQ(f.header.payload_len, f.payload.size()) << where;
                EXPECT_EQ(f.header.crc, f.header.checksum(f.payload)) << where;
                // The payload carries one tag per layer on top of the body: 70000 random bytes
                // under cascade3 take 70000 + 3 * TAG_LEN. An empty block is stored too, leaving
                // the tags alone.
                const std::uint64_t overhead = SUITE_OVERHEAD[static_cast<std::size_t>(suite)];
                if (b.shrinks) {
                    EXPECT_LT(f.payload.size(), b.data.size() + overhead) << where;
                } else {
                    EXPECT_EQ(f.payload.size(), b.data.size() + overhead) << where;
                }
                auto back = a.decode(f);
                ASSERT_TRUE(back) << where << ": " << back.error().message();
                EXPECT_EQ(*back, b.data) << where;
            }
        }
    }
}

TEST(FrameCodecTest, SuiteTablesAgree) {
    // The overhead table is kept apart from the layer table, so a suite whose layers change needs
    // both updated.
    for (std::size_t s = 0; s < SUITE_LAYERS.size(); ++s)
        EXPECT_EQ(SUITE_OVERHEAD[s], TAG_LEN * SUITE_LAYERS[s].count);
    const CipherSet c3(Suite::cascade3, test_keys(1));
    // Layers are listed from the innermost out: Serpent encrypts first and AES last.
    ASSERT_EQ(c3.layers().size(), 3u);
    EXPECT_EQ(c3.layers()[0].kind(), LayerKind::serpent_256_gcm);
    EXPECT_EQ(c3.layers()[1].kind(), LayerKind::twofish_256_gcm);
    EXPECT_EQ(c3.layers()[2].kind(), LayerKind::aes_256_gcm);
    const CipherSet c2(Suite::cascade, test_keys(1));
    ASSERT_EQ(c2.layers().size(), 2u);
    EXPECT_EQ(c2.layers()[0].kind(), LayerKind::chacha20_poly1305);
    EXPECT_TRUE(CipherSet().layers().empty());
}

// The cascade is the layers one after another: the inner layer's ciphertext
// and tag are the outer layer's plaintext, under the same nonce and data.
TEST(FrameCodecTest, CascadeIsTheLayersInOrder) {
    const KeySet keys = test_keys(3);
    const CipherSet cascade(Suite::cascade3, keys);
    const Nonce nonce = frame_nonce(5, 1);
    const Bytes ad(FRAME_AD_LEN, 0x42);
    const Bytes plain = text_bytes(1000);

    // Each encrypt call works in place and leaves its tag in the vector, so the next suite covers
    // ciphertext and tag together. All three single suites take their keys from the same KeySet as
    // the cascade.
    Bytes expected = plain;
    for (Suite single : {Suite::serpent, Suite::twofish, Suite::aes256})
        CipherSet(single, keys).encrypt(nonce, ad, expected);
    Bytes got = plain;
    cascade.encrypt(nonce, ad, got);
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(cascade.decrypt(nonce, ad, got));
    EXPECT_EQ(got, plain);
}

TEST(FrameCodecTest, NonceAndAssociatedDataLayout) {
    const Nonce n = frame_nonce(0x0102030405060708ull, 2);
    // The index fills eight bytes in little-endian order, then comes the kind, then three zeros.
    // Frames that differ in index or kind therefore never share a nonce under the same keys, which
    // GCM and ChaCha20-Poly1305 depend on.
    const Nonce want_n = {8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 0, 0};
    EXPECT_EQ(n, want_n);

    FrameHeader h;
    h.kind = 1;
    h.flags = FRAME_STORED;
    h.index = 0x1122334455667788ull;
    h.raw_len = 0xAABBCCDD;
    h.payload_len = 0x01020304;
    h.crc = 0xFFFFFFFF;  // not part of the associated data
    const FrameAd ad = frame_ad(test_id(9), h);
    const ArchiveId id = test_id(9);
    EXPECT_TRUE(std::equal(id.begin(), id.end(), ad.begin()));
    // From offset 32: kind, flags, two zero bytes, then index, raw_len and payload_len in
    // little-endian order. The tags are computed over these bytes, so a change of layout would
    // make existing encrypted frames fail to decode.
    const Bytes tail = {1,    1,    0,    0,    0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
                        0x22, 0x11, 0xDD, 0xCC, 0xBB, 0xAA, 4,    3,    2,    1};
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), ad.begin() + 32));
}

TEST(FrameCodecTest, TamperedFramesAreRefused) {
    const std::string tampered = "ramka nie przeszla uwierzytelnienia (zmieniona zawartosc)";
    const std::string crc = "suma CRC32C ramki 3 sie nie zgadza (uszkodzony nosnik?)";
    struct Case {
        const char* what;
        void (*change)(Frame&);
        bool fix_crc;
        ErrorKind kind;
        bool crc_text;
    };
    // Damage with a stale checksum must read as corrupted, and the same damage with the checksum
    // put right as tampered. Header edits are caught because the fields are in the associated
    // data; the index and kind are in the nonce as well.
    const Case cases[] = {
        {"payload bit", [](Frame& f) { f.payload[f.payload.size() / 2] ^= 0x10; }, false,
         ErrorKind::corrupted, true},
        {"payload bit, crc fixed", [](Frame& f) { f.payload[f.payload.size() / 2] ^= 0x10; }, true,
         ErrorKind::tampered, false},
        {"tag bit, crc fixed", [](Frame& f) { f.payload.back() ^= 0x01; }, true,
         ErrorKind::tampered, false},
        {"index, crc fixed", [](Frame& f) { f.header.index += 1; }, true, ErrorKind::tampered,
         false},
        {"kind, crc fixed", [](Frame& f) { f.header.kind = 2; }, true, ErrorKind::tampered, false},
        {"flags, crc fixed", [](Frame& f) { f.header.flags ^= FRAME_STORED; }, true,
         ErrorKind::tampered, false},
        {"raw_len, crc fixed", [](Frame& f) { f.header.raw_len -= 1; }, true, ErrorKind::tampered,
         false},
        {"payload_len, crc fixed", [](Frame& f) { f.header.payload_len += 1; }, true,
         ErrorKind::tampered, false},
        {"payload cut, crc fixed", [](Frame& f) { f.payload.pop_back(); }, true,
         ErrorKind::tampered, false},
        {"crc itself", [](Frame& f) { f.header.crc ^= 1; }, false, ErrorKind::corrupted, true},
    };
    for (Suite suite : SUITES) {
        // With no layers there is no tag to fail, so UnencryptedLengthChecks covers that suite.
        if (suite == Suite::none) continue;
        const Archive a(suite, 4);
        // One level gives a stored frame and the other a compressed one, so flipping FRAME_STORED
        // is tried in both directions.
        for (Level level : {Level::store, Level::normal}) {
            const Frame good = a.encode(3, FrameKind::data, text_bytes(5000), zstd_of(level));
            for (const Case& c : cases) {
                Frame f = good;
                c.change(f);
                if (c.fix_crc) f.fix_crc();
                auto r = a.decode(f);
                const auto where = fmt::format("{} {} {}", to_name(suite), to_name(level), c.what);
                ASSERT_FALSE(r) << where;
                EXPECT_EQ(r.error().kind(), c.kind) << where;
                EXPECT_EQ(r.error().detail_text(), c.crc_text ? crc : tampered) << where;
            }
        }
    }
}

TEST(FrameCodecTest, ReservedHeaderBytesTakeNoPart) {
    const Archive a(Suite::aes256, 4);
    ZstdCompressor z(6);
    // The two bytes are changed after encoding and the checksum is left alone, yet the frame still
    // decodes: neither the CRC nor the tag depends on their value.
    auto bytes = encode_frame(a.ciphers, a.id, &z, 0, FrameKind::data, text_bytes(100));
    ASSERT_TRUE(bytes);
    (*bytes)[2] = 0xAB;
    (*bytes)[3] = 0xCD;
    auto back = a.decode(Frame::split(*bytes));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text_bytes(100));
}

TEST(FrameCodecTest, FramesDoNotMoveBetweenArchives) {
    const Archive mine(Suite::cascade3, 1);
    const Frame f = mine.encode(0, FrameKind::file_list, text_bytes(2000), 6);
    struct Case {
        const char* what;
        Archive other;
    };
    Archive same_keys_other_id(Suite::cascade3, 1);
    // One flipped id bit with unchanged keys shows that the id alone ties a frame to its archive.
    // The frame's own checksum still matches, hence tampered and not corrupted.
    same_keys_other_id.id[0] ^= 1;
    Case cases[] = {{"another archive", Archive(Suite::cascade3, 2)},
                    {"same keys, other archive id", std::move(same_keys_other_id)}};
    for (const Case& c : cases) {
        auto r = c.other.decode(f);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), ErrorKind::tampered) << c.what;
    }
    ASSERT_TRUE(mine.decode(f));
}

TEST(FrameCodecTest, PayloadShorterThanTheTagsIsTampering) {
    const Archive a(Suite::cascade3, 1);
    Frame f;
    f.header.kind = 1;
    f.header.flags = FRAME_STORED;
    f.header.index = 2;
    f.header.raw_len = 4;
    // The header agrees with the payload and the checksum is right, so the refusal has to come
    // from comparing 20 bytes with the room three tags need.
    f.header.payload_len = 20;
    f.payload = random_bytes(20, 3);
    f.fix_crc();
    auto r = a.decode(f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::tampered);
}

// Without layers nothing authenticates the body; lengths still do.
TEST(FrameCodecTest, UnencryptedLengthChecks) {
    const Archive a(Suite::none, 1);
    const Frame compressed = a.encode(9, FrameKind::data, text_bytes(10000), 1);
    ASSERT_EQ(compressed.header.flags, 0);
    const Frame stored = a.encode(9, FrameKind::data, random_bytes(100, 1), std::nullopt);
    ASSERT_EQ(stored.header.payload_len, 100u);
    struct Case {
        const char* what;
        const Frame* frame;
        int raw_len_change;
        const char* text;
    };
    // For the compressed frame, 9999 leaves zstd too little room and it fails, while 10001 lets it
    // finish with 10000 bytes, which the length check then rejects. The stored frame has 100 bytes
    // against a declared 99 or 101.
    const Case cases[] = {
        {"expands beyond raw_len", &compressed, -1, "nie mozna rozpakowac ramki 9"},
        {"expands short of raw_len", &compressed, +1, "ramka 9 ma zla dlugosc"},
        {"stored body longer", &stored, -1, "ramka 9 ma zla dlugosc"},
        {"stored body shorter", &stored, +1, "ramka 9 ma zla dlugosc"},
    };
    for (const Case& c : cases) {
        Frame f = *c.frame;
        f.header.raw_len = static_cast<std::uint32_t>(f.header.raw_len + c.raw_len_change);
        f.fix_crc();
        auto r = a.decode(f);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), ErrorKind::corrupted) << c.what;
        EXPECT_EQ(r.error().detail_text(), c.text) << c.what;
    }
    Frame garbage = compressed;
    // Without layers the payload starts directly with the zstd frame, so byte 0 belongs to its
    // magic number.
    garbage.payload[0] ^= 0xFF;  // the zstd magic
    garbage.fix_crc();
    auto r = a.decode(garbage);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail_text(), "nie mozna rozpakowac ramki 9");
}

TEST(FrameCodecTest, DecryptFailureWipesTheBuffer) {
    const CipherSet c(Suite::aes256, test_keys(1));
    const Nonce nonce = frame_nonce(0, 1);
    const Bytes ad(FRAME_AD_LEN, 0);
    Bytes buf = text_bytes(64);
    c.encrypt(nonce, ad, buf);
    buf[0] ^= 1;
    auto st = c.decrypt(nonce, ad, buf);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::tampered);
    // A caller that ignores the error finds no unauthenticated plaintext in the buffer.
    EXPECT_TRUE(buf.empty());
    // With no layers the buffer comes back unchanged.
    Bytes plain = text_bytes(10);
    ASSERT_TRUE(CipherSet().decrypt(nonce, ad, plain));
    EXPECT_EQ(plain, text_bytes(10));
}

// Every thread builds its own cipher contexts from the shared set; threads
// that share one set, and one thread that moves between several sets (more
// layers than it keeps contexts for), all get correct frames.
TEST(FrameCodecTest, SharedSetsAcrossThreads) {
    const Archive a(Suite::cascade3, 1);
    const Archive b(Suite::cascade, 2);
    const Archive c(Suite::cascade3, 3);
    const Archive* archives[] = {&a, &b, &c};
    std::atomic<int> failures{0};
    auto work = [&](std::uint32_t seed) {
        // Zstd contexts must not be used by two threads at once, so each worker has its own; only
        // the archives are shared.
        ZstdCompressor z(1);
        ZstdDecompressor d;
        for (std::uint64_t i = 0; i < 24; ++i) {
            // The archive changes with every frame, and since odd and even i alternate random and
            // text blocks, each archive gets both kinds within six steps.
            const Archive& ar = *archives[(i + seed) % 3];
            const Bytes block = i % 2 ? random_bytes(3000, seed + i) : text_bytes(3000 + i);
            auto bytes = encode_frame(ar.ciphers, ar.id, &z, i, FrameKind::data, block);
            const Frame f = Frame::split(*bytes);
            auto back = decode_frame(ar.ciphers, ar.id, d, f.header, f.payload);
            if (!back || *back != block) ++failures;
        }
    };
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) threads.emplace_back(work, t);
    // The main thread works alongside the other four, giving 5 * 24 = 120 frames. The joins must
    // come before the count is read and before the archives, which the workers use by reference,
    // go out of scope.
    work(7);
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace varlo

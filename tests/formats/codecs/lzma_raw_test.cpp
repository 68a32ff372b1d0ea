#include "core/formats/codecs/lzma_raw.h"

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/codecs/riscv_filter.h"
#include "tests/support/random_data.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes sample(std::size_t n, unsigned seed) {
    Bytes out;
    std::uint32_t x = seed;
    while (out.size() < n) {
        x = x * 1103515245u + 12345u;
        const std::string word = "slowo" + std::to_string((x >> 16) % 300) + " ";
        out.insert(out.end(), word.begin(), word.end());
    }
    out.resize(n);
    return out;
}

// Decodes with the output handed out `out_step` bytes at a time and the
// input `in_step` bytes at a time.
template <class Decoder>
Result<Bytes> decode(Decoder& d, const Bytes& in_all, std::size_t in_step, std::size_t out_step,
                     std::size_t limit) {
    Bytes out;
    std::size_t fed = 0;
    for (int guard = 0; guard < 10000000 && out.size() < limit; ++guard) {
        const std::size_t avail = std::min(in_all.size(), fed + in_step) - fed;
        std::span<const std::uint8_t> in(in_all.data() + fed, avail);
        Bytes piece(out_step);
        std::span<std::uint8_t> room(piece);
        const bool finished = fed + avail == in_all.size();
        VARLO_TRY(bool end, d.code(in, room, finished));
        fed += avail - in.size();
        out.insert(out.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(out_step - room.size()));
        if (end) break;
    }
    return out;
}

TEST(LzmaRawTest, RunsMadeApartJoinIntoOneStream) {
    const Bytes data = sample(700000, 5);
    Lzma2RunEncoder enc(1);
    Bytes stream;
    const std::size_t run = 250000;
    for (std::size_t pos = 0; pos < data.size(); pos += run) {
        const std::size_t start = stream.size();
        const std::size_t n = std::min(run, data.size() - pos);
        ASSERT_TRUE(enc.encode_run(std::span(data).subspan(pos, n), stream));
        // Every run starts by resetting the dictionary (compressed or stored chunk).
        EXPECT_TRUE((stream[start] & 0xE0) == 0xE0 || stream[start] == 0x01)
            << std::hex << int(stream[start]);
    }
    stream.push_back(LZMA2_END);
    const std::uint8_t props[] = {enc.props_byte()};
    for (auto [in_step, out_step] : {std::pair<std::size_t, std::size_t>{1 << 20, 1 << 20}, {7, 333}}) {
        auto dec = LzmaRawDecoder::lzma2(props, data.size(), 1 << 30);
        ASSERT_TRUE(dec);
        auto got = decode(*dec, stream, in_step, out_step, data.size() + 1);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(*got == data);
    }
    // Without the final end marker the stream is cut short.
    stream.pop_back();
    auto dec = LzmaRawDecoder::lzma2(props, data.size(), 1 << 30);
    ASSERT_TRUE(dec);
    auto cut = decode(*dec, stream, 1 << 20, 1 << 20, data.size() + 1);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind(), ErrorKind::corrupted);
}

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    const std::string s = test::random_bytes(n, seed);
    return Bytes(s.begin(), s.end());
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A run LZMA cannot make smaller is stored in uncompressed chunks without
// the encoder; anything it can shrink, however little looks random about it,
// is still compressed. Either way the run decodes to its data.
TEST(LzmaRawTest, OnlyDataLzmaCannotShrinkIsStored) {
    const Bytes blob = random_bytes(100000, 3);
    Bytes words;  // random 4-byte words out of 4096: no byte more likely than another
    {
        const Bytes vocabulary = random_bytes(4 * 4096, 4);
        std::uint32_t x = 7;
        while (words.size() < 600000) {
            x = x * 1103515245u + 12345u;
            const std::size_t w = (x >> 12) % 4096;
            words.insert(words.end(), vocabulary.begin() + 4 * w, vocabulary.begin() + 4 * w + 4);
        }
    }
    Bytes narrow = random_bytes(300000, 5);  // 200 byte values out of 256
    for (auto& b : narrow) b = static_cast<std::uint8_t>(b % 200);
    struct Case {
        const char* name;
        std::uint32_t preset;
        Bytes data;
        bool stored;
    };
    const Case cases[] = {
        {"random", 1, random_bytes(300000, 1), true},
        {"random, several chunks of 64 KiB exactly", 1, random_bytes(4 * 65536, 2), true},
        {"text", 1, sample(300000, 9), false},
        {"random block again within the dictionary", 1,
         joined({blob, random_bytes(600000, 6), blob}), false},
        {"random block again past the dictionary", 0,
         joined({blob, random_bytes(400000, 6), blob}), true},
        {"random words of a small vocabulary", 1, words, false},
        {"random bytes of 200 values", 1, narrow, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lzma2RunEncoder enc(c.preset);
        Bytes stream = {0xAA};  // a run is appended to what is there
        ASSERT_TRUE(enc.encode_run(c.data, stream));
        const std::size_t chunks = (c.data.size() + 65535) / 65536;
        if (c.stored) {
            ASSERT_GT(chunks, 1u);
            ASSERT_EQ(stream.size(), 1 + c.data.size() + 3 * chunks);
            EXPECT_EQ(stream[1], 0x01);              // uncompressed, dictionary reset
            EXPECT_EQ(stream[1 + 3 + 65536], 0x02);  // uncompressed, dictionary kept
        } else {
            EXPECT_LT(stream.size(), 1 + c.data.size() - c.data.size() / 50) << "not 2% smaller";
        }
        stream.push_back(LZMA2_END);
        const std::uint8_t props[] = {enc.props_byte()};
        auto dec = LzmaRawDecoder::lzma2(props, c.data.size(), 1 << 30);
        ASSERT_TRUE(dec);
        const Bytes body(stream.begin() + 1, stream.end());
        auto got = decode(*dec, body, 1 << 20, 1 << 20, c.data.size() + 1);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(*got == c.data);
    }
}

// Workers are planned by what their encoder takes for the longest run they
// will get: a run of a few kilobytes needs a small part of preset 9's tables.
TEST(LzmaRawTest, EncoderMemoryFollowsTheLongestRun) {
    const Lzma2RunEncoder enc(9);
    EXPECT_GT(enc.memory_usage(), std::uint64_t{600} << 20);
    EXPECT_EQ(enc.memory_usage(std::uint64_t{64} << 20), enc.memory_usage());
    EXPECT_LT(enc.memory_usage(10000), std::uint64_t{16} << 20);
    EXPECT_LT(enc.memory_usage(10000), enc.memory_usage(std::uint64_t{5} << 20));
}

// Into a pipeline's block, runs come out byte for byte as into a vector:
// compressed ones whose room grows several times past its first guess,
// stored ones, appended after what the block holds; an encoder whose memory
// was handed back between runs gives the same runs.
TEST(LzmaRawTest, RunsIntoABlockAreTheRunsIntoAVector) {
    Bytes narrow = random_bytes(600000, 5);  // compressed, to about 96%
    for (auto& b : narrow) b = static_cast<std::uint8_t>(b % 200);
    const std::vector<Bytes> runs = {sample(300000, 1),       random_bytes(200000, 2),
                                     Bytes(3, 'x'),           narrow,
                                     random_bytes(300000, 3), sample(70000, 4)};
    for (const std::uint32_t preset : {0u, 6u}) {
        SCOPED_TRACE(preset);
        Lzma2RunEncoder to_vector(preset);
        Lzma2RunEncoder to_block(preset);
        Bytes want = {0xAA};
        BlockBuffer got(Bytes{0xAA});
        for (const Bytes& run : runs) {
            ASSERT_TRUE(to_vector.encode_run(run, want));
            ASSERT_TRUE(to_block.encode_run(run, got));
            to_block.release_memory();
        }
        EXPECT_TRUE(Bytes(got.begin(), got.end()) == want);
    }
}

// What a run's pages come to follows the run itself: between two powers of
// two the tree and the window grow with it, the hash table stays; never
// above what the dictionary of the run is planned at, and a tiny run costs
// what the smallest dictionary does.
TEST(LzmaRawTest, RunMemoryFollowsTheRunsLength) {
    const Lzma2RunEncoder enc(9);
    constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
    for (const std::uint64_t run :
         {std::uint64_t{100}, 65536 + MiB / 4, 9 * MiB, 16 * MiB, 40 * MiB})
        EXPECT_LE(enc.run_memory(run), enc.memory_usage(run)) << run;
    EXPECT_EQ(enc.run_memory(16 * MiB), enc.memory_usage(16 * MiB));
    EXPECT_EQ(enc.run_memory(100), enc.memory_usage(100));
    EXPECT_EQ(enc.run_memory(1), enc.run_memory(65536));
    // Just past a power of two the run pays for the larger hash table only.
    const std::uint64_t above = enc.run_memory(8 * MiB + 1);
    EXPECT_GT(above, enc.run_memory(8 * MiB));
    EXPECT_LT(above, enc.memory_usage(8 * MiB + 1) / 2 + enc.memory_usage(8 * MiB) / 2);
    // About ten bytes a byte of the run, at least eight (the tree's two links).
    EXPECT_GT(enc.run_memory(12 * MiB), 8 * 12 * MiB);
    EXPECT_LT(enc.run_memory(12 * MiB), 13 * 12 * MiB);
    // Preset 6's dictionary of 8 MiB caps any run.
    const Lzma2RunEncoder normal(6);
    EXPECT_EQ(normal.run_memory(40 * MiB), normal.memory_usage());
}

TEST(LzmaRawTest, LzmaWithoutEndMarkerNeedsItsSize) {
    const Bytes data = sample(100000, 6);
    std::array<std::uint8_t, 5> props{};
    auto packed = lzma_encode(data, props);
    ASSERT_TRUE(packed);
    auto dec = LzmaRawDecoder::lzma(props, data.size(), 1 << 30);
    ASSERT_TRUE(dec);
    auto got = decode(*dec, *packed, 1000, 4096, data.size() + 1);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == data);
}

TEST(LzmaRawTest, MemoryLimitAndBadPropertiesAreRefused) {
    const std::uint8_t big_dict[] = {40};  // 4 GiB
    auto over = LzmaRawDecoder::lzma2(big_dict, std::uint64_t{1} << 32, 64 << 20);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind(), ErrorKind::limit);
    // The dictionary never grows past what the output can use.
    auto small = LzmaRawDecoder::lzma2(big_dict, 1000, 64 << 20);
    EXPECT_TRUE(small);
    const std::uint8_t bad_byte[] = {41};
    EXPECT_EQ(LzmaRawDecoder::lzma2(bad_byte, 10, 1 << 30).error().kind(), ErrorKind::unsupported);
    const std::uint8_t bad_lclppb[] = {225, 0, 0, 1, 0};
    EXPECT_EQ(LzmaRawDecoder::lzma(bad_lclppb, 10, 1 << 30).error().kind(), ErrorKind::unsupported);
}

TEST(LzmaRawTest, BranchFilterGivesTheSameBytesInAnyPieces) {
    // Undoing the filter on code that was never filtered still has work to
    // do (every E8/E9 is taken for a call): the pieces must not change it.
    Bytes code(test::read_file("/usr/bin/ls").size());
    const std::string ls = test::read_file("/usr/bin/ls");
    std::copy(ls.begin(), ls.end(), code.begin());
    ASSERT_GT(code.size(), 70000u);
    auto whole = LzmaFilterDecoder::create(LzmaFilter::x86, 0);
    ASSERT_TRUE(whole);
    auto a = decode(*whole, code, code.size(), code.size() + 64, code.size() + 1);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->size(), code.size());
    EXPECT_FALSE(*a == code);
    auto pieces = LzmaFilterDecoder::create(LzmaFilter::x86, 0);
    ASSERT_TRUE(pieces);
    auto b = decode(*pieces, code, 4093, 517, code.size() + 1);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_TRUE(*a == *b);
    // A call at the start: the absolute target 5 becomes the relative 0.
    const Bytes call = {0xE8, 0x05, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90};
    auto one = LzmaFilterDecoder::create(LzmaFilter::x86, 0);
    ASSERT_TRUE(one);
    auto c = decode(*one, call, 100, 100, 100);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, (Bytes{0xE8, 0, 0, 0, 0, 0x90, 0x90, 0x90, 0x90, 0x90}));
    auto none = LzmaFilterDecoder::create(LzmaFilter::x86, 0);
    ASSERT_TRUE(none);
    auto d = decode(*none, Bytes{}, 100, 100, 100);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->empty());
}

// Every filter in front of a 7z compressor, liblzma's and the RISC-V one of
// ours, on random bytes (code of every machine by chance): its output is as
// long as its input, changed (each finds some branch to undo), and the same
// whatever pieces input and output come in; an empty stream gives nothing.
TEST(LzmaRawTest, FiltersGiveTheSameBytesInAnyPieces) {
    const std::string random = test::random_bytes(100000, 77);
    const Bytes code(random.begin(), random.end());
    struct Case {
        const char* name;
        std::function<Result<Bytes>(const Bytes&, std::size_t, std::size_t)> run;
    };
    const auto liblzma = [](LzmaFilter f, std::uint32_t option) {
        return [f, option](const Bytes& in, std::size_t in_step,
                           std::size_t out_step) -> Result<Bytes> {
            VARLO_TRY(LzmaFilterDecoder dec, LzmaFilterDecoder::create(f, option));
            return decode(dec, in, in_step, out_step, in.size() + 1);
        };
    };
    const std::vector<Case> cases = {
        {"PPC", liblzma(LzmaFilter::powerpc, 0)},
        {"IA64", liblzma(LzmaFilter::ia64, 0)},
        {"ARM", liblzma(LzmaFilter::arm, 0)},
        {"ARMT", liblzma(LzmaFilter::arm_thumb, 0)},
        {"SPARC", liblzma(LzmaFilter::sparc, 0)},
        {"ARM64", liblzma(LzmaFilter::arm64, 0)},
        {"ARM64 from 4096", liblzma(LzmaFilter::arm64, 4096)},
        {"Delta 1", liblzma(LzmaFilter::delta, 1)},
        {"Delta 256", liblzma(LzmaFilter::delta, 256)},
        {"RISC-V",
         [](const Bytes& in, std::size_t in_step, std::size_t out_step) -> Result<Bytes> {
             RiscvBranchDecoder dec(0);
             return decode(dec, in, in_step, out_step, in.size() + 1);
         }},
        {"RISC-V from 4096",
         [](const Bytes& in, std::size_t in_step, std::size_t out_step) -> Result<Bytes> {
             RiscvBranchDecoder dec(4096);
             return decode(dec, in, in_step, out_step, in.size() + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto whole = c.run(code, code.size(), code.size() + 64);
        ASSERT_TRUE(whole) << whole.error().message();
        EXPECT_EQ(whole->size(), code.size());
        EXPECT_FALSE(*whole == code);
        for (const auto& [in_step, out_step] :
             {std::pair<std::size_t, std::size_t>{4093, 517}, {1, 7}, {65537, 3}}) {
            auto pieces = c.run(code, in_step, out_step);
            ASSERT_TRUE(pieces) << pieces.error().message();
            EXPECT_TRUE(*pieces == *whole) << in_step << " " << out_step;
        }
        auto none = c.run(Bytes{}, 100, 100);
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    }
    // Delta's distance is 1 to 256.
    for (std::uint32_t bad : {0u, 257u})
        EXPECT_EQ(LzmaFilterDecoder::create(LzmaFilter::delta, bad).error().kind(),
                  ErrorKind::unsupported);
}

}  // namespace
}  // namespace varlo

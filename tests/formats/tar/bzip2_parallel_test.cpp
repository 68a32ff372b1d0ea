// BZip2 decoded block by block on several threads: the output, and for damaged
// input the error and the sound bytes before it, are those of the
// one-threaded decoder.
#include <bzlib.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/container/volumes.h"
#include "core/formats/codecs/stream_codecs.h"
#include "core/formats/tar/bzip2_parallel.h"
#include "tests/support/read_outcome.h"
#include "tests/support/serial_bzip2.h"

namespace varlo {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes compress(const std::string& data, int block100k) {
    unsigned len = static_cast<unsigned>(data.size() + data.size() / 100 + 1024);
    Bytes out(len);
    const int ret = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &len,
                                             const_cast<char*>(data.data()),
                                             static_cast<unsigned>(data.size()), block100k, 0, 0);
    EXPECT_EQ(ret, BZ_OK);
    out.resize(len);
    return out;
}

using Outcome = test::ReadOutcome;
using test::drain;

Outcome serial_outcome(const Bytes& bytes) {
    test::SerialBzip2Reader r(bytes);
    return drain(r);
}

Outcome parallel_outcome(const Bytes& bytes, std::uint32_t threads, int* serial_calls,
                         std::uint64_t memory = DECODING_MEMORY) {
    auto reader = bzip2_parallel_reader(VolumeReader::from_memory(bytes), threads,
                                        test::serial_bzip2_factory(bytes, serial_calls), memory);
    return drain(*reader);
}

// Text with long runs and varied words, so blocks differ in how they compress
// and the first run-length stage is exercised.
std::string sample(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < size) {
        const unsigned pick = rng() % 10;
        if (pick == 0) s.append(rng() % 300, static_cast<char>('a' + rng() % 3));
        else if (pick == 1) for (int i = 0; i < 64; ++i) s.push_back(static_cast<char>(rng()));
        else s += "słowo" + std::to_string(rng() % 5000) + ' ';
    }
    s.resize(size);
    return s;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Bzip2Parallel, WholeStreamsDecodeInParallel) {
    const std::string text = sample(1300000, 1);
    const std::string other = sample(250000, 2);
    struct Case {
        const char* name;
        Bytes bytes;
        std::string expected;
    } cases[] = {
        {"many blocks", compress(text, 1), text},
        {"streams of two levels", compress(text, 1) + compress(other, 9), text + other},
        {"empty stream", compress("", 9), ""},
        {"empty stream between", compress(other, 2) + compress("", 1) + compress(other, 3),
         other + other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::uint32_t threads : {1u, 2u, 8u}) {
            int serial_calls = 0;
            const Outcome got = parallel_outcome(c.bytes, threads, &serial_calls);
            EXPECT_EQ(got.error, "");
            EXPECT_TRUE(got.data == c.expected) << got.data.size() << " bytes";
            // A sound file never needs the one-threaded reader.
            EXPECT_EQ(serial_calls, 0);
        }
    }
}

// A block whose output finds no room in the run's memory bound (one of
// long runs decodes to megabytes) is decoded on the reading thread in
// pieces, between blocks the workers decoded: the same bytes, in order,
// without the one-threaded reader.
TEST(Bzip2Parallel, BlocksWithoutRoomForTheirOutputDecodeOnTheReadingThread) {
    // Runs of up to 255 bytes: a block of 100,000 bytes after the first
    // run-length stage holds several mebibytes.
    std::string runs;
    for (unsigned i = 0; runs.size() < (24u << 20); ++i)
        runs.append(200 + i % 56, static_cast<char>('a' + i % 7));
    const std::string text = sample(600000, 4);
    const Bytes bytes = compress(text, 1) + compress(runs, 1) + compress(text, 9);
    const std::string expected = text + runs + text;
    // No room for any block, for some, for all.
    for (const std::uint64_t memory :
         {std::uint64_t{1}, std::uint64_t{12} << 20, DECODING_MEMORY}) {
        for (const std::uint32_t threads : {2u, 8u}) {
            SCOPED_TRACE(std::to_string(memory) + " B, " + std::to_string(threads) + " threads");
            int serial_calls = 0;
            const Outcome got = parallel_outcome(bytes, threads, &serial_calls, memory);
            EXPECT_EQ(got.error, "");
            EXPECT_TRUE(got.data == expected) << got.data.size() << " bytes";
            EXPECT_EQ(serial_calls, 0);
        }
    }
}

TEST(Bzip2Parallel, DamageEndsAsTheSerialDecoderEnds) {
    const Bytes good = compress(sample(900000, 3), 1);
    const std::size_t mid = good.size() / 2;
    auto flipped = [&](std::size_t at) {
        Bytes b = good;
        b[at] ^= 0x10;
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"byte flipped mid-block", flipped(mid)},
        {"end marker's CRC changed", flipped(good.size() - 2)},
        {"cut mid-stream", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(mid))},
        {"cut in the end marker", Bytes(good.begin(), good.end() - 3)},
        {"trailing garbage", good + Bytes{'x', 'y', 'z'}},
        {"trailing zeros", good + Bytes(16, 0)},
        {"empty file", Bytes{}},
        {"header only", Bytes{'B', 'Z', 'h', '9'}},
        {"level 0", Bytes{'B', 'Z', 'h', '0', 0x17, 0x72, 0x45, 0x38, 0x50, 0x90, 0, 0, 0, 0}},
        {"not bzip2", Bytes(100, 'A')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome expected = serial_outcome(c.bytes);
        EXPECT_NE(expected.error, "");
        // Damage in a block decoded on a worker, or on the reading thread
        // (the bound has no room for any output).
        for (const std::uint64_t memory : {DECODING_MEMORY, std::uint64_t{1}}) {
            for (std::uint32_t threads : {2u, 8u}) {
                SCOPED_TRACE(memory);
                int serial_calls = 0;
                const Outcome got = parallel_outcome(c.bytes, threads, &serial_calls, memory);
                EXPECT_EQ(got.error, expected.error);
                // Before the error each delivers sound bytes only, though not
                // necessarily as many (a read that fails drops what it made).
                EXPECT_TRUE(test::one_prefix_of_other(got.data, expected.data))
                    << got.data.size() << " bytes against " << expected.data.size();
            }
        }
    }
}

}  // namespace
}  // namespace varlo

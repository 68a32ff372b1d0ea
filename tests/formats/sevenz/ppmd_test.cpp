// The PPMd decoder of the 7z reader on its own: streams 7zz makes (orders
// and model sizes from the smallest, which starts its model over again and
// again, to large ones) decode byte for byte; properties outside the
// format's bounds are refused; cut, damaged or mis-sized streams are
// `corrupted`, never more or fewer bytes than asked for.
#include "core/formats/sevenz/ppmd.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/container/container.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/random_data.h"
#include "tests/support/temp_dir.h"

namespace varlo::sevenz {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::TempDir;

// Text with a long vocabulary, so that higher orders have work to do.
std::string text_of(std::size_t n, unsigned seed) {
    std::string s;
    std::uint32_t x = seed * 2654435761u + 3;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += "wiersz " + std::to_string(x % 4099) + " zażółć gęślą jaźń " + std::to_string(x % 31) + "; ";
        if (x % 7 == 0) s += "\n";
    }
    s.resize(n);
    return s;
}

// The PPMd stream 7zz makes of `data` with `method` ("PPMd:o=2:mem=1m") and
// the coder's properties as stored (7zz makes the model smaller for a small
// input): a one-file archive with a plain header, whose one packed stream
// lies right after the signature header, up to where the header starts.
struct Coded {
    Bytes stream;
    PpmdProps props;
};

Coded stream_of_7zz(const fs::path& dir, const std::string& method, const std::string& data) {
    test::write_file(dir / "in.bin", data);
    fs::remove(dir / "x.7z");
    if (test::shell_in(dir, "7zz a -t7z -bd -mhc=off -ms=off -m0=" + method + " x.7z in.bin >/dev/null") != 0)
        return {};
    const std::string archive = test::read_file(dir / "x.7z");
    const auto header_at =
        static_cast<std::size_t>(32 + get_u64(reinterpret_cast<const std::uint8_t*>(archive.data()) + 12));
    // The coder record: id of 3 bytes with properties, 03 04 01, 5 bytes of them.
    const std::size_t coder = archive.find("\x23\x03\x04\x01\x05", header_at);
    if (coder == std::string::npos) return {};
    const Bytes props(archive.begin() + static_cast<std::ptrdiff_t>(coder + 5),
                      archive.begin() + static_cast<std::ptrdiff_t>(coder + 10));
    auto parsed = parse_ppmd_props(props);
    if (!parsed) return {};
    return {Bytes(archive.begin() + 32, archive.begin() + static_cast<std::ptrdiff_t>(header_at)), *parsed};
}

// Everything the reader gives, asked for in pieces of `piece` bytes, and
// the error it stopped at (empty when none).
std::pair<std::string, std::string> decode(const Bytes& stream, PpmdProps props, std::uint64_t size,
                                           std::size_t piece = 7777) {
    auto reader = make_ppmd_reader(std::make_unique<SpanReader>(stream), props, size);
    std::string out;
    std::vector<std::uint8_t> buf(piece);
    for (;;) {
        auto got = reader->read(buf);
        if (!got) {
            // A failed reader stays failed, with the same error.
            auto again = reader->read(buf);
            EXPECT_FALSE(again);
            if (!again) {
                EXPECT_EQ(again.error().message(), got.error().message());
            }
            return {out, got.error().message()};
        }
        if (*got == 0) return {out, ""};
        EXPECT_LE(*got, piece);
        out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

TEST(SevenZipPpmdTest, PropertiesOutsideTheFormatsBoundsAreRefused) {
    struct Case {
        Bytes props;
        bool ok;
        std::uint32_t order;
        std::uint32_t memory;
        const char* detail;
    };
    const Case cases[] = {
        {{6, 0, 0, 0, 1}, true, 6, 1u << 24, ""},
        {{2, 0x00, 0x08, 0, 0}, true, 2, 2048, ""},
        {{64, 0xDB, 0xFF, 0xFF, 0xFF}, true, 64, 0xFFFFFFDB, ""},
        {{1, 0, 0, 0, 1}, false, 0, 0, "parametry PPMd (rząd 1)"},
        {{65, 0, 0, 0, 1}, false, 0, 0, "parametry PPMd (rząd 65)"},
        {{0, 0, 0, 0, 1}, false, 0, 0, "parametry PPMd (rząd 0)"},
        {{6, 0xFF, 0x07, 0, 0}, false, 0, 0, "parametry PPMd (pamięć modelu 2047 B)"},
        {{6, 0xDC, 0xFF, 0xFF, 0xFF}, false, 0, 0, "parametry PPMd (pamięć modelu 4294967260 B)"},
        {{6, 0, 0, 0, 0}, false, 0, 0, "parametry PPMd (pamięć modelu 0 B)"},
        {{6, 0, 0, 1}, false, 0, 0, "parametry PPMd (4 B)"},
        {{6, 0, 0, 0, 1, 0}, false, 0, 0, "parametry PPMd (6 B)"},
        {{}, false, 0, 0, "parametry PPMd (0 B)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        auto got = parse_ppmd_props(c.props);
        ASSERT_EQ(static_cast<bool>(got), c.ok);
        if (c.ok) {
            EXPECT_EQ(got->order, c.order);
            EXPECT_EQ(got->memory, c.memory);
        } else {
            EXPECT_EQ(got.error().kind(), ErrorKind::unsupported);
            EXPECT_EQ(got.error().detail_text(), c.detail);
        }
    }
}

TEST(SevenZipPpmdTest, StreamsOf7zzDecodeByteExact) {
    TempDir t;
    const std::string text = text_of(600000, 1);
    const std::string noise = test::random_bytes(150000, 2);
    struct Case {
        const char* method;
        std::string data;
        std::uint32_t order;
    };
    const Case cases[] = {
        {"PPMd:o=2:mem=1m", text, 2},
        {"PPMd", text + noise, 6},
        // A model this small is full within a few kilobytes: it starts over
        // many times, after gluing its free blocks together.
        {"PPMd:o=16:mem=64k", text.substr(0, 300000), 16},
        {"PPMd:o=32:mem=3m", noise + text, 32},
        {"PPMd:o=4:mem=100k", noise.substr(0, 50000), 4},
        {"PPMd:o=8", "a", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        const Coded coded = stream_of_7zz(t.path(), c.method, c.data);
        ASSERT_FALSE(coded.stream.empty());
        EXPECT_EQ(coded.props.order, c.order);
        for (std::size_t piece : {std::size_t{7777}, std::size_t{1} << 20}) {
            const auto [out, error] = decode(coded.stream, coded.props, c.data.size(), piece);
            EXPECT_EQ(error, "");
            EXPECT_TRUE(out == c.data) << out.size() << " of " << c.data.size() << " bytes";
        }
    }
}

TEST(SevenZipPpmdTest, CutDamagedOrMissizedStreamsAreCorrupted) {
    TempDir t;
    const std::string text = text_of(200000, 3);
    const auto [stream, props] = stream_of_7zz(t.path(), "PPMd", text);
    ASSERT_GT(stream.size(), 1000u);
    ASSERT_EQ(decode(stream, props, text.size()).first, text);

    Bytes flipped = stream;
    flipped[flipped.size() / 2] ^= 0x10;
    Bytes first_not_zero = stream;
    first_not_zero[0] = 1;
    const Bytes half(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / 2));
    const Bytes less_one(stream.begin(), stream.end() - 1);
    struct Case {
        const char* name;
        Bytes stream;
        std::uint64_t size;
        const char* error;
    };
    const Case cases[] = {
        {"cut in half", half, text.size(), "PPMd: dane się urywają"},
        {"last byte missing", less_one, text.size(), "PPMd: dane się urywają"},
        {"no data", {}, text.size(), "PPMd: dane się urywają"},
        {"a byte changed", flipped, text.size(), "PPMd: "},
        {"first byte not zero", first_not_zero, text.size(), "PPMd: dane uszkodzone"},
        // (A size off by a byte or so may decode without a word: the folder's
        // CRC is what tells then.)
        {"more asked for than it holds", stream, text.size() + 50000, "PPMd: dane się urywają"},
        {"half the size asked for", stream, text.size() / 2, "PPMd: dane uszkodzone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [out, error] = decode(c.stream, props, c.size);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_LT(out.size(), c.size);
    }
    // Nothing to give: the stream is not even looked at.
    EXPECT_EQ(decode({}, props, 0), std::make_pair(std::string(), std::string()));
}

// Fails after handing out its first bytes.
class FailingReader final : public ByteReader {
public:
    explicit FailingReader(Bytes first) : first_(std::move(first)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (given_) return CoreError::io_condition("dysk zniknął");
        given_ = true;
        const std::size_t n = std::min(buf.size(), first_.size());
        std::copy_n(first_.begin(), n, buf.begin());
        return n;
    }

private:
    Bytes first_;
    bool given_ = false;
};

TEST(SevenZipPpmdTest, FailureOfTheInputIsPassedOnAsItIs) {
    TempDir t;
    const std::string text = text_of(200000, 4) + test::random_bytes(100000, 4);
    const auto [stream, props] = stream_of_7zz(t.path(), "PPMd", text);
    ASSERT_GT(stream.size(), 70000u);  // more than the decoder's first read takes
    auto reader = make_ppmd_reader(std::make_unique<FailingReader>(stream), props, text.size());
    std::vector<std::uint8_t> buf(text.size());
    auto got = reader->read(buf);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::io);
    EXPECT_NE(got.error().message().find("dysk zniknął"), std::string::npos) << got.error().message();
}

// Hands out its bytes and counts how many were taken.
class CountingReader final : public ByteReader {
public:
    explicit CountingReader(const Bytes& bytes, std::uint64_t& taken) : in_(bytes), taken_(taken) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        VARLO_TRY(std::size_t got, in_.read(buf));
        taken_ += got;
        return got;
    }

private:
    SpanReader in_;
    std::uint64_t& taken_;
};

// A read decodes what it is asked for and no more, so whoever reads in
// pieces (and checks for cancelling between them) waits one piece at most.
TEST(SevenZipPpmdTest, EachReadDecodesOnlyWhatItIsAskedFor) {
    TempDir t;
    const std::string text = text_of(100000, 5) + test::random_bytes(200000, 5);
    const auto [stream, props] = stream_of_7zz(t.path(), "PPMd", text);
    ASSERT_GT(stream.size(), 200000u);
    std::uint64_t taken = 0;
    auto reader = make_ppmd_reader(std::make_unique<CountingReader>(stream, taken), props, text.size());
    std::vector<std::uint8_t> buf(4096);
    auto got = reader->read(buf);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, buf.size());
    EXPECT_LE(taken, 64u * 1024);  // one buffer of input
    EXPECT_EQ(std::string(buf.begin(), buf.end()), text.substr(0, buf.size()));
}

}  // namespace
}  // namespace varlo::sevenz

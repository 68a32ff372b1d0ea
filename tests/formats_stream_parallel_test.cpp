// Decompressed streams on the block pipeline: the read-ahead hands on exactly
// what its source gives, failure included, and xz files are decoded block by
// block only where their index places every block, with the same bytes and
// the same kind of failure as one thread.
#include <algorithm>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/stream_parallel.h"
#include "core/formats/tarfam.h"
#include "core/volumes.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using namespace test::fixture_names;

// Gives `total` bytes (a counting pattern) in uneven reads, then the end or
// a failure.
class Source final : public ByteReader {
public:
    Source(std::size_t total, bool fails) : total_(total), fails_(fails) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (given_ == total_) {
            if (fails_) return CoreError::corrupted("zrodlo zepsute");
            return std::size_t{0};
        }
        const std::size_t n = std::min({buf.size(), total_ - given_, std::size_t{1 + given_ % 70001}});
        for (std::size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>((given_ + i) % 251);
        given_ += n;
        return n;
    }

private:
    std::size_t total_;
    bool fails_;
    std::size_t given_ = 0;
};

TEST(ReadAhead, GivesTheSourceBytesThenItsEndOrItsError) {
    constexpr std::size_t MiB = std::size_t{1} << 20;
    for (const std::size_t total : {std::size_t{0}, std::size_t{5}, MiB - 1, MiB, 3 * MiB + 7}) {
        for (const bool fails : {false, true}) {
            SCOPED_TRACE(testing::Message() << total << (fails ? " then failure" : ""));
            auto reader = read_ahead(std::make_unique<Source>(total, fails));
            std::vector<std::uint8_t> got;
            std::vector<std::uint8_t> buf(100000);
            Status end;
            while (true) {
                auto n = reader->read(buf);
                if (!n) {
                    end = std::move(n).error();
                    break;
                }
                if (*n == 0) break;
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
            ASSERT_EQ(got.size(), total);
            for (std::size_t i = 0; i < total; ++i)
                ASSERT_EQ(got[i], static_cast<std::uint8_t>(i % 251)) << i;
            EXPECT_EQ(!end, fails);
            if (fails) {
                EXPECT_EQ(end.error().kind(), ErrorKind::corrupted);
                EXPECT_EQ(end.error().message(), CoreError::corrupted("zrodlo zepsute").message());
            }
        }
    }
    // A reader dropped after its first read stops its thread and returns.
    auto reader = read_ahead(std::make_unique<Source>(20 * MiB, false));
    std::vector<std::uint8_t> buf(10);
    ASSERT_TRUE(reader->read(buf));
    reader.reset();
}

// Text that compresses but not to nothing: numbers in a scrambled order.
std::string numbers(std::uint64_t count, std::uint64_t factor, std::uint64_t modulus, char sep) {
    std::string out;
    for (std::uint64_t i = 0; i < count; ++i) out += std::to_string(i * factor % modulus) + sep;
    return out;
}

Result<std::string> decoded(ByteReader& stream) {
    std::vector<std::uint8_t> out;
    VARLO_CHECK(read_to_end(stream, out));
    return std::string(out.begin(), out.end());
}

Result<std::string> decoded(const fs::path& path, std::uint64_t threads) {
    VARLO_TRY(auto stream, open_tar_stream(path, ArchiveFormat::xz, threads));
    return decoded(*stream);
}

TEST(ParallelXz, DecodesEveryBlockTheIndexPlacesAsOneThreadDoes) {
    TempDir t;
    const std::string big = numbers(250000, 7919, 100003, ',');
    write_file(t / "a", "pierwszy\n");
    write_file(t / "b", big);
    const std::string a_b = "pierwszy\n" + big;
    struct Case {
        const char* command;
        std::string content;
    } cases[] = {
        // One block in one stream, as xz writes by default.
        {"xz -c b > f.xz", big},
        // Many blocks in one stream, as threaded xz and pixz write.
        {"xz -T8 --block-size=65536 -c b > f.xz", big},
        {"pixz -t < b > f.xz", big},
        // One single-block stream after another, as the tar writer cuts
        // its blocks, with an empty stream and padding between them.
        {"split -b 400000 b part && for p in part*; do xz -c $p >> f.xz; done", big},
        {"xz -c a > f.xz && printf '\\0\\0\\0\\0' >> f.xz && xz -c /dev/null >> f.xz && "
         "xz -T2 --block-size=100000 -c b >> f.xz && printf '\\0\\0\\0\\0\\0\\0\\0\\0' >> f.xz",
         a_b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(sh(t.path(), "rm -f f.xz part* && " + std::string(c.command)), 0);
        auto parallel = parallel_xz_reader(t / "f.xz", 4);
        ASSERT_TRUE(parallel) << parallel.error().message();
        ASSERT_TRUE(*parallel) << "the blocks were not found";
        auto whole = decoded(**parallel);
        ASSERT_TRUE(whole) << whole.error().message();
        EXPECT_EQ(*whole, c.content);
        for (std::uint64_t threads : {1, 8}) {
            auto through = decoded(t / "f.xz", threads);
            ASSERT_TRUE(through) << through.error().message();
            EXPECT_EQ(*through, c.content);
        }
    }
}

TEST(ParallelXz, DamageFailsAsOnOneThread) {
    TempDir t;
    const std::string big = numbers(200000, 104729, 99991, ';');
    write_file(t / "b", big);
    ASSERT_EQ(sh(t.path(), "xz -T4 --block-size=65536 -c b > f.xz && xz -c b >> f.xz"), 0);
    const std::string good = test::read_file(t / "f.xz");
    const auto flipped = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        bool located;  // the layout still holds: the damage shows when a block is decoded
    } cases[] = {
        {"cut", good.substr(0, good.size() - 9), false},
        {"three bytes of padding", good + std::string(3, '\0'), false},
        {"bytes after the last stream", good + "abcd", false},
        // The last stream's index ends 12 bytes before the file does.
        {"index of the last stream", flipped(good.size() - 14), false},
        // Well inside the first stream's blocks.
        {"block data", flipped(good.size() / 4), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.bytes, good);
        write_file(t / "bad.xz", c.bytes);
        auto parallel = parallel_xz_reader(t / "bad.xz", 4);
        ASSERT_TRUE(parallel) << parallel.error().message();
        EXPECT_EQ(static_cast<bool>(*parallel), c.located);
        for (std::uint64_t threads : {1, 4}) {
            auto got = decoded(t / "bad.xz", threads);
            ASSERT_FALSE(got) << threads;
            EXPECT_EQ(got.error().kind(), ErrorKind::corrupted) << got.error().message();
        }
    }
}

TEST(ParallelZstd, FramesDecodeAsOnOneThreadWhateverTheirSizesSay) {
    TempDir t;
    const std::string big = numbers(250000, 6151, 100019, '.');
    write_file(t / "a", "pierwszy\n");
    write_file(t / "b", big);
    const std::string a_b = "pierwszy\n" + big;
    // A skippable frame of four bytes.
    const std::string skip = "printf 'P*M\\030\\004\\0\\0\\0abcd' >> f.zst";
    struct Case {
        std::string command;
        std::string content;
    } cases[] = {
        // Frames that state their sizes, as the tar writer makes them, with
        // a skippable frame between them.
        {"split -b 300000 b part && for p in part*; do zstd -qc $p >> f.zst; done && " + skip +
             " && zstd -qc a >> f.zst",
         big + "pierwszy\n"},
        // A frame written from a pipe states no size: it and all after it
        // are decoded in order.
        {"zstd -qc a > f.zst && cat b | zstd -qc >> f.zst", a_b},
        {"cat a | zstd -qc > f.zst && zstd -qc b >> f.zst", a_b},
        {"zstd -qc --long=31 b > f.zst", big},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(sh(t.path(), "rm -f f.zst part* && " + c.command), 0);
        const std::string good = test::read_file(t / "f.zst");
        std::string flipped = good;
        flipped[good.size() / 3] = static_cast<char>(flipped[good.size() / 3] ^ 0x55);
        const std::pair<std::string, std::optional<std::string>> files[] = {
            {good, c.content},
            {good.substr(0, good.size() - 5), std::nullopt},
            {good + "abcdefgh", std::nullopt},
            {flipped, std::nullopt},
        };
        for (const auto& [bytes, content] : files) {
            write_file(t / "g.zst", bytes);
            for (std::uint64_t threads : {1, 4}) {
                SCOPED_TRACE(testing::Message() << bytes.size() << " bytes, threads " << threads);
                auto stream = open_tar_stream(t / "g.zst", ArchiveFormat::zst, threads);
                ASSERT_TRUE(stream) << stream.error().message();
                auto got = decoded(**stream);
                if (content) {
                    ASSERT_TRUE(got) << got.error().message();
                    EXPECT_EQ(*got, *content);
                } else {
                    ASSERT_FALSE(got);
                    EXPECT_EQ(got.error().kind(), ErrorKind::corrupted) << got.error().message();
                }
            }
        }
    }
}

}  // namespace
}  // namespace varlo

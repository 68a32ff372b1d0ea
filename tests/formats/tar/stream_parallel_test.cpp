// Decompressed streams on the block pipeline: the read-ahead hands on exactly
// what its source gives, failure included, xz files are decoded block by
// block only where their index places every block, and gzip members only
// where they verify and follow each other, with the same bytes and the same
// failure as one thread.
#include <zlib.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/container/volumes.h"
#include "core/engine/pipeline.h"
#include "core/formats/tar/read.h"
#include "core/formats/tar/stream_parallel.h"
#include "core/formats/tar/write.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/random_data.h"
#include "tests/support/read_outcome.h"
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
        // Blocks of a few kilobytes go to the workers many at a time, never
        // across the end of a stream.
        {"xz -T4 --block-size=4096 -c b > f.xz", big},
        {"xz -T2 --block-size=3000 -c a > f.xz && xz -T2 --block-size=5000 -c b >> f.xz && "
         "printf '\\0\\0\\0\\0' >> f.xz && xz -T2 --block-size=700 -c a >> f.xz",
         a_b + "pierwszy\n"},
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
        for (std::uint64_t threads : {1, 2, 3, 8}) {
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

// One block or frame of random data (stored as it is) with a byte changed
// in its middle, and one of compressible text with a byte changed in its
// compressed data: on any number of threads the stream hands on the bytes
// before the failure (zstd drops what it decoded in the call that failed,
// so a shorter run of them) and then the same error, and where the block's
// own check failed it says where the block starts.
TEST(ParallelXz, AFailedBlockGivesWhatOneThreadGives) {
    TempDir t;
    write_file(t / "r", test::random_bytes(400000, 3) + test::random_bytes(400000, 4));
    write_file(t / "n", numbers(100000, 7919, 100003, ','));
    const struct Case {
        const char* command;
        ArchiveFormat format;
        std::optional<std::uint64_t> check_start;  // the failed check's block
        bool later_header_damaged = false;         // the third block's header too
    } cases[] = {
        {"xz -c r > f", ArchiveFormat::xz, 0},
        {"xz -T2 --block-size=300000 -c r > f", ArchiveFormat::xz, 300000},
        // A header at odds with its record keeps the blocks from the
        // workers: decoded in order, the failed block is still told.
        {"xz -T2 --block-size=300000 -c r > f", ArchiveFormat::xz, 300000, true},
        // Small blocks decoded many to a job: the failed one is told alone.
        {"xz -T2 --block-size=4000 -c r > f", ArchiveFormat::xz, 448000},
        {"zstd -qc r > f", ArchiveFormat::zst, 0},
        {"cat r | zstd -qc > f", ArchiveFormat::zst, 0},
        {"split -b 300000 r part && for p in part*; do zstd -qc $p >> f; done", ArchiveFormat::zst,
         300000},
        {"xz -c n > f", ArchiveFormat::xz, std::nullopt},
        {"zstd -qc n > f", ArchiveFormat::zst, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(sh(t.path(), std::string("rm -f f part* && ") + c.command), 0);
        const std::string good = test::read_file(t / "f");
        const std::string r = test::read_file(t / "r");
        const auto damaged = [&](std::size_t at) {
            std::string bytes = good;
            bytes[at] = static_cast<char>(bytes[at] ^ 0xFF);
            write_file(t / "bad", bytes);
        };
        if (c.check_start) {
            const std::size_t at = good.find(r.substr(450000, 64));
            ASSERT_NE(at, std::string::npos);
            damaged(at + 7);
            if (c.later_header_damaged) {
                // The third block's place in the file, from the index.
                ASSERT_EQ(sh(t.path(),
                             "xz --robot -lvv f | awk -F'\t' '$1 == \"block\" && $3 == 3 "
                             "{ print $5 }' > third"),
                          0);
                const std::size_t third = std::stoul(test::read_file(t / "third"));
                ASSERT_GT(third, at + 7);
                std::string bytes = test::read_file(t / "bad");
                bytes[third + 1] = static_cast<char>(bytes[third + 1] ^ 0x40);
                write_file(t / "bad", bytes);
            }
        } else if (c.format == ArchiveFormat::zst) {
            // zstd's checksum is all that sees most changes to its data:
            // the second block's type made the reserved one, which its
            // decoder refuses.
            const std::size_t second = ZSTD_frameHeaderSize(good.data(), good.size());
            ASSERT_FALSE(ZSTD_isError(second));
            const auto h =
                static_cast<std::uint32_t>(static_cast<std::uint8_t>(good[second]) |
                                           static_cast<std::uint8_t>(good[second + 1]) << 8 |
                                           static_cast<std::uint8_t>(good[second + 2]) << 16);
            const std::size_t at = second + 3 + (((h >> 1) & 3) == 1 ? 1 : h >> 3);
            ASSERT_LT(at, good.size());
            std::string bytes = good;
            bytes[at] = static_cast<char>(bytes[at] | 0x06);
            write_file(t / "bad", bytes);
        } else {
            // The first byte past the middle whose change the decoder
            // itself meets, before the check.
            bool found = false;
            for (std::size_t at = good.size() / 2; !found && at < good.size() / 2 + 64; ++at) {
                damaged(at);
                FailedCheckStart failed;
                auto stream = open_tar_stream(t / "bad", c.format, 1, &failed);
                ASSERT_TRUE(stream) << stream.error().message();
                found = !test::drain(**stream).error.empty() && !failed;
            }
            ASSERT_TRUE(found);
        }
        std::optional<test::ReadOutcome> first;
        for (std::uint64_t threads : {1, 2, 8}) {
            SCOPED_TRACE(threads);
            FailedCheckStart failed;
            auto stream = open_tar_stream(t / "bad", c.format, threads, &failed);
            ASSERT_TRUE(stream) << stream.error().message();
            const test::ReadOutcome got = test::drain(**stream, 65536);
            EXPECT_FALSE(got.error.empty());
            EXPECT_EQ(failed, c.check_start);
            if (!first) first = got;
            EXPECT_EQ(got.error, first->error);
            const std::size_t common = std::min(got.data.size(), first->data.size());
            EXPECT_TRUE(got.data.compare(0, common, first->data, 0, common) == 0);
            if (c.format == ArchiveFormat::xz) {
                EXPECT_EQ(got.data.size(), first->data.size());
            }
        }
        if (c.check_start) {
            EXPECT_GT(first->data.size(), 450000u) << "the block's bytes came first";
        }
    }
}

// After a worker's job fails, the blocks are decoded in order from the
// job's first block, here in the middle of the first stream: from there
// every index, footer and stream header met is checked, the index against
// the stream's earlier blocks too (counted from their records). The file is
// replaced after its blocks were located and handed out, so that the
// workers meet damaged data and the in-order pass meets each case's file.
TEST(ParallelXz, DecodingResumedInsideAStreamChecksWhatFollows) {
    TempDir t;
    const std::string text = numbers(340000, 7919, 1000003, ',');
    ASSERT_GT(text.size(), 2300000u);
    write_file(t / "text", text);
    write_file(t / "a", "pierwszy\n");
    // Blocks of more than half a job each: the second one starts a job.
    ASSERT_EQ(sh(t.path(),
                 "xz -0 -T2 --block-size=2200000 -c text > first.xz && "
                 "xz -c a > second.xz && cat first.xz second.xz > f.xz && "
                 "xz --robot -lvv f.xz | awk -F'\t' '$1 == \"block\" && $2 == 1 "
                 "&& $3 == 2 { print $5 }' > second_block"),
              0);
    const std::string good = test::read_file(t / "f.xz");
    const std::size_t second_block = std::stoul(test::read_file(t / "second_block"));
    const std::size_t first_stream = test::read_file(t / "first.xz").size();
    ASSERT_LT(second_block + 100, first_stream);
    const auto flipped = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x55);
        return bytes;
    };
    const struct Case {
        const char* name;
        std::string then;  // the file the in-order pass reads
        std::string data;
        std::optional<std::string> error;
    } cases[] = {
        {"whole", good, text + "pierwszy\n", std::nullopt},
        // The index's own CRC-32 ends where the footer begins.
        {"first stream's index", flipped(first_stream - 13), text,
         "xz: indeks strumienia jest uszkodzony"},
        {"first stream's footer", flipped(first_stream - 3), text,
         "xz: stopka strumienia jest uszkodzona"},
        {"second stream's header", flipped(first_stream + 7), text,
         "xz: nagłówek strumienia jest uszkodzony"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(t / "bad.xz", flipped(second_block + 100));
        write_file(t / "then.xz", c.then);
        auto reader = parallel_xz_reader(t / "bad.xz", 4);
        ASSERT_TRUE(reader) << reader.error().message();
        ASSERT_TRUE(*reader) << "the blocks were not found";
        fs::rename(t / "then.xz", t / "bad.xz");
        const test::ReadOutcome got = test::drain(**reader, 65536);
        EXPECT_TRUE(got.data == c.data) << got.data.size() << " bytes of " << c.data.size();
        EXPECT_EQ(got.error, c.error ? CoreError::corrupted(*c.error).message() : "");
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

// Three pieces in streams or frames of their own, the middle one without a
// check its decoder verifies: the watch of the decoded stream knows exactly
// which bytes no check covers, however the file is decoded (planned from
// the xz index or from the first byte, frames that state their sizes or
// not, on one thread or on four).
TEST(StreamChecks, TheWatchKnowsWhichBytesNoCheckCovers) {
    TempDir t;
    const std::uint64_t n = 200000;
    for (const char* name : {"p1", "p2", "p3"})
        write_file(t / name, numbers(n, 7919, 1000003, '\n').substr(0, n));
    struct Case {
        const char* command;
        ArchiveFormat format;
    } cases[] = {
        {"xz -C crc64 -c p1 > f && xz -C none -c p2 >> f && xz -C sha256 -c p3 >> f",
         ArchiveFormat::xz},
        // Padding beyond what a plan takes: decoded from the first byte.
        {"xz -C crc32 -c p1 > f && xz -C none -c p2 >> f && xz -c p3 >> f && "
         "head -c 70000 /dev/zero >> f",
         ArchiveFormat::xz},
        {"zstd -qc p1 > f && zstd -q --no-check -c p2 >> f && zstd -qc p3 >> f",
         ArchiveFormat::zst},
        {"cat p1 | zstd -q > f && cat p2 | zstd -q --no-check >> f && cat p3 | zstd -q >> f",
         ArchiveFormat::zst},
        {"zstd -qc p1 > f && cat p2 | zstd -q --no-check >> f && zstd -qc p3 >> f",
         ArchiveFormat::zst},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(sh(t.path(), std::string("rm -f f && ") + c.command), 0);
        for (std::uint64_t threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << c.command << ", threads " << threads);
            StreamWatch watch;
            auto stream = open_tar_stream(t / "f", c.format, threads, nullptr, &watch);
            ASSERT_TRUE(stream) << stream.error().message();
            auto got = decoded(**stream);
            ASSERT_TRUE(got) << got.error().message();
            ASSERT_EQ(got->size(), 3 * n);
            EXPECT_TRUE(watch.covered(0, n));
            EXPECT_FALSE(watch.covered(n - 1, n + 1));
            EXPECT_FALSE(watch.covered(n + n / 2, n + n / 2 + 1));
            EXPECT_FALSE(watch.covered(2 * n - 1, 2 * n + 1));
            EXPECT_FALSE(watch.covered(0, 3 * n));
            EXPECT_TRUE(watch.covered(2 * n, 3 * n));
        }
    }
}

// One gzip member per piece, as the tar writer compresses its blocks.
std::vector<std::string> writer_members(const std::vector<std::string>& pieces, Level level) {
    CancelFlag cancel{false};
    std::vector<std::string> members;
    auto made = run_pipeline(
        PipelinePlan{2, 1 << 20}, cancel,
        [&](BlockSender& s) -> Status {
            for (const std::string& p : pieces) VARLO_CHECK(s.send_block(BlockBuffer(std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()))));
            return {};
        },
        compress_worker(ArchiveFormat::tar_gz, level),
        [&](std::uint64_t, BlockOutput& o) -> Status {
            members.emplace_back(o.bytes.begin(), o.bytes.end());
            return {};
        });
    EXPECT_TRUE(made) << made.error().message();
    return members;
}

// A member as zlib writes it: no time, system byte 3, so not the writer's header.
std::string zlib_member(const std::string& data) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

using Outcome = test::ReadOutcome;

Outcome gzip_outcome(const fs::path& path, std::uint64_t threads) {
    auto stream = open_tar_stream(path, ArchiveFormat::gz, threads);
    if (!stream) return Outcome{"", stream.error().message()};
    // Odd read sizes cross member ends in every way.
    return test::drain(**stream, 77777);
}

TEST(ParallelGzip, MembersVerifiedOnWorkersGiveWhatOneThreadGives) {
    TempDir t;
    const std::string header("\x1F\x8B\x08\0\0\0\0\0\0\xFF", 10);
    const std::string text = numbers(120000, 7919, 100003, ',');
    const std::string text2 = numbers(90000, 104729, 99991, ';');
    // Random bytes are stored as they are: what is planted in them shows
    // in the member's compressed data.
    std::string planted_header = test::random_bytes(300000, 1);
    planted_header.replace(150000, header.size(), header);
    const std::string inner = writer_members({text2.substr(0, 5000)}, Level::fast)[0];
    std::string planted_member = test::random_bytes(300000, 2);
    planted_member.replace(100000, inner.size(), inner);
    planted_member.replace(100000 + inner.size(), header.size(), header);
    const std::vector<std::string> ours = writer_members({text, "", text2, planted_header,
                                                          text2.substr(7), planted_member, text},
                                                         Level::fast);
    ASSERT_EQ(ours.size(), 7u);
    ASSERT_NE(ours[3].find(header, 10), std::string::npos) << "the planted header is not in the data";
    ASSERT_NE(ours[5].find(inner), std::string::npos) << "the planted member is not in the data";
    const std::string normal = writer_members({text2}, Level::normal)[0];

    struct Case {
        const char* name;
        std::string bytes;
        std::string content;
        GzipSplitCounts counts;
    } cases[] = {
        {"members of the tar writer", ours[0] + ours[1] + ours[2] + normal + ours[4],
         text + text2 + text2 + text2.substr(7), {5, 0}},
        {"a header planted in a member's data", ours[0] + ours[3] + ours[2] + ours[4],
         text + planted_header + text2 + text2.substr(7), {3, 1}},
        {"a whole member and a header planted in a member's data", ours[5] + ours[6] + ours[2],
         planted_member + text + text2, {2, 1}},
        {"the planted member last", ours[0] + ours[5], text + planted_member, {1, 1}},
        {"a member of another writer between", ours[0] + zlib_member(text2) + ours[2] + ours[4],
         text + text2 + text2 + text2.substr(7), {3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(t / "f.gz", c.bytes);
        EXPECT_EQ(gzip_outcome(t / "f.gz", 1), (Outcome{c.content, ""}));
        EXPECT_EQ(gzip_outcome(t / "f.gz", 8), (Outcome{c.content, ""}));
        GzipSplitCounts counts;
        auto reader = parallel_gzip_reader([&] { return VolumeReader::open(t / "f.gz"); }, 4, &counts);
        ASSERT_TRUE(reader) << reader.error().message();
        ASSERT_TRUE(*reader);
        EXPECT_EQ(test::drain(**reader, 77777), (Outcome{c.content, ""}));
        EXPECT_EQ(counts.members_on_workers, c.counts.members_on_workers);
        EXPECT_EQ(counts.members_in_order, c.counts.members_in_order);
    }

    // Damage anywhere: the same bytes before the same error as one thread.
    const std::string good = ours[0] + ours[3] + ours[2] + ours[4];
    const std::size_t second = ours[0].size();
    const std::size_t third = second + ours[3].size();
    const auto flipped = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
        return bytes;
    };
    std::string huge_length = good;
    huge_length[third + ours[2].size() - 1] = '\x7F';  // the third member's length, now above 2 GiB
    const std::pair<const char*, std::string> damaged[] = {
        {"data of the first member", flipped(second / 2)},
        {"CRC of the second member", flipped(third - 6)},
        {"length of the third member", huge_length},
        {"header of the third member", flipped(third + 3)},
        {"cut in the third member", good.substr(0, third + 1000)},
        {"cut after a header", good.substr(0, third + 10)},
        {"trailing garbage", good + "abc"},
        {"trailing zeros", good + std::string(16, '\0')},
        {"a header at the end", good + header},
    };
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        write_file(t / "f.gz", bytes);
        const Outcome one = gzip_outcome(t / "f.gz", 1);
        EXPECT_NE(one.error, "");
        const Outcome eight = gzip_outcome(t / "f.gz", 8);
        EXPECT_EQ(eight.error, one.error);
        // A read that fails drops what it made: before the error, one may
        // have delivered more of the same bytes than the other.
        const std::size_t n = std::min(one.data.size(), eight.data.size());
        EXPECT_EQ(eight.data.substr(0, n), one.data.substr(0, n));
    }

    // A file that does not start with the writer's header is left to the
    // one-threaded decoder.
    write_file(t / "f.gz", zlib_member(text) + ours[0]);
    auto other = parallel_gzip_reader([&] { return VolumeReader::open(t / "f.gz"); }, 4);
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_FALSE(*other);
    EXPECT_EQ(gzip_outcome(t / "f.gz", 8), (Outcome{text + text, ""}));
}

}  // namespace
}  // namespace varlo

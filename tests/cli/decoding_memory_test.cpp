// Decompression bombs of every codec that decodes on several threads, read
// by varlo-cli as it ships (the release build: a program built with
// sanitizers reserves terabytes of address space, so a limit on it means
// nothing). Whatever the blocks claim to decode to, the blocks in flight
// stay within the run's bound: with the bomb limits lifted, more workers
// than the machine has and an address space of 1 GiB, each bomb is read
// whole in a few hundred megabytes; what the system refuses ends the run
// with a clean limit error, never by an abort.
#include <lzma.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/cli/run_cli.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// varlo-cli without sanitizers, when the release build exists.
std::optional<std::string> plain_cli() {
    std::error_code ec;
    if (!fs::is_regular_file(VARLO_PLAIN_CLI, ec)) return std::nullopt;
    return std::string(VARLO_PLAIN_CLI);
}

// The header of a ustar member `name` of `size` bytes.
std::string ustar_header(const std::string& name, std::uint64_t size) {
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    const auto field = [&h](std::size_t at, std::size_t width, std::uint64_t value) {
        const std::string digits = fmt::format("{:0{}o}", value, width - 1);
        h.replace(at, digits.size(), digits);
    };
    field(100, 8, 0644);
    field(108, 8, 0);
    field(116, 8, 0);
    if (size >= (std::uint64_t{1} << 33)) {
        // Beyond eleven octal digits: base-256, as GNU tar writes it.
        h[124] = static_cast<char>(0x80);
        for (std::size_t i = 0; i < 8; ++i)
            h[135 - i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    } else {
        field(124, 12, size);
    }
    field(136, 12, 0);
    h[156] = '0';
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (const char c : h) sum += static_cast<unsigned char>(c);
    h.replace(148, 7, fmt::format("{:06o}", sum) + '\0');
    return h;
}

// One xz stream of `count` blocks of `size` zeros each, every block
// stating its sizes in its header (as xz writes them on several threads),
// the same block repeated: made from one block, whatever the count.
std::string xz_stream_of_zero_blocks(std::uint64_t size, std::uint64_t count) {
    lzma_options_lzma options{};
    if (lzma_lzma_preset(&options, 0)) ADD_FAILURE() << "preset";
    std::array<lzma_filter, 2> filters{
        {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}}};
    lzma_block block{};
    block.check = LZMA_CHECK_CRC32;
    block.filters = filters.data();
    const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(size));
    std::string encoded(lzma_block_buffer_bound(zeros.size()), '\0');
    std::size_t at = 0;
    EXPECT_EQ(lzma_block_buffer_encode(&block, nullptr, zeros.data(), zeros.size(),
                                       reinterpret_cast<std::uint8_t*>(encoded.data()), &at,
                                       encoded.size()),
              LZMA_OK);
    encoded.resize(at);
    lzma_index* index = lzma_index_init(nullptr);
    for (std::uint64_t i = 0; i < count; ++i)
        EXPECT_EQ(lzma_index_append(index, nullptr, lzma_block_unpadded_size(&block),
                                    block.uncompressed_size),
                  LZMA_OK);
    lzma_stream_flags flags{};
    flags.check = LZMA_CHECK_CRC32;
    flags.backward_size = lzma_index_size(index);
    std::string head(LZMA_STREAM_HEADER_SIZE, '\0');
    std::string foot(LZMA_STREAM_HEADER_SIZE, '\0');
    std::string index_bytes(static_cast<std::size_t>(lzma_index_size(index)), '\0');
    std::size_t index_at = 0;
    EXPECT_EQ(lzma_stream_header_encode(&flags, reinterpret_cast<std::uint8_t*>(head.data())),
              LZMA_OK);
    EXPECT_EQ(lzma_index_buffer_encode(index, reinterpret_cast<std::uint8_t*>(index_bytes.data()),
                                       &index_at, index_bytes.size()),
              LZMA_OK);
    EXPECT_EQ(lzma_stream_footer_encode(&flags, reinterpret_cast<std::uint8_t*>(foot.data())),
              LZMA_OK);
    lzma_index_end(index, nullptr);
    std::string stream = head;
    for (std::uint64_t i = 0; i < count; ++i) stream += encoded;
    return stream + index_bytes + foot;
}

// One bomb: a tar of one file of 768 MiB of zeros compressed by a peer
// tool, each piece (the header, 64 MiB of zeros, the end) a member, stream
// or frame of its own, the zeros one piece repeated. `compress` turns the
// file named by $1 into its compressed form on standard output.
struct Bomb {
    const char* name;
    const char* compress;
};

constexpr std::uint64_t ZEROS = 768 * MiB;
constexpr std::uint64_t PIECE = 64 * MiB;

std::string make_bomb(const fs::path& dir, const Bomb& bomb) {
    const std::string c = std::string("c() { ") + bomb.compress + "; }; ";
    const std::string line = c + fmt::format(
                                     "c header > {0}.h && c zeros > {0}.z && c end > {0}.e && "
                                     "{{ cat {0}.h; for i in $(seq {1}); do cat {0}.z; done; cat "
                                     "{0}.e; }} > {0} && rm {0}.h {0}.z {0}.e",
                                     bomb.name, ZEROS / PIECE);
    EXPECT_EQ(test::shell_in(dir, line), 0) << bomb.name;
    return (dir / bomb.name).native();
}

TEST(DecodingMemoryTest, BombsOfEveryCodecStayWithinTheirBoundOnAnyThreadCount) {
    const std::optional<std::string> cli = plain_cli();
    if (!cli)
        GTEST_SKIP() << "no build without sanitizers at " << VARLO_PLAIN_CLI
                     << " (cmake --build --preset release --target varlo-cli)";
    test::TempDir t;
    test::write_file(t / "header", ustar_header("zero.bin", ZEROS));
    test::write_file(t / "end", std::string(1024, '\0'));
    ASSERT_EQ(test::shell_in(t.path(), fmt::format("head -c {} /dev/zero > zeros", PIECE)), 0);
    const Bomb bombs[] = {
        // BZip2 blocks of 45 MB of output each.
        {"bomb.tar.bz2", "bzip2 -9 -c \"$1\""},
        // xz blocks of 64 MiB, each its own stream, found from the index.
        {"bomb.tar.xz", "xz -T1 -1 --block-size=64MiB -c \"$1\""},
        // zstd frames that state their 64 MiB of content.
        {"bomb.tar.zst", "zstd -q -3 -c \"$1\""},
        // gzip members with the tar writer's header, 64 MiB each.
        {"bomb.tar.gz",
         "gzip -9 -n -c \"$1\" > \"$1.gz\" && printf '\\377' | "
         "dd of=\"$1.gz\" bs=1 seek=9 conv=notrunc 2>/dev/null && cat \"$1.gz\" && rm \"$1.gz\""},
    };
    std::vector<std::string> archives;
    for (const Bomb& b : bombs) archives.push_back(make_bomb(t.path(), b));
    // xz blocks larger than a worker takes whole (128 MiB) in one stream:
    // liblzma's own threads decode them.
    test::write_file(t / "blocks.xz", xz_stream_of_zero_blocks(2 * PIECE, ZEROS / (2 * PIECE)));
    ASSERT_EQ(
        test::shell_in(t.path(), "{ xz -c header; cat blocks.xz; xz -c end; } > blocks.tar.xz"), 0);
    archives.push_back((t / "blocks.tar.xz").native());
    // One zstd frame with a window of 2 GiB (zstd --long=31 from a pipe,
    // which knows no content size): the window is what the stream needs,
    // so only the address-space limit holds it, and its decoder meets the
    // refusal as a limit error.
    test::write_file(t / "small", ustar_header("small.bin", MiB));
    ASSERT_EQ(test::shell_in(t.path(), fmt::format("{{ cat small; head -c {} zeros; cat end; }} | "
                                                   "zstd -q -1 --long=31 > window.tar.zst",
                                                   MiB)),
              0);
    const std::string window = (t / "window.tar.zst").native();
    archives.push_back(window);

    // The runs are independent: side by side they take the time of one.
    std::vector<test::CliRun> runs(archives.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < archives.size(); ++i)
        threads.emplace_back([&, i] {
            test::CliRunOptions options;
            options.program = *cli;
            options.address_space = GiB;
            options.measure_peak = true;
            runs[i] = test::run_cli({"verify", archives[i], "--threads", "16", "--no-bomb-check"},
                                    options);
        });
    for (std::thread& th : threads) th.join();
    for (std::size_t i = 0; i < archives.size(); ++i) {
        const test::CliRun& r = runs[i];
        SCOPED_TRACE(fs::path(archives[i]).filename().native());
        if (archives[i] == window) {
            EXPECT_EQ(r.exit_code, 7) << r.err;
            EXPECT_TRUE(r.err.ends_with(
                "\nBlad: Przerwano ze względów bezpieczeństwa: zstd: brak pamięci\n"))
                << r.err;
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("Integralnosc potwierdzona dla 1 pliku.\n"), std::string::npos)
            << r.out;
        EXPECT_LT(r.peak_rss_kib, static_cast<long>(512 * 1024));
    }
}

// A run of the plain varlo-cli with its own peak memory.
test::CliRun measured_run(const std::string& cli, const std::vector<std::string>& args) {
    test::CliRunOptions options;
    options.program = cli;
    options.measure_peak = true;
    return test::run_cli(args, options);
}

// The bomb a measurement met: one tar entry of 8 GiB of zeros that xz
// writes in 129 blocks of 64 MiB (1.2 MB in all), its index declaring all of
// it. Whatever the thread count (one, the processors of a large machine, far
// beyond them), what the index declares past the limits has it decoded in
// order, no block taking memory for what it decodes to, and the entry's
// header, in its first block, is refused: the ratio limit's error, a few
// megabytes.
TEST(DecodingMemoryTest, AnXzBombOfManyBlocksIsRefusedAtItsHeaderInLittleMemory) {
    const std::optional<std::string> cli = plain_cli();
    if (!cli)
        GTEST_SKIP() << "no build without sanitizers at " << VARLO_PLAIN_CLI
                     << " (cmake --build --preset release --target varlo-cli)";
    test::TempDir t;
    constexpr std::uint64_t SIZE = 8 * GiB;
    constexpr long MAX_KIB = 300 * 1024;
    test::write_file(t / "header", ustar_header("zero.bin", SIZE));
    ASSERT_EQ(test::shell_in(t.path(), fmt::format("{{ cat header; head -c {} /dev/zero; head -c "
                                                   "1024 /dev/zero; }} | xz -T2 -1 "
                                                   "--block-size=64MiB > bomb.tar.xz",
                                                   SIZE)),
              0);
    const std::string archive = (t / "bomb.tar.xz").native();
    for (const char* threads : {"1", "8", "48"}) {
        SCOPED_TRACE(threads);
        const test::CliRun r = measured_run(*cli, {"verify", archive, "--threads", threads});
        EXPECT_EQ(r.exit_code, 7) << r.err;
        EXPECT_NE(r.err.find("stopien kompresji ponad 1000:1"), std::string::npos) << r.err;
        EXPECT_LT(r.peak_rss_kib, MAX_KIB);
    }
    // Unpacked, it writes nothing; listed, it shows no row.
    const test::CliRun unpack =
        measured_run(*cli, {"unpack", archive, "-d", (t / "out").native(), "--threads", "48"});
    EXPECT_EQ(unpack.exit_code, 7) << unpack.err;
    EXPECT_FALSE(fs::exists(t / "out" / "zero.bin"));
    EXPECT_LT(unpack.peak_rss_kib, MAX_KIB);
    const test::CliRun list = measured_run(*cli, {"list", archive});
    EXPECT_EQ(list.exit_code, 7) << list.err;
    EXPECT_EQ(list.out, "");
    EXPECT_LT(list.peak_rss_kib, MAX_KIB);
}

}  // namespace
}  // namespace varlo

// The tar-family writer: one worker's member per format and level (the
// per-core rate), and whole archives of a 256 MiB text file with 8 workers
// (and 1 for the fast codecs): what the pipeline makes of it. bench/compare
// sets these beside the parallel peers once `pack --format` writes the family.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/bench_data.h"
#include "core/formats/tar/write.h"
#include "core/platform/files.h"

namespace varlo {
namespace {

using bench::Bytes;

const Bytes& text_of(std::size_t size) {
    static const Bytes large = bench::text_bytes(LARGE_BLOCK_SIZE);
    return size == LARGE_BLOCK_SIZE ? large : bench::text_block();
}

void BM_TarMember(benchmark::State& state) {
    const auto format = static_cast<ArchiveFormat>(state.range(0));
    const auto level = static_cast<Level>(state.range(1));
    const Bytes& block = text_of(tar_block_size(format));
    auto worker = compress_worker(format, level)();
    if (!worker) {
        state.SkipWithError("worker");
        return;
    }
    std::size_t out = 0;
    for (auto _ : state) {
        BlockJob job;
        job.data = BlockBuffer(std::span<const std::uint8_t>(block));
        auto member = (*worker)(job);
        if (!member) {
            state.SkipWithError("member");
            return;
        }
        out = member->bytes.size();
        benchmark::DoNotOptimize(member->bytes.data());
    }
    state.counters["ratio"] = static_cast<double>(block.size()) / static_cast<double>(out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

void member_args(benchmark::internal::Benchmark* b) {
    for (int f = 4; f <= 7; ++f)
        for (int l = 1; l <= 3; ++l) b->Args({f, l});
}
BENCHMARK(BM_TarMember)->Apply(member_args)->Unit(benchmark::kMillisecond);

// A 256 MiB text file in a folder of its own, made once.
const std::filesystem::path& corpus_file() {
    static const std::filesystem::path path = [] {
        const auto dir = std::filesystem::temp_directory_path() / "varlo-tar-bench";
        std::filesystem::create_directories(dir);
        const auto p = dir / "tekst.txt";
        if (!std::filesystem::exists(p) || std::filesystem::file_size(p) != (256u << 20)) {
            const Bytes chunk = bench::text_bytes(16u << 20);
            std::ofstream f(p, std::ios::binary | std::ios::trunc);
            for (int i = 0; i < 16; ++i)
                f.write(reinterpret_cast<const char*>(chunk.data()),
                        static_cast<std::streamsize>(chunk.size()));
        }
        return p;
    }();
    return path;
}

void BM_TarArchive(benchmark::State& state) {
    const auto format = static_cast<ArchiveFormat>(state.range(0));
    const auto level = static_cast<Level>(state.range(1));
    const auto threads = static_cast<std::uint64_t>(state.range(2));
    InputItem item;
    item.source = corpus_file();
    item.name = "tekst.txt";
    item.size = std::filesystem::file_size(item.source);
    const std::vector<InputItem> items{item};
    const OpenInputFn open = [](const InputItem& i) {
        return platform::open_read_sequential(i.source);
    };
    const ProgressFn progress;
    CancelFlag cancel{false};
    std::uint64_t out = 0;
    for (auto _ : state) {
        out = 0;
        const TarJob job{items, format, level, threads, item.size, open, progress, cancel};
        auto written = write_tar_family(job, [&](std::span<const std::uint8_t> b) -> Status {
            out += b.size();
            return {};
        });
        if (!written) {
            state.SkipWithError("write");
            return;
        }
    }
    state.counters["ratio"] = static_cast<double>(item.size) / static_cast<double>(out);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * item.size));
}

void archive_args(benchmark::internal::Benchmark* b) {
    // Eight workers for every format; one only where a block takes little
    // time (a single xz or bzip2 worker needs minutes for the file).
    for (int f = 3; f <= 7; ++f) b->Args({f, 2, 8});
    for (int f : {3, 4, 7}) b->Args({f, 2, 1});
    for (int f : {4, 5, 6, 7}) b->Args({f, 1, 8});
}
BENCHMARK(BM_TarArchive)->Apply(archive_args)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varlo

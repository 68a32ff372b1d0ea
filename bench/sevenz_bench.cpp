// The 7z layer alone: packing 32 MiB of text-like data (four files) at a
// level and thread count, and reading such an archive back, in memory.
// bench/compare puts the whole program beside 7zz; this shows the layer's share.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/formats/sevenz/container.h"

namespace varlo::sevenz {
namespace {

// Builds four pseudo-random text files once, packs them through the 7z writer into memory, and
// reads the result back through the reader. The corpus feeds inputs(), which pack() hands to the
// writer; both benchmarks go through pack(), the reading one only to prepare its archive. A
// failure while packing or reading aborts the program, so no figure comes from a broken run.
const std::vector<std::vector<std::uint8_t>>& corpus() {
    static const std::vector<std::vector<std::uint8_t>> files = [] {
        std::vector<std::vector<std::uint8_t>> out;
        // x runs on from file to file, so the four files differ, yet each run of the program makes
        // the same ones.
        std::uint32_t x = 1;
        for (int f = 0; f < 4; ++f) {
            std::vector<std::uint8_t> data;
            while (data.size() < (8u << 20)) {
                // Unsigned arithmetic wraps modulo 2^32. The first step gives 1103527590, whose
                // upper half 16838 mod 5000 makes the word "wyraz1838 ".
                x = x * 1103515245u + 12345u;
                const std::string w = "wyraz" + std::to_string((x >> 16) % 5000) +
                                      ((x >> 8) % 7 == 0 ? ".\n" : " ");
                data.insert(data.end(), w.begin(), w.end());
            }
            out.push_back(std::move(data));
        }
        return out;
    }();
    return files;
}

std::vector<PackInput> inputs() {
    std::vector<PackInput> in;
    for (std::size_t i = 0; i < corpus().size(); ++i) {
        PackInput p;
        p.entry.name = "plik" + std::to_string(i) + ".txt";
        p.size = corpus()[i].size();
        // Captures only the index and looks the file up when called, so it stays valid after
        // inputs() returns.
        p.open = [i]() -> Result<std::unique_ptr<ByteReader>> {
            return std::unique_ptr<ByteReader>(
                std::make_unique<VolumeReader>(VolumeReader::from_memory(corpus()[i])));
        };
        in.push_back(std::move(p));
    }
    return in;
}

std::vector<std::uint8_t> pack(std::uint32_t preset, std::uint64_t threads, bool password) {
    const SecretBuffer pw = SecretBuffer::from_slice(std::string_view("haslo"));
    MemoryOutput out;
    WriteOptions o;
    o.preset = preset;
    // Points at the local pw, which therefore has to be declared before the writer and outlive it.
    o.password = password ? &pw : nullptr;
    auto w = Writer::create(out, o);
    CancelFlag cancel{false};
    // The order matters: finish() runs only after all files were packed without error.
    if (!w || !pack_files(*w, inputs(), threads, cancel, {}) || !w->finish()) std::abort();
    // A member of a local is not moved on return by itself; without std::move the archive would be
    // copied.
    return std::move(out.bytes);
}

void BM_SevenZipPack(benchmark::State& state) {
    const auto preset = static_cast<std::uint32_t>(state.range(0));
    const auto threads = static_cast<std::uint64_t>(state.range(1));
    std::size_t size = 0;
    for (auto _ : state) size = pack(preset, threads, state.range(2) != 0).size();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32 * (1 << 20));
    // Output over input, so lower is better, the reverse of the ratio in BM_RawZstd.
    state.counters["ratio"] = static_cast<double>(size) / (32.0 * (1 << 20));
}
// Rows differ in one setting where possible: the first two show the gain from threads, the last
// two the cost of encryption.
BENCHMARK(BM_SevenZipPack)
    ->ArgNames({"preset", "threads", "aes"})
    ->Args({1, 1, 0})
    ->Args({1, 8, 0})
    ->Args({6, 8, 0})
    ->Args({6, 8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_SevenZipRead(benchmark::State& state) {
    const bool password = state.range(0) != 0;
    // Packed once before the loop, so its cost stays out of the reading figure.
    const auto archive = pack(6, 8, password);
    const SecretBuffer pw = SecretBuffer::from_slice(std::string_view("haslo"));
    std::vector<std::uint8_t> buf(1 << 20);
    for (auto _ : state) {
        // Opened anew in each iteration, so the time includes opening the archive as well as
        // decoding it.
        auto r = Reader::open(VolumeReader::from_memory(archive), password ? &pw : nullptr);
        if (!r) std::abort();
        // Each entry is read until a read returns 0 bytes, its end; buf is overwritten each time,
        // as only the decoding matters.
        Status st = r->walk([&](std::size_t, const Entry&, ByteReader& d) {
            for (;;) {
                auto got = d.read(buf);
                if (!got) std::abort();
                if (*got == 0) return true;
            }
        });
        if (!st) std::abort();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 32 * (1 << 20));
}
BENCHMARK(BM_SevenZipRead)->ArgName("aes")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace varlo::sevenz

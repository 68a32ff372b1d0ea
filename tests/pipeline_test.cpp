#include "core/engine/pipeline.h"
#include "core/platform/system.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/memory.h"

namespace varlo {
namespace {

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

BlockBuffer block_bytes(std::uint64_t index) {
    // Lengths and contents vary with the index, so a misplaced block shows.
    BlockBuffer b(1 + (index * 37) % 300);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(index * 7 + i);
    return b;
}

// Output that depends only on the job: the bytes reversed, then the index.
BlockOutput transform(const BlockJob& job) {
    BlockOutput out;
    out.bytes.assign(std::make_reverse_iterator(job.data.end()),
                     std::make_reverse_iterator(job.data.begin()));
    out.bytes.push_back(static_cast<std::uint8_t>(job.index));
    out.raw_len = job.data.size();
    return out;
}

BlockWorkerFactory simple_workers(std::function<Result<BlockOutput>(BlockJob&)> work) {
    return [work]() -> Result<BlockWorker> { return BlockWorker(work); };
}

// Records what the calling thread consumed.
struct Written {
    std::vector<std::uint64_t> indices;
    std::vector<std::uint8_t> bytes;
    InOrderAction action() {
        return [this](std::uint64_t index, BlockOutput& out) -> Status {
            indices.push_back(index);
            bytes.insert(bytes.end(), out.bytes.begin(), out.bytes.end());
            return {};
        };
    }
};

std::string fmt_trace(std::uint64_t bound, std::uint64_t threads) {
    return "bound " + std::to_string(bound) + ", threads " + std::to_string(threads);
}

std::vector<std::uint64_t> range(std::uint64_t n) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t i = 0; i < n; ++i) v.push_back(i);
    return v;
}

void wait_for(const std::atomic<bool>& flag) {
    while (!flag.load()) flag.wait(false);
}

void raise(std::atomic<bool>& flag) {
    flag.store(true);
    flag.notify_all();
}

Status send_blocks(BlockSender& s, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) VARLO_CHECK(s.send_block(block_bytes(s.next_index())));
    return {};
}

TEST(PipelineTest, OutputDoesNotDependOnWorkerCount) {
    constexpr std::uint64_t BLOCKS = 300;
    std::vector<std::uint8_t> expected;
    for (std::uint64_t i = 0; i < BLOCKS; ++i) {
        BlockJob job{i, 0, block_bytes(i)};
        auto out = transform(job);
        expected.insert(expected.end(), out.bytes.begin(), out.bytes.end());
    }
    for (std::uint64_t threads : {1, 16}) {
        SCOPED_TRACE(threads);
        CancelFlag cancel{false};
        Written w;
        Result<std::uint64_t> r = run_pipeline(
            plan_pipeline(threads, 300, 0), cancel,
            [&](BlockSender& s) -> Result<std::uint64_t> {
                VARLO_CHECK(send_blocks(s, BLOCKS));
                return s.next_index();
            },
            simple_workers([](BlockJob& job) -> Result<BlockOutput> {
                if (job.index % 3 == 0) std::this_thread::yield();  // vary the finishing order
                return transform(job);
            }),
            w.action());
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, BLOCKS);
        EXPECT_EQ(w.indices, range(BLOCKS));
        EXPECT_EQ(w.bytes, expected);
    }
}

TEST(PipelineTest, ProducerWithoutBlocksWritesNothing) {
    CancelFlag cancel{false};
    Written w;
    Status st = run_pipeline(
        plan_pipeline(4, 1, 0), cancel, [](BlockSender&) -> Status { return {}; },
        simple_workers([](BlockJob& job) -> Result<BlockOutput> { return transform(job); }),
        w.action());
    EXPECT_TRUE(st);
    EXPECT_TRUE(w.indices.empty());
}

TEST(PipelineTest, BlockErrorWhileEarlierBlocksAreInFlight) {
    // Block 5 fails first while 3 and 4 are still being worked on.
    std::atomic<bool> five_failed{false};
    CancelFlag cancel{false};
    Written w;
    Status st = run_pipeline(
        plan_pipeline(4, 1, 0), cancel, [](BlockSender& s) { return send_blocks(s, 40); },
        simple_workers([&](BlockJob& job) -> Result<BlockOutput> {
            if (job.index == 3 || job.index == 4) wait_for(five_failed);
            if (job.index == 5) {
                raise(five_failed);
                return CoreError::corrupted("blok 5");
            }
            return transform(job);
        }),
        w.action());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().detail_text(), "blok 5");
    EXPECT_EQ(w.indices, range(5));
}

TEST(PipelineTest, LowestFailingBlockWinsWhateverTheFinishingOrder) {
    std::atomic<bool> seven_failed{false};
    CancelFlag cancel{false};
    Written w;
    Status st = run_pipeline(
        plan_pipeline(4, 1, 0), cancel, [](BlockSender& s) { return send_blocks(s, 40); },
        simple_workers([&](BlockJob& job) -> Result<BlockOutput> {
            if (job.index == 7) {
                raise(seven_failed);
                return CoreError::corrupted("blok 7");
            }
            if (job.index == 5) {
                wait_for(seven_failed);
                return CoreError::tampered("blok 5");
            }
            return transform(job);
        }),
        w.action());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::tampered);
    EXPECT_EQ(st.error().detail_text(), "blok 5");
    EXPECT_EQ(w.indices, range(5));
}

TEST(PipelineTest, ProducerFailureIsReportedAsItselfNotAsCancelled) {
    // One worker holds block 0 until the producer has failed, so the queued
    // blocks 1 and 2 come back cancelled and are recorded first.
    std::atomic<bool> block_zero_taken{false};
    std::atomic<bool> producer_failed{false};
    CancelFlag cancel{false};
    Written w;
    Status st = run_pipeline(
        plan_pipeline(1, 1, 0), cancel,
        [&](BlockSender& s) -> Status {
            VARLO_CHECK(send_blocks(s, 3));
            wait_for(block_zero_taken);
            s.request_stop();
            raise(producer_failed);
            return CoreError::invalid_input("Nie mozna otworzyc b.txt: brak");
        },
        simple_workers([&](BlockJob& job) -> Result<BlockOutput> {
            if (job.index == 0) {
                raise(block_zero_taken);
                wait_for(producer_failed);
            }
            return transform(job);
        }),
        w.action());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(st.error().detail_text(), "Nie mozna otworzyc b.txt: brak");
    EXPECT_EQ(w.indices, range(1));
}

TEST(PipelineTest, WriteFailureStopsTheRun) {
    CancelFlag cancel{false};
    std::vector<std::uint64_t> written;
    std::uint64_t sent = 0;
    Status st = run_pipeline(
        plan_pipeline(2, 1, 0), cancel,
        [&](BlockSender& s) -> Status {
            Status r = send_blocks(s, 1000);
            sent = s.next_index();
            return r;
        },
        simple_workers([](BlockJob& job) -> Result<BlockOutput> { return transform(job); }),
        [&](std::uint64_t index, BlockOutput&) -> Status {
            if (index == 2) return CoreError::io_condition("dysk pelny");
            written.push_back(index);
            return {};
        });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::io);
    EXPECT_EQ(written, range(2));
    EXPECT_LT(sent, 1000u);  // the producer stopped at a later block
}

TEST(PipelineTest, WorkerSetupFailureIsTheOutcome) {
    // A worker that cannot set itself up stops the run; its error, not the
    // cancellations it causes, is the outcome.
    for (std::uint64_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        std::atomic<int> made{0};
        CancelFlag cancel{false};
        Written w;
        Status st = run_pipeline(
            plan_pipeline(threads, 1, 0), cancel, [](BlockSender& s) { return send_blocks(s, 50); },
            [&]() -> Result<BlockWorker> {
                if (made.fetch_add(1) == 0) return CoreError::io_condition("kontekst zstd");
                return BlockWorker(
                    [](BlockJob& job) -> Result<BlockOutput> { return transform(job); });
            },
            w.action());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), ErrorKind::io);
        EXPECT_EQ(st.error().message(), "Błąd odczytu/zapisu: kontekst zstd");
    }
}

TEST(PipelineTest, CancelStopsTheRunWithinOneBlock) {
    // One item of many blocks; the flag is raised while block 0 is worked on.
    // No block is handed over, worked on or consumed after that, whatever
    // the worker count: the blocks already in flight are dropped.
    for (std::uint64_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        constexpr std::uint64_t BLOCKS = 400;
        CancelFlag cancel{false};
        std::uint64_t sent = 0;
        std::atomic<std::uint64_t> worked_after{0};
        Written w;
        Status st = run_pipeline(
            plan_pipeline(threads, 1, 0), cancel,
            [&](BlockSender& s) -> Status {
                Status r = send_blocks(s, BLOCKS);
                sent = s.next_index();
                return r;
            },
            simple_workers([&](BlockJob& job) -> Result<BlockOutput> {
                if (job.index == 0)
                    cancel.store(true);
                else if (cancel.load())
                    ++worked_after;
                return transform(job);
            }),
            w.action());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), ErrorKind::cancelled);
        // At most the blocks in flight when the flag rose (3 per worker).
        EXPECT_LE(sent, 3 * threads);
        // A worker may have been in the middle of a block as the flag rose.
        EXPECT_LT(worked_after.load(), threads);
        EXPECT_TRUE(w.indices.empty()) << "nothing is consumed after the flag rose";
    }
}

TEST(PipelineTest, AllocatorTuningLastsOnlyWhileARunDoes) {
    // A long-lived process (the window program) must not keep a run's
    // allocator settings; with two runs at once they end with the last one.
    const platform::AllocatorThresholds before = platform::allocator_thresholds();
    std::vector<platform::AllocatorThresholds> seen;
    CancelFlag cancel{false};
    auto run = [&](const std::function<Status()>& inside) {
        Written w;
        return run_pipeline(
            plan_pipeline(2, 1, 0), cancel,
            [&](BlockSender& s) -> Status {
                VARLO_CHECK(inside());
                seen.push_back(platform::allocator_thresholds());
                return send_blocks(s, 5);
            },
            simple_workers([](BlockJob& job) -> Result<BlockOutput> { return transform(job); }),
            w.action());
    };
    Status st = run([&]() -> Status {
        VARLO_CHECK(run([] { return Status(); }));
        return {};
    });
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], before);   // tuned while the inner run works...
    EXPECT_EQ(seen[1], seen[0]);  // ...and still while the outer one goes on
    EXPECT_EQ(platform::allocator_thresholds(), before);
}

TEST(PipelineTest, ReturningFreedMemoryOutranksARunsKeepingIt) {
    // While memory freed is to go back (a run whose work frees memory of
    // its own within its bound), pieces of a megabyte and more get pages of
    // their own, whether it began before a run that keeps freed memory or
    // inside it; after it the run keeps freed memory again, and when both
    // have ended the allocator is as it was.
    const platform::AllocatorThresholds before = platform::allocator_thresholds();
    CancelFlag cancel{false};
    for (const bool returning_outside : {false, true}) {
        SCOPED_TRACE(returning_outside);
        std::optional<platform::ReturnFreedMemory> outside;
        if (returning_outside) outside.emplace();
        std::vector<platform::AllocatorThresholds> seen;
        Written w;
        Status st = run_pipeline(
            plan_pipeline(2, 1, 0), cancel,
            [&](BlockSender& s) -> Status {
                seen.push_back(platform::allocator_thresholds());
                {
                    const platform::ReturnFreedMemory inside;
                    seen.push_back(platform::allocator_thresholds());
                }
                seen.push_back(platform::allocator_thresholds());
                return send_blocks(s, 5);
            },
            simple_workers([](BlockJob& job) -> Result<BlockOutput> { return transform(job); }),
            w.action());
        ASSERT_TRUE(st) << st.error().message();
        ASSERT_EQ(seen.size(), 3u);
        EXPECT_LE(seen[1].mmap, std::size_t{1} << 20);
        if (returning_outside) {
            EXPECT_EQ(seen[0], seen[1]);
            EXPECT_EQ(seen[2], seen[1]);
        } else {
            EXPECT_GT(seen[0].mmap, seen[1].mmap);  // the run keeps freed memory...
            EXPECT_EQ(seen[2], seen[0]);            // ...and does again after
        }
        outside.reset();
        EXPECT_EQ(platform::allocator_thresholds(), before);
    }
}

// A producer of 200 blocks that records the most blocks sent and not yet
// done with, and raises `limit_reached` once `limit` are.
struct InFlight {
    explicit InFlight(std::uint64_t l) : limit(l) {}
    const std::uint64_t limit;
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<bool> limit_reached{false};
    std::uint64_t max_in_flight = 0;

    std::function<Status(BlockSender&)> producer() {
        return [this](BlockSender& s) -> Status {
            for (int i = 0; i < 200; ++i) {
                VARLO_CHECK(s.send_block(block_bytes(s.next_index())));
                const std::uint64_t now = sent.fetch_add(1) + 1 - done.load();
                max_in_flight = std::max(max_in_flight, now);
                if (now >= limit) raise(limit_reached);
            }
            return {};
        };
    }
};

TEST(PipelineTest, NeverMoreThanThreeBlocksPerWorkerInFlight) {
    for (std::uint64_t threads : {1, 3}) {
        SCOPED_TRACE(threads);
        InFlight f(3 * threads);
        CancelFlag cancel{false};
        Status st = run_pipeline(
            plan_pipeline(threads, 1, 0), cancel, f.producer(),
            // Block 0 is held until the producer has filled every slot.
            simple_workers([&](BlockJob& job) -> Result<BlockOutput> {
                if (job.index == 0) wait_for(f.limit_reached);
                return transform(job);
            }),
            [&](std::uint64_t, BlockOutput&) -> Status {
                f.done.fetch_add(1);
                return {};
            });
        ASSERT_TRUE(st);
        EXPECT_EQ(f.done.load(), 200u);
        EXPECT_EQ(f.max_in_flight, f.limit);
    }
}

TEST(PipelineTest, WorkerCountPlan) {
    const struct {
        std::uint64_t threads, block_size, memory, want, worker_state = 0;
    } cases[] = {
        {0, 4 * MiB, 0, 1},  // threads 0 runs one worker
        {1, 4 * MiB, 0, 1},
        {16, 4 * MiB, 0, 16},     // memory unknown: no memory bound
        {1000, 4 * MiB, 0, 256},  // never more than 256 workers
        {1000, 64, 1024 * GiB, 256},
        {16, 4 * MiB, 120 * MiB, 10},  // 3 blocks of 4 MiB per worker in 120 MiB
        {16, 4 * MiB, 12 * MiB, 1},
        {16, 4 * MiB, 1 * MiB, 1},  // at least one worker
        {8, 0, 1 * MiB, 8},
        {4, UINT64_MAX, 1 * GiB, 1},  // no overflow in 3 x block size
        // A worker's own state counts beside its blocks.
        {16, 4 * MiB, 120 * MiB, 4, 18 * MiB},
        {16, 0, 100 * MiB, 5, 20 * MiB},
        {4, 1, 1 * GiB, 1, UINT64_MAX},  // no overflow in blocks + state
    };
    for (const auto& c : cases) {
        const PipelinePlan p =
            plan_pipeline(c.threads, PipelineCost{c.block_size, c.worker_state}, c.memory);
        EXPECT_EQ(p.workers, c.want) << c.threads << " " << c.block_size << " " << c.memory;
        EXPECT_EQ(p.block_size, c.block_size);
    }
    EXPECT_GE(plan_pipeline(1000, 4 * MiB).workers, 1u);
    EXPECT_LE(plan_pipeline(1000, 4 * MiB).workers, MAX_PIPELINE_WORKERS);
}

// A run whose blocks say nothing of their output (a decoder's) holds them
// within its own bound, and the workers' state within as much again,
// whatever the thread count; with little memory the bound shrinks to half.
TEST(PipelineTest, WorkerCountPlanWithARunBound) {
    const struct {
        std::uint64_t threads, worker_state, available, want_workers, want_memory;
    } cases[] = {
        {16, 4 * MiB, 0, 16, 256 * MiB},  // memory unknown
        {16, 4 * MiB, 64 * GiB, 16, 256 * MiB},
        {1000, 64 * KiB, 64 * GiB, 256, 256 * MiB},  // never more than 256 workers
        {64, 32 * MiB, 64 * GiB, 8, 256 * MiB},      // state within the bound
        {64, 1 * GiB, 64 * GiB, 1, 256 * MiB},       // at least one worker
        {16, 4 * MiB, 200 * MiB, 16, 100 * MiB},     // half of what there is
        {16, 8 * MiB, 200 * MiB, 12, 100 * MiB},     // the rest for the state
        {16, 0, 64 * GiB, 16, 256 * MiB},
    };
    for (const auto& c : cases) {
        const PipelinePlan p = plan_pipeline(
            c.threads, PipelineCost{64 * MiB, c.worker_state, 256 * MiB}, c.available);
        EXPECT_EQ(p.workers, c.want_workers)
            << c.threads << " " << c.worker_state << " " << c.available;
        EXPECT_EQ(p.memory, c.want_memory)
            << c.threads << " " << c.worker_state << " " << c.available;
        EXPECT_EQ(p.block_size, 64 * MiB);
    }
    // Without a run bound, none is set.
    EXPECT_EQ(plan_pipeline(4, PipelineCost{4 * MiB, 0}, 64 * GiB).memory, 0u);
}

// A decoding run's bound grows with the workers that run, so that each keeps
// decoding while blocks finished out of turn wait, up to a quarter of the
// machine's physical memory; never below the fixed bound, never above half
// of what is available, and never with what the blocks claim.
TEST(PipelineTest, DecodingBoundGrowsWithTheWorkersWithinAQuarterOfTheMachine) {
    const struct {
        std::uint64_t threads, block_size, worker_state, available, physical, want_workers,
            want_memory;
    } cases[] = {
        {1, 24 * MiB, 8 * MiB, 16 * GiB, 24 * GiB, 1, 256 * MiB},  // the floor
        {2, 24 * MiB, 8 * MiB, 16 * GiB, 24 * GiB, 2, 256 * MiB},
        {8, 24 * MiB, 8 * MiB, 16 * GiB, 24 * GiB, 8, 1 * GiB},  // 128 MiB a worker
        {16, 24 * MiB, 8 * MiB, 16 * GiB, 24 * GiB, 16, 2 * GiB},
        {64, 24 * MiB, 8 * MiB, 64 * GiB, 24 * GiB, 64, 6 * GiB},  // a quarter of the machine
        {8, 24 * MiB, 8 * MiB, 1 * GiB, 24 * GiB, 8, 512 * MiB},   // half of what is free
        // An address-space limit of 1 GiB: a quarter of it, the floor.
        {16, 64 * MiB, 8 * MiB, 1 * GiB, 1 * GiB, 16, 256 * MiB},
        {8, 24 * MiB, 8 * MiB, 16 * GiB, 0, 8, 256 * MiB},  // machine unknown: the floor
        // Whatever the blocks claim, the bound is the same.
        {8, 1 * GiB, 8 * MiB, 16 * GiB, 24 * GiB, 8, 1 * GiB},
        {8, 64 * GiB, 8 * MiB, 16 * GiB, 24 * GiB, 8, 1 * GiB},
        // Dictionaries of xz -9 (64 MiB): every worker fits the grown bound.
        {8, 24 * MiB, 64 * MiB, 16 * GiB, 24 * GiB, 8, 1 * GiB},
        {1000, 64 * KiB, 64 * KiB, 1024 * GiB, 1024 * GiB, 256, 32 * GiB},  // no overflow
    };
    for (const auto& c : cases) {
        const PipelinePlan p = plan_pipeline(c.threads, decoding_cost(c.block_size, c.worker_state),
                                             c.available, c.physical);
        EXPECT_EQ(p.workers, c.want_workers)
            << c.threads << " " << c.available << " " << c.physical;
        EXPECT_EQ(p.memory, c.want_memory) << c.threads << " " << c.available << " " << c.physical;
        EXPECT_EQ(p.block_size, c.block_size);
    }
    EXPECT_GE(decoding_memory(1), DECODING_MEMORY);
}

// A decoding run asked for more threads than the machine has processors
// runs on as many workers as it has, its bound theirs; a run that is no
// decoding keeps the workers asked for.
TEST(PipelineTest, ADecodingRunIsHeldToTheProcessors) {
    const std::uint64_t processors = std::max<std::uint64_t>(platform::processor_count(), 1);
    const std::uint64_t many = processors * 6;
    EXPECT_EQ(decoding_threads(0), processors);
    EXPECT_EQ(decoding_threads(1), 1u);
    EXPECT_EQ(decoding_threads(processors), processors);
    EXPECT_EQ(decoding_threads(many), processors);
    EXPECT_EQ(decoding_memory(many), decoding_memory(processors));
    EXPECT_LE(plan_pipeline(many, decoding_cost(24 * MiB, 8 * MiB)).workers, processors);
    EXPECT_EQ(plan_pipeline(many, decoding_cost(24 * MiB, 8 * MiB)).memory,
              plan_pipeline(processors, decoding_cost(24 * MiB, 8 * MiB)).memory);
    EXPECT_EQ(plan_pipeline(many, 1).workers, std::min(many, MAX_PIPELINE_WORKERS));
}

// The blocks of a run with a memory bound, and what its workers make of
// them, never hold more than the bound (and one block beyond it, when
// nothing else is left in flight), however many workers there are and
// whatever the blocks decode to: outputs of a known size are taken by the
// producer, which waits for room; outputs that grow are grown by the
// workers as far as the bound has room, and a worker that finds none does
// without (here: it gives back a mark in place of the output). Even a bound
// smaller than one block lets the run go on, a block at a time.
TEST(PipelineTest, ARunsMemoryBoundHoldsWhateverItsBlocksDecodeTo) {
    constexpr std::uint64_t BLOCKS = 60;
    constexpr std::size_t INPUT = 16 * KiB;
    constexpr std::size_t KNOWN = 256 * KiB;  // what an even block decodes to
    constexpr std::size_t GROWN = 768 * KiB;  // what an odd block decodes to, grown from 64 KiB
    const auto expected = [](std::uint64_t index) -> std::size_t {
        return index % 2 == 0 ? KNOWN : GROWN;
    };
    for (const std::uint64_t bound : {std::uint64_t{1}, 4 * MiB, 16 * MiB}) {
        for (const std::uint64_t threads : {1, 16}) {
            SCOPED_TRACE(fmt_trace(bound, threads));
            CancelFlag cancel{false};
            std::atomic<BlockPool*> pool{nullptr};
            std::uint64_t peak = 0;
            std::uint64_t made_whole = 0;
            const PipelinePlan plan{threads, INPUT, bound};
            Status st = run_pipeline(
                plan, cancel,
                [&](BlockSender& s) -> Status {
                    pool.store(&s.pool());
                    for (std::uint64_t i = 0; i < BLOCKS; ++i) {
                        BlockBuffer in = s.buffer(INPUT);
                        std::fill(in.begin(), in.end(), static_cast<std::uint8_t>(i));
                        BlockBuffer out = i % 2 == 0 ? s.buffer(KNOWN) : BlockBuffer();
                        VARLO_CHECK(s.send_block(std::move(in), 0, std::move(out)));
                    }
                    return {};
                },
                simple_workers([&](BlockJob& job) -> Result<BlockOutput> {
                    const auto fill = static_cast<std::uint8_t>(job.data[0]);
                    if (job.index % 2 == 0) {
                        BlockBuffer out = job.take_output(KNOWN);
                        std::fill(out.begin(), out.end(), fill);
                        return BlockOutput{std::move(out), KNOWN};
                    }
                    std::optional<BlockBuffer> out = job.try_buffer(64 * KiB);
                    for (std::size_t size = 64 * KiB; out && size < GROWN;) {
                        size = std::min(2 * size, GROWN);
                        if (out->try_reserve(size)) {
                            out->resize(size);
                        } else {
                            out.reset();
                        }
                    }
                    if (!out)
                        return BlockOutput{BlockBuffer(std::span<const std::uint8_t>(&fill, 1)), 0};
                    std::fill(out->begin(), out->end(), fill);
                    return BlockOutput{std::move(*out), GROWN};
                }),
                [&](std::uint64_t index, BlockOutput& out) -> Status {
                    const bool whole = out.bytes.size() == expected(index);
                    EXPECT_TRUE(whole || (index % 2 == 1 && out.bytes.size() == 1)) << index;
                    EXPECT_TRUE(std::all_of(
                        out.bytes.begin(), out.bytes.end(),
                        [&](std::uint8_t x) { return x == static_cast<std::uint8_t>(index); }))
                        << index;
                    made_whole += whole ? 1 : 0;
                    if (index + 1 == BLOCKS) peak = pool.load()->peak_held();
                    return {};
                });
            ASSERT_TRUE(st) << st.error().message();
            EXPECT_LE(peak, std::max(bound, INPUT + GROWN) + INPUT + GROWN);
            // Every block whose output was taken ahead is decoded whole; with
            // room for the few blocks one worker has in flight, all are.
            EXPECT_GE(made_whole, BLOCKS / 2);
            if (threads == 1 && bound > 1) {
                EXPECT_EQ(made_whole, BLOCKS);
            }
        }
    }
}

// Memory the system refuses to a worker or to the producer ends the run
// with a limit error, as any failure of theirs does; the program goes on.
TEST(PipelineTest, MemoryRefusedToAThreadOfTheRunIsAnErrorOfTheRun) {
    for (const bool in_worker : {true, false}) {
        SCOPED_TRACE(in_worker ? "worker" : "producer");
        CancelFlag cancel{false};
        Written w;
        Status st = run_pipeline(
            plan_pipeline(4, 1, 0), cancel,
            [&](BlockSender& s) -> Status {
                VARLO_CHECK(send_blocks(s, 5));
                if (!in_worker) throw std::bad_alloc();
                return send_blocks(s, 20);
            },
            simple_workers([&](BlockJob& job) -> Result<BlockOutput> {
                if (in_worker && job.index == 5) throw std::bad_alloc();
                return transform(job);
            }),
            w.action());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), ErrorKind::limit);
        EXPECT_LE(w.indices.size(), 5u);
    }
}

TEST(PipelineTest, RunStartsTheWorkersOfThePlanAndNoMore) {
    const struct {
        PipelinePlan plan;
        int want;
    } cases[] = {
        {plan_pipeline(0, 1, 0), 1},
        {plan_pipeline(5, 1, 0), 5},
        {PipelinePlan{1000, 1}, 256},  // a hand-made plan is still bounded
    };
    for (const auto& c : cases) {
        std::atomic<int> made{0};
        CancelFlag cancel{false};
        Written w;
        Status st = run_pipeline(
            c.plan, cancel, [](BlockSender& s) { return send_blocks(s, 10); },
            [&]() -> Result<BlockWorker> {
                made.fetch_add(1);
                return BlockWorker(
                    [](BlockJob& job) -> Result<BlockOutput> { return transform(job); });
            },
            w.action());
        EXPECT_TRUE(st);
        EXPECT_EQ(made.load(), c.want);
        EXPECT_EQ(w.indices, range(10));
    }
}

// The pull form hands out the same bytes as the push form, a failure as the
// error of the read that reaches it after every byte before it, and stops
// its threads when dropped part-way.
TEST(PipelineTest, PullFormReadsWhatThePushFormWrites) {
    constexpr std::uint64_t BLOCKS = 200;
    std::vector<std::uint8_t> expected;
    for (std::uint64_t i = 0; i < BLOCKS; ++i) {
        auto out = transform(BlockJob{i, 0, block_bytes(i)});
        expected.insert(expected.end(), out.bytes.begin(), out.bytes.end());
    }
    const auto workers = [](std::uint64_t fail_at) {
        return simple_workers([fail_at](BlockJob& job) -> Result<BlockOutput> {
            if (job.index % 5 == 0) std::this_thread::yield();
            if (job.index == fail_at) return CoreError::corrupted("blok 120");
            return transform(job);
        });
    };
    const auto read_all = [](PipelineReader& r, std::vector<std::uint8_t>& got) -> Status {
        std::vector<std::uint8_t> buf(97);  // pieces that cut across blocks
        for (;;) {
            VARLO_TRY(const std::size_t n, r.read(buf));
            if (n == 0) return {};
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        }
    };
    for (std::uint64_t threads : {1, 8}) {
        SCOPED_TRACE(threads);
        CancelFlag cancel{false};
        {
            PipelineReader r(
                plan_pipeline(threads, 300, 0), cancel,
                [](BlockSender& s) { return send_blocks(s, BLOCKS); }, workers(UINT64_MAX));
            std::vector<std::uint8_t> got;
            ASSERT_TRUE(read_all(r, got));
            EXPECT_EQ(got, expected);
        }
        {
            PipelineReader r(
                plan_pipeline(threads, 300, 0), cancel,
                [](BlockSender& s) { return send_blocks(s, BLOCKS); }, workers(120));
            std::vector<std::uint8_t> got;
            Status st = read_all(r, got);
            ASSERT_FALSE(st);
            EXPECT_EQ(st.error().detail_text(), "blok 120");
            std::size_t before = 0;
            for (std::uint64_t i = 0; i < 120; ++i) before += block_bytes(i).size() + 1;
            EXPECT_EQ(got, std::vector<std::uint8_t>(expected.begin(),
                                                     expected.begin() + static_cast<std::ptrdiff_t>(before)));
        }
        {
            // An endless producer: dropping the reader stops it.
            PipelineReader r(
                plan_pipeline(threads, 300, 0), cancel,
                [](BlockSender& s) -> Status {
                    for (;;) VARLO_CHECK(s.send_block(block_bytes(s.next_index())));
                },
                workers(UINT64_MAX));
            std::vector<std::uint8_t> buf(1000);
            ASSERT_TRUE(r.read(buf));
        }
    }
}

// What lane workers ran: each worker's steps by the value they carried, in
// the order it ran them.
struct LaneLog {
    std::mutex m;
    std::vector<std::vector<std::uint64_t>> runs;  // one per lane worker
    std::atomic<std::uint64_t> bad_bytes{0};

    // Workers that log every step and check its bytes against the block it
    // came from; `step_hook` may slow a step down or fail it.
    LaneWorkerFactory workers(std::function<Status(std::uint64_t)> step_hook = {}) {
        return [this, step_hook]() -> LaneWorker {
            std::size_t me = 0;
            {
                std::lock_guard lock(m);
                me = runs.size();
                runs.emplace_back();
            }
            return [this, me, step_hook](LaneStep& step) -> Status {
                if (step.tag == 1) {
                    const BlockOutput want = transform(BlockJob{step.value, 0, block_bytes(step.value)});
                    if (!std::ranges::equal(step.bytes, want.bytes)) bad_bytes.fetch_add(1);
                }
                {
                    std::lock_guard lock(m);
                    runs[me].push_back(step.value);
                }
                if (step_hook) return step_hook(step.value);
                return {};
            };
        };
    }
    std::vector<std::uint64_t> all() {
        std::lock_guard lock(m);
        std::vector<std::uint64_t> v;
        for (const auto& r : runs) v.insert(v.end(), r.begin(), r.end());
        std::sort(v.begin(), v.end());
        return v;
    }
};

// Steps handed before any block carry values from here on.
constexpr std::uint64_t BEFORE_ANY_BLOCK = 1000000;

// Hands block `index` to lane index % count, and before any block one step
// to each lane.
struct Handing {
    std::vector<std::uint64_t> handed;
    PipelineLanes* lanes = nullptr;
    std::function<Status(PipelineLanes&)> start() {
        return [this](PipelineLanes& on) -> Status {
            lanes = &on;
            for (std::uint64_t k = 0; k < on.count(); ++k) {
                VARLO_CHECK(on.hand(k, LaneStep{0, BEFORE_ANY_BLOCK + k, {}}));
                handed.push_back(BEFORE_ANY_BLOCK + k);
            }
            return {};
        };
    }
    Status hand(std::uint64_t index, BlockOutput& out) {
        VARLO_CHECK(lanes->hand(index % lanes->count(), LaneStep{1, index, std::move(out.bytes)}));
        handed.push_back(index);
        return {};
    }
};

TEST(PipelineTest, LanesRunTheirStepsInTheOrderHandedBesideEachOther) {
    // Each lane runs its steps on one thread in the order handed, every step
    // once with its bytes intact, whatever the workers and lanes.
    constexpr std::uint64_t BLOCKS = 300;
    const struct {
        std::uint64_t workers, lanes;
    } cases[] = {{1, 1}, {2, 2}, {3, 8}, {8, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "workers " << c.workers << " lanes " << c.lanes);
        CancelFlag cancel{false};
        LaneLog log;
        Handing h;
        Status st = run_pipeline_with_lanes(
            plan_pipeline(c.workers, 300, 0), cancel,
            [](BlockSender& s) { return send_blocks(s, BLOCKS); },
            simple_workers([](BlockJob& job) -> Result<BlockOutput> {
                if (job.index % 3 == 0) std::this_thread::yield();
                return transform(job);
            }),
            c.lanes, log.workers([](std::uint64_t value) -> Status {
                if (value % 7 == 0) std::this_thread::yield();  // lanes fall behind unevenly
                return {};
            }),
            h.start(), [&](std::uint64_t index, BlockOutput& out) { return h.hand(index, out); });
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(log.bad_bytes.load(), 0u);
        ASSERT_EQ(log.runs.size(), c.lanes);
        std::sort(h.handed.begin(), h.handed.end());
        EXPECT_EQ(log.all(), h.handed);
        for (const auto& run : log.runs) {
            // One lane's steps: its step before any block first, then its blocks rising.
            ASSERT_FALSE(run.empty());
            EXPECT_GE(run.front(), BEFORE_ANY_BLOCK);
            const std::uint64_t lane = run.front() - BEFORE_ANY_BLOCK;
            for (std::size_t i = 1; i < run.size(); ++i) {
                EXPECT_EQ(run[i] % c.lanes, lane);
                if (i > 1) {
                    EXPECT_LT(run[i - 1], run[i]);
                }
            }
        }
    }
}

// Lanes of their own (no run's tokens): each lane runs its steps in the
// order handed, the bytes waiting on the lanes stay within the budget (the
// lanes' first step holds until the hander has come up against it), and a
// lane's failure is the error of every later hand-over and of close(),
// after which its lane runs nothing more.
TEST(PipelineTest, LanesOfTheirOwnKeepTheirBudgetAndTheirFirstFailure) {
    constexpr std::uint64_t BUDGET = 100;
    constexpr std::size_t STEP = 40;
    for (const std::uint64_t fail_at : {UINT64_MAX, std::uint64_t{12}}) {
        SCOPED_TRACE(fail_at);
        std::atomic<std::uint64_t> sent{0};      // bytes, counted before each hand-over
        std::atomic<std::uint64_t> finished{0};  // bytes, counted as each step ends
        std::atomic<std::uint64_t> over{0};      // steps that saw more in flight than allowed
        std::mutex m;
        std::map<std::uint64_t, std::vector<std::uint64_t>> runs;  // by lane, the steps it ran
        LaneRun lanes(
            3,
            [&]() -> LaneWorker {
                return [&](LaneStep& step) -> Status {
                    // Before the first step, the hander has reached a step
                    // the budget holds back (3 steps > 100 bytes).
                    if (step.value == 0)
                        while (sent.load() < 3 * STEP) std::this_thread::yield();
                    if (sent.load() - finished.load() > BUDGET + STEP) ++over;
                    {
                        std::lock_guard lock(m);
                        runs[step.tag].push_back(step.value);
                    }
                    finished += step.bytes.size();
                    if (step.value == fail_at) return CoreError::corrupted("tor padl");
                    return {};
                };
            },
            BUDGET);
        Status handed;
        std::uint64_t i = 0;
        for (; i < 60 && handed; ++i) {
            const auto lane = static_cast<std::uint8_t>(i % 3);
            sent += STEP;
            handed = lanes.lanes().hand(lane, LaneStep{lane, i, BlockBuffer(STEP)});
        }
        const Status closed = lanes.close();
        EXPECT_EQ(over.load(), 0u);
        if (fail_at == UINT64_MAX) {
            ASSERT_TRUE(handed) << handed.error().message();
            ASSERT_TRUE(closed) << closed.error().message();
            for (const auto& [lane, run] : runs) {
                ASSERT_EQ(run.size(), 20u);
                for (std::size_t k = 0; k < run.size(); ++k) EXPECT_EQ(run[k], lane + 3 * k);
            }
        } else {
            ASSERT_FALSE(handed);
            EXPECT_EQ(handed.error().detail_text(), "tor padl");
            ASSERT_FALSE(closed);
            EXPECT_EQ(closed.error().detail_text(), "tor padl");
            EXPECT_EQ(runs[fail_at % 3].back(), fail_at);
            EXPECT_LT(i, 60u);
        }
    }
}

// The buffer reads like a byte vector: each sequence of changes leaves the
// same bytes as in a std::vector (bytes a resize adds are not set, so only
// what was written is compared), whether it grows within its room or past it.
TEST(BlockBufferTest, KeepsWhatAVectorKeeps) {
    enum class Op { resize, push, append, assign, clear };
    const struct {
        std::string what;
        std::size_t start;  // taken from a pool at this size, 0: made empty
        std::vector<std::pair<Op, std::size_t>> ops;
    } cases[] = {
        {"shrink then grow within the room", 100, {{Op::resize, 10}, {Op::append, 50}}},
        {"grow past the room keeps the bytes", 8, {{Op::append, 5000}, {Op::push, 1}, {Op::append, 3}}},
        {"from empty", 0, {{Op::push, 1}, {Op::append, 70000}, {Op::resize, 3}, {Op::append, 9}}},
        {"assign replaces", 64, {{Op::append, 7}, {Op::assign, 300}, {Op::append, 2}}},
        {"clear keeps nothing", 64, {{Op::append, 7}, {Op::clear, 0}, {Op::append, 4}}},
    };
    auto pool = std::make_shared<BlockPool>(4);
    std::uint8_t next = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> model;
        BlockBuffer b;
        if (c.start > 0) {
            b = pool->take(c.start);
            for (std::size_t i = 0; i < c.start; ++i) b[i] = next++;
            model.assign(b.begin(), b.end());
        }
        for (const auto& [op, n] : c.ops) {
            std::vector<std::uint8_t> bytes(n);
            for (auto& x : bytes) x = next++;
            switch (op) {
                case Op::resize:
                    ASSERT_LE(n, model.size());  // growing by resize leaves bytes unset
                    b.resize(n);
                    model.resize(n);
                    break;
                case Op::push:
                    b.push_back(bytes[0]);
                    model.push_back(bytes[0]);
                    break;
                case Op::append:
                    b.append(bytes);
                    model.insert(model.end(), bytes.begin(), bytes.end());
                    break;
                case Op::assign:
                    b.assign(bytes.begin(), bytes.end());
                    model = bytes;
                    break;
                case Op::clear:
                    b.clear();
                    model.clear();
                    break;
            }
            ASSERT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), model);
            ASSERT_EQ(std::span<const std::uint8_t>(b).size(), model.size());
        }
    }
}

TEST(PipelineTest, BlocksOnLanesKeepTheirPlaceInTheRunsBound) {
    // A lane holds block 0 until the producer has filled every slot: blocks
    // waiting on a lane count as in flight, so the producer stops at three
    // blocks per worker.
    for (std::uint64_t threads : {1, 3}) {
        SCOPED_TRACE(threads);
        InFlight f(3 * threads);
        CancelFlag cancel{false};
        LaneLog log;
        Handing h;
        Status st = run_pipeline_with_lanes(
            plan_pipeline(threads, 1, 0), cancel, f.producer(),
            simple_workers([](BlockJob& job) -> Result<BlockOutput> { return transform(job); }), 2,
            log.workers([&](std::uint64_t value) -> Status {
                if (value == 0) wait_for(f.limit_reached);
                if (value < BEFORE_ANY_BLOCK) f.done.fetch_add(1);
                return {};
            }),
            h.start(), [&](std::uint64_t index, BlockOutput& out) { return h.hand(index, out); });
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(f.done.load(), 200u);
        EXPECT_EQ(f.max_in_flight, f.limit);
    }
}

TEST(PipelineTest, ABlockSpreadOverLanesHoldsItsTokenUntilItsLastPieceIsDone) {
    // The pieces of one output (the files of a batch) go to several lanes:
    // the block stays in flight until every piece is done, not only the
    // first. The last piece of block 0 waits on its lane until the producer
    // has filled every slot; the others are done at once.
    for (std::uint64_t threads : {1, 3}) {
        SCOPED_TRACE(threads);
        InFlight f(3 * threads);
        CancelFlag cancel{false};
        std::mutex m;
        std::map<std::uint64_t, std::uint64_t> pieces_done;
        PipelineLanes* lanes = nullptr;
        Status st = run_pipeline_with_lanes(
            plan_pipeline(threads, 1, 0), cancel, f.producer(),
            simple_workers([](BlockJob& job) -> Result<BlockOutput> { return transform(job); }), 3,
            [&]() -> LaneWorker {
                return [&](LaneStep& step) -> Status {
                    if (step.tag == 2 && step.value == 0) wait_for(f.limit_reached);
                    std::lock_guard lock(m);
                    if (++pieces_done[step.value] == 3) f.done.fetch_add(1);
                    return {};
                };
            },
            [&](PipelineLanes& on) -> Status {
                lanes = &on;
                return {};
            },
            [&](std::uint64_t index, BlockOutput& out) -> Status {
                for (std::uint8_t k = 0; k < 3; ++k) {
                    BlockBuffer piece(std::span<const std::uint8_t>(out.bytes).first(1));
                    VARLO_CHECK(lanes->hand(k, LaneStep{k, index, std::move(piece)}));
                }
                return {};
            });
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(f.done.load(), 200u);
        EXPECT_EQ(f.max_in_flight, f.limit);
    }
}

TEST(PipelineTest, WorkHandedToLanesIsFinishedWhateverEndsTheRun) {
    // A failed block and a cancellation stop the run, but every step handed
    // before runs; a lane's failure is the run's outcome and its lane runs
    // nothing after it.
    enum class End { block_fails, cancelled, lane_fails };
    const struct {
        End end;
        std::string_view outcome;  // detail text; empty: cancelled
    } cases[] = {
        {End::block_fails, "blok 60"},
        {End::cancelled, ""},
        {End::lane_fails, "tor 40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        CancelFlag cancel{false};
        LaneLog log;
        Handing h;
        Status st = run_pipeline_with_lanes(
            plan_pipeline(2, 300, 0), cancel,
            [](BlockSender& s) { return send_blocks(s, 400); },
            simple_workers([&](BlockJob& job) -> Result<BlockOutput> {
                if (c.end == End::block_fails && job.index == 60)
                    return CoreError::corrupted("blok 60");
                return transform(job);
            }),
            3,
            log.workers([&](std::uint64_t value) -> Status {
                if (value % 5 == 0) std::this_thread::yield();
                if (c.end == End::lane_fails && value == 40)
                    return CoreError::corrupted("tor 40");
                return {};
            }),
            h.start(),
            [&](std::uint64_t index, BlockOutput& out) -> Status {
                VARLO_CHECK(h.hand(index, out));
                if (c.end == End::cancelled && index == 60) cancel.store(true);
                return {};
            });
        ASSERT_FALSE(st);
        if (c.outcome.empty())
            EXPECT_EQ(st.error().kind(), ErrorKind::cancelled);
        else
            EXPECT_EQ(st.error().detail_text(), c.outcome);
        std::sort(h.handed.begin(), h.handed.end());
        if (c.end == End::lane_fails) {
            // The failing lane runs nothing more, and the run stops within
            // the blocks it had in flight.
            for (const auto& run : log.runs)
                if (run.front() == BEFORE_ANY_BLOCK + 40 % 3) {
                    EXPECT_EQ(run.back(), 40u);
                }
            EXPECT_LT(h.handed.size(), 100u);
        } else {
            EXPECT_EQ(log.all(), h.handed);
            EXPECT_EQ(h.handed.size(), 3u + 60u + (c.end == End::cancelled ? 1u : 0u));
        }
    }
}

// Within a run, blocks and outputs taken from the run's buffers come back
// to them when dropped, wherever that happens: a long run allocates no more
// buffers than can be in flight at once, however many blocks pass.
TEST(BlockBufferTest, ARunReusesItsBuffers) {
    constexpr std::uint64_t BLOCKS = 400;
    constexpr std::size_t SIZE = 4096;
    for (std::uint64_t threads : {1, 4}) {
        SCOPED_TRACE(threads);
        CancelFlag cancel{false};
        std::atomic<BlockPool*> pool{nullptr};
        std::uint64_t allocations = 0;
        std::uint64_t seen = 0;
        Status st = run_pipeline(
            plan_pipeline(threads, SIZE, 0), cancel,
            [&](BlockSender& s) -> Status {
                pool.store(&s.pool());
                for (std::uint64_t i = 0; i < BLOCKS; ++i) {
                    BlockBuffer b = s.buffer(SIZE);
                    std::fill(b.begin(), b.end(), static_cast<std::uint8_t>(i));
                    VARLO_CHECK(s.send_block(std::move(b)));
                }
                return {};
            },
            simple_workers([](BlockJob& job) -> Result<BlockOutput> {
                BlockOutput out{job.buffer(job.data.size()), job.data.size()};
                std::copy(job.data.begin(), job.data.end(), out.bytes.begin());
                return out;
            }),
            [&](std::uint64_t index, BlockOutput& out) -> Status {
                EXPECT_EQ(out.bytes.size(), SIZE);
                EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(), [&](std::uint8_t x) {
                    return x == static_cast<std::uint8_t>(index);
                }));
                ++seen;
                if (index + 1 == BLOCKS) allocations = pool.load()->allocations();
                return {};
            });
        ASSERT_TRUE(st);
        EXPECT_EQ(seen, BLOCKS);
        // At most: one block the producer fills, the blocks holding tokens,
        // and one output beside its input on each worker.
        EXPECT_LE(allocations, BLOCKS_PER_WORKER * threads + threads + 1);
        EXPECT_GT(allocations, 0u);
    }
}

TEST(PipelineTest, ItemsAheadAreTakenInOrderWithinTheirBudget) {
    // Items of every cost: the producer's own (none), tiny, exactly the
    // budget and larger than it (it goes alone). Every helper count hands
    // over the same blocks in the same order, each item prepared once, and
    // what is prepared but not taken never exceeds the budget except by
    // the one oversized item that goes alone.
    constexpr std::uint64_t BUDGET = 1000;
    std::vector<std::optional<std::uint64_t>> costs;
    for (std::uint64_t i = 0; i < 600; ++i) {
        const std::uint64_t kind = (i * 7) % 11;
        if (kind == 0) costs.push_back(std::nullopt);
        else if (kind == 1)
            costs.push_back(BUDGET);
        else if (kind == 2)
            costs.push_back(3 * BUDGET);
        else costs.push_back(kind * 13);
    }
    std::vector<std::uint8_t> expected;
    for (std::uint64_t i = 0; i < costs.size(); ++i) {
        auto out = transform(BlockJob{i, 0, block_bytes(i)});
        expected.insert(expected.end(), out.bytes.begin(), out.bytes.end());
    }
    for (std::uint64_t helpers : {1, 3, 8}) {
        SCOPED_TRACE(helpers);
        CancelFlag cancel{false};
        Written w;
        std::vector<std::atomic<int>> prepared(costs.size());
        // The item the producer asks for next: those before it were taken.
        std::atomic<std::size_t> asking{0};
        std::atomic<int> over_budget{0};
        Status st = run_pipeline(
            plan_pipeline(2, 300, 0), cancel,
            [&](BlockSender& s) -> Status {
                std::vector<BlockBuffer> ready(costs.size());
                ItemsAhead ahead(
                    s, helpers, costs.size(), BUDGET, [&](std::size_t i) { return costs[i]; },
                    [&](std::size_t helper, std::size_t i) {
                        EXPECT_LT(helper, helpers);
                        ++prepared[i];
                        ready[i] = block_bytes(i);
                        // Every item after the one the producer asks for
                        // was handed out and not taken when this one was:
                        // together within the budget, or this one alone.
                        std::uint64_t held = 0;
                        for (std::size_t k = asking.load() + 1; k <= i; ++k)
                            held += costs[k].value_or(0);
                        if (held > BUDGET && held != *costs[i]) ++over_budget;
                        if (i % 5 == 0) std::this_thread::yield();  // vary the helpers' pace
                    });
                for (std::size_t i = 0; i < costs.size(); ++i) {
                    asking.store(i);
                    VARLO_TRY(const bool was_ahead, ahead.take(i));
                    EXPECT_EQ(was_ahead, costs[i].has_value()) << i;
                    if (was_ahead) {
                        VARLO_CHECK(s.send_block(std::move(ready[i])));
                    } else {
                        VARLO_CHECK(s.send_block(block_bytes(i)));
                    }
                }
                return {};
            },
            simple_workers([](BlockJob& job) -> Result<BlockOutput> { return transform(job); }),
            w.action());
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(w.bytes, expected);
        for (std::size_t i = 0; i < costs.size(); ++i)
            EXPECT_EQ(prepared[i].load(), costs[i] ? 1 : 0) << i;
        EXPECT_EQ(over_budget.load(), 0);
    }
}

TEST(PipelineTest, ItemsAheadStopWithTheRun) {
    // The producer waits for an item a helper is still preparing when the
    // flag rises (or the run fails elsewhere): it is told cancelled at once,
    // the helpers start nothing more, and dropping the facility waits for
    // the one item at work. Raised by the helper, the flag may find the
    // producer already blocked in its wait: the rise wakes it.
    const struct {
        std::string what;
        bool by_cancel;
        bool from_helper;
    } cases[] = {{"cancel flag", true, false},
                 {"a failed block", false, false},
                 {"cancel flag raised while the producer may wait", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CancelFlag cancel{false};
        std::atomic<bool> slow_started{false}, release{false};
        std::atomic<std::uint64_t> started_after{0};
        std::atomic<bool> stopped{false};
        Written w;
        Status st = run_pipeline(
            plan_pipeline(2, 300, 0), cancel,
            [&](BlockSender& s) -> Status {
                ItemsAhead ahead(
                    s, 2, 1000, 3,
                    [](std::size_t) { return std::optional<std::uint64_t>(1); },
                    [&](std::size_t, std::size_t i) {
                        if (stopped.load()) ++started_after;
                        if (i != 5) return;
                        raise(slow_started);
                        if (c.from_helper) {
                            stopped.store(true);
                            cancel.store(true);
                        }
                        wait_for(release);
                    });
                // Raised by the helper, the flag may stop the producer before
                // item 5: the helper is let go on every way out.
                struct Release {
                    std::atomic<bool>& flag;
                    ~Release() { raise(flag); }
                } let_go{release};
                for (std::size_t i = 0; i < 1000; ++i) {
                    if (i == 5) {
                        wait_for(slow_started);
                        if (c.by_cancel && !c.from_helper) {
                            cancel.store(true);
                        } else if (!c.by_cancel) {
                            s.request_stop();
                        }
                        stopped.store(true);
                    }
                    Result<bool> taken = ahead.take(i);
                    if (i == 5) {
                        EXPECT_FALSE(taken);
                    }
                    if (!taken) return std::move(taken).error();
                    VARLO_CHECK(s.send_block(block_bytes(i)));
                }
                return {};
            },
            simple_workers([](BlockJob& job) -> Result<BlockOutput> { return transform(job); }),
            w.action());
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), ErrorKind::cancelled);
        // A helper may have been taking its next item as the stop came.
        EXPECT_LE(started_after.load(), 2u);
    }
}

// Memory a block's work takes beside the run's buffers, reserved by the
// producer, and the buffers themselves are counted together against the
// run's bound: a reservation waits for buffers to come back, and a buffer
// for reservations to go. Here block 0 holds 600 of 1000, as the room for
// its output or as what was reserved for its work, until the producer asks
// for 600 more the other way; that returns only once block 0 let go of its
// 600, as it is consumed or as its worker is done.
TEST(PipelineTest, ReservationsAndBuffersShareTheRunsBound) {
    const struct {
        std::string what;
        bool room_first;
    } cases[] = {{"a reservation after a buffer", true}, {"a buffer after a reservation", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PipelinePlan plan = plan_pipeline(2, 1, 0);
        plan.memory = 1000;
        CancelFlag cancel{false};
        std::shared_ptr<BlockPool> pool;
        std::atomic<bool> asking{false}, worked{false}, consumed{false};
        Written w;
        Status st = run_pipeline(
            plan, cancel,
            [&](BlockSender& s) -> Status {
                pool = s.pool().shared_from_this();
                if (c.room_first) {
                    VARLO_CHECK(s.send_block(block_bytes(0), 0, s.buffer(600)));
                } else {
                    VARLO_TRY(Reservation r, s.reserve(600));
                    VARLO_CHECK(s.send_block(block_bytes(0), 0, {}, std::move(r)));
                }
                raise(asking);
                if (c.room_first) {
                    VARLO_TRY(Reservation r, s.reserve(600));
                    EXPECT_TRUE(consumed.load());
                    return s.send_block(block_bytes(1), 0, {}, std::move(r));
                }
                BlockBuffer room = s.buffer(600);
                EXPECT_TRUE(worked.load());
                return s.send_block(block_bytes(1), 0, std::move(room));
            },
            simple_workers([&](BlockJob& job) -> Result<BlockOutput> {
                if (job.index == 0) {
                    wait_for(asking);
                    EXPECT_EQ(job.reserved.bytes(), c.room_first ? 0u : 600u);
                }
                BlockOutput out = transform(job);
                if (job.output.capacity() > 0) {
                    BlockBuffer room = job.take_output(out.bytes.size());
                    std::copy(out.bytes.begin(), out.bytes.end(), room.begin());
                    out.bytes = std::move(room);
                }
                if (job.index == 0) raise(worked);
                return out;
            }),
            [&](std::uint64_t index, BlockOutput& out) -> Status {
                VARLO_CHECK(w.action()(index, out));
                if (index == 0) raise(consumed);
                return {};
            });
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(w.indices, range(2));
        EXPECT_LE(pool->peak_held(), plan.memory);
    }
}

TEST(PipelineTest, ABlockLargerThanTheBoundGoesAlone) {
    // Each block reserves more than the whole bound, and the producer
    // reserves the next one before sending the one before (as it does to
    // read one block ahead): its own reservations never make it wait for
    // itself, and no other block is in flight beside them.
    PipelinePlan plan = plan_pipeline(3, 1, 0);
    plan.memory = 100;
    CancelFlag cancel{false};
    std::atomic<int> at_work{0};
    std::atomic<int> most{0};
    Written w;
    Status st = run_pipeline(
        plan, cancel,
        [&](BlockSender& s) -> Status {
            VARLO_TRY(Reservation current, s.reserve(250));
            for (int i = 0; i < 50; ++i) {
                VARLO_TRY(Reservation next, s.reserve(250));
                VARLO_CHECK(s.send_block(block_bytes(s.next_index()), 0, {}, std::move(current)));
                current = std::move(next);
            }
            return {};  // the last reservation goes back unsent
        },
        simple_workers([&](BlockJob& job) -> Result<BlockOutput> {
            const int now = ++at_work;
            int m = most.load();
            while (now > m && !most.compare_exchange_weak(m, now)) {
            }
            std::this_thread::yield();
            --at_work;
            return transform(job);
        }),
        w.action());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(w.indices, range(50));
    EXPECT_EQ(most.load(), 1);
}

TEST(PipelineTest, AReservationDroppedUnsentGoesBack) {
    // Block 0 (600 of 1000) is at work until the producer has its last
    // reservation: 400 fit only if the 300 dropped unsent went back.
    PipelinePlan plan = plan_pipeline(2, 1, 0);
    plan.memory = 1000;
    CancelFlag cancel{false};
    std::atomic<bool> reserved{false};
    Written w;
    Status st = run_pipeline(
        plan, cancel,
        [&](BlockSender& s) -> Status {
            VARLO_TRY(Reservation first, s.reserve(600));
            VARLO_CHECK(s.send_block(block_bytes(0), 0, {}, std::move(first)));
            { VARLO_TRY(Reservation dropped, s.reserve(300)); }
            VARLO_TRY(Reservation last, s.reserve(400));
            raise(reserved);
            return s.send_block(block_bytes(1), 0, {}, std::move(last));
        },
        simple_workers([&](BlockJob& job) -> Result<BlockOutput> {
            if (job.index == 0) wait_for(reserved);
            return transform(job);
        }),
        w.action());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(w.indices, range(2));
}

TEST(PipelineTest, AProducerWaitingForTheBoundStopsWithTheRun) {
    // The producer waits for room while block 0 is at work or its output
    // waits to be consumed; then the flag rises (block 0's worker raises it
    // and goes on only once the wait has ended: nothing but the rise can end
    // it), or the consumer fails on block 0: the wait ends with the run,
    // whose outcome is the cancellation or the consumer's failure.
    const struct {
        std::string what;
        bool by_cancel;
    } cases[] = {{"cancel flag", true}, {"a failed write", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PipelinePlan plan = plan_pipeline(2, 1, 0);
        plan.memory = 100;
        CancelFlag cancel{false};
        std::atomic<bool> waiting{false};
        std::atomic<bool> refused{false};
        Status st = run_pipeline(
            plan, cancel,
            [&](BlockSender& s) -> Status {
                VARLO_TRY(Reservation first, s.reserve(100));
                VARLO_CHECK(s.send_block(block_bytes(0), 0, {}, std::move(first)));
                raise(waiting);
                Result<Reservation> second = s.reserve(100);
                if (!second) raise(refused);
                if (!second) return std::move(second).error();
                return s.send_block(block_bytes(1), 0, {}, std::move(*second));
            },
            simple_workers([&](BlockJob& job) -> Result<BlockOutput> {
                if (job.index == 0) {
                    wait_for(waiting);
                    if (c.by_cancel) {
                        cancel.store(true);
                        wait_for(refused);
                    }
                    // Its output holds the bound until it is consumed.
                    return BlockOutput{job.buffer(100), job.data.size()};
                }
                return transform(job);
            }),
            [&](std::uint64_t, BlockOutput&) -> Status {
                return CoreError::io_condition("zapis nie powiódł się");
            });
        ASSERT_FALSE(st);
        if (c.by_cancel) {
            EXPECT_EQ(st.error().kind(), ErrorKind::cancelled);
        } else {
            EXPECT_EQ(st.error().message(),
                      CoreError::io_condition("zapis nie powiódł się").message());
        }
        EXPECT_TRUE(refused.load());
    }
}

TEST(PipelineTest, WithoutABoundReservingNeverWaits) {
    CancelFlag cancel{false};
    Written w;
    Status st = run_pipeline(
        plan_pipeline(2, 1, 0), cancel,
        [&](BlockSender& s) -> Status {
            for (int i = 0; i < 20; ++i) {
                VARLO_TRY(Reservation r, s.reserve(std::uint64_t{1} << 40));
                EXPECT_EQ(r.bytes(), std::uint64_t{1} << 40);
                VARLO_CHECK(s.send_block(block_bytes(s.next_index()), 0, {}, std::move(r)));
            }
            return {};
        },
        simple_workers([](BlockJob& job) -> Result<BlockOutput> { return transform(job); }),
        w.action());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(w.indices, range(20));
}

}  // namespace
}  // namespace varlo

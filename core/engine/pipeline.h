// The block pipeline that packs and extracts in parallel (progress and
// cancellation are core/base/progress.h's, its buffers core/base/block_buffer.h's).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/block_buffer.h"
#include "core/base/byte_reader.h"
#include "core/base/error.h"
#include "core/base/progress.h"

namespace varlo {

// ---------------------------------------------------------------------------
// Block pipeline: one producer cuts a stream into blocks, workers turn each
// block into output independently, and the calling thread consumes the
// outputs in block order. The output never depends on the worker count.

// One unit of work on the job queue.
struct BlockJob {
    std::uint64_t index = 0;  // position in the output stream, from 0 without gaps
    // The caller's own mark of what to make of the block (the own format
    // passes its frame kind); the pipeline never looks at it.
    std::uint8_t tag = 0;
    BlockBuffer data;
    // Memory the producer took for the block's output, within the run's
    // bound, when it knew how much the output takes; empty otherwise.
    BlockBuffer output{};
    // The run's buffers; a worker takes its output from here.
    BlockPool* pool = nullptr;
    // What the producer reserved for the work on the block beside its
    // buffers; it goes back as the worker is done with the block.
    Reservation reserved{};

    // A buffer of `size` bytes (not set) from the run's pool; fresh memory
    // for a job made outside a run.
    BlockBuffer buffer(std::size_t size) const { return pool ? pool->take(size) : BlockBuffer(size); }
    // The same within the run's memory bound: none when it has no room now.
    // A worker never waits for memory; it does without (it leaves the block
    // to be decoded in order, in small pieces).
    std::optional<BlockBuffer> try_buffer(std::size_t size) const {
        return pool ? pool->try_take(size) : std::optional<BlockBuffer>(BlockBuffer(size));
    }
    // `size` bytes (not set) for the output: the memory the producer took
    // for it, or a buffer of the run when it took none or too little.
    BlockBuffer take_output(std::size_t size) {
        BlockBuffer out = std::move(output);
        if (out.capacity() < size) out = buffer(size);
        out.resize(size);
        return out;
    }
};

// What a worker makes of one block.
struct BlockOutput {
    BlockOutput() = default;
    BlockOutput(BlockBuffer b, std::uint64_t raw) : bytes(std::move(b)), raw_len(raw) {}

    BlockBuffer bytes;
    std::uint64_t raw_len = 0;  // uncompressed length, for progress
    // A job that carried several of the caller's blocks (a batch of small
    // frames: one hand-over for all of them) gives their outputs one after
    // the other in `bytes`, and here the length of each; empty for a job of
    // one block. The pipeline never looks at it.
    std::vector<std::uint64_t> parts;
    // Such a job whose block failed part-way: the outputs before it (in
    // `parts`) are good and are consumed first; this is the failed block's
    // error, which the consumer returns after them.
    std::optional<CoreError> failed_after;
};

// One unit on the result queue; a failure that belongs to no block has no index.
struct BlockResult {
    std::optional<std::uint64_t> index;
    Result<BlockOutput> outcome;
};

// Workers of one run never exceed this, whatever was asked for.
inline constexpr std::uint64_t MAX_PIPELINE_WORKERS = 256;
// Blocks per worker between the producer and the in-order consumer.
inline constexpr std::uint64_t BLOCKS_PER_WORKER = 3;

// The shape of one run, fixed before it starts so that callers can show and
// report the worker count that is really used.
struct PipelinePlan {
    std::uint64_t workers = 1;
    std::uint64_t block_size = 0;
    // Bytes the run's blocks and outputs may hold at once, in flight and
    // kept for reuse together, with what the producer reserves for their
    // work (its pool's bound); 0: none beyond the count of blocks in flight.
    std::uint64_t memory = 0;
};

// What one worker costs in memory: the blocks in flight for it (3 of up to
// `block_size` bytes) and the state it keeps for the whole run (a codec's
// context, its dictionary).
struct PipelineCost {
    std::uint64_t block_size = 0;
    std::uint64_t worker_state = 0;
    // For blocks whose size says nothing about what they turn into (a
    // decoder's, whose output is what the archive claims): the run's bound
    // on its blocks and outputs together (PipelinePlan::memory), in place of
    // three blocks a worker. The workers' own state then stays within the
    // same amount too, so a run holds at most twice this whatever the
    // thread count. 0: blocks of `block_size`.
    std::uint64_t run_memory = 0;
    // With a run bound: what each worker of the run adds to it, so that
    // every worker has blocks to decode and room for what they decode to
    // while the blocks finished out of turn wait for the one before them.
    // The bound grows so from `run_memory` up to a quarter of the machine's
    // physical memory (as xz sizes its decoder threads), with the workers
    // that run and the machine, never with what the blocks claim. 0: the
    // bound is `run_memory` whatever the worker count.
    std::uint64_t run_memory_per_worker = 0;
};

// The bound a decoding run of archive data holds its blocks to at the least
// (PipelineCost::run_memory): far above what honest blocks need to keep a
// few workers busy, far below what a bomb's blocks claim.
inline constexpr std::uint64_t DECODING_MEMORY = std::uint64_t{256} << 20;
// What each worker of a decoding run adds to its bound
// (PipelineCost::run_memory_per_worker): its three blocks in flight of xz's
// default 24 MiB, the compressed block beside what it decodes to, with room
// to spare for blocks that compress little.
inline constexpr std::uint64_t DECODING_MEMORY_PER_WORKER = std::uint64_t{128} << 20;

// A decoding run's cost in memory: blocks of up to `block_size` bytes, a
// worker's own state of `worker_state`, and a bound of DECODING_MEMORY
// growing by DECODING_MEMORY_PER_WORKER a worker.
PipelineCost decoding_cost(std::uint64_t block_size, std::uint64_t worker_state);

// Worker count for `threads` (0 counts as 1): at most MAX_PIPELINE_WORKERS,
// and no more than fit into `available_memory` bytes at `cost` each (0 =
// unknown, no bound); at least 1. With a run bound, its bytes come first
// (grown for the workers within a quarter of `physical_memory`; 0 = unknown:
// not grown) and the workers' state shares the
// rest (and never exceeds the bound).
PipelinePlan plan_pipeline(std::uint64_t threads, const PipelineCost& cost,
                           std::uint64_t available_memory, std::uint64_t physical_memory = 0);
// The same with the memory the machine has now; a run with a run bound (a
// decoding run) on at most decoding_threads(threads) workers.
PipelinePlan plan_pipeline(std::uint64_t threads, const PipelineCost& cost);
// The bound of a decoding run of `threads` workers on this machine, for a
// decoder that runs its own threads (liblzma's) within it.
std::uint64_t decoding_memory(std::uint64_t threads);
// The threads a decoding asked to run on `threads` (0: every processor)
// really runs on: never more than the machine's processors, as more would
// only add blocks in flight (and memory) without decoding any faster. At
// least 1.
std::uint64_t decoding_threads(std::uint64_t threads);
// Workers that keep no state of their own: only their blocks count.
PipelinePlan plan_pipeline(std::uint64_t threads, std::uint64_t block_size,
                           std::uint64_t available_memory);
PipelinePlan plan_pipeline(std::uint64_t threads, std::uint64_t block_size);

namespace detail {
struct PipelineRun;
struct ItemsAheadState;
}

// The producer's side of a run: hands blocks over and sees the stop signals.
class BlockSender {
public:
    // Hands one block over, with the memory for its output when the
    // producer knows how much that takes (BlockJob::output). Fails with
    // cancelled, dropping both, when the run is stopping, cancellation was
    // asked for or the queues have closed; otherwise waits for a token (at
    // most 3 blocks per worker in flight) and for room in the job queue.
    // Workers skip every block once cancellation was asked for, so a run
    // stops within one block's work.
    // `reserved` goes with the block, held until its worker is done with it.
    Status send_block(BlockBuffer block, std::uint8_t tag = 0, BlockBuffer output = {},
                      Reservation reserved = {});
    // Counts `bytes` of memory the work on the next block takes beside the
    // run's buffers (a coder sized to the block) within the run's memory
    // bound: it waits for room as buffer() does, and goes beyond the bound
    // only when nothing handed over is left to be consumed (one larger than
    // the bound then goes alone). Without a bound it never waits. Fails with cancelled
    // once the run stops or cancellation is asked for.
    Result<Reservation> reserve(std::uint64_t bytes);
    // A buffer of `size` bytes (not set) from the run's pool, for the next
    // block or its output. In a run with a memory bound it waits for room
    // while blocks handed over are still to be consumed, and takes it
    // beyond the bound only when none is.
    BlockBuffer buffer(std::size_t size);
    // The run's pool, for what a producer makes beside its blocks.
    BlockPool& pool();
    // The user's cancel flag; producers read it before each input item and
    // before reading each block.
    bool cancel_requested() const;
    // The run's own stop flag: raised after the first failure anywhere.
    bool stop_requested() const;
    void request_stop();
    // Index the next block will get (= blocks sent so far).
    std::uint64_t next_index() const { return next_index_; }
    // Blocks handed over that no worker has taken yet; none means the
    // workers are waiting for the producer.
    std::uint64_t jobs_waiting() const;

private:
    friend struct detail::PipelineRun;
    friend class ItemsAhead;
    explicit BlockSender(detail::PipelineRun& run) : run_(run) {}
    detail::PipelineRun& run_;
    std::uint64_t next_index_ = 0;
};

// Items made ready ahead of the producer. A producer whose items cost more
// in system calls than in bytes (many small files: an open, a stat, a read
// and a close each) has helper threads of the run prepare the next items
// while it hands the earlier ones over in order, so the workers are not
// left waiting for one thread's system calls. Helpers take the items in
// order; an item the producer prepares itself (a large file, read block by
// block within the run's tokens) is skipped. What the prepared items hold
// until the producer takes them stays within a budget of bytes, beside the
// run's tokens. The producer owns it for the run: it is made and dropped on
// the producer's thread, and dropping it waits for the helpers.
class ItemsAhead {
public:
    // Prepares item `item` on helper `helper` (0 up to the helper count),
    // which may keep state of its own (open folders); where the outcome is
    // kept is the caller's.
    using Prepare = std::function<void(std::size_t helper, std::size_t item)>;
    // Bytes an item holds once prepared, or nothing for one the producer
    // prepares itself.
    using Cost = std::function<std::optional<std::uint64_t>(std::size_t item)>;

    ItemsAhead(BlockSender& sender, std::uint64_t helpers, std::size_t items, std::uint64_t budget,
               const Cost& cost, Prepare prepare);
    ~ItemsAhead();
    ItemsAhead(const ItemsAhead&) = delete;
    ItemsAhead& operator=(const ItemsAhead&) = delete;

    // Called for every item in order: waits until `item` is prepared (true)
    // or says that it is the producer's own (false); its bytes leave the
    // budget as the producer takes them. Cancelled as soon as the run stops
    // or cancellation is asked for.
    Result<bool> take(std::size_t item);

private:
    std::unique_ptr<detail::ItemsAheadState> state_;
};

// Helpers that prepare items ahead for a run of `workers` workers: enough to
// keep them fed with small files (one helper's opens, reads and digests fall
// behind even two workers at the fastest level), few enough not to take the
// cores they compress on.
std::uint64_t helpers_ahead(std::uint64_t workers);

// Turns one job into one outcome; one instance per worker thread, so it may
// keep state for the whole run (a compression context).
using BlockWorker = std::function<Result<BlockOutput>(BlockJob& job)>;
// Makes a worker on its thread. A failure belongs to no block: it stops the
// run and that worker answers every job with cancelled.
using BlockWorkerFactory = std::function<Result<BlockWorker>()>;
// Consumes each successful outcome in index order, on the calling thread.
using InOrderAction = std::function<Status(std::uint64_t index, BlockOutput& output)>;

namespace detail {
class BlockStream;
Status run_blocks(const PipelinePlan& plan, const CancelFlag& cancel,
                  const std::function<Status(BlockSender&)>& producer,
                  const BlockWorkerFactory& make_worker, const InOrderAction& in_order_action);

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

// Runs one pipeline: the producer on its own thread, `plan.workers` workers,
// and `in_order_action` on the calling thread. Every thread has ended when it
// returns. The outcome is the first failure in block order unless that is a
// cancellation; then the producer's own failure; then cancelled; with no
// failure, the producer's result. `Producer` is callable as
// Status(BlockSender&) or Result<T>(BlockSender&).
template <class Producer>
auto run_pipeline(const PipelinePlan& plan, const CancelFlag& cancel, Producer&& producer,
                  const BlockWorkerFactory& make_worker, const InOrderAction& in_order_action)
    -> std::invoke_result_t<Producer&, BlockSender&> {
    using R = std::invoke_result_t<Producer&, BlockSender&>;
    if constexpr (std::is_same_v<R, Status>) {
        return detail::run_blocks(plan, cancel, producer, make_worker, in_order_action);
    } else {
        static_assert(detail::IsResult<R>::value, "a producer returns Status or Result<T>");
        std::optional<R> produced;
        Status st = detail::run_blocks(
            plan, cancel,
            [&](BlockSender& s) -> Status {
                produced.emplace(producer(s));
                if (!*produced) return std::move(*produced).error();
                return {};
            },
            make_worker, in_order_action);
        if (!st) return std::move(st).error();
        return std::move(*produced);
    }
}

// ---------------------------------------------------------------------------
// Lanes: ordered consumers after the in-order one. The calling thread takes
// the outputs in block order and hands steps on to lanes; each lane runs the
// steps handed to it in that order on a thread of the run, and lanes run
// beside each other (an extraction puts one file's steps on one lane and
// writes different files at the same time). The steps that carry bytes
// handed while an output is consumed (its block, or the pieces of a batch
// spread over several lanes) share that output's token, which goes back
// once the last of them is done, so the lanes hold nothing beyond the run's
// own bound.

// One step for a lane.
struct LaneStep {
    std::uint8_t tag = 0;     // the caller's mark of what to do
    std::uint64_t value = 0;  // the caller's number for it
    BlockBuffer bytes;  // a block, or nothing
};

// What one lane makes of each step, on the lane's thread; one instance per
// lane, so it may keep state from step to step (a file being written). After
// the first failure of any lane no lane runs another step, and each lane's
// worker is dropped on its own thread (what it held goes with it).
using LaneWorker = std::function<Status(LaneStep& step)>;
// Makes a lane's worker on the lane's thread.
using LaneWorkerFactory = std::function<LaneWorker()>;

// Steps that may wait on one lane; handing more waits for the lane.
inline constexpr std::size_t MAX_LANE_STEPS = 4096;

namespace detail {
class LaneSet;
}

// The calling thread's hold on the lanes of a run; valid while the run is.
class PipelineLanes {
public:
    std::size_t count() const;
    // The lane with the fewest bytes waiting; on a tie the one after the
    // lane chosen last, so that small items go round.
    std::size_t least_loaded();
    // Queues `step` on `lane`; bytes handed while an output is being
    // consumed share that output's token. Fails with the first
    // failure of a lane (the step is dropped).
    Status hand(std::size_t lane, LaneStep step);

private:
    friend class detail::BlockStream;
    friend class LaneRun;
    // `stream`: the run whose outputs the lanes' bytes come from; none for
    // lanes of their own.
    PipelineLanes(detail::BlockStream* stream, detail::LaneSet* lanes)
        : stream_(stream), lanes_(lanes) {}
    detail::BlockStream* stream_;
    detail::LaneSet* lanes_;
};

// Lanes of their own, for a consumer that is no run's in-order consumer: a
// reader that walks a decoded stream on the calling thread hands each file's
// steps to a lane as a run's consumer does (the same lanes, steps and
// workers). With no run's tokens to share, the bytes handed to the lanes and
// not yet done with stay within `budget` together: handing more waits for
// the lanes (one step always goes when nothing waits). The first failure of
// a lane is the error of every later hand-over and of close().
class LaneRun {
public:
    LaneRun(std::uint64_t lanes, LaneWorkerFactory make_lane, std::uint64_t budget);
    // Closes the lanes when close() was not called.
    ~LaneRun();
    LaneRun(const LaneRun&) = delete;
    LaneRun& operator=(const LaneRun&) = delete;

    PipelineLanes& lanes() { return handle_; }
    // Every lane runs every step handed to it and ends; the first failure of
    // a lane. Later calls give the same.
    Status close();

private:
    std::unique_ptr<detail::LaneSet> set_;
    PipelineLanes handle_;
};

// A run whose in-order consumer hands work on to `lanes` lanes made by
// `make_lane` (none: the plain run). `start` runs on the calling thread before
// the first output, for the steps that come before any block. When it
// returns, every lane has run every step handed to it (also after a
// cancellation or a failed block: work handed over is finished, not cut) and
// ended. A lane's failure stops the run and is its outcome unless a block
// failed first.
Status run_pipeline_with_lanes(const PipelinePlan& plan, const CancelFlag& cancel,
                               const std::function<Status(BlockSender&)>& producer,
                               const BlockWorkerFactory& make_worker, std::uint64_t lanes,
                               const LaneWorkerFactory& make_lane,
                               const std::function<Status(PipelineLanes&)>& start,
                               const InOrderAction& in_order_action);

// The pull form of a run: the same producer and workers, but the calling
// thread takes the outputs in block order by reading them as one stream of
// bytes, when it wants them (a decoder handing its output to a reader that
// pulls, such as an archive library). A failure anywhere in the run is the
// error of the read that reaches it; dropping the reader stops the run and
// waits for its threads.
class PipelineReader final : public ByteReader {
public:
    PipelineReader(const PipelinePlan& plan, const CancelFlag& cancel,
                   std::function<Status(BlockSender&)> producer, BlockWorkerFactory make_worker);
    ~PipelineReader() override;
    PipelineReader(const PipelineReader&) = delete;
    PipelineReader& operator=(const PipelineReader&) = delete;

    Result<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    std::unique_ptr<detail::BlockStream> stream_;
    BlockOutput current_;
    std::size_t position_ = 0;
    bool ended_ = false;
};

}  // namespace varlo

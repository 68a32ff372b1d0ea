// Progress reporting and cancellation shared by every long operation, and
// the block pipeline that packs and extracts in parallel.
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

#include "core/byte_reader.h"
#include "core/cancel.h"
#include "core/error.h"

namespace varlo {

enum class ProgressPhase : std::uint8_t {
    scanning = 0,
    deriving_key = 1,
    packing = 2,
    unpacking = 3,
    verifying = 4,
    finishing = 5,
    splitting = 6,
    hashing = 7,
    documents = 8,
};

std::string_view to_name(ProgressPhase p);

struct Progress {
    std::string current;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t threads = 1;
    ProgressPhase phase = ProgressPhase::scanning;
};

// Called from any thread, possibly at the same time; must be cheap and never
// block on the operation. Receivers copy what they keep.
using ProgressFn = std::function<void(const Progress&)>;

// ---------------------------------------------------------------------------
// Block pipeline: one producer cuts a stream into blocks, workers turn each
// block into output independently, and the calling thread consumes the
// outputs in block order. The output never depends on the worker count.

class BlockPool;

namespace detail {
// How a buffer's memory goes back: pages of its own straight to the system
// (`mapped` bytes of them), or to the heap.
struct BufferRelease {
    std::size_t mapped = 0;
    void operator()(std::uint8_t* p) const;
};
using BufferStorage = std::unique_ptr<std::uint8_t[], BufferRelease>;
// `n` bytes, not set: pages of their own when `own_pages`, else from the
// heap. std::bad_alloc when the system has none to give.
BufferStorage allocate_buffer(std::size_t n, bool own_pages);
}  // namespace detail

// The bytes of one block or one output on their way through the pipeline.
// It reads like a byte vector (and a std::span takes it as one), with two differences that make a run cheap:
// growing it leaves the new bytes as they are (every producer and worker
// writes a block before it reads it, so zero-filling megabytes per block is
// wasted work), and a buffer taken from a run's pool goes back to that pool
// when it is dropped, wherever that happens (producer, worker, the
// consumer, a thread the consumer hands it to), so a run allocates and
// page-faults its blocks once and then reuses them.
class BlockBuffer {
public:
    BlockBuffer() = default;
    // `size` bytes of fresh memory, not set, belonging to no pool.
    explicit BlockBuffer(std::size_t size);
    // A copy of `bytes`, belonging to no pool.
    explicit BlockBuffer(std::span<const std::uint8_t> bytes);
    BlockBuffer(BlockBuffer&& other) noexcept;
    BlockBuffer& operator=(BlockBuffer&& other) noexcept;
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;
    ~BlockBuffer();

    std::uint8_t* data() { return storage_.get(); }
    const std::uint8_t* data() const { return storage_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    std::uint8_t* begin() { return data(); }
    std::uint8_t* end() { return data() + size_; }
    const std::uint8_t* begin() const { return data(); }
    const std::uint8_t* end() const { return data() + size_; }
    std::uint8_t& operator[](std::size_t i) { return storage_[i]; }
    std::uint8_t operator[](std::size_t i) const { return storage_[i]; }

    // Keeps the first min(size, n) bytes; bytes beyond the old size are not set.
    void resize(std::size_t n);
    void reserve(std::size_t n);
    // Grows the capacity to at least `n` bytes as reserve does, but within
    // the memory bound of the pool the buffer belongs to: false, with
    // nothing changed, when the bound has no room for it now or the system
    // has no memory to give.
    bool try_reserve(std::size_t n);
    void clear() { size_ = 0; }
    void push_back(std::uint8_t b);
    void append(std::span<const std::uint8_t> bytes);
    template <class It>
    void assign(It first, It last) {
        const auto n = static_cast<std::size_t>(std::distance(first, last));
        clear();
        reserve(n);
        std::copy(first, last, data());
        size_ = n;
    }
    // Zeroes the bytes in use (a decrypted block that failed its check) and empties it.
    void wipe();

private:
    friend class BlockPool;
    // Takes `grown` (`n` bytes) as the storage, with the bytes in use.
    void move_into(detail::BufferStorage grown, std::size_t n);
    detail::BufferStorage storage_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::shared_ptr<BlockPool> pool_;  // where the memory goes back to; none: freed
};

// Bytes of a pool's count held for memory that is not one of its buffers:
// what the work on a block takes beside them (a coder's tables sized to the
// block). They stay counted, against the pool's bound, until it is dropped.
class Reservation {
public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation();

    std::uint64_t bytes() const { return bytes_; }

private:
    friend class BlockPool;
    Reservation(std::shared_ptr<BlockPool> pool, std::uint64_t bytes)
        : pool_(std::move(pool)), bytes_(bytes) {}
    std::shared_ptr<BlockPool> pool_;
    std::uint64_t bytes_ = 0;
};

// The free list of one run: buffers dropped anywhere come back here and are
// handed out again. It keeps at most `max_free` of them (the pipeline's
// tokens bound how many blocks are in flight, so a run never needs more);
// beyond that a dropped buffer's memory is freed.
//
// A pool with a memory bound also counts the bytes of its buffers, those
// handed out and those kept for reuse together, and keeps them within the
// bound: what it keeps for reuse is freed to make room, a request the bound
// has no room for waits (the producer of a run) or is refused (a worker,
// which never waits for memory: the blocks it would wait for may be the
// ones held back behind its own). Only a request that may not wait nor be
// refused goes beyond the bound, and is counted. Memory of the run's work
// that is no buffer is counted the same way, through reservations: the
// bytes the pool counts are all the run holds in flight, in one count.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
public:
    // `bound`: bytes the pool's buffers may hold at once; 0 = no bound.
    explicit BlockPool(std::size_t max_free, std::uint64_t bound = 0)
        : max_free_(max_free), bound_(bound) {}
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool();

    // A buffer of `size` bytes, not set: a free one large enough when there
    // is one, else fresh memory (without a bound as large as the largest
    // asked for so far, so that it serves any later request of the run).
    // Never refused, whatever the bound says.
    BlockBuffer take(std::size_t size);
    // The same within the bound: none when the bound has no room for it
    // even after dropping the buffers kept for reuse, or when the system
    // has no memory to give.
    std::optional<BlockBuffer> try_take(std::size_t size);
    // The same, waiting for room within the bound until there is some or
    // `go_ahead` says the buffer is to be taken anyway (nothing the wait
    // could end is left); `go_ahead` is asked again at every wake().
    BlockBuffer take_waiting(std::size_t size, const std::function<bool()>& go_ahead);
    // Counts `bytes` of memory that is no buffer of the pool, waiting for
    // room as take_waiting does, until the reservation is dropped.
    Reservation reserve_waiting(std::uint64_t bytes, const std::function<bool()>& go_ahead);
    // Has the waits look again at their `go_ahead`.
    void wake();
    // Fresh allocations made so far (what the free list could not serve).
    std::uint64_t allocations() const;
    // Bytes the pool counts now (its buffers, handed out and kept for
    // reuse, and the reservations), and the most they ever were.
    std::uint64_t held() const;
    std::uint64_t peak_held() const;

private:
    friend class BlockBuffer;
    friend class Reservation;
    struct Free {
        detail::BufferStorage storage;
        std::size_t capacity = 0;
    };
    // How a request meets the bound: taken beyond it when it has no room,
    // refused, or waiting (beyond it once `go_ahead` says so).
    enum class Ask : std::uint8_t { always, within_bound, waiting };
    // What a request is for: a buffer, or only the count of its bytes.
    enum class For : std::uint8_t { buffer, reservation };
    // A buffer of `size` bytes, or for a reservation their count (an empty
    // buffer); none when refused.
    std::optional<BlockBuffer> obtain(std::size_t size, Ask ask,
                                      const std::function<bool()>* go_ahead,
                                      For what = For::buffer);
    void give_back(detail::BufferStorage storage, std::size_t capacity);
    // Whether fresh memory of `n` bytes takes pages of its own: in a pool
    // with a bound, large buffers do, so that what it frees leaves the
    // process at once rather than stay with the heap of the thread that
    // took it (a heap keeps what it is given back, outside any bound).
    bool own_pages(std::size_t n) const { return bound_ > 0 && n >= (std::size_t{1} << 20); }
    // Counts `bytes` of fresh memory as handed out: within the bound only
    // when `within_bound` (false: no room), else beyond it when it must.
    bool admit(std::size_t bytes, bool within_bound);
    // Lets go of the count of `bytes` handed out (memory that was not given).
    void count_freed(std::size_t bytes);
    // With m_ held: a free buffer for `size` into `b`, or false.
    bool reuse(std::size_t size, BlockBuffer& b);
    // With m_ held: admit, freeing what is kept for reuse into `dropped`
    // as far as the bound asks.
    bool count_fresh(std::size_t bytes, bool within_bound, std::vector<Free>& dropped);

    mutable std::mutex m_;
    std::condition_variable room_;  // bytes freed, or wake()
    std::vector<Free> free_;
    const std::size_t max_free_;
    const std::uint64_t bound_;
    std::size_t largest_ = 0;
    std::uint64_t allocations_ = 0;
    std::uint64_t handed_out_ = 0;  // bytes of buffers handed out and alive, and of reservations
    std::uint64_t kept_ = 0;        // bytes of the buffers in free_
    std::uint64_t peak_ = 0;
};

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
};

// The bound a decoding run of archive data holds its blocks to
// (PipelineCost::run_memory): far above what honest blocks need to keep
// every worker busy, far below what a bomb's blocks claim.
inline constexpr std::uint64_t DECODING_MEMORY = std::uint64_t{256} << 20;

// Worker count for `threads` (0 counts as 1): at most MAX_PIPELINE_WORKERS,
// and no more than fit into `available_memory` bytes at `cost` each (0 =
// unknown, no bound); at least 1. With a run bound, its bytes come first
// and the workers' state shares the rest (and never exceeds the bound).
PipelinePlan plan_pipeline(std::uint64_t threads, const PipelineCost& cost,
                           std::uint64_t available_memory);
// The same with the memory the machine has now.
PipelinePlan plan_pipeline(std::uint64_t threads, const PipelineCost& cost);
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
// keep them fed with small files, few enough not to take the cores they
// compress on.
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
    PipelineLanes(detail::BlockStream& stream, detail::LaneSet* lanes)
        : stream_(stream), lanes_(lanes) {}
    detail::BlockStream& stream_;
    detail::LaneSet* lanes_;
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

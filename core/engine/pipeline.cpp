#include "core/engine/pipeline.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <new>

#include "core/base/memory.h"
#include "core/platform/system.h"
#include "core/platform/thread.h"

namespace varlo {

PipelineCost decoding_cost(std::uint64_t block_size, std::uint64_t worker_state) {
    return PipelineCost{block_size, worker_state, DECODING_MEMORY, DECODING_MEMORY_PER_WORKER};
}

PipelinePlan plan_pipeline(std::uint64_t threads, const PipelineCost& cost,
                           std::uint64_t available_memory, std::uint64_t physical_memory) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t w = std::clamp<std::uint64_t>(threads, 1, MAX_PIPELINE_WORKERS);
    if (cost.run_memory > 0) {
        // The blocks' bound comes first (at most half of what there is);
        // the workers' state shares what is left, never more than the bound.
        std::uint64_t memory = cost.run_memory;
        if (cost.run_memory_per_worker > 0 && physical_memory > 0) {
            std::uint64_t grown =
                w > MAX / cost.run_memory_per_worker ? MAX : w * cost.run_memory_per_worker;
            memory = std::max(memory, std::min(grown, physical_memory / 4));
        }
        std::uint64_t for_workers = memory;
        if (available_memory > 0) {
            memory = std::max<std::uint64_t>(1, std::min(memory, available_memory / 2));
            for_workers = std::min(for_workers, available_memory - memory);
        }
        if (cost.worker_state > 0)
            w = std::max<std::uint64_t>(1, std::min(w, for_workers / cost.worker_state));
        return PipelinePlan{w, cost.block_size, memory};
    }
    const std::uint64_t blocks =
        cost.block_size > MAX / BLOCKS_PER_WORKER ? MAX : cost.block_size * BLOCKS_PER_WORKER;
    const std::uint64_t per_worker =
        blocks > MAX - cost.worker_state ? MAX : blocks + cost.worker_state;
    if (available_memory > 0 && per_worker > 0)
        w = std::max<std::uint64_t>(1, std::min(w, available_memory / per_worker));
    return PipelinePlan{w, cost.block_size};
}

PipelinePlan plan_pipeline(std::uint64_t threads, const PipelineCost& cost) {
    // A decoding run's bound grows with the workers that really run.
    if (cost.run_memory > 0) threads = decoding_threads(threads);
    return plan_pipeline(threads, cost, platform::available_memory(), platform::physical_memory());
}

std::uint64_t decoding_memory(std::uint64_t threads) {
    return plan_pipeline(threads, decoding_cost(0, 0)).memory;
}

std::uint64_t decoding_threads(std::uint64_t threads) {
    const std::uint64_t processors = std::max<std::uint64_t>(platform::processor_count(), 1);
    return threads == 0 ? processors : std::min(threads, processors);
}

PipelinePlan plan_pipeline(std::uint64_t threads, std::uint64_t block_size,
                           std::uint64_t available_memory) {
    return plan_pipeline(threads, PipelineCost{block_size, 0}, available_memory);
}

PipelinePlan plan_pipeline(std::uint64_t threads, std::uint64_t block_size) {
    return plan_pipeline(threads, PipelineCost{block_size, 0});
}

namespace {

// A blocking FIFO queue with a capacity (0 = unbounded) that closes for
// receivers once every sender is gone and for senders once every receiver is gone.
template <class T>
class Channel {
public:
    Channel(std::size_t capacity, std::size_t senders, std::size_t receivers)
        : capacity_(capacity), senders_(senders), receivers_(receivers) {}

    // Waits for room; false (the value dropped) when no receiver is left.
    bool send(T value) {
        std::unique_lock lock(m_);
        not_full_.wait(
            lock, [&] { return receivers_ == 0 || capacity_ == 0 || queue_.size() < capacity_; });
        if (receivers_ == 0) return false;
        queue_.push_back(std::move(value));
        not_empty_.notify_one();
        return true;
    }

    // Waits for a value; nothing once the queue is empty and every sender is gone.
    std::optional<T> receive() {
        std::unique_lock lock(m_);
        not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
        if (queue_.empty()) return std::nullopt;
        std::optional<T> v(std::move(queue_.front()));
        queue_.pop_front();
        not_full_.notify_one();
        return v;
    }

    std::size_t size() {
        std::lock_guard lock(m_);
        return queue_.size();
    }

    void drop_sender() {
        std::lock_guard lock(m_);
        if (senders_ > 0 && --senders_ == 0) not_empty_.notify_all();
    }

    void drop_receiver() {
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_);
            if (receivers_ > 0 && --receivers_ == 0) {
                dropped.swap(queue_);
                not_full_.notify_all();
            }
        }
    }

private:
    std::mutex m_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::deque<T> queue_;
    const std::size_t capacity_;
    std::size_t senders_;
    std::size_t receivers_;
};

struct Token {};

}  // namespace

namespace detail {

// Memory the system refuses to a thread of a run ends the run with an
// error, not the program: the outcome of the block, or of the producer.
CoreError out_of_memory() {
    return CoreError::limit("brak pamięci: system odmówił jej na przetwarzane bloki");
}

CoreError threads_refused() {
    return CoreError::limit("brak zasobów: system odmówił wątków na przetwarzane bloki");
}

struct PipelineRun {
    PipelineRun(std::uint64_t w, std::uint64_t memory, const CancelFlag& c)
        : workers(w),
          cancel(c),
          // Each block in flight holds at most its input and its output.
          pool(std::make_shared<BlockPool>(2 * BLOCKS_PER_WORKER * w + w, memory)),
          jobs(2 * w, 1, w),
          results(0, w, 1),
          tokens(BLOCKS_PER_WORKER * w, 1, 1),
          // A producer waiting for memory goes on once the run is halted.
          cancel_wake(c, [this] { pool->wake(); }) {}

    const std::uint64_t workers;
    const CancelFlag& cancel;
    const std::shared_ptr<BlockPool> pool;
    // Raised by the run itself (a failure, a consumer that ended early);
    // waits register wakes on it as on `cancel`.
    CancelFlag stop{false};
    std::atomic<bool> refused_memory{false};  // a worker ended for want of memory
    Channel<BlockJob> jobs;
    std::mutex job_receiver;  // idle workers queue here; one waits on the job queue
    Channel<BlockResult> results;
    Channel<Token> tokens;
    const CancelWake cancel_wake;  // after what it wakes

    bool stopping() const { return stop.load(std::memory_order_relaxed); }
    void raise_stop() {
        stop.store(true, std::memory_order_relaxed);
        pool->wake();
    }
    // A cancel request stops the run within one block's work: no block is
    // handed over and no block is worked on once it is seen.
    bool halted() const { return stopping() || is_cancelled(cancel); }

    // One block consumed (or dropped): its token goes back, and a producer
    // waiting for memory looks again whether anything is left to wait for.
    void token_back() {
        tokens.send(Token{});
        pool->wake();
    }

    // Whether the producer's wait for memory is to end without room: blocks
    // it handed over are still to be consumed (their memory comes back)
    // until every token is home; then nothing would come back, and one
    // block always goes.
    bool nothing_to_wait_for() { return halted() || tokens.size() >= BLOCKS_PER_WORKER * workers; }

    // The producer's buffers: within the run's memory bound while there is
    // something to wait for, beyond it once there is not.
    BlockBuffer producer_buffer(std::size_t size) {
        return pool->take_waiting(size, [this] { return nothing_to_wait_for(); });
    }

    // The producer's reservations, counted as its buffers are.
    Result<Reservation> reserve(std::uint64_t bytes) {
        Reservation reserved =
            pool->reserve_waiting(bytes, [this] { return nothing_to_wait_for(); });
        if (halted()) return CoreError::cancelled();
        return reserved;
    }

    Status send(BlockSender& s, BlockBuffer block, std::uint8_t tag, BlockBuffer output,
                Reservation reserved) {
        if (halted()) return CoreError::cancelled();
        if (!tokens.receive()) return CoreError::cancelled();
        if (halted()) return CoreError::cancelled();  // asked while waiting for room
        if (!jobs.send(BlockJob{s.next_index_, tag, std::move(block), std::move(output), pool.get(),
                                std::move(reserved)}))
            return CoreError::cancelled();
        ++s.next_index_;
        return {};
    }

    void produce(const std::function<Status(BlockSender&)>& producer, Status& out) {
        BlockSender sender(*this);
        try {
            out = producer(sender);
        } catch (const std::bad_alloc&) {
            out = out_of_memory();
        }
        if (!out) raise_stop();
        tokens.drop_receiver();
        jobs.drop_sender();
    }

    void work(const BlockWorkerFactory& make_worker) {
        // Memory refused to the worker outside a block's work (its setup,
        // the queues) ends it and the run, which reports it.
        try {
            work_jobs(make_worker);
        } catch (const std::bad_alloc&) {
            refused_memory.store(true, std::memory_order_relaxed);
            raise_stop();
        }
        jobs.drop_receiver();
        results.drop_sender();
    }

    void work_jobs(const BlockWorkerFactory& make_worker) {
        Result<BlockWorker> made = make_worker();
        if (!made) {
            raise_stop();
            results.send(BlockResult{std::nullopt, std::move(made).error()});
        }
        for (;;) {
            std::optional<BlockJob> job;
            {
                std::lock_guard lock(job_receiver);
                job = jobs.receive();
            }
            if (!job) break;
            const std::uint64_t index = job->index;
            Result<BlockOutput> outcome = CoreError::cancelled();
            if (made && !halted()) {
                try {
                    outcome = (*made)(*job);
                } catch (const std::bad_alloc&) {
                    outcome = out_of_memory();
                }
            }
            // The block, and what was reserved for its work, are released
            // before its result waits in the queue.
            job.reset();
            if (!results.send(BlockResult{index, std::move(outcome)})) break;
        }
    }
};

// The token of one output, shared by the lane steps that carry its bytes:
// it goes back to the run when the last of them is done.
class TokenHold {
public:
    explicit TokenHold(PipelineRun& run) : run_(run) {}
    ~TokenHold() { run_.token_back(); }
    TokenHold(const TokenHold&) = delete;
    TokenHold& operator=(const TokenHold&) = delete;

private:
    PipelineRun& run_;
};

// The lanes of one run: a queue of steps and a thread for each lane.
// `failed` is told of the first failure of a lane (a run stops); `budget`,
// when not 0, bounds the bytes waiting on all lanes together (lanes of
// their own, whose bytes share no run's tokens).
class LaneSet {
public:
    LaneSet(std::uint64_t count, LaneWorkerFactory make_lane, std::function<void()> failed,
            std::uint64_t budget = 0)
        : make_lane_(std::move(make_lane)),
          failed_(std::move(failed)),
          budget_(budget),
          lanes_(count) {
        threads_.reserve(count);
        for (Lane& lane : lanes_)
            threads_.push_back(
                platform::Thread::start("wątek toru", [this, &lane] { loop(lane); }));
    }
    ~LaneSet() { close(); }
    LaneSet(const LaneSet&) = delete;
    LaneSet& operator=(const LaneSet&) = delete;

    std::size_t count() const { return lanes_.size(); }

    std::size_t least_loaded() {
        std::lock_guard lock(m_);
        std::size_t best = next_ % lanes_.size();
        for (std::size_t i = 1; i < lanes_.size(); ++i) {
            const std::size_t k = (next_ + i) % lanes_.size();
            if (lanes_[k].queued < lanes_[best].queued) best = k;
        }
        next_ = best + 1;
        return best;
    }

    // `token`: the step shares a block's token, given back once the last
    // step sharing it is done.
    Status hand(std::size_t k, LaneStep step, std::shared_ptr<TokenHold> token) {
        if (k >= lanes_.size()) internal_error("tor spoza przebiegu");
        Lane& lane = lanes_[k];
        const std::uint64_t n = step.bytes.size();
        {
            std::unique_lock lock(m_);
            // Within the budget, but one step always goes when nothing waits.
            room_.wait(lock, [&] {
                return error_ || (lane.steps.size() < MAX_LANE_STEPS &&
                                  (budget_ == 0 || queued_ == 0 || queued_ + n <= budget_));
            });
            if (error_) return error_->clone();
            lane.queued += n;
            queued_ += n;
            lane.steps.push_back(Queued{std::move(step), std::move(token)});
        }
        lane.wake.notify_one();
        return {};
    }

    // Every lane runs what it was handed and ends; the first failure of a lane.
    std::optional<CoreError> close() {
        if (!closed_) {
            {
                std::lock_guard lock(m_);
                closing_ = true;
            }
            for (Lane& lane : lanes_) lane.wake.notify_all();
            for (auto& t : threads_) t.join();
            closed_ = true;
        }
        if (error_) return error_->clone();
        return std::nullopt;
    }

private:
    struct Queued {
        LaneStep step;
        std::shared_ptr<TokenHold> token;
    };
    struct Lane {
        std::deque<Queued> steps;  // under m_
        std::uint64_t queued = 0;  // bytes waiting or at work, under m_
        std::condition_variable wake;
    };

    void loop(Lane& lane) {
        LaneWorker worker = make_lane_();
        for (;;) {
            Queued q;
            bool failed = false;
            {
                std::unique_lock lock(m_);
                lane.wake.wait(lock, [&] { return !lane.steps.empty() || closing_; });
                if (lane.steps.empty()) break;
                q = std::move(lane.steps.front());
                lane.steps.pop_front();
                failed = error_.has_value();
            }
            Status done;
            if (!failed) done = worker(q.step);
            // After a failure the worker goes at once, with whatever it held
            // unfinished.
            if (failed || !done) worker = nullptr;
            const std::uint64_t n = q.step.bytes.size();
            q.step.bytes = BlockBuffer();  // freed before its token goes back
            q.token.reset();
            {
                std::lock_guard lock(m_);
                if (!done && !error_) {
                    error_ = std::move(done).error();
                    if (failed_) failed_();
                }
                lane.queued -= n;
                queued_ -= n;
            }
            room_.notify_all();
        }
        worker = nullptr;
    }

    const LaneWorkerFactory make_lane_;
    const std::function<void()> failed_;
    const std::uint64_t budget_;
    std::mutex m_;
    std::condition_variable room_;  // a step left a lane, or a lane failed
    std::deque<Lane> lanes_;        // deque: a lane stays where it is
    std::uint64_t queued_ = 0;      // bytes waiting or at work on every lane, under m_
    std::vector<platform::Thread> threads_;
    std::size_t next_ = 0;
    bool closing_ = false;  // under m_
    bool closed_ = false;   // the calling thread's
    std::optional<CoreError> error_;  // under m_; read unlocked only after the threads ended
};

// One run seen from the calling thread: it starts the threads, hands out
// the outputs in block order one at a time, and at the end drains what is
// left, waits for every thread and chooses the run's outcome.
class BlockStream {
public:
    struct InOrder {
        std::uint64_t index = 0;
        BlockOutput output;
    };

    BlockStream(const PipelinePlan& plan, const CancelFlag& cancel,
                std::function<Status(BlockSender&)> producer, BlockWorkerFactory make_worker,
                std::uint64_t lanes = 0, LaneWorkerFactory make_lane = {})
        : producer_(std::move(producer)),
          make_worker_(std::move(make_worker)),
          cancel_(cancel),
          run_(std::clamp<std::uint64_t>(plan.workers, 1, MAX_PIPELINE_WORKERS), plan.memory,
               cancel) {
        if (lanes > 0)
            lanes_.emplace(std::min<std::uint64_t>(lanes, MAX_PIPELINE_WORKERS),
                           std::move(make_lane), [this] { run_.raise_stop(); });
        const std::uint64_t w = run_.workers;
        for (std::uint64_t i = 0; i < BLOCKS_PER_WORKER * w; ++i)
            if (!run_.tokens.send(Token{})) internal_error("kanal zetonow");
        threads_.reserve(w + 1);
        // A thread the system refuses (its memory or its count spent, as
        // under an address-space limit) is no fault of the program: the run
        // goes on with the workers it got, or ends with a limit error when
        // it has no producer or no worker.
        auto producer_thread = platform::Thread::try_start(
            "watek czytajacy", [this] { run_.produce(producer_, produced_); });
        if (producer_thread) {
            threads_.push_back(std::move(*producer_thread));
        } else {
            fail(threads_refused());
            run_.tokens.drop_receiver();
            run_.jobs.drop_sender();
        }
        std::uint64_t started = 0;
        for (std::uint64_t i = 0; i < w; ++i) {
            if (producer_thread && (started == i)) {
                auto worker = platform::Thread::try_start("wątek roboczy",
                                                          [this] { run_.work(make_worker_); });
                if (worker) {
                    threads_.push_back(std::move(*worker));
                    ++started;
                    continue;
                }
            }
            // The share of a worker that never ran.
            run_.jobs.drop_receiver();
            run_.results.drop_sender();
        }
        if (producer_thread && started == 0) fail(threads_refused());
    }

    ~BlockStream() { (void)finish(); }
    BlockStream(const BlockStream&) = delete;
    BlockStream& operator=(const BlockStream&) = delete;

    // The next output in block order, or nothing once the run has ended or
    // failed (finish() then tells which).
    std::optional<InOrder> next() {
        release_held();
        for (;;) {
            if (first_error_ || finished_) return std::nullopt;
            if (auto it = early_.find(next_); it != early_.end()) {
                Result<BlockOutput> outcome = std::move(it->second);
                early_.erase(it);
                const std::uint64_t index = next_++;
                // The block counts as in flight until its consumer is done
                // with it: its token goes back at the next call.
                held_ = true;
                // Nothing more is consumed once cancellation was asked for.
                if (is_cancelled(cancel_)) {
                    fail(CoreError::cancelled());
                    release_held();
                    return std::nullopt;
                }
                if (!outcome) {
                    fail(std::move(outcome).error());
                    release_held();
                    return std::nullopt;
                }
                return InOrder{index, std::move(*outcome)};
            }
            std::optional<BlockResult> r = run_.results.receive();
            if (!r) return std::nullopt;  // every worker has ended
            if (!r->index) {
                // A failure that belongs to no block raised the stop flag itself,
                // so a cancellation recorded before it is only its echo.
                if (!first_error_ || first_error_->kind() == ErrorKind::cancelled)
                    first_error_ = std::move(r->outcome).error();
                continue;
            }
            early_.emplace(*r->index, std::move(r->outcome));
        }
    }

    // The consumer's own failure (a write that failed): the run stops.
    void fail(CoreError error) {
        if (!first_error_) first_error_ = std::move(error);
        run_.raise_stop();
    }

    // Drains the run, waits for every thread and gives the outcome: the first
    // failure in block order unless it is a cancellation, then the
    // producer's own failure, then cancelled; with no failure the producer's.
    Status finish() {
        if (finished_) return outcome();
        release_held();
        // A consumer that stopped early stops the run too.
        if (!first_error_ && !run_.stopping()) {
            if (next() || !early_.empty()) fail(CoreError::cancelled());
            release_held();
        }
        // The lanes finish what was handed to them (it never waits for the
        // rest of the run); a lane's failure stands for the cancellation it
        // caused.
        if (lanes_) {
            std::optional<CoreError> failed = lanes_->close();
            if (failed && (!first_error_ || first_error_->kind() == ErrorKind::cancelled))
                first_error_ = std::move(failed);
        }
        for (std::size_t i = 0; i < early_.size(); ++i) run_.token_back();
        early_.clear();
        while (auto r = run_.results.receive()) {
            if (!r->index) {
                if (!first_error_ || first_error_->kind() == ErrorKind::cancelled)
                    first_error_ = std::move(r->outcome).error();
                continue;
            }
            run_.token_back();
        }
        // Whatever the producer still waits for cannot come any more.
        run_.tokens.drop_sender();
        for (auto& t : threads_) t.join();
        if (run_.refused_memory.load(std::memory_order_relaxed) &&
            (!first_error_ || first_error_->kind() == ErrorKind::cancelled))
            first_error_ = out_of_memory();
        finished_ = true;
        return outcome();
    }

    PipelineLanes lanes() { return PipelineLanes(this, lanes_ ? &*lanes_ : nullptr); }

    // Hands a step to a lane; bytes share the token of the output being
    // consumed with every other step that carries some of it.
    Status hand(std::size_t lane, LaneStep step) {
        if (!lanes_) internal_error("przebieg bez torów");
        std::shared_ptr<TokenHold> token;
        if (held_ && !step.bytes.empty()) {
            if (!hold_) hold_ = std::make_shared<TokenHold>(run_);
            token = hold_;
        }
        return lanes_->hand(lane, std::move(step), std::move(token));
    }

private:
    // Gives back the token of the block handed out last (a closed token
    // queue is fine: the producer is done).
    void release_held() {
        if (!held_) return;
        held_ = false;
        // Handed to lanes, the token goes back with the last step sharing it.
        if (hold_)
            hold_.reset();
        else
            run_.token_back();
    }

    Status outcome() {
        if (first_error_ && first_error_->kind() != ErrorKind::cancelled)
            return first_error_->clone();
        if (first_error_) return produced_ ? Status(CoreError::cancelled()) : produced_.error().clone();
        return produced_ ? Status() : Status(produced_.error().clone());
    }

    const std::function<Status(BlockSender&)> producer_;
    const BlockWorkerFactory make_worker_;
    const CancelFlag& cancel_;
    const platform::KeepFreedMemory keep_blocks_;  // declared first: it outlives every buffer
    PipelineRun run_;
    std::optional<LaneSet> lanes_;  // after run_: its threads end before the run's state goes
    Status produced_;
    std::vector<platform::Thread> threads_;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, Result<BlockOutput>> early_;
    std::optional<CoreError> first_error_;
    bool held_ = false;
    std::shared_ptr<TokenHold> hold_;  // the held token, once bytes of it went to a lane
    bool finished_ = false;
};

namespace {

Status consume_in_order(BlockStream& stream, const InOrderAction& in_order_action) {
    while (auto out = stream.next()) {
        Status st = in_order_action(out->index, out->output);
        if (!st) {
            stream.fail(std::move(st).error());
            break;
        }
    }
    return stream.finish();
}

}  // namespace

Status run_blocks(const PipelinePlan& plan, const CancelFlag& cancel,
                  const std::function<Status(BlockSender&)>& producer,
                  const BlockWorkerFactory& make_worker, const InOrderAction& in_order_action) {
    BlockStream stream(plan, cancel, producer, make_worker);
    return consume_in_order(stream, in_order_action);
}

}  // namespace detail

Status run_pipeline_with_lanes(const PipelinePlan& plan, const CancelFlag& cancel,
                               const std::function<Status(BlockSender&)>& producer,
                               const BlockWorkerFactory& make_worker, std::uint64_t lanes,
                               const LaneWorkerFactory& make_lane,
                               const std::function<Status(PipelineLanes&)>& start,
                               const InOrderAction& in_order_action) {
    detail::BlockStream stream(plan, cancel, producer, make_worker, lanes, make_lane);
    PipelineLanes handle = stream.lanes();
    if (start) {
        Status st = start(handle);
        if (!st) {
            stream.fail(std::move(st).error());
            return stream.finish();
        }
    }
    return detail::consume_in_order(stream, in_order_action);
}

std::size_t PipelineLanes::count() const {
    return lanes_ ? lanes_->count() : 0;
}

std::size_t PipelineLanes::least_loaded() {
    if (!lanes_) internal_error("przebieg bez torów");
    return lanes_->least_loaded();
}

Status PipelineLanes::hand(std::size_t lane, LaneStep step) {
    if (stream_) return stream_->hand(lane, std::move(step));
    if (!lanes_) internal_error("tory bez przebiegu");
    return lanes_->hand(lane, std::move(step), nullptr);
}

LaneRun::LaneRun(std::uint64_t lanes, LaneWorkerFactory make_lane, std::uint64_t budget)
    : set_(std::make_unique<detail::LaneSet>(
          std::clamp<std::uint64_t>(lanes, 1, MAX_PIPELINE_WORKERS), std::move(make_lane), nullptr,
          budget)),
      handle_(nullptr, set_.get()) {}

LaneRun::~LaneRun() {
    (void)close();
}

Status LaneRun::close() {
    if (std::optional<CoreError> failed = set_->close()) return std::move(*failed);
    return {};
}

Status BlockSender::send_block(BlockBuffer block, std::uint8_t tag, BlockBuffer output,
                               Reservation reserved) {
    return run_.send(*this, std::move(block), tag, std::move(output), std::move(reserved));
}

Result<Reservation> BlockSender::reserve(std::uint64_t bytes) {
    return run_.reserve(bytes);
}

BlockBuffer BlockSender::buffer(std::size_t size) {
    return run_.producer_buffer(size);
}

BlockPool& BlockSender::pool() {
    return *run_.pool;
}

PipelineReader::PipelineReader(const PipelinePlan& plan, const CancelFlag& cancel,
                               std::function<Status(BlockSender&)> producer,
                               BlockWorkerFactory make_worker)
    : stream_(std::make_unique<detail::BlockStream>(plan, cancel, std::move(producer),
                                                    std::move(make_worker))) {}

PipelineReader::~PipelineReader() = default;

Result<std::size_t> PipelineReader::read(std::span<std::uint8_t> buf) {
    while (position_ == current_.bytes.size()) {
        if (ended_ || buf.empty()) return std::size_t{0};
        // An output read to its end leaves the run's memory before the next
        // is waited for.
        current_ = BlockOutput();
        position_ = 0;
        auto next = stream_->next();
        if (!next) {
            ended_ = true;
            VARLO_CHECK(stream_->finish());
            return std::size_t{0};
        }
        current_ = std::move(next->output);
        position_ = 0;
    }
    const std::size_t n = std::min(buf.size(), current_.bytes.size() - position_);
    std::copy_n(current_.bytes.begin() + static_cast<std::ptrdiff_t>(position_), n, buf.begin());
    position_ += n;
    return n;
}

namespace detail {

// The shared state of the helpers of one ItemsAhead and its producer.
struct ItemsAheadState {
    enum class Item : std::uint8_t { waiting, at_work, ready };

    ItemsAheadState(PipelineRun& r, std::size_t count, std::uint64_t b,
                    const ItemsAhead::Cost& cost, ItemsAhead::Prepare p)
        : run(r),
          budget(b),
          prepare(std::move(p)),
          items(count, Item::waiting),
          stop_wake(r.stop, [this] { nudge(); }),
          cancel_wake(r.cancel, [this] { nudge(); }) {
        costs.reserve(count);
        for (std::size_t i = 0; i < count; ++i) costs.push_back(cost(i));
    }

    // Items prepared beyond the one the producer waits for: however small
    // they are, each keeps an outcome (an open-and-read record) until taken.
    static constexpr std::size_t MAX_AHEAD = 4096;

    void help(std::size_t helper) {
        for (;;) {
            std::size_t item = 0;
            {
                std::unique_lock lock(m);
                for (;;) {
                    if (ending || run.halted()) return;
                    while (next < items.size() && !costs[next]) ++next;
                    if (next == items.size()) return;
                    const std::uint64_t c = *costs[next];
                    // One item always fits: one larger than the budget goes alone.
                    if (next < producer_at + MAX_AHEAD && (held == 0 || held + c <= budget)) {
                        held += c;
                        break;
                    }
                    changed.wait(lock);
                }
                item = next++;
                items[item] = Item::at_work;
            }
            prepare(helper, item);
            {
                std::lock_guard lock(m);
                items[item] = Item::ready;
            }
            changed.notify_all();
        }
    }

    Result<bool> take(std::size_t item) {
        std::unique_lock lock(m);
        const bool window_was_full = next >= producer_at + MAX_AHEAD;
        producer_at = item;
        if (window_was_full) changed.notify_all();
        if (item >= items.size() || !costs[item]) return false;
        while (items[item] != Item::ready) {
            if (run.halted()) return CoreError::cancelled();
            changed.wait(lock);
        }
        held -= *costs[item];
        lock.unlock();
        changed.notify_all();
        return true;
    }

    // The run halted: a waiting helper or producer looks again.
    void nudge() {
        { std::lock_guard lock(m); }
        changed.notify_all();
    }

    PipelineRun& run;
    const std::uint64_t budget;
    const ItemsAhead::Prepare prepare;
    std::vector<std::optional<std::uint64_t>> costs;
    std::mutex m;
    std::condition_variable changed;  // an item ready, budget or window freed
    std::vector<Item> items;          // under m
    std::size_t next = 0;             // the next item to hand to a helper, under m
    std::size_t producer_at = 0;      // under m
    std::uint64_t held = 0;           // bytes of items handed to helpers and not taken, under m
    bool ending = false;              // under m
    std::vector<platform::Thread> threads;
    const CancelWake stop_wake;  // last: gone before what they notify
    const CancelWake cancel_wake;
};

}  // namespace detail

ItemsAhead::ItemsAhead(BlockSender& sender, std::uint64_t helpers, std::size_t items,
                       std::uint64_t budget, const Cost& cost, Prepare prepare)
    : state_(std::make_unique<detail::ItemsAheadState>(sender.run_, items, budget, cost,
                                                       std::move(prepare))) {
    const std::uint64_t n = std::clamp<std::uint64_t>(helpers, 1, MAX_PIPELINE_WORKERS);
    state_->threads.reserve(n);
    for (std::uint64_t h = 0; h < n; ++h)
        state_->threads.push_back(platform::Thread::start(
            "watek czytajacy", [s = state_.get(), h] { s->help(static_cast<std::size_t>(h)); }));
}

ItemsAhead::~ItemsAhead() {
    {
        std::lock_guard lock(state_->m);
        state_->ending = true;
    }
    state_->changed.notify_all();
    for (auto& t : state_->threads) t.join();
}

Result<bool> ItemsAhead::take(std::size_t item) {
    return state_->take(item);
}

std::uint64_t helpers_ahead(std::uint64_t workers) {
    return std::clamp<std::uint64_t>(workers / 2, 2, 4);
}

bool BlockSender::cancel_requested() const {
    return is_cancelled(run_.cancel);
}
std::uint64_t BlockSender::jobs_waiting() const {
    return run_.jobs.size();
}
bool BlockSender::stop_requested() const {
    return run_.stopping();
}
void BlockSender::request_stop() {
    run_.raise_stop();
}

}  // namespace varlo

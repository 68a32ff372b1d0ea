#include "core/pipeline.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include "core/platform/memory.h"
#include "core/platform/system.h"
#include "core/platform/thread.h"

namespace varlo {

std::string_view to_name(ProgressPhase p) {
    static constexpr std::array<std::string_view, 9> kNames = {
        "scanning",  "deriving_key", "packing", "unpacking", "verifying",
        "finishing", "splitting",    "hashing", "documents",
    };
    auto i = static_cast<std::size_t>(p);
    return i < kNames.size() ? kNames[i] : std::string_view();
}

PipelinePlan plan_pipeline(std::uint64_t threads, std::uint64_t block_size,
                           std::uint64_t available_memory) {
    std::uint64_t w = std::clamp<std::uint64_t>(threads, 1, MAX_PIPELINE_WORKERS);
    if (available_memory > 0 && block_size > 0) {
        const std::uint64_t per_worker =
            block_size > std::numeric_limits<std::uint64_t>::max() / BLOCKS_PER_WORKER
                ? std::numeric_limits<std::uint64_t>::max()
                : block_size * BLOCKS_PER_WORKER;
        w = std::max<std::uint64_t>(1, std::min(w, available_memory / per_worker));
    }
    return PipelinePlan{w, block_size};
}

PipelinePlan plan_pipeline(std::uint64_t threads, std::uint64_t block_size) {
    return plan_pipeline(threads, block_size, platform::available_memory());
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

struct PipelineRun {
    PipelineRun(std::uint64_t w, const CancelFlag& c)
        : workers(w),
          cancel(c),
          jobs(2 * w, 1, w),
          results(0, w, 1),
          tokens(BLOCKS_PER_WORKER * w, 1, 1) {}

    const std::uint64_t workers;
    const CancelFlag& cancel;
    std::atomic<bool> stop{false};
    Channel<BlockJob> jobs;
    std::mutex job_receiver;  // idle workers queue here; one waits on the job queue
    Channel<BlockResult> results;
    Channel<Token> tokens;

    bool stopping() const { return stop.load(std::memory_order_relaxed); }
    void raise_stop() { stop.store(true, std::memory_order_relaxed); }
    // A cancel request stops the run within one block's work: no block is
    // handed over and no block is worked on once it is seen.
    bool halted() const { return stopping() || is_cancelled(cancel); }

    Status send(BlockSender& s, std::vector<std::uint8_t> block, FrameKind kind) {
        if (halted()) return CoreError::cancelled();
        if (!tokens.receive()) return CoreError::cancelled();
        if (halted()) return CoreError::cancelled();  // asked while waiting for room
        if (!jobs.send(BlockJob{s.next_index_, kind, std::move(block)}))
            return CoreError::cancelled();
        ++s.next_index_;
        return {};
    }

    void produce(const std::function<Status(BlockSender&)>& producer, Status& out) {
        BlockSender sender(*this);
        out = producer(sender);
        if (!out) raise_stop();
        tokens.drop_receiver();
        jobs.drop_sender();
    }

    void work(const BlockWorkerFactory& make_worker) {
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
            if (made && !halted()) outcome = (*made)(*job);
            job.reset();  // the block is released before its result waits in the queue
            if (!results.send(BlockResult{index, std::move(outcome)})) break;
        }
        jobs.drop_receiver();
        results.drop_sender();
    }
};

Status run_blocks(const PipelinePlan& plan, const CancelFlag& cancel,
                  const std::function<Status(BlockSender&)>& producer,
                  const BlockWorkerFactory& make_worker, const InOrderAction& in_order_action) {
    const std::uint64_t w = std::clamp<std::uint64_t>(plan.workers, 1, MAX_PIPELINE_WORKERS);
    const platform::KeepFreedMemory keep_blocks;  // declared first: it outlives every buffer
    PipelineRun run(w, cancel);
    for (std::uint64_t i = 0; i < BLOCKS_PER_WORKER * w; ++i)
        if (!run.tokens.send(Token{})) internal_error("kanal zetonow");

    Status produced;
    std::vector<platform::Thread> threads;
    threads.reserve(w + 1);
    threads.push_back(
        platform::Thread::start("watek czytajacy", [&] { run.produce(producer, produced); }));
    for (std::uint64_t i = 0; i < w; ++i)
        threads.push_back(platform::Thread::start("watek roboczy", [&] { run.work(make_worker); }));

    std::uint64_t next = 0;
    std::map<std::uint64_t, Result<BlockOutput>> early;
    std::optional<CoreError> first_error;
    while (auto r = run.results.receive()) {
        if (!r->index) {
            // A failure that belongs to no block raised the stop flag itself,
            // so a cancellation recorded before it is only its echo.
            if (!first_error || first_error->kind() == ErrorKind::cancelled)
                first_error = std::move(r->outcome).error();
            continue;
        }
        early.emplace(*r->index, std::move(r->outcome));
        for (auto it = early.find(next); it != early.end(); it = early.find(next)) {
            Result<BlockOutput> outcome = std::move(it->second);
            early.erase(it);
            // Nothing more is consumed once cancellation was asked for.
            if (!first_error && is_cancelled(cancel)) first_error = CoreError::cancelled();
            if (!first_error) {
                if (outcome) {
                    Status st = in_order_action(next, *outcome);
                    if (!st) first_error = std::move(st).error();
                } else {
                    first_error = std::move(outcome).error();
                }
                if (first_error) run.raise_stop();
            }
            run.tokens.send(Token{});  // a closed token queue is fine: the producer is done
            ++next;
        }
    }
    early.clear();
    // Whatever the producer still waits for cannot come any more.
    run.tokens.drop_sender();
    for (auto& t : threads) t.join();

    if (first_error && first_error->kind() != ErrorKind::cancelled) return std::move(*first_error);
    if (first_error) return produced ? Status(CoreError::cancelled()) : std::move(produced);
    return produced;
}

}  // namespace detail

Status BlockSender::send_block(std::vector<std::uint8_t> block, FrameKind kind) {
    return run_.send(*this, std::move(block), kind);
}

bool BlockSender::cancel_requested() const {
    return is_cancelled(run_.cancel);
}
bool BlockSender::stop_requested() const {
    return run_.stopping();
}
void BlockSender::request_stop() {
    run_.raise_stop();
}

}  // namespace varlo

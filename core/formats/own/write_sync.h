// What the threads that write an own container share: the files' digests
// and which file each block in flight belongs to, the keys that may still
// be on their way while the first blocks are read and compressed, and the
// bound on what is read meanwhile. For the writer (writer.cpp) and its
// stages (input_stage.cpp, container_writer.cpp) alone.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/digests.h"
#include "core/base/error.h"
#include "core/container/crypto.h"
#include "core/engine/pipeline.h"

namespace varlo {

// The files' digests, made on the reader or the workers (OrderedDigests),
// and which file each block in flight belongs to: the reader notes a
// block's place before handing it over, the worker that takes the block
// looks it up and hashes it unless the reader did. Also which frames each
// job carries (a job may carry many small files).
class BlockPlaces {
public:
    struct Place {
        std::uint64_t file = 0;  // the item's number
        std::uint64_t position = 0;
        std::optional<std::uint64_t> blocks;  // known when the block ended the file
        bool hashed = false;  // by the reader already
    };

    explicit BlockPlaces(const CancelFlag& cancel) : digests_(cancel) {}

    void note(std::uint64_t index, Place place) {
        std::lock_guard lock(m_);
        places_[index] = place;
    }
    // Hashes the block `index` into its file's digest.
    Status hash(std::uint64_t index, std::span<const std::uint8_t> data) {
        Place place;
        {
            std::lock_guard lock(m_);
            const auto it = places_.find(index);
            if (it == places_.end()) internal_error("blok bez pliku");
            place = it->second;
            places_.erase(it);
        }
        if (place.hashed) return {};
        return digests_.add(place.file, place.position, place.blocks, index, data);
    }
    OrderedDigests& digests() { return digests_; }

    // The frames one job of the run carries: the index of its first frame
    // and, for a batch of small files read ahead (each its own frame), the
    // length of each file's block in the job's data; no lengths for a job
    // of one block.
    struct JobFrames {
        std::uint64_t first_frame = 0;
        std::vector<std::uint32_t> parts;
    };
    // Noted by the reader before the job is handed over; taken once by the
    // worker that takes the job.
    void note_job(std::uint64_t job, JobFrames frames) {
        std::lock_guard lock(m_);
        jobs_[job] = std::move(frames);
    }
    JobFrames take_job(std::uint64_t job) {
        std::lock_guard lock(m_);
        const auto it = jobs_.find(job);
        if (it == jobs_.end()) internal_error("zadanie bez ramek");
        JobFrames frames = std::move(it->second);
        jobs_.erase(it);
        return frames;
    }

private:
    std::mutex m_;
    std::unordered_map<std::uint64_t, Place> places_;
    std::unordered_map<std::uint64_t, JobFrames> jobs_;
    OrderedDigests digests_;
};

// What encrypting a frame needs: the archive's layers and its id.
struct FrameKeys {
    const CipherSet* ciphers = nullptr;
    const std::array<std::uint8_t, ARCHIVE_ID_LEN>* archive_id = nullptr;
};

// The keys of an archive being written, derived on a thread of their own
// while the first blocks are read and compressed: the workers wait here only
// to encrypt, so the frames and their order are those of a run that had the
// keys first.
class KeyGate {
public:
    KeyGate() = default;
    explicit KeyGate(FrameKeys ready) : ready_(true), keys_(ready) {}
    KeyGate(const KeyGate&) = delete;
    KeyGate& operator=(const KeyGate&) = delete;

    void open(FrameKeys keys) {
        std::lock_guard lock(m_);
        keys_ = keys;
        ready_ = true;
        cv_.notify_all();
    }
    void fail(CoreError error) {
        std::lock_guard lock(m_);
        error_ = std::move(error);
        ready_ = true;
        cv_.notify_all();
    }
    // Whether the keys (or the failure to derive them) are there.
    bool is_open() {
        std::lock_guard lock(m_);
        return ready_;
    }
    // Waits until the keys are there, `enough()` holds or the flag rises.
    // `enough` is looked at under the gate's lock, again after each nudge().
    template <class Enough>
    void wait_until(const CancelFlag& cancel, Enough enough) {
        const CancelWake wake(cancel, [this] { nudge(); });
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return ready_ || enough() || is_cancelled(cancel); });
    }
    // What a waiter's `enough` looks at may have changed.
    void nudge() {
        // Taken and let go, so that a waiter between its look and its wait
        // cannot miss the call.
        { std::lock_guard lock(m_); }
        cv_.notify_all();
    }
    // The keys once they are there; cancelled as soon as the flag rises.
    Result<FrameKeys> wait(const CancelFlag& cancel) {
        wait_until(cancel, [] { return false; });
        std::lock_guard lock(m_);
        if (!ready_) return CoreError::cancelled();
        if (error_) return error_->clone();
        return keys_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false;
    FrameKeys keys_;
    std::optional<CoreError> error_;
};

// What the blocks read but not yet in the archive hold. While the keys are
// derived nothing can be written and Argon2id's memory is in use: the
// reader then goes on only while the blocks on their way (each counted as a
// whole block: its buffer may be) and the drafts the writer keeps for the
// keys (by what they really hold, so a compressed one counts for its
// compressed size) stay within `budget`. Compressed blocks thus let more of
// the input through while the key is derived than whole blocks would, in
// the same memory. Once the keys are there, the pipeline's tokens alone
// bound the blocks.
class HeldBlocks {
public:
    HeldBlocks(KeyGate& gate, std::uint64_t block_size, std::uint64_t budget,
               const CancelFlag& cancel)
        : gate_(gate), block_size_(block_size), budget_(budget), cancel_(cancel) {}

    // Before a block is read.
    Status room_for() {
        const auto fits = [this] {
            const std::uint64_t on_the_way = on_the_way_.load(std::memory_order_relaxed);
            return kept_.load(std::memory_order_relaxed) + (on_the_way + 1) * block_size_ <=
                   budget_;
        };
        // The writer may keep an output's bytes right after taking it, so
        // room seen at the wake can be gone again at this look: only a risen
        // flag ends the wait without room.
        for (;;) {
            gate_.wait_until(cancel_, fits);
            if (gate_.is_open() || fits()) return {};
            if (is_cancelled(cancel_)) return CoreError::cancelled();
        }
    }
    // A block handed to the workers; its output taken by the writer.
    void sent() { on_the_way_.fetch_add(1, std::memory_order_relaxed); }
    void taken() {
        on_the_way_.fetch_sub(1, std::memory_order_relaxed);
        gate_.nudge();
    }
    // Bytes the writer keeps for the keys; put out.
    void keep(std::uint64_t n) { kept_.fetch_add(n, std::memory_order_relaxed); }
    void put_out(std::uint64_t n) {
        kept_.fetch_sub(n, std::memory_order_relaxed);
        gate_.nudge();
    }

private:
    KeyGate& gate_;
    const std::uint64_t block_size_;
    const std::uint64_t budget_;
    const CancelFlag& cancel_;
    std::atomic<std::uint64_t> on_the_way_{0};
    std::atomic<std::uint64_t> kept_{0};
};

}  // namespace varlo

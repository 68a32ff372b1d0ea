// The bytes of one block on its way through a block pipeline, and the pool
// of one run that hands such buffers out and takes them back.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace varlo {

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
// It reads like a byte vector (and a std::span takes it as one), with two differences that make a
// run cheap: growing it leaves the new bytes as they are (every producer and worker writes a block
// before it reads it, so zero-filling megabytes per block is wasted work), and a buffer taken from
// a run's pool goes back to that pool when it is dropped, wherever that happens (producer, worker,
// the consumer, a thread the consumer hands it to), so a run allocates and page-faults its blocks
// once and then reuses them.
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
    // took it (a heap keeps what it is given back, outside any bound); in
    // every pool, buffers of a large page or more do, so that large pages
    // can back them (allocate_buffer).
    bool own_pages(std::size_t n) const;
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

}  // namespace varlo

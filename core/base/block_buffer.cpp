#include "core/base/block_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "core/base/memory.h"

namespace varlo {

namespace detail {

void BufferRelease::operator()(std::uint8_t* p) const {
    if (mapped >= platform::LARGE_PAGE_SIZE)
        platform::unmap_large_pages(p, mapped);
    else if (mapped > 0)
        platform::unmap_pages(p, mapped);
    else
        delete[] p;
}

BufferStorage allocate_buffer(std::size_t n, bool own_pages) {
    if (!own_pages) return BufferStorage(new std::uint8_t[n]);
    // A buffer of a large page or more is placed where large pages can back
    // it: its first use then takes a fault per large page rather than one
    // per small page (a run's blocks are mostly used once each when they
    // are fresh, and those faults were a large share of a read's time).
    void* pages =
        n >= platform::LARGE_PAGE_SIZE ? platform::map_large_pages(n) : platform::map_pages(n);
    if (!pages) throw std::bad_alloc();
    return BufferStorage(static_cast<std::uint8_t*>(pages), BufferRelease{n});
}

}  // namespace detail

BlockBuffer::BlockBuffer(std::size_t size)
    : storage_(detail::allocate_buffer(size, false)), size_(size), capacity_(size) {}

BlockBuffer::BlockBuffer(std::span<const std::uint8_t> bytes) : BlockBuffer(bytes.size()) {
    if (!bytes.empty()) std::memcpy(storage_.get(), bytes.data(), bytes.size());
}

BlockBuffer::BlockBuffer(BlockBuffer&& other) noexcept
    : storage_(std::move(other.storage_)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      pool_(std::move(other.pool_)) {}

BlockBuffer& BlockBuffer::operator=(BlockBuffer&& other) noexcept {
    if (this != &other) {
        BlockBuffer old(std::move(*this));  // its memory goes where it belongs
        storage_ = std::move(other.storage_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        pool_ = std::move(other.pool_);
    }
    return *this;
}

BlockBuffer::~BlockBuffer() {
    if (pool_ && storage_) pool_->give_back(std::move(storage_), capacity_);
}

void BlockBuffer::reserve(std::size_t n) {
    if (n <= capacity_) return;
    // Growing past the capacity moves the bytes into fresh memory; the old
    // memory goes back to the pool, and the new one will too.
    if (pool_) pool_->admit(n, false);
    detail::BufferStorage grown;
    try {
        grown = detail::allocate_buffer(n, pool_ && pool_->own_pages(n));
    } catch (...) {
        if (pool_) pool_->count_freed(n);
        throw;
    }
    move_into(std::move(grown), n);
}

bool BlockBuffer::try_reserve(std::size_t n) {
    if (n <= capacity_) return true;
    if (pool_ && !pool_->admit(n, true)) return false;
    detail::BufferStorage grown;
    try {
        grown = detail::allocate_buffer(n, pool_ && pool_->own_pages(n));
    } catch (const std::bad_alloc&) {
        if (pool_) pool_->count_freed(n);
        return false;
    }
    move_into(std::move(grown), n);
    return true;
}

void BlockBuffer::move_into(detail::BufferStorage grown, std::size_t n) {
    if (size_ > 0) std::memcpy(grown.get(), storage_.get(), size_);
    detail::BufferStorage old = std::exchange(storage_, std::move(grown));
    const std::size_t old_capacity = std::exchange(capacity_, n);
    if (pool_ && old) pool_->give_back(std::move(old), old_capacity);
}

void BlockBuffer::resize(std::size_t n) {
    if (n > capacity_) reserve(std::max(n, capacity_ + capacity_ / 2));
    size_ = n;
}

void BlockBuffer::push_back(std::uint8_t b) {
    resize(size_ + 1);
    storage_[size_ - 1] = b;
}

void BlockBuffer::append(std::span<const std::uint8_t> bytes) {
    const std::size_t at = size_;
    resize(at + bytes.size());
    if (!bytes.empty()) std::memcpy(storage_.get() + at, bytes.data(), bytes.size());
}

void BlockBuffer::wipe() {
    if (size_ > 0) platform::secure_zero(storage_.get(), size_);
    size_ = 0;
}

BlockPool::~BlockPool() = default;

bool BlockPool::own_pages(std::size_t n) const {
    return (bound_ > 0 && n >= (std::size_t{1} << 20)) || n >= platform::LARGE_PAGE_SIZE;
}

BlockBuffer BlockPool::take(std::size_t size) {
    return *obtain(size, Ask::always, nullptr);
}

std::optional<BlockBuffer> BlockPool::try_take(std::size_t size) {
    return obtain(size, Ask::within_bound, nullptr);
}

BlockBuffer BlockPool::take_waiting(std::size_t size, const std::function<bool()>& go_ahead) {
    return *obtain(size, Ask::waiting, &go_ahead);
}

Reservation BlockPool::reserve_waiting(std::uint64_t bytes, const std::function<bool()>& go_ahead) {
    (void)obtain(static_cast<std::size_t>(bytes), Ask::waiting, &go_ahead, For::reservation);
    return Reservation(shared_from_this(), bytes);
}

void BlockPool::wake() {
    // Taken and let go, so that a taker between its look and its wait
    // cannot miss the call.
    { std::lock_guard lock(m_); }
    room_.notify_all();
}

std::optional<BlockBuffer> BlockPool::obtain(std::size_t size, Ask ask,
                                             const std::function<bool()>* go_ahead, For what) {
    const bool buffer = what == For::buffer;
    BlockBuffer b;
    std::size_t capacity = 0;
    std::vector<Free> dropped;  // freed after the lock is let go
    {
        std::unique_lock lock(m_);
        if (buffer) largest_ = std::max(largest_, size);
        for (;;) {
            if (buffer && reuse(size, b)) break;
            // Without a bound, fresh memory as large as the largest request
            // serves every later one; with one, only what is asked is counted.
            capacity = buffer ? std::max<std::size_t>(bound_ > 0 ? size : largest_, 1) : size;
            const bool beyond =
                bound_ == 0 || ask == Ask::always || (ask == Ask::waiting && (*go_ahead)());
            if (count_fresh(capacity, !beyond, dropped)) {
                if (buffer) ++allocations_;
                break;
            }
            if (ask == Ask::within_bound) return std::nullopt;
            room_.wait(lock);
        }
    }
    if (!buffer) return b;
    if (!b.storage_) {
        try {
            b.storage_ = detail::allocate_buffer(capacity, own_pages(capacity));
        } catch (const std::bad_alloc&) {
            count_freed(capacity);
            if (ask == Ask::within_bound) return std::nullopt;
            throw;
        }
        b.capacity_ = capacity;
    }
    b.size_ = size;
    b.pool_ = shared_from_this();
    return b;
}

bool BlockPool::reuse(std::size_t size, BlockBuffer& b) {
    // Without a bound the newest free buffer that fits: its pages are the
    // likeliest to be warm. With one the smallest that fits and is not much
    // larger, so that a small request does not hold a large buffer's bytes
    // against the bound (fresh memory of its own size serves it better).
    const std::size_t largest_fit = std::max<std::size_t>(2 * size, 4096);
    auto chosen = free_.end();
    for (auto it = free_.end(); it != free_.begin();) {
        --it;
        if (it->capacity < size || (bound_ > 0 && it->capacity > largest_fit)) continue;
        if (chosen == free_.end() || (bound_ > 0 && it->capacity < chosen->capacity)) chosen = it;
        if (bound_ == 0) break;
    }
    if (chosen == free_.end()) return false;
    b.storage_ = std::move(chosen->storage);
    b.capacity_ = chosen->capacity;
    kept_ -= chosen->capacity;
    handed_out_ += chosen->capacity;
    free_.erase(chosen);
    return true;
}

bool BlockPool::count_fresh(std::size_t bytes, bool within_bound, std::vector<Free>& dropped) {
    if (bound_ > 0) {
        // What is kept for reuse goes first, the smallest first.
        while (!free_.empty() && handed_out_ + kept_ + bytes > bound_) {
            auto smallest = std::min_element(
                free_.begin(), free_.end(),
                [](const Free& a, const Free& c) { return a.capacity < c.capacity; });
            kept_ -= smallest->capacity;
            dropped.push_back(std::move(*smallest));
            free_.erase(smallest);
        }
        if (within_bound && handed_out_ + bytes > bound_) return false;
    }
    handed_out_ += bytes;
    peak_ = std::max(peak_, handed_out_ + kept_);
    return true;
}

bool BlockPool::admit(std::size_t bytes, bool within_bound) {
    std::vector<Free> dropped;  // freed after the lock is let go
    std::lock_guard lock(m_);
    return count_fresh(bytes, within_bound, dropped);
}

void BlockPool::count_freed(std::size_t bytes) {
    {
        std::lock_guard lock(m_);
        handed_out_ -= bytes;
    }
    room_.notify_all();
}

std::uint64_t BlockPool::allocations() const {
    std::lock_guard lock(m_);
    return allocations_;
}

std::uint64_t BlockPool::held() const {
    std::lock_guard lock(m_);
    return handed_out_ + kept_;
}

std::uint64_t BlockPool::peak_held() const {
    std::lock_guard lock(m_);
    return peak_;
}

Reservation::Reservation(Reservation&& other) noexcept
    : pool_(std::move(other.pool_)), bytes_(std::exchange(other.bytes_, 0)) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        Reservation old(std::move(*this));  // its bytes leave the count
        pool_ = std::move(other.pool_);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

Reservation::~Reservation() {
    if (pool_ && bytes_ > 0) pool_->count_freed(static_cast<std::size_t>(bytes_));
}

void BlockPool::give_back(detail::BufferStorage storage, std::size_t capacity) {
    detail::BufferStorage dropped;
    {
        std::lock_guard lock(m_);
        handed_out_ -= capacity;
        if (bound_ > 0 && handed_out_ + kept_ + capacity > bound_) {
            dropped = std::move(storage);  // kept, it would crowd out what is in use
        } else if (free_.size() < max_free_) {
            free_.push_back(Free{std::move(storage), capacity});
            kept_ += capacity;
        } else {
            // A full list keeps its largest buffers: a small one (a short last
            // block) must not crowd out those that serve every request.
            auto smallest = std::min_element(
                free_.begin(), free_.end(),
                [](const Free& a, const Free& b) { return a.capacity < b.capacity; });
            if (smallest != free_.end() && smallest->capacity < capacity) {
                kept_ = kept_ - smallest->capacity + capacity;
                dropped = std::exchange(smallest->storage, std::move(storage));
                smallest->capacity = capacity;
            } else {
                dropped = std::move(storage);
            }
        }
    }
    room_.notify_all();
    // `dropped` is freed after the lock is let go.
}

}  // namespace varlo

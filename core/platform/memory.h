// Locked memory for secrets and zeroing the optimiser may not remove.
#pragma once

#include <cstddef>

namespace varlo::platform {

// Locks the pages under [p, p+len) in memory and keeps them out of core
// dumps. Returns false when the lock failed; the memory stays usable.
bool lock_memory(void* p, std::size_t len);
void unlock_memory(void* p, std::size_t len);

// The size of a memory page.
std::size_t page_size();
// Fresh zero-filled pages for at least `len` bytes, page-aligned and kept out
// of core dumps; null when the system has none to give.
void* map_pages(std::size_t len);
void unmap_pages(void* p, std::size_t len);

// Sets every byte to zero with a store the compiler may not drop.
void secure_zero(void* p, std::size_t len);

// While one is alive, memory the process frees is kept for reuse rather than
// handed back to the system at once: a block pipeline allocates and frees
// buffers of whole blocks (megabytes) at a high rate, and fresh pages for each
// would cost a page fault every 4 KiB. When the last one ends, the spare
// memory goes back to the system.
class KeepFreedMemory {
public:
    KeepFreedMemory();
    ~KeepFreedMemory();
    KeepFreedMemory(const KeepFreedMemory&) = delete;
    KeepFreedMemory& operator=(const KeepFreedMemory&) = delete;
};

// Test hook: while set, lock_memory fails as if the system had refused.
// Counts of lock and unlock calls let tests see what a buffer asked for.
struct LockProbe {
    bool fail_locks = false;
    std::size_t locks = 0;
    std::size_t unlocks = 0;
};
void set_lock_probe(LockProbe* probe);

}  // namespace varlo::platform

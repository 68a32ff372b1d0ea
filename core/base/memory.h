// Locked memory for secrets and zeroing the optimiser may not remove.
// Declared with the base, whose secrets, block buffers and JSON reader
// stand on it; the platform layer implements it (core/platform/
// memory_posix.cpp), as it implements every facility of the system.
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

// A large working area (hundreds of megabytes, written all over at once):
// page-aligned, kept out of core dumps, and backed by large pages where the
// system gives them, so that filling it costs a page fault per 2 MiB rather
// than per 4 KiB; null when the system has no memory to give. Released with
// unmap_large_pages and the same length.
void* map_large_pages(std::size_t len);
// The size of one large page on the machines we run on (x86-64 and ARM64
// with 4 KiB pages); a mapping aligned to it can be backed by them.
inline constexpr std::size_t LARGE_PAGE_SIZE = std::size_t{2} << 20;
void unmap_large_pages(void* p, std::size_t len);

// Sets every byte to zero with a store the compiler may not drop.
void secure_zero(void* p, std::size_t len);

// While one is alive, memory the process frees is kept for reuse rather than
// handed back to the system at once: a block pipeline allocates and frees
// buffers of whole blocks (megabytes) at a high rate, and fresh pages for each
// would cost a page fault every 4 KiB. When the last one ends, the allocator
// is set back as it was and the spare memory goes back to the system: a
// long-lived process (the window program) must not keep a run's settings.
// An allocator tuned from the environment is left as the user set it.
// In a process under an address-space limit the first one also has threads
// share the allocator's heaps, which otherwise reserve address space for
// each thread whether it is used or not (for good: the limit stays).
class KeepFreedMemory {
public:
    KeepFreedMemory();
    ~KeepFreedMemory();
    KeepFreedMemory(const KeepFreedMemory&) = delete;
    KeepFreedMemory& operator=(const KeepFreedMemory&) = delete;
};

// While one is alive, memory the process frees in large pieces goes back to
// the system at once: every allocation from 1 MiB up gets pages of its own.
// A run whose work takes and frees memory of its own within the run's bound
// in bytes (an encoder's tables sized to each block) needs it so: what the
// allocator keeps for reuse (in one arena a thread) would be outside the
// bound, and would be the high mark of every thread rather than of the run. It takes
// precedence over KeepFreedMemory while both are alive; when the last of
// either ends, the allocator is set back as KeepFreedMemory's end does.
class ReturnFreedMemory {
public:
    ReturnFreedMemory();
    ~ReturnFreedMemory();
    ReturnFreedMemory(const ReturnFreedMemory&) = delete;
    ReturnFreedMemory& operator=(const ReturnFreedMemory&) = delete;
};

// The allocator's thresholds as this layer set them (bytes): allocations from
// `mmap` up get pages of their own, and free memory above `trim` at the top
// of the heap goes back to the system. Before any tuning, the allocator's own
// starting values.
struct AllocatorThresholds {
    std::size_t mmap = 0;
    std::size_t trim = 0;
    bool operator==(const AllocatorThresholds&) const = default;
};
AllocatorThresholds allocator_thresholds();

}  // namespace varlo::platform

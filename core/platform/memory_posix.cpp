#include "core/base/memory.h"
#include "core/platform/memory_seam.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace varlo::platform {

std::atomic<seam::LockWatch> seam::lock_watch{nullptr};
std::atomic<seam::UnlockWatch> seam::unlock_watch{nullptr};

namespace {

// madvise wants page-aligned ranges; widen to the pages the range touches.
void page_range(void* p, std::size_t len, void** start, std::size_t* size) {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto a = reinterpret_cast<std::uintptr_t>(p) & ~(page - 1);
    auto b = (reinterpret_cast<std::uintptr_t>(p) + len + page - 1) & ~(page - 1);
    *start = reinterpret_cast<void*>(a);
    *size = b - a;
}
}  // namespace

bool lock_memory(void* p, std::size_t len) {
    if (len == 0) return false;
    if (const seam::LockWatch watch = seam::lock_watch.load(); watch && !watch()) return false;
    if (mlock(p, len) != 0) return false;
    void* start;
    std::size_t size;
    page_range(p, len, &start, &size);
    (void)madvise(start, size, MADV_DONTDUMP);
    return true;
}

void unlock_memory(void* p, std::size_t len) {
    if (len == 0) return;
    if (const seam::UnlockWatch watch = seam::unlock_watch.load()) watch();
    (void)munlock(p, len);
}

std::size_t page_size() {
    static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void* map_pages(std::size_t len) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    (void)madvise(p, len, MADV_DONTDUMP);
    return p;
}

void unmap_pages(void* p, std::size_t len) {
    if (p) (void)::munmap(p, len);
}

void* map_large_pages(std::size_t len) {
    if (len == 0 || len > SIZE_MAX - LARGE_PAGE_SIZE) return nullptr;
    // Over-map by one large page, then hand the unaligned ends back.
    const std::size_t mapped = len + LARGE_PAGE_SIZE;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t start =
        (base + LARGE_PAGE_SIZE - 1) & ~(std::uintptr_t{LARGE_PAGE_SIZE} - 1);
    const std::size_t head = start - base;
    const std::size_t kept = (len + page_size() - 1) & ~(page_size() - 1);
    const std::size_t tail = mapped - head - kept;
    if (head) (void)::munmap(raw, head);
    if (tail) (void)::munmap(reinterpret_cast<void*>(start + kept), tail);
    void* p = reinterpret_cast<void*>(start);
    // Both are hints: without large pages the area is as fast as any other.
    (void)madvise(p, kept, MADV_HUGEPAGE);
    (void)madvise(p, kept, MADV_DONTDUMP);
    return p;
}

void unmap_large_pages(void* p, std::size_t len) {
    if (!p || len == 0) return;
    const std::size_t kept = (len + page_size() - 1) & ~(page_size() - 1);
    (void)::munmap(p, kept);
}

void secure_zero(void* p, std::size_t len) {
    if (len) explicit_bzero(p, len);
}

namespace {

// glibc's starting values for both thresholds.
constexpr AllocatorThresholds ALLOCATOR_DEFAULTS{128 * 1024, 128 * 1024};
// Blocks up to 32 MiB come from the heap (glibc's largest heap threshold),
// and freed memory up to 512 MiB stays there for the next block.
constexpr AllocatorThresholds KEEP_FREED{32u << 20, 512u << 20};
// Pieces from 1 MiB up are mapped apart and unmapped when freed; the heap
// hands back what it frees at its top beyond 1 MiB.
constexpr AllocatorThresholds RETURN_FREED{1u << 20, 1u << 20};

std::mutex g_keep_mutex;
std::size_t g_keep_count = 0;
std::size_t g_return_count = 0;
AllocatorThresholds g_thresholds = ALLOCATOR_DEFAULTS;

// Whether the user tuned the allocator through the environment.
bool tuned_by_environment() {
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") || std::getenv("MALLOC_TRIM_THRESHOLD_")) return true;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return tunables && std::strstr(tunables, "glibc.malloc.") != nullptr;
}

// Both are hints: a refusal only costs speed.
void apply(const AllocatorThresholds& t) {
    (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(t.mmap));
    (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(t.trim));
    g_thresholds = t;
}

// Sets what the live holders ask for; under g_keep_mutex.
// An allocator tuned from the environment is left as the user set it.
void settle() {
    const bool tuned = tuned_by_environment();
    if (g_return_count > 0) {
        if (!tuned && g_thresholds != RETURN_FREED) apply(RETURN_FREED);
    } else if (g_keep_count > 0) {
        if (!tuned && g_thresholds != KEEP_FREED) apply(KEEP_FREED);
    } else {
        // glibc raises its thresholds by itself only until one is set, and that
        // cannot be undone: its starting values are the nearest to what it had.
        if (g_thresholds != ALLOCATOR_DEFAULTS) apply(ALLOCATOR_DEFAULTS);
        (void)::malloc_trim(0);
    }
}

// glibc gives each new thread a heap of its own, and each reserves 64 MiB
// of address space, used or not: under an address-space limit a run's
// workers would spend the limit on reservations and leave no room for the
// blocks themselves. There the threads share two heaps. Set once, before
// the threads of the first run ask for theirs, and kept: the limit stays
// with the process, and heaps once made are never given back anyway.
void share_heaps_under_address_limit() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (std::getenv("MALLOC_ARENA_MAX") || tuned_by_environment()) return;
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return;
        (void)::mallopt(M_ARENA_MAX, 2);
    });
}

}  // namespace

KeepFreedMemory::KeepFreedMemory() {
    share_heaps_under_address_limit();
    std::lock_guard lock(g_keep_mutex);
    ++g_keep_count;
    settle();
}

KeepFreedMemory::~KeepFreedMemory() {
    std::lock_guard lock(g_keep_mutex);
    --g_keep_count;
    settle();
}

ReturnFreedMemory::ReturnFreedMemory() {
    std::lock_guard lock(g_keep_mutex);
    ++g_return_count;
    settle();
}

ReturnFreedMemory::~ReturnFreedMemory() {
    std::lock_guard lock(g_keep_mutex);
    --g_return_count;
    settle();
}

AllocatorThresholds allocator_thresholds() {
    std::lock_guard lock(g_keep_mutex);
    return g_thresholds;
}

}  // namespace varlo::platform

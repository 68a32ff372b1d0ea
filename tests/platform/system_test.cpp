#include "core/platform/system.h"

#include <gtest/gtest.h>

namespace varlo::platform {
namespace {

constexpr std::uint64_t GiB = 1ull << 30;

// A machine whose memory is mostly page cache: 3.9 GB free, 15.1 GB available.
const char* const MOSTLY_CACHE =
    "MemTotal:       16314020 kB\n"
    "MemFree:         3808544 kB\n"
    "MemAvailable:   14745968 kB\n"
    "Buffers:          512000 kB\n"
    "Cached:         10600000 kB\n"
    "SwapCached:            0 kB\n";

// One machine's /proc/meminfo and the process's limits, and the figure
// they give.
struct MemoryCase {
    const char* what;
    const char* meminfo;
    std::uint64_t address_space;
    std::uint64_t data;
    std::uint64_t want;
};

TEST(AvailableMemoryTest, TheKernelsAvailableFigureCappedByTheProcessLimits) {
    const MemoryCase cases[] = {
        {"page cache counts as available", MOSTLY_CACHE, 0, 0, 14745968ull * 1024},
        {"address-space limit", MOSTLY_CACHE, 4 * GiB, 0, 4 * GiB},
        {"data limit", MOSTLY_CACHE, 0, 2 * GiB, 2 * GiB},
        {"the smaller limit", MOSTLY_CACHE, 3 * GiB, 5 * GiB, 3 * GiB},
        {"a limit above what there is", MOSTLY_CACHE, 64 * GiB, 0, 14745968ull * 1024},
        {"an old kernel: free memory and buffers", "MemFree: 1000 kB\nBuffers: 24 kB\n", 0, 0,
         1024 * 1024},
        {"nothing known", "", 0, 0, 0},
        {"nothing known but a limit", "", 0, GiB, GiB},
        {"a damaged line", "MemAvailable: lots\nMemFree: 8 kB\n", 0, 0, 8 * 1024},
    };
    for (const MemoryCase& c : cases)
        EXPECT_EQ(available_memory_from(c.meminfo, c.address_space, c.data), c.want) << c.what;
}

// The machine's whole memory, not what others leave of it, under the same
// limits: what a decoding run's bound is sized against.
TEST(PhysicalMemoryTest, TheMachinesTotalCappedByTheProcessLimits) {
    const MemoryCase cases[] = {
        {"the total, page cache and all", MOSTLY_CACHE, 0, 0, 16314020ull * 1024},
        {"address-space limit", MOSTLY_CACHE, GiB, 0, GiB},
        {"the smaller limit", MOSTLY_CACHE, 3 * GiB, 2 * GiB, 2 * GiB},
        {"a limit above what there is", MOSTLY_CACHE, 64 * GiB, 0, 16314020ull * 1024},
        {"nothing known", "MemFree: 8 kB\n", 0, 0, 0},
        {"nothing known but a limit", "", GiB, 0, GiB},
        {"a damaged line", "MemTotal: lots\n", 0, 0, 0},
    };
    for (const MemoryCase& c : cases)
        EXPECT_EQ(physical_memory_from(c.meminfo, c.address_space, c.data), c.want) << c.what;
    EXPECT_GT(physical_memory(), 0u);
}

}  // namespace
}  // namespace varlo::platform

/*
 * Computes the ceilings a listing is held to, with the largest 64-bit value standing for no limit.
 */
#include "core/engine/entry_list.h"

#include <algorithm>
#include <limits>

namespace varlo {

ListLimits ListLimits::unlimited() {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    ListLimits limits;
    limits.max_entries = MAX;
    limits.max_ratio = MAX;
    limits.ratio_floor = MAX;
    limits.data_ratio_floor = MAX;
    return limits;
}

std::uint64_t ListLimits::max_list_bytes(std::uint64_t archive_len) const {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    // Saturates where the product would wrap; a ratio of 0 leaves just the floor. With the
    // defaults, 1000 bytes give 1000000, so the floor of 67108864 wins.
    const std::uint64_t by_ratio =
        max_ratio != 0 && archive_len > MAX / max_ratio ? MAX : archive_len * max_ratio;
    return std::max(by_ratio, ratio_floor);
}

}  // namespace varlo

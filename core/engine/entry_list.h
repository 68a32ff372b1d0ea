// What the listing of every format shares: the kind of an entry and the
// limits reading a list is held to.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/base/cancel.h"
#include "core/base/json.h"
#include "core/base/progress.h"

namespace varlo::archive {

enum class EntryKind : std::uint8_t { file = 0, dir = 1 };

}  // namespace varlo::archive

namespace varlo::json {
template <>
struct EnumNames<archive::EntryKind> {
    static constexpr std::array<std::pair<std::string_view, archive::EntryKind>, 2> values{{
        {"file", archive::EntryKind::file},
        {"dir", archive::EntryKind::dir},
    }};
};
}  // namespace varlo::json

namespace varlo {

// What reading a file list may cost, held before the list takes memory: the
// number of entries, and the size the list inflates to as a ratio to the
// archive's length (above a floor, so small archives with long names pass).
struct ListLimits {
    std::uint64_t max_entries = 2000000;
    std::uint64_t max_ratio = 1000;
    std::uint64_t ratio_floor = 67108864;  // 64 MiB
    // A listing that decodes an archive's data to pass over it (a
    // compressed tar, whose headers lie between the data) holds that data
    // to `max_ratio` above this floor, as a test of it does (1 GiB).
    std::uint64_t data_ratio_floor = 1073741824;
    // Read between the entries of a listing that walks the whole archive (a
    // compressed tar, a long central directory); null: never cancelled.
    const CancelFlag* cancel = nullptr;
    // Told how far such a listing got; null: not told.
    const ProgressFn* progress = nullptr;

    // No limit at all (unpacking with the bomb check off).
    static ListLimits unlimited();
    // The most bytes the list of an archive of `archive_len` bytes may inflate to.
    std::uint64_t max_list_bytes(std::uint64_t archive_len) const;
};

}  // namespace varlo

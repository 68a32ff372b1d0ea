/*
 * Turns a progress phase into its name by indexing a table kept in enum order; a value past it
 * gives an empty view.
 */
#include "core/base/progress.h"

#include <array>

namespace varlo {

std::string_view to_name(ProgressPhase p) {
    static constexpr std::array<std::string_view, 9> NAMES = {
        "scanning",  "deriving_key", "packing", "unpacking", "verifying",
        "finishing", "splitting",    "hashing", "documents",
    };
    auto i = static_cast<std::size_t>(p);
    return i < NAMES.size() ? NAMES[i] : std::string_view();
}

}  // namespace varlo

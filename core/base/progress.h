// Progress reporting and cancellation shared by every long operation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/cancel.h"

namespace varlo {

enum class ProgressPhase : std::uint8_t {
    scanning = 0,
    deriving_key = 1,
    packing = 2,
    unpacking = 3,
    verifying = 4,
    finishing = 5,
    splitting = 6,
    hashing = 7,
    documents = 8,
};

std::string_view to_name(ProgressPhase p);

struct Progress {
    std::string current;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::uint64_t threads = 1;
    ProgressPhase phase = ProgressPhase::scanning;
    // `done` and `total` count entries, not bytes: an archive whose entries
    // hold no bytes (empty files, folders) still shows how far it got. No
    // bytes move then.
    bool counts_entries = false;
};

// Called from any thread, possibly at the same time; must be cheap and never
// block on the operation. Receivers copy what they keep.
using ProgressFn = std::function<void(const Progress&)>;

}  // namespace varlo

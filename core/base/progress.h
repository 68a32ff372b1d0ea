// Progress reporting and cancellation shared by every long operation.
#pragma once

#include <algorithm>
#include <atomic>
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
    // `done` and `total` count bytes of the archive file read, not bytes
    // unpacked: a compressed stream that tells nothing of what it decodes
    // to is measured by how far into the file its decoding got.
    bool counts_archive = false;
};

// Progress that a stream measures as it is read, for a run whose listing
// gives no total (an archive read through as it is decoded): how far the
// reading got against a total the file told before the first byte was
// decoded, in unpacked bytes or, where the file tells none, in bytes of the
// archive itself; and how many threads decode it. Written by the threads
// that read and decode, read by the one that reports.
struct ProgressGauge {
    std::atomic<std::uint64_t> done{0};
    std::uint64_t total = 0;      // set before the first read
    bool counts_archive = false;  // set before the first read
    std::atomic<std::uint64_t> threads{1};

    // Raises `done` to `at` (never lowers it).
    void reach(std::uint64_t at) { raise(done, at); }
    // Raises the thread count to `n`: the most that decoded at once.
    void decoding_on(std::uint64_t n) { raise(threads, n); }
    // `done` held to `total`: what a snapshot shows.
    std::uint64_t shown() const { return std::min(done.load(std::memory_order_relaxed), total); }

private:
    static void raise(std::atomic<std::uint64_t>& value, std::uint64_t to) {
        std::uint64_t now = value.load(std::memory_order_relaxed);
        while (now < to && !value.compare_exchange_weak(now, to, std::memory_order_relaxed)) {
        }
    }
};

// Called from any thread, possibly at the same time; must be cheap and never
// block on the operation. Receivers copy what they keep.
using ProgressFn = std::function<void(const Progress&)>;

}  // namespace varlo

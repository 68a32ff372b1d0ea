// The records of one background task of the window program: what a page
// asks to be done, what the worker and the window thread share while it
// runs, and the outcome the worker leaves. No toolkit here.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/enums.h"
#include "core/error.h"
#include "core/pack.h"
#include "core/pipeline.h"
#include "core/sink.h"

namespace varlo::gui {

namespace fs = std::filesystem;

// ---- Requests ----

struct HashRequest {
    std::vector<fs::path> files;
    // Computed besides SHA-256, which always is; empty: SHA-256 only.
    std::vector<HashAlgo> algorithms;
};

struct PackRequest {
    std::vector<fs::path> inputs;
    fs::path output;
    PackOptions options;
};

struct LinksRequest {
    std::vector<fs::path> files;  // 1 to 20 documents
};

struct CheckRequest {
    fs::path sums_file;
};

// The kinds whose data is not settled yet (opening, extraction, verification,
// repair, shipments) join this union with the flows that build them.
using TaskRequest = std::variant<HashRequest, PackRequest, LinksRequest, CheckRequest>;

// ---- Outcomes ----

// Each alternative carries what its result page shows; the ones still empty
// gain their report with the operation that produces it.
struct LinksOutcome {};
struct PackedOutcome {
    PackReport report;
};
struct OpenedOutcome {};
struct ExtractedOutcome {
    ExtractReport report;
};
struct VerifiedOutcome {
    ExtractReport report;
};
struct HashedOutcome {};
struct CheckedOutcome {};
struct RepairedOutcome {};
struct SentOutcome {};
struct FailedOutcome {
    CoreError error;
};

// In the order of their kinds: links 0 to failed 9.
using TaskOutcome = std::variant<LinksOutcome, PackedOutcome, OpenedOutcome, ExtractedOutcome,
                                 VerifiedOutcome, HashedOutcome, CheckedOutcome, RepairedOutcome,
                                 SentOutcome, FailedOutcome>;

// ---- Shared state ----

// What the window thread and the worker share while one task runs.
class TaskState {
public:
    TaskState() : started_(std::chrono::steady_clock::now()) {}

    std::chrono::steady_clock::time_point started() const { return started_; }
    CancelFlag& cancel() { return cancel_; }

    void store_progress(const Progress& p) {
        std::lock_guard lock(mutex_);
        progress_ = p;
    }
    std::optional<Progress> progress() const {
        std::lock_guard lock(mutex_);
        return progress_;
    }
    // The worker's last word, just before it posts the task-done message.
    void store_outcome(TaskOutcome outcome) {
        std::lock_guard lock(mutex_);
        outcome_.emplace(std::move(outcome));
    }
    // Takes the outcome out; none when there is none (yet).
    std::optional<TaskOutcome> take_outcome() {
        std::lock_guard lock(mutex_);
        std::optional<TaskOutcome> out = std::move(outcome_);
        outcome_.reset();
        return out;
    }

private:
    const std::chrono::steady_clock::time_point started_;
    CancelFlag cancel_{false};
    mutable std::mutex mutex_;
    std::optional<Progress> progress_;
    std::optional<TaskOutcome> outcome_;
};

}  // namespace varlo::gui

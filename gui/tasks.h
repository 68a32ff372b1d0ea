// The records of one background task of the window program: what a page
// asks to be done, what the worker and the window thread share while it
// runs, and the outcome the worker leaves. No toolkit here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/engine/entry_list.h"
#include "core/engine/pipeline.h"
#include "core/engine/sink.h"
#include "core/formats/mod.h"
#include "core/jobs/checksums.h"
#include "core/jobs/pack.h"
#include "core/services/links.h"
#include "core/services/repair.h"
#include "core/services/send.h"
#include "gui/preview_task.h"

namespace varlo::gui {

namespace fs = std::filesystem;

class WindowPoster;

// ---- Requests ----

struct LinksRequest {
    std::vector<fs::path> files;  // 1 to 20 documents
};

struct PackRequest {
    std::vector<fs::path> inputs;
    fs::path output;
    PackOptions options;
};

struct OpenRequest {
    fs::path archive;
    // Tried in order when no password was typed: the one remembered for this
    // archive first, then passwords of the vault.
    std::vector<SecretBuffer> candidates;
    Credentials credentials;  // the typed password, if any, travels here
    // The window shows the rows as the reader meets them (an open for the
    // contents page): they go to the task's slot (TaskState::add_row).
    bool show_rows = false;
    // What the open holds the archive to against bombs (a compressed tar's
    // listing decodes all of it), or nothing when the user lifted the limits
    // for this archive. The task adds its Cancel and progress.
    ListLimits limits;
};

// The limits of every extraction and test the window runs: those against
// bombs (entries, ratio) and the conflict policy.
ExtractLimits window_extract_limits(ConflictPolicy conflict);

// An extraction and a test run under the window's limits, or without those
// against bombs when the user lifted them for the archive.
struct ExtractRequest {
    fs::path destination;
    std::shared_ptr<const OpenedArchive> opened;
    ExtractLimits limits = window_extract_limits(ConflictPolicy::rename);
};

struct VerifyRequest {
    std::shared_ptr<const OpenedArchive> opened;
    ExtractLimits limits = window_extract_limits(ConflictPolicy::rename);
};

// What reads an opened archive through: an extraction or a test.
using ReadingRequest = std::variant<ExtractRequest, VerifyRequest>;

struct HashRequest {
    std::vector<fs::path> files;
    // Computed besides SHA-256, which always is; empty: SHA-256 only.
    std::vector<HashAlgo> algorithms;
};

struct CheckRequest {
    fs::path sums_file;
};

struct RepairRequest {
    fs::path archive;
    fs::path output_folder;
    Credentials credentials;
};

struct SendRequest {
    std::vector<fs::path> inputs;
    SendOptions options;
};

using TaskRequest = std::variant<LinksRequest, PackRequest, OpenRequest, ExtractRequest, VerifyRequest,
                                 HashRequest, CheckRequest, RepairRequest, SendRequest, PreviewRequest>;

// ---- Outcomes ----

// One analysed document: what its worker found, or its error text.
struct LinkEntry {
    fs::path path;
    std::variant<Report, std::string> result;
};
struct LinksOutcome {
    std::vector<LinkEntry> entries;  // in the order of the request's files
};
struct PackedOutcome {
    PackReport report;
};
struct OpenedOutcome {
    // Lower-case SHA-256 of every part in order; empty when unreadable.
    std::string archive_sha256;
    // The window's to finish: a walked archive gets its rows back there.
    std::shared_ptr<OpenedArchive> opened;
    // The password the archive opened with; none when it needed none.
    std::optional<SecretBuffer> password;
    // The rows went to the window one by one as the walk met them, and the
    // archive came without them: the window gives them back.
    bool rows_walked = false;
};
struct ExtractedOutcome {
    ExtractReport report;
};
struct VerifiedOutcome {
    ExtractReport report;
};
struct HashedOutcome {
    std::vector<FileDigest> rows;
};
struct CheckedOutcome {
    CheckReport report;
};
struct RepairedOutcome {
    RepairReport report;
};
struct SentOutcome {
    SendReport report;
};
struct FailedOutcome {
    CoreError error;
};

// In the order of their kinds: links 0 to failed 9, then previewed 10.
using TaskOutcome = std::variant<LinksOutcome, PackedOutcome, OpenedOutcome, ExtractedOutcome,
                                 VerifiedOutcome, HashedOutcome, CheckedOutcome, RepairedOutcome,
                                 SentOutcome, FailedOutcome, PreviewedOutcome>;

// ---- Shared state ----

// The rows an open handed to the window since it last took them.
struct RowBatch {
    std::vector<ListingRow> rows;
    // The listing began again (another password's try): the rows taken
    // before are not this listing's.
    bool restarted = false;
};

// What the window thread and the worker share while one task runs.
class TaskState {
public:
    TaskState() : started_(std::chrono::steady_clock::now()) {}
    explicit TaskState(std::chrono::steady_clock::time_point started) : started_(started) {}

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

    // An open's rows on their way to the window, in the order they were
    // met. Gives how many wait there that no wake-up was posted for (0
    // while one is on its way: the window takes these with it).
    std::size_t add_row(const ListingRow& row) {
        std::lock_guard lock(mutex_);
        rows_.rows.push_back(row);
        return rows_woken_ ? 0 : rows_.rows.size();
    }
    // True when the window must be woken for the rows waiting: there are
    // some and no wake-up is on its way (one now is, until it takes them).
    bool wake_for_rows() {
        std::lock_guard lock(mutex_);
        if (rows_woken_ || rows_.rows.empty()) return false;
        rows_woken_ = true;
        return true;
    }
    // The listing begins again: rows not yet taken are dropped.
    void restart_rows() {
        std::lock_guard lock(mutex_);
        rows_.rows.clear();
        rows_.restarted = true;
    }
    // The window's side: what came since the last take.
    RowBatch take_rows() {
        std::lock_guard lock(mutex_);
        rows_woken_ = false;
        return std::exchange(rows_, RowBatch{});
    }

    // A question the worker puts to the user while it runs: the PIN of the
    // security key it talks to. The worker posts fido_pin and waits for the
    // window's answer; the task's cancel ends the wait as cancelled, and so
    // does a task with no window to ask.
    Result<SecretBuffer> ask_pin(bool retry, WindowPoster* poster);
    // The window's side: the waiting question's retry flag, if one waits.
    std::optional<bool> pin_question() const;
    // Answers the waiting question. An answer nobody waits for any more is
    // wiped at once; the PIN is never kept beyond the one request.
    void answer_pin(Result<SecretBuffer> answer);

private:
    const std::chrono::steady_clock::time_point started_;
    CancelFlag cancel_{false};
    mutable std::mutex mutex_;
    std::optional<Progress> progress_;
    std::optional<TaskOutcome> outcome_;
    RowBatch rows_;
    bool rows_woken_ = false;
    std::condition_variable pin_answered_;
    std::optional<bool> pin_question_;
    std::optional<Result<SecretBuffer>> pin_answer_;
};

}  // namespace varlo::gui

// The body of the window's worker thread: runs the core operation that a
// request names, leaves the outcome in the task's slot and wakes the window.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "gui/host.h"
#include "gui/tasks.h"

namespace varlo::gui {

// Runs the request to its end, stores the outcome and posts task_done.
void run_task(TaskRequest request, const std::shared_ptr<TaskState>& state, WindowPoster* poster);

// The outcome of one request, without storing. An open whose rows the
// window shows hands them to the task's slot and wakes the window through
// `poster`; without one its rows stay in the archive.
TaskOutcome run_request(TaskRequest& request, TaskState& state, WindowPoster* poster = nullptr);

// The rows of an open that the window shows as they are met: each goes to
// the task's slot, and the window is woken for those waiting there at once
// for the first, then at most every ROW_WAKE_INTERVAL (however many come
// meanwhile), and at the listing's end. A reader that builds all its rows
// before it hands them on keeps them in the archive: the window shows them
// once the open ends.
class WindowRows final : public RowSink {
public:
    static constexpr std::chrono::milliseconds ROW_WAKE_INTERVAL{50};

    WindowRows(TaskState& state, WindowPoster& poster);
    WindowRows(const WindowRows&) = delete;
    WindowRows& operator=(const WindowRows&) = delete;
    Status begin(const OpenedArchive& archive) override;
    Status row(const ListingRow& row, std::size_t index) override;
    // An archive that came with its rows keeps them: the window shows them
    // once the open ends.
    bool takes_held_rows() const override { return false; }
    // Whether the rows went to the window: the archive came without them.
    bool walked() const { return walked_; }
    // What such an open reads under: `base` (the open's limits, with the
    // task's Cancel between the entries), its progress heard through a tick
    // as the data is read, which also wakes the window for rows that waited
    // long enough while a large entry is passed over.
    ListLimits limits(ListLimits base);
    // The listing ended: the window is woken for the rows still waiting.
    void flush();

private:
    // Posts the wake-up for the waiting rows when `due` and none is on its way.
    void wake(bool due);
    bool waited_long_enough() const;

    TaskState& state_;
    WindowPoster& poster_;
    const ProgressFn* progress_ = nullptr;  // the open's, while it lists
    ProgressFn tick_;
    std::chrono::steady_clock::time_point waiting_since_;
    bool walked_ = false;
    bool woken_before_ = false;
};

// One attempt to open the archive with the credentials' factors and the
// candidate as the password, under `limits`; with `rows`, they go to the
// window as they are met.
Result<OpenedOutcome> try_open_with(const Credentials& factors, const fs::path& archive,
                                    std::optional<SecretBuffer> candidate,
                                    const ListLimits& limits = {}, WindowRows* rows = nullptr);

// Opening with the typed password or, when none was typed, the candidates in
// turn, under the request's limits; a wrong one is skipped, anything else
// ends the search. `progress` hears of each key derivation (phase
// deriving_key), of a listing that decodes the archive through (phase
// scanning: the bytes of its stream) and of the fingerprint; `cancel`
// stops such a listing between its entries.
TaskOutcome open_with_candidates(OpenRequest& request, const ProgressFn& progress = {},
                                 WindowRows* rows = nullptr, const CancelFlag* cancel = nullptr);

// Lower-case SHA-256 of every part of the archive in order; empty when a
// part cannot be read. `progress` hears of the bytes read (phase hashing).
std::string archive_fingerprint(const fs::path& archive, const ProgressFn& progress = {});

}  // namespace varlo::gui

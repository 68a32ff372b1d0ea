// The body of the window's worker thread: runs the core operation that a
// request names, leaves the outcome in the task's slot and wakes the window.
#pragma once

#include <memory>
#include <optional>

#include "gui/host.h"
#include "gui/tasks.h"

namespace varlo::gui {

// Runs the request to its end, stores the outcome and posts task_done.
void run_task(TaskRequest request, const std::shared_ptr<TaskState>& state, WindowPoster* poster);

// The outcome of one request, without storing or posting.
TaskOutcome run_request(TaskRequest& request, TaskState& state);

// One attempt to open the archive with the credentials' factors and the
// candidate as the password.
Result<OpenedOutcome> try_open_with(const Credentials& factors, const fs::path& archive,
                                    std::optional<SecretBuffer> candidate);

// Opening with the typed password or, when none was typed, the candidates in
// turn; a wrong one is skipped, anything else ends the search. `progress`
// hears of each key derivation (phase deriving_key) and of the fingerprint.
TaskOutcome open_with_candidates(OpenRequest& request, const ProgressFn& progress = {});

// Lower-case SHA-256 of every part of the archive in order; empty when a
// part cannot be read. `progress` hears of the bytes read (phase hashing).
std::string archive_fingerprint(const fs::path& archive, const ProgressFn& progress = {});

}  // namespace varlo::gui

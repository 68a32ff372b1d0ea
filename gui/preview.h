// The entry preview's window side: the task (gui/preview_task.h) started
// from the contents page, its outcome shown as text or as a scaled picture,
// and a private copy of the entry handed to the desktop's program for its
// type.
#pragma once

#include <functional>
#include <span>

#include "core/base/error.h"
#include "gui/preview_task.h"

namespace varlo::gui {

struct AppState;

// ---- The window's side ----

// Previews the first selected row of list ctl::contents_list (double-click,
// button ctl::contents_preview).
void preview_entry(AppState& app);
// The outcome "previewed": fills and shows the preview page.
void show_preview(AppState& app, PreviewedOutcome outcome);
// A failed preview: its box over the contents page; a cancelled one, none.
void show_preview_error(AppState& app, const CoreError& error);

// Fills `buf` with random bytes, or says why it could not.
using RandomFill = std::function<Status(std::span<std::uint8_t>)>;

// Command ctl::preview_open_with: the previewed bytes written into a new private folder and
// opened with the desktop's program for their type. `random` names the
// folder (none: the system's generator).
void open_entry_externally(AppState& app, const RandomFill& random = {});
// The folders open_entry_externally made, removed with what they hold: at the end of the run.
void remove_preview_folders(AppState& app);

}  // namespace varlo::gui

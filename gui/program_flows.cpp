/*
 * Connects calls from the window to the free functions that carry them out. ProgramFlows receives
 * the calls and passes nearly all of them straight on; only on_command takes a further step,
 * handing the bound handlers to dispatch_command, and ProgramHandlers then forwards to free
 * functions in the same way. Neither class keeps flow state of its own: that lives in AppState,
 * which nearly every call carries. What the wrappers add is small: a steady_clock reading where a
 * flow takes the time, a few reads of app.flow, and the choice of which part of an outcome to pass
 * on.
 */
#include "gui/program_flows.h"

#include <chrono>
#include <cstdio>

#include "core/services/update.h"
#include "gui/flow.h"
#include "gui/flow_pack.h"
#include "gui/flow_send.h"
#include "gui/flow_tools.h"
#include "gui/linkscan.h"
#include "gui/preview.h"

namespace varlo::gui {

// Inside a method the bare name finds the method before the namespace function, so without gui::
// this call would go to itself and recurse without end.
void ProgramHandlers::open_with_password(AppState& app) { gui::open_with_password(app); }
// Passes this object along as well, so the flow can reach the other handlers through it.
void ProgramHandlers::skip_batch_item(AppState& app) { gui::skip_batch_item(app, *this); }
void ProgramHandlers::extract_from_contents(AppState& app) { gui::extract_from_contents(app); }
void ProgramHandlers::start_verify_batch(AppState& app, std::vector<fs::path> paths) {
    gui::start_verify_batch(app, std::move(paths));
}
std::shared_ptr<const OpenedArchive> ProgramHandlers::opened_archive(AppState& app) {
    // Copies the shared_ptr, so the caller keeps this archive alive even if the flow state later
    // drops or replaces its own pointer.
    return app.flow.read()->opened_archive;
}
std::string ProgramHandlers::opened_archive_sha256(AppState& app) { return app.flow.read()->archive_sha256; }
bool ProgramHandlers::on_send_command(AppState& app, ControlId id) { return gui::on_send_command(app, id, *this); }
void ProgramHandlers::review_send(AppState& app) { gui::review_send(app); }
void ProgramHandlers::start_send(AppState& app) { gui::start_send(app, std::chrono::steady_clock::now()); }
void ProgramHandlers::save_vault_entry(AppState& app) { gui::save_vault_entry(app); }
bool ProgramHandlers::on_tools_command(AppState& app, ControlId id) { return gui::on_tools_command(app, id); }
void ProgramHandlers::open_entry_externally(AppState& app) { gui::open_entry_externally(app); }
void ProgramHandlers::save_entry_as(AppState& app) {
    // The entry is copied out of the flow state first, so the save works on its own name and bytes
    // and does not depend on the state staying as it was. With nothing previewed the optional is
    // empty and the command does nothing.
    std::optional<PreviewedEntry> entry = app.flow.read()->previewed;
    if (entry) save_entry_bytes_as(app, entry->name, entry->bytes);
}

PasswordStrength ProgramFlows::password_strength(std::string_view text) { return gui::password_strength(text); }
void ProgramFlows::fill_profile_list(AppState& app) { gui::fill_profile_list(app); }
void ProgramFlows::on_send_password_edited(AppState& app) { gui::on_send_password_edited(app); }
void ProgramFlows::on_send_folder_edited(AppState& app) {
    gui::on_send_folder_edited(app);
}
void ProgramFlows::set_sampling_field(AppState& app, const Rect& field) { gui::set_sampling_field(app, field); }
// Uses the handlers bound at this moment: this object's own by default, else those last given to
// bind_handlers().
void ProgramFlows::on_command(AppState& app, ControlId id) { dispatch_command(app, id, *handlers_); }
void ProgramFlows::apply_selected_profile(AppState& app) { gui::apply_selected_profile(app); }
void ProgramFlows::open_pack_page(AppState& app, std::vector<fs::path> paths, bool with_password) {
    gui::open_pack_page(app, std::move(paths), with_password);
}
void ProgramFlows::open_send_page(AppState& app, std::vector<fs::path> paths) {
    gui::open_send_page(app, std::move(paths));
}
void ProgramFlows::add_send_inputs(AppState& app, std::vector<fs::path> paths) {
    gui::add_send_inputs(app, std::move(paths));
}
void ProgramFlows::open_archive(AppState& app, const fs::path& path, OpenPurpose purpose) {
    gui::open_archive(app, path, purpose);
}
void ProgramFlows::run_next_batch_item(AppState& app) { gui::run_next_batch_item(app); }
void ProgramFlows::remember_password(AppState& app, std::string_view label, std::span<const std::uint8_t> password) {
    gui::remember_password(app, label, password);
}
void ProgramFlows::next_vault_password(AppState& app) { gui::next_vault_password(app); }
// A key file made from the pack page becomes the pack's.
void ProgramFlows::create_key_file(AppState& app) { gui::create_key_file(app, true); }
void ProgramFlows::start_pack(AppState& app, const fs::path& output, PackOptions options) {
    // Reads the same clock as on_progress_timer, so the two time points can be subtracted: a start
    // at 10 s and a tick at 12.5 s are 2.5 s apart, even if the system time was set in between.
    gui::start_pack(app, output, std::move(options), std::chrono::steady_clock::now());
}
void ProgramFlows::start_repair(AppState& app, const fs::path& path) { gui::start_repair(app, path); }
void ProgramFlows::start_link_analysis(AppState& app, std::vector<fs::path> paths) {
    gui::start_link_analysis(app, std::move(paths));
}
void ProgramFlows::start_task(AppState& app, TaskRequest request, std::string name, std::string title) {
    // All three were taken by value and are moved on, so none of them may be read after this call.
    gui::start_task(app, std::move(request), std::move(name), std::move(title));
}
fs::path ProgramFlows::default_pack_output(const std::vector<fs::path>& paths, std::string_view extension) {
    return gui::default_pack_output(paths, extension);
}
void ProgramFlows::preview_entry(AppState& app) { gui::preview_entry(app); }
void ProgramFlows::on_entropy_mouse_move(AppState& app, int x, int y) {
    // The movement is stamped when it arrives here, not with a time carried by the window system's
    // event.
    gui::on_entropy_mouse_move(app, x, y, std::chrono::steady_clock::now());
}
void ProgramFlows::on_progress_timer(AppState& app) {
    gui::on_progress_timer(app, std::chrono::steady_clock::now());
}
void ProgramFlows::cancel_task(AppState& app) { gui::cancel_task(app); }
void ProgramFlows::discard_pending_secrets(AppState& app) { gui::discard_pending_secrets(app); }
void ProgramFlows::show_link_report(AppState& app, LinksOutcome outcome) {
    gui::show_link_report(app, outcome);
}
// The outcome lives only until this method returns and its report is not moved, so whatever the
// flow needs later it must copy.
void ProgramFlows::show_pack_result(AppState& app, PackedOutcome o) { gui::show_pack_result(app, o.report); }
// Moved whole, unlike the outcomes of which only the report or rows are passed, so the flow can
// take over the contents without copying them.
void ProgramFlows::show_archive_contents(AppState& app, OpenedOutcome o) { gui::show_archive_contents(app, std::move(o)); }
void ProgramFlows::show_extract_result(AppState& app, ExtractReport report, bool verification) {
    gui::show_extract_result(app, report, verification);
}
void ProgramFlows::show_hash_result(AppState& app, HashedOutcome o) { gui::show_hash_result(app, o.rows); }
void ProgramFlows::show_check_result(AppState& app, CheckedOutcome o) { gui::show_check_result(app, o.report); }
void ProgramFlows::show_repair_result(AppState& app, RepairedOutcome o) { gui::show_repair_result(app, o.report); }
void ProgramFlows::show_send_result(AppState& app, SentOutcome o) { gui::show_send_result(app, o.report); }
void ProgramFlows::show_preview(AppState& app, PreviewedOutcome o) { gui::show_preview(app, std::move(o)); }
void ProgramFlows::show_task_error(AppState& app, const CoreError& error, std::string_view task_name) {
    gui::show_task_error(app, error, task_name);
}
void ProgramFlows::show_send_sizes(AppState& app) { gui::show_send_sizes(app); }
void ProgramFlows::on_update_result(AppState& app) { gui::on_update_result(app); }

// A build without a usable release key never checks: nothing it downloads
// could be verified.
bool ProgramFlows::has_release_key() { return update::release_public_key().has_value(); }
void ProgramFlows::start_update_check(AppState& app, bool interactive) {
    gui::start_update_check(app, interactive);
}

int ProgramFlows::run_links_worker(const fs::path& file) { gui::run_links_worker(file); }

}  // namespace varlo::gui

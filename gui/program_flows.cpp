#include "gui/program_flows.h"

#include <chrono>
#include <cstdio>

#include "core/update.h"
#include "gui/flow.h"
#include "gui/linkscan.h"

namespace varlo::gui {

PasswordStrength ProgramFlows::password_strength(std::string_view) { return 0; }
void ProgramFlows::fill_profile_list(AppState&) {}
void ProgramFlows::on_send_password_edited(AppState&) {}
void ProgramFlows::set_sampling_field(AppState&, const Rect&) {}
void ProgramFlows::on_command(AppState& app, ControlId id) { dispatch_command(app, id, *handlers_); }
void ProgramFlows::apply_selected_profile(AppState&) {}
void ProgramFlows::open_pack_page(AppState&, std::vector<fs::path>, bool) {}
void ProgramFlows::open_send_page(AppState&, std::vector<fs::path>) {}
void ProgramFlows::add_send_inputs(AppState&, std::vector<fs::path>) {}
void ProgramFlows::open_archive(AppState&, const fs::path&, OpenPurpose) {}
void ProgramFlows::run_next_batch_item(AppState&) {}
void ProgramFlows::start_pack(AppState&, const fs::path&, PackOptions) {}
void ProgramFlows::start_repair(AppState&, const fs::path&) {}
void ProgramFlows::start_link_analysis(AppState& app, std::vector<fs::path> paths) {
    gui::start_link_analysis(app, std::move(paths));
}
void ProgramFlows::start_task(AppState& app, TaskRequest request, std::string name, std::string title) {
    gui::start_task(app, std::move(request), std::move(name), std::move(title));
}
fs::path ProgramFlows::default_pack_output(const std::vector<fs::path>&, std::string_view) { return {}; }
void ProgramFlows::preview_entry(AppState&) {}
void ProgramFlows::on_entropy_mouse_move(AppState&, int, int) {}
void ProgramFlows::on_progress_timer(AppState& app) {
    gui::on_progress_timer(app, std::chrono::steady_clock::now());
}
void ProgramFlows::cancel_task(AppState& app) { gui::cancel_task(app); }
void ProgramFlows::discard_pending_secrets(AppState&) {}
void ProgramFlows::show_link_report(AppState& app, LinksOutcome outcome) {
    gui::show_link_report(app, outcome);
}
void ProgramFlows::show_pack_result(AppState& app, PackedOutcome o) { gui::show_pack_result(app, o.report); }
void ProgramFlows::show_archive_contents(AppState&, OpenedOutcome) {}
void ProgramFlows::show_extract_result(AppState& app, ExtractReport report, bool verification) {
    gui::show_extract_result(app, report, verification);
}
void ProgramFlows::show_hash_result(AppState& app, HashedOutcome o) { gui::show_hash_result(app, o.rows); }
void ProgramFlows::show_check_result(AppState& app, CheckedOutcome o) { gui::show_check_result(app, o.report); }
void ProgramFlows::show_repair_result(AppState& app, RepairedOutcome o) { gui::show_repair_result(app, o.report); }
void ProgramFlows::show_send_result(AppState&, SentOutcome) {}
void ProgramFlows::show_task_error(AppState& app, const CoreError& error, std::string_view task_name) {
    gui::show_task_error(app, error, task_name);
}
void ProgramFlows::show_send_sizes(AppState&) {}
void ProgramFlows::on_update_result(AppState&) {}

// A build without a usable release key never checks: nothing it downloads
// could be verified.
bool ProgramFlows::has_release_key() { return update::release_public_key().has_value(); }
void ProgramFlows::start_update_check(AppState&, bool) {}

int ProgramFlows::run_links_worker(const fs::path& file) { gui::run_links_worker(file); }

}  // namespace varlo::gui

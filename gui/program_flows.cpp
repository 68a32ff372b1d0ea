#include "gui/program_flows.h"

#include <chrono>
#include <cstdio>

#include "core/update.h"
#include "gui/flow.h"
#include "gui/flow_send.h"
#include "gui/flow_tools.h"

namespace varlo::gui {

// The pack page's vault and key-file buttons belong to the vault and tools.
void ProgramHandlers::pack_page_command(AppState& app, ControlId id) {
    if (id == 227) next_vault_password(app);
    if (id == 269) create_key_file(app, true);
}
// Home ends a shipment's result: its password and report are let go.
void ProgramHandlers::go_home(AppState& app) {
    {
        auto flow = app.flow.write();
        flow->shipment_password.reset();
        flow->last_send_report.reset();
    }
    app.result_is_shipment = false;
    FlowHandlers::go_home(app);
}
bool ProgramHandlers::on_send_command(AppState& app, ControlId id) { return gui::on_send_command(app, id, *this); }
void ProgramHandlers::review_send(AppState& app) { gui::review_send(app); }
void ProgramHandlers::start_send(AppState& app) { gui::start_send(app); }
void ProgramHandlers::save_vault_entry(AppState& app) { gui::save_vault_entry(app); }
bool ProgramHandlers::on_tools_command(AppState& app, ControlId id) { return gui::on_tools_command(app, id); }

PasswordStrength ProgramFlows::password_strength(std::string_view) { return 0; }
void ProgramFlows::fill_profile_list(AppState&) {}
void ProgramFlows::on_send_password_edited(AppState& app) { gui::on_send_password_edited(app); }
void ProgramFlows::set_sampling_field(AppState&, const Rect&) {}
void ProgramFlows::on_command(AppState& app, ControlId id) { dispatch_command(app, id, *handlers_); }
void ProgramFlows::apply_selected_profile(AppState&) {}
void ProgramFlows::open_pack_page(AppState&, std::vector<fs::path>, bool) {}
void ProgramFlows::open_send_page(AppState& app, std::vector<fs::path> paths) {
    gui::open_send_page(app, std::move(paths));
}
void ProgramFlows::add_send_inputs(AppState& app, std::vector<fs::path> paths) {
    gui::add_send_inputs(app, std::move(paths));
}
void ProgramFlows::open_archive(AppState&, const fs::path&, OpenPurpose) {}
void ProgramFlows::run_next_batch_item(AppState&) {}
void ProgramFlows::start_pack(AppState&, const fs::path&, PackOptions) {}
void ProgramFlows::start_repair(AppState& app, const fs::path& path) { gui::start_repair(app, path); }
void ProgramFlows::start_link_analysis(AppState&, std::vector<fs::path>) {}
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
void ProgramFlows::discard_pending_secrets(AppState& app) {
    app.flow.write()->shipment_password.reset();
    close_vault(app);
}
void ProgramFlows::show_link_report(AppState&, LinksOutcome) {}
void ProgramFlows::show_pack_result(AppState& app, PackedOutcome o) { gui::show_pack_result(app, o.report); }
void ProgramFlows::show_archive_contents(AppState&, OpenedOutcome) {}
void ProgramFlows::show_extract_result(AppState& app, ExtractReport report, bool verification) {
    gui::show_extract_result(app, report, verification);
}
void ProgramFlows::show_hash_result(AppState& app, HashedOutcome o) { gui::show_hash_result(app, o.rows); }
void ProgramFlows::show_check_result(AppState& app, CheckedOutcome o) { gui::show_check_result(app, o.report); }
void ProgramFlows::show_repair_result(AppState& app, RepairedOutcome o) { gui::show_repair_result(app, o.report); }
void ProgramFlows::show_send_result(AppState& app, SentOutcome o) { gui::show_send_result(app, o.report); }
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

int ProgramFlows::run_links_worker(const fs::path&) {
    std::fputs("Nieobsługiwane: analiza linków nie jest jeszcze dostępna\n", stderr);
    return 1;
}

}  // namespace varlo::gui

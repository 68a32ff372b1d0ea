// The window program's binding of the flows: what its pages, commands and
// tasks do. Each flow fills in its own entry points; until then an entry
// point does nothing, so the window starts, shows its pages and stays calm.
#pragma once

#include "gui/flow.h"
#include "gui/ui.h"

namespace varlo::gui {

// The handlers of the flows built so far, each forwarding to its flow.
class ProgramHandlers : public FlowHandlers {
public:
    void open_with_password(AppState& app) override;
    void skip_batch_item(AppState& app) override;
    void extract_from_contents(AppState& app) override;
    // Takes the list by value: a caller that is done with it can move it in, and it is moved on to
    // the flow without a copy.
    void start_verify_batch(AppState& app, std::vector<fs::path> paths) override;
    // This and opened_archive_sha256() read the flow state separately, so a pair taken across a
    // change of that state need not belong together.
    std::shared_ptr<const OpenedArchive> opened_archive(AppState& app) override;
    std::string opened_archive_sha256(AppState& app) override;
    // The result is the flow's own answer, handed back unchanged, as with on_tools_command.
    bool on_send_command(AppState& app, ControlId id) override;
    void review_send(AppState& app) override;
    void start_send(AppState& app) override;
    void save_vault_entry(AppState& app) override;
    bool on_tools_command(AppState& app, ControlId id) override;
    void open_entry_externally(AppState& app) override;
    void save_entry_as(AppState& app) override;
};

// Forwards the window's calls to the flows. The only state here is which handlers on_command uses;
// whatever else a call needs comes in its arguments, mostly in AppState.
class ProgramFlows final : public Flows {
public:
    // The handlers of the flows built so far; the default binding does nothing.
    void bind_handlers(FlowHandlers& handlers) { handlers_ = &handlers; }

    PasswordStrength password_strength(std::string_view text) override;
    void fill_profile_list(AppState& app) override;
    void on_send_password_edited(AppState& app) override;
    void on_send_folder_edited(AppState& app) override;
    void set_sampling_field(AppState& app, const Rect& field) override;
    // The one method that goes through the bound handlers, so binding others changes what commands
    // do and leaves the direct calls below and above as they are.
    void on_command(AppState& app, ControlId id) override;
    void apply_selected_profile(AppState& app) override;
    void open_pack_page(AppState& app, std::vector<fs::path> paths, bool with_password) override;
    void open_send_page(AppState& app, std::vector<fs::path> paths) override;
    void add_send_inputs(AppState& app, std::vector<fs::path> paths) override;
    void open_archive(AppState& app, const fs::path& path, OpenPurpose purpose) override;
    void run_next_batch_item(AppState& app) override;
    // Both label and password are views: the caller owns the buffers and must keep them alive
    // until the call returns. The bytes are const here, so wiping them stays with their owner.
    void remember_password(AppState& app, std::string_view label, std::span<const std::uint8_t> password) override;
    void next_vault_password(AppState& app) override;
    void create_key_file(AppState& app) override;
    void start_pack(AppState& app, const fs::path& output, PackOptions options) override;
    void start_repair(AppState& app, const fs::path& path) override;
    void start_link_analysis(AppState& app, std::vector<fs::path> paths) override;
    void start_task(AppState& app, TaskRequest request, std::string name, std::string title) override;
    fs::path default_pack_output(const std::vector<fs::path>& paths, std::string_view extension) override;
    void preview_entry(AppState& app) override;
    void on_entropy_mouse_move(AppState& app, int x, int y) override;
    void on_progress_timer(AppState& app) override;
    void cancel_task(AppState& app) override;
    void discard_pending_secrets(AppState& app) override;
    void show_link_report(AppState& app, LinksOutcome outcome) override;
    void show_pack_result(AppState& app, PackedOutcome outcome) override;
    void show_archive_contents(AppState& app, OpenedOutcome outcome) override;
    // One method serves both kinds of run; the flag goes to the flow together with the report to
    // tell them apart.
    void show_extract_result(AppState& app, ExtractReport report, bool verification) override;
    void show_hash_result(AppState& app, HashedOutcome outcome) override;
    void show_check_result(AppState& app, CheckedOutcome outcome) override;
    void show_repair_result(AppState& app, RepairedOutcome outcome) override;
    void show_send_result(AppState& app, SentOutcome outcome) override;
    void show_preview(AppState& app, PreviewedOutcome outcome) override;
    // The error and the task name are borrowed for the length of the call.
    void show_task_error(AppState& app, const CoreError& error, std::string_view task_name) override;
    void show_send_sizes(AppState& app) override;
    void on_update_result(AppState& app) override;
    bool has_release_key() override;
    void start_update_check(AppState& app, bool interactive) override;
    int run_links_worker(const fs::path& file) override;

private:
    // Held by value, so commands have a target from construction on, without a call to
    // bind_handlers().
    ProgramHandlers default_handlers_;
    // Never null: it starts at the member above, and bind_handlers() takes a reference. It owns
    // nothing, so bound handlers must outlive the last command. A copy of this object would still
    // point at the original's default_handlers_.
    FlowHandlers* handlers_ = &default_handlers_;
};

}  // namespace varlo::gui

// The window's background tasks from the window thread's side (start,
// cancel, the progress page), the result pages, and the command dispatch.
// No toolkit here: every effect goes through AppState's host, dialogs,
// taskbar and poster.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util.h"
#include "gui/tasks.h"
#include "gui/ui.h"

namespace varlo::gui {

// ---- Tasks ----

// Shows the progress page and starts the worker; the outcome arrives as the
// task_done message. A thread the system refuses ends on the error page.
void start_task(AppState& app, TaskRequest request, std::string name, std::string title);
// Asks the running task to stop; the button shows that it was asked.
void cancel_task(AppState& app);
// The progress sink of every core operation of a task: any thread, any rate.
void report_progress(TaskState& state, const Progress& snapshot);
// One tick of the progress page, at `now`.
void on_progress_timer(AppState& app, std::chrono::steady_clock::time_point now);

// "wątek", "wątki" or "wątków" for a count, translated.
std::string thread_word(std::uint64_t count);
// The progress page's status line for a snapshot, after `elapsed` seconds.
std::string progress_status_line(const Progress& p, double elapsed);
// done ÷ total, at most 1; 0 without a total.
double progress_fraction(const Progress& p);

// ---- Result pages ----

void show_result_page(AppState& app, bool success, std::string_view title,
                      const std::vector<std::string>& lines, std::optional<fs::path> folder);
void show_extract_result(AppState& app, const ExtractReport& report, bool test);
void show_pack_result(AppState& app, const PackReport& report);
void show_check_result(AppState& app, const CheckReport& report);
void show_repair_result(AppState& app, const RepairReport& report);
void show_hash_result(AppState& app, const std::vector<FileDigest>& rows);
void show_task_error(AppState& app, const CoreError& error, std::string_view task_name);

// What a result page shows, before it is shown.
struct ResultPage {
    bool success = false;
    std::string title;
    std::vector<std::string> lines;
    std::optional<fs::path> folder;
};
ResultPage extract_result_page(const ExtractReport& report, bool test, const std::optional<fs::path>& archive);
ResultPage pack_result_page(const PackReport& report);
ResultPage check_result_page(const CheckReport& report);
ResultPage repair_result_page(const RepairReport& report, std::optional<fs::path> folder);
ResultPage hash_result_page(const std::vector<FileDigest>& rows);
// The final page of a batch: its lines, then the files it renamed.
ResultPage batch_result_page(const BatchRun& batch);

// ---- Opening archives and the password page ----

class FlowHandlers;

// Opens the path for the purpose: the passwords the window knows are tried
// first, else the password page asks.
void open_archive(AppState& app, const fs::path& path, OpenPurpose purpose);
// Opens the window's archive again for the same purpose, as the user last
// decided on it (FlowState::bomb_limits_lifted).
void open_archive_again(AppState& app);
// Fills and shows the password page, with the message in ctl::password_message if any.
void show_password_page(AppState& app, std::optional<std::string> message);
// The password page's Enter: opens with the typed password.
void open_with_password(AppState& app);
// The password page's Escape: the batch's skip line, or home outside one.
void skip_batch_item(AppState& app, FlowHandlers& handlers);
// Before the window closes: forgets every secret it holds.
void discard_pending_secrets(AppState& app);
// Emptying the password fields (clear_password_fields) and free numbered
// paths (unique_path) are the pack page's: gui/flow_pack.h.

// ---- Contents, extraction and batches ----

// The handler of the outcome "opened".
void show_archive_contents(AppState& app, OpenedOutcome outcome);
// The contents page's Enter: extracts into the folder of ctl::contents_target.
void extract_from_contents(AppState& app);
void start_extract(AppState& app, std::shared_ptr<const OpenedArchive> opened, const fs::path& destination);
// A test of the whole archive; nothing is written.
void start_verify(AppState& app, std::shared_ptr<const OpenedArchive> opened);
// An extraction or test as the request asks, kept until its outcome is
// shown (reading_run).
void start_reading(AppState& app, ReadingRequest request);
// The folder proposed for unpacking into a folder of its own.
fs::path default_extract_folder(const fs::path& archive);
void start_verify_batch(AppState& app, std::vector<fs::path> paths);
// Opens the batch's next archive, or shows its final page.
void run_next_batch_item(AppState& app);
// Records one archive's line; the next archive starts from the event loop.
void add_batch_line(AppState& app, std::string line, bool problem);

// The lines of the contents page, before they are shown.
std::string contents_summary(const OpenedArchive& archive);  // ctl::contents_summary
std::string checksum_line(std::string_view sha256);          // ctl::contents_checksum
std::string listing_cell(const ListingRow& row, std::size_t column);

// ---- Command dispatch ----

// One row of a page's command table: a control and what it does. Each flow
// keeps its commands in such a table, so that its dispatch reads as one.
template <typename Run>
struct CommandRow {
    ControlId id;
    Run run;
};

// The row of `id` in `table`; none when the table does not answer it.
template <typename Run, std::size_t N>
const CommandRow<Run>* find_command(const CommandRow<Run> (&table)[N], ControlId id) {
    for (const CommandRow<Run>& row : table)
        if (row.id == id) return &row;
    return nullptr;
}

// The handlers of the flows that own their pages. Each flow's issue binds its
// own; the default binding does nothing (going home shows the home page).
class FlowHandlers {
public:
    virtual ~FlowHandlers() = default;
    virtual void validate_and_pack(AppState& app);
    virtual void pack_page_command(AppState& app, ControlId id);
    virtual void save_profile(AppState& app);
    virtual void cancel_entropy(AppState& app);
    virtual void finish_entropy(AppState& app, bool with_samples);
    virtual void open_with_password(AppState&) {}
    virtual void skip_batch_item(AppState&) {}
    virtual void extract_from_contents(AppState&) {}
    virtual void go_home(AppState& app);
    virtual void start_verify_batch(AppState&, std::vector<fs::path>) {}
    virtual void open_entry_externally(AppState&) {}
    virtual void save_entry_as(AppState&) {}
    virtual bool on_send_command(AppState&, ControlId) { return false; }
    virtual void review_send(AppState&) {}
    virtual void start_send(AppState&) {}
    virtual void save_vault_entry(AppState&) {}
    virtual bool on_tools_command(AppState&, ControlId) { return false; }
    // The opened archive of the contents page, if any, and its SHA-256 text.
    virtual std::shared_ptr<const OpenedArchive> opened_archive(AppState&) { return nullptr; }
    virtual std::string opened_archive_sha256(AppState&) { return {}; }
    // Desktop registration for the current user: the error text on failure.
    virtual std::optional<std::string> register_shell(AppState&);
    virtual std::optional<std::string> unregister_shell(AppState&);
};

// Every command of the main window: menu items, accelerators, buttons, and
// Enter (ctl::enter) and Escape (ctl::escape).
void dispatch_command(AppState& app, ControlId id, FlowHandlers& handlers);

// The texts of the two information boxes.
std::string processor_box_text(const CpuInfo& cpu, std::uint64_t processors,
                               const std::vector<std::string>& protections);
struct AboutCredits {
    std::string author;
    std::string maker_address;
    std::string program_address;
};
// The credits this build was made with (CMake's VARLO_ABOUT_* settings).
AboutCredits about_credits();
std::string about_box_text(std::string_view version, bool portable, const AboutCredits& credits);

}  // namespace varlo::gui

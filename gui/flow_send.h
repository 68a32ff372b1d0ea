// The shipment pages of the window: the list of inputs with their sizes
// (folders measured off the window thread), the channel, name, password and
// confirmation data, the review, the summary, the start of the task and its
// result page with the copy and save buttons. No toolkit here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/flow.h"
#include "gui/ui.h"

namespace varlo::gui {

// Resets the page for a new shipment, adds `paths` and shows page send.
void open_send_page(AppState& app, std::vector<fs::path> paths);
// Adds paths to the inputs (absolute, exact duplicates and shipment folders
// or split parts skipped) and starts measuring folders not measured yet.
void add_send_inputs(AppState& app, std::vector<fs::path> paths);
// Refills the list ctl::send_list and the counts line ctl::send_counts.
void show_send_sizes(AppState& app);
// The body of a sizing thread: measures each folder, stores its size and
// tells the window through `poster` (dropped once the window is gone).
void measure_send_inputs(std::vector<fs::path> folders, std::shared_ptr<WindowPoster> poster);
// The measured size of a folder; none while it has not been measured.
std::optional<std::uint64_t> lookup_send_size(const fs::path& folder);
// The commands of both shipment pages and of the shipment result buttons.
bool on_send_command(AppState& app, ControlId id, FlowHandlers& h);
void on_send_password_edited(AppState& app);
void review_send(AppState& app);
void update_send_summary(AppState& app);
// The output folder ctl::summary_target changed, typed or chosen: the summary page names
// where the shipment will go.
void on_send_folder_edited(AppState& app);
// Starts the shipment, through the mouse-randomness page when that is on
// and the shipment has a password; `now` starts the page's clock.
void start_send(AppState& app, std::chrono::steady_clock::time_point now);
void show_send_result(AppState& app, const SendReport& report);

// Whether a file can be made in the folder: a new file of a random name is
// created (never through a link, never over anything) and removed again.
bool folder_is_writable(const fs::path& folder);
// A control's text trimmed, or "—" when nothing is left.
std::string text_or_dash(AppState& app, ControlId id);

// The summary's lines and the result's lines, built from plain values.
struct SendSummaryInput {
    std::vector<fs::path> inputs;
    Channel channel = Channel::mail;
    bool no_password = false;
    bool generated = false;
    std::string name;
    std::string folder;
    std::string date;
    std::string case_ref;
    std::string sender;
    std::string recipient;
};
std::vector<std::string> send_summary_lines(const SendSummaryInput& in);
std::vector<std::string> send_result_lines(const SendReport& report, Channel channel);

// Saves a copy of the report PDF at `target` (extension "pdf" set): its own
// path only shows it; an existing target is replaced only after the question,
// through a temporary file renamed over it.
void save_send_report(AppState& app);

}  // namespace varlo::gui

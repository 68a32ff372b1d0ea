// The pack page and its options page: the option state and the rules that
// keep it consistent, the proposed output, the summary, the checks before a
// pack starts, named profiles, password strength, and the way back home.
// No toolkit here: every effect goes through AppState's host and dialogs.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/settings.h"
#include "gui/entropy.h"
#include "gui/ui.h"

namespace varlo::gui {

// The stub beside the program that a self-extracting archive starts with.
inline constexpr std::string_view SFX_STUB_FILE = "varlo-sfx";

// ---- Output names ----

// A free output beside the first input for a non-empty list, named after it
// (one input) or after its folder (several), with the extension.
fs::path default_pack_output(const std::vector<fs::path>& inputs, std::string_view extension);
// The path whose name carries `extension` in place of a known archive
// suffix (an empty extension only cuts the suffix).
fs::path with_archive_extension(const fs::path& path, std::string_view extension);
// The path when nothing exists there, else the first free "name (N).ext",
// N = 2 … 9999; the path itself when all of them exist.
fs::path unique_path(const fs::path& path);

// ---- Password strength ----

PasswordStrength password_strength(std::string_view utf8);
// The estimate in bits behind the class.
double password_bits(std::string_view utf8);

// ---- The pack page ----

void open_pack_page(AppState& app, std::vector<fs::path> inputs, bool encrypt);
void update_output_extension(AppState& app);
void update_pack_summary(AppState& app);
// The texts of ctl::pack_summary and ctl::options_note for the current options.
std::string pack_summary_text(const AppState& app);
std::string pack_note_text(const AppState& app);
// Whether `id` is a control of the pack or options page that
// pack_page_command answers.
bool is_pack_page_command(ControlId id);
// A click on a control of the pack or options page.
void pack_page_command(AppState& app, ControlId id);

// ---- Profiles ----

void apply_profile(AppState& app, const Profile& profile);
void fill_profile_list(AppState& app);
void apply_selected_profile(AppState& app);
Profile profile_from_options(const AppState& app, std::string name);
void save_profile(AppState& app);

// ---- Checks and start ----

void validate_and_pack(AppState& app, Instant now);
void start_pack(AppState& app, const fs::path& output, PackOptions options, Instant now);

// ---- Leaving ----

// Empties the ten password fields and message lines of every page.
void clear_password_fields(AppState& app);
// Back to the home page, dropping what the flows left behind.
void go_home(AppState& app);
// ctl::entropy_cancel and Escape on the entropy page: the parked job and every password
// it held are dropped.
void cancel_entropy(AppState& app);

}  // namespace varlo::gui

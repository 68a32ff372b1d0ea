// The vault page, the tools of the Tools and Help menus (repair, checksums,
// the password generator, key files, saving a previewed entry) and the update
// check with its results. No toolkit here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/services/update.h"
#include "gui/flow.h"
#include "gui/ui.h"

namespace varlo::gui {

// ---- Vault ----

void open_vault_page(AppState& app);
void fill_vault_page(AppState& app);
std::optional<std::string> selected_vault_item(AppState& app);
void save_vault_entry(AppState& app);
void next_vault_password(AppState& app);
void remember_password(AppState& app, std::string_view label, std::span<const std::uint8_t> password);
// Forgets the vault the window holds (its passwords wiped) and where
// "Z sejfu…" stood.
void close_vault(AppState& app);

// ---- Tools ----

bool on_tools_command(AppState& app, ControlId id);
void start_repair(AppState& app, std::optional<fs::path> archive);
// A new key file of 64 random bytes; with `use_for_packing` it becomes the
// pack key file. Never replaces anything.
void create_key_file(AppState& app, bool use_for_packing);
void password_generator(AppState& app);
// Writes a previewed entry's bytes to a chosen file, beside it first and
// renamed over it, with the archive's download mark.
void save_entry_bytes_as(AppState& app, std::string_view entry_name, std::span<const std::uint8_t> bytes);
// The bits of a passphrase of `words` words from a list of `list_size`.
int passphrase_bits(std::size_t words, std::size_t list_size);

// ---- Updates ----

struct UpdateCheckFailed {
    CoreError error;
    bool interactive = false;
};
struct UpdateCheckDone {
    std::string current;
    std::string latest;
    std::string notes;
    std::optional<update::Manifest> manifest;
    bool newer = false;
    bool interactive = false;
};
struct UpdateDownloadDone {
    std::variant<fs::path, CoreError> file;
};
using UpdateResult = std::variant<std::monostate, UpdateCheckFailed, UpdateCheckDone, UpdateDownloadDone>;

// What the update flow does outside the window; tests replace it.
struct UpdateActions {
    std::function<std::optional<update::PublicKey>()> release_key;
    std::function<Result<update::UpdateCheck>(std::string_view url)> check;
    std::function<Result<fs::path>(const update::Package& package)> download;
    std::function<bool()> portable;
    std::function<Status(const fs::path& package)> start_installer;
    std::function<Result<std::uint64_t>(const fs::path& package, const fs::path& program_dir)> apply_portable;
    std::function<Status(const fs::path& program)> start_program;
    // Ends the process at once with the code.
    std::function<void(int)> exit_process;
};
// The process-wide actions (the real ones until a test replaces them).
UpdateActions& update_actions();

// Leaves the result in the slot (replacing what waits there) and tells the window.
void post_update_result(const std::shared_ptr<WindowPoster>& poster, UpdateResult result);
// Takes what waits in the slot, leaving it empty.
UpdateResult take_update_result();
void start_update_check(AppState& app, bool interactive);
// The window's handling of what the update threads left.
void on_update_result(AppState& app);

}  // namespace varlo::gui

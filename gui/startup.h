// The start of the window program as far as it needs no toolkit: the role
// the command line gives the process, the start action of the window, the
// files a portable update left behind, and the silent update check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui.h"

namespace varlo::gui {

namespace fs = std::filesystem;

// What the window does right after it is shown.
enum class StartKind : std::uint8_t {
    none = 0,
    pack_here = 1,
    inspect_links = 2,
    pack = 3,
    pack_options = 4,
    open = 5,
    unpack_here = 6,
    unpack_folder = 7,
    verify = 8,
    hash = 9,
    send = 10,
    repair = 11,
};

struct StartAction {
    StartKind kind = StartKind::none;
    // Open and repair act on the first path and name the others in a box.
    std::vector<fs::path> paths;
    bool with_password = false;   // pack_options only
    friend bool operator==(const StartAction&, const StartAction&) = default;
};

// The start action of a context-menu verb (compared byte for byte) over the
// paths it collected; an unknown verb gives none and drops the paths.
StartAction start_action_for_verb(std::string_view verb, std::vector<fs::path> paths);
// Plain paths: one archive or numbered part opens, anything else is packed.
StartAction start_action_for_paths(std::vector<fs::path> paths);

// The decision taken before any window or toolkit object exists.
struct Startup {
    std::optional<int> exit_code;  // the process ends with it, without a window
    std::string message;           // for standard error when it ends so
    bool registration = false;     // a registration switch ran: exit_code 1 shows `message` in a box too
    StartAction action;            // otherwise: the window's start action
};

// A context-menu run ("--ctx" VERB PATH...): the paths the window acts on,
// its own paths among them, in the order to act on them; none when every own
// path was handed to a copy already running, and the process then ends with
// code 0. The program's collector needs the toolkit (gui/qt/collector.h);
// this one acts alone on its own paths, in the collector's order.
using ContextCollection = std::function<std::optional<std::vector<fs::path>>(
    std::string_view verb, std::vector<fs::path> own)>;
std::optional<std::vector<fs::path>> collect_alone(std::string_view verb,
                                                   std::vector<fs::path> own);

// `args`: the strings after the program path, bytes as the system gave them.
// The link-analysis worker runs here, through the flows; a registration
// switch runs here too.
Startup decide_startup(std::span<const std::string> args, Flows& flows,
                       const ContextCollection& collect = collect_alone);

// One of the four registration switches ("--register", "--unregister",
// "--register-machine", "--unregister-machine"), matched exactly in the first
// place: registers or removes the desktop integration; exit code 0, or 1 with
// the error's text.
Startup run_registration_switch(std::string_view name);
bool is_registration_switch(std::string_view arg);

// Carries the start action out once the home page is shown.
void perform_start_action(AppState& app, StartAction action);

// The copies a portable update leaves beside the program: regular files named
// X.old (X with an extension) or X..old (X without one) while X itself is
// there. Nothing else that ends in ".old" is the update's to remove.
bool is_update_leftover(const fs::path& folder, const std::string& name);
void remove_update_leftovers(const fs::path& folder);

// At start, when the settings ask for it and this build can check: records
// the time, saves the settings and starts the check without asking.
void silent_update_check(AppState& app, std::int64_t now_unix);

}  // namespace varlo::gui

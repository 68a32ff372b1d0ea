// The desktop integration: the "Varlo" sub-menus of the file manager (one
// for any file and folder, one for archives), the own archive type ".varlo"
// and its opening, for this user or for every user of the machine; and their
// removal, which takes away only what is still ours.
//
// What registration writes is described here once, without any toolkit, in
// the order and with the values the registry of the original platform takes
// them; an IntegrationWriter puts each piece where its desktop looks for it
// (the freedesktop.org writer: ui_integration_xdg.h).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace varlo::gui {

namespace fs = std::filesystem;

// One item of a cascading menu: its key (the two-digit prefix fixes the
// order a menu shows), label, the verb it starts the program with, and
// whether a separator stands before it.
struct ContextVerb {
    std::string_view key;
    std::string_view label;
    std::string_view verb;
    bool separator_before;
};

// The menu of every file (but the archive types) and every folder, in the order written.
extern const std::array<ContextVerb, 6> FILE_VERBS;
// The menu of archives, in the order written.
extern const std::array<ContextVerb, 8> ARCHIVE_VERBS;
// A series' first part: "name.001".
inline constexpr std::string_view PART_EXTENSION = "001";
// The extensions that get the archive menu and are left out of the file
// menu: the table of formats' associations in their order, then a
// series' first part.
std::vector<std::string_view> associated_extensions();
// The same as the built table has them, taken once at start.
extern const std::vector<std::string_view> ASSOCIATED_EXTENSIONS;

// The own archive type.
inline constexpr std::string_view VARLO_EXTENSION = ".varlo";
inline constexpr std::string_view VARLO_PROG_ID = "Varlo.Archive";
inline constexpr std::string_view VARLO_CONTENT_TYPE = "application/x-varlo";

// The condition that keeps the file menu off the archive types:
// "NOT System.FileExtension:=.varlo", then " AND NOT System.FileExtension:=.{ext}"
// for each associated extension in order.
std::string applies_to_condition();

enum class IntegrationScope : std::uint8_t { user, machine };

// What a piece of the integration serves.
enum class ShellPart : std::uint8_t {
    all_files_menu,  // the file menu on every file
    folders_menu,    // the file menu on folders
    type_class,      // the own type: its name, icon, opening and archive menu
    own_type_menu,   // the archive menu on the own type
    extension_menu,  // the archive menu on one associated extension
};

// One item as written: the command is the program's path in quotation
// marks, "--ctx", the verb and the item's path in quotation marks ("%1").
struct ContextMenuItem {
    std::string key;
    std::string label;
    std::string verb;
    bool separator_before = false;
    std::string command;
};

// One cascading menu below a key of the classes root.
struct CascadeMenu {
    ShellPart part = ShellPart::all_files_menu;
    std::string extension;  // extension_menu: the extension without its dot
    std::string key;        // for example "*\shell\Varlo"
    std::string title;      // "Varlo"
    std::string icon;       // the program's path in quotation marks, ",0"
    std::optional<std::string> applies_to;
    // The extensions (without the dot) the condition leaves out, in its order.
    std::vector<std::string> excluded_extensions;
    std::vector<ContextMenuItem> items;
    std::string program;  // the program's path as text
};

// The own archive type and how it opens.
struct FileType {
    std::string extension;     // ".varlo"
    std::string prog_id;       // "Varlo.Archive"
    std::string content_type;  // "application/x-varlo"
    std::string description;   // "Archiwum Varlo"
    std::string icon;
    std::string default_verb;  // "open"
    std::string open_label;    // "Otwórz w Varlo"
    std::string open_verb;     // the verb after "--ctx": "open"
    std::string open_command;
    std::string program;
};

// A key that removal deletes with everything below it.
struct ShellKey {
    ShellPart part = ShellPart::all_files_menu;
    std::string extension;  // extension_menu only
    std::string key;
};

// Where and why a writer failed: `name` is the key path (or the file that
// stands for it), `code` the system's error code.
struct WriteFailure {
    enum class Step : std::uint8_t { create_key, set_value, command_flags, remove };
    Step step = Step::create_key;
    std::string name;
    int code = 0;
};
using WriteStatus = std::optional<WriteFailure>;

// Puts the pieces where the desktop looks for them, each call in the order
// registration makes it; the first failure ends the registration and keeps
// what was written before it.
class IntegrationWriter {
public:
    virtual ~IntegrationWriter() = default;
    virtual WriteStatus write_menu(const CascadeMenu& menu) = 0;
    virtual WriteStatus write_type(const FileType& type) = 0;
    // Missing counts as removed.
    virtual WriteStatus remove_key(const ShellKey& key) = 0;
    // Which program the desktop opens the type's files with: the type's
    // prog_id while that is the one registration wrote, else the desktop's
    // own name for the other program; nothing when none can be read.
    virtual std::optional<std::string> type_handler(const FileType& type) = 0;
    // Takes the type's opening away; its result does not matter.
    virtual void remove_type(const FileType& type) = 0;
    // Tells the desktop that file types and menus changed.
    virtual void notify_change() = 0;
};

// What registration writes, in its order, for the program at `program`.
std::vector<CascadeMenu> file_menus(std::string_view program);
std::vector<CascadeMenu> archive_menus(std::string_view program);
FileType varlo_file_type(std::string_view program);
// The 21 keys removal deletes, in their order.
std::vector<ShellKey> shell_keys();

// Registration: nothing on success, else the text to show. `program` is the
// running program's path, or why it cannot be found.
using IntegrationResult = std::optional<std::string>;
IntegrationResult register_shell(IntegrationScope scope, const Result<fs::path>& program,
                                 IntegrationWriter& writer);
IntegrationResult unregister_shell(IntegrationWriter& writer);

// A menu of every user runs the program as each of them: only a program
// that no ordinary user can replace may stand in it. True when the file and
// every folder above it belong to root and neither group nor others may
// write them (no link among them).
bool program_safe_for_all_users(const fs::path& program);

}  // namespace varlo::gui

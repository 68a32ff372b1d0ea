// The desktop integration on freedesktop.org desktops:
// - the file menu: the service menu "kio/servicemenus/varlo-pliki.desktop"
//   for every file and folder, without the archive types;
// - the archive menu: "kio/servicemenus/varlo-archiwa.desktop" for the own
//   type and the shared-mime-info types of the associated extensions;
// - the same two menus for Nemo, one action file an item
//   ("nemo/actions/varlo-pliki-KEY.nemo_action", "varlo-archiwa-KEY..."),
//   each running a script of its verb beside it ("varlo-VERB");
// - for Nautilus, which has scripts but no menus by type, one script a verb
//   in the user's "nautilus/scripts/Varlo" (its "Varlo" sub-menu);
// - the own type and the numbered parts' type: "mime/packages/varlo.xml";
//   its opening: "applications/varlo.desktop", made the default in
//   "mimeapps.list"; the program icon "varlo" in the hicolor icon theme
//   ("icons/hicolor/NxN/apps/varlo.png"), which the menus and entry name.
// Service menus start one process per selected item ("%f"), and the scripts
// start one per item they are given, as the collector expects; files are
// written whole or not at all; the desktop's own tools refresh its caches
// afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ui_integration.h"

namespace varlo::gui {

// The data root (menus, applications, types) and the configuration root
// (mimeapps.list) of a scope: for the user $XDG_DATA_HOME and
// $XDG_CONFIG_HOME (else their defaults under the home folder); for the
// machine "/usr/local/share" and "/etc/xdg", on the desktop's default search
// paths and owned by no package.
struct XdgRoots {
    fs::path data;
    fs::path config;
    // Nautilus's scripts folder: a user's only, none for the machine.
    std::optional<fs::path> scripts;
};
std::optional<XdgRoots> xdg_roots(IntegrationScope scope);

// The desktop's tools, run by absolute path: never one found first on PATH.
struct XdgTools {
    fs::path mime_database = "/usr/bin/update-mime-database";
    fs::path desktop_database = "/usr/bin/update-desktop-database";
};

// The type registration gives the first of numbered parts ("*.001"), which
// the type database has none for.
inline constexpr std::string_view PART_CONTENT_TYPE = "application/x-varlo-part";
// The icon theme's name of the program icon.
inline constexpr std::string_view PROGRAM_ICON_NAME = "varlo";

// The type of an associated extension: shared-mime-info's own, or the parts'
// type for "001"; nothing for any other.
std::optional<std::string_view> mime_type_of_extension(std::string_view extension);

// The script of a verb for Nemo and Nautilus: each item it is given (an
// absolute path, or a name relative to the folder it runs in, whatever the
// name holds) becomes one `PROGRAM --ctx VERB PATH` run, all started at once
// so that they meet in one window.
std::string context_script(std::string_view program, std::string_view verb);

// An Exec value of a desktop entry: the program in quotation marks with
// '"', '`', '$' and '\' escaped, then the arguments as they are; every '%'
// of the program doubled; the whole escaped again as a string value.
std::string desktop_exec(std::string_view program, std::string_view arguments);

// mimeapps.list: the program its defaults name first for the type (nothing
// when they name none); and the text with the type's default set to
// `handler`, or taken away without one, every other line as it was.
std::optional<std::string> mimeapps_default(std::string_view text, std::string_view type);
std::string mimeapps_with_default(std::string_view text, std::string_view type,
                                  std::optional<std::string_view> handler);

class XdgIntegrationWriter final : public IntegrationWriter {
public:
    explicit XdgIntegrationWriter(XdgRoots roots, XdgTools tools = {});

    WriteStatus write_menu(const CascadeMenu& menu) override;
    WriteStatus write_type(const FileType& type) override;
    WriteStatus remove_key(const ShellKey& key) override;
    std::optional<std::string> type_handler(const FileType& type) override;
    void remove_type(const FileType& type) override;
    void notify_change() override;

    fs::path file_menu_path() const;
    fs::path archive_menu_path() const;
    fs::path mime_package_path() const;
    fs::path desktop_entry_path() const;
    fs::path mimeapps_path() const;
    fs::path icon_path(int size) const;
    fs::path nemo_actions_path() const;
    // Nautilus's "Varlo" folder of scripts; none for the machine.
    std::optional<fs::path> nautilus_scripts_path() const;

private:
    // The types each menu serves so far in this run: every menu call adds
    // its own and writes the menu's file again.
    struct MenuFile {
        std::string stem;  // "varlo-pliki", "varlo-archiwa"
        std::vector<std::string> types;
        std::vector<std::string> excluded;
    };
    WriteStatus write_menu_file(const fs::path& path, MenuFile& file, const CascadeMenu& menu);
    // Nemo's action files of the menu, and the verbs' scripts of both file
    // managers.
    WriteStatus write_nemo_actions(const MenuFile& file, const CascadeMenu& menu);
    WriteStatus write_scripts(const CascadeMenu& menu);
    WriteStatus remove_menu_files(const fs::path& service_menu, std::string_view stem,
                                  std::span<const ContextVerb> verbs);
    WriteStatus remove_scripts();

    XdgRoots roots_;
    XdgTools tools_;
    MenuFile file_menu_{"varlo-pliki", {}, {}};
    MenuFile archive_menu_{"varlo-archiwa", {}, {}};
    // The verbs whose scripts this run has written.
    std::vector<std::string> scripts_written_;
};

// Registration and removal for the running program through this writer,
// in the scope's roots.
IntegrationResult register_shell_user();
IntegrationResult register_shell_machine();
IntegrationResult unregister_shell_user();
IntegrationResult unregister_shell_machine();

}  // namespace varlo::gui

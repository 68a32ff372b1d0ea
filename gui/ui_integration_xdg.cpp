#include "gui/ui_integration_xdg.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/formats/table.h"
#include "core/platform/file_write.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/modes.h"
#include "core/platform/paths.h"
#include "core/platform/spawn.h"
#include "core/platform/system.h"
#include "gui/program_icons.h"
#include "gui/window_formats.h"

namespace varlo::gui {

namespace {

constexpr std::string_view DESKTOP_ENTRY_NAME = "varlo.desktop";
constexpr std::string_view DEFAULTS_GROUP = "[Default Applications]";
// mimeapps.list is a short list of lines; anything far larger is no such file.
constexpr std::size_t MAX_MIMEAPPS_SIZE = 1 << 20;
// Service menus outside the system's folders must be executable, or the
// file manager ignores them.
constexpr platform::FileAccess SERVICE_MENU_ACCESS = platform::FileAccess::program;
constexpr platform::FileAccess SHARED_FILE_ACCESS = platform::FileAccess::shared;

constexpr std::string_view PART_COMMENT = "Część archiwum";
constexpr std::string_view SCRIPTS_FOLDER = "Varlo";

// A string value of a desktop entry: backslash and the control characters
// a value may not hold as they are.
std::string escape_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string escape_xml(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void add_once(std::vector<std::string>& list, std::string_view item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
}

std::string join(const std::vector<std::string>& items, std::string_view separator, bool trailing) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    if (trailing && !items.empty()) out += separator;
    return out;
}

// The menu's items in the order the key prefixes give them.
std::vector<ContextMenuItem> items_in_order(const CascadeMenu& menu) {
    std::vector<ContextMenuItem> items = menu.items;
    std::stable_sort(
        items.begin(), items.end(),
        [](const ContextMenuItem& a, const ContextMenuItem& b) { return a.key < b.key; });
    return items;
}

std::string service_menu_text(const std::vector<std::string>& types,
                              const std::vector<std::string>& excluded, const CascadeMenu& menu) {
    // The file manager shows the actions in the order of this list.
    const std::vector<ContextMenuItem> items = items_in_order(menu);
    std::string actions;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].separator_before && i > 0) actions += "_SEPARATOR_;";
        actions += items[i].key + ";";
    }
    std::string text = "[Desktop Entry]\nType=Service\nName=" + escape_value(menu.title) +
                       "\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\n";
    text += "MimeType=" + join(types, ";", true) + "\n";
    if (!excluded.empty()) text += "ExcludeServiceTypes=" + join(excluded, ",", false) + "\n";
    // The sub-menu carries the icon (the program's, as the menu's icon names it).
    text += "X-KDE-Submenu=" + escape_value(menu.title) + "\nIcon=" + std::string(PROGRAM_ICON_NAME) + "\n";
    text += "Actions=" + actions + "\n";
    for (const ContextMenuItem& item : items) {
        text += fmt::format("\n[Desktop Action {}]\nName={}\nExec={}\n", item.key,
                            escape_value(item.label),
                            desktop_exec(menu.program, fmt::format("--ctx {} %f", item.verb)));
    }
    return text;
}

std::string mime_package_text(const FileType& type) {
    // The own type shows the program icon; numbered parts get a type of
    // their own, so the archive menu finds them.
    return fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
        "  <mime-type type=\"{}\">\n"
        "    <comment>{}</comment>\n"
        "    <icon name=\"{}\"/>\n"
        "    <glob pattern=\"*{}\"/>\n"
        "  </mime-type>\n"
        "  <mime-type type=\"{}\">\n"
        "    <comment>{}</comment>\n"
        "    <glob pattern=\"*.001\"/>\n"
        "  </mime-type>\n"
        "</mime-info>\n",
        escape_xml(type.content_type), escape_xml(type.description), PROGRAM_ICON_NAME,
        escape_xml(type.extension), PART_CONTENT_TYPE, PART_COMMENT);
}

std::string desktop_entry_text(const FileType& type) {
    // Hidden from the application menus: started without a file the entry
    // would be no context-menu run at all.
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName=Varlo\nComment={}\nIcon={}\nExec={}\nMimeType={};\n"
        "NoDisplay=true\nTerminal=false\n",
        escape_value(type.open_label), PROGRAM_ICON_NAME,
        desktop_exec(type.program, fmt::format("--ctx {} %f", type.open_verb)), type.content_type);
}

// One shell word holding the text exactly.
std::string shell_word(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Nemo's script of a verb, run from the action's folder.
std::string nemo_script_name(std::string_view verb) { return fmt::format("varlo-{}", verb); }

// An action of Nemo for one item: shown on the menu's selection, running the
// verb's script over every selected item ("%F"; Nemo quotes each path).
std::string nemo_action_text(const ContextMenuItem& item, std::string_view condition) {
    // '%' starts a field code in Nemo's texts.
    std::string label;
    for (char c : item.label) label += c == '%' ? std::string("%%") : std::string(1, c);
    return fmt::format(
        "[Nemo Action]\nName={}\nComment={}\nExec=<{} %F>\nIcon-Name={}\nSelection=notnone\n{}\n",
        escape_value(label), escape_value(label), nemo_script_name(item.verb), PROGRAM_ICON_NAME, condition);
}

// Every verb of both menus once, with its script's name in Nautilus, which
// names the menu item after the file: the verb's label in the file menu, or
// in the archive menu for the verbs only it has.
std::vector<std::pair<std::string_view, std::string_view>> script_names() {
    std::vector<std::pair<std::string_view, std::string_view>> names;
    const auto add = [&names](std::span<const ContextVerb> verbs) {
        for (const ContextVerb& v : verbs)
            if (std::none_of(names.begin(), names.end(), [&](const auto& n) { return n.first == v.verb; }))
                names.emplace_back(v.verb, v.label);
    };
    add(FILE_VERBS);
    add(ARCHIVE_VERBS);
    return names;
}

// mimeapps.list as lines, each with its own line end.
std::vector<std::string> split_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::size_t take = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(0, take));
        text.remove_prefix(take);
    }
    return lines;
}

std::string_view without_line_end(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

bool is_group_header(std::string_view line) {
    const std::string_view t = trim_ascii_space(without_line_end(line));
    return !t.empty() && t.front() == '[';
}

// The value when the line is "key=value" for this key.
std::optional<std::string_view> value_for(std::string_view line, std::string_view key) {
    line = without_line_end(line);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim_ascii_space(line.substr(0, eq)) != key)
        return std::nullopt;
    return trim_ascii_space(line.substr(eq + 1));
}

// Lines [first, last) of the defaults group; nothing when there is none.
std::optional<std::pair<std::size_t, std::size_t>> defaults_group(
    const std::vector<std::string>& lines) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (trim_ascii_space(without_line_end(lines[i])) != DEFAULTS_GROUP) continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !is_group_header(lines[end])) ++end;
        return std::pair{i + 1, end};
    }
    return std::nullopt;
}

// The whole of a short text file; nothing for a missing one.
Result<std::optional<std::string>> read_mimeapps(const fs::path& file) {
    auto handle = platform::open_read_nowait(file);
    if (!handle) {
        if (platform::is_condition(handle.error(), platform::IoCondition::not_found))
            return std::optional<std::string>();
        return std::move(handle).error();
    }
    VARLO_TRY(const platform::FileMeta meta, platform::query_metadata(handle.value()));
    if (meta.type != platform::NodeType::file) return platform::not_a_file_error();
    std::string bytes(MAX_MIMEAPPS_SIZE + 1, '\0');
    VARLO_TRY(const std::size_t got, handle.value().read_some(bytes.data(), bytes.size()));
    if (got > MAX_MIMEAPPS_SIZE) return platform::too_large_error();
    bytes.resize(got);
    return std::optional<std::string>(std::move(bytes));
}

// The list keeps the rights it had, none beyond shared reading (a link's own
// rights are no file's).
platform::FileRights mimeapps_rights(const fs::path& list) {
    const auto rights = platform::file_rights(list);
    return rights ? rights->at_most(SHARED_FILE_ACCESS)
                  : platform::FileRights::of(SHARED_FILE_ACCESS);
}

WriteStatus write_file(const fs::path& path, std::string_view text, platform::FileRights rights) {
    if (Status written = platform::write_atomic(path, text, rights); !written)
        return WriteFailure{WriteFailure::Step::create_key, path.string(),
                            platform::io_error_code(written.error())};
    return std::nullopt;
}

WriteStatus remove_file(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return WriteFailure{WriteFailure::Step::remove, path.string(), ec.value()};
    return std::nullopt;
}

// A folder of ours goes once it is empty; anything the user put in it keeps it.
void remove_folder_if_empty(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(path, ec)) && fs::is_empty(path, ec) && !ec) fs::remove(path, ec);
}

}  // namespace

std::optional<XdgRoots> xdg_roots(IntegrationScope scope) {
    if (scope == IntegrationScope::machine) return XdgRoots{"/usr/local/share", "/etc/xdg", std::nullopt};
    auto data = platform::user_data_root();
    auto config = platform::user_config_root();
    if (!data || !config) return std::nullopt;
    fs::path scripts = *data / "nautilus" / "scripts";
    return XdgRoots{std::move(*data), std::move(*config), std::move(scripts)};
}

std::string context_script(std::string_view program, std::string_view verb) {
    // Run in the background, the copies start together and the first
    // collects the others' paths. A relative name is made absolute here:
    // the collecting copy runs in another folder, and "/..." is never taken
    // for an option.
    return fmt::format(
        "#!/bin/sh\n"
        "for f in \"$@\"; do\n"
        "\tcase $f in\n"
        "\t/*) ;;\n"
        "\t*) f=$PWD/$f ;;\n"
        "\tesac\n"
        "\t{} --ctx {} \"$f\" &\n"
        "done\n",
        shell_word(program), verb);
}

// The types of the associated extensions: the table of formats' (those of
// shared-mime-info as Debian 12 ships it), and for numbered parts, which it
// has none for, the type registration adds.
std::optional<std::string_view> mime_type_of_extension(std::string_view extension) {
    if (extension == PART_EXTENSION) return PART_CONTENT_TYPE;
    for (const Association& a : format_associations())
        if (a.extension == extension) return a.mime;
    return std::nullopt;
}

std::string mimeapps_with_default(std::string_view text, std::string_view type,
                                  std::optional<std::string_view> handler) {
    std::vector<std::string> lines = split_lines(text);
    const std::string entry = handler ? fmt::format("{}={}\n", type, *handler) : std::string();
    bool placed = false;
    if (const auto group = defaults_group(lines)) {
        std::vector<std::string> out(lines.begin(),
                                     lines.begin() + static_cast<std::ptrdiff_t>(group->first));
        for (std::size_t i = group->first; i < group->second; ++i) {
            if (!value_for(lines[i], type)) {
                out.push_back(lines[i]);
            } else if (handler && !placed) {
                out.push_back(entry);
                placed = true;
            }
        }
        if (handler && !placed) {
            // Right below the group's name, which then needs its line end.
            std::string& name = out[group->first - 1];
            if (name.back() != '\n') name += '\n';
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(group->first), entry);
            placed = true;
        }
        out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(group->second),
                   lines.end());
        lines = std::move(out);
    }
    std::string result;
    for (const std::string& line : lines) result += line;
    if (handler && !placed) {
        if (!result.empty() && result.back() != '\n') result += '\n';
        if (!result.empty()) result += '\n';
        result += std::string(DEFAULTS_GROUP) + "\n" + entry;
    }
    return result;
}

std::optional<std::string> mimeapps_default(std::string_view text, std::string_view type) {
    const std::vector<std::string> lines = split_lines(text);
    const auto group = defaults_group(lines);
    if (!group) return std::nullopt;
    for (std::size_t i = group->first; i < group->second; ++i) {
        const auto value = value_for(lines[i], type);
        if (!value) continue;
        // The first program of the list is the one the desktop opens with.
        return std::string(trim_ascii_space(value->substr(0, value->find(';'))));
    }
    return std::nullopt;
}

std::string desktop_exec(std::string_view program, std::string_view arguments) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        // A lone '%' would start a field code.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += "\" ";
    quoted += arguments;
    return escape_value(quoted);
}

XdgIntegrationWriter::XdgIntegrationWriter(XdgRoots roots, XdgTools tools)
    : roots_(std::move(roots)), tools_(std::move(tools)) {}

fs::path XdgIntegrationWriter::file_menu_path() const {
    return roots_.data / "kio" / "servicemenus" / "varlo-pliki.desktop";
}
fs::path XdgIntegrationWriter::archive_menu_path() const {
    return roots_.data / "kio" / "servicemenus" / "varlo-archiwa.desktop";
}
fs::path XdgIntegrationWriter::mime_package_path() const {
    return roots_.data / "mime" / "packages" / "varlo.xml";
}
fs::path XdgIntegrationWriter::desktop_entry_path() const {
    return roots_.data / "applications" / DESKTOP_ENTRY_NAME;
}
fs::path XdgIntegrationWriter::mimeapps_path() const {
    return roots_.config / "mimeapps.list";
}
fs::path XdgIntegrationWriter::icon_path(int size) const {
    return roots_.data / "icons" / "hicolor" / fmt::format("{0}x{0}", size) / "apps" /
           fmt::format("{}.png", PROGRAM_ICON_NAME);
}
fs::path XdgIntegrationWriter::nemo_actions_path() const {
    return roots_.data / "nemo" / "actions";
}
std::optional<fs::path> XdgIntegrationWriter::nautilus_scripts_path() const {
    if (!roots_.scripts) return std::nullopt;
    return *roots_.scripts / SCRIPTS_FOLDER;
}

WriteStatus XdgIntegrationWriter::write_menu_file(const fs::path& path, MenuFile& file,
                                                  const CascadeMenu& menu) {
    for (const std::string& ext : menu.excluded_extensions) {
        if (ext == VARLO_EXTENSION.substr(1))
            add_once(file.excluded, VARLO_CONTENT_TYPE);
        else if (auto type = mime_type_of_extension(ext))
            add_once(file.excluded, *type);
    }
    if (auto failed = write_file(path, service_menu_text(file.types, file.excluded, menu),
                                 platform::FileRights::of(SERVICE_MENU_ACCESS)))
        return failed;
    if (auto failed = write_nemo_actions(file, menu)) return failed;
    return write_scripts(menu);
}

WriteStatus XdgIntegrationWriter::write_nemo_actions(const MenuFile& file, const CascadeMenu& menu) {
    // Nemo has no condition "all but these types": its file menu shows on
    // every file and folder, archives included.
    const std::string condition =
        &file == &file_menu_ ? std::string("Extensions=any;") : "Mimetypes=" + join(file.types, ";", true);
    for (const ContextMenuItem& item : items_in_order(menu)) {
        const fs::path action = nemo_actions_path() / fmt::format("{}-{}.nemo_action", file.stem, item.key);
        if (auto failed = write_file(action, nemo_action_text(item, condition),
                                     platform::FileRights::of(SHARED_FILE_ACCESS)))
            return failed;
    }
    return std::nullopt;
}

WriteStatus XdgIntegrationWriter::write_scripts(const CascadeMenu& menu) {
    const std::optional<fs::path> nautilus = nautilus_scripts_path();
    const auto rights = platform::FileRights::of(SERVICE_MENU_ACCESS);
    for (const auto& script_name : script_names()) {
        const std::string_view verb = script_name.first;
        const std::string_view name = script_name.second;
        // Each once a run: a script is the same for every menu that has it.
        const bool in_menu = std::any_of(menu.items.begin(), menu.items.end(),
                                         [verb](const ContextMenuItem& item) { return item.verb == verb; });
        if (!in_menu || std::find(scripts_written_.begin(), scripts_written_.end(), verb) != scripts_written_.end())
            continue;
        const std::string script = context_script(menu.program, verb);
        if (auto failed = write_file(nemo_actions_path() / nemo_script_name(verb), script, rights)) return failed;
        if (nautilus)
            if (auto failed = write_file(*nautilus / name, script, rights)) return failed;
        scripts_written_.emplace_back(verb);
    }
    return std::nullopt;
}

WriteStatus XdgIntegrationWriter::write_menu(const CascadeMenu& menu) {
    switch (menu.part) {
        case ShellPart::all_files_menu:
            add_once(file_menu_.types, "all/allfiles");
            return write_menu_file(file_menu_path(), file_menu_, menu);
        case ShellPart::folders_menu:
            add_once(file_menu_.types, "inode/directory");
            return write_menu_file(file_menu_path(), file_menu_, menu);
        case ShellPart::own_type_menu:
            add_once(archive_menu_.types, VARLO_CONTENT_TYPE);
            return write_menu_file(archive_menu_path(), archive_menu_, menu);
        case ShellPart::extension_menu:
            if (auto type = mime_type_of_extension(menu.extension))
                add_once(archive_menu_.types, *type);
            return write_menu_file(archive_menu_path(), archive_menu_, menu);
        case ShellPart::type_class:
            break;
    }
    return std::nullopt;
}

WriteStatus XdgIntegrationWriter::write_type(const FileType& type) {
    // The type's icon is the program's, which the menus name too.
    for (const IconPicture& picture : program_icon_pictures()) {
        const std::string_view png(reinterpret_cast<const char*>(picture.png.data()), picture.png.size());
        if (auto failed = write_file(icon_path(picture.size), png,
                                     platform::FileRights::of(SHARED_FILE_ACCESS)))
            return failed;
    }
    if (auto failed = write_file(mime_package_path(), mime_package_text(type),
                                 platform::FileRights::of(SHARED_FILE_ACCESS)))
        return failed;
    if (auto failed = write_file(desktop_entry_path(), desktop_entry_text(type),
                                 platform::FileRights::of(SHARED_FILE_ACCESS)))
        return failed;
    const fs::path list = mimeapps_path();
    auto current = read_mimeapps(list);
    if (!current)
        return WriteFailure{WriteFailure::Step::create_key, list.string(),
                            platform::io_error_code(current.error())};
    return write_file(
        list, mimeapps_with_default(current->value_or(""), type.content_type, DESKTOP_ENTRY_NAME),
        mimeapps_rights(list));
}

WriteStatus XdgIntegrationWriter::remove_menu_files(const fs::path& service_menu, std::string_view stem,
                                                    std::span<const ContextVerb> verbs) {
    if (auto failed = remove_file(service_menu)) return failed;
    for (const ContextVerb& verb : verbs)
        if (auto failed = remove_file(nemo_actions_path() / fmt::format("{}-{}.nemo_action", stem, verb.key)))
            return failed;
    return std::nullopt;
}

WriteStatus XdgIntegrationWriter::remove_scripts() {
    const std::optional<fs::path> nautilus = nautilus_scripts_path();
    for (const auto& [verb, name] : script_names()) {
        if (auto failed = remove_file(nemo_actions_path() / nemo_script_name(verb))) return failed;
        if (nautilus)
            if (auto failed = remove_file(*nautilus / name)) return failed;
    }
    if (nautilus) remove_folder_if_empty(*nautilus);
    return std::nullopt;
}

WriteStatus XdgIntegrationWriter::remove_key(const ShellKey& key) {
    switch (key.part) {
        case ShellPart::all_files_menu:
        case ShellPart::folders_menu:
            return remove_menu_files(file_menu_path(), file_menu_.stem, FILE_VERBS);
        case ShellPart::type_class: {
            // The type's class holds its name, its icon, its opening and the
            // archive menu of its own files; the verbs' scripts serve both
            // menus and go with the last of them.
            for (const fs::path& file : {desktop_entry_path(), mime_package_path()})
                if (auto failed = remove_file(file)) return failed;
            for (const IconPicture& picture : program_icon_pictures())
                if (auto failed = remove_file(icon_path(picture.size))) return failed;
            if (auto failed = remove_menu_files(archive_menu_path(), archive_menu_.stem, ARCHIVE_VERBS)) return failed;
            return remove_scripts();
        }
        case ShellPart::own_type_menu:
        case ShellPart::extension_menu:
            return remove_menu_files(archive_menu_path(), archive_menu_.stem, ARCHIVE_VERBS);
    }
    return std::nullopt;
}

std::optional<std::string> XdgIntegrationWriter::type_handler(const FileType& type) {
    auto text = read_mimeapps(mimeapps_path());
    if (!text || !*text) return std::nullopt;
    auto handler = mimeapps_default(**text, type.content_type);
    // Our entry stands for the type's class that registration wrote.
    if (handler == DESKTOP_ENTRY_NAME) return type.prog_id;
    return handler;
}

void XdgIntegrationWriter::remove_type(const FileType& type) {
    const fs::path list = mimeapps_path();
    auto text = read_mimeapps(list);
    if (!text || !*text) return;
    (void)write_file(list, mimeapps_with_default(**text, type.content_type, std::nullopt),
                     mimeapps_rights(list));
}

void XdgIntegrationWriter::notify_change() {
    // The caches these build are what file managers read; a tool that is
    // missing or fails leaves them to the desktop's own next refresh.
    const std::string mime = (roots_.data / "mime").string();
    const std::string applications = (roots_.data / "applications").string();
    (void)platform::run_program(tools_.mime_database, std::span<const std::string>(&mime, 1));
    (void)platform::run_program(tools_.desktop_database,
                                std::span<const std::string>(&applications, 1));
}

namespace {

IntegrationResult register_with(IntegrationScope scope) {
    const Result<fs::path> program = platform::executable_path();
    const std::optional<XdgRoots> roots = xdg_roots(scope);
    if (!roots)
        return fmt::format("Nie można utworzyć klucza {} (kod {}).", "XDG_DATA_HOME", ENOENT);
    XdgIntegrationWriter writer(*roots);
    return register_shell(scope, program, writer);
}

IntegrationResult unregister_with(IntegrationScope scope) {
    const std::optional<XdgRoots> roots = xdg_roots(scope);
    if (!roots) return fmt::format("Nie można usunąć {} (kod {}).", "XDG_DATA_HOME", ENOENT);
    XdgIntegrationWriter writer(*roots);
    return unregister_shell(writer);
}

}  // namespace

IntegrationResult register_shell_user() {
    return register_with(IntegrationScope::user);
}
IntegrationResult register_shell_machine() {
    return register_with(IntegrationScope::machine);
}
IntegrationResult unregister_shell_user() {
    return unregister_with(IntegrationScope::user);
}
IntegrationResult unregister_shell_machine() {
    return unregister_with(IntegrationScope::machine);
}

}  // namespace varlo::gui

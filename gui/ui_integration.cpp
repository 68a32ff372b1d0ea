/*
 * Describes the desktop menus and the own file type as plain data and drives an IntegrationWriter
 * through registering or removing them. The verb tables and the associated extensions feed
 * builders that turn a program path into CascadeMenu and FileType values. Registration checks the
 * path first, then hands those values to the writer one at a time; removal works from a separate
 * key list that has to match what the builders name. Both stop at the first failure, return its
 * text, and notify the desktop only after full success.
 */
#include "gui/ui_integration.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/os_error.h"
#include "core/base/util.h"
#include "core/formats/table.h"
#include "core/platform/modes.h"
#include "core/platform/wording.h"
#include "gui/ui.h"
#include "gui/window_formats.h"

namespace varlo::gui {

// Array order is the order of writing, while a writer that sorts by key shows another: "05links"
// stands first here but lands after "04hash". The freedesktop writer also builds action file names
// from the keys, so after a key is renamed, removal no longer finds files written under the old
// one.
const std::array<ContextVerb, 6> FILE_VERBS = {{
    {"05links", "Sprawdź linki w pliku…", "inspect-links", false},
    {"00send", "Przygotuj do wysyłki…", "send", false},
    {"01pack", "Spakuj do archiwum .varlo", "pack", true},
    {"02packpw", "Spakuj z hasłem…", "pack-password", false},
    {"03packopt", "Spakuj tutaj…", "pack-here", false},
    {"04hash", "Oblicz SHA-256", "hash", true},
}};

// "08packhere" is written first and sorts last. A verb that FILE_VERBS also has, such as
// "pack-here", must mean the same there, because the freedesktop writer makes one script per verb
// for both menus.
const std::array<ContextVerb, 8> ARCHIVE_VERBS = {{
    {"08packhere", "Spakuj tutaj…", "pack-here", false},
    {"01here", "Wypakuj tutaj…", "unpack-here", false},
    {"02folder", "Rozpakuj do osobnego folderu", "unpack-folder", false},
    {"03open", "Pokaż zawartość", "open", false},
    {"04verify", "Sprawdź integralność", "verify", true},
    {"05repair", "Napraw uszkodzone archiwum…", "repair", false},
    {"06hash", "Oblicz SHA-256 archiwum", "hash", false},
    {"07send", "Przygotuj do wysyłki…", "send", true},
}};

// The result holds views, not copies, so the text behind each extension must outlive it.
std::vector<std::string_view> associated_extensions() {
    std::vector<std::string_view> out;
    for (const Association& a : format_associations()) out.push_back(a.extension);
    out.push_back(PART_EXTENSION);
    return out;
}

const std::vector<std::string_view> ASSOCIATED_EXTENSIONS = associated_extensions();

namespace {

constexpr std::string_view MENU_TITLE = "Varlo";

std::string icon_of(std::string_view program) {
    return fmt::format("\"{}\",0", program);
}

// For program /opt/varlo and verb "hash" this gives "/opt/varlo" --ctx hash "%1", with both paths
// quoted so that spaces do not split them. The freedesktop writer ignores this string and builds
// its own from the program and the verb.
std::string command_of(std::string_view program, std::string_view verb) {
    return fmt::format("\"{}\" --ctx {} \"%1\"", program, verb);
}

template <std::size_t N>
std::vector<ContextMenuItem> items_of(const std::array<ContextVerb, N>& verbs,
                                      std::string_view program) {
    std::vector<ContextMenuItem> items;
    for (const ContextVerb& v : verbs)
        items.push_back({std::string(v.key), std::string(v.label), std::string(v.verb),
                         v.separator_before, command_of(program, v.verb)});
    return items;
}

// Leaves applies_to and excluded_extensions empty; file_menus fills them in for the one menu that
// needs a condition.
CascadeMenu cascade(ShellPart part, std::string extension, std::string key,
                    std::vector<ContextMenuItem> items, std::string_view program) {
    CascadeMenu menu;
    menu.part = part;
    menu.extension = std::move(extension);
    menu.key = std::move(key);
    menu.title = std::string(MENU_TITLE);
    menu.icon = icon_of(program);
    menu.items = std::move(items);
    menu.program = std::string(program);
    return menu;
}

// Shared by archive_menus and shell_keys, so removal names exactly the key that was written: "001"
// gives SystemFileAssociations\.001\shell\Varlo.
std::string extension_menu_key(std::string_view ext) {
    return fmt::format("SystemFileAssociations\\.{}\\shell\\Varlo", ext);
}

std::string failure_text(const WriteFailure& f) {
    const std::string name = display_safe(f.name);
    switch (f.step) {
        case WriteFailure::Step::create_key:
            // The wording is chosen at run time, so fmt cannot check it while compiling: it may
            // use the name and the code, and a third placeholder would throw.
            return fmt::format(
                fmt::runtime(platform::platform_text("Nie można utworzyć klucza {} (kod {}).")),
                name, f.code);
        case WriteFailure::Step::set_value:
            return fmt::format("Nie można zapisać wartości rejestru (kod {}).", f.code);
        case WriteFailure::Step::command_flags:
            return fmt::format("Nie można zapisać {} (kod {}).", name, f.code);
        case WriteFailure::Step::remove:
            return fmt::format("Nie można usunąć {} (kod {}).", name, f.code);
    }
    // Reached only when step holds a value outside the enumerators.
    return {};
}

// An error that carries no I/O error yields 0.
int error_code(const CoreError& e) {
    const IoError* io = e.io_error();
    return io ? io->code : 0;
}

}  // namespace

// VARLO_EXTENSION brings its own dot, while the associated extensions have none and get it in the
// loop.
std::string applies_to_condition() {
    std::string condition = fmt::format("NOT System.FileExtension:={}", VARLO_EXTENSION);
    for (std::string_view ext : associated_extensions())
        condition += fmt::format(" AND NOT System.FileExtension:=.{}", ext);
    return condition;
}

std::vector<CascadeMenu> file_menus(std::string_view program) {
    CascadeMenu all = cascade(ShellPart::all_files_menu, {}, "*\\shell\\Varlo",
                              items_of(FILE_VERBS, program), program);
    all.applies_to = applies_to_condition();
    // The same exclusions as applies_to, as a list for writers that cannot use the condition text.
    // The dot is cut off, ".varlo" becoming "varlo", which is the form the freedesktop writer
    // compares with.
    all.excluded_extensions.emplace_back(VARLO_EXTENSION.substr(1));
    for (std::string_view ext : associated_extensions()) all.excluded_extensions.emplace_back(ext);
    CascadeMenu folders = cascade(ShellPart::folders_menu, {}, "Directory\\shell\\Varlo",
                                  items_of(FILE_VERBS, program), program);
    return {std::move(all), std::move(folders)};
}

std::vector<CascadeMenu> archive_menus(std::string_view program) {
    std::vector<CascadeMenu> menus;
    menus.push_back(cascade(ShellPart::own_type_menu, {},
                            fmt::format("{}\\shell\\Varlo", VARLO_PROG_ID),
                            items_of(ARCHIVE_VERBS, program), program));
    for (std::string_view ext : associated_extensions())
        menus.push_back(cascade(ShellPart::extension_menu, std::string(ext),
                                extension_menu_key(ext), items_of(ARCHIVE_VERBS, program),
                                program));
    return menus;
}

FileType varlo_file_type(std::string_view program) {
    FileType type;
    type.extension = std::string(VARLO_EXTENSION);
    type.prog_id = std::string(VARLO_PROG_ID);
    type.content_type = std::string(VARLO_CONTENT_TYPE);
    type.description = "Archiwum Varlo";
    type.icon = icon_of(program);
    type.default_verb = "open";
    type.open_label = "Otwórz w Varlo";
    type.open_verb = "open";
    // Reads open_verb, so that field must be set before this line.
    type.open_command = command_of(program, type.open_verb);
    type.program = std::string(program);
    return type;
}

// The own type's archive menu has no entry, because its key lies below VARLO_PROG_ID and goes with
// the type_class key.
std::vector<ShellKey> shell_keys() {
    std::vector<ShellKey> keys = {
        {ShellPart::all_files_menu, {}, "*\\shell\\Varlo"},
        {ShellPart::folders_menu, {}, "Directory\\shell\\Varlo"},
        {ShellPart::type_class, {}, std::string(VARLO_PROG_ID)},
    };
    for (std::string_view ext : associated_extensions())
        keys.push_back({ShellPart::extension_menu, std::string(ext), extension_menu_key(ext)});
    return keys;
}

// Climbs from the file to the root: /opt/varlo/bin is checked, then /opt/varlo, /opt and /. A
// check that fails to give an answer counts as a refusal.
bool program_safe_for_all_users(const fs::path& program) {
    std::error_code ec;
    fs::path p = fs::absolute(program, ec);
    if (ec) return false;
    for (;;) {
        const auto locked = platform::only_admin_can_change(p);
        if (!locked || !*locked) return false;
        // Tested after the check, so the root itself is covered too. It also ends the loop, since
        // the parent of the root is the root again.
        if (!p.has_relative_path()) return true;
        p = p.parent_path();
    }
}

// Every refusal comes before the first write, so a rejected program path leaves the desktop
// untouched.
IntegrationResult register_shell(IntegrationScope scope, const Result<fs::path>& program,
                                 IntegrationWriter& writer) {
    if (!program)
        return fmt::format("Nie można ustalić ścieżki programu: {}",
                           platform::os_error_text(error_code(program.error())));
    // The menus name the program in commands of their own text format: a
    // path that is no text, or that holds a line break or another control
    // character, cannot stand there whole.
    const std::string& text = program->native();
    const bool control = std::any_of(text.begin(), text.end(), [](char c) {
        // Without the cast, a signed char would make UTF-8 bytes negative: 0xC5, the first byte of
        // "ż", would be -59, count as below 0x20 and refuse a valid path.
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (!is_valid_utf8(text) || control)
        return fmt::format("Ścieżki programu nie można zapisać w poleceniu menu: {}",
                           display_safe(utf8_lossy(text)));
    if (scope == IntegrationScope::machine && !program_safe_for_all_users(*program))
        return std::string(
            "Rejestracja dla wszystkich użytkowników wymaga programu w folderze, którego zwykli "
            "użytkownicy nie mogą zmieniać.");

    for (const CascadeMenu& menu : file_menus(text))
        if (auto failed = writer.write_menu(menu)) return failure_text(*failed);
    if (auto failed = writer.write_type(varlo_file_type(text))) return failure_text(*failed);
    for (const CascadeMenu& menu : archive_menus(text))
        if (auto failed = writer.write_menu(menu)) return failure_text(*failed);
    writer.notify_change();
    return std::nullopt;
}

// Since a missing key counts as removed, a run that stopped on a failure can be repeated from the
// start.
IntegrationResult unregister_shell(IntegrationWriter& writer) {
    for (const ShellKey& key : shell_keys())
        if (auto failed = writer.remove_key(key)) return failure_text(*failed);
    // The extension may have been given to another program since: then it
    // is that program's now and stays.
    const FileType type = varlo_file_type({});
    // An empty handler means none could be read, and the type's opening is then left alone as
    // well.
    if (const auto handler = writer.type_handler(type); handler && *handler == type.prog_id)
        writer.remove_type(type);
    writer.notify_change();
    return std::nullopt;
}

}  // namespace varlo::gui

// The standard dialogs and message boxes, with the fixed options every flow
// asks with: titles translated, filters and proposed names decided here, the
// dialogs themselves shown by the Dialogs of the host.
#include <algorithm>

#include "core/base/util.h"
#include "core/services/i18n.h"
#include "gui/ui.h"
#include "gui/ui_integration.h"

namespace varlo::gui {

namespace {

std::string tr(std::string_view polish) { return std::string(translate(polish)); }

std::optional<fs::path> single(std::vector<fs::path> paths) {
    if (paths.empty()) return std::nullopt;
    return std::move(paths.front());
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

// The folder that holds `p` (absolute), when there is one.
std::optional<fs::path> holding_folder(const fs::path& p) {
    std::error_code ec;
    fs::path full = fs::absolute(p, ec);
    if (ec) return std::nullopt;
    fs::path folder = full.parent_path();
    if (!is_folder(folder)) return std::nullopt;
    return folder;
}

}  // namespace

fs::path dialog_start_folder(const AppState& app) {
    std::vector<fs::path> candidates;
    {
        auto flow = app.flow.read();
        const bool packing = app.page == Page::pack || app.page == Page::pack_options;
        if (packing && flow->pack_output) candidates.push_back(*flow->pack_output);
        if (flow->archive_path) candidates.push_back(*flow->archive_path);
        if (!flow->inputs.empty()) candidates.push_back(flow->inputs.front());
    }
    for (const fs::path& c : candidates)
        if (std::optional<fs::path> folder = holding_folder(c)) return *folder;
    return known_folder(app, KnownFolder::home);
}

std::vector<FileFilter> repair_filters() {
    // The formats whose rows carry a salvage, by every extension they are
    // known by; then a series' first part and a program with the archive
    // after it, as repair finds its format in both.
    std::vector<std::string> repairable;
    const auto add = [&](std::string_view ext) {
        std::string pattern = "*." + std::string(ext);
        if (!ext.empty() &&
            std::find(repairable.begin(), repairable.end(), pattern) == repairable.end())
            repairable.push_back(std::move(pattern));
    };
    for (const FormatRow& row : format_rows()) {
        if (!row.salvage) continue;
        add(row.extension);
        for (std::string_view ext : row.extensions) add(ext);
    }
    add(PART_EXTENSION);
    add("exe");
    return {
        {tr("Archiwa"), std::move(repairable)},
        {tr("Wszystkie pliki"), {"*"}},
    };
}

std::vector<FileFilter> archive_filters() {
    // The own type, what desktop integration associates (a series' first
    // part with it), and a self-extracting program.
    std::vector<std::string> archives{"*." + std::string(extension(ArchiveFormat::varlo))};
    for (std::string_view associated : associated_extensions())
        archives.push_back("*." + std::string(associated));
    archives.emplace_back("*.exe");
    return {
        {tr("Archiwa"), std::move(archives)},
        // Every name, with a dot or without one.
        {tr("Wszystkie pliki"), {"*"}},
    };
}

FileDialogRequest pick_folder_request(std::string_view title, const std::optional<fs::path>& start) {
    FileDialogRequest r;
    r.kind = FileDialogKind::pick_folder;
    r.title = tr(title);
    r.folder = start;
    return r;
}

FileDialogRequest save_file_request(const fs::path& suggested, std::string_view title) {
    FileDialogRequest r;
    r.kind = FileDialogKind::save_file;
    r.title = tr(title);
    const fs::path name = suggested.filename();
    if (std::optional<std::string> ext = name_extension(name.native()); ext && !ext->empty()) {
        r.filters.push_back({translate_fmt("Pliki .{0}", {*ext}), {"*." + *ext}});
        r.default_suffix = *ext;
    }
    if (suggested.has_parent_path()) r.folder = suggested.parent_path();
    r.file_name = name;
    return r;
}

FileDialogRequest open_file_request(std::string_view title) {
    FileDialogRequest r;
    r.kind = FileDialogKind::open_file;
    r.title = tr(title);
    return r;
}

FileDialogRequest open_items_request(std::string_view title, bool archive_filter, bool folders) {
    FileDialogRequest r;
    r.kind = folders ? FileDialogKind::open_folders : FileDialogKind::open_files;
    r.title = tr(title);
    if (archive_filter && !folders) r.filters = archive_filters();
    return r;
}

// The dialogs never start in the program's working folder: a folder the
// caller named, else where the window's work lies, else the home folder.
std::optional<fs::path> pick_folder(AppState& app, std::string_view title, const std::optional<fs::path>& start) {
    if (!app.dialogs) return std::nullopt;
    FileDialogRequest r = pick_folder_request(title, start);
    if (!r.folder || !is_folder(*r.folder)) r.folder = dialog_start_folder(app);
    return single(app.dialogs->file_dialog(r));
}

std::optional<fs::path> save_file_dialog(AppState& app, const fs::path& suggested, std::string_view title) {
    if (!app.dialogs) return std::nullopt;
    FileDialogRequest r = save_file_request(suggested, title);
    if (!r.folder || !is_folder(*r.folder)) r.folder = dialog_start_folder(app);
    return single(app.dialogs->file_dialog(r));
}

std::optional<fs::path> open_file_dialog(AppState& app, std::string_view title) {
    if (!app.dialogs) return std::nullopt;
    FileDialogRequest r = open_file_request(title);
    r.folder = dialog_start_folder(app);
    return single(app.dialogs->file_dialog(r));
}

std::vector<fs::path> open_items_dialog(AppState& app, std::string_view title, bool archive_filter, bool folders) {
    if (!app.dialogs) return {};
    FileDialogRequest r = open_items_request(title, archive_filter, folders);
    r.folder = dialog_start_folder(app);
    return app.dialogs->file_dialog(r);
}

std::vector<fs::path> open_files_dialog(AppState& app, std::string_view title,
                                        std::vector<FileFilter> filters) {
    if (!app.dialogs) return {};
    FileDialogRequest r = open_items_request(title, false, false);
    r.filters = std::move(filters);
    r.folder = dialog_start_folder(app);
    return app.dialogs->file_dialog(r);
}

void info_box(AppState& app, std::string_view title, std::string_view text) {
    if (app.dialogs) app.dialogs->message_box(BoxIcon::information, tr(title), text, true);
}

void error_box(AppState& app, std::string_view text, bool owned) {
    if (app.dialogs) app.dialogs->message_box(BoxIcon::error, tr("Varlo"), text, owned);
}

bool ask_yes_no(AppState& app, std::string_view title, std::string_view text,
                DefaultAnswer preferred) {
    return app.dialogs && app.dialogs->ask_yes_no(tr(title), text, preferred);
}

void show_in_explorer(AppState& app, const fs::path& path) {
    if (!app.dialogs) return;
    std::error_code ec;
    // A link is shown as an item of its folder, never followed.
    const bool folder = fs::symlink_status(path, ec).type() == fs::file_type::directory;
    // A click that shows nothing would leave the user guessing.
    app.dialogs->show_in_file_manager(path, !folder, [&app, path] {
        error_box(app, translate_fmt(
                           "Nie można pokazać folderu: pulpit nie ma menedżera plików, który by go "
                           "otworzył.\n{0}",
                           {display_safe(utf8_lossy(path.native()))}));
    });
}

void shell_open(AppState& app, const fs::path& path) {
    if (!app.dialogs) return;
    app.dialogs->open_with_default(path, [&app, path] {
        error_box(
            app,
            translate_fmt(
                "Nie można otworzyć pliku: pulpit nie ma programu do tego rodzaju plików.\n{0}",
                {display_safe(utf8_lossy(path.filename().native()))}));
    });
}

}  // namespace varlo::gui

/*
 * Starts the preview of the selected row, puts its outcome on the preview page and hands a copy of
 * the entry to the desktop's program. preview_entry sends a PreviewRequest to app.flows;
 * show_preview or show_preview_error takes what comes of it. show_preview leaves the name and
 * bytes in flow.previewed, and open_entry_externally works from those, so it does nothing until a
 * preview has been shown. Each folder it makes is recorded in flow.preview_folders, which
 * remove_preview_folders empties. What is needed from flow is copied or swapped out before the
 * disk work.
 */
#include "gui/preview.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/container/volumes.h"
#include "core/engine/sink.h"
#include "core/formats/table.h"
#include "core/platform/files.h"
#include "core/platform/motw.h"
#include "core/platform/volume.h"
#include "core/platform/wording.h"
#include "core/services/i18n.h"
#include "core/services/links.h"
#include "gui/flow_pack.h"
#include "gui/ui.h"

namespace varlo::gui {

namespace {

std::string tr(std::string_view s) { return std::string(translate(s)); }

constexpr std::string_view SEPARATOR = "  \u00b7  ";
// The largest origin mark copied from the archive onto an opened copy.
constexpr std::size_t MARK_MAX = 65536;
// Names tried for a private folder before giving up: another name is drawn
// whenever something is already at the one drawn.
constexpr int FOLDER_ATTEMPTS = 16;

Status fill_system_random(std::span<std::uint8_t> buf) { return fill_random(buf); }

// The folder below which opened copies get their private folders: the
// user's runtime folder (private to the user, emptied at logout), else the
// temporary folder.
fs::path copies_root() {
    // A relative value would be resolved against the working directory, so only an absolute path
    // to an existing directory is taken. The error_code overload turns a failed lookup into false
    // instead of an exception.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const fs::path p(runtime);
        std::error_code ec;
        if (p.is_absolute() && fs::is_directory(p, ec)) return p;
    }
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : temp;
}

void preview_error_box(AppState& app, const CoreError& error) {
    if (app.dialogs) app.dialogs->message_box(BoxIcon::error, tr("Podgląd"), display_safe(error.message()), true);
}

}  // namespace

// ---- The window's side ----

void preview_entry(AppState& app) {
    if (window_busy(app)) return;
    // The copied shared_ptr keeps this archive alive for the task even if flow.opened_archive is
    // replaced meanwhile.
    std::shared_ptr<const OpenedArchive> opened = app.flow.read()->opened_archive;
    if (!opened) return;
    const std::vector<std::size_t> rows = selected_rows(app, ctl::contents_list);
    if (rows.empty()) {
        info_box(app, "Podgląd", tr("Zaznacz plik na liście."));
        return;
    }
    const Listing listing = opened->entries();
    if (rows.front() >= listing.size() || listing[rows.front()].is_dir()) return;
    if (!format_row(opened->format()).abilities.preview) {
        // Refused before any thread starts: nothing is read.
        const CancelFlag never{false};
        // The unsupported error comes back before the row is touched, so no progress function is
        // needed and the window thread does not wait.
        auto refused = read_preview_bytes(*opened, listing[rows.front()], {}, never);
        if (!refused) show_preview_error(app, refused.error());
        return;
    }
    PreviewRequest request{std::move(opened), rows.front(), app.decode_image};
    if (app.flows) app.flows->start_task(app, std::move(request), "preview", tr("Podgląd"));
}

// Takes the outcome by value and moves its parts out. The name, size and kind are read for the
// info line first; the name and bytes go to flow.previewed last.
void show_preview(AppState& app, PreviewedOutcome outcome) {
    set_text(app, ctl::preview_title, display_safe(entry_last_name(outcome.name)));
    std::string info = display_safe(outcome.name);
    info += SEPARATOR;
    info += format_size(outcome.bytes.size());
    std::string text;
    bool is_image = false;
    switch (outcome.kind) {
        case PreviewKind::external:
            text = tr(platform::platform_text(
                "Ten typ pliku otworzy domyślny program - kliknij „Otwórz w programie…”.\r\n"
                "Plik trafi do folderu tymczasowego ze znacznikiem Mark-of-the-Web, więc Office\r\n"
                "i czytniki PDF otworzą go w trybie chronionym."));
            break;
        case PreviewKind::none:
            text = tr("Brak podglądu tego typu pliku. Możesz zapisać go osobno („Zapisz jako…”).");
            break;
        case PreviewKind::image:
            if (outcome.image) {
                info += fmt::format("  \u00b7  {}\u00d7{} px", outcome.image->width, outcome.image->height);
                is_image = true;
            } else {
                text = std::move(outcome.text);
            }
            break;
        case PreviewKind::text: text = std::move(outcome.text); break;
    }
    if (outcome.kind != PreviewKind::image && outcome.digest_matched)
        info += tr("  \u00b7  SHA-256 zgodne");
    set_text(app, ctl::preview_info, info);
    set_text(app, ctl::preview_text, text);
    {
        // Either branch drops the picture of the preceding preview. The block releases
        // preview_image before flow is written.
        auto image = app.preview_image.write();
        if (is_image)
            *image = std::move(outcome.image);
        else
            image->reset();
    }
    app.preview_is_image = is_image;
    // The name is kept as listed, not in its display_safe form: the file name of an external copy
    // is derived from it.
    app.flow.write()->previewed = PreviewedEntry{std::move(outcome.name), std::move(outcome.bytes)};
    show_page(app, Page::preview);
}

void show_preview_error(AppState& app, const CoreError& error) {
    show_page(app, Page::contents);
    if (error.kind() == ErrorKind::cancelled) return;
    preview_error_box(app, error);
}

void open_entry_externally(AppState& app, const RandomFill& random) {
    std::optional<PreviewedEntry> entry;
    std::optional<fs::path> archive;
    {
        auto flow = app.flow.read();
        entry = flow->previewed;
        archive = flow->archive_path;
    }
    if (!entry) return;
    const std::optional<std::vector<std::uint8_t>> mark =
        archive ? platform::read_mark(*archive, MARK_MAX) : std::nullopt;

    // A fresh folder of our own, made here and now with rights for the user
    // alone: a name already taken (by anybody) is never used, another is drawn.
    const fs::path root = copies_root();
    std::optional<fs::path> folder;
    std::optional<CoreError> failure;
    for (int attempt = 0; attempt < FOLDER_ATTEMPTS && !folder; ++attempt) {
        std::array<std::uint8_t, 6> bytes{};
        Status drawn = random ? random(bytes) : fill_system_random(bytes);
        if (!drawn) {
            preview_error_box(app, drawn.error());
            return;
        }
        const fs::path candidate = root / ("Varlo-podglad-" + hex_lower(bytes));
        Status made = platform::create_private_dir_exclusive(candidate);
        if (made) {
            folder = candidate;
        } else {
            // Must be worked out before the next line moves the error away.
            const bool taken = platform::is_condition(made.error(), platform::IoCondition::exists);
            failure.emplace(std::move(made).error());
            // Another name cannot cure a different failure, such as a missing right on the root,
            // so the loop ends and that error is shown.
            if (!taken) break;
        }
    }
    if (!folder) {
        if (failure)
            preview_error_box(app, *failure);
        else
            preview_error_box(app, CoreError::io_condition("brak wolnej nazwy folderu"));
        return;
    }
    // Recorded before the file is written, so that the folder is still removed with the others
    // when a later step fails.
    app.flow.write()->preview_folders.push_back(*folder);

    // Gives "a.pdf" for "docs/a.pdf". A name ending in '/' leaves an empty part, replaced by
    // "plik" below, unlike entry_last_name, which would return the whole name.
    const std::size_t slash = entry->name.rfind('/');
    std::string name = utf8_lossy(slash == std::string::npos ? std::string_view(entry->name)
                                                             : std::string_view(entry->name).substr(slash + 1));
    if (name.empty()) name = "plik";
    Result<fs::path> path = safe_join(*folder, name);
    if (!path) {
        preview_error_box(app, path.error());
        return;
    }
    // New, never through a link, readable by the user alone and never
    // executable: a script or desktop entry is opened, not run.
    Status written = [&]() -> Status {
        // The lambda catches the early returns of both macros: the first failure becomes
        // `written`, and one box below serves them all. The status of the close counts too, as a
        // write error may surface that late.
        VARLO_TRY(platform::FileHandle file, platform::create_exclusive(*path, platform::FileAccess::owner_only));
        VARLO_CHECK(file.write_all(entry->bytes));
        if (mark) (void)platform::write_mark(file, *mark);
        return file.close();
    }();
    if (!written) {
        preview_error_box(app, written.error());
        return;
    }
    shell_open(app, *path);
}

void remove_preview_folders(AppState& app) {
    std::vector<fs::path> folders;
    {
        auto flow = app.flow.write();
        // Swapping empties the shared list under the guard and leaves the slow deletion outside
        // it; a second call finds nothing to remove.
        folders.swap(flow->preview_folders);
    }
    for (const fs::path& folder : folders) {
        // A folder that cannot be removed leaves its error in ec, and the loop goes on to the
        // next.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

}  // namespace varlo::gui

// Opening an archive in the window: the look at its protection before
// anything is decrypted, the passwords the window already knows, and the
// password page; then what follows a successful open: the contents page,
// extraction, a test, and batches of archives handled one after another.
// Every name that came from an archive passes display_safe.
#include <algorithm>
#include <array>
#include <bit>
#include <iterator>
#include <limits>
#include <utility>

#include "core/base/times.h"
#include "core/base/util.h"
#include "core/engine/sink.h"
#include "core/platform/files.h"
#include "core/services/i18n.h"
#include "core/services/send.h"
#include "core/services/win.h"
#include "gui/flow.h"
#include "gui/flow_pack.h"
#include "gui/flow_tools.h"
#include "gui/preview.h"

namespace varlo::gui {

namespace {

constexpr std::string_view SEPARATOR = "  \u00b7  ";
// Passwords of the open vault tried without asking, from its start.
constexpr std::size_t VAULT_CANDIDATES = 10;

std::string tr(std::string_view s) { return std::string(translate(s)); }

// A path's file name as a page shows it; the whole path when it has none.
std::string shown_name(const fs::path& path) {
    const fs::path name = path.filename();
    return display_safe(utf8_lossy((name.empty() ? path : name).native()));
}

// The archive's file name of a batch line; empty without an archive.
std::string line_name(const std::optional<fs::path>& path) {
    return path ? display_safe(utf8_lossy(path->filename().native())) : std::string();
}

void focus(AppState& app, ControlId id) {
    if (app.host) app.host->focus(find_control(app, id));
}

bool has_factor(const EncryptionInfo& info, std::string_view word) {
    return std::find(info.factors.begin(), info.factors.end(), word) != info.factors.end();
}

// An open request for the window's archive with its open key file.
OpenRequest open_request(AppState& app) {
    OpenRequest r;
    auto flow = app.flow.read();
    r.archive = flow->archive_path.value_or(fs::path());
    r.credentials.key_file = flow->open_key_file;
    r.show_rows = flow->open_purpose.value_or(OpenPurpose::browse) == OpenPurpose::browse;
    return r;
}

void start_open(AppState& app, OpenRequest request, std::string_view title) {
    if (app.flows) app.flows->start_task(app, std::move(request), "open", tr(title));
}

// FILETIME ticks of Unix seconds, none for 1970 and before (0 is "not
// recorded") or when they would not fit (the conversion's largest value).
std::optional<std::uint64_t> unix_to_filetime(std::int64_t seconds) {
    if (seconds < 1) return std::nullopt;
    const std::uint64_t ticks = filetime_from_unix(seconds);
    if (ticks == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return ticks;
}

// An extension the extraction folder's name drops: a part number, a
// self-extracting program's, or one a format is known by.
bool is_stripped_extension(std::string_view ext) {
    if (ext.size() == 3 && std::all_of(ext.begin(), ext.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    if (ext == "exe") return true;
    const std::vector<std::string_view> known = known_format_extensions();
    return std::find(known.begin(), known.end(), ext) != known.end();
}

// The time zone the contents list shows its times in: taken as an
// archive's contents are shown, not again for every cell drawn.
platform::LocalZone& contents_zone() {
    static platform::LocalZone zone;
    return zone;
}

void fill_contents_page(AppState& app, const OpenedArchive& archive, const fs::path& path, std::string_view sha256) {
    contents_zone().take();
    set_text(app, ctl::contents_title, shown_name(path));
    set_text(app, ctl::contents_summary, contents_summary(archive));
    set_text(app, ctl::contents_checksum, checksum_line(sha256));
    std::string notes;
    if (!archive.own())
        for (const std::string& note : archive.notes()) notes += (notes.empty() ? "" : "  ") + note;
    set_text(app, ctl::contents_notes, display_safe(notes));
    // The list asks its cells of the opened archive (contents_cell): only
    // the row count is handed over. Rows it showed while the open walked
    // them stay as they are (selection, place), and the rest follow them.
    app.list_rows.write()->erase(ctl::contents_list);
    if (ControlHandle h = find_control(app, ctl::contents_list); h && app.host) {
        if (app.walked_rows_shown != 0)
            app.host->add_items(h, archive.entries().size());
        else
            app.host->set_item_count(h, archive.entries().size());
        app.host->invalidate(h);
    }
    app.walked_rows_shown = 0;
    const fs::path folder = default_extract_folder(path);
    app.flow.write()->extract_folder = folder;
    set_text(app, ctl::contents_target, utf8_lossy(folder.native()));
    show_page(app, Page::contents);
    focus(app, ctl::contents_extract);
}

// Adds a batch of walked rows after those taken before, or in their place
// when the listing began again; gives how many there are. The rows grow in
// room of powers of two, as a walk's own record of them grows: a batch that
// crosses one takes the next, never room for twice the rows it brings.
std::size_t gather(std::vector<ListingRow>& walked, RowBatch batch) {
    if (batch.restarted) walked.clear();
    if (const std::size_t needed = walked.size() + batch.rows.size(); needed > walked.capacity())
        walked.reserve(std::bit_ceil(needed));
    walked.insert(walked.end(), std::make_move_iterator(batch.rows.begin()),
                  std::make_move_iterator(batch.rows.end()));
    return walked.size();
}

}  // namespace

// ---- Opening ----

void open_archive(AppState& app, const fs::path& path, OpenPurpose purpose) {
    {
        auto flow = app.flow.write();
        flow->archive_path = path;
        flow->open_purpose = purpose;
        flow->opened_archive.reset();
    }
    const Result<EncryptionInfo> info = describe_encryption(path);
    if (!info) {
        if (app.flows) app.flows->show_task_error(app, info.error(), "open");
        return;
    }
    if (!info->encrypted) {
        start_open(app, open_request(app), "Otwieranie archiwum");
        return;
    }
    OpenRequest request = open_request(app);
    if (has_factor(*info, "keyfile") && !request.credentials.key_file) {
        show_password_page(app, tr("To archiwum wymaga hasła i pliku-klucza."));
        return;
    }
    {
        // Fresh locked copies, each wiped by the task when it ends.
        auto flow = app.flow.read();
        if (flow->remembered_password)
            request.candidates.push_back(SecretBuffer::from_slice(flow->remembered_password->span()));
        if (flow->vault) {
            const std::size_t n = std::min(flow->vault->entries.size(), VAULT_CANDIDATES);
            for (std::size_t i = 0; i < n; ++i)
                request.candidates.push_back(SecretBuffer::from_slice(flow->vault->entries[i].password.span()));
        }
    }
    if (request.candidates.empty()) {
        show_password_page(app, std::nullopt);
        return;
    }
    start_open(app, std::move(request),
               has_factor(*info, "fido2") ? "Otwieranie - dotknij klucza FIDO2" : "Otwieranie archiwum");
}

void show_password_page(AppState& app, std::optional<std::string> message) {
    const fs::path path = app.flow.read()->archive_path.value_or(fs::path());
    std::string line = shown_name(path) + std::string(SEPARATOR);
    if (const Result<EncryptionInfo> info = describe_encryption(path)) {
        line += tr(info->text);
        for (const std::string& factor : info->factors)
            line += tr(factor == "keyfile" ? "  ·  wymaga pliku-klucza" : "  ·  wymaga klucza FIDO2");
    }
    set_text(app, ctl::password_archive, line);
    set_text(app, ctl::password_field, "");
    set_text(app, ctl::password_message, message.value_or(std::string()));
    const std::optional<fs::path> key = app.flow.read()->open_key_file;
    set_text(app, ctl::password_keyfile_path,
             key ? utf8_lossy(key->native()) : tr("(bez pliku-klucza)"));
    show_page(app, Page::password);
    focus(app, ctl::password_field);
}

void open_with_password(AppState& app) {
    // Read straight into locked memory: the emptiness test leaves no copy.
    SecretBuffer typed = read_secret_field(app, ctl::password_field);
    if (typed.empty()) {
        set_text(app, ctl::password_message, tr("Wpisz hasło."));
        return;
    }
    set_text(app, ctl::password_field, "");
    OpenRequest request = open_request(app);
    request.credentials.password = std::move(typed);
    start_open(app, std::move(request), "Otwieranie archiwum");
}

void skip_batch_item(AppState& app, FlowHandlers& handlers) {
    bool batch = false;
    std::optional<fs::path> path;
    {
        auto flow = app.flow.read();
        batch = flow->batch.has_value();
        path = flow->archive_path;
    }
    if (!batch) {
        handlers.go_home(app);
        return;
    }
    add_batch_line(app, translate_fmt("– {0}: pominięto (nie podano hasła)", {line_name(path)}), true);
}

void discard_pending_secrets(AppState& app) {
    app.entropy.write()->reset();
    {
        // Each wipes its bytes as it is dropped: zeroed, unlocked, freed.
        auto flow = app.flow.write();
        flow->remembered_password.reset();
        flow->shipment_password.reset();
        // The opened archive with the password it was opened with.
        flow->opened_archive.reset();
        flow->reading_run.reset();
        flow->archive_sha256.clear();
    }
    // The vault goes with its passwords, its lock state and the place of
    // "Z sejfu…".
    close_vault(app);
    clear_password_fields(app);
    // Decrypted copies handed to other programs go with the secrets.
    remove_preview_folders(app);
}

// ---- Contents and extraction ----

void show_archive_contents(AppState& app, OpenedOutcome outcome) {
    std::shared_ptr<const OpenedArchive> opened = std::move(outcome.opened);
    const std::optional<fs::path> path = app.flow.read()->archive_path;
    if (outcome.password) {
        if (app.remember_password) {
            const std::string label = path ? utf8_lossy(path->filename().native()) : std::string();
            if (app.flows) app.flows->remember_password(app, label, outcome.password->span());
            app.remember_password = false;
            invalidate_control(app, ctl::password_remember);
        }
        // The previous one is wiped as it is replaced.
        app.flow.write()->remembered_password = std::move(outcome.password);
    }
    OpenPurpose purpose = OpenPurpose::browse;
    {
        auto flow = app.flow.write();
        flow->opened_archive = opened;
        flow->archive_sha256 = outcome.archive_sha256;
        purpose = flow->open_purpose.value_or(OpenPurpose::browse);
    }
    const fs::path archive = path.value_or(fs::path());
    switch (purpose) {
        case OpenPurpose::unpack_here:
            start_extract(app, std::move(opened), archive.has_parent_path() ? archive.parent_path() : fs::path());
            return;
        case OpenPurpose::unpack_folder: start_extract(app, std::move(opened), default_extract_folder(archive)); return;
        case OpenPurpose::verify: start_verify(app, std::move(opened)); return;
        case OpenPurpose::browse: break;
    }
    if (opened) fill_contents_page(app, *opened, archive, outcome.archive_sha256);
}

std::string contents_summary(const OpenedArchive& opened) {
    std::uint64_t files = 0;
    std::uint64_t size = 0;
    const Listing rows = opened.entries();
    rows.each([&](const ListingRow& row, std::size_t) {
        if (!row.is_dir()) ++files;
        size = add_listed_size(size, row);
    });
    std::string s(display_name(opened.format()));
    s += SEPARATOR;
    s += plural(files, "plik", "pliki", translate("plików"));
    s += SEPARATOR;
    s += format_size(size);
    s += SEPARATOR;
    s += tr(opened.encryption());
    if (const std::optional<std::int64_t> made = opened.record().created_unix)
        if (const std::optional<std::uint64_t> created = unix_to_filetime(*made))
            s += translate_fmt("  ·  utworzono {0}", {filetime_text(*created)});
    return s;
}

std::string checksum_line(std::string_view sha256) {
    if (sha256.empty()) return {};
    // The checksum stands whole on a line of its own, whatever the width:
    // the places a line may break around its digits are no concern of it.
    return translate_fmt("Suma przesyłki (SHA-256): {0}", {short_fingerprint(sha256)}) + "\n" +
           std::string(sha256);
}

std::string listing_cell(const ListingRow& row, std::size_t column) {
    switch (column) {
        // "/" stays: "\" is an ordinary name character here, so a\b and a/b
        // must not look alike.
        case 0: return display_safe(row.path);
        case 1: return row.is_dir() ? tr("folder") : format_size(row.size);
        case 2:
            return row.modified != 0 ? filetime_text(row.modified, contents_zone()) : std::string();
        case 3: return row.sha256 ? display_safe(std::string_view(*row.sha256).substr(0, 16)) + "…" : std::string();
        default: return {};
    }
}

std::string contents_cell(AppState& app, std::size_t row, std::size_t column) {
    if (app.flow.held_for_writing()) return {};
    const auto flow = app.flow.read();
    // While an open walks its archive, the rows it met so far.
    const Listing list =
        flow->opened_archive ? flow->opened_archive->entries() : Listing(flow->walked_rows);
    if (row >= list.size()) return {};
    return list.with_row(row, [&](const ListingRow& r) { return listing_cell(r, column); });
}

void show_walked_rows(AppState& app) {
    if (app.flow.held_for_writing()) return;
    const std::shared_ptr<TaskState> task = app.flow.read()->task;
    if (!task) return;
    RowBatch batch = task->take_rows();
    const bool restarted = batch.restarted;
    const std::size_t walked = gather(app.flow.write()->walked_rows, std::move(batch));
    const std::size_t shown = std::exchange(app.walked_rows_shown, walked);
    if (walked == shown && !restarted) return;
    if (shown == 0) contents_zone().take();
    if (ControlHandle h = find_control(app, ctl::contents_list); h && app.host) {
        if (shown == 0 || restarted)
            app.host->set_item_count(h, walked);
        else
            app.host->add_items(h, walked);
    }
    // The progress page shows the list while it has rows.
    if ((shown == 0) != (walked == 0) && app.page == Page::progress) show_page(app, Page::progress);
}

void finish_walked_rows(AppState& app, TaskState& task, TaskOutcome* outcome) {
    std::vector<ListingRow> rows;
    {
        auto flow = app.flow.write();
        gather(flow->walked_rows, task.take_rows());
        rows = std::exchange(flow->walked_rows, {});
    }
    OpenedOutcome* opened = outcome ? std::get_if<OpenedOutcome>(outcome) : nullptr;
    if (opened && opened->rows_walked && opened->opened) {
        // The list goes on showing them, from the archive now.
        opened->opened->take_rows(std::move(rows));
        return;
    }
    // A failed or cancelled open: its rows go, and the list forgets them.
    if (std::exchange(app.walked_rows_shown, 0) == 0) return;
    if (ControlHandle h = find_control(app, ctl::contents_list); h && app.host)
        app.host->set_item_count(h, 0);
}

void extract_from_contents(AppState& app) {
    const std::string text(trim_white_space(get_text(app, ctl::contents_target)));
    std::shared_ptr<const OpenedArchive> opened;
    std::optional<fs::path> filled;
    {
        auto flow = app.flow.read();
        opened = flow->opened_archive;
        filled = flow->extract_folder;
    }
    if (text.empty() || !opened) return;
    const bool unchanged = filled && trim_white_space(utf8_lossy(filled->native())) == text;
    start_extract(app, std::move(opened), unchanged ? *filled : fs::path(text));
}

void start_extract(AppState& app, std::shared_ptr<const OpenedArchive> opened, const fs::path& destination) {
    app.flow.write()->result_path = destination;
    start_reading(app, ExtractRequest{destination, std::move(opened)});
}

void start_verify(AppState& app, std::shared_ptr<const OpenedArchive> opened) {
    start_reading(app, VerifyRequest{std::move(opened)});
}

void start_reading(AppState& app, ReadingRequest request) {
    app.flow.write()->reading_run = request;
    if (!app.flows) return;
    if (auto* extract = std::get_if<ExtractRequest>(&request))
        app.flows->start_task(app, std::move(*extract), "extract", tr("Rozpakowywanie"));
    else
        app.flows->start_task(app, std::move(std::get<VerifyRequest>(request)), "verify",
                              tr("Sprawdzanie integralności"));
}

fs::path default_extract_folder(const fs::path& archive) {
    const fs::path folder = archive.has_parent_path() ? archive.parent_path() : fs::path();
    const fs::path file = archive.filename();
    std::string name = file.empty() ? std::string("archiwum") : utf8_lossy(file.native());
    for (;;) {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) break;
        if (!is_stripped_extension(ascii_lower(std::string_view(name).substr(dot + 1)))) break;
        name.resize(dot);
    }
    return unique_path(folder / name);
}

// ---- Batches ----

void start_verify_batch(AppState& app, std::vector<fs::path> paths) {
    app.flow.write()->batch.emplace(BatchKind::verify, std::move(paths));
    run_next_batch_item(app);
}

void run_next_batch_item(AppState& app) {
    std::optional<fs::path> next;
    OpenPurpose purpose = OpenPurpose::browse;
    std::optional<BatchRun> finished;
    {
        auto flow = app.flow.write();
        if (!flow->batch) return;
        BatchRun& batch = *flow->batch;
        if (!batch.queue.empty()) {
            next = std::move(batch.queue.front());
            batch.queue.pop_front();
            purpose = static_cast<OpenPurpose>(static_cast<std::uint8_t>(batch.kind) + 1);
        } else {
            finished = std::move(flow->batch);
            flow->batch.reset();
        }
    }
    if (next) {
        if (app.flows) app.flows->open_archive(app, *next, purpose);
        return;
    }
    const ResultPage page = batch_result_page(*finished);
    show_result_page(app, page.success, page.title, page.lines, page.folder);
}

void add_batch_line(AppState& app, std::string line, bool problem) {
    {
        auto flow = app.flow.write();
        if (!flow->batch) return;
        flow->batch->lines.push_back(std::move(line));
        if (problem) flow->batch->problems = true;
    }
    // The next archive starts from the event loop, not from here: a failed
    // open ends in this very call, so a batch of thousands of unreadable
    // paths would otherwise nest one call chain per archive.
    if (app.poster) app.poster->post(WindowMessage::batch_next);
}

}  // namespace varlo::gui

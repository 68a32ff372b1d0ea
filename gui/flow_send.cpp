// The shipment pages: inputs and their sizes, channel, name, password, review,
// summary, start and result.
#include "gui/flow_send.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>

#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/container/passphrase.h"
#include "core/container/volumes.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/services/i18n.h"
#include "core/services/send.h"
#include "core/services/win.h"
#include "gui/entropy.h"
#include "gui/flow.h"

namespace varlo::gui {

namespace {

std::string tr(std::string_view s) { return std::string(translate(s)); }
// Folder sizes measured in this run, by path: a folder measured once keeps
// its size for the life of the process.
struct SendSizes {
    // Guards sizes, which measuring threads write while the window's code looks entries up.
    // add_send_inputs takes this lock while it holds the flow, so code under this lock must not
    // reach for the flow.
    std::mutex mutex;
    std::map<fs::path, std::uint64_t> sizes;
};
SendSizes& send_sizes() {
    static SendSizes* s = new SendSizes;  // sizing threads may outlive main
    return *s;
}

std::optional<platform::FileMeta> meta(const fs::path& p) {
    // Links are followed: a link to a folder is listed as that folder.
    std::error_code ec;
    // canonical fails for a missing path or a broken link; the path itself is then queried, and a
    // failure there ends as nullopt.
    const fs::path target = fs::canonical(p, ec);
    Result<platform::FileMeta> m = platform::query_metadata(ec ? p : target);
    if (!m) return std::nullopt;
    return *m;
}

// A path without metadata is not a folder, so callers can pass the result of meta on without
// testing it first.
bool is_dir(const std::optional<platform::FileMeta>& m) {
    return m && m->type == platform::NodeType::dir;
}

std::string display_name(const fs::path& p, bool folder) {
    // A path such as "/" has no file name and is shown whole. Folders get a slash at the end
    // unless they have one: "docs" becomes "docs/", while "/" stays "/".
    std::string name = p.has_filename() ? display_path(p.filename()) : display_path(p);
    if (name.empty()) name = display_path(p);
    return folder && !name.ends_with('/') ? name + "/" : name;
}

std::string files_text(std::uint64_t n) { return plural(n, "plik", "pliki", translate("plików")); }
std::string folders_text(std::uint64_t n) { return plural(n, "folder", "foldery", translate("folderów")); }

struct Counts {
    std::uint64_t files = 0;
    std::uint64_t folders = 0;
    std::uint64_t total = 0;
    // Set when at least one folder has no known size yet; total is then only the sum of what has
    // been measured.
    bool measuring = false;
};

// Counts the inputs for both the list and the summary. rows may be null: send_summary_lines wants
// the totals only, show_send_sizes also the table, whose rows follow the order of inputs.
Counts count_inputs(const std::vector<fs::path>& inputs, std::vector<ListRow>* rows) {
    Counts c;
    for (const fs::path& p : inputs) {
        const std::optional<platform::FileMeta> m = meta(p);
        const bool folder = is_dir(m);
        std::string size;
        if (folder) {
            // An unmeasured folder shows "…" and adds nothing to the total. The walk is not made
            // here, so drawing the list does not wait for a large folder.
            if (std::optional<std::uint64_t> s = lookup_send_size(p)) {
                size = format_size(*s);
                c.total += *s;
            } else {
                size = "…";
                c.measuring = true;
            }
        } else {
            const std::uint64_t len = m ? m->size : 0;
            size = format_size(len);
            c.total += len;
        }
        if (m && m->type == platform::NodeType::file)
            ++c.files;
        else
            ++c.folders;
        if (rows) {
            const fs::path parent = p.has_relative_path() ? p.parent_path() : fs::path();
            rows->push_back({display_name(p, folder), size, parent == p ? std::string() : display_path(parent)});
        }
    }
    return c;
}

// Returns a copy, so the guard is gone before the caller queries metadata or updates the window.
std::vector<fs::path> send_inputs(AppState& app) { return app.flow.read()->inputs; }

void set_focus(AppState& app, ControlId id) {
    if (app.host) app.host->focus(find_control(app, id));
}
void enable(AppState& app, ControlId id, bool on) {
    if (app.host) app.host->enable(find_control(app, id), on);
}

// The index is the number of the channel: choose_channel uses the button's offset and
// open_send_page uses 0 for mail. The order here, in Channel and among the button ids must stay
// the same.
const std::string_view CHANNEL_TEXTS[] = {
    "Przesyłka zostanie podzielona na części po 20 MB. Każdą część wyślij w osobnej wiadomości.",
    "Jeden plik bez podziału. Użyj usługi, na którą zgodziła się Twoja jednostka.",
    "Jeden plik bez podziału. Nośnik opisz tylko neutralną nazwą przesyłki.",
};

// Characters, not bytes: also the columns a text takes in the summary's
// monospaced font (its languages have no wide or combining characters).
std::size_t scalar_count(std::string_view text) {
    // Each byte that is not a UTF-8 continuation counts, so "ł" (2 bytes) is one, and so is a
    // 4-byte character. review_send uses the same count for the minimum password length.
    std::size_t n = 0;
    for (char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// The values of the summary's labelled lines start in one column: at least
// the 18th character, past the longest label of the window's language.
constexpr std::size_t SUMMARY_COLUMN = 18;

struct Labelled {
    std::string label;  // up to and with its colon
    std::string value;
};

// A summary line split where its value starts: after the label's colon
// and the spaces a translation may have padded it with.
Labelled labelled(std::string_view key, std::initializer_list<std::string_view> args) {
    const std::string_view pattern = translate(key);
    std::string line = translate_fmt(key, args);
    // The colon is looked for in the pattern, not in the filled line, since a value may hold
    // colons too. The text before the first placeholder is the same in both, so the position fits:
    // "Nazwa przesyłki:  {0}" with "Raport: A" splits into "Nazwa przesyłki:" and "Raport: A".
    const std::size_t colon = pattern.find(':');
    // Only a colon before the first argument is the label's.
    if (colon == std::string_view::npos || colon > pattern.find('{')) return {"", std::move(line)};
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    return {line.substr(0, colon + 1), std::string(value)};
}

// The folder a review suggests when the first input's own is not writable.
fs::path documents(AppState& app) { return known_folder(app, KnownFolder::documents); }

// The same file by device and inode, links followed.
bool same_file(const fs::path& a, const fs::path& b) {
    // Two paths that cannot be queried do not count as the same file: both must yield metadata
    // before device and inode are compared.
    const std::optional<platform::FileMeta> x = meta(a);
    const std::optional<platform::FileMeta> y = meta(b);
    return x && y && x->device == y->device && x->inode == y->inode;
}

}  // namespace

fs::path known_folder(const AppState& app, KnownFolder which) {
    // The app's own lookup comes first, and an empty path from it counts as no answer. Next comes
    // HOME with fixed folder names, and "." if HOME is unset or empty.
    if (app.known_folder)
        if (std::optional<fs::path> p = app.known_folder(which); p && !p->empty()) return *p;
    const char* home = std::getenv("HOME");
    if (!home || !*home) return ".";
    switch (which) {
        case KnownFolder::home: return home;
        case KnownFolder::documents: return fs::path(home) / "Documents";
        case KnownFolder::downloads: return fs::path(home) / "Downloads";
    }
    return home;
}

bool start_background(AppState& app, std::function<void()> body) {
    // The hook in AppState, when set, replaces the background runner entirely; app.background is
    // used only without it and must then exist.
    if (app.start_background) return app.start_background(std::move(body));
    return app.background->start("wątek w tle", std::move(body));
}

std::vector<std::size_t> selected_rows(AppState& app, ControlId id) {
    const ControlHandle h = find_control(app, id);
    if (!h || !app.host) return {};
    return app.host->selected_rows(h);
}

std::optional<std::uint64_t> lookup_send_size(const fs::path& folder) {
    SendSizes& s = send_sizes();
    std::lock_guard lock(s.mutex);
    // The map is scanned instead of searched by key, because same_path decides here whether two
    // paths mean the same folder, not the map's own ordering.
    for (const auto& [path, size] : s.sizes)
        if (same_path(path, folder)) return size;
    return std::nullopt;
}

// Runs on a background thread and touches no AppState: the folders and the poster are its own, and
// results travel through the shared sizes. It can therefore finish after the user has left the
// page.
void measure_send_inputs(std::vector<fs::path> folders, std::shared_ptr<WindowPoster> poster) {
    for (const fs::path& folder : folders) {
        // The walk happens before the lock: lookups never wait for a folder.
        const std::uint64_t size = shipment_input_size({folder});
        SendSizes& s = send_sizes();
        std::lock_guard lock(s.mutex);
        s.sizes[folder] = size;
    }
    // One notice after the last folder, sent outside the lock. It carries no sizes; a redraw
    // fetches them through lookup_send_size. The poster may be null.
    if (poster) poster->post(WindowMessage::send_sizes);
}

// Rebuilds the whole list from the flow's inputs, so it serves after adding and removing and once
// sizes become known. It reads the flow, so a caller must have released its write guard.
void show_send_sizes(AppState& app) {
    std::vector<ListRow> rows;
    const Counts c = count_inputs(send_inputs(app), &rows);
    set_list_rows(app, ctl::send_list, std::move(rows));
    std::string line = files_text(c.files) + ", " + folders_text(c.folders) + "  ·  " + format_size(c.total);
    if (c.measuring) line += tr(" (liczenie…)");
    set_text(app, ctl::send_counts, line);
}

void add_send_inputs(AppState& app, std::vector<fs::path> paths) {
    std::vector<fs::path> to_measure;
    {
        auto flow = app.flow.write();
        std::vector<fs::path>& inputs = flow->inputs;
        // Each path is taken by value because it is normalised and then moved into the list.
        for (fs::path p : paths) {
            std::error_code ec;
            // Made absolute and normalised before the duplicate test, so "a/../b" and "b" are
            // recognised as one input. If absolute fails, the path is kept as given.
            if (fs::path abs = fs::absolute(p, ec); !ec) p = abs.lexically_normal();
            // A path ending in a slash has an empty file name: "/a/b/" becomes "/a/b". The root
            // has no relative part and is left alone, as it has no name to recover.
            if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
            const std::string last = display_path(p.filename());
            // Folders named like a finished shipment and files with a part suffix are passed over
            // without a message, so the output of an earlier run does not get packed into a new
            // one.
            if (last.starts_with(SHIPMENT_FOLDER_PREFIX) || parse_part_suffix(p)) continue;
            // Exact comparison, as the core packs them: two names that differ
            // only in case are two files here, and both travel.
            if (std::any_of(inputs.begin(), inputs.end(), [&](const fs::path& q) { return same_path(p, q); }))
                continue;
            // A folder is queued only if its size is neither known nor already queued in this
            // call. This must stand before the push_back below, which moves p away.
            if (is_dir(meta(p)) && !lookup_send_size(p) &&
                std::none_of(to_measure.begin(), to_measure.end(), [&](const fs::path& q) { return same_path(p, q); }))
                to_measure.push_back(p);
            inputs.push_back(std::move(p));
        }
    }
    // Started only after the write guard above is released. The thread gets its own list of
    // folders and a shared poster, so nothing it uses depends on this call's lifetime.
    if (!to_measure.empty()) {
        std::shared_ptr<WindowPoster> poster = app.poster;
        start_background(app, [folders = std::move(to_measure), poster]() mutable {
            measure_send_inputs(std::move(folders), std::move(poster));
        });
    }
    show_send_sizes(app);
    set_text(app, ctl::send_message, "");
}

void open_send_page(AppState& app, std::vector<fs::path> paths) {
    {
        auto flow = app.flow.write();
        // Everything an earlier shipment left in the flow goes first: inputs, the generated mark,
        // the kept password and the last report. Otherwise its password or report could be offered
        // beside the new shipment.
        flow->inputs.clear();
        flow->send_password_generated = false;
        flow->shipment_password.reset();
        flow->last_send_report.reset();
    }
    app.channel = Channel::mail;
    app.send_without_password = false;
    app.confirmation_open = false;
    set_text(app, ctl::send_name, "Przesylka_" + local_date_text());
    for (ControlId id : {ctl::send_signature, ctl::send_sender, ctl::send_recipient,
                         ctl::send_password, ctl::send_repeat, ctl::send_message})
        set_text(app, id, "");
    // generate_send_password may have left the repeat field disabled; a new shipment starts with
    // both password fields open.
    enable(app, ctl::send_repeat, true);
    set_text(app, ctl::send_channel_note, CHANNEL_TEXTS[0]);
    set_text(app, ctl::send_confirmation, tr("Dane do potwierdzenia (opcjonalne) ▸"));
    add_send_inputs(app, std::move(paths));
    update_send_strength(app);
    show_page(app, Page::send);
    // Dropped or passed files already fill the list, so the focus moves on to the password; an
    // empty page starts at adding files. The list is read again, since add_send_inputs may have
    // passed over some paths.
    set_focus(app, send_inputs(app).empty() ? ctl::send_add_files : ctl::send_generate);
}

void on_send_password_edited(AppState& app) {
    bool was_generated = false;
    {
        auto flow = app.flow.write();
        // Reads and clears the mark in one step. The block ends the guard before the fields below
        // are changed, as changing them can bring further change notices back into the flow.
        was_generated = std::exchange(flow->send_password_generated, false);
    }
    if (was_generated) {
        enable(app, ctl::send_repeat, true);
        // The repeat field still holds the generated phrase, which no longer matches what the user
        // typed. It is emptied so that the password has to be repeated by hand.
        set_text(app, ctl::send_repeat, "");
    }
    set_text(app, ctl::send_message, "");
    update_send_strength(app);
}

// Finds out by creating a file, because permission bits alone do not tell whether a write
// succeeds, for example on a read-only mount. If no random name can be made, the folder counts as
// not writable.
bool folder_is_writable(const fs::path& folder) {
    // A name of our own: a file the user keeps there is never touched, and a
    // link planted at a guessable name leads nowhere.
    std::uint8_t random[8];
    if (!fill_random(random)) return false;
    const fs::path probe = folder / (".varlo-test-" + hex_lower(random));
    Result<platform::FileHandle> file = platform::create_exclusive(probe, platform::FileAccess::owner_only);
    if (!file) return false;
    (void)file->close();
    std::error_code ec;
    // A failed removal is ignored: the file was created, which already answers the question.
    fs::remove(probe, ec);
    return true;
}

std::string text_or_dash(AppState& app, ControlId id) {
    const std::string text = get_text(app, id);
    const std::string_view t = trim_white_space(text);
    return t.empty() ? std::string("—") : std::string(t);
}

// Checks the send page in the order inputs, name, password, and stops at the first failure with a
// message and the focus on the field concerned. Only when all pass does it fill the target folder,
// build the summary and show it.
void review_send(AppState& app) {
    const auto fail = [&](std::string_view message, ControlId focus) {
        set_text(app, ctl::send_message, message);
        set_focus(app, focus);
    };
    const std::vector<fs::path> inputs = send_inputs(app);
    if (inputs.empty())
        return fail(tr("Dodaj pliki albo foldery do wysłania."), ctl::send_add_files);
    if (Status name = check_shipment_name(get_text(app, ctl::send_name)); !name)
        return fail(name.error().message(), ctl::send_name);
    if (!app.send_without_password) {
        // Plain copies live in locked memory and are wiped when they go.
        const SecretBuffer password = read_secret_field(app, ctl::send_password);
        const SecretBuffer repeat = read_secret_field(app, ctl::send_repeat);
        // The minimum is 5 characters, not bytes: "żółć" takes 8 bytes but has 4 characters and is
        // refused.
        if (scalar_count(password.view()) < 5)
            return fail(tr("Hasło musi mieć co najmniej 5 znaków."), ctl::send_password);
        const bool generated = app.flow.read()->send_password_generated;
        // A generated phrase skips the comparison, because its repeat field is disabled. Editing
        // the password clears the mark and brings the comparison back.
        if (!generated && password.view() != repeat.view())
            return fail(tr("Hasła się różnią."), ctl::send_password);
    }
    // Only a blank target gets a suggestion, so a folder chosen earlier survives going back and
    // reviewing again.
    if (trim_white_space(get_text(app, ctl::summary_target)).empty()) {
        const fs::path first = inputs.front();
        const bool root = !first.has_relative_path() || first.parent_path() == first;
        fs::path candidate = root ? documents(app) : first.parent_path();
        // The fallback is not probed here; start_send tests whichever folder finally stands in the
        // field before any work begins.
        if (!folder_is_writable(candidate)) candidate = documents(app);
        set_text(app, ctl::summary_target, display_path(candidate));
    }
    // The summary is built before the page is shown, since on_send_folder_edited ignores the
    // change of folder made above while another page is still open.
    update_send_summary(app);
    show_page(app, Page::send_summary);
    set_focus(app, ctl::summary_prepare);
}

// The summary's lines, each whole: its box breaks them, as every text of
// the window breaks, and a line that goes on starts again in its value's
// column.
std::vector<std::string> send_summary_lines(const SendSummaryInput& in) {
    const Counts c = count_inputs(in.inputs, nullptr);
    std::string names;
    // At most four names are spelled out. With 6 inputs the text shows the first 4 and then "… i 2
    // innych".
    for (std::size_t i = 0; i < in.inputs.size() && i < 4; ++i) {
        if (i) names += ", ";
        names += display_name(in.inputs[i], is_dir(meta(in.inputs[i])));
    }
    if (in.inputs.size() > 4)
        names += ", " + translate_fmt("… i {0} innych", {std::to_string(in.inputs.size() - 4)});
    std::string channel;
    switch (in.channel) {
        case Channel::mail: {
            // Division rounded up: one byte over the part size gives 2 parts, exactly one part
            // size gives 1. The maximum keeps an empty total at 1. It starts from uncompressed
            // sizes and leaves out folders still being measured.
            const std::uint64_t n = std::max<std::uint64_t>(
                1, (c.total + SHIPMENT_MAIL_PART_SIZE - 1) / SHIPMENT_MAIL_PART_SIZE);
            channel = translate_fmt("E-mail – części po 20 MB (najwyżej {0}, zwykle mniej po kompresji)",
                                    {std::to_string(n) + " " + tr(n == 1 ? "część" : "części")});
            break;
        }
        case Channel::cloud: channel = "Chmura / link"; break;
        case Channel::media: channel = "Pendrive / płyta"; break;
    }
    std::string encryption;
    // The missing password is tested first, so it decides the text even if the generated mark were
    // set. The "6" below repeats the word count passed to generate_passphrase and has to change
    // with it.
    if (in.no_password)
        encryption = tr("BRAK – przesyłka jawna");
    else if (in.generated)
        encryption = translate_fmt("AES-256-GCM, hasło: wygenerowane ({0} słów)", {"6"});
    else
        encryption = tr("AES-256-GCM, hasło: własne");
    // Trailing slashes are cut, but a lone "/" stays, and the separator is then left out: "/tmp/"
    // gives "/tmp/DoWysylki_…" and "/" gives "/DoWysylki_…".
    std::string folder = in.folder;
    while (!folder.empty() && folder.back() == '/' && folder.size() > 1) folder.pop_back();
    const std::string sep = folder == "/" ? "" : "/";
    // The returned list picks these rows by index and puts the names between the first two, so a
    // row added here must be placed there as well.
    const Labelled rows[] = {
        labelled("Pliki:            {0}, {1} – {2}",
                 {files_text(c.files), folders_text(c.folders), format_size(c.total)}),
        labelled("Sposób wysyłki:   {0}", {channel}),
        labelled("Nazwa przesyłki:  {0}", {in.name}),
        labelled("Szyfrowanie:      {0}", {encryption}),
        {"Zapis do:", folder + sep + "DoWysylki_" + in.name + "_" + in.date + "/"},
        labelled("Potwierdzenie:    sygnatura: {0}, nadawca: {1}, odbiorca: {2}",
                 {in.case_ref, in.sender, in.recipient}),
    };
    // Padding is counted in characters, and a label as long as the column
    // moves the column for every line.
    std::size_t column = SUMMARY_COLUMN;
    // A translated label of 20 characters moves the column to 21, keeping at least one space
    // before the value; shorter labels leave it at 18.
    for (const Labelled& row : rows) column = std::max(column, scalar_count(row.label) + 1);
    const auto line = [&](const Labelled& row) {
        return row.label + std::string(column - scalar_count(row.label), ' ') + row.value;
    };
    return {
        line(rows[0]),
        std::string(column, ' ') + names,
        line(rows[1]),
        line(rows[2]),
        line(rows[3]),
        line(rows[4]),
        line(rows[5]),
        {},
        {tr("Po kliknięciu „Przygotuj” Varlo spakuje, zaszyfruje i sprawdzi przesyłkę.")},
        {in.no_password ? tr("UWAGA: przesyłka NIE będzie zaszyfrowana.")
                        : tr("Pamiętaj: hasło przekaż innym kanałem niż pliki.")},
    };
}

void update_send_summary(AppState& app) {
    SendSummaryInput in;
    in.inputs = send_inputs(app);
    in.channel = app.channel;
    in.no_password = app.send_without_password;
    in.generated = app.flow.read()->send_password_generated;
    // Trimmed in the same way as in start_send, so the name and folder shown here are the ones the
    // shipment is made with.
    in.name = std::string(trim_white_space(get_text(app, ctl::send_name)));
    in.folder = std::string(trim_white_space(get_text(app, ctl::summary_target)));
    in.date = local_date_text();
    in.case_ref = text_or_dash(app, ctl::send_signature);
    in.sender = text_or_dash(app, ctl::send_sender);
    in.recipient = text_or_dash(app, ctl::send_recipient);
    std::string text;
    bool first = true;
    // The lines are joined with "\r\n", with none before the first; the empty entry in the list
    // becomes the blank line before the closing notes.
    for (const std::string& line : send_summary_lines(in)) {
        if (!first) text += "\r\n";
        text += line;
        first = false;
    }
    set_text(app, ctl::summary_text, text);
    set_text(app, ctl::summary_prepare,
             tr(app.send_without_password ? "Przygotuj bez szyfrowania" : "Przygotuj"));
}

void on_send_folder_edited(AppState& app) {
    // The review fills ctl::summary_target before the summary page is shown, and builds the
    // summary itself.
    if (app.page == Page::send_summary) update_send_summary(app);
}

void start_send(AppState& app, std::chrono::steady_clock::time_point now) {
    const fs::path folder = std::string(trim_white_space(get_text(app, ctl::summary_target)));
    // The folder is tested before the password is read: a refused start
    // leaves no copy of it anywhere.
    if (!is_dir(meta(folder)) || !folder_is_writable(folder)) {
        error_box(app, tr("Do tego folderu nie da się zapisać. Wybierz inny („Zmień…”)."));
        return;
    }
    // Two separate buffers: password moves into the request, while kept stays in the flow so that
    // the result page can offer it for copying. show_task_error drops the kept one when the
    // shipment fails.
    std::optional<SecretBuffer> password;
    std::optional<SecretBuffer> kept;
    if (!app.send_without_password) {
        password = read_secret_field(app, ctl::send_password);
        kept = SecretBuffer::from_slice(password->span());
    }
    // Assigned in both cases: without a password this stores nothing and thereby removes one kept
    // from an earlier shipment.
    app.flow.write()->shipment_password = std::move(kept);
    SendRequest request;
    request.inputs = send_inputs(app);
    SendOptions& o = request.options;
    o.name = std::string(trim_white_space(get_text(app, ctl::send_name)));
    o.output_folder = folder;
    o.case_ = get_text(app, ctl::send_signature);
    o.sender = get_text(app, ctl::send_sender);
    o.recipient = get_text(app, ctl::send_recipient);
    // The fields are emptied only after both copies were taken. From here on the password lives in
    // the request and in the flow, not in the window.
    set_text(app, ctl::send_password, "");
    set_text(app, ctl::send_repeat, "");
    o.password = std::move(password);
    o.kdf = KdfParams{262144, 3, 4};
    o.channel = app.channel;
    o.threads = 0;
    // The task name must stay "send": show_task_error compares it to choose the failure page of a
    // shipment and to drop the kept password.
    start_with_entropy(app, std::move(request), "send", tr("Przygotowanie przesyłki"), now);
}

std::vector<std::string> send_result_lines(const SendReport& r, Channel channel) {
    // A report without parts means a single file, so it counts as 1 and gets the singular wording;
    // numbers of parts appear from 2 upwards.
    const std::uint64_t n = r.parts.empty() ? 1 : r.parts.size();
    const std::string what = n < 2 ? tr("plik przesyłki + instrukcja")
                                    : translate_fmt("{0} po ≤ 20 MB + instrukcja", {std::to_string(n) + " " + tr("części")});
    std::string first;
    switch (channel) {
        case Channel::mail:
            first = n < 2 ? tr("1. Wyślij plik przesyłki i instrukcję e-mailem.")
                          : translate_fmt("1. Wyślij każdą część w osobnej wiadomości (temat: „część 1 z {0}”…).",
                                          {std::to_string(n)});
            break;
        case Channel::cloud: first = tr("1. Wgraj cały folder do_wyslania do chmury, a link wyślij odbiorcy."); break;
        case Channel::media: first = tr("1. Skopiuj cały folder do_wyslania na nośnik."); break;
    }
    // In the Polish texts both values start after 36 characters, and the full checksum is indented
    // by the same 36 to stand under the short one. The second step leaves out the password when
    // the report's encryption reads "brak".
    std::vector<std::string> lines{
        translate_fmt("Do wysłania (folder do_wyslania):   {0}", {what}),
        translate_fmt("Suma przesyłki (SHA-256):           {0}", {r.short_sum}),
        std::string(36, ' ') + r.archive_sha256,
        translate_fmt("Szyfrowanie: {0}   ·   {1} w {2}", {r.encryption, files_text(r.files), format_duration(r.seconds)}),
        "",
        "Teraz:",
        first,
        r.encryption == "brak" ? tr("2. Sumę przekaż odbiorcy innym kanałem (telefon, SMS).")
                               : tr("2. Hasło i sumę przekaż odbiorcy innym kanałem (telefon, SMS)."),
        tr("3. Potwierdzenie z folderu zostaje_u_nadawcy zachowaj w aktach."),
    };
    for (const std::string& w : r.warnings) lines.push_back(translate_fmt("UWAGA: {0}", {display_safe(w)}));
    return lines;
}

void show_send_result(AppState& app, const SendReport& report) {
    const std::vector<std::string> lines = send_result_lines(report, app.channel);
    bool has_password = false;
    {
        // The guard ends with this block, because show_result_page takes the flow for writing
        // again.
        auto flow = app.flow.write();
        flow->last_send_report = report;
        has_password = flow->shipment_password.has_value();
    }
    app.result_is_shipment = true;
    // The button follows the copy kept by start_send, so it is disabled for a shipment made
    // without a password.
    enable(app, ctl::result_copy_password, has_password);
    show_result_page(app, true, tr("✓ Przesyłka gotowa i sprawdzona"), lines, report.folder / SHIPMENT_TO_SEND);
}

void save_send_report(AppState& app) {
    std::optional<fs::path> report;
    {
        // The path is copied out under a short read guard, so the flow is not held while the file
        // dialog is open.
        auto flow = app.flow.read();
        if (flow->last_send_report) report = flow->last_send_report->receipt;
    }
    if (!report) return;
    std::optional<fs::path> chosen = save_file_dialog(app, *report, "Zapisz raport PDF…");
    if (!chosen) return;
    // The extension is set before the comparisons and the question about replacing, so that they
    // concern the name really written: a chosen "raport" is checked as "raport.pdf".
    const fs::path target = platform::with_extension(*chosen, "pdf");
    // The same file reached by another name (a link, a second path) counts
    // as the report itself: copying it onto itself would empty it.
    if (same_path(target, *report) || same_file(target, *report)) {
        show_in_explorer(app, target);
        return;
    }
    if (platform::path_exists(target) && !ask_yes_no(app, "Varlo", tr("Zastąpić istniejący raport PDF?"))) return;
    // Written beside the target under a name of our own, then renamed over
    // it: a failed copy leaves the old file whole.
    std::uint8_t random[8];
    std::error_code ec;
    if (Status r = fill_random(random); !r) {
        error_box(app, r.error().message());
        return;
    }
    // The temporary file stands in the target's own folder because a rename replaces a file in one
    // step only within one file system.
    const fs::path temp = target.parent_path() / (".varlo-" + hex_lower(random) + ".tmp");
    // The copy runs in a lambda so that every failure ends in one Status, and the clean-up and the
    // message below are written once.
    Status done = [&]() -> Status {
        Result<platform::FileHandle> in = platform::open_regular_sequential(*report);
        if (!in) return std::move(in).error();
        Result<platform::FileHandle> out = platform::create_exclusive(temp, platform::FileAccess::shared);
        if (!out) return std::move(out).error();
        std::vector<std::uint8_t> buf(1 << 16);
        for (;;) {
            Result<std::size_t> n = in->read_some(buf.data(), buf.size());
            if (!n) return std::move(n).error();
            // Reading zero bytes marks the end of the report; shorter reads in between are normal
            // and written as they are.
            if (*n == 0) break;
            if (Status w = out->write_all({buf.data(), *n}); !w) return w;
        }
        // Data is flushed and the file closed, with both results checked, before the rename. A
        // write error that shows up only here still leaves the old target in place.
        if (Status s = out->sync(); !s) return s;
        if (Status s = out->close(); !s) return s;
        return platform::rename_replace(temp, target);
    }();
    if (!done) {
        // The error code is ignored: if creating the file was what failed, there is nothing to
        // remove, and the user should see the original error.
        fs::remove(temp, ec);
        error_box(app, done.error().message());
        return;
    }
    show_in_explorer(app, target);
}

namespace {

// ---- The shipment pages' commands ----

using SendCommand = void (*)(AppState&, ControlId, FlowHandlers&);

void add_send_items(AppState& app, ControlId id, FlowHandlers&) {
    // One handler serves both buttons; the id decides whether the dialog offers folders or files.
    // An empty answer adds nothing and merely refreshes the list.
    const bool folders = id == ctl::send_add_folder;
    std::vector<fs::path> paths = open_items_dialog(
        app, folders ? "Dodaj foldery do przesyłki" : "Dodaj pliki do przesyłki", false, folders);
    add_send_inputs(app, std::move(paths));
}

void remove_selected_inputs(AppState& app, ControlId, FlowHandlers&) {
    const std::vector<std::size_t> rows = selected_rows(app, ctl::send_list);
    if (rows.empty()) return;
    {
        auto flow = app.flow.write();
        std::vector<fs::path> kept;
        // binary_search needs the selected rows in ascending order. Row numbers equal positions in
        // inputs, because show_send_sizes lists them in that order: rows 0 and 2 of four keep the
        // inputs 1 and 3.
        for (std::size_t i = 0; i < flow->inputs.size(); ++i)
            if (!std::binary_search(rows.begin(), rows.end(), i)) kept.push_back(flow->inputs[i]);
        flow->inputs = std::move(kept);
    }
    show_send_sizes(app);
}

// The channel buttons stand in the order of the channels.
void choose_channel(AppState& app, ControlId id, FlowHandlers&) {
    // The offset from the first button is at once the channel's value and the index of its note,
    // so the three ids must be consecutive.
    const int c = id - ctl::send_mail;
    app.channel = static_cast<Channel>(c);
    set_text(app, ctl::send_channel_note, CHANNEL_TEXTS[c]);
    invalidate_all(app);
}

void toggle_no_password(AppState& app, ControlId, FlowHandlers&) {
    app.send_without_password = !app.send_without_password;
    // Choosing no password also discards what was typed or generated, so switching back starts
    // with two empty, enabled fields instead of an old phrase.
    if (app.send_without_password) {
        set_text(app, ctl::send_password, "");
        set_text(app, ctl::send_repeat, "");
        app.flow.write()->send_password_generated = false;
        enable(app, ctl::send_repeat, true);
    }
    update_send_strength(app);
    show_page(app, Page::send);
}

void generate_send_password(AppState& app, ControlId, FlowHandlers&) {
    Result<SecretBuffer> phrase = generate_passphrase(6);
    // When no phrase can be generated, the fields and the mark stay as they were.
    if (!phrase) return;
    set_text_wiping(app, ctl::send_password, phrase->span());
    set_text_wiping(app, ctl::send_repeat, phrase->span());
    // The field's change notice has cleared the mark again: set it last.
    app.flow.write()->send_password_generated = true;
    // Must follow the two texts: if an earlier phrase was still marked, changing the password
    // field runs on_send_password_edited, which enables the repeat field again.
    enable(app, ctl::send_repeat, false);
    // The phrase is unknown to the user, so it is shown in the clear to be read or written down.
    set_password_visible(app, true);
    update_send_strength(app);
}

void toggle_confirmation(AppState& app, ControlId, FlowHandlers&) {
    app.confirmation_open = !app.confirmation_open;
    set_text(app, ctl::send_confirmation,
             tr(app.confirmation_open ? "Dane do potwierdzenia (opcjonalne) ▾"
                                      : "Dane do potwierdzenia (opcjonalne) ▸"));
    // The same page is shown again so that it is laid out for the new state; the focus moves to
    // the first extra field only when the section opens.
    show_page(app, Page::send);
    if (app.confirmation_open) set_focus(app, ctl::send_signature);
}

void cancel_send(AppState& app, ControlId, FlowHandlers& h) {
    // The guard lasts for this statement alone, so go_home can use the flow itself.
    app.flow.write()->inputs.clear();
    h.go_home(app);
}

void change_send_folder(AppState& app, ControlId, FlowHandlers&) {
    const std::string current(trim_white_space(get_text(app, ctl::summary_target)));
    // A blank field gives the dialog no starting folder instead of an empty path. If the user
    // picks nothing, field and summary stay unchanged.
    std::optional<fs::path> start;
    if (!current.empty()) start = fs::path(current);
    if (std::optional<fs::path> folder = pick_folder(app, "Gdzie zapisać przesyłkę", start)) {
        set_text(app, ctl::summary_target, display_path(*folder));
        update_send_summary(app);
    }
}

void copy_shipment_checksum(AppState& app, ControlId, FlowHandlers&) {
    std::string sum;
    {
        auto flow = app.flow.read();
        // Copies the full SHA-256 and not the short form shown beside it. Without a report the
        // clipboard is left alone.
        if (flow->last_send_report) sum = flow->last_send_report->archive_sha256;
    }
    if (!sum.empty()) copy_to_clipboard(app, sum);
}

void copy_shipment_password(AppState& app, ControlId, FlowHandlers&) {
    // The password is duplicated into another SecretBuffer under the read guard, and the clipboard
    // is served after the guard ends, so no plain string is made here.
    std::optional<SecretBuffer> copy;
    {
        auto flow = app.flow.read();
        if (flow->shipment_password)
            copy = SecretBuffer::from_slice(flow->shipment_password->span());
    }
    if (copy) copy_secret_to_clipboard(app, copy->span());
}

// Links each control of the shipment pages to its handler; one handler may stand in several rows
// and tell them apart by the id. A button without a row is not answered by on_send_command.
constexpr CommandRow<SendCommand> SEND_COMMANDS[] = {
    {ctl::home_send, [](AppState& app, ControlId, FlowHandlers&) { open_send_page(app, {}); }},
    {ctl::menu_send, [](AppState& app, ControlId, FlowHandlers&) { open_send_page(app, {}); }},
    {ctl::send_add_files, add_send_items},
    {ctl::send_add_folder, add_send_items},
    {ctl::send_remove, remove_selected_inputs},
    {ctl::send_mail, choose_channel},
    {ctl::send_cloud, choose_channel},
    {ctl::send_media, choose_channel},
    {ctl::send_no_password, toggle_no_password},
    {ctl::send_generate, generate_send_password},
    {ctl::send_confirmation, toggle_confirmation},
    {ctl::send_cancel, cancel_send},
    {ctl::send_next, [](AppState& app, ControlId, FlowHandlers&) { review_send(app); }},
    {ctl::summary_change, change_send_folder},
    {ctl::summary_back,
     [](AppState& app, ControlId, FlowHandlers&) { show_page(app, Page::send); }},
    {ctl::summary_prepare,
     [](AppState& app, ControlId, FlowHandlers&) {
         start_send(app, std::chrono::steady_clock::now());
     }},
    {ctl::result_copy_checksum, copy_shipment_checksum},
    {ctl::result_copy_password, copy_shipment_password},
    {ctl::result_save_report,
     [](AppState& app, ControlId, FlowHandlers&) { save_send_report(app); }},
};

}  // namespace

bool on_send_command(AppState& app, ControlId id, FlowHandlers& h) {
    const CommandRow<SendCommand>* row = find_command(SEND_COMMANDS, id);
    // False means only that the id has no row here, so the caller can try other pages. True means
    // a handler ran, even if it found nothing to do.
    if (!row) return false;
    row->run(app, id, h);
    return true;
}

}  // namespace varlo::gui

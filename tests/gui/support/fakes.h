// Stand-ins for the window's collaborators: a ControlHost that records every
// control as plain data, flows that record what the shell asked of them, a
// canvas that records what was drawn, a fixed colour preference, scripted
// dialogs, a clipboard with a hand-driven clock, a poster and a taskbar that
// record what reached them.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gui/ui.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui::testing {

// One control as plain data. FakeHost's setters write the fields and tests read them back; the
// optional ones stay empty until the matching setter is called, which tells "never set" from any
// value.
struct FakeControl {
    ControlId id = 0;
    ControlKind kind = ControlKind::label;
    std::string text;
    bool visible = false;
    Rect rect{0, 0, 10, 10};
    std::optional<FontRole> font;
    bool masked = false;
    std::optional<Colours> colours;
    std::size_t item_count = 0;
    // Kept apart from item_count, because setting the same count again still counts as a reset.
    int item_resets = 0;  // set_item_count calls: the rows shown started again
    std::map<int, int> column_widths;
    std::vector<ListColumn> columns;
    std::size_t text_limit = 0;
    int invalidations = 0;
    bool enabled = true;
    bool destroyed = false;
    std::vector<std::string> items;  // a drop-down list's
    // -1 means that no item is selected.
    int selected = -1;
    // The host only reads this: a test fills it to play the user's selection, and selected_rows
    // returns it.
    std::vector<std::size_t> selection;  // selected rows of a list view
};

// Handles are positions in controls plus one, so the vector may only grow at its end. Reordering
// or erasing entries would make handles already given out name other controls.
class FakeHost final : public ControlHost {
public:
    std::vector<FakeControl> controls;
    std::set<ControlId> failing;  // ids whose creation fails
    Size client{1000, 800};
    // Matches the 96 that FakeWindow builds its theme with. A test that changes one of them has to
    // think of the other.
    std::uint32_t screen_dpi = 96;
    std::optional<Theme> theme;
    // 0 means that nothing has the focus.
    ControlHandle focus_handle = 0;
    int surface_invalidations = 0;
    std::vector<Rect> invalidated_rects;
    std::optional<MenuBar> menu;  // as last set, marks kept up to date
    std::optional<Size> minimum_size;
    bool timer_running = false;
    int destroyed = 0;

    // Gives the first live control with this id, or null. The pointer is good only until the next
    // create, which may move the whole vector.
    FakeControl* control(ControlId id);

    // single_select is not recorded. An id listed in failing gives 0 and leaves no entry in
    // controls.
    ControlHandle create(ControlId id, ControlKind kind, std::string_view caption,
                         std::span<const ListColumn> columns, bool single_select) override;
    void show(ControlHandle h, bool visible) override { at(h).visible = visible; }
    void enable(ControlHandle h, bool enabled) override { at(h).enabled = enabled; }
    // Only marks the entry. Its handle still works afterwards, so a test can look at what a
    // destroyed control last held.
    void destroy(ControlHandle h) override { at(h).destroyed = true; }
    void move(ControlHandle h, int x, int y, int width, int height) override {
        // The call gives a size but Rect holds edges: x 10, y 20, width 30, height 40 is stored as
        // 10, 20, 40, 60.
        at(h).rect = {x, y, x + width, y + height};
    }
    // Handle 0 gives an empty rectangle here, while at() would throw for it.
    Rect geometry(ControlHandle h) override { return h ? at(h).rect : Rect{}; }
    std::string text(ControlHandle h) override { return at(h).text; }
    void set_text(ControlHandle h, std::string_view utf8) override { at(h).text = std::string(utf8); }
    void set_text_wiping(ControlHandle h, std::span<const std::uint8_t> bytes) override {
        // The bytes are taken one for one, without a check that they are UTF-8.
        at(h).text.assign(bytes.begin(), bytes.end());
    }
    // Reading leaves the recorded text as it is; a control is emptied only by setting its text.
    SecretBuffer read_secret(ControlHandle h) override { return SecretBuffer::from_slice(at(h).text); }
    void set_echo(ControlHandle h, bool masked) override { at(h).masked = masked; }
    void set_text_limit(ControlHandle h, std::size_t units) override { at(h).text_limit = units; }
    void set_font(ControlHandle h, FontRole role) override { at(h).font = role; }
    void set_colours(ControlHandle h, Rgb text, Rgb background) override { at(h).colours = Colours{text, background}; }
    void set_item_count(ControlHandle h, std::size_t rows) override {
        at(h).item_count = rows;
        ++at(h).item_resets;
    }
    void add_items(ControlHandle h, std::size_t rows) override {
        // rows is the new total, not an increment, and the count never shrinks here: from 5, a
        // call with 3 keeps 5 and a call with 8 gives 8. item_resets is left alone, which is how a
        // test tells growth from a fresh start.
        at(h).item_count = std::max(at(h).item_count, rows);
    }
    std::vector<std::size_t> selected_rows(ControlHandle h) override { return at(h).selection; }
    // Widths set later go here by column index; the columns given at creation keep their own
    // values.
    void set_column_width(ControlHandle h, int column, int width) override { at(h).column_widths[column] = width; }
    void invalidate(ControlHandle h) override { ++at(h).invalidations; }
    void focus(ControlHandle h) override { focus_handle = h; }
    ControlHandle focused() override { return focus_handle; }
    void set_items(ControlHandle h, std::span<const std::string> items) override {
        at(h).items.assign(items.begin(), items.end());
        // A new list drops the old selection, since an index into the former items would mean
        // nothing.
        at(h).selected = -1;
    }
    void select_item(ControlHandle h, int index) override { at(h).selected = index; }
    // As in geometry, handle 0 is answered instead of throwing: nothing selected.
    int selected_item(ControlHandle h) override { return h ? at(h).selected : -1; }
    Size client_size() override { return client; }
    std::uint32_t dpi() override { return screen_dpi; }
    void use_theme(const Theme& t) override { theme = t; }
    // Whole-surface repaints are only counted; the overload below keeps each rectangle, so a test
    // can tell a partial repaint from a full one.
    void invalidate_surface() override { ++surface_invalidations; }
    void invalidate_surface(const Rect& r) override { invalidated_rects.push_back(r); }
    void set_menu(const MenuBar& m) override { menu = m; }
    void set_menu_checked(ControlId id, bool checked) override {
        // Without a menu, or with an id the menu lacks, the call changes nothing.
        if (menu && menu->find(id)) menu->find(id)->checked = checked;
    }
    void set_minimum_size(Size size) override { minimum_size = size; }
    void start_progress_timer() override { timer_running = true; }
    void stop_progress_timer() override { timer_running = false; }
    // A count and not a flag, so that closing the window twice shows.
    void destroy_window() override { ++destroyed; }

private:
    // Handle 1 is controls[0]. The vector's own at() throws for 0 and for a handle beyond the end,
    // so a wrong handle ends the test instead of touching stray memory.
    FakeControl& at(ControlHandle h) { return controls.at(h - 1); }
};

// Writes paths as "[/a,/b]" and none as "[]". Expected lines in the tests spell out this form, so
// changing it changes them all.
std::string joined(const std::vector<fs::path>& paths);

// Records every call as one line: its name and what it was given.
class FakeFlows final : public Flows {
public:
    // The class every text rates, unless a test says otherwise.
    std::function<PasswordStrength(std::string_view)> rate = [](std::string_view t) {
        // The class is the text's length capped at 4: "" gives 0, "abc" gives 3 and "abcdefgh"
        // gives 4.
        return static_cast<PasswordStrength>(t.empty() ? 0 : std::min<std::size_t>(t.size(), 4));
    };
    // Every text that was rated, in order and with repeats; rating adds no line to calls.
    std::vector<std::string> rated;
    std::vector<Rect> sampling_fields;
    int profile_fills = 0;
    int send_edits = 0;
    // One log shared by the recording methods, so it also shows the order between different calls.
    // Tests compare whole lines, which makes their wording part of the contract. Rating, filling
    // the profile list, setting the sampling field and asking for the release key are not logged
    // here.
    std::vector<std::string> calls;
    std::vector<TaskRequest> requests;  // every started task's, in order
    bool release_key = false;
    // Runs inside on_command, after it is recorded.
    std::function<void(AppState&, ControlId)> command_hook;
    // Run after the call is recorded, in place of the flows' own handling:
    // a test that drives the real flows binds these to them.
    std::function<void(AppState&, const fs::path&, OpenPurpose)> open_hook;
    std::function<void(AppState&)> batch_hook;
    std::function<void(AppState&, const CoreError&, std::string_view)> error_hook;

    PasswordStrength password_strength(std::string_view text) override {
        rated.emplace_back(text);
        return rate(text);
    }
    void fill_profile_list(AppState&) override { ++profile_fills; }
    void on_send_password_edited(AppState&) override {
        ++send_edits;
        // Logged as well as counted: the line shows its place among other calls, the counter how
        // often it came.
        calls.push_back("on_send_password_edited");
    }
    void on_send_folder_edited(AppState&) override { calls.push_back("on_send_folder_edited"); }
    void set_sampling_field(AppState&, const Rect& field) override { sampling_fields.push_back(field); }
    void on_command(AppState& app, ControlId id) override {
        calls.push_back("on_command " + std::to_string(id));
        if (command_hook) command_hook(app, id);
    }
    void apply_selected_profile(AppState&) override { calls.push_back("apply_selected_profile"); }
    void open_pack_page(AppState&, std::vector<fs::path> paths, bool with_password) override {
        // The suffix appears only when a password is wanted, so the plain line stays
        // "open_pack_page [/a]".
        calls.push_back("open_pack_page " + joined(paths) + (with_password ? " password" : ""));
    }
    void open_send_page(AppState&, std::vector<fs::path> paths) override {
        calls.push_back("open_send_page " + joined(paths));
    }
    void add_send_inputs(AppState&, std::vector<fs::path> paths) override {
        calls.push_back("add_send_inputs " + joined(paths));
    }
    void open_archive(AppState& app, const fs::path& path, OpenPurpose purpose) override {
        // The purpose is written as its enum number, so reordering OpenPurpose would change the
        // lines tests expect.
        calls.push_back("open_archive " + path.string() + " " + std::to_string(static_cast<int>(purpose)));
        if (open_hook) open_hook(app, path, purpose);
    }
    void run_next_batch_item(AppState& app) override;
    void remember_password(AppState&, std::string_view label, std::span<const std::uint8_t> password) override {
        // The password goes into the line as text, so that a test can tell which one was handed
        // over.
        calls.push_back("remember_password " + std::string(label) + " " + std::string(password.begin(), password.end()));
    }
    void start_pack(AppState& app, const fs::path& output, PackOptions options) override;
    void start_repair(AppState&, const fs::path& path) override { calls.push_back("start_repair " + path.string()); }
    void start_link_analysis(AppState&, std::vector<fs::path> paths) override {
        calls.push_back("start_link_analysis " + joined(paths));
    }
    void start_task(AppState& app, TaskRequest request, std::string name, std::string title) override;
    fs::path default_pack_output(const std::vector<fs::path>& paths, std::string_view extension) override {
        calls.push_back("default_pack_output " + joined(paths) + " " + std::string(extension));
        // Folder and name are fixed whatever the inputs are: extension "varlo" gives
        // "/out/archiwum.varlo". The paths show only in the recorded line.
        return "/out/archiwum." + std::string(extension);
    }
    void preview_entry(AppState&) override { calls.push_back("preview_entry"); }
    void on_entropy_mouse_move(AppState&, int x, int y) override {
        calls.push_back("on_entropy_mouse_move " + std::to_string(x) + "," + std::to_string(y));
    }
    void on_progress_timer(AppState&) override { calls.push_back("on_progress_timer"); }
    void cancel_task(AppState&) override { calls.push_back("cancel_task"); }
    void discard_pending_secrets(AppState&) override { calls.push_back("discard_pending_secrets"); }
    void show_link_report(AppState&, LinksOutcome) override { calls.push_back("show_link_report"); }
    void show_pack_result(AppState&, PackedOutcome o) override {
        calls.push_back("show_pack_result " + o.report.output.string());
    }
    void show_archive_contents(AppState&, OpenedOutcome) override { calls.push_back("show_archive_contents"); }
    void show_extract_result(AppState&, ExtractReport r, bool verification) override {
        calls.push_back(std::string(verification ? "show_extract_result verification " : "show_extract_result ") +
                        std::to_string(r.files));
    }
    void show_hash_result(AppState&, HashedOutcome) override { calls.push_back("show_hash_result"); }
    void show_check_result(AppState&, CheckedOutcome) override { calls.push_back("show_check_result"); }
    void show_repair_result(AppState&, RepairedOutcome) override { calls.push_back("show_repair_result"); }
    void show_send_result(AppState&, SentOutcome) override { calls.push_back("show_send_result"); }
    void show_task_error(AppState& app, const CoreError& error, std::string_view task_name) override {
        // Recorded before the hook, so whatever the hook starts is logged after the error.
        calls.push_back("show_task_error " + error.message() + " " + std::string(task_name));
        if (error_hook) error_hook(app, error, task_name);
    }
    void show_send_sizes(AppState&) override { calls.push_back("show_send_sizes"); }
    void on_update_result(AppState&) override { calls.push_back("on_update_result"); }
    bool has_release_key() override { return release_key; }
    void start_update_check(AppState&, bool interactive) override {
        calls.push_back(interactive ? "start_update_check interactive" : "start_update_check silent");
    }
    int run_links_worker(const fs::path& file) override {
        calls.push_back("run_links_worker " + file.string());
        // A value of its own, so that a test sees the worker's result became the exit code; the
        // switch without a file ends with 2.
        return 7;
    }
    void next_vault_password(AppState&) override { calls.push_back("next_vault_password"); }
    void create_key_file(AppState&) override { calls.push_back("create_key_file"); }
};

// Answers the questions in the order given (No once they run out) and
// records every dialog and box as one line.
class FakeDialogs final : public Dialogs {
public:
    // Taken from the front, one for each question.
    std::deque<bool> answers;
    std::deque<std::vector<fs::path>> chosen;  // results of the file dialogs
    // File dialogs are not listed here; they go to requests with all their fields.
    std::vector<std::string> shown;
    std::vector<FileDialogRequest> requests;
    // Runs while a question is open, as the box's own message loop would.
    std::function<void()> while_asking;

    std::vector<fs::path> file_dialog(const FileDialogRequest& r) override {
        requests.push_back(r);
        // With no scripted result left, the dialog gives an empty list, as when nothing was
        // chosen.
        if (chosen.empty()) return {};
        std::vector<fs::path> out = std::move(chosen.front());
        chosen.pop_front();
        return out;
    }
    void message_box(BoxIcon icon, std::string_view title, std::string_view text, bool owned) override {
        shown.push_back("box " + std::to_string(static_cast<int>(icon)) + " " + std::string(title) + ": " +
                        std::string(text) + (owned ? "" : " (no owner)"));
    }
    bool about_pick = false;  // what the About box answers
    bool about_box(std::string_view title, std::string_view text, std::string_view button) override {
        shown.push_back("about " + std::string(title) + ": " + std::string(text) + " [" + std::string(button) + "]");
        return about_pick;
    }
    bool ask_yes_no(std::string_view title, std::string_view text,
                    DefaultAnswer preferred) override {
        // The mark at the end shows that No is the default answer, so a test can check that too.
        shown.push_back("ask " + std::string(title) + ": " + std::string(text) +
                        (preferred == DefaultAnswer::no ? " [Nie]" : ""));
        // Runs after the question is recorded and before an answer is taken, so the hook can still
        // add the answer to this very question.
        if (while_asking) while_asking();
        if (answers.empty()) return false;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    // The desktop has nothing that shows or opens: the flows are told so at once.
    bool no_handler = false;
    void show_in_file_manager(const fs::path& path, bool select_item,
                              std::function<void()> failed) override {
        shown.push_back((select_item ? "select " : "folder ") + path.string());
        // Called before this method returns, so the caller must be ready for failed to run inside
        // its own call. Otherwise failed is dropped without being called.
        if (no_handler) failed();
    }
    void open_with_default(const fs::path& path, std::function<void()> failed) override {
        shown.push_back("open " + path.string());
        if (no_handler) failed();
    }
    // Answers of the masked questions in order; none: the box was closed.
    std::deque<std::optional<std::string>> secrets;
    Result<SecretBuffer> ask_secret(std::string_view title, std::string_view prompt) override {
        shown.push_back("secret " + std::string(title) + ": " + std::string(prompt));
        // An empty queue and an empty entry both cancel, but the entry is used up: with nullopt
        // then "abc", the first question is cancelled and the second gets "abc".
        if (secrets.empty() || !secrets.front()) {
            if (!secrets.empty()) secrets.pop_front();
            return CoreError::cancelled();
        }
        // The view points into the front entry, so the buffer is made before that entry is popped.
        SecretBuffer typed = SecretBuffer::from_slice(std::string_view(*secrets.front()));
        secrets.pop_front();
        return typed;
    }
};

// The clipboard as a record, and a clock the test moves by hand.
class FakeClipboard final : public Clipboard {
public:
    std::string text;
    bool secret_hint = false;
    // Set only while the last thing placed was a secret; plain text and clear() both empty it.
    std::optional<ClipboardToken> held_token;
    bool refuse = false;  // nothing can be placed
    int clears = 0;

    bool set_text(std::string_view utf8) override {
        // A refusal leaves the earlier text, hint and token in place.
        if (refuse) return false;
        text = std::string(utf8);
        secret_hint = false;
        held_token.reset();
        return true;
    }
    bool set_secret(std::span<const std::uint8_t> utf8, const ClipboardToken& token) override {
        if (refuse) return false;
        text.assign(utf8.begin(), utf8.end());
        secret_hint = true;
        held_token = token;
        return true;
    }
    std::optional<ClipboardToken> token() override { return held_token; }
    void clear() override {
        // Counted even when the clipboard is already empty, so a needless clear shows.
        ++clears;
        text.clear();
        secret_hint = false;
        held_token.reset();
    }
    void after(std::chrono::milliseconds delay, std::function<void()> f) override {
        // Nothing runs here, not even for a zero delay: the callback waits for advance().
        timers.push_back({now + delay, std::move(f)});
    }
    // Moves the clock, firing every timer that comes due, in time order.
    void advance(std::chrono::milliseconds by);

    // Starts at zero and moves only in advance(), independent of real time.
    std::chrono::milliseconds now{0};
    struct Timer {
        // A point on the fake clock, not a delay: after(50) called at 30 is stored as 80.
        std::chrono::milliseconds due;
        std::function<void()> f;
    };
    // Kept in the order added, not sorted by time; advance() searches for the earliest.
    std::vector<Timer> timers;
};

// Keeps messages without delivering them; a test that wants one handled has to take it from posted
// itself.
class FakePoster final : public WindowPoster {
public:
    std::vector<WindowMessage> posted;
    void post(WindowMessage m) override { posted.push_back(m); }
};

class FakeTaskbar final : public Taskbar {
public:
    // The log belongs to the caller and must outlive this object. Its entries remain readable
    // after the taskbar is gone.
    explicit FakeTaskbar(std::vector<TaskbarState>* log) : log_(log) {}
    void set_state(TaskbarState s) override { log_->push_back(s); }
    // Progress values are dropped, so the log holds state changes alone.
    void set_value(std::uint64_t, std::uint64_t) override {}

private:
    std::vector<TaskbarState>* log_;
};

class FixedColourScheme final : public SystemColourScheme {
public:
    explicit FixedColourScheme(bool dark) : dark(dark) {}
    bool prefers_dark() override { return dark; }
    // Public and not const, so a test can switch the preference midway.
    bool dark;
};

// One record for all drawing calls, with fields shared between kinds: fill_colour also holds the
// colour of text and lines, and corner holds a polyline's width. RecordingCanvas fills it by
// position, so a field added or moved here must be matched in every push_back there.
struct DrawCall {
    enum Kind { fill, round, text, polyline, picture, icon } kind;
    Rect rect;
    int corner = 0;
    std::optional<Rgb> fill_colour;
    std::optional<Rgb> outline;
    PenStyle style = PenStyle::solid;
    std::string text_value;
    FontRole font = FontRole::body;
    unsigned format = 0;
};

class RecordingCanvas final : public Canvas {
public:
    // In drawing order, so a later entry is painted over an earlier one where they overlap.
    std::vector<DrawCall> calls;

    void fill_rect(const Rect& r, Rgb colour) override {
        calls.push_back({DrawCall::fill, r, 0, colour, std::nullopt, PenStyle::solid, {}, FontRole::body, 0});
    }
    void round_rect(const Rect& r, int corner, std::optional<Rgb> fill, std::optional<Rgb> outline,
                    PenStyle style) override {
        calls.push_back({DrawCall::round, r, corner, fill, outline, style, {}, FontRole::body, 0});
    }
    void text(const Rect& r, std::string_view utf8, FontRole font, Rgb colour, unsigned format) override {
        // The text is copied, since the view may not outlive the call.
        calls.push_back({DrawCall::text, r, 0, colour, std::nullopt, PenStyle::solid, std::string(utf8), font, format});
    }
    void polyline(std::span<const Point>, int width, Rgb colour) override {
        // The points are not kept and rect stays empty; only width and colour can be checked.
        calls.push_back({DrawCall::polyline, {}, width, colour, std::nullopt, PenStyle::solid, {}, FontRole::body, 0});
    }
    void picture(const Rect& dest, const Picture&) override {
        // Records where a picture went, not which one it was.
        calls.push_back({DrawCall::picture, dest, 0, std::nullopt, std::nullopt, PenStyle::solid, {}, FontRole::body, 0});
    }
    void program_icon(const Rect& dest) override {
        calls.push_back({DrawCall::icon, dest, 0, std::nullopt, std::nullopt, PenStyle::solid, {}, FontRole::body, 0});
    }
};

// Points the data folder at a fresh temporary folder for one test.
class ScopedDataDir {
public:
    ScopedDataDir() {
        const char* old = std::getenv("APPDATA");
        // Copied before setenv, which may invalidate the pointer from getenv. A variable that was
        // not set leaves saved_ empty, which differs from one set to an empty text.
        if (old) saved_ = old;
        ::setenv("APPDATA", (dir_ / "appdata").c_str(), 1);
    }
    // The body runs before the members are destroyed, so the variable stops naming the temporary
    // folder while that still exists. An unset variable is unset again, not left empty.
    ~ScopedDataDir() {
        if (saved_)
            ::setenv("APPDATA", saved_->c_str(), 1);
        else
            ::unsetenv("APPDATA");
    }
    // Only names the folder; it is not created here, so a test can check whether saving made it.
    fs::path folder() const { return dir_ / "appdata" / "Varlo"; }

private:
    test::TempDir dir_;
    std::optional<std::string> saved_;
};

// A window state on a FakeHost with every control made and the theme applied.
struct FakeWindow {
    // The fakes stand before app because it holds plain pointers to them: members are destroyed in
    // reverse order, so app goes first.
    FakeHost host;
    FakeFlows flows;
    FakeDialogs dialogs;
    FakeClipboard clipboard;
    // Shared with app, so a test can read posted here while the window state holds the same
    // object.
    std::shared_ptr<FakePoster> poster = std::make_shared<FakePoster>();
    AppState app{default_settings(), build_theme(false, 96), ThemeChoice::light};

    FakeWindow() {
        // The pointers must be set before create_controls, which makes the controls through the
        // host. They point at this object's own members, so a copied FakeWindow would still act on
        // the first one's fakes.
        app.host = &host;
        app.flows = &flows;
        app.dialogs = &dialogs;
        app.clipboard = &clipboard;
        app.poster = poster;
        create_controls(app);
        // Comes after create_controls, because fonts and colours can only be set on controls that
        // exist.
        apply_theme(app);
    }
    // Takes an id, not a handle, and the control must be live: control() gives null otherwise and
    // this dereferences it unchecked.
    FakeControl& at(ControlId id) { return *host.control(id); }
};

}  // namespace varlo::gui::testing

// The window program's state, its controls by id, its pages and their layout
// and painting, and the small text helpers of its summaries. No toolkit here:
// every effect goes through the ControlHost in AppState.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/enums.h"
#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/container/fido.h"
#include "core/formats/table.h"
#include "core/platform/thread.h"
#include "core/services/send.h"
#include "core/services/settings.h"
#include "core/services/vault.h"
#include "gui/controls.h"
#include "gui/host.h"
#include "gui/tasks.h"
#include "gui/text.h"
#include "gui/theme.h"
#include "gui/widgets.h"
#include "gui/window_formats.h"

namespace varlo::gui {

namespace fs = std::filesystem;

// Strength class of a password, 0 (empty) to 4 (very strong).
using PasswordStrength = std::uint8_t;

enum class Page : std::uint8_t {
    home = 0,
    entropy = 1,
    pack = 2,
    pack_options = 3,
    password = 4,
    progress = 5,
    contents = 6,
    preview = 7,
    result = 8,
    send = 9,
    send_summary = 10,
    vault = 11,
};

// One part of AppState that is taken on its own: read by any number of
// operations at once, or changed by one alone. Anything else is a programming
// fault, and the process ends: a handler that holds a part for writing while
// it calls something that re-enters the window would otherwise see it torn.
template <class T>
class Compartment {
public:
    class Read {
    public:
        explicit Read(const Compartment& c) : c_(&c) { c.take_read(); }
        Read(Read&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
        Read(const Read&) = delete;
        Read& operator=(const Read&) = delete;
        Read& operator=(Read&&) = delete;
        ~Read() {
            if (c_) --c_->readers_;
        }
        const T& operator*() const { return c_->value_; }
        const T* operator->() const { return &c_->value_; }

    private:
        const Compartment* c_;
    };

    class Write {
    public:
        explicit Write(Compartment& c) : c_(&c) { c.take_write(); }
        Write(Write&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
        Write(const Write&) = delete;
        Write& operator=(const Write&) = delete;
        Write& operator=(Write&&) = delete;
        ~Write() {
            if (c_) c_->writing_ = false;
        }
        T& operator*() const { return c_->value_; }
        T* operator->() const { return &c_->value_; }

    private:
        Compartment* c_;
    };

    template <class... Args>
    explicit Compartment(const char* name, Args&&... args)
        : name_(name), value_(std::forward<Args>(args)...) {}

    Read read() const { return Read(*this); }
    Write write() { return Write(*this); }
    bool held_for_writing() const { return writing_; }

private:
    [[noreturn]] void fault(const char* what) const {
        std::fprintf(stderr, "AppState: %s of compartment \"%s\" while it is in use\n", what, name_);
        std::abort();
    }
    void take_read() const {
        if (writing_) fault("read");
        ++readers_;
    }
    void take_write() {
        if (writing_ || readers_ > 0) fault("change");
        writing_ = true;
    }

    const char* name_;
    T value_;
    mutable int readers_ = 0;
    bool writing_ = false;
};

// The control registry: (id, handle) in creation order; the first pair with
// an id wins.
struct ControlRegistry {
    std::vector<std::pair<ControlId, ControlHandle>> pairs;
    ControlHandle find(ControlId id) const;
};

using ListRow = std::vector<std::string>;
using ListRows = std::map<ControlId, std::vector<ListRow>>;

// The pending request for mouse randomness, as far as the page draws it.
struct EntropySession {
    Rect field;  // the sampling field, in surface coordinates
    std::uint32_t samples = 0;
    std::chrono::steady_clock::time_point started;
    std::vector<Point> trail;  // at most 40 points, oldest first
    // The parked job (owning its password) and what starts it.
    TaskRequest request;
    std::string task_name;
    std::string title;
    // Every accepted sample so far.
    StreamDigest digest{StreamDigest::Algo::sha256};
};

// Why an archive is being opened: what follows a successful open.
enum class OpenPurpose : std::uint8_t { browse = 0, unpack_here = 1, unpack_folder = 2, verify = 3 };

enum class BatchKind : std::uint8_t { unpack_here = 0, unpack_folder = 1, verify = 2 };

// Archives handled one after another, each leaving one result line.
struct BatchRun {
    std::deque<fs::path> queue;  // not yet started, taken from the front
    std::vector<std::string> lines;
    // Files written under a new name because theirs was taken, "old → new"
    // as the single archive's page lists them; kept while the result box
    // could still show them.
    std::vector<std::string> renamed;
    std::size_t renamed_units = 0;
    std::optional<fs::path> folder;  // what the summary's folder button shows
    std::size_t total = 0;
    bool problems = false;
    BatchKind kind = BatchKind::unpack_here;

    BatchRun(BatchKind kind, std::vector<fs::path> paths)
        : queue(paths.begin(), paths.end()), total(paths.size()), kind(kind) {}
};

// A previewed entry: its name as listed and its bytes.
struct PreviewedEntry {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

// The fields the operation flows keep between window messages.
struct FlowState {
    std::vector<fs::path> inputs;
    Settings settings;              // every change is saved whole at once
    std::vector<Profile> profiles;  // the merged list of the profile box
    std::optional<fs::path> archive_path;
    std::optional<fs::path> pack_output;
    // pack_output is the output the page proposed from the inputs, not one
    // the user chose: a format change proposes again from the plain name.
    bool pack_output_proposed = false;
    std::optional<fs::path> pack_key_file;
    std::optional<fs::path> open_key_file;
    std::optional<fs::path> result_path;
    std::optional<SecretBuffer> remembered_password;
    std::optional<SecretBuffer> shipment_password;
    std::string task_name;
    // The running background task; one at a time.
    std::shared_ptr<TaskState> task;
    // The task's worker thread, joined when its outcome has been taken.
    platform::Thread worker;
    std::optional<BatchRun> batch;
    std::optional<OpenPurpose> open_purpose;  // none counts as browse
    // The archive of the last successful open, and its SHA-256 text (empty
    // when it could not be computed).
    std::shared_ptr<const OpenedArchive> opened_archive;
    std::string archive_sha256;
    // The user lifted the limits against bombs for the archive of
    // archive_path: it opens, extracts and is tested without them, until
    // another archive is opened.
    bool bomb_limits_lifted = false;
    // The rows the running open has walked so far, taken from its slot as
    // they come: the contents list shows them until the archive they belong
    // to is opened, which then holds them.
    std::vector<ListingRow> walked_rows;
    // The extraction or test that runs, kept until its outcome is shown: one
    // that the limits against bombs stopped can run again without them when
    // the user says so.
    std::optional<ReadingRequest> reading_run;
    // The folder ctl::contents_target was filled with: used while its text still shows it, so
    // a folder whose name is not UTF-8 is extracted into, not beside.
    std::optional<fs::path> extract_folder;
    bool close_requested = false;
    bool send_password_generated = false;
    // The result of the last prepared shipment, for its result page's buttons.
    std::optional<SendReport> last_send_report;
    // The password vault as the window holds it once opened; locked while the
    // file has a master password and the vault is not open yet.
    std::optional<Vault> vault;
    bool vault_locked = false;
    // The label "Z sejfu…" filled last: where the next click goes on from.
    std::optional<std::string> vault_label;
    // The entry the preview page shows, for opening and saving it.
    std::optional<PreviewedEntry> previewed;
    // The private folders of opened entries, removed when the run ends.
    std::vector<fs::path> preview_folders;
};

// The user's folders the flows suggest: the home folder, documents, downloads.
// What a page's message line tells, which decides its colour: a refusal or
// an error (the error colour), a success (the success colour), or an
// instruction, which is neither (the text colour).
enum class MessageTone : std::uint8_t { error, success, neutral };

enum class KnownFolder : std::uint8_t { home = 0, documents = 1, downloads = 2 };

struct AppState;

// How long a secret copied to the clipboard stays there.
inline constexpr std::chrono::seconds CLIPBOARD_CLEAR_S{60};

// The services of the operation flows that the shell calls: the pages and
// their commands, the background tasks and their results. The window calls
// them on its own thread, never while it holds a part of AppState for writing.
class Flows {
public:
    virtual ~Flows() = default;
    virtual PasswordStrength password_strength(std::string_view text) = 0;
    virtual void fill_profile_list(AppState& app) = 0;
    virtual void on_send_password_edited(AppState& app) = 0;
    // The summary's output folder (ctl::summary_target) was typed into.
    virtual void on_send_folder_edited(AppState& app) = 0;
    // The entropy page was laid out: its sampling field, for the pending
    // session if there is one.
    virtual void set_sampling_field(AppState& app, const Rect& field) = 0;

    // Commands: menu items, accelerators and button clicks.
    virtual void on_command(AppState& app, ControlId id) = 0;
    // The user chose a profile in the pack page's profile box.
    virtual void apply_selected_profile(AppState& app) = 0;

    // Pages and flows the start actions and drops lead to.
    virtual void open_pack_page(AppState& app, std::vector<fs::path> paths, bool with_password) = 0;
    virtual void open_send_page(AppState& app, std::vector<fs::path> paths) = 0;
    virtual void add_send_inputs(AppState& app, std::vector<fs::path> paths) = 0;
    virtual void open_archive(AppState& app, const fs::path& path, OpenPurpose purpose) = 0;
    virtual void run_next_batch_item(AppState& app) = 0;
    // Stores a password just used in the vault under the label.
    virtual void remember_password(AppState& app, std::string_view label,
                                   std::span<const std::uint8_t> password) = 0;
    virtual void start_pack(AppState& app, const fs::path& output, PackOptions options) = 0;
    virtual void start_repair(AppState& app, const fs::path& path) = 0;
    virtual void start_link_analysis(AppState& app, std::vector<fs::path> paths) = 0;
    virtual void start_task(AppState& app, TaskRequest request, std::string name, std::string title) = 0;
    // A free output path next to the first path, with the extension, absolute.
    virtual fs::path default_pack_output(const std::vector<fs::path>& paths, std::string_view extension) = 0;
    virtual void preview_entry(AppState& app) = 0;
    virtual void on_entropy_mouse_move(AppState& app, int x, int y) = 0;

    // The running task.
    virtual void on_progress_timer(AppState& app) = 0;
    virtual void cancel_task(AppState& app) = 0;
    // Forgets the secrets the window holds before it closes.
    virtual void discard_pending_secrets(AppState& app) = 0;

    // Results of a finished task, one handler per outcome.
    virtual void show_link_report(AppState& app, LinksOutcome outcome) = 0;
    virtual void show_pack_result(AppState& app, PackedOutcome outcome) = 0;
    virtual void show_archive_contents(AppState& app, OpenedOutcome outcome) = 0;
    virtual void show_extract_result(AppState& app, ExtractReport report, bool verification) = 0;
    virtual void show_hash_result(AppState& app, HashedOutcome outcome) = 0;
    virtual void show_check_result(AppState& app, CheckedOutcome outcome) = 0;
    virtual void show_repair_result(AppState& app, RepairedOutcome outcome) = 0;
    virtual void show_send_result(AppState& app, SentOutcome outcome) = 0;
    virtual void show_preview(AppState&, PreviewedOutcome) {}
    virtual void show_task_error(AppState& app, const CoreError& error, std::string_view task_name) = 0;

    // What other threads left in their slots.
    virtual void show_send_sizes(AppState& app) = 0;
    virtual void on_update_result(AppState& app) = 0;

    // Updates: whether this build carries a usable release key, and the check.
    virtual bool has_release_key() = 0;
    virtual void start_update_check(AppState& app, bool interactive) = 0;

    // The link-analysis worker's body, run instead of the window; gives the
    // process's exit code.
    virtual int run_links_worker(const fs::path& file) = 0;

    // The vault's services of the pack page: the next stored password into
    // the pack password fields and making a new key file that becomes the
    // pack's (storing the pack password is remember_password above; what it
    // reports does not stop the pack).
    virtual void next_vault_password(AppState&) {}
    virtual void create_key_file(AppState&) {}
};

// Everything the window program keeps between messages. Created once at
// start, used by the UI thread alone.
struct AppState {
    // With the settings read at start (the profile list merged from them),
    // the first theme and the theme choice.
    AppState(Settings settings, Theme first_theme, ThemeChoice choice);

    Compartment<FlowState> flow{"flow state"};
    Compartment<ControlRegistry> controls{"controls"};
    Compartment<std::optional<EntropySession>> entropy{"entropy"};
    Compartment<Theme> theme;
    Compartment<std::optional<PreviewImage>> preview_image{"preview_image"};
    Compartment<ListRows> list_rows{"list_rows"};
    // Taskbar progress of the window; none when the desktop offers none.
    Compartment<std::unique_ptr<Taskbar>> taskbar{"taskbar"};

    // Single values, read and written at any time on the UI thread.
    ControlHost* host = nullptr;  // the main window; none while it is being made
    Flows* flows = nullptr;
    SystemColourScheme* colour_scheme = nullptr;  // none: the system counts as light
    std::shared_ptr<WindowPoster> poster;         // shared with the threads that post
    Dialogs* dialogs = nullptr;
    Clipboard* clipboard = nullptr;
    MenuBar menu;  // as shown, marks included
    // The token of the latest secret copied to the clipboard.
    std::optional<ClipboardToken> last_secret_token;
    std::chrono::milliseconds clipboard_clear_after{CLIPBOARD_CLEAR_S};
    Rect pack_strength_rect;
    Rect send_strength_rect;
    Rect progress_rect;
    Rect result_badge_rect;
    Rect preview_rect;
    Rect home_card_rect;
    std::uint64_t volume_size = 0;
    double progress = 0.0;
    Page page = Page::home;
    bool mouse_entropy = false;
    Level level = Level::normal;
    Suite suite = Suite::cascade;
    ArchiveFormat format = ArchiveFormat::varlo;
    bool hide_names = true;
    bool sfx = false;
    bool delete_sources = false;
    bool wipe = false;
    bool fido = false;
    bool save_to_vault = false;
    bool remember_password = false;
    bool encrypt = false;
    bool show_password = false;
    PasswordStrength pack_strength = 0;
    Channel channel = Channel::mail;
    bool send_without_password = false;
    bool confirmation_open = false;
    PasswordStrength send_strength = 0;
    bool result_ok = true;
    // What the vault page's and the pack page's message lines tell, which
    // decides their colours.
    MessageTone vault_message_tone = MessageTone::error;
    MessageTone pack_message_tone = MessageTone::error;
    bool result_is_shipment = false;
    bool preview_is_image = false;
    // Rows of the running open the contents list was told of: while there
    // are any, the progress page shows the list under its lines.
    std::size_t walked_rows_shown = 0;
    ThemeChoice theme_choice = ThemeChoice::system;
    // The protections the process took at start, as the processor box lists them.
    std::vector<std::string> protections;
    // The desktop's folders; none (or no function): the flows fall back to
    // the home folder, then ".".
    std::function<std::optional<fs::path>(KnownFolder)> known_folder;
    // The owner of the background threads (folder sizing, update check and
    // download, the desktop's opener): it joins them when it goes. The window
    // program keeps it beyond the window, so closing waits for none of them.
    std::shared_ptr<platform::ThreadGroup> background = std::make_shared<platform::ThreadGroup>();
    // Starts a background thread; false when it cannot start. None: a thread
    // of `background`.
    std::function<bool(std::function<void()>)> start_background;
    // The program's own file as found at start: after a portable update
    // replaced it, the running file's name is the ".old" one.
    std::optional<fs::path> program_path;
    // The security key of the tasks that may need one, made with the
    // window's PIN question; none: the libfido2 backend (the first key
    // attached), as varlo-cli uses it.
    std::function<std::shared_ptr<FidoBackend>(FidoPinPrompt)> fido_backend;
    // The toolkit's picture decoder for the preview; none: pictures are not decoded.
    ImageDecoder decode_image;
};

// The desktop's folder of that kind, else the home folder ($HOME), else ".".
fs::path known_folder(const AppState& app, KnownFolder which);
// Starts `body` through app.start_background or on a thread of app.background.
bool start_background(AppState& app, std::function<void()> body);
// The indices of the selected rows of a list view, lowest first.
std::vector<std::size_t> selected_rows(AppState& app, ControlId id);

// ---- The control set ----

struct ControlSpec {
    ControlId id;
    ControlKind kind;
    std::string_view caption;
    bool translated;  // false: shown as is in every language
};

// Every child control, in creation order (also the Tab order).
std::vector<ControlSpec> control_table();
std::optional<ControlSpec> control_spec(ControlId id);

// Text limit of the result text box, in UTF-16 units.
inline constexpr std::size_t RESULT_TEXT_LIMIT = 8388608;

// Password fields, eye buttons, list views and read-only text boxes.
inline constexpr ControlId PASSWORD_FIELDS[] = {ctl::pack_password,  ctl::pack_repeat,
                                                ctl::password_field, ctl::send_password,
                                                ctl::send_repeat,    ctl::vault_password};
inline constexpr ControlId EYE_BUTTONS[] = {ctl::pack_password_eye, ctl::password_eye,
                                            ctl::send_password_eye, ctl::vault_password_eye};
inline constexpr ControlId LIST_VIEWS[] = {ctl::contents_list, ctl::send_list, ctl::vault_list};
inline constexpr ControlId TEXT_BOXES[] = {ctl::result_text, ctl::summary_text, ctl::preview_text};
// Single-line fields that the page paints a frame around, in painting order.
inline constexpr ControlId INPUT_FRAME_IDS[] = {
    ctl::pack_save_as,    ctl::pack_password,        ctl::pack_repeat,   ctl::password_field,
    ctl::contents_target, ctl::options_profile_name, ctl::send_name,     ctl::send_password,
    ctl::send_repeat,     ctl::send_signature,       ctl::send_sender,   ctl::send_recipient,
    ctl::summary_target,  ctl::vault_name,           ctl::vault_password};

OwnerDrawKind owner_draw_kind(ControlId id);
FontRole font_for(ControlId id);
std::vector<ControlId> page_controls(const AppState& app, Page page);
bool option_checked(const AppState& app, ControlId id);

struct Colours {
    Rgb text;
    Rgb background;
};
// Text and background of a control that paints itself from the theme (labels,
// fields, lists, text boxes); buttons paint themselves.
Colours control_colours(const AppState& app, ControlId id, ControlKind kind, const Palette& p);
// Text colour of a strength word: class 0 or 1 error, 2 warning, 3 and 4 success.
Rgb strength_colour(PasswordStrength s, const Palette& p);
// The word of a strength class (Polish source text; "" for class 0).
std::string_view strength_word(PasswordStrength s);
// Bar fraction of a strength class.
double strength_fraction(PasswordStrength s);

// ---- Control operations (UI thread) ----

ControlHandle create_control(AppState& app, ControlId id, ControlKind kind, std::string_view caption);
void create_list_view(AppState& app, ControlId id, std::span<const ListColumn> columns,
                      bool single_select);
// Every child control once, in creation order, with its caption in the
// current language; then the fonts and the colours.
void create_controls(AppState& app);
ControlHandle find_control(const AppState& app, ControlId id);

std::string get_text(AppState& app, ControlId id);
void set_text(AppState& app, ControlId id, std::string_view text);
void set_text_wiping(AppState& app, ControlId id, std::span<const std::uint8_t> bytes);
SecretBuffer read_secret_field(AppState& app, ControlId id);
void invalidate_all(AppState& app);
void invalidate_control(AppState& app, ControlId id);
void apply_fonts(AppState& app);
// Text and background colours of every registered control from the theme.
void apply_colours(AppState& app);
// The same for one control, after what its colours depend on changed.
void apply_control_colours(AppState& app, ControlId id);
// A page's message line, ctl::pack_message or ctl::vault_message, in its tone's colour.
void set_message_line(AppState& app, ControlId id, std::string_view text, MessageTone tone);
void set_list_rows(AppState& app, ControlId id, std::vector<ListRow> rows);
void focus_pack_password(AppState& app);
void show_page(AppState& app, Page page);

// ---- Layout ----

struct Placement {
    ControlId id;
    int x;
    int y;
    int width;   // 0 or more
    int height;  // 0 or more
    friend bool operator==(const Placement&, const Placement&) = default;
};

struct ColumnWidth {
    ControlId id;
    int column;
    int width;  // as computed, negative when the column has no room
    friend bool operator==(const ColumnWidth&, const ColumnWidth&) = default;
};

struct LayoutInput {
    Page page = Page::home;
    bool encrypt = false;
    ArchiveFormat format = ArchiveFormat::varlo;
    bool delete_sources = false;
    bool send_without_password = false;
    bool confirmation_open = false;
    bool result_is_shipment = false;
    bool progress_rows = false;  // the progress page shows the contents list
    int width = 0;  // client area
    int height = 0;
    std::uint32_t dpi = 96;
};

struct PageLayout {
    std::vector<Placement> placements;  // in placing order
    std::vector<ColumnWidth> columns;
    std::optional<Rect> pack_strength;
    std::optional<Rect> send_strength;
    std::optional<Rect> progress;
    std::optional<Rect> result_badge;
    std::optional<Rect> preview;
    std::optional<Rect> home_card;
    std::optional<Rect> sampling_field;

    const Placement* find(ControlId id) const;
};

// A control in a field row: [10] in from x, centred in the row, [20] high.
Placement place_in_row(ControlId id, int x, int y, int width, int row_height, std::uint32_t dpi);
// Controls side by side with equal widths and gap between them; no ids, no placements.
std::vector<Placement> layout_row(std::span<const ControlId> ids, int x, int y, int width,
                                  int height, int gap);
PageLayout compute_layout(const LayoutInput& in);

// The page's controls moved, list columns sized and paint rectangles stored
// for the current page, client size and DPI.
void layout_page(AppState& app);
void place_in_row(AppState& app, ControlId id, int x, int y, int width, int row_height);
void layout_row(AppState& app, std::span<const ControlId> ids, int x, int y, int width, int height,
                int gap);

// ---- Theme application and passwords ----

// The user's choice of theme: stores it, writes it into the settings file,
// marks it in the menu and applies it.
void set_theme_choice(AppState& app, ThemeChoice choice);
// The same without writing the file: the choice the program starts with. A
// settings file that could not be read must survive a mere start.
void start_theme_choice(AppState& app, ThemeChoice choice);
void apply_theme(AppState& app);
void theme_list_views(AppState& app);
void set_password_visible(AppState& app, bool show);

// ---- Strength labels ----

void update_pack_strength(AppState& app);
void update_send_strength(AppState& app);

// ---- Painting ----

// The page's own drawing: background, input frames, brand line and the page's
// elements. `now` times the entropy page.
void paint_page(AppState& app, Canvas& canvas, std::chrono::steady_clock::time_point now);
// One owner-drawn button, in the look its id calls for.
void paint_button(AppState& app, ControlId id, Canvas& canvas, const DrawItem& item,
                  std::string_view caption);
// Percentage of the entropy page: min(samples / 200, seconds / 3, 1) × 100, whole.
int entropy_percent(std::uint32_t samples, double seconds);

// The window procedure's share that the host calls: painting, owner-drawn
// buttons, list cells, size and DPI changes.
class ShellEvents final : public HostEvents {
public:
    explicit ShellEvents(AppState& app) : app_(app) {}
    void paint_surface(Canvas& canvas) override;
    void draw_item(ControlId id, Canvas& canvas, const DrawItem& item,
                   std::string_view caption) override;
    std::string list_cell(ControlId id, std::size_t row, std::size_t column) override;
    void resized() override;
    void dpi_changed() override;
    void notify(ControlId id, Notification code) override;
    void list_double_clicked(ControlId id) override;
    bool delete_pressed(ControlId id) override;
    void mouse_moved(int x, int y) override;
    void timer() override;

private:
    AppState& app_;
};

// ---- The window's messages ----

// What became of a message that found the flow state held further up the
// stack (a modal box of a handler is open): it must come again later.
enum class Delivery : std::uint8_t { handled, deferred };

// The flow state is held for writing, or a task runs.
bool window_busy(const AppState& app);

// A control's notification or a command (menu item, accelerator, button).
void route_command(AppState& app, ControlId id, Notification code);
// A double click on a list row.
void on_list_double_click(AppState& app, ControlId id);
// Delete in a list view: the shipment list removes its selected inputs.
bool on_delete_key(AppState& app, ControlId id);
void on_mouse_move(AppState& app, int x, int y);
void on_timer(AppState& app);
// The user's or the program's request to close the window.
Delivery on_close(AppState& app);
// The background task posted that its outcome waits.
Delivery on_task_done(AppState& app);
// A batch recorded an archive's line: its next archive starts now.
Delivery on_batch_next(AppState& app);
// The task's security key asks for its PIN: the box asks the user, and the
// answer goes back to the waiting task.
Delivery on_fido_pin(AppState& app);
// The running open walked more rows: the contents list shows them.
Delivery on_rows_arrived(AppState& app);
// Paths dropped on the window.
void on_drop(AppState& app, std::vector<fs::path> paths);
// The desktop's colour preference changed.
void on_colour_scheme_changed(AppState& app);
// The smallest window: 640 × 700 scaled by the theme's DPI.
Size minimum_window_size(const AppState& app);
// Path equality by components: separators and a trailing one do not count.
bool same_path(const fs::path& a, const fs::path& b);

// A cell of the contents list, formatted from the opened archive (while an
// open walks it: from the rows walked so far) when the view asks: a listing
// of millions of entries is never copied into rows. Empty when there is no
// such row or no archive.
std::string contents_cell(AppState& app, std::size_t row, std::size_t column);
// Takes the rows the running open left in its slot into walked_rows and
// grows the contents list by them; the first ones show it on the progress
// page.
void show_walked_rows(AppState& app);
// At the end of the task: its last rows are taken; a walked archive that
// opened gets all of them back (its contents list keeps showing them), and
// any other end drops them.
void finish_walked_rows(AppState& app, TaskState& task, TaskOutcome* outcome);

// ---- Menu ----

// The menu bar with every caption in the current language, the current
// language marked.
MenuBar build_menu();
// Shows a menu bar in the window and keeps it as shown.
void set_menu_bar(AppState& app, MenuBar menu);
// Marks `id` within first..last and clears the others of the range.
void check_menu_radio_item(AppState& app, ControlId first, ControlId last, ControlId id);
void check_menu_item(AppState& app, ControlId id, bool checked);

// The four keyboard shortcuts of the window and the commands they send.
struct Accelerator {
    char key;  // with Ctrl
    ControlId command;
};
inline constexpr Accelerator ACCELERATORS[] = {{'N', ctl::menu_new_archive},
                                               {'O', ctl::menu_open_archive},
                                               {'P', ctl::menu_send},
                                               {'H', ctl::menu_show_password}};

// ---- Dialogs and message boxes ----

// The archive filter of the open dialogs: "Archiwa" and "Wszystkie pliki".
std::vector<FileFilter> archive_filters();
// The filter of the repair dialog: what repair takes (every extension of the
// formats that have a salvage, a series' first part, a program with an
// archive after it) and "Wszystkie pliki".
std::vector<FileFilter> repair_filters();
// What each dialog asks of the toolkit; titles are translated here.
FileDialogRequest pick_folder_request(std::string_view title, const std::optional<fs::path>& start);
FileDialogRequest save_file_request(const fs::path& suggested, std::string_view title);
FileDialogRequest open_file_request(std::string_view title);
FileDialogRequest open_items_request(std::string_view title, bool archive_filter, bool folders);

// Where a dialog opens when its caller names no folder (or one that is
// gone): the folder holding the pack page's output while it is shown, else
// the open archive's, else the first input's; else the user's home folder.
fs::path dialog_start_folder(const AppState& app);
std::optional<fs::path> pick_folder(AppState& app, std::string_view title, const std::optional<fs::path>& start);
std::optional<fs::path> save_file_dialog(AppState& app, const fs::path& suggested, std::string_view title);
std::optional<fs::path> open_file_dialog(AppState& app, std::string_view title);
// Empty when the user cancels.
std::vector<fs::path> open_items_dialog(AppState& app, std::string_view title, bool archive_filter,
                                        bool folders);
// Files offered through `filters`; empty when the user cancels.
std::vector<fs::path> open_files_dialog(AppState& app, std::string_view title,
                                        std::vector<FileFilter> filters);
// The title is translated, the text shown as given.
void info_box(AppState& app, std::string_view title, std::string_view text);
// Titled "Varlo"; owned by the main window unless `owned` is false.
void error_box(AppState& app, std::string_view text, bool owned = true);
bool ask_yes_no(AppState& app, std::string_view title, std::string_view text,
                DefaultAnswer preferred = DefaultAnswer::yes);
// A folder opens itself; anything else (a file, a link, a path that is gone)
// opens its folder with the item selected.
void show_in_explorer(AppState& app, const fs::path& path);
void shell_open(AppState& app, const fs::path& path);

// ---- Clipboard ----

// Ordinary text (a checksum, a report).
void copy_to_clipboard(AppState& app, std::string_view text);
// A secret: marked so that clipboard histories and password managers keep
// no copy, and emptied after `clipboard_clear_after` unless something else
// was copied since. Bytes that are not UTF-8 become U+FFFD.
void copy_secret_to_clipboard(AppState& app, std::span<const std::uint8_t> secret);
// Empties the clipboard when it still holds the latest secret copy.
void clipboard_auto_clear(AppState& app);
// At exit: a secret must not outlive the program on the clipboard.
void clear_clipboard_at_exit(AppState& app);

// ---- Text helpers ----

bool is_archive_path(const fs::path& path);
// The part size the options page offers for e-mail (19 MiB; a shipment's
// parts are SHIPMENT_MAIL_PART_SIZE).
inline constexpr std::uint64_t PACK_PAGE_MAIL_PART_SIZE = 0x1300000;
// The pack options page's format buttons: one for each offered format
// (gui/window_formats.h), in their places, numbered from
// ctl::first_format_choice. Their row has room for FORMAT_CHOICE_ROOM; the id
// after the last is the names' box.
inline constexpr std::size_t FORMAT_CHOICE_ROOM = 6;
static_assert(ctl::first_format_choice + FORMAT_CHOICE_ROOM == ctl::options_hide_names);
// The ids of the format buttons, in their places.
std::vector<ControlId> format_choices();
// The format a format button stands for; none for any other control.
std::optional<ArchiveFormat> offered_format(ControlId id);
bool is_format_choice(ControlId id);
// Whether the window offers to hide a format's names (ctl::options_hide_names).
bool names_by_choice(const FormatAbilities& can);
bool is_volume_part_path(const fs::path& path);

// `plural` ("n word" in the Polish form for the count) is core/base/util.h's.
// "12,3 s" below a minute, else "2 min 5 s".
std::string format_duration(double seconds);

}  // namespace varlo::gui

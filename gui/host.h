// The one interface through which the window program touches its controls
// and its page surface. The Qt host implements it for the real window; tests
// use a fake. Everything above it speaks control ids, AppState and this.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret.h"
#include "core/services/i18n.h"
#include "gui/theme.h"
#include "gui/widgets.h"

namespace varlo::gui {

using ControlId = std::uint16_t;
// Opaque handle of one control; 0 means no control (its creation failed).
using ControlHandle = std::uintptr_t;

// The nine kinds of child control, each one class with one look.
enum class ControlKind : std::uint8_t {
    button,     // owner-drawn push button
    label,      // static text, wraps words
    line,       // static text on one line, cut with an ellipsis at its end
    path,       // static text on one line, cut in the middle
    edit,       // one-line text field
    password,   // one-line text field that masks its text
    text_box,   // read-only multi-line text with a vertical scroll bar
    combo_box,  // drop-down list
    list_view,  // virtual report list: its cells are asked of HostEvents
};

struct ListColumn {
    std::string title;
    bool right_aligned = false;
};

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// ---- The menu bar, as plain data ----

enum class MenuMark : std::uint8_t {
    none,   // a plain command
    check,  // a check mark while it is on
    radio,  // one of a group of which the program marks one
};

struct MenuItem {
    ControlId id = 0;  // 0: a separator
    // "&" marks the mnemonic letter ("&&" is an ampersand); the text after a
    // tab is the shortcut shown at the right edge.
    std::string caption;
    MenuMark mark = MenuMark::none;
    bool checked = false;
};

struct Menu {
    std::string caption;
    std::vector<MenuItem> items;
};

struct MenuBar {
    std::vector<Menu> menus;

    MenuItem* find(ControlId id);
    const MenuItem* find(ControlId id) const;
};

// What a control reports to the window, named after the notifications of
// the controls it stands for.
enum class Notification : std::uint8_t {
    clicked = 0,  // a button, a menu item or an accelerator
    set_focus,    // a text field took the keyboard focus
    kill_focus,   // a text field lost it
    changed,      // a text field's text changed, by the user or the program
    chosen,       // the user chose an item of a drop-down list
};

class ControlHost {
public:
    virtual ~ControlHost() = default;

    // A hidden child of the page surface at 0,0, 10 × 10, with its caption;
    // 0 when it cannot be made. A list view takes its columns, each 100 wide.
    virtual ControlHandle create(ControlId id, ControlKind kind, std::string_view caption,
                                 std::span<const ListColumn> columns = {},
                                 bool single_select = false) = 0;
    virtual void show(ControlHandle h, bool visible) = 0;
    // A disabled control takes no clicks and no focus.
    virtual void enable(ControlHandle h, bool enabled) = 0;
    // Removes the control for good; its handle names nothing afterwards.
    virtual void destroy(ControlHandle h) = 0;
    // Sizes are 0 or more; the host repaints what moved.
    virtual void move(ControlHandle h, int x, int y, int width, int height) = 0;
    // The control's rectangle in surface coordinates (empty for no control).
    virtual Rect geometry(ControlHandle h) = 0;
    virtual std::string text(ControlHandle h) = 0;
    virtual void set_text(ControlHandle h, std::string_view utf8) = 0;
    // Sets the text from bytes that should be UTF-8 (U+FFFD for bad ones) and
    // zeroes every copy the host made on the way.
    virtual void set_text_wiping(ControlHandle h, std::span<const std::uint8_t> bytes) = 0;
    // The text as UTF-8 in locked memory; no other copy is left behind.
    virtual SecretBuffer read_secret(ControlHandle h) = 0;
    // Password fields: masked (the black circle) or plain.
    virtual void set_echo(ControlHandle h, bool masked) = 0;
    // Upper bound of a text box's text, in UTF-16 code units.
    virtual void set_text_limit(ControlHandle h, std::size_t units) = 0;
    virtual void set_font(ControlHandle h, FontRole role) = 0;
    // Text and background colours of a label, field, list or text box.
    virtual void set_colours(ControlHandle h, Rgb text, Rgb background) = 0;
    // A list view's row count; its cells are asked again.
    virtual void set_item_count(ControlHandle h, std::size_t rows) = 0;
    // A list view grows to `rows` rows at its end: the rows it has keep
    // their cells, selection and scroll position. No more rows than it has
    // is no change.
    virtual void add_items(ControlHandle h, std::size_t rows) = 0;
    // A list view's selected rows, lowest index first.
    virtual std::vector<std::size_t> selected_rows(ControlHandle h) = 0;
    // Width as computed: the host clamps what it cannot show.
    virtual void set_column_width(ControlHandle h, int column, int width) = 0;
    virtual void invalidate(ControlHandle h) = 0;
    virtual void focus(ControlHandle h) = 0;
    // The control that has the keyboard focus, 0 for none of ours.
    virtual ControlHandle focused() = 0;
    // A drop-down list's items, replacing those it had; its selection, -1
    // for none. Selecting from the program is no choice of the user's.
    virtual void set_items(ControlHandle, std::span<const std::string>) {}
    virtual void select_item(ControlHandle, int) {}
    virtual int selected_item(ControlHandle) { return -1; }

    // The page surface: the client area that holds every control.
    virtual Size client_size() = 0;
    // The surface's logical DPI, at least 96.
    virtual std::uint32_t dpi() = 0;
    // Fonts and window colours from a freshly built theme.
    virtual void use_theme(const Theme& theme) = 0;
    virtual void invalidate_surface() = 0;
    virtual void invalidate_surface(const Rect& r) = 0;

    // The window around the surface.
    // Replaces the menu bar; its items report their ids as `clicked`.
    virtual void set_menu(const MenuBar& menu) = 0;
    virtual void set_menu_checked(ControlId id, bool checked) = 0;
    // The smallest size the user can give the window.
    virtual void set_minimum_size(Size size) = 0;
    // The progress timer: HostEvents::timer every 100 ms while it runs.
    virtual void start_progress_timer() = 0;
    virtual void stop_progress_timer() = 0;
    // Closes the window for good; the message loop then ends.
    virtual void destroy_window() = 0;
};

// What the host asks of the window program while it runs: the page's own
// drawing, the owner-drawn buttons, the cells of the virtual lists, and the
// changes of size and DPI.
class HostEvents {
public:
    virtual ~HostEvents() = default;
    virtual void paint_surface(Canvas& canvas) = 0;
    virtual void draw_item(ControlId id, Canvas& canvas, const DrawItem& item,
                           std::string_view caption) = 0;
    // Text of one cell; empty when the row or column does not exist.
    virtual std::string list_cell(ControlId id, std::size_t row, std::size_t column) = 0;
    virtual void resized() = 0;
    virtual void dpi_changed() = 0;
    // A control's notification.
    virtual void notify(ControlId id, Notification code) = 0;
    // A double click on a row of a list view.
    virtual void list_double_clicked(ControlId id) = 0;
    // Delete pressed in a list view: true when the window took the key.
    virtual bool delete_pressed(ControlId id) = 0;
    // The mouse moved over the surface, in surface coordinates.
    virtual void mouse_moved(int x, int y) = 0;
    virtual void timer() = 0;
};

// ---- Messages from other threads ----

// Wakes the window thread. The messages carry no data: what they announce
// waits in a mutex-guarded slot of its sender.
enum class WindowMessage : std::uint8_t {
    close = 0,          // asks to close the window, as the user's close does
    task_done = 1,      // the background task stored its outcome
    send_sizes = 2,     // the shipment sizing counted folders
    update_result = 3,  // an update check or download finished
    batch_next = 4,     // a batch recorded a line: its next archive may start
    fido_pin = 5,       // the task's security key asks for its PIN
    rows_arrived = 6,   // an open's rows wait for the contents list
};

class WindowPoster {
public:
    virtual ~WindowPoster() = default;
    // From any thread; once the window is gone the message is dropped.
    virtual void post(WindowMessage message) = 0;
};

// ---- Taskbar progress ----

enum class TaskbarState : std::uint8_t { none, indeterminate, normal, error };

class Taskbar {
public:
    virtual ~Taskbar() = default;
    virtual void set_state(TaskbarState state) = 0;
    // The fraction done of state normal.
    virtual void set_value(std::uint64_t done, std::uint64_t total) = 0;
};

// ---- Dialogs and message boxes ----

struct FileFilter {
    std::string name;
    std::vector<std::string> patterns;  // "*.zip"; "*" matches every name
};

enum class FileDialogKind : std::uint8_t {
    pick_folder,   // one existing folder
    save_file,     // a name to write; an existing file is confirmed first
    open_file,     // one existing file
    open_files,    // several existing files
    open_folders,  // several existing folders
};

struct FileDialogRequest {
    FileDialogKind kind = FileDialogKind::open_file;
    std::string title;
    std::vector<FileFilter> filters;  // none: every file is offered
    // Added, after a dot, to a name typed without an extension.
    std::string default_suffix;
    std::optional<std::filesystem::path> folder;  // none: the dialog's own choice
    std::filesystem::path file_name;              // proposed name (save)
};

enum class BoxIcon : std::uint8_t { information, error, warning };

// The answer of a question that Enter gives.
enum class DefaultAnswer : std::uint8_t { yes, no };

// The standard dialogs and boxes, each modal: it returns when closed.
// Titles and texts arrive translated; a box shows its text as plain text.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen paths in the dialog's order; none when cancelled.
    virtual std::vector<std::filesystem::path> file_dialog(const FileDialogRequest& request) = 0;
    // An OK box; owned by the main window unless `owned` is false.
    virtual void message_box(BoxIcon icon, std::string_view title, std::string_view text,
                             bool owned) = 0;
    // A warning box with Yes and No: true only for Yes.
    virtual bool ask_yes_no(std::string_view title, std::string_view text,
                            DefaultAnswer preferred) = 0;
    // The About box: plain text with Close and one more button; true when
    // that button closed it.
    virtual bool about_box(std::string_view title, std::string_view text, std::string_view button) = 0;
    // A file manager window on the folder itself, or on its parent with the
    // item selected. `no_handler` runs on the window thread, then or later,
    // when nothing on the desktop could show it.
    virtual void show_in_file_manager(const std::filesystem::path& path, bool select_item,
                                      std::function<void()> no_handler) = 0;
    // Opens the file with the desktop's program for it; `no_handler` as above,
    // when the desktop has no program that opened it.
    virtual void open_with_default(const std::filesystem::path& path,
                                   std::function<void()> no_handler) = 0;
    // A masked one-line question (a security key's PIN): the text typed, in
    // locked memory; cancelled when the box was closed without it.
    virtual Result<SecretBuffer> ask_secret(std::string_view, std::string_view) { return CoreError::cancelled(); }
    // The window's language changed while it runs: the toolkit's own texts
    // in the dialogs and boxes (their standard buttons, the file dialog's
    // labels) follow it.
    virtual void use_language(Language) {}
};

// ---- The clipboard ----

using ClipboardToken = std::array<std::uint8_t, 16>;

// The desktop's clipboard, used on the window thread only.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Plain text alone.
    virtual bool set_text(std::string_view utf8) = 0;
    // Text marked for password managers and clipboard histories as secret,
    // with the token that names this copy.
    virtual bool set_secret(std::span<const std::uint8_t> utf8, const ClipboardToken& token) = 0;
    // The token the clipboard's content carries; none for anything else.
    virtual std::optional<ClipboardToken> token() = 0;
    virtual void clear() = 0;
    // Calls `f` once on the window thread after `delay`.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> f) = 0;
};

// Whether the desktop prefers dark applications.
class SystemColourScheme {
public:
    virtual ~SystemColourScheme() = default;
    virtual bool prefers_dark() = 0;
};

}  // namespace varlo::gui

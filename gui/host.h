// The one interface through which the window program touches its controls
// and its page surface. The Qt host implements it for the real window; tests
// use a fake. Everything above it speaks control ids, AppState and this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/secret.h"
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
    // Width as computed: the host clamps what it cannot show.
    virtual void set_column_width(ControlHandle h, int column, int width) = 0;
    virtual void invalidate(ControlHandle h) = 0;
    virtual void focus(ControlHandle h) = 0;
    // The control that has the keyboard focus, 0 for none of ours.
    virtual ControlHandle focused() = 0;

    // The page surface: the client area that holds every control.
    virtual Size client_size() = 0;
    // The surface's logical DPI, at least 96.
    virtual std::uint32_t dpi() = 0;
    // Fonts and window colours from a freshly built theme.
    virtual void use_theme(const Theme& theme) = 0;
    virtual void invalidate_surface() = 0;
    virtual void invalidate_surface(const Rect& r) = 0;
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
};

// Whether the desktop prefers dark applications.
class SystemColourScheme {
public:
    virtual ~SystemColourScheme() = default;
    virtual bool prefers_dark() = 0;
};

}  // namespace varlo::gui

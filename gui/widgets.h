// Owner-drawn buttons, text and progress bars, painted onto a Canvas: the
// drawing surface the host lends for one paint. No toolkit here; the host's
// canvas turns each call into its own drawing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "gui/theme.h"

namespace varlo::gui {

// Left, top, right, bottom: the right and bottom edges lie outside.
struct Rect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    constexpr int width() const { return right - left; }
    constexpr int height() const { return bottom - top; }
    friend constexpr bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
    int x = 0;
    int y = 0;
    friend constexpr bool operator==(const Point&, const Point&) = default;
};

// Text placement flags, named after the drawing flags they stand for.
enum TextFormat : unsigned {
    TEXT_LEFT = 0x0,
    TEXT_CENTER = 0x1,
    TEXT_RIGHT = 0x2,
    TEXT_VCENTER = 0x4,  // only with TEXT_SINGLE_LINE
    TEXT_WORD_BREAK = 0x10,
    TEXT_SINGLE_LINE = 0x20,
    TEXT_END_ELLIPSIS = 0x8000,
};
inline constexpr unsigned TEXT_CENTRED =
    TEXT_CENTER | TEXT_VCENTER | TEXT_SINGLE_LINE | TEXT_END_ELLIPSIS;
inline constexpr unsigned TEXT_LEFT_LINE = TEXT_VCENTER | TEXT_SINGLE_LINE;

enum class PenStyle : std::uint8_t { solid, dash, dot };

// A 32-bit picture, rows top to bottom, each pixel 0xAARRGGBB.
struct Picture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint32_t> pixels;
};

class Canvas {
public:
    virtual ~Canvas() = default;
    virtual void fill_rect(const Rect& r, Rgb colour) = 0;
    // A rectangle with corners of `corner` pixels' diameter; no fill or no
    // outline when absent. The outline is one pixel inside the rectangle.
    virtual void round_rect(const Rect& r, int corner, std::optional<Rgb> fill,
                            std::optional<Rgb> outline, PenStyle style = PenStyle::solid) = 0;
    virtual void text(const Rect& r, std::string_view utf8, FontRole font, Rgb colour,
                      unsigned format) = 0;
    virtual void polyline(std::span<const Point> points, int width, Rgb colour) = 0;
    virtual void picture(const Rect& dest, const Picture& picture) = 0;
    // The program icon scaled into the rectangle; nothing when there is none.
    virtual void program_icon(const Rect& dest) = 0;
};

enum class OwnerDrawKind : std::uint8_t { accent = 0, normal = 1, toggle = 2, check = 3, icon = 4, link = 5 };

// What the button's state says at paint time.
struct DrawItem {
    Rect rect;
    bool pressed = false;
    bool disabled = false;
    bool focused = false;
};

void draw_text(Canvas& canvas, std::string_view text, const Rect& r, FontRole font, Rgb colour,
               unsigned format);
// A pill-shaped bar: the track, then the fill from the left for the fraction.
void draw_progress_bar(Canvas& canvas, const Rect& r, double fraction, Rgb fill, Rgb track);
void draw_owner_button(Canvas& canvas, const DrawItem& item, OwnerDrawKind kind, bool on,
                       std::string_view caption, const Theme& theme);

// Width of the bar's fill: round(clamp(fraction, 0, 1) × width), half away
// from zero; not a number gives 0.
int progress_fill_width(double fraction, int width);

}  // namespace varlo::gui

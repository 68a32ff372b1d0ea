/*
 * Paints buttons, check boxes, captions and progress bars through the Canvas it is given, keeping
 * no state between calls. A button paint first clears the item's rectangle, then the kind picks
 * shape and colours, and a focus ring may follow on top. Captions go to the canvas through one
 * text helper. Sizes written as pixel figures pass through the theme's DPI scaling, except the
 * small insets and the progress bar's minimum.
 */
#include "gui/widgets.h"

#include <algorithm>
#include <cmath>

namespace varlo::gui {

namespace {

// A negative d would grow the rectangle; one narrower or lower than 2 × d comes out inverted, as
// nothing is clamped here.
Rect inset(const Rect& r, int d) { return {r.left + d, r.top + d, r.right - d, r.bottom - d}; }

void draw_check_box(Canvas& canvas, const DrawItem& item, bool on, std::string_view caption,
                    const Theme& theme) {
    const Palette& c = theme.colours;
    const int side = scale(18, theme.dpi);
    const int left = item.rect.left + scale(2, theme.dpi);
    // Centres the box vertically: in an item 30 high with a side of 18, it starts 6 below the top.
    const int top = item.rect.top + (item.rect.height() - side) / 2;
    const Rect box{left, top, left + side, top + side};
    const int corner = scale(4, theme.dpi);
    if (on) {
        canvas.round_rect(box, corner, c.accent, c.accent);
        draw_text(canvas, GLYPH_CHECK, box, FontRole::icons, c.on_accent, TEXT_CENTRED);
    } else {
        canvas.round_rect(box, corner, c.input, c.secondary);
    }
    // The label keeps the item's full height, so its vertically centred line matches the box.
    const Rect label{box.right + scale(8, theme.dpi), item.rect.top, item.rect.right, item.rect.bottom};
    draw_text(canvas, caption, label, FontRole::body, item.disabled ? c.secondary : c.text,
              TEXT_LEFT_LINE);
}

}  // namespace

void draw_text(Canvas& canvas, std::string_view text, const Rect& r, FontRole font, Rgb colour,
               unsigned format) {
    canvas.text(r, text, font, colour, format);
}

int progress_fill_width(double fraction, int width) {
    // Tested first because clamp lets a NaN through, and lround has no defined result for it.
    if (std::isnan(fraction)) return 0;
    return static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * width));
}

void draw_progress_bar(Canvas& canvas, const Rect& r, double fraction, Rgb fill, Rgb track) {
    const int d = r.height() < 3 ? 2 : r.height();
    canvas.round_rect(r, d, track, track);
    int w = progress_fill_width(fraction, r.width());
    if (w <= 0) return;
    // A fill narrower than its corner diameter could not be round: at height 8 and width 200, a
    // fraction of 0.01 gives 2, widened to 8. Zero has already returned, so an empty bar shows
    // only its track.
    w = std::max(w, d);
    canvas.round_rect({r.left, r.top, r.left + w, r.bottom}, d, fill, fill);
}

void draw_owner_button(Canvas& canvas, const DrawItem& item, OwnerDrawKind kind, bool on,
                       std::string_view caption, const Theme& theme) {
    const Palette& c = theme.colours;
    const int r = scale(8, theme.dpi);
    // Shows in the corners the rounded shapes leave bare, and wipes the previous paint.
    canvas.fill_rect(item.rect, c.background);
    switch (kind) {
        case OwnerDrawKind::accent:
            if (item.disabled) {
                canvas.round_rect(item.rect, r, c.border, c.border);
                draw_text(canvas, caption, item.rect, FontRole::semibold, c.secondary,
                          TEXT_CENTRED);
                break;
            }
            canvas.round_rect(item.rect, r, c.accent, c.accent);
            draw_text(canvas, caption, item.rect, FontRole::semibold, c.on_accent, TEXT_CENTRED);
            if (item.pressed) {
                // This smaller filled shape covers the caption, so the caption is drawn again
                // after it.
                canvas.round_rect(inset(item.rect, 2), r, c.accent, c.on_accent);
                draw_text(canvas, caption, item.rect, FontRole::semibold, c.on_accent,
                          TEXT_CENTRED);
            }
            break;
        case OwnerDrawKind::toggle:
            if (on) {
                canvas.round_rect(item.rect, r, c.accent_light, c.accent);
                draw_text(canvas, caption, item.rect, FontRole::semibold, c.accent, TEXT_CENTRED);
                break;
            }
            // A toggle that is off looks like a normal button.
            [[fallthrough]];
        case OwnerDrawKind::normal:
            canvas.round_rect(item.rect, r, item.pressed ? c.alt : c.card, c.border);
            draw_text(canvas, caption, item.rect, FontRole::body,
                      item.disabled ? c.secondary : c.text, TEXT_CENTRED);
            break;
        case OwnerDrawKind::icon:
            canvas.round_rect(item.rect, r, item.pressed ? c.alt : c.card, c.border);
            draw_text(canvas, caption, item.rect, FontRole::icons, c.text, TEXT_CENTRED);
            break;
        case OwnerDrawKind::link:
            // A link is reached with Tab like any button: it shows where the
            // keyboard stands with the same ring.
            draw_text(canvas, caption, item.rect, FontRole::body, item.pressed ? c.text : c.accent,
                      TEXT_LEFT_LINE);
            break;
        case OwnerDrawKind::check:
            draw_check_box(canvas, item, on, caption, theme);
            return;
    }
    // Drawn last and without a fill, so the caption stays visible inside the ring.
    if (item.focused) canvas.round_rect(inset(item.rect, 1), r, std::nullopt, c.text, PenStyle::dot);
}

}  // namespace varlo::gui

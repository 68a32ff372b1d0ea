// The Canvas on a QPainter: rectangles without antialiasing (their edges are
// exact pixels, as the page's geometry expects), text in the theme's fonts,
// and the icon glyphs drawn as paths.
#pragma once

#include <array>

#include <QFont>
#include <QImage>
#include <QList>
#include <QPainter>

#include "gui/widgets.h"

namespace varlo::gui::qt {

using ThemeFonts = std::array<QFont, FONT_ROLES>;

QColor to_qcolor(Rgb c);
QRect to_qrect(const Rect& r);

// One line of a wrapped text: its characters [from, to), without the spaces
// (and the line end) it breaks after; `after_space`: it starts after them;
// `hangs`: it starts at the hanging indent.
struct WrappedLine {
    qsizetype from = 0;
    qsizetype to = 0;
    bool after_space = false;
    bool hangs = false;
};

// The lines of `text` within `width`, as every label, page and text box of
// the window breaks them: at each line end, and where the toolkit's own
// wrapping would, but never after a hyphen or an ellipsis that joins two
// letters or digits ("7-Zip", "AES-256", "2026-12-18", "sumy-kontrolne.txt",
// "808EF1E3…C1A9F803"), so a name, a date or a number never ends one line
// and goes on at the next; a hyphen between spaces, a dash, stays a place
// to break, and spaces a line starts with stay on it. The window breaks the
// lines itself rather than add a joining character: a character the face
// lacks is drawn from a fallback font, whose taller line would no longer
// fit its control. A line that goes on past a break has `hanging` pixels
// less room (it starts indented by that much). A word too wide for its
// line's indent, that or the spaces its paragraph starts with, starts at the
// left edge instead if it fits there (a checksum on a line of its own is
// shown whole); a word wider than the whole line overflows it, as the
// toolkit's wrapping lets it.
QList<WrappedLine> wrap_text(const QString& text, const QFont& font, int width, int hanging = 0);

// A text wrapped within `width` as a label or a page shows it: its lines
// (wrap_text) joined by line breaks, to be drawn as they are.
QString wrapped_lines(const QString& text, const QFont& font, int width);

class QtCanvas final : public Canvas {
public:
    QtCanvas(QPainter& painter, const ThemeFonts& fonts, const QImage* icon)
        : p_(painter), fonts_(fonts), icon_(icon) {}

    void fill_rect(const Rect& r, Rgb colour) override;
    void round_rect(const Rect& r, int corner, std::optional<Rgb> fill, std::optional<Rgb> outline,
                    PenStyle style) override;
    void text(const Rect& r, std::string_view utf8, FontRole font, Rgb colour, unsigned format) override;
    void polyline(std::span<const Point> points, int width, Rgb colour) override;
    void picture(const Rect& dest, const Picture& picture) override;
    void program_icon(const Rect& dest) override;

private:
    bool glyph(const Rect& r, std::string_view utf8, FontRole font, Rgb colour);

    QPainter& p_;
    const ThemeFonts& fonts_;
    const QImage* icon_;
};

}  // namespace varlo::gui::qt

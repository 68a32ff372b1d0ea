// The Canvas on a QPainter: rectangles without antialiasing (their edges are
// exact pixels, as the page's geometry expects), text in the theme's fonts,
// and the icon glyphs drawn as paths.
#pragma once

#include <array>

#include <QFont>
#include <QImage>
#include <QPainter>

#include "gui/widgets.h"

namespace varlo::gui::qt {

using ThemeFonts = std::array<QFont, FONT_ROLES>;

QColor to_qcolor(Rgb c);
QRect to_qrect(const Rect& r);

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

#include "gui/qt/canvas.h"

#include <algorithm>
#include <utility>

#include <QPainterPath>
#include <QTextBoundaryFinder>

namespace varlo::gui::qt {

QColor to_qcolor(Rgb c) { return QColor(c.red(), c.green(), c.blue()); }

QRect to_qrect(const Rect& r) { return QRect(r.left, r.top, r.width(), r.height()); }

void QtCanvas::fill_rect(const Rect& r, Rgb colour) {
    if (r.width() <= 0 || r.height() <= 0) return;
    p_.fillRect(to_qrect(r), to_qcolor(colour));
}

void QtCanvas::round_rect(const Rect& r, int corner, std::optional<Rgb> fill, std::optional<Rgb> outline,
                          PenStyle style) {
    if (r.width() <= 0 || r.height() <= 0) return;
    p_.save();
    p_.setRenderHint(QPainter::Antialiasing, false);
    if (outline) {
        QPen pen(to_qcolor(*outline));
        pen.setWidth(0);  // cosmetic: one pixel
        pen.setStyle(style == PenStyle::dash ? Qt::DashLine : style == PenStyle::dot ? Qt::DotLine : Qt::SolidLine);
        p_.setPen(pen);
    } else {
        p_.setPen(Qt::NoPen);
    }
    p_.setBrush(fill ? QBrush(to_qcolor(*fill)) : QBrush(Qt::NoBrush));
    // A one-pixel outline of a w-wide rectangle spans w + 1 pixels in Qt; the
    // figure must stay inside the rectangle, as the layout placed it.
    const QRect q = outline ? QRect(r.left, r.top, r.width() - 1, r.height() - 1) : to_qrect(r);
    const double radius = std::min({corner / 2.0, q.width() / 2.0, q.height() / 2.0});
    if (radius <= 0)
        p_.drawRect(q);
    else
        p_.drawRoundedRect(q, radius, radius);
    p_.restore();
}

bool QtCanvas::glyph(const Rect& r, std::string_view utf8, FontRole font, Rgb colour) {
    const bool eye = utf8 == GLYPH_EYE;
    const bool crossed = utf8 == GLYPH_EYE_CROSSED;
    const bool check = utf8 == GLYPH_CHECK;
    if (!eye && !crossed && !check) return false;
    const double size = std::max(fonts_[static_cast<std::size_t>(font)].pixelSize(), 8);
    const QPointF c(r.left + r.width() / 2.0, r.top + r.height() / 2.0);
    p_.save();
    p_.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(to_qcolor(colour));
    pen.setWidthF(std::max(1.0, size / 11.0));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p_.setPen(pen);
    p_.setBrush(Qt::NoBrush);
    if (check) {
        const double s = size * 0.5;
        const QPointF pts[] = {c + QPointF(-0.8 * s, 0.0), c + QPointF(-0.25 * s, 0.55 * s),
                               c + QPointF(0.8 * s, -0.6 * s)};
        p_.drawPolyline(pts, 3);
    } else {
        // An almond-shaped eye with its pupil; crossed out while passwords show.
        const double w = size * 0.5;
        const double h = size * 0.32;
        QPainterPath lid;
        lid.moveTo(c + QPointF(-w, 0));
        lid.quadTo(c + QPointF(0, -2 * h), c + QPointF(w, 0));
        lid.quadTo(c + QPointF(0, 2 * h), c + QPointF(-w, 0));
        p_.drawPath(lid);
        p_.setBrush(to_qcolor(colour));
        p_.drawEllipse(c, size * 0.13, size * 0.13);
        if (crossed) p_.drawLine(c + QPointF(-0.7 * w, -0.9 * w), c + QPointF(0.7 * w, 0.9 * w));
    }
    p_.restore();
    return true;
}

namespace {

// The lines of the paragraph text[from, end) (no line end inside), added to
// `lines`; the first of them has the whole width.
void wrap_paragraph(const QString& text, qsizetype from, qsizetype end,
                    const QFontMetricsF& metrics, int width, int hanging,
                    QList<WrappedLine>& lines) {
    const auto word_char = [&](qsizetype i) {
        return i >= from && i < end && text.at(i).isLetterOrNumber();
    };
    // A break right after a hyphen or an ellipsis between two letters or
    // digits would cut a name, a date or a shortened digest in two.
    const auto joins = [&](qsizetype at) {
        const qsizetype i = at - 1;
        if (i <= from) return false;
        const QChar c = text.at(i);
        return (c == QLatin1Char('-') || c == QChar(0x2026)) && word_char(i - 1) && word_char(at);
    };
    // The end of a line without the spaces it stops after: they take no room
    // where the line breaks.
    const auto trimmed = [&text](qsizetype start, qsizetype to) {
        while (to > start && text.at(to - 1).isSpace()) --to;
        return to;
    };
    qsizetype start = from;  // of the line being filled
    bool after_space = false;
    bool hangs = false;  // the line being filled starts at the hanging indent
    const auto room = [&] { return hangs ? width - hanging : width; };
    const auto fits = [&](qsizetype to) {
        return metrics.horizontalAdvance(text.mid(start, trimmed(start, to) - start)) <= room();
    };
    // A word too wide for its line's indent (the hanging one, or the spaces
    // the paragraph starts with) that fits the whole width is shown whole at
    // the left edge: a checksum is read off digit by digit, and an indent is
    // only a column to line it up in.
    const auto fits_at_edge = [&](qsizetype to) {
        qsizetype word = start;
        while (word < to && text.at(word).isSpace()) ++word;
        if (word == to || (!hangs && word == start)) return false;
        if (metrics.horizontalAdvance(text.mid(word, trimmed(word, to) - word)) > width)
            return false;
        after_space = after_space || word > start;
        start = word;
        hangs = false;
        return true;
    };
    // Most lines of a long text fit whole: measured once, not at every break.
    if (fits(end)) {
        lines.push_back({from, trimmed(from, end), false});
        return;
    }
    const auto close_line = [&](qsizetype at) {
        const qsizetype to = trimmed(start, at);
        lines.push_back({start, to, after_space, hangs});
        after_space = to < at;
        start = at;
        hangs = hanging > 0;
    };
    qsizetype fitting = -1;  // the line's furthest place to break within its room
    const QString paragraph = text.mid(from, end - from);
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, paragraph);
    for (qsizetype b = breaks.toNextBoundary(); b > 0; b = breaks.toNextBoundary()) {
        const qsizetype at = from + b;
        if (at < end && joins(at)) continue;
        // Spaces a line starts with are not a line of their own.
        if (at < end && trimmed(start, at) == start) continue;
        for (;;) {
            if (fits(at)) {
                fitting = at;
                break;
            }
            if (fitting < 0) {
                // Not even one word fits: it stands alone, at the left edge
                // if it fits there, else wider than the line.
                fits_at_edge(at);
                fitting = at;
                break;
            }
            close_line(std::exchange(fitting, -1));
        }
    }
    close_line(end);
}

}  // namespace

QList<WrappedLine> wrap_text(const QString& text, const QFont& font, int width, int hanging) {
    const QFontMetricsF metrics(font);
    QList<WrappedLine> lines;
    if (text.isEmpty()) return lines;
    // Each line end breaks the text, whatever the finder says about it (it
    // offers no break between a digit, a line end and a digit).
    for (qsizetype from = 0;;) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), from);
        if (end < 0) end = text.size();
        wrap_paragraph(text, from, end, metrics, width, hanging, lines);
        if (end == text.size()) break;
        from = end + 1;
    }
    return lines;
}

QString wrapped_lines(const QString& text, const QFont& font, int width) {
    QStringList lines;
    for (const WrappedLine& line : wrap_text(text, font, width))
        lines << text.mid(line.from, line.to - line.from);
    return lines.join(QLatin1Char('\n'));
}

void QtCanvas::text(const Rect& r, std::string_view utf8, FontRole font, Rgb colour, unsigned format) {
    if (r.width() <= 0 || r.height() <= 0 || utf8.empty()) return;
    if (glyph(r, utf8, font, colour)) return;
    const QFont& f = fonts_[static_cast<std::size_t>(font)];
    QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    int flags = (format & TEXT_CENTER)  ? Qt::AlignHCenter
                : (format & TEXT_RIGHT) ? Qt::AlignRight
                                        : Qt::AlignLeft;
    if (format & TEXT_SINGLE_LINE) {
        flags |= Qt::TextSingleLine | ((format & TEXT_VCENTER) ? Qt::AlignVCenter : Qt::AlignTop);
        if (format & TEXT_END_ELLIPSIS)
            text = QFontMetrics(f).elidedText(text, Qt::ElideRight, r.width());
    } else {
        flags |= Qt::AlignTop;
        if (format & TEXT_WORD_BREAK) {
            text = wrapped_lines(text, f, r.width());
        }
    }
    p_.save();
    p_.setFont(f);
    p_.setPen(to_qcolor(colour));
    p_.drawText(to_qrect(r), flags, text);
    p_.restore();
}

void QtCanvas::polyline(std::span<const Point> points, int width, Rgb colour) {
    if (points.size() < 2) return;
    QPolygon poly;
    for (const Point& pt : points) poly << QPoint(pt.x, pt.y);
    p_.save();
    p_.setRenderHint(QPainter::Antialiasing, true);
    QPen pen(to_qcolor(colour));
    pen.setWidth(std::max(width, 1));
    p_.setPen(pen);
    p_.drawPolyline(poly);
    p_.restore();
}

void QtCanvas::picture(const Rect& dest, const Picture& picture) {
    if (dest.width() <= 0 || dest.height() <= 0 || picture.width == 0 || picture.height == 0 ||
        picture.pixels.size() < std::size_t{picture.width} * picture.height)
        return;
    // 32 bits a pixel, colours premultiplied by alpha: a transparent part
    // shows the card beneath it.
    const QImage image(reinterpret_cast<const uchar*>(picture.pixels.data()), static_cast<int>(picture.width),
                       static_cast<int>(picture.height), static_cast<qsizetype>(picture.width) * 4,
                       QImage::Format_ARGB32_Premultiplied);
    p_.save();
    p_.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p_.drawImage(to_qrect(dest), image);
    p_.restore();
}

void QtCanvas::program_icon(const Rect& dest) {
    if (!icon_ || icon_->isNull() || dest.width() <= 0 || dest.height() <= 0) return;
    p_.save();
    p_.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p_.drawImage(to_qrect(dest), *icon_);
    p_.restore();
}

}  // namespace varlo::gui::qt

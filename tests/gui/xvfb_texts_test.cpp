// Every page of the real window in every language, at the DPI the CTest
// entry gives the virtual X server, with the window at the size the program
// opens it and at its smallest: each static text, each owner-drawn button's
// caption and each text the page paints fits its rectangle, measured with
// the font it is drawn in (wrapped where it wraps); no control reaches past
// the page or covers another, and no painted text lies under a control; a
// checksum (and its short fingerprint) stands whole on one drawn line, and
// no line ends inside a number, a date, a digest or after a hyphen inside a
// name. A failure names where it stands.
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRawFont>
#include <QRegularExpression>
#include <QTableView>
#include <QTextBlock>
#include <QTextLayout>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/services/i18n.h"
#include "gui/flow_send.h"
#include "gui/qt/canvas.h"
#include "tests/gui/support/page_walk.h"
#include "tests/gui/support/qt_window.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::FakeDialogs;
using testing::PageWalk;
using testing::QtWindow;

std::uint32_t expected_dpi() {
    const char* v = std::getenv("VARLO_EXPECT_DPI");
    return v ? static_cast<std::uint32_t>(std::atoi(v)) : 96;
}

QString qstr(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// A text as it is drawn: its lines, each a span [first, last) of the text.
struct Drawn {
    QString shown;  // the lines joined by line ends
    std::vector<std::pair<qsizetype, qsizetype>> lines;
};

// Finds each drawn line in `text`, in order, after the one before.
std::vector<std::pair<qsizetype, qsizetype>> spans_in(const QString& text,
                                                      const QStringList& lines) {
    std::vector<std::pair<qsizetype, qsizetype>> out;
    qsizetype from = 0;
    for (const QString& line : lines) {
        const qsizetype at = line.isEmpty() ? from : text.indexOf(line, from);
        if (at < 0) break;
        out.emplace_back(at, at + line.size());
        from = at + line.size();
    }
    return out;
}

Drawn drawn_lines(const QFont& font, const QString& text, int width, bool wraps) {
    Drawn d;
    if (wraps) {
        d.shown = qt::wrapped_lines(text, font, width);
        d.lines = spans_in(text, d.shown.split(QLatin1Char('\n')));
    } else {
        d.shown = text;
        d.shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
        d.lines.emplace_back(0, text.size());
    }
    return d;
}

// The room `text` needs in `font` within `width`: on one line, or in the
// lines the window wraps it into. Each character of it must be the face's
// own: one it lacks is drawn from whatever fallback font the machine has,
// and that font's taller line may be cut (with DejaVu alone it is not).
QSize need(const QFont& font, const QString& text, int width, bool wraps,
           std::vector<std::string>& strangers) {
    const QFontMetrics fm(font);
    // The face itself, not the toolkit's chain of fallbacks behind it.
    const QRawFont face = QRawFont::fromFont(font);
    const QString shown = drawn_lines(font, text, width, wraps).shown;
    for (const char32_t c : shown.toUcs4())
        if (c != U'\n' && !face.supportsCharacter(c))
            strangers.push_back(fmt::format("U+{:04X} in \"{}\"", static_cast<std::uint32_t>(c),
                                            text.toStdString()));
    return fm.boundingRect(QRect(0, 0, width, 1 << 20), Qt::AlignLeft | Qt::AlignTop, shown).size();
}

bool is_hex(QChar c) {
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
           (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
           (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

// What a user reads off character by character: a SHA-256 checksum, and
// its short fingerprint ("808EF1E3…C1A9F803").
const QRegularExpression& digests() {
    static const QRegularExpression re(
        QStringLiteral("(?<![0-9A-Fa-f])(?:[0-9A-Fa-f]{64}|[0-9A-F]{8}\u2026[0-9A-F]{8})"
                       "(?![0-9A-Fa-f])"));
    return re;
}

// Why the break between lines ending at `end` and going on at `next` in
// `text` is wrong: it ends a line inside a number, a date, a digest, or after
// a hyphen inside a name. Spaces at a break, or a line end of the text
// itself, make it one between words; a hyphen or a date is wrong there too.
std::optional<std::string> wrong_break(const QString& text, qsizetype end, qsizetype next) {
    qsizetype a = end;  // one past the last character before the break
    qsizetype b = next;
    bool gap = b > a;
    while (a > 0 && text.at(a - 1).isSpace()) --a, gap = true;
    while (b < text.size() && text.at(b).isSpace()) ++b, gap = true;
    if (a == 0 || b >= text.size()) return std::nullopt;
    const QChar last = text.at(a - 1);
    const QChar first = text.at(b);
    if (last == QLatin1Char('-') && a >= 2 && text.at(a - 2).isLetterOrNumber() &&
        first.isLetterOrNumber())
        return "after a hyphen inside a name";
    if (last.isDigit() && first == QLatin1Char('-') && b + 1 < text.size() &&
        text.at(b + 1).isDigit())
        return "inside a date";
    if (gap) return std::nullopt;
    if (last.isDigit() && first.isDigit()) return "inside a number";
    // The hexadecimal digits (and a fingerprint's ellipsis) on both sides.
    qsizetype from = a;
    while (from > 0 && (is_hex(text.at(from - 1)) || text.at(from - 1) == QChar(0x2026))) --from;
    qsizetype to = b;
    while (to < text.size() && (is_hex(text.at(to)) || text.at(to) == QChar(0x2026))) ++to;
    const QString run = text.mid(from, a - from) + text.mid(b, to - b);
    const bool digits = std::any_of(run.begin(), run.end(), [](QChar c) { return c.isDigit(); });
    if (a > from && to > b && digits && (run.size() >= 16 || run.contains(QChar(0x2026))))
        return "inside a digest";
    return std::nullopt;
}

// Every digest of `text` on one drawn line, and every break between its
// lines where a line may end.
std::vector<std::string> line_faults(const QString& text,
                                     const std::vector<std::pair<qsizetype, qsizetype>>& lines) {
    std::vector<std::string> out;
    for (auto it = digests().globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        const bool whole = std::any_of(lines.begin(), lines.end(), [&](const auto& line) {
            return line.first <= m.capturedStart() && m.capturedEnd() <= line.second;
        });
        if (!whole) out.push_back("digest shown in part: " + m.captured().toStdString());
    }
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (const auto why = wrong_break(text, lines[i - 1].second, lines[i].first))
            out.push_back("line ends " + *why + ": \"" +
                          text.mid(lines[i - 1].first, lines[i - 1].second - lines[i - 1].first)
                              .toStdString() +
                          "\" / \"" +
                          text.mid(lines[i].first, lines[i].second - lines[i].first).toStdString() +
                          "\"");
    return out;
}

// The lines of a text box as it lays them out at its width: its own line
// ends and where it wraps.
std::vector<std::pair<qsizetype, qsizetype>> box_lines(QPlainTextEdit* box) {
    std::vector<std::pair<qsizetype, qsizetype>> out;
    QTextDocument* doc = box->document();
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        (void)doc->documentLayout()->blockBoundingRect(b);
        const QTextLayout* layout = b.layout();
        for (int i = 0; layout && i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            out.emplace_back(b.position() + line.textStart(),
                             b.position() + line.textStart() + line.textLength());
        }
    }
    return out;
}

// Measures what a page paints instead of painting it.
class MeasuringCanvas final : public Canvas {
public:
    // Where a text stands on the page, as far as its drawn lines reach.
    using Report = std::function<void(std::string, const Rect& box, QSize need, const Rect& drawn,
                                      std::vector<std::string> faults)>;
    MeasuringCanvas(const qt::ThemeFonts& fonts, std::vector<std::string>& strangers, Report report)
        : fonts_(fonts), strangers_(strangers), report_(std::move(report)) {}

    void text(const Rect& r, std::string_view utf8, FontRole font, Rgb, unsigned format) override {
        if (utf8.empty() || font == FontRole::icons || utf8 == GLYPH_EYE ||
            utf8 == GLYPH_EYE_CROSSED || utf8 == GLYPH_CHECK)
            return;
        const bool wraps = (format & TEXT_WORD_BREAK) != 0 && (format & TEXT_SINGLE_LINE) == 0;
        const QFont& f = fonts_[static_cast<std::size_t>(font)];
        const QString text = qstr(utf8);
        const QSize n = need(f, text, r.width(), wraps, strangers_);
        const int w = std::min(n.width(), r.width());
        const int h = std::min(n.height(), r.height());
        const int x = (format & TEXT_CENTER)  ? r.left + (r.width() - w) / 2
                      : (format & TEXT_RIGHT) ? r.right - w
                                              : r.left;
        const int y = (format & TEXT_SINGLE_LINE) && (format & TEXT_VCENTER)
                          ? r.top + (r.height() - h) / 2
                          : r.top;
        report_(std::string(utf8), r, n, Rect{x, y, x + w, y + h},
                line_faults(text, drawn_lines(f, text, r.width(), wraps).lines));
    }
    void fill_rect(const Rect&, Rgb) override {}
    void round_rect(const Rect&, int, std::optional<Rgb>, std::optional<Rgb>, PenStyle) override {}
    void polyline(std::span<const Point>, int, Rgb) override {}
    void picture(const Rect&, const Picture&) override {}
    void program_icon(const Rect&) override {}

private:
    const qt::ThemeFonts& fonts_;
    std::vector<std::string>& strangers_;
    Report report_;
};

bool overlap(const QRect& a, const QRect& b) {
    return !a.isEmpty() && !b.isEmpty() && a.intersects(b);
}

std::string describe(const QRect& r) {
    return fmt::format("{},{} {}×{}", r.x(), r.y(), r.width(), r.height());
}

// The window as the program opens it, and at the smallest size it allows.
enum class WindowSize { opened, smallest };

struct WalkCase {
    const char* language;
    WindowSize size;
};

void PrintTo(const WalkCase& c, std::ostream* os) {
    *os << c.language << (c.size == WindowSize::smallest ? ", smallest window" : ", opened window");
}

class XvfbTexts : public ::testing::TestWithParam<WalkCase> {
protected:
    void TearDown() override { set_language("pl"); }
};

TEST_P(XvfbTexts, EveryTextFitsItsRectangle) {
    set_language(GetParam().language);
    const bool smallest = GetParam().size == WindowSize::smallest;
    const std::uint32_t dpi = expected_dpi();
    // The window as the program opens it, or as small as it lets a user make it.
    QtWindow w(ThemeChoice::light, scale(smallest ? 640 : 800, dpi),
               scale(smallest ? 700 : 790, dpi));
    w.window.move(0, 0);
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    ASSERT_EQ(w.host.dpi(), dpi) << "Xft.dpi did not reach the screen";
    if (smallest) {
        const Size least = minimum_window_size(w.app);
        ASSERT_EQ(w.window.minimumSize(), QSize(least.width, least.height));
        ASSERT_TRUE(testing::process_until([&] {
            return w.window.size() == QSize(least.width, least.height);
        })) << w.window.width()
            << "×" << w.window.height();
    }
    set_menu_bar(w.app, build_menu());
    QApplication::processEvents();
    FakeDialogs dialogs;
    PageWalk walk(w.app, dialogs);

    std::vector<std::string> found;
    std::vector<std::string> strangers;
    std::string step_name;
    const auto report = [&](const std::string& where, const std::string& text, const Rect& r,
                            QSize n) {
        found.push_back(step_name + " / " + where + " (" + std::to_string(r.width()) + "×" +
                        std::to_string(r.height()) + ", needs " + std::to_string(n.width()) + "×" +
                        std::to_string(n.height()) + "): \"" + text + "\"");
    };
    const auto report_lines = [&](const std::string& where,
                                  const std::vector<std::string>& faults) {
        for (const std::string& f : faults) found.push_back(step_name + " / " + where + ": " + f);
    };
    testing::WalkHooks hooks;
    hooks.select_rows = [&](ControlId id, std::vector<std::size_t> rows) {
        auto* view = qobject_cast<QTableView*>(w.widget(id));
        ASSERT_NE(view, nullptr);
        view->clearSelection();
        for (std::size_t row : rows)
            view->selectionModel()->select(view->model()->index(static_cast<int>(row), 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    };
    hooks.visit = [&](std::string_view step) {
        QApplication::processEvents();
        // The pages that show a checksum, kept in the build folder for a look.
        if (step == "contents" || step == "send summary" ||
            (step == "result, shipment" && step_name != step)) {
            std::string file = fmt::format("walk-{}-{}-{}dpi{}-{}.png", GetParam().language,
                                           smallest ? "smallest" : "opened", dpi,
                                           std::getenv("FONTCONFIG_FILE") ? "-dejavu" : "", step);
            std::replace(file.begin(), file.end(), ' ', '-');
            file.erase(std::remove(file.begin(), file.end(), ','), file.end());
            QDir().mkpath(VARLO_SCREENSHOT_DIR);
            w.window.grab().save(
                QString::fromStdString(std::string(VARLO_SCREENSHOT_DIR) + "/" + file));
        }
        step_name = std::string(step);
        std::vector<std::pair<ControlId, ControlHandle>> pairs = w.app.controls.read()->pairs;
        // The controls a user sees, where they stand on the page.
        std::vector<std::pair<ControlId, QRect>> shown;
        const QRect page = w.host.surface().rect();
        for (const auto& [id, handle] : pairs) {
            QWidget* widget = w.host.widget(handle);
            const std::optional<ControlSpec> spec = control_spec(id);
            if (!widget || !spec || !widget->isVisible()) continue;
            const std::string where = "control " + std::to_string(id);
            const QRect at = widget->geometry();
            if (!at.isEmpty() && !page.contains(at))
                found.push_back(step_name + " / " + where + " at " + describe(at) +
                                " reaches past the page " + describe(page));
            shown.emplace_back(id, at);
            if (auto* label = qobject_cast<QLabel*>(widget)) {
                // A path is cut in its middle by design: it names the user's files.
                if (spec->kind == ControlKind::path || label->text().isEmpty()) continue;
                const QRect r = label->contentsRect();
                const bool wraps = spec->kind == ControlKind::label;
                const QSize n = need(label->font(), label->text(), r.width(), wraps, strangers);
                if (n.width() > r.width() || n.height() > r.height())
                    report(where, label->text().toStdString(), {0, 0, r.width(), r.height()}, n);
                report_lines(
                    where,
                    line_faults(label->text(),
                                drawn_lines(label->font(), label->text(), r.width(), wraps).lines));
            } else if (auto* box = qobject_cast<QPlainTextEdit*>(widget)) {
                const QString text = box->toPlainText();
                const auto lines = box_lines(box);
                report_lines(where, line_faults(text, lines));
                // A line holding a checksum shows all of it without scrolling.
                const QFontMetrics fm(box->font());
                const int room = box->viewport()->width() -
                                 2 * static_cast<int>(box->document()->documentMargin());
                for (const auto& [from, to] : lines) {
                    const QString line = text.mid(from, to - from);
                    for (auto it = digests().globalMatch(line); it.hasNext();) {
                        const int reach = fm.horizontalAdvance(line.left(it.next().capturedEnd()));
                        if (reach > room)
                            found.push_back(step_name + " / " + where +
                                            ": digest shown in part, reaching " +
                                            std::to_string(reach) + " of " + std::to_string(room) +
                                            " px in view: \"" + line.toStdString() + "\"");
                    }
                }
            } else if (spec->kind == ControlKind::button) {
                MeasuringCanvas canvas(w.host.fonts(), strangers,
                                       [&](std::string text, const Rect& r, QSize n, const Rect&,
                                           std::vector<std::string> faults) {
                                           if (n.width() > r.width() || n.height() > r.height())
                                               report(where, text, r, n);
                                           report_lines(where, faults);
                                       });
                const DrawItem item{
                    {0, 0, widget->width(), widget->height()}, false, !widget->isEnabled(), false};
                paint_button(w.app, id, canvas, item, w.host.text(handle));
            }
        }
        // No control covers another.
        for (std::size_t i = 0; i < shown.size(); ++i)
            for (std::size_t j = i + 1; j < shown.size(); ++j)
                if (overlap(shown[i].second, shown[j].second))
                    found.push_back(step_name + " / controls " + std::to_string(shown[i].first) +
                                    " at " + describe(shown[i].second) + " and " +
                                    std::to_string(shown[j].first) + " at " +
                                    describe(shown[j].second) + " overlap");
        for (const auto later : {std::chrono::seconds(0), std::chrono::seconds(10)}) {
            MeasuringCanvas canvas(
                w.host.fonts(), strangers,
                [&](std::string text, const Rect& r, QSize n, const Rect& drawn,
                    std::vector<std::string> faults) {
                    if (n.width() > r.width() || n.height() > r.height())
                        report("painted", text, r, n);
                    report_lines("painted", faults);
                    // What the page paints shows beside its controls, not under them.
                    const QRect at(drawn.left, drawn.top, drawn.width(), drawn.height());
                    for (const auto& [id, control] : shown)
                        if (overlap(at, control))
                            found.push_back(step_name + " / painted \"" + text + "\" at " +
                                            describe(at) + " lies under control " +
                                            std::to_string(id) + " at " + describe(control));
                });
            paint_page(w.app, canvas, std::chrono::steady_clock::now() + later);
        }
    };
    walk.run(hooks);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::string all;
    for (const std::string& f : found) all += f + "\n";
    EXPECT_TRUE(found.empty()) << found.size() << " texts or controls wrong at " << dpi << " DPI, "
                               << w.window.width() << "×" << w.window.height() << ":\n"
                               << all;
    std::sort(strangers.begin(), strangers.end());
    strangers.erase(std::unique(strangers.begin(), strangers.end()), strangers.end());
    std::string foreign;
    for (const std::string& s : strangers) foreign += s + "\n";
    EXPECT_TRUE(strangers.empty()) << "characters the window's faces lack:\n" << foreign;
}

INSTANTIATE_TEST_SUITE_P(
    Languages, XvfbTexts, ::testing::ValuesIn([] {
        std::vector<WalkCase> cases;
        for (const char* language : {"pl", "en", "de", "fr", "cs"})
            for (const WindowSize size : {WindowSize::opened, WindowSize::smallest})
                cases.push_back({language, size});
        return cases;
    }()),
    [](const ::testing::TestParamInfo<WalkCase>& info) {
        return std::string(info.param.language) +
               (info.param.size == WindowSize::smallest ? "_smallest" : "_opened");
    });

class XvfbSummary : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override { set_language("pl"); }
};

// The shipment summary at the window's smallest size: a value longer than
// its column, a folder of about 200 characters without a space among them
// too, goes on in the value column on the summary's own lines, and the box
// breaks none of them itself (a break there would go on at its left edge,
// under the labels).
TEST_P(XvfbSummary, ShipmentSummaryGoesOnInTheValueColumn) {
    set_language(GetParam());
    const std::uint32_t dpi = expected_dpi();
    QtWindow w(ThemeChoice::light, scale(640, dpi), scale(700, dpi));
    w.window.move(0, 0);
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    test::TempDir t;
    test::write_file(t / "plik.txt", "x");
    // The measuring of the inputs runs here, after the page is open.
    std::vector<std::function<void()>> jobs;
    w.app.start_background = [&](std::function<void()> f) {
        jobs.push_back(std::move(f));
        return true;
    };
    open_send_page(w.app, {t / "plik.txt"});
    for (auto& job : std::exchange(jobs, {})) job();
    set_text(w.app, ctl::send_name, "Raport");
    set_text(w.app, ctl::send_password, "tajne-haslo-do-przesylki");
    set_text(w.app, ctl::send_repeat, "tajne-haslo-do-przesylki");
    set_text(w.app, ctl::send_signature,
             "sprawa z bardzo długą sygnaturą akt, która nie mieści się w jednym wierszu");
    review_send(w.app);
    ASSERT_EQ(w.app.page, Page::send_summary);
    set_text(w.app, ctl::summary_target, "/" + std::string(120, 'f') + "/" + std::string(75, 'g'));
    on_send_folder_edited(w.app);
    QApplication::processEvents();
    auto* box = qobject_cast<QPlainTextEdit*>(w.widget(ctl::summary_text));
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(box->isVisible());
    const std::string text = box->toPlainText().toStdString();
    EXPECT_NE(text.find(std::string(56, 'f')), std::string::npos) << text;
    // Each labelled line (up to the empty one; the sentences after it are
    // the box's to wrap) laid out at the box's width, as it is drawn, stays
    // one line.
    int labelled = 0;
    for (QTextBlock b = box->document()->begin(); b.isValid() && !b.text().isEmpty();
         b = b.next()) {
        (void)box->document()->documentLayout()->blockBoundingRect(b);
        ASSERT_NE(b.layout(), nullptr);
        EXPECT_EQ(b.layout()->lineCount(), 1) << b.text().toStdString() << "\n" << text;
        ++labelled;
    }
    EXPECT_GT(labelled, 10) << text;
}

INSTANTIATE_TEST_SUITE_P(Languages, XvfbSummary, ::testing::Values("pl", "en", "de", "fr", "cs"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
}  // namespace varlo::gui

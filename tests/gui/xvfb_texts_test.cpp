// Every page of the real window in every language, at the DPI the CTest
// entry gives the virtual X server, with the window at the size the program
// opens it: each static text, each owner-drawn button's caption and each
// text the page paints fits its rectangle, measured with the font it is
// drawn in (wrapped where it wraps). A cut text, an ellipsis, or a line
// pushed out under the bottom edge fails with where it stands.
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPlainTextEdit>
#include <QRawFont>
#include <QTableView>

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

// The room `text` needs in `font` within `width`: on one line, or in the
// lines the window wraps it into. Each character of it must be the face's
// own: one it lacks is drawn from whatever fallback font the machine has,
// and that font's taller line may be cut (with DejaVu alone it is not).
QSize need(const QFont& font, const QString& text, int width, bool wraps,
           std::vector<std::string>& strangers) {
    const QFontMetrics fm(font);
    // The face itself, not the toolkit's chain of fallbacks behind it.
    const QRawFont face = QRawFont::fromFont(font);
    QString shown = text;
    if (wraps)
        shown = qt::wrapped_lines(text, font, width);
    else
        shown.replace(QLatin1Char('\n'), QLatin1Char(' '));
    for (const char32_t c : shown.toUcs4())
        if (c != U'\n' && !face.supportsCharacter(c))
            strangers.push_back(fmt::format("U+{:04X} in \"{}\"", static_cast<std::uint32_t>(c),
                                            text.toStdString()));
    return fm.boundingRect(QRect(0, 0, width, 1 << 20), Qt::AlignLeft | Qt::AlignTop, shown).size();
}

// Measures what a page paints instead of painting it.
class MeasuringCanvas final : public Canvas {
public:
    MeasuringCanvas(const qt::ThemeFonts& fonts, std::vector<std::string>& strangers,
                    std::function<void(std::string, const Rect&, QSize)> report)
        : fonts_(fonts), strangers_(strangers), report_(std::move(report)) {}

    void text(const Rect& r, std::string_view utf8, FontRole font, Rgb, unsigned format) override {
        if (utf8.empty() || font == FontRole::icons || utf8 == GLYPH_EYE ||
            utf8 == GLYPH_EYE_CROSSED || utf8 == GLYPH_CHECK)
            return;
        const bool wraps = (format & TEXT_WORD_BREAK) != 0 && (format & TEXT_SINGLE_LINE) == 0;
        const QSize n =
            need(fonts_[static_cast<std::size_t>(font)], qstr(utf8), r.width(), wraps, strangers_);
        if (n.width() > r.width() || n.height() > r.height()) report_(std::string(utf8), r, n);
    }
    void fill_rect(const Rect&, Rgb) override {}
    void round_rect(const Rect&, int, std::optional<Rgb>, std::optional<Rgb>, PenStyle) override {}
    void polyline(std::span<const Point>, int, Rgb) override {}
    void picture(const Rect&, const Picture&) override {}
    void program_icon(const Rect&) override {}

private:
    const qt::ThemeFonts& fonts_;
    std::vector<std::string>& strangers_;
    std::function<void(std::string, const Rect&, QSize)> report_;
};

class XvfbTexts : public ::testing::TestWithParam<const char*> {
protected:
    void TearDown() override { set_language("pl"); }
};

TEST_P(XvfbTexts, EveryTextFitsItsRectangle) {
    set_language(GetParam());
    const std::uint32_t dpi = expected_dpi();
    // The window as the program opens it.
    QtWindow w(ThemeChoice::light, scale(800, dpi), scale(790, dpi));
    w.window.move(0, 0);
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    ASSERT_EQ(w.host.dpi(), dpi) << "Xft.dpi did not reach the screen";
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
        step_name = std::string(step);
        std::vector<std::pair<ControlId, ControlHandle>> pairs = w.app.controls.read()->pairs;
        for (const auto& [id, handle] : pairs) {
            QWidget* widget = w.host.widget(handle);
            const std::optional<ControlSpec> spec = control_spec(id);
            if (!widget || !spec || widget->isHidden()) continue;
            const std::string where = "control " + std::to_string(id);
            if (auto* label = qobject_cast<QLabel*>(widget)) {
                // A path is cut in its middle by design: it names the user's files.
                if (spec->kind == ControlKind::path || label->text().isEmpty()) continue;
                const QRect r = label->contentsRect();
                const QSize n = need(label->font(), label->text(), r.width(),
                                     spec->kind == ControlKind::label, strangers);
                if (n.width() > r.width() || n.height() > r.height())
                    report(where, label->text().toStdString(), {0, 0, r.width(), r.height()}, n);
            } else if (spec->kind == ControlKind::button) {
                MeasuringCanvas canvas(
                    w.host.fonts(), strangers,
                    [&](std::string text, const Rect& r, QSize n) { report(where, text, r, n); });
                const DrawItem item{
                    {0, 0, widget->width(), widget->height()}, false, !widget->isEnabled(), false};
                paint_button(w.app, id, canvas, item, w.host.text(handle));
            }
        }
        for (const auto later : {std::chrono::seconds(0), std::chrono::seconds(10)}) {
            MeasuringCanvas canvas(
                w.host.fonts(), strangers,
                [&](std::string text, const Rect& r, QSize n) { report("painted", text, r, n); });
            paint_page(w.app, canvas, std::chrono::steady_clock::now() + later);
        }
    };
    walk.run(hooks);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::string all;
    for (const std::string& f : found) all += f + "\n";
    EXPECT_TRUE(found.empty()) << found.size() << " texts cut at " << dpi << " DPI:\n" << all;
    std::sort(strangers.begin(), strangers.end());
    strangers.erase(std::unique(strangers.begin(), strangers.end()), strangers.end());
    std::string foreign;
    for (const std::string& s : strangers) foreign += s + "\n";
    EXPECT_TRUE(strangers.empty()) << "characters the window's faces lack:\n" << foreign;
}

// The shipment summary at the window's smallest size: a value longer than
// its column, a folder of about 200 characters without a space among them
// too, goes on in the value column on the summary's own lines, and the box
// breaks none of them itself (a break there would go on at its left edge,
// under the labels).
TEST_P(XvfbTexts, ShipmentSummaryGoesOnInTheValueColumn) {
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

INSTANTIATE_TEST_SUITE_P(Languages, XvfbTexts, ::testing::Values("pl", "en", "de", "fr", "cs"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
}  // namespace varlo::gui

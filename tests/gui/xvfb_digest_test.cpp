// The contents page's checksum in the real window, in Polish and French, at
// the DPI the CTest entry gives the virtual X server, at the window's least
// size and at the size it opens with: the fingerprint stands whole on the
// first line and every digit of the checksum on the second, in the font it
// is drawn in, for a checksum that ends and starts with a digit (where the
// toolkit's break finder offers no break between the fingerprint and the
// checksum). The contents page and the shipment summary at the least size
// are kept as pictures in the build folder for a look.
#include <QDir>
#include <QFontMetricsF>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "core/services/i18n.h"
#include "core/services/send.h"
#include "core/services/win.h"
#include "gui/flow.h"
#include "gui/flow_send.h"
#include "gui/qt/canvas.h"
#include "tests/gui/support/qt_window.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::QtWindow;

std::uint32_t expected_dpi() {
    const char* v = std::getenv("VARLO_EXPECT_DPI");
    return v ? static_cast<std::uint32_t>(std::atoi(v)) : 96;
}

class XvfbDigest : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        set_language(GetParam());
        dpi_ = expected_dpi();
    }
    void TearDown() override { set_language("pl"); }

    std::unique_ptr<QtWindow> open(Size size) {
        return testing::shown_window(size.width, size.height, dpi_);
    }
    void keep_picture(QtWindow& w, const std::string& name) {
        testing::keep_picture(
            w, std::string(GetParam()) + "-" + name + "-" + std::to_string(dpi_) + "dpi.png");
    }

    std::uint32_t dpi_ = 96;
};

TEST_P(XvfbDigest, TheChecksumShowsWholeOnItsOwnLine) {
    const std::string sha = "808ef1e3" + std::string(48, 'a') + "c1a9f803";
    struct Case {
        const char* name;
        int width, height;  // at 96 DPI
        bool least;         // the window's least size
    };
    const Case cases[] = {{"least", 0, 0, true}, {"opening", 800, 790, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Size least = [&] {
            AppState probe{default_settings(), build_theme(false, dpi_), ThemeChoice::light};
            return minimum_window_size(probe);
        }();
        ASSERT_EQ(least.width, scale(640, dpi_));
        auto w = open(c.least ? least : Size{scale(c.width, dpi_), scale(c.height, dpi_)});
        show_page(w->app, Page::contents);
        set_text(w->app, ctl::contents_checksum, checksum_line(sha));
        QApplication::processEvents();
        if (c.least) keep_picture(*w, "contents-least");
        auto* label = qobject_cast<QLabel*>(w->widget(ctl::contents_checksum));
        ASSERT_NE(label, nullptr);
        ASSERT_TRUE(label->isVisible());
        const QRect r = label->contentsRect();
        const QStringList lines =
            qt::wrapped_lines(label->text(), label->font(), r.width()).split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 2)
            << lines.join(QStringLiteral("|")).toStdString() << " in " << r.width() << " px, "
            << label->font().toString().toStdString();
        EXPECT_TRUE(lines[0].endsWith(QString::fromStdString(short_fingerprint(sha))))
            << lines[0].toStdString();
        EXPECT_EQ(lines[1].toStdString(), sha);
        // Every digit in view: each line within the label's width, both
        // lines within its height.
        const QFontMetricsF metrics(label->font());
        for (const QString& line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), r.width()) << line.toStdString();
        EXPECT_LE(QFontMetrics(label->font())
                      .boundingRect(QRect(0, 0, r.width(), 1 << 20), Qt::AlignLeft | Qt::AlignTop,
                                    lines.join(QLatin1Char('\n')))
                      .height(),
                  r.height());
        // The copy button beside it is not in its way.
        const QWidget* copy = w->widget(ctl::contents_copy_checksum);
        ASSERT_NE(copy, nullptr);
        EXPECT_FALSE(label->geometry().intersects(copy->geometry()));
    }
}

// The shipment summary at the window's least size, with a long reference
// and a dated folder, for a look at how its box breaks the lines.
TEST_P(XvfbDigest, TheShipmentSummaryAtTheLeastSize) {
    AppState probe{default_settings(), build_theme(false, dpi_), ThemeChoice::light};
    auto w = open(minimum_window_size(probe));
    test::TempDir t;
    test::write_file(t / "raport-SHA-256-sumy-kontrolne.txt", "x");
    std::vector<std::function<void()>> jobs;
    w->app.start_background = [&](std::function<void()> f) {
        jobs.push_back(std::move(f));
        return true;
    };
    open_send_page(w->app, {t / "raport-SHA-256-sumy-kontrolne.txt"});
    for (auto& job : std::exchange(jobs, {})) job();
    set_text(w->app, ctl::send_name, "Przesylka_2026-12-18");
    set_text(w->app, ctl::send_password, "tajne-haslo-do-przesylki");
    set_text(w->app, ctl::send_repeat, "tajne-haslo-do-przesylki");
    set_text(w->app, ctl::send_signature,
             "sprawa z bardzo długą sygnaturą akt, która nie mieści się w jednym wierszu");
    review_send(w->app);
    ASSERT_EQ(w->app.page, Page::send_summary);
    QApplication::processEvents();
    keep_picture(*w, "summary-least");
    auto* box = qobject_cast<QPlainTextEdit*>(w->widget(ctl::summary_text));
    ASSERT_NE(box, nullptr);
    const testing::Wrapping wrapping =
        testing::wrapping_of(box, {"Przesylka_2026-12-18_" + local_date_text(), "2026-12-18"});
    EXPECT_EQ(wrapping.broken_words, 0) << box->toPlainText().toStdString();
    EXPECT_GT(wrapping.breaks_at_space, 0) << box->toPlainText().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Languages, XvfbDigest, ::testing::Values("pl", "fr"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
}  // namespace varlo::gui

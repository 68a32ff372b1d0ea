// The entry preview of the real program at 96 and 144 DPI (offscreen, and on
// a virtual X server), with its own flows, task and event loop: an own-format archive
// with a Polish text and a 3000 × 2000 picture is opened, each entry
// previewed with the contents page's button, and the picture is checked on
// the drawn page: centred in the preview area, shrunk with its proportions,
// in its own colours.
#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QTableView>
#include <QTest>

#include <vector>

#include <gtest/gtest.h>

#include "gui/program_flows.h"
#include "gui/qt/program.h"
#include "gui/qt/window.h"
#include "tests/gui/support/fakes.h"
#include "tests/gui/support/qt_window.h"
#include "tests/support/own_archive.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::FakeDialogs;
using testing::FixedColourScheme;
using testing::ScopedDataDir;
using testing::process_until;
using testing::screen_named;

// The two colours lie 180 apart in red and in blue, far beyond the tolerance of near(), so a
// sample from one half cannot pass for the other.
constexpr QRgb LEFT = qRgb(200, 30, 40);
constexpr QRgb RIGHT = qRgb(20, 60, 220);

// Compares channel by channel and ignores alpha. A difference of exactly 8 still counts as near,
// which leaves room for small changes from scaling.
bool near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 8 && std::abs(qGreen(a) - qGreen(b)) <= 8 &&
           std::abs(qBlue(a) - qBlue(b)) <= 8;
}

TEST(ProgramPreviewTest, TextAndPictureOfAnOwnArchiveAt96And144Dpi) {
    test::TempDir tmp;
    // QImage::save makes no folders, so this one has to exist by the time the picture is saved;
    // writing the text file comes first.
    const fs::path src = tmp / "src";
    test::write_file(src / "list.txt", "Zażółć gęślą jaźń\n");
    {
        // The colours meet at column 1500, the exact middle. A picture drawn off centre or
        // mirrored therefore puts the wrong colour at the sample points below.
        QImage picture(3000, 2000, QImage::Format_RGB32);
        picture.fill(LEFT);
        for (int y = 0; y < 2000; ++y)
            for (int x = 1500; x < 3000; ++x) picture.setPixel(x, y, RIGHT);
        ASSERT_TRUE(picture.save(QString::fromStdString((src / "obraz.png").string()), "PNG"));
    }
    {
        // The password here must match the one typed on the password page below.
        auto r = test::pack_own_archive({src / "list.txt", src / "obraz.png"}, tmp / "own.varlo", "tajne");
        ASSERT_TRUE(r) << r.error().message();
    }
    // Offscreen: its two screens at 96 and 144 DPI; on a virtual X server:
    // its one screen, at the DPI the run gave it.
    std::vector<QScreen*> screens;
    for (const char* name : {"standard", "dense"})
        if (QScreen* s = screen_named(name)) screens.push_back(s);
    if (screens.empty()) screens.push_back(QGuiApplication::primaryScreen());
    for (QScreen* screen : screens) {
        SCOPED_TRACE(screen->name().toStdString());
        // Fresh flows, dialogs and scheme for each screen. They are declared before the program,
        // which holds pointers or references to them, so they are destroyed after it.
        ScopedDataDir data;
        ProgramFlows flows;
        FakeDialogs dialogs;
        FixedColourScheme scheme{false};
        qt::ProgramOptions options;
        options.colour_scheme = &scheme;
        options.dialogs = &dialogs;
        options.screen = screen;
        qt::Program program({StartKind::open, {tmp / "own.varlo"}}, flows, options);
        QApplication::setActiveWindow(&program.window());
        AppState& app = program.app();
        const auto widget = [&](ControlId id) { return program.window().host().widget(find_control(app, id)); };

        // The program works through its event loop, so the page has to be awaited. Keys sent
        // before the password page is up would have no field to land in.
        ASSERT_TRUE(process_until([&] { return app.page == Page::password; }));
        QTest::keyClicks(widget(ctl::password_field), "tajne");
        QTest::keyClick(widget(ctl::password_field), Qt::Key_Return);
        ASSERT_TRUE(process_until([&] { return app.page == Page::contents; }));
        auto* list = static_cast<QTableView*>(widget(ctl::contents_list));

        // A failed ASSERT in this lambda leaves the lambda alone; the checks after the call still
        // run.
        const auto preview = [&](const std::string& name) {
            // -1 means that no row has the name. With duplicate names the last one would win.
            int row = -1;
            for (int r = 0; r < list->model()->rowCount(); ++r)
                if (list->model()->index(r, 0).data().toString().toStdString() == name) row = r;
            ASSERT_GE(row, 0) << name;
            // The row has to be selected before the click, because the button previews the
            // selected row.
            list->selectRow(row);
            QTest::mouseClick(widget(ctl::contents_preview), Qt::LeftButton);
            ASSERT_TRUE(process_until([&] { return app.page == Page::preview; })) << name;
        };

        preview("list.txt");
        EXPECT_TRUE(get_text(app, ctl::preview_text).starts_with("Zażółć gęślą jaźń"))
            << get_text(app, ctl::preview_text);
        EXPECT_TRUE(get_text(app, ctl::preview_info).ends_with("SHA-256 zgodne"))
            << get_text(app, ctl::preview_info);
        // The preview button belongs to the contents page, so the test must go back before the
        // next entry. The page is checked without waiting: the change has to happen within the
        // click itself.
        QTest::mouseClick(widget(ctl::preview_back), Qt::LeftButton);
        ASSERT_EQ(app.page, Page::contents);

        preview("obraz.png");
        // The line gives the picture's full size, not the 2400 × 1600 it is scaled to for drawing.
        EXPECT_TRUE(get_text(app, ctl::preview_info).ends_with("  \u00b7  3000\u00d72000 px"))
            << get_text(app, ctl::preview_info);
        EXPECT_FALSE(widget(ctl::preview_text)->isVisible());
        // qWait keeps processing events, so pending layout and painting can finish before the page
        // is grabbed.
        QTest::qWait(50);
        const QImage page = program.window().centralWidget()->grab().toImage();
        const Rect r = app.preview_rect;
        // A 16-pixel allowance scaled to the screen and rounded: (16 * 96 + 48) / 96 is 16 and (16
        // * 144 + 48) / 96 is 24.
        const int s16 = (16 * static_cast<int>(app.theme.read()->dpi) + 48) / 96;
        // The decoder has already reduced 3000 × 2000 to 2400 × 1600. The smaller ratio fits both
        // sides and 1.0 forbids enlarging: at 96 DPI a 1216 × 1016 area gives min(0.5, 0.625), so
        // 1200 × 800.
        const double f = std::min({(r.width() - s16) / 2400.0, (r.height() - s16) / 1600.0, 1.0});
        const int dw = static_cast<int>(2400 * f);
        const int dh = static_cast<int>(1600 * f);
        // Centring uses the whole area, not the area less the allowance, so half of the allowance
        // remains on either side at the least.
        const int x = r.left + (r.width() - dw) / 2;
        const int y = r.top + (r.height() - dh) / 2;
        // Both sides were cut down to whole pixels, so the ratio can miss 1.5 slightly.
        EXPECT_NEAR(static_cast<double>(dw) / dh, 1.5, 0.01);
        // Inside, each half in its colour; just outside, the card.
        EXPECT_TRUE(near(page.pixel(x + dw / 4, y + dh / 2), LEFT));
        EXPECT_TRUE(near(page.pixel(x + 3 * dw / 4, y + dh / 2), RIGHT));
        // Three pixels to either side of the seam, one near the top edge and one near the bottom:
        // a small sideways shift already puts the wrong colour here.
        EXPECT_TRUE(near(page.pixel(x + dw / 2 - 3, y + 2), LEFT));
        EXPECT_TRUE(near(page.pixel(x + dw / 2 + 3, y + dh - 3), RIGHT));
        // The samples two or three pixels outside catch a picture drawn too large, which the
        // inside samples would miss.
        EXPECT_FALSE(near(page.pixel(x - 3, y + dh / 2), LEFT));
        EXPECT_FALSE(near(page.pixel(x + dw + 2, y + dh / 2), RIGHT));
        EXPECT_FALSE(near(page.pixel(x + dw / 2, y - 3), LEFT));
        EXPECT_TRUE(dialogs.shown.empty());
#ifdef VARLO_SCREENSHOT_DIR
        // Built in only when the macro is defined. The DPI in the name keeps the pictures of the
        // two screens apart.
        fs::create_directories(VARLO_SCREENSHOT_DIR);
        page.save(QString::fromStdString(std::string(VARLO_SCREENSHOT_DIR) + "/program-preview-" +
                                         std::to_string(app.theme.read()->dpi) + "dpi.png"));
#endif
    }
}

}  // namespace
}  // namespace varlo::gui

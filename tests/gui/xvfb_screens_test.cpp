// Screenshots of the real window on a virtual X server: what a person sees
// must sit where the layout and the page painting put it, in the palette's
// colours. The CTest entry sets the server's DPI; the pictures are kept in the
// build folder for a look.
#include <cstdlib>
#include <filesystem>

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/gui/support/qt_window.h"

namespace varlo::gui {
namespace {

using testing::QtWindow;

// Each test shows one page in a real window, grabs the whole screen and compares single pixels
// with the palette. The expected positions come from two places: a fresh run of the layout on the
// application's current state, and rectangles held in that state. A page must therefore be shown
// and its state set before the grab, and the rectangles looked up before another page is shown.
// Pixel coordinates count from the surface's top left, and `Shot` shifts them by the surface's
// place on the screen.
struct Shot {
    QImage image;
    QPoint origin;  // the surface's top left on the screen

    Rgb at(int x, int y) const {
        // The mask drops the alpha byte, leaving 0xRRGGBB to compare with the palette.
        const QRgb p = image.pixel(origin.x() + x, origin.y() + y);
        return Rgb{static_cast<std::uint32_t>(p & 0xFFFFFF)};
    }
};

// Colours are compared as text so that a failure prints them readably; '#', six digits and the
// terminating zero fill the eight bytes exactly.
std::string hex(Rgb c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%06X", c.value);
    return buf;
}

// A macro rather than a function, so a failure names the line of the check that made it. The
// coordinates are expanded twice, so pass expressions without side effects.
#define EXPECT_PIXEL(shot, x, y, colour) \
    EXPECT_EQ(hex((shot).at((x), (y))), hex(colour)) << "at " << (x) << "," << (y)

std::uint32_t expected_dpi() {
    const char* v = std::getenv("VARLO_EXPECT_DPI");
    return v ? static_cast<std::uint32_t>(std::atoi(v)) : 96;
}

class XvfbScreens : public ::testing::TestWithParam<bool> {
protected:
    // The DPI is read first because the window's size is scaled by it. A failed assertion here
    // keeps the test body from running, so no pixels are compared in a window that is hidden or at
    // another DPI.
    void SetUp() override {
        dpi_ = expected_dpi();
        w_ = std::make_unique<QtWindow>(GetParam() ? ThemeChoice::dark : ThemeChoice::light, scale(1000, dpi_),
                                        scale(800, dpi_));
        w_->window.move(0, 0);
        w_->window.show();
        // A widget gets keyboard focus only in an active window, and the tests expect a focused
        // field's frame in the accent colour.
        QApplication::setActiveWindow(&w_->window);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w_->window));
        ASSERT_EQ(w_->host.dpi(), dpi_) << "Xft.dpi did not reach the screen";
        ASSERT_EQ(w_->app.theme.read()->dpi, dpi_);
        palette_ = GetParam() ? dark_palette() : light_palette();
    }

    int s(int v) const { return scale(v, dpi_); }

    // Where the layout's formulas put a control on the current page.
    Rect rect_of(ControlId id) {
        const AppState& app = w_->app;
        LayoutInput in;
        in.page = app.page;
        in.encrypt = app.encrypt;
        in.format = app.format;
        in.send_without_password = app.send_without_password;
        in.confirmation_open = app.confirmation_open;
        in.result_is_shipment = app.result_is_shipment;
        // The surface's size, not the window's: placements are relative to the surface, as are the
        // coordinates `Shot::at` takes.
        in.width = w_->host.surface().width();
        in.height = w_->host.surface().height();
        in.dpi = dpi_;
        const PageLayout layout = compute_layout(in);
        const Placement* p = layout.find(id);
        if (!p) {
            // A fatal assertion can't be used in a function that returns a value, so this records
            // the failure and hands back an empty rectangle; the caller's pixel checks still run.
            ADD_FAILURE() << id << " is not placed";
            return {};
        }
        // Right and bottom are exclusive: x 10 with width 5 gives right 15, and the last column
        // covered is 14.
        return {p->x, p->y, p->x + p->width, p->y + p->height};
    }

    Shot grab(const char* name) {
        // Paints at once, then lets pending events run, so the picture shows the state just set.
        w_->window.repaint();
        QApplication::processEvents();
        // Window 0 means the whole screen, which is why the surface's origin has to be kept with
        // the image.
        Shot shot{QGuiApplication::primaryScreen()->grabWindow(0).toImage(), w_->host.surface().mapToGlobal(QPoint(0, 0))};
        const std::filesystem::path dir = VARLO_SCREENSHOT_DIR;
        std::filesystem::create_directories(dir);
        // Theme and DPI are part of the name, as in "pack-1-dark-96.png", so runs with other
        // settings don't overwrite each other's pictures.
        const std::string file = std::string(name) + (GetParam() ? "-dark-" : "-light-") + std::to_string(dpi_) + ".png";
        shot.image.save(QString::fromStdString((dir / file).string()));
        return shot;
    }

    // A button with a one-pixel outline covers exactly its rectangle.
    void expect_button(const Shot& shot, ControlId id, Rgb surface, Rgb outline) {
        SCOPED_TRACE(id);
        const Rect r = rect_of(id);
        const int mid = (r.top + r.bottom) / 2;
        // Edges are checked from both sides: left - 1 and right are the first pixels outside, left
        // and right - 1 the outline itself. A shift of one pixel either way fails.
        EXPECT_PIXEL(shot, r.left - 1, mid, palette_.background);
        EXPECT_PIXEL(shot, r.left, mid, outline);
        EXPECT_PIXEL(shot, r.left + 2, mid, surface);
        EXPECT_PIXEL(shot, r.right - 3, mid, surface);
        EXPECT_PIXEL(shot, r.right - 1, mid, outline);
        EXPECT_PIXEL(shot, r.right, mid, palette_.background);
        EXPECT_PIXEL(shot, (r.left + r.right) / 2, r.top, outline);
        EXPECT_PIXEL(shot, (r.left + r.right) / 2, r.top + 1, surface);
        EXPECT_PIXEL(shot, (r.left + r.right) / 2, r.bottom - 1, outline);
    }

    // The check box of a check button: its box, drawn at the left of the button.
    void expect_check(const Shot& shot, ControlId id, bool on) {
        SCOPED_TRACE(id);
        const Rect r = rect_of(id);
        const int side = s(18);
        const int left = r.left + s(2);
        // Centred in the button's height: a box of 18 in a button of 24 starts 3 pixels down.
        const int top = r.top + (r.height() - side) / 2;
        EXPECT_PIXEL(shot, left, top + side / 2, on ? palette_.accent : palette_.secondary);
        EXPECT_PIXEL(shot, left + 2, top + 2, on ? palette_.accent : palette_.input);
        EXPECT_PIXEL(shot, left - 1, top + side / 2, palette_.background);
    }

    // The frame the page draws around a text field.
    void expect_frame(const Shot& shot, ControlId id, bool focused) {
        SCOPED_TRACE(id);
        const Rect e = rect_of(id);
        // The frame is wider than the field by s(10) on each side and taller by half the
        // difference of 34 and 20, so 7 above and below when unscaled. Both heights are scaled
        // before subtracting; scaling 14 could round differently.
        const Rect f{e.left - s(10), e.top - (s(34) - s(20)) / 2, e.right + s(10), e.bottom + (s(34) - s(20)) / 2};
        const int mid = (f.top + f.bottom) / 2;
        EXPECT_PIXEL(shot, f.left - 1, mid, palette_.background);
        EXPECT_PIXEL(shot, f.left, mid, focused ? palette_.accent : palette_.border);
        EXPECT_PIXEL(shot, f.left + 2, mid, palette_.input);
        EXPECT_PIXEL(shot, f.right - 1, mid, focused ? palette_.accent : palette_.border);
        const int x = f.left + s(4) + 2;
        EXPECT_PIXEL(shot, x, f.bottom - 1, focused ? palette_.accent : palette_.border);
        // Focus thickens only the bottom line, to two pixels; the row above it keeps the input
        // colour either way.
        EXPECT_PIXEL(shot, x, f.bottom - 2, focused ? palette_.accent : palette_.input);
        EXPECT_PIXEL(shot, x, f.bottom - 3, palette_.input);
    }

    // A strength bar: the fill to its fraction of the track, then the track.
    void expect_bar(const Shot& shot, const Rect& bar, PasswordStrength cls) {
        SCOPED_TRACE(static_cast<int>(cls));
        const int mid = (bar.top + bar.bottom) / 2;
        // With a fill of 100 pixels the samples fall at 3 and 96, inside the fill, and at 103, on
        // the track.
        const int fill = progress_fill_width(strength_fraction(cls), bar.width());
        EXPECT_PIXEL(shot, bar.left + 3, mid, strength_colour(cls, palette_));
        EXPECT_PIXEL(shot, bar.left + fill - 4, mid, strength_colour(cls, palette_));
        // A full bar leaves no track, and the sample would land beyond the bar.
        if (fill < bar.width()) {
            EXPECT_PIXEL(shot, bar.left + fill + 3, mid, palette_.border);
        }
        EXPECT_PIXEL(shot, bar.left + 3, bar.top - 1, palette_.background);
    }

    std::uint32_t dpi_ = 96;
    // Built in `SetUp`, since its size depends on the DPI read there.
    std::unique_ptr<QtWindow> w_;
    Palette palette_;
};

TEST_P(XvfbScreens, PackPageWithPasswordAndOwnFormat) {
    // Set before the page is shown, because the layout takes it as an input.
    w_->app.encrypt = true;
    show_page(w_->app, Page::pack);
    w_->widget(ctl::pack_password)->setFocus();
    for (PasswordStrength cls = 1; cls <= 4; ++cls) {
        // The password's length is also the class expected: "xxx" must give class 3.
        set_text(w_->app, ctl::pack_password, std::string(cls, 'x'));
        update_pack_strength(w_->app);
        const Shot shot = grab(("pack-" + std::to_string(cls)).c_str());
        expect_bar(shot, w_->app.pack_strength_rect, cls);
        // Every strength gets a picture and a bar check; the other controls are checked once, on
        // the first picture.
        if (cls != 1) continue;
        EXPECT_PIXEL(shot, 3, 3, palette_.background);
        expect_button(shot, ctl::pack_start, palette_.accent, palette_.accent);
        expect_button(shot, ctl::pack_level_normal, palette_.accent_light, palette_.accent);
        expect_button(shot, ctl::pack_level_fast, palette_.card, palette_.border);
        expect_button(shot, ctl::pack_suite_cascade, palette_.accent_light, palette_.accent);
        expect_button(shot, ctl::pack_suite_cascade3, palette_.card, palette_.border);
        expect_button(shot, ctl::pack_back, palette_.card, palette_.border);
        expect_check(shot, ctl::pack_encrypt, true);
        expect_check(shot, ctl::pack_show_password, false);
        expect_frame(shot, ctl::pack_password, true);
        expect_frame(shot, ctl::pack_repeat, false);
        expect_frame(shot, ctl::pack_save_as, false);
    }
}

TEST_P(XvfbScreens, SendPageWithPassword) {
    show_page(w_->app, Page::send);
    w_->widget(ctl::send_password)->setFocus();
    set_text(w_->app, ctl::send_password, "xx");
    update_send_strength(w_->app);
    const Shot shot = grab("send");
    expect_bar(shot, w_->app.send_strength_rect, 2);
    expect_button(shot, ctl::send_next, palette_.accent, palette_.accent);
    expect_button(shot, ctl::send_mail, palette_.accent_light, palette_.accent);  // mail
    expect_button(shot, ctl::send_cloud, palette_.card, palette_.border);
    expect_button(shot, ctl::send_add_files, palette_.card, palette_.border);
    expect_check(shot, ctl::send_no_password, false);
    expect_frame(shot, ctl::send_password, true);
    expect_frame(shot, ctl::send_repeat, false);
    expect_frame(shot, ctl::send_name, false);
    // The list of inputs in the card colour.
    const Rect list = rect_of(ctl::send_list);
    EXPECT_PIXEL(shot, list.left + 5, list.bottom - 5, palette_.card);
}

TEST_P(XvfbScreens, HomeCardAndResultBadge) {
    show_page(w_->app, Page::home);
    Shot shot = grab("home");
    const Rect card = w_->app.home_card_rect;
    // The inset of s(12) keeps the sample away from the card's corners and edge.
    EXPECT_PIXEL(shot, card.left + s(12), card.top + s(12), palette_.card);
    EXPECT_PIXEL(shot, card.right - s(12), card.bottom - s(12), palette_.card);
    EXPECT_PIXEL(shot, card.left - 1, (card.top + card.bottom) / 2, palette_.background);
    EXPECT_PIXEL(shot, (card.left + card.right) / 2, card.bottom, palette_.background);
    expect_button(shot, ctl::home_pack, palette_.accent, palette_.accent);
    expect_button(shot, ctl::home_extract, palette_.card, palette_.border);

    w_->app.result_ok = true;
    // From here `rect_of` answers for the result page, so the home page's buttons had to be
    // checked above.
    show_page(w_->app, Page::result);
    shot = grab("result");
    const Rect badge = w_->app.result_badge_rect;
    EXPECT_EQ(badge, (Rect{rect_of(ctl::result_copy).left, s(24),
                           rect_of(ctl::result_copy).left + s(40), s(24) + s(40)}));
    const int cx = (badge.left + badge.right) / 2;
    // In a badge of 40 the radius is 20: this pixel's centre lies about 17.5 from the middle,
    // inside the circle, while the one at (1, 1) lies about 26 away, outside it.
    EXPECT_PIXEL(shot, cx, badge.top + 2, palette_.success);
    EXPECT_PIXEL(shot, badge.left + 2, (badge.top + badge.bottom) / 2, palette_.success);
    EXPECT_PIXEL(shot, badge.left + 1, badge.top + 1, palette_.background);  // a circle, not a square
    EXPECT_PIXEL(shot, badge.right, (badge.top + badge.bottom) / 2, palette_.background);
    const Rect text = rect_of(ctl::result_text);
    // The border stands s(12) to the left of the text control, so both samples lie outside the
    // control, on what the page paints around it.
    EXPECT_PIXEL(shot, text.left - s(12) + 2, (text.top + text.bottom) / 2, palette_.input);
    EXPECT_PIXEL(shot, text.left - s(12), (text.top + text.bottom) / 2, palette_.border);
}

// The flag picks the window's theme, the expected palette and the picture's name together.
INSTANTIATE_TEST_SUITE_P(Themes, XvfbScreens, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "dark" : "light"; });

}  // namespace
}  // namespace varlo::gui

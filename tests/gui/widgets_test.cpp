/*
 * Draws widgets and whole pages onto a RecordingCanvas and compares the recorded calls with fixed
 * rectangles, colours and fonts. Buttons and the progress bar are drawn directly, and their calls
 * are checked by position, so the drawing order is part of what these tests fix. The page tests
 * set state in a FakeWindow, show a page, paint it and then search the calls by exact rectangle. A
 * canvas that is painted again has its calls cleared first, so a search sees one paint only.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "gui/ui.h"
#include "tests/gui/support/fakes.h"

namespace varlo::gui {
namespace {

using testing::DrawCall;
using testing::RecordingCanvas;

// The expected colours come from the light palette, so draw() below has to build a light theme for
// them to match.
const Palette& P = light_palette();

TEST(ThemeTest, FontHeightsAndPalettes) {
    // The sizes fit point sizes scaled by dpi / 72 and rounded: a body of 10 points gives 13.3,
    // 16.7 and 20, hence 13, 17 and 20 pixels. Scaling the 96 DPI pixel size instead would give 16
    // at 120 DPI.
    const struct {
        std::uint32_t dpi;
        int body, title, small, icons, digest;
    } cases[] = {{96, 13, 20, 12, 16, 11},
                 {120, 17, 25, 15, 20, 13},
                 {144, 20, 30, 18, 24, 16},
                 {72, 13, 20, 12, 16, 11}};
    for (const auto& c : cases) {
        // Only the 120 DPI row is dark, so one table covers both palettes.
        const Theme t = build_theme(c.dpi == 120, c.dpi);
        // A DPI below 96 is raised to 96, which is why the 72 row repeats the sizes of the first.
        EXPECT_EQ(t.dpi, std::max(c.dpi, 96u));
        EXPECT_EQ(t.font(FontRole::body).pixel_size, c.body);
        EXPECT_EQ(t.font(FontRole::semibold).pixel_size, c.body);
        EXPECT_EQ(t.font(FontRole::semibold).weight, 600);
        EXPECT_EQ(t.font(FontRole::title).pixel_size, c.title);
        EXPECT_EQ(t.font(FontRole::small).pixel_size, c.small);
        EXPECT_EQ(t.font(FontRole::mono).pixel_size, c.small);
        EXPECT_EQ(t.font(FontRole::icons).pixel_size, c.icons);
        EXPECT_EQ(t.font(FontRole::digest).pixel_size, c.digest);
        EXPECT_EQ(t.font(FontRole::digest).face, t.font(FontRole::mono).face);
        EXPECT_EQ(t.dark, c.dpi == 120);
        EXPECT_EQ(t.colours.accent, (t.dark ? dark_palette() : light_palette()).accent);
    }
    EXPECT_EQ(theme_choice_from_setting("system"), ThemeChoice::system);
    EXPECT_EQ(theme_choice_from_setting("light"), ThemeChoice::light);
    // The match is case-sensitive, and a value that matches no choice falls back to dark.
    EXPECT_EQ(theme_choice_from_setting("Light"), ThemeChoice::dark);
    EXPECT_EQ(theme_choice_from_setting(""), ThemeChoice::dark);
}

TEST(ProgressBarTest, FillWidths) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The fill is the bar's width times the fraction, rounded: 0.25 of 300 is 75, so it ends at 10
    // + 75 = 85. A fraction of 0.001 gives 0.3, which rounds to nothing, and then no fill is drawn
    // instead of one raised to the corner. Fractions above 1 stop at the full width; negative ones
    // and NaN count as empty.
    const struct {
        double fraction;
        Rect r;
        std::optional<Rect> fill;
        int corner;
    } cases[] = {
        {0.01, {0, 0, 300, 8}, Rect{0, 0, 8, 8}, 8},  // 3 pixels raised to the corner
        {0.001, {0, 0, 300, 8}, std::nullopt, 8},
        {0.0, {0, 0, 300, 8}, std::nullopt, 8},
        {nan, {0, 0, 300, 8}, std::nullopt, 8},
        {-1.0, {0, 0, 300, 8}, std::nullopt, 8},
        {0.25, {10, 5, 310, 9}, Rect{10, 5, 85, 9}, 4},
        {0.8, {10, 5, 310, 9}, Rect{10, 5, 250, 9}, 4},
        {2.0, {10, 5, 310, 9}, Rect{10, 5, 310, 9}, 4},
        {0.5, {0, 0, 101, 2}, Rect{0, 0, 51, 2}, 2},  // 50.5 rounds away from zero; thin bar: corner 2
    };
    for (const auto& c : cases) {
        RecordingCanvas canvas;
        draw_progress_bar(canvas, c.r, c.fraction, P.success, P.border);
        ASSERT_GE(canvas.calls.size(), 1u);
        EXPECT_EQ(canvas.calls[0].rect, c.r);
        EXPECT_EQ(canvas.calls[0].fill_colour, P.border);
        EXPECT_EQ(canvas.calls[0].corner, c.corner);
        // An empty bar must record the track alone; a fill of zero width would still count as a
        // second call.
        if (!c.fill) {
            EXPECT_EQ(canvas.calls.size(), 1u) << c.fraction;
            continue;
        }
        ASSERT_EQ(canvas.calls.size(), 2u) << c.fraction;
        EXPECT_EQ(canvas.calls[1].rect, *c.fill) << c.fraction;
        EXPECT_EQ(canvas.calls[1].fill_colour, P.success);
    }
}

// Returns the calls in drawing order for one button with a fixed label and a light theme, so
// callers can index them: background first, then the face if the kind has one, then the label.
std::vector<DrawCall> draw(OwnerDrawKind kind, DrawItem item, bool on = false, std::uint32_t dpi = 96) {
    RecordingCanvas canvas;
    draw_owner_button(canvas, item, kind, on, "Etykieta", build_theme(false, dpi));
    return canvas.calls;
}

TEST(OwnerButtonTest, Looks) {
    const Rect r{10, 20, 130, 54};
    const DrawItem plain{r};
    // Accent: enabled, disabled, pressed.
    auto calls = draw(OwnerDrawKind::accent, plain);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, DrawCall::fill);
    EXPECT_EQ(calls[0].fill_colour, P.background);
    EXPECT_EQ(calls[1].fill_colour, P.accent);
    EXPECT_EQ(calls[1].corner, 8);
    EXPECT_EQ(calls[2].fill_colour, P.on_accent);
    EXPECT_EQ(calls[2].font, FontRole::semibold);
    // The flags after the rectangle are pressed, disabled and focused, in that order.
    calls = draw(OwnerDrawKind::accent, {r, false, true, false});
    EXPECT_EQ(calls[1].fill_colour, P.border);
    EXPECT_EQ(calls[2].fill_colour, P.secondary);
    calls = draw(OwnerDrawKind::accent, {r, true, false, false});
    ASSERT_EQ(calls.size(), 5u);
    // Pressing adds two calls before the label; this one is a ring inset by 2 on each side, and
    // the label moves from index 2 to 4.
    EXPECT_EQ(calls[3].rect, (Rect{12, 22, 128, 52}));
    EXPECT_EQ(calls[3].outline, P.on_accent);
    EXPECT_EQ(calls[4].kind, DrawCall::text);

    // Toggle on and off; off looks like a normal button.
    calls = draw(OwnerDrawKind::toggle, plain, true);
    EXPECT_EQ(calls[1].fill_colour, P.accent_light);
    EXPECT_EQ(calls[1].outline, P.accent);
    EXPECT_EQ(calls[2].fill_colour, P.accent);
    const auto off = draw(OwnerDrawKind::toggle, plain, false);
    const auto normal = draw(OwnerDrawKind::normal, plain);
    // The sizes must agree before the calls are compared by index.
    ASSERT_EQ(off.size(), normal.size());
    EXPECT_EQ(off[1].fill_colour, P.card);
    EXPECT_EQ(off[2].fill_colour, normal[2].fill_colour);
    EXPECT_EQ(draw(OwnerDrawKind::normal, {r, true, false, false})[1].fill_colour, P.alt);

    // Focus: a dotted outline inset by one, also around a link; not on check boxes.
    for (OwnerDrawKind k : {OwnerDrawKind::normal, OwnerDrawKind::link}) {
        calls = draw(k, {r, false, false, true});
        // The focus outline is the last call, drawn over the finished button.
        EXPECT_EQ(calls.back().style, PenStyle::dot);
        EXPECT_EQ(calls.back().rect, (Rect{11, 21, 129, 53}));
        EXPECT_EQ(calls.back().outline, P.text);
        // With a fill, the outline would cover the label drawn before it.
        EXPECT_FALSE(calls.back().fill_colour);
    }
    for (const DrawCall& c : draw(OwnerDrawKind::check, {r, false, false, true}))
        EXPECT_NE(c.style, PenStyle::dot);

    // Link: text only, accent, text colour while pressed.
    calls = draw(OwnerDrawKind::link, plain);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].fill_colour, P.accent);
    EXPECT_EQ(draw(OwnerDrawKind::link, {r, true, false, false})[1].fill_colour, P.text);
}

TEST(OwnerButtonTest, CheckBox) {
    const Rect r{100, 200, 400, 226};
    // On at 96 DPI: an 18-pixel accent box 2 in, centred, with the check glyph; label 8 to its right.
    auto calls = draw(OwnerDrawKind::check, DrawItem{r}, true);
    ASSERT_EQ(calls.size(), 4u);
    // Centring gives (26 − 18) / 2 = 4, so the box runs from 204 to 222.
    EXPECT_EQ(calls[1].rect, (Rect{102, 204, 120, 222}));
    EXPECT_EQ(calls[1].corner, 4);
    EXPECT_EQ(calls[1].fill_colour, P.accent);
    EXPECT_EQ(calls[2].text_value, GLYPH_CHECK);
    EXPECT_EQ(calls[2].fill_colour, P.on_accent);
    EXPECT_EQ(calls[3].rect, (Rect{128, 200, 400, 226}));
    EXPECT_EQ(calls[3].fill_colour, P.text);
    // Off and disabled at 144 DPI: an input-coloured box with a secondary outline.
    calls = draw(OwnerDrawKind::check, {r, false, true, false}, false, 144);
    // Without the glyph there are three calls, so the label is at index 2 here and not 3.
    ASSERT_EQ(calls.size(), 3u);
    // At 144 DPI the sizes grow by half: box 27, indent 3, gap 12. The box is then taller than the
    // 26-pixel row; the offset (26 − 27) / 2 truncates to 0, so it starts at the row's top and
    // ends one pixel below it.
    EXPECT_EQ(calls[1].rect, (Rect{103, 200, 130, 227}));
    EXPECT_EQ(calls[1].fill_colour, P.input);
    EXPECT_EQ(calls[1].outline, P.secondary);
    EXPECT_EQ(calls[2].rect.left, 130 + 12);
    EXPECT_EQ(calls[2].fill_colour, P.secondary);
}

// The results fit the smaller of the first argument / 200 and the second / 3, capped at 100: 250
// and 1.5 give min(1.25, 0.5), so 50, while 120 and 10 give min(0.6, 3.3), so 60.
TEST(PaintTest, EntropyPercent) {
    EXPECT_EQ(entropy_percent(250, 1.5), 50);
    EXPECT_EQ(entropy_percent(120, 10.0), 60);
    EXPECT_EQ(entropy_percent(0, 0.0), 0);
    EXPECT_EQ(entropy_percent(400, 30.0), 100);
}

// Returns the first rounded rectangle with exactly these bounds, or null. The pointer leads into
// the caller's vector, so it must not be used after the calls are cleared or painted again, and
// the vector must not be a temporary.
const DrawCall* find_round(const std::vector<DrawCall>& calls, Rect r) {
    for (const DrawCall& c : calls)
        if (c.kind == DrawCall::round && c.rect == r) return &c;
    return nullptr;
}

TEST(PaintTest, FramesAndStrengthBars) {
    testing::FakeWindow w;
    w.app.encrypt = true;
    show_page(w.app, Page::pack);
    // The painter finds the focused field through the host's handle, so this has to be set before
    // painting.
    w.host.focus_handle = find_control(w.app, ctl::pack_password);
    w.app.pack_strength = 2;
    RecordingCanvas canvas;
    paint_page(w.app, canvas, {});
    // 211 at 240,261 392 × 20: frame 10 out, 7 up and down; focused: accent and a bottom line.
    const DrawCall* focused = find_round(canvas.calls, {230, 254, 642, 288});
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(focused->outline, P.accent);
    EXPECT_EQ(focused->fill_colour, P.input);
    bool line = false;
    // The line is 2 pixels high at the frame's lower edge and stops 4 short of it on both sides.
    for (const DrawCall& c : canvas.calls) line |= c.kind == DrawCall::fill && c.rect == Rect{234, 286, 638, 288};
    EXPECT_TRUE(line);
    const DrawCall* other = find_round(canvas.calls, {230, 294, 642, 328});  // 214, not focused
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->outline, P.border);
    const DrawCall* fill = find_round(canvas.calls, {230, 341, 381, 345});  // half of 302
    ASSERT_NE(fill, nullptr);
    EXPECT_EQ(fill->fill_colour, P.warning);

    // Without a password there is no bar; class 0 shows the track alone.
    w.app.encrypt = false;
    show_page(w.app, Page::pack);
    // Dropping the first paint's calls keeps its strength bar out of the search below; it also
    // ends the life of the pointers found above.
    canvas.calls.clear();
    paint_page(w.app, canvas, {});
    EXPECT_EQ(find_round(canvas.calls, {230, 341, 532, 345}), nullptr);
    show_page(w.app, Page::send);
    w.app.send_strength = 0;
    canvas.calls.clear();
    paint_page(w.app, canvas, {});
    EXPECT_NE(find_round(canvas.calls, {230, 641, 538, 645}), nullptr);
    // The track above is 308 wide; a fill of 8 at its left end must be missing.
    EXPECT_EQ(find_round(canvas.calls, {230, 641, 238, 645}), nullptr);

    // A text box never counts as focused.
    w.app.result_ok = false;
    show_page(w.app, Page::result);
    w.host.focus_handle = find_control(w.app, ctl::result_text);
    canvas.calls.clear();
    paint_page(w.app, canvas, {});
    const Rect box = w.at(ctl::result_text).rect;
    // A text box has wider margins than an edit field, 12 and 10 instead of 10 and 7.
    const DrawCall* frame = find_round(canvas.calls, {box.left - 12, box.top - 10, box.right + 12, box.bottom + 10});
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->outline, P.border);
    const DrawCall* badge = find_round(canvas.calls, {120, 24, 160, 64});
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->fill_colour, P.error);
    // The corner equals the badge's 40-pixel side.
    EXPECT_EQ(badge->corner, 40);
}

TEST(PaintTest, HomeCardAndBrandLine) {
    testing::FakeWindow w;
    show_page(w.app, Page::home);
    RecordingCanvas canvas;
    paint_page(w.app, canvas, {});
    ASSERT_NE(find_round(canvas.calls, {120, 106, 880, 564}), nullptr);
    bool dashed = false, icon = false, brand = false;
    // The flags are gathered over all calls, so this test does not depend on the drawing order.
    for (const DrawCall& c : canvas.calls) {
        dashed |= c.kind == DrawCall::round && c.style == PenStyle::dash && c.outline == P.secondary;
        icon |= c.kind == DrawCall::icon && c.rect == Rect{464, 229, 536, 301};  // tile 458,223
        brand |= c.kind == DrawCall::text && c.text_value == "Varlo Halvren" && c.rect == Rect{24, 773, 976, 795};
    }
    EXPECT_TRUE(dashed);
    EXPECT_TRUE(icon);
    EXPECT_TRUE(brand);
}

}  // namespace
}  // namespace varlo::gui

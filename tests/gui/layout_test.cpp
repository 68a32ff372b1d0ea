/*
 * Pins the geometry compute_layout returns for the window's pages, given a client size, a DPI and
 * the page's options. Some tests compare exact coordinates, mostly on a 1000 × 800 client at 96
 * DPI, where the content column runs from x 120 to 880; others sweep pages and options for rules
 * such as no duplicate control, no negative size and no overlap. A Placement holds x, y, width and
 * height, while a Rect holds left, top, right and bottom, so the two kinds of expected numbers
 * read differently. Hidden controls are left out of the placements, so find returning null is how
 * the tests see them.
 */
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "gui/ui.h"

namespace varlo::gui {
namespace {

// Options not set here keep LayoutInput's own defaults, and the expected numbers depend on them: a
// pack page with only encrypt turned on gets its five cipher buttons from the default format.
LayoutInput input(Page page, int w = 1000, int h = 800, std::uint32_t dpi = 96) {
    LayoutInput in;
    in.page = page;
    in.width = w;
    in.height = h;
    in.dpi = dpi;
    return in;
}

// Same field order as Placement, so a row reads as id, x, y, width, height.
struct Want {
    ControlId id;
    int x, y, w, h;
};

// Checks only the listed controls; others on the page may be anywhere. The ASSERT leaves this
// helper, not the calling test: after a missing control the remaining rows are skipped, but the
// test goes on.
void expect_placements(const PageLayout& l, std::initializer_list<Want> wants) {
    for (const Want& w : wants) {
        const Placement* p = l.find(w.id);
        ASSERT_NE(p, nullptr) << w.id;
        EXPECT_EQ(*p, (Placement{w.id, w.x, w.y, w.w, w.h})) << w.id;
    }
}

// Fatal ASSERT macros need a function returning void, so a missing column is recorded with
// ADD_FAILURE and 0 is returned; the caller's comparison then runs as well.
int column(const PageLayout& l, ControlId id, int c) {
    for (const ColumnWidth& cw : l.columns)
        if (cw.id == id && cw.column == c) return cw.width;
    ADD_FAILURE() << "no column " << c << " of " << id;
    return 0;
}

TEST(LayoutTest, PackPageWithPasswordAndOwnFormat) {
    LayoutInput in = input(Page::pack);
    in.encrypt = true;
    const PageLayout l = compute_layout(in);
    // The password row fills the 650 wide field column exactly: 650 − 40 − 90 − 90 − 3 × 6 = 412
    // for the box, whose text field is inset by 10 on both sides to 392. The last button ends at
    // 790 + 90 = 880. The cipher buttons step by 125 + 6 = 131, so the fifth starts at 230 + 4 ×
    // 131 = 754.
    expect_placements(
        l, {
               {ctl::pack_password, 240, 261, 392, 20},  // field of row 254, width 412
               {ctl::pack_password_eye, 648, 254, 40, 34},
               {ctl::pack_generate, 694, 254, 90, 34},
               {ctl::pack_from_vault, 790, 254, 90, 34},
               {ctl::pack_strength, 542, 334, 110, 18},
               // The two boxes one above the other, each as wide as the field column.
               {ctl::pack_show_password, 230, 354, 650, 26},
               {ctl::pack_save_to_vault, 230, 380, 650, 26},
               {ctl::pack_suite_aes, 230, 416, 125, 34},  // cipher row: (650 − 4 × 6) / 5
               {ctl::pack_suite_cascade, 361, 416, 125, 34},
               {ctl::pack_suite_cascade3, 754, 416, 125, 34},
               {ctl::pack_more_options, 120, 460, 330, 24},
               {ctl::pack_message, 120, 514, 760, 40},
               {ctl::pack_back, 120, 714, 120, 34},
               {ctl::pack_start, 710, 714, 170, 34},
           });
    // The bar stops 10 before its label at 542. It is 4 high and centred on the label: 334 + 18 /
    // 2 = 343, hence 341 to 345.
    EXPECT_EQ(l.pack_strength, (Rect{230, 341, 532, 345}));
}

TEST(LayoutTest, PackPageCipherRowAndRowsFollowOptions) {
    LayoutInput zip = input(Page::pack);
    zip.encrypt = true;
    zip.format = ArchiveFormat::zip;
    const PageLayout z = compute_layout(zip);
    expect_placements(z, {{ctl::pack_suite_aes, 230, 416, 120, 34}});
    // With one cipher left the row is no longer divided by five: the remaining button is 120 wide,
    // and the other four must be absent rather than placed with no size.
    for (ControlId id : {ctl::pack_suite_cascade, ctl::pack_suite_twofish, ctl::pack_suite_serpent,
                         ctl::pack_suite_cascade3})
        EXPECT_EQ(z.find(id), nullptr) << id;

    const PageLayout plain = compute_layout(input(Page::pack));
    // Without encryption the rows below move up by 206, from 460 to 254, into the place of the
    // password row. The message keeps its distance of 54 below the options button: 308 − 254 = 514
    // − 460.
    expect_placements(plain, {{ctl::pack_more_options, 120, 254, 330, 24},
                              {ctl::pack_message, 120, 308, 760, 40}});
    EXPECT_FALSE(plain.pack_strength);
    for (ControlId id : {ctl::pack_password_label, ctl::pack_password, ctl::pack_password_eye,
                         ctl::pack_repeat_label, ctl::pack_repeat, ctl::pack_strength,
                         ctl::pack_show_password, ctl::pack_suite_label, ctl::pack_suite_aes,
                         ctl::pack_generate, ctl::pack_from_vault, ctl::pack_save_to_vault})
        EXPECT_EQ(plain.find(id), nullptr) << id;
}

TEST(LayoutTest, SendPageWithPasswordCollapsed) {
    const PageLayout l = compute_layout(input(Page::send));
    expect_placements(
        l, {
               {ctl::send_list, 120, 60, 760, 300},
               {ctl::send_add_files, 120, 364, 160, 34},
               {ctl::send_add_folder, 286, 364, 160, 34},
               {ctl::send_remove, 452, 364, 160, 34},
               {ctl::send_mail, 230, 408, 212, 34},
               {ctl::send_name_label, 120, 488, 110, 34},  // name row 480
               {ctl::send_name, 240, 487, 630, 20},
               {ctl::send_no_password, 230, 524, 200, 26},
               {ctl::send_password_label, 120, 562, 110, 34},  // password rows 554 and 594
               {ctl::send_password, 240, 561, 398, 20},
               {ctl::send_repeat_label, 120, 602, 110, 34},
               {ctl::send_repeat, 240, 601, 398, 20},
               {ctl::send_strength, 548, 634, 110, 18},
               {ctl::send_confirmation, 120, 664, 320, 24},
               {ctl::send_message, 120, 692, 760, 20},
           });
    // The first column takes what the fixed ones leave: 760 − 100 − 260 − 4 = 396.
    EXPECT_EQ(column(l, ctl::send_list, 0), 396);
    EXPECT_EQ(column(l, ctl::send_list, 1), 100);
    EXPECT_EQ(column(l, ctl::send_list, 2), 260);
    // The password row here is 418 wide and ends at 648. The bar ends 110 before that, at 538,
    // just as the pack page's ends at 642 − 110 = 532.
    EXPECT_EQ(l.send_strength, (Rect{230, 641, 538, 645}));
}

// The list absorbs the change in the rows below it: its height falls from 300 to 256, while the
// message line stays at 692 as in the collapsed case.
TEST(LayoutTest, SendPageWithoutPasswordAndExpanded) {
    LayoutInput in = input(Page::send);
    in.send_without_password = true;
    in.confirmation_open = true;
    const PageLayout l = compute_layout(in);
    // R = 24 + 122 + 20 + 68 + 22 + 26 + 16 + 22 + 30 = 350; LH = 714 − 10 − 350 − 60 − 38 = 256.
    expect_placements(l, {{ctl::send_list, 120, 60, 760, 256},
                          {ctl::send_no_password_warning, 120, 510, 760, 22},
                          {ctl::send_confirmation, 120, 542, 320, 24}});
    // f = 570, rows of 40 each, message line below the third's label (650 + 8 + 34).
    expect_placements(l, {{ctl::send_signature, 240, 577, 630, 20},
                          {ctl::send_recipient, 240, 657, 630, 20},
                          {ctl::send_message, 120, 692, 760, 20}});
    EXPECT_FALSE(l.send_strength);
}

TEST(LayoutTest, HomeVaultAndContents) {
    const PageLayout home = compute_layout(input(Page::home));
    EXPECT_EQ(home.home_card, (Rect{120, 106, 880, 564}));
    // The two buttons start 20 below the card's bottom edge at 564 and share the content width:
    // (760 − 10) / 2 = 375, the second at 120 + 375 + 10 = 505.
    expect_placements(home, {{ctl::home_pack, 120, 584, 375, 48},
                             {ctl::home_extract, 505, 584, 375, 48},
                             {ctl::home_scan_links, 120, 672, 760, 30}});

    const PageLayout vault = compute_layout(input(Page::vault));
    expect_placements(vault, {{ctl::vault_list, 120, 138, 760, 358}});
    EXPECT_EQ(column(vault, ctl::vault_list, 0), 752);

    const PageLayout contents = compute_layout(input(Page::contents));
    expect_placements(contents, {{ctl::contents_list, 120, 138, 760, 488}});
    // The name column takes the rest again: 760 − 100 − 130 − 140 − 4 = 386.
    EXPECT_EQ(column(contents, ctl::contents_list, 0), 386);
    EXPECT_EQ(column(contents, ctl::contents_list, 1), 100);
    EXPECT_EQ(column(contents, ctl::contents_list, 2), 130);
    EXPECT_EQ(column(contents, ctl::contents_list, 3), 140);

    // An open that shows its rows: the list between the progress lines
    // (the current file's ends at 170) and Cancel (at 714), as wide and
    // with the same columns as on the contents page.
    LayoutInput walking = input(Page::progress);
    // Checked before the flag is set, so that the list is shown to depend on progress_rows and not
    // on the page alone.
    EXPECT_EQ(compute_layout(walking).find(ctl::contents_list), nullptr);
    walking.progress_rows = true;
    const PageLayout progress = compute_layout(walking);
    expect_placements(progress, {{ctl::progress_current, 120, 150, 760, 20},
                                 {ctl::contents_list, 120, 180, 760, 524},
                                 {ctl::progress_cancel, 740, 714, 140, 34}});
    // Compared with the contents page rather than with literals, so a width changed on just one of
    // the two pages fails here.
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(column(progress, ctl::contents_list, c), column(contents, ctl::contents_list, c));
}

TEST(LayoutTest, PaintRectanglesOfTheOtherPages) {
    // These are edges, not sizes: the progress bar is 114 − 106 = 8 high and the badge is 40 × 40.
    EXPECT_EQ(compute_layout(input(Page::progress)).progress, (Rect{120, 106, 880, 114}));
    EXPECT_EQ(compute_layout(input(Page::result)).result_badge, (Rect{120, 24, 160, 64}));
    EXPECT_EQ(compute_layout(input(Page::preview)).preview, (Rect{120, 86, 880, 704}));
    EXPECT_EQ(compute_layout(input(Page::entropy)).sampling_field, (Rect{120, 140, 880, 614}));
}

TEST(LayoutTest, GridAt144Dpi) {
    const struct {
        int v, px;
    } scaled[] = {{7, 11}, {11, 17}, {3, 5}, {18, 27}, {24, 36}, {760, 1140}, {34, 51}, {0, 0}, {-4, -5}};
    // The expected values follow (v × dpi + 48) / 96 with integer division, so halves round up for
    // positive input: 7 gives 1056 / 96 = 11. For −4 it is −528 / 96 = −5.5, cut towards zero to
    // −5, which is why the result is not −6.
    for (const auto& s : scaled) EXPECT_EQ(scale(s.v, 144), s.px) << s.v;
    // Client 1500 × 1185: M 36, CW 1140, X0 180, RH 51, YB 1056.
    const PageLayout l = compute_layout(input(Page::pack, 1500, 1185, 144));
    // The column is centred: (1500 − 1140) / 2 = 180. The start button is aligned to its right
    // edge: 180 + 1140 − 255 = 1065.
    expect_placements(l, {{ctl::pack_title, 180, 36, 1140, 48},
                          {ctl::pack_back, 180, 1056, 180, 51},
                          {ctl::pack_start, 1065, 1056, 255, 51}});
}

TEST(LayoutTest, PlaceInRowAndLayoutRow) {
    // The field is inset by 10 on both sides and centred as a box 20 high, both scaled by DPI,
    // while the row itself is already in pixels. At 144 DPI that gives x 24 + 15, y 100 + (34 −
    // 30) / 2 = 102 and width 300 − 30. A row of 10 would leave −10, which becomes 0.
    EXPECT_EQ(place_in_row(1, 24, 100, 300, 34, 96), (Placement{1, 34, 107, 280, 20}));
    EXPECT_EQ(place_in_row(1, 24, 100, 300, 34, 144), (Placement{1, 39, 102, 270, 30}));
    EXPECT_EQ(place_in_row(1, 24, 100, 10, 34, 96), (Placement{1, 34, 107, 0, 20}));

    const ControlId three[] = {1, 2, 3};
    // (300 − 2 × 10) / 3 is cut to 93, so the step is 103 and the row ends at 349, one pixel short
    // of its full width.
    EXPECT_EQ(layout_row(three, 50, 7, 300, 34, 10),
              (std::vector<Placement>{{1, 50, 7, 93, 34}, {2, 153, 7, 93, 34}, {3, 256, 7, 93, 34}}));
    // No room for the gaps: widths 0, the positions still step by the gap.
    EXPECT_EQ(layout_row(three, 0, 0, 10, -5, 10),
              (std::vector<Placement>{{1, 0, 0, 0, 0}, {2, 7, 0, 0, 0}, {3, 14, 0, 0, 0}}));
    EXPECT_TRUE(layout_row({}, 0, 0, 300, 34, 10).empty());
}

TEST(LayoutTest, LowAndNarrowClientAreas) {
    // The lists and the home card keep their least heights; rows below run past the buttons.
    expect_placements(compute_layout(input(Page::send, 1000, 300)),
                      {{ctl::send_list, 120, 60, 760, 56}});
    expect_placements(compute_layout(input(Page::vault, 1000, 300)),
                      {{ctl::vault_list, 120, 138, 760, 80}});
    EXPECT_EQ(compute_layout(input(Page::home, 1000, 300)).home_card, (Rect{120, 106, 880, 226}));

    // 300 wide: CW 252; the contents name column comes out negative and stays so.
    const PageLayout narrow = compute_layout(input(Page::contents, 300, 800));
    // The 374 is 100 + 130 + 140 + 4, the same fixed part as on a wide page. Only placements are
    // held at 0 or above; column widths are not.
    EXPECT_EQ(column(narrow, ctl::contents_list, 0), 252 - 374);
    for (const Placement& p : narrow.placements) {
        EXPECT_GE(p.width, 0) << p.id;
        EXPECT_GE(p.height, 0) << p.id;
    }
    // The bottom row's four buttons (580 wide with three gaps of 10) share
    // the 222 left in proportion: none covers another.
    expect_placements(narrow, {{ctl::contents_back, 24, 714, 42, 34},
                               {ctl::contents_preview, 76, 714, 42, 34},
                               {ctl::contents_test, 129, 714, 72, 34},
                               {ctl::contents_extract, 211, 714, 65, 34}});
}

// Every combination of the options that change a page.
std::vector<LayoutInput> every_page_and_option(int w, int h, std::uint32_t dpi) {
    std::vector<LayoutInput> out;
    // Relies on Page values running without holes from 0 to vault as the last one; a page added
    // after vault would not be swept.
    for (int page = 0; page <= static_cast<int>(Page::vault); ++page)
        for (int bits = 0; bits < 64; ++bits)
            for (ArchiveFormat f : {ArchiveFormat::varlo, ArchiveFormat::zip, ArchiveFormat::seven_z, ArchiveFormat::tar_gz}) {
                LayoutInput in = input(static_cast<Page>(page), w, h, dpi);
                // Each flag has its own bit, so bits = 5 turns on encrypt and
                // send_without_password and leaves the others off.
                in.encrypt = bits & 1;
                in.delete_sources = bits & 2;
                in.send_without_password = bits & 4;
                in.confirmation_open = bits & 8;
                in.result_is_shipment = bits & 16;
                in.format = f;
                out.push_back(in);
            }
    return out;
}

TEST(LayoutTest, PlacesExactlyThePageMembers) {
    AppState app(default_settings(), build_theme(false, 96), ThemeChoice::light);
    for (const LayoutInput& in : every_page_and_option(1000, 800, 96)) {
        // One AppState serves the whole sweep, so every option must be copied each time; one left
        // out would keep its value from the previous input and page_controls would answer for a
        // different page than compute_layout.
        app.encrypt = in.encrypt;
        app.format = in.format;
        app.delete_sources = in.delete_sources;
        app.send_without_password = in.send_without_password;
        app.confirmation_open = in.confirmation_open;
        app.result_is_shipment = in.result_is_shipment;
        // LayoutInput is not given this choice, so the same layout has to match the members of
        // both preview kinds.
        for (bool image : {false, true}) {
            app.preview_is_image = image;
            const std::vector<ControlId> members = page_controls(app, in.page);
            std::set<ControlId> want(members.begin(), members.end());
            // The preview text box keeps its place while a picture hides it.
            if (in.page == Page::preview) want.insert(ctl::preview_text);
            std::set<ControlId> placed;
            // A set would swallow a control placed twice, so the result of insert is checked as
            // well. Reading the data member of the temporary PageLayout keeps the whole object
            // alive for the loop; a getter returning a reference would not do so before C++23.
            for (const Placement& p : compute_layout(in).placements) EXPECT_TRUE(placed.insert(p.id).second) << p.id;
            EXPECT_EQ(placed, want) << "page " << static_cast<int>(in.page);
        }
    }
}

TEST(LayoutTest, MinimisedWindowGivesNoNegativeSizes) {
    // A client area of 0 × 0 makes every width left after margins and gaps negative unless it is
    // held at 0.
    for (std::uint32_t dpi : {96u, 144u})
        for (const LayoutInput& in : every_page_and_option(0, 0, dpi))
            for (const Placement& p : compute_layout(in).placements) {
                EXPECT_GE(p.width, 0) << p.id;
                EXPECT_GE(p.height, 0) << p.id;
            }
}

// At the smallest window (its client area less a menu bar), with every
// combination of options, every control stands inside the page and none
// covers another. The profile box is as high as one row: the height it is
// given is its list's.
TEST(LayoutTest, SmallestWindowPlacesNoControlOverAnother) {
    for (std::uint32_t dpi : {96u, 144u})
        for (const LayoutInput& in : every_page_and_option(scale(640, dpi), scale(676, dpi), dpi)) {
            const PageLayout l = compute_layout(in);
            const auto rect = [&](const Placement& p) {
                const int h = p.id == ctl::pack_profile ? scale(34, dpi) : p.height;
                return Rect{p.x, p.y, p.x + p.width, p.y + h};
            };
            const std::string where = "page " + std::to_string(static_cast<int>(in.page)) + " at " +
                                      std::to_string(dpi) + " DPI, control ";
            for (std::size_t i = 0; i < l.placements.size(); ++i) {
                const Rect a = rect(l.placements[i]);
                EXPECT_TRUE(a.left >= 0 && a.top >= 0 && a.right <= in.width &&
                            a.bottom <= in.height)
                    << where << l.placements[i].id;
                for (std::size_t j = i + 1; j < l.placements.size(); ++j) {
                    const Rect b = rect(l.placements[j]);
                    // Shared edges count as apart, so controls may touch. A control of no width
                    // inside another would fail this test although it covers nothing, hence the
                    // exemption below.
                    const bool apart = a.right <= b.left || b.right <= a.left ||
                                       a.bottom <= b.top || b.bottom <= a.top;
                    EXPECT_TRUE(apart || a.width() == 0 || b.width() == 0)
                        << where << l.placements[i].id << " and " << l.placements[j].id;
                }
            }
        }
}

TEST(LayoutTest, PackOptionsRowsFollowTheFormat) {
    LayoutInput own = input(Page::pack_options);
    LayoutInput zip = own;
    zip.format = ArchiveFormat::zip;
    const PageLayout o = compute_layout(own);
    const PageLayout z = compute_layout(zip);
    // ZIP adds the hidden-names row above the part sizes...
    EXPECT_EQ(z.find(ctl::options_parts_single)->y - o.find(ctl::options_parts_single)->y, 26);
    EXPECT_EQ(z.find(ctl::options_hide_names)->y, o.find(ctl::first_format_choice)->y + 8 + 34);
    // ...and drops the self-extracting and second-factor rows: the profile row moves up.
    // q4 190, v 226, k 230, n = k + 34 + 20 + 26 + 10
    EXPECT_EQ(o.find(ctl::options_note)->y, 320);
    EXPECT_EQ(z.find(ctl::options_note)->y, 222);  // q2 142, q4 = q3 186, n = v = 186 + 26 + 10
    expect_placements(o, {{ctl::options_keyfile, 230, 226, 130, 34},
                          {ctl::options_fido, 230, 284, 650, 26},
                          {ctl::options_keyfile_path, 230, 264, 650, 20},
                          {ctl::mouse_entropy, 120, 680, 760, 26}});
    LayoutInput del = own;
    del.delete_sources = true;
    const PageLayout d = compute_layout(del);
    // The wipe row is indented by 26 under its parent option and loses the same 26 in width, so it
    // still ends at 256 + 624 = 880. Everything below moves down by its height.
    expect_placements(d, {{ctl::options_wipe, 256, 216, 624, 26}});
    EXPECT_EQ(d.find(ctl::options_note)->y - o.find(ctl::options_note)->y, 26);
}

}  // namespace
}  // namespace varlo::gui

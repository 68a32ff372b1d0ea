#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "core/services/i18n.h"
#include "core/services/settings.h"
#include "gui/ui.h"
#include "tests/gui/support/fakes.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::FakeWindow;

bool has(const std::vector<ControlId>& ids, ControlId id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(ControlTableTest, EveryIdOnceInItsBlockAndOnSomePage) {
    const auto table = control_table();
    EXPECT_EQ(table.size(), 165u);
    std::set<ControlId> ids;
    for (const ControlSpec& c : table) EXPECT_TRUE(ids.insert(c.id).second) << c.id;

    AppState app(default_settings(), build_theme(false, 96), ThemeChoice::light);
    std::set<ControlId> on_pages;
    for (int bits = 0; bits < 256; ++bits) {
        app.encrypt = bits & 1;
        app.format = bits & 2 ? ArchiveFormat::varlo : bits & 4 ? ArchiveFormat::zip : ArchiveFormat::tar_xz;
        app.delete_sources = bits & 8;
        app.send_without_password = bits & 16;
        app.confirmation_open = bits & 32;
        app.result_is_shipment = bits & 64;
        app.preview_is_image = bits & 128;
        for (int page = 0; page <= static_cast<int>(Page::vault); ++page)
            for (ControlId id : page_controls(app, static_cast<Page>(page))) {
                EXPECT_TRUE(ids.count(id)) << "page " << page << " lists unknown " << id;
                on_pages.insert(id);
            }
    }
    EXPECT_EQ(on_pages, ids);
}

TEST(PageControlsTest, OptionalMembers) {
    AppState app(default_settings(), build_theme(false, 96), ThemeChoice::light);
    auto pack = [&] { return page_controls(app, Page::pack); };
    // Without a password: no password rows, no suite buttons; the options link and its line stay.
    for (ControlId id : {210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 226, 227, 230, 231, 232, 233})
        EXPECT_FALSE(has(pack(), id)) << id;
    EXPECT_TRUE(has(pack(), 228));
    EXPECT_TRUE(has(pack(), 229));
    app.encrypt = true;
    app.format = ArchiveFormat::zip;
    EXPECT_TRUE(has(pack(), 218));
    for (ControlId id : {219, 230, 231, 232}) EXPECT_FALSE(has(pack(), id)) << id;
    app.format = ArchiveFormat::varlo;
    for (ControlId id : {210, 211, 212, 213, 214, 215, 216, 217, 218, 219, 226, 227, 230, 231, 232, 233})
        EXPECT_TRUE(has(pack(), id)) << id;

    auto options = [&] { return page_controls(app, Page::pack_options); };
    const ControlId own_group[] = {264, 267, 268, 269, 270, 271, 1500};
    for (ArchiveFormat f : {ArchiveFormat::varlo, ArchiveFormat::zip, ArchiveFormat::seven_z, ArchiveFormat::tar_zst}) {
        app.format = f;
        const bool own = f == ArchiveFormat::varlo;
        EXPECT_EQ(has(options(), 258), f == ArchiveFormat::zip || f == ArchiveFormat::seven_z);
        for (ControlId id : own_group) EXPECT_EQ(has(options(), id), own) << id;
    }
    EXPECT_FALSE(has(options(), 266));
    app.delete_sources = true;
    EXPECT_TRUE(has(options(), 266));

    for (bool without : {false, true}) {
        app.send_without_password = without;
        const auto send = page_controls(app, Page::send);
        EXPECT_EQ(has(send, 715), without);
        for (ControlId id = 716; id <= 722; ++id) EXPECT_EQ(has(send, id), !without) << id;
    }
    EXPECT_FALSE(has(page_controls(app, Page::send), 724));
    app.confirmation_open = true;
    for (ControlId id = 724; id <= 729; ++id) EXPECT_TRUE(has(page_controls(app, Page::send), id));

    EXPECT_TRUE(has(page_controls(app, Page::preview), 803));
    app.preview_is_image = true;
    EXPECT_FALSE(has(page_controls(app, Page::preview), 803));
    for (ControlId id : {606, 607, 1504}) EXPECT_FALSE(has(page_controls(app, Page::result), id));
    app.result_is_shipment = true;
    for (ControlId id : {606, 607, 1504}) EXPECT_TRUE(has(page_controls(app, Page::result), id));
    EXPECT_TRUE(has(page_controls(app, Page::send_summary), 1500));
}

TEST(OptionCheckedTest, EachButtonShowsItsField) {
    const struct {
        ControlId id;
        std::function<void(AppState&)> set;
    } cases[] = {
        {206, [](AppState& a) { a.level = Level::fast; }},
        {207, [](AppState& a) { a.level = Level::normal; }},
        {208, [](AppState& a) { a.level = Level::max; }},
        {209, [](AppState& a) { a.encrypt = true; }},
        {216, [](AppState& a) { a.show_password = true; }},
        {306, [](AppState& a) { a.show_password = true; }},
        {218, [](AppState& a) { a.suite = Suite::aes256; }},
        {219, [](AppState& a) { a.suite = Suite::cascade; }},
        {230, [](AppState& a) { a.suite = Suite::twofish; }},
        {231, [](AppState& a) { a.suite = Suite::serpent; }},
        {232, [](AppState& a) { a.suite = Suite::cascade3; }},
        {233, [](AppState& a) { a.save_to_vault = true; }},
        {252, [](AppState& a) { a.format = ArchiveFormat::varlo; }},
        {253, [](AppState& a) { a.format = ArchiveFormat::zip; }},
        {254, [](AppState& a) { a.format = ArchiveFormat::seven_z; }},
        {255, [](AppState& a) { a.format = ArchiveFormat::tar_gz; }},
        {256, [](AppState& a) { a.format = ArchiveFormat::tar_xz; }},
        {257, [](AppState& a) { a.format = ArchiveFormat::tar_zst; }},
        {258, [](AppState& a) { a.hide_names = true; }},
        {260, [](AppState& a) { a.volume_size = 0; }},
        {261, [](AppState& a) { a.volume_size = 19922944; }},
        {262, [](AppState& a) { a.volume_size = 700000000; }},
        {263, [](AppState& a) { a.volume_size = 4000000000; }},
        {264, [](AppState& a) { a.sfx = true; }},
        {265, [](AppState& a) { a.delete_sources = true; }},
        {266, [](AppState& a) { a.wipe = true; }},
        {271, [](AppState& a) { a.fido = true; }},
        {312, [](AppState& a) { a.remember_password = true; }},
        {708, [](AppState& a) { a.channel = Channel::mail; }},
        {709, [](AppState& a) { a.channel = Channel::cloud; }},
        {710, [](AppState& a) { a.channel = Channel::media; }},
        {714, [](AppState& a) { a.send_without_password = true; }},
        {1500, [](AppState& a) { a.mouse_entropy = true; }},
    };
    // From a state in which nothing is on, each setting turns on exactly its own buttons.
    const auto clear = [](AppState& a) {
        a.level = Level::store;
        a.suite = Suite::none;
        a.format = ArchiveFormat::tar;
        a.hide_names = false;
        a.volume_size = 1;
        a.channel = static_cast<Channel>(9);
    };
    std::set<ControlId> ids;
    for (const auto& c : cases) ids.insert(c.id);
    for (const auto& c : cases) {
        AppState a(default_settings(), build_theme(false, 96), ThemeChoice::light);
        clear(a);
        c.set(a);
        for (const ControlSpec& spec : control_table()) {
            const bool same_field = (c.id == 216 || c.id == 306) ? (spec.id == 216 || spec.id == 306) : spec.id == c.id;
            EXPECT_EQ(option_checked(a, spec.id), same_field) << "set " << c.id << ", id " << spec.id;
        }
    }
}

TEST(ControlTableTest, OwnerDrawKindsAndFonts) {
    std::map<OwnerDrawKind, std::vector<ControlId>> kinds;
    std::map<FontRole, std::vector<ControlId>> fonts;
    for (const ControlSpec& c : control_table()) {
        if (c.kind == ControlKind::button) kinds[owner_draw_kind(c.id)].push_back(c.id);
        if (font_for(c.id) != FontRole::body) fonts[font_for(c.id)].push_back(c.id);
    }
    auto sorted = [](std::vector<ControlId> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(kinds[OwnerDrawKind::accent]), (std::vector<ControlId>{101, 221, 275, 309, 508, 605, 732, 746, 908, 1502}));
    EXPECT_EQ(sorted(kinds[OwnerDrawKind::toggle]),
              (std::vector<ControlId>{206, 207, 208, 218, 219, 230, 231, 232, 252, 253, 254, 255, 256, 257, 260,
                                      261, 262, 263, 708, 709, 710}));
    EXPECT_EQ(sorted(kinds[OwnerDrawKind::check]),
              (std::vector<ControlId>{209, 216, 233, 258, 264, 265, 266, 271, 306, 312, 714, 1500}));
    EXPECT_EQ(sorted(kinds[OwnerDrawKind::icon]), (std::vector<ControlId>{212, 305, 718, 907}));
    EXPECT_EQ(sorted(kinds[OwnerDrawKind::link]), (std::vector<ControlId>{102, 104, 228, 723}));
    EXPECT_EQ(owner_draw_kind(211), OwnerDrawKind::normal);  // not a button at all
    EXPECT_EQ(sorted(fonts[FontRole::title]), (std::vector<ControlId>{201, 250, 301, 401, 501, 601, 701, 740, 801, 901}));
    EXPECT_EQ(sorted(fonts[FontRole::small]), (std::vector<ControlId>{215, 223, 229, 270, 276, 302, 311, 403, 502,
                                                                      513, 706, 711, 715, 722, 802, 912}));
    EXPECT_EQ(sorted(fonts[FontRole::mono]), (std::vector<ControlId>{510, 602, 741, 803}));
}

TEST(CompartmentDeathTest, MisuseEndsTheProcess) {
    AppState app(default_settings(), build_theme(false, 96), ThemeChoice::light);
    {
        auto a = app.controls.read();
        auto b = app.controls.read();  // many readers are fine
        auto t = app.theme.write();    // and another compartment is free
    }
    EXPECT_DEATH(
        {
            auto r = app.controls.read();
            auto w = app.controls.write();
        },
        "change of compartment \"controls\"");
    EXPECT_DEATH(
        {
            auto w = app.flow.write();
            auto r = app.flow.read();
        },
        "read of compartment \"flow state\"");
    EXPECT_DEATH(
        {
            auto w = app.list_rows.write();
            set_list_rows(app, 702, {});
        },
        "list_rows");
}

TEST(ControlOpsTest, CreateControlsRegistersEveryIdOnceHidden) {
    FakeWindow w;
    const auto pairs = w.app.controls.read()->pairs;
    ASSERT_EQ(pairs.size(), 165u);
    for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i].first, control_table()[i].id);
    for (const auto& c : w.host.controls) {
        EXPECT_FALSE(c.visible) << c.id;
        EXPECT_EQ(c.font, font_for(c.id)) << c.id;
        EXPECT_TRUE(c.colours.has_value()) << c.id;
    }
    const auto rows = w.app.list_rows.read();
    EXPECT_EQ(rows->size(), 3u);
    for (ControlId id : LIST_VIEWS) EXPECT_TRUE(rows->at(id).empty());
    EXPECT_EQ(w.at(602).text_limit, RESULT_TEXT_LIMIT);
    EXPECT_EQ(w.at(741).text_limit, 0u);
    EXPECT_EQ(w.at(503).columns.size(), 4u);
    EXPECT_TRUE(w.at(503).columns[1].right_aligned);
    EXPECT_EQ(w.at(902).columns.size(), 1u);
    EXPECT_EQ(w.at(212).text, GLYPH_EYE);
    EXPECT_EQ(w.at(101).text, "Spakuj pliki");
}

TEST(ControlOpsTest, CaptionsInTheSelectedLanguage) {
    set_language("en");
    FakeWindow w;
    set_language("pl");
    for (const ControlSpec& spec : control_table()) {
        if (spec.kind == ControlKind::list_view) continue;
        const std::string_view want = spec.translated ? translate_to(spec.caption, Language::en) : spec.caption;
        EXPECT_EQ(w.at(spec.id).text, want) << spec.id;
    }
    EXPECT_EQ(w.at(101).text, "Compress files");
    EXPECT_EQ(w.at(708).text, "E-mail");  // as is in every language
    EXPECT_EQ(w.at(503).columns[0].title, translate_to("Nazwa", Language::en));
    EXPECT_EQ(w.at(503).columns[3].title, "SHA-256");
}

TEST(ControlOpsTest, StateStartsWithTheMergedProfiles) {
    Settings settings = default_settings();
    Profile own;
    own.name = "Moje";
    settings.profiles.push_back(own);
    AppState app(settings, build_theme(false, 96), ThemeChoice::system);
    const auto flow = app.flow.read();
    EXPECT_EQ(flow->settings, settings);
    EXPECT_EQ(flow->profiles, profiles_with_builtins(settings.profiles));
    EXPECT_EQ(flow->profiles.back().name, "Moje");
}

TEST(ControlOpsTest, FailedCreationStaysRegisteredAndActsOnNothing) {
    testing::FakeHost host;
    host.failing = {203, 702};
    AppState app(default_settings(), build_theme(false, 96), ThemeChoice::light);
    app.host = &host;
    create_controls(app);
    EXPECT_EQ(app.controls.read()->pairs.size(), 165u);
    EXPECT_EQ(find_control(app, 203), 0u);
    set_text(app, 203, "x");
    EXPECT_EQ(get_text(app, 203), "");
    EXPECT_EQ(get_text(app, 9999), "");
    set_list_rows(app, 702, {{"a", "1", "b"}});
    EXPECT_EQ(app.list_rows.read()->at(702).size(), 1u);
    show_page(app, Page::pack);  // moves and shows what exists
    EXPECT_TRUE(host.control(202)->visible);
}

TEST(ControlOpsTest, NothingHappensBeforeTheWindowExists) {
    // Messages that arrive while the main window is being made find no host
    // and an empty registry.
    AppState app(default_settings(), build_theme(false, 96), ThemeChoice::dark);
    testing::FakeFlows flows;
    app.flows = &flows;
    ShellEvents events(app);
    testing::RecordingCanvas canvas;
    events.resized();
    events.paint_surface(canvas);
    events.draw_item(221, canvas, {}, "Spakuj");
    events.dpi_changed();
    show_page(app, Page::pack);
    set_password_visible(app, true);
    update_pack_strength(app);
    invalidate_all(app);
    EXPECT_EQ(events.list_cell(702, 0, 0), "");
    EXPECT_EQ(get_text(app, 211), "");
    EXPECT_TRUE(read_secret_field(app, 211).empty());
    EXPECT_EQ(app.page, Page::pack);
    EXPECT_TRUE(app.theme.read()->dark);
    EXPECT_TRUE(flows.sampling_fields.empty());
    EXPECT_EQ(canvas.calls.size(), 3u);  // the button alone paints: it needs only the theme
}

TEST(ControlOpsTest, RegistryFindsTheFirstOfTwoPairs) {
    ControlRegistry reg;
    reg.pairs = {{7, 1}, {8, 2}, {7, 3}};
    EXPECT_EQ(reg.find(7), 1u);
    EXPECT_EQ(reg.find(9), 0u);
}

TEST(ControlOpsTest, ShowPageShowsExactlyItsMembersAndLaysThemOut) {
    FakeWindow w;
    w.app.encrypt = true;
    for (int page = 0; page <= static_cast<int>(Page::vault); ++page) {
        show_page(w.app, static_cast<Page>(page));
        const auto members = page_controls(w.app, static_cast<Page>(page));
        for (const auto& c : w.host.controls) EXPECT_EQ(c.visible, has(members, c.id)) << page << " " << c.id;
    }
    show_page(w.app, Page::pack);
    EXPECT_EQ(w.at(211).rect, (Rect{240, 261, 632, 281}));
    EXPECT_EQ(w.app.pack_strength_rect, (Rect{230, 341, 532, 345}));
    show_page(w.app, Page::contents);
    EXPECT_EQ(w.at(503).column_widths, (std::map<int, int>{{0, 386}, {1, 100}, {2, 130}, {3, 140}}));
    // The entropy page hands its sampling field to the flows, which own the session.
    w.flows.sampling_fields.clear();
    show_page(w.app, Page::entropy);
    EXPECT_EQ(w.flows.sampling_fields, (std::vector<Rect>{{120, 140, 880, 614}}));
    // Other pages keep the rectangles they stored.
    EXPECT_EQ(w.app.pack_strength_rect, (Rect{230, 341, 532, 345}));
}

TEST(ControlOpsTest, PasswordsShowOnEveryPageAtOnce) {
    FakeWindow w;
    show_page(w.app, Page::home);
    for (bool show : {true, false}) {
        set_password_visible(w.app, show);
        EXPECT_EQ(w.app.show_password, show);
        for (ControlId id : PASSWORD_FIELDS) EXPECT_EQ(w.at(id).masked, !show) << id;
        for (ControlId id : EYE_BUTTONS)
            EXPECT_EQ(w.at(id).text, show ? GLYPH_EYE_CROSSED : GLYPH_EYE) << id;
        EXPECT_TRUE(option_checked(w.app, 216) == show && option_checked(w.app, 306) == show);
    }
    EXPECT_GT(w.at(216).invalidations, 0);
}

TEST(ControlOpsTest, StrengthLabels) {
    FakeWindow w;
    show_page(w.app, Page::pack);
    const Palette& p = light_palette();
    const struct {
        std::string text;
        PasswordStrength cls;
        std::string word;
        Rgb colour;
    } cases[] = {
        {"", 0, "", p.error}, {"a", 1, "Słabe", p.error}, {"ab", 2, "Średnie", p.warning},
        {"abc", 3, "Silne", p.success}, {"abcd", 4, "Bardzo silne", p.success},
    };
    for (const auto& c : cases) {
        w.at(211).text = c.text;
        update_pack_strength(w.app);
        EXPECT_EQ(w.app.pack_strength, c.cls);
        EXPECT_EQ(w.at(215).text, c.word);
        EXPECT_EQ(w.at(215).colours->text, c.colour);
    }
    EXPECT_EQ(w.host.invalidated_rects.back(), w.app.pack_strength_rect);

    // A generated shipment password counts as very strong while the field holds text.
    w.flows.rate = [](std::string_view) -> PasswordStrength { return 1; };
    w.at(717).text = "tekst";
    w.app.flow.write()->send_password_generated = true;
    update_send_strength(w.app);
    EXPECT_EQ(w.app.send_strength, 4);
    EXPECT_EQ(w.at(722).text, "Bardzo silne");
    w.at(717).text = "";
    update_send_strength(w.app);
    EXPECT_EQ(w.app.send_strength, 1);
    w.app.flow.write()->send_password_generated = false;
    w.at(717).text = "tekst";
    update_send_strength(w.app);
    EXPECT_EQ(w.app.send_strength, 1);
    EXPECT_EQ(w.at(722).text, "Słabe");
}

TEST(ControlOpsTest, ListRowsAndTheirCells) {
    FakeWindow w;
    ShellEvents events(w.app);
    set_list_rows(w.app, 702, {{"a.txt", "1 B", "/tmp"}, {"b"}});
    EXPECT_EQ(w.at(702).item_count, 2u);
    EXPECT_EQ(events.list_cell(702, 0, 2), "/tmp");
    EXPECT_EQ(events.list_cell(702, 1, 1), "");
    EXPECT_EQ(events.list_cell(702, 2, 0), "");
    EXPECT_EQ(events.list_cell(503, 0, 0), "");
    set_list_rows(w.app, 702, {});
    EXPECT_EQ(w.at(702).item_count, 0u);
    EXPECT_EQ(events.list_cell(702, 0, 0), "");
}

using testing::ScopedDataDir;

TEST(ThemeApplyTest, ChoiceSystemAndDpi) {
    ScopedDataDir data;
    FakeWindow w;
    testing::FixedColourScheme scheme(true);
    const struct {
        ThemeChoice choice;
        SystemColourScheme* system;
        bool dark;
    } cases[] = {
        {ThemeChoice::light, &scheme, false},
        {ThemeChoice::dark, nullptr, true},
        {ThemeChoice::system, &scheme, true},
        {ThemeChoice::system, nullptr, false},  // no answer from the desktop: light
    };
    for (const auto& c : cases) {
        w.app.colour_scheme = c.system;
        set_theme_choice(w.app, c.choice);
        EXPECT_EQ(w.app.theme.read()->dark, c.dark);
        EXPECT_EQ(w.host.theme->colours.background, (c.dark ? dark_palette() : light_palette()).background);
        EXPECT_EQ(w.at(203).colours->background, (c.dark ? dark_palette() : light_palette()).input);
        EXPECT_EQ(w.at(702).colours->background, (c.dark ? dark_palette() : light_palette()).card);
        // The choice is written into the settings file at once.
        EXPECT_EQ(w.app.flow.read()->settings.theme, theme_setting_name(c.choice));
        EXPECT_EQ(load_settings().theme, theme_setting_name(c.choice));
    }
    show_page(w.app, Page::pack);
    w.host.screen_dpi = 144;
    ShellEvents(w.app).dpi_changed();
    EXPECT_EQ(w.app.theme.read()->dpi, 144u);
    EXPECT_EQ(w.host.theme->font(FontRole::body).pixel_size, 20);
    EXPECT_EQ(w.at(220).rect, (Rect{36, 671, 216, 722}));  // 1000 × 800 at 144 DPI: CW 928, X0 36, YB 671
}

}  // namespace
}  // namespace varlo::gui

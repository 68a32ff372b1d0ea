/*
 * Checks the control table, page membership, page layout, password display, list rows and theme
 * changes against a fake host, so no real window is needed. Plain lookups such as page_controls
 * and option_checked run on a bare AppState, while whatever creates, shows or fills controls goes
 * through a fake window or host whose recorded controls are compared afterwards. AppState keeps
 * its registry, theme, list rows and flow state in compartments reached through read() and write()
 * guards, and a conflicting guard ends the process, so a test must let go of its guard before
 * calling code that needs the same compartment. The language is shared by the whole process, so
 * the test that switches it puts Polish back.
 */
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

// Membership only: the position in the list and repeated ids make no difference to the answer.
bool has(const std::vector<ControlId>& ids, ControlId id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Compares the table with the pages in both directions: an id listed by a page but absent from the
// table fails, and so does a table entry that no page lists in any of the tried states.
TEST(ControlTableTest, EveryIdOnceInItsBlockAndOnSomePage) {
    const auto table = control_table();
    // The count is fixed on purpose and repeated in the ControlOpsTest cases, so adding or
    // removing a control means changing it there too.
    EXPECT_EQ(table.size(), 165u);
    std::set<ControlId> ids;
    // insert() reports false in second when the id is already in the set, which is how a duplicate
    // shows up.
    for (const ControlSpec& c : table) EXPECT_TRUE(ids.insert(c.id).second) << c.id;

    AppState app(default_settings(), build_theme(false, 96), ThemeChoice::light);
    std::set<ControlId> on_pages;
    // Eight bits give 256 combinations of the state that page membership depends on. Bits 1 and 2
    // share the format, with varlo winning: 5 (binary 101) is encrypted zip, 6 (binary 110) is
    // varlo without encryption, and 0 is tar_xz. A new optional control that hangs on another
    // field needs a further bit here, or it never reaches on_pages.
    for (int bits = 0; bits < 256; ++bits) {
        app.encrypt = bits & 1;
        app.format = bits & 2 ? ArchiveFormat::varlo : bits & 4 ? ArchiveFormat::zip : ArchiveFormat::tar_xz;
        app.delete_sources = bits & 8;
        app.send_without_password = bits & 16;
        app.confirmation_open = bits & 32;
        app.result_is_shipment = bits & 64;
        app.preview_is_image = bits & 128;
        // Page::vault serves as the last page, so a page added after it in the enum would be left
        // out of this walk.
        for (int page = 0; page <= static_cast<int>(Page::vault); ++page)
            for (ControlId id : page_controls(app, static_cast<Page>(page))) {
                EXPECT_TRUE(ids.count(id)) << "page " << page << " lists unknown " << id;
                on_pages.insert(id);
            }
    }
    // Unknown ids have already failed above one by one; what this comparison adds is the table
    // entries that no combination brought onto a page.
    EXPECT_EQ(on_pages, ids);
}

// One AppState is carried through the whole test, so each block starts from what the previous ones
// set. The order matters: the checks that a control is absent come before the flag that brings it
// in.
TEST(PageControlsTest, OptionalMembers) {
    AppState app(default_settings(), build_theme(false, 96), ThemeChoice::light);
    // A lambda and not a stored list, because the members have to be worked out again after each
    // change of the state.
    auto pack = [&] { return page_controls(app, Page::pack); };
    // Without a password: no password rows, no suite buttons; the options link and its line stay.
    for (ControlId id :
         {ctl::pack_password_label, ctl::pack_password, ctl::pack_password_eye,
          ctl::pack_repeat_label, ctl::pack_repeat, ctl::pack_strength, ctl::pack_show_password,
          ctl::pack_suite_label, ctl::pack_suite_aes, ctl::pack_suite_cascade, ctl::pack_generate,
          ctl::pack_from_vault, ctl::pack_suite_twofish, ctl::pack_suite_serpent,
          ctl::pack_suite_cascade3, ctl::pack_save_to_vault})
        EXPECT_FALSE(has(pack(), id)) << id;
    EXPECT_TRUE(has(pack(), ctl::pack_more_options));
    EXPECT_TRUE(has(pack(), ctl::pack_summary));
    app.encrypt = true;
    app.format = ArchiveFormat::zip;
    // Zip keeps the password rows but offers AES as its only suite; the other four suite buttons
    // appear with the own format alone.
    EXPECT_TRUE(has(pack(), ctl::pack_suite_aes));
    for (ControlId id : {ctl::pack_suite_cascade, ctl::pack_suite_twofish, ctl::pack_suite_serpent,
                         ctl::pack_suite_cascade3})
        EXPECT_FALSE(has(pack(), id)) << id;
    app.format = ArchiveFormat::varlo;
    for (ControlId id :
         {ctl::pack_password_label, ctl::pack_password, ctl::pack_password_eye,
          ctl::pack_repeat_label, ctl::pack_repeat, ctl::pack_strength, ctl::pack_show_password,
          ctl::pack_suite_label, ctl::pack_suite_aes, ctl::pack_suite_cascade, ctl::pack_generate,
          ctl::pack_from_vault, ctl::pack_suite_twofish, ctl::pack_suite_serpent,
          ctl::pack_suite_cascade3, ctl::pack_save_to_vault})
        EXPECT_TRUE(has(pack(), id)) << id;

    auto options = [&] { return page_controls(app, Page::pack_options); };
    // These belong to the own format only, so the loop below expects the whole group to come and
    // go together.
    const ControlId own_group[] = {ctl::options_sfx,          ctl::options_second_factor_label,
                                   ctl::options_keyfile,      ctl::options_create_keyfile,
                                   ctl::options_keyfile_path, ctl::options_fido,
                                   ctl::mouse_entropy};
    for (ArchiveFormat f : {ArchiveFormat::varlo, ArchiveFormat::zip, ArchiveFormat::seven_z, ArchiveFormat::tar_zst}) {
        app.format = f;
        const bool own = f == ArchiveFormat::varlo;
        // Hiding names is offered for zip and 7z. The own format does not list the button, and
        // neither does tar_zst.
        EXPECT_EQ(has(options(), ctl::options_hide_names),
                  f == ArchiveFormat::zip || f == ArchiveFormat::seven_z);
        for (ControlId id : own_group) EXPECT_EQ(has(options(), id), own) << id;
    }
    // Wiping is a refinement of deleting the sources, so its button stays away until
    // delete_sources is set.
    EXPECT_FALSE(has(options(), ctl::options_wipe));
    app.delete_sources = true;
    EXPECT_TRUE(has(options(), ctl::options_wipe));

    for (bool without : {false, true}) {
        app.send_without_password = without;
        const auto send = page_controls(app, Page::send);
        EXPECT_EQ(has(send, ctl::send_no_password_warning), without);
        // Walks the ids by number, which works only while the block from send_password_label to
        // send_strength has no gaps and holds nothing but the password rows. An unrelated id
        // placed between them would be tested as one of them.
        for (ControlId id = ctl::send_password_label; id <= ctl::send_strength; ++id)
            EXPECT_EQ(has(send, id), !without) << id;
    }
    EXPECT_FALSE(has(page_controls(app, Page::send), ctl::send_signature_label));
    // Opening the confirmation adds the signature block, which is again walked as an unbroken run
    // of ids, up to send_recipient.
    app.confirmation_open = true;
    for (ControlId id = ctl::send_signature_label; id <= ctl::send_recipient; ++id)
        EXPECT_TRUE(has(page_controls(app, Page::send), id));

    EXPECT_TRUE(has(page_controls(app, Page::preview), ctl::preview_text));
    // An image preview drops the text control from the page.
    app.preview_is_image = true;
    EXPECT_FALSE(has(page_controls(app, Page::preview), ctl::preview_text));
    for (ControlId id :
         {ctl::result_copy_checksum, ctl::result_copy_password, ctl::result_save_report})
        EXPECT_FALSE(has(page_controls(app, Page::result), id));
    app.result_is_shipment = true;
    for (ControlId id :
         {ctl::result_copy_checksum, ctl::result_copy_password, ctl::result_save_report})
        EXPECT_TRUE(has(page_controls(app, Page::result), id));
    // The format is still tar_zst from the loop above, for which the options page leaves the mouse
    // entropy box out; the summary page lists it all the same.
    EXPECT_TRUE(has(page_controls(app, Page::send_summary), ctl::mouse_entropy));
}

// Each case starts with everything off, sets one field and then asks option_checked about the
// whole table. That catches a button that stays off as well as one that lights up for a field
// belonging to another.
TEST(OptionCheckedTest, EachButtonShowsItsField) {
    // Each row pairs a button with the change that should light it. The format buttons go by
    // position, so first_format_choice + 3 must stay tar_gz. The mail size is 19 × 1,048,576 =
    // 19,922,944 bytes, while the 700 MB and 4 GB sizes are decimal; 4,000,000,000 does not fit a
    // signed 32-bit field.
    const struct {
        ControlId id;
        std::function<void(AppState&)> set;
    } cases[] = {
        {ctl::pack_level_fast, [](AppState& a) { a.level = Level::fast; }},
        {ctl::pack_level_normal, [](AppState& a) { a.level = Level::normal; }},
        {ctl::pack_level_max, [](AppState& a) { a.level = Level::max; }},
        {ctl::pack_encrypt, [](AppState& a) { a.encrypt = true; }},
        {ctl::pack_show_password, [](AppState& a) { a.show_password = true; }},
        {ctl::password_show, [](AppState& a) { a.show_password = true; }},
        {ctl::pack_suite_aes, [](AppState& a) { a.suite = Suite::aes256; }},
        {ctl::pack_suite_cascade, [](AppState& a) { a.suite = Suite::cascade; }},
        {ctl::pack_suite_twofish, [](AppState& a) { a.suite = Suite::twofish; }},
        {ctl::pack_suite_serpent, [](AppState& a) { a.suite = Suite::serpent; }},
        {ctl::pack_suite_cascade3, [](AppState& a) { a.suite = Suite::cascade3; }},
        {ctl::pack_save_to_vault, [](AppState& a) { a.save_to_vault = true; }},
        {ctl::first_format_choice, [](AppState& a) { a.format = ArchiveFormat::varlo; }},
        {ControlId(ctl::first_format_choice + 1),
         [](AppState& a) { a.format = ArchiveFormat::zip; }},
        {ControlId(ctl::first_format_choice + 2),
         [](AppState& a) { a.format = ArchiveFormat::seven_z; }},
        {ControlId(ctl::first_format_choice + 3),
         [](AppState& a) { a.format = ArchiveFormat::tar_gz; }},
        {ControlId(ctl::first_format_choice + 4),
         [](AppState& a) { a.format = ArchiveFormat::tar_xz; }},
        {ControlId(ctl::first_format_choice + 5),
         [](AppState& a) { a.format = ArchiveFormat::tar_zst; }},
        {ctl::options_hide_names, [](AppState& a) { a.hide_names = true; }},
        {ctl::options_parts_single, [](AppState& a) { a.volume_size = 0; }},
        {ctl::options_parts_mail, [](AppState& a) { a.volume_size = 19922944; }},
        {ctl::options_parts_700mb, [](AppState& a) { a.volume_size = 700000000; }},
        {ctl::options_parts_4gb, [](AppState& a) { a.volume_size = 4000000000; }},
        {ctl::options_sfx, [](AppState& a) { a.sfx = true; }},
        {ctl::options_delete_sources, [](AppState& a) { a.delete_sources = true; }},
        {ctl::options_wipe, [](AppState& a) { a.wipe = true; }},
        {ctl::options_fido, [](AppState& a) { a.fido = true; }},
        {ctl::password_remember, [](AppState& a) { a.remember_password = true; }},
        {ctl::send_mail, [](AppState& a) { a.channel = Channel::mail; }},
        {ctl::send_cloud, [](AppState& a) { a.channel = Channel::cloud; }},
        {ctl::send_media, [](AppState& a) { a.channel = Channel::media; }},
        {ctl::send_no_password, [](AppState& a) { a.send_without_password = true; }},
        {ctl::mouse_entropy, [](AppState& a) { a.mouse_entropy = true; }},
    };
    // From a state in which nothing is on, each setting turns on exactly its own buttons.
    const auto clear = [](AppState& a) {
        // Choice fields have no off position, so each gets a value that no button stands for. A
        // volume size of 0 would light the single-file button, hence 1, and channel 9 lies outside
        // the three offered. Flags not cleared here have to be off in a fresh AppState, or their
        // buttons would fail in the other cases.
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
        // A fresh state for each case, so that a field set by one row cannot light a button in the
        // next.
        AppState a(default_settings(), build_theme(false, 96), ThemeChoice::light);
        clear(a);
        c.set(a);
        for (const ControlSpec& spec : control_table()) {
            // The pack page and the password page each have a box for the one show_password field,
            // so setting it must check both. In the remaining cases exactly one id may answer
            // true.
            const bool same_field =
                (c.id == ctl::pack_show_password || c.id == ctl::password_show)
                    ? (spec.id == ctl::pack_show_password || spec.id == ctl::password_show)
                    : spec.id == c.id;
            EXPECT_EQ(option_checked(a, spec.id), same_field) << "set " << c.id << ", id " << spec.id;
        }
    }
}

// Every single-line field, a password's as any other, stands in a frame the
// page paints: a field without one shows as bare text on the page.
TEST(ControlTableTest, EverySingleLineFieldIsFramed) {
    // Only this direction is checked: an id in INPUT_FRAME_IDS that is no single-line field would
    // not fail here.
    for (const ControlSpec& c : control_table()) {
        if (c.kind != ControlKind::edit && c.kind != ControlKind::password) continue;
        EXPECT_NE(std::find(std::begin(INPUT_FRAME_IDS), std::end(INPUT_FRAME_IDS), c.id),
                  std::end(INPUT_FRAME_IDS))
            << c.id;
    }
}

// Sorts the table's controls by drawing kind and by font and compares each group with a complete
// list, so a control that slips into the wrong group fails in the list it left, in the one it
// entered, or in both.
TEST(ControlTableTest, OwnerDrawKindsAndFonts) {
    std::map<OwnerDrawKind, std::vector<ControlId>> kinds;
    std::map<FontRole, std::vector<ControlId>> fonts;
    for (const ControlSpec& c : control_table()) {
        // Only buttons are gathered, since owner_draw_kind answers normal for a control that is
        // not one. Body is the default font and is left out of the map for the same reason: its
        // group would hold most of the table.
        if (c.kind == ControlKind::button) kinds[owner_draw_kind(c.id)].push_back(c.id);
        if (font_for(c.id) != FontRole::body) fonts[font_for(c.id)].push_back(c.id);
    }
    // Takes a copy and orders it by id, so the order of the table does not matter. The expected
    // lists must then be in ascending id order themselves; a new id appended at the end of a list
    // out of order fails even when its group is right.
    auto sorted = [](std::vector<ControlId> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sorted(kinds[OwnerDrawKind::accent]),
              (std::vector<ControlId>{ctl::home_pack, ctl::pack_start, ctl::options_done,
                                      ctl::password_open, ctl::contents_extract, ctl::result_done,
                                      ctl::send_next, ctl::summary_prepare, ctl::vault_save,
                                      ctl::entropy_continue}));
    EXPECT_EQ(sorted(kinds[OwnerDrawKind::toggle]),
              (std::vector<ControlId>{ctl::pack_level_fast,
                                      ctl::pack_level_normal,
                                      ctl::pack_level_max,
                                      ctl::pack_suite_aes,
                                      ctl::pack_suite_cascade,
                                      ctl::pack_suite_twofish,
                                      ctl::pack_suite_serpent,
                                      ctl::pack_suite_cascade3,
                                      ctl::first_format_choice,
                                      ControlId(ctl::first_format_choice + 1),
                                      ControlId(ctl::first_format_choice + 2),
                                      ControlId(ctl::first_format_choice + 3),
                                      ControlId(ctl::first_format_choice + 4),
                                      ControlId(ctl::first_format_choice + 5),
                                      ctl::options_parts_single,
                                      ctl::options_parts_mail,
                                      ctl::options_parts_700mb,
                                      ctl::options_parts_4gb,
                                      ctl::send_mail,
                                      ctl::send_cloud,
                                      ctl::send_media}));
    EXPECT_EQ(sorted(kinds[OwnerDrawKind::check]),
              (std::vector<ControlId>{
                  ctl::pack_encrypt, ctl::pack_show_password, ctl::pack_save_to_vault,
                  ctl::options_hide_names, ctl::options_sfx, ctl::options_delete_sources,
                  ctl::options_wipe, ctl::options_fido, ctl::password_show, ctl::password_remember,
                  ctl::send_no_password, ctl::mouse_entropy}));
    EXPECT_EQ(sorted(kinds[OwnerDrawKind::icon]),
              (std::vector<ControlId>{ctl::pack_password_eye, ctl::password_eye,
                                      ctl::send_password_eye, ctl::vault_password_eye}));
    EXPECT_EQ(sorted(kinds[OwnerDrawKind::link]),
              (std::vector<ControlId>{ctl::home_pack_folder, ctl::home_send, ctl::pack_more_options,
                                      ctl::send_confirmation}));
    EXPECT_EQ(owner_draw_kind(ctl::pack_password), OwnerDrawKind::normal);  // not a button at all
    EXPECT_EQ(sorted(fonts[FontRole::title]),
              (std::vector<ControlId>{ctl::pack_title, ctl::options_title, ctl::password_title,
                                      ctl::progress_title, ctl::contents_title, ctl::result_title,
                                      ctl::send_title, ctl::summary_title, ctl::preview_title,
                                      ctl::vault_title}));
    EXPECT_EQ(
        sorted(fonts[FontRole::small]),
        (std::vector<ControlId>{ctl::pack_strength, ctl::pack_sources, ctl::pack_summary,
                                ctl::options_keyfile_path, ctl::options_note, ctl::password_archive,
                                ctl::password_keyfile_path, ctl::progress_current,
                                ctl::contents_summary, ctl::contents_notes, ctl::send_counts,
                                ctl::send_channel_note, ctl::send_no_password_warning,
                                ctl::send_strength, ctl::preview_info, ctl::vault_note}));
    EXPECT_EQ(sorted(fonts[FontRole::mono]),
              (std::vector<ControlId>{ctl::result_text, ctl::summary_text, ctl::preview_text}));
    EXPECT_EQ(sorted(fonts[FontRole::digest]), (std::vector<ControlId>{ctl::contents_checksum}));
}

// Covers the rule for compartments: several readers may share one, a writer needs it alone, and
// different compartments do not hinder each other. All guards here are taken on one thread, where
// waiting for the other guard could never end, so a conflict has to stop the process instead.
TEST(CompartmentDeathTest, MisuseEndsTheProcess) {
    AppState app(default_settings(), build_theme(false, 96), ThemeChoice::light);
    {
        // The inner block releases these guards before the death checks start, which would
        // otherwise meet them still held.
        auto a = app.controls.read();
        auto b = app.controls.read();  // many readers are fine
        auto t = app.theme.write();    // and another compartment is free
    }
    // The statement runs in a child process, and the pattern is matched against what that process
    // writes to its error output. The test itself goes on with its compartments free.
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
    // The conflict need not be visible at the call: set_list_rows takes list_rows itself, so
    // calling it while holding a guard on the same compartment is fatal.
    EXPECT_DEATH(
        {
            auto w = app.list_rows.write();
            set_list_rows(app, ctl::send_list, {});
        },
        "list_rows");
}

TEST(ControlOpsTest, CreateControlsRegistersEveryIdOnceHidden) {
    FakeWindow w;
    // Copies the pairs, and the guard is gone at the end of the statement, so the registry is free
    // for the calls below.
    const auto pairs = w.app.controls.read()->pairs;
    ASSERT_EQ(pairs.size(), 165u);
    // Registration follows the order of the table, so the two can be compared index by index.
    for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(pairs[i].first, control_table()[i].id);
    for (const auto& c : w.host.controls) {
        EXPECT_FALSE(c.visible) << c.id;
        EXPECT_EQ(c.font, font_for(c.id)) << c.id;
        EXPECT_TRUE(c.colours.has_value()) << c.id;
    }
    // This guard lives until the end of the test, so nothing below may write list_rows. Each of
    // the three list views has an entry from the start, though an empty one, and at() would throw
    // if it were missing.
    const auto rows = w.app.list_rows.read();
    EXPECT_EQ(rows->size(), 3u);
    for (ControlId id : LIST_VIEWS) EXPECT_TRUE(rows->at(id).empty());
    EXPECT_EQ(w.at(ctl::result_text).text_limit, RESULT_TEXT_LIMIT);
    EXPECT_EQ(w.at(ctl::summary_text).text_limit, 0u);
    EXPECT_EQ(w.at(ctl::contents_list).columns.size(), 4u);
    EXPECT_TRUE(w.at(ctl::contents_list).columns[1].right_aligned);
    EXPECT_EQ(w.at(ctl::vault_list).columns.size(), 1u);
    EXPECT_EQ(w.at(ctl::pack_password_eye).text, GLYPH_EYE);
    EXPECT_EQ(w.at(ctl::home_pack).text, "Spakuj pliki");
}

// Captions are put on when the controls are made, so English has to be selected before the window
// is built. Going back to Polish straight away shows that existing captions stay as they were and
// leaves the language right for later tests.
TEST(ControlOpsTest, CaptionsInTheSelectedLanguage) {
    set_language("en");
    FakeWindow w;
    set_language("pl");
    for (const ControlSpec& spec : control_table()) {
        // List views are skipped because their visible texts are column headers, which are checked
        // on their own below.
        if (spec.kind == ControlKind::list_view) continue;
        // The wanted text names its language explicitly, as the current one is Polish again.
        // Entries not marked as translated must show their caption unchanged.
        const std::string_view want = spec.translated ? translate_to(spec.caption, Language::en) : spec.caption;
        EXPECT_EQ(w.at(spec.id).text, want) << spec.id;
    }
    EXPECT_EQ(w.at(ctl::home_pack).text, "Compress files");
    EXPECT_EQ(w.at(ctl::send_mail).text, "E-mail");  // as is in every language
    EXPECT_EQ(w.at(ctl::contents_list).columns[0].title, translate_to("Nazwa", Language::en));
    EXPECT_EQ(w.at(ctl::contents_list).columns[3].title, "SHA-256");
}

// The flow state holds the user's settings untouched and, beside them, the list merged with the
// built-in profiles, in which the user's own profile comes last.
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

// A control the host could not make keeps its place in the registry with handle 0, so the count
// stays whole and later calls pass over it instead of failing.
TEST(ControlOpsTest, FailedCreationStaysRegisteredAndActsOnNothing) {
    testing::FakeHost host;
    host.failing = {ctl::pack_save_as, ctl::send_list};
    AppState app(default_settings(), build_theme(false, 96), ThemeChoice::light);
    app.host = &host;
    create_controls(app);
    EXPECT_EQ(app.controls.read()->pairs.size(), 165u);
    // 0 is also what the registry's find answers for an id it does not hold, so callers treat a
    // failed control and an unknown one alike.
    EXPECT_EQ(find_control(app, ctl::pack_save_as), 0u);
    set_text(app, ctl::pack_save_as, "x");
    EXPECT_EQ(get_text(app, ctl::pack_save_as), "");
    EXPECT_EQ(get_text(app, 9999), "");
    // The rows are kept even though the list control does not exist: the data belongs to the state
    // and not to the control.
    set_list_rows(app, ctl::send_list, {{"a", "1", "b"}});
    EXPECT_EQ(app.list_rows.read()->at(ctl::send_list).size(), 1u);
    show_page(app, Page::pack);  // moves and shows what exists
    EXPECT_TRUE(host.control(ctl::pack_save_as_label)->visible);
}

TEST(ControlOpsTest, NothingHappensBeforeTheWindowExists) {
    // Messages that arrive while the main window is being made find no host
    // and an empty registry.
    AppState app(default_settings(), build_theme(false, 96), ThemeChoice::dark);
    // The flows are present while the host is not, so the empty sampling_fields below shows that
    // no field was handed on, not that there was nobody to receive it.
    testing::FakeFlows flows;
    app.flows = &flows;
    ShellEvents events(app);
    testing::RecordingCanvas canvas;
    events.resized();
    events.paint_surface(canvas);
    events.draw_item(ctl::pack_start, canvas, {}, "Spakuj");
    events.dpi_changed();
    show_page(app, Page::pack);
    set_password_visible(app, true);
    update_pack_strength(app);
    invalidate_all(app);
    EXPECT_EQ(events.list_cell(ctl::send_list, 0, 0), "");
    EXPECT_EQ(get_text(app, ctl::pack_password), "");
    EXPECT_TRUE(read_secret_field(app, ctl::pack_password).empty());
    // The page is remembered although there was nothing to show.
    EXPECT_EQ(app.page, Page::pack);
    EXPECT_TRUE(app.theme.read()->dark);
    EXPECT_TRUE(flows.sampling_fields.empty());
    EXPECT_EQ(canvas.calls.size(), 3u);  // the button alone paints: it needs only the theme
}

// Id 7 stands twice, with handles 1 and 3, and the earlier pair wins. Handle 0 means not found, so
// it cannot name a real control.
TEST(ControlOpsTest, RegistryFindsTheFirstOfTwoPairs) {
    ControlRegistry reg;
    reg.pairs = {{7, 1}, {8, 2}, {7, 3}};
    EXPECT_EQ(reg.find(7), 1u);
    EXPECT_EQ(reg.find(9), 0u);
}

TEST(ControlOpsTest, ShowPageShowsExactlyItsMembersAndLaysThemOut) {
    FakeWindow w;
    // Encryption brings the password rows onto the pack page, whose rectangles are checked further
    // down.
    w.app.encrypt = true;
    for (int page = 0; page <= static_cast<int>(Page::vault); ++page) {
        show_page(w.app, static_cast<Page>(page));
        const auto members = page_controls(w.app, static_cast<Page>(page));
        // Equality works both ways: members must be visible, and whatever the page before had
        // shown must be hidden again.
        for (const auto& c : w.host.controls) EXPECT_EQ(c.visible, has(members, c.id)) << page << " " << c.id;
    }
    show_page(w.app, Page::pack);
    // A Rect is left, top, right, bottom: this field is 392 wide and 20 high, and the strength bar
    // on the next line is 302 by 4.
    EXPECT_EQ(w.at(ctl::pack_password).rect, (Rect{240, 261, 632, 281}));
    EXPECT_EQ(w.app.pack_strength_rect, (Rect{230, 341, 532, 345}));
    show_page(w.app, Page::contents);
    EXPECT_EQ(w.at(ctl::contents_list).column_widths,
              (std::map<int, int>{{0, 386}, {1, 100}, {2, 130}, {3, 140}}));
    // The entropy page hands its sampling field to the flows, which own the session.
    w.flows.sampling_fields.clear();
    // The loop above has already passed through the entropy page, so the record is cleared first;
    // the comparison then proves that showing the page hands over exactly one field.
    show_page(w.app, Page::entropy);
    EXPECT_EQ(w.flows.sampling_fields, (std::vector<Rect>{{120, 140, 880, 614}}));
    // Other pages keep the rectangles they stored.
    EXPECT_EQ(w.app.pack_strength_rect, (Rect{230, 341, 532, 345}));
}

// The home page is on show, so the password fields and eye buttons are hidden while they change.
// They must be up to date before their page is opened, since the setting is shared by all of them.
TEST(ControlOpsTest, PasswordsShowOnEveryPageAtOnce) {
    FakeWindow w;
    show_page(w.app, Page::home);
    // Shows first and hides second, so the step back to masked text and the plain eye is tried as
    // well.
    for (bool show : {true, false}) {
        set_password_visible(w.app, show);
        EXPECT_EQ(w.app.show_password, show);
        for (ControlId id : PASSWORD_FIELDS) EXPECT_EQ(w.at(id).masked, !show) << id;
        for (ControlId id : EYE_BUTTONS)
            EXPECT_EQ(w.at(id).text, show ? GLYPH_EYE_CROSSED : GLYPH_EYE) << id;
        EXPECT_TRUE(option_checked(w.app, ctl::pack_show_password) == show &&
                    option_checked(w.app, ctl::password_show) == show);
    }
    // The box draws its own mark from show_password, so without a repaint it would go on showing
    // the old state.
    EXPECT_GT(w.at(ctl::pack_show_password).invalidations, 0);
}

TEST(ControlOpsTest, StrengthLabels) {
    FakeWindow w;
    // Laying out the pack page stores the rectangle of the strength bar, which the repaint check
    // after the loop compares with.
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
    // Setting the text on the fake control does not rate it, so the test calls
    // update_pack_strength itself. Classes 0 and 1 share the error colour and 3 and 4 the success
    // colour; only the word tells them apart, and class 0 has none.
    for (const auto& c : cases) {
        w.at(ctl::pack_password).text = c.text;
        update_pack_strength(w.app);
        EXPECT_EQ(w.app.pack_strength, c.cls);
        EXPECT_EQ(w.at(ctl::pack_strength).text, c.word);
        EXPECT_EQ(w.at(ctl::pack_strength).colours->text, c.colour);
    }
    EXPECT_EQ(w.host.invalidated_rects.back(), w.app.pack_strength_rect);

    // A generated shipment password counts as very strong while the field holds text.
    w.flows.rate = [](std::string_view) -> PasswordStrength { return 1; };
    // With the rating pinned to 1, a strength of 4 can only come from the generated flag.
    w.at(ctl::send_password).text = "tekst";
    // The write guard ends with this statement. Held any longer, it would clash with
    // update_send_strength, which has to read the flag from the same compartment.
    w.app.flow.write()->send_password_generated = true;
    update_send_strength(w.app);
    EXPECT_EQ(w.app.send_strength, 4);
    EXPECT_EQ(w.at(ctl::send_strength).text, "Bardzo silne");
    // The flag is still set here, but with an empty field it no longer counts and the plain rating
    // of 1 applies.
    w.at(ctl::send_password).text = "";
    update_send_strength(w.app);
    EXPECT_EQ(w.app.send_strength, 1);
    w.app.flow.write()->send_password_generated = false;
    w.at(ctl::send_password).text = "tekst";
    update_send_strength(w.app);
    EXPECT_EQ(w.app.send_strength, 1);
    EXPECT_EQ(w.at(ctl::send_strength).text, "Słabe");
}

// The list asks for its cells one at a time, so a question beyond the data must give an empty
// text: a column past a short row, a row past the end, a list that was never filled and one that
// has been emptied.
TEST(ControlOpsTest, ListRowsAndTheirCells) {
    FakeWindow w;
    ShellEvents events(w.app);
    // The second row has one cell for three columns, which is allowed; its column 1 reads as
    // empty.
    set_list_rows(w.app, ctl::send_list, {{"a.txt", "1 B", "/tmp"}, {"b"}});
    EXPECT_EQ(w.at(ctl::send_list).item_count, 2u);
    EXPECT_EQ(events.list_cell(ctl::send_list, 0, 2), "/tmp");
    EXPECT_EQ(events.list_cell(ctl::send_list, 1, 1), "");
    EXPECT_EQ(events.list_cell(ctl::send_list, 2, 0), "");
    EXPECT_EQ(events.list_cell(ctl::contents_list, 0, 0), "");
    set_list_rows(w.app, ctl::send_list, {});
    EXPECT_EQ(w.at(ctl::send_list).item_count, 0u);
    EXPECT_EQ(events.list_cell(ctl::send_list, 0, 0), "");
}

using testing::ScopedDataDir;

TEST(ThemeApplyTest, ChoiceSystemAndDpi) {
    // Comes before the window because set_theme_choice writes the settings file and load_settings
    // reads it back, so the data directory must be in place by then and outlast the window.
    ScopedDataDir data;
    FakeWindow w;
    // The desktop's answer is dark, so the first case shows that an explicit light choice
    // overrides it and the third that the system choice follows it.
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
        // Controls get the background of the surface they stand on: an edit field the input
        // colour, a list the card colour. Both must change with the theme, or the old colour would
        // stay behind them.
        EXPECT_EQ(w.at(ctl::pack_save_as).colours->background,
                  (c.dark ? dark_palette() : light_palette()).input);
        EXPECT_EQ(w.at(ctl::send_list).colours->background,
                  (c.dark ? dark_palette() : light_palette()).card);
        // The choice is written into the settings file at once.
        EXPECT_EQ(w.app.flow.read()->settings.theme, theme_setting_name(c.choice));
        // Read back from the file and not from memory, which shows that the choice would survive a
        // restart.
        EXPECT_EQ(load_settings().theme, theme_setting_name(c.choice));
    }
    // The pack page is opened at the old DPI, so the rectangle below can only be right if
    // dpi_changed lays the open page out again.
    show_page(w.app, Page::pack);
    w.host.screen_dpi = 144;
    ShellEvents(w.app).dpi_changed();
    EXPECT_EQ(w.app.theme.read()->dpi, 144u);
    // 20 pixels at 144 DPI are 10 points (20 × 72 / 144).
    EXPECT_EQ(w.host.theme->font(FontRole::body).pixel_size, 20);
    // 144 DPI is 1.5 times 96, so the button's 180 by 51 pixels are 120 by 34 at the normal scale.
    EXPECT_EQ(w.at(ctl::pack_back).rect,
              (Rect{36, 671, 216, 722}));  // 1000 × 800 at 144 DPI: CW 928, X0 36, YB 671
}

}  // namespace
}  // namespace varlo::gui

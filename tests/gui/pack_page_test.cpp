// The pack page on fakes: opening it, the option handlers and what each page
// shows, the summary, the output names on a temporary tree, the checks
// before a pack starts, profiles, password strength and mouse randomness.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/base/digests.h"
#include "core/formats/mod.h"
#include "core/formats/table.h"
#include "core/services/i18n.h"
#include "core/services/send.h"
#include "core/services/settings.h"
#include "gui/entropy.h"
#include "gui/flow.h"
#include "gui/flow_pack.h"
#include "gui/program_flows.h"
#include "gui/ui_integration_xdg.h"
#include "tests/gui/support/fakes.h"
#include "tests/gui/support/seams.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::FakeWindow;
using namespace std::chrono_literals;

// Every time passed to the pack and entropy calls is this fixed instant or an offset from it. No
// real clock takes part, so limits such as 2900 ms against 3 s are exact on a slow machine too.
const Instant T0 = Instant{} + 10h;

// Collects the ids of the controls whose own flag says visible. Being a set, it ignores order, and
// comparing it with an expected set catches a control shown by mistake as well as one that is
// absent.
std::set<ControlId> visible(FakeWindow& w) {
    std::set<ControlId> out;
    for (const auto& c : w.host.controls)
        if (c.visible) out.insert(c.id);
    return out;
}

// Compares handles, not ids: the host remembers which control handle has the focus, and the id is
// looked up in this window's app to get its handle.
bool focused_on(FakeWindow& w, ControlId id) { return w.host.focus_handle == find_control(w.app, id); }

// A window whose pack page is open for `inputs`, with the data folder in a
// temporary place.
struct PackWindow {
    // Must stay before `w`. Members are built in order and destroyed in reverse, so the temporary
    // data folder is in place before the window exists and outlives it.
    testing::ScopedDataDir data;
    FakeWindow w;
    // A reference into `w`, so it has to follow `w`. A copy of this struct would still refer to
    // the first window's app; keep each PackWindow where it was made.
    AppState& app = w.app;
    // The page is already open when the constructor ends, with a profile applied and an output
    // name proposed. Options a test wants different must therefore be set afterwards, or opening
    // would overwrite them.
    explicit PackWindow(std::vector<fs::path> inputs, bool encrypt = false) {
        open_pack_page(app, std::move(inputs), encrypt);
    }
    // Fills the two fields separately through set_text, the same call the tests use for typed
    // names, so a case can make the repeat differ from the password.
    void type_password(std::string_view a, std::string_view b) {
        set_text(app, ctl::pack_password, a);
        set_text(app, ctl::pack_repeat, b);
    }
    // Looks at the newest recorded request alone: null when nothing was started, and null as well
    // when the newest one is not a pack. The pointer leads into the recorded list, so use it
    // before another task is started.
    const PackRequest* started() const {
        if (w.flows.requests.empty()) return nullptr;
        return std::get_if<PackRequest>(&w.flows.requests.back());
    }
};

// ---- Opening ----

TEST(PackPageTest, OpeningCountsTheInputsAndFocuses) {
    // The Polish plural depends on the last digits: 2 and 22 give "elementy", while 5, 12 and 112
    // give "elementów", because numbers ending in 12 to 14 are exceptions to the rule for 2 to 4.
    // The last column follows encryption: with it on the password field takes the focus, otherwise
    // the start button.
    const struct {
        std::size_t n;
        bool encrypt;
        std::string title;
        ControlId focus;
    } cases[] = {
        {1, false, "Pakowanie: 1 element", ctl::pack_start},
        {2, true, "Pakowanie: 2 elementy", ctl::pack_password},
        {5, false, "Pakowanie: 5 elementów", ctl::pack_start},
        {12, true, "Pakowanie: 12 elementów", ctl::pack_password},
        {22, false, "Pakowanie: 22 elementy", ctl::pack_start},
        {112, false, "Pakowanie: 112 elementów", ctl::pack_start},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> inputs;
        // The test does not create these paths, so the title has to come from the length of the
        // list and not from what is found on disk.
        for (std::size_t i = 0; i < c.n; ++i) inputs.push_back("/nie-ma/Dane/f" + std::to_string(i));
        PackWindow p(inputs, c.encrypt);
        EXPECT_EQ(p.w.at(ctl::pack_title).text, c.title);
        EXPECT_EQ(p.app.page, Page::pack);
        EXPECT_EQ(p.app.encrypt, c.encrypt);
        EXPECT_TRUE(focused_on(p.w, c.focus)) << c.n;
        EXPECT_EQ(p.app.flow.read()->inputs, inputs);
    }
    // Names on one line; a path without a name shows whole.
    PackWindow names({"/nie-ma/a.txt", "/nie-ma/Zdjęcia/", "/"});
    // For "/nie-ma/Zdjęcia/" std::filesystem gives an empty filename(), because of the closing
    // slash. The name shown must still be "Zdjęcia", so the slash has to be dealt with before the
    // name is taken.
    EXPECT_EQ(names.w.at(ctl::pack_sources).text, "a.txt, Zdjęcia, /");

    // An empty list changes nothing.
    FakeWindow w;
    // Encryption is asked for here on purpose: the flag must stay off as well, so the check for an
    // empty list has to come before anything in the app is written.
    open_pack_page(w.app, {}, true);
    EXPECT_EQ(w.app.page, Page::home);
    EXPECT_EQ(w.at(ctl::pack_title).text, "Pakowanie");
    EXPECT_FALSE(w.app.encrypt);
}

TEST(PackPageTest, OpeningAppliesTheLastProfileOrTheFirst) {
    // Asks for more than ZIP can do: the cascade3 suite and a self-extracting program. The last
    // row below shows what is left after applying it, AES-256 and no SFX.
    Profile zip_sfx{"Mój ZIP", ArchiveFormat::zip, Level::max, Suite::cascade3, false, false, 0,
                    DeleteSources::keep, true, false};
    // An unknown last name falls back to index 0. The built-in profiles take indexes 0 to 6 and
    // the user's own come after them, so "Mój ZIP" is 7.
    const struct {
        std::string last;
        ArchiveFormat format;
        std::string ending;
        int selected;
        bool encrypt;
        Suite suite;
    } cases[] = {
        {"nieznany", ArchiveFormat::varlo, "/Dane/raport.varlo", 0, false, Suite::cascade},
        {"Zgodny ZIP (AES-256)", ArchiveFormat::zip, "/Dane/raport.zip", 5, true, Suite::aes256},
        {"7z (AES-256, ukryte nazwy)", ArchiveFormat::seven_z, "/Dane/raport.7z", 6, true, Suite::aes256},
        // The self-extracting profile brings a program name first; applying
        // it to a foreign format turns that into the format's name.
        {"Mój ZIP", ArchiveFormat::zip, "/Dane/raport.zip", 7, false, Suite::aes256},
    };
    for (const auto& c : cases) {
        testing::ScopedDataDir data;
        FakeWindow w;
        {
            // The write handle lives in this inner block only, so it is gone before open_pack_page
            // works on the same flow state.
            auto flow = w.app.flow.write();
            flow->settings.profiles = {zip_sfx};
            flow->settings.last_profile = c.last;
            // The merged list is what the profile box shows. It is rebuilt together with
            // settings.profiles, because a change to the settings alone would leave the two lists
            // apart.
            flow->profiles = profiles_with_builtins(flow->settings.profiles);
        }
        open_pack_page(w.app, {"/nie-ma/Dane/raport.pdf"}, false);
        EXPECT_EQ(w.app.format, c.format) << c.last;
        EXPECT_FALSE(w.app.sfx);
        EXPECT_EQ(w.app.encrypt, c.encrypt) << c.last;
        EXPECT_EQ(w.app.suite, c.suite) << c.last;
        EXPECT_TRUE(w.at(ctl::pack_save_as).text.ends_with(c.ending))
            << w.at(ctl::pack_save_as).text;
        // Seven built-in profiles and the one added above.
        EXPECT_EQ(w.at(ctl::pack_profile).items.size(), 8U);
        EXPECT_EQ(w.at(ctl::pack_profile).selected, c.selected) << c.last;
    }
}

TEST(PackPageTest, ADropAppendsNewPathsKeepsEncryptionAndReappliesTheProfile) {
    testing::ScopedDataDir data;
    FakeWindow w;
    ProgramFlows flows;
    // The program's own flows take the place of the recording ones here, so the drop runs through
    // the real road back into the pack page. Nothing of it is to be looked for in w.flows.
    w.app.flows = &flows;
    open_pack_page(w.app, {"/nie-ma/d/a", "/nie-ma/d/b"}, false);
    pack_page_command(w.app, ctl::pack_encrypt);     // encryption on by hand
    pack_page_command(w.app, ctl::pack_level_fast);  // and a level chosen by hand
    ASSERT_EQ(w.app.level, Level::fast);
    // Traced: "b" is already in the list, "c" is new, "a/" is "a" once the closing slash is gone,
    // and the second "c" repeats one from this very drop. What remains is a, b, c, with the old
    // paths first and in their old order.
    on_drop(w.app, {"/nie-ma/d/b", "/nie-ma/d/c", "/nie-ma/d/a/", "/nie-ma/d/c"});
    EXPECT_EQ(w.app.flow.read()->inputs,
              (std::vector<fs::path>{"/nie-ma/d/a", "/nie-ma/d/b", "/nie-ma/d/c"}));
    EXPECT_TRUE(w.app.encrypt);
    // The level chosen by hand is lost, because the drop applies the profile again and that sets
    // the normal level. Encryption set by hand survives the same step, as the check above shows.
    EXPECT_EQ(w.app.level, Level::normal);
    EXPECT_EQ(w.at(ctl::pack_title).text, "Pakowanie: 3 elementy");
}

// ---- Handlers and what each page shows ----

struct Options {
    ArchiveFormat format;
    Suite suite;
    bool hide;
    bool sfx;
    bool fido;
    // Only whether a key file is set, not which one; the handlers under test either keep it or
    // drop it.
    bool key;
    bool encrypt;
    std::uint64_t volume;
    // Compares every member, so a handler that also changes an option it has no business with
    // fails its case.
    bool operator==(const Options&) const = default;
};

// The values are matched to the members of Options by position, so a new member needs its value at
// the same place here. Level, delete and wipe are not part of this snapshot; they are checked at
// the end of the test below.
Options options_of(AppState& app) {
    return {app.format, app.suite, app.hide_names, app.sfx, app.fido, app.flow.read()->pack_key_file.has_value(),
            app.encrypt, app.volume_size};
}

TEST(PackOptionsTest, HandlersKeepTheOptionsConsistent) {
    const auto V = ArchiveFormat::varlo;
    // Each row gives the whole state before and after one command. The format buttons run from 252
    // for .varlo through 253 for ZIP and 254 for 7z to 257 for tar.zst. Formats other than .varlo
    // end with AES-256, and the tar ones also with encryption off. Returning to .varlo turns
    // AES-256 into the cascade but keeps Twofish. SFX and parts exclude each other: the one chosen
    // last wins.
    const struct {
        const char* name;
        Options before;
        ControlId id;
        Options after;
    } cases[] = {
        {"7z hides names",
         {V, Suite::cascade, false, true, true, true, true, 0},
         254,
         {ArchiveFormat::seven_z, Suite::aes256, true, false, false, false, true, 0}},
        {"ZIP after 7z shows them",
         {ArchiveFormat::seven_z, Suite::aes256, true, false, false, false, true, 0},
         253,
         {ArchiveFormat::zip, Suite::aes256, false, false, false, false, true, 0}},
        {"own format from aes256",
         {ArchiveFormat::zip, Suite::aes256, false, false, false, false, false, 0},
         ctl::first_format_choice,
         {V, Suite::cascade, false, false, false, false, false, 0}},
        {"own format keeps twofish",
         {ArchiveFormat::zip, Suite::twofish, true, false, false, false, false, 0},
         ctl::first_format_choice,
         {V, Suite::twofish, false, false, false, false, false, 0}},
        {"tar.gz clears encryption",
         {V, Suite::cascade, false, false, false, false, true, 0},
         ControlId(ctl::first_format_choice + 3),
         {ArchiveFormat::tar_gz, Suite::aes256, false, false, false, false, false, 0}},
        {"tar.xz clears encryption",
         {V, Suite::cascade, false, false, false, false, true, 0},
         ControlId(ctl::first_format_choice + 4),
         {ArchiveFormat::tar_xz, Suite::aes256, false, false, false, false, false, 0}},
        {"tar.zst clears encryption",
         {V, Suite::cascade, false, false, false, false, true, 0},
         ControlId(ctl::first_format_choice + 5),
         {ArchiveFormat::tar_zst, Suite::aes256, false, false, false, false, false, 0}},
        {"mail parts end sfx",
         {V, Suite::cascade, false, true, false, false, false, 0},
         ctl::options_parts_mail,
         {V, Suite::cascade, false, false, false, false, false, 0x1300000}},
        {"4 GB parts",
         {V, Suite::cascade, false, false, false, false, false, 0},
         ctl::options_parts_4gb,
         {V, Suite::cascade, false, false, false, false, false, 4000000000}},
        {"one file keeps sfx",
         {V, Suite::cascade, false, true, false, false, false, 0},
         ctl::options_parts_single,
         {V, Suite::cascade, false, true, false, false, false, 0}},
        {"sfx ends parts",
         {V, Suite::cascade, false, false, false, false, false, 700000000},
         ctl::options_sfx,
         {V, Suite::cascade, false, true, false, false, false, 0}},
        {"sfx off keeps parts",
         {V, Suite::cascade, false, true, false, false, false, 0},
         ctl::options_sfx,
         {V, Suite::cascade, false, false, false, false, false, 0}},
        {"hide names flips",
         {ArchiveFormat::zip, Suite::aes256, false, false, false, false, false, 0},
         ctl::options_hide_names,
         {ArchiveFormat::zip, Suite::aes256, true, false, false, false, false, 0}},
        {"fido flips",
         {V, Suite::cascade, false, false, false, false, false, 0},
         ctl::options_fido,
         {V, Suite::cascade, false, false, true, false, false, 0}},
        {"encryption flips",
         {V, Suite::cascade, false, false, false, false, false, 0},
         ctl::pack_encrypt,
         {V, Suite::cascade, false, false, false, false, true, 0}},
        {"suite 3x256",
         {V, Suite::cascade, false, false, false, false, true, 0},
         ctl::pack_suite_cascade3,
         {V, Suite::cascade3, false, false, false, false, true, 0}},
    };
    for (const auto& c : cases) {
        PackWindow p({"/nie-ma/Dane/raport.pdf"});
        // The fields are written directly, past the handlers. That allows starting states the
        // handlers would not leave behind, such as ZIP with Twofish and hidden names, and shows
        // that a command repairs them.
        p.app.format = c.before.format;
        p.app.suite = c.before.suite;
        p.app.hide_names = c.before.hide;
        p.app.sfx = c.before.sfx;
        p.app.fido = c.before.fido;
        if (c.before.key) p.app.flow.write()->pack_key_file = fs::path("/nie-ma/klucz.bin");
        p.app.encrypt = c.before.encrypt;
        p.app.volume_size = c.before.volume;
        // One command is the whole action under test; everything before it is preparation, and the
        // snapshot is taken right after it.
        pack_page_command(p.app, c.id);
        EXPECT_EQ(options_of(p.app), c.after) << c.name;
    }
    // Levels and the delete pair.
    PackWindow p({"/nie-ma/Dane/raport.pdf"});
    // Normal comes last because the page opens with that level. Checked first, it would pass even
    // if the command did nothing.
    const std::pair<ControlId, Level> levels[] = {{ctl::pack_level_fast, Level::fast},
                                                  {ctl::pack_level_max, Level::max},
                                                  {ctl::pack_level_normal, Level::normal}};
    for (const auto& [id, level] : levels) {
        pack_page_command(p.app, id);
        EXPECT_EQ(p.app.level, level);
    }
    // Both options start off and each command flips its own, so one call apiece leaves both on.
    // The second must not undo the first.
    pack_page_command(p.app, ctl::options_delete_sources);
    pack_page_command(p.app, ctl::options_wipe);
    EXPECT_TRUE(p.app.delete_sources && p.app.wipe);
}

TEST(PackOptionsTest, FormatChangesRewriteTheOutputName) {
    // The rows share one window, so their order matters: each starts from the name the previous
    // one left. Going from "raport.tar.xz" to "raport.tar.zst" works only if the double extension
    // is taken off as a whole; removing ".xz" alone would give "raport.tar.tar.zst".
    const struct {
        ControlId id;
        std::string ending;
    } cases[] = {{253, "raport.zip"},
                 {254, "raport.7z"},
                 {255, "raport.tar.gz"},
                 {256, "raport.tar.xz"},
                 {ControlId(ctl::first_format_choice + 5), "raport.tar.zst"},
                 {ctl::options_sfx, "raport.exe"},
                 {ctl::first_format_choice, "raport.varlo"}};
    PackWindow p({"/nie-ma/Dane/raport.pdf"});
    for (const auto& c : cases) {
        // The row before leaves tar.zst chosen, and SFX belongs to the .varlo format, so that
        // format is chosen first.
        if (c.id == ctl::options_sfx) pack_page_command(p.app, ctl::first_format_choice);
        pack_page_command(p.app, c.id);
        EXPECT_EQ(p.w.at(ctl::pack_save_as).text, "/nie-ma/Dane/" + c.ending);
        // The command is a switch, so a second call turns SFX off again. Otherwise the last row
        // would still be making a program and would not end in ".varlo".
        if (c.id == ctl::options_sfx) pack_page_command(p.app, ctl::options_sfx);
    }
}

// The proposed output is numbered only because its plain name was taken in
// the old format: a format change proposes again from the plain name. A
// name the user gave keeps its own number; only its extension follows.
TEST(PackOptionsTest, AFormatChangeProposesAgainFromThePlainName) {
    test::TempDir t;
    const fs::path d = t / "Dane";
    test::write_file(d / "raport.pdf", "x");
    test::write_file(d / "raport.varlo", "zajęte");
    test::write_file(d / "raport.7z", "zajęte");
    // The files must exist before the window is made, because the first name is proposed while the
    // page opens. With "raport.varlo" taken, that is "raport (2).varlo".
    PackWindow p({d / "raport.pdf"});
    EXPECT_EQ(p.w.at(ctl::pack_save_as).text, (d / "raport (2).varlo").string());
    pack_page_command(p.app, 253);
    // "raport.zip" is free, so the number has to go. Changing just the extension of the name in
    // the field would give "raport (2).zip".
    EXPECT_EQ(p.w.at(ctl::pack_save_as).text, (d / "raport.zip").string());
    pack_page_command(p.app, 254);
    EXPECT_EQ(p.w.at(ctl::pack_save_as).text, (d / "raport (2).7z").string());
    pack_page_command(p.app, ctl::first_format_choice);
    EXPECT_EQ(p.w.at(ctl::pack_save_as).text, (d / "raport (2).varlo").string());

    // Text set in the field counts as the user's own name. From here on "(2)" is part of that name
    // and not a number the program added, so the next format change leaves it alone.
    set_text(p.app, ctl::pack_save_as, (d / "moje (2).varlo").string());
    pack_page_command(p.app, 253);
    EXPECT_EQ(p.w.at(ctl::pack_save_as).text, (d / "moje (2).zip").string());
    // So does a name chosen in the save dialog.
    p.w.dialogs.chosen.push_back({d / "wybrane (3).zip"});
    // The fake dialog returns the path queued just above, so the queue has to be filled before the
    // command opens the dialog.
    pack_page_command(p.app, ctl::pack_browse);
    ASSERT_EQ(p.w.at(ctl::pack_save_as).text, (d / "wybrane (3).zip").string());
    pack_page_command(p.app, ctl::first_format_choice);
    EXPECT_EQ(p.w.at(ctl::pack_save_as).text, (d / "wybrane (3).varlo").string());
}

TEST(PackOptionsTest, VisibleControlsFollowFormatAndOptions) {
    // Expected on the pack page for each format, with encryption on or off. The sets below are
    // added to it by condition.
    const std::set<ControlId> pack_always = {
        ctl::pack_title,        ctl::pack_sources,     ctl::pack_save_as_label,
        ctl::pack_save_as,      ctl::pack_browse,      ctl::pack_profile_label,
        ctl::pack_profile,      ctl::pack_level_label, ctl::pack_level_fast,
        ctl::pack_level_normal, ctl::pack_level_max,   ctl::pack_encrypt,
        ctl::pack_more_options, ctl::pack_summary,     ctl::pack_message,
        ctl::pack_back,         ctl::pack_start};
    // Shown as soon as encryption is on, whatever the format. AES belongs here and not to the own
    // suites, since every format in the loop offers it.
    const std::set<ControlId> password = {
        ctl::pack_password_label, ctl::pack_password,    ctl::pack_password_eye,
        ctl::pack_generate,       ctl::pack_from_vault,  ctl::pack_repeat_label,
        ctl::pack_repeat,         ctl::pack_strength,    ctl::pack_show_password,
        ctl::pack_save_to_vault,  ctl::pack_suite_label, ctl::pack_suite_aes};
    // Suites only the .varlo format can use. They need encryption too, because they stand in the
    // password part of the page.
    const std::set<ControlId> own_suites = {ctl::pack_suite_cascade, ctl::pack_suite_twofish,
                                            ctl::pack_suite_serpent, ctl::pack_suite_cascade3};
    const std::set<ControlId> options_always = {ctl::options_title,
                                                ctl::options_format_label,
                                                ctl::first_format_choice,
                                                ControlId(ctl::first_format_choice + 1),
                                                ControlId(ctl::first_format_choice + 2),
                                                ControlId(ctl::first_format_choice + 3),
                                                ControlId(ctl::first_format_choice + 4),
                                                ControlId(ctl::first_format_choice + 5),
                                                ctl::options_parts_label,
                                                ctl::options_parts_single,
                                                ctl::options_parts_mail,
                                                ctl::options_parts_700mb,
                                                ctl::options_parts_4gb,
                                                ctl::options_delete_sources,
                                                ctl::options_note,
                                                ctl::options_profile_name_label,
                                                ctl::options_profile_name,
                                                ctl::options_save_profile,
                                                ctl::options_done};
    // These follow the format alone: they are on the options page for .varlo even while encryption
    // is off.
    const std::set<ControlId> own_options = {ctl::options_sfx,     ctl::options_second_factor_label,
                                             ctl::options_keyfile, ctl::options_create_keyfile,
                                             ctl::options_fido,    ctl::options_keyfile_path,
                                             ctl::mouse_entropy};
    // Takes the first set by value, so the constant sets above stay as they are for the next
    // round.
    const auto join = [](std::set<ControlId> a, const std::set<ControlId>& b) {
        a.insert(b.begin(), b.end());
        return a;
    };
    // Six formats, two encryption states and two delete states make 24 windows, and both pages are
    // compared in each. The delete state must not change the pack page, nor encryption the options
    // page.
    for (ArchiveFormat f : {ArchiveFormat::varlo, ArchiveFormat::zip, ArchiveFormat::seven_z, ArchiveFormat::tar_gz,
                            ArchiveFormat::tar_xz, ArchiveFormat::tar_zst}) {
        for (bool encrypt : {false, true}) {
            for (bool del : {false, true}) {
                PackWindow p({"/nie-ma/a"});
                // Set directly, so a tar format can meet encryption here although its button would
                // switch encryption off. The password controls are then still expected: visibility
                // follows the flag and not the format.
                p.app.format = f;
                p.app.encrypt = encrypt;
                p.app.delete_sources = del;
                const bool own = f == ArchiveFormat::varlo;
                // Has to come after the fields are set. They were written without a handler, and
                // it is showing the page that works out again which controls are visible.
                show_page(p.app, Page::pack);
                std::set<ControlId> want = pack_always;
                if (encrypt) want = join(join(want, password), own ? own_suites : std::set<ControlId>{});
                EXPECT_EQ(visible(p.w), want) << static_cast<int>(f) << encrypt;
                show_page(p.app, Page::pack_options);
                want = options_always;
                // Hiding names is a choice only for these two. The .varlo format always hides them
                // when there is a password, as its note says, and the tar formats have no
                // encryption.
                if (f == ArchiveFormat::zip || f == ArchiveFormat::seven_z)
                    want.insert(ctl::options_hide_names);
                if (own) want = join(want, own_options);
                // Wiping is a way of deleting, so the option appears only while deleting is on,
                // for all six formats.
                if (del) want.insert(ctl::options_wipe);
                EXPECT_EQ(visible(p.w), want) << static_cast<int>(f) << del;
            }
        }
    }
}

// ---- Summary and note ----

TEST(PackSummaryTest, PiecesAndNotes) {
    const std::string own_note =
        "Format .varlo: szyfrowanie z uwierzytelnieniem, sumy SHA-256 każdego pliku, nazwy zawsze ukryte przy haśle.";
    const std::string mail_note = "\r\nCzęści po 19 MB zmieszczą się w limicie 25 MB większości skrzynek pocztowych.";
    const std::string sfx_note =
        "\r\nPlik .exe może zostać zablokowany przez serwery poczty - przekazuj go na nośniku.";
    // Sizes are in units of 1024 with a decimal comma: 700000000 / 1048576 is 667.57, shown as
    // 667,6 MB, and 4000000000 bytes make 3,7 GB. 0x1300000 is exactly 19 times 1048576, so it
    // prints as a whole number and brings the mail note. One byte more prints as 19,0 and brings
    // no note, because the note goes by the exact size.
    const struct {
        const char* name;
        std::function<void(AppState&)> set;
        std::string summary;
        std::string note;
    } cases[] = {
        {"plain", [](AppState&) {}, "format Varlo", own_note},
        {"700 MB", [](AppState& a) { a.volume_size = 700000000; }, "format Varlo  ·  części 667,6 MB", own_note},
        {"4 GB", [](AppState& a) { a.volume_size = 4000000000; }, "format Varlo  ·  części 3,7 GB", own_note},
        {"19 MB", [](AppState& a) { a.volume_size = 0x1300000; }, "format Varlo  ·  części 19 MB",
         own_note + mail_note},
        {"19 MB and one byte", [](AppState& a) { a.volume_size = 0x1300001; }, "format Varlo  ·  części 19,0 MB",
         own_note},
        {"sfx", [](AppState& a) { a.sfx = true; }, "format Varlo  ·  SFX", own_note + sfx_note},
        {"delete", [](AppState& a) { a.delete_sources = true; }, "format Varlo  ·  usunięcie źródeł", own_note},
        {"wipe",
         [](AppState& a) {
             // With both flags set the summary has one piece, the wiping one, in place of the
             // plain one and not beside it. The next row shows that wiping without deleting adds
             // nothing.
             a.delete_sources = true;
             a.wipe = true;
         },
         "format Varlo  ·  bezpieczne usunięcie źródeł", own_note},
        {"wipe alone", [](AppState& a) { a.wipe = true; }, "format Varlo", own_note},
        {"key and fido",
         [](AppState& a) {
             // Encryption is off in this window, yet both pieces appear: the summary lists what is
             // chosen and leaves it to the checks before the start to refuse the combination.
             a.flow.write()->pack_key_file = fs::path("/k/klucz.bin");
             a.fido = true;
         },
         "format Varlo  ·  plik-klucz  ·  FIDO2", own_note},
        {"zip", [](AppState& a) { a.format = ArchiveFormat::zip; }, "format ZIP",
         "ZIP: zgodny z innymi programami; hasło = AES-256 (nigdy przestarzałe ZipCrypto). Słabsza ochrona hasła niż "
         ".varlo."},
        {"7z", [](AppState& a) { a.format = ArchiveFormat::seven_z; }, "format 7z",
         "7z: zgodny z innymi programami; hasło = AES-256, nazwy mogą być ukryte. Tworzony bez użycia 7-Zip."},
        {"tar.zst", [](AppState& a) { a.format = ArchiveFormat::tar_zst; }, "format TAR.ZST",
         "TAR: format bez szyfrowania - do plików, które nie są poufne."},
        {"tar.bz2 from a profile", [](AppState& a) { a.format = ArchiveFormat::tar_bz2; }, "format TAR.BZ2",
         "TAR: format bez szyfrowania - do plików, które nie są poufne."},
    };
    for (const auto& c : cases) {
        PackWindow p({"/nie-ma/a"});
        c.set(p.app);
        // The setter wrote the fields directly, so the texts on the page are still those from
        // opening until this call rebuilds them.
        update_pack_summary(p.app);
        EXPECT_EQ(p.w.at(ctl::pack_summary).text, c.summary) << c.name;
        EXPECT_EQ(p.w.at(ctl::options_note).text, c.note) << c.name;
    }
    PackWindow p({"/nie-ma/a"});
    p.app.flow.write()->pack_key_file = fs::path("/k/klucz.bin");
    // The same call also fills the key file line of the options page, which shows the whole path
    // and not just the file name.
    update_pack_summary(p.app);
    EXPECT_EQ(p.w.at(ctl::options_keyfile_path).text,
              "Plik-klucz: /k/klucz.bin - przechowuj go osobno od archiwum.");
}

// ---- Output names ----

TEST(PackOutputPathsTest, ProposedOutputsOnATree) {
    // The table shows how a name is built. One file gives its name without the extension, one
    // folder its full name, and several inputs the name of the folder that holds the first of
    // them. Where no such name exists, as for "/" or for two inputs directly under it, "archiwum"
    // is used. A taken name gets " (2)" added even if it already ends that way, so "x (2)" becomes
    // "x (2) (2)".
    test::TempDir t;
    const fs::path d = t / "Dane";
    test::write_file(d / "raport.pdf", "x");
    fs::create_directories(d / "Zdjęcia");
    test::write_file(t / "x (2).varlo", "x");
    const struct {
        std::vector<fs::path> inputs;
        std::string extension;
        fs::path want;
    } cases[] = {
        {{d / "raport.pdf"}, "varlo", d / "raport.varlo"},
        {{d / "Zdjęcia"}, "zip", d / "Zdjęcia.zip"},
        {{d / "Zdjęcia/"}, "zip", d / "Zdjęcia.zip"},
        {{d / "Zdjęcia//"}, "7z", d / "Zdjęcia.7z"},
        {{d / "raport.pdf", t / "inne" / "b"}, "varlo", d / "Dane.varlo"},
        {{d / "Zdjęcia/", d / "raport.pdf"}, "zip", d / "Dane.zip"},
        {{d / "sub" / ".." / "raport.pdf"}, "zip", d / "raport.zip"},
        {{d / ".bashrc"}, "zip", d / ".bashrc.zip"},
        {{t / "x (2).pdf"}, "varlo", t / "x (2) (2).varlo"},
        {{"/"}, "varlo", "/archiwum.varlo"},
        {{"/nie-ma-a", "/nie-ma-b"}, "zip", "/archiwum.zip"},
        // The self-extracting program is named as varlo-cli names it: a
        // folder never gives it the folder's own name.
        {{d / "raport.pdf"}, "exe", d / "raport.exe"},
        {{d / "Zdjęcia"}, "exe", d / "Zdjęcia.exe"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(default_pack_output(c.inputs, c.extension), c.want) << c.inputs.front() << " " << c.extension;

    // Written only after the loop, because the first row of the table needs "raport.varlo" to be
    // free.
    test::write_file(d / "raport.varlo", "x");
    EXPECT_EQ(default_pack_output({d / "raport.pdf"}, "varlo"), d / "raport (2).varlo");
    EXPECT_EQ(unique_path(t / "x (2).varlo"), t / "x (2) (2).varlo");
    // A free path comes back unchanged; the number is added only when something is already there.
    EXPECT_EQ(unique_path(t / "wolny.zip"), t / "wolny.zip");

    // A relative input is made absolute against the current folder.
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process, so it is put back straight after the one
    // call that needs it, before the check and before the temporary tree is removed.
    fs::current_path(d);
    const fs::path relative = default_pack_output({"raport.pdf"}, "zip");
    fs::current_path(before);
    EXPECT_EQ(relative, d / "raport.zip");
}

TEST(PackOutputPathsTest, ExtensionReplacement) {
    // One known archive suffix is replaced, in any letter case; anything else is kept and the new
    // extension added after it. So ".TAR.GZ" goes as a whole, ".gz" alone is not known and stays,
    // and from "a.zip.7z" only ".7z" is taken. A closing slash is dropped first, while the bare
    // root has no name at all and gives "/.zip".
    const struct {
        fs::path in;
        std::string extension;
        fs::path want;
    } cases[] = {
        {"/d/Kopia.TAR.GZ", "zip", "/d/Kopia.zip"},
        {"/d/raport.pdf", "zip", "/d/raport.pdf.zip"},
        {"/d/raport.gz", "zip", "/d/raport.gz.zip"},
        {"/d/archiwum.varlo", "exe", "/d/archiwum.exe"},
        {"/d/a.zip.7z", "varlo", "/d/a.zip.varlo"},
        {"/d/a.tar", "tar.zst", "/d/a.tar.zst"},
        {"/d/kopia", "zip", "/d/kopia.zip"},
        {"/d/kopia/", "zip", "/d/kopia.zip"},
        {"kopia.7z", "zip", "kopia.zip"},
        {"/", "zip", "/.zip"},
        // The self-extracting program's ".exe" is a known suffix both ways.
        {"/d/raport.tar.gz", "exe", "/d/raport.exe"},
        {"/d/raport.pdf", "exe", "/d/raport.pdf.exe"},
        {"/d/Raport.EXE", "varlo", "/d/Raport.varlo"},
        // A name that is not UTF-8 keeps its bytes.
        {fs::path("/d/\xff\xfe.zip"), "7z", fs::path("/d/\xff\xfe.7z")},
    };
    for (const auto& c : cases) EXPECT_EQ(with_archive_extension(c.in, c.extension), c.want) << c.in;
}

// ---- Checks and start ----

struct Tree {
    // Declared before `input`, whose path is built from it. In the other order the path would be
    // made from a folder object that does not exist yet.
    test::TempDir t;
    fs::path input;
    // The file is really written, so its folder "Dane" exists too and the proposed archive has a
    // real place to go.
    Tree() : input(t / "Dane" / "raport.pdf") { test::write_file(input, "dane"); }
};

TEST(PackValidationTest, EachCheckInOrder) {
    // Rated strong enough that the question about a weak password never comes up. The cases that
    // use it can then fail only for their own reason.
    const std::string strong = "Wz#9kQ!2mX$7pL";
    // clang-format off
    const struct {
        const char* name;
        std::function<void(PackWindow&, const Tree&)> set;
        // Taken one by one by the fake dialogs. An empty queue stands for a dialog closed without
        // an answer, which counts as no: "replace: closed" shows one question and starts nothing.
        std::deque<bool> answers;
        std::string message;
        ControlId focus;  // 0: not checked
        std::size_t questions;
        bool starts;
    } cases[] = {
        {"no inputs", [](PackWindow& p, const Tree&) { p.app.flow.write()->inputs.clear(); }, {},
         "Nie wybrano plików do spakowania.", 0, 0, false},
        {"blank output", [](PackWindow& p, const Tree&) { set_text(p.app, ctl::pack_save_as, "  \t "); }, {},
         "Podaj, gdzie zapisać archiwum.", 0, 0, false},
        {"output is a folder",
         [](PackWindow& p, const Tree& t) {
             // A folder already has the name the archive would get. That is handled like a field
             // left blank, with the same message, and no replace question is asked.
             fs::create_directories(t.t / "Dane" / "raport.varlo");
             set_text(p.app, ctl::pack_save_as, (t.t / "Dane" / "raport.varlo").string());
         },
         {}, "Podaj, gdzie zapisać archiwum.", ctl::pack_save_as, 0, false},
        {"output is a link to a folder",
         [](PackWindow& p, const Tree& t) {
             fs::create_directory_symlink(t.t / "Dane", t.t / "link.varlo");
             // The text typed is "link", but the link is called "link.varlo". The refusal proves
             // two things: the extension is added before the path is looked at, and a link is
             // followed to the folder behind it.
             set_text(p.app, ctl::pack_save_as, (t.t / "link").string());
         },
         {}, "Podaj, gdzie zapisać archiwum.", ctl::pack_save_as, 0, false},
        {"replace: no",
         [](PackWindow& p, const Tree& t) {
             test::write_file(t.t / "Dane" / "raport.varlo", "stare");
             set_text(p.app, ctl::pack_save_as, (t.t / "Dane" / "raport.varlo").string());
         },
         {false}, "", 0, 1, false},
        {"replace: closed",
         [](PackWindow& p, const Tree& t) {
             test::write_file(t.t / "Dane" / "raport.varlo", "stare");
             // Typed without the extension while the existing file has it. The question must still
             // come, so the check has to use the completed name.
             set_text(p.app, ctl::pack_save_as, (t.t / "Dane" / "raport").string());
         },
         {}, "", 0, 1, false},
        {"replace: yes",
         [](PackWindow& p, const Tree& t) {
             test::write_file(t.t / "Dane" / "raport.varlo", "stare");
             set_text(p.app, ctl::pack_save_as, (t.t / "Dane" / "raport.varlo").string());
         },
         {true}, "", 0, 1, true},
        {"key file without password",
         [](PackWindow& p, const Tree&) { p.app.flow.write()->pack_key_file = fs::path("/k"); }, {},
         "Plik-klucz i klucz FIDO2 są dodatkiem do hasła - zaznacz „Zabezpiecz hasłem”.", 0, 0, false},
        {"fido without password", [](PackWindow& p, const Tree&) { p.app.fido = true; }, {},
         "Plik-klucz i klucz FIDO2 są dodatkiem do hasła - zaznacz „Zabezpiecz hasłem”.", 0, 0, false},
        {"key file beside ZIP is dropped",
         [](PackWindow& p, const Tree&) {
             // A key file and FIDO2 without a password stop a .varlo pack. ZIP can use neither, so
             // they are left out there and the pack starts without any complaint.
             p.app.format = ArchiveFormat::zip;
             p.app.fido = true;
             p.app.flow.write()->pack_key_file = fs::path("/k");
         },
         {}, "", 0, 0, true},
        {"password with tar.xz",
         [&](PackWindow& p, const Tree&) {
             // The tar button would have turned encryption off, so the flag is set directly to
             // reach this check.
             p.app.format = ArchiveFormat::tar_xz;
             p.app.encrypt = true;
             p.type_password(strong, strong);
         },
         {}, "Format TAR nie obsługuje hasła. Wybierz .varlo, ZIP albo 7z w „Więcej opcji”.", 0, 0, false},
        {"seven two-byte letters",
         [](PackWindow& p, const Tree&) {
             // Seven letters but fourteen bytes in UTF-8. A limit counted in bytes would let this
             // through; it is counted in characters.
             p.app.encrypt = true;
             p.type_password("ąćęłńóś", "ąćęłńóś");
         },
         {}, "Hasło musi mieć co najmniej 8 znaków.", ctl::pack_password, 0, false},
        {"eight two-byte letters",
         [](PackWindow& p, const Tree&) {
             // Eight letters meet the limit exactly. At 6 bits each they come to 48 bits, which is
             // above the weak class, so no question follows either.
             p.app.encrypt = true;
             p.type_password("ąćęłńóśź", "ąćęłńóśź");
         },
         {}, "", 0, 0, true},
        {"different",
         [&](PackWindow& p, const Tree&) {
             p.app.encrypt = true;
             p.type_password(strong, strong + "x");
         },
         {}, "Hasła się różnią.", ctl::pack_password, 0, false},
        {"weak: no",
         [](PackWindow& p, const Tree&) {
             p.app.encrypt = true;
             // Long enough, but eight equal letters are worth about 16 bits, the weak class. The
             // user is asked, and a no leads back to the password field.
             p.type_password("aaaaaaaa", "aaaaaaaa");
         },
         {false}, "", ctl::pack_password, 1, false},
        {"weak: yes",
         [](PackWindow& p, const Tree&) {
             p.app.encrypt = true;
             p.type_password("aaaaaaaa", "aaaaaaaa");
         },
         {true}, "", 0, 1, true},
        {"medium asks nothing",
         [](PackWindow& p, const Tree&) {
             // Eleven characters from small letters, capitals and digits: better than weak without
             // being a strong password, so it shows that only the weak class brings the question.
             p.app.encrypt = true;
             p.type_password("qwmzpxkt5Rb", "qwmzpxkt5Rb");
         },
         {}, "", 0, 0, true},
        {"delete: no", [](PackWindow& p, const Tree&) { p.app.delete_sources = true; }, {false}, "", 0, 1, false},
        {"delete: yes", [](PackWindow& p, const Tree&) { p.app.delete_sources = true; }, {true}, "", 0, 1, true},
        {"missing stub", [](PackWindow& p, const Tree&) { p.app.sfx = true; }, {},
         "Brak modułu SFX (varlo-sfx) obok programu.", 0, 0, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A new tree for each case, since several of them put a file or a folder at the same
        // "Dane/raport.varlo".
        Tree tree;
        PackWindow p({tree.input});
        // An old message makes two outcomes distinct: a check that fails writes its own text over
        // it, while a question answered with no must leave it standing. With an empty line at the
        // start the second could not be seen.
        set_text(p.app, ctl::pack_message, "stary komunikat");
        c.set(p, tree);
        // Read after the case has filled the field, so that a refused start can be compared with
        // exactly what was typed.
        const std::string typed = p.w.at(ctl::pack_password).text;
        p.w.dialogs.answers = c.answers;
        validate_and_pack(p.app, T0);
        // Counts the dialogs shown, so a question too many fails the case even if its answer
        // changed nothing.
        EXPECT_EQ(p.w.dialogs.shown.size(), c.questions) << c.name;
        EXPECT_EQ(p.started() != nullptr, c.starts) << c.name;
        if (c.starts) {
            // A pass empties the password fields and the message line.
            EXPECT_EQ(p.w.at(ctl::pack_message).text, "") << c.name;
            EXPECT_EQ(p.w.at(ctl::pack_password).text, "") << c.name;
            EXPECT_EQ(p.w.at(ctl::pack_repeat).text, "") << c.name;
        } else {
            EXPECT_EQ(p.w.at(ctl::pack_message).text,
                      c.message.empty() ? "stary komunikat" : c.message)
                << c.name;
            EXPECT_EQ(p.w.at(ctl::pack_password).text, typed) << c.name;
            EXPECT_EQ(p.app.page, Page::pack) << c.name;
        }
        if (c.focus) {
            EXPECT_TRUE(focused_on(p.w, c.focus)) << c.name;
        }
    }
}

TEST(PackValidationTest, TheOutputNameGetsTheFormatsExtension) {
    // "KOPIA.ZIP" already has the right extension in capitals and is kept as typed, not turned
    // into "KOPIA.zip". "raport.tar.gz" carries the suffix of another format, so that suffix is
    // replaced and not followed by a second one.
    const struct {
        std::string field;
        ArchiveFormat format;
        bool sfx;
        std::string asked;   // the file the replace question names; empty: none
        std::string output;  // what the job writes
    } cases[] = {
        {"kopia", ArchiveFormat::zip, false, "kopia.zip", "kopia.zip"},
        {"KOPIA.ZIP", ArchiveFormat::zip, false, "KOPIA.ZIP", "KOPIA.ZIP"},
        {"raport.tar.gz", ArchiveFormat::varlo, false, "", "raport.varlo"},
        {"raport.tar.gz", ArchiveFormat::varlo, true, "", "raport.exe"},
    };
    for (const auto& c : cases) {
        Tree tree;
        // Two files that differ only in case, so the question has to name the very one the job
        // would replace.
        test::write_file(tree.t / "kopia.zip", "z");
        test::write_file(tree.t / "KOPIA.ZIP", "z");
        PackWindow p({tree.input});
        p.app.format = c.format;
        p.app.sfx = c.sfx;
        set_text(p.app, ctl::pack_save_as, (tree.t / c.field).string());
        // One yes is ready in each round. The rows that should ask nothing are covered by the
        // overwrite flag below, which must then stay false.
        p.w.dialogs.answers = {true};
        validate_and_pack(p.app, T0);
        if (!c.asked.empty()) {
            ASSERT_EQ(p.w.dialogs.shown.size(), 1U) << c.field;
            // The whole text is compared, so it must name the full path with the extension already
            // added, not what stands in the field.
            EXPECT_EQ(p.w.dialogs.shown[0],
                      "ask Varlo: Plik " + (tree.t / c.asked).string() + " już istnieje. Zastąpić go?");
        }
        // The field keeps what the user typed.
        EXPECT_EQ(p.w.at(ctl::pack_save_as).text, (tree.t / c.field).string());
        if (c.sfx) {
            // No stub beside the test program: stopped at the stub check.
            EXPECT_EQ(p.w.at(ctl::pack_message).text, "Brak modułu SFX (varlo-sfx) obok programu.");
            continue;
        }
        ASSERT_NE(p.started(), nullptr) << c.field;
        EXPECT_EQ(p.started()->output, tree.t / c.output);
        // Overwriting is allowed only when the user was asked and agreed; for a free name the job
        // is told not to replace anything.
        EXPECT_EQ(p.started()->options.overwrite, !c.asked.empty());
    }
}

TEST(PackValidationTest, OptionsPerFormat) {
    const std::string pw = "Wz#9kQ!2mX$7pL";
    // `chosen` is what the window holds and `suite` what the request must carry. The .varlo format
    // keeps Serpent, ZIP and 7z turn both cascades into AES-256, and without encryption the suite
    // is none whatever was chosen.
    const struct {
        ArchiveFormat format;
        bool encrypt;
        Suite chosen;
        Suite suite;
        bool key_and_fido;
    } cases[] = {
        {ArchiveFormat::varlo, true, Suite::serpent, Suite::serpent, true},
        {ArchiveFormat::varlo, false, Suite::serpent, Suite::none, false},
        {ArchiveFormat::zip, true, Suite::cascade, Suite::aes256, false},
        {ArchiveFormat::seven_z, true, Suite::cascade3, Suite::aes256, false},
        // A profile can bring tar.bz2 with a password: it reaches the driver.
        {ArchiveFormat::tar_bz2, true, Suite::aes256, Suite::aes256, false},
        {ArchiveFormat::tar_gz, false, Suite::aes256, Suite::none, false},
    };
    for (const auto& c : cases) {
        Tree tree;
        PackWindow p({tree.input});
        p.app.format = c.format;
        p.app.encrypt = c.encrypt;
        p.app.suite = c.chosen;
        p.app.level = Level::max;
        p.app.hide_names = true;
        p.app.volume_size = 700000000;
        // Set only with encryption, because for .varlo without a password they would stop the
        // start with a message. For the other formats they are set so that the request can be seen
        // to leave them out.
        if (c.encrypt) {
            p.app.fido = true;
            p.app.flow.write()->pack_key_file = fs::path("/k/klucz");
        }
        // On in every case, yet the password may be handed over only where there is one; the count
        // at the end of the loop checks both sides.
        p.app.save_to_vault = true;
        // Typed even where encryption is off. In those rows the request must come without a
        // password, so the flag decides and not the text in the fields.
        p.type_password(pw, pw);
        // No file has this name with any of the extensions, so the replace question stays away and
        // the name in the request shows the extension being added.
        set_text(p.app, ctl::pack_save_as, (tree.t / "wynik").string());
        validate_and_pack(p.app, T0);
        const PackRequest* r = p.started();
        ASSERT_NE(r, nullptr) << static_cast<int>(c.format);
        EXPECT_EQ(r->inputs, std::vector<fs::path>{tree.input});
        EXPECT_EQ(r->options.format, c.format);
        EXPECT_EQ(r->options.suite, c.suite);
        EXPECT_EQ(r->options.password.has_value(), c.encrypt);
        if (c.encrypt) {
            EXPECT_EQ(r->options.password->view(), pw);
        }
        EXPECT_EQ(r->options.key_file.has_value(), c.key_and_fido);
        EXPECT_EQ(r->options.fido, c.key_and_fido);
        EXPECT_EQ(r->options.level, Level::max);
        EXPECT_TRUE(r->options.hide_names);
        // Parts, level and hidden names are passed on as chosen for every format, unlike the
        // suite, the key file and FIDO2, which are fitted to it.
        EXPECT_EQ(r->options.volume_size, 700000000U);
        EXPECT_EQ(r->options.block_size, 0x400000U);
        EXPECT_EQ(r->options.kdf, (KdfParams{262144, 3, 4}));
        EXPECT_EQ(r->options.threads, 0U);
        // Mouse randomness is off in this window, so the request goes straight to the flows
        // without the extra bytes.
        EXPECT_FALSE(r->options.extra_entropy);
        EXPECT_FALSE(r->options.sfx_stub);
        // The flow state and the request must agree on the final name, the one with the extension,
        // and not on the text in the field.
        EXPECT_EQ(p.app.flow.read()->result_path, r->output);
        // The hint to touch the key follows the request and not the window: ZIP has FIDO2 switched
        // on in the app here and still gets the plain title.
        const std::string title =
            c.key_and_fido ? "Pakowanie - dotknij klucza FIDO2, gdy zamiga" : "Pakowanie";
        // The start has to be the last call recorded, so the password is handed to the vault
        // before the task begins.
        EXPECT_EQ(p.w.flows.calls.back(), "start_task pack \"" + title + "\"");
        // The vault keeps the password under the output's name.
        const bool remembered = std::count(p.w.flows.calls.begin(), p.w.flows.calls.end(),
                                           "remember_password " + r->output.filename().string() + " " + pw) == 1;
        // Exactly one matching entry where a password exists, and none otherwise; handing it over
        // twice would fail here too.
        EXPECT_EQ(remembered, c.encrypt);
    }
}

// ---- Password strength ----

TEST(PasswordStrengthTest, EstimatesAndClasses) {
    // Bits are the length times log2 of the pool: 26 small letters, 26 capitals, 10 digits, 33
    // signs, 64 for letters beyond ASCII. Twelve mixed characters give 12 x log2(95), or 78.8.
    // Sixteen with "qwerty" inside give 105.1, halved to 52.6 in any letter case. Equal or
    // consecutive letters earn less than half of the 37.6 that "qwmzpxkt" gets. Class 2 begins
    // somewhere between 41.4 and 48 bits.
    const struct {
        std::string text;
        double bits;
        PasswordStrength cls;
    } cases[] = {
        {"", 0.0, 0},
        {"aaaaaaaa", 16.2, 1},
        {"abcdefgh", 16.2, 1},
        {"qwmzpxkt", 37.6, 1},
        {"qwm5pxkt", 41.4, 1},
        {"aZ3!kQ8#mW5%", 78.8, 3},
        {"Xq#7qwerty!M2$pZ", 52.6, 2},
        {"Xq#7QWERTY!M2$pZ", 52.6, 2},
        {"Xq#7qwErty!M2$pZ", 52.6, 2},
        // Polish letters: one group of 64, however many occur.
        {"ąęźżółść", 48.0, 2},
        {"ąęźżółśćx", 6.4919 * 9, 2},
        // Full lower-casing: the capital Ł still finds "hasło".
        {"HASŁO#1x9Z", 7.3129 * 10 / 2, 1},
        {"9", 3.3219, 1},
    };
    for (const auto& c : cases) {
        // The expected values are mostly rounded to one decimal, so the tolerance has to be a
        // little over half of 0.1.
        EXPECT_NEAR(password_bits(c.text), c.bits, 0.06) << c.text;
        EXPECT_EQ(password_strength(c.text), c.cls) << c.text;
    }
    // Bytes that are not UTF-8 count as characters outside ASCII.
    EXPECT_EQ(password_strength("\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8"), 1);
}

// ---- Profiles ----

TEST(PackProfileTest, SavingApplyingAndChoosing) {
    {
        // Trimmed names; the box lists and selects the new profile.
        PackWindow p({"/nie-ma/a"});
        p.app.format = ArchiveFormat::seven_z;
        // Two flags in the window become one value in the profile: deleting together with wiping
        // is stored as wipe.
        p.app.delete_sources = p.app.wipe = true;
        set_text(p.app, ctl::options_profile_name, "  Moje 7z \t");
        save_profile(p.app);
        // Read back from the data folder, which proves that the profile was written out and not
        // merely kept in memory.
        const Settings saved = load_settings();
        ASSERT_EQ(saved.profiles.size(), 1U);
        EXPECT_EQ(saved.profiles[0].name, "Moje 7z");
        EXPECT_EQ(saved.profiles[0].format, ArchiveFormat::seven_z);
        EXPECT_EQ(saved.profiles[0].delete_sources, DeleteSources::wipe);
        EXPECT_EQ(saved.last_profile, "Moje 7z");
        EXPECT_EQ(p.w.at(ctl::pack_profile).items.back(), "Moje 7z");
        // The seven built-in profiles hold 0 to 6, so the first one the user saves is selected at
        // 7.
        EXPECT_EQ(p.w.at(ctl::pack_profile).selected, 7);
        EXPECT_EQ(p.w.at(ctl::options_profile_name).text, "");
        EXPECT_EQ(p.w.at(ctl::options_note).text, "Zapisano profil „Moje 7z”.");
        // Only blanks, so trimming leaves nothing and the note asks for a name. The saved profile
        // and the selection are not what is being checked here.
        set_text(p.app, ctl::options_profile_name, "   ");
        save_profile(p.app);
        EXPECT_EQ(p.w.at(ctl::options_note).text, "Wpisz nazwę profilu.");
    }
    {
        // Under a built-in's name: in place, shown as stored.
        set_language("en");
        // Made while the language is English, so the box holds translated names of the built-in
        // profiles. The language belongs to the whole process and is set back to Polish below for
        // the other tests.
        PackWindow p({"/nie-ma/a"});
        // A copy and not a reference, because saving fills the box again and the old text would be
        // gone.
        const std::string translated = p.w.at(ctl::pack_profile).items[0];
        set_text(p.app, ctl::options_profile_name, "Normalne");
        save_profile(p.app);
        set_language("pl");
        // Still seven: the saved profile took the place of the built-in one with that name instead
        // of adding an eighth row.
        EXPECT_EQ(p.w.at(ctl::pack_profile).items.size(), 7U);
        EXPECT_EQ(p.w.at(ctl::pack_profile).items[0], "Normalne");
        EXPECT_NE(translated, "Normalne");
        EXPECT_EQ(p.w.at(ctl::pack_profile).selected, 0);
    }
    {
        // No password in a profile leaves encryption on; a foreign format
        // keeps the key file and FIDO2.
        PackWindow p({"/nie-ma/a"});
        p.app.encrypt = true;
        p.app.fido = true;
        p.app.sfx = true;
        p.app.flow.write()->pack_key_file = fs::path("/k");
        // Asks for the cascade and for SFX, which ZIP cannot have, so AES-256 and no SFX are
        // expected. Its delete value means plain deleting, so wiping stays off.
        Profile zip{"z", ArchiveFormat::zip, Level::fast, Suite::cascade, false, true, 0, DeleteSources::del, true, false};
        apply_profile(p.app, zip);
        EXPECT_TRUE(p.app.encrypt);
        EXPECT_TRUE(p.app.fido);
        EXPECT_TRUE(p.app.flow.read()->pack_key_file);
        EXPECT_FALSE(p.app.sfx);
        EXPECT_EQ(p.app.suite, Suite::aes256);
        EXPECT_TRUE(p.app.delete_sources);
        EXPECT_FALSE(p.app.wipe);
    }
    {
        // A choice the box does not confirm changes nothing; a real one applies.
        PackWindow p({"/nie-ma/a"});
        // No selection, the first index past the seven entries, and one far outside. Each must
        // leave both the format and the remembered profile name as they were.
        for (int index : {-1, 7, 100}) {
            p.w.at(ctl::pack_profile).selected = index;
            apply_selected_profile(p.app);
            EXPECT_EQ(p.app.format, ArchiveFormat::varlo);
            EXPECT_EQ(p.app.flow.read()->settings.last_profile, "Normalne");
        }
        p.w.at(ctl::pack_profile).selected = 5;
        apply_selected_profile(p.app);
        EXPECT_EQ(p.app.format, ArchiveFormat::zip);
        EXPECT_TRUE(p.w.at(ctl::pack_save_as).text.ends_with("/a.zip"));
        // Choosing a profile stores its name at once; no separate save is needed for the next
        // opening to find it.
        EXPECT_EQ(load_settings().last_profile, "Zgodny ZIP (AES-256)");
    }
}

TEST(PackProfileTest, AnUnwritableDataFolderKeepsTheProfileInMemory) {
    test::TempDir t;
    test::write_file(t / "plik", "x");  // the data folder cannot be made under a file
    // Declared after the temporary folder, so the variable gets its old value back before the
    // folder goes. A plain FakeWindow is used below because PackWindow would bring its own working
    // data folder.
    test::ScopedEnv appdata("APPDATA", (t / "plik").string());
    FakeWindow w;
    open_pack_page(w.app, {"/nie-ma/a"}, false);
    set_text(w.app, ctl::options_profile_name, "Nowy");
    save_profile(w.app);
    // The new profile has to be in the settings, in the merged list and in the box, although
    // nothing could be written to disk.
    EXPECT_EQ(w.app.flow.read()->settings.last_profile, "Nowy");
    EXPECT_EQ(w.app.flow.read()->profiles.back().name, "Nowy");
    EXPECT_EQ(w.at(ctl::pack_profile).items.back(), "Nowy");
    EXPECT_EQ(w.at(ctl::options_note).text, "Zapisano profil „Nowy”.");
}

// ---- Mouse randomness ----

PackRequest own_pack(bool password) {
    // The format is left at its default, which the gate treats as the own one: with a password
    // this request is parked, and the ZIP case has to change the format to get through.
    PackRequest r;
    r.inputs = {"/nie-ma/a"};
    r.output = "/nie-ma/a.varlo";
    if (password) r.options.password = SecretBuffer::from_slice(std::string_view("hasło-123"));
    return r;
}

TEST(EntropyTest, TheGateParksOnlyEncryptedOwnPacksAndShipments) {
    const struct {
        const char* name;
        bool on;
        // A function and not a finished request: each call builds a new one that
        // start_with_entropy can take over, while the table itself stays constant.
        std::function<TaskRequest()> request;
        bool parked;
    } cases[] = {
        {"off", false, [] { return TaskRequest{own_pack(true)}; }, false},
        {"zip", true,
         [] {
             PackRequest zip = own_pack(true);
             zip.options.format = ArchiveFormat::zip;
             return TaskRequest{std::move(zip)};
         },
         false},
        {"no password", true, [] { return TaskRequest{own_pack(false)}; }, false},
        {"own with password", true, [] { return TaskRequest{own_pack(true)}; }, true},
        {"shipment with password", true,
         [] {
             SendRequest s;
             s.options.password = SecretBuffer::from_slice(std::string_view("x"));
             return TaskRequest{std::move(s)};
         },
         true},
        {"shipment without", true, [] { return TaskRequest{SendRequest{}}; }, false},
    };
    for (const auto& c : cases) {
        FakeWindow w;
        w.app.mouse_entropy = c.on;
        start_with_entropy(w.app, c.request(), "pack", "Pakowanie", T0);
        // The three checks belong together: a request is either held in the session with the
        // entropy page open, or has gone to the flows with the page unchanged. Both at once would
        // start the job twice.
        EXPECT_EQ(w.app.entropy.read()->has_value(), c.parked) << c.name;
        EXPECT_EQ(w.flows.requests.size(), c.parked ? 0U : 1U) << c.name;
        EXPECT_EQ(w.app.page, c.parked ? Page::entropy : Page::home) << c.name;
        if (c.parked) {
            // A fresh session has no samples, so continuing with them must not be possible yet.
            EXPECT_FALSE(w.at(ctl::entropy_continue).enabled);
        }
    }
}

// A parked own-format pack with a known field.
struct Parked {
    FakeWindow w;
    Parked() {
        // Has to be on before the start, because the gate decides in that call; set later, the job
        // would already have gone to the flows.
        w.app.mouse_entropy = true;
        start_with_entropy(w.app, own_pack(true), "pack", "Pakowanie", T0);
        // The corners are left, top, right and bottom, so the field is 100 by 100 points, with x
        // from 10 to 109 and y from 20 to 119.
        set_sampling_field(w.app, Rect{10, 20, 110, 120});
    }
    // Valid only while the job is parked. Finishing or cancelling empties the optional session,
    // and reading through it then would be undefined behaviour.
    std::uint32_t samples() { return (*w.app.entropy.read())->samples; }
};

TEST(EntropyTest, SamplesInsideTheFieldAndNoRepeats) {
    // Five of the ten moves count. A point is a repeat only when it equals the one counted just
    // before, so 50,50 then 51,50 then 50,50 gives three samples.
    const struct {
        int x, y;
        bool counted;
    } moves[] = {
        {10, 20, true},    // left and top edges count
        {10, 20, false},   // an exact repeat does not
        {109, 119, true},  {110, 50, false},  // the right edge does not
        {50, 120, false},  // nor the bottom
        {9, 50, false},    {50, 19, false},  {50, 50, true}, {51, 50, true}, {50, 50, true},  // back and forth
    };
    Parked p;
    std::uint32_t want = 0;
    for (const auto& m : moves) {
        // The time is the same for all moves, so it is the position alone that decides whether a
        // sample counts.
        on_entropy_mouse_move(p.w.app, m.x, m.y, T0 + 1s);
        want += m.counted ? 1 : 0;
        EXPECT_EQ(p.samples(), want) << m.x << "," << m.y;
    }
    // The trail keeps the newest 40 points.
    for (int i = 0; i < 60; ++i) on_entropy_mouse_move(p.w.app, 20 + i, 30, T0 + 1s);
    const auto session = p.w.app.entropy.read();
    ASSERT_EQ((*session)->trail.size(), 40U);
    // The loop adds x from 20 to 79. The newest 40 of those 60 begin at 40, and the points from
    // the table above have been pushed out as well.
    EXPECT_EQ((*session)->trail.front(), (Point{40, 30}));
    EXPECT_EQ((*session)->trail.back(), (Point{79, 30}));
}

TEST(EntropyTest, ThresholdsDigestSkipAndCancel) {
    {
        // 200 samples in 2.9 s: not yet; the next one after 3 s: yes.
        Parked p;
        // The points walk along one row and then the next, from 10,20 to 109,21. They stay inside
        // the field and neighbours differ, so each move is one sample.
        for (int i = 0; i < 200; ++i)
            on_entropy_mouse_move(p.w.app, 10 + i % 100, 20 + i / 100, T0 + 2900ms);
        EXPECT_FALSE(p.w.at(ctl::entropy_continue).enabled);
        // Asking to continue too early must do nothing: the request stays parked even though the
        // call is made without the button.
        finish_entropy(p.w.app, true, T0 + 2900ms);
        EXPECT_TRUE(p.w.flows.requests.empty());
        // Both limits must be met, 200 samples and 3 s since the start. The samples were already
        // enough, so it is the time of this move that enables the button.
        on_entropy_mouse_move(p.w.app, 90, 90, T0 + 3s);
        EXPECT_TRUE(p.w.at(ctl::entropy_continue).enabled);
    }
    {
        // 199 samples after 3 s: not yet.
        Parked p;
        // The opposite of the case above: the time is well past 3 s but one sample is short.
        for (int i = 0; i < 199; ++i)
            on_entropy_mouse_move(p.w.app, 10 + i % 100, 20 + i / 100, T0 + 5s);
        EXPECT_FALSE(p.w.at(ctl::entropy_continue).enabled);
    }
    {
        // 200 samples after 1.5 s show 50 %.
        Parked p;
        for (int i = 0; i < 200; ++i)
            on_entropy_mouse_move(p.w.app, 10 + i % 100, 20 + i / 100, T0 + 1s);
        testing::RecordingCanvas canvas;
        // All samples are there but only 1.5 s of the 3 s have passed, so the smaller of the two
        // shares is shown: 50 % and not 100 %.
        paint_page(p.w.app, canvas, T0 + 1500ms);
        EXPECT_TRUE(std::any_of(canvas.calls.begin(), canvas.calls.end(),
                                [](const testing::DrawCall& d) { return d.text_value == "Zbieranie próbek: 50%"; }));
    }
    {
        // The 32 bytes are the SHA-256 of the 24-byte records.
        Parked p;
        std::vector<std::uint8_t> records;
        for (int i = 0; i < 220; ++i) {
            // Steps of 7 and 13 taken modulo 100 stay inside the field and never repeat the point
            // before, so all 220 moves are counted. A move that was skipped would still be in
            // `records` and the digests would differ.
            const int x = 10 + (i * 7) % 100, y = 20 + (i * 13) % 100;
            // One move every 20 ms, the last at 219 x 20 = 4380 ms, so the time limit is passed as
            // well.
            const auto at = T0 + std::chrono::milliseconds(20 * i);
            on_entropy_mouse_move(p.w.app, x, y, at);
            // The record holds nanoseconds since the session started. For i = 1 that is 20000000,
            // or 0x01312D00, written lowest byte first as 00 2D 31 01.
            const std::uint64_t ns = static_cast<std::uint64_t>(20'000'000) * static_cast<std::uint64_t>(i);
            std::uint8_t rec[24] = {};
            for (int b = 0; b < 4; ++b) {
                // Layout of a record: bytes 0 to 3 hold x, 4 to 7 hold y and 8 to 15 the time,
                // each lowest byte first. The last eight bytes stay zero.
                rec[b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(x) >> (8 * b));
                rec[4 + b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(y) >> (8 * b));
            }
            for (int b = 0; b < 8; ++b) rec[8 + b] = static_cast<std::uint8_t>(ns >> (8 * b));
            records.insert(records.end(), rec, rec + 24);
        }
        ASSERT_GE(p.samples(), 200U);
        finish_entropy(p.w.app, true, T0 + 5s);
        ASSERT_EQ(p.w.flows.requests.size(), 1U);
        const auto& r = std::get<PackRequest>(p.w.flows.requests[0]);
        ASSERT_TRUE(r.options.extra_entropy);
        const Sha256Digest want = sha256(records);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), r.options.extra_entropy->begin()));
        // The parked request must come out whole: the digest is added to it and the password it
        // came with is still there.
        EXPECT_TRUE(r.options.password);
        EXPECT_FALSE(p.w.app.entropy.read()->has_value());
    }
    {
        // Skipping starts at once and sets nothing.
        Parked p;
        // One sample at the very start, far from either limit. Skipping must not wait for them,
        // and must not put this sample into the request either.
        on_entropy_mouse_move(p.w.app, 50, 50, T0);
        finish_entropy(p.w.app, false, T0);
        ASSERT_EQ(p.w.flows.requests.size(), 1U);
        EXPECT_FALSE(std::get<PackRequest>(p.w.flows.requests[0]).options.extra_entropy);
        EXPECT_EQ(p.w.flows.calls.back(), "start_task pack \"Pakowanie\"");
    }
    {
        // Cancelling drops the job, the shipment password and the last
        // shipment's report, and goes home.
        Parked p;
        {
            // The inner block ends the write handle before cancel_entropy changes the same flow
            // state.
            auto flow = p.w.app.flow.write();
            flow->shipment_password = SecretBuffer::from_slice(std::string_view("s"));
            flow->last_send_report = SendReport{};
        }
        p.w.app.result_is_shipment = true;
        cancel_entropy(p.w.app);
        EXPECT_FALSE(p.w.app.entropy.read()->has_value());
        EXPECT_FALSE(p.w.app.flow.read()->shipment_password);
        EXPECT_FALSE(p.w.app.flow.read()->last_send_report);
        EXPECT_FALSE(p.w.app.result_is_shipment);
        // Cancelling differs from skipping in this: the job is dropped and never reaches the
        // flows.
        EXPECT_TRUE(p.w.flows.requests.empty());
        EXPECT_EQ(p.w.app.page, Page::home);
    }
}

// ---- Leaving ----

TEST(GoHomeTest, DropsWhatTheFlowsLeftAndEmptiesTheTenFields) {
    // Starts from a parked job so that an entropy session exists and leaving has one more thing to
    // drop.
    Parked p;
    AppState& app = p.w.app;
    {
        auto flow = app.flow.write();
        flow->inputs = {"/a"};
        flow->pack_key_file = fs::path("/k");
        flow->open_key_file = fs::path("/o");
        flow->archive_path = fs::path("/x.varlo");
        flow->result_path = fs::path("/wynik");
        ForeignArchive record = new_foreign_archive("/x.zip", ArchiveFormat::zip, nullptr);
        // The opened archive carries a password of its own, so it matters that the whole record is
        // released and not merely hidden from the page.
        record.password = SecretBuffer::from_slice(std::string_view("tajne"));
        flow->opened_archive = std::make_shared<const OpenedArchive>(std::move(record));
        flow->archive_sha256 = std::string(64, 'a');
        flow->shipment_password = SecretBuffer::from_slice(std::string_view("s"));
        flow->last_send_report = SendReport{};
        flow->remembered_password = SecretBuffer::from_slice(std::string_view("pamiec"));
    }
    // A weak pointer watches the record without keeping it alive. Once it has expired, no owner is
    // left anywhere; a shared pointer held here would itself prevent that.
    const std::weak_ptr<const OpenedArchive> opened = app.flow.read()->opened_archive;
    app.result_is_shipment = true;
    // Six password fields and four message lines, from the pack, password, send and vault pages.
    const ControlId fields[] = {ctl::pack_password, ctl::pack_repeat,      ctl::password_field,
                                ctl::send_password, ctl::send_repeat,      ctl::vault_password,
                                ctl::pack_message,  ctl::password_message, ctl::send_message,
                                ctl::vault_message};
    for (ControlId id : fields) set_text(app, id, "tekst");
    go_home(app);
    for (ControlId id : fields) EXPECT_EQ(p.w.at(id).text, "") << id;
    EXPECT_EQ(app.page, Page::home);
    EXPECT_FALSE(app.entropy.read()->has_value());
    EXPECT_TRUE(app.flow.read()->inputs.empty());
    EXPECT_FALSE(app.flow.read()->pack_key_file);
    EXPECT_FALSE(app.flow.read()->open_key_file);
    EXPECT_FALSE(app.flow.read()->archive_path);
    // The path of the result is deliberately expected to stay, unlike the inputs and the archive
    // path checked above.
    EXPECT_EQ(app.flow.read()->result_path, fs::path("/wynik"));
    // The opened archive goes with the password it holds, the shipment's
    // password and report with it; the remembered password stays.
    EXPECT_FALSE(app.flow.read()->opened_archive);
    EXPECT_TRUE(opened.expired());
    EXPECT_EQ(app.flow.read()->archive_sha256, "");
    EXPECT_FALSE(app.flow.read()->shipment_password);
    EXPECT_FALSE(app.flow.read()->last_send_report);
    EXPECT_TRUE(app.flow.read()->remembered_password);
    EXPECT_FALSE(app.result_is_shipment);
    // Follows from the emptied password: an empty text has class 0, so no old rating may remain
    // beside an empty field.
    EXPECT_EQ(app.pack_strength, 0);
}

}  // namespace
}  // namespace varlo::gui

namespace varlo::gui {
namespace {

// A writable format with a code no built row has, given by its row and its
// window entry alone: the window names it, strips and proposes its
// extension, gives it a format button and offers only what its abilities
// say; the file dialogs and desktop integration take its extension.
TEST(FormatRowTest, ANewWritableFormatReachesTheWindowThroughItsRow) {
    const auto format = static_cast<ArchiveFormat>(40);
    FormatRow row;
    row.format = format;
    // Small letters and no leading dot. Names are matched to it in any case, as "raport.LST" shows
    // below.
    row.label = "LISTA";
    row.extension = "lst";
    row.mime = "text/x-varlo-lista";
    // Taken from the tar row only to make the new format writable; the test never packs anything
    // with it.
    row.writer = format_row(ArchiveFormat::tar).writer;
    WindowFormat entry;
    entry.format = format;
    entry.offered = true;
    entry.caption = "lista";
    entry.note = "LISTA: spis plików.";
    // Without this entry the extension would be known for archive names but would not be among the
    // associated ones.
    entry.associations = {{"lst", {}}};
    // The built formats fill the buttons' row: this window offers tar.zst
    // no more, to make room.
    WindowFormat no_tar_zst = window_format(ArchiveFormat::tar_zst);
    no_tar_zst.offered = false;
    test::TempDir dir;
    {
        // The three objects hold the registrations for this block only and are destroyed in
        // reverse order at its end. Everything that needs the new format must therefore stay
        // inside.
        const FormatRegistration registered(row);
        const GivenWindowFormat given(entry);
        const GivenWindowFormat narrower(no_tar_zst);
        EXPECT_TRUE(is_archive_path("raport.LST"));
        EXPECT_EQ(with_archive_extension("/d/raport.lst", "zip"), fs::path("/d/raport.zip"));
        // The folder "raport" does not exist in the temporary place, so the plain name without the
        // extension is proposed.
        EXPECT_EQ(default_extract_folder(dir / "raport.lst"), dir / "raport");
        const std::vector<std::string_view> associated = associated_extensions();
        // Stops the test before the index size() - 2, which would wrap around for a shorter list.
        ASSERT_GE(associated.size(), 2u);
        // Order matters here: the new extension follows the built ones, and "001" still closes the
        // list.
        EXPECT_EQ(associated[associated.size() - 2], "lst");
        EXPECT_EQ(associated.back(), "001");
        EXPECT_EQ(mime_type_of_extension("lst"), "text/x-varlo-lista");

        FakeWindow w;
        w.app.format = format;
        EXPECT_EQ(pack_summary_text(w.app), "format LISTA");
        const std::vector<ControlId> ids = page_controls(w.app, Page::pack_options);
        // The row claims none of these abilities, so the controls must be missing from the page's
        // list altogether, with no rule written for this format anywhere.
        for (ControlId id :
             {ctl::options_hide_names, ctl::options_sfx, ctl::options_second_factor_label,
              ctl::options_fido, ctl::mouse_entropy})
            EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << id;

        // Its button ends the row, captioned by its entry, and chooses it.
        EXPECT_EQ(offered_format(257), format);
        // The six buttons have the ids 252 to 257. With tar.zst no longer offered the new format
        // moves into the last one; outside this block 257 is tar.zst again.
        EXPECT_NE(std::find(ids.begin(), ids.end(), 257), ids.end());
        EXPECT_EQ(control_spec(257)->caption, "lista");
        FakeWindow fresh;
        EXPECT_EQ(fresh.at(257).text, "lista");
        PackWindow p({"/nie-ma/Dane/raport.pdf"});
        // Pressing the button goes the same way as for the built formats: it sets the format,
        // moves the check mark off .varlo and brings the note from the entry.
        pack_page_command(p.app, 257);
        EXPECT_EQ(p.app.format, format);
        EXPECT_TRUE(option_checked(p.app, 257));
        EXPECT_FALSE(option_checked(p.app, ctl::first_format_choice));
        EXPECT_EQ(p.w.at(ctl::options_note).text, "LISTA: spis plików.");
        // The file dialogs' patterns take its extension, among the associated ones.
        const std::vector<std::string> patterns = archive_filters().front().patterns;
        ASSERT_GE(patterns.size(), 3u);
        // Third from the end, one place further forward than in the associated list, since the
        // dialog's patterns have one more entry after it.
        EXPECT_EQ(patterns[patterns.size() - 3], "*.lst");
    }
    // Outside the block the registrations are gone, so each lookup must answer as if the format
    // had never been there; anything left behind would leak into other tests.
    EXPECT_FALSE(is_archive_path("raport.lst"));
    EXPECT_EQ(mime_type_of_extension("lst"), std::nullopt);
    EXPECT_EQ(offered_format(257), ArchiveFormat::tar_zst);
    const std::vector<std::string> patterns = archive_filters().front().patterns;
    EXPECT_EQ(std::find(patterns.begin(), patterns.end(), "*.lst"), patterns.end());
}

}  // namespace
}  // namespace varlo::gui

// The main window's messages on a fake host: close protection, drops, the
// notifications of the controls, the task-done message and its outcomes,
// the menu, dialogs and the clipboard.
#include <functional>

#include <gtest/gtest.h>

#include "core/services/i18n.h"
#include "core/services/settings.h"
#include "gui/ui.h"
#include "tests/gui/support/fakes.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::FakeWindow;
using Calls = std::vector<std::string>;

// These are whole entries as the fake dialogs log them, with the kind of box and its title before
// the Polish text. A changed wording in the window has to be changed here too.
constexpr char PROTECT_QUESTION[] =
    "ask Varlo: Ochrona przed zamknięciem jest włączona. Zamknąć Varlo?";
constexpr char TASK_QUESTION[] = "ask Varlo: Trwa operacja. Przerwać ją i zamknąć Varlo?";

// Makes the window busy without running any work: the state is put in the flow, and the test
// stores the outcome itself when it needs one. The write handle is released on return, which
// matters because the message handlers defer or refuse while the flow is held. The name reaches
// show_task_error when the task fails.
std::shared_ptr<TaskState> start_fake_task(FakeWindow& w, std::string name = "pack") {
    auto task = std::make_shared<TaskState>();
    auto flow = w.app.flow.write();
    flow->task = task;
    flow->task_name = std::move(name);
    return task;
}

// ---- Close protection ----

TEST(CloseTest, ProtectionAsksOnceAndNoKeepsTheWindow) {
    const struct {
        bool protect;
        std::deque<bool> answers;
        Calls shown;
        bool closes;
    } cases[] = {
        {false, {}, {}, true},
        {true, {false}, {PROTECT_QUESTION}, false},
        {true, {true}, {PROTECT_QUESTION}, true},
    };
    for (const auto& c : cases) {
        FakeWindow w;
        w.app.flow.write()->settings.protect_close = c.protect;
        // The fake takes one answer for each question, so a row without answers also expects no
        // question.
        w.dialogs.answers = c.answers;
        EXPECT_EQ(on_close(w.app), Delivery::handled);
        EXPECT_EQ(w.dialogs.shown, c.shown);
        EXPECT_EQ(w.host.destroyed, c.closes ? 1 : 0);
        // The window forgets its secrets before it goes, and only then.
        EXPECT_EQ(w.flows.calls, c.closes ? Calls{"discard_pending_secrets"} : Calls{});
    }
}

TEST(CloseTest, DuringATaskTheTaskQuestionThenOneCloseWhenItReports) {
    FakeWindow w;
    w.app.flow.write()->settings.protect_close = true;
    auto task = start_fake_task(w);
    std::vector<TaskbarState> taskbar;
    *w.app.taskbar.write() = std::make_unique<testing::FakeTaskbar>(&taskbar);
    // A fake task starts no timer, so the test starts it to see on_task_done stop it later.
    w.host.start_progress_timer();

    // No: nothing changes.
    w.dialogs.answers = {false};
    on_close(w.app);
    EXPECT_EQ(w.dialogs.shown, Calls{TASK_QUESTION});
    EXPECT_FALSE(task->cancel().load());
    EXPECT_FALSE(w.app.flow.read()->close_requested);

    // Yes: the task is cancelled and the window waits for it.
    w.dialogs.answers = {true};
    // Agreeing only requests the cancel and sets close_requested; the window must outlive the task
    // until it reports.
    on_close(w.app);
    EXPECT_EQ(w.flows.calls, Calls{"cancel_task"});
    EXPECT_TRUE(w.app.flow.read()->close_requested);
    EXPECT_EQ(w.host.destroyed, 0);

    // A second close meanwhile does nothing: no question, no second cancel.
    on_close(w.app);
    // Two questions so far, one answered no and one yes; the third close added none.
    EXPECT_EQ(w.dialogs.shown.size(), 2u);
    EXPECT_EQ(w.flows.calls, Calls{"cancel_task"});

    // The cancelled task reports: its outcome is dropped and a close posted,
    // which the protection then lets through without asking.
    task->store_outcome(FailedOutcome{CoreError::cancelled()});
    EXPECT_EQ(on_task_done(w.app), Delivery::handled);
    EXPECT_FALSE(w.host.timer_running);
    EXPECT_EQ(taskbar, std::vector<TaskbarState>{TaskbarState::none});
    // The fake poster only records the message, so the test delivers the posted close itself
    // below.
    EXPECT_EQ(w.poster->posted, std::vector<WindowMessage>{WindowMessage::close});
    // A failure would normally reach show_task_error; here the pending close suppresses it, and no
    // page is changed.
    EXPECT_EQ(w.flows.calls, Calls{"cancel_task"});
    EXPECT_FALSE(w.app.flow.read()->task);
    on_close(w.app);
    // Still two questions, although protect_close is on: the user has already agreed to this
    // close.
    EXPECT_EQ(w.dialogs.shown.size(), 2u);
    EXPECT_EQ(w.host.destroyed, 1);
    EXPECT_EQ(w.flows.calls, (Calls{"cancel_task", "discard_pending_secrets"}));
}

TEST(CloseTest, ATaskThatEndsWhileTheQuestionIsOpenDoesNotKeepTheWindow) {
    FakeWindow w;
    start_fake_task(w);
    w.dialogs.answers = {true};
    // The box's own loop handles the task's report before the answer comes.
    w.dialogs.while_asking = [&] { w.app.flow.write()->task.reset(); };
    on_close(w.app);
    EXPECT_EQ(w.host.destroyed, 1);
    EXPECT_EQ(w.flows.calls, Calls{"discard_pending_secrets"});
}

TEST(CloseTest, MessagesThatFindTheStateHeldWait) {
    FakeWindow w;
    auto task = start_fake_task(w);
    task->store_outcome(PackedOutcome{});
    {
        // As long as this handle lives, the handlers cannot get at the flow. They must answer
        // deferred and leave everything as it was, so that the message can be delivered again.
        auto held = w.app.flow.write();
        EXPECT_EQ(on_close(w.app), Delivery::deferred);
        EXPECT_EQ(on_task_done(w.app), Delivery::deferred);
    }
    EXPECT_TRUE(w.dialogs.shown.empty());
    EXPECT_TRUE(w.flows.calls.empty());
    // Once free, the same messages act.
    EXPECT_EQ(on_task_done(w.app), Delivery::handled);
    // The outcome survived the deferred call. Its report names no output, so the entry ends after
    // the space.
    EXPECT_EQ(w.flows.calls, Calls{"show_pack_result "});
    EXPECT_EQ(on_close(w.app), Delivery::handled);
    EXPECT_EQ(w.host.destroyed, 1);
}

// ---- The task-done message ----

TEST(TaskDoneTest, EachOutcomeReachesItsHandler) {
    ExtractReport three;
    three.files = 3;
    PackReport packed;
    packed.output = "/tmp/a.varlo";
    // Each row builds its outcome through a function. Those that capture the two reports do so by
    // reference, so the reports have to outlive the loop. A verification goes to the same handler
    // as an extraction and differs only by the word in its entry.
    const struct {
        std::function<TaskOutcome()> outcome;
        std::string call;
    } cases[] = {
        {[] { return LinksOutcome{}; }, "show_link_report"},
        {[&] { return PackedOutcome{packed}; }, "show_pack_result /tmp/a.varlo"},
        {[] { return OpenedOutcome{}; }, "show_archive_contents"},
        {[&] { return ExtractedOutcome{three}; }, "show_extract_result 3"},
        {[&] { return VerifiedOutcome{three}; }, "show_extract_result verification 3"},
        {[] { return HashedOutcome{}; }, "show_hash_result"},
        {[] { return CheckedOutcome{}; }, "show_check_result"},
        {[] { return RepairedOutcome{}; }, "show_repair_result"},
        {[] { return SentOutcome{}; }, "show_send_result"},
        {[] { return FailedOutcome{CoreError::wrong_password()}; }, "show_task_error Nieprawidłowe hasło. open"},
    };
    for (const auto& c : cases) {
        FakeWindow w;
        // The name "open" shows up only in the last row, where the error handler receives it with
        // the message.
        auto task = start_fake_task(w, "open");
        task->store_outcome(c.outcome());
        w.host.start_progress_timer();
        on_task_done(w.app);
        EXPECT_EQ(w.flows.calls, Calls{c.call});
        EXPECT_FALSE(w.host.timer_running);
        EXPECT_FALSE(w.app.flow.read()->task);
        EXPECT_FALSE(task->take_outcome()) << "the outcome is taken out of its slot";
    }
}

TEST(TaskDoneTest, NoOutcomeOrNoTaskLeavesThePage) {
    FakeWindow w;
    show_page(w.app, Page::progress);
    start_fake_task(w);
    // An empty slot still ends the task: the flow lets go of it, but no result is shown.
    on_task_done(w.app);  // the slot is empty
    on_task_done(w.app);  // and now there is no task at all
    EXPECT_TRUE(w.flows.calls.empty());
    EXPECT_EQ(w.app.page, Page::progress);
    EXPECT_FALSE(w.app.flow.read()->task);
}

// ---- Drops ----

TEST(DropTest, RoutingByPageAndState) {
    // One archive alone is opened, and a numeric suffix such as .001 or .123 counts as one;
    // several archives or other files go to the pack page. The link question comes only on the
    // home page and only if every dropped file is a document it can analyse: a .pdf with a .docx
    // is packed without asking. Case is ignored, as in a.PDF, while a file named just .pdf has no
    // extension and is packed. On the send page everything is added to the inputs, archives too.
    const struct {
        Page page;
        std::vector<fs::path> dropped;
        std::deque<bool> answers;
        Calls calls;
        std::size_t questions;
    } cases[] = {
        {Page::home, {"/d/a.zip"}, {}, {"open_archive /d/a.zip 0"}, 0},
        {Page::home, {"/d/a.001"}, {}, {"open_archive /d/a.001 0"}, 0},
        {Page::home, {"/d/a.123"}, {}, {"open_archive /d/a.123 0"}, 0},
        {Page::home, {"/d/a.zip", "/d/b.7z"}, {}, {"open_pack_page [/d/a.zip,/d/b.7z]"}, 0},
        {Page::home, {"/d/photo.jpg"}, {}, {"open_pack_page [/d/photo.jpg]"}, 0},
        // Documents on the home page: the link question first.
        {Page::home, {"/d/a.PDF"}, {true}, {"start_link_analysis [/d/a.PDF]"}, 1},
        {Page::home, {"/d/a.pdf", "/d/b.html"}, {false}, {"open_pack_page [/d/a.pdf,/d/b.html]"}, 1},
        {Page::home, {"/d/a.pdf", "/d/b.docx"}, {}, {"open_pack_page [/d/a.pdf,/d/b.docx]"}, 0},
        {Page::home, {"/d/.pdf"}, {}, {"open_pack_page [/d/.pdf]"}, 0},
        {Page::contents, {"/d/a.pdf"}, {}, {"open_pack_page [/d/a.pdf]"}, 0},
        {Page::result, {"/d/x.tar.gz"}, {}, {"open_archive /d/x.tar.gz 0"}, 0},
        {Page::send, {"/d/a.zip", "/d/b"}, {}, {"add_send_inputs [/d/a.zip,/d/b]"}, 0},
        // Nothing on the entropy page or without paths.
        {Page::entropy, {"/d/a.zip"}, {}, {}, 0},
        {Page::home, {}, {}, {}, 0},
    };
    for (const auto& c : cases) {
        FakeWindow w;
        show_page(w.app, c.page);
        w.dialogs.answers = c.answers;
        on_drop(w.app, c.dropped);
        EXPECT_EQ(w.flows.calls, c.calls) << static_cast<int>(c.page) << " " << testing::joined(c.dropped);
        // The count also catches a question whose answer would have led to the same call.
        EXPECT_EQ(w.dialogs.shown.size(), c.questions);
    }
}

TEST(DropTest, PackPagesAddOnlyNewPathsAndKeepThePasswordOption) {
    for (Page page : {Page::pack, Page::pack_options}) {
        FakeWindow w;
        show_page(w.app, page);
        // This is the option that appears as the word password at the end of the entry.
        w.app.encrypt = true;
        w.app.flow.write()->inputs = {"/d/a", "/d/b/"};
        // Paths are compared without regard to doubled or trailing slashes: /d//a is already there
        // as /d/a, and /d/b as /d/b/. The two spellings of /d/c are compared with each other as
        // well, and the first one stays. Known inputs keep their place and spelling, and new ones
        // follow.
        on_drop(w.app, {"/d//a", "/d/b", "/d/c/", "/d/c"});
        EXPECT_EQ(w.flows.calls, Calls{"open_pack_page [/d/a,/d/b/,/d/c/] password"});
    }
}

TEST(DropTest, ABusyWindowTakesNothing) {
    FakeWindow w;
    start_fake_task(w);
    on_drop(w.app, {"/d/a.zip"});
    // The task is removed so that only the held flow can refuse the second drop.
    w.app.flow.write()->task.reset();
    {
        auto held = w.app.flow.write();
        on_drop(w.app, {"/d/a.zip"});
    }
    // Checked after the handle is gone: a refused drop is lost, not kept for later as a close is.
    EXPECT_TRUE(w.flows.calls.empty());
}

// ---- Notifications and commands ----

TEST(NotifyTest, TextChangesFocusAndCommands) {
    FakeWindow w;
    show_page(w.app, Page::pack);
    for (ControlId label : {ctl::pack_message, ctl::password_message, ctl::send_message})
        set_text(w.app, label, "Błąd");
    struct Step {
        ControlId id;
        Notification code;
        Calls calls;
        bool labels_cleared;
    };
    // A click goes to on_command with the control's number. Edits of the send password and folder
    // have flows of their own, while edits of the listed password and name fields clear the
    // message labels. The remaining two edits must leave both the flows and the labels alone.
    const Step steps[] = {
        {ctl::menu_new_archive, Notification::clicked, {"on_command 1001"}, false},
        {ctl::pack_start, Notification::clicked, {"on_command 221"}, false},
        {ctl::send_password, Notification::changed, {"on_send_password_edited"}, false},
        {ctl::summary_target, Notification::changed, {"on_send_folder_edited"}, false},
        {ctl::pack_save_as, Notification::changed, {}, false},
        {ctl::send_signature, Notification::changed, {}, false},
        {ctl::pack_repeat, Notification::changed, {}, true},
        {ctl::password_field, Notification::changed, {}, true},
        {ctl::send_name, Notification::changed, {}, true},
        {ctl::send_repeat, Notification::changed, {}, true},
    };
    for (const Step& s : steps) {
        // Log and labels are reset for every step, so a cleared label can only come from the step
        // itself.
        w.flows.calls.clear();
        for (ControlId label : {ctl::pack_message, ctl::password_message, ctl::send_message})
            set_text(w.app, label, "Błąd");
        route_command(w.app, s.id, s.code);
        EXPECT_EQ(w.flows.calls, s.calls) << s.id;
        // All three labels go together, whichever page the edited field is on.
        for (ControlId label : {ctl::pack_message, ctl::password_message, ctl::send_message})
            EXPECT_EQ(get_text(w.app, label), s.labels_cleared ? "" : "Błąd") << s.id << " " << label;
    }
    // 211 rates the pack password at once.
    set_text(w.app, ctl::pack_password, "abc");
    route_command(w.app, ctl::pack_password, Notification::changed);
    // One change message updates both the stored class, which the painter uses for the bar, and
    // its caption.
    EXPECT_EQ(w.app.pack_strength, 3);
    EXPECT_EQ(get_text(w.app, ctl::pack_strength), "Silne");
    // Focus changes of text fields repaint the frames.
    const int before = w.host.surface_invalidations;
    route_command(w.app, ctl::pack_save_as, Notification::set_focus);
    route_command(w.app, ctl::pack_save_as, Notification::kill_focus);
    EXPECT_EQ(w.host.surface_invalidations, before + 2);
}

TEST(NotifyTest, TheProfileBoxActsOnAUsersChoiceOnly) {
    FakeWindow w;
    // Clicked is the telling case: for a button or menu item it reaches on_command, but here it
    // has to be ignored.
    for (Notification code : {Notification::clicked, Notification::changed, Notification::set_focus})
        route_command(w.app, ctl::pack_profile, code);
    EXPECT_TRUE(w.flows.calls.empty());
    route_command(w.app, ctl::pack_profile, Notification::chosen);
    EXPECT_EQ(w.flows.calls, Calls{"apply_selected_profile"});
}

TEST(NotifyTest, DoubleClickDeleteMouseAndTimer) {
    FakeWindow w;
    // A double click in the send list does nothing; only the contents list has a preview.
    on_list_double_click(w.app, ctl::send_list);
    on_list_double_click(w.app, ctl::contents_list);
    start_fake_task(w);
    on_list_double_click(w.app, ctl::contents_list);  // busy: nothing
    w.app.flow.write()->task.reset();
    // False means the key was not taken, so the caller can let it go on; only the send list uses
    // it.
    EXPECT_FALSE(on_delete_key(w.app, ctl::contents_list));
    EXPECT_TRUE(on_delete_key(w.app, ctl::send_list));
    // The page is not the entropy page yet, so this move must leave no entry.
    on_mouse_move(w.app, 5, 6);
    show_page(w.app, Page::entropy);
    // Coordinates outside the window, here −3, are passed on unchanged.
    on_mouse_move(w.app, -3, 40);
    on_timer(w.app);
    // Eight messages leave four entries, in the order they were sent.
    EXPECT_EQ(w.flows.calls,
              (Calls{"preview_entry", "on_command 705", "on_entropy_mouse_move -3,40", "on_progress_timer"}));
}

TEST(ThemeMessagesTest, ColourSchemeChangesOnlyUnderChoiceSystem) {
    // set_theme_choice saves the settings, so the file has to land in a temporary data folder.
    testing::ScopedDataDir data;
    FakeWindow w;
    testing::FixedColourScheme scheme(false);
    w.app.colour_scheme = &scheme;
    // The scheme starts light and is flipped in every round: to dark under light, back to light
    // under dark, and to dark under system. Only in the last round does the window follow, from
    // light to dark.
    for (ThemeChoice choice : {ThemeChoice::light, ThemeChoice::dark, ThemeChoice::system}) {
        set_theme_choice(w.app, choice);
        // Read after the choice is set, so a difference can only come from the scheme message.
        const bool before = w.app.theme.read()->dark;
        scheme.dark = !scheme.dark;
        on_colour_scheme_changed(w.app);
        EXPECT_EQ(w.app.theme.read()->dark, choice == ThemeChoice::system ? scheme.dark : before);
    }
}

TEST(ThemeMessagesTest, MinimumSizeFollowsTheDpi) {
    FakeWindow w;
    EXPECT_EQ(w.host.minimum_size, (Size{640, 700}));
    w.host.screen_dpi = 144;
    // A new screen DPI has no effect until this message; then 640 × 144 / 96 = 960 and 700 × 144 /
    // 96 = 1050.
    ShellEvents(w.app).dpi_changed();
    EXPECT_EQ(w.host.minimum_size, (Size{960, 1050}));
    EXPECT_EQ(minimum_window_size(w.app), (Size{960, 1050}));
    // The handle is kept to the end of the test as if the theme were being replaced.
    // minimum_window_size must then answer with the 96 DPI size instead of waiting for the theme.
    auto swapping = w.app.theme.write();
    EXPECT_EQ(minimum_window_size(w.app), (Size{640, 700}));
}

// ---- Menu ----

std::vector<ControlId> ids_of(const Menu& m) {
    std::vector<ControlId> ids;
    for (const MenuItem& i : m.items) ids.push_back(i.id);
    return ids;
}

// The ids come in bar order, menu by menu, and expected lists have to be written in that order.
std::vector<ControlId> marked(const MenuBar& bar) {
    std::vector<ControlId> ids;
    for (const Menu& m : bar.menus)
        for (const MenuItem& i : m.items)
            if (i.checked) ids.push_back(i.id);
    return ids;
}

TEST(MenuTest, BarInEveryLanguage) {
    const struct {
        const char* language;
        const char* file;
        const char* new_archive;
        const char* show_password;
        ControlId marked_language;
    } cases[] = {
        {"pl", "&Plik", "Nowe archiwum…\tCtrl+N", "Pokaż hasło\tCtrl+H", ctl::menu_polish},
        {"en", "&File", "New archive…\tCtrl+N", nullptr, ctl::menu_english},
        {"cs", "&Soubor", "Nový archiv…\tCtrl+N", nullptr, ctl::menu_czech},
    };
    for (const auto& c : cases) {
        // build_menu takes the language from a global setting, so it must be set first.
        set_language(c.language);
        const MenuBar bar = build_menu();
        ASSERT_EQ(bar.menus.size(), 5u);
        EXPECT_EQ(bar.menus[0].caption, c.file);
        EXPECT_EQ(bar.menus[0].items[0].caption, c.new_archive);
        // A null caption marks a language for which this row checks no text.
        if (c.show_password) {
            EXPECT_EQ(bar.find(ctl::menu_show_password)->caption, c.show_password);
        }
        // The language names are the same in every language, so users can find their own.
        EXPECT_EQ(bar.menus[4].items[4].caption, "Čeština");
        // Only the language is marked by a new bar.
        EXPECT_EQ(marked(bar), std::vector<ControlId>{c.marked_language}) << c.language;
    }
    // Later tests expect Polish texts, so the global language is put back before the structure
    // checks.
    set_language("pl");
    const MenuBar bar = build_menu();
    EXPECT_EQ(ids_of(bar.menus[0]),
              (std::vector<ControlId>{ctl::menu_new_archive, ctl::menu_open_archive, ctl::menu_send,
                                      0, ctl::menu_quit}));
    EXPECT_EQ(ids_of(bar.menus[1]),
              (std::vector<ControlId>{ctl::menu_show_password, 0, ctl::menu_theme_system,
                                      ctl::menu_theme_light, ctl::menu_theme_dark, 0,
                                      ctl::menu_guard_close}));
    EXPECT_EQ(
        ids_of(bar.menus[2]),
        (std::vector<ControlId>{
            ctl::menu_test_archive, ctl::mouse_entropy, ctl::menu_scan_links, ctl::menu_repair, 0,
            ctl::menu_sha256, ctl::menu_checksums, ctl::menu_verify_checksums, 0, ctl::menu_vault,
            ctl::menu_password_generator, ctl::menu_create_keyfile, 0, ctl::menu_processor, 0,
            ctl::menu_add_context_menu, ctl::menu_remove_context_menu}));
    EXPECT_EQ(ids_of(bar.menus[3]),
              (std::vector<ControlId>{ctl::menu_check_updates, ctl::menu_about}));
    EXPECT_EQ(bar.menus[3].caption, "Pomo&c");
    // The mark's kind is fixed even when nothing is checked: radio for choices that exclude each
    // other, check for switches and none for plain commands.
    EXPECT_EQ(bar.find(ctl::menu_theme_system)->mark, MenuMark::radio);
    EXPECT_EQ(bar.find(ctl::menu_guard_close)->mark, MenuMark::check);
    EXPECT_EQ(bar.find(ctl::mouse_entropy)->mark, MenuMark::check);
    EXPECT_EQ(bar.find(ctl::menu_new_archive)->mark, MenuMark::none);
}

TEST(MenuTest, ThemeAndPasswordMarks) {
    testing::ScopedDataDir data;
    FakeWindow w;
    set_menu_bar(w.app, build_menu());
    // Written straight to the settings, this does not touch the menu; the mark appears when the
    // theme choice below refreshes the bar.
    w.app.flow.write()->settings.protect_close = true;
    for (ThemeChoice choice : {ThemeChoice::dark, ThemeChoice::system, ThemeChoice::light}) {
        set_theme_choice(w.app, choice);
        // The id is computed from the enum value, so the three theme items need consecutive ids in
        // the order of ThemeChoice, starting with system.
        const auto want_theme =
            static_cast<ControlId>(ctl::menu_theme_system + static_cast<int>(choice));
        EXPECT_EQ(marked(*w.host.menu),
                  (std::vector<ControlId>{want_theme, ctl::menu_guard_close, ctl::menu_polish}));
        // The app keeps a bar of its own beside the host's, and the two must not drift apart.
        EXPECT_EQ(marked(w.app.menu), marked(*w.host.menu));
    }
    set_password_visible(w.app, true);
    EXPECT_TRUE(w.host.menu->find(ctl::menu_show_password)->checked);
    set_password_visible(w.app, false);
    EXPECT_FALSE(w.host.menu->find(ctl::menu_show_password)->checked);
}

// ---- The theme at start ----

TEST(StartThemeTest, AStartWritesNoSettingsFile) {
    testing::ScopedDataDir data;
    // An unreadable settings file is the hard case: saving at start would overwrite it before the
    // user has done anything.
    test::write_file(settings_path(), "{ to nie jest JSON");
    const std::string before = "{ to nie jest JSON";
    FakeWindow w;
    set_menu_bar(w.app, build_menu());
    w.app.flow.write()->settings.theme = "fioletowy";
    // Applies the choice like set_theme_choice but without saving. The unknown name becomes dark
    // both in the theme and in the settings held in memory.
    start_theme_choice(w.app, theme_choice_from_setting("fioletowy"));
    EXPECT_TRUE(w.app.theme.read()->dark);
    EXPECT_EQ(w.app.flow.read()->settings.theme, "dark");
    EXPECT_TRUE(w.host.menu->find(ctl::menu_theme_dark)->checked);
    EXPECT_EQ(test::read_file(settings_path()), before);
    // The user's own choice saves, keeping the unreadable file aside.
    set_theme_choice(w.app, ThemeChoice::light);
    // Reading the file back proves that the choice reached the disk.
    EXPECT_EQ(load_settings().theme, "light");
    // The suffix is added to the whole file name, so the old content lies beside the new file,
    // byte for byte.
    EXPECT_EQ(test::read_file(settings_path().string() + ".bak"), before);
}

// ---- Dialogs ----

TEST(DialogTest, RequestsPerDialog) {
    const FileDialogRequest save = save_file_request("/home/ala/Archiwa/raport.tar.gz", "Zapisz archiwum jako");
    EXPECT_EQ(save.kind, FileDialogKind::save_file);
    EXPECT_EQ(save.title, "Zapisz archiwum jako");
    ASSERT_EQ(save.filters.size(), 1u);
    // Only the last extension counts: raport.tar.gz is filtered and completed as .gz, while the
    // suggested name keeps both parts.
    EXPECT_EQ(save.filters[0].name, "Pliki .gz");
    EXPECT_EQ(save.filters[0].patterns, std::vector<std::string>{"*.gz"});
    EXPECT_EQ(save.default_suffix, "gz");
    EXPECT_EQ(save.folder, fs::path("/home/ala/Archiwa"));
    EXPECT_EQ(save.file_name, "raport.tar.gz");
    // None of these has a usable extension: a plain name, a leading dot, a trailing dot and the
    // parent folder. They must give no filter, or the dialog would hide files behind an empty
    // pattern.
    for (const char* bare : {"/tmp/raport", "/tmp/.raport", "/tmp/raport.", "/tmp/.."}) {
        const FileDialogRequest r = save_file_request(bare, "x");
        EXPECT_TRUE(r.filters.empty()) << bare;
        EXPECT_TRUE(r.default_suffix.empty()) << bare;
    }
    // The language is shared by the whole process, hence the way back to Polish right after the
    // English checks.
    set_language("en");
    EXPECT_EQ(save_file_request("/a/b.zip", "Zapisz archiwum jako").filters[0].name, ".zip files");
    EXPECT_EQ(open_items_request("Sprawdź archiwum…", true, false).filters[1].name, "All files");
    set_language("pl");

    const FileDialogRequest archives = open_items_request("x", true, false);
    EXPECT_EQ(archives.kind, FileDialogKind::open_files);
    ASSERT_EQ(archives.filters.size(), 2u);
    // The same twenty patterns that archive_filters() gives.
    EXPECT_EQ(archives.filters[0].patterns.size(), 20u);
    EXPECT_EQ(archives.filters[1].patterns, std::vector<std::string>{"*"});
    // Folders are never filtered; files only when asked.
    EXPECT_TRUE(open_items_request("x", true, true).filters.empty());
    // The folder flag wins over the archive flag when both are set.
    EXPECT_EQ(open_items_request("x", true, true).kind, FileDialogKind::open_folders);
    EXPECT_TRUE(open_items_request("x", false, false).filters.empty());
    EXPECT_EQ(pick_folder_request("x", fs::path("/tmp")).folder, fs::path("/tmp"));
}

// Dialogs open where the window's work lies: the folder of the pack page's
// output, of the open archive or of the first input; else the user's home,
// never the program's working folder.
TEST(DialogTest, DialogsOpenInTheFolderOfTheCurrentWork) {
    test::TempDir t;
    // The folders really have to exist, because a missing one is passed over in the choice.
    fs::create_directories(t / "dom");
    fs::create_directories(t / "wyjscie");
    fs::create_directories(t / "archiwa");
    fs::create_directories(t / "dane" / "folder");
    FakeWindow w;
    // Replaces the lookup of the user's home, so the fallback does not depend on the machine.
    w.app.known_folder = [&](KnownFolder) { return std::optional<fs::path>(t / "dom"); };
    // Runs one dialog and returns the start folder it asked for. Old requests are cleared first,
    // so if no dialog opens the result is empty and not the folder of an earlier one.
    const auto folder_of_next = [&](auto open) {
        w.dialogs.requests.clear();
        open();
        return w.dialogs.requests.empty() ? std::optional<fs::path>()
                                          : w.dialogs.requests.back().folder;
    };
    const auto open_files = [&] { (void)open_items_dialog(w.app, "x", false, false); };
    const auto open_one = [&] { (void)open_file_dialog(w.app, "x"); };
    const auto pick = [&] { (void)pick_folder(w.app, "x", std::nullopt); };
    // A bare file name brings no folder with it, so this save dialog follows the same choice as
    // the others.
    const auto save_bare = [&] { (void)save_file_dialog(w.app, "klucz.vrlkey", "x"); };

    // Nothing in work: the home folder.
    for (const auto& open : {std::function<void()>(open_files), std::function<void()>(open_one),
                             std::function<void()>(pick), std::function<void()>(save_bare)})
        EXPECT_EQ(folder_of_next(open), t / "dom");
    // The first input: the folder it lies in (a folder input too).
    w.app.flow.write()->inputs = {t / "dane" / "folder", t / "archiwa" / "b.zip"};
    EXPECT_EQ(folder_of_next(open_files), t / "dane");
    // The open archive comes before the inputs.
    w.app.flow.write()->archive_path = t / "archiwa" / "a.zip";
    EXPECT_EQ(folder_of_next(open_one), t / "archiwa");
    // On the pack pages, the output's folder comes first.
    w.app.flow.write()->pack_output = t / "wyjscie" / "a.varlo";
    show_page(w.app, Page::pack_options);
    EXPECT_EQ(folder_of_next(pick), t / "wyjscie");
    // The output is still set, but away from the pack pages it is ignored and the archive's folder
    // is used again.
    show_page(w.app, Page::home);
    EXPECT_EQ(folder_of_next(pick), t / "archiwa");
    // A folder that is gone counts for nothing; a start folder the caller
    // names stays, and so does a save dialog's own folder.
    w.app.flow.write()->archive_path = t / "nie-ma" / "a.zip";
    // The archive's folder does not exist, so the choice moves on to the next candidate, the first
    // input.
    EXPECT_EQ(folder_of_next(open_files), t / "dane");
    EXPECT_EQ(folder_of_next([&] { (void)pick_folder(w.app, "x", t / "wyjscie"); }), t / "wyjscie");
    // A missing folder named by the caller gets no special treatment: the search continues past
    // the missing archive folder to the first input.
    EXPECT_EQ(folder_of_next([&] { (void)pick_folder(w.app, "x", t / "nie-ma"); }), t / "dane");
    EXPECT_EQ(folder_of_next([&] { (void)save_file_dialog(w.app, t / "wyjscie" / "r.pdf", "x"); }),
              t / "wyjscie");
    EXPECT_EQ(w.dialogs.requests.back().file_name, "r.pdf");
}

TEST(DialogTest, BoxesAndShell) {
    test::TempDir dir;
    test::write_file(dir / "a.txt", "x");
    // A link that points to a folder, to check that it is selected as an item and not opened as
    // the folder behind it.
    fs::create_symlink(dir.path(), dir / "link");
    FakeWindow w;
    // One entry for each dialog: the first returns two paths, and the empty second one stands for
    // a cancelled dialog.
    w.dialogs.chosen = {{"/a", "/b"}, {}};
    EXPECT_EQ(open_items_dialog(w.app, "x", false, true), (std::vector<fs::path>{"/a", "/b"}));
    EXPECT_TRUE(open_items_dialog(w.app, "x", false, true).empty());
    EXPECT_FALSE(pick_folder(w.app, "x", std::nullopt));
    info_box(w.app, "Język", "tekst");
    // With false the box has no owner window, which the log shows; the title is then the program's
    // name.
    error_box(w.app, "zła rzecz", false);
    show_in_explorer(w.app, dir.path());
    show_in_explorer(w.app, dir / "a.txt");
    show_in_explorer(w.app, dir / "link");
    // A path that does not exist is still handed on for selection; no check is made before.
    show_in_explorer(w.app, dir / "gone");
    shell_open(w.app, dir / "a.txt");
    EXPECT_EQ(w.dialogs.shown, (Calls{"box 0 Język: tekst", "box 1 Varlo: zła rzecz (no owner)",
                                      "folder " + dir.path().string(), "select " + (dir / "a.txt").string(),
                                      "select " + (dir / "link").string(), "select " + (dir / "gone").string(),
                                      "open " + (dir / "a.txt").string()}));
    // A desktop with nothing to show a folder or open a file: a box says so.
    w.dialogs.shown.clear();
    // The attempt is logged before the box, so the error comes from the desktop's answer and not
    // from a check beforehand. The first message gives the full path, the second only the file
    // name.
    w.dialogs.no_handler = true;
    show_in_explorer(w.app, dir / "a.txt");
    shell_open(w.app, dir / "a.txt");
    EXPECT_EQ(
        w.dialogs.shown,
        (Calls{
            "select " + (dir / "a.txt").string(),
            "box 1 Varlo: Nie można pokazać folderu: pulpit nie ma menedżera plików, który by go "
            "otworzył.\n" +
                (dir / "a.txt").string(),
            "open " + (dir / "a.txt").string(),
            "box 1 Varlo: Nie można otworzyć pliku: pulpit nie ma programu do tego rodzaju "
            "plików.\na.txt"}));
}

// ---- Clipboard ----

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ClipboardTest, SecretCopiesLeaveAfterTheirTime) {
    using std::chrono::seconds;
    FakeWindow w;
    auto& cb = w.clipboard;

    // Alone: emptied after 60 s, not before.
    copy_secret_to_clipboard(w.app, bytes("tajne-haslo"));
    EXPECT_EQ(cb.text, "tajne-haslo");
    EXPECT_TRUE(cb.secret_hint);
    cb.advance(seconds(59));
    EXPECT_EQ(cb.text, "tajne-haslo");
    cb.advance(seconds(1));
    EXPECT_EQ(cb.text, "");

    // Something else copied since: it stays.
    copy_secret_to_clipboard(w.app, bytes("tajne-haslo"));
    cb.advance(seconds(10));
    // A plain copy removes both the hint and the token. When the timer set 10 seconds earlier runs
    // out, it finds no secret of ours and must leave the text alone.
    copy_to_clipboard(w.app, "zwykły tekst");
    EXPECT_FALSE(cb.secret_hint);
    EXPECT_FALSE(cb.token());
    cb.advance(seconds(120));
    EXPECT_EQ(cb.text, "zwykły tekst");

    // Two secrets 30 s apart: the first timer finds the second secret, which is
    // the latest, and empties it 30 s after it was copied; the second finds nothing.
    copy_secret_to_clipboard(w.app, bytes("pierwsze"));
    cb.advance(seconds(30));
    copy_secret_to_clipboard(w.app, bytes("drugie"));
    cb.advance(seconds(29));
    EXPECT_EQ(cb.text, "drugie");
    // The count tells an emptied clipboard from one emptied twice, which the text alone cannot
    // show.
    const int clears = cb.clears;
    cb.advance(seconds(1));
    EXPECT_EQ(cb.text, "");
    EXPECT_EQ(cb.clears, clears + 1);
    // This passes the second timer at 90 seconds; it finds the clipboard already empty and must
    // not clear it again.
    cb.advance(seconds(60));
    EXPECT_EQ(cb.clears, clears + 1);
}

TEST(ClipboardTest, TokensAndExit) {
    FakeWindow w;
    auto& cb = w.clipboard;
    // The literal is split because b is a hex digit and would otherwise become part of the escape.
    // The byte 0xFF cannot occur in UTF-8 and is replaced by the three bytes of U+FFFD.
    copy_secret_to_clipboard(w.app, bytes("a\xFF" "b"));
    EXPECT_EQ(cb.text, "a\xEF\xBF\xBD" "b");  // not UTF-8: U+FFFD
    const auto first = cb.token();
    // Copying a second time must change the token; with a shared one, a timer could not tell a
    // newer copy from an older one.
    copy_secret_to_clipboard(w.app, bytes("a"));
    // Both tokens must be present before they are dereferenced below.
    ASSERT_TRUE(first && cb.token());
    EXPECT_NE(*first, *cb.token()) << "every copy has a token of its own";

    // At exit a secret goes; plain text stays.
    clear_clipboard_at_exit(w.app);
    EXPECT_EQ(cb.text, "");
    copy_to_clipboard(w.app, "suma");
    clear_clipboard_at_exit(w.app);
    EXPECT_EQ(cb.text, "suma");

    // A copy that could not be placed arranges nothing.
    FakeWindow r;
    // With nothing placed there is nothing to remove later, so neither a timer nor a remembered
    // token may remain; either could act on what another program has put there.
    r.clipboard.refuse = true;
    copy_secret_to_clipboard(r.app, bytes("x"));
    EXPECT_TRUE(r.clipboard.timers.empty());
    EXPECT_FALSE(r.app.last_secret_token);
}

}  // namespace
}  // namespace varlo::gui

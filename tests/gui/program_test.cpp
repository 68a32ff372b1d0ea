// The window program on the offscreen platform: its start-up, the window's
// events reaching the shell, the menu and shortcuts, Qt's dialogs, the
// clipboard, and the desktop's D-Bus services on a bus of the test's own.
#include <algorithm>
#include <thread>

#include <QAbstractItemView>
#include <QClipboard>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QScreen>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include "core/services/i18n.h"
#include "core/services/settings.h"
#include "gui/flow.h"
#include "gui/qt/clipboard.h"
#include "gui/qt/dialogs.h"
#include "gui/qt/program.h"
#include "gui/qt/taskbar.h"
#include "tests/gui/support/fakes.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::FakeDialogs;
using testing::FakeFlows;
using testing::FixedColourScheme;
using testing::ScopedDataDir;
using Calls = std::vector<std::string>;

QScreen* screen_named(const char* name) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->name() == QLatin1String(name)) return s;
    return nullptr;
}

// Processes events until the condition holds (at most 2 minutes: far above
// what a busy machine needs, only to end a test that would wait for ever).
template <class F>
bool wait_for(F condition) {
    for (int i = 0; i < 12000 && !condition(); ++i) QTest::qWait(10);
    return condition();
}

bool contains(const Calls& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// A started program on fakes for the flows, dialogs and colour preference.
struct Started {
    ScopedDataDir data;
    FakeFlows flows;
    FakeDialogs dialogs;
    FixedColourScheme scheme{false};
    std::unique_ptr<qt::Program> program;

    explicit Started(StartAction action = {}, QScreen* screen = nullptr, bool write_settings = false,
                     std::string_view settings_text = {}) {
        if (write_settings) test::write_file(settings_path(), settings_text);
        qt::ProgramOptions options;
        options.screen = screen;
        options.colour_scheme = &scheme;
        options.dialogs = &dialogs;
        program = std::make_unique<qt::Program>(std::move(action), flows, options);
        QApplication::setActiveWindow(&program->window());
    }
    ~Started() {
        program.reset();
        set_language("pl");
    }
    AppState& app() { return program->app(); }
    qt::MainWindow& window() { return program->window(); }
    QWidget* widget(ControlId id) { return window().host().widget(find_control(app(), id)); }
};

// ---- Start-up ----

TEST(ProgramStartTest, At144DpiTheWindowAndItsMinimumScale) {
    QScreen* dense = screen_named("dense");
    ASSERT_NE(dense, nullptr);
    Started s({}, dense);
    EXPECT_EQ(s.window().size(), QSize(1200, 1185));
    EXPECT_EQ(s.window().minimumSize(), QSize(960, 1050));
    EXPECT_EQ(s.app().theme.read()->dpi, 144u);
    EXPECT_EQ(s.window().windowTitle(), QStringLiteral("Varlo"));
    EXPECT_TRUE(s.window().isVisible());
    EXPECT_EQ(s.app().page, Page::home);
    EXPECT_TRUE(s.widget(ctl::home_pack)->isVisible());
    EXPECT_EQ(s.flows.profile_fills, 1);
    EXPECT_EQ(s.window().menuBar()->actions().size(), 5);
    // Passwords start hidden, and the menu says so.
    EXPECT_EQ(static_cast<QLineEdit*>(s.widget(ctl::pack_password))->echoMode(),
              QLineEdit::Password);
    EXPECT_FALSE(s.window().host().menu_action(ctl::menu_show_password)->isChecked());

    Started standard({}, screen_named("standard"));
    EXPECT_EQ(standard.window().size(), QSize(800, 790));
    EXPECT_EQ(standard.window().minimumSize(), QSize(640, 700));
}

TEST(ProgramStartTest, AnotherScreensDpiRethemesAndScalesTheWindow) {
    Started s({}, screen_named("standard"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&s.window()));
    ASSERT_EQ(s.window().size(), QSize(800, 790));
    s.window().windowHandle()->setScreen(screen_named("dense"));
    EXPECT_TRUE(wait_for([&] { return s.app().theme.read()->dpi == 144u; }));
    // The window keeps its size in inches; its minimum follows the new DPI.
    EXPECT_EQ(s.window().size(), QSize(1200, 1185));
    EXPECT_EQ(s.window().minimumSize(), QSize(960, 1050));
    s.window().windowHandle()->setScreen(screen_named("standard"));
    EXPECT_TRUE(wait_for([&] { return s.app().theme.read()->dpi == 96u; }));
    EXPECT_EQ(s.window().size(), QSize(800, 790));
}

TEST(ProgramStartTest, AnUnreadableSettingsFileSurvivesAStart) {
    const std::string broken = "{\"theme\": \"light\", ";
    Started s({}, nullptr, true, broken);
    EXPECT_EQ(test::read_file(settings_path()), broken);
    EXPECT_FALSE(fs::exists(settings_path().string() + ".bak"));
    // The defaults: a dark window, marked as such.
    EXPECT_TRUE(s.app().theme.read()->dark);
    EXPECT_TRUE(s.window().host().menu_action(ctl::menu_theme_dark)->isChecked());
    // The user's own choice saves, and the unreadable file is kept aside.
    set_theme_choice(s.app(), ThemeChoice::light);
    EXPECT_EQ(test::read_file(settings_path().string() + ".bak"), broken);
    EXPECT_EQ(load_settings().theme, "light");
}

TEST(ProgramStartTest, LanguageAndThemeFromTheSettings) {
    Started s({}, nullptr, true, R"({"language": "cs", "theme": "system", "protect_close": true})");
    const auto& host = s.window().host();
    EXPECT_EQ(s.window().menuBar()->actions()[0]->text(), QStringLiteral("&Soubor"));
    for (ControlId id = ctl::menu_polish; id <= ctl::menu_czech; ++id)
        EXPECT_EQ(host.menu_action(id)->isChecked(), id == ctl::menu_czech) << id;
    EXPECT_TRUE(host.menu_action(ctl::menu_theme_system)->isChecked());
    EXPECT_TRUE(host.menu_action(ctl::menu_guard_close)->isChecked());
    EXPECT_FALSE(s.app().theme.read()->dark);  // the fake desktop prefers light
}

// Qt's own texts (standard buttons, the file dialog) follow the window's
// language: its catalogue is loaded at start from the settings, and again
// when the language changes on the home page.
TEST(ProgramStartTest, QtsOwnTextsFollowTheWindowsLanguage) {
    const auto close_button = [] {
        QMessageBox box(QMessageBox::NoIcon, QStringLiteral("t"), QStringLiteral("x"),
                        QMessageBox::Close);
        return box.button(QMessageBox::Close)->text().toStdString();
    };
    const auto file_dialog_cancel = [] {
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        auto* buttons = dialog.findChild<QDialogButtonBox*>();
        return buttons ? buttons->button(QDialogButtonBox::Cancel)->text().toStdString()
                       : std::string();
    };
    ScopedDataDir data;
    test::write_file(settings_path(), R"({"language": "de"})");
    FakeFlows flows;
    FixedColourScheme scheme{false};
    qt::ProgramOptions options;
    options.colour_scheme = &scheme;  // the program's own dialogs
    {
        qt::Program program({}, flows, options);
        EXPECT_EQ(close_button(), "Schließen");
        EXPECT_EQ(file_dialog_cancel(), "Abbrechen");
        FlowHandlers handlers;
        dispatch_command(program.app(), ctl::menu_czech, handlers);  // Čeština, on the home page
        EXPECT_EQ(current_language(), Language::cs);
        EXPECT_EQ(close_button(), "Zavřít");
        dispatch_command(program.app(), ctl::menu_polish, handlers);  // Polski
        EXPECT_EQ(close_button(), "Zamknij");
        EXPECT_EQ(file_dialog_cancel(), "Anuluj");
        dispatch_command(program.app(), ctl::menu_english, handlers);  // English: Qt's own texts
        EXPECT_EQ(close_button(), "Close");
        EXPECT_EQ(file_dialog_cancel(), "Cancel");
    }
    set_language("pl");
    qt::use_toolkit_language(Language::en);
}

TEST(ProgramStartTest, TheStartActionRunsOnceTheHomePageIsShown) {
    Started s({StartKind::pack_here, {"/tmp/a.txt"}, false});
    EXPECT_EQ(s.flows.calls, Calls{"open_pack_page [/tmp/a.txt]"});
    EXPECT_EQ(s.app().page, Page::pack_options);
}

TEST(ProgramStartTest, WithoutADisplayTheProgramSaysSoAndEndsWithOne) {
    const struct {
        QStringList args;
        int code;
        const char* err;
    } cases[] = {
        {{}, 1, "brak ekranu"},
        {{QStringLiteral("/tmp/a.zip")}, 1, "brak ekranu"},
        // The copy that collects a context-menu selection opens the window.
        {{QStringLiteral("--ctx"), QStringLiteral("pack"), QStringLiteral("/tmp/a.txt")}, 1, "brak ekranu"},
        // The worker and the switches need no display.
        {{QStringLiteral("--inspect-links-worker")}, 2, ""},
        {{QStringLiteral("--register"), QStringLiteral("x")}, 0, ""},
    };
    // The desktop integration and the collector's lock in folders of the test.
    test::TempDir xdg;
    for (const auto& c : cases) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(v));
        for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"})
            env.insert(QString::fromLatin1(v), QString::fromStdString((xdg / v).string()));
        fs::create_directories(xdg / "XDG_RUNTIME_DIR");
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(VARLO_PROGRAM), c.args);
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << c.args.join(' ').toStdString();
        EXPECT_EQ(p.exitCode(), c.code) << c.args.join(' ').toStdString();
        const QString said = QString::fromUtf8(p.readAllStandardError());
        EXPECT_TRUE(said.contains(QString::fromUtf8(c.err))) << c.args.join(' ').toStdString();
        // Without a display the program's one line is all there is: the
        // toolkit's own lines on the way there are held back.
        if (c.code == 1) {
            EXPECT_EQ(said, QStringLiteral("varlo: nie można otworzyć okna: brak ekranu\n"));
        }
    }
}

// ---- The window's events ----

TEST(WindowEventsTest, CloseAsksAndNoKeepsTheWindow) {
    Started s;
    s.app().flow.write()->settings.protect_close = true;
    s.dialogs.answers = {false, true};
    s.window().close();
    EXPECT_TRUE(s.window().isVisible());
    s.window().close();
    EXPECT_FALSE(s.window().isVisible());
    EXPECT_EQ(s.dialogs.shown.size(), 2u);
    EXPECT_EQ(s.flows.calls, Calls{"discard_pending_secrets"});
}

TEST(WindowEventsTest, ACloseThatFindsTheStateHeldComesAgain) {
    Started s;
    {
        auto held = s.app().flow.write();
        s.window().close();
        QTest::qWait(120);
        EXPECT_TRUE(s.window().isVisible());
    }
    EXPECT_TRUE(wait_for([&] { return !s.window().isVisible(); }));
}

TEST(WindowEventsTest, TaskDonePostedFromAWorkerThreadArrives) {
    Started s;
    auto task = std::make_shared<TaskState>();
    s.app().flow.write()->task = task;
    s.window().host().start_progress_timer();
    std::shared_ptr<WindowPoster> poster = s.app().poster;
    std::thread worker([task, poster] {
        PackReport r;
        r.output = "/tmp/z.varlo";
        task->store_outcome(PackedOutcome{r});
        poster->post(WindowMessage::task_done);
    });
    worker.join();
    EXPECT_TRUE(wait_for([&] { return contains(s.flows.calls, "show_pack_result /tmp/z.varlo"); }));
    EXPECT_FALSE(s.app().flow.read()->task);
    // The progress timer ran until then: every tick reached the flows.
    EXPECT_FALSE(s.window().host().surface().timer_running());
    for (WindowMessage m : {WindowMessage::send_sizes, WindowMessage::update_result}) s.app().poster->post(m);
    // The task's end itself asks for update results (a download may wait for
    // it): both posted messages are awaited, not merely the first such call.
    EXPECT_TRUE(wait_for([&] {
        return contains(s.flows.calls, "show_send_sizes") &&
               std::count(s.flows.calls.begin(), s.flows.calls.end(), "on_update_result") == 2;
    }));
}

TEST(WindowEventsTest, ProgressTimerTicks) {
    Started s;
    s.window().host().start_progress_timer();
    EXPECT_TRUE(wait_for([&] {
        return std::count(s.flows.calls.begin(), s.flows.calls.end(), "on_progress_timer") >= 2;
    }));
    s.window().host().stop_progress_timer();
}

TEST(WindowEventsTest, ShortcutsMenuAndDelete) {
    Started s;
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s.window()));
    // Window-wide, even in a text field (where Ctrl+H would erase a character).
    show_page(s.app(), Page::pack);
    s.app().encrypt = true;
    show_page(s.app(), Page::pack);
    s.widget(ctl::pack_password)->setFocus();
    for (const Accelerator& a : ACCELERATORS)
        QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(a.key), Qt::ControlModifier);
    EXPECT_EQ(s.flows.calls, (Calls{"on_command 1001", "on_command 1002", "on_command 1004", "on_command 1101"}));
    // Return, keypad Enter and Escape send 1, 1 and 2 from inside a text field too.
    s.flows.calls.clear();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    EXPECT_EQ(s.flows.calls, (Calls{"on_command 1", "on_command 1", "on_command 2"}));

    // A menu item sends its id; its mark stays what the program says.
    s.flows.calls.clear();
    QAction* dark = s.window().host().menu_action(ctl::menu_theme_dark);
    const bool before = dark->isChecked();
    dark->trigger();
    EXPECT_EQ(dark->isChecked(), before);
    s.window().host().menu_action(ctl::menu_quit)->trigger();
    EXPECT_EQ(s.flows.calls, (Calls{"on_command 1104", "on_command 1003"}));

    // Delete in the shipment list removes its selection; elsewhere it is a key.
    s.flows.calls.clear();
    show_page(s.app(), Page::send);
    s.widget(ctl::send_list)->setFocus();
    QTest::keyClick(s.widget(ctl::send_list), Qt::Key_Delete);
    show_page(s.app(), Page::contents);
    s.widget(ctl::contents_list)->setFocus();
    QTest::keyClick(s.widget(ctl::contents_list), Qt::Key_Delete);
    EXPECT_EQ(s.flows.calls, Calls{"on_command 705"});
}

TEST(WindowEventsTest, ControlsReportWhatTheUserDoes) {
    Started s;
    ASSERT_TRUE(QTest::qWaitForWindowActive(&s.window()));
    // The profile box: the program's selection is no choice, the user's is.
    auto* combo = static_cast<QComboBox*>(s.widget(ctl::pack_profile));
    combo->addItems({QStringLiteral("Szybki"), QStringLiteral("Bezpieczny")});
    show_page(s.app(), Page::pack);
    combo->setCurrentIndex(1);
    combo->setCurrentIndex(0);
    EXPECT_TRUE(s.flows.calls.empty());
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Down);
    EXPECT_EQ(s.flows.calls, Calls{"apply_selected_profile"});

    // Typing in the shipment password, and a click on a button.
    s.flows.calls.clear();
    show_page(s.app(), Page::send);
    s.widget(ctl::send_password)->setFocus();
    QTest::keyClick(s.widget(ctl::send_password), Qt::Key_A);
    QTest::mouseClick(s.widget(ctl::send_next), Qt::LeftButton);
    EXPECT_EQ(s.flows.calls, (Calls{"on_send_password_edited", "on_command 732"}));

    // A double click on the contents list.
    s.flows.calls.clear();
    show_page(s.app(), Page::contents);
    set_list_rows(s.app(), ctl::contents_list, {{"a.txt", "1 B", "", ""}});
    auto* view = static_cast<QTableView*>(s.widget(ctl::contents_list));
    emit view->doubleClicked(view->model()->index(0, 0));
    EXPECT_EQ(s.flows.calls, Calls{"preview_entry"});

    // Mouse moves on the entropy page.
    s.flows.calls.clear();
    show_page(s.app(), Page::entropy);
    QTest::mouseMove(&s.window().host().surface(), QPoint(30, 40));
    EXPECT_TRUE(contains(s.flows.calls, "on_entropy_mouse_move 30,40"));
}

TEST(WindowEventsTest, DroppedLocalFilesArriveAsTheirBytes) {
    EXPECT_EQ(qt::local_path(QUrl::fromEncoded("file:///tmp/%FF%20a.zip")), fs::path("/tmp/\xFF a.zip"));
    EXPECT_EQ(qt::local_path(QUrl::fromEncoded("file://localhost/tmp/b")), fs::path("/tmp/b"));
    EXPECT_FALSE(qt::local_path(QUrl::fromEncoded("file://server/share/b")));
    EXPECT_FALSE(qt::local_path(QUrl::fromEncoded("https://example.invalid/a.zip")));

    Started s;
    QMimeData data;
    data.setUrls({QUrl::fromEncoded("file:///tmp/%C5%BC%FF.zip"), QUrl::fromEncoded("https://x.invalid/y")});
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&s.window(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&s.window(), &drop);
    EXPECT_TRUE(wait_for([&] { return !s.flows.calls.empty(); }));
    EXPECT_EQ(s.flows.calls, Calls{"open_archive /tmp/\xC5\xBC\xFF.zip 0"});
}

// ---- Dialogs ----

// Runs `act` on the modal file dialog once it is open.
void on_file_dialog(std::function<void(QFileDialog&)> act) {
    QTimer::singleShot(0, [act] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            ADD_FAILURE() << "no file dialog";
            return;
        }
        act(*dialog);
    });
}

TEST(QtDialogsTest, FileDialogs) {
    test::TempDir dir;
    for (const char* d : {"a", "b", "c"}) fs::create_directory(dir / d);
    QWidget owner;
    qt::QtDialogs dialogs(&owner);
    const QString root = QString::fromStdString(dir.path().string());

    // Several folders, in the dialog's order.
    on_file_dialog([&](QFileDialog& d) {
        d.setDirectory(root);
        d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QStringLiteral("\"c\" \"a\""));
        static_cast<QDialog&>(d).accept();
    });
    EXPECT_EQ(dialogs.file_dialog(open_items_request("Wybierz", false, true)),
              (std::vector<fs::path>{dir / "c", dir / "a"}));

    // Saving raport.tar.gz: one filter "*.gz", and a bare name gets the extension.
    QStringList filters;
    on_file_dialog([&](QFileDialog& d) {
        filters = d.nameFilters();
        EXPECT_EQ(d.directory().absolutePath(), root);
        EXPECT_EQ(d.windowTitle(), QStringLiteral("Zapisz archiwum jako"));
        d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QStringLiteral("raport"));
        static_cast<QDialog&>(d).accept();
    });
    EXPECT_EQ(dialogs.file_dialog(save_file_request(dir / "raport.tar.gz", "Zapisz archiwum jako")),
              std::vector<fs::path>{dir / "raport.gz"});
    EXPECT_EQ(filters, QStringList{QStringLiteral("Pliki .gz (*.gz)")});

    // Both flags: no archive filter.
    on_file_dialog([&](QFileDialog& d) {
        filters = d.nameFilters();
        d.reject();
    });
    EXPECT_TRUE(dialogs.file_dialog(open_items_request("x", true, true)).empty());
    EXPECT_FALSE(filters.join(' ').contains(QStringLiteral("*.zip")));

    // Files with the filter; cancelling gives nothing.
    on_file_dialog([&](QFileDialog& d) {
        filters = d.nameFilters();
        d.reject();
    });
    EXPECT_TRUE(dialogs.file_dialog(open_items_request("x", true, false)).empty());
    ASSERT_EQ(filters.size(), 2);
    EXPECT_TRUE(filters[0].startsWith(QStringLiteral("Archiwa (*.varlo *.zip")));
    EXPECT_EQ(filters[1], QStringLiteral("Wszystkie pliki (*)"));
}

TEST(QtDialogsTest, QuestionsArePlainAndTranslated) {
    QWidget owner;
    qt::QtDialogs dialogs(&owner);
    set_language("en");
    for (bool yes : {true, false}) {
        QTimer::singleShot(0, [yes] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            EXPECT_EQ(box->text(), QStringLiteral("<b>a</b>"));
            QStringList texts;
            for (QAbstractButton* b : box->buttons()) texts << b->text();
            texts.sort();
            EXPECT_EQ(texts, (QStringList{QStringLiteral("No"), QStringLiteral("Yes")}));
            for (QAbstractButton* b : box->buttons())
                if (b->text() == (yes ? QStringLiteral("Yes") : QStringLiteral("No"))) b->click();
        });
        EXPECT_EQ(dialogs.ask_yes_no("t", "<b>a</b>", DefaultAnswer::yes), yes);
    }
    set_language("pl");
}

// A message box shows its text in the lines the window's one rule breaks it
// into: at spaces, never after a hyphen inside a file name or a date, and
// the box wraps none of them again by the toolkit's own rule.
TEST(QtDialogsTest, MessageTextsBreakOnlyWhereEveryTextBreaks) {
    QWidget owner;
    qt::QtDialogs dialogs(&owner);
    const QString name = QStringLiteral("raport-SHA-256-sumy-kontrolne.txt");
    const QString folder = QStringLiteral("DoWysylki_Przesylka_2026-12-18_2026-12-18");
    const QString text = QStringLiteral("Nie można zapisać pliku ") + name +
                         QStringLiteral(" w folderze ") + folder +
                         QStringLiteral(
                             " ani obok niego, bo na dysku brakuje miejsca: zwolnij "
                             "trochę miejsca i spróbuj ponownie za chwilę.");
    const auto check_shown = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_NE(label, nullptr);
        const QStringList lines = label->text().split(QLatin1Char('\n'));
        EXPECT_GT(lines.size(), 1) << label->text().toStdString();
        EXPECT_EQ(lines.join(QLatin1Char(' ')), text);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const QString& l) { return l.contains(name); }),
                  1);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const QString& l) { return l.contains(folder); }),
                  1);
        const QFontMetrics metrics(label->font());
        for (const QString& line : lines)
            EXPECT_LE(metrics.horizontalAdvance(line), label->contentsRect().width())
                << line.toStdString();
        box->done(0);
    };
    const std::string utf8 = text.toStdString();
    QTimer::singleShot(0, check_shown);
    dialogs.message_box(BoxIcon::error, "t", utf8, true);
    QTimer::singleShot(0, check_shown);
    (void)dialogs.ask_yes_no("t", utf8, DefaultAnswer::no);
}

// Enter gives the question's default answer: Yes, or No for a question
// whose safe answer is No.
TEST(QtDialogsTest, EnterGivesTheDefaultAnswer) {
    QWidget owner;
    qt::QtDialogs dialogs(&owner);
    for (DefaultAnswer preferred : {DefaultAnswer::yes, DefaultAnswer::no}) {
        QTimer::singleShot(0, [] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            QTest::keyClick(box, Qt::Key_Return);
        });
        EXPECT_EQ(dialogs.ask_yes_no("t", "a", preferred), preferred == DefaultAnswer::yes);
    }
}

TEST(QtDialogsTest, SecretQuestionIsMaskedAndCanBeClosed) {
    QWidget owner;
    qt::QtDialogs dialogs(&owner);
    for (bool accept : {true, false}) {
        QTimer::singleShot(0, [accept] {
            auto* box = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->labelText(), QStringLiteral("Podaj PIN klucza FIDO2:"));
            EXPECT_EQ(box->textEchoMode(), QLineEdit::Password);
            auto* field = box->findChild<QLineEdit*>();
            ASSERT_NE(field, nullptr);
            field->insert(QStringLiteral("12ą4"));
            if (accept)
                box->accept();
            else
                box->reject();
        });
        const Result<SecretBuffer> pin = dialogs.ask_secret("Varlo", "Podaj PIN klucza FIDO2:");
        if (accept) {
            ASSERT_TRUE(pin.ok());
            EXPECT_EQ(pin->view(), "12ą4");
        } else {
            ASSERT_FALSE(pin.ok());
            EXPECT_EQ(pin.error().kind(), ErrorKind::cancelled);
        }
    }
}

// ---- Clipboard ----

TEST(QtClipboardTest, SecretAndPlainCopies) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    FakeFlows flows;
    AppState app(default_settings(), build_theme(false, 96), ThemeChoice::light);
    qt::QtClipboard cb;
    app.clipboard = &cb;
    app.clipboard_clear_after = std::chrono::milliseconds(30);

    const std::string secret = "hasło-1";
    copy_secret_to_clipboard(app, {reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
    const QMimeData* data = clipboard->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text(), QString::fromUtf8("hasło-1"));
    EXPECT_EQ(data->data(QString::fromLatin1(qt::PASSWORD_HINT_FORMAT)),
              QByteArrayLiteral("secret"));
    EXPECT_EQ(data->data(QString::fromLatin1(qt::TOKEN_FORMAT)).size(), 16);
    EXPECT_TRUE(cb.token());
    // The short timer empties it.
    EXPECT_TRUE(wait_for([&] { return clipboard->text().isEmpty(); }));

    copy_to_clipboard(app, "suma");
    EXPECT_EQ(clipboard->mimeData()->formats(), QStringList{QStringLiteral("text/plain")});
    EXPECT_FALSE(cb.token());
    copy_secret_to_clipboard(app, {reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
    clear_clipboard_at_exit(app);
    EXPECT_TRUE(clipboard->text().isEmpty());
}

// ---- D-Bus services on a bus of the test's own ----

class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        ASSERT_TRUE(daemon_.waitForStarted());
        ASSERT_TRUE(wait_for([&] { return daemon_.canReadLine(); }));
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        // The program's own connection: the session bus, here the test's.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected());
    }
    void TearDown() override {
        daemon_.kill();
        daemon_.waitForFinished();
    }

    // A second client of the bus, acting as the desktop.
    QDBusConnection desktop(const QString& name) { return QDBusConnection::connectToBus(address_, name); }

    // A round trip on the program's connection: once it is back, the bus has
    // the match rules the program asked for before it.
    static void round_trip() {
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")));
    }

    static void setting_changed(QDBusConnection& bus, const QString& space, const QString& key) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                         QStringLiteral("org.freedesktop.portal.Settings"),
                                                         QStringLiteral("SettingChanged"));
        signal << space << key << QVariant::fromValue(QDBusVariant(QVariant(1u)));
        bus.send(signal);
    }

    QProcess daemon_;
    QString address_;
};

TEST_F(PrivateBus, ThePortalsColourSchemeChangeAlone) {
    QDBusConnection portal = desktop(QStringLiteral("portal"));
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    QDBusConnection stranger = desktop(QStringLiteral("stranger"));
    int changes = 0;
    qt::PortalWatcher watcher([&] { ++changes; });
    round_trip();
    setting_changed(portal, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"));
    ASSERT_TRUE(wait_for([&] { return changes == 1; }));
    // Another setting, and the same one from a client that is not the portal:
    // the next real change is the second one counted.
    setting_changed(portal, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("accent-color"));
    setting_changed(portal, QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("color-scheme"));
    setting_changed(stranger, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"));
    QTest::qWait(100);
    setting_changed(portal, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"));
    ASSERT_TRUE(wait_for([&] { return changes == 2; }));
    QTest::qWait(50);
    EXPECT_EQ(changes, 2);
}

TEST_F(PrivateBus, APortalChangeRethemesOnlyUnderChoiceSystem) {
    QDBusConnection portal = desktop(QStringLiteral("portal"));
    ASSERT_TRUE(portal.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));
    for (const char* theme : {"light", "system"}) {
        Started s({}, nullptr, true, std::string(R"({"theme": ")") + theme + "\"}");
        EXPECT_FALSE(s.app().theme.read()->dark);
        s.scheme.dark = true;
        // Connected after the program's own watcher, so it hears the change after it.
        int heard = 0;
        qt::PortalWatcher probe([&] { ++heard; });
        round_trip();
        setting_changed(portal, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"));
        ASSERT_TRUE(wait_for([&] { return heard == 1; }));
        EXPECT_EQ(s.app().theme.read()->dark, std::string(theme) == "system") << theme;
    }
}

// What a dock hears of the launcher entry.
class LauncherSink : public QObject {
    Q_OBJECT
public:
    QList<QVariantMap> updates;

public slots:
    void update(const QString& app, const QVariantMap& properties) {
        if (app == QLatin1String(qt::LauncherEntry::APP_URI)) updates << properties;
    }
};

TEST_F(PrivateBus, TaskbarProgressOnTheLauncherEntry) {
    QDBusConnection dock = desktop(QStringLiteral("dock"));
    LauncherSink sink;
    ASSERT_TRUE(dock.connect(QString(), QString::fromLatin1(qt::LauncherEntry::PATH),
                             QStringLiteral("com.canonical.Unity.LauncherEntry"),
                             QStringLiteral("Update"), &sink, SLOT(update(QString, QVariantMap))));
    auto entry = qt::LauncherEntry::connect();
    ASSERT_TRUE(entry);
    entry->set_state(TaskbarState::indeterminate);
    entry->set_state(TaskbarState::normal);
    entry->set_value(1, 4);
    entry->set_value(9, 4);
    entry->set_state(TaskbarState::error);
    entry->set_state(TaskbarState::none);
    ASSERT_TRUE(wait_for([&] { return sink.updates.size() == 6; }));
    const struct {
        double progress;
        bool visible;
        bool urgent;
    } want[] = {{0, false, false}, {0, true, false}, {0.25, true, false}, {1, true, false}, {1, false, true}, {1, false, false}};
    for (int i = 0; i < 6; ++i) {
        const QVariantMap& u = sink.updates[i];
        EXPECT_DOUBLE_EQ(u.value(QStringLiteral("progress")).toDouble(), want[i].progress) << i;
        EXPECT_EQ(u.value(QStringLiteral("progress-visible")).toBool(), want[i].visible) << i;
        EXPECT_EQ(u.value(QStringLiteral("urgent")).toBool(), want[i].urgent) << i;
    }
}

// What a file manager hears over the bus.
class FileManagerSink : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QStringList calls;

public slots:
    void ShowItems(const QStringList& uris, const QString&) { calls << QStringLiteral("items ") + uris.join(' '); }
    void ShowFolders(const QStringList& uris, const QString&) { calls << QStringLiteral("folders ") + uris.join(' '); }
};

// A desktop opener (xdg-open) of the test's own, first on PATH: it writes
// what it was asked to open, one a line, and ends with `code`, as xdg-open
// ends with 3 or 4 when nothing on the desktop handles the file.
class FakeOpener {
public:
    explicit FakeOpener(int code) : saved_(qgetenv("PATH")) {
        test::write_file(dir_ / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>'" +
                                                        (dir_ / "asked").string() + "'\nexit " +
                                                        std::to_string(code) + "\n");
        fs::permissions(dir_ / "bin" / "xdg-open", fs::perms::owner_all);
        qputenv("PATH", QByteArray::fromStdString((dir_ / "bin").string()) + ":" + saved_);
    }
    ~FakeOpener() { qputenv("PATH", saved_); }
    std::string asked() const {
        std::error_code ec;
        return fs::exists(dir_ / "asked", ec) ? test::read_file(dir_ / "asked") : std::string();
    }

private:
    test::TempDir dir_;
    QByteArray saved_;
};

TEST_F(PrivateBus, ShowInFolderThroughTheFileManagerElseTheFolderOpens) {
    qt::QtDialogs dialogs(nullptr);
    int unhandled = 0;
    const auto count = [&] { ++unhandled; };
    {
        // No file manager on the bus: the desktop opens the folder, the
        // item's own or its parent, with its bytes as they are.
        FakeOpener opener(0);
        dialogs.show_in_file_manager("/tmp/a b/\xFF.zip", true, count);
        ASSERT_TRUE(wait_for([&] { return opener.asked() == "/tmp/a b\n"; })) << opener.asked();
        dialogs.open_with_default("/tmp/a b/\xFF.zip", count);
        ASSERT_TRUE(wait_for([&] { return opener.asked() == "/tmp/a b\n/tmp/a b/\xFF.zip\n"; }))
            << opener.asked();
    }

    FileManagerSink sink;
    QDBusConnection manager = desktop(QStringLiteral("manager"));
    ASSERT_TRUE(manager.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &sink,
                                       QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(manager.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    dialogs.show_in_file_manager("/tmp/a b/\xFF.zip", true, count);
    ASSERT_TRUE(wait_for([&] { return sink.calls.size() == 1; }));
    dialogs.show_in_file_manager("/tmp/a b", false, count);
    ASSERT_TRUE(wait_for([&] { return sink.calls.size() == 2; }));
    // The name's bytes travel percent-encoded, whatever their encoding.
    EXPECT_EQ(sink.calls, (QStringList{QStringLiteral("items file:///tmp/a%20b/%FF.zip"),
                                       QStringLiteral("folders file:///tmp/a%20b")}));
    EXPECT_EQ(unhandled, 0);
}

// Nothing on the desktop handles the file (the opener says so, or there is
// no opener at all): the window thread hears it, once per request.
TEST(DesktopOpenerTest, NoHandlerIsReported) {
    qt::QtDialogs dialogs(nullptr);
    int unhandled = 0;
    {
        FakeOpener opener(3);
        dialogs.open_with_default("/tmp/x.bin", [&] { ++unhandled; });
        ASSERT_TRUE(wait_for([&] { return unhandled == 1; }));
        EXPECT_EQ(opener.asked(), "/tmp/x.bin\n");
    }
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", "/nonexistent");
    const auto restore = qScopeGuard([&] { qputenv("PATH", path); });
    // Without a bus the folder goes to the opener, and there is none.
    const QByteArray bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    const auto restore_bus = qScopeGuard([&] { qputenv("DBUS_SESSION_BUS_ADDRESS", bus); });
    dialogs.open_with_default("/tmp/x.bin", [&] { ++unhandled; });
    EXPECT_EQ(unhandled, 2);
    dialogs.show_in_file_manager("/tmp/x.bin", true, [&] { ++unhandled; });
    ASSERT_TRUE(wait_for([&] { return unhandled == 3; }));
}

}  // namespace
}  // namespace varlo::gui

#include "program_test.moc"

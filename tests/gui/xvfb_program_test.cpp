// On a real X server: a shown password never reaches the primary selection,
// the program itself starts with the theme of its settings, and a shipment
// prepared with the keyboard hands its passphrase over the clipboard.
#include <map>

#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QProcess>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include "core/i18n.h"
#include "gui/ui.h"
#include "tests/gui/support/qt_window.h"
#include "tests/support/peer_tool.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::QtWindow;

// Processes events until the condition holds or `ms` have passed.
template <class F>
bool wait_for(F condition, int ms = 10000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms) return false;
        QTest::qWait(20);
    }
    return true;
}

QString primary() { return QGuiApplication::clipboard()->text(QClipboard::Selection); }

TEST(PrimarySelectionTest, AShownPasswordIsNeverExported) {
    QtWindow w;
    w.window.show();
    // No window manager runs here: the window takes the focus itself once mapped.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    w.window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w.window));
    w.app.encrypt = true;
    show_page(w.app, Page::pack);
    set_password_visible(w.app, true);
    set_text(w.app, 211, "tajne-haslo");
    set_text(w.app, 203, "/tmp/archiwum.varlo");
    auto* password = static_cast<QLineEdit*>(w.widget(211));
    auto* output = static_cast<QLineEdit*>(w.widget(203));
    ASSERT_EQ(password->echoMode(), QLineEdit::Normal);

    // An ordinary field exports its selection: the test sees the selection.
    output->setFocus();
    QTest::keyClick(output, Qt::Key_A, Qt::ControlModifier);
    ASSERT_TRUE(wait_for([] { return primary() == QStringLiteral("/tmp/archiwum.varlo"); }));

    // Ctrl+A in the shown password.
    password->setFocus();
    QTest::keyClick(password, Qt::Key_A, Qt::ControlModifier);
    ASSERT_TRUE(password->hasSelectedText());
    QTest::qWait(50);
    EXPECT_TRUE(primary().isEmpty()) << primary().toStdString();
    EXPECT_FALSE(QGuiApplication::clipboard()->ownsSelection());

    // A mouse drag across it.
    password->deselect();
    output->setFocus();
    QTest::keyClick(output, Qt::Key_A, Qt::ControlModifier);
    ASSERT_TRUE(wait_for([] { return !primary().isEmpty(); }));
    const QPoint from(2, password->height() / 2);
    const QPoint to(password->width() - 2, password->height() / 2);
    QTest::mousePress(password, Qt::LeftButton, Qt::NoModifier, from);
    QTest::mouseMove(password, to);
    QTest::mouseRelease(password, Qt::LeftButton, Qt::NoModifier, to);
    ASSERT_TRUE(password->hasSelectedText());
    QTest::qWait(50);
    EXPECT_TRUE(primary().isEmpty()) << primary().toStdString();
}

TEST(ProgramOnXTest, DarkSettingsOpenADarkHomePage) {
    test::TempDir data;
    test::write_file(data / "Varlo" / "ustawienia.json", R"({"theme": "dark"})");
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), QString::fromStdString(data.path().string()));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VARLO_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted());

    const Rgb dark_bg = dark_palette().background;
    const Rgb light_bg = light_palette().background;
    const auto count = [](const QImage& image, Rgb colour) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if ((image.pixel(x, y) & 0xFFFFFF) == colour.value) ++n;
        return n;
    };
    QImage shot;
    // Of an 800 × 790 window (larger at a higher DPI), the part around the card
    // is page background.
    const bool dark = wait_for(
        [&] {
            shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            return count(shot, dark_bg) > 150000;
        },
        20000);
    program.kill();
    program.waitForFinished();
    const std::string dir = VARLO_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    shot.save(QString::fromStdString(dir + "/program-dark-home.png"));
    EXPECT_TRUE(dark) << "dark background pixels: " << count(shot, dark_bg);
    EXPECT_EQ(count(shot, light_bg), 0);
    // The card of the home page, in the dark card colour.
    EXPECT_GT(count(shot, dark_palette().card), 20000);
}

// Every entry below `root`: its relative path, and its content ("/" for a folder).
std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        out[std::filesystem::relative(it->path(), root).string()] =
            it->is_directory() ? "/" : test::read_file(it->path());
    return out;
}

int xdotool(const std::string& args) { return test::run_tool("xdotool " + args).first; }

// The real program on a real X server, driven by key presses as a user
// would: `varlo ARCHIVE`, a password typed where one is asked, Enter on the
// contents page, and the extracted tree compared with 7zz's.
TEST(ProgramOnXTest, OpeningAndExtractingByKeyboard) {
    test::TempDir tmp;
    const std::filesystem::path src = tmp / "src";
    test::write_file(src / "a.txt", "pierwszy");
    test::write_file(src / "zażółć" / "głęboko" / "plik ąę.txt", "treść pliku");
    std::filesystem::create_directories(src / "pusty");
    const std::string in_src = "cd '" + src.string() + "' && ";
    ASSERT_EQ(test::run_tool(in_src + "7zz a -tzip -bd ../tree.zip .").first, 0);
    ASSERT_EQ(test::run_tool(in_src + "7zz a -tzip -bd -mem=AES256 -ptajne ../aes.zip .").first, 0);
    ASSERT_EQ(test::run_tool("7zz x -bd -o'" + (tmp / "peer").string() + "' '" + (tmp / "tree.zip").string() + "'").first, 0);
    const auto peer = tree_of(tmp / "peer");
    ASSERT_EQ(peer.size(), 5u);

    struct Case {
        std::string archive;
        std::string password;
        std::string folder;
    };
    const Case cases[] = {{"tree.zip", "", "tree"}, {"aes.zip", "tajne", "aes"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("APPDATA"), QString::fromStdString((tmp / "data").string()));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(VARLO_PROGRAM), {QString::fromStdString((tmp / c.archive).string())});
        ASSERT_TRUE(program.waitForStarted());
        // The window, mapped, with the keyboard focus.
        std::string id;
        ASSERT_TRUE(wait_for([&] {
            auto [status, out] = test::run_tool("xdotool search --onlyvisible --name '^Varlo$'");
            id = out.substr(0, out.find('\n'));
            return status == 0 && !id.empty();
        }, 20000));
        ASSERT_TRUE(wait_for([&] { return xdotool("windowfocus --sync " + id) == 0; }));
        if (!c.password.empty()) {
            QTest::qWait(500);
            EXPECT_EQ(xdotool("type --delay 20 '" + c.password + "'"), 0);
            EXPECT_EQ(xdotool("key Return"), 0);
        }
        // Enter on the contents page extracts; on the other pages it does
        // nothing harmful (the progress page ignores it, the result page
        // goes home).
        const bool extracted = wait_for([&] {
            if (tree_of(tmp / c.folder) == peer) return true;
            xdotool("key Return");
            return false;
        }, 30000);
        program.kill();
        program.waitForFinished();
        EXPECT_TRUE(extracted);
        EXPECT_EQ(tree_of(tmp / c.folder), peer);
    }
}

// Runs a tool to its end; its standard output, or none when it failed.
std::optional<std::string> run_tool(const QString& program, const QStringList& args,
                                    const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
    return p.readAllStandardOutput().toStdString();
}

std::optional<fs::path> find_file(const fs::path& root, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == name) return it->path();
    return std::nullopt;
}

TEST(ProgramOnXTest, ShipmentByKeyboardHandsThePassphraseOver) {
    test::TempDir t;
    test::write_file(t / "tree" / "a.txt", "pierwszy plik\n");
    test::write_file(t / "tree" / "sub" / "b.txt", std::string(100000, 'b'));
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("APPDATA"), QString::fromStdString((t / "appdata").string()));
    // A collector of its own: a run at another DPI at the same time must not
    // take this path into its window.
    fs::create_directories(t / "run");
    fs::permissions(t / "run", fs::perms::owner_all);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString((t / "run").string()));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VARLO_PROGRAM),
                  {QStringLiteral("--ctx"), QStringLiteral("send"), QString::fromStdString((t / "tree").string())});
    ASSERT_TRUE(program.waitForStarted());
    const QString pid = QString::number(program.processId());
    // The window of that process, given the keyboard focus (no window manager runs here).
    std::optional<std::string> found;
    ASSERT_TRUE(wait_for([&] {
        found = run_tool(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                     QStringLiteral("--pid"), pid});
        return found && !found->empty();
    }, 30000));
    const QString window = QString::fromStdString(found->substr(0, found->find('\n')));
    ASSERT_TRUE(run_tool(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), window}));
    QTest::qWait(500);
    // Space on "Generuj hasło" (focused when the page opens with paths),
    // Enter reviews, Enter starts.
    for (const char* key : {"space", "Return", "Return"}) {
        ASSERT_TRUE(run_tool(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(key)}));
        QTest::qWait(500);
    }
    std::optional<fs::path> report;
    ASSERT_TRUE(wait_for([&] { return (report = find_file(t.path(), "RAPORT_PRZESYLKI.pdf")).has_value(); }, 120000));
    std::optional<fs::path> package;
    ASSERT_TRUE(wait_for([&] {
        const fs::path to_send = report->parent_path().parent_path() / "do_wyslania";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(to_send, ec))
            if (e.path().extension() == ".varlo") package = e.path();
        return package.has_value();
    }));
    QTest::qWait(2000);  // the result page follows the task's report

    // Where the window puts 607: its rows are placed from the page's bottom,
    // so the window's own height stands for the surface's.
    std::optional<std::string> geometry =
        run_tool(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window});
    ASSERT_TRUE(geometry);
    const auto value = [&](const std::string& key) {
        const std::size_t at = geometry->find(key + "=");
        return at == std::string::npos ? 0 : std::stoi(geometry->substr(at + key.size() + 1));
    };
    LayoutInput in;
    in.page = Page::result;
    in.result_is_shipment = true;
    in.width = value("WIDTH");
    in.height = value("HEIGHT");
    in.dpi = static_cast<std::uint32_t>(std::max(96, std::atoi(qgetenv("VARLO_EXPECT_DPI").constData())));
    const PageLayout layout = compute_layout(in);
    const Placement* button = layout.find(607);
    ASSERT_NE(button, nullptr);
    const QString x = QString::number(button->x + button->width / 2);
    const QString y = QString::number(button->y + button->height / 2);
    ASSERT_TRUE(run_tool(QStringLiteral("xdotool"), {QStringLiteral("mousemove"), QStringLiteral("--window"), window,
                                                     x, y, QStringLiteral("click"), QStringLiteral("1")}));
    std::optional<std::string> phrase;
    ASSERT_TRUE(wait_for([&] {
        phrase = run_tool(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                                    QStringLiteral("clipboard")});
        return phrase && std::count(phrase->begin(), phrase->end(), '-') == 5;
    }));
    const std::string shot_dir = VARLO_SCREENSHOT_DIR;
    std::filesystem::create_directories(shot_dir);
    QGuiApplication::primaryScreen()->grabWindow(0).toImage().save(
        QString::fromStdString(shot_dir + "/program-shipment-result.png"));
    program.kill();
    program.waitForFinished();

    QProcessEnvironment with_password = QProcessEnvironment::systemEnvironment();
    with_password.insert(QStringLiteral("VARLO_TEST_PHRASE"), QString::fromStdString(*phrase));
    EXPECT_TRUE(run_tool(QStringLiteral(VARLO_CLI),
                         {QStringLiteral("verify"), QString::fromStdString(package->string()),
                          QStringLiteral("--password-env"), QStringLiteral("VARLO_TEST_PHRASE")},
                         with_password));
    EXPECT_TRUE(run_tool(QStringLiteral("qpdf"), {QStringLiteral("--check"), QString::fromStdString(report->string())}));
}

}  // namespace
}  // namespace varlo::gui

// On a real X server: a shown password never reaches the primary selection,
// the program itself starts with the theme of its settings, and the real
// program driven by keys and the pointer as a person drives it: opening and
// extracting, a shipment handing its passphrase over the clipboard, sums
// copied from the result page, a long task asked to stop, a pack through
// mouse randomness, and a self-extracting program made on the options page
// and started by its recipient.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include <QClipboard>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/services/i18n.h"
#include "core/services/vault.h"
#include "gui/qt/canvas.h"
#include "gui/qt/frame_hint.h"
#include "gui/ui.h"
#include "tests/gui/support/qt_window.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/peer_tool.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::QtWindow;

// Processes events until the condition holds or `ms` have passed. The
// bounds lie far above what the programs need on a busy machine: they only
// end a test that would otherwise wait for ever.
template <class F>
bool wait_for(F condition, int ms = 120000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms) return false;
        QTest::qWait(20);
    }
    return true;
}

QString primary() { return QGuiApplication::clipboard()->text(QClipboard::Selection); }

// The DPI the CTest entry gave this X server.
std::uint32_t screen_dpi() {
    const char* v = std::getenv("VARLO_EXPECT_DPI");
    return static_cast<std::uint32_t>(std::max(96, v ? std::atoi(v) : 96));
}

// Kept in the build folder for a look, one picture per DPI.
void save_shot(const QImage& image, const std::string& name) {
    const fs::path dir = VARLO_SCREENSHOT_DIR;
    fs::create_directories(dir);
    image.save(QString::fromStdString((dir / (name + "-" + std::to_string(screen_dpi()) + ".png")).string()));
}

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
    set_text(w.app, ctl::pack_password, "tajne-haslo");
    set_text(w.app, ctl::pack_save_as, "/tmp/archiwum.varlo");
    auto* password = static_cast<QLineEdit*>(w.widget(ctl::pack_password));
    auto* output = static_cast<QLineEdit*>(w.widget(ctl::pack_save_as));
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

// The frame's two hints as xprop reads them off the window.
std::string frame_hints(const std::string& window_id) {
    return test::run_tool("xprop -id " + window_id + " _GTK_THEME_VARIANT _KDE_NET_WM_COLOR_SCHEME").second;
}

std::string frame_hints(const QWidget& window) { return frame_hints(std::to_string(window.internalWinId())); }

std::string dark_hints() {
    return "_GTK_THEME_VARIANT(UTF8_STRING) = \"dark\"\n_KDE_NET_WM_COLOR_SCHEME(STRING) = \"" +
           qt::dark_colour_scheme_file().toStdString() + "\"\n";
}
const std::string NO_HINTS =
    "_GTK_THEME_VARIANT:  not found.\n_KDE_NET_WM_COLOR_SCHEME:  not found.\n";

// xprop reads over a connection of its own: it sees the window's hints as
// `want` once the server has taken the window's requests.
::testing::AssertionResult hints_become(const QWidget& window, const std::string& want) {
    std::string seen;
    if (wait_for([&] { return (seen = frame_hints(window)) == want; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "xprop says:\n" << seen << "wanted:\n" << want;
}

// The window manager draws the title bar dark only when the window asks for
// it: the hints follow the theme from the window's first showing on, through
// every change of the choice and of the desktop's preference.
TEST(FrameHintTest, TheHintsFollowTheTheme) {
    const std::string dark = dark_hints();
    EXPECT_NE(dark.find("BreezeDark.colors"), std::string::npos);
    // Dark from the start: the hints are on the window as it is made.
    QtWindow w(ThemeChoice::dark);
    EXPECT_EQ(w.window.internalWinId(), WId{0});
    w.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w.window));
    EXPECT_TRUE(hints_become(w.window, dark));
    start_theme_choice(w.app, ThemeChoice::light);
    EXPECT_TRUE(hints_become(w.window, NO_HINTS));
    start_theme_choice(w.app, ThemeChoice::dark);
    EXPECT_TRUE(hints_become(w.window, dark));
    // The desktop's preference, changed while the window runs.
    start_theme_choice(w.app, ThemeChoice::system);
    EXPECT_TRUE(hints_become(w.window, NO_HINTS));
    w.scheme.dark = true;
    on_colour_scheme_changed(w.app);
    EXPECT_TRUE(hints_become(w.window, dark));
    w.scheme.dark = false;
    on_colour_scheme_changed(w.app);
    EXPECT_TRUE(hints_become(w.window, NO_HINTS));

    // Light from the start: nothing is ever set (a light window mapped with
    // the hints would show a dark frame however briefly).
    QtWindow light(ThemeChoice::light);
    light.window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&light.window));
    EXPECT_EQ(frame_hints(light.window), NO_HINTS);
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
        120000);
    // The program's own window carries the dark hints.
    std::string hints;
    const bool hinted = wait_for([&] {
        const auto [status, out] = test::run_tool("xdotool search --onlyvisible --name '^Varlo$'");
        hints = status == 0 && !out.empty() ? frame_hints(out.substr(0, out.find('\n'))) : std::string();
        return hints == dark_hints();
    });
    program.kill();
    program.waitForFinished();
    EXPECT_TRUE(hinted) << hints;
    save_shot(shot, "program-dark-home");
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

std::optional<fs::path> find_file(const fs::path& root, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->path().filename() == name) return it->path();
    return std::nullopt;
}

std::string quoted(const fs::path& p) { return test::shell_quote(p.string()); }

// The lines of a text, without their carriage returns.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(std::move(line));
        at = end + 1;
    }
    return out;
}

// A file's SHA-256 as a peer tool gives it: `tool` prints the digest first.
std::string peer_sha256(const std::string& tool, const fs::path& file) {
    const auto [status, out] = test::run_tool(tool + " " + quoted(file));
    return status == 0 ? out.substr(0, 64) : std::string();
}

// One of our programs started as a person starts it, with its data and
// settings in `home` (the light theme, which the twin below draws) and a
// collector of its own (a run at another DPI at the same time must not take
// its paths into this window).
class OnX {
public:
    OnX(const fs::path& home, const QString& program, const QStringList& args,
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) {
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        if (!fs::exists(home / "appdata" / "Varlo" / "ustawienia.json"))
            test::write_file(home / "appdata" / "Varlo" / "ustawienia.json", R"({"theme": "light"})");
        env.insert(QStringLiteral("APPDATA"), QString::fromStdString((home / "appdata").string()));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString((home / "run").string()));
        // The vault's key file lies here, never in the user's own folder.
        env.insert(QStringLiteral("XDG_CONFIG_HOME"),
                   QString::fromStdString((home / "config").string()));
        process_.setProcessEnvironment(env);
        process_.start(program, args);
    }
    ~OnX() { stop(); }

    bool started() { return process_.waitForStarted(); }
    QProcess& process() { return process_; }

    // The first visible window whose title matches `title`, given the
    // keyboard focus (no window manager runs here).
    // Only a window of this program's own processes counts: one a program of
    // an earlier test left behind must never take this test's keys.
    bool find_window(const std::string& title = "^Varlo$") {
        std::string seen;
        const bool found = wait_for(
            [&] {
                window_.clear();
                auto [status, out] = test::run_tool("xdotool search --onlyvisible --name " + test::shell_quote(title));
                if (status != 0) return false;
                const std::set<std::string> ours = own_pids();
                seen.clear();
                for (const std::string& w : lines_of(out)) {
                    if (w.empty()) continue;
                    const std::string owner = window_pid(w);
                    seen += " " + w + "(pid " + owner + ")";
                    if (ours.count(owner)) {
                        window_ = w;
                        return true;
                    }
                }
                return false;
            },
            120000);
        if (!found) {
            ADD_FAILURE() << "no window " << title << " of the program (pid " << process_.processId()
                          << ", state " << process_.state() << "); windows of that name:" << seen;
            return false;
        }
        if (!focus()) {
            ADD_FAILURE() << "window " << window_ << " never took the keyboard focus";
            return false;
        }
        return true;
    }
    bool focus() {
        return wait_for([&] { return xdotool("windowfocus --sync " + window_) == 0; });
    }
    const std::string& window() const { return window_; }
    // The program's process (under a tracer too), as its window names it.
    std::string pid() const { return window_pid(window_); }
    // The process that owns window `w`, as the window names it.
    static std::string window_pid(const std::string& w) {
        auto [status, out] = test::run_tool("xdotool getwindowpid " + w);
        return status == 0 ? out.substr(0, out.find('\n')) : std::string();
    }
    // The started process and every process below it (a tracer's program).
    std::set<std::string> own_pids() const {
        std::set<std::string> out;
        if (process_.processId() <= 0) return out;
        std::vector<std::string> todo{std::to_string(process_.processId())};
        while (!todo.empty()) {
            const std::string next = todo.back();
            todo.pop_back();
            if (!out.insert(next).second) continue;
            for (const std::string& child : lines_of(test::run_tool("pgrep -P " + next).second))
                if (!child.empty()) todo.push_back(child);
        }
        return out;
    }
    // The program's visible windows: the main window, boxes, dialogs, menus.
    std::set<std::string> windows() const {
        std::set<std::string> out;
        const std::string id = pid();
        if (id.empty()) return out;
        const std::string listed =
            test::run_tool("xdotool search --onlyvisible --pid " + id).second;
        std::size_t at = 0;
        while (at < listed.size()) {
            const std::size_t end = std::min(listed.find('\n', at), listed.size());
            if (end > at) out.insert(listed.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }
    // Does `act` and waits until a window of the program that was not shown
    // before is (a menu, a box, a dialog); gives its id.
    template <class F>
    std::optional<std::string> new_window_after(F act) {
        const std::set<std::string> before = windows();
        act();
        std::string found;
        const bool shown = wait_for(
            [&] {
                for (const std::string& w : windows())
                    if (!before.count(w)) found = w;
                return !found.empty();
            },
            60000);
        if (!shown) return std::nullopt;
        return found;
    }
    // Opens a menu with its key (the menu is up before anything else is
    // pressed), then presses `then` in it.
    bool menu(const std::string& key, const std::string& then) {
        if (!new_window_after([&] { keys(key); })) return false;
        return keys(then) == 0;
    }
    // A box or dialog of the program: shown, with the keyboard focus.
    std::optional<std::string> box_after(const std::function<void()>& act) {
        std::optional<std::string> box = new_window_after(act);
        if (box && !wait_for([&] { return xdotool("windowfocus --sync " + *box) == 0; }))
            return std::nullopt;
        return box;
    }
    // Waits until a popup of the program (a menu) is shown, or is gone
    // again: keys meant for it are pressed only then.
    bool wait_popup(bool shown) {
        return wait_for([&] {
            if (pid().empty()) return false;
            const std::size_t n = windows().size();
            return shown ? n > 1 : n <= 1;
        });
    }
    int keys(const std::string& keys) { return xdotool("key --delay 60 " + keys); }
    int type(const std::string& text) { return xdotool("type --delay 20 " + test::shell_quote(text)); }
    int click(QPoint at) {
        return xdotool("mousemove --window " + window_ + " " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
                       " click 1");
    }
    // What the window shows now.
    QImage grab() const {
        return QGuiApplication::primaryScreen()->grabWindow(static_cast<WId>(std::stoull(window_))).toImage();
    }

    // Ends the program (and, for a program started under a tracer, the
    // traced program first: the tracer would leave it running).
    void stop() {
        if (process_.state() == QProcess::NotRunning) return;
        // Its whole tree, found before any of it ends: a tracee whose window
        // was never found must not outlive its test either.
        const std::set<std::string> ours = own_pids();
        for (const std::string& pid : ours)
            if (pid != std::to_string(process_.processId())) test::run_tool("kill -9 " + pid);
        process_.kill();
        process_.waitForFinished();
    }

private:
    QProcess process_;
    std::string window_;
};

// Whether `shot` holds `look` with its top left at `at`: every pixel but one
// in a hundred within a small distance (the edges of anti-aliased text may
// round apart between two drawings).
bool holds(const QImage& shot, const QImage& look, QPoint at) {
    if (!QRect(QPoint(0, 0), shot.size()).contains(QRect(at, look.size()))) return false;
    const int allowed = look.width() * look.height() / 100;
    int off = 0;
    for (int y = 0; y < look.height(); ++y)
        for (int x = 0; x < look.width(); ++x) {
            const QRgb a = shot.pixel(at.x() + x, at.y() + y);
            const QRgb b = look.pixel(x, y);
            const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                    std::abs(qBlue(a) - qBlue(b))});
            if (d > 40 && ++off > allowed) return false;
        }
    return true;
}

// Whether one of `looks` is at `place`, give or take a few rows (the menu
// bar above the page is the only thing the twin may size differently).
bool shows(const QImage& shot, const std::vector<QImage>& looks, const QRect& place) {
    for (int dy = -6; dy <= 6; ++dy)
        for (const QImage& look : looks)
            if (holds(shot, look, place.topLeft() + QPoint(0, dy))) return true;
    return false;
}

// The program's window as this process lays it out and draws it: the same
// host, controls, menu and theme at the screen's DPI, at the program's
// window size, never shown on the screen. Where a control sits and how an
// owner-drawn button looks come from here, so the program's screen can be
// read without any reading aid inside the program.
class Twin {
public:
    explicit Twin(QSize size) : w_(ThemeChoice::light, size.width(), size.height()) {
        set_menu_bar(w_.app, build_menu());
        w_.window.setAttribute(Qt::WA_DontShowOnScreen);
        w_.window.show();
        QApplication::processEvents();
    }
    AppState& app() { return w_.app; }
    void show(Page page) {
        show_page(w_.app, page);
        QApplication::processEvents();
    }
    // Where a control of the page shown sits in the window.
    QRect place(ControlId id) {
        QWidget* c = w_.widget(id);
        return QRect(c->mapTo(&w_.window, QPoint(0, 0)), c->size());
    }
    // An owner-drawn button there as the program draws it, with and
    // without the keyboard focus.
    std::vector<QImage> looks(ControlId id, std::string_view caption, bool disabled = false) {
        std::vector<QImage> out;
        const QRect r = place(id);
        for (bool focused : {false, true}) {
            QImage image(r.size(), QImage::Format_RGB32);
            QPainter painter(&image);
            qt::QtCanvas canvas(painter, w_.host.fonts(), &w_.host.icon());
            w_.events.draw_item(id, canvas, DrawItem{{0, 0, r.width(), r.height()}, false, disabled, focused},
                                caption);
            out.push_back(std::move(image));
        }
        return out;
    }
    // A label, field or text box of the page shown, as the program draws it
    // once `prepare` has set it up here.
    QImage look_of(ControlId id, const std::function<void(AppState&)>& prepare) {
        prepare(w_.app);
        QApplication::processEvents();
        return w_.widget(id)->grab().toImage();
    }
    QWidget* widget(ControlId id) { return w_.widget(id); }
    // The progress page's bar, in window coordinates.
    QRect progress_bar() {
        return surface_rect(Page::progress, [](const PageLayout& l) { return l.progress; });
    }
    // The entropy page's sampling field, in window coordinates: the layout
    // gives it on the page surface.
    QRect sampling_field() {
        return surface_rect(Page::entropy, [](const PageLayout& l) { return l.sampling_field; });
    }
    // A rectangle the layout of `page` gives on the page surface, in window coordinates.
    QRect surface_rect(Page page,
                       const std::function<std::optional<Rect>(const PageLayout&)>& which) {
        LayoutInput in;
        in.page = page;
        in.width = w_.host.surface().width();
        in.height = w_.host.surface().height();
        in.dpi = w_.app.theme.read()->dpi;
        const std::optional<Rect> f = which(compute_layout(in));
        if (!f) return {};
        const QPoint origin = w_.host.surface().mapTo(&w_.window, QPoint(0, 0));
        return QRect(origin + QPoint(f->left, f->top), QSize(f->width(), f->height()));
    }

private:
    QtWindow w_;
};

// Polls the program's window until it shows one of `looks` at `place`;
// the last picture is saved under `name` either way.
bool wait_shown(OnX& program, const std::vector<QImage>& looks, const QRect& place, const std::string& name,
                int ms = 180000) {
    QImage shot;
    const bool seen = wait_for(
        [&] {
            shot = program.grab();
            return shows(shot, looks, place);
        },
        ms);
    save_shot(shot, name);
    return seen;
}

// Tab (or Shift+Tab) until the button shows the keyboard focus, as a person
// moves to it; false when it never does. A key is pressed only once the last
// one has shown (the window's picture changed), so a slow repaint never
// makes the walk pass the button.
bool tab_to(OnX& program, const QImage& focused, const QRect& place, const std::string& key) {
    QImage now = program.grab();
    for (int i = 0; i < 12; ++i) {
        if (shows(now, {focused}, place)) return true;
        const QImage before = now;
        program.keys(key);
        // A control without a focus mark leaves the picture as it was: the
        // walk goes on after a while.
        wait_for([&] { return (now = program.grab()) != before; }, 5000);
        // Both controls repaint in one pass; a second look takes the whole pass.
        QTest::qWait(50);
        now = program.grab();
    }
    return shows(now, {focused}, place);
}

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
    // The own format as the command line packs it, the password on its input.
    ASSERT_EQ(test::run_tool(in_src + "printf tajne | '" VARLO_CLI "' pack a.txt zażółć pusty --password-stdin -o ../own.varlo")
                  .first,
              0);

    struct Case {
        std::string archive;
        std::string password;
        std::string folder;
    };
    const Case cases[] = {{"tree.zip", "", "tree"}, {"aes.zip", "tajne", "aes"}, {"own.varlo", "tajne", "own"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        OnX program(tmp.path(), QStringLiteral(VARLO_PROGRAM), {QString::fromStdString((tmp / c.archive).string())});
        ASSERT_TRUE(program.started());
        // The window, mapped, with the keyboard focus.
        ASSERT_TRUE(program.find_window());
        if (!c.password.empty()) {
            // Typed once the password page is up, as a person waits for it.
            Twin twin(program.grab().size());
            twin.show(Page::password);
            ASSERT_TRUE(wait_shown(program, twin.looks(ctl::password_open, "Otwórz"),
                                   twin.place(ctl::password_open), "program-open-password"));
            EXPECT_EQ(program.type(c.password), 0);
            EXPECT_EQ(program.keys("Return"), 0);
        }
        // Enter on the contents page extracts; on the other pages it does
        // nothing harmful (the progress page ignores it, the result page
        // goes home).
        const bool extracted = wait_for([&] {
            if (tree_of(tmp / c.folder) == peer) return true;
            program.keys("Return");
            QTest::qWait(200);
            return false;
        });
        program.stop();
        EXPECT_TRUE(extracted);
        EXPECT_EQ(tree_of(tmp / c.folder), peer);
    }
}

TEST(ProgramOnXTest, ShipmentByKeyboardHandsThePassphraseOver) {
    test::TempDir t;
    test::write_file(t / "tree" / "a.txt", "pierwszy plik\n");
    test::write_file(t / "tree" / "sub" / "b.txt", std::string(100000, 'b'));
    OnX program(t.path(), QStringLiteral(VARLO_PROGRAM),
                {QStringLiteral("--ctx"), QStringLiteral("send"), QString::fromStdString((t / "tree").string())});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.find_window());
    // Each key once the page it is meant for shows: space on "Generuj hasło"
    // (focused when the page opens with paths), Enter reviews, Enter starts.
    Twin twin(program.grab().size());
    twin.show(Page::send);
    ASSERT_TRUE(wait_shown(program, twin.looks(ctl::send_next, "Dalej →"),
                           twin.place(ctl::send_next), "program-send"));
    ASSERT_EQ(program.keys("space"), 0);
    ASSERT_EQ(program.keys("Return"), 0);
    twin.show(Page::send_summary);
    ASSERT_TRUE(wait_shown(program, twin.looks(ctl::summary_prepare, "Przygotuj"),
                           twin.place(ctl::summary_prepare), "program-send-summary"));
    ASSERT_EQ(program.keys("Return"), 0);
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
    twin.app().result_is_shipment = true;
    twin.show(Page::result);
    ASSERT_TRUE(wait_shown(program, twin.looks(ctl::result_done, "Gotowe"),
                           twin.place(ctl::result_done), "program-shipment-done"));

    // Where the window puts 607: its rows are placed from the page's bottom,
    // so the window's own height stands for the surface's.
    const QImage window = program.grab();
    LayoutInput in;
    in.page = Page::result;
    in.result_is_shipment = true;
    in.width = window.width();
    in.height = window.height();
    in.dpi = screen_dpi();
    const PageLayout layout = compute_layout(in);
    const Placement* button = layout.find(ctl::result_copy_password);
    ASSERT_NE(button, nullptr);
    ASSERT_EQ(program.click(QPoint(button->x + button->width / 2, button->y + button->height / 2)), 0);
    std::string phrase;
    ASSERT_TRUE(wait_for([&] {
        phrase = test::run_tool("xclip -o -selection clipboard").second;
        return std::count(phrase.begin(), phrase.end(), '-') == 5;
    }));
    save_shot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), "program-shipment-result");
    program.stop();

    EXPECT_EQ(test::run_tool("VARLO_TEST_PHRASE=" + test::shell_quote(phrase) + " " + quoted(VARLO_CLI) +
                             " verify " + quoted(*package) + " --password-env VARLO_TEST_PHRASE")
                  .first,
              0);
    EXPECT_EQ(test::run_tool("qpdf --check " + quoted(*report)).first, 0);
}

// The result page of a hash run: "Kopiuj", reached with the keyboard, puts
// the page's lines on the clipboard; each file's line is followed by the
// digest a peer tool gives.
// "Kopiuj" of the result page reached with Shift+Tab and pressed with Space;
// the clipboard's text once it holds `marker`.
std::string copy_result_lines(OnX& program, Twin& twin, const std::string& marker) {
    twin.show(Page::result);
    const QRect copy = twin.place(ctl::result_copy);
    EXPECT_TRUE(tab_to(program, twin.looks(ctl::result_copy, "Kopiuj")[1], copy, "shift+Tab"));
    EXPECT_EQ(program.keys("space"), 0);
    std::string copied;
    EXPECT_TRUE(wait_for([&] {
        copied = test::run_tool("xclip -o -selection clipboard").second;
        return copied.find(marker) != std::string::npos;
    }));
    return copied;
}

void expect_copied_sums(OnX& program, Twin& twin, const std::vector<std::pair<fs::path, std::string>>& files) {
    const std::string copied = copy_result_lines(program, twin, "SHA-256");
    const std::vector<std::string> lines = lines_of(copied);
    for (const auto& [file, digest] : files) {
        SCOPED_TRACE(file.string());
        ASSERT_EQ(digest.size(), 64u);
        const auto row = std::find_if(lines.begin(), lines.end(),
                                      [&](const std::string& l) { return l.starts_with(file.string() + "  ("); });
        ASSERT_NE(row, lines.end()) << copied;
        ASSERT_NE(row + 1, lines.end());
        EXPECT_EQ(*(row + 1), "  SHA-256   " + digest);
    }
}

// The arguments of a context-menu run given every path after its verb.
QStringList context_run(const char* verb, const std::vector<fs::path>& paths) {
    QStringList args{QStringLiteral("--ctx"), QString::fromLatin1(verb)};
    for (const fs::path& p : paths) args << QString::fromStdString(p.string());
    return args;
}

TEST(ProgramOnXTest, HashOfThreeFilesCopiedByKeyboard) {
    test::TempDir t;
    const std::vector<fs::path> files = {t / "pliki" / "a.txt", t / "pliki" / "zażółć gęślą.bin",
                                         t / "pliki" / "pusty"};
    test::write_file(files[0], "pierwszy\n");
    std::string mixed(300000, '\0');
    for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<char>((i * 2654435761u) >> 13);
    test::write_file(files[1], mixed);
    test::write_file(files[2], "");
    // One copy given all three files after the verb: a busy machine cannot
    // split them into windows of their own, as it may copies started one a
    // file (those are the collector's tests).
    OnX program(t.path(), QStringLiteral(VARLO_PROGRAM), context_run("hash", files));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.find_window());
    Twin twin(program.grab().size());
    twin.show(Page::result);
    ASSERT_TRUE(wait_shown(program, twin.looks(ctl::result_done, "Gotowe"),
                           twin.place(ctl::result_done), "program-hash-result"));
    std::vector<std::pair<fs::path, std::string>> sums;
    for (const fs::path& f : files) sums.emplace_back(f, peer_sha256("sha256sum", f));
    expect_copied_sums(program, twin, sums);
}

// A PDF with a link, an HTML file and a PDF of 200,000 objects, given to
// "Sprawdź linki" together: one report page, its lines copied by keyboard,
// and no worker left behind the window.
TEST(ProgramOnXTest, LinkReportCopiedByKeyboard) {
    test::TempDir t;
    const fs::path pdf = t / "dokumenty" / "umowa.pdf";
    const fs::path html = t / "dokumenty" / "strona.html";
    const fs::path crowd = t / "dokumenty" / "tłum.pdf";
    test::write_file(pdf, test::make_pdf({
                              "<< /Type /Catalog /Pages 2 0 R >>",
                              "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Annots [<< /A << /S /URI /URI "
                              "(https://odwolanie.pl) >> >>] >>",
                          }));
    test::write_file(html, "<a href=\"https://a.pl/?x=1&amp;y=2\">");
    std::vector<std::string> objects(200000, "1");
    objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    objects[1] = "<< /Type /Pages /Kids [] /Count 0 >>";
    test::write_file(crowd, test::make_pdf(objects));
    // One copy with every path after the verb (see the hash of three files).
    OnX program(t.path(), QStringLiteral(VARLO_PROGRAM),
                context_run("inspect-links", {pdf, html, crowd}));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.find_window());
    Twin twin(program.grab().size());
    twin.show(Page::result);
    ASSERT_TRUE(wait_shown(program, twin.looks(ctl::result_done, "Gotowe"),
                           twin.place(ctl::result_done), "program-links-result"));
    const std::string copied = copy_result_lines(program, twin, "zbyt wiele");
    const std::vector<std::string> lines = lines_of(copied);
    const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("Analiza lokalna: żaden link nie został otwarty.")) << copied;
    for (const std::string expected : {"umowa.pdf", "https://odwolanie.pl", "strona.html", "https://a.pl/?x=1&y=2",
                                        "tłum.pdf"})
        EXPECT_TRUE(has(expected)) << expected << "\n" << copied;
    EXPECT_NE(copied.find("zbyt wiele obiektów"), std::string::npos) << copied;
    // Every document's worker has ended: the window has no child left.
    const auto [status, pid] = test::run_tool("xdotool getwindowpid " + program.window());
    ASSERT_EQ(status, 0);
    EXPECT_NE(test::run_tool("pgrep -P " + pid.substr(0, pid.find('\n'))).first, 0);
}

// A FIFO named like an archive: the window ends on the error page instead of
// waiting for a writer that never comes.
TEST(ProgramOnXTest, FifoNamedZipEndsOnTheErrorPage) {
    test::TempDir t;
    ASSERT_EQ(::mkfifo((t / "x.zip").c_str(), 0600), 0);
    OnX program(t.path(), QStringLiteral(VARLO_PROGRAM), {QString::fromStdString((t / "x.zip").string())});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.find_window());
    Twin twin(program.grab().size());
    twin.show(Page::result);
    EXPECT_TRUE(wait_shown(program, twin.looks(ctl::result_done, "Gotowe"),
                           twin.place(ctl::result_done), "program-fifo-error"));
}

// A GNU cpio of two files cut inside its second header, opened as
// `varlo FILE`: the file before the cut is not shown as the archive's
// contents; the window ends on the error page of a failed open.
TEST(ProgramOnXTest, AnArchiveCutShortEndsOnTheErrorPage) {
    test::TempDir t;
    test::write_file(t / "src" / "a.txt", std::string(3000, 'a'));
    test::write_file(t / "src" / "b.txt", std::string(3000, 'b'));
    ASSERT_EQ(test::run_tool("cd '" + (t / "src").string() +
                             "' && printf 'a.txt\\nb.txt\\n' | cpio -o -H newc > ../whole.cpio")
                  .first,
              0);
    const std::string whole = test::read_file(t / "whole.cpio");
    ASSERT_NE(whole.find("b.txt"), std::string::npos);
    test::write_file(t / "cut.cpio", whole.substr(0, whole.find("b.txt") - 40));
    OnX program(t.path(), QStringLiteral(VARLO_PROGRAM),
                {QString::fromStdString((t / "cut.cpio").string())});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.find_window());
    Twin twin(program.grab().size());
    twin.show(Page::result);
    const QImage title = twin.look_of(ctl::result_title, [](AppState& app) {
        app.result_ok = false;
        set_text(app, ctl::result_title, "Nie udało się otworzyć archiwum");
    });
    EXPECT_TRUE(wait_shown(program, {title}, twin.place(ctl::result_title), "program-cut-archive"));
}

// `varlo --ctx hash BIG` under strace: every read of the 2 GiB file (sparse)
// is held back 4 ms and written to `log`, so the progress page stays up long
// enough to be read however fast the machine is, and how far the hash got
// can be counted afterwards.
constexpr std::uint64_t BIG_HASH = std::uint64_t{2} << 30;

std::unique_ptr<OnX> traced_hash(const fs::path& home, const fs::path& big, const fs::path& log) {
    test::write_file(big, "");
    fs::resize_file(big, BIG_HASH);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The leak check at exit would need to trace the program itself.
    env.insert(QStringLiteral("ASAN_OPTIONS"), env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":detect_leaks=0"));
    return std::make_unique<OnX>(
        home, QStringLiteral("strace"),
        QStringList{QStringLiteral("-f"), QStringLiteral("--seccomp-bpf"), QStringLiteral("-qq"),
                    QStringLiteral("-o"), QString::fromStdString(log.string()),
                    QStringLiteral("-P"), QString::fromStdString(big.string()),
                    QStringLiteral("-e"), QStringLiteral("trace=read"), QStringLiteral("-e"),
                    QStringLiteral("inject=read:delay_enter=4000"), QStringLiteral(VARLO_PROGRAM),
                    QStringLiteral("--ctx"), QStringLiteral("hash"),
                    QString::fromStdString(big.string())},
        env);
}

// The traced hash's window, its twin on the progress page, and the log of
// its reads.
struct TracedHash {
    test::TempDir t;
    fs::path log = t / "odczyty.log";
    std::unique_ptr<OnX> program = traced_hash(t.path(), t / "duzy.bin", log);
    std::optional<Twin> twin;
    // Started, its window found, the twin on the progress page.
    bool start() {
        if (!program->started() || !program->find_window()) return false;
        twin.emplace(program->grab().size());
        twin->show(Page::progress);
        return true;
    }
};

// The reads of the big file strace saw: 2048 pieces of 1 MiB make the whole.
std::size_t reads_in(const fs::path& log) {
    const std::string text = test::read_file(log);
    std::size_t n = 0;
    for (std::size_t at = text.find("read("); at != std::string::npos;
         at = text.find("read(", at + 1))
        ++n;
    return n;
}

// The progress page's bar shows a fill: progress has come by bytes.
bool bar_filled(OnX& program, Twin& twin) {
    const QRect bar = twin.progress_bar();
    const QImage shot = program.grab();
    const Rgb accent = light_palette().accent;
    int filled = 0;
    for (int dy = -6; dy <= 6; ++dy)
        for (int x = bar.left(); x < bar.left() + bar.width() / 4; ++x) {
            const QPoint at(x, bar.center().y() + dy);
            if (shot.rect().contains(at) && (shot.pixel(at) & 0xFFFFFF) == accent.value) ++filled;
        }
    return filled > 0;
}

// One large file: the progress page shows its bytes, and Escape stops the
// hash at once (the page says it was stopped; far fewer than all pieces
// were read); Enter on that page goes home.
TEST(ProgramOnXTest, LongHashShowsItsBytesAndStopsWhenAsked) {
    TracedHash traced;
    ASSERT_TRUE(traced.start());
    OnX& program = *traced.program;
    Twin& twin = *traced.twin;
    ASSERT_TRUE(wait_shown(program, twin.looks(ctl::progress_cancel, "Anuluj"),
                           twin.place(ctl::progress_cancel), "program-hash-progress"));
    ASSERT_TRUE(wait_for([&] { return bar_filled(program, twin); }, 60000));
    save_shot(program.grab(), "program-hash-bytes");
    ASSERT_EQ(program.keys("Escape"), 0);

    twin.show(Page::result);
    ASSERT_TRUE(wait_shown(program, twin.looks(ctl::result_done, "Gotowe"),
                           twin.place(ctl::result_done), "program-hash-stopped", 180000));
    const std::string copied = copy_result_lines(program, twin, "przerwana");
    EXPECT_NE(copied.find("Operacja została przerwana na Twoje polecenie."), std::string::npos)
        << copied;
    EXPECT_LT(reads_in(traced.log), BIG_HASH >> 20);

    ASSERT_EQ(program.keys("Return"), 0);
    twin.show(Page::home);
    EXPECT_TRUE(wait_shown(program, twin.looks(ctl::home_pack, "Spakuj pliki"),
                           twin.place(ctl::home_pack), "program-hash-home"));
}

// Closing the window while one large file is hashed (Plik → Zakończ, Yes to
// stopping the task): the program ends without hashing the rest.
TEST(ProgramOnXTest, ClosingDuringALongHashDoesNotWaitForIt) {
    TracedHash traced;
    ASSERT_TRUE(traced.start());
    OnX& program = *traced.program;
    ASSERT_TRUE(wait_for([&] { return bar_filled(program, *traced.twin); }, 60000));
    // Plik: its fourth command, "Zakończ"; the question asks to stop the task.
    ASSERT_TRUE(program.box_after([&] { program.menu("alt+p", "Down Down Down Return"); }));
    ASSERT_EQ(program.keys("Return"), 0);
    ASSERT_TRUE(program.process().waitForFinished(180000));
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_LT(reads_in(traced.log), BIG_HASH >> 20);
}

// The silent update check at start reaches a server that takes the
// connection and never answers (libcurl would wait an hour for it), and its
// trust store is a long one, so the check is inside the TLS library, still
// reading it, when the window closes: closing (Plik → Zakończ) ends the
// program all the same, neither waiting for the network nor tearing the
// library down under the check.
TEST(ProgramOnXTest, ClosingNeverWaitsForTheUpdateCheck) {
    test::TempDir t;
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    ASSERT_EQ(test::run_tool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                             "-subj /CN=varlo-test "
                             "-days 2 -keyout " +
                             quoted(t / "ca.key") + " -out " + quoted(t / "ca.pem") + " 2>&1")
                  .first,
              0);
    const std::string one = test::read_file(t / "ca.pem");
    std::string store;
    for (int i = 0; i < 60000; ++i) store += one;
    test::write_file(t / "store.pem", store);
    test::write_file(t / "appdata" / "Varlo" / "ustawienia.json",
                     R"({"theme": "light", "check_updates": true})");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VARLO_TEST_UPDATE_CONNECT_TO"),
               QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()));
    env.insert(QStringLiteral("VARLO_TEST_UPDATE_TIMEOUT"), QStringLiteral("3600"));
    env.insert(QStringLiteral("VARLO_TEST_UPDATE_CA"),
               QString::fromStdString((t / "store.pem").string()));
    OnX program(t.path(), QStringLiteral(VARLO_PROGRAM), {}, env);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.find_window());
    // The check is on its way: the server holds its connection.
    ASSERT_TRUE(wait_for([&] { return silent.hasPendingConnections(); }, 60000));
    std::unique_ptr<QTcpSocket> held(silent.nextPendingConnection());
    // Plik: its fourth command, "Zakończ".
    ASSERT_TRUE(program.menu("alt+p", "Down Down Down Return"));
    const bool ended = program.process().waitForFinished(120000);
    const std::string said = program.process().readAllStandardError().toStdString();
    ASSERT_TRUE(ended) << said;
    EXPECT_EQ(program.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.process().exitCode(), 0) << said;
}

// The vault page's message line as the program draws it: the text in its
// tone's colour.
std::vector<QImage> vault_message_look(Twin& twin, const std::string& text, MessageTone tone) {
    return {twin.look_of(ctl::vault_message, [&](AppState& app) {
        app.vault_message_tone = tone;
        apply_control_colours(app, ctl::vault_message);
        set_text(app, ctl::vault_message, text);
    })};
}

// The vault's master password set from the vault page (Narzędzia → "Sejf
// haseł…"), typed into the field and again in the box that asks for it: a
// click with the field empty tells what to do in the text colour; a
// different second typing is refused in the error colour and sets nothing;
// the same one sets it, said in the success colour.
TEST(ProgramOnXTest, VaultMasterPasswordIsTypedTwice) {
    test::TempDir t;
    test::ScopedEnv data("APPDATA", (t / "appdata").string());
    test::ScopedEnv config("XDG_CONFIG_HOME", (t / "config").string());
    OnX program(t.path(), QStringLiteral(VARLO_PROGRAM), {});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.find_window());
    Twin twin(program.grab().size());
    twin.show(Page::vault);
    // Narzędzia: its eighth command is "Sejf haseł…".
    ASSERT_TRUE(program.menu("alt+n", "Down Down Down Down Down Down Down Return"));
    ASSERT_TRUE(wait_shown(program, twin.looks(ctl::vault_master_password, "Hasło główne…"),
                           twin.place(ctl::vault_master_password), "program-vault"));

    ASSERT_EQ(program.click(twin.place(ctl::vault_master_password).center()), 0);
    EXPECT_TRUE(wait_shown(
        program,
        vault_message_look(twin, "Wpisz nowe hasło główne w polu „Hasło” i kliknij ponownie.",
                           MessageTone::neutral),
        twin.place(ctl::vault_message), "program-vault-instruction"));

    const std::string master = "Sloneczny#Dzien-2026";
    const auto set_master = [&](const std::string& again) {
        ASSERT_EQ(program.click(twin.place(ctl::vault_password).center()), 0);
        ASSERT_EQ(program.type(master), 0);
        // "Hasło główne…": the box asking again has the keyboard.
        ASSERT_TRUE(program.box_after(
            [&] { program.click(twin.place(ctl::vault_master_password).center()); }));
        ASSERT_EQ(program.type(again), 0);
        ASSERT_EQ(program.keys("Return"), 0);
    };
    set_master("Sloneczny#Dzien-2025");
    EXPECT_TRUE(wait_shown(
        program,
        vault_message_look(twin, "Hasła główne się różnią - nic nie zmieniono. Wpisz je ponownie.",
                           MessageTone::error),
        twin.place(ctl::vault_message), "program-vault-mismatch"));
    EXPECT_FALSE(vault_has_master_password());

    set_master(master);
    EXPECT_TRUE(
        wait_shown(program,
                   vault_message_look(twin, "Zapisano. Sejf jest teraz chroniony hasłem głównym.",
                                      MessageTone::success),
                   twin.place(ctl::vault_message), "program-vault-master-set"));
    EXPECT_TRUE(vault_has_master_password());
}

// Passwords shown (Ctrl+H), then the language switched on the home page,
// which makes every control again: on the vault page the password field
// still shows its characters and the eye button still offers to hide them.
TEST(ProgramOnXTest, ShownPasswordsStayShownAfterALanguageSwitch) {
    test::TempDir t;
    OnX program(t.path(), QStringLiteral(VARLO_PROGRAM), {});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.find_window());
    ASSERT_EQ(program.keys("ctrl+h"), 0);
    // Plik, then right to the last menu, "Język": its second item, English.
    ASSERT_TRUE(program.menu("alt+p", "Right Right Right Right Down Return"));
    // Tools (now in English): its eighth command, the vault.
    ASSERT_TRUE(program.menu("alt+t", "Down Down Down Down Down Down Down Return"));
    set_language("en");
    const auto restore = qScopeGuard([] { set_language("pl"); });
    Twin twin(program.grab().size());
    twin.show(Page::vault);
    ASSERT_TRUE(wait_shown(program,
                           twin.looks(ctl::vault_master_password, translate("Hasło główne…")),
                           twin.place(ctl::vault_master_password), "program-en-vault"));
    ASSERT_EQ(program.click(twin.place(ctl::vault_password).center()), 0);
    ASSERT_EQ(program.type("widoczne-haslo"), 0);
    EXPECT_TRUE(wait_shown(program, twin.looks(ctl::vault_password_eye, GLYPH_EYE_CROSSED),
                           twin.place(ctl::vault_password_eye), "program-en-vault-eye"));
    const std::vector<QImage> plain = {twin.look_of(ctl::vault_password, [](AppState& app) {
        set_password_visible(app, true);
        set_text(app, ctl::vault_password, "widoczne-haslo");
    })};
    EXPECT_TRUE(
        wait_shown(program, plain, twin.place(ctl::vault_password), "program-en-vault-field"));
}

// Tools → "Oblicz sumy…" on a file with a long name: the result box breaks
// its lines at spaces only, so every digest, the 128 digits of SHA-512 too,
// stands whole on one line (the box scrolls sideways where it does not fit).
// The program's box is drawn as this process draws that text.
TEST(ProgramOnXTest, DigestsNeverBreakInTheResultBox) {
    test::TempDir t;
    const fs::path file = t / "dokumenty z bardzo dluga nazwa folderu" /
                          "sprawozdanie kwartalne z dzialalnosci firmy.pdf";
    test::write_file(file, "treść sprawozdania\n");
    OnX program(t.path(), QStringLiteral(VARLO_PROGRAM), {});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.find_window());
    // Narzędzia: its sixth command; the file dialog takes the typed path.
    ASSERT_TRUE(
        program.box_after([&] { program.menu("alt+n", "Down Down Down Down Down Return"); }));
    ASSERT_EQ(program.type(file.string()), 0);
    ASSERT_EQ(program.keys("Return"), 0);
    ASSERT_TRUE(program.focus());

    Twin twin(program.grab().size());
    twin.show(Page::result);
    ASSERT_TRUE(wait_shown(program, twin.looks(ctl::result_done, "Gotowe"),
                           twin.place(ctl::result_done), "program-sums-result"));
    std::string copied = copy_result_lines(program, twin, "SHA-512");
    std::vector<std::string> digests;
    for (const std::string& line : lines_of(copied))
        if (const std::size_t at = line.rfind(' ');
            at != std::string::npos && line.size() - at - 1 >= 64)
            digests.push_back(line.substr(at + 1));
    ASSERT_EQ(digests.size(), 4u) << copied;
    EXPECT_EQ(digests[0], peer_sha256("sha256sum", file));

    twin.show(Page::result);
    const QImage box = twin.look_of(
        ctl::result_text, [&](AppState& app) { set_text(app, ctl::result_text, copied); });
    auto* shown = static_cast<QPlainTextEdit*>(twin.widget(ctl::result_text));
    const testing::Wrapping wrapping = testing::wrapping_of(shown, digests);
    EXPECT_EQ(wrapping.broken_words, 0);
    EXPECT_EQ(wrapping.breaks_not_at_space, 0);
    EXPECT_TRUE(wait_shown(program, {box}, twin.place(ctl::result_text), "program-sums-box"));
}

// `varlo --ctx unpack-here A B C` with nothing else collected: all three
// archives are unpacked beside themselves. They share their top folder, so
// the second and third write their files under new names; each line counts
// them and the final page lists them.
TEST(ProgramOnXTest, UnpackHereOfThreeGivenArchivesCountsRenamedFiles) {
    test::TempDir t;
    test::write_file(t / "zrodlo" / "wspolny" / "a.txt", "pierwszy\n");
    test::write_file(t / "zrodlo" / "wspolny" / "pod" / "b.txt", "drugi\n");
    std::vector<fs::path> archives;
    for (const char* name : {"trzy.zip", "jeden.zip", "dwa.zip"}) {
        archives.push_back(t / "archiwa" / name);
        fs::create_directories(archives.back().parent_path());
        ASSERT_EQ(test::run_tool("cd " + quoted(t / "zrodlo") + " && 7zz a -tzip -bd " +
                                 quoted(archives.back()) + " wspolny")
                      .first,
                  0);
    }
    OnX program(t.path(), QStringLiteral(VARLO_PROGRAM), context_run("unpack-here", archives));
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.find_window());
    Twin twin(program.grab().size());
    twin.show(Page::result);
    ASSERT_TRUE(wait_shown(program, twin.looks(ctl::result_done, "Gotowe"),
                           twin.place(ctl::result_done), "program-unpack-three", 180000));
    const std::vector<std::string> lines = lines_of(copy_result_lines(program, twin, "dwa.zip"));
    const std::string here = (t / "archiwa").string();
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // In the collector's order: dwa, jeden, trzy.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "✓ dwa.zip → " + here + " (2 pliki)");
    EXPECT_EQ(lines[1], "✓ jeden.zip → " + here + " (2 pliki, 2 pod nową nazwą)");
    EXPECT_EQ(lines[2], "✓ trzy.zip → " + here + " (2 pliki, 2 pod nową nazwą)");
    EXPECT_TRUE(has("Pliki już istniały - zapisano pod nową nazwą:"));
    for (const char* written : {"wspolny/a (2).txt", "wspolny/pod/b (2).txt", "wspolny/a (3).txt",
                                "wspolny/pod/b (3).txt"})
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.ends_with(" → " + here + "/" + written);
        })) << written;
    EXPECT_EQ(test::read_file(t / "archiwa" / "wspolny" / "pod" / "b (3).txt"), "drugi\n");
}

// The password typed into the pack page, Tab along the chain to the
// confirmation, typed again, Enter (as tests/gui/xvfb-pack-password does).
void type_pack_passwords(OnX& program, const std::string& password) {
    ASSERT_EQ(program.type(password), 0);
    ASSERT_EQ(program.keys("Tab Tab Tab Tab"), 0);
    ASSERT_EQ(program.type(password), 0);
    ASSERT_EQ(program.keys("Return"), 0);
}

// The archive opens with varlo-cli and gives the tree back byte for byte.
void expect_archive_holds(const fs::path& archive, const std::string& password, const fs::path& tree,
                          const fs::path& scratch) {
    const std::string feed = "printf '%s\\n' " + test::shell_quote(password) + " | ";
    EXPECT_EQ(test::run_tool(feed + quoted(VARLO_CLI) + " verify --password-stdin " + quoted(archive)).first, 0);
    ASSERT_EQ(test::run_tool(feed + quoted(VARLO_CLI) + " unpack --password-stdin -d " + quoted(scratch) + " " +
                             quoted(archive))
                  .first,
              0);
    EXPECT_EQ(tree_of(scratch / tree.filename()), tree_of(tree));
}

TEST(ProgramOnXTest, PackThroughMouseRandomness) {
    test::TempDir t;
    const fs::path src = t / "src" / "Zażółć gęślą";
    test::write_file(src / "a.txt", "jeden\n");
    test::write_file(src / "pod" / "b.bin", std::string(300000, 'b'));
    const std::string password = "Sloneczny#Dzien-2026";
    const fs::path out = t / "src" / "Zażółć gęślą.varlo";
    OnX program(t.path(), QStringLiteral(VARLO_PROGRAM),
                {QStringLiteral("--ctx"), QStringLiteral("pack-password"), QString::fromStdString(src.string())});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.find_window());
    Twin twin(program.grab().size());
    twin.app().encrypt = true;
    twin.show(Page::pack);
    ASSERT_TRUE(wait_shown(program, twin.looks(ctl::pack_start, "Spakuj"),
                           twin.place(ctl::pack_start), "program-pack"));
    // Menu "Narzędzia", its second item: mouse randomness on. The focus
    // comes back to the password field.
    ASSERT_EQ(program.keys("alt+n"), 0);
    ASSERT_TRUE(program.wait_popup(true));
    ASSERT_EQ(program.keys("Down Return"), 0);
    ASSERT_TRUE(program.wait_popup(false));
    type_pack_passwords(program, password);

    twin.show(Page::entropy);
    const QRect go_on = twin.place(ctl::entropy_continue);
    ASSERT_TRUE(wait_shown(program,
                           twin.looks(ctl::entropy_continue, "Kontynuuj szyfrowanie", true), go_on,
                           "program-entropy"));
    EXPECT_FALSE(fs::exists(out));

    // Pointer moves over the sampling field, each to a new point, until
    // "Kontynuuj szyfrowanie" is enabled (200 samples and 3 s): first 250
    // moves, 16 ms apart.
    const QRect field = twin.sampling_field().adjusted(4, 4, -4, -4);
    ASSERT_FALSE(field.isEmpty());
    std::uint32_t seed = 12345;
    int moves = 0;
    const auto batch = [&](int n) {
        std::string command = "xdotool";
        for (int i = 0; i < n; ++i, ++moves) {
            seed = seed * 1103515245u + 12345u;
            const int x = field.left() + static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(field.width()));
            const int y = field.top() + (moves * 7) % field.height();
            command += " mousemove --window " + program.window() + " " + std::to_string(x) + " " + std::to_string(y) +
                       " sleep 0.016";
        }
        return test::run_tool(command).first;
    };
    ASSERT_EQ(batch(250), 0);
    const std::vector<QImage> enabled = twin.looks(ctl::entropy_continue, "Kontynuuj szyfrowanie");
    ASSERT_TRUE(wait_for([&] { return shows(program.grab(), enabled, go_on) || batch(20) != 0; }, 60000));
    ASSERT_TRUE(shows(program.grab(), enabled, go_on));
    EXPECT_GE(moves, 250);
    ASSERT_EQ(program.click(go_on.center()), 0);

    twin.show(Page::result);
    ASSERT_TRUE(wait_shown(program, twin.looks(ctl::result_done, "Gotowe"),
                           twin.place(ctl::result_done), "program-entropy-result", 180000));
    program.stop();
    ASSERT_TRUE(fs::is_regular_file(out));
    expect_archive_holds(out, password, src, t / "unpacked");
}

// A self-extracting archive made on the options page (264) and started by
// its recipient: the program the window names "umowa.exe", copied elsewhere,
// started as it is, the password typed, Enter, the summary box closed; the
// extracted tree equals the source and the program ends with 0.
TEST(ProgramOnXTest, SelfExtractingArchiveFromTheOptionsPage) {
    test::TempDir t;
    const fs::path src = t / "src" / "umowa";
    test::write_file(src / "umowa.txt", "Treść umowy\n");
    test::write_file(src / "zał" / "skan.bin", std::string(700000, 's'));
    test::write_file(src / "zał" / "zero", "");
    fs::create_directories(src / "pusty");
    const std::string password = "Sloneczny#Dzien-2026";
    const fs::path made = t / "src" / "umowa.exe";
    {
        OnX program(t.path(), QStringLiteral(VARLO_PROGRAM),
                    {QStringLiteral("--ctx"), QStringLiteral("pack-password"), QString::fromStdString(src.string())});
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.find_window());
        Twin twin(program.grab().size());
        twin.app().encrypt = true;
        twin.show(Page::pack);
        ASSERT_TRUE(wait_shown(program, twin.looks(ctl::pack_start, "Spakuj"),
                               twin.place(ctl::pack_start), "program-sfx-pack"));
        ASSERT_EQ(program.click(twin.place(ctl::pack_more_options).center()), 0);
        twin.show(Page::pack_options);
        const QRect sfx = twin.place(ctl::options_sfx);
        const std::string caption = "Archiwum samorozpakowujące się (.exe)";
        ASSERT_TRUE(
            wait_shown(program, twin.looks(ctl::options_sfx, caption), sfx, "program-sfx-options"));
        ASSERT_EQ(program.click(sfx.center()), 0);
        twin.app().sfx = true;
        ASSERT_TRUE(wait_shown(program, twin.looks(ctl::options_sfx, caption), sfx,
                               "program-sfx-options-on"));
        ASSERT_EQ(program.keys("Escape"), 0);
        twin.show(Page::pack);
        ASSERT_EQ(program.click(twin.place(ctl::pack_password).center()), 0);
        type_pack_passwords(program, password);
        twin.show(Page::result);
        ASSERT_TRUE(wait_shown(program, twin.looks(ctl::result_done, "Gotowe"),
                               twin.place(ctl::result_done), "program-sfx-result", 180000));
    }
    ASSERT_TRUE(fs::is_regular_file(made));

    // The recipient's copy, in a folder of its own; the folder it opens at
    // the end goes to a stand-in file manager.
    const fs::path received = t / "odbiorca" / "umowa.exe";
    fs::create_directories(received.parent_path());
    fs::copy_file(made, received);
    test::write_file(t / "path" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >>" + quoted(t / "opened") + "\n");
    fs::permissions(t / "path" / "xdg-open", fs::perms::owner_all);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"),
               QString::fromStdString((t / "path").string()) + QStringLiteral(":") + env.value(QStringLiteral("PATH")));
    // Started as it is, the password typed, Enter; the summary box's height
    // once it is closed with Enter.
    const auto receive = [&](const std::string& shot) -> int {
        OnX recipient(t / "odbiorca-dom", QString::fromStdString(received.string()), {}, env);
        EXPECT_TRUE(recipient.started());
        EXPECT_TRUE(recipient.find_window("^Varlo - archiwum"));
        EXPECT_EQ(recipient.type(password), 0);
        EXPECT_EQ(recipient.keys("Return"), 0);
        // The summary box.
        EXPECT_TRUE(recipient.find_window("^Varlo$"));
        const QImage box = recipient.grab();
        save_shot(box, shot);
        EXPECT_EQ(recipient.keys("Return"), 0);
        EXPECT_TRUE(recipient.process().waitForFinished(60000));
        EXPECT_EQ(recipient.process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(recipient.process().exitCode(), 0);
        return box.height();
    };
    const int first = receive("program-sfx-summary");
    EXPECT_EQ(tree_of(t / "odbiorca" / "umowa" / "umowa"), tree_of(src));

    // Run again into the same folder: the files there stay, the new ones
    // take numbered names, and the summary gains the line that counts them.
    const int second = receive("program-sfx-summary-renamed");
    const fs::path out = t / "odbiorca" / "umowa" / "umowa";
    EXPECT_EQ(test::read_file(out / "umowa (2).txt"), "Treść umowy\n");
    EXPECT_EQ(test::read_file(out / "zał" / "skan (2).bin"), std::string(700000, 's'));
    EXPECT_TRUE(fs::is_regular_file(out / "zał" / "zero (2)"));
    EXPECT_GT(second, first);
}

}  // namespace
}  // namespace varlo::gui

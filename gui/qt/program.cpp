#include "gui/qt/program.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QStandardPaths>

#include "core/base/util.h"
#include "core/platform/console.h"
#include "core/platform/hardening.h"
#include "core/platform/paths.h"
#include "core/platform/process.h"
#include "core/services/i18n.h"
#include "core/services/settings.h"
#include "gui/preview.h"
#include "gui/program_flows.h"
#include "gui/qt/collector.h"
#include "gui/qt/preview_image.h"
#include "gui/qt/registration.h"
#include "gui/qt/taskbar.h"

namespace varlo::gui::qt {

namespace {

// The protections the process took at start, for the processor box.
std::vector<std::string> g_protections;

std::int64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count(), 0);
}

constexpr char NO_DISPLAY[] = "varlo: nie można otworzyć okna: brak ekranu\n";

QtMessageHandler g_previous_handler = nullptr;

// A message of the toolkit's start, with copies of its context: the plugin
// that logged it may be unloaded before it is passed on.
struct HeldMessage {
    QtMsgType type;
    std::optional<std::string> file, function, category;
    int line;
    QString text;
};
std::mutex g_held_mutex;
std::vector<HeldMessage> g_held;

std::optional<std::string> copy_of(const char* s) {
    return s ? std::optional<std::string>(s) : std::nullopt;
}
const char* pointer_of(const std::optional<std::string>& s) {
    return s ? s->c_str() : nullptr;
}

// A toolkit that cannot reach a display gives up for good; the program then
// says so in one line (the toolkit's own lines on the way there held back)
// and ends with code 1 instead of aborting.
void no_display_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        platform::write_whole(stderr, NO_DISPLAY, true);
        platform::exit_now(1);
    }
    const std::lock_guard lock(g_held_mutex);
    g_held.push_back({type, copy_of(context.file), copy_of(context.function),
                      copy_of(context.category), context.line, message});
}

// The toolkit started: what it said meanwhile goes where it would have gone.
void pass_held_messages() {
    std::vector<HeldMessage> held;
    {
        const std::lock_guard lock(g_held_mutex);
        held.swap(g_held);
    }
    for (const HeldMessage& m : held) {
        const QMessageLogContext context(pointer_of(m.file), m.line, pointer_of(m.function),
                                         pointer_of(m.category));
        if (g_previous_handler) g_previous_handler(m.type, context, m.text);
    }
}

}  // namespace

Program::Program(StartAction action, Flows& flows, const ProgramOptions& options) {
    Settings settings = load_settings();
    set_language(settings.language);
    use_toolkit_language(current_language());
    SystemColourScheme& scheme = options.colour_scheme ? *options.colour_scheme : portal_;
    const ThemeChoice choice = theme_choice_from_setting(settings.theme);
    const bool dark = choice == ThemeChoice::dark || (choice == ThemeChoice::system && scheme.prefers_dark());
    app_ = std::make_unique<AppState>(std::move(settings), build_theme(dark, 96), choice);
    app_->protections = g_protections;
    if (options.background) app_->background = options.background;
    AppState& app = *app_;
    app.flows = &flows;
    app.colour_scheme = &scheme;
    app.clipboard = &clipboard_;
    app.known_folder = [](KnownFolder which) -> std::optional<fs::path> {
        const QStandardPaths::StandardLocation where = which == KnownFolder::documents ? QStandardPaths::DocumentsLocation
                                                      : which == KnownFolder::downloads ? QStandardPaths::DownloadLocation
                                                                                         : QStandardPaths::HomeLocation;
        const QString path = QStandardPaths::writableLocation(where);
        if (path.isEmpty()) return std::nullopt;
        return fs::path(path.toStdString());
    };
    // Recorded now: after a portable update the running file is the ".old" one.
    if (Result<fs::path> own = platform::executable_path()) app.program_path = *own;
    app.decode_image = decode_image_preview;

    window_ = std::make_unique<MainWindow>(app);
    if (options.screen) {
        window_->setScreen(options.screen);
        window_->move(options.screen->geometry().topLeft());
    }
    window_->setWindowIcon(QIcon(QPixmap::fromImage(window_->host().icon())));
    dialogs_ = std::make_unique<QtDialogs>(window_.get(), app.background);
    app.dialogs = options.dialogs ? options.dialogs : dialogs_.get();
    set_menu_bar(app, build_menu());

    const std::uint32_t dpi = std::max<std::uint32_t>(window_->host().dpi(), 96);
    window_->resize(static_cast<int>(800 * dpi / 96), static_cast<int>(790 * dpi / 96));

    create_controls(app);
    start_theme_choice(app, choice);
    set_password_visible(app, false);
    flows.fill_profile_list(app);

    *app.taskbar.write() = LauncherEntry::connect();
    watcher_ = std::make_unique<PortalWatcher>([&app] { on_colour_scheme_changed(app); });

    show_page(app, Page::home);
    window_->show();

    perform_start_action(app, std::move(action));
    if (platform::is_portable()) remove_update_leftovers(platform::exe_dir());
    silent_update_check(app, unix_now());
    window_->add_accelerators();
}

Program::~Program() {
    // The window goes first: nothing of it may reach the state afterwards.
    watcher_.reset();
    window_.reset();
}

int Program::run() {
    const int code = QApplication::exec();
    clear_clipboard_at_exit(*app_);
    // However the run ended, no opened copy of an entry stays behind.
    remove_preview_folders(*app_);
    return code;
}

int gui_main(int argc, char** argv) {
    // Dumps and core files off; new privileges stay allowed: the programs the
    // window opens for the user would inherit the ban.
    for (std::string_view text : platform::harden_process()) g_protections.emplace_back(text);
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    // The toolkit sees the program's name alone: a path on the command line
    // is never one of its options ("-platform", "-style", ...).
    int qt_argc = 1;
    char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("varlo"), nullptr};
    std::unique_ptr<QApplication> qt;
    // Made once: by the collecting copy of a context-menu run before it
    // listens, else right before the window. A copy that hands its path over
    // never needs a display.
    const auto start_toolkit = [&] {
        if (qt) return;
        prepare_environment();
        g_previous_handler = qInstallMessageHandler(no_display_handler);
        qt = std::make_unique<QApplication>(qt_argc, qt_argv);
        qInstallMessageHandler(g_previous_handler);
        pass_held_messages();
        QApplication::setApplicationName(QStringLiteral("Varlo"));
        QGuiApplication::setDesktopFileName(QStringLiteral("varlo"));
        apply_style();
    };
    ProgramFlows flows;
    const Startup startup =
        decide_startup(args, flows, [&](std::string_view verb, std::vector<fs::path> own) {
            return collect_context_paths(verb, std::move(own), start_toolkit);
        });
    if (startup.registration)
        exit_after_registration(startup.exit_code == 0 ? IntegrationResult()
                                                       : IntegrationResult(startup.message));
    if (startup.exit_code) {
        if (!startup.message.empty()) std::fprintf(stderr, "%s\n", startup.message.c_str());
        return *startup.exit_code;
    }
    start_toolkit();
    // Outlives the window: the process ends below with the background
    // threads still running owned here.
    const auto background = std::make_shared<platform::ThreadGroup>();
    int code = 0;
    {
        ProgramOptions options;
        options.background = background;
        Program program(startup.action, flows, options);
        code = program.run();
    }
    // The toolkit ends as it should (a clipboard manager takes what was
    // copied); then the process ends at once. Background threads may still
    // run (an update check in the middle of its TLS handshake): the exit
    // handlers of the libraries would tear the TLS library down under them,
    // and closing never waits for them either.
    qt.reset();
    platform::end_process(code);
}

}  // namespace varlo::gui::qt

#include "sfx/front_qt.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLibrary>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QUrl>

#include "core/platform/hardening.h"
#include "core/platform/paths.h"
#include "core/platform/system.h"
#include "gui/theme.h"

namespace varlo::sfx {

namespace {

QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QString qpath(const fs::path& p) { return QFile::decodeName(QByteArray(p.c_str())); }

// The folders Qt looks into for plugins below each of its library paths, the
// program's own folder among them.
constexpr std::string_view PLUGIN_FOLDERS[] = {
    "platforms",
    "platformthemes",
    "platforminputcontexts",
    "imageformats",
    "iconengines",
    "styles",
    "xcbglintegrations",
    "egldeviceintegrations",
    "generic",
    "accessible",
    "accessiblebridge",
    "wayland-decoration-client",
    "wayland-graphics-integration-client",
    "wayland-shell-integration",
    "wayland-inputdevice-integration",
    "tls",
    "networkinformation",
    "printsupport",
    "sqldrivers",
    "multimedia",
    "position",
};

constexpr char NO_DISPLAY[] = "varlo-sfx: nie można otworzyć okna: brak ekranu\n";

QtMessageHandler g_previous_handler = nullptr;

// A toolkit that cannot reach a display gives up for good; the program then
// says so in one line and ends with code 1 instead of aborting.
void no_display_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtFatalMsg) {
        std::fputs(NO_DISPLAY, stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (g_previous_handler) g_previous_handler(type, context, message);
}

QMessageBox::Icon qicon(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::information: return QMessageBox::Information;
        case BoxIcon::warning: return QMessageBox::Warning;
        case BoxIcon::error: return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

void show_box(QWidget* owner, BoxIcon icon, std::string_view text) {
    QMessageBox box(qicon(icon), qtext(BOX_TITLE), qtext(text), QMessageBox::Ok, owner);
    // An entry name in an error text is shown as it is, never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

// The UTF-8 form of a text in locked memory; the temporary copy is zeroed.
SecretBuffer secret_of(QString& text) {
    QByteArray utf8 = text.toUtf8();
    SecretBuffer out = SecretBuffer::from_slice(
        std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    std::fill(utf8.begin(), utf8.end(), '\0');
    if (text.isDetached()) std::fill(text.begin(), text.end(), QChar(0));
    return out;
}

}  // namespace

void SfxMainWindow::press(int id) {
    if (controller_) controller_->command(id);
}

void SfxMainWindow::keyPressEvent(QKeyEvent* e) {
    switch (e->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            // As in a dialog: a focused button is pressed, otherwise the default one.
            auto* button = qobject_cast<QPushButton*>(focusWidget());
            if (!button) button = findChild<QPushButton*>(QStringLiteral("105"));
            if (button && button->isEnabled()) button->click();
            e->accept();
            return;
        }
        case Qt::Key_Escape: e->accept(); return;  // the window has no cancel key
        default: QWidget::keyPressEvent(e);
    }
}

void SfxMainWindow::closeEvent(QCloseEvent* e) {
    if (controller_ && !controller_->may_close()) e->ignore();
    else e->accept();
}

QtSfxView::~QtSfxView() { delete window_; }

QWidget* QtSfxView::control(int id) const {
    const auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second;
}

std::uint32_t QtSfxView::dpi() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double logical = screen ? screen->logicalDotsPerInch() : 96.0;
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(logical + 0.5), 96);
}

void QtSfxView::create_window(std::string_view title, int width, int height) {
    window_ = new SfxMainWindow();
    window_->setWindowTitle(qtext(title));
    window_->setFixedSize(width, height);
    // The stock dialog font: 8 pt at the screen's DPI.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(gui::font_pixel_size(8, dpi()));
    window_->setFont(font);
}

void QtSfxView::create(const Control& c) {
    QWidget* w = nullptr;
    switch (c.kind) {
        case ControlClass::label: {
            auto* label = new QLabel(window_);
            label->setTextFormat(Qt::PlainText);
            label->setText(qtext(c.text));
            w = label;
            break;
        }
        case ControlClass::edit: {
            auto* edit = new QLineEdit(window_);
            edit->setText(qtext(c.text));
            if (c.password) edit->setEchoMode(QLineEdit::Password);
            w = edit;
            break;
        }
        case ControlClass::button: {
            auto* button = new QPushButton(qtext(c.text), window_);
            button->setDefault(c.default_button);
            SfxMainWindow* window = window_;
            const int id = c.id;
            QObject::connect(button, &QPushButton::clicked, window, [window, id] { window->press(id); });
            w = button;
            break;
        }
    }
    w->setGeometry(c.x, c.y, c.w, c.h);
    // Creation order is the tab order; labels take no focus.
    w->setFocusPolicy(c.tab_stop ? Qt::StrongFocus : Qt::NoFocus);
    if (c.id != 0) {
        w->setObjectName(QString::number(c.id));
        controls_[c.id] = w;
    }
}

void QtSfxView::show() { window_->show(); }

std::string QtSfxView::text(int id) {
    QWidget* w = control(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text().toStdString();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text().toStdString();
    if (auto* b = qobject_cast<QPushButton*>(w)) return b->text().toStdString();
    return {};
}

SecretBuffer QtSfxView::take_secret(int id) {
    auto* e = qobject_cast<QLineEdit*>(control(id));
    if (!e) return {};
    QString text = e->text();
    e->clear();
    return secret_of(text);
}

void QtSfxView::set_text(int id, std::string_view text) {
    QWidget* w = control(id);
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(qtext(text));
    else if (auto* l = qobject_cast<QLabel*>(w)) l->setText(qtext(text));
}

void QtSfxView::enable(int id, bool enabled) {
    if (QWidget* w = control(id)) w->setEnabled(enabled);
}

void QtSfxView::focus(int id) {
    if (QWidget* w = control(id)) w->setFocus(Qt::OtherFocusReason);
}

void QtSfxView::box(BoxIcon icon, std::string_view text) { show_box(window_, icon, text); }

std::optional<fs::path> QtSfxView::pick_folder() {
    const QString chosen = QFileDialog::getExistingDirectory(window_, QString(), QString());
    if (chosen.isEmpty()) return std::nullopt;
    return fs::path(QFile::encodeName(chosen).toStdString());
}

void QtSfxView::open_folder(const fs::path& folder) {
    (void)QDesktopServices::openUrl(QUrl::fromLocalFile(qpath(folder)));
}

Result<SecretBuffer> QtSfxView::ask_pin(bool retry) {
    bool ok = false;
    const QString prompt = retry ? QStringLiteral("Nieprawidłowy PIN. Podaj PIN klucza FIDO2:")
                                 : QStringLiteral("Podaj PIN klucza FIDO2:");
    QString pin = QInputDialog::getText(window_, qtext(BOX_TITLE), prompt, QLineEdit::Password, QString(), &ok);
    if (!ok) return CoreError::cancelled();
    return secret_of(pin);
}

void QtSfxView::post(std::function<void()> fn) {
    (void)QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

void QtSfxView::close() {
    if (window_) window_->close();
}

void QtSfxView::quit_now() {
    // No destructor may run beside the worker that is still extracting.
    std::fflush(nullptr);
    std::_Exit(0);
}

std::optional<fs::path> plugin_beside(const fs::path& program_folder) {
    for (std::string_view name : PLUGIN_FOLDERS) {
        const fs::path folder = program_folder / name;
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec)) continue;
            if (QLibrary::isLibrary(qpath(it->path().filename()))) return it->path();
        }
    }
    return std::nullopt;
}

int sfx_main(int argc, char** argv) {
    // Dumps and core files off; new privileges stay allowed, as the file
    // manager opened at the end would inherit the ban.
    (void)platform::harden_process();

    const auto program = platform::executable_path();
    // Qt loads plugins from the program's own folder too, and a received
    // program usually sits among other downloads: with a library in one of
    // Qt's plugin folders there, Qt is not started at all.
    if (program && program->has_parent_path()) {
        if (auto plugin = plugin_beside(program->parent_path())) {
            std::fprintf(stderr, "varlo-sfx: obok programu leży wtyczka Qt (%s) - przenieś program do innego folderu\n",
                         plugin->c_str());
            return 1;
        }
    }
    const auto display = platform::get_env("DISPLAY");
    const auto wayland = platform::get_env("WAYLAND_DISPLAY");
    if ((!display || display->empty()) && (!wayland || wayland->empty())) {
        std::fputs(NO_DISPLAY, stderr);
        return 1;
    }

    // The file actually running, also after a rename or through a link; its
    // resolved path names it and proposes the folder beside it.
    const fs::path read_path = program ? fs::path("/proc/self/exe") : fs::path();
    const fs::path program_path = program ? *program : fs::path();
    const auto probe = probe_archive(read_path);

    // The toolkit sees the program's name alone.
    int qt_argc = 1;
    char* qt_argv[] = {argc > 0 ? argv[0] : const_cast<char*>("varlo-sfx"), nullptr};
    // One logical pixel is one device pixel: the stub scales its own figures.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    g_previous_handler = qInstallMessageHandler(no_display_handler);
    QApplication app(qt_argc, qt_argv);
    qInstallMessageHandler(g_previous_handler);
    QApplication::setStyle(QStringLiteral("Fusion"));

    if (!probe) {
        show_box(nullptr, BoxIcon::error, NO_ARCHIVE);
        return 0;
    }
    QtSfxView view;
    SfxWindow window(view, read_path, program_path, *probe);
    view.window()->attach(&window);
    window.set_fido(make_fido_backend(pin_prompt_through(view)));
    QApplication::exec();
    return 0;
}

}  // namespace varlo::sfx

int main(int argc, char** argv) { return varlo::sfx::sfx_main(argc, argv); }

#include "gui/qt/dialogs.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QStringList>
#include <QTranslator>

#include <algorithm>
#include <mutex>
#include <span>

#include "core/platform/spawn.h"
#include "core/platform/thread.h"
#include "core/services/i18n.h"
#include "gui/qt/canvas.h"

namespace varlo::gui::qt {

namespace {

QString qstr(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString qpath(const std::filesystem::path& p) {
    const std::string& bytes = p.native();
    return QFile::decodeName(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

std::filesystem::path from_qpath(const QString& s) {
    const QByteArray bytes = QFile::encodeName(s);
    return std::filesystem::path(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

// A message box whose text is wider than half its screen (at most 500
// pixels, icon and margins included) wraps its label with the toolkit's own
// break finder, which breaks after a hyphen inside a file name or a date. Its
// text is broken here by the rule every text of the window follows, into
// lines narrower than that, so the box shows them as they are.
constexpr int BOX_CHROME = 120;  // the icon, the margins and their spacing, with room to spare

void set_box_text(QMessageBox& box, std::string_view text) {
    const QScreen* screen = box.screen();
    const int half = std::min(screen ? screen->availableGeometry().width() / 2 : 500, 500);
    const auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    box.setText(wrapped_lines(qstr(text), label ? label->font() : box.font(),
                              std::max(half - BOX_CHROME, 160)));
}

QString name_filter(const FileFilter& f) {
    QStringList patterns;
    for (const std::string& p : f.patterns) patterns << qstr(p);
    return qstr(f.name) + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

QMessageBox::Icon qicon(BoxIcon icon) {
    switch (icon) {
        case BoxIcon::information: return QMessageBox::Information;
        case BoxIcon::error: return QMessageBox::Critical;
        case BoxIcon::warning: return QMessageBox::Warning;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

// The window thread's end of the opener's threads: a receiver living on it,
// gone (null) once the dialogs are.
struct QtDialogs::Answers {
    std::mutex mutex;
    std::unique_ptr<QObject> receiver = std::make_unique<QObject>();
    QObject* target = receiver.get();
};

namespace {

// Opens a path with the desktop's opener (xdg-open: the desktop's own
// program for the file's type, or its file manager for a folder). The
// opener may run as long as the program it starts, so it is waited for on a
// thread of its own; when it is missing, cannot start or reports that it
// opened nothing, `no_handler` runs on the window thread.
void open_on_desktop(platform::ThreadGroup& background,
                     const std::shared_ptr<QtDialogs::Answers>& answers,
                     const std::filesystem::path& path, std::function<void()> no_handler) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        no_handler();
        return;
    }
    const std::filesystem::path program(QFile::encodeName(opener).toStdString());
    auto failed = std::make_shared<std::function<void()>>(no_handler);
    const bool started = background.start("xdg-open", [answers, program, path, failed] {
        const std::string arg = path.native();
        const Result<int> code =
            platform::run_program(program, std::span<const std::string>(&arg, 1));
        if (code && *code == 0) return;
        std::lock_guard lock(answers->mutex);
        if (answers->target)
            QMetaObject::invokeMethod(
                answers->target, [failed] { (*failed)(); }, Qt::QueuedConnection);
    });
    if (!started) no_handler();
}

}  // namespace

QtDialogs::QtDialogs(QWidget* owner, std::shared_ptr<platform::ThreadGroup> background)
    : owner_(owner), background_(std::move(background)), answers_(std::make_shared<Answers>()) {}

QtDialogs::~QtDialogs() {
    std::unique_ptr<QObject> receiver;
    {
        std::lock_guard lock(answers_->mutex);
        answers_->target = nullptr;
        receiver = std::move(answers_->receiver);
    }
    // An answer posted before this is dropped with its receiver.
}

void use_toolkit_language(Language language) {
    // One catalogue at a time, owned by the application.
    static QPointer<QTranslator> installed;
    if (installed) {
        QCoreApplication::removeTranslator(installed);
        delete installed;
    }
    static constexpr const char* CODES[] = {"pl", "en", "de", "fr", "cs"};
    auto* catalogue = new QTranslator(QCoreApplication::instance());
    if (!catalogue->load(
            QStringLiteral("qtbase_") + QLatin1String(CODES[static_cast<std::size_t>(language)]),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete catalogue;
        return;
    }
    QCoreApplication::installTranslator(catalogue);
    installed = catalogue;
}

QByteArray file_url(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    return QByteArrayLiteral("file://") +
           QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toPercentEncoding("/");
}

std::vector<std::filesystem::path> QtDialogs::file_dialog(const FileDialogRequest& request) {
    QFileDialog dialog(owner_, qstr(request.title));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    switch (request.kind) {
        case FileDialogKind::pick_folder:
            dialog.setFileMode(QFileDialog::Directory);
            dialog.setOption(QFileDialog::ShowDirsOnly);
            break;
        case FileDialogKind::save_file:
            // An existing file is confirmed before it is chosen (the default).
            dialog.setAcceptMode(QFileDialog::AcceptSave);
            dialog.setFileMode(QFileDialog::AnyFile);
            break;
        case FileDialogKind::open_file: dialog.setFileMode(QFileDialog::ExistingFile); break;
        case FileDialogKind::open_files: dialog.setFileMode(QFileDialog::ExistingFiles); break;
        case FileDialogKind::open_folders:
            dialog.setFileMode(QFileDialog::Directory);
            dialog.setOption(QFileDialog::ShowDirsOnly);
            // Qt's own dialog picks one folder unless its views select several.
            for (QAbstractItemView* view : dialog.findChildren<QAbstractItemView*>())
                view->setSelectionMode(QAbstractItemView::ExtendedSelection);
            break;
    }
    if (!request.filters.empty()) {
        QStringList filters;
        for (const FileFilter& f : request.filters) filters << name_filter(f);
        dialog.setNameFilters(filters);
    }
    if (!request.default_suffix.empty()) dialog.setDefaultSuffix(qstr(request.default_suffix));
    if (request.folder) {
        std::error_code ec;
        if (std::filesystem::is_directory(*request.folder, ec)) dialog.setDirectory(qpath(*request.folder));
    }
    if (!request.file_name.empty()) dialog.selectFile(qpath(request.file_name));
    if (dialog.exec() != QDialog::Accepted) return {};
    std::vector<std::filesystem::path> out;
    for (const QString& f : dialog.selectedFiles()) out.push_back(from_qpath(f));
    return out;
}

void QtDialogs::message_box(BoxIcon icon, std::string_view title, std::string_view text, bool owned) {
    QMessageBox box(qicon(icon), qstr(title), QString(), QMessageBox::Ok,
                    owned ? owner_.data() : nullptr);
    box.setTextFormat(Qt::PlainText);
    set_box_text(box, text);
    box.exec();
}

bool QtDialogs::about_box(std::string_view title, std::string_view text, std::string_view button) {
    QMessageBox box(QMessageBox::NoIcon, qstr(title), QString(), QMessageBox::Close, owner_.data());
    box.setTextFormat(Qt::PlainText);
    set_box_text(box, text);
    QPushButton* extra = box.addButton(qstr(button), QMessageBox::ActionRole);
    box.setEscapeButton(QMessageBox::Close);
    box.exec();
    return box.clickedButton() == extra;
}

bool QtDialogs::ask_yes_no(std::string_view title, std::string_view text, DefaultAnswer preferred) {
    QMessageBox box(QMessageBox::Warning, qstr(title), QString(), QMessageBox::NoButton,
                    owner_.data());
    box.setTextFormat(Qt::PlainText);
    set_box_text(box, text);
    QPushButton* yes = box.addButton(qstr(translate("Tak")), QMessageBox::YesRole);
    QPushButton* no = box.addButton(qstr(translate("Nie")), QMessageBox::NoRole);
    box.setDefaultButton(preferred == DefaultAnswer::no ? no : yes);
    box.setEscapeButton(no);
    box.exec();
    return box.clickedButton() == yes;
}

Result<SecretBuffer> QtDialogs::ask_secret(std::string_view title, std::string_view prompt) {
    QInputDialog dialog(owner_.data());
    dialog.setWindowTitle(qstr(title));
    dialog.setLabelText(qstr(prompt));
    dialog.setInputMode(QInputDialog::TextInput);
    dialog.setTextEchoMode(QLineEdit::Password);
    if (dialog.exec() != QDialog::Accepted) return CoreError::cancelled();
    QByteArray utf8 = dialog.textValue().toUtf8();
    SecretBuffer out = SecretBuffer::from_slice(
        std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    // The one copy made here is wiped; the field is emptied with the box.
    std::fill(utf8.begin(), utf8.end(), '\0');
    dialog.setTextValue(QString());
    return out;
}

void QtDialogs::show_in_file_manager(const std::filesystem::path& path, bool select_item,
                                     std::function<void()> no_handler) {
    const QString url = QString::fromLatin1(file_url(path));
    // The folder a desktop without the file manager service opens instead.
    const std::filesystem::path folder = select_item ? path.parent_path() : path;
    std::shared_ptr<Answers> answers = answers_;
    const auto fallback = [background = background_, answers, folder, no_handler] {
        open_on_desktop(*background, answers, folder.empty() ? std::filesystem::path("/") : folder,
                        no_handler);
    };
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        fallback();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"),
        select_item ? QStringLiteral("ShowItems") : QStringLiteral("ShowFolders"));
    call << QStringList{url} << QString();
    auto* watcher =
        new QDBusPendingCallWatcher(bus.asyncCall(call, 5000), answers_->receiver.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [fallback](QDBusPendingCallWatcher* w) {
        if (w->isError()) fallback();
        w->deleteLater();
    });
}

void QtDialogs::open_with_default(const std::filesystem::path& path,
                                  std::function<void()> no_handler) {
    open_on_desktop(*background_, answers_, path, std::move(no_handler));
}

}  // namespace varlo::gui::qt

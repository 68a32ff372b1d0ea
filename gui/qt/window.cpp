/*
 * Turns Qt's events into calls on the page logic. A message posted through the poster arrives in
 * customEvent and goes on to deliver, which runs its handler; a handler that answers deferred gets
 * the same message again after a short wait. A request to close takes the same path, while
 * shortcuts become commands and dropped files become paths. The window registers its host and
 * poster in the application state when made and withdraws from both when destroyed.
 */
#include "gui/qt/window.h"

#include <utility>

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>

namespace varlo::gui::qt {

namespace {

// How long a message waits that found the state held by a modal box.
constexpr int RETRY_MS = 50;

}  // namespace

QEvent::Type event_type(WindowMessage message) {
    return static_cast<QEvent::Type>(QEvent::User + static_cast<int>(message));
}

std::optional<std::filesystem::path> local_path(const QUrl& url) {
    if (!url.isValid() || url.scheme() != QStringLiteral("file")) return std::nullopt;
    const QString host = url.host();
    if (!host.isEmpty() && host != QStringLiteral("localhost")) return std::nullopt;
    // The fully encoded path is ASCII; its escapes stand for the name's bytes.
    const QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    if (bytes.isEmpty()) return std::nullopt;
    return std::filesystem::path(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}

void QtPoster::post(WindowMessage message) {
    // The lock is held across the post, so detach cannot clear the pointer between the check and
    // its use. Qt owns the event from then on.
    std::lock_guard lock(mutex_);
    if (window_) QCoreApplication::postEvent(window_, new QEvent(event_type(message)));
}

void QtPoster::detach() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
}

MainWindow::MainWindow(AppState& app)
    : app_(app), host_(*this), events_(app), poster_(std::make_shared<QtPoster>(this)) {
    setWindowTitle(QStringLiteral("Varlo"));
    setAcceptDrops(true);
    host_.set_events(&events_);
    app_.host = &host_;
    app_.poster = poster_;
}

MainWindow::~MainWindow() {
    // The poster is shared and may outlive the window. Detaching waits for a post in progress;
    // later ones do nothing.
    poster_->detach();
    host_.set_events(nullptr);
    // Cleared only while it still points here, so a host registered by another window stays.
    if (app_.host == &host_) app_.host = nullptr;
}

void MainWindow::add_accelerators() {
    for (const Accelerator& a : ACCELERATORS) {
        auto* action = new QAction(this);
        action->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(a.key)));
        action->setShortcutContext(Qt::WindowShortcut);
        const ControlId id = a.command;
        connect(action, &QAction::triggered, this, [this, id] { route_command(app_, id, Notification::clicked); });
        addAction(action);
    }
    // Enter and Escape act on the page as a dialog's default and cancel
    // buttons do: they send ctl::enter and ctl::escape wherever the focus is.
    const std::pair<QKeySequence, ControlId> keys[] = {{QKeySequence(Qt::Key_Return), ctl::enter},
                                                       {QKeySequence(Qt::Key_Enter), ctl::enter},
                                                       {QKeySequence(Qt::Key_Escape), ctl::escape}};
    for (const auto& [key, id] : keys) {
        auto* action = new QAction(this);
        action->setShortcut(key);
        action->setShortcutContext(Qt::WindowShortcut);
        // The lambda keeps its own copy of the id, since keys is gone once the function returns.
        const ControlId command = id;
        connect(action, &QAction::triggered, this,
                [this, command] { route_command(app_, command, Notification::clicked); });
        addAction(action);
    }
}

void MainWindow::post_later(WindowMessage message) {
    // With the window as context the call is dropped if the window is destroyed before the time is
    // up.
    QTimer::singleShot(RETRY_MS, this, [this, message] {
        QCoreApplication::postEvent(this, new QEvent(event_type(message)));
    });
}

// Two of the messages report no outcome and so count as handled. A deferred one goes round through
// post_later and customEvent until its handler takes it.
void MainWindow::deliver(WindowMessage message) {
    Delivery d = Delivery::handled;
    switch (message) {
        case WindowMessage::close: d = on_close(app_); break;
        case WindowMessage::task_done: d = on_task_done(app_); break;
        case WindowMessage::send_sizes:
            if (app_.flows) app_.flows->show_send_sizes(app_);
            break;
        case WindowMessage::update_result:
            if (app_.flows) app_.flows->on_update_result(app_);
            break;
        case WindowMessage::batch_next: d = on_batch_next(app_); break;
        case WindowMessage::fido_pin: d = on_fido_pin(app_); break;
        case WindowMessage::rows_arrived: d = on_rows_arrived(app_); break;
    }
    if (d == Delivery::deferred) post_later(message);
}

// Accepts only once destroy_window has set the host's flag. Before that the window stays open, and
// a deferred close is retried as a posted message, without a second close event.
void MainWindow::closeEvent(QCloseEvent* e) {
    if (host_.destroying()) {
        e->accept();
        return;
    }
    // Closing is the shell's decision: the event only asks.
    e->ignore();
    deliver(WindowMessage::close);
}

void MainWindow::customEvent(QEvent* e) {
    for (WindowMessage m :
         {WindowMessage::close, WindowMessage::task_done, WindowMessage::send_sizes,
          WindowMessage::update_result, WindowMessage::batch_next, WindowMessage::fido_pin,
          WindowMessage::rows_arrived}) {
        if (e->type() == event_type(m)) {
            deliver(m);
            return;
        }
    }
    // Event types outside the list belong to the base class.
    QMainWindow::customEvent(e);
}

void MainWindow::dragEnterEvent(QDragEnterEvent* e) {
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* e) {
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* e) {
    std::vector<std::filesystem::path> paths;
    // The paths are copied out now because the drag's data need not outlast this event. URLs that
    // name no local file are skipped, so the list can end up empty.
    for (const QUrl& url : e->mimeData()->urls())
        if (std::optional<std::filesystem::path> p = local_path(url)) paths.push_back(std::move(*p));
    e->acceptProposedAction();
    // Handled once the drag has ended: the home page may ask a question first.
    QMetaObject::invokeMethod(
        this, [this, paths = std::move(paths)]() mutable { on_drop(app_, std::move(paths)); }, Qt::QueuedConnection);
}

}  // namespace varlo::gui::qt

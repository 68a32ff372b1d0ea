// The main window of the program: a QMainWindow around the page surface
// that turns the window's own events (close, drops, posted messages,
// accelerators) into the shell's handlers.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <QEvent>
#include <QMainWindow>
#include <QUrl>

#include "gui/qt/host.h"
#include "gui/ui.h"

namespace varlo::gui::qt {

// The event type that stands for a WindowMessage.
QEvent::Type event_type(WindowMessage message);

// The local file a dropped URL names, as the bytes of its path: percent
// escapes are decoded byte by byte, so a name that is not UTF-8 survives.
// None for anything but a local file.
std::optional<std::filesystem::path> local_path(const QUrl& url);

class MainWindow;

// Posts to the window from any thread; drops the posts once it is gone.
class QtPoster final : public WindowPoster {
public:
    explicit QtPoster(MainWindow* window) : window_(window) {}
    void post(WindowMessage message) override;
    void detach();

private:
    std::mutex mutex_;
    MainWindow* window_;
};

class MainWindow final : public QMainWindow {
public:
    // Sets itself up as the AppState's host and poster.
    explicit MainWindow(AppState& app);
    ~MainWindow() override;

    QtHost& host() { return host_; }
    // The four shortcuts, window-wide, sending their commands.
    void add_accelerators();
    // A message that found the state held comes again a little later.
    void post_later(WindowMessage message);

protected:
    void closeEvent(QCloseEvent* e) override;
    void customEvent(QEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void deliver(WindowMessage message);

    AppState& app_;
    QtHost host_;
    ShellEvents events_;
    std::shared_ptr<QtPoster> poster_;
};

}  // namespace varlo::gui::qt

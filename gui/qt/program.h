// The window program's life on the Qt toolkit: its start-up in the order
// the shell needs, the message loop, and what is done at its end.
#pragma once

#include <memory>

#include <QScreen>

#include "gui/qt/clipboard.h"
#include "gui/qt/dialogs.h"
#include "gui/qt/portal.h"
#include "gui/qt/window.h"
#include "gui/startup.h"

namespace varlo::gui::qt {

struct ProgramOptions {
    QScreen* screen = nullptr;                    // where the window opens; none: the primary screen
    SystemColourScheme* colour_scheme = nullptr;  // none: the desktop portal
    Dialogs* dialogs = nullptr;                   // none: Qt's
    // The owner of the background threads; none: the program's own, which
    // joins them as the program goes.
    std::shared_ptr<platform::ThreadGroup> background;
};

class Program {
public:
    // Everything from reading the settings to the start action; the window
    // is shown. Needs the QApplication.
    Program(StartAction action, Flows& flows, const ProgramOptions& options = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    AppState& app() { return *app_; }
    MainWindow& window() { return *window_; }

    // The message loop, until the window is closed for good; then a secret
    // copied to the clipboard leaves it with the program.
    int run();

private:
    PortalColourScheme portal_;
    QtClipboard clipboard_;
    std::unique_ptr<AppState> app_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<QtDialogs> dialogs_;
    std::unique_ptr<PortalWatcher> watcher_;
};

// The program: argv as given (paths stay bytes).
int gui_main(int argc, char** argv);

}  // namespace varlo::gui::qt

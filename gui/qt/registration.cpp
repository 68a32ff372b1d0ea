#include "gui/qt/registration.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include "core/platform/system.h"
#include "gui/qt/host.h"

namespace varlo::gui::qt {

namespace {

bool display_configured() {
    // A platform that draws nowhere would hold the box open with no one to close it.
    if (const auto qpa = platform::get_env("QT_QPA_PLATFORM"); qpa && !qpa->empty()) {
        const std::string_view name = std::string_view(*qpa).substr(0, qpa->find(':'));
        return name != "offscreen" && name != "minimal";
    }
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        const auto value = platform::get_env(name);
        if (value && !value->empty()) return true;
    }
    return false;
}

// The toolkit gives up for good when the display named cannot be reached;
// the text is on standard error already, so the run just ends as failed.
void unreachable_display(QtMsgType type, const QMessageLogContext&, const QString&) {
    if (type == QtFatalMsg) std::_Exit(1);
}

}  // namespace

void exit_after_registration(const IntegrationResult& result) {
    if (!result) std::exit(0);
    std::fprintf(stderr, "%s\n", result->c_str());
    std::fflush(stderr);
    if (display_configured()) {
        prepare_environment();
        int argc = 1;
        char name[] = "varlo";
        char* argv[] = {name, nullptr};
        const QtMessageHandler previous = qInstallMessageHandler(unreachable_display);
        QApplication app(argc, argv);
        qInstallMessageHandler(previous);
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Varlo"),
                        QString::fromStdString(*result), QMessageBox::Ok);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
    std::exit(1);
}

}  // namespace varlo::gui::qt

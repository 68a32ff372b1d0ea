// The desktop's colour preference, read from the settings portal's
// org.freedesktop.appearance color-scheme over the session bus, and watched
// for changes.
#pragma once

#include <functional>

#include <QDBusMessage>
#include <QObject>
#include <QString>

#include "gui/host.h"

namespace varlo::gui::qt {

class PortalColourScheme final : public SystemColourScheme {
public:
    // 1 means dark; no bus, no portal, no answer in time or any other value
    // counts as light, as a missing system setting does.
    bool prefers_dark() override;
};

// Calls back when the portal announces a new colour scheme; other settings
// the portal announces are no concern of the window.
class PortalWatcher final : public QObject {
    Q_OBJECT
public:
    explicit PortalWatcher(std::function<void()> on_change);

private slots:
    void setting_changed(const QDBusMessage& message);

private:
    std::function<void()> on_change_;
};

}  // namespace varlo::gui::qt

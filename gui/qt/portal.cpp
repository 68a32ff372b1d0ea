/*
 * Asks the desktop's settings portal over the session bus whether dark colours are preferred, and
 * listens for its change signal. The two halves share no state: the watcher hands no value to its
 * callback, so the callee has to ask again for the current one. Without a session bus the answer
 * is light and the watcher stays silent.
 */
#include "gui/qt/portal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

namespace varlo::gui::qt {

bool PortalColourScheme::prefers_dark() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // Blocks the calling thread for at most 1000 ms. A timeout comes back as an error message,
    // which the type check below turns into light.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    // The value comes wrapped in one variant, or two in older portals.
    QVariant v = reply.arguments().first();
    // Each pass peels one wrapper, so a value wrapped twice takes two; the bound ends the loop
    // whatever the nesting.
    for (int i = 0; i < 3 && v.canConvert<QDBusVariant>(); ++i) v = v.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = v.toUInt(&ok);
    return ok && scheme == 1;
}

}  // namespace varlo::gui::qt

namespace varlo::gui::qt {

PortalWatcher::PortalWatcher(std::function<void()> on_change) : on_change_(std::move(on_change)) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Only the portal itself may announce it.
    bus.connect(QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
                QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"), this,
                SLOT(setting_changed(QDBusMessage)));
}

// The arguments: the namespace, the key and the new value.
void PortalWatcher::setting_changed(const QDBusMessage& message) {
    const QList<QVariant> args = message.arguments();
    if (args.size() < 2) return;
    if (args[0].toString() == QStringLiteral("org.freedesktop.appearance") &&
        args[1].toString() == QStringLiteral("color-scheme") && on_change_)
        on_change_();
}

}  // namespace varlo::gui::qt

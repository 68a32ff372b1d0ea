/*
 * Announces task progress as session bus signals. Each signal carries the fraction, the bar's
 * visibility and the urgent flag together, so a listener needs no earlier one.
 */
#include "gui/qt/taskbar.h"

#include <algorithm>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

namespace varlo::gui::qt {

std::unique_ptr<LauncherEntry> LauncherEntry::connect() {
    if (!QDBusConnection::sessionBus().isConnected()) return nullptr;
    return std::unique_ptr<LauncherEntry>(new LauncherEntry);
}

void LauncherEntry::set_state(TaskbarState state) {
    state_ = state;
    send();
}

void LauncherEntry::set_value(std::uint64_t done, std::uint64_t total) {
    // A total of 0 gives 0.0 instead of a division by zero, and the rest is capped: 30 of 40 gives
    // 0.75, 50 of 40 gives 1.0.
    progress_ = total == 0 ? 0.0 : std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
    // In other states the bar is hidden, so the fraction is only stored; the next set_state sends
    // it.
    if (state_ == TaskbarState::normal) send();
}

// The entry has no busy look: a task of unknown length shows no bar, a
// failed one asks for attention.
void LauncherEntry::send() {
    QVariantMap props;
    props.insert(QStringLiteral("progress"), progress_);
    props.insert(QStringLiteral("progress-visible"), state_ == TaskbarState::normal);
    props.insert(QStringLiteral("urgent"), state_ == TaskbarState::error);
    QDBusMessage signal = QDBusMessage::createSignal(
        QString::fromLatin1(PATH), QStringLiteral("com.canonical.Unity.LauncherEntry"),
        QStringLiteral("Update"));
    signal << QString::fromLatin1(APP_URI) << props;
    QDBusConnection::sessionBus().send(signal);
}

}  // namespace varlo::gui::qt

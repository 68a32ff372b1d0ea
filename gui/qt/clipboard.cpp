/*
 * Puts plain text or a marked secret on the desktop clipboard. A secret travels with a token that
 * token() reads back, which tells a caller whether that copy is still there; after() schedules
 * later work such as a timed clear().
 */
#include "gui/qt/clipboard.h"

#include <algorithm>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QScopeGuard>
#include <QTimer>


namespace varlo::gui::qt {

bool QtClipboard::set_text(std::string_view utf8) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    clipboard->setText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
    return true;
}

bool QtClipboard::set_secret(std::span<const std::uint8_t> utf8, const ClipboardToken& token) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return false;
    // Our one UTF-16 copy goes to the clipboard's data; should Qt have made
    // another, ours is zeroed before it is freed.
    QString text = QString::fromUtf8(reinterpret_cast<const char*>(utf8.data()), static_cast<qsizetype>(utf8.size()));
    // Strings share their buffer until written to: while the clipboard's data shares it, begin()
    // would detach and zero only a fresh copy.
    const auto wipe = qScopeGuard([&text] {
        if (text.isDetached()) std::fill(text.begin(), text.end(), QChar(0));
    });
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(QString::fromLatin1(PASSWORD_HINT_FORMAT), QByteArrayLiteral("secret"));
    data->setData(QString::fromLatin1(TOKEN_FORMAT),
                  QByteArray(reinterpret_cast<const char*>(token.data()),
                             static_cast<qsizetype>(token.size())));
    // The clipboard takes ownership of data, so it is not deleted here.
    clipboard->setMimeData(data);
    return true;
}

std::optional<ClipboardToken> QtClipboard::token() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QMimeData* data = clipboard ? clipboard->mimeData() : nullptr;
    if (!data || !data->hasFormat(QString::fromLatin1(TOKEN_FORMAT))) return std::nullopt;
    const QByteArray bytes = data->data(QString::fromLatin1(TOKEN_FORMAT));
    ClipboardToken t{};
    // The array has a fixed size, so a longer payload would be copied past its end.
    if (static_cast<std::size_t>(bytes.size()) != t.size()) return std::nullopt;
    std::copy(bytes.begin(), bytes.end(), t.begin());
    return t;
}

void QtClipboard::clear() {
    // Clears whatever is there, without looking at the token.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->clear();
}

void QtClipboard::after(std::chrono::milliseconds delay, std::function<void()> f) {
    QTimer::singleShot(delay, &timers_, std::move(f));
}

}  // namespace varlo::gui::qt

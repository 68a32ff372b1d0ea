// The desktop clipboard through QClipboard, which only the window thread may
// use; the timers of the secret copies run on that thread too.
#pragma once

#include <QObject>

#include "gui/host.h"

namespace varlo::gui::qt {

// The private format that carries the token of a secret copy.
inline constexpr char TOKEN_FORMAT[] = "application/x-varlo-secret-token";
// What password managers and clipboard histories honour as "keep no copy".
inline constexpr char PASSWORD_HINT_FORMAT[] = "x-kde-passwordManagerHint";

class QtClipboard final : public Clipboard {
public:
    bool set_text(std::string_view utf8) override;
    bool set_secret(std::span<const std::uint8_t> utf8, const ClipboardToken& token) override;
    std::optional<ClipboardToken> token() override;
    void clear() override;
    void after(std::chrono::milliseconds delay, std::function<void()> f) override;

private:
    // Owns the timers: they end with the clipboard.
    QObject timers_;
};

}  // namespace varlo::gui::qt

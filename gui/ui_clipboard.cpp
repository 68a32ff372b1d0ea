// Copies to the clipboard. A secret copy carries a random token of its own;
// a timer empties the clipboard later only while it still holds the token of
// the latest secret copy, so whatever the user copied since stays.
#include <algorithm>

#include <unicode/utf8.h>

#include "core/base/random.h"
#include "gui/ui.h"

namespace varlo::gui {

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

// The bytes as valid UTF-8 (U+FFFD for each bad sequence) in locked memory.
SecretBuffer valid_utf8(std::span<const std::uint8_t> bytes) {
    const auto n = static_cast<std::int32_t>(bytes.size());
    std::size_t len = 0;
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes.data(), i, n, c);
        len += c < 0 ? 3 : static_cast<std::size_t>(i - start);
    }
    SecretBuffer out = SecretBuffer::zeroed(len);
    std::size_t pos = 0;
    for (std::int32_t i = 0; i < n;) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes.data(), i, n, c);
        if (c < 0) {
            std::copy_n(REPLACEMENT, 3, out.data() + pos);
            pos += 3;
        } else {
            std::copy(bytes.begin() + start, bytes.begin() + i, out.data() + pos);
            pos += static_cast<std::size_t>(i - start);
        }
    }
    return out;
}

bool holds_latest_secret(AppState& app) {
    if (!app.clipboard || !app.last_secret_token) return false;
    const std::optional<ClipboardToken> now = app.clipboard->token();
    return now && *now == *app.last_secret_token;
}

}  // namespace

void copy_to_clipboard(AppState& app, std::string_view text) {
    if (app.clipboard) app.clipboard->set_text(text);
}

void copy_secret_to_clipboard(AppState& app, std::span<const std::uint8_t> secret) {
    if (!app.clipboard) return;
    ClipboardToken token{};
    // Without randomness there is no token that could tell this copy apart;
    // the secret is then not copied at all.
    if (platform::system_random(token.data(), token.size()) != 0) return;
    const SecretBuffer text = valid_utf8(secret);
    if (!app.clipboard->set_secret({text.data(), text.size()}, token)) return;
    app.last_secret_token = token;
    app.clipboard->after(app.clipboard_clear_after, [&app] { clipboard_auto_clear(app); });
}

void clipboard_auto_clear(AppState& app) {
    if (holds_latest_secret(app)) app.clipboard->clear();
}

void clear_clipboard_at_exit(AppState& app) {
    if (holds_latest_secret(app)) app.clipboard->clear();
}

}  // namespace varlo::gui

// Fuzzes the preview's text decoder: any bytes of an archive entry. What it
// gives is always well-formed UTF-8 without controls other than tab, CR and
// LF, and never more than the first MiB can make.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "core/base/util.h"
#include "gui/preview.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = varlo::gui::decode_text_preview(std::span(data, size));
    if (!varlo::is_valid_utf8(text)) std::abort();
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F) std::abort();
    }
    // Every input byte becomes at most three bytes, a lone LF two; the note is 39.
    if (text.size() > 3 * std::min(size, varlo::gui::PREVIEW_TEXT_LIMIT) + 64) std::abort();
    return 0;
}

#include "gui/text.h"

#include <cstdint>

#include <fmt/format.h>
#include <unicode/utf8.h>

namespace varlo::gui {

std::optional<std::string> name_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
    return std::string(name.substr(dot + 1));
}

std::string escape_display_char(char32_t c) {
    const bool hidden = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) ||
                        (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
                        c == 0xFEFF ||
                        // The Arabic letter mark is a direction mark like the others, and a
                        // label or text box breaks its line at the line and paragraph
                        // separators, so a link could forge a line of the report.
                        c == 0x061C || c == 0x2028 || c == 0x2029;
    if (hidden) return fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(c));
    std::string out;
    char buf[4];
    std::int32_t len = 0;
    UBool error = false;
    U8_APPEND(buf, len, 4, static_cast<UChar32>(c), error);
    if (!error) out.assign(buf, static_cast<std::size_t>(len));
    return out;
}

std::string display_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        out += escape_display_char(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

}  // namespace varlo::gui

// Text helpers that need no window state: names and untrusted text as the
// window shows them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varlo::gui {

// The extension of a file name: the text after its last dot; none when it has
// no dot, its only dot is its first character, or it is "..".
std::optional<std::string> name_extension(std::string_view name);

// Text from an untrusted document with every invisible, control and
// direction-changing character shown as \u{XXXX}.
std::string display_safe(std::string_view text);
std::string escape_display_char(char32_t c);

}  // namespace varlo::gui

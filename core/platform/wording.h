// Texts that describe the system the program runs on. The program's texts
// are written for Windows (its data protection, its randomness, its clipboard
// history, its desktop); where one of them says something untrue on this
// system, the platform gives the text that is true here in its place. Both
// are Polish texts that the window shows through its translation table.
#pragma once

#include <span>
#include <string_view>
#include <utility>

namespace varlo::platform {

// The text true on this system for `windows_text`: its adaptation, or the
// text itself where it holds here too.
std::string_view platform_text(std::string_view windows_text);

// Every adaptation of this system: (the Windows text, the text shown here).
std::span<const std::pair<std::string_view, std::string_view>> platform_texts();

}  // namespace varlo::platform

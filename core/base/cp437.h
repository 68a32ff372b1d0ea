// Code page 437, the DOS character set that ZIP, ARJ, LZH and older RAR
// headers store names in when they do not say UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varlo {

// The text of bytes in code page 437, as UTF-8 (every byte is a character).
std::string cp437_to_utf8(std::string_view raw);

// The text of bytes in the Windows code page `code_page` (932 for
// Shift-JIS as Windows has it, 65001 for UTF-8) as UTF-8, as a header that
// declares its code page asks; nothing when the code page is none we know
// or the bytes are not text in it.
std::optional<std::string> code_page_to_utf8(std::string_view raw, std::uint32_t code_page);

}  // namespace varlo

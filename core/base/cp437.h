// Code page 437, the DOS character set that ZIP, ARJ, LZH and older RAR
// headers store names in when they do not say UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace varlo {

// The text of bytes in code page 437, as UTF-8 (every byte is a character).
std::string cp437_to_utf8(std::string_view raw);

}  // namespace varlo

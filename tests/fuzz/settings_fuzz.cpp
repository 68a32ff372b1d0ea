// Fuzzes the settings reader: the strict JSON reader, the lenient profile
// fields, and the round trip through the saved form.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/services/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto settings = varlo::parse_settings(text);
    if (!settings) return 0;
    // What is saved of an accepted file reads back as the same record.
    auto again = varlo::parse_settings(varlo::settings_text(*settings));
    if (!again || !(*again == *settings)) std::abort();
    return 0;
}

// Fuzzes the reading and editing of mimeapps.list, a file of the user's that
// registration changes one line of.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gui/ui_integration_xdg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view TYPE = "application/x-varlo";
    (void)varlo::gui::mimeapps_default(text, TYPE);
    // Set, the default reads back; taken away, none is left.
    const std::string set = varlo::gui::mimeapps_with_default(text, TYPE, "varlo.desktop");
    if (varlo::gui::mimeapps_default(set, TYPE) != "varlo.desktop") std::abort();
    const std::string removed = varlo::gui::mimeapps_with_default(set, TYPE, std::nullopt);
    if (varlo::gui::mimeapps_default(removed, TYPE)) std::abort();
    return 0;
}

// Fuzzes the window's reading of a checksum file's text (tagged and plain
// lines, sha256sum's escaped lines, comments, any bytes) and the algorithm
// taken from its name.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gui/task_worker.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto named = varlo::gui::sums_algo_from_name(text.substr(0, std::min<std::size_t>(size, 32)));
    const varlo::gui::SumsList list = varlo::gui::parse_sums_text(text, size % 2 == 0 ? named : std::nullopt);
    // Every entry or malformed line came from a line of its own.
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (list.entries.size() + list.malformed > lines) std::abort();
    for (const auto& e : list.entries) {
        // Digests are compared in lower case; a name holds a line feed only
        // through sha256sum's escape for it.
        if (std::any_of(e.digest.begin(), e.digest.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            std::abort();
        if (e.name.find('\n') != std::string::npos &&
            (!e.escaped || text.find("\\n") == std::string_view::npos))
            std::abort();
    }
    return 0;
}

// Fuzzes the checksum file reader (plain and BSD lines, sha256sum's escaped
// lines, names after "./", comments, any bytes), the algorithm taken from
// a checksum file's name, and the line written for a name: whatever line is
// written reads back as that very name.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/jobs/checksums.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)varlo::checksum_algo_from_name(text);
    const std::string digest(64, 'a');
    std::string_view why;
    if (auto line = varlo::checksum_line(digest, text, why)) {
        auto back = varlo::parse_checksum_text(*line, false);
        if (!back || back->malformed != 0 || back->entries.size() != 1) std::abort();
        if (back->entries[0].name != text || back->entries[0].digest != digest) std::abort();
    } else if (why.empty()) {
        std::abort();
    }
    auto list = varlo::parse_checksum_text(text, size % 2 == 0);
    if (!list) return 0;
    // Every usable line or unusable one came from a line of its own.
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (list->entries.size() + list->malformed > lines) std::abort();
    for (const auto& e : list->entries) {
        // Digests are compared in lower case.
        if (std::any_of(e.digest.begin(), e.digest.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            std::abort();
        // No line holds more than the longest digest and the longest name.
        if (e.digest.size() > 128 || e.name.size() > 4 * varlo::MAX_CHECKSUM_NAME_CHARS)
            std::abort();
        // A line feed in a name comes only from sha256sum's escape for it.
        if (e.name.find('\n') != std::string::npos && text.find("\\n") == std::string_view::npos)
            std::abort();
    }
    return 0;
}

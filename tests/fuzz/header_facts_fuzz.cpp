// Our own walk of RAR 4, RAR 5, CAB, LZH and cpio headers on any bytes (the first
// input byte picks the signature put in front, so every walk is reached):
// it fails only when reading does (never on memory bytes), keeps to its
// entry bound, and every entry it gives lies within what it was shown.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/container/volumes.h"
#include "core/formats/system/headers/walk.h"

using namespace varlo;

namespace {

constexpr std::uint64_t MAX_ENTRIES = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static constexpr std::string_view SIGNATURES[] = {
        {"", 0},         {"Rar!\x1a\x07\x00", 7}, {"Rar!\x1a\x07\x01\x00", 8},
        {"MSCF", 4},     {"\x20\x00-lh0-", 7},    {"070707", 6},
        {"070701", 6},   {"070702", 6},           {"\xC7\x71", 2},
        {"\x71\xC7", 2},
    };
    const std::string_view signature = SIGNATURES[data[0] % std::size(SIGNATURES)];
    std::vector<std::uint8_t> bytes(signature.begin(), signature.end());
    bytes.insert(bytes.end(), data + 1, data + size);
    const std::uint64_t length = bytes.size();
    MemorySource source(std::move(bytes));
    auto found = facts::read_header_facts(source, length, MAX_ENTRIES);
    if (!found) std::abort();
    if (!*found) return 0;
    const facts::HeaderFacts& f = **found;
    if (f.entries.size() > MAX_ENTRIES) std::abort();
    for (const facts::Entry& e : f.entries) {
        if (e.data_offset > length) std::abort();
        // A byte of a name becomes at most one replacement character.
        if (e.name.size() > 4 * length) std::abort();
        if (e.encrypted && !f.data_encrypted) std::abort();
    }
    return 0;
}

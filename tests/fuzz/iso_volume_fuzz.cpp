// Our walk of an ISO 9660 image, on any bytes put where the volume
// descriptors begin (after the 32 KiB system area): the look at an image cut
// short and the walk of its directory tree fail only when reading does
// (never on memory bytes), an entry they name is made of what they were
// shown, and the tree's walk keeps to its entry bound.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/container/volumes.h"
#include "core/formats/system/headers/iso.h"

using namespace varlo;

namespace {

constexpr std::uint64_t MAX_ENTRIES = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(iso::SYSTEM_AREA, 0);
    bytes.insert(bytes.end(), data, data + size);
    const std::uint64_t length = bytes.size();
    MemorySource source(std::move(bytes));
    auto facts = iso::read_facts(source, length, MAX_ENTRIES);
    if (!facts) std::abort();
    if (*facts) {
        if ((*facts)->entries.size() > MAX_ENTRIES) std::abort();
        if ((*facts)->format != facts::Format::iso) std::abort();
    }
    auto found = iso::find_shortfall(source, length);
    if (!found) std::abort();
    if (!*found) return 0;
    const iso::Shortfall& s = **found;
    if (s.volume && *s.volume <= length) std::abort();
    // A byte of a name becomes at most one replacement character; a path
    // holds a name per directory read.
    if (s.entry && s.entry->size() > 4 * length) std::abort();
    return 0;
}

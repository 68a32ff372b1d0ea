// Our look at an ISO 9660 image cut short, on any bytes put where the
// volume descriptors begin (after the 32 KiB system area): it fails only
// when reading does (never on memory bytes), and an entry it names is made
// of what it was shown.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/container/volumes.h"
#include "core/formats/iso_volume.h"

using namespace varlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> bytes(32768, 0);
    bytes.insert(bytes.end(), data, data + size);
    const std::uint64_t length = bytes.size();
    MemorySource source(std::move(bytes));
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

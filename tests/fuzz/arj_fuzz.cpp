// ARJ on any bytes: the header walk (main header, local headers, extended
// headers, their CRC-32s and bounds) and every entry's data through its
// decoder; then the same bytes straight into the decoders of methods 1-3
// and 4 under sizes taken from the input. Errors must be of the kinds
// promised, and no decoder ever yields more than the declared size.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/formats/arj/read.h"
#include "tests/fuzz/bounded_drain.h"

using namespace varlo;

namespace {

bool read_error_kind(ErrorKind k) {
    return k == ErrorKind::corrupted || k == ErrorKind::unsupported;
}

// Reads at most 1 MiB of an entry, checking it never exceeds its declared size.
void drain(ByteReader& r, std::uint64_t declared) {
    fuzz::drain_within(r, declared, 16, read_error_kind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    VolumeReader source = VolumeReader::from_memory(std::vector<std::uint8_t>(data, data + size));
    auto walk = arj::HeaderWalk::open(source);
    if (!walk) {
        if (!read_error_kind(walk.error().kind())) std::abort();
    } else {
        for (int i = 0; i < 64; ++i) {
            auto entry = walk->next();
            if (!entry) {
                if (!read_error_kind(entry.error().kind())) std::abort();
                break;
            }
            if (!*entry) break;
            const arj::Entry& e = **entry;
            if (e.data_offset > size || size - e.data_offset < e.packed_size) std::abort();
            auto r = arj::open_data(e, std::make_unique<SpanReader>(bytes.subspan(e.data_offset, e.packed_size)));
            if (!r) {
                if (!read_error_kind(r.error().kind())) std::abort();
                continue;
            }
            drain(**r, e.original_size);
        }
    }

    // The decoders alone: a method and a size from the first bytes, the rest
    // as the packed data.
    if (size >= 4) {
        arj::Entry e;
        e.name = "fuzz";
        e.method = static_cast<std::uint8_t>(1 + data[0] % 4);
        e.original_size = static_cast<std::uint32_t>(data[1] | (data[2] << 8) | ((data[3] & 0x0F) << 16));
        e.packed_size = static_cast<std::uint32_t>(size - 4);
        auto r = arj::open_data(e, std::make_unique<SpanReader>(bytes.subspan(4)));
        if (!r) std::abort();
        drain(**r, e.original_size);
    }
    return 0;
}

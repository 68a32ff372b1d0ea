// Header::read with its extension area and check, on any bytes. A header it
// accepts must serialise and read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/container/container.h"
#include "core/container/volumes.h"
#include "tests/fuzz/two_parts.h"

using namespace varlo;

namespace {

bool header_error_kind(ErrorKind k) {
    return k == ErrorKind::not_varlo || k == ErrorKind::unsupported_version ||
           k == ErrorKind::corrupted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reader = fuzz::two_parts(data, size);
    auto header = Header::read(reader);
    if (!header) {
        if (!header_error_kind(header.error().kind())) std::abort();
    } else {
        if (reader.position() != header->length()) std::abort();
        if (!parse_extensions(*header)) std::abort();
        std::vector<std::uint8_t> again = header->to_bytes();
        again.insert(again.end(), header->check.begin(), header->check.end());
        auto reread_source = VolumeReader::from_memory(again);
        auto reread = Header::read(reread_source);
        // The canonical bytes read back as the same header, minus the mark
        // that the first copy's stored bytes were not canonical.
        Header canonical = *header;
        canonical.noncanonical = false;
        if (!reread || !(*reread == canonical) || archive_id(*reread) != archive_id(*header))
            std::abort();
        (void)header->validate();
    }

    // The descriptor on its own: what it accepts it writes back byte for byte.
    auto fido = FidoDescriptor::parse({data, size});
    if (fido) {
        auto bytes = fido->to_bytes();
        if (!bytes || *bytes != std::vector<std::uint8_t>(data, data + size)) std::abort();
    }
    return 0;
}

/*
 * Serves bytes from a shrinking memory view, and repeats short reads to fill a buffer.
 */
#include "core/base/byte_reader.h"

#include <algorithm>
#include <cstring>

namespace varlo {

Result<std::size_t> SpanReader::read(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min(buf.size(), bytes_.size());
    // An empty span may hold null, which memcpy forbids even for zero bytes.
    if (n > 0) std::memcpy(buf.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
}

Result<std::size_t> read_full(ByteReader& reader, std::span<std::uint8_t> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        VARLO_TRY(std::size_t n, reader.read(buf.subspan(got)));
        // An early end is no error: 6 bytes for a 10-byte buffer return 6.
        if (n == 0) break;
        got += n;
    }
    return got;
}

}  // namespace varlo

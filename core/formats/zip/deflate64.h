// A decoder of Deflate64 (ZIP method 9), which no system library reads:
// Deflate with a 64 KiB window, length code 285 carrying 16 extra bits and
// distance codes 30 and 31.
#pragma once

#include <memory>

#include "core/base/byte_reader.h"

namespace varlo::zipf {

// The decompressed bytes of the Deflate64 stream that `input` holds; they
// end with the stream's last block. Damaged or cut data is `corrupted`.
std::unique_ptr<ByteReader> make_inflate64_reader(std::unique_ptr<ByteReader> input);

}  // namespace varlo::zipf

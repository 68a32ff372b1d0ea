// PPMd entries (ZIP method 98, PPMd variant H with its two-byte parameter
// word). No system library offers the bare decoder, but libarchive's ZIP
// reader has one: it is handed a one-entry stream of its own (a local header
// naming the method and the sizes, then the entry's compressed bytes as our
// container layer yields them, already decrypted), and its output is the
// entry's content. Names, sizes, the CRC-32 and the decryption stay ours.
#pragma once

#include <cstdint>
#include <memory>

#include "core/base/byte_reader.h"

namespace varlo::zipf {

// The decompressed bytes of the PPMd data that `input` holds (exactly
// `packed_size` bytes); `unpacked_size` is what the entry declares (the
// caller checks the length it really gets). Damaged, cut or malformed data
// is `corrupted` "ZIP: dane PPMd uszkodzone (...)", memory the decoder
// cannot have the limit it is; a failure of `input` itself is passed on as
// it is.
std::unique_ptr<ByteReader> make_ppmd_reader(std::unique_ptr<ByteReader> input, std::uint64_t packed_size,
                                             std::uint64_t unpacked_size);

}  // namespace varlo::zipf

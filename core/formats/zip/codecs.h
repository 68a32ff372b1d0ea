// Pull decoders for the compression methods that ZIP entries carry, each a
// ByteReader over the entry's (decrypted) compressed bytes, and the pieces of
// block-wise Deflate that the ZIP writer builds on. Every decoder
// refuses to hand out more than the entry declares, so a lying size never
// makes it inflate without bound.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/base/byte_reader.h"
#include "core/base/error.h"
#include "core/engine/pipeline.h"

namespace varlo::zipf {

// Compression methods by their ZIP numbers.
enum class Method : std::uint16_t {
    stored = 0,
    deflate = 8,
    deflate64 = 9,
    bzip2 = 12,
    lzma = 14,
    zstd = 93,
    xz = 95,
    ppmd = 98,
    aes = 99,  // WinZip AES: the real method sits in the 0x9901 extra field
};

// "Deflate64", "PPMd", ..., or "{n}" for a number without a name.
std::string method_name(std::uint16_t method);

// What decoding one entry needs besides its bytes.
struct DecodeSpec {
    std::uint16_t method = 0;
    std::uint64_t unpacked_size = 0;  // exactly this many bytes must come out
    std::uint16_t flags = 0;          // general-purpose flags (LZMA end-marker bit)
    std::uint64_t packed_size = 0;    // bytes the input holds (decrypted, without cipher framing)
};

// A decoder reading from `input` (which it owns). Errors while reading are
// `corrupted` with the method named; a method without a decoder here is
// `unsupported` naming it. The output ends after exactly `unpacked_size`
// bytes: a stream that ends earlier or goes on is `corrupted`.
Result<std::unique_ptr<ByteReader>> make_decoder(const DecodeSpec& spec,
                                                 std::unique_ptr<ByteReader> input);

// Deflate of one file cut into blocks: each block is compressed apart from
// the others, primed with the 32 KiB of input before it, and ends on a byte
// boundary (sync flush) unless it is the file's last, which closes the
// stream. The blocks' outputs concatenated in order are one raw Deflate
// stream, and the same whichever thread made each block.
inline constexpr std::size_t DEFLATE_DICTIONARY = 32768;
// The block length the ZIP writer cuts files into; fixed, since it decides
// the output bytes.
inline constexpr std::size_t DEFLATE_BLOCK = 1048576;

// One raw Deflate compressor at a fixed level, reused for many blocks (one
// per worker); each block starts from a reset state.
class BlockDeflater {
public:
    explicit BlockDeflater(int level);
    ~BlockDeflater();
    BlockDeflater(const BlockDeflater&) = delete;
    BlockDeflater& operator=(const BlockDeflater&) = delete;

    // Appends the compressed form of `block` to `out`. `dictionary` is the
    // input right before the block (at most its last 32 KiB are used; empty
    // for the first block); `last` closes the stream.
    Status deflate_block(std::span<const std::uint8_t> dictionary,
                         std::span<const std::uint8_t> block, bool last,
                         std::vector<std::uint8_t>& out);
    // The same into a pipeline buffer.
    Status deflate_block(std::span<const std::uint8_t> dictionary,
                         std::span<const std::uint8_t> block, bool last, BlockBuffer& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varlo::zipf

// The frames of the own container: the 24-byte frame header, the nonce and
// associated data each frame is sealed with, and the payload codec (zstd,
// then the cipher layers). With the frame reading beside it (frames.h) and
// the search that repair needs (frame_scan.h) this is the only code that
// knows how a frame is laid out; the writer and the reader of the own
// format hand it blocks and get blocks back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/byte_reader.h"
#include "core/base/error.h"
#include "core/container/container.h"
#include "core/container/crypto.h"
#include "core/engine/pipeline.h"

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace varlo {

enum class FrameKind : std::uint8_t { data = 1, file_list = 2 };

// Flags bit 0: the decrypted payload is the raw block, not zstd data.
inline constexpr std::uint8_t FRAME_STORED = 0x01;

// The 24-byte header in front of every frame payload (little-endian).
struct FrameHeader {
    static constexpr std::size_t SIZE = 24;

    std::uint8_t kind = 0;  // FrameKind as stored; readers check it
    std::uint8_t flags = 0;
    std::uint64_t index = 0;
    std::uint32_t raw_len = 0;
    std::uint32_t payload_len = 0;
    std::uint32_t crc = 0;

    // Bytes 0..19 with the reserved field as zero: the part the CRC and the
    // associated data cover.
    std::array<std::uint8_t, 20> prefix() const;
    // CRC-32C of prefix() followed by the payload.
    std::uint32_t checksum(std::span<const std::uint8_t> payload) const;
    // The 24 bytes as stored (reserved written as zero).
    std::array<std::uint8_t, SIZE> to_bytes() const;
    // Reads the fields of 24 stored bytes (the reserved bytes are not kept).
    static FrameHeader parse(std::span<const std::uint8_t, SIZE> bytes);
};

// The cap of the file-list frame's payload: the largest file-list text plus
// the largest tag overhead.
inline constexpr std::uint32_t MANIFEST_FRAME_CAP = MANIFEST_TEXT_CAP + 64;

// Bytes a container holds after its header at the least: the file-list
// frame's header and the trailer.
inline constexpr std::uint64_t MIN_TAIL_LEN = FrameHeader::SIZE + Trailer::SIZE;

// One frame as read: its header and its payload.
struct Frame {
    FrameHeader header;
    std::vector<std::uint8_t> payload;
};

// Reads one frame whose payload is at most `cap` bytes. The CRC, kind and
// index are left to the caller. A frame that ends early is corrupted; a read
// that fails stays the I/O error it is.
Result<Frame> read_frame(ByteReader& reader, std::uint32_t cap);

inline constexpr std::size_t FRAME_AD_LEN = 52;
using FrameAd = std::array<std::uint8_t, FRAME_AD_LEN>;

// Nonce of a frame: index (u64 LE), kind, three zero bytes.
Nonce frame_nonce(std::uint64_t index, std::uint8_t kind);
// Associated data of a frame: archive id, then the header's first 20 bytes
// with the reserved field as zero.
FrameAd frame_ad(std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id, const FrameHeader& h);

// One zstd compression context at a fixed level; one per worker thread.
class ZstdCompressor {
public:
    explicit ZstdCompressor(int level);
    ~ZstdCompressor();
    ZstdCompressor(const ZstdCompressor&) = delete;
    ZstdCompressor& operator=(const ZstdCompressor&) = delete;
    int level() const { return level_; }
    ZSTD_CCtx_s* get() const { return ctx_; }

private:
    ZSTD_CCtx_s* ctx_;
    int level_;
};

// One zstd decompression context; one per decode worker.
class ZstdDecompressor {
public:
    ZstdDecompressor();
    ~ZstdDecompressor();
    ZstdDecompressor(const ZstdDecompressor&) = delete;
    ZstdDecompressor& operator=(const ZstdDecompressor&) = delete;
    ZSTD_DCtx_s* get() const { return ctx_; }

private:
    ZSTD_DCtx_s* ctx_;
};

// What the codec state of one frame worker costs in memory: a compression
// context for blocks of `block_size` bytes at `level` (0: stored, none), a
// decompression context. For the pipeline's memory plan.
std::uint64_t frame_encoder_memory(int level, std::uint64_t block_size);
std::uint64_t frame_decoder_memory();

// A block on its way to a frame, compressed (or kept) but not yet
// encrypted: compression needs no key, so a writer may compress while the
// keys are still being derived and add the layers once they are there.
struct FrameDraft {
    // Header room, the compressed body, room for `overhead`; for a stored
    // block the room the frame will be sealed into, the raw block waiting
    // in `block`.
    BlockBuffer frame;
    BlockBuffer block;
    std::uint64_t index = 0;
    FrameKind kind = FrameKind::data;
    std::uint8_t flags = FRAME_STORED;
    std::size_t raw_len = 0;
    std::size_t body = 0;       // bytes of the body before the layers
    std::uint64_t overhead = 0;  // what the suite's layers will add

    bool stored() const { return flags == FRAME_STORED; }
};

// The room a frame of a `raw_len`-byte block may need while it is made:
// its header, zstd's worst case, the layers' `overhead`.
std::size_t frame_room(std::size_t raw_len, std::uint64_t overhead);

// The first half of encode_frame: compressed when a compressor is given and
// zstd shrinks the block, else stored, with room for `overhead` bytes of layers.
// zstd writes straight into `room` (a pipeline buffer, grown as needed),
// at the body's final place in the frame: no buffer is zero-filled and the
// compressed bytes are never copied.
Result<FrameDraft> compress_frame(ZstdCompressor* compressor, std::uint64_t index, FrameKind kind,
                                  BlockBuffer block, std::uint64_t overhead, BlockBuffer room);
// The same for a block that is a piece of a larger buffer (one file of a
// batch): it is copied only when it is stored.
Result<FrameDraft> compress_frame(ZstdCompressor* compressor, std::uint64_t index, FrameKind kind,
                                  std::span<const std::uint8_t> block, std::uint64_t overhead,
                                  BlockBuffer room);
// The second half: the layers, the CRC and the header. The cipher set's
// overhead must be the one the draft made room for.
BlockBuffer seal_frame(const CipherSet& ciphers,
                       std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id, FrameDraft draft);

// Turns a block into one frame (24-byte header, then the payload): compressed
// when a compressor is given and zstd shrinks it, else stored; then the layers.
Result<std::vector<std::uint8_t>> encode_frame(
    const CipherSet& ciphers, std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
    ZstdCompressor* compressor, std::uint64_t index, FrameKind kind,
    std::vector<std::uint8_t> block);

// Checks the CRC, removes the layers and decompresses to exactly raw_len
// bytes. A failed frame's buffer is zeroed and dropped.
Result<std::vector<std::uint8_t>> decode_frame(
    const CipherSet& ciphers, std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
    ZstdDecompressor& decompressor, const FrameHeader& header, std::vector<std::uint8_t> payload);
// The same on pipeline buffers: a stored block comes back in `payload`'s
// own buffer, a compressed one is decompressed into `room` (grown as needed).
Result<BlockBuffer> decode_frame(const CipherSet& ciphers,
                                 std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
                                 ZstdDecompressor& decompressor, const FrameHeader& header,
                                 BlockBuffer payload, BlockBuffer room);

}  // namespace varlo

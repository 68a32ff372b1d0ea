/*
 * Turns blocks into own-format frames and frames back into blocks. On the way out a block becomes
 * a FrameDraft in compress_frame, either compressed or kept raw, and seal_frame then adds the
 * cipher layers, the CRC and the header. On the way in read_frame loads the header and payload,
 * and decode_frame undoes the same steps in reverse: CRC, layers, zstd. Both directions rebuild
 * the nonce and associated data from the header fields, so the layout in FrameHeader must agree
 * with itself in every method. The zstd contexts belong to the caller and carry no frame state
 * from one call to the next.
 */
#include "core/formats/own/frame_codec.h"

#define ZSTD_STATIC_LINKING_ONLY  // the context size estimates
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "core/base/crc32c.h"

namespace varlo {

namespace {

// zstd treats a null source as "none given"; an empty payload still needs a
// valid address.
const std::uint8_t* nonnull(std::span<const std::uint8_t> s) {
    static const std::uint8_t empty = 0;
    return s.empty() ? &empty : s.data();
}

}  // namespace

// ---- The frame header ----------------------------------------------------------

std::array<std::uint8_t, 20> FrameHeader::prefix() const {
    // Bytes 2 and 3 are never written and stay zero from the initialiser. The offsets must match
    // parse(), because the CRC and the associated data are both computed over these bytes.
    std::array<std::uint8_t, 20> b{};
    b[0] = kind;
    b[1] = flags;
    put_u64(&b[4], index);
    put_u32(&b[12], raw_len);
    put_u32(&b[16], payload_len);
    return b;
}

// The crc field lies outside prefix(), so the checksum can be taken before crc is set and compared
// with it after parsing.
std::uint32_t FrameHeader::checksum(std::span<const std::uint8_t> payload) const {
    const auto p = prefix();
    return crc32c_final(crc32c_update(crc32c_update(crc32c_init(), p), payload));
}

std::array<std::uint8_t, FrameHeader::SIZE> FrameHeader::to_bytes() const {
    std::array<std::uint8_t, SIZE> b{};
    const auto p = prefix();
    std::copy(p.begin(), p.end(), b.begin());
    put_u32(&b[20], crc);
    return b;
}

// Nothing is validated here: kind, flags and the lengths are taken as stored, and the callers
// check them.
FrameHeader FrameHeader::parse(std::span<const std::uint8_t, SIZE> b) {
    FrameHeader h;
    h.kind = b[0];
    h.flags = b[1];
    h.index = get_u64(&b[4]);
    h.raw_len = get_u32(&b[12]);
    h.payload_len = get_u32(&b[16]);
    h.crc = get_u32(&b[20]);
    return h;
}

Result<Frame> read_frame(ByteReader& reader, std::uint32_t cap) {
    std::array<std::uint8_t, FrameHeader::SIZE> b{};
    VARLO_TRY(std::size_t got, read_full(reader, b));
    // A short count means the input ended inside the header; a failed read has already left
    // through VARLO_TRY as its own error.
    if (got != b.size()) return CoreError::corrupted("archiwum jest uciete");
    Frame f{FrameHeader::parse(b), {}};
    if (f.header.payload_len > cap)
        return CoreError::corrupted(
            fmt::format("ramka {} ma niedozwolony rozmiar", f.header.index));
    // Allocated only after the cap check, so a forged length costs nothing.
    f.payload.resize(f.header.payload_len);
    VARLO_TRY(got, read_full(reader, f.payload));
    if (got != f.payload.size()) return CoreError::corrupted("archiwum jest uciete");
    return f;
}

// ---- The payload codec ---------------------------------------------------------

Nonce frame_nonce(std::uint64_t index, std::uint8_t kind) {
    // Kind is part of the nonce so that data frame 0 and file-list frame 0 differ in byte 8 (1
    // against 2). Two frames of the same kind and index under the same keys would share a nonce,
    // so indexes must not repeat within a kind.
    Nonce n{};
    put_u64(n.data(), index);
    n[8] = kind;
    return n;
}

// The header part includes flags, raw_len and payload_len, so these must have their final values
// before the first layer seals. The crc is left out because it is computed later, over the sealed
// payload.
FrameAd frame_ad(std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id, const FrameHeader& h) {
    FrameAd ad{};
    std::copy(archive_id.begin(), archive_id.end(), ad.begin());
    const auto prefix = h.prefix();
    std::copy(prefix.begin(), prefix.end(), ad.begin() + ARCHIVE_ID_LEN);
    return ad;
}

ZstdCompressor::ZstdCompressor(int level) : ctx_(ZSTD_createCCtx()), level_(level) {
    if (!ctx_) internal_error("brak pamięci");
}
ZstdCompressor::~ZstdCompressor() {
    ZSTD_freeCCtx(ctx_);
}

ZstdDecompressor::ZstdDecompressor() : ctx_(ZSTD_createDCtx()) {
    if (!ctx_) internal_error("brak pamięci");
}
ZstdDecompressor::~ZstdDecompressor() {
    ZSTD_freeDCtx(ctx_);
}

// The same sum compress_body sizes its buffer to, so a room of this capacity need not grow.
std::size_t frame_room(std::size_t raw_len, std::uint64_t overhead) {
    return FrameHeader::SIZE + ZSTD_compressBound(raw_len) + static_cast<std::size_t>(overhead);
}

namespace {

// compress_frame without the raw block: the caller keeps it in the draft
// when the block is stored.
Result<FrameDraft> compress_body(ZstdCompressor* compressor, std::uint64_t index, FrameKind kind,
                                 std::span<const std::uint8_t> block, std::uint64_t overhead,
                                 BlockBuffer room) {
    constexpr std::size_t H = FrameHeader::SIZE;
    FrameDraft d;
    d.index = index;
    d.kind = kind;
    d.raw_len = block.size();
    d.body = d.raw_len;
    d.overhead = overhead;
    // payload_len is a 32-bit field and must hold the body plus the tags. With an overhead of 32
    // the largest block is 4294967263 bytes.
    if (d.raw_len > UINT32_MAX - overhead) internal_error("blok za duży");

    // One buffer holds the header and the payload at its final place: zstd
    // writes the body right after the header room, or (once sealed) the
    // first layer encrypts the stored block into it, and every further
    // layer works in place.
    d.frame = std::move(room);
    if (compressor) {
        // With compressBound as capacity zstd has room even for data that does not shrink. The
        // overhead is kept out of the capacity it is told.
        const std::size_t bound = ZSTD_compressBound(d.raw_len);
        d.frame.resize(H + bound + overhead);
        const std::size_t n = ZSTD_compressCCtx(compressor->get(), d.frame.data() + H, bound,
                                                block.data(), d.raw_len, compressor->level());
        if (ZSTD_isError(n)) return CoreError::io_condition(ZSTD_getErrorName(n));
        // Only a real gain counts. A 1000-byte block that shrinks to 400 with an overhead of 32
        // leaves a frame of 24 + 400 + 32 = 456 bytes; one that comes out at 1000 or more keeps
        // FRAME_STORED and body = raw_len. An empty block is therefore stored, since zstd's output
        // is never empty.
        if (n < d.raw_len) {
            d.flags = 0;
            d.body = n;
            d.frame.resize(H + n + overhead);
        }
    }
    return d;
}

}  // namespace

Result<FrameDraft> compress_frame(ZstdCompressor* compressor, std::uint64_t index, FrameKind kind,
                                  BlockBuffer block, std::uint64_t overhead, BlockBuffer room) {
    // The block is only lent as a span here and moved into the draft afterwards; moving it earlier
    // would take away the bytes zstd reads.
    VARLO_TRY(FrameDraft d,
              compress_body(compressor, index, kind, block, overhead, std::move(room)));
    // A stored block is kept as it is until it is sealed; a compressed one
    // is no longer needed (its buffer goes back to the pool).
    if (d.stored()) d.block = std::move(block);
    return d;
}

Result<FrameDraft> compress_frame(ZstdCompressor* compressor, std::uint64_t index, FrameKind kind,
                                  std::span<const std::uint8_t> block, std::uint64_t overhead,
                                  BlockBuffer room) {
    VARLO_TRY(FrameDraft d,
              compress_body(compressor, index, kind, block, overhead, std::move(room)));
    // The copy lets the draft outlive the caller's larger buffer, as sealing may come later.
    if (d.stored()) d.block = BlockBuffer(block);
    return d;
}

BlockBuffer seal_frame(const CipherSet& ciphers,
                       std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id, FrameDraft draft) {
    constexpr std::size_t H = FrameHeader::SIZE;
    // The draft's buffer and payload_len both count on this overhead; a different cipher set would
    // write tags past the room or leave a wrong length in the header.
    if (ciphers.overhead() != draft.overhead) internal_error("ramka bez miejsca na szyfrowanie");
    BlockBuffer& frame = draft.frame;
    if (draft.stored()) frame.resize(H + draft.raw_len + draft.overhead);
    FrameHeader h;
    h.kind = static_cast<std::uint8_t>(draft.kind);
    h.flags = draft.flags;
    h.index = draft.index;
    h.raw_len = static_cast<std::uint32_t>(draft.raw_len);
    h.payload_len = static_cast<std::uint32_t>(draft.body + draft.overhead);
    const Nonce nonce = frame_nonce(draft.index, h.kind);
    const FrameAd ad = frame_ad(archive_id, h);

    // Taken after the resize above, which may move the buffer.
    std::uint8_t* payload = frame.data() + H;
    const std::uint8_t* src = draft.stored() ? draft.block.data() : payload;
    const auto& layers = ciphers.layers();
    // Without layers nothing else would carry a stored block into the frame; with layers the first
    // seal does it while encrypting. A compressed body is already in place, and the length test
    // keeps an empty block's pointer away from memcpy.
    if (layers.empty() && src != payload && draft.raw_len > 0)
        std::memcpy(payload, src, draft.raw_len);
    std::size_t len = draft.body;
    // Each layer encrypts the output of the one before, tag included, so len grows by TAG_LEN per
    // round. After the first round source and destination are the same.
    for (const CipherLayer& layer : layers) {
        layer.seal(nonce, ad, src, payload, len);
        src = payload;
        len += TAG_LEN;
    }
    frame.resize(H + h.payload_len);
    // The CRC covers the sealed bytes, so damage can be detected without any key, as
    // FrameScan::Found::intact does.
    h.crc = h.checksum({payload, h.payload_len});
    const auto head = h.to_bytes();
    std::copy(head.begin(), head.end(), frame.begin());
    // `frame` is a reference into the draft, so without the explicit move the buffer would not be
    // moved out.
    return std::move(frame);
}

Result<std::vector<std::uint8_t>> encode_frame(
    const CipherSet& ciphers, std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
    ZstdCompressor* compressor, std::uint64_t index, FrameKind kind,
    std::vector<std::uint8_t> block) {
    // The empty room makes the codec allocate its own buffer, and the finished frame is then
    // copied into a plain vector.
    VARLO_TRY(FrameDraft draft, compress_frame(compressor, index, kind, BlockBuffer(block),
                                               ciphers.overhead(), BlockBuffer()));
    const BlockBuffer frame = seal_frame(ciphers, archive_id, std::move(draft));
    return std::vector<std::uint8_t>(frame.begin(), frame.end());
}

namespace {
// Checks the CRC, removes the layers and decompresses into `block`, sized
// here to raw_len; for a stored frame the payload is the block.
template <class Buffer>
Result<Buffer> decode_into(const CipherSet& ciphers,
                           std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
                           ZstdDecompressor& decompressor, const FrameHeader& header,
                           Buffer payload, Buffer block) {
    const auto wrong_length = [&] {
        return CoreError::corrupted(fmt::format("ramka {} ma zla dlugosc", header.index));
    };
    // Damage is told from tampering: the CRC comes before any tag.
    if (header.checksum(payload) != header.crc) {
        wipe_and_drop(payload);
        return CoreError::corrupted(
            fmt::format("suma CRC32C ramki {} sie nie zgadza (uszkodzony nosnik?)", header.index));
    }
    // The nonce and associated data come from the header as read, so with layers present a changed
    // field or another archive's id fails the tag even when the CRC fits. Afterwards the payload
    // holds just the body, which the length checks below rely on.
    VARLO_CHECK(ciphers.decrypt(frame_nonce(header.index, header.kind),
                                frame_ad(archive_id, header), payload));

    if (header.flags & FRAME_STORED) {
        if (payload.size() != header.raw_len) {
            wipe_and_drop(payload);
            return wrong_length();
        }
        return payload;
    }
    // The size is the header's claim, so the caller must hold raw_len against its block size
    // first, as FrameScan::decode does.
    block.resize(header.raw_len);
    std::uint8_t spare = 0;
    std::uint8_t* dst = block.empty() ? &spare : block.data();
    // The capacity is exactly raw_len. For a raw_len of 1000, data that unpacks to 900 bytes ends
    // as a wrong length, and data that needs more than 1000 makes zstd report an error.
    const std::size_t n = ZSTD_decompressDCtx(decompressor.get(), dst, block.size(),
                                              nonnull(payload), payload.size());
    const bool failed = ZSTD_isError(n);
    if (failed || n != block.size()) {
        // Both buffers may hold decrypted bytes by now, so both are wiped before the error is
        // returned.
        wipe_and_drop(payload);
        wipe_and_drop(block);
        if (failed)
            return CoreError::corrupted(fmt::format("nie mozna rozpakowac ramki {}", header.index));
        return wrong_length();
    }
    return block;
}
}  // namespace

Result<std::vector<std::uint8_t>> decode_frame(
    const CipherSet& ciphers, std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
    ZstdDecompressor& decompressor, const FrameHeader& header, std::vector<std::uint8_t> payload) {
    return decode_into(ciphers, archive_id, decompressor, header, std::move(payload),
                       std::vector<std::uint8_t>());
}

Result<BlockBuffer> decode_frame(const CipherSet& ciphers,
                                 std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
                                 ZstdDecompressor& decompressor, const FrameHeader& header,
                                 BlockBuffer payload, BlockBuffer room) {
    return decode_into(ciphers, archive_id, decompressor, header, std::move(payload),
                       std::move(room));
}

// The block size goes into the parameter choice because zstd picks smaller tables for small
// inputs, which lowers the estimate.
std::uint64_t frame_encoder_memory(int level, std::uint64_t block_size) {
    if (level <= 0) return 0;
    return ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(level, block_size, 0));
}

// Covers the context alone; the payload and block buffers are not in it.
std::uint64_t frame_decoder_memory() {
    return ZSTD_estimateDCtxSize();
}

}  // namespace varlo

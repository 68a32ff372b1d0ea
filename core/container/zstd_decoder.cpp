#include "core/container/zstd_decoder.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <string>

namespace varlo {

struct ZstdDecoder::Impl {
    ZSTD_DCtx* ctx = nullptr;
    std::size_t pending = 0;  // 0: between frames
    bool started = false;
    bool frame_ended = false;  // by the last call
    bool checksum_failed = false;
    bool out_full = false;  // by the last call: more may wait to come out
    // The first bytes of the frame being decoded (or ended last): its magic
    // and its frame header descriptor, which says whether a checksum ends it.
    std::array<std::uint8_t, 5> head{};
    std::size_t head_have = 0;
    ~Impl() { ZSTD_freeDCtx(ctx); }
};

ZstdDecoder::ZstdDecoder() : impl_(std::make_unique<Impl>()) {}
ZstdDecoder::~ZstdDecoder() = default;
ZstdDecoder::ZstdDecoder(ZstdDecoder&&) noexcept = default;
ZstdDecoder& ZstdDecoder::operator=(ZstdDecoder&&) noexcept = default;

Result<ZstdDecoder> ZstdDecoder::create(int window_log_max) {
    ZstdDecoder d;
    d.impl_->ctx = ZSTD_createDCtx();
    if (!d.impl_->ctx) return CoreError::limit("zstd: brak pamięci");
    const std::size_t r = ZSTD_DCtx_setParameter(d.impl_->ctx, ZSTD_d_windowLogMax, window_log_max);
    if (ZSTD_isError(r)) return CoreError::io_condition(ZSTD_getErrorName(r));
    return d;
}

Result<bool> ZstdDecoder::code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                               bool in_finished) {
    Impl& d = *impl_;
    d.frame_ended = false;
    if (in.empty() && in_finished && d.pending == 0 && d.started) return true;
    // libzstd drops what a call decoded when the call fails, so a call is
    // given no more input than the block it asks for, and none while
    // decoded bytes wait to be handed on: a checksum is then compared in a
    // call of its own, after all of its frame's bytes came out.
    ZSTD_inBuffer ib{in.data(), 0, 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    std::size_t r = 0;
    bool frame_start = false;  // the input taken starts a frame
    for (bool flush_only = d.out_full;; flush_only = false) {
        const std::size_t hint = d.pending > 0 ? d.pending : ZSTD_FRAMEHEADERSIZE_MIN(ZSTD_f_zstd1);
        frame_start = !flush_only && d.pending == 0;
        ib = ZSTD_inBuffer{in.data(), flush_only ? 0 : std::min(in.size(), hint), 0};
        r = ZSTD_decompressStream(d.ctx, &ob, &ib);
        // A call that only handed on what waited and found nothing waiting
        // takes its input at once: a caller reads no progress as the end.
        if (!flush_only || ZSTD_isError(r) || ob.pos > 0) break;
        d.pending = r;
    }
    // No byte of a frame comes out before its header was taken whole.
    if (frame_start && ib.pos > 0) d.head_have = 0;
    const std::size_t head_n = std::min(ib.pos, d.head.size() - d.head_have);
    std::copy_n(in.data(), head_n, d.head.data() + d.head_have);
    d.head_have += head_n;
    d.out_full = ob.size > 0 && ob.pos == ob.size;
    in = in.subspan(ib.pos);
    out = out.subspan(ob.pos);
    if (ZSTD_isError(r)) {
        d.checksum_failed = ZSTD_getErrorCode(r) == ZSTD_error_checksum_wrong;
        return zstd_decoder_error(r);
    }
    d.frame_ended = r == 0 && (ib.pos > 0 || ob.pos > 0);
    d.started = true;
    d.pending = r;
    if (r == 0 && in.empty() && in_finished) return true;
    if (in_finished && in.empty() && ib.pos == 0 && ob.pos == 0 && out.size() > 0)
        return CoreError::corrupted("zstd: dane się urywają");
    return false;
}

bool ZstdDecoder::run_ended() const {
    return impl_->frame_ended;
}

bool ZstdDecoder::check_failed() const {
    return impl_->checksum_failed;
}

bool ZstdDecoder::run_unchecked() const {
    const Impl& d = *impl_;
    if (d.head_have < d.head.size()) return false;
    const std::uint32_t magic = static_cast<std::uint32_t>(d.head[0]) |
                                (static_cast<std::uint32_t>(d.head[1]) << 8) |
                                (static_cast<std::uint32_t>(d.head[2]) << 16) |
                                (static_cast<std::uint32_t>(d.head[3]) << 24);
    // The descriptor's bit 2: Content_Checksum_flag.
    return magic == ZSTD_MAGICNUMBER && (d.head[4] & 0x04) == 0;
}

CoreError zstd_decoder_error(std::size_t code) {
    // In the words the other decoders use for the same kind of damage:
    // libzstd's own names are English.
    switch (ZSTD_getErrorCode(code)) {
        case ZSTD_error_memory_allocation: return CoreError::limit("zstd: brak pamięci");
        case ZSTD_error_frameParameter_windowTooLarge:
            return CoreError::unsupported("zstd: okno kompresji większe niż dopuszczalne");
        case ZSTD_error_checksum_wrong:
            return CoreError::corrupted("zstd: suma kontrolna się nie zgadza");
        // A frame that decodes to more than its header says (decoded into
        // a buffer of that size), or whose data ends before it is whole.
        case ZSTD_error_dstSize_tooSmall:
            return CoreError::corrupted("zstd: rozmiar ramki nie zgadza się z nagłówkiem");
        case ZSTD_error_srcSize_wrong: return CoreError::corrupted("zstd: dane się urywają");
        default: return CoreError::corrupted("zstd: dane są uszkodzone");
    }
}

}  // namespace varlo

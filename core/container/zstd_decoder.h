// A streaming zstd decoder of the same shape as the archive formats' stream
// decoders (core/formats/codecs/stream_codecs.h): the own container's frames and
// the formats' zstd streams read through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/base/error.h"

namespace varlo {

// The error of a failing libzstd decoding call, with the texts ZstdDecoder
// gives: for decoders of single frames.
CoreError zstd_decoder_error(std::size_t code);

// zstd's own bound on a frame's window (128 MiB): no compression level asks
// for more, only long-distance modes do.
inline constexpr int ZSTD_LEVEL_WINDOW_LOG = 27;

// zstd frames one after another, with windows of up to 2^`window_log_max`
// bytes (31: 2 GiB, what `zstd --long=31` writes); a larger window is
// `unsupported`.
class ZstdDecoder {
public:
    static Result<ZstdDecoder> create(int window_log_max = 31);
    ~ZstdDecoder();
    ZstdDecoder(ZstdDecoder&&) noexcept;
    ZstdDecoder& operator=(ZstdDecoder&&) noexcept;
    Result<bool> code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                      bool in_finished);
    // True right after `code` finished a frame: what follows is under the
    // checksum of another frame.
    bool run_ended() const;
    // True when `code` failed at a frame's checksum: the failure may lie in
    // any byte of that frame, all of which it decoded.
    bool check_failed() const;
    // True when the frame the last output came from carries no checksum
    // (`zstd --no-check`, and what many libraries write by default): its
    // content is decoded unverified.
    bool run_unchecked() const;

private:
    struct Impl;
    ZstdDecoder();
    std::unique_ptr<Impl> impl_;
};

}  // namespace varlo

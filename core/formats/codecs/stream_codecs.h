// Streaming decoders over zlib (raw Deflate, gzip), libbz2, liblzma (xz) and
// libzstd (core/container/zstd_decoder.h, which the own container reads its
// frames with) with the same shape as the raw LZMA decoders
// (core/formats/codecs/lzma_raw.h), for the archive formats that store such streams
// themselves and for the compressed tar family and single streams. The
// whole-file decoders read every member, stream or frame that follows the
// first to the end of the input: stopping after the first would pass a
// truncated file as complete.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/base/error.h"
#include "core/container/zstd_decoder.h"

namespace varlo {

// Raw Deflate (no zlib or gzip wrapper). Errors: `corrupted`.
class InflateDecoder {
public:
    static Result<InflateDecoder> create();
    ~InflateDecoder();
    InflateDecoder(InflateDecoder&&) noexcept;
    InflateDecoder& operator=(InflateDecoder&&) noexcept;
    // As LzmaRawDecoder::code: advances both spans, true once the stream ended.
    Result<bool> code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                      bool in_finished);

private:
    struct Impl;
    InflateDecoder();
    std::unique_ptr<Impl> impl_;
};

// BZip2 streams; several streams one after another decode as one. With
// `ends_at_foreign_bytes`, bytes after a whole stream that do not start
// another (tape padding, a mail footer, as bzip2 itself passes them over)
// end the data there instead of failing it.
class Bzip2Decoder {
public:
    static Result<Bzip2Decoder> create(bool ends_at_foreign_bytes = false);
    ~Bzip2Decoder();
    Bzip2Decoder(Bzip2Decoder&&) noexcept;
    Bzip2Decoder& operator=(Bzip2Decoder&&) noexcept;
    Result<bool> code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                      bool in_finished);
    // True right after `code` reached the end of a stream (its CRC checked).
    bool run_ended() const;
    // Once the data ended at bytes that start no stream: how many of them
    // `code` took in; what the decoder would have failed with there.
    std::optional<std::uint64_t> foreign_taken() const;
    CoreError foreign_error() const;

private:
    struct Impl;
    Bzip2Decoder();
    std::unique_ptr<Impl> impl_;
};

// gzip files: every member one after another decodes as one stream. With
// `ends_at_foreign_bytes`, bytes after a whole member that do not start
// another (no gzip magic: tape padding, a mail footer, as gzip passes them
// over) end the data there instead of failing it.
class GzipDecoder {
public:
    static Result<GzipDecoder> create(bool ends_at_foreign_bytes = false);
    ~GzipDecoder();
    GzipDecoder(GzipDecoder&&) noexcept;
    GzipDecoder& operator=(GzipDecoder&&) noexcept;
    Result<bool> code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                      bool in_finished);
    // True right after `code` reached the end of a member: the input it left
    // starts where the next member must. A caller that resumes elsewhere at
    // such a boundary decodes exactly what one pass over the file would.
    bool member_ended() const;
    bool run_ended() const { return member_ended(); }
    // True right after `code` failed at a member's trailer: its CRC-32 or
    // length does not match what the member decoded to.
    bool check_failed() const;
    // The next input starts where a member ended before (a reader that goes
    // on at a member boundary it did not decode itself).
    void resume_after_member();
    // As Bzip2Decoder's.
    std::optional<std::uint64_t> foreign_taken() const;
    CoreError foreign_error() const;

private:
    struct Impl;
    GzipDecoder();
    std::unique_ptr<Impl> impl_;
};

// xz files: concatenated streams decode as one. `memory_limit` bounds what
// the stream's headers may make the decoder reserve (a ZIP entry passes what
// its declared size can use); beyond it the error is `limit`.
class XzDecoder {
public:
    static Result<XzDecoder> create(std::uint64_t memory_limit = UINT64_MAX);
    ~XzDecoder();
    XzDecoder(XzDecoder&&) noexcept;
    XzDecoder& operator=(XzDecoder&&) noexcept;
    Result<bool> code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                      bool in_finished);

private:
    struct Impl;
    XzDecoder();
    std::unique_ptr<Impl> impl_;
};

// Whether liblzma verifies the check an xz stream's flags name (an
// `lzma_check`): CRC-32, CRC-64 or SHA-256. A stream of type None carries
// no check, and one of a type liblzma cannot compute is decoded without
// verifying it, as `xz -t` warns: neither confirms what it holds.
bool xz_check_verified(int check);

// The error of an xz decoder's failing liblzma code (an `lzma_ret`), with
// the texts XzDecoder gives: for decoders of single blocks.
CoreError xz_decoder_error(int code);

}  // namespace varlo

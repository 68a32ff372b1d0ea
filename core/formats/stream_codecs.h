// Streaming decoders over zlib (raw Deflate) and libbz2 with the same shape
// as the raw LZMA decoders (core/formats/lzma_raw.h), for the archive formats
// that store such streams themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/error.h"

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

// BZip2 streams; several streams one after another decode as one.
class Bzip2Decoder {
public:
    static Result<Bzip2Decoder> create();
    ~Bzip2Decoder();
    Bzip2Decoder(Bzip2Decoder&&) noexcept;
    Bzip2Decoder& operator=(Bzip2Decoder&&) noexcept;
    Result<bool> code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                      bool in_finished);

private:
    struct Impl;
    Bzip2Decoder();
    std::unique_ptr<Impl> impl_;
};

}  // namespace varlo

// A sequential source of bytes, the one shape every reader of archive data
// takes: the volume reader, a window of a file, a decoder's output, or memory
// in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/error.h"

namespace varlo {

class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Reads up to buf.size() bytes; 0 means the end (or an empty buffer).
    virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

// Bytes in memory as a reader; the bytes must outlive the reader.
class SpanReader final : public ByteReader {
public:
    explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    std::span<const std::uint8_t> bytes_;
};

// Reads until the buffer is full or the source ends; returns the count read.
Result<std::size_t> read_full(ByteReader& reader, std::span<std::uint8_t> buf);

}  // namespace varlo

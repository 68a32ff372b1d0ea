// The PPMd coder of 7z (method 03 04 01): Dmitry Shkarin's PPMd variant H
// (context modelling up to order 64 over a model of a declared size that is
// rebuilt from scratch whenever it is full), its symbols coded by 7z's own
// range coder. No system library offers this decoder (libarchive keeps its
// own behind its whole-archive reader), so it is ours, written from the
// algorithm's description: the model must evolve exactly as the encoder's
// did, down to when its memory runs out, so every rule of it is kept as
// the algorithm states it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/base/byte_reader.h"
#include "core/base/error.h"

namespace varlo::sevenz {

inline constexpr std::uint32_t PPMD_MIN_ORDER = 2;
inline constexpr std::uint32_t PPMD_MAX_ORDER = 64;
inline constexpr std::uint32_t PPMD_MIN_MEMORY = std::uint32_t{1} << 11;
// Model offsets are 32-bit; the model keeps a few units beside the declared size.
inline constexpr std::uint32_t PPMD_MAX_MEMORY = 0xFFFFFFFFu - 12 * 3;

struct PpmdProps {
    std::uint32_t order = 0;
    std::uint32_t memory = 0;  // bytes of model
};

// The coder's property bytes: the order, then the model size (4 bytes,
// little-endian). `unsupported` "parametry PPMd ..." when they are not five
// or lie outside the bounds above.
Result<PpmdProps> parse_ppmd_props(std::span<const std::uint8_t> props);

// The first `size` bytes that the PPMd stream in `input` decodes to. The
// model's memory is taken at the first read (`limit` when it cannot be had);
// damaged or cut data, or data that ends its stream before `size`, is
// `corrupted` ("PPMd: ..."); a failure of `input` is passed on as it is.
// Each read decodes no more than it is asked for, so a caller that checks
// for cancelling between reads is heard within one buffer's worth.
std::unique_ptr<ByteReader> make_ppmd_reader(std::unique_ptr<ByteReader> input, PpmdProps props,
                                             std::uint64_t size);

}  // namespace varlo::sevenz

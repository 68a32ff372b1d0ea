// The RISC-V branch filter undone: the converter that 7z archives (and .xz
// streams) put in front of a compressor for RISC-V machine code. JAL
// instructions and AUIPC pairs had their pc-relative targets made absolute
// (and stored big-endian) so that calls to one place repeat; undoing it
// makes them relative again. liblzma learnt this filter only after the
// version the system ships, so it is ours: a scan over the stream that
// looks at most 8 bytes ahead of where it stands.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.h"

namespace varlo {

// A streaming decoder with the interface of LzmaFilterDecoder: its output is
// as long as its input, whatever pieces either comes in.
class RiscvBranchDecoder {
public:
    // `start_offset`: the position the filtered code was taken at (usually 0).
    explicit RiscvBranchDecoder(std::uint32_t start_offset);

    // Decodes from `in` into `out`, advancing both past what was used.
    // `in_finished` says no input follows what `in` holds. Returns true once
    // all of it is out. Any bytes are valid input: it never fails.
    Result<bool> code(std::span<const std::uint8_t>& in, std::span<std::uint8_t>& out,
                      bool in_finished);

private:
    std::uint32_t position_;  // stream position of held_[0]
    std::vector<std::uint8_t> held_;
    std::size_t size_ = 0;   // bytes held
    std::size_t ready_ = 0;  // of them undone, so they may go out
    std::size_t sent_ = 0;   // of those, gone out
};

// The filter undone over `buffer`, taken at stream position `position`, as
// far as it can be without the bytes after it: returns how many bytes at the
// front are final. The rest (fewer than 8, unless the buffer is shorter) is
// looked at again once more follows, or passes as it is at the end.
std::size_t riscv_decode(std::uint32_t position, std::span<std::uint8_t> buffer);

}  // namespace varlo

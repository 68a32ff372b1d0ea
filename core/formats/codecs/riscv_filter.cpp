#include "core/formats/codecs/riscv_filter.h"

#include <algorithm>
#include <cstring>

#include "core/base/bytes.h"

namespace varlo {

namespace {

// Bytes held for the scan; anything from 8 up works, more only saves calls.
constexpr std::size_t HELD = 65536;

// Whether AUIPC and the instruction after it are no pair the encoder
// converted: the rd of AUIPC is not the rs1 of the second, or the second's
// lowest two opcode bits are not both set (as every 32-bit instruction has
// them). Shifting AUIPC left by 8 lines its rd up with the rs1 field.
bool not_a_pair(std::uint32_t auipc, std::uint32_t second) {
    return (((auipc << 8) ^ (second - 3)) & 0xF8003u) != 0;
}

// Whether an AUIPC with rd x0 or x2 is not in the form the encoder gives a
// converted pair: rd x2, the bits where the second instruction's opcode bits
// went both set, and the original rd (kept where rs1 goes) neither x0 nor x2.
bool not_a_converted_pair(std::uint32_t auipc, std::uint32_t kept_rd) {
    return static_cast<std::uint32_t>((auipc - 0x3117u) << 18) >= (kept_rd & 0x1Du);
}

}  // namespace

std::size_t riscv_decode(std::uint32_t position, std::span<std::uint8_t> buffer) {
    if (buffer.size() < 8) return 0;
    std::uint8_t* b = buffer.data();
    const std::size_t last = buffer.size() - 8;  // the scan needs 8 bytes from where it stands
    std::size_t i = 0;
    // Instructions are 2-byte aligned (compressed ones are 2 bytes long).
    for (; i <= last; i += 2) {
        std::uint32_t inst = b[i];
        if (inst == 0xEF) {
            // JAL with rd x1 or x5 (a call): its 20-bit immediate was
            // stored as an absolute address, big-endian, in its top bytes.
            const std::uint32_t b1 = b[i + 1];
            if ((b1 & 0x0D) != 0) continue;
            const std::uint32_t b2 = b[i + 2];
            const std::uint32_t b3 = b[i + 3];
            std::uint32_t addr = ((b1 & 0xF0) << 13) | (b2 << 9) | (b3 << 1);
            addr -= position + static_cast<std::uint32_t>(i);
            // Back into the J-type order of the immediate: [20|10:1|11|19:12].
            b[i + 1] = static_cast<std::uint8_t>((b1 & 0x0F) | ((addr >> 8) & 0xF0));
            b[i + 2] = static_cast<std::uint8_t>(((addr >> 16) & 0x0F) | ((addr >> 7) & 0x10) |
                                                 ((addr << 4) & 0xE0));
            b[i + 3] = static_cast<std::uint8_t>(((addr >> 4) & 0x7F) | ((addr >> 13) & 0x80));
            i += 4 - 2;
            continue;
        }
        if ((inst & 0x7F) != 0x17) continue;
        // AUIPC.
        inst = get_u32(b + i);
        std::uint32_t second = 0;
        if ((inst & 0xE80) != 0) {
            // rd is neither x0 nor x2: only a pair the encoder left
            // unconverted but had to disguise looks like this (a real
            // AUIPC with rd x2 in the converted form). It is taken back:
            // the AUIPC from rd x2 and the 20 bits kept, the second word
            // whole from the address parts.
            second = get_u32(b + i + 4);
            if (not_a_pair(inst, second)) {
                // Far enough that the second word's first half, which the
                // encoder did not touch either, is not looked at again.
                i += 6 - 2;
                continue;
            }
            const std::uint32_t addr = (inst & 0xFFFFF000u) + (second >> 20);
            inst = 0x17u | (2u << 7) | (second << 12);
            second = addr;
        } else {
            // rd x0 or x2: a converted pair holds x2 here, the original rd
            // where rs1 goes, the second instruction's low 20 bits above,
            // and the absolute address big-endian in the second word.
            const std::uint32_t kept_rd = inst >> 27;
            if (not_a_converted_pair(inst, kept_rd)) {
                i += 4 - 2;
                continue;
            }
            std::uint32_t addr = get_be32(b + i + 4);
            addr -= position + static_cast<std::uint32_t>(i);
            second = (inst >> 12) | (addr << 20);
            // The second instruction adds its 12 bits sign-extended: the
            // upper part makes up for that.
            inst = 0x17u | (kept_rd << 7) | ((addr + 0x800u) & 0xFFFFF000u);
        }
        put_u32(b + i, inst);
        put_u32(b + i + 4, second);
        i += 8 - 2;
    }
    return i;
}

RiscvBranchDecoder::RiscvBranchDecoder(std::uint32_t start_offset)
    : position_(start_offset), held_(HELD) {}

Result<bool> RiscvBranchDecoder::code(std::span<const std::uint8_t>& in,
                                      std::span<std::uint8_t>& out, bool in_finished) {
    for (;;) {
        if (sent_ < ready_) {
            const std::size_t n = std::min(ready_ - sent_, out.size());
            std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(sent_), n, out.begin());
            sent_ += n;
            out = out.subspan(n);
            if (sent_ < ready_) return false;  // no room left
        }
        // All that was undone is out: keep the rest, take more, scan again.
        std::memmove(held_.data(), held_.data() + ready_, size_ - ready_);
        position_ += static_cast<std::uint32_t>(ready_);
        size_ -= ready_;
        ready_ = sent_ = 0;
        const std::size_t take = std::min(held_.size() - size_, in.size());
        std::copy_n(in.begin(), take, held_.begin() + static_cast<std::ptrdiff_t>(size_));
        size_ += take;
        in = in.subspan(take);
        const bool last = in_finished && in.empty();
        if (size_ == 0 && last) return true;
        ready_ = riscv_decode(position_, std::span(held_).first(size_));
        // At the end the bytes the scan could not look past pass as they are.
        if (last) ready_ = size_;
        // Too few bytes for the scan: wait for more.
        if (ready_ == 0) return false;
        if (out.empty()) return false;
    }
}

}  // namespace varlo

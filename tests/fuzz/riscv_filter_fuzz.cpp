// The RISC-V branch filter's decoder on any bytes: the first four are the
// start position, the next two the sizes of the pieces its input and output
// come in, the rest the filtered code. Streamed in those pieces it must give
// exactly what one scan over the whole gives (its tail passed as it is),
// byte for byte and as long as the input, and end once the input has.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/container/container.h"
#include "core/formats/codecs/riscv_filter.h"

using namespace varlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const std::uint32_t start = get_u32(data);
    const std::size_t in_piece = 1 + data[4] % 64;
    const std::size_t out_piece = 1 + data[5] % 64;
    const std::span<const std::uint8_t> code(data + 6, size - 6);

    std::vector<std::uint8_t> whole(code.begin(), code.end());
    const std::size_t done = riscv_decode(start, whole);
    if (done > whole.size()) std::abort();

    RiscvBranchDecoder dec(start);
    std::vector<std::uint8_t> streamed(code.size() + 1);
    std::size_t in_at = 0;
    std::size_t out_at = 0;
    bool ended = false;
    // Each round moves some bytes in or out, or ends: a bound on the rounds
    // shows that it never spins.
    for (std::size_t round = 0; !ended; ++round) {
        if (round > 4 * (code.size() + 2)) std::abort();
        std::span<const std::uint8_t> in =
            code.subspan(in_at, std::min(in_piece, code.size() - in_at));
        const bool finished = in_at + in.size() == code.size();
        std::span<std::uint8_t> out =
            std::span(streamed).subspan(out_at, std::min(out_piece, streamed.size() - out_at));
        const std::size_t in_before = in.size();
        const std::size_t out_before = out.size();
        auto r = dec.code(in, out, finished);
        if (!r) std::abort();  // any bytes are valid input
        ended = *r;
        in_at += in_before - in.size();
        out_at += out_before - out.size();
    }
    if (in_at != code.size() || out_at != code.size()) std::abort();
    if (!std::equal(whole.begin(), whole.end(), streamed.begin())) std::abort();
    return 0;
}

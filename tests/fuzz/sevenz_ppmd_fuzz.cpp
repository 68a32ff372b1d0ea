// The 7z reader's PPMd decoder on any bytes with any properties: the first
// five bytes are the coder's properties (a model past 16 MiB folded below
// it, so that a run stays small), the next four the size asked for (folded
// below 256 KiB), the rest the stream. Properties outside the format's
// bounds must be refused as unsupported; otherwise the reader gives exactly
// the size asked for or stops at a `corrupted` error, never more, and never
// crashes or hangs.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/container/container.h"
#include "core/formats/sevenz/ppmd.h"

using namespace varlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint32_t MODEL_CAP = std::uint32_t{16} << 20;
    constexpr std::uint32_t OUTPUT_CAP = std::uint32_t{256} << 10;
    if (size < 9) return 0;
    std::array<std::uint8_t, 5> props{};
    std::copy_n(data, props.size(), props.begin());
    const std::uint32_t memory = get_u32(props.data() + 1);
    if (memory > MODEL_CAP) put_u32(props.data() + 1, sevenz::PPMD_MIN_MEMORY + memory % MODEL_CAP);
    auto parsed = sevenz::parse_ppmd_props(props);
    if (!parsed) {
        if (parsed.error().kind() != ErrorKind::unsupported) std::abort();
        return 0;
    }
    const std::uint64_t want = get_u32(data + 5) % OUTPUT_CAP;
    auto reader = sevenz::make_ppmd_reader(
        std::make_unique<SpanReader>(std::span<const std::uint8_t>(data + 9, size - 9)), *parsed, want);
    std::vector<std::uint8_t> buf(4093);
    std::uint64_t total = 0;
    for (;;) {
        auto got = reader->read(buf);
        if (!got) {
            if (got.error().kind() != ErrorKind::corrupted && got.error().kind() != ErrorKind::limit)
                std::abort();
            return 0;
        }
        if (*got == 0) break;
        total += *got;
        if (*got > buf.size() || total > want) std::abort();
    }
    if (total != want) std::abort();
    return 0;
}

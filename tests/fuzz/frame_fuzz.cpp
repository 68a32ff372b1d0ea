// Frame headers, read_frame, the trailer and the search for an appended
// container, on any bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/container.h"
#include "core/volumes.h"

using namespace varlo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> bytes(data, data + size);

    // Frames back to back, as extraction reads them, under a 1 MiB cap.
    constexpr std::uint32_t CAP = 1 << 20;
    auto reader = VolumeReader::from_memory(bytes);
    for (;;) {
        const std::uint64_t at = reader.position();
        auto frame = read_frame(reader, CAP);
        if (!frame) {
            if (frame.error().kind() != ErrorKind::corrupted) std::abort();
            break;
        }
        const FrameHeader& h = frame->header;
        if (frame->payload.size() != h.payload_len || h.payload_len > CAP) std::abort();
        if (reader.position() != at + FrameHeader::SIZE + h.payload_len) std::abort();
        (void)h.checksum(frame->payload);
        // The stored header, reserved bytes aside, is what to_bytes writes.
        auto again = h.to_bytes();
        for (std::size_t i = 0; i < FrameHeader::SIZE; ++i)
            if (i != 2 && i != 3 && again[i] != bytes[at + i]) std::abort();
    }

    // The trailer at the end: a parsed trailer writes back its first 28 bytes.
    if (size >= Trailer::SIZE) {
        std::span<const std::uint8_t, Trailer::SIZE> tail(data + size - Trailer::SIZE,
                                                          Trailer::SIZE);
        auto trailer = Trailer::parse(tail);
        if (trailer) {
            auto again = trailer->to_bytes();
            if (!std::equal(again.begin(), again.begin() + 28, tail.begin())) std::abort();
        } else if (trailer.error().kind() != ErrorKind::corrupted) {
            std::abort();
        }
    }

    MemorySource source(bytes);
    auto found = find_embedded_archive(source, size);
    if (!found) std::abort();  // memory never fails to read
    if (*found && **found >= size) std::abort();
    return 0;
}

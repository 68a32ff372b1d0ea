// Frame headers, read_frame, the data-frame reader and its decoder, the
// file-list frame and its text, the trailer and the search for an appended
// container, on any bytes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/container/container.h"
#include "core/container/volumes.h"
#include "core/formats/own/frames.h"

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

    // The same bytes as the data frames of an unencrypted container with
    // 64 KiB blocks, ending at the end: each frame read either fails as
    // damage or decodes to at most one block.
    {
        Header header;
        header.block_size = 65536;
        const CipherSet none;
        const std::array<std::uint8_t, ARCHIVE_ID_LEN> id{};
        ZstdDecompressor decompressor;
        auto data_reader = VolumeReader::from_memory(bytes);
        DataFrameReader frames(data_reader, header, none, 8, header.length() + size);
        for (;;) {
            auto frame = frames.next(BlockBuffer());
            if (!frame) {
                const ErrorKind k = frame.error().kind();
                if (k != ErrorKind::corrupted && k != ErrorKind::tampered) std::abort();
                break;
            }
            if (!*frame) break;
            auto block = decode_data_frame(none, id, decompressor, std::move(**frame), BlockBuffer());
            if (block && block->size() > header.block_size) std::abort();
            if (!block && block.error().kind() != ErrorKind::corrupted &&
                block.error().kind() != ErrorKind::tampered)
                std::abort();
        }

        // The whole input as a file-list frame: its text, read to the end
        // under a 1 MiB bound, never gives more than that or than it declares.
        auto list_reader = VolumeReader::from_memory(bytes);
        auto list = ListFrame::read(list_reader, size, none, id);
        if (list) {
            constexpr std::uint64_t MAX = 1 << 20;
            auto text = list->text(MAX, [] { return CoreError::limit("za duzo"); });
            std::uint64_t total = 0;
            for (;;) {
                auto piece = text->next();
                if (!piece) {
                    const ErrorKind k = piece.error().kind();
                    if (k != ErrorKind::corrupted && k != ErrorKind::limit) std::abort();
                    break;
                }
                if (piece->empty()) {
                    if (total != list->text_length()) std::abort();
                    break;
                }
                total += piece->size();
                // A stored text is the payload itself, bounded by the input.
                if (total > std::max<std::uint64_t>(MAX, size) || total > list->text_length())
                    std::abort();
            }
        }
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

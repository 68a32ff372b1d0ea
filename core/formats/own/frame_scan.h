// The frame walk that salvaging a damaged own container needs: frames read
// one at a time wherever the reader stands, whatever came before them, and
// the search for the next frame header after damage. What a caller learns
// of a frame is what it says (its index, its block's length, whether it
// holds data, whether its CRC holds) and, decoded, its block; the layout
// stays with the codec.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/container/container.h"
#include "core/container/crypto.h"
#include "core/container/volumes.h"

namespace varlo {

struct Frame;
class ZstdDecompressor;

// The bytes the search reads at a time, and keeps between calls.
inline constexpr std::size_t FRAME_SEARCH_WINDOW = 8388608;

class FrameScan {
public:
    // A frame read whole, not yet decoded.
    class Found {
    public:
        Found(Found&&) noexcept;
        Found& operator=(Found&&) noexcept;
        ~Found();

        std::uint64_t index() const;
        // The length of the block the frame says it holds.
        std::uint32_t raw_len() const;
        bool is_data() const;
        // Its CRC holds over its header and its payload.
        bool intact() const;

    private:
        friend class FrameScan;
        explicit Found(std::unique_ptr<Frame> frame);
        std::unique_ptr<Frame> frame_;
    };

    // Frames of the container `header` opens, read from `reader` with the
    // container's keys: a frame's payload may be no larger than a block and
    // its layers.
    FrameScan(VolumeReader& reader, const Header& header, const CipherSet& ciphers,
              std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id);
    ~FrameScan();
    FrameScan(const FrameScan&) = delete;
    FrameScan& operator=(const FrameScan&) = delete;

    // The frame at the reader's position, when it can be read whole and lies
    // inside the archive; nothing otherwise (the reader then stands after
    // what was read). Its header is looked at before its payload is read,
    // so a forged length costs neither memory nor a read. A read that fails
    // stays the I/O error it is.
    Result<std::optional<Found>> read();

    // The block of a data frame that passes its CRC, its layers and its
    // length (no more than a block); nothing for any failure.
    std::optional<std::vector<std::uint8_t>> decode(Found frame);

    // Places the reader at the first candidate for frame `wanted` at or
    // after its position: a frame header whose index lies at or a little
    // above `wanted`. True when one was found. The window read is kept
    // between calls, so a search goes on where the last one stood instead of
    // reading the window again; the stretch from some position to the end
    // that has been searched whole is remembered with the few look-alikes it
    // holds, so it is never scanned twice (a zeroed data area costs one
    // pass, not one per file).
    Result<bool> find(std::uint64_t wanted);

private:
    bool window_holds(std::uint64_t at) const;
    Status fill(std::uint64_t at);

    VolumeReader& reader_;
    const Header& header_;
    const CipherSet& ciphers_;
    std::array<std::uint8_t, ARCHIVE_ID_LEN> archive_id_{};
    std::unique_ptr<ZstdDecompressor> decompressor_;
    std::vector<std::uint8_t> window_;
    std::uint64_t start_ = 0;
    std::size_t len_ = 0;
    // Every position from tail_ on that could start a candidate has been
    // searched; these are its look-alikes in order.
    std::uint64_t tail_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> tail_lookalikes_;
};

}  // namespace varlo

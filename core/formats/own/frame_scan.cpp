/*
 * Finds and reads frames in a container whose frame sequence may be broken. find() places the
 * reader at bytes that look like a data frame's header, read() loads the frame standing there, and
 * decode() turns it into its block. The three are linked through the shared reader's position, so
 * moving the reader between calls changes what they work on. A hit from find() is only a guess
 * from the header bytes; the CRC check in intact() or decode() settles it.
 */
#include "core/formats/own/frame_scan.h"

#include <algorithm>

#include "core/formats/own/frame_codec.h"

namespace varlo {

namespace {

// A frame-header candidate's index lies this close above the wanted one.
constexpr std::uint64_t CANDIDATE_INDEX_SPAN = 1000000;
constexpr std::uint32_t CANDIDATE_MAX_RAW = 67108864;
// Frame-header look-alikes remembered for a searched stretch of the archive;
// a stretch with more is searched again when asked.
constexpr std::size_t REMEMBERED_LOOKALIKES = 4096;

// Everything of a frame header but its index: what a search for the next
// frame can tell without knowing which frame it wants (a data frame, the
// reserved bytes zero, a block no larger than any block, some payload).
bool frame_lookalike(const std::uint8_t* p) {
    // The flags and the CRC are not looked at, so chance bytes inside a payload can match. The
    // offsets are those of FrameHeader::prefix().
    return p[0] == static_cast<std::uint8_t>(FrameKind::data) && p[2] == 0 && p[3] == 0 &&
           get_u32(p + 12) <= CANDIDATE_MAX_RAW && get_u32(p + 16) != 0;
}

std::uint64_t lookalike_index(const std::uint8_t* p) {
    return get_u64(p + 4);
}

// The first test keeps the subtraction from wrapping. For wanted = 10 the indexes 10 to 1000009
// pass.
bool index_wanted(std::uint64_t index, std::uint64_t wanted) {
    return index >= wanted && index - wanted < CANDIDATE_INDEX_SPAN;
}

}  // namespace

FrameScan::Found::Found(std::unique_ptr<Frame> frame) : frame_(std::move(frame)) {}
// Defaulted here because Frame is incomplete in the header and unique_ptr needs the whole type to
// delete it.
FrameScan::Found::Found(Found&&) noexcept = default;
FrameScan::Found& FrameScan::Found::operator=(Found&&) noexcept = default;
FrameScan::Found::~Found() = default;

std::uint64_t FrameScan::Found::index() const {
    return frame_->header.index;
}

std::uint32_t FrameScan::Found::raw_len() const {
    return frame_->header.raw_len;
}

bool FrameScan::Found::is_data() const {
    return frame_->header.kind == static_cast<std::uint8_t>(FrameKind::data);
}

bool FrameScan::Found::intact() const {
    return frame_->header.checksum(frame_->payload) == frame_->header.crc;
}

// The reader, header and ciphers are kept by reference and must outlive the scan; the archive id
// is copied. tail_ starts at the first position too late for a candidate: with a length of 100 it
// is 76, as position 75 is the last with 25 bytes left.
FrameScan::FrameScan(VolumeReader& reader, const Header& header, const CipherSet& ciphers,
                     std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id)
    : reader_(reader),
      header_(header),
      ciphers_(ciphers),
      decompressor_(std::make_unique<ZstdDecompressor>()),
      tail_(reader.length() > FrameHeader::SIZE ? reader.length() - FrameHeader::SIZE : 0) {
    std::copy(archive_id.begin(), archive_id.end(), archive_id_.begin());
}

FrameScan::~FrameScan() = default;

Result<std::optional<FrameScan::Found>> FrameScan::read() {
    const auto cap = static_cast<std::uint32_t>(header_.block_size + ciphers_.overhead());
    const std::uint64_t at = reader_.position();
    const std::uint64_t len = reader_.length();
    if (at > len || len - at < FrameHeader::SIZE) {
        reader_.seek(len);
        return std::optional<Found>();
    }
    std::array<std::uint8_t, FrameHeader::SIZE> head{};
    VARLO_TRY(const std::size_t got, read_full(reader_, head));
    const FrameHeader h = FrameHeader::parse(head);
    // The earlier test guarantees at least 24 bytes from `at`, so the subtraction cannot wrap. At
    // position 900 of 1000 a payload may have at most 76 bytes.
    if (got != head.size() || h.payload_len > cap ||
        len - at - FrameHeader::SIZE < h.payload_len)
        return std::optional<Found>();
    // read_frame reads the header itself, so the reader goes back to the frame's start.
    reader_.seek(at);
    auto frame = read_frame(reader_, cap);
    if (!frame) {
        if (frame.error().kind() == ErrorKind::io) return std::move(frame).error();
        return std::optional<Found>();
    }
    return std::optional<Found>(Found(std::make_unique<Frame>(std::move(*frame))));
}

std::optional<std::vector<std::uint8_t>> FrameScan::decode(Found found) {
    Frame& frame = *found.frame_;
    // raw_len is checked before decode_frame sizes a buffer by it.
    if (!found.is_data() || frame.header.raw_len > header_.block_size) return std::nullopt;
    auto plain = decode_frame(ciphers_, archive_id_, *decompressor_, frame.header,
                              std::move(frame.payload));
    if (!plain) return std::nullopt;
    return std::move(*plain);
}

Result<bool> FrameScan::find(std::uint64_t wanted) {
    const std::uint64_t from = reader_.position();
    std::uint64_t at = from;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // position, index
    bool remember = true;
    while (at < tail_) {
        if (!window_holds(at)) {
            VARLO_CHECK(fill(at));
            if (!window_holds(at)) break;
        }
        // A candidate needs 25 bytes: its header and one payload byte.
        const std::uint64_t stop = std::min(start_ + len_ - FrameHeader::SIZE, tail_);
        for (; at < stop; ++at) {
            const std::uint8_t* p = window_.data() + (at - start_);
            if (!frame_lookalike(p)) continue;
            const std::uint64_t index = lookalike_index(p);
            if (index_wanted(index, wanted)) {
                reader_.seek(at);
                return true;
            }
            // Look-alikes with an unwanted index are kept because a later call may want them. Once
            // the list is full the stretch can no longer be remembered whole.
            if (remember && seen.size() < REMEMBERED_LOOKALIKES)
                seen.emplace_back(at, index);
            else
                remember = false;
        }
    }
    // Only a stretch scanned right up to tail_ may join it. With tail_ at 9976 and a search from
    // 5000, tail_ becomes 5000; the new entries go in front, which keeps the list in position
    // order.
    if (from < tail_ && at >= tail_ && remember &&
        seen.size() + tail_lookalikes_.size() <= REMEMBERED_LOOKALIKES) {
        seen.insert(seen.end(), tail_lookalikes_.begin(), tail_lookalikes_.end());
        tail_lookalikes_ = std::move(seen);
        tail_ = from;
    }
    // A search that began inside the remembered tail must skip the entries before its own start.
    const std::uint64_t known_from = std::max(from, tail_);
    for (const auto& [position, index] : tail_lookalikes_) {
        if (position < known_from || !index_wanted(index, wanted)) continue;
        reader_.seek(position);
        return true;
    }
    // The reader is not put back here: it stands where the last fill left it, or at `from` if no
    // fill was needed.
    return false;
}

// The strict comparison asks for 25 bytes, and an unfilled window with len_ 0 holds nothing.
bool FrameScan::window_holds(std::uint64_t at) const {
    return at >= start_ && at - start_ + FrameHeader::SIZE < len_;
}

Status FrameScan::fill(std::uint64_t at) {
    if (window_.empty()) window_.resize(FRAME_SEARCH_WINDOW);
    reader_.seek(at);
    // Near the end of the archive len_ is less than the window's size, and the bytes beyond it are
    // left over from earlier, so searches must stop by len_.
    VARLO_TRY(len_, read_full(reader_, window_));
    start_ = at;
    return {};
}

}  // namespace varlo

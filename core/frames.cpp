/*
 * Reads an archive's file list and data frames, checking each header before its payload is read.
 * ListFrame::read loads, verifies and decrypts the list in one go, and text() then yields its text
 * in pieces through ListText. Data frames take two steps: DataFrameReader::next has to run in
 * sequence, since it tracks the index and the file position, while decode_data_frame works from
 * the buffer that next() filled, which carries its own header, and needs nothing else from the
 * reader.
 */
#include "core/frames.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/formats/stream_codecs.h"

namespace varlo {

namespace {

CoreError cut_short() {
    return CoreError::corrupted("archiwum jest uciete");
}

// The file list's text as it comes out of its decrypted payload: the payload
// itself when stored, else zstd output in pieces.
class ListText final : public json::TextSource {
public:
    // Copies what it needs from the header but only views `plain`, so the list frame must outlive
    // this source.
    ListText(const FrameHeader& h, std::span<const std::uint8_t> plain, std::uint64_t max_bytes,
             std::function<CoreError()> over_max)
        : stored_(h.flags & FRAME_STORED),
          plain_(plain),
          declared_(h.raw_len),
          capacity_(std::min<std::uint64_t>(h.raw_len, MANIFEST_TEXT_CAP)),
          max_bytes_(max_bytes),
          over_max_(std::move(over_max)) {}

    Result<std::string_view> next() override {
        if (ended_) return std::string_view();
        VARLO_TRY(const std::string_view piece, produce());
        // An empty piece marks the end. Only now can the total be compared with the declared
        // length: with 300000 declared and 299000 produced, the error comes after the pieces were
        // handed out.
        if (piece.empty()) {
            ended_ = true;
            if (produced_ != declared_) return CoreError::corrupted("spis plikow ma zla dlugosc");
        }
        return piece;
    }

private:
    // A zstd piece views chunk_, which the next call overwrites, so it must be used before another
    // is asked for.
    Result<std::string_view> produce() {
        if (stored_) {
            if (produced_ != 0 || plain_.empty()) return std::string_view();
            produced_ = plain_.size();
            return std::string_view(reinterpret_cast<const char*>(plain_.data()), plain_.size());
        }
        if (!decoder_) {
            auto d = ZstdDecoder::create(ZSTD_LEVEL_WINDOW_LOG);
            if (!d) return CoreError::io_condition("nie można przygotować dekompresji zstd");
            decoder_.emplace(std::move(*d));
            chunk_.resize(131072);
        }
        for (;;) {
            std::span<const std::uint8_t> in = plain_.subspan(used_);
            std::span<std::uint8_t> out(chunk_);
            auto ended = decoder_->code(in, out, true);
            if (!ended) return list_inflate_error();
            // The decoder moves `in` past what it took, so the count comes from what remains: with
            // a payload of 1000 bytes, used_ at 400 and 250 bytes left, this call took 350 and
            // used_ becomes 750.
            const std::size_t used = (plain_.size() - used_) - in.size();
            used_ += used;
            const std::size_t made = chunk_.size() - out.size();
            if (made > 0) {
                produced_ += made;
                // Text over a limit is refused before it is handed out. The caller's limit goes
                // first, so its error wins when both are exceeded.
                if (produced_ > max_bytes_) return over_max_();
                if (produced_ > capacity_) return list_inflate_error();
                return std::string_view(reinterpret_cast<const char*>(chunk_.data()), made);
            }
            if (*ended) return std::string_view();
            // No output, and no input taken to make any: the data ends mid-frame.
            if (used == 0) return list_inflate_error();
        }
    }

    bool stored_;
    std::span<const std::uint8_t> plain_;
    std::uint64_t declared_;
    std::uint64_t capacity_;
    std::uint64_t max_bytes_;
    std::function<CoreError()> over_max_;
    std::optional<ZstdDecoder> decoder_;
    std::vector<std::uint8_t> chunk_;
    std::size_t used_ = 0;
    bool ended_ = false;
    std::uint64_t produced_ = 0;
};

}  // namespace

CoreError list_inflate_error() {
    return CoreError::corrupted("nie mozna rozpakowac spisu plikow");
}

Result<ListFrame> ListFrame::read(ByteReader& reader, std::uint64_t room, const CipherSet& ciphers,
                                  std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id) {
    std::array<std::uint8_t, FrameHeader::SIZE> head{};
    VARLO_TRY(const std::size_t got, read_full(reader, head));
    if (got != head.size()) return cut_short();
    ListFrame frame;
    frame.header_ = FrameHeader::parse(head);
    const FrameHeader& h = frame.header_;
    // The list frame must fill `room` exactly, header included. The length is widened to 64 bits
    // before the addition so that the sum cannot wrap.
    if (h.kind != static_cast<std::uint8_t>(FrameKind::file_list) ||
        FrameHeader::SIZE + std::uint64_t{h.payload_len} != room)
        return CoreError::corrupted("spis plikow jest uszkodzony");
    // Must come before the resize, as this length is read from the file and sets the size of the
    // allocation.
    if (h.payload_len > MANIFEST_FRAME_CAP)
        return CoreError::corrupted(fmt::format("ramka {} ma niedozwolony rozmiar", h.index));
    frame.plain_.resize(h.payload_len);
    VARLO_TRY(const std::size_t read, read_full(reader, frame.plain_));
    if (read != frame.plain_.size()) return cut_short();
    // The checksum covers the payload as stored, so it is compared before decrypt() changes the
    // bytes in place.
    if (h.checksum(frame.plain_) != h.crc)
        return CoreError::corrupted("suma kontrolna spisu plikow sie nie zgadza");
    VARLO_CHECK(ciphers.decrypt(frame_nonce(h.index, h.kind), frame_ad(archive_id, h),
                                frame.plain_));
    return frame;
}

std::unique_ptr<json::TextSource> ListFrame::text(std::uint64_t max_bytes,
                                                  std::function<CoreError()> over_max) const {
    return std::make_unique<ListText>(header_, plain_, max_bytes, std::move(over_max));
}

// position_ starts just behind the archive header. The reader must already stand there, as nothing
// here seeks.
DataFrameReader::DataFrameReader(ByteReader& reader, const Header& header,
                                 const CipherSet& ciphers, std::uint64_t count, std::uint64_t end)
    : reader_(reader),
      block_size_(header.block_size),
      payload_cap_(header.block_size + ciphers.overhead()),
      count_(count),
      end_(end),
      position_(header.length()) {}

Result<std::optional<BlockBuffer>> DataFrameReader::next(BlockBuffer room) {
    const auto stray_bytes = [] {
        return CoreError::tampered("miedzy danymi a spisem plikow sa obce bajty");
    };
    if (index_ == count_) {
        if (position_ != end_) return stray_bytes();
        return std::nullopt;
    }
    const std::uint64_t s = index_;
    std::array<std::uint8_t, FrameHeader::SIZE> head{};
    VARLO_TRY(std::size_t got, read_full(reader_, head));
    if (got != head.size()) return cut_short();
    const FrameHeader h = FrameHeader::parse(head);
    if (h.kind != static_cast<std::uint8_t>(FrameKind::data) || h.index != s)
        return CoreError::tampered(fmt::format("ramka {} jest nie na swoim miejscu", s));
    if (h.payload_len > payload_cap_ || h.raw_len > block_size_)
        return CoreError::corrupted(fmt::format("ramka {} ma niedozwolony rozmiar", s));
    // The block carries the payload followed by the frame header.
    BlockBuffer frame = std::move(room);
    frame.resize(std::size_t{h.payload_len} + head.size());
    VARLO_TRY(got, read_full(reader_, std::span<std::uint8_t>(frame.data(), h.payload_len)));
    if (got != h.payload_len) return cut_short();
    // With the header last, the payload starts at offset 0 and decode_data_frame can drop the
    // header by shortening the buffer: 1000 payload bytes make a buffer of 1000 +
    // FrameHeader::SIZE.
    std::copy(head.begin(), head.end(), frame.begin() + h.payload_len);
    position_ += FrameHeader::SIZE + h.payload_len;
    ++index_;
    // Checked along with the last frame, so a wrong end is reported in place of that frame, not
    // one call later.
    if (index_ == count_ && position_ != end_) return stray_bytes();
    return std::optional(std::move(frame));
}

Result<BlockBuffer> decode_data_frame(const CipherSet& ciphers,
                                      std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
                                      ZstdDecompressor& decompressor, BlockBuffer frame,
                                      BlockBuffer room) {
    if (frame.size() < FrameHeader::SIZE) internal_error("ramka bez nagłówka");
    std::array<std::uint8_t, FrameHeader::SIZE> head{};
    // Copied out first, because the resize below cuts these bytes off.
    std::copy(frame.end() - FrameHeader::SIZE, frame.end(), head.begin());
    frame.resize(frame.size() - FrameHeader::SIZE);
    return decode_frame(ciphers, archive_id, decompressor, FrameHeader::parse(head),
                        std::move(frame), std::move(room));
}

}  // namespace varlo

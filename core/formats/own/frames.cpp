/*
 * Turns the bytes of a container into checked frames and takes frames apart again into plain
 * blocks. On the producer side, peek() reads and checks a header, then next() or append_next()
 * reads the payload behind it, and send_all() chooses between the two by frame size. On the worker
 * side, decode_data_frame and decode_data_frames undo the two layouts this produces, so a change
 * to either layout must be made on both sides. Headers are checked against their limits before
 * memory is sized from them. Reading the file list and reading a single file's frames are separate
 * paths that share no state with the data frame reader.
 */
#include "core/formats/own/frames.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/container/zstd_decoder.h"

namespace varlo {

namespace {

CoreError cut_short() {
    return CoreError::corrupted("archiwum jest uciete");
}

CoreError stray_bytes() {
    return CoreError::tampered("miedzy danymi a spisem plikow sa obce bajty");
}

// A frame is small when neither its payload nor its block exceeds this
// share of the block size; a batch holds up to one block of both, and no
// more frames than this, so that it stays about one block's work (what a
// cancel waits for) and the consumer gets its first files early.
constexpr std::uint64_t SMALL_FRAME_DIVISOR = 4;
constexpr std::size_t MAX_BATCH_FRAMES = 64;
// The job tag of a batch; a single frame goes as it is, tag 0.
constexpr std::uint8_t FRAME_BATCH = 1;

// The file list's text as it comes out of its decrypted payload: the payload
// itself when stored, else zstd output in pieces.
class ListText final : public json::TextSource {
public:
    // declared_ keeps the length the header claims, for the exact check at the end, while
    // capacity_ is that length cut to MANIFEST_TEXT_CAP, the limit enforced during inflation.
    ListText(const FrameHeader& h, std::span<const std::uint8_t> plain, std::uint64_t max_bytes,
             std::function<CoreError()> over_max)
        : stored_(h.flags & FRAME_STORED),
          plain_(plain),
          declared_(h.raw_len),
          capacity_(std::min<std::uint64_t>(h.raw_len, MANIFEST_TEXT_CAP)),
          max_bytes_(max_bytes),
          over_max_(std::move(over_max)) {}

    // An empty piece means the end of the text. The declared length can be compared only then, so
    // a caller that stops early never learns of a text that is too short. Once ended_ is set,
    // further calls return empty pieces without touching the decoder.
    Result<std::string_view> next() override {
        if (ended_) return std::string_view();
        VARLO_TRY(const std::string_view piece, produce());
        if (piece.empty()) {
            ended_ = true;
            if (produced_ != declared_) return CoreError::corrupted("spis plikow ma zla dlugosc");
        }
        return piece;
    }

private:
    Result<std::string_view> produce() {
        if (stored_) {
            // A stored list goes out whole as one piece; a nonzero produced_ shows that this has
            // happened, and the second call then reports the end.
            if (produced_ != 0 || plain_.empty()) return std::string_view();
            produced_ = plain_.size();
            return std::string_view(reinterpret_cast<const char*>(plain_.data()), plain_.size());
        }
        // Created on the first call for compressed text, so a stored list costs neither a decoder
        // nor the 128 KiB chunk.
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
            // The decoder moves both spans past what it used and filled, so the differences in
            // size give the counts: with 1000 bytes left before the call and 400 after, 600 were
            // taken.
            const std::size_t used = (plain_.size() - used_) - in.size();
            used_ += used;
            const std::size_t made = chunk_.size() - out.size();
            if (made > 0) {
                produced_ += made;
                // The caller's limit is tested first, so text that passes both limits is reported
                // through over_max_ and not as damage.
                if (produced_ > max_bytes_) return over_max_();
                if (produced_ > capacity_) return list_inflate_error();
                // The view points into chunk_, which the next call overwrites, so the caller must
                // finish with a piece before asking for another.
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
    // The lengths must match exactly: with a 24-byte header and a room of 1024, only a payload_len
    // of 1000 passes. The payload length is widened to 64 bits before the addition.
    if (h.kind != static_cast<std::uint8_t>(FrameKind::file_list) ||
        FrameHeader::SIZE + std::uint64_t{h.payload_len} != room)
        return CoreError::corrupted("spis plikow jest uszkodzony");
    // Checked before the resize below, so that the header cannot ask for more memory than the cap.
    if (h.payload_len > MANIFEST_FRAME_CAP)
        return CoreError::corrupted(fmt::format("ramka {} ma niedozwolony rozmiar", h.index));
    frame.plain_.resize(h.payload_len);
    VARLO_TRY(const std::size_t read, read_full(reader, frame.plain_));
    if (read != frame.plain_.size()) return cut_short();
    // The checksum covers the payload as it lies in the file. Decryption works in place on the
    // same buffer, so this test has to come before it.
    if (h.checksum(frame.plain_) != h.crc)
        return CoreError::corrupted("suma kontrolna spisu plikow sie nie zgadza");
    VARLO_CHECK(ciphers.decrypt(frame_nonce(h.index, h.kind), frame_ad(archive_id, h),
                                frame.plain_));
    return frame;
}

// Each source has its own decoder and counters and shares just the decrypted bytes, so one reading
// does not disturb another.
std::unique_ptr<json::TextSource> ListFrame::text(std::uint64_t max_bytes,
                                                  std::function<CoreError()> over_max) const {
    return std::make_unique<ListText>(header_, plain_, max_bytes, std::move(over_max));
}

// position_ is counted here and not asked of the reader, so it is right only if the reader really
// stands just behind the header. A payload may exceed the block size by what the ciphers add,
// hence the overhead in payload_cap_.
DataFrameReader::DataFrameReader(ByteReader& reader, const Header& header,
                                 const CipherSet& ciphers, std::uint64_t count, std::uint64_t end)
    : reader_(reader),
      block_size_(header.block_size),
      payload_cap_(header.block_size + ciphers.overhead()),
      count_(count),
      end_(end),
      position_(header.length()) {}

Result<std::optional<FrameHeader>> DataFrameReader::peek() {
    // Repeated calls answer from the kept header and read nothing, so peek() may be called freely
    // before the frame is taken.
    if (peeked_) return std::optional(FrameHeader::parse(*peeked_));
    if (index_ == count_) {
        // With a count of zero take_payload() never runs, so this is the place where stray bytes
        // are found in a container without data frames.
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
    // Kept only after all checks have passed, so next() and append_next() size their buffers from
    // a checked header. index_ does not move yet, which lets index() name the frame at fault.
    peeked_ = head;
    return std::optional(h);
}

// Needs a header kept by peek() and room for its payload_len bytes at `into`. The kept header is
// dropped before the read, so callers must copy it out first.
Status DataFrameReader::take_payload(std::uint8_t* into) {
    const FrameHeader h = FrameHeader::parse(*peeked_);
    peeked_.reset();
    VARLO_TRY(const std::size_t got, read_full(reader_, std::span<std::uint8_t>(into, h.payload_len)));
    if (got != h.payload_len) return cut_short();
    // Moves on only after a complete read. With a container header of 64 bytes and a first payload
    // of 1000, the position becomes 64 + 24 + 1000 = 1088.
    position_ += FrameHeader::SIZE + h.payload_len;
    ++index_;
    // Bytes between the last frame and the file list are told with the last
    // frame, so that the file it ends is never committed first.
    if (index_ == count_ && position_ != end_) return stray_bytes();
    return {};
}

Result<std::optional<BlockBuffer>> DataFrameReader::next(BlockBuffer room) {
    VARLO_TRY(const std::optional<FrameHeader> h, peek());
    if (!h) return std::nullopt;
    // The block carries the payload followed by the frame header.
    BlockBuffer frame = std::move(room);
    // With the header at the back, decoding can cut it off by shrinking the block, and the payload
    // need not move. A payload of 1000 bytes gives a block of 1024 with the header at offset 1000.
    frame.resize(std::size_t{h->payload_len} + FrameHeader::SIZE);
    std::copy(peeked_->begin(), peeked_->end(), frame.begin() + h->payload_len);
    VARLO_CHECK(take_payload(frame.data()));
    return std::optional(std::move(frame));
}

// When the read fails, the batch keeps its grown size with an incomplete frame at the end; the
// caller has to cut it back, as send_all() does.
Status DataFrameReader::append_next(BlockBuffer& batch) {
    VARLO_TRY(const std::optional<FrameHeader> h, peek());
    if (!h) internal_error("ramka za ostatnią");
    const std::size_t at = batch.size();
    batch.resize(at + FrameHeader::SIZE + h->payload_len);
    std::copy(peeked_->begin(), peeked_->end(), batch.begin() + at);
    return take_payload(batch.data() + at + FrameHeader::SIZE);
}

Status DataFrameReader::send_all(BlockSender& sender) {
    // Room for the largest frame the header allows, from the run's buffers.
    const std::uint64_t room = payload_cap_ + FrameHeader::SIZE;
    // For a block size of 1 MiB this is 256 KiB, compared with both the payload and the raw
    // length.
    const std::uint64_t small = block_size_ / SMALL_FRAME_DIVISOR;
    BlockBuffer batch;
    std::uint64_t batch_raw = 0;
    std::size_t batch_frames = 0;
    const auto send_batch = [&]() -> Status {
        // batch_frames, not the buffer's size, tells whether a batch is open: the buffer is moved
        // away on sending, and the next small frame fetches a new one.
        if (batch_frames == 0) return {};
        batch_frames = 0;
        batch_raw = 0;
        return sender.send_block(std::move(batch), FRAME_BATCH);
    };
    // A frame that fails stops the run at that frame: the frames before
    // it still go on.
    const auto failing = [&](CoreError error) -> Status {
        (void)send_batch();
        return error;
    };
    for (;;) {
        if (sender.cancel_requested()) return CoreError::cancelled();
        auto peeked = peek();
        if (!peeked) return failing(std::move(peeked).error());
        if (!*peeked) return send_batch();
        // Refers to the local copy in `peeked`, so it stays valid after append_next() has dropped
        // the reader's kept header.
        const FrameHeader& h = **peeked;
        const std::uint64_t size = FrameHeader::SIZE + std::uint64_t{h.payload_len};
        // Either length is enough to make a frame large, so a tiny payload that inflates to a full
        // block still gets its own job.
        if (h.raw_len > small || h.payload_len > small) {
            // The waiting batch holds earlier frames and must go first to keep the frames in
            // order.
            VARLO_CHECK(send_batch());
            VARLO_TRY(std::optional<BlockBuffer> frame, next(sender.buffer(room)));
            if (!frame) internal_error("ramka zniknęła");
            VARLO_CHECK(sender.send_block(std::move(*frame)));
            continue;
        }
        // The buffer bounds the stored bytes and the block size bounds the decoded ones. With 1
        // MiB blocks, a batch holding 900 KiB of raw data is sent before a frame of 200 KiB is
        // added. A small frame fits any empty batch, and with no batch open the send does nothing.
        if (batch_frames == MAX_BATCH_FRAMES || batch.size() + size > room ||
            batch_raw + h.raw_len > block_size_)
            VARLO_CHECK(send_batch());
        if (batch_frames == 0) {
            batch = sender.buffer(room);
            batch.clear();
        }
        const std::size_t before = batch.size();
        Status appended = append_next(batch);
        if (!appended) {
            // Cuts off the incomplete frame, so that the batch ends on a frame boundary and the
            // whole frames before it can still be decoded.
            batch.resize(before);
            return failing(std::move(appended).error());
        }
        batch_raw += h.raw_len;
        ++batch_frames;
    }
}

bool is_frame_batch(const BlockJob& job) {
    return job.tag == FRAME_BATCH;
}

std::uint64_t first_frame_index(const BlockJob& job) {
    const std::span<const std::uint8_t> data(job.data);
    // A batch starts with its first frame's header; a single frame's block
    // carries its header after the payload.
    if (is_frame_batch(job)) {
        // Taking a fixed-size prefix of a shorter span is undefined behaviour, so the length is
        // tested first.
        if (data.size() < FrameHeader::SIZE) internal_error("partia bez ramek");
        return FrameHeader::parse(data.first<FrameHeader::SIZE>()).index;
    }
    if (data.size() < FrameHeader::SIZE) internal_error("ramka bez nagłówka");
    return FrameHeader::parse(data.last<FrameHeader::SIZE>()).index;
}

Result<BlockBuffer> decode_data_frame(const CipherSet& ciphers,
                                      std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
                                      ZstdDecompressor& decompressor, BlockBuffer frame,
                                      BlockBuffer room) {
    if (frame.size() < FrameHeader::SIZE) internal_error("ramka bez nagłówka");
    std::array<std::uint8_t, FrameHeader::SIZE> head{};
    // The header is copied out before the resize cuts it away; what remains is exactly the payload
    // decode_frame expects.
    std::copy(frame.end() - FrameHeader::SIZE, frame.end(), head.begin());
    frame.resize(frame.size() - FrameHeader::SIZE);
    return decode_frame(ciphers, archive_id, decompressor, FrameHeader::parse(head),
                        std::move(frame), std::move(room));
}

Status decode_data_frames(const CipherSet& ciphers,
                          std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
                          ZstdDecompressor& decompressor, std::span<const std::uint8_t> batch,
                          BlockPool* pool, BlockBuffer& out, std::vector<std::uint64_t>& lengths) {
    const auto buffer = [pool](std::size_t n) { return pool ? pool->take(n) : BlockBuffer(n); };
    std::size_t at = 0;
    while (at < batch.size()) {
        // Batches are built by this program from complete frames, so a bad length here is an
        // internal error and not damage in the archive. `at` never passes the end, so the
        // subtraction cannot wrap.
        if (batch.size() - at < FrameHeader::SIZE) internal_error("partia ramek bez nagłówka");
        const FrameHeader h = FrameHeader::parse(batch.subspan(at).first<FrameHeader::SIZE>());
        at += FrameHeader::SIZE;
        if (batch.size() - at < h.payload_len) internal_error("partia ramek ucięta");
        // The layers come off in place: the payload is copied out of the batch.
        BlockBuffer payload = buffer(h.payload_len);
        std::copy_n(batch.begin() + static_cast<std::ptrdiff_t>(at), h.payload_len, payload.begin());
        at += h.payload_len;
        // A stored frame is not decompressed and needs no second buffer.
        BlockBuffer room = (h.flags & FRAME_STORED) ? BlockBuffer() : buffer(h.raw_len);
        VARLO_TRY(const BlockBuffer block, decode_frame(ciphers, archive_id, decompressor, h,
                                                        std::move(payload), std::move(room)));
        // Both outputs grow together, and only after the frame has decoded. Blocks of 300 and 500
        // bytes add 800 bytes to `out` and the entries 300 and 500 to `lengths`, from which the
        // caller can split them again.
        out.append(block);
        lengths.push_back(block.size());
    }
    return {};
}

Status read_file_frames(ByteReader& reader, const Header& header, const CipherSet& ciphers,
                        std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
                        std::uint64_t first, std::uint64_t count, const CancelFlag& cancel,
                        const std::function<Status(std::span<const std::uint8_t>)>& take) {
    // A file without frames succeeds at once, without reading or looking at the cancel flag.
    if (count == 0) return {};
    ZstdDecompressor decompressor;
    const auto cap = static_cast<std::uint32_t>(header.block_size + ciphers.overhead());
    for (std::uint64_t j = 0; j < count; ++j) {
        if (is_cancelled(cancel)) return CoreError::cancelled();
        VARLO_TRY(Frame frame, read_frame(reader, cap));
        // The index must follow on from `first`: with first 5 and count 3, the frames have to be
        // 5, 6 and 7.
        if (frame.header.kind != static_cast<std::uint8_t>(FrameKind::data) ||
            frame.header.index != first + j)
            return CoreError::tampered("ramka jest nie na swoim miejscu");
        VARLO_TRY(const std::vector<std::uint8_t> plain,
                  decode_frame(ciphers, archive_id, decompressor, frame.header,
                               std::move(frame.payload)));
        // The block is freed at the end of this round, so `take` must copy whatever it wants to
        // keep.
        VARLO_CHECK(take(plain));
    }
    return {};
}

}  // namespace varlo

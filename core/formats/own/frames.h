// Reading the frames of an own container: the file-list frame, whose text is
// inflated in pieces as it is read; the data frames in order for the decode
// workers, small ones in batches; and the frames of one file for a reader
// that wants that file alone. Beside the codec (frame_codec.h), whose header
// it parses, this knows how frames lie in the file and in the blocks it hands
// out (a single frame's header after its payload, a batch's headers each in
// front of theirs); the file list sees text, the extractor opaque blocks and
// jobs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/byte_reader.h"
#include "core/base/error.h"
#include "core/base/json.h"
#include "core/container/container.h"
#include "core/container/crypto.h"
#include "core/engine/pipeline.h"
#include "core/formats/own/frame_codec.h"

namespace varlo {

// The file-list frame, read, checked and decrypted. Its text may be read as
// often as the caller needs; each reading inflates it anew, in pieces.
class ListFrame {
public:
    // Reads the frame at the reader's position, which must be a file-list
    // frame filling exactly the `room` bytes up to the trailer. Its header is
    // looked at before the payload is read, so a forged length costs no
    // allocation beyond the real data; the CRC is checked before the layers
    // are removed.
    static Result<ListFrame> read(ByteReader& reader, std::uint64_t room, const CipherSet& ciphers,
                                  std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id);

    // The frame's index: the number of data frames before it.
    std::uint64_t index() const { return header_.index; }
    // The length the frame declares for its text.
    std::uint64_t text_length() const { return header_.raw_len; }

    // The text in pieces: memory grows only as real bytes arrive, whatever
    // the frame claims. Output beyond the declared length (at most 512 MiB)
    // does not inflate; output beyond `max_bytes` fails with `over_max()`; a
    // text that ends short of the declared length is damaged. The source must
    // not outlive the frame.
    std::unique_ptr<json::TextSource> text(std::uint64_t max_bytes,
                                           std::function<CoreError()> over_max) const;

private:
    FrameHeader header_;
    std::vector<std::uint8_t> plain_;  // the decrypted payload
};

// corrupted "nie mozna rozpakowac spisu plikow"; the decompressor's error is dropped.
CoreError list_inflate_error();

// The data frames of a container in order, each checked for its kind, its
// place and its size before its payload is read. What it hands out is one
// opaque block for decode_data_frame, or, for runs of small frames, several
// frames in one batch for decode_data_frames.
class DataFrameReader {
public:
    // `reader` stands at the first data frame, right after `header`; the
    // `count` frames must end exactly at `end`, where the file-list frame begins.
    DataFrameReader(ByteReader& reader, const Header& header, const CipherSet& ciphers,
                    std::uint64_t count, std::uint64_t end);

    // Every frame to a pipeline's producer in order. Small frames (a small
    // file's one frame, the short tail of a large file) travel in batches:
    // one job, one result and one token for many frames, since for them the
    // hand-overs cost more than the work. Every other frame is a job of its
    // own. A frame that fails stops the walk at that frame: the frames
    // before it still go on. The cancel flag is read before every frame.
    Status send_all(BlockSender& sender);

    // The next frame; nothing after the last. Bytes between the last frame
    // and the file list are told with the last frame, so that the file it
    // ends is never committed first. Data that ends early is damage; a read
    // that fails stays the I/O fault it is.
    // The frame is read into `room` (a pipeline buffer, grown as needed).
    Result<std::optional<BlockBuffer>> next(BlockBuffer room);

    // The next frame's header, read and checked as next() checks it (the
    // same errors), while its payload waits: a caller decides from it how to
    // take the frame. Nothing after the last frame (stray bytes before the
    // file list are an error here too). The frame is then taken by next()
    // or append_next().
    Result<std::optional<FrameHeader>> peek();
    // The next frame appended to `batch`: its 24-byte header, then its
    // payload (the form decode_data_frames walks). `batch` grows as needed.
    // Fails as next() does; after the last frame it is an internal error.
    Status append_next(BlockBuffer& batch);

    // The index of the frame read next (the one a failed read was reading).
    std::uint64_t index() const { return index_; }

private:
    // Reads the peeked frame's payload to `into` and moves past the frame.
    Status take_payload(std::uint8_t* into);

    ByteReader& reader_;
    std::uint64_t block_size_;
    std::uint64_t payload_cap_;
    std::uint64_t count_;
    std::uint64_t end_;
    std::uint64_t position_;
    std::uint64_t index_ = 0;
    std::optional<std::array<std::uint8_t, FrameHeader::SIZE>> peeked_;
};

// Whether a job of DataFrameReader::send_all carries a batch of frames
// (decode_data_frames) rather than one frame (decode_data_frame).
bool is_frame_batch(const BlockJob& job);
// The index of the first frame a job of send_all carries (its only one
// when it is no batch).
std::uint64_t first_frame_index(const BlockJob& job);

// The block a frame from DataFrameReader::next carries: CRC, layers and
// decompression as decode_frame does them.
// A compressed block is decompressed into `room`.
Result<BlockBuffer> decode_data_frame(const CipherSet& ciphers,
                                      std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
                                      ZstdDecompressor& decompressor, BlockBuffer frame,
                                      BlockBuffer room);

// The frames of a batch made by DataFrameReader::append_next, decoded in
// order as decode_data_frame decodes each one, their blocks one after the
// other in `out` (grown as needed) and each block's length appended to
// `lengths`. The frames' own buffers come from `pool` (none: fresh memory).
// A frame that fails ends the walk with its error; the blocks of the frames
// before it stay in `out` and `lengths`, so that they are still used.
Status decode_data_frames(const CipherSet& ciphers,
                          std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
                          ZstdDecompressor& decompressor, std::span<const std::uint8_t> batch,
                          BlockPool* pool, BlockBuffer& out, std::vector<std::uint64_t>& lengths);

// The `count` data frames of one file, from the reader's position on: each
// read, checked for its kind and its place (indexes `first` on) and decoded,
// its block handed to `take` in order. `cancel` is read before every frame;
// an error of `take` ends the walk.
Status read_file_frames(ByteReader& reader, const Header& header, const CipherSet& ciphers,
                        std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id,
                        std::uint64_t first, std::uint64_t count, const CancelFlag& cancel,
                        const std::function<Status(std::span<const std::uint8_t>)>& take);

}  // namespace varlo

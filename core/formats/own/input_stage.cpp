#include "core/formats/own/input_stage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "core/base/digests.h"
#include "core/base/util.h"
#include "core/platform/files.h"

namespace varlo {

namespace {

// The record of a file that is gone since the listing, or the failure to
// open it otherwise.
Result<InputRecord> unopened(const InputItem& item, const CoreError& error) {
    std::optional<std::string> note = vanished_note(item, error);
    if (!note) return open_input_error(item, error);
    InputRecord record;
    record.vanished = std::move(note);
    return record;
}

// Reads up to `len` bytes at `offset` (fewer only at the end of the file).
// The holes of a sparse file are not read but filled with zeros (a recycled
// block holds whatever it held before), so a file that is mostly holes packs
// at the speed of its digest.
Result<std::size_t> read_sparse(platform::FileHandle& file, platform::FileHandle::Extent& extent,
                                std::uint64_t offset, std::uint8_t* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        const std::uint64_t at = offset + got;
        if (at >= extent.end) extent = file.extent_at(at);
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(len - got, extent.end - at));
        if (extent.hole) {
            std::memset(buf + got, 0, n);
            got += n;
            continue;
        }
        VARLO_TRY(const std::size_t r, file.pread_some(buf + got, n, at));
        got += r;
        if (r < n) break;  // the end of the file
    }
    return got;
}

// Small files read ahead go to the workers together, up to this many in one
// job (and no more bytes than a block): each still becomes a frame of its
// own, but the job costs one hand-over instead of one per file.
constexpr std::size_t MAX_BATCH_FILES = 64;

// Hands the blocks over as jobs of the run, numbering their frames: a
// block of a larger file as a job of its own, the blocks of small files
// read ahead gathered into batches. Frames are numbered as they are taken
// and a batch goes before any later block, so the frames keep the items'
// order whatever shares a job.
class FrameSender {
public:
    FrameSender(BlockSender& sender, BlockPlaces& places, HeldBlocks& held,
                std::uint32_t block_size)
        : sender_(sender), places_(places), held_(held), block_size_(block_size) {}

    BlockSender& sender() { return sender_; }
    // The index the next frame gets.
    std::uint64_t next_frame() const { return next_frame_; }

    // One block as a job of its own, as frame next_frame(): the batch
    // waiting goes first. Its place was noted, and room asked for it.
    Status send_block(BlockBuffer block) {
        VARLO_CHECK(flush());
        places_.note_job(sender_.next_index(), BlockPlaces::JobFrames{next_frame_, {}});
        held_.sent();
        VARLO_CHECK(sender_.send_block(std::move(block)));
        ++next_frame_;
        return {};
    }

    // A small file's whole block, hashed already, into the batch (which
    // goes first when the block would not fit); its frame's index.
    Result<std::uint64_t> add_small(std::span<const std::uint8_t> bytes) {
        if (!parts_.empty() &&
            (parts_.size() == MAX_BATCH_FILES || batch_.size() + bytes.size() > block_size_))
            VARLO_CHECK(flush());
        if (parts_.empty()) {
            if (sender_.cancel_requested()) return CoreError::cancelled();
            VARLO_CHECK(held_.room_for());
            batch_ = sender_.buffer(block_size_);
            batch_.clear();
            first_ = next_frame_;
        }
        batch_.append(bytes);
        parts_.push_back(static_cast<std::uint32_t>(bytes.size()));
        return next_frame_++;
    }

    // Hands the batch over, if one is waiting.
    Status flush() {
        if (parts_.empty()) return {};
        places_.note_job(sender_.next_index(), BlockPlaces::JobFrames{first_, std::move(parts_)});
        parts_ = {};
        held_.sent();
        return sender_.send_block(std::move(batch_));
    }

private:
    BlockSender& sender_;
    BlockPlaces& places_;
    HeldBlocks& held_;
    const std::uint32_t block_size_;
    std::uint64_t next_frame_ = 0;
    BlockBuffer batch_;
    std::vector<std::uint32_t> parts_;  // the batch's block lengths
    std::uint64_t first_ = 0;           // the batch's first frame
};

// Reads one file into blocks of `block_size` bytes and hands them over; the
// file's frames are consecutive and only its last one may be short. A block
// is filled until it is full or the file ends; its buffer starts at the size
// the listing promises (plus one byte to see the end) and grows only for a
// file that grew. The cancel flag is read and `held` asked before every block.
Result<InputRecord> read_one_file(const InputItem& item, std::uint64_t number, InputOpener& opener,
                                  std::uint32_t block_size, BlockPlaces& places, HeldBlocks& held,
                                  FrameSender& frames) {
    BlockSender& sender = frames.sender();
    // The small files before it go first: they hold a buffer of the run.
    VARLO_CHECK(frames.flush());
    auto file = opener.open(item);
    if (!file) return unopened(item, file.error());
    // Holes are looked for only in files of more than one block; smaller
    // ones are read at once.
    platform::FileHandle::Extent extent{
        false, item.size > block_size ? 0 : std::numeric_limits<std::uint64_t>::max()};
    InputRecord record;
    record.first_frame = frames.next_frame();
    // The reader hashes the file's blocks itself while the workers have
    // work waiting (it would only wait for room meanwhile); from the first
    // block the workers are left waiting for, the rest of the file is
    // hashed on the workers.
    bool reader_hashes = true;
    for (bool more = true; more;) {
        if (sender.cancel_requested()) return CoreError::cancelled();
        VARLO_CHECK(held.room_for());
        const std::uint64_t expected = item.size > record.size ? item.size - record.size : 0;
        // A whole block's room from the run's buffers (recycled, never
        // zero-filled); only what the file gives is read into it.
        BlockBuffer block = sender.buffer(block_size);
        block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(expected + 1, block_size)));
        std::size_t filled = 0;
        for (;;) {
            const std::size_t want = block.size() - filled;
            VARLO_TRY(const std::size_t got,
                      in_file(read_sparse(*file, extent, record.size + filled,
                                          block.data() + filled, want),
                              item.source));
            filled += got;
            if (got < want) {
                more = false;  // the end of the file
                break;
            }
            if (block.size() == block_size) break;  // a full block; the file may go on
            block.resize(std::min<std::size_t>(block_size, 2 * block.size()));
        }
        if (filled == 0) break;
        block.resize(filled);
        record.size += filled;
        // A block that reached the end of the file tells the file's block count.
        const std::uint64_t position = frames.next_frame() - record.first_frame;
        const BlockPlaces::Place place{
            number, position,
            more ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(position + 1),
            reader_hashes && sender.jobs_waiting() > 0};
        reader_hashes = place.hashed;
        if (place.hashed)
            VARLO_CHECK(
                places.digests().add(number, position, place.blocks, frames.next_frame(), block));
        places.note(frames.next_frame(), place);
        VARLO_CHECK(frames.send_block(std::move(block)));
    }
    record.packed = packed_item(item, &*file, record.size);
    (void)file->close();
    record.frames = frames.next_frame() - record.first_frame;
    if (record.frames == 0)
        record.sha256 = hex_lower(sha256({}));
    else
        places.digests().end(number, record.frames);
    return record;
}

// Files up to this size are read whole by the helpers ahead of the
// producer: for them the system calls cost more than the bytes. Larger ones
// are read by the producer block by block into the run's buffers.
constexpr std::uint64_t READ_AHEAD_MAX = 256 * 1024;

// A small file read whole on a helper thread: its one block (none when it
// is empty), its digest and what it was on the open file.
struct FileAhead {
    std::optional<CoreError> unopened;  // why it could not be opened, as the opener said
    std::optional<CoreError> error;     // it could not be read
    bool whole = false;  // false: it grew past its listed size; the producer reads it itself
    BlockBuffer bytes;
    std::string sha256;
    PackedItem packed;
};

// Whether `item` is read ahead, and then the bytes it holds until it is
// handed over. It must fit one block with room to see its end, as
// read_one_file would read it: then the blocks are the same.
std::optional<std::uint64_t> read_ahead_cost(const InputItem& item, std::uint32_t block_size) {
    if (item.is_dir || item.size > READ_AHEAD_MAX || item.size + 1 > block_size)
        return std::nullopt;
    return item.size + 1;
}

// Reads a small file as read_one_file reads its first block: the listed size
// and one byte more, so that a file that grew is seen (and left to the producer).
FileAhead read_file_ahead(const InputItem& item, InputOpener& opener) {
    FileAhead ahead;
    auto file = opener.open(item);
    if (!file) {
        ahead.unopened = std::move(file).error();
        return ahead;
    }
    // Fresh memory of the file's size: a run's buffers are a block large each.
    ahead.bytes = BlockBuffer(static_cast<std::size_t>(item.size + 1));
    platform::FileHandle::Extent whole_file{false, std::numeric_limits<std::uint64_t>::max()};
    auto got = in_file(read_sparse(*file, whole_file, 0, ahead.bytes.data(), ahead.bytes.size()),
                       item.source);
    if (!got) {
        ahead.error = std::move(got).error();
        return ahead;
    }
    if (*got == ahead.bytes.size()) return ahead;
    ahead.whole = true;
    ahead.bytes.resize(*got);
    ahead.sha256 = hex_lower(sha256(ahead.bytes));
    ahead.packed = packed_item(item, &*file, *got);
    (void)file->close();
    return ahead;
}

// Hands over a file read ahead: its one block, hashed already, goes into
// the batch of small files.
Result<InputRecord> send_file_ahead(FileAhead& ahead, FrameSender& frames) {
    InputRecord record;
    record.first_frame = frames.next_frame();
    record.size = ahead.bytes.size();
    if (!ahead.bytes.empty()) {
        VARLO_CHECK(frames.add_small(ahead.bytes));
        ahead.bytes = BlockBuffer();
    }
    record.frames = frames.next_frame() - record.first_frame;
    record.sha256 = std::move(ahead.sha256);
    record.packed = std::move(ahead.packed);
    return record;
}

}  // namespace

Result<std::vector<InputRecord>> read_inputs_stage(const std::vector<InputItem>& items,
                                                   std::uint32_t block_size, BlockPlaces& places,
                                                   HeldBlocks& held, std::uint64_t helpers,
                                                   BlockSender& sender) {
    std::vector<InputRecord> records;
    records.reserve(items.size());
    InputOpener opener;
    std::vector<FileAhead> read_ahead(items.size());
    std::vector<InputOpener> helper_openers(helpers);
    FrameSender frames(sender, places, held, block_size);
    // The files read ahead hold at most one block's worth together: for
    // files of a few kilobytes that is hundreds of them.
    ItemsAhead ahead(
        sender, helpers, items.size(), block_size,
        [&](std::size_t i) { return read_ahead_cost(items[i], block_size); },
        [&](std::size_t helper, std::size_t i) {
            read_ahead[i] = read_file_ahead(items[i], helper_openers[helper]);
        });
    for (std::size_t i = 0; i < items.size(); ++i) {
        const InputItem& item = items[i];
        if (sender.cancel_requested()) return CoreError::cancelled();
        if (item.is_dir) {
            records.push_back(InputRecord{std::nullopt, 0, 0, 0, packed_item(item, nullptr, 0)});
            continue;
        }
        VARLO_TRY(const bool was_read_ahead, ahead.take(i));
        if (was_read_ahead) {
            FileAhead file = std::move(read_ahead[i]);
            if (file.unopened) {
                VARLO_TRY(InputRecord record, unopened(item, *file.unopened));
                records.push_back(std::move(record));
                continue;
            }
            if (file.error) return std::move(*file.error);
            if (file.whole) {
                VARLO_TRY(InputRecord record, send_file_ahead(file, frames));
                records.push_back(std::move(record));
                continue;
            }
        }
        // A failure raises the run's stop flag as the producer returns.
        VARLO_TRY(InputRecord record,
                  read_one_file(item, i, opener, block_size, places, held, frames));
        records.push_back(std::move(record));
    }
    VARLO_CHECK(frames.flush());
    return records;
}

}  // namespace varlo

#include "core/formats/tar/bzip2_parallel.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/pipeline.h"

namespace varlo {

namespace {

constexpr std::uint64_t BLOCK_MAGIC = 0x314159265359;
constexpr std::uint64_t END_MAGIC = 0x177245385090;
constexpr std::uint64_t MAGIC_MASK = 0xFFFFFFFFFFFF;
constexpr std::size_t READ_PIECE = 4 << 20;
// Bytes already scanned are dropped from the front of the buffer once this
// many have gathered.
constexpr std::size_t DROP_AFTER = 16 << 20;
// A block of level 9 holds at most 900,000 bytes after bzip2's first
// run-length stage, which compresses to well under a mebibyte. A longer
// stretch without a magic is not something bzip2 writes: the serial reader
// decides what it is.
constexpr std::uint64_t MAX_BLOCK_BITS = std::uint64_t{2 << 20} * 8;
// The first run-length stage turns 5 bytes into at most 259: a block's
// output stays far below this, and a block claiming more goes serial.
constexpr std::size_t MAX_BLOCK_OUTPUT = 64 << 20;
// A worker's output starts as this much and doubles as the block needs.
constexpr std::size_t FIRST_OUTPUT = 1 << 20;
constexpr std::uint32_t MAX_THREADS = 64;

// Bits taken most significant first, as BZip2 stores them.
std::uint64_t bits_at(const std::vector<std::uint8_t>& b, std::uint64_t bit, unsigned n) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) {
        const std::uint64_t at = bit + i;
        v = (v << 1) | ((b[at / 8] >> (7 - at % 8)) & 1u);
    }
    return v;
}

class BitWriter {
public:
    void put(std::uint64_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) put_bit((value >> i) & 1u);
    }
    // `n` bits of `src` from bit `from`; the writer is byte-aligned when the
    // copy starts, so whole bytes go in one by one.
    void copy(const std::vector<std::uint8_t>& src, std::uint64_t from, std::uint64_t n) {
        const unsigned shift = static_cast<unsigned>(from % 8);
        std::size_t at = static_cast<std::size_t>(from / 8);
        const std::uint64_t whole = n / 8;
        out_.reserve(out_.size() + whole + 16);
        if (shift == 0) {
            out_.insert(out_.end(), src.begin() + static_cast<std::ptrdiff_t>(at),
                        src.begin() + static_cast<std::ptrdiff_t>(at + whole));
        } else {
            for (std::uint64_t k = 0; k < whole; ++k, ++at)
                out_.push_back(static_cast<std::uint8_t>((src[at] << shift) | (src[at + 1] >> (8 - shift))));
        }
        const std::uint64_t rest_from = from + whole * 8;
        put(bits_at(src, rest_from, static_cast<unsigned>(n % 8)), static_cast<unsigned>(n % 8));
    }
    std::vector<std::uint8_t> finish() { return std::move(out_); }

private:
    void put_bit(unsigned bit) {
        if (used_ == 0) out_.push_back(0);
        if (bit) out_.back() |= static_cast<std::uint8_t>(0x80u >> used_);
        used_ = (used_ + 1) % 8;
    }
    std::vector<std::uint8_t> out_;
    unsigned used_ = 0;
};

// For each value of the byte after the one where a magic may start: could a
// magic at some bit offset of that first byte put this value there? Rejects
// fifteen of sixteen positions with one look-up.
std::array<bool, 256> second_byte_table() {
    std::array<bool, 256> t{};
    for (const std::uint64_t magic : {BLOCK_MAGIC, END_MAGIC})
        for (unsigned s = 0; s < 8; ++s) t[((magic << (16 - s)) >> 48) & 0xFF] = true;
    return t;
}

// What a block on the pipeline asks of a worker: decode a wrapped block, or
// fail so that the reader hands over to the one-threaded decoder there.
constexpr std::uint8_t TAG_BLOCK = 0;
constexpr std::uint8_t TAG_GIVE_UP = 1;

// In front of a wrapped block on its way to a worker, and of what the worker
// gives back: what follows (1 byte) and its length (8 bytes, little-endian).
// A worker gives back the block decoded, or, when the run's memory bound has
// no room for its output (a block of long runs decodes to dozens of
// mebibytes), the wrapped block itself, which the reader decodes in pieces
// as it is read.
constexpr std::size_t HEAD = 9;
constexpr std::uint8_t HEAD_DECODED = 0;
constexpr std::uint8_t HEAD_WRAPPED = 1;

void put_head(std::uint8_t* at, std::uint8_t what, std::uint64_t length) {
    at[0] = what;
    for (unsigned i = 0; i < 8; ++i) at[1 + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

std::uint64_t head_length(const std::uint8_t* at) {
    std::uint64_t v = 0;
    for (unsigned i = 8; i-- > 0;) v = (v << 8) | at[1 + i];
    return v;
}

// libbz2's decoding state, ended with it.
class BlockDecoder {
public:
    BlockDecoder() { ready_ = BZ2_bzDecompressInit(&z_, 0, 0) == BZ_OK; }
    ~BlockDecoder() {
        if (ready_) BZ2_bzDecompressEnd(&z_);
    }
    BlockDecoder(const BlockDecoder&) = delete;
    BlockDecoder& operator=(const BlockDecoder&) = delete;

    bool ready() const { return ready_; }
    bz_stream& z() { return z_; }

private:
    bz_stream z_{};
    bool ready_ = false;
};

enum class Decoded : std::uint8_t { done, no_room, refused };

// One wrapped block decoded into `out` (after its head): done, no room in
// the run's memory bound for its output, or refused (libbz2 refuses it, or
// it claims more output than a block can hold).
Decoded decode_block(std::span<const std::uint8_t> stream, const BlockJob& job, BlockBuffer& out) {
    std::optional<BlockBuffer> first = job.try_buffer(HEAD + FIRST_OUTPUT);
    if (!first) return Decoded::no_room;
    out = std::move(*first);
    BlockDecoder d;
    if (!d.ready()) return Decoded::no_room;
    bz_stream& z = d.z();
    std::size_t made = 0;
    z.next_in = const_cast<char*>(reinterpret_cast<const char*>(stream.data()));
    z.avail_in = static_cast<unsigned>(stream.size());
    while (true) {
        const std::size_t room = out.size() - HEAD;
        if (made == room) {
            if (room >= MAX_BLOCK_OUTPUT) return Decoded::refused;
            if (!out.try_reserve(HEAD + 2 * room)) return Decoded::no_room;
            out.resize(HEAD + 2 * room);
        }
        z.next_out = reinterpret_cast<char*>(out.data() + HEAD + made);
        z.avail_out = static_cast<unsigned>(out.size() - HEAD - made);
        const int ret = BZ2_bzDecompress(&z);
        made = out.size() - HEAD - z.avail_out;
        if (ret == BZ_STREAM_END) break;
        if (ret == BZ_MEM_ERROR) return Decoded::no_room;
        if (ret != BZ_OK || (z.avail_in == 0 && z.avail_out != 0)) return Decoded::refused;
    }
    out.resize(HEAD + made);
    put_head(out.data(), HEAD_DECODED, made);
    return Decoded::done;
}

Result<BlockOutput> decode_job(BlockJob& job) {
    if (job.tag != TAG_BLOCK || job.data.size() < HEAD)
        return CoreError::corrupted("BZip2: blok do odczytu po kolei");
    const std::span<const std::uint8_t> stream(job.data.data() + HEAD, job.data.size() - HEAD);
    BlockBuffer out;
    switch (decode_block(stream, job, out)) {
        case Decoded::done: {
            const std::uint64_t n = out.size() - HEAD;
            return BlockOutput{std::move(out), n};
        }
        case Decoded::no_room:
        case Decoded::refused:
            // The block goes back whole to the reading thread, which decodes
            // it in pieces: one refused here (damaged, or cut where a magic
            // lay by chance) fails there where one thread meets its failure,
            // after its bytes before it.
            out = BlockBuffer();  // what was made goes back before the block does
            put_head(job.data.data(), HEAD_WRAPPED, stream.size());
            return BlockOutput{std::move(job.data), 0};
    }
    return CoreError::corrupted("BZip2: blok do odczytu po kolei");
}

// The producer of the block pipeline: finds the blocks of every stream and
// sends each wrapped as a one-block stream; at anything it does not fully
// understand it sends a block that makes the reader hand over.
class BlockScanner {
public:
    explicit BlockScanner(VolumeReader parts) : parts_(std::move(parts)) {}

    Status produce(BlockSender& sender) {
        while (state_ != State::end && !failed_) {
            if (sender.stop_requested()) return CoreError::cancelled();
            std::optional<std::vector<std::uint8_t>> block = step();
            if (block) {
                BlockBuffer wrapped = sender.buffer(HEAD + block->size());
                put_head(wrapped.data(), HEAD_WRAPPED, block->size());
                std::copy(block->begin(), block->end(), wrapped.begin() + HEAD);
                VARLO_CHECK(sender.send_block(std::move(wrapped), TAG_BLOCK));
            }
        }
        if (failed_) return sender.send_block(BlockBuffer(), TAG_GIVE_UP);
        return {};
    }

    // The next block wrapped as a one-block stream, found on the calling
    // thread; none at the end of the input, or at a surprise (failed()).
    std::optional<std::vector<std::uint8_t>> next_block() {
        while (state_ != State::end && !failed_)
            if (std::optional<std::vector<std::uint8_t>> block = step()) return block;
        return std::nullopt;
    }
    bool failed() const { return failed_; }

private:
    enum class State { header, magic, end };

    // One step of the scan: a stream header, a stream end or one block,
    // which it gives back wrapped; any surprise sets failed_.
    std::optional<std::vector<std::uint8_t>> step() {
        if (state_ == State::header) {
            const std::uint64_t h = pos_ / 8;
            if (!ensure(h + 4)) return std::nullopt;
            if (real_size() == h) {
                // The input ends between streams: fine after at least one.
                if (streams_ == 0) failed_ = true;
                state_ = State::end;
                return std::nullopt;
            }
            if (real_size() < h + 4 || buf_[h] != 'B' || buf_[h + 1] != 'Z' || buf_[h + 2] != 'h' ||
                buf_[h + 3] < '1' || buf_[h + 3] > '9') {
                failed_ = true;
                return std::nullopt;
            }
            level_ = buf_[h + 3];
            combined_ = 0;
            ++streams_;
            pos_ = (h + 4) * 8;
            state_ = State::magic;
            return std::nullopt;
        }
        if (!ensure((pos_ + 80 + 7) / 8) || real_size() * 8 < pos_ + 80) {
            failed_ = true;
            return std::nullopt;
        }
        const std::uint64_t magic = bits_at(buf_, pos_, 48);
        const auto crc = static_cast<std::uint32_t>(bits_at(buf_, pos_ + 48, 32));
        if (magic == END_MAGIC) {
            if (crc != combined_) {
                failed_ = true;
                return std::nullopt;
            }
            pos_ = (pos_ + 80 + 7) / 8 * 8;
            state_ = State::header;
            drop_scanned();
            return std::nullopt;
        }
        if (magic != BLOCK_MAGIC) {
            failed_ = true;
            return std::nullopt;
        }
        const std::optional<std::uint64_t> next = find_magic(pos_ + 80);
        if (!next) {
            failed_ = true;
            return std::nullopt;
        }
        combined_ = ((combined_ << 1) | (combined_ >> 31)) ^ crc;
        BitWriter w;
        w.put(0x425A68, 24);  // "BZh"
        w.put(level_, 8);
        w.copy(buf_, pos_, *next - pos_);
        w.put(END_MAGIC, 48);
        w.put(crc, 32);  // a one-block stream's CRC is its block's
        pos_ = *next;
        drop_scanned();
        return w.finish();
    }

    // The bit position of the next block or end magic at or after `from`,
    // reading more input as needed; none when the input ends first or the
    // block would be longer than bzip2 makes them.
    std::optional<std::uint64_t> find_magic(std::uint64_t from) {
        static const std::array<bool, 256> second = second_byte_table();
        std::uint64_t i = std::max<std::uint64_t>(from / 8, scanned_);
        const std::uint64_t give_up = pos_ / 8 + MAX_BLOCK_BITS / 8;
        while (true) {
            // Eight bytes must be present from i: past the real end, the
            // zero padding added at the end of input stands in.
            const std::uint64_t end =
                std::min<std::uint64_t>(buf_.size() >= 8 ? buf_.size() - 7 : 0, give_up);
            for (; i < end; ++i) {
                if (!second[buf_[i + 1]]) continue;
                std::uint64_t w = 0;
                for (unsigned k = 0; k < 8; ++k) w = (w << 8) | buf_[i + k];
                for (unsigned s = 0; s < 8; ++s) {
                    const std::uint64_t at = i * 8 + s;
                    if (at < from) continue;
                    const std::uint64_t v = (w >> (16 - s)) & MAGIC_MASK;
                    if ((v == BLOCK_MAGIC || v == END_MAGIC) && at + 48 <= real_size() * 8)
                        return at;
                }
            }
            scanned_ = i;
            if (i >= give_up || eof_ || !read_more()) return std::nullopt;
        }
    }

    // At least `bytes` bytes in the buffer, or the input ended (the caller
    // compares with real_size()); false after a read error.
    bool ensure(std::uint64_t bytes) {
        while (real_size() < bytes && !eof_)
            if (!read_more()) return false;
        return true;
    }

    bool read_more() {
        const std::size_t old = real_size();
        buf_.resize(old + READ_PIECE);
        auto got = parts_.read(std::span<std::uint8_t>(buf_.data() + old, READ_PIECE));
        if (!got) {
            failed_ = true;
            buf_.resize(old);
            return false;
        }
        buf_.resize(old + *got);
        if (*got == 0) {
            eof_ = true;
            buf_.resize(old + 8, 0);  // zero padding for the scan's window
        }
        return true;
    }

    std::size_t real_size() const { return eof_ ? buf_.size() - 8 : buf_.size(); }

    void drop_scanned() {
        const std::uint64_t drop = pos_ / 8;
        if (drop < DROP_AFTER) return;
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
        pos_ -= drop * 8;
        scanned_ = scanned_ > drop ? scanned_ - drop : 0;
    }

    VolumeReader parts_;
    std::vector<std::uint8_t> buf_;
    bool eof_ = false;
    std::uint64_t pos_ = 0;      // bit position of the next header or magic
    std::uint64_t scanned_ = 0;  // bytes already searched for a magic
    State state_ = State::header;
    std::uint8_t level_ = 0;
    std::uint32_t combined_ = 0;
    std::uint64_t streams_ = 0;
    bool failed_ = false;
};

// The blocks' output in order from the pipeline (or, on one thread, each
// block found and decoded on the calling thread); at its first failure the
// one-threaded reader takes over past what was delivered.
class ParallelBzip2Reader final : public ByteReader {
public:
    ParallelBzip2Reader(VolumeReader parts, std::uint32_t threads,
                        std::function<Result<std::unique_ptr<ByteReader>>()> serial,
                        std::uint64_t memory, StreamWatch* watch, FailedCheckStart* failed_check)
        : serial_factory_(std::move(serial)), watch_(watch), failed_check_(failed_check) {
        auto scanner = std::make_shared<BlockScanner>(std::move(parts));
        if (threads <= 1) {
            scanner_ = std::move(scanner);
            return;
        }
        // A worker keeps nothing between blocks; libbz2's state for one
        // block (at most 3.6 MB at level 9) is its share besides the blocks.
        // What a block decodes to is known only once decoded: the run holds
        // its blocks and outputs within the decoding bound, and a block
        // whose output finds no room there is decoded here in pieces.
        const PipelinePlan plan =
            plan_pipeline(threads, PipelineCost{std::uint64_t{1} << 20, 4u << 20, memory});
        blocks_ = std::make_unique<PipelineReader>(
            plan, never_, [scanner](BlockSender& sender) { return scanner->produce(sender); },
            []() -> Result<BlockWorker> { return BlockWorker(decode_job); });
        workers_ = plan.workers;
    }

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return 0;
        if (serial_) return read_serial(buf);
        auto got = read_blocks(buf);
        if (got) {
            delivered_ += *got;
            return *got;
        }
        VARLO_CHECK(go_serial());
        return read_serial(buf);
    }

private:
    // The blocks' output: decoded by the workers, or decoded here.
    Result<std::size_t> read_blocks(std::span<std::uint8_t> buf) {
        for (;;) {
            if (wrapped_) {
                VARLO_TRY(const std::size_t made, decode_piece(buf));
                // A block decoded here whole passed its CRC.
                if (!wrapped_ && watch_) watch_->checked_to(delivered_ + made);
                if (made > 0) return made;
                continue;
            }
            if (scanner_) {
                std::optional<std::vector<std::uint8_t>> block = scanner_->next_block();
                if (!block) {
                    if (scanner_->failed())
                        return CoreError::corrupted("BZip2: blok do odczytu po kolei");
                    return std::size_t{0};
                }
                wrapped_in_ = std::move(*block);
                VARLO_CHECK(wrap());
                continue;
            }
            if (left_ > 0) {
                const auto want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
                VARLO_TRY(const std::size_t got, blocks_->read(buf.first(want)));
                if (got == 0) return CoreError::corrupted("BZip2: dane się urywają");
                left_ -= got;
                // A worker's block comes only once its CRC passed.
                if (watch_) watch_->checked_to(delivered_ + got);
                return got;
            }
            std::array<std::uint8_t, HEAD> head{};
            VARLO_TRY(const std::size_t got, read_full(*blocks_, head));
            if (got == 0) return std::size_t{0};
            if (got != head.size()) return CoreError::corrupted("BZip2: dane się urywają");
            const std::uint64_t length = head_length(head.data());
            if (head[0] == HEAD_DECODED) {
                left_ = length;
                if (watch_) watch_->gauge->decoding_on(std::min(workers_, ++on_workers_));
                continue;
            }
            // What the scanner wraps is never much longer than the longest
            // block it accepts.
            if (length > MAX_BLOCK_BITS / 8 + 64) internal_error("blok BZip2 za długi");
            wrapped_in_.resize(static_cast<std::size_t>(length));
            VARLO_TRY(const std::size_t in, read_full(*blocks_, wrapped_in_));
            if (in != length) return CoreError::corrupted("BZip2: dane się urywają");
            VARLO_CHECK(wrap());
        }
    }

    // The wrapped block in wrapped_in_ is decoded here next.
    Status wrap() {
        block_start_ = delivered_;
        block_made_ = 0;
        wrapped_.emplace();
        if (!wrapped_->ready()) return CoreError::limit("BZip2: brak pamięci");
        wrapped_->z().next_in = reinterpret_cast<char*>(wrapped_in_.data());
        wrapped_->z().avail_in = static_cast<unsigned>(wrapped_in_.size());
        return {};
    }

    // The one-threaded reader's next bytes. Its failure after a block that
    // failed here past its first byte is that block's check: libbz2 decodes
    // a whole block before it makes a byte of it, and checks its CRC after
    // the last.
    Result<std::size_t> read_serial(std::span<std::uint8_t> buf) {
        auto got = serial_->read(buf);
        if (!got && failed_check_ && failed_block_ && stream_damage(got.error()))
            *failed_check_ = *failed_block_;
        return got;
    }

    // The next piece of a block decoded here; 0 once it ended whole.
    Result<std::size_t> decode_piece(std::span<std::uint8_t> buf) {
        bz_stream& z = wrapped_->z();
        z.next_out = reinterpret_cast<char*>(buf.data());
        z.avail_out = static_cast<unsigned>(std::min<std::size_t>(buf.size(), UINT32_MAX));
        const unsigned room = z.avail_out;
        const int ret = BZ2_bzDecompress(&z);
        const std::size_t made = room - z.avail_out;
        block_made_ += made;
        if (ret == BZ_DATA_ERROR && block_made_ > 0) failed_block_ = block_start_;
        if (ret == BZ_STREAM_END) {
            if (z.avail_in != 0) return CoreError::corrupted("BZip2: blok do odczytu po kolei");
            wrapped_.reset();
            return made;
        }
        if (ret == BZ_MEM_ERROR) return CoreError::limit("BZip2: brak pamięci");
        if (ret != BZ_OK || (made == 0 && z.avail_in == 0))
            return CoreError::corrupted("BZip2: blok do odczytu po kolei");
        return made;
    }

    // Hands over to the one-threaded reader, past what was delivered.
    Status go_serial() {
        wrapped_.reset();
        scanner_.reset();
        blocks_.reset();  // stops the run and waits for its threads
        VARLO_TRY(serial_, serial_factory_());
        std::vector<std::uint8_t> skip(1 << 20);
        std::uint64_t left = delivered_;
        while (left > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, skip.size()));
            VARLO_TRY(const std::size_t got, serial_->read(std::span<std::uint8_t>(skip.data(), want)));
            if (got == 0) return CoreError::corrupted("BZip2: dane się urywają");
            left -= got;
        }
        return {};
    }

    std::function<Result<std::unique_ptr<ByteReader>>()> serial_factory_;
    StreamWatch* watch_;
    std::uint64_t workers_ = 1;
    std::uint64_t on_workers_ = 0;  // blocks the workers decoded
    CancelFlag never_{false};  // the run is stopped by dropping it
    std::unique_ptr<PipelineReader> blocks_;
    std::shared_ptr<BlockScanner> scanner_;  // one thread: the blocks are found here
    std::unique_ptr<ByteReader> serial_;
    std::uint64_t delivered_ = 0;
    std::uint64_t left_ = 0;  // of the decoded block being read
    std::vector<std::uint8_t> wrapped_in_;
    std::optional<BlockDecoder> wrapped_;  // the block being decoded here
    std::uint64_t block_start_ = 0;        // where its decoded bytes start
    std::uint64_t block_made_ = 0;         // of its bytes, decoded so far
    FailedCheckStart* failed_check_;
    FailedCheckStart failed_block_;  // where a block that failed its CRC here starts
};

}  // namespace

std::unique_ptr<ByteReader> bzip2_parallel_reader(
    VolumeReader parts, std::uint32_t threads,
    std::function<Result<std::unique_ptr<ByteReader>>()> serial, std::uint64_t memory,
    StreamWatch* watch, FailedCheckStart* failed_check) {
    return std::make_unique<ParallelBzip2Reader>(std::move(parts),
                                                 std::clamp<std::uint32_t>(threads, 1, MAX_THREADS),
                                                 std::move(serial), memory, watch, failed_check);
}

}  // namespace varlo

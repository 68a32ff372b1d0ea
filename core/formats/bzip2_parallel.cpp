#include "core/formats/bzip2_parallel.h"

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/platform/thread.h"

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

struct Job {
    std::vector<std::uint8_t> stream;  // the block wrapped as a one-block stream
    std::vector<std::uint8_t> out;
    bool done = false;
    bool ok = false;
};

// Decodes one wrapped block; false when libbz2 refuses it or it claims more
// output than a block can hold.
bool decode_block(Job& job) {
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return false;
    std::vector<std::uint8_t>& out = job.out;
    out.resize(1 << 20);
    std::size_t made = 0;
    z.next_in = reinterpret_cast<char*>(job.stream.data());
    z.avail_in = static_cast<unsigned>(job.stream.size());
    bool ok = false;
    while (true) {
        if (made == out.size()) {
            if (out.size() >= MAX_BLOCK_OUTPUT) break;
            out.resize(out.size() * 2);
        }
        z.next_out = reinterpret_cast<char*>(out.data() + made);
        z.avail_out = static_cast<unsigned>(out.size() - made);
        const int ret = BZ2_bzDecompress(&z);
        made = out.size() - z.avail_out;
        if (ret == BZ_STREAM_END) {
            ok = true;
            break;
        }
        if (ret != BZ_OK || (z.avail_in == 0 && z.avail_out != 0)) break;
    }
    BZ2_bzDecompressEnd(&z);
    out.resize(made);
    job.stream = {};
    return ok;
}

class ParallelBzip2Reader final : public ByteReader {
public:
    ParallelBzip2Reader(VolumeReader parts, std::uint32_t threads,
                        std::function<Result<std::unique_ptr<ByteReader>>()> serial)
        : parts_(std::move(parts)), serial_factory_(std::move(serial)),
          max_in_flight_(2 * static_cast<std::size_t>(threads)) {
        for (std::uint32_t i = 0; i < threads; ++i) {
            auto t = platform::Thread::try_start("bzip2", [this] { work(); });
            if (!t) break;
            workers_.push_back(std::move(*t));
        }
        if (workers_.empty()) failed_ = true;
    }

    ~ParallelBzip2Reader() override { stop_workers(); }

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return 0;
        while (true) {
            if (serial_) return serial_->read(buf);
            if (failed_) {
                VARLO_CHECK(go_serial());
                continue;
            }
            if (front_ && taken_ < front_->out.size()) {
                const std::size_t n = std::min(buf.size(), front_->out.size() - taken_);
                std::memcpy(buf.data(), front_->out.data() + taken_, n);
                taken_ += n;
                delivered_ += n;
                return n;
            }
            front_.reset();
            taken_ = 0;
            fill();
            if (failed_) continue;
            std::shared_ptr<Job> next;
            {
                std::unique_lock lock(mutex_);
                if (order_.empty()) return 0;  // every stream ended cleanly
                next = order_.front();
                order_.pop_front();
                done_cv_.wait(lock, [&] { return next->done; });
            }
            if (!next->ok) {
                failed_ = true;
                continue;
            }
            front_ = std::move(next);
        }
    }

private:
    enum class State { header, magic, end };

    // Scans ahead and queues blocks until enough are in flight or the input
    // ended; any surprise sets failed_.
    void fill() {
        while (state_ != State::end && !failed_) {
            {
                std::lock_guard lock(mutex_);
                if (order_.size() >= max_in_flight_) return;
            }
            step();
        }
    }

    void step() {
        if (state_ == State::header) {
            const std::uint64_t h = pos_ / 8;
            if (!ensure(h + 4)) return;
            if (real_size() == h) {
                // The input ends between streams: fine after at least one.
                if (streams_ == 0) failed_ = true;
                state_ = State::end;
                return;
            }
            if (real_size() < h + 4 || buf_[h] != 'B' || buf_[h + 1] != 'Z' || buf_[h + 2] != 'h' ||
                buf_[h + 3] < '1' || buf_[h + 3] > '9') {
                failed_ = true;
                return;
            }
            level_ = buf_[h + 3];
            combined_ = 0;
            ++streams_;
            pos_ = (h + 4) * 8;
            state_ = State::magic;
            return;
        }
        if (!ensure((pos_ + 80 + 7) / 8) || real_size() * 8 < pos_ + 80) {
            failed_ = true;
            return;
        }
        const std::uint64_t magic = bits_at(buf_, pos_, 48);
        const auto crc = static_cast<std::uint32_t>(bits_at(buf_, pos_ + 48, 32));
        if (magic == END_MAGIC) {
            if (crc != combined_) {
                failed_ = true;
                return;
            }
            pos_ = (pos_ + 80 + 7) / 8 * 8;
            state_ = State::header;
            drop_scanned();
            return;
        }
        if (magic != BLOCK_MAGIC) {
            failed_ = true;
            return;
        }
        const std::optional<std::uint64_t> next = find_magic(pos_ + 80);
        if (!next) {
            failed_ = true;
            return;
        }
        combined_ = ((combined_ << 1) | (combined_ >> 31)) ^ crc;
        auto job = std::make_shared<Job>();
        BitWriter w;
        w.put(0x425A68, 24);  // "BZh"
        w.put(level_, 8);
        w.copy(buf_, pos_, *next - pos_);
        w.put(END_MAGIC, 48);
        w.put(crc, 32);  // a one-block stream's CRC is its block's
        job->stream = w.finish();
        {
            std::lock_guard lock(mutex_);
            order_.push_back(job);
            pending_.push_back(std::move(job));
        }
        work_cv_.notify_one();
        pos_ = *next;
        drop_scanned();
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

    void work() {
        while (true) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                work_cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
                if (stopping_) return;
                job = std::move(pending_.front());
                pending_.pop_front();
            }
            const bool ok = decode_block(*job);
            {
                std::lock_guard lock(mutex_);
                job->ok = ok;
                job->done = true;
            }
            done_cv_.notify_all();
        }
    }

    void stop_workers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            pending_.clear();
        }
        work_cv_.notify_all();
        workers_.clear();  // joins
    }

    // Hands over to the one-threaded reader, past what was delivered.
    Status go_serial() {
        stop_workers();
        order_.clear();
        front_.reset();
        buf_ = {};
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

    VolumeReader parts_;
    std::function<Result<std::unique_ptr<ByteReader>>()> serial_factory_;
    std::unique_ptr<ByteReader> serial_;
    const std::size_t max_in_flight_;

    // Scanning, on the reading thread only.
    std::vector<std::uint8_t> buf_;
    bool eof_ = false;
    std::uint64_t pos_ = 0;      // bit position of the next header or magic
    std::uint64_t scanned_ = 0;  // bytes already searched for a magic
    State state_ = State::header;
    std::uint8_t level_ = 0;
    std::uint32_t combined_ = 0;
    std::uint64_t streams_ = 0;
    bool failed_ = false;

    // Delivery, on the reading thread only.
    std::shared_ptr<Job> front_;
    std::size_t taken_ = 0;
    std::uint64_t delivered_ = 0;

    // Shared with the workers.
    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<std::shared_ptr<Job>> order_;    // queued blocks in stream order
    std::deque<std::shared_ptr<Job>> pending_;  // blocks no worker took yet
    bool stopping_ = false;
    std::vector<platform::Thread> workers_;
};

}  // namespace

std::unique_ptr<ByteReader> bzip2_parallel_reader(
    VolumeReader parts, std::uint32_t threads,
    std::function<Result<std::unique_ptr<ByteReader>>()> serial) {
    return std::make_unique<ParallelBzip2Reader>(std::move(parts),
                                                 std::clamp<std::uint32_t>(threads, 1, MAX_THREADS),
                                                 std::move(serial));
}

}  // namespace varlo

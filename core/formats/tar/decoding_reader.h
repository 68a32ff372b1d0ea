// A decoder of core/formats/codecs/stream_codecs.h pulled through as a ByteReader: compressed
// bytes come from the parts through a 1 MiB buffer, decoded bytes go to the
// caller. The one-threaded reader of the tar family and single compressed
// files, and the in-order pass of the parallel gzip reader.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/byte_reader.h"
#include "core/base/error.h"
#include "core/base/progress.h"
#include "core/container/volumes.h"

namespace varlo {

// What a decoded stream tells the one who reads it, beside its bytes: kept
// up by the readers and decoders that make it, on whatever thread they
// decode, and read by the thread that walks it.
class StreamWatch {
public:
    // How far the reading got against the total the file told before the
    // first byte was decoded, and the threads that decode (the stream's
    // opener sets the total and its unit).
    std::shared_ptr<ProgressGauge> gauge = std::make_shared<ProgressGauge>();

    // The limits the stream is read under (an extraction's, a test's or a
    // listing's ratio and total, against the archive's length), set by its
    // opener: what the file declares it decodes to (an xz index, zstd frame
    // sizes) is held to them before any memory is taken for it, and a stream
    // that declares more fails at once with their error, or is decoded lean
    // (lean_over_limits). None: no limits.
    std::function<Status(std::uint64_t declared)> declared_limit;
    // Set by an opener whose reader holds what the stream holds to the
    // limits itself (a tar's walk, its entries' sizes as it meets them):
    // the declared size counts every byte, zeros after the archive's end
    // too, so a stream that declares more than the limits allow does not
    // fail by it but is decoded lean: in order on one thread, ahead of its
    // reader, no memory taken for what its blocks declare. A bomb then
    // costs the little decoded before its reader refuses it.
    bool lean_over_limits = false;

    // Whether a stream that declares `declared` bytes may be decoded on
    // workers: true within the limits, false beyond them where it is to be
    // decoded lean; beyond them otherwise, the limits' error.
    Result<bool> wide_within_limits(std::uint64_t declared) const {
        if (!declared_limit) return true;
        Status held = declared_limit(declared);
        if (held) return true;
        if (lean_over_limits) return false;
        return std::move(held).error();
    }
    // The most the decoding run may hold at once (its blocks and what they
    // decode to), set by an opener whose reader walks the stream slower
    // than the workers decode it (a listing): blocks decoded far ahead of
    // it only wait. 0: the run's own bound.
    std::uint64_t run_memory = 0;
    // A run's bound in bytes held to run_memory (0, no bound, stays).
    std::uint64_t held_memory(std::uint64_t bound) const {
        return run_memory > 0 && bound > 0 ? std::min(bound, run_memory) : bound;
    }

    // Every check over the decoded bytes before `at` (counted from the
    // stream's first byte) passed: those of the blocks, members or frames
    // that hold them. Only grows.
    void checked_to(std::uint64_t at) {
        std::uint64_t now = checked_.load(std::memory_order_relaxed);
        while (now < at && !checked_.compare_exchange_weak(now, at, std::memory_order_relaxed)) {
        }
    }
    std::uint64_t checked() const { return checked_.load(std::memory_order_relaxed); }

    // The decoded bytes from `from` to `to` lie in a run that carries no
    // check its decoder verifies (an xz stream of check type None or of a
    // type it cannot compute, a zstd frame without a checksum): told before
    // they are handed on, so that whoever reads them may ask covered().
    void unchecked(std::uint64_t from, std::uint64_t to) {
        if (from >= to) return;
        std::lock_guard lock(m_);
        // Joined with the stretches it touches, so that a stream of many
        // such runs keeps one.
        auto it = unchecked_.upper_bound(from);
        if (it != unchecked_.begin() && std::prev(it)->second >= from) --it;
        while (it != unchecked_.end() && it->first <= to) {
            from = std::min(from, it->first);
            to = std::max(to, it->second);
            it = unchecked_.erase(it);
        }
        unchecked_.emplace(from, to);
    }
    // Whether a check the decoder verified covers every decoded byte from
    // `from` to `to` (of those handed on so far): none of them lies in an
    // unchecked run.
    bool covered(std::uint64_t from, std::uint64_t to) const {
        std::lock_guard lock(m_);
        auto it = unchecked_.lower_bound(to);
        if (it == unchecked_.begin()) return true;
        return std::prev(it)->second <= from;
    }

    // The stream ended at bytes after its last whole member that are no
    // member (tape padding, a mail footer after a tar.gz or tar.bz2):
    // `bytes` of them to the end of the file were passed over; `error` is
    // what a reader that takes no such bytes reports there.
    void trailing(std::uint64_t bytes, CoreError error) {
        std::lock_guard lock(m_);
        trailing_ = bytes;
        trailing_error_.emplace(std::move(error));
    }
    std::optional<std::uint64_t> trailing_bytes() const {
        std::lock_guard lock(m_);
        return trailing_;
    }
    std::optional<CoreError> trailing_error() const {
        std::lock_guard lock(m_);
        if (!trailing_error_) return std::nullopt;
        return trailing_error_->clone();
    }

private:
    std::atomic<std::uint64_t> checked_{0};
    mutable std::mutex m_;
    std::optional<std::uint64_t> trailing_;
    std::optional<CoreError> trailing_error_;
    std::map<std::uint64_t, std::uint64_t> unchecked_;  // stretches by their start
};

// The parts of the archive at `path`, reporting how far they were read to
// the watch's gauge where it counts bytes of the archive.
inline Result<VolumeReader> open_watched(const std::filesystem::path& path, StreamWatch* watch) {
    VARLO_TRY(VolumeReader parts, VolumeReader::open(path));
    if (watch && watch->gauge->counts_archive) parts.report_reach(watch->gauge);
    return parts;
}

// Whether a decoded stream's error tells of damage to its data (a check
// that failed, data its decoder refused) rather than of a stream that broke
// off (every decoder words that "... się urywa" or "... się urywają") or of
// a reading that stopped (a cancellation, a limit, a fault of the device).
inline bool stream_damage(const CoreError& e) {
    if (e.kind() != ErrorKind::corrupted && e.kind() != ErrorKind::tampered) return false;
    return e.detail_text().find("się urywa") == std::string::npos;
}

// Where, in a decoded stream, the bytes start that a failed check covered:
// xz's block check and zstd's frame checksum each cover a whole block, so
// their failure may lie in any byte from there to the place it was found.
using FailedCheckStart = std::optional<std::uint64_t>;

// A decoder whose checks each cover one run of its output: it says when a
// run ended and when it failed at a run's check.
template <class Decoder>
concept RunChecking = requires(const Decoder& d) {
    { d.run_ended() } -> std::convertible_to<bool>;
    { d.check_failed() } -> std::convertible_to<bool>;
};

// A decoder whose output falls into runs each closed by its check (a gzip
// member, a bzip2 stream, an xz block, a zstd frame): it says when one ended.
template <class Decoder>
concept EndsRuns = requires(const Decoder& d) {
    { d.run_ended() } -> std::convertible_to<bool>;
};

// A decoder whose runs may carry no check it verifies: it says whether the
// run its last output came from is one.
template <class Decoder>
concept TellsUncheckedRuns = requires(const Decoder& d) {
    { d.run_unchecked() } -> std::convertible_to<bool>;
};

// A decoder that may end its stream at bytes after its last whole member
// that are no member: it says how many of them it took in, and what it
// would have reported there.
template <class Decoder>
concept EndsAtForeignBytes = requires(const Decoder& d) {
    { d.foreign_taken() } -> std::convertible_to<std::optional<std::uint64_t>>;
    { d.foreign_error() } -> std::convertible_to<CoreError>;
};

template <class Decoder>
class DecodingReader final : public ByteReader {
public:
    DecodingReader(VolumeReader parts, Decoder decoder)
        : parts_(std::move(parts)), decoder_(std::move(decoder)), buf_(std::size_t{1} << 20) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (failed_) {
            CoreError e = std::move(*failed_);
            failed_.reset();
            return e;
        }
        if (done_ || out.empty()) return 0;
        // A read goes on until `out` is full: a stream of many small runs
        // (xz blocks of a few kilobytes) would otherwise hand its reader a
        // run at a time.
        std::size_t made = 0;
        while (true) {
            if (in_.empty() && !eof_) {
                in_at_ = parts_.position();
                VARLO_TRY(const std::size_t got, parts_.read(buf_));
                if (got == 0) eof_ = true;
                in_ = std::span<const std::uint8_t>(buf_.data(), got);
            }
            const std::size_t in_before = in_.size();
            const std::size_t room = out.size();
            auto coded = decoder_.code(in_, out, eof_);
            const std::size_t step = room - out.size();
            if constexpr (TellsUncheckedRuns<Decoder>) {
                if (watch_ && step > 0 && decoder_.run_unchecked())
                    watch_->unchecked(decoded_, decoded_ + step);
            }
            if (!coded) {
                if constexpr (RunChecking<Decoder>) {
                    if (decoder_.check_failed() && failed_check_) *failed_check_ = run_start_;
                }
                // The run's bytes decoded so far come first, so that the
                // reader sees every entry the failed check covered, and
                // sees the same bytes however its reads were cut.
                made += step;
                decoded_ += step;
                // What earlier steps of this read made comes first.
                if (made > 0) {
                    failed_ = std::move(coded).error();
                    return made;
                }
                return std::move(coded).error();
            }
            made += step;
            if constexpr (RunChecking<Decoder>) {
                if (decoder_.run_ended()) run_start_ = decoded_ + step;
            }
            if constexpr (EndsRuns<Decoder>) {
                if (watch_ && decoder_.run_ended()) watch_->checked_to(decoded_ + step);
            }
            decoded_ += step;
            if (*coded) {
                done_ = true;
                if (watch_) ended();
                return made;
            }
            if (out.empty() || at_member_end()) return made;
            if (eof_ && in_.empty() && in_before == 0 && step == 0) {
                // Nothing more comes: the stream is cut, after what this
                // read made.
                CoreError cut = CoreError::corrupted("strumień skompresowany się urywa");
                if (made == 0) return cut;
                failed_ = std::move(cut);
                return made;
            }
        }
    }

    // For a decoder whose checks each cover a run: when a read fails at such
    // a check, `failed` (which outlives the reader) is set to where the run
    // starts, counting the reader's first byte as `decoded` of the stream.
    void report_failed_checks(FailedCheckStart* failed,
                              std::uint64_t decoded = 0) requires RunChecking<Decoder> {
        failed_check_ = failed;
        decoded_ = decoded;
        run_start_ = decoded;
    }

    // Tells `watch` (which outlives the reader) where the checks passed, in
    // the coordinates of report_failed_checks, and where the stream ended
    // at bytes that are no member.
    void watch(StreamWatch* watch) { watch_ = watch; }

    // gzip only, for a caller that watches member ends: after a read that
    // stopped at the end of a member (then possibly with nothing read),
    // where in the file the next member must start.
    bool at_member_end() const {
        if constexpr (requires(const Decoder& d) { d.member_ended(); }) {
            return stop_at_members_ && !done_ && decoder_.member_ended();
        } else {
            return false;
        }
    }
    void stop_at_member_ends() { stop_at_members_ = true; }
    std::uint64_t next_member() const {
        return in_at_ + static_cast<std::uint64_t>(in_.data() - buf_.data());
    }
    // Goes on decoding at `offset`, where a member starts (the reader is at
    // a member end, or has read nothing yet); what it decodes from there
    // lies at `decoded` in the whole stream.
    void resume_at(std::uint64_t offset, std::uint64_t decoded = 0) {
        parts_.seek(offset);
        in_ = {};
        eof_ = false;
        decoded_ = decoded;
        run_start_ = decoded;
        if constexpr (requires(Decoder & d) { d.resume_after_member(); }) {
            if (offset > 0) decoder_.resume_after_member();
        }
    }
    bool done() const { return done_; }

private:
    // The stream's end: everything decoded passed its checks; bytes after
    // the last member that are no member were passed over.
    void ended() {
        watch_->checked_to(decoded_);
        if constexpr (EndsAtForeignBytes<Decoder>) {
            if (const std::optional<std::uint64_t> taken = decoder_.foreign_taken()) {
                const std::uint64_t at = next_member();
                const std::uint64_t from = at >= *taken ? at - *taken : 0;
                const std::uint64_t length = parts_.length();
                watch_->trailing(length > from ? length - from : 0, decoder_.foreign_error());
            }
        }
    }

    VolumeReader parts_;
    Decoder decoder_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t in_at_ = 0;  // where the buffer's bytes lie in the file
    std::span<const std::uint8_t> in_;
    bool eof_ = false;
    bool done_ = false;
    bool stop_at_members_ = false;
    std::uint64_t decoded_ = 0;    // bytes handed on, from the stream's start
    std::uint64_t run_start_ = 0;  // of the run being decoded
    FailedCheckStart* failed_check_ = nullptr;
    StreamWatch* watch_ = nullptr;
    std::optional<CoreError> failed_;  // given after the bytes before it
};

}  // namespace varlo

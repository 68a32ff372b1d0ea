// A decoder of stream_codecs.h pulled through as a ByteReader: compressed
// bytes come from the parts through a 1 MiB buffer, decoded bytes go to the
// caller. The one-threaded reader of the tar family and single compressed
// files, and the in-order pass of the parallel gzip reader.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/byte_reader.h"
#include "core/base/error.h"
#include "core/container/volumes.h"

namespace varlo {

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
            if (!coded) {
                if constexpr (RunChecking<Decoder>) {
                    // The run's bytes decoded so far come first, so that the
                    // reader sees every entry the failed check covered.
                    if (decoder_.check_failed() && failed_check_) *failed_check_ = run_start_;
                    made += step;
                    decoded_ += step;
                }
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
            decoded_ += step;
            if (*coded) {
                done_ = true;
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
    // a member end, or has read nothing yet).
    void resume_at(std::uint64_t offset) {
        parts_.seek(offset);
        in_ = {};
        eof_ = false;
    }
    bool done() const { return done_; }

private:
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
    std::optional<CoreError> failed_;  // given after the bytes before it
};

}  // namespace varlo

// A decoder of stream_codecs.h pulled through as a ByteReader: compressed
// bytes come from the parts through a 1 MiB buffer, decoded bytes go to the
// caller. The one-threaded reader of the tar family and single compressed
// files, and the in-order pass of the parallel gzip reader.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/base/byte_reader.h"
#include "core/base/error.h"
#include "core/container/volumes.h"

namespace varlo {

template <class Decoder>
class DecodingReader final : public ByteReader {
public:
    DecodingReader(VolumeReader parts, Decoder decoder)
        : parts_(std::move(parts)), decoder_(std::move(decoder)), buf_(std::size_t{1} << 20) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (done_ || out.empty()) return 0;
        const std::size_t wanted = out.size();
        while (true) {
            if (in_.empty() && !eof_) {
                in_at_ = parts_.position();
                VARLO_TRY(const std::size_t got, parts_.read(buf_));
                if (got == 0) eof_ = true;
                in_ = std::span<const std::uint8_t>(buf_.data(), got);
            }
            const std::size_t in_before = in_.size();
            VARLO_TRY(const bool ended, decoder_.code(in_, out, eof_));
            const std::size_t made = wanted - out.size();
            if (ended) {
                done_ = true;
                return made;
            }
            if (made > 0 || at_member_end()) return made;
            if (eof_ && in_.empty() && in_before == 0)
                return CoreError::corrupted("strumień skompresowany się urywa");
        }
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
};

}  // namespace varlo

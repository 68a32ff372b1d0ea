// The archive's bytes as our walks of archive headers read them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/container/volumes.h"

namespace varlo::facts {

// The archive's bytes behind a read-ahead buffer: headers of small entries
// lie close together, and one read serves many.
class Bytes {
public:
    static constexpr std::size_t READ_AHEAD = 65536;

    Bytes(ByteSource& source, std::uint64_t length) : source_(source), length_(length) {}

    std::uint64_t length() const { return length_; }

    // The `n` bytes at `at`, or nothing when the file ends before them. The
    // span lasts until the next call.
    Result<std::optional<std::span<const std::uint8_t>>> at(std::uint64_t at, std::size_t n) {
        using Found = std::optional<std::span<const std::uint8_t>>;
        if (at > length_ || length_ - at < n) return Found();
        if (at < cache_at_ || at - cache_at_ + n > cache_.size()) {
            const std::uint64_t want =
                std::min<std::uint64_t>(std::max(n, READ_AHEAD), length_ - at);
            cache_.resize(static_cast<std::size_t>(want));
            cache_at_ = at;
            std::size_t got = 0;
            while (got < cache_.size()) {
                VARLO_TRY(const std::size_t r,
                          source_.read_at(at + got, std::span(cache_).subspan(got)));
                if (r == 0) break;
                got += r;
            }
            cache_.resize(got);
            if (got < n) return Found();
        }
        return Found(std::span<const std::uint8_t>(cache_).subspan(
            static_cast<std::size_t>(at - cache_at_), n));
    }

private:
    ByteSource& source_;
    std::uint64_t length_;
    std::vector<std::uint8_t> cache_;
    std::uint64_t cache_at_ = 0;
};

}  // namespace varlo::facts

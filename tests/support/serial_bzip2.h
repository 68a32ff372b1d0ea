// A one-threaded BZip2 reader over bytes in memory: the reference the
// block-parallel reader is held to in tests and fuzzing.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/base/byte_reader.h"
#include "core/formats/codecs/stream_codecs.h"

namespace varlo::test {

class SerialBzip2Reader final : public ByteReader {
public:
    explicit SerialBzip2Reader(std::vector<std::uint8_t> bytes)
        : bytes_(std::move(bytes)), d_(*Bzip2Decoder::create()) {}

    Result<std::size_t> read(std::span<std::uint8_t> out) override {
        if (ended_ || out.empty()) return 0;
        const std::size_t wanted = out.size();
        while (true) {
            VARLO_TRY(const bool ended, d_.code(in_, out, true));
            const std::size_t made = wanted - out.size();
            if (ended) ended_ = true;
            if (made > 0 || ended) return made;
            if (in_.empty()) return CoreError::corrupted("BZip2: dane się urywają");
        }
    }

private:
    std::vector<std::uint8_t> bytes_;
    Bzip2Decoder d_;
    std::span<const std::uint8_t> in_{bytes_};
    bool ended_ = false;
};

// Where a read failed, one reader may have delivered more of the sound bytes
// before the failure than the other: they must agree on what both delivered.
inline bool one_prefix_of_other(const std::string& a, const std::string& b) {
    const std::size_t n = std::min(a.size(), b.size());
    return a.compare(0, n, b, 0, n) == 0;
}

inline std::function<Result<std::unique_ptr<ByteReader>>()> serial_bzip2_factory(
    std::vector<std::uint8_t> bytes, int* calls = nullptr) {
    return [bytes = std::move(bytes), calls]() -> Result<std::unique_ptr<ByteReader>> {
        if (calls) ++*calls;
        return std::unique_ptr<ByteReader>(std::make_unique<SerialBzip2Reader>(bytes));
    };
}

}  // namespace varlo::test

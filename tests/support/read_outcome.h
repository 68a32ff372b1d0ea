// What a reader gives: its bytes and how it ended, read in odd-sized pieces
// so that every boundary inside the stream is crossed in every way.
#pragma once

#include <string>
#include <vector>

#include "core/base/byte_reader.h"

namespace varlo::test {

struct ReadOutcome {
    std::string data;
    std::string error;  // empty when the whole stream was read
    bool operator==(const ReadOutcome&) const = default;
};

inline ReadOutcome drain(ByteReader& r, std::size_t piece = 7777) {
    ReadOutcome o;
    std::vector<std::uint8_t> buf(piece);
    while (true) {
        auto got = r.read(buf);
        if (!got) {
            o.error = got.error().message();
            return o;
        }
        if (*got == 0) return o;
        o.data.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }
}

}  // namespace varlo::test

// Reads the first pieces of an entry from a reader over fuzzed bytes: a
// failure must be of a kind the reader promises, and no reader may yield
// more than the size it declared.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>

#include "core/base/byte_reader.h"

namespace varlo::fuzz {

template <class ExpectedKind>
void drain_within(ByteReader& r, std::uint64_t declared, int pieces, ExpectedKind expected) {
    std::array<std::uint8_t, 65536> buf{};
    std::uint64_t total = 0;
    for (int i = 0; i < pieces; ++i) {
        auto n = r.read(buf);
        if (!n) {
            if (!expected(n.error().kind())) std::abort();
            return;
        }
        if (*n == 0) return;
        total += *n;
        if (total > declared) std::abort();
    }
}

}  // namespace varlo::fuzz

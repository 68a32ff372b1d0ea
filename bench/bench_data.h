// Input data the micro-benchmarks share.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "core/container/passphrase.h"

namespace varlo::bench {

constexpr std::size_t BLOCK = 4u << 20;  // the front ends' block size

using Bytes = std::vector<std::uint8_t>;

// Text-like data: random words of the built-in list, compressible about
// as much as ordinary documents.
inline Bytes text_bytes(std::size_t size) {
    std::mt19937 rng(1);
    const auto& words = passphrase_words();
    Bytes b;
    b.reserve(size + 16);
    while (b.size() < size) {
        const auto w = words[rng() % words.size()];
        b.insert(b.end(), w.begin(), w.end());
        b.push_back(rng() % 8 ? ' ' : '\n');
    }
    b.resize(size);
    return b;
}

// One block of it.
inline const Bytes& text_block() {
    static const Bytes block = text_bytes(BLOCK);
    return block;
}

}  // namespace varlo::bench

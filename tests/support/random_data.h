// Test data: incompressible bytes from a seeded generator (the same bytes
// every run), and compressible Polish text.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace varlo::test {

inline std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::string data(size, '\0');
    std::mt19937_64 rng(seed);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&data[i], &v, 8);
    }
    for (; i < size; ++i) data[i] = static_cast<char>(rng());
    return data;
}

// A Polish sentence repeated (UTF-8) and cut to `size` bytes.
inline std::string polish_text(std::size_t size) {
    std::string s;
    while (s.size() < size) s += "Zażółć gęślą jaźń, pchnąć w tę łódź jeża. ";
    s.resize(size);
    return s;
}

}  // namespace varlo::test

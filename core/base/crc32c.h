// CRC-32C (Castagnoli): reflected polynomial 0x82F63B78, initial value
// 0xFFFFFFFF, final complement. The SSE4.2 instruction path is taken when the
// processor has it; the table path gives the same values everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace varlo {

// Running state: start with crc32c_init(), feed, finish with crc32c_final().
inline constexpr std::uint32_t crc32c_init() { return 0xFFFFFFFFu; }
inline constexpr std::uint32_t crc32c_final(std::uint32_t state) { return ~state; }

std::uint32_t crc32c_update(std::uint32_t state, std::span<const std::uint8_t> data);
std::uint32_t crc32c(std::span<const std::uint8_t> data);

// The two paths, for tests and benchmarks; crc32c_update picks one.
std::uint32_t crc32c_update_table(std::uint32_t state, std::span<const std::uint8_t> data);
std::uint32_t crc32c_update_hw(std::uint32_t state, std::span<const std::uint8_t> data);
bool crc32c_hw_available();

}  // namespace varlo

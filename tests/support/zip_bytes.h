// ZIP local headers written byte by byte, for entries no tool writes (xz,
// zstd, code-page-437 names, hostile names and sizes) and for archives that
// have no central directory at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/crc32.h"

namespace varlo::test {

inline void put_le16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

inline void put_le32(std::string& s, std::uint32_t v) {
    put_le16(s, static_cast<std::uint16_t>(v));
    put_le16(s, static_cast<std::uint16_t>(v >> 16));
}

// A local header with the given fields and no extra field, name included.
inline std::string local_zip_header(std::string_view name, std::uint16_t method, std::uint32_t crc,
                                    std::uint32_t packed, std::uint32_t size,
                                    std::uint16_t flags = 0) {
    std::string s = "PK\x03\x04";
    put_le16(s, 20);
    put_le16(s, flags);
    put_le16(s, method);
    put_le16(s, 0);       // time
    put_le16(s, 0x0021);  // 1980-01-01
    put_le32(s, crc);
    put_le32(s, packed);
    put_le32(s, size);
    put_le16(s, static_cast<std::uint16_t>(name.size()));
    put_le16(s, 0);
    return s + std::string(name);
}

// A whole entry: its header and `stored` (the data as the method left it)
// for `content`, whose CRC-32 and length the header gives.
inline std::string local_zip_entry(std::string_view name, std::uint16_t method,
                                   std::string_view stored, std::string_view content,
                                   std::uint16_t flags = 0) {
    const std::uint32_t crc =
        crc32_update(0, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    return local_zip_header(name, method, crc, static_cast<std::uint32_t>(stored.size()),
                            static_cast<std::uint32_t>(content.size()), flags) +
           std::string(stored);
}

}  // namespace varlo::test

// What the walks of RAR, CAB and LZH headers share: how an entry's name,
// kind and data are taken from them into the facts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/crc32.h"
#include "core/base/times.h"
#include "core/formats/system/headers/bytes.h"
#include "core/formats/system/headers/facts.h"

namespace varlo::facts {

// Header bytes as libarchive names the entry, in the composed normal form
// (NFC) that both sides of the pairing compare names in: `backslash_parts` where the
// format parts folders at a backslash as well as at "/" (RAR 4 and CAB, made
// on Windows, and LZH's level 0 header, made on MS-DOS), on every system;
// elsewhere (RAR 5, whose only separator is "/", and LZH's later levels,
// whose folders come apart from the name) it is a character of the name.
std::string name_from(std::string_view bytes, bool backslash_parts);
// The same name in the Unicode form the archive wrote it in: how it is
// shown and written where the reader gives it composed.
std::string written_name(std::string_view bytes, bool backslash_parts);

// Moves `pos` past an entry's data of `size` bytes from `start`; false (the
// file cut short, which ends the walk) when the data runs past its end.
bool past_data(const Bytes& in, HeaderFacts& facts, std::uint64_t start, std::uint64_t size,
               std::uint64_t& pos);

// A file header's mode bits as a Unix host keeps them.
Kind kind_of_mode(std::uint32_t mode);

// The fields of one header, read in order (little-endian); any read past
// its end leaves the reader failed, and every later read gives 0.
class Fields {
public:
    explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    std::uint8_t u8() { return static_cast<std::uint8_t>(little(1)); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(little(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little(4)); }
    // RAR 5's variable-length number: 7 bits a byte, lowest first.
    std::uint64_t vint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (at_ >= bytes_.size()) return fail();
            const std::uint8_t b = bytes_[at_++];
            if (shift == 63 && (b & 0x7E)) return fail();
            v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return v;
        }
        return fail();
    }
    std::span<const std::uint8_t> take(std::uint64_t n) {
        if (n > bytes_.size() - at_) {
            fail();
            return {};
        }
        const auto out = bytes_.subspan(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return out;
    }
    std::string text(std::uint64_t n) {
        const auto bytes = take(n);
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    void skip(std::uint64_t n) { (void)take(n); }
    bool ok() const { return ok_; }
    std::size_t left() const { return bytes_.size() - at_; }

private:
    std::uint64_t little(std::size_t n) {
        if (bytes_.size() - at_ < n) return fail();
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v |= static_cast<std::uint64_t>(bytes_[at_ + i]) << (8 * i);
        at_ += n;
        return v;
    }
    std::uint64_t fail() {
        ok_ = false;
        at_ = bytes_.size();
        return 0;
    }
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

}  // namespace varlo::facts

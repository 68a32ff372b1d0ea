#include "core/formats/system/signatures.h"

#include <algorithm>
#include <array>

namespace varlo::signatures {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::array<std::uint8_t, 2> CPIO_BIN_LE = {0xC7, 0x71};
constexpr std::array<std::uint8_t, 2> CPIO_BIN_BE = {0x71, 0xC7};

// Two bytes say little: a binary cpio header must be whole and sound too.
// Its 26 bytes are 16-bit words in the byte order of its magic: the mode
// (word 3) of a known file type and the name's length with its NUL (word
// 10), the name right after, ending in its only NUL. The first entry may be
// the trailer of an empty archive, whose mode is 0.
bool binary_cpio_header(std::span<const std::uint8_t> head) {
    constexpr std::size_t HEADER = 26;
    constexpr std::size_t MODE_WORD = 3;
    constexpr std::size_t NAME_SIZE_WORD = 10;
    if (head.size() < HEADER) return false;
    const bool little = head[0] == CPIO_BIN_LE[0];
    const auto word = [&](std::size_t i) {
        const std::uint8_t lo = head[2 * i + (little ? 0 : 1)], hi = head[2 * i + (little ? 1 : 0)];
        return static_cast<std::uint16_t>(lo | hi << 8);
    };
    const std::uint16_t mode = word(MODE_WORD), name_size = word(NAME_SIZE_WORD);
    if (name_size < 2 || head.size() - HEADER < name_size) return false;
    const auto name = head.subspan(HEADER, name_size);
    if (std::find(name.begin(), name.end(), 0) != name.end() - 1) return false;
    constexpr std::string_view TRAILER = "TRAILER!!!";
    if (mode == 0)
        return name_size == TRAILER.size() + 1 &&
               std::equal(TRAILER.begin(), TRAILER.end(), name.begin());
    switch (mode & 0170000u) {
        case 0010000u:  // FIFO
        case 0020000u:  // character device
        case 0040000u:  // folder
        case 0060000u:  // block device
        case 0100000u:  // file
        case 0120000u:  // symbolic link
        case 0140000u:  // socket
            return true;
        default: return false;
    }
}

// Where an LZH header keeps its method id.
constexpr std::size_t LZH_METHOD_AT = 2;

// What the system's reader takes: LHa's methods, its folder entry, and
// LArc's (stored -lz4-, -lzs-, -lz5-). It unpacks only -lh5- to -lh7-
// besides what is stored: the others' headers read, their data does not.
constexpr LzhMethod LZH_METHODS[] = {
    {"-lh0-", true, true},   {"-lh1-", false, false}, {"-lh2-", false, false},
    {"-lh3-", false, false}, {"-lh4-", false, false}, {"-lh5-", false, true},
    {"-lh6-", false, true},  {"-lh7-", false, true},  {"-lhd-", true, true},
    {"-lzs-", false, false}, {"-lz4-", true, true},   {"-lz5-", false, false},
};

// The signatures before LZH's, one per kind.
constexpr std::size_t FIXED = 8;

// Built on first use: tables of formats that other files build while the
// program starts read it, and a namespace-level array might not be built yet.
const std::array<Signature, FIXED + std::size(LZH_METHODS)>& signatures() {
    static const std::array<Signature, FIXED + std::size(LZH_METHODS)> built = [] {
        std::array<Signature, FIXED + std::size(LZH_METHODS)> out{{
            {Kind::rar4, 0, bytes_of({"Rar!\x1a\x07\x00", 7})},
            {Kind::rar5, 0, bytes_of({"Rar!\x1a\x07\x01\x00", 8})},
            {Kind::cab, 0, bytes_of("MSCF")},
            {Kind::cpio_newc, 0, bytes_of("070701")},
            {Kind::cpio_crc, 0, bytes_of("070702")},
            {Kind::cpio_odc, 0, bytes_of("070707")},
            {Kind::cpio_bin_le, 0, CPIO_BIN_LE, binary_cpio_header},
            {Kind::cpio_bin_be, 0, CPIO_BIN_BE, binary_cpio_header},
        }};
        std::size_t at = FIXED;
        for (const LzhMethod& m : LZH_METHODS)
            out[at++] = {Kind::lzh, LZH_METHOD_AT, bytes_of(m.id)};
        return out;
    }();
    return built;
}

}  // namespace

std::span<const Signature> all() {
    return signatures();
}

std::optional<Kind> kind_of(std::span<const std::uint8_t> head) {
    for (const Signature& s : signatures()) {
        if (head.size() < s.offset + s.bytes.size()) continue;
        if (!std::equal(s.bytes.begin(), s.bytes.end(), head.begin() + s.offset)) continue;
        if (s.sound && !s.sound(head)) continue;
        return s.kind;
    }
    return std::nullopt;
}

bool is_cpio(Kind kind) {
    return kind != Kind::rar4 && kind != Kind::rar5 && kind != Kind::cab && kind != Kind::lzh;
}

std::optional<LzhMethod> lzh_method(std::string_view id) {
    for (const LzhMethod& m : LZH_METHODS)
        if (m.id == id) return m;
    return std::nullopt;
}

}  // namespace varlo::signatures

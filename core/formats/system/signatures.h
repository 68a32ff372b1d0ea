// The first bytes that tell the archives the system reader reads for us
// (RAR 4 and 5, CAB, LZH, cpio): the one list that detection and our own
// walk of their headers both go by, so that what is detected is walked and
// nothing is walked that detection turned away.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace varlo::signatures {

enum class Kind : std::uint8_t {
    rar4,
    rar5,
    cab,
    lzh,
    cpio_newc,    // "070701"
    cpio_crc,     // "070702": newc with a checksum of each file's data
    cpio_odc,     // "070707": portable ASCII
    cpio_bin_le,  // the old binary header, little-endian
    cpio_bin_be,  // the old binary header, big-endian
};

struct Signature {
    Kind kind;
    std::size_t offset;
    std::span<const std::uint8_t> bytes;
    // A second look at the file's start when the bytes alone say too
    // little: true when the header they begin is sound.
    bool (*sound)(std::span<const std::uint8_t> head) = nullptr;
};

// The most of a file's start any signature looks at: a binary cpio header
// with the longest name it can hold.
constexpr std::size_t LONGEST_HEAD = 26 + 65535;

// Every signature, in the order they are tried.
std::span<const Signature> all();

// The kind whose signature `head` (the file's first bytes) starts with.
std::optional<Kind> kind_of(std::span<const std::uint8_t> head);

bool is_cpio(Kind kind);

// An LZH compression method the system's reader reads, by the id a header
// holds at offset 2 ("-lh5-"); nothing for any other.
struct LzhMethod {
    std::string_view id;
    bool stored;    // the data is kept as it is
    bool unpacked;  // the system's reader unpacks its data (not so -lh1-, ...)
};
std::optional<LzhMethod> lzh_method(std::string_view id);

}  // namespace varlo::signatures

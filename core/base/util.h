// Small pieces shared by the whole core and both front ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/cpuid.h"
#include "core/base/error.h"

namespace varlo {

namespace fs = std::filesystem;

inline constexpr std::string_view PRODUCT_VERSION = "0.4.0";

// Host name of the publisher's update server, chosen when the program is
// built: the only host update transfers may reach and the host of the default
// manifest address. Until the project runs a server it names a host under
// ".invalid" that never resolves.
inline constexpr std::string_view UPDATE_HOST = VARLO_UPDATE_HOST;
static_assert(UPDATE_HOST.size() == 25, "VARLO_UPDATE_HOST must be 25 characters long");

struct CpuInfo {
    std::string vendor;
    std::string brand;
    bool sse42 = false;
    bool aesni = false;
    bool pclmulqdq = false;
    bool avx2 = false;
    bool avx512f = false;
    bool vaes = false;
    bool sha_ni = false;
    bool rdrand = false;
    bool rdseed = false;
};

// Reads the features from a CPUID source (tests inject their own answers).
CpuInfo probe_cpu(const platform::CpuidSource& source);
// The process-wide record, probed once on first use.
const CpuInfo& cpu_info();

// Length of the well-formed UTF-8 sequence that starts at in[i] (i < size),
// or 0 when none does there.
std::size_t utf8_sequence_length(std::string_view in, std::size_t i);
// The text with every byte that does not begin a well-formed UTF-8 sequence
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view in);
// True when the bytes are well-formed UTF-8 (no copy is made: secrets pass through here).
bool is_valid_utf8(std::string_view in);
// Appends the UTF-8 form of one code point (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t cp);
// The code points of UTF-16 code units: a high surrogate followed by a low
// one makes one code point, every other surrogate unit becomes U+FFFD.
std::u32string utf16_code_points(std::span<const std::uint16_t> units);
// The same text as UTF-8.
std::string utf8_of_utf16(std::span<const std::uint16_t> units);

// The text without ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim_ascii_space(std::string_view s);
// The text without Unicode White_Space code points at either end; a byte that
// is no UTF-8 counts as text.
std::string_view trim_white_space(std::string_view s);
// ASCII capitals folded to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view s);
// Appends `text` to `list` unless it is empty or already there (lists of a
// few names, kept in their first order).
void add_unique(std::vector<std::string_view>& list, std::string_view text);
// Unicode lower-case form of a UTF-8 text (no locale rules).
std::string lower_text(std::string_view text);
// The text in Unicode's composed normal form (NFC), the form names are
// compared in whoever wrote them decomposed; a byte that is no UTF-8 stays.
std::string nfc_text(std::string_view text);

std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) {
    return hex_lower({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}
// The byte count of a hexadecimal text (white space around it aside), or
// nothing when it is no such text.
std::optional<std::size_t> hex_decoded_size(std::string_view text);
// Decodes a text that hex_decoded_size accepted into exactly that many bytes
// of the caller's memory (a secret key never passes through a plain vector).
void hex_decode_into(std::string_view text, std::span<std::uint8_t> out);
// The value of one hexadecimal digit of either case; -1 for any other byte.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// UTF-16 of a UTF-8 text followed by one 0 unit (for wide-string system calls).
std::vector<std::uint16_t> to_wide_nul(std::string_view text);

// The Windows system folder; there is none on this platform.
Result<fs::path> system_directory();

// An io error that names the path it happened on (see CoreError::in_file).
CoreError in_file(CoreError error, const fs::path& path);
template <class T>
Result<T> in_file(Result<T> result, const fs::path& path) {
    if (result) return result;
    return in_file(std::move(result).error(), path);
}

// A path as messages name it: its bytes as UTF-8, a byte that is no UTF-8
// shown as U+FFFD.
std::string display_path(const fs::path& path);
// An error as a message quotes it after the path it happened on: the
// system's text of an io error, otherwise the whole message.
std::string io_text(const CoreError& error);

// "{n} B" below 1024, else one decimal with a decimal comma and KB..TB.
std::string format_size(std::uint64_t n);

// "n word" with the Polish form for one, a few (2-4, 22-24, ..., not 12-14)
// or many; the words come translated, the rule stays Polish.
std::string plural(std::uint64_t n, std::string_view one, std::string_view few,
                   std::string_view many);

}  // namespace varlo

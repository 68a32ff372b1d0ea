/*
 * Helpers for text, hex, sizes and error wording, and the probe of CPU features. UTF-8 checking
 * rests on one strict decoder, utf8_sequence_length: is_valid_utf8 stops at the first sequence it
 * refuses, while utf8_lossy replaces the refused byte and goes on. Code that decodes or shows text
 * of unknown origin passes it through utf8_lossy first and may then rely on whole sequences. Hex
 * decoding takes two calls, one for the size and one to fill a buffer of that size.
 */
#include "core/base/util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace varlo {

// Length of the well-formed sequence starting at `i`, or 0 when there is none; `i` must lie inside
// `in`. The lead byte sets the length and the first payload bits, and each continuation byte adds
// six more.
std::size_t utf8_sequence_length(std::string_view in, std::size_t i) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    }
    // Stray continuation bytes and the leads C0, C1 and F5..FF matched no branch and leave `len`
    // at 0. A sequence cut off by the end of the text is refused before its missing bytes are
    // read.
    if (len == 0 || i + len > in.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto cc = static_cast<unsigned char>(in[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates, and values above
    // U+10FFFF. Two-byte forms need no test, as a lead from C2 up gives at least 0x80.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    return len;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string trim(std::string_view s) { return std::string(trim_ascii_space(s)); }

// Appends each register's bytes lowest first, the order in which CPUID packs its text.
void append_regs(std::string& out, std::initializer_list<std::uint32_t> regs) {
    for (std::uint32_t r : regs)
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((r >> (8 * k)) & 0xFF));
}

}  // namespace

// Writes one code point in the shortest form: U+20AC becomes E2 82 AC. Surrogates and values past
// U+10FFFF are not filtered here, so the caller must pass a real code point.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u32string utf16_code_points(std::span<const std::uint16_t> units) {
    const auto high = [](char32_t u) { return u >= 0xD800 && u <= 0xDBFF; };
    const auto low = [](char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
    std::u32string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        if (high(u) && i + 1 < units.size() && low(units[i + 1])) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of `i`
            // keeps the low half from being read again as a lone surrogate.
            out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else {
            out.push_back(high(u) || low(u) ? char32_t{0xFFFD} : u);
        }
    }
    return out;
}

std::string utf8_of_utf16(std::span<const std::uint16_t> units) {
    std::string out;
    out.reserve(units.size());
    for (const char32_t cp : utf16_code_points(units)) append_utf8(out, cp);
    return out;
}

std::string utf8_lossy(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const std::size_t len = utf8_sequence_length(in, i);
        if (len > 0) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // Moves one byte only, so a valid sequence right after a bad byte is still found. A
            // three-byte sequence cut to two bytes therefore gives two replacement characters.
            ++i;
        }
    }
    return out;
}

std::string_view trim_ascii_space(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// One forward pass notes where the first and the last code point that is not white space lie. A
// malformed byte decodes as negative and counts as text, so it is kept. The result is a view into
// `s`; for blank text `begin` stays at the size and `end` at 0, which gives an empty view.
std::string_view trim_white_space(std::string_view s) {
    std::size_t begin = s.size();
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        UChar32 c;
        U8_NEXT(s.data(), i, s.size(), c);
        if (c < 0 || !u_isUWhiteSpace(c)) {
            begin = std::min(begin, start);
            end = i;
        }
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Keeps the order of first appearance and ignores empty text. The list holds views, so the
// characters must outlive it.
void add_unique(std::vector<std::string_view>& list, std::string_view text) {
    if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end())
        list.push_back(text);
}

std::string nfc_text(std::string_view text) {
    // ASCII is already in NFC, which spares most calls the ICU work. Malformed text is returned
    // byte for byte, because the conversion to UTF-16 would replace its bad bytes.
    if (std::all_of(text.begin(), text.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }) ||
        !is_valid_utf8(text))
        return std::string(text);
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
    if (U_FAILURE(err) || !nfc) return std::string(text);
    const icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (nfc->isNormalized(wide, err) && U_SUCCESS(err)) return std::string(text);
    // ICU calls do nothing when handed an error code that already reports failure, so one left by
    // the check above must be cleared first.
    err = U_ZERO_ERROR;
    const icu::UnicodeString composed = nfc->normalize(wide, err);
    if (U_FAILURE(err)) return std::string(text);
    std::string out;
    composed.toUTF8String(out);
    return out;
}

std::string lower_text(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    std::string out;
    u.toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

bool is_valid_utf8(std::string_view in) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080u;
    for (std::size_t i = 0; i < in.size();) {
        // Runs of ASCII, most of any text, pass eight bytes at a time.
        if (in.size() - i >= sizeof(std::uint64_t)) {
            std::uint64_t word = 0;
            std::memcpy(&word, in.data() + i, sizeof word);
            // A set top bit in any of the eight bytes marks non-ASCII, whatever the byte order.
            // Such a word is not skipped: one sequence is checked, then the fast test is tried
            // again from the new position.
            if ((word & HIGH_BITS) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const std::size_t len = utf8_sequence_length(in, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

CpuInfo probe_cpu(const platform::CpuidSource& src) {
    CpuInfo info;
    if (!src.available()) return info;
    const auto l0 = src.cpuid(0, 0);
    std::string vendor;
    // CPUID gives the vendor text in the order EBX, EDX, ECX, not in register order.
    append_regs(vendor, {l0.ebx, l0.edx, l0.ecx});
    info.vendor = trim(utf8_lossy(vendor));

    const auto ext = src.cpuid(0x80000000u, 0);
    // The brand text spans three leaves, so it is read only when the highest extended leaf covers
    // the last of them.
    if (ext.eax >= 0x80000004u) {
        std::string brand;
        for (std::uint32_t leaf = 0x80000002u; leaf <= 0x80000004u; ++leaf) {
            const auto r = src.cpuid(leaf, 0);
            append_regs(brand, {r.eax, r.ebx, r.ecx, r.edx});
        }
        std::string s = utf8_lossy(brand);
        std::size_t a = s.find_first_not_of('\0');
        std::size_t b = s.find_last_not_of('\0');
        // NUL padding goes first, since the trim below removes only spaces and would stop at a
        // NUL.
        s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        info.brand = trim(s);
    }

    const auto l1 = src.cpuid(1, 0);
    info.sse42 = (l1.ecx >> 20) & 1;
    info.aesni = (l1.ecx >> 25) & 1;
    info.pclmulqdq = (l1.ecx >> 1) & 1;
    info.rdrand = (l1.ecx >> 30) & 1;

    bool os_avx = false, os_avx512 = false;
    // XGETBV faults unless the system has enabled XSAVE (bit 27), so it is asked only after that
    // bit and the AVX bit (28) are seen. XCR0 then tells which register state the system saves:
    // 0x6 covers XMM and YMM, 0xE6 adds the three AVX-512 parts.
    if (((l1.ecx >> 27) & 1) && ((l1.ecx >> 28) & 1)) {
        const std::uint64_t xcr0 = src.xgetbv(0);
        os_avx = (xcr0 & 0x6) == 0x6;
        if (os_avx) os_avx512 = (xcr0 & 0xE6) == 0xE6;
    }
    // Leaf 7 is read only when the CPU reports it. Features on wide registers also need the
    // system's support found above; SHA and RDSEED do not use those registers and depend on the
    // CPU bit alone.
    if (l0.eax >= 7) {
        const auto l7 = src.cpuid(7, 0);
        info.avx2 = ((l7.ebx >> 5) & 1) && os_avx;
        info.avx512f = ((l7.ebx >> 16) & 1) && os_avx512;
        info.vaes = ((l7.ecx >> 9) & 1) && os_avx;
        info.sha_ni = (l7.ebx >> 29) & 1;
        info.rdseed = (l7.ebx >> 18) & 1;
    }
    return info;
}

const CpuInfo& cpu_info() {
    // A function-local static is the once-only guard: one thread probes,
    // first-time readers wait, later reads only check the guard.
    static const CpuInfo info = probe_cpu(platform::native_cpuid());
    return info;
}

// Bytes that the trimmed text decodes to, or nothing for an odd count or a character that is not a
// hex digit. Blank text gives 0, not a failure.
std::optional<std::size_t> hex_decoded_size(std::string_view text) {
    const std::string_view digits = trim_white_space(text);
    if (digits.size() % 2 != 0) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return hex_digit_value(c) >= 0; }))
        return std::nullopt;
    return digits.size() / 2;
}

// Call only after hex_decoded_size accepted the same text, with `out` no longer than the size it
// gave: digits are not checked again here. Both trim alike, so the pairs line up.
void hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
    const std::string_view digits = trim_white_space(text);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(hex_digit_value(digits[2 * i]) << 4 |
                                           hex_digit_value(digits[2 * i + 1]));
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = DIGITS[bytes[i] >> 4];
        out[2 * i + 1] = DIGITS[bytes[i] & 15];
    }
    return out;
}

// UTF-16 units with a closing 0. The reserve is enough even when bad bytes are replaced, as each
// of them becomes one unit and no valid sequence gives more units than it has bytes.
std::vector<std::uint16_t> to_wide_nul(std::string_view text) {
    std::vector<std::uint16_t> out;
    out.reserve(text.size() + 1);
    // After this the lead byte alone tells the length, and the continuation reads below cannot run
    // past the end.
    const std::string s = utf8_lossy(text);
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::uint32_t cp;
        std::size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c < 0xE0) {
            cp = c & 0x1F;
            len = 2;
        } else if (c < 0xF0) {
            cp = c & 0x0F;
            len = 3;
        } else {
            cp = c & 0x07;
            len = 4;
        }
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    out.push_back(0);
    return out;
}

Result<fs::path> system_directory() {
    return CoreError::invalid_input("Nie mozna ustalic katalogu systemowego.");
}

CoreError in_file(CoreError error, const fs::path& path) {
    return std::move(error).in_file(utf8_lossy(path.native()));
}

std::string display_path(const fs::path& path) {
    return utf8_lossy(path.native());
}

// The I/O part's own text when the error carries one, otherwise the whole message.
std::string io_text(const CoreError& error) {
    const IoError* io = error.io_error();
    return io ? io->text() : error.message();
}

std::string format_size(std::uint64_t n) {
    if (n < 1024) return fmt::format("{} B", n);
    static constexpr const char* UNITS[] = {"KB", "MB", "GB", "TB"};
    double v = static_cast<double>(n) / 1024.0;
    int unit = 0;
    // The unit is chosen before rounding, so 1048575 bytes show as "1024,0 KB", not "1,0 MB". TB
    // is the last unit; larger values just grow in it.
    while (v >= 1024.0 && unit < 3) {
        v /= 1024.0;
        ++unit;
    }
    // Nearest tenth with an exact tie going to the even digit: rint under the
    // default rounding mode does exactly that on v*10 when the product is exact.
    double tenths = v * 10.0;
    // 1280 bytes are 1.25 KB, so 12.5 tenths round to 12 and show as "1,2 KB".
    double r = std::nearbyint(tenths);
    std::string s = fmt::format("{:.1f} {}", r / 10.0, UNITS[unit]);
    for (char& c : s)
        if (c == '.') c = ',';
    return s;
}

// Polish number forms: 1 takes `one`; 2..4, 22..24 and 102..104 take `few`; 0, 5, 12..14 and 21
// take `many`. The test on `n % 100` keeps 12..14 and 112..114 out of `few`.
std::string plural(std::uint64_t n, std::string_view one, std::string_view few,
                   std::string_view many) {
    std::string_view word = many;
    if (n == 1)
        word = one;
    else if (n % 10 >= 2 && n % 10 <= 4 && !(n % 100 >= 12 && n % 100 <= 14))
        word = few;
    return fmt::format("{} {}", n, word);
}

}  // namespace varlo

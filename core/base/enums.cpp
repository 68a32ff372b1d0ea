/*
 * Translates the program's enumerations to and from their serialised names, display labels and
 * numeric codes. Apart from archive formats, which go through a switch, names sit in tables
 * indexed by the enumerator's value, and one linear search serves the reverse direction. The
 * *_from_name functions want the exact serialised name, while the parse_* functions accept looser
 * spellings, such as other letter case and aliases.
 */
#include "core/base/enums.h"

#include <array>
#include <string>

#include "core/base/util.h"

namespace varlo {

namespace {

// A format's serialised name and what messages and the window call it.
struct FormatNames {
    std::string_view name;
    std::string_view label;
};

// The names of LZH and cpio, and of a code outside the enumeration.
constexpr FormatNames OTHER_NAMES = {"other", "archiwum"};

// A format added to the enumeration without its names must not compile, so
// the switch below has no default and a missing case is an error whatever
// the build's warning options.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr FormatNames names_of(ArchiveFormat v) {
    // Being constexpr, this returns views of string literals, so the results stay valid for the
    // whole run.
    switch (v) {
        case ArchiveFormat::varlo: return {"varlo", "Varlo"};
        case ArchiveFormat::zip: return {"zip", "ZIP"};
        case ArchiveFormat::seven_z: return {"seven_z", "7z"};
        case ArchiveFormat::tar: return {"tar", "TAR"};
        case ArchiveFormat::tar_gz: return {"tar_gz", "TAR.GZ"};
        case ArchiveFormat::tar_bz2: return {"tar_bz2", "TAR.BZ2"};
        case ArchiveFormat::tar_xz: return {"tar_xz", "TAR.XZ"};
        case ArchiveFormat::tar_zst: return {"tar_zst", "TAR.ZST"};
        case ArchiveFormat::gz: return {"gz", "GZIP"};
        case ArchiveFormat::bz2: return {"bz2", "BZIP2"};
        case ArchiveFormat::xz: return {"xz", "XZ"};
        case ArchiveFormat::zst: return {"zst", "ZSTD"};
        case ArchiveFormat::rar: return {"rar", "RAR"};
        case ArchiveFormat::iso: return {"iso", "ISO"};
        case ArchiveFormat::cab: return {"cab", "CAB"};
        case ArchiveFormat::lzh_cpio: return OTHER_NAMES;
        case ArchiveFormat::arj: return {"arj", "ARJ"};
    }
    return OTHER_NAMES;
}
#pragma GCC diagnostic pop

// The position in each of these tables is the enumerator's value, used for both directions.
// Reordering a table or its enumeration alone would change what a stored name means.
constexpr std::array<std::string_view, 4> LEVELS = {"store", "fast", "normal", "max"};
constexpr std::array<std::string_view, 6> SUITES = {"none",    "aes256",  "cascade",
                                                    "twofish", "serpent", "cascade3"};
// Must keep the order of SUITES, as both are indexed by the same Suite value.
constexpr std::array<std::string_view, 6> SUITE_DESCRIPTIONS = {
    "bez szyfrowania", "AES-256-GCM",     "kaskada ChaCha20-Poly1305 + AES-256-GCM (2x256 bit)",
    "Twofish-256-GCM", "Serpent-256-GCM", "kaskada Serpent + Twofish + AES-256 (3x256 bit)",
};
constexpr std::array<std::string_view, 3> DELETE = {"keep", "delete", "wipe"};
constexpr std::array<std::string_view, 3> CONFLICT = {"rename", "overwrite", "skip"};
constexpr std::array<std::string_view, 4> HASH = {"sha256", "sha512", "sha3", "blake3"};

// The caller names E, since it cannot be deduced from the arguments. The comparison is exact and
// case-sensitive, and an empty or unknown name gives nothing.
template <class E, std::size_t N>
std::optional<E> find_name(const std::array<std::string_view, N>& names, std::string_view s) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == s) return static_cast<E>(i);
    return std::nullopt;
}

}  // namespace

std::string_view to_name(ArchiveFormat v) {
    return names_of(v).name;
}
std::string_view format_label(ArchiveFormat v) {
    return names_of(v).label;
}
std::string_view to_name(Level v) {
    // The mask keeps the index inside the four entries, so a value out of range wraps instead of
    // giving an empty name: 5 & 3 = 1 gives "fast".
    return LEVELS[static_cast<std::size_t>(v) & 3];
}
std::string_view to_name(Suite v) {
    auto i = static_cast<std::size_t>(v);
    // A value past the table gives an empty view, so callers can tell it from a real name.
    return i < SUITES.size() ? SUITES[i] : std::string_view();
}
std::string_view to_name(DeleteSources v) {
    auto i = static_cast<std::size_t>(v);
    return i < DELETE.size() ? DELETE[i] : std::string_view();
}
std::string_view to_name(ConflictPolicy v) {
    auto i = static_cast<std::size_t>(v);
    return i < CONFLICT.size() ? CONFLICT[i] : std::string_view();
}
std::string_view to_name(HashAlgo v) {
    // Four entries again, so the mask bounds the index as it does for Level.
    return HASH[static_cast<std::size_t>(v) & 3];
}

std::optional<Level> level_from_name(std::string_view s) {
    return find_name<Level>(LEVELS, s);
}
std::optional<Suite> suite_from_name(std::string_view s) {
    return find_name<Suite>(SUITES, s);
}
std::optional<DeleteSources> delete_sources_from_name(std::string_view s) {
    return find_name<DeleteSources>(DELETE, s);
}
std::optional<ConflictPolicy> conflict_policy_from_name(std::string_view s) {
    return find_name<ConflictPolicy>(CONFLICT, s);
}
std::optional<HashAlgo> hash_algo_from_name(std::string_view s) {
    return find_name<HashAlgo>(HASH, s);
}

// Checks the byte before the cast, so a code read from outside becomes a Suite only when it has a
// name: 5 gives cascade3, 6 gives nothing.
std::optional<Suite> suite_from_code(std::uint8_t c) {
    if (c < SUITES.size()) return static_cast<Suite>(c);
    return std::nullopt;
}

std::string_view description(Suite v) {
    auto i = static_cast<std::size_t>(v);
    return i < SUITE_DESCRIPTIONS.size() ? SUITE_DESCRIPTIONS[i] : std::string_view();
}

std::uint8_t zstd_level(Level v) {
    // The constant packs one level per byte, lowest byte first, and the shift selects it. Values 0
    // to 3 give 0x00, 0x01, 0x06 and 0x13, that is 0, 1, 6 and 19. A value above 3 would shift by
    // 32 bits or more, which is undefined.
    return static_cast<std::uint8_t>((0x13060100u >> (8 * static_cast<unsigned>(v))) & 0xFF);
}
// Tells only whether data is compressed; fast, normal and max all give 1.
std::uint8_t compression_byte(Level v) { return v == Level::store ? 0 : 1; }

// Takes a digit, the serialised name or the Polish word, in any ASCII letter case. Digits between
// the listed ones are not rounded: "5" gives nothing. Spaces are not trimmed, so " max" gives
// nothing either.
std::optional<Level> parse_level(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const std::string s = ascii_lower(text);
    if (s == "0" || s == "store" || s == "brak") return Level::store;
    if (s == "1" || s == "fast" || s == "szybka") return Level::fast;
    if (s == "6" || s == "normal" || s == "normalna") return Level::normal;
    if (s == "9" || s == "max" || s == "maksymalna") return Level::max;
    return std::nullopt;
}

std::optional<HashAlgo> parse_hash_algo(std::string_view text) {
    std::string s;
    // Hyphens and underscores are dropped wherever they stand, so "SHA-256" and "sha_256" both
    // become "sha256", and "SHA3-256" becomes "sha3256". The names compared below must therefore
    // be written without them.
    for (char c : ascii_lower(text))
        if (c != '-' && c != '_') s.push_back(c);
    if (s == "sha256") return HashAlgo::sha256;
    if (s == "sha512") return HashAlgo::sha512;
    if (s == "sha3" || s == "sha3256") return HashAlgo::sha3;
    if (s == "blake3" || s == "b3") return HashAlgo::blake3;
    return std::nullopt;
}

}  // namespace varlo

// The archive engine's small enumerations, their codes, names and texts, and
// the lenient parsers for user-typed levels and format names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace varlo {

enum class ArchiveFormat : std::uint8_t {
    varlo = 0,
    zip = 1,
    seven_z = 2,
    tar = 3,
    tar_gz = 4,
    tar_bz2 = 5,
    tar_xz = 6,
    tar_zst = 7,
    gz = 8,
    bz2 = 9,
    xz = 10,
    zst = 11,
    rar = 12,
    iso = 13,
    cab = 14,
    // LZH and cpio, which the system tar reads under one row: detection tells
    // them apart only to name the kind in messages; serialised as "other",
    // called "archiwum" (as is a code outside the enumeration).
    lzh_cpio = 15,
    arj = 16,  // read by our own reader, not through the system tar
};
enum class Level : std::uint8_t { store = 0, fast = 1, normal = 2, max = 3 };
enum class Suite : std::uint8_t {
    none = 0,
    aes256 = 1,
    cascade = 2,
    twofish = 3,
    serpent = 4,
    cascade3 = 5,
};
enum class DeleteSources : std::uint8_t { keep = 0, del = 1, wipe = 2 };
enum class ConflictPolicy : std::uint8_t { rename = 0, overwrite = 1, skip = 2 };
enum class HashAlgo : std::uint8_t { sha256 = 0, sha512 = 1, sha3 = 2, blake3 = 3 };
// How a shipment travels: mail in parts, one file for a cloud link, one file for removable media.
enum class Channel : std::uint8_t { mail = 0, cloud = 1, media = 2 };

// Serialised lower-case names ("seven_z", "tar_gz", "delete", ...).
std::string_view to_name(ArchiveFormat v);
std::string_view to_name(Level v);
std::string_view to_name(Suite v);
std::string_view to_name(DeleteSources v);
std::string_view to_name(ConflictPolicy v);
std::string_view to_name(HashAlgo v);

// What messages and the window call a format ("TAR.GZ"; "archiwum" for
// `lzh_cpio` and for a code outside the enumeration): every format's row takes
// its label from here, so that a format names another without the table of
// formats.
std::string_view format_label(ArchiveFormat v);

// Exact readers of the serialised names (for stored records).
std::optional<Level> level_from_name(std::string_view s);
std::optional<Suite> suite_from_name(std::string_view s);
std::optional<DeleteSources> delete_sources_from_name(std::string_view s);
std::optional<ConflictPolicy> conflict_policy_from_name(std::string_view s);
std::optional<HashAlgo> hash_algo_from_name(std::string_view s);

// Reader of the one-byte codes.
std::optional<Suite> suite_from_code(std::uint8_t c);

// The pack report's encryption text of the own container.
std::string_view description(Suite v);

// The header's zstd level byte (0, 1, 6, 19) and compression byte (0 for store).
std::uint8_t zstd_level(Level v);
std::uint8_t compression_byte(Level v);

// Lenient parsers: no trimming, ASCII capitals folded.
std::optional<Level> parse_level(std::string_view text);
// Also drops every "-" and "_": "SHA-512", "sha3_256" and "b3" are understood.
std::optional<HashAlgo> parse_hash_algo(std::string_view text);

}  // namespace varlo

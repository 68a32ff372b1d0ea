// Byte layouts of the own container around its frames: the header with its
// extension area and check, and the trailer. The frames themselves are the
// own format's frame codec's (core/formats/own/frame_codec.h).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/byte_reader.h"
#include "core/base/bytes.h"
#include "core/base/error.h"

namespace varlo {

class CipherSet;
class SecretBuffer;
struct Credentials;

// Argon2id parameters as the header stores them.
struct KdfParams {
    std::uint32_t m_cost_kib = 0;
    std::uint32_t t_cost = 0;
    std::uint32_t parallelism = 0;
    bool operator==(const KdfParams&) const = default;
};

inline constexpr std::array<std::uint8_t, 8> HEADER_MAGIC = {'V', 'A',  'R',  'L',
                                                             'O', 0x1A, 0x0D, 0x0A};
inline constexpr std::array<std::uint8_t, 8> TRAILER_MAGIC = {'V', 'A', 'R', 'L',
                                                              'O', 'E', 'N', 'D'};

inline constexpr std::size_t HEADER_FIXED_SIZE = 84;
inline constexpr std::size_t HEADER_CHECK_SIZE = 64;
inline constexpr std::uint32_t MAX_BLOCK_SIZE = 67108864;
inline constexpr std::uint32_t MAX_EXTENSIONS_LEN = 65536;
inline constexpr std::uint16_t HEADER_ENCRYPTED = 0x0001;

// The largest file-list JSON a container may hold (512 MiB).
inline constexpr std::uint32_t MANIFEST_TEXT_CAP = 0x20000000;

enum class ExtensionKind : std::uint16_t { key_file = 1, fido2 = 2 };

// One extension entry for writing: its kind and payload.
struct ExtensionEntry {
    std::uint16_t kind = 0;
    std::vector<std::uint8_t> payload;
};

// The FIDO2 credential that opening needs, as an extension of kind 2 stores it.
struct FidoDescriptor {
    std::string rp_id;  // UTF-8, may be empty
    std::vector<std::uint8_t> credential_id;
    std::array<std::uint8_t, 32> salt{};
    bool operator==(const FidoDescriptor&) const = default;

    // The stored form; refuses a descriptor that the reader would refuse
    // (empty or over-long credential id, over-long or invalid UTF-8 rp_id).
    Result<std::vector<std::uint8_t>> to_bytes() const;
    static Result<FidoDescriptor> parse(std::span<const std::uint8_t> payload);
};

struct HeaderExtensions {
    bool key_file_required = false;
    std::optional<FidoDescriptor> fido;
};

// The container's fixed header, its raw extension area and its check.
struct Header {
    std::uint16_t version = 1;
    std::uint16_t flags = 0;
    std::uint8_t suite = 0;
    std::uint8_t compression = 0;
    std::uint8_t zstd_level = 0;
    std::uint32_t block_size = 0;
    std::optional<KdfParams> kdf;
    std::array<std::uint8_t, 32> argon2_salt{};
    std::array<std::uint8_t, 16> hkdf_salt{};
    std::vector<std::uint8_t> extensions;
    std::array<std::uint8_t, HEADER_CHECK_SIZE> check{};
    // Set by read() when the stored fixed bytes differ from their canonical
    // form (non-zero reserved bytes, a kdf byte other than 0 or 1, parameters
    // without key derivation). Such bytes were not what the check was made
    // over, so the check counts as failed: at once when unencrypted, at the
    // unlock when encrypted.
    bool noncanonical = false;
    bool operator==(const Header&) const = default;

    bool encrypted() const { return (flags & HEADER_ENCRYPTED) != 0; }
    // Bytes from the archive start to the first frame: 148, or 152 + extension length.
    std::uint64_t length() const;

    // Reads and checks the header at the reader's position and leaves the
    // reader at the first frame. An unencrypted header's check is verified
    // here; an encrypted one's waits for the unlock.
    static Result<Header> read(ByteReader& reader);
    // The cipher layers of an encrypted header, from the password (null or
    // empty: password_required) and the second factors the header asks for;
    // an empty set for an unencrypted header. Proves the inputs against the
    // check. Defined with the second factors (core/container/factors.cpp).
    Result<CipherSet> unlock(const SecretBuffer* password, const Credentials& credentials) const;
    // The canonical bytes the check covers: the fixed header and, from version
    // 2 on, the extension length and area. Reserved bytes are written as zero.
    std::vector<std::uint8_t> to_bytes() const;
    // The writer's own guard: refuses every header that read() would refuse
    // (and flag bits other than bit 0), so no archive is written unreadable.
    Status validate() const;
};

// The 64-byte check of an unencrypted header: SHA-512 of to_bytes().
std::array<std::uint8_t, HEADER_CHECK_SIZE> plain_header_check(const Header& header);

// Bounds of the Argon2id parameters, for the header and for key derivation.
Status check_kdf_params(const KdfParams& params);

Result<HeaderExtensions> parse_extensions(const Header& header);
// The extension area, entries in list order; refuses an area above 65536 bytes.
Result<std::vector<std::uint8_t>> encode_extensions(std::span<const ExtensionEntry> entries);

// SHA-256 of to_bytes() followed by the check.
std::array<std::uint8_t, 32> archive_id(const Header& header);

// A header cut short after its first 84 bytes.
CoreError header_truncated_error();

// The last 32 bytes of a container.
struct Trailer {
    static constexpr std::size_t SIZE = 32;

    std::uint64_t manifest_offset = 0;
    std::uint64_t archive_len = 0;
    bool operator==(const Trailer&) const = default;

    std::array<std::uint8_t, SIZE> to_bytes() const;
    static Result<Trailer> parse(std::span<const std::uint8_t, SIZE> bytes);
};

}  // namespace varlo

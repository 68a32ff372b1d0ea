// Second factors of an encrypted container: the key file's digest, the FIDO2
// hmac-secret output, the factor blob that key derivation mixes in, the
// enrolment of both for a new archive, and the header unlock that uses them
// (Header::unlock, declared with the header).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/container/container.h"

namespace varlo {

class FidoBackend;

// A key file holds 1 byte to 64 MiB; only its SHA-512 digest is used.
inline constexpr std::uint64_t KEY_FILE_MAX_SIZE = 67108864;
inline constexpr std::size_t KEY_FILE_DIGEST_LEN = 64;

// Tags of the factor blob's entries, in the order they appear.
inline constexpr std::uint8_t FACTOR_TAG_KEY_FILE = 0x01;
inline constexpr std::uint8_t FACTOR_TAG_FIDO2 = 0x02;

// The SHA-512 digest of a key file's whole content (64 bytes). The size is
// checked on the open file and the read stops after 64 MiB + 1 bytes, so a
// file that grows while it is read is refused too.
Result<SecretBuffer> read_key_file(const std::filesystem::path& path);

// The bytes mixed into key derivation: 0x01 + key-file digest, then 0x02 +
// FIDO2 output, each only when given; empty without factors.
SecretBuffer factor_blob(const SecretBuffer* key_file_digest, const SecretBuffer* fido_output);

// The factors of a new archive: extension entries (key file first, then the
// FIDO2 descriptor) for the header, and the factor blob for key derivation.
struct FactorEnrolment {
    std::vector<ExtensionEntry> extensions;
    SecretBuffer blob;
};

// What a new archive's factors are made from: a key file, and a FIDO2 key
// when `fido` is set (enrolled through `fido_backend`, its prompt owned by
// `parent_window`).
struct FactorRequest {
    std::optional<std::filesystem::path> key_file;
    bool fido = false;
    FidoBackend* fido_backend = nullptr;
    std::uintptr_t parent_window = 0;
};

// The key file is read first, then the FIDO2 key is enrolled (two touches).
Result<FactorEnrolment> enroll_factors(const FactorRequest& options);

// Whether an unlock failed only because the password (or a second factor)
// did not fit: the archive's key check failed. A key file that cannot be read
// or an authenticator that fails are other errors, and so is every other kind.
bool is_wrong_factors(const CoreError& e);

// Argon2id memory comes from a header nobody has checked yet: refuses with
// kind limit, naming both sizes, parameters that need more memory than the
// machine can give now (unknown availability passes).
Status check_kdf_memory(const KdfParams& params);

}  // namespace varlo

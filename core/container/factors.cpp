#include "core/container/factors.h"
#include "core/container/factors_seam.h"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "core/base/digests.h"
#include "core/base/util.h"
#include "core/container/crypto.h"
#include "core/container/fido.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/system.h"

namespace varlo {

namespace {

constexpr std::string_view KEY_FILE_SIZE = "Plik-klucz musi miec od 1 B do 64 MiB.";
constexpr std::string_view WRONG_FACTORS = "nieprawidłowe hasło albo inny plik-klucz / klucz FIDO2";
// Read size of the key file; the chunk sits in locked memory like the digest.
constexpr std::size_t KEY_FILE_CHUNK = 65536;

void trace(UnlockStep step) {
    if (const seam::UnlockTrace to = seam::unlock_trace.load()) to(step);
}

CoreError key_file_unreadable(const std::filesystem::path& path, const CoreError& e) {
    const IoError* io = e.io_error();
    return CoreError::factor_required(fmt::format("nie mozna odczytac pliku-klucza {}: {}",
                                                  utf8_lossy(path.native()),
                                                  io ? io->text() : e.message()));
}

// Without a backend from the front end there is nobody to ask the key.
CoreError no_fido_backend() {
    return CoreError::unsupported("klucz FIDO2 nie jest obsługiwany w tym programie");
}

Result<SecretBuffer> fido_output(const Credentials& credentials, const FidoDescriptor& d) {
    if (!credentials.fido_backend) return no_fido_backend();
    return fido_hmac_secret(*credentials.fido_backend, credentials.window, d.rp_id, d.credential_id,
                            d.salt);
}

}  // namespace

std::atomic<seam::AvailableMemory> seam::available_memory{nullptr};
std::atomic<seam::UnlockTrace> seam::unlock_trace{nullptr};

bool is_wrong_factors(const CoreError& e) {
    return e.kind() == ErrorKind::factor_required && e.detail_text() == WRONG_FACTORS;
}

Status check_kdf_memory(const KdfParams& params) {
    const std::uint64_t needed = std::uint64_t{params.m_cost_kib} * 1024;
    const seam::AvailableMemory stand_in = seam::available_memory.load();
    const std::uint64_t available = stand_in ? stand_in() : platform::available_memory();
    if (available != 0 && needed > available)
        return CoreError::limit(fmt::format(
            "za mało pamięci na klucz archiwum: Argon2id wymaga {}, dostępne jest {}",
            format_size(needed), format_size(available)));
    return {};
}

Result<SecretBuffer> read_key_file(const std::filesystem::path& path) {
    // Opened without waiting, so a FIFO or device in its place is refused by
    // its size instead of blocking; the size is taken from the open file.
    auto file = platform::open_read_nowait(path);
    if (!file) return key_file_unreadable(path, file.error());
    auto meta = platform::query_metadata(*file);
    if (!meta) return key_file_unreadable(path, meta.error());
    if (meta->type != platform::NodeType::file || meta->size == 0 || meta->size > KEY_FILE_MAX_SIZE)
        return CoreError::invalid_input(std::string(KEY_FILE_SIZE));

    // The read stops one byte past the limit: a file that grew after the size
    // check is refused, and none is read without bound.
    StreamDigest digest(StreamDigest::Algo::sha512);
    SecretBuffer chunk = SecretBuffer::zeroed(KEY_FILE_CHUNK);
    std::uint64_t total = 0;
    for (;;) {
        const std::uint64_t room = KEY_FILE_MAX_SIZE + 1 - total;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(room, KEY_FILE_CHUNK));
        VARLO_TRY(std::size_t got, file->read_some(chunk.data(), want));
        if (got == 0) break;
        digest.update(chunk.span().first(got));
        total += got;
        if (total > KEY_FILE_MAX_SIZE) break;
    }
    chunk.release();
    if (total == 0 || total > KEY_FILE_MAX_SIZE)
        return CoreError::invalid_input(std::string(KEY_FILE_SIZE));
    SecretBuffer out = SecretBuffer::zeroed(KEY_FILE_DIGEST_LEN);
    digest.finish(out.span());
    return out;
}

SecretBuffer factor_blob(const SecretBuffer* key_file_digest, const SecretBuffer* fido_output) {
    const std::size_t len = (key_file_digest ? 1 + key_file_digest->size() : 0) +
                            (fido_output ? 1 + fido_output->size() : 0);
    SecretBuffer blob = SecretBuffer::zeroed(len);
    std::uint8_t* p = blob.data();
    auto put = [&p](std::uint8_t tag, const SecretBuffer& value) {
        *p++ = tag;
        if (!value.empty()) std::memcpy(p, value.data(), value.size());
        p += value.size();
    };
    if (key_file_digest) put(FACTOR_TAG_KEY_FILE, *key_file_digest);
    if (fido_output) put(FACTOR_TAG_FIDO2, *fido_output);
    return blob;
}

Result<CipherSet> Header::unlock(const SecretBuffer* password,
                                 const Credentials& credentials) const {
    if (!encrypted()) return CipherSet();
    if (!password || password->empty()) return CoreError::password_required();
    if (!kdf) internal_error("sprawdzone w Header::read");
    // Before any factor is asked: the user need not touch a key for an
    // archive this machine cannot open anyway.
    VARLO_CHECK(check_kdf_memory(*kdf));
    VARLO_TRY(const HeaderExtensions ext, parse_extensions(*this));

    // The key file before the security key, and both before the slow key
    // derivation: a missing file is reported before any prompt, and the
    // touch is asked before the wait.
    std::optional<SecretBuffer> key_digest;
    if (ext.key_file_required) {
        if (!credentials.key_file) return CoreError::factor_required("plik-klucz");
        trace(UnlockStep::key_file);
        VARLO_TRY(key_digest, read_key_file(*credentials.key_file));
    }
    std::optional<SecretBuffer> fido;
    if (ext.fido) {
        trace(UnlockStep::fido2);
        VARLO_TRY(fido, fido_output(credentials, *ext.fido));
    }

    SecretBuffer blob = factor_blob(key_digest ? &*key_digest : nullptr, fido ? &*fido : nullptr);
    key_digest.reset();
    fido.reset();
    trace(UnlockStep::key_derivation);
    VARLO_TRY(KeySet keys,
              derive_keys(password->span(), argon2_salt, hkdf_salt, *kdf, blob.span()));
    blob.release();

    std::array<std::uint8_t, HEADER_CHECK_SIZE> mac{};
    hmac_sha512(keys.header_mac_key.span(), {to_bytes()}, mac);
    // Stored bytes that differ from the canonical ones were not what the
    // check covers: they fail it like a wrong check.
    const bool match = constant_time_equal(mac, check) && !noncanonical;
    if (!match) {
        keys.release();
        if (ext.key_file_required || ext.fido)
            return CoreError::factor_required(std::string(WRONG_FACTORS));
        return CoreError::wrong_password();
    }
    CipherSet set(static_cast<Suite>(suite), keys);
    keys.release();
    return set;
}

Result<FactorEnrolment> enroll_factors(const FactorRequest& options) {
    FactorEnrolment out;
    std::optional<SecretBuffer> key_digest;
    if (options.key_file) {
        out.extensions.push_back({static_cast<std::uint16_t>(ExtensionKind::key_file), {}});
        VARLO_TRY(key_digest, read_key_file(*options.key_file));
    }
    std::optional<SecretBuffer> fido;
    if (options.fido) {
        if (!options.fido_backend) return no_fido_backend();
        VARLO_TRY(FidoEnrolment e, fido_enroll(*options.fido_backend, options.parent_window));
        const FidoDescriptor descriptor{e.rp_id, e.credential_id, e.salt};
        VARLO_TRY(std::vector<std::uint8_t> bytes, descriptor.to_bytes());
        out.extensions.push_back(
            {static_cast<std::uint16_t>(ExtensionKind::fido2), std::move(bytes)});
        fido = std::move(e.output);
    }
    out.blob = factor_blob(key_digest ? &*key_digest : nullptr, fido ? &*fido : nullptr);
    return out;
}

}  // namespace varlo

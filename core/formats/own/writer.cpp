#include "core/formats/own/writer.h"
#include "core/formats/own/writer_seam.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/base/digests.h"
#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/container/factors.h"
#include "core/formats/own/container_writer.h"
#include "core/formats/own/frame_codec.h"
#include "core/platform/thread.h"

namespace varlo {

namespace {

std::optional<FixedPackSeeds> fixed_seeds() {
    const seam::PackSeeds seeds = seam::pack_seeds.load();
    return seeds ? seeds() : std::nullopt;
}

std::int64_t unix_now() {
    if (const auto seeds = fixed_seeds()) return seeds->created_unix;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return secs > 0 ? static_cast<std::int64_t>(secs) : 0;
}

// The Argon2id salt: 32 random bytes, hashed together with the extra
// entropy when there is some.
Result<std::array<std::uint8_t, ARGON2_SALT_LEN>> argon2_salt(
    const std::optional<std::array<std::uint8_t, 32>>& extra) {
    std::array<std::uint8_t, ARGON2_SALT_LEN> salt{};
    VARLO_CHECK(fill_random(salt));
    if (extra) {
        StreamDigest mix(StreamDigest::Algo::sha256);
        mix.update(
            {reinterpret_cast<const std::uint8_t*>(ENTROPY_LABEL.data()), ENTROPY_LABEL.size()});
        mix.update(salt);
        mix.update(*extra);
        mix.finish(salt);
    }
    return salt;
}

struct SealedHeader {
    Header header;
    CipherSet ciphers;
    std::array<std::uint8_t, ARCHIVE_ID_LEN> id{};
};

// Builds the header with its salts; without a password also its check and
// the archive id (a password's keys come from derive_header_keys).
Result<SealedHeader> build_header(const PackOptions& options, Suite suite,
                                  std::vector<std::uint8_t> extensions) {
    SealedHeader out;
    Header& h = out.header;
    h.version = extensions.empty() ? 1 : 2;
    h.flags = options.password ? HEADER_ENCRYPTED : 0;
    h.suite = static_cast<std::uint8_t>(suite);
    h.compression = compression_byte(options.level);
    h.zstd_level = zstd_level(options.level);
    h.block_size = options.block_size;
    if (options.password) h.kdf = options.kdf;
    VARLO_TRY(h.argon2_salt, argon2_salt(options.extra_entropy));
    VARLO_CHECK(fill_random(h.hkdf_salt));
    if (const auto seeds = fixed_seeds()) {
        h.argon2_salt = seeds->argon2_salt;
        h.hkdf_salt = seeds->hkdf_salt;
    }
    h.extensions = std::move(extensions);
    VARLO_CHECK(h.validate());
    if (!options.password) {
        h.check = plain_header_check(h);
        out.id = archive_id(h);
    }
    return out;
}

// The keys of a password's archive: the header's check, the cipher layers
// and the archive id.
Status derive_header_keys(SealedHeader& sealed, const PackOptions& options, Suite suite,
                          std::span<const std::uint8_t> factor_blob) {
    Header& h = sealed.header;
    VARLO_TRY(KeySet keys, derive_keys(options.password->span(), h.argon2_salt, h.hkdf_salt,
                                       options.kdf, factor_blob));
    hmac_sha512(keys.header_mac_key.span(), {h.to_bytes()}, h.check);
    sealed.ciphers = CipherSet(suite, keys);
    keys.release();
    sealed.id = archive_id(h);
    return {};
}

// Derives a password's keys into `sealed` on a thread of its own and opens
// `gate` with them, or fails it with why; the factor blob, when there is
// one, is released as soon as it has served.
platform::Thread start_deriving(KeyGate& gate, SealedHeader& sealed, const PackOptions& options,
                                Suite suite, SecretBuffer* factor_blob) {
    return platform::Thread::start("klucze", [&gate, &sealed, &options, suite, factor_blob] {
        Status derived =
            derive_header_keys(sealed, options, suite,
                               factor_blob ? factor_blob->span() : std::span<const std::uint8_t>());
        if (factor_blob) factor_blob->release();
        if (derived)
            gate.open(FrameKeys{&sealed.ciphers, &sealed.id});
        else
            gate.fail(std::move(derived).error());
    });
}

// A password's keys derived from the moment the options are known: the
// header with its salts is made at once and Argon2id runs on a thread of
// its own while the inputs are collected. Only for a password alone: a key
// file or a FIDO2 key is enrolled after the inputs are collected, as the
// user expects to be asked then.
class EarlyKeys final : public EarlyWrite {
public:
    // Nothing when the job has no such keys or the header cannot be made
    // now (begin() then makes it and tells why it failed).
    static std::unique_ptr<EarlyWrite> start(const PackOptions& options) {
        if (!options.password || options.password->empty() || options.suite == Suite::none ||
            options.key_file || options.fido)
            return nullptr;
        Result<SealedHeader> sealed = build_header(options, options.suite, {});
        if (!sealed) return nullptr;
        auto early = std::unique_ptr<EarlyKeys>(new EarlyKeys(std::move(*sealed)));
        EarlyKeys* e = early.get();
        e->deriving_ = start_deriving(e->gate_, e->sealed_, options, options.suite, nullptr);
        return early;
    }
    ~EarlyKeys() override { deriving_.join(); }

    SealedHeader& sealed() { return sealed_; }
    KeyGate& gate() { return gate_; }
    void join() { deriving_.join(); }

private:
    explicit EarlyKeys(SealedHeader sealed) : sealed_(std::move(sealed)) {}
    SealedHeader sealed_;
    KeyGate gate_;
    platform::Thread deriving_;
};

// The own format's writer: the header sealed with its salts, second
// factors and keys, then the container. The keys of a password are derived
// on their own thread while the first blocks are read and compressed (from
// before the inputs were collected when they came early).
class OwnWriteSession final : public WriteSession {
public:
    OwnWriteSession(const WriteJob& job, Suite suite, SealedHeader sealed, SecretBuffer factor_blob,
                    EarlyKeys* early = nullptr)
        : job_(job),
          suite_(suite),
          sealed_(std::move(sealed)),
          factor_blob_(std::move(factor_blob)),
          early_(early) {}

    Result<WrittenArchive> write(platform::FileHandle file) override {
        SealedHeader& sealed = early_ ? early_->sealed() : sealed_;
        const ContainerJob container{sealed.header, job_.options, job_.threads, job_.items,
                                     job_.cancel,   sealed.ciphers, sealed.id,  job_.progress,
                                     job_.total,    job_.output,  suite_,     job_.start,
                                     unix_now()};
        // Told before any file is read: what a front end does on it (a
        // cancel) comes before the first block.
        const auto deriving_key = [&] {
            if (job_.progress)
                job_.progress(
                    Progress{{}, 0, job_.total, job_.threads, ProgressPhase::deriving_key});
        };
        Result<WrittenArchive> written = CoreError::cancelled();
        if (!job_.options.password) {
            KeyGate gate(FrameKeys{&sealed_.ciphers, &sealed_.id});
            written = write_frames(container, gate, std::move(file));
        } else if (early_) {
            deriving_key();
            written = write_frames(container, early_->gate(), std::move(file));
            early_->join();
        } else {
            deriving_key();
            KeyGate gate;
            platform::Thread deriving =
                start_deriving(gate, sealed_, job_.options, suite_, &factor_blob_);
            written = write_frames(container, gate, std::move(file));
            deriving.join();
        }
        sealed.ciphers = CipherSet();
        return written;
    }

private:
    const WriteJob& job_;
    Suite suite_;
    SealedHeader sealed_;
    SecretBuffer factor_blob_;  // released as soon as the keys are derived
    EarlyKeys* early_;          // the job's, when its keys came early
};

class OwnFormatWriter final : public FormatWriter {
public:
    Status check(const PackOptions& options) const override {
        if (options.block_size < 1 || options.block_size > MAX_BLOCK_SIZE)
            return CoreError::invalid_input("Niedozwolony rozmiar bloku.");
        return {};
    }

    // The plan may lower the count to what memory allows; every snapshot and
    // the report show the count that really works.
    std::uint64_t plan_threads(const PackOptions& options, std::uint64_t threads) const override {
        const PipelineCost cost{options.block_size,
                                frame_encoder_memory(zstd_level(options.level), options.block_size)};
        return plan_pipeline(threads, cost).workers;
    }

    std::unique_ptr<EarlyWrite> start_early(const PackOptions& options) const override {
        return EarlyKeys::start(options);
    }

    Result<std::unique_ptr<WriteSession>> begin(const WriteJob& job) const override {
        const PackOptions& options = job.options;
        const Suite suite = options.password ? options.suite : Suite::none;
        if (options.password && suite == Suite::none)
            return CoreError::invalid_input("Haslo podane, ale wybrano tryb bez szyfrowania.");
        // An empty password would write an archive that no one can open.
        if (options.password && options.password->empty())
            return CoreError::invalid_input("Haslo jest puste.");

        std::vector<std::uint8_t> extensions;
        SecretBuffer factor_blob;  // released as soon as the keys are derived
        if (options.key_file || options.fido) {
            if (!options.password)
                return CoreError::invalid_input(
                    "Plik-klucz i klucz FIDO2 są dodatkiem do hasła - podaj też hasło.");
            VARLO_TRY(FactorEnrolment enrolled, enroll_factors(factor_request(options)));
            VARLO_TRY(extensions, encode_extensions(enrolled.extensions));
            factor_blob = std::move(enrolled.blob);
        }
        // Keys that came early serve a password alone.
        auto* early = dynamic_cast<EarlyKeys*>(job.early);
        if (early && !options.key_file && !options.fido)
            return std::unique_ptr<WriteSession>(std::make_unique<OwnWriteSession>(
                job, suite, SealedHeader{}, SecretBuffer(), early));
        VARLO_TRY(SealedHeader sealed, build_header(options, suite, std::move(extensions)));
        return std::unique_ptr<WriteSession>(std::make_unique<OwnWriteSession>(
            job, suite, std::move(sealed), std::move(factor_blob)));
    }
};

}  // namespace

std::atomic<seam::PackSeeds> seam::pack_seeds{nullptr};

std::shared_ptr<const FormatWriter> own_format_writer() {
    static const auto writer = std::make_shared<const OwnFormatWriter>();
    return writer;
}

}  // namespace varlo

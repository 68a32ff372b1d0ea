#include "core/platform/dataprotect.h"

#include "core/platform/native_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/cipher_layer.h"
#include "core/base/util.h"
#include "core/platform/files.h"
#include "core/platform/paths.h"

namespace varlo::platform {

// There is no system service for this here. The protection is a 32-byte key
// of the user's own in the configuration folder, never in the data folder, so
// a protected file carried to another account or machine (a portable stick
// too) does not open there, as on Windows. A protected blob is a version
// byte, a 12-byte random nonce and the AES-256-GCM ciphertext with its tag,
// the entropy bound in as associated data.

namespace {

constexpr std::size_t KEY_LEN = 32;
constexpr std::uint8_t BLOB_VERSION = 1;
constexpr std::size_t BLOB_OVERHEAD = 1 + NONCE_LEN + TAG_LEN;
constexpr const char* KEY_FILE_NAME = "klucz-sejfu";

CoreError cause(std::string text) {
    return CoreError::invalid_input(std::move(text));
}

std::string key_cause(const fs::path& path, std::string_view what) {
    return fmt::format("klucz ochrony danych {} {}", utf8_lossy(path.native()), what);
}

std::string errno_text(int code) {
    return IoError::from_errno(code).text();
}

// The key when it is usable, nothing when there is none at all. Anything else
// in its place (a link, another kind of file, a file others may read or that
// belongs to someone else, a wrong length) is refused and left as it is.
Result<std::optional<SecretBuffer>> read_key(const fs::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<SecretBuffer>();
        if (errno == ELOOP) return cause(key_cause(path, "jest dowiązaniem, nie plikiem"));
        return cause(key_cause(path, "nie daje się otworzyć: " + errno_text(errno)));
    }
    FileHandle file = adopt_fd(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return cause(key_cause(path, errno_text(errno)));
    if (!S_ISREG(st.st_mode)) return cause(key_cause(path, "nie jest zwykłym plikiem"));
    if (st.st_uid != ::geteuid()) return cause(key_cause(path, "należy do innego użytkownika"));
    if ((st.st_mode & 077) != 0)
        return cause(
            key_cause(path, fmt::format("jest dostępny dla grupy lub innych (uprawnienia {:03o})",
                                        static_cast<unsigned>(st.st_mode & 0777))));
    const auto wrong_size = [&](std::uint64_t n) {
        return cause(key_cause(path, fmt::format("ma {} B zamiast {}", n, KEY_LEN)));
    };
    if (st.st_size != static_cast<off_t>(KEY_LEN))
        return wrong_size(static_cast<std::uint64_t>(st.st_size));
    // One byte more than the key shows a file that grew after fstat.
    SecretBuffer buf = SecretBuffer::zeroed(KEY_LEN + 1);
    auto got = file.read_some(buf.data(), buf.size());
    if (!got) return cause(key_cause(path, got.error().io_error()->text()));
    if (*got != KEY_LEN) return wrong_size(*got);
    return std::optional<SecretBuffer>(SecretBuffer::from_slice(buf.span().first(KEY_LEN)));
}

// Each missing folder on the way is made for the user alone.
Status make_private_dirs(const fs::path& dir) {
    fs::path at;
    for (const fs::path& part : dir) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)
            return cause(fmt::format("folder {}: {}", utf8_lossy(at.native()), errno_text(errno)));
    }
    return {};
}

// The first protect makes the key: written under a name of its own, flushed,
// then moved into place only while nothing is there. When another process
// made one at the same moment, its key is the one used.
Result<SecretBuffer> create_key(const fs::path& path) {
    const fs::path dir = path.parent_path();
    VARLO_CHECK(make_private_dirs(dir));
    SecretBuffer key = SecretBuffer::zeroed(KEY_LEN);
    std::array<std::uint8_t, 8> name_tag{};
    for (std::span<std::uint8_t> s : {key.span(), std::span<std::uint8_t>(name_tag)})
        if (auto r = fill_random(s); !r) return cause(r.error().detail_text());
    const fs::path tmp =
        dir / fmt::format("{}.{}.tmp", path.filename().native(), hex_lower(name_tag));
    {
        auto created = create_exclusive(tmp, FileAccess::owner_only);
        if (!created) return cause(key_cause(tmp, created.error().io_error()->text()));
        FileHandle f = std::move(*created);
        Status written = ::fchmod(fd_of(f), 0600) == 0 ? Status() : CoreError::io_errno(errno);
        if (written) written = f.write_all(key.span());
        if (written) written = f.sync();
        if (written) written = f.close();
        if (!written) {
            ::unlink(tmp.c_str());
            return cause(key_cause(tmp, written.error().io_error()->text()));
        }
    }
    if (auto placed = rename_no_replace(tmp, path); !placed) {
        ::unlink(tmp.c_str());
        const IoError* e = placed.error().io_error();
        if (e && e->code == EEXIST) {
            VARLO_TRY(std::optional<SecretBuffer> theirs, read_key(path));
            if (!theirs) return cause(key_cause(path, "zniknął w trakcie tworzenia"));
            return std::move(*theirs);
        }
        return cause(key_cause(path, e ? e->text() : placed.error().message()));
    }
    if (auto synced = sync_dir(dir); !synced)
        return cause(key_cause(path, synced.error().io_error()->text()));
    return key;
}

Result<fs::path> key_path() {
    auto path = data_protection_key_path();
    if (!path) return cause("nie można ustalić folderu konfiguracji użytkownika");
    return std::move(*path);
}

}  // namespace

std::optional<fs::path> data_protection_key_path() {
    auto root = user_config_root();
    if (!root) return std::nullopt;
    return *root / "Varlo" / KEY_FILE_NAME;
}

Result<std::vector<std::uint8_t>> protect_data(std::span<const std::uint8_t> data,
                                               std::span<const std::uint8_t> entropy) {
    VARLO_TRY(const fs::path path, key_path());
    VARLO_TRY(std::optional<SecretBuffer> key, read_key(path));
    if (!key) {
        VARLO_TRY(SecretBuffer made, create_key(path));
        key = std::move(made);
    }
    std::vector<std::uint8_t> blob(BLOB_OVERHEAD + data.size());
    blob[0] = BLOB_VERSION;
    const std::span<std::uint8_t, NONCE_LEN> nonce(blob.data() + 1, NONCE_LEN);
    if (auto r = fill_random(nonce); !r) return cause(r.error().detail_text());
    const CipherLayer layer(LayerKind::aes_256_gcm, key->span());
    layer.seal(nonce, entropy, data.data(), blob.data() + 1 + NONCE_LEN, data.size());
    return blob;
}

Result<SecretBuffer> unprotect_data(std::span<const std::uint8_t> blob,
                                    std::span<const std::uint8_t> entropy) {
    if (blob.size() < BLOB_OVERHEAD || blob[0] != BLOB_VERSION)
        return cause("nieznany format danych chronionych");
    VARLO_TRY(const fs::path path, key_path());
    VARLO_TRY(std::optional<SecretBuffer> key, read_key(path));
    if (!key) return cause(key_cause(path, "nie istnieje"));
    const std::span<const std::uint8_t, NONCE_LEN> nonce(blob.data() + 1, NONCE_LEN);
    SecretBuffer opened = SecretBuffer::from_slice(blob.subspan(1 + NONCE_LEN));
    const CipherLayer layer(LayerKind::aes_256_gcm, key->span());
    if (!layer.open(nonce, entropy, opened.data(), opened.size()))
        return cause("dane nie pasują do klucza ochrony danych tego użytkownika");
    return SecretBuffer::from_slice(opened.span().first(opened.size() - TAG_LEN));
}

}  // namespace varlo::platform

// Signed updates: the manifest and its detached Ed25519 signature, the one
// HTTPS transfer to the update host, the check and the package download, the
// portable update, and the publisher's key and signing tools.
//
// An update is a way to run code on the user's machine, so nothing here
// trusts the network: a manifest counts only with a valid signature under the
// built-in release key, a package only with the exact size and SHA-256 the
// signed manifest names, and every transfer goes over verified HTTPS to the
// one update host.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"
#include "core/base/secret.h"
#include "core/base/util.h"

namespace varlo::update {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MANIFEST_FETCH_LIMIT = 65536;
inline constexpr std::uint64_t SIGNATURE_FETCH_LIMIT = 1024;
inline constexpr std::uint64_t MAX_UPDATE_PACKAGE = 536870912;  // 512 MiB
inline constexpr std::size_t HTTPS_READ_SIZE = 262144;

// Where packages wait after their download, and the portable update unpacks.
inline constexpr std::string_view DOWNLOAD_FOLDER = "Varlo-aktualizacja";
inline constexpr std::string_view DEFAULT_PACKAGE_NAME = "varlo-update.bin";
// The portable data folder, which an update never touches.
inline constexpr std::string_view PORTABLE_DATA_FOLDER = "Varlo-dane";

struct Package {
    static constexpr std::string_view json_name = "Package";
    template <class V, class Self>
    static void json_fields(V& v, Self& self) {
        v.field("url", self.url, json::Presence::required);
        v.field("sha256", self.sha256, json::Presence::required);
        v.field("size", self.size, json::Presence::required);
    }
    std::string url;
    std::string sha256;
    std::uint64_t size = 0;
};

struct Manifest {
    static constexpr std::string_view json_name = "Manifest";
    template <class V, class Self>
    static void json_fields(V& v, Self& self) {
        v.field("version", self.version, json::Presence::required);
        v.field("product", self.product, json::Presence::required);
        v.field("published", self.published, json::Presence::optional);
        v.field("notes", self.notes, json::Presence::optional);
        v.field("install", self.install, json::Presence::required);
        v.field("portable", self.portable, json::Presence::required);
    }
    std::string version;
    std::string product;
    std::string published;
    std::string notes;
    Package install;
    Package portable;
};

// An Ed25519 public key that decodes to a curve point.
struct PublicKey {
    std::array<std::uint8_t, 32> bytes{};
};

// ---------------------------------------------------------------------------
// Manifest and signature.

// Hexadecimal digits (either case) two to a byte, Unicode white space around
// them allowed; nothing for anything else, an odd count included.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// A key text (64 hexadecimal digits) whose 32 bytes decode as an Ed25519
// point (RFC 8032, 5.1.3, canonical encodings only); nothing otherwise.
std::optional<PublicKey> decode_public_key(std::string_view text);
// The release key built into the program, decoded afresh at every call;
// nothing for a build without a usable one.
std::optional<PublicKey> release_public_key();

// Ed25519 verification in its strict form: S below the group order, R and
// the key canonical curve points of more than small order, and the encoding
// of [S]B - [k]A equal to R.
bool verify_ed25519_strict(const PublicKey& key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature);

// Reads manifest bytes with the one JSON reader; the error is the reader's.
Result<Manifest> read_manifest(std::string_view bytes);

// Checks the signature text over the exact manifest bytes first, then reads
// them: a manifest without a valid signature is never parsed.
Result<Manifest> verify_update_manifest(const PublicKey& key, std::span<const std::uint8_t> manifest,
                                        std::string_view signature);

// One number per "."- or "-"-separated part after any leading "v"s; a part
// that is not a decimal number fitting 64 bits counts as 0.
std::vector<std::uint64_t> parse_version(std::string_view text);
bool is_newer_version(std::span<const std::uint64_t> offered, std::span<const std::uint64_t> own);

// ---------------------------------------------------------------------------
// Transfer.

// Takes one received chunk (never empty, at most HTTPS_READ_SIZE bytes); an
// error ends the transfer with it.
using ChunkSink = std::function<Status(std::span<const std::uint8_t>)>;
// Bytes received so far and the package's size.
using DownloadProgressFn = std::function<void(std::uint64_t done, std::uint64_t size)>;

// One GET of an https:// address on UPDATE_HOST, port 443, streamed into the
// sink; more than `cap` body bytes fail before the chunk that crosses the cap
// reaches the sink. Addresses of any other server are refused before anything
// is sent; redirections are refused, not followed.
Status https_get(std::string_view url, std::uint64_t cap, const ChunkSink& sink);

// A sink that appends every chunk to the buffer.
ChunkSink memory_sink(std::vector<std::uint8_t>& buffer);

// tampered "pobrany plik ma inna sume SHA-256 niz podpisany opis - odrzucony".
CoreError digest_mismatch_error();

// ---------------------------------------------------------------------------
// Check, download, portable update.

struct UpdateCheck {
    std::string current;
    std::string latest;
    std::string notes;
    bool newer = false;
    Manifest manifest;
};

// Fetches the manifest and its ".sig", verifies them under the release key
// and compares the offered version with the program's own.
Result<UpdateCheck> check_for_update(std::string_view url);

// Downloads the package into the private download folder and returns the
// path of the verified file. The bytes are written under a name of this
// download's own and take the package's name only once their size and
// SHA-256 match; a failed download leaves nothing behind.
Result<fs::path> download_package(const Package& package, const DownloadProgressFn& progress);

// Starts a verified installer package of an installed copy: made executable
// by its owner alone (0700, never through a link), then started as a new
// program without arguments that is not waited for. io when it cannot start.
Status start_installer(const fs::path& package);

// The name a file of the program folder moves to when it is replaced:
// "tool.exe" -> "tool.exe.old", "LICENSE" -> "LICENSE..old".
fs::path old_name(const fs::path& path);

// Unpacks a verified portable package and copies its program folder (the
// first top-level folder in byte order) over `program_dir`, replaced files
// moved to their old names first and the portable data folder left alone in
// any letter case. A failure part-way puts every file back as it was.
// Returns the number of files copied.
Result<std::uint64_t> apply_portable_update(const fs::path& package, const fs::path& program_dir);

// ---------------------------------------------------------------------------
// Publisher tools.

inline constexpr std::string_view PRIVATE_KEY_FILE = "varlo-update-private.key";
inline constexpr std::string_view PUBLIC_KEY_FILE = "update_key.pub";

struct KeyPair {
    SecretBuffer private_hex;  // 64 lower-case digits
    std::string public_hex;    // 64 lower-case digits
};

// A new key pair from the system random generator.
Result<KeyPair> update_keygen();
// The signature (128 lower-case digits) of the manifest bytes under the key text.
Result<std::string> update_sign(std::span<const std::uint8_t> manifest,
                                std::string_view private_key_text);
// The public key (64 lower-case digits) of a private key text.
Result<std::string> public_key_from_private(std::string_view private_key_text);
// The path with ".sig" added to its text.
fs::path append_sig_extension(const fs::path& path);
// invalid_input "manifest.json: {}" with the reader's text.
CoreError manifest_parse_error(const CoreError& reader_error);

}  // namespace varlo::update

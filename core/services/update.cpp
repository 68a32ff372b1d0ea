/*
 * Checks for, downloads and installs new versions of the program. check_for_update fetches a
 * manifest and its signature and parses the manifest only once the signature holds.
 * download_package takes a package record and keeps the file only if its size and SHA-256 match
 * that record. From there start_installer runs a package as a program, while apply_portable_update
 * unpacks one into a work folder and copies it over the program folder, with a journal that undoes
 * the copy when a step fails. The last functions are small helpers for those who publish a
 * manifest.
 */
#include "core/services/update.h"

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "core/base/digests.h"
#include "core/base/util.h"
#include "core/engine/sink.h"
#include "core/formats/mod.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/modes.h"
#include "core/platform/private_dir.h"
#include "core/platform/spawn.h"
#include "core/platform/system.h"

namespace varlo::resources {
// The array is declared without a bound, so sizeof cannot be used on it here; its length comes
// from the separate size constant.
extern const unsigned char release_public_key[];
extern const std::size_t release_public_key_size;
}  // namespace varlo::resources

namespace varlo::update {

namespace {

CoreError update_error(std::string_view message) {
    return CoreError::invalid_input(fmt::format("Aktualizacja: {}", message));
}

// The view does not own the bytes, so it may be used only as long as the buffer behind it lives.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Gives nothing when hex_decoded_size finds no valid size; otherwise the buffer is made exactly
// that long before it is filled.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
    const auto n = hex_decoded_size(text);
    if (!n) return std::nullopt;
    std::vector<std::uint8_t> out(*n);
    hex_decode_into(text, out);
    return out;
}

std::optional<PublicKey> release_public_key() {
#ifdef VARLO_UPDATE_TEST_SEAM
    // Test builds may stand in another key text (or none) for one run.
    if (const auto text = platform::get_env("VARLO_TEST_RELEASE_KEY")) return decode_public_key(*text);
#endif
    // The embedded bytes are read as key text. When they do not decode, the result is empty and
    // check_for_update stops before it sends a request.
    return decode_public_key({reinterpret_cast<const char*>(resources::release_public_key),
                              resources::release_public_key_size});
}

// Only parses; no signature is looked at here. verify_update_manifest calls it after its signature
// check.
Result<Manifest> read_manifest(std::string_view bytes) {
    return json::read<Manifest>(bytes);
}

// The order of checks matters: signature format, signature, JSON, product. The signature covers
// the exact bytes received, so the manifest must reach this point unchanged, and even a
// reformatted copy with the same content is refused.
Result<Manifest> verify_update_manifest(const PublicKey& key, std::span<const std::uint8_t> manifest,
                                        std::string_view signature) {
    const auto sig = decode_hex(signature);
    // An Ed25519 signature is 64 bytes long, which is 128 hex digits.
    if (!sig || sig->size() != 64) return CoreError::tampered("zly format podpisu aktualizacji");
    if (!verify_ed25519_strict(key, manifest, *sig))
        return CoreError::tampered(
            "podpis aktualizacji jest nieprawidlowy - aktualizacja odrzucona");
    auto read = read_manifest(as_text(manifest));
    if (!read)
        return CoreError::corrupted(fmt::format("opis aktualizacji: {}", read.error().detail_text()));
    // The signature proves who signed the manifest, not which program it describes, so the product
    // name is compared as well.
    if (read->product != "Varlo")
        return CoreError::tampered("opis aktualizacji dotyczy innego programu");
    return std::move(*read);
}

// Splits at "." and "-" and turns each piece into a number; a piece that is empty, holds another
// character or overflows counts as 0. So "v1.10-rc2" gives 1, 10, 0, and an empty text gives a
// single 0, which means the list is never empty.
std::vector<std::uint64_t> parse_version(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    std::vector<std::uint64_t> parts;
    for (;;) {
        const std::size_t sep = text.find_first_of(".-");
        const std::string_view piece = text.substr(0, sep);
        std::uint64_t value = 0;
        bool number = !piece.empty();
        for (char c : piece) {
            // The overflow test comes before the multiplication: value * 10 + digit fits in 64
            // bits exactly when value is at most (UINT64_MAX - digit) / 10, rounded down.
            if (c < '0' || c > '9' || value > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
                number = false;
                break;
            }
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        parts.push_back(number ? value : 0);
        if (sep == std::string_view::npos) break;
        text.remove_prefix(sep + 1);
    }
    return parts;
}

bool is_newer_version(std::span<const std::uint64_t> offered, std::span<const std::uint64_t> own) {
    // Numbers are compared from the left, so 1.10 is newer than 1.9, which a comparison of the
    // texts would get wrong. Equal lists are not newer, and when one list begins with the whole of
    // the other, the longer one is the greater.
    return std::lexicographical_compare(own.begin(), own.end(), offered.begin(), offered.end());
}

// The key and the address are checked first, so a build without a key or an empty address gives
// its own message and causes no network traffic.
Result<UpdateCheck> check_for_update(std::string_view url) {
    const auto key = release_public_key();
    if (!key) return update_error("ta kompilacja nie ma klucza publicznego wydan (update_key.pub)");
    if (trim_white_space(url).empty())
        return update_error("nie ustawiono adresu serwera aktualizacji");

    std::vector<std::uint8_t> manifest;
    VARLO_CHECK(https_get(url, MANIFEST_FETCH_LIMIT, memory_sink(manifest)));
    std::vector<std::uint8_t> signature;
    // The signature is expected beside the manifest, under the same address with ".sig" added at
    // the very end.
    VARLO_CHECK(https_get(std::string(url) + ".sig", SIGNATURE_FETCH_LIMIT, memory_sink(signature)));

    // The signature arrives as raw bytes that need not be valid UTF-8. The lossy conversion always
    // yields a text, and a damaged one is then turned down by the checks in
    // verify_update_manifest.
    VARLO_TRY(Manifest verified,
              verify_update_manifest(*key, manifest, utf8_lossy(as_text(signature))));
    UpdateCheck check;
    check.current = std::string(PRODUCT_VERSION);
    check.latest = verified.version;
    check.notes = verified.notes;
    check.newer = is_newer_version(parse_version(verified.version), parse_version(PRODUCT_VERSION));
    // The move comes last because the lines above still read the version and notes from the
    // verified manifest.
    check.manifest = std::move(verified);
    return check;
}

// ---------------------------------------------------------------------------
// Download.

namespace {

// Every chunk of a package: hashed, then written through an 8 KiB buffer.
class DownloadSink {
public:
    // The file and the progress function are held by reference, so both must outlive the sink.
    DownloadSink(platform::FileHandle& file, const DownloadProgressFn& progress, std::uint64_t size)
        : file_(file), digest_(StreamDigest::Algo::sha256), progress_(progress), size_(size) {}

    Status write(std::span<const std::uint8_t> chunk) {
        digest_.update(chunk);
        done_ += chunk.size();
        // A chunk may be larger or smaller than the buffer. With an empty buffer, a chunk of 10000
        // bytes fills 8192, is flushed, and leaves 1808 waiting, so the owner must call flush
        // after the last chunk or the end of the file is missing.
        while (!chunk.empty()) {
            const std::size_t n = std::min(chunk.size(), buffer_.size() - used_);
            std::copy_n(chunk.begin(), n, buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
            used_ += n;
            chunk = chunk.subspan(n);
            if (used_ == buffer_.size()) VARLO_CHECK(flush());
        }
        // Progress counts the bytes received, some of which may still be in the buffer; the
        // function may be empty.
        if (progress_) progress_(done_, size_);
        return {};
    }
    Status flush() {
        VARLO_CHECK(file_.write_all({buffer_.data(), used_}));
        used_ = 0;
        return {};
    }
    std::uint64_t done() const { return done_; }
    // Finishes the running digest, so it belongs after the last chunk; download_package calls it
    // once.
    std::string digest_hex() {
        Sha256Digest d{};
        digest_.finish(d);
        return hex_lower(d);
    }

private:
    platform::FileHandle& file_;
    StreamDigest digest_;
    const DownloadProgressFn& progress_;
    std::uint64_t size_;
    std::uint64_t done_ = 0;
    std::array<std::uint8_t, 8192> buffer_{};
    std::size_t used_ = 0;
};

// A name no other download uses: the bytes stay under it until they are verified.
Result<fs::path> unique_download_name(const fs::path& folder) {
    // Eight random bytes become 16 hex digits in the name. Should the name exist all the same,
    // create_exclusive in download_package is there to refuse it.
    std::array<std::uint8_t, 8> tag{};
    VARLO_CHECK(fill_random(tag));
    return folder / fmt::format("varlo-pobieranie-{}.tmp", hex_lower(tag));
}

}  // namespace

// The bytes go to a temporary file in the same folder as the target and get the final name only
// after flush, sync, close and both checks. The target therefore never holds a partial download,
// and a file already there stays until a good one replaces it. The caller vouches for the record:
// no signature is checked here.
Result<fs::path> download_package(const Package& package, const DownloadProgressFn& progress) {
    if (package.size > MAX_UPDATE_PACKAGE) return update_error("paczka jest za duza");
    std::string_view name = package.url;
    if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    // An address that ends in "/" leaves no file name, so the default one is used.
    if (name.empty()) name = DEFAULT_PACKAGE_NAME;

    VARLO_TRY(const fs::path folder, platform::private_cache_folder(DOWNLOAD_FOLDER, false));
    // The name comes from the address, so safe_join decides whether it may be used inside the
    // folder.
    auto joined = safe_join(folder, name);
    if (!joined) return update_error("niedozwolona nazwa pliku");
    const fs::path target = std::move(*joined);

    VARLO_TRY(const fs::path temp, unique_download_name(folder));
    VARLO_TRY(platform::FileHandle file, platform::create_exclusive(temp, platform::FileAccess::owner_only));
    DownloadSink sink(file, progress, package.size);
    Status got = https_get(package.url, package.size,
                           [&](std::span<const std::uint8_t> chunk) { return sink.write(chunk); });
    if (got) got = sink.flush();
    if (got) got = file.sync();
    if (got) got = file.close();
    // The size is compared first, which catches a transfer that ended early without an error. The
    // expected digest is lowered because digest_hex gives lower case, while the record may use
    // capitals.
    const bool good = got && sink.done() == package.size &&
                      sink.digest_hex() == ascii_lower(package.sha256);
    if (good) got = platform::rename_replace(temp, target);
    if (good && got) {
        (void)platform::sync_dir(folder);
        return target;
    }
    (void)file.close();
    // Reached by a failed transfer, a failed rename and a mismatch alike. The cleanup has its own
    // error code, so a failure to remove the file does not hide the real reason; if every step
    // worked, the reason is the size or digest.
    std::error_code ec;
    fs::remove(temp, ec);
    if (!got) return std::move(got).error();
    return digest_mismatch_error();
}

Status start_installer(const fs::path& package) {
    {
        // The download was created with owner_only rights, so the rights of a program are set
        // before the start. They are set through the open handle, and the block ends the handle's
        // life before the package is run.
        VARLO_TRY(const platform::FileHandle f, platform::open_read_sequential(package));
        VARLO_CHECK(platform::set_rights(
            f, platform::FileRights::of(platform::FileAccess::owner_program)));
    }
    return platform::spawn_detached(package);
}

// ---------------------------------------------------------------------------
// Portable update.

fs::path old_name(const fs::path& path) {
    // The whole name is kept and a suffix added: "varlo.bin" becomes "varlo.bin.old", "varlo"
    // becomes "varlo..old". A dot in first place does not start an extension, so ".config" becomes
    // ".config..old".
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    const bool has_extension = dot != std::string::npos && dot != 0;
    return path.parent_path() / (name + (has_extension ? ".old" : "..old"));
}

namespace {

bool is_portable_data_folder(std::string_view name) {
    return ascii_lower(name) == ascii_lower(PORTABLE_DATA_FOLDER);
}

// What a portable update changed so far, to be undone in reverse order.
class Journal {
public:
    enum class Kind { made_folder, set_aside, moved_to_old, new_file };

    // Record a step right after it succeeded, never before, or a roll back would undo something
    // that did not happen. For the two kinds of move, a is the name before and b the name after;
    // the other kinds use only a.
    void add(Kind kind, fs::path a, fs::path b = {}) {
        steps_.push_back({kind, std::move(a), std::move(b)});
    }

    // Every change undone: new files and folders removed, moved files back
    // under their names, earlier old versions back under their old names.
    void roll_back() {
        std::error_code ec;
        // Reverse order is essential. For a replaced file with an earlier old version it removes
        // the new file, moves the old one back to its name, then returns the earlier version.
        // Going forward, the earlier version would overwrite the only copy of the replaced file. A
        // folder is also empty by the time it is removed, and a step that fails does not stop the
        // rest.
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            switch (it->kind) {
                case Kind::made_folder: fs::remove(it->a, ec); break;
                case Kind::new_file: fs::remove(it->a, ec); break;
                case Kind::moved_to_old: (void)platform::rename_replace(it->b, it->a); break;
                case Kind::set_aside: (void)platform::rename_replace(it->b, it->a); break;
            }
        }
        steps_.clear();
    }

    // After success only the earlier old versions go.
    void commit() {
        std::error_code ec;
        // The files moved to their old names stay, so after a successful update the replaced
        // version of each file remains beside the new one.
        for (const Step& s : steps_)
            if (s.kind == Kind::set_aside) fs::remove(s.b, ec);
        steps_.clear();
    }

private:
    struct Step {
        Kind kind;
        fs::path a, b;
    };
    std::vector<Step> steps_;
};

// A program file starts with an ELF head or "#!".
bool looks_executable(std::span<const std::uint8_t> head) {
    static constexpr std::uint8_t elf[] = {0x7f, 'E', 'L', 'F'};
    return (head.size() >= 4 && std::equal(elf, elf + 4, head.begin())) ||
           (head.size() >= 2 && head[0] == '#' && head[1] == '!');
}

class PortableCopy {
public:
    PortableCopy(fs::path from, fs::path to) : from_(std::move(from)), to_(std::move(to)) {}

    // Either the whole tree is copied and the number of files returned, or the journal is rolled
    // back and the first error returned.
    Result<std::uint64_t> run() {
        Status s = copy_tree();
        if (!s) {
            journal_.roll_back();
            return std::move(s).error();
        }
        journal_.commit();
        return copied_;
    }

private:
    Status copy_tree() {
        // Paths on the stack are relative to both roots, starting with the empty path for the top.
        // A folder is created before it is pushed, so its files always find it in place. Entries
        // that are neither folder nor file, such as links, are skipped.
        std::vector<fs::path> stack{fs::path()};
        while (!stack.empty()) {
            const fs::path rel = std::move(stack.back());
            stack.pop_back();
            VARLO_TRY(auto entries, platform::list_directory(from_ / rel));
            // The listing has no order of its own; byte order makes every run alike.
            std::sort(entries.begin(), entries.end(),
                      [](const auto& a, const auto& b) { return a.name < b.name; });
            for (const auto& e : entries) {
                // The data folder beside the program holds the user's settings and
                // vault; FAT and exFAT sticks fold letter case, so no spelling of
                // it may come from a package.
                if (rel.empty() && is_portable_data_folder(e.name)) continue;
                const fs::path item = rel / e.name;
                if (e.meta.type == platform::NodeType::dir) {
                    VARLO_CHECK(make_folder(to_ / item));
                    stack.push_back(item);
                } else if (e.meta.type == platform::NodeType::file) {
                    VARLO_CHECK(replace_file(from_ / item, to_ / item));
                    ++copied_;
                }
            }
        }
        return {};
    }

    Status make_folder(const fs::path& target) {
        const auto meta = platform::query_metadata(target);
        // A folder that was already there is not recorded, so a roll back leaves it alone.
        if (meta && meta->type == platform::NodeType::dir) return {};
        VARLO_CHECK(platform::create_dirs(target));
        journal_.add(Journal::Kind::made_folder, target);
        return {};
    }

    Status replace_file(const fs::path& source, const fs::path& target) {
        VARLO_TRY(platform::FileHandle in, platform::open_read_sequential(source));
        std::array<std::uint8_t, 4> head{};
        // The head is read at offset 0 without moving the read position, so the copy loop below
        // still starts at the first byte.
        VARLO_TRY(const std::size_t head_len, in.pread_some(head.data(), head.size(), 0));

        std::optional<platform::FileRights> kept_rights;
        if (platform::path_exists(target)) {
            // A replaced program file keeps its permissions (not a link's, and
            // never a set-user-id or set-group-id bit).
            const auto meta = platform::query_metadata(target);
            if (meta && meta->type == platform::NodeType::file) {
                if (auto r = platform::file_rights(target)) kept_rights = r->plain();
            }
            const fs::path old = old_name(target);
            if (platform::path_exists(old)) {
                // The previous old version waits aside until the update succeeded.
                VARLO_TRY(const fs::path aside, aside_name(old));
                VARLO_CHECK(platform::rename_no_replace(old, aside));
                journal_.add(Journal::Kind::set_aside, old, aside);
            }
            // The old name is free at this point, and the rename refuses to replace anything, so a
            // file that turned up there in the meantime stops the update instead of being lost.
            VARLO_CHECK(platform::rename_no_replace(target, old));
            journal_.add(Journal::Kind::moved_to_old, target, old);
        }
        // The content decides whether a new file may be run; permissions of the unpacked file are
        // not consulted. Rights kept from a replaced file override this choice after the copy.
        const auto access = looks_executable({head.data(), head_len}) ? platform::FileAccess::program
                                                                      : platform::FileAccess::shared;
        VARLO_TRY(platform::FileHandle out, platform::create_exclusive(target, access));
        // Recorded before the first byte is written, so a copy that breaks off halfway is removed
        // by the roll back.
        journal_.add(Journal::Kind::new_file, target);
        std::vector<std::uint8_t> buf(1 << 20);
        for (;;) {
            VARLO_TRY(const std::size_t n, in.read_some(buf.data(), buf.size()));
            if (n == 0) break;
            VARLO_CHECK(out.write_all({buf.data(), n}));
        }
        if (kept_rights) VARLO_CHECK(platform::set_rights(out, *kept_rights));
        VARLO_CHECK(out.sync());
        return out.close();
    }

    // Six random bytes add 12 hex digits and ".tmp" to the old name. The file stays in its folder,
    // so moving it there and back is a plain rename.
    static Result<fs::path> aside_name(const fs::path& old) {
        std::array<std::uint8_t, 6> tag{};
        VARLO_CHECK(fill_random(tag));
        fs::path p = old;
        p += fmt::format(".{}.tmp", hex_lower(tag));
        return p;
    }

    fs::path from_, to_;
    Journal journal_;
    std::uint64_t copied_ = 0;
};

}  // namespace

// The package is unpacked and checked completely in a work folder before the program folder is
// touched, so a damaged package changes nothing there. Returns the number of files copied.
Result<std::uint64_t> apply_portable_update(const fs::path& package, const fs::path& program_dir) {
    // A program folder that could not be found is never taken to be the
    // working folder.
    if (!program_dir.is_absolute())
        return CoreError::io_condition("nie można ustalić folderu programu");
    // Whatever an earlier run of a process with this identifier left there goes first.
    VARLO_TRY(const fs::path work,
              platform::private_cache_folder(
                  fmt::format("Varlo-nowa-wersja-{}", platform::process_id()), true));
    // Removes the work folder on every way out of the function. It is declared after the path it
    // refers to, so it is destroyed first and the reference is still valid.
    struct RemoveWork {
        const fs::path& p;
        ~RemoveWork() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } remove_work{work};

    VARLO_TRY(const OpenedArchive opened, open_any(package, Credentials{}));
    const CancelFlag never{false};
    ExtractLimits limits;
    limits.threads = 0;
    limits.conflict = ConflictPolicy::rename;
    VARLO_TRY(const ExtractReport report,
              extract_any(opened, work, limits, [](const Progress&) {}, never));
    // A file that failed its check, or a name that was not written, would
    // leave the program folder with a wrong or missing file.
    if (!report.mismatched.empty())
        return CoreError::tampered(
            fmt::format("paczka Portable: plik {} ma inną sumę SHA-256", report.mismatched.front()));
    if (!report.unsafe_paths.empty())
        return CoreError::unsafe_path(report.unsafe_paths.front());

    VARLO_TRY(auto top, platform::list_directory(work));
    std::optional<std::string> program_folder;
    for (const auto& e : top) {
        // Files at the top level are ignored. If there are several folders, the first in byte
        // order is taken, whatever order the listing has: of "docs" and "Varlo" it is "Varlo", as
        // capitals sort first.
        if (e.meta.type == platform::NodeType::dir && (!program_folder || e.name < *program_folder))
            program_folder = e.name;
    }
    if (!program_folder) return CoreError::corrupted("paczka Portable nie ma folderu programu");
    return PortableCopy(work / *program_folder, program_dir).run();
}

// ---------------------------------------------------------------------------
// Publisher tools.

fs::path append_sig_extension(const fs::path& path) {
    // Adds to the full name instead of replacing the extension: "manifest.json" becomes
    // "manifest.json.sig", matching the suffix check_for_update adds to the address.
    fs::path p = path;
    p += ".sig";
    return p;
}

// Reports the reader's message as invalid input, whereas verify_update_manifest reports a manifest
// it cannot parse as corrupted.
CoreError manifest_parse_error(const CoreError& reader_error) {
    return CoreError::invalid_input(fmt::format("manifest.json: {}", reader_error.detail_text()));
}

}  // namespace varlo::update

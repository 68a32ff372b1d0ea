/*
 * Serves both ends of the update path. For the publisher, keygen writes a key pair and sign puts a
 * signature beside a manifest; for the user, cmd_update reports a check and, for apply, downloads
 * the package and installs it. The first positional word picks the way. sign takes the private key
 * that keygen made and, when the build carries a public key, accepts only the one that matches it.
 * Manifest and key file are both read through read_regular, which bounds how much of a file
 * reaches memory.
 */
#include "cli/update.h"

#include <filesystem>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/platform/file_write.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/paths.h"
#include "core/services/settings.h"
#include "core/services/update.h"

namespace varlo {

namespace fs = std::filesystem;

namespace {

// A file the publisher names, read only when it is a regular file of at
// most `limit` bytes, into `out` (limit + 1 bytes): opened without waiting,
// so that a FIFO or device in its place cannot hang the command, measured
// on the open file, and read until one byte past the limit, so that a file
// that grew after it was measured is refused too. Returns the bytes read;
// more than `limit` means too large.
Result<std::size_t> read_regular(const fs::path& path, std::size_t limit,
                                 std::span<std::uint8_t> out) {
    VARLO_TRY(platform::FileHandle f, platform::open_read_nowait(path));
    VARLO_TRY(const platform::FileMeta meta, platform::query_metadata(f));
    if (meta.type != platform::NodeType::file)
        return CoreError::io_condition(fmt::format("{} nie jest zwyklym plikiem", display_path(path)));
    // limit + 1 is the mark for "too large"; nothing has been read into `out` at this point, so
    // callers must compare the result with the limit before they use the buffer.
    if (meta.size > limit) return limit + 1;
    std::size_t got = 0;
    // A read may bring fewer bytes than asked for, hence the loop; 0 is the end of the file. A
    // full buffer means limit + 1 bytes, which callers refuse.
    while (got < out.size()) {
        VARLO_TRY(const std::size_t n, f.read_some(out.data() + got, out.size() - got));
        if (n == 0) break;
        got += n;
    }
    return got;
}

// The manifest's bytes, at most as many as a client fetches.
Result<std::vector<std::uint8_t>> read_manifest_file(const fs::path& path) {
    // The extra byte tells a file of exactly the limit, which is accepted, from a longer one.
    std::vector<std::uint8_t> bytes(update::MANIFEST_FETCH_LIMIT + 1);
    VARLO_TRY(const std::size_t n, read_regular(path, update::MANIFEST_FETCH_LIMIT, bytes));
    if (n > update::MANIFEST_FETCH_LIMIT)
        return CoreError::invalid_input(fmt::format(
            "manifest.json: plik wiekszy niz dozwolony ({} B)", update::MANIFEST_FETCH_LIMIT));
    // Cut to the bytes really read: sign puts its signature over this whole vector, so leftover
    // zeros would be signed as well.
    bytes.resize(n);
    return bytes;
}

// A private key file: its text in locked memory. No key text is anywhere
// near this long; a longer file is no key.
constexpr std::size_t KEY_FILE_LIMIT = 65536;

Result<SecretBuffer> read_key_text(const fs::path& path) {
    // The file is read into a full-size buffer and then copied to one of its exact length. Both
    // are SecretBuffers, so no copy of the key text is made in an ordinary vector or string here.
    SecretBuffer buf = SecretBuffer::zeroed(KEY_FILE_LIMIT + 1);
    VARLO_TRY(const std::size_t n, read_regular(path, KEY_FILE_LIMIT, buf.span()));
    if (n > KEY_FILE_LIMIT) return CoreError::invalid_input("zly klucz prywatny");
    SecretBuffer text = SecretBuffer::from_slice(buf.span().first(n));
    if (!is_valid_utf8(text.view()))
        return CoreError::io_condition("plik klucza nie zawiera poprawnego tekstu UTF-8");
    return text;
}

Result<std::uint32_t> keygen(CommandContext& ctx) {
    // positional[0] is the word "keygen" itself, so the folder is the second word.
    if (ctx.options.positional.size() < 2) return CoreError::invalid_input("Podaj folder na klucze.");
    const fs::path folder(ctx.options.positional[1]);
    VARLO_CHECK(in_file(platform::create_dirs(folder), folder));
    VARLO_TRY(const update::KeyPair pair, update::update_keygen());

    const fs::path private_path = folder / update::PRIVATE_KEY_FILE;
    const auto exists = [&] {
        return CoreError::invalid_input(
            fmt::format("{} juz istnieje - nie nadpisuje klucza.", display_path(private_path)));
    };
    // This early test only gives a plain answer before anything is written. A file that appears
    // after it is caught by the exclusive creation below, which ends in the same message.
    if (platform::path_exists(private_path)) return exists();
    // The secret half: created exclusively (never replacing anything, never
    // through a link), readable by its owner only, flushed.
    if (Status s = platform::write_new_file(private_path, pair.private_hex.span(),
                                            platform::FileAccess::owner_only);
        !s) {
        // Only "already exists" gets the special message; other failures, such as a full disk, are
        // passed on as they came.
        if (platform::is_condition(s.error(), platform::IoCondition::exists)) return exists();
        return std::move(s).error();
    }
    // Written only once the private half is on disk, so a refused run leaves an earlier public key
    // file as it was and the pair on disk still matches.
    const fs::path public_path = folder / update::PUBLIC_KEY_FILE;
    VARLO_CHECK(platform::write_atomic(public_path, pair.public_hex));

    ctx.out.print(fmt::format(
        "Klucz prywatny: {} - trzymaj go poza repozytorium i serwerem.\n"
        "Klucz publiczny: {} - skopiuj do {} i przebuduj.\n",
        display_path(private_path), display_path(public_path), VARLO_RELEASE_KEY_PLACE));
    return 0u;
}

Result<std::uint32_t> sign(CommandContext& ctx) {
    if (ctx.options.positional.size() < 2) return CoreError::invalid_input("Podaj manifest.json.");
    if (!ctx.options.key) return CoreError::invalid_input("Podaj --key PLIK (klucz prywatny).");
    const fs::path manifest_path(ctx.options.positional[1]);

    VARLO_TRY(const std::vector<std::uint8_t> bytes, read_manifest_file(manifest_path));
    // The parser gets a view of the very bytes that are signed below. The signature therefore
    // covers the file as it stands, spaces and line breaks included, and not a rewritten form of
    // it.
    auto manifest = update::read_manifest(
        {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    if (!manifest) return update::manifest_parse_error(manifest.error());

    VARLO_TRY(const SecretBuffer key, read_key_text(*ctx.options.key));
    // The public half is derived from the given private key and compared, as lower-case hex text,
    // with the one built in. A signature made with another key would not verify against this
    // build's key.
    if (const auto release = update::release_public_key()) {
        VARLO_TRY(const std::string derived, update::public_key_from_private(key.view()));
        if (derived != hex_lower(release->bytes))
            return CoreError::invalid_input(
                "Ten klucz prywatny nie pasuje do klucza publicznego w tej kompilacji "
                "(update_key.pub).");
    } else {
        ctx.out.print_err(
            "Uwaga: ta kompilacja nie ma klucza publicznego - nie sprawdzam, czy klucz pasuje.\n");
    }

    // The slash after the host is part of the test: without it, a longer host name that merely
    // begins with the same characters would pass too.
    const std::string prefix = fmt::format("https://{}/", UPDATE_HOST);
    // One signature covers the whole manifest, so both packages are checked whichever of them
    // changed.
    for (const update::Package* p : {&manifest->install, &manifest->portable}) {
        if (!p->url.starts_with(prefix))
            return CoreError::invalid_input(
                fmt::format("Adresy paczek musza byc na https://{}/", UPDATE_HOST));
    }

    // Signing comes last, so a manifest or key refused above leaves an earlier signature file
    // untouched.
    VARLO_TRY(const std::string signature, update::update_sign(bytes, key.view()));
    const fs::path sig_path = update::append_sig_extension(manifest_path);
    VARLO_CHECK(platform::write_atomic(sig_path, signature));
    ctx.out.print(fmt::format("Podpisano wersje {}: {}\n", manifest->version, display_path(sig_path)));
    return 0u;
}

void report_check(CliOutput& out, const update::UpdateCheck& check) {
    // JSON carries every field in both outcomes, and "ok" says that the check worked, not that
    // there is an update; "newer" tells that. The text form leaves the notes out when they are
    // empty or there is nothing newer.
    if (out.json()) {
        emit_json_line(out, {
                                {"check",
                                 {{"current", check.current},
                                  {"latest", check.latest},
                                  {"newer", check.newer},
                                  {"notes", check.notes}}},
                                {"command", "update"},
                                {"event", "result"},
                                {"ok", true},
                            });
        return;
    }
    if (!check.newer) {
        out.print(fmt::format("Masz najnowsza wersje ({}).\n", check.current));
        return;
    }
    out.print(fmt::format("Dostepna nowa wersja {} (masz {}).\n", check.latest, check.current));
    if (!check.notes.empty()) out.print(fmt::format("{}\n", check.notes));
}

}  // namespace

void print_download_progress(CliOutput& out, std::uint64_t done, std::uint64_t size) {
    if (out.json()) return;
    // The carriage return goes back to the start of the line, and the three spaces at the end wipe
    // what a text up to three characters longer left there.
    out.print_err(fmt::format("\rPobieranie {} / {}   ", format_size(done), format_size(size)));
}

Result<std::uint32_t> cmd_update(CommandContext& ctx) {
    const CliOptions& o = ctx.options;
    // With no word at all `sub` is empty, matches none of the names and ends in the usage message.
    const std::string sub = o.positional.empty() ? std::string() : o.positional.front();
    // The publisher's commands branch off before the settings are loaded and the update address is
    // asked, as they need neither.
    if (sub == "keygen") return keygen(ctx);
    if (sub == "sign") return sign(ctx);
    if (sub != "check" && sub != "apply")
        return CoreError::invalid_input("Uzycie: update check|apply|keygen|sign");

    // An address given on the command line is used as it stands, even empty.
    const std::string url = o.url ? *o.url : load_settings().update_url;
    VARLO_TRY(const update::UpdateCheck check, update::check_for_update(url));
    report_check(ctx.out, check);
    // The report is already printed here. "check" gives status 0 even when a newer version exists,
    // and "apply" stops without a download when there is none.
    if (sub == "check" || !check.newer) return 0u;

    // One answer picks both the package and the way it is installed further down; the two must
    // agree, since a portable package is copied and the other one is started.
    const bool portable = platform::is_portable();
    const update::Package& package = portable ? check.manifest.portable : check.manifest.install;
    VARLO_TRY(const fs::path file,
              update::download_package(package, [&](std::uint64_t done, std::uint64_t size) {
                  print_download_progress(ctx.out, done, size);
              }));
    // The progress text ends without a line break, so one is added before the next message.
    ctx.out.print_err("\n");
    if (portable) {
        // A portable copy is updated in the folder of the running program, which is why the
        // message asks for a restart.
        VARLO_TRY(const std::uint64_t copied,
                  update::apply_portable_update(file, platform::exe_dir()));
        ctx.out.print(fmt::format("Zaktualizowano {} plikow. Uruchom Varlo ponownie.\n", copied));
        return 0u;
    }
    ctx.out.print(fmt::format("Uruchamiam instalator: {}\n", display_path(file)));
    // The installer writes to the same standard output: ours goes first.
    ctx.out.flush();
    // Status 0 after this line means that the installer was started without an error; it says
    // nothing of how the installation ended.
    VARLO_CHECK(update::start_installer(file));
    return 0u;
}

}  // namespace varlo

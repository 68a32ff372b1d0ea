/*
 * Turns chosen files and folders into a shipment folder: a packed archive with Polish instructions
 * for the recipient, and a report for the sender. prepare_shipment runs fixed steps: check the
 * name and request, make the folder, pack, reopen and test the package, hash it, write the two
 * documents. The test comes before hashing, so the checksum in the report belongs to a package
 * that has passed. Until both documents are written a guard owns the folder and removes it on
 * failure. The other functions keep no state between calls; progress and cancel are handed down to
 * the long steps.
 */
#include "core/services/send.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include <fmt/format.h>

#include "core/base/digests.h"
#include "core/base/util.h"
#include "core/engine/sink.h"
#include "core/formats/mod.h"
#include "core/formats/own/archive.h"
#include "core/jobs/pack.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/system.h"
#include "core/platform/volume.h"
#include "core/services/i18n.h"
#include "core/services/win.h"

namespace varlo {

namespace {

// The code points of a UTF-8 text; a byte that begins no valid sequence is U+FFFD.
std::vector<UChar32> code_points(std::string_view text) {
    std::vector<UChar32> out;
    std::size_t i = 0;
    while (i < text.size()) {
        UChar32 c;
        U8_NEXT(text.data(), i, text.size(), c);
        // U8_NEXT gives a negative value for a malformed sequence but still moves on, so the loop
        // ends. The U+FFFD put in its place counts as one character and is later refused by
        // allowed_in_name, being a symbol.
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

// Letters of every script pass, and so do number characters such as '½'. A dot, slash or brace
// does not. A combining accent that is not alphabetic is refused too, so 'é' as one code point
// passes while 'e' followed by U+0301 fails.
bool allowed_in_name(UChar32 c) {
    if (c == ' ' || c == '-' || c == '_') return true;
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string trim_shipment_name(std::string_view name) {
    // Names are short texts typed by a person; ICU walks them in 32-bit offsets.
    if (name.size() > INT32_MAX) return std::string(name);
    const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
    // Both offsets count bytes and always stand on the edge of a whole character. For two spaces,
    // "Faktury" and one space they end at 2 and 9, which leaves 7 bytes.
    std::int32_t begin = 0, end = static_cast<std::int32_t>(name.size());
    while (begin < end) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, end, c);
        // A malformed sequence stops the trimming and stays in the text, so that
        // check_shipment_name can still see it and refuse the name.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    // Text of white space alone has already brought begin up to end, so this loop does not run and
    // the result is empty.
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(name.substr(static_cast<std::size_t>(begin),
                                   static_cast<std::size_t>(end - begin)));
}

// Trims the name itself but returns only a verdict, so a caller that goes on to use the name has
// to trim it again, as prepare_shipment does.
Status check_shipment_name(std::string_view raw) {
    const std::string name = trim_shipment_name(raw);
    // The limit counts code points, not bytes: "Żółć" is 4 characters although it takes 8 bytes.
    const std::vector<UChar32> chars = code_points(name);
    if (chars.empty() || chars.size() > MAX_SHIPMENT_NAME)
        return CoreError::invalid_input("Nazwa przesyłki musi mieć od 1 do 60 znaków.");
    // all_of is true for an empty list; the length test above has to come first to catch an empty
    // name.
    if (!std::all_of(chars.begin(), chars.end(), allowed_in_name))
        return CoreError::invalid_input(
            "Nazwa przesyłki może zawierać tylko litery, cyfry, spację, '-' i '_'.");
    // With the rules above only the reserved device names can fail here.
    if (!safe_join(fs::path("x"), name))
        return CoreError::invalid_input(
            "Ta nazwa jest zarezerwowana w Windows (np. CON, NUL). Wybierz inną.");
    return {};
}

std::uint64_t total_file_size(const std::vector<fs::path>& files) {
    std::uint64_t total = 0;
    for (const fs::path& f : files) {
        auto meta = platform::query_metadata(f);
        // Folders add nothing. The sum comes from metadata alone, so it is an estimate for
        // progress and space warnings, not proof of what can be read.
        if (meta && meta->type == platform::NodeType::file) total += meta->size;
    }
    return total;
}

std::uint64_t shipment_input_size(const std::vector<fs::path>& inputs) {
    return total_file_size(expand_inputs(inputs));
}

std::vector<std::string> file_name_list(const std::vector<fs::path>& paths) {
    std::vector<std::string> names;
    names.reserve(paths.size());
    for (const fs::path& p : paths) names.push_back(display_path(p.filename()));
    return names;
}

// ---------------------------------------------------------------------------
// Digests.

Result<ShipmentHashes> hash_shipment_files(const std::vector<fs::path>& files,
                                           const ProgressFn& progress, const CancelFlag& cancel,
                                           std::uint64_t threads) {
    // One 4 MiB buffer serves all the files, and cancel is looked at after each piece, so a large
    // file does not delay it for long.
    constexpr std::size_t BUFFER = 4194304;
    // Taken before the reading starts. If a file grows or its metadata could not be read, `done`
    // can pass this total.
    const std::uint64_t total = total_file_size(files);
    std::uint64_t done = 0;
    // This digest runs on across file borders: for files A and B it is the SHA-256 of A followed
    // directly by B. With a single file it equals that file's own digest.
    StreamDigest package(StreamDigest::Algo::sha256);
    StreamDigest single(StreamDigest::Algo::sha256);
    std::vector<std::uint8_t> buffer(BUFFER);
    ShipmentHashes out;
    for (const fs::path& path : files) {
        VARLO_TRY(platform::FileHandle file, platform::open_read_sequential(path));
        // Looked at once for each file as well, because an empty file never reaches the check
        // inside the read loop.
        if (cancel.load()) return CoreError::cancelled();
        std::uint64_t count = 0;
        for (;;) {
            auto n = file.read_some(buffer.data(), buffer.size());
            if (!n) {
                // A closed pipe ends the data.
                if (platform::is_condition(n.error(), platform::IoCondition::pipe_closed)) break;
                return std::move(n).error();
            }
            if (*n == 0) break;
            const std::span<const std::uint8_t> chunk(buffer.data(), *n);
            package.update(chunk);
            // The same piece feeds both digests, which is why each byte has to be read only once.
            single.update(chunk);
            count += *n;
            done += *n;
            if (progress) progress(Progress{{}, done, total, threads, ProgressPhase::hashing});
            if (cancel.load()) return CoreError::cancelled();
        }
        Sha256Digest digest{};
        // The same object is used for the next file, so the loop relies on finish leaving it ready
        // for new data.
        single.finish(digest);
        out.files.push_back(ShipmentFileHash{path, hex_lower(digest), count});
    }
    Sha256Digest digest{};
    package.finish(digest);
    out.package_sha256 = hex_lower(digest);
    return out;
}

std::string short_fingerprint(std::string_view digest) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(digest.data(), static_cast<std::int32_t>(std::min<std::size_t>(digest.size(), INT32_MAX))));
    // The root locale keeps the result the same under any system language; Turkish rules, for
    // example, would turn 'i' into a dotted capital.
    u.toUpper(icu::Locale::getRoot());
    // Counted after the upper-casing, which can lengthen a text ('ß' becomes "SS").
    const std::int32_t n = u.countChar32();
    // A SHA-256 in hex has 64 characters, so the parts are 0 to 7 and 56 to 63. Shorter texts
    // overlap or repeat: "abc" gives "ABC…ABC", and an empty text gives the ellipsis alone.
    const std::int32_t k = std::min<std::int32_t>(8, n);
    // `count` characters from the `first`-th, counted in code points.
    auto part = [&](std::int32_t first, std::int32_t count) {
        // UnicodeString is indexed in UTF-16 units, so the character counts are first turned into
        // unit positions.
        const std::int32_t from = u.moveIndex32(0, first);
        const std::int32_t to = u.moveIndex32(from, count);
        std::string out;
        u.tempSubStringBetween(from, to).toUTF8String(out);
        return out;
    };
    return part(0, k) + "\u2026" + part(n - k, k);
}

CoreError shipment_check_error(CoreError error) {
    // Passed on unchanged, so that a user who stops the check is not told that the shipment was
    // altered. Other kinds of error, a read error among them, become tampered with their message
    // kept inside.
    if (error.kind() == ErrorKind::cancelled) return error;
    return CoreError::tampered(
        fmt::format("przesyłka nie przeszła sprawdzenia ({})", error.message()));
}

// ---------------------------------------------------------------------------
// Recipient instructions.

namespace {

// Always Polish: the recipient's copy is not translated.
constexpr std::string_view README_TEMPLATE =
    R"txt(Przesyłka zaszyfrowana programem Varlo
======================================

Nazwa przesyłki: {nazwa}
Pliki przesyłki: {lista_plikow_archiwum}
Przygotowano:    {data_czas}

{akapit_haslo}

Jak otworzyć:
1. Zapisz wszystkie pliki przesyłki w jednym folderze. Nie zmieniaj ich nazw.
2. Jeśli nie masz Varlo, pobierz go ze strony:
      {adres}
   Wersja Portable nie wymaga instalacji ani uprawnień administratora.
3. Kliknij dwukrotnie plik {pierwszy_plik}{uwaga_czesci}
4. {krok_haslo}
5. Wybierz folder docelowy i kliknij "Rozpakuj".
   Varlo sprawdzi każdy plik i pokaże wynik.

Sprawdzenie, że przesyłka jest nienaruszona:
   Nadawca poda Ci sumę kontrolną (początek i koniec SHA-256).
   Varlo pokazuje ją po otwarciu przesyłki w polu "Suma przesyłki (SHA-256)".
   Jeśli sumy się różnią - nie otwieraj plików i skontaktuj się z nadawcą.

Komunikaty Varlo:
   "Nieprawidłowe hasło"      - hasło się nie zgadza; poproś o nie ponownie.
   "Brak części nr N"         - nie dotarła jedna z części; poproś o nią nadawcę.
   "Archiwum uszkodzone"      - plik zepsuł się w drodze; poproś o ponowne wysłanie.
   "Wykryto zmianę treści"    - ktoś zmienił przesyłkę. Nie otwieraj plików,
                                zawiadom nadawcę.

Dla biegłych: format .varlo jest opisany w publicznej specyfikacji (SPEC.md)
i można go sprawdzić niezależnym czytnikiem, bez programu Varlo.
)txt";

// The placeholder must not be empty: an empty one is found at every position and the loop would
// not end.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    std::size_t at = 0;
    while ((at = text.find(placeholder, at)) != std::string::npos) {
        text.replace(at, placeholder.size(), value);
        // Steps over the inserted value, so a value that contains its own placeholder is not
        // replaced again without end.
        at += value.size();
    }
}

}  // namespace

ReadmeValues readme_values(std::string_view name, const std::vector<std::string>& file_names,
                           std::string_view date_time, bool has_password, std::uint64_t left_out) {
    ReadmeValues v;
    v.name = std::string(name);
    // Two or more files mean a split package. The list names the first and the last, so the names
    // must come in part order: x.001, x.002 and x.003 give "x.001 ... x.003 - razem 3 części".
    const bool parts = file_names.size() >= 2;
    const std::string first = file_names.empty() ? std::string() : file_names.front();
    v.file_list = parts ? fmt::format("{} ... {} - razem {} części", first, file_names.back(),
                                      file_names.size())
                        : first;
    v.date_time = std::string(date_time);
    v.password_paragraph =
        has_password ? "Hasło NIE jest w tej wiadomości. Nadawca przekaże je osobno (telefon, SMS "
                       "lub osobiście)."
                     : "Przesyłka NIE jest zaszyfrowana. Nie wymaga hasła.";
    v.address = std::string(PRODUCT_WEB_ADDRESS);
    v.first_file = first;
    // The template has no full stop after this placeholder, so both variants bring their own. The
    // spaces after the line break match the indent of the numbered steps.
    v.parts_note = parts ? " (ten z końcówką .001).\n   Varlo sam połączy wszystkie części." : ".";
    v.password_step =
        has_password ? "Wpisz hasło otrzymane od nadawcy." : "Hasło nie jest potrzebne.";
    // With nothing left out the field stays empty, which render_readme takes as a sign to add no
    // line.
    if (left_out > 0)
        v.left_out = fmt::format(
            "Pominięto:       {} (plików lub folderów nie dało się dołączyć - nie ma ich w "
            "przesyłce)",
            left_out);
    return v;
}

std::string render_readme(const ReadmeValues& v) {
    std::string text(README_TEMPLATE);
    // A shipment that lacks some of what the sender chose says so under its date.
    if (!v.left_out.empty()) {
        // Must match the template's line byte for byte, and the insertion must come before the
        // replacements, since afterwards {data_czas} is no longer there to be found. A template
        // edited without this constant ends in internal_error, but only for a shipment with
        // something left out.
        constexpr std::string_view DATE_LINE = "Przygotowano:    {data_czas}\n";
        const std::size_t at = text.find(DATE_LINE);
        if (at == std::string::npos) internal_error("szablon instrukcji");
        text.insert(at + DATE_LINE.size(), v.left_out + "\n");
    }
    // In this order, each on the result of the ones before.
    const std::pair<std::string_view, const std::string*> values[] = {
        {"{nazwa}", &v.name},
        {"{lista_plikow_archiwum}", &v.file_list},
        {"{data_czas}", &v.date_time},
        {"{akapit_haslo}", &v.password_paragraph},
        {"{adres}", &v.address},
        {"{pierwszy_plik}", &v.first_file},
        {"{uwaga_czesci}", &v.parts_note},
        {"{krok_haslo}", &v.password_step},
    };
    // A value that held a later placeholder would have it filled in as well. A checked shipment
    // name cannot do that, as braces are not allowed in it.
    for (const auto& [placeholder, value] : values) replace_all(text, placeholder, *value);
    return text;
}

Status write_text_file(const fs::path& path, std::string_view text) {
    std::string out = "\xEF\xBB\xBF";
    // Room for the 3-byte mark and one added CR for every 16 bytes; a text with shorter lines just
    // makes the string grow.
    out.reserve(text.size() + text.size() / 16 + 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Drops the CR of an existing CR LF, because the next line puts one before every LF. So
        // "a\r\nb\n" becomes "a\r\nb\r\n" and no CR is doubled. A CR without an LF after it is
        // kept.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n') out += '\r';
        out += text[i];
    }
    VARLO_TRY(platform::FileHandle file, platform::create_truncate(path, platform::FileAccess::shared));
    VARLO_CHECK(file.write_all(out.data(), out.size()));
    // The result of closing is returned too, so an error that shows up only then still fails the
    // write.
    return file.close();
}

// ---------------------------------------------------------------------------
// Preparation.

TempDirGuard::~TempDirGuard() {
    if (!armed_) return;
    // With the error code, a file system failure is not thrown; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);  // nothing more can be done about a failure here
}

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Absolute forms in the given order; a path is dropped when the same bytes
// came before. Names that differ only in case are two files here.
std::vector<fs::path> unique_absolute_inputs(const std::vector<fs::path>& inputs) {
    std::vector<fs::path> out;
    for (const fs::path& p : inputs) {
        fs::path abs = p;
        if (!p.empty()) {
            auto made = absolute_path(p);
            // A path that cannot be made absolute is kept as given, and an empty one is not even
            // tried. Neither is reported here.
            if (made) abs = std::move(*made);
        }
        if (std::find(out.begin(), out.end(), abs) == out.end()) out.push_back(std::move(abs));
    }
    return out;
}

// What the instructions and the report say about when, where and by whom:
// read when the documents are written, so a long pack shows when the
// shipment was ready, not when it was begun.
struct ShipmentFacts {
    std::string date_time;  // YYYY-MM-DD hh:mm:ss
    std::string zone;       // UTC+hh:mm
    std::string computer;
    std::string user;
    std::string local_ip;
    std::string no_encryption;  // the report's word for an unencrypted shipment
};

ShipmentFacts shipment_facts() {
    // Date and zone come from one reading of the clock, so they cannot fall on different sides of
    // a clock change.
    const LocalTimeText now = local_time_text();
    ShipmentFacts f;
    f.date_time = now.date_time;
    f.zone = now.zone;
    f.computer = computer_name();
    // A missing user name or address is no reason to fail a finished shipment; the document shows
    // the "unavailable" text in its place.
    f.user = user_name().value_or(std::string(unavailable_text()));
    f.local_ip = local_ip_address().value_or(std::string(unavailable_text()));
    f.no_encryption = std::string(translate("Brak"));
    return f;
}

// The first free "DoWysylki_{name}_{date}" or "... (K)", taken by creating
// it: a name made at the same moment by another run is never shared.
Result<fs::path> create_shipment_folder(const fs::path& output_folder, std::string_view name,
                                        std::string_view date) {
    const fs::path base =
        output_folder / fmt::format("{}{}_{}", SHIPMENT_FOLDER_PREFIX, name, date);
    fs::path candidate = base;
    // Numbers start at 2, as the plain name counts as the first. Each try is built from `base`,
    // not from the last candidate, so suffixes do not pile up.
    for (std::uint32_t k = 2;; ++k) {
        auto made = platform::create_dir_exclusive(candidate);
        if (made) return candidate;
        // Only a taken name is worth another number; an error such as missing rights would come
        // back for each of them. The bound stops the loop before k wraps to 0.
        if (!platform::is_condition(made.error(), platform::IoCondition::exists) || k == UINT32_MAX)
            return in_file(std::move(made).error(), candidate);
        candidate = numbered_name(base, k);
    }
}

// What the request must hold before anything is made: inputs, a password
// that is not empty, an output folder that is there.
Status check_send_request(const std::vector<fs::path>& sources, const SendOptions& options) {
    if (sources.empty()) return CoreError::invalid_input("Dodaj pliki albo foldery do wysłania.");
    // No password means an unencrypted shipment, so an empty one is refused rather than taken for
    // either case.
    if (options.password && options.password->empty())
        return CoreError::invalid_input("Hasło nie może być puste.");
    std::error_code ec;
    // With the error code, a folder that cannot be examined also gives false and gets the same
    // message.
    if (!fs::is_directory(options.output_folder, ec))
        return CoreError::invalid_input(
            fmt::format("Folder {} nie istnieje.", display_path(options.output_folder)));
    return {};
}

// The warning when the output folder's disk may not hold the shipment.
std::vector<std::string> space_warnings(const std::vector<fs::path>& sources,
                                        const fs::path& output_folder) {
    std::vector<std::string> warnings;
    // Measures the input before packing, so the result can only be a warning: the package may turn
    // out smaller. The margin is a twentieth: 1000 bytes of input warn below 1050 free. When the
    // free space is unknown, nothing is said.
    const std::uint64_t input_total = shipment_input_size(sources);
    if (const auto free = platform::free_space(output_folder);
        free && *free < input_total + input_total / 20)
        warnings.push_back(fmt::format("Na dysku może zabraknąć miejsca (wolne {}, pliki {}).",
                                       format_size(*free), format_size(input_total)));
    return warnings;
}

// A shipment is always the own format, its names hidden, its sources kept.
PackOptions shipment_pack_options(const SendOptions& options, std::uint64_t threads,
                                  const fs::path& folder) {
    PackOptions pack;
    if (options.password) pack.password = SecretBuffer::from_slice(options.password->span());
    pack.threads = threads;
    pack.volume_size = options.channel == Channel::mail ? SHIPMENT_MAIL_PART_SIZE : 0;
    pack.block_size = DEFAULT_BLOCK_SIZE;
    pack.kdf = options.kdf;
    pack.extra_entropy = options.extra_entropy;
    pack.overwrite = false;
    pack.hide_names = true;
    pack.delete_sources = DeleteSources::keep;
    pack.level = Level::normal;
    // Follows the password's presence, the same test that the instructions, the receipt and the
    // final report use, so what they say about encryption agrees with the package.
    pack.suite = options.password ? Suite::aes256 : Suite::none;
    pack.format = ArchiveFormat::varlo;
    // An output folder inside a folder being sent: the shipment never packs itself.
    pack.leave_out = {folder};
    return pack;
}

// What the test of the packed shipment showed.
struct CheckedPackage {
    std::string archive_id;
    std::uint64_t files = 0;
};

// The package opened and tested whole: every file packed is there, intact.
Result<CheckedPackage> check_package(const std::vector<fs::path>& package, const PackReport& packed,
                                     const SendOptions& options, std::uint64_t threads,
                                     const ProgressFn& progress, const CancelFlag& cancel) {
    if (progress) progress(Progress{{}, 0, packed.bytes_in, threads, ProgressPhase::verifying});
    Credentials credentials;
    if (options.password) credentials.password = SecretBuffer::from_slice(options.password->span());
    // Opens from the first file, so `package` must not be empty and must be in part order. The
    // password is the one the recipient will type, which makes this a trial of the real opening.
    auto opened = open_any(package.front(), credentials);
    if (!opened) return shipment_check_error(std::move(opened).error());
    auto tested = test_archive(*opened, threads, progress, cancel);
    if (!tested) return shipment_check_error(std::move(tested).error());
    // The counts are compared because a missing file need not show up as a mismatch: 12 packed and
    // 11 tested is a failure even with both lists empty. The own() test also guards the header
    // access below.
    if (!tested->mismatched.empty() || !tested->unsafe_paths.empty() ||
        tested->files != packed.files || !opened->own())
        return CoreError::tampered("przesyłka nie przeszła sprawdzenia");
    return CheckedPackage{hex_lower(opened->own()->header.hkdf_salt), tested->files};
}

// The receipt kept beside the shipment, with the package's checksum.
Status write_receipt(const fs::path& receipt, const std::string& name, const ShipmentFacts& facts,
                     const PackReport& packed, std::uint64_t verified_files,
                     const SendOptions& options, const std::string& package_sha256,
                     const fs::path& report_font) {
    ShipmentReportData data;
    data.archive_name = name;
    data.created_text = facts.date_time + " " + facts.zone;
    // The count comes from the test read, not from the packer, so the receipt states what was
    // found in the finished package.
    data.file_count = verified_files;
    data.skipped_count = packed.skipped.size();
    data.total_bytes = packed.bytes_in;
    data.has_password = options.password.has_value();
    data.encryption = options.password ? "AES-256-GCM / Argon2id" : facts.no_encryption;
    data.computer = facts.computer;
    data.user = facts.user;
    data.local_ip = facts.local_ip;
    data.package_sha256 = package_sha256;
    return write_shipment_report(receipt, data, report_font);
}

}  // namespace

Result<SendReport> prepare_shipment(const std::vector<fs::path>& inputs, const SendOptions& options,
                                    const ProgressFn& progress, const CancelFlag& cancel,
                                    const fs::path& report_font) {
    const auto start = std::chrono::steady_clock::now();
    // All checks stand before the folder is made, so a refused request leaves nothing on the disk.
    VARLO_CHECK(check_shipment_name(options.name));
    const std::string name = trim_shipment_name(options.name);

    const std::vector<fs::path> sources = unique_absolute_inputs(inputs);
    VARLO_CHECK(check_send_request(sources, options));
    // 0 becomes the processor count, and at least 1 if the system reports none.
    const std::uint64_t threads = options.threads != 0
                                      ? options.threads
                                      : std::max<std::uint64_t>(platform::processor_count(), 1);
    std::vector<std::string> warnings = space_warnings(sources, options.output_folder);

    VARLO_TRY(const fs::path folder,
              create_shipment_folder(options.output_folder, name, local_date_text()));
    // From here on the folder is this run's own: any failure removes it whole.
    TempDirGuard guard(folder);
    const fs::path to_send = folder / SHIPMENT_TO_SEND;
    const fs::path kept = folder / SHIPMENT_KEPT;
    VARLO_CHECK(in_file(platform::create_dirs(to_send), to_send));
    VARLO_CHECK(in_file(platform::create_dirs(kept), kept));

    PackOptions pack = shipment_pack_options(options, threads, folder);
    VARLO_TRY(const PackReport packed,
              pack_archive(sources, to_send / (name + ".varlo"), pack, progress, cancel));
    // Packing is over, so this password is dropped before the long test and hashing. check_package
    // takes its own from `options`.
    pack.password.reset();
    // An empty `parts` means the archive was not split and `output` is the whole package. Either
    // way the list has at least one file, which check_package needs.
    const std::vector<fs::path> package =
        packed.parts.empty() ? std::vector<fs::path>{packed.output} : packed.parts;
    if (cancel.load()) return CoreError::cancelled();

    VARLO_TRY(const CheckedPackage checked,
              check_package(package, packed, options, threads, progress, cancel));

    VARLO_TRY(ShipmentHashes hashes, hash_shipment_files(package, progress, cancel, threads));
    const std::string short_sum = short_fingerprint(hashes.package_sha256);
    if (cancel.load()) return CoreError::cancelled();

    // This phase has no byte count, so both numbers are 0.
    if (progress) progress(Progress{{}, 0, 0, threads, ProgressPhase::documents});
    const ShipmentFacts facts = shipment_facts();
    const fs::path readme = to_send / README_FILE_NAME;
    VARLO_CHECK(write_text_file(
        readme, render_readme(readme_values(name, file_name_list(package), facts.date_time,
                                            options.password.has_value(), packed.skipped.size()))));
    const fs::path receipt = kept / REPORT_FILE_NAME;
    VARLO_CHECK(write_receipt(receipt, name, facts, packed, checked.files, options,
                              hashes.package_sha256, report_font));

    // Only now, with both documents written, does the folder outlive this call. An earlier return
    // leaves the guard armed, and the folder goes with it.
    guard.disarm();
    SendReport report;
    report.folder = folder;
    report.to_send = package;
    report.to_send.push_back(readme);
    report.receipt = receipt;
    // Moves only the list of files; package_sha256 is a separate member and is still whole on the
    // next line.
    report.parts = std::move(hashes.files);
    report.archive_sha256 = hashes.package_sha256;
    report.short_sum = short_sum;
    report.archive_id = checked.archive_id;
    report.encryption = options.password ? "AES-256-GCM" : "brak";
    report.files = checked.files;
    report.bytes_in = packed.bytes_in;
    // Counts the package files alone, without the instructions and the receipt.
    report.bytes_out = total_file_size(package);
    report.warnings = std::move(warnings);
    // The disk space warning, if there is one, comes before the packer's own.
    report.warnings.insert(report.warnings.end(), packed.warnings.begin(), packed.warnings.end());
    report.skipped = packed.skipped;
    report.seconds = seconds_since(start);
    return report;
}

}  // namespace varlo

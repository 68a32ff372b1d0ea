#include "core/formats/mod.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/container/container.h"
#include "core/container/volumes.h"
#include "core/engine/sink.h"
#include "core/formats/arj.h"
#include "core/formats/libarchive.h"
#include "core/formats/own/reader.h"
#include "core/formats/own/salvage.h"
#include "core/formats/own/writer.h"
#include "core/formats/sevenz_rows.h"
#include "core/formats/table.h"
#include "core/formats/tar_write.h"
#include "core/formats/tarfam.h"
#include "core/formats/write.h"
#include "core/formats/zipf.h"
#include "core/formats/zipf_salvage.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"

namespace varlo {

namespace {

// How much of a file's start detection looks at.
constexpr std::size_t HEAD_SIZE = 34816;

constexpr std::array<std::uint8_t, 6> SEVENZ_MAGIC = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr std::array<std::uint8_t, 4> ZIP_LOCAL = {0x50, 0x4B, 0x03, 0x04};
constexpr std::array<std::uint8_t, 4> ZIP_EMPTY = {0x50, 0x4B, 0x05, 0x06};
constexpr std::array<std::uint8_t, 4> ZIP_SPANNED = {0x50, 0x4B, 0x07, 0x08};
constexpr std::array<std::uint8_t, 6> RAR = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07};
constexpr std::array<std::uint8_t, 4> CAB = {'M', 'S', 'C', 'F'};
constexpr std::array<std::uint8_t, 2> GZIP = {0x1F, 0x8B};
constexpr std::array<std::uint8_t, 3> BZIP2 = {0x42, 0x5A, 0x68};
constexpr std::array<std::uint8_t, 6> XZ = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr std::array<std::uint8_t, 4> ZSTD = {0x28, 0xB5, 0x2F, 0xFD};
constexpr std::array<std::uint8_t, 5> USTAR = {'u', 's', 't', 'a', 'r'};
constexpr std::array<std::uint8_t, 5> ISO = {'C', 'D', '0', '0', '1'};
constexpr std::array<std::uint8_t, 6> CPIO_NEWC = {'0', '7', '0', '7', '0', '1'};
constexpr std::array<std::uint8_t, 6> CPIO_CRC = {'0', '7', '0', '7', '0', '2'};
constexpr std::array<std::uint8_t, 6> CPIO_ODC = {'0', '7', '0', '7', '0', '7'};
// The old binary cpio header's magic 0o70707 in either byte order.
constexpr std::array<std::uint8_t, 2> CPIO_BIN_LE = {0xC7, 0x71};
constexpr std::array<std::uint8_t, 2> CPIO_BIN_BE = {0x71, 0xC7};
constexpr std::array<std::uint8_t, 3> LZH = {'-', 'l', 'h'};
constexpr std::array<std::uint8_t, 2> ARJ = {arj::HEADER_ID_0, arj::HEADER_ID_1};
// What a program file starts with: a Windows program, an ELF one.
constexpr std::array<std::uint8_t, 2> PE = {'M', 'Z'};
constexpr std::array<std::uint8_t, 4> ELF = {0x7F, 'E', 'L', 'F'};

// Two bytes say little: a binary cpio header must be whole and sound too.
// Its 26 bytes are 16-bit words in the byte order of its magic: the mode
// (word 3) of a known file type and the name's length with its NUL (word
// 10), the name right after, ending in its only NUL. The first entry may be
// the trailer of an empty archive, whose mode is 0.
bool binary_cpio_header(std::span<const std::uint8_t> head) {
    constexpr std::size_t HEADER = 26;
    if (head.size() < HEADER) return false;
    const bool little = head[0] == CPIO_BIN_LE[0];
    const auto word = [&](std::size_t i) {
        const std::uint8_t lo = head[2 * i + (little ? 0 : 1)], hi = head[2 * i + (little ? 1 : 0)];
        return static_cast<std::uint16_t>(lo | hi << 8);
    };
    const std::uint16_t mode = word(3), name_size = word(10);
    if (name_size < 2 || head.size() - HEADER < name_size) return false;
    const auto name = head.subspan(HEADER, name_size);
    if (std::find(name.begin(), name.end(), 0) != name.end() - 1) return false;
    constexpr std::string_view TRAILER = "TRAILER!!!";
    if (mode == 0)
        return name_size == TRAILER.size() + 1 &&
               std::equal(TRAILER.begin(), TRAILER.end(), name.begin());
    switch (mode & 0170000u) {
        case 0010000u:  // FIFO
        case 0020000u:  // character device
        case 0040000u:  // folder
        case 0060000u:  // block device
        case 0100000u:  // file
        case 0120000u:  // symbolic link
        case 0140000u:  // socket
            return true;
        default: return false;
    }
}

Result<bool> own_format_in_program(const fs::path& path) {
    VARLO_TRY(const auto found, find_embedded_archive(path));
    return found.has_value();
}

// What the window's note says of the tar family when one is chosen.
constexpr std::string_view TAR_NOTE =
    "TAR: format bez szyfrowania - do plików, które nie są poufne.";

// The rows as this build has them, in the order detection tries them. A
// format's row says how it is recognised even before its reader exists;
// only rows with a reader take part in detection.
std::vector<FormatRow> built_rows() {
    std::vector<FormatRow> rows;
    // The words' places are those of the `formats` command's lists: varlo,
    // zip, 7z, the tar family, the single streams, then what only the system
    // tar or our own ARJ reader reads. The associations' places are those of
    // desktop integration's list: zip, 7z, rar, tar, each single stream
    // before its tar, iso, cab, lzh, arj, cpio.
    const auto row = [&](ArchiveFormat f, std::string_view label, std::string_view extension,
                         std::vector<FormatWord> words, std::vector<Magic> magic) -> FormatRow& {
        FormatRow r;
        r.format = f;
        r.label = label;
        r.extension = extension;
        r.words = std::move(words);
        r.magic = std::move(magic);
        rows.push_back(std::move(r));
        return rows.back();
    };
    FormatRow& own =
        row(ArchiveFormat::varlo, "Varlo", "varlo", {{"varlo", 0}}, {{0, HEADER_MAGIC}});
    own.mime = "application/x-varlo";
    own.offered = 0;
    own.note =
        "Format .varlo: szyfrowanie z uwierzytelnieniem, sumy SHA-256 każdego pliku, nazwy zawsze "
        "ukryte przy haśle.";
    own.abilities = {.password = true,
                     .names = NameHiding::always,
                     .second_factors = true,
                     .self_extracting = true,
                     .suite_choice = true,
                     .extra_entropy = true,
                     .suite = Suite::cascade,
                     .preview = true};
    own.in_program = own_format_in_program;
    own.reader = own_format_reader();
    own.writer = own_format_writer();
    own.salvage = salvage_own;
    FormatRow& seven_z = row(ArchiveFormat::seven_z, "7z", "7z", {{"7z", 2}}, {{0, SEVENZ_MAGIC}});
    seven_z.aliases = {"7zip"};
    seven_z.mime = "application/x-7z-compressed";
    seven_z.associations = {{"7z", 1, {}}};
    seven_z.offered = 2;
    seven_z.note =
        "7z: zgodny z innymi programami; hasło = AES-256, nazwy mogą być ukryte. Tworzony bez "
        "użycia 7-Zip.";
    seven_z.abilities = {.password = true, .names = NameHiding::by_default, .preview = true};
    seven_z.reader = sevenz_format_reader();
    seven_z.writer = sevenz_format_writer();
    FormatRow& zip = row(ArchiveFormat::zip, "ZIP", "zip", {{"zip", 1}},
                         {{0, ZIP_LOCAL}, {0, ZIP_EMPTY}, {0, ZIP_SPANNED}});
    zip.mime = "application/zip";
    zip.associations = {{"zip", 0, {}}};
    zip.offered = 1;
    zip.note =
        "ZIP: zgodny z innymi programami; hasło = AES-256 (nigdy przestarzałe ZipCrypto). Słabsza "
        "ochrona hasła niż .varlo.";
    zip.abilities = {.password = true, .names = NameHiding::on_request, .preview = true};
    // A self-extracting ZIP: a program with the archive after it.
    zip.in_program = zipf::zip_in_program;
    // Behind other bytes than a program's (zeros, padding), found by its end.
    zip.at_end = zipf::zip_by_trailer;
    zip.reader = zipf::zip_format_reader();
    zip.writer = zipf::zip_format_writer();
    // Its local headers are found anywhere in the file, its start not needed.
    zip.salvage = zipf::salvage_zip;
    zip.salvage_by_name = true;
    // Read through the system's libarchive, which the `formats` command's
    // last line names.
    const auto system = [&](ArchiveFormat f, std::string_view label, std::string_view extension,
                            FormatWord word, Magic magic, std::string_view mime, unsigned place,
                            FormatWord system_word) {
        FormatRow& r = row(f, label, extension, {word}, {magic});
        r.mime = mime;
        r.associations = {{extension, place, {}}};
        r.system_words = {system_word};
        r.reader = system_tar_reader();
    };
    system(ArchiveFormat::rar, "RAR", "rar", {"rar", 12}, {0, RAR}, "application/vnd.rar", 2,
           {"RAR", 0});
    system(ArchiveFormat::cab, "CAB", "cab", {"cab", 14}, {0, CAB},
           "application/vnd.ms-cab-compressed", 13, {"CAB", 2});
    const auto tar = [&](ArchiveFormat f, std::string_view label, std::string_view extension,
                         FormatWord word, std::vector<std::string_view> aliases,
                         std::string_view mime,
                         std::vector<Association> associations) -> FormatRow& {
        FormatRow& r = row(f, label, extension, {word}, {});
        r.aliases = std::move(aliases);
        r.mime = mime;
        r.associations = std::move(associations);
        r.note = TAR_NOTE;
        r.window_refuses_password = true;
        r.reader = tar_family_reader();
        r.writer = tar_family_writer();
        return r;
    };
    // A compressed file is a compressed tar when its content starts with a
    // tar header (`refine`), else a single compressed file.
    const auto single = [&](ArchiveFormat f, std::string_view label, std::string_view extension,
                            FormatWord word, Magic magic, std::string_view mime, unsigned place) {
        FormatRow& r = row(f, label, extension, {word}, {magic});
        r.mime = mime;
        r.associations = {{extension, place, {}}};
        r.refine = refine_compressed;
        r.reader = single_stream_reader();
    };
    tar(ArchiveFormat::tar_gz, "TAR.GZ", "tar.gz", {"tar.gz", 4}, {"tgz", "targz"},
        "application/x-compressed-tar", {{"tgz", 5, {}}})
        .offered = 3;
    single(ArchiveFormat::gz, "GZIP", "gz", {"gz", 8}, {0, GZIP}, "application/gzip", 4);
    // Never offered by the window, tar.bz2 with a password that a profile
    // brings goes on to the driver, which refuses it.
    tar(ArchiveFormat::tar_bz2, "TAR.BZ2", "tar.bz2", {"tar.bz2", 5}, {"tbz2", "tarbz2"},
        "application/x-bzip-compressed-tar", {{"tbz2", 7, {}}})
        .window_refuses_password = false;
    single(ArchiveFormat::bz2, "BZIP2", "bz2", {"bz2", 9}, {0, BZIP2}, "application/x-bzip", 6);
    tar(ArchiveFormat::tar_xz, "TAR.XZ", "tar.xz", {"tar.xz", 6}, {"txz", "tarxz"},
        "application/x-xz-compressed-tar", {{"txz", 9, {}}})
        .offered = 4;
    single(ArchiveFormat::xz, "XZ", "xz", {"xz", 10}, {0, XZ}, "application/x-xz", 8);
    tar(ArchiveFormat::tar_zst, "TAR.ZST", "tar.zst", {"tar.zst", 7}, {"tzst", "tarzst"},
        "application/x-zstd-compressed-tar", {{"tzst", 11, {}}})
        .offered = 5;
    single(ArchiveFormat::zst, "ZSTD", "zst", {"zst", 11}, {0, ZSTD}, "application/zstd", 10);
    FormatRow& plain_tar = tar(ArchiveFormat::tar, "TAR", "tar", {"tar", 3}, {},
                               "application/x-tar", {{"tar", 3, {}}});
    plain_tar.magic = {{257, USTAR}};
    plain_tar.extensions = {"tar"};
    // The byte after the volume descriptor's signature must be there too.
    system(ArchiveFormat::iso, "ISO", "iso", {"iso", 13}, {32769, ISO, 32775},
           "application/x-cd-image", 12, {"ISO", 1});
    // Two bytes say little: the main header's CRC-32 must match too.
    FormatRow& arj_row = row(ArchiveFormat::arj, "ARJ", "arj", {{"arj", 16}}, {{0, ARJ}});
    arj_row.mime = "application/x-arj";
    arj_row.associations = {{"arj", 15, {}}};
    arj_row.refine = arj::refine_arj;
    arj_row.extensions = {"arj"};
    arj_row.reader = arj::arj_format_reader();
    FormatRow& other = row(ArchiveFormat::other, "archiwum", "", {{"lzh", 15}, {"cpio", 17}},
                           {{0, CPIO_NEWC, 0, nullptr, "CPIO"},
                            {0, CPIO_CRC, 0, nullptr, "CPIO"},
                            {0, CPIO_ODC, 0, nullptr, "CPIO"},
                            {0, CPIO_BIN_LE, 0, binary_cpio_header, "CPIO"},
                            {0, CPIO_BIN_BE, 0, binary_cpio_header, "CPIO"},
                            {2, LZH, 0, nullptr, "LZH"}});
    other.extensions = {"lzh", "lha", "cpio"};
    other.associations = {{"lzh", 14, "application/x-lha"}, {"cpio", 16, "application/x-cpio"}};
    other.system_words = {{"LZH", 3}, {"CPIO", 4}};
    other.reader = system_tar_reader();
    return rows;
}

std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}

std::vector<FormatRow>& table() {
    static std::vector<FormatRow> rows = built_rows();
    return rows;
}

// Detection also runs on the window thread, before anything is decrypted: a
// FIFO or device named like an archive must neither block it nor be read
// without end. The file is opened without waiting and refused unless it is a
// file (a folder still fails at its first read, as any read fault does).
Result<platform::FileHandle> open_head(const fs::path& path) {
    VARLO_TRY(platform::FileHandle file, in_file(platform::open_read_nowait(path), path));
    VARLO_TRY(const platform::FileMeta meta, in_file(platform::query_metadata(file), path));
    if (meta.type == platform::NodeType::special)
        return in_file(CoreError::io_condition("to nie jest zwykły plik"), path);
    return file;
}

// The file the series begins with: part .001 for a numbered part, else the
// path. A series with a part missing is told as such.
Result<fs::path> first_part(const fs::path& path) {
    if (!parse_part_suffix(path)) return path;
    VARLO_TRY(const std::vector<fs::path> parts, list_parts(path));
    return parts.front();
}

bool has_at(std::span<const std::uint8_t> head, const Magic& m) {
    return head.size() >= std::max(m.offset + m.bytes.size(), m.needs) &&
           std::equal(m.bytes.begin(), m.bytes.end(),
                      head.begin() + static_cast<std::ptrdiff_t>(m.offset)) &&
           (!m.sound || m.sound(head));
}

// The extension detection looks at: after the last '.', none when the name
// has none or only a leading one; ASCII letters lowered.
std::string lowercase_extension(const fs::path& path) {
    const std::string name = utf8_lossy(path.filename().native());
    const std::size_t dot = name.rfind('.');
    if (name == ".." || dot == std::string::npos || dot == 0) return {};
    return ascii_lower(name.substr(dot + 1));
}

CoreError unrecognised() {
    return CoreError::unsupported("nierozpoznany format pliku");
}

// The words (`which`) of the rows that `take` chooses, in their places (a
// word without one after the placed words, in the table's order).
std::vector<std::string_view> listed_words(
    bool (*take)(const FormatRow&), bool first_only,
    std::vector<FormatWord> FormatRow::*which = &FormatRow::words) {
    std::vector<FormatWord> words;
    for (const FormatRow& r : format_rows()) {
        if (!take(r)) continue;
        for (const FormatWord& w : r.*which) {
            words.push_back(w);
            if (first_only) break;
        }
    }
    std::stable_sort(words.begin(), words.end(),
                     [](const FormatWord& a, const FormatWord& b) { return a.place < b.place; });
    std::vector<std::string_view> out;
    out.reserve(words.size());
    for (const FormatWord& w : words) out.push_back(w.text);
    return out;
}

void add_unique(std::vector<std::string_view>& list, std::string_view text) {
    if (!text.empty() && std::find(list.begin(), list.end(), text) == list.end())
        list.push_back(text);
}

// The reader of a detected format; every detected format has one.
Result<std::shared_ptr<const FormatReader>> reader_of(ArchiveFormat format) {
    FormatRow row = format_row(format);
    if (!row.reader) return unrecognised();
    return row.reader;
}

}  // namespace

std::vector<FormatRow> format_rows() {
    std::lock_guard lock(table_mutex());
    return table();
}

FormatRow format_row(ArchiveFormat format) {
    std::lock_guard lock(table_mutex());
    for (const FormatRow& r : table())
        if (r.format == format) return r;
    FormatRow none;
    none.format = format;
    return none;
}

FormatRegistration::FormatRegistration(FormatRow row) : format_(row.format) {
    std::lock_guard lock(table_mutex());
    std::vector<FormatRow>& rows = table();
    const auto it = std::find_if(rows.begin(), rows.end(),
                                 [&](const FormatRow& r) { return r.format == format_; });
    if (it != rows.end()) {
        position_ = static_cast<std::size_t>(it - rows.begin());
        replaced_ = std::move(*it);
        *it = std::move(row);
    } else {
        position_ = rows.size();
        rows.push_back(std::move(row));
    }
}

FormatRegistration::~FormatRegistration() {
    std::lock_guard lock(table_mutex());
    std::vector<FormatRow>& rows = table();
    if (replaced_)
        rows[position_] = std::move(*replaced_);
    else
        rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(position_));
}

std::vector<std::string_view> readable_format_words() {
    return listed_words([](const FormatRow& r) { return r.reader != nullptr; }, false);
}

std::vector<std::string_view> writable_format_words() {
    return listed_words([](const FormatRow& r) { return r.writer != nullptr; }, true);
}

std::vector<std::string_view> system_tar_format_words() {
    return listed_words([](const FormatRow& r) { return r.reader != nullptr; }, false,
                        &FormatRow::system_words);
}

std::vector<Association> format_associations() {
    std::vector<Association> out;
    for (const FormatRow& r : format_rows())
        for (Association a : r.associations) {
            if (a.mime.empty()) a.mime = r.mime;
            out.push_back(a);
        }
    std::stable_sort(out.begin(), out.end(),
                     [](const Association& a, const Association& b) { return a.place < b.place; });
    return out;
}

std::vector<std::string_view> known_format_extensions() {
    std::vector<std::string_view> out;
    for (const FormatRow& r : format_rows()) {
        add_unique(out, r.extension);
        for (std::string_view e : r.extensions) add_unique(out, e);
        for (const Association& a : r.associations) add_unique(out, a.extension);
    }
    return out;
}

std::vector<std::string_view> written_format_extensions() {
    std::vector<std::string_view> out;
    for (const FormatRow& r : format_rows())
        if (r.writer) add_unique(out, r.extension);
    return out;
}

std::vector<ArchiveFormat> offered_formats() {
    std::vector<std::pair<unsigned, ArchiveFormat>> placed;
    for (const FormatRow& r : format_rows())
        if (r.writer && r.offered) placed.emplace_back(*r.offered, r.format);
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ArchiveFormat> out;
    for (const auto& p : placed) out.push_back(p.second);
    return out;
}

// The facts of core/base/enums.h that the table answers.

std::string_view display_name(ArchiveFormat v) {
    const FormatRow row = format_row(v);
    if (!row.label.empty()) return row.label;
    // A code no row names is told as the catch-all is.
    return format_row(ArchiveFormat::other).label;
}

std::string_view extension(ArchiveFormat v) {
    return format_row(v).extension;
}

std::string_view default_extension(ArchiveFormat v, bool sfx) {
    return sfx ? "exe" : extension(v);
}

bool is_writable(ArchiveFormat v) {
    return format_row(v).writer != nullptr;
}

std::optional<ArchiveFormat> parse_format_name(std::string_view text) {
    const std::size_t dots = text.find_first_not_of('.');
    if (dots == std::string_view::npos) return std::nullopt;
    const std::string s = ascii_lower(text.substr(dots));
    for (const FormatRow& r : format_rows()) {
        if (!r.writer) continue;
        if (s == ascii_lower(r.label) || s == r.extension ||
            std::find(r.aliases.begin(), r.aliases.end(), s) != r.aliases.end())
            return r.format;
    }
    return std::nullopt;
}

namespace {

// The first bytes of the file, as many as detection looks at.
Result<std::vector<std::uint8_t>> read_head(const fs::path& first) {
    std::vector<std::uint8_t> head(HEAD_SIZE);
    std::size_t got = 0;
    VARLO_TRY(platform::FileHandle file, open_head(first));
    // A failing read is an I/O fault, not a sign of another format.
    while (got < head.size()) {
        VARLO_TRY(const std::size_t n,
                  in_file(file.pread_some(head.data() + got, head.size() - got, got), first));
        if (n == 0) break;
        got += n;
    }
    head.resize(got);
    return head;
}

}  // namespace

std::string archive_label(const fs::path& path, ArchiveFormat format) {
    const FormatRow row = format_row(format);
    const std::string label(display_name(format));
    if (std::none_of(row.magic.begin(), row.magic.end(),
                     [](const Magic& m) { return !m.kind.empty(); }))
        return label;
    auto first = first_part(path);
    if (!first) return label;
    if (auto head = read_head(*first))
        for (const Magic& m : row.magic)
            if (!m.kind.empty() && has_at(*head, m)) return std::string(m.kind);
    std::string ext = lowercase_extension(*first);
    if (ext.empty() ||
        std::find(row.extensions.begin(), row.extensions.end(), ext) == row.extensions.end())
        return label;
    for (char& c : ext)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return ext;
}

Result<ArchiveFormat> detect_format(const fs::path& path) {
    VARLO_TRY(const fs::path first, first_part(path));
    VARLO_TRY(const std::vector<std::uint8_t> head, read_head(first));
    const std::vector<FormatRow> rows = format_rows();
    for (const FormatRow& r : rows) {
        if (!r.reader) continue;
        const bool matched =
            std::any_of(r.magic.begin(), r.magic.end(), [&](const Magic& m) { return has_at(head, m); });
        if (!matched) continue;
        if (!r.refine) return r.format;
        if (const auto refined = r.refine(first)) return *refined;
    }
    if (has_at(head, {0, PE}) || has_at(head, {0, ELF})) {
        for (const FormatRow& r : rows) {
            if (!r.reader || !r.in_program) continue;
            VARLO_TRY(const bool found, r.in_program(first));
            if (found) return r.format;
        }
    }
    for (const FormatRow& r : rows) {
        if (!r.reader || !r.at_end) continue;
        VARLO_TRY(const bool found, r.at_end(first));
        if (found) return r.format;
    }
    const std::string ext = lowercase_extension(first);
    if (!ext.empty())
        for (const FormatRow& r : rows)
            if (r.reader && std::find(r.extensions.begin(), r.extensions.end(), ext) != r.extensions.end())
                return r.format;
    return unrecognised();
}

Result<EncryptionInfo> describe_encryption(const fs::path& path) {
    VARLO_TRY(const ArchiveFormat format, detect_format(path));
    VARLO_TRY(const auto reader, reader_of(format));
    return reader->describe(path, format);
}

Result<OpenedArchive> open_any(const fs::path& path, const Credentials& credentials,
                               const ListLimits& limits) {
    VARLO_TRY(const ArchiveFormat format, detect_format(path));
    VARLO_TRY(const auto reader, reader_of(format));
    return reader->open(path, format, credentials, limits);
}

Result<OpenedArchive> open_to_read_through(const fs::path& path, const Credentials& credentials,
                                           const ListLimits& limits) {
    VARLO_TRY(const ArchiveFormat format, detect_format(path));
    VARLO_TRY(const auto reader, reader_of(format));
    return reader->open_to_read_through(path, format, credentials, limits);
}

Result<ExtractReport> extract_any(const OpenedArchive& opened,
                                  const std::optional<fs::path>& destination,
                                  const ExtractLimits& limits, const ProgressFn& progress,
                                  const CancelFlag& cancel) {
    VARLO_TRY(const auto reader, reader_of(opened.format()));
    return extract_with(*reader, opened, destination, limits, progress, cancel);
}

Result<ExtractReport> test_archive(const OpenedArchive& opened, std::uint64_t threads,
                                   const ProgressFn& progress, const CancelFlag& cancel) {
    return extract_any(opened, std::nullopt, ExtractLimits::for_testing(threads), progress, cancel);
}

}  // namespace varlo

/*
 * Turns one listed entry into a PreviewedOutcome: its bytes, its kind and, where there is one, its
 * text or scaled picture. run_preview drives the work: read_preview_bytes picks the format's
 * reader, read_through_reader gathers the pieces in memory while ReadProgress thins out the
 * progress calls, then preview_kind decides by extension between decode_text_preview, the
 * request's picture decoder and no decoding. A failed or cancelled read comes back as an error,
 * whereas a picture that cannot be decoded is still an outcome, with text in place of the image.
 */
#include "gui/preview_task.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/formats/table.h"
#include "core/services/i18n.h"
#include "core/services/links.h"
#include "gui/text.h"

namespace varlo::gui {

namespace {

std::string tr(std::string_view s) {
    return std::string(translate(s));
}

// Progress is stored after this many bytes: often enough for the bar, rarely
// enough not to matter.
constexpr std::uint64_t PROGRESS_STEP = std::uint64_t{1} << 20;

// ---- Kinds ----

constexpr std::string_view IMAGE_EXTENSIONS[] = {"png",  "jpg",  "jpe",  "gif",  "bmp",
                                                 "tif",  "ico",  "dds",  "jpeg", "jfif",
                                                 "tiff", "webp", "heic", "heif"};
// Compared with a lowered extension of at most four characters, so new entries must be lower case;
// a longer one would also need the length check in preview_kind raised.
constexpr std::string_view TEXT_EXTENSIONS[] = {
    "c",   "h",   "md",  "js",  "ts",  "py",   "rs",   "cs",   "sh",  "txt", "csv",
    "log", "xml", "ini", "cfg", "yml", "htm",  "css",  "cpp",  "sql", "ps1", "bat",
    "cmd", "reg", "eml", "srt", "nfo", "json", "yaml", "html", "java"};
constexpr std::string_view EXTERNAL_EXTENSIONS[] = {"pdf", "doc", "xls",  "ppt",  "odt", "ods",
                                                    "odp", "rtf", "mp4",  "mp3",  "wav", "avi",
                                                    "mkv", "mov", "docx", "xlsx", "pptx"};

template <std::size_t N>
bool listed(const std::string_view (&table)[N], std::string_view ext) {
    return std::find(std::begin(table), std::end(table), ext) != std::end(table);
}

// ---- Text ----

// Windows code page 1250, bytes 0x80 to 0xFF; 0 marks the five bytes the
// code page leaves undefined.
constexpr std::array<char16_t, 128> CP1250 = {
    0x20AC, 0,      0x201A, 0,      0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0,      0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,  // 88
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0,      0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,  // 98
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,  // A8
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,  // B8
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,  // C0
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,  // C8
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,  // D0
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,  // D8
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,  // E0
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,  // E8
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,  // F0
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,  // F8
};

constexpr char32_t REPLACEMENT = 0xFFFD;

// The length of a UTF-8 sequence its lead byte announces; 0 for a byte that
// cannot lead one.
std::size_t utf8_length(std::uint8_t b) {
    if (b < 0x80) return 1;
    // C0 and C1 could only start overlong forms, and leads above F4 would pass U+10FFFF, so they
    // end at 0 like continuation bytes.
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// Where UTF-8 text cut after `n` bytes really ends: an unfinished sequence
// of at most three bytes at the cut is left out, so a character torn by the
// 1 MiB limit neither turns valid text into code page 1250 nor shows as a
// replacement character.
std::size_t trim_cut_sequence(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    // Looks back for the last lead byte. If E2 82 is left of the three-byte E2 82 AC, back 1 is a
    // continuation byte, back 2 finds E2 wanting 3 bytes, and n - 2 is returned. With the
    // character whole, E2 is found at back 3 and n stays.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const std::uint8_t b = bytes[n - back];
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t want = utf8_length(b);
        return want > back ? n - back : n;
    }
    // Reached after three continuation bytes, the tail of a whole four-byte character or of broken
    // text, or when the input runs out first; nothing is trimmed.
    return n;
}

// The code points of text that is valid UTF-8.
std::u32string code_points(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<std::uint8_t>(utf8[i]);
        const std::size_t len = std::max<std::size_t>(utf8_length(b), 1);
        // The mask strips the length bits from the lead: C4 85 has len 2 and mask 1F, so C4 gives
        // 4, and 4 << 6 | 5 is U+0105.
        char32_t c = len == 1 ? b : b & (0x7F >> len);
        for (std::size_t k = 1; k < len && i + k < utf8.size(); ++k)
            c = (c << 6) | (static_cast<std::uint8_t>(utf8[i + k]) & 0x3F);
        out.push_back(c);
        i += len;
    }
    return out;
}

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Leaves out tab, line feed and carriage return, which decode_text_preview handles before it asks.
bool shown_as_dot(char32_t c) {
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) ||
           (c >= 0x7F && c <= 0x9F);
}

// ---- Reading ----

using Bytes = std::vector<std::uint8_t>;

CoreError declared_too_large(std::uint64_t size) {
    return CoreError::limit(fmt::format("plik ma {} B - za duży do podglądu", size));
}
CoreError read_too_large() {
    return CoreError::limit("plik za duży do podglądu");
}

// Stores a progress snapshot of the preview's read.
class ReadProgress {
public:
    // Keeps a reference to the function, not a copy, so that function must outlive the object. The
    // first report goes out at zero bytes, before the read begins.
    ReadProgress(const ProgressFn& fn, std::string name, std::uint64_t total) : fn_(fn) {
        p_.current = std::move(name);
        p_.total = total;
        p_.phase = ProgressPhase::unpacking;
        report();
    }
    void at(std::uint64_t done, std::uint64_t total) {
        p_.done = done;
        p_.total = total;
        // Measured from the last report, not at fixed marks: after one at 1.5 MiB the next comes
        // at 2.5 MiB or later. A remainder below the step is not reported.
        if (p_.done - reported_ >= PROGRESS_STEP) report();
    }

private:
    void report() {
        reported_ = p_.done;
        if (fn_) fn_(p_);
    }
    const ProgressFn& fn_;
    Progress p_;
    std::uint64_t reported_ = 0;
};

// An entry through its format's reader (the own format: its frames read in
// place, each checked, the whole against the stored SHA-256; ZIP: its
// stream, checked at its end; 7z: its solid block up to it). Memory is
// bounded by the limit, not by the listing: a file list may name far more
// frames than the entry's size needs.
Result<Bytes> read_through_reader(const FormatReader& reader, const OpenedArchive& opened,
                                  const ListingRow& row, const ProgressFn& progress,
                                  const CancelFlag& cancel) {
    // Refuses on the listed size before the reader starts; the check of each piece below holds the
    // limit when the listed size is too small.
    if (row.size > PREVIEW_ENTRY_LIMIT) return declared_too_large(row.size);
    ReadProgress shown(progress, row.path, row.size);
    Bytes bytes;
    VARLO_CHECK(reader.read_entry(
        opened, row,
        [&](std::span<const std::uint8_t> piece) -> Status {
            // The subtraction cannot wrap, because bytes.size() never passes the limit. A total of
            // exactly 67108864 bytes is accepted; a piece that would pass it is refused before it
            // is copied.
            if (piece.size() > PREVIEW_ENTRY_LIMIT - bytes.size()) return read_too_large();
            bytes.insert(bytes.end(), piece.begin(), piece.end());
            return {};
        },
        [&](std::uint64_t done, std::uint64_t total) { shown.at(done, total); }, cancel));
    return bytes;
}

}  // namespace

std::string_view entry_last_name(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return name;
    const std::string_view last = name.substr(slash + 1);
    return last.empty() ? name : last;
}

PreviewKind preview_kind(std::string_view name) {
    const std::string text = utf8_lossy(entry_last_name(name));
    const std::optional<std::string> ext = name_extension(text);
    if (!ext || ext->empty() || ext->size() > 4) return PreviewKind::none;
    const std::string lower = ascii_lower(*ext);
    if (listed(IMAGE_EXTENSIONS, lower)) return PreviewKind::image;
    if (listed(TEXT_EXTENSIONS, lower)) return PreviewKind::text;
    if (listed(EXTERNAL_EXTENSIONS, lower)) return PreviewKind::external;
    return PreviewKind::none;
}

std::pair<std::uint32_t, std::uint32_t> preview_scaled_size(std::uint32_t w, std::uint32_t h) {
    const std::uint32_t longest = std::max(w, h);
    if (longest <= PREVIEW_IMAGE_SIDE)
        return {std::max<std::uint32_t>(w, 1), std::max<std::uint32_t>(h, 1)};
    // One factor for both sides keeps the proportions: 4800 × 3000 gives 0.5 and so 2400 × 1500.
    // The casts truncate, so 4800 × 1 would end with height 0 without the max.
    const double s = static_cast<double>(PREVIEW_IMAGE_SIDE) / longest;
    return {std::max<std::uint32_t>(static_cast<std::uint32_t>(w * s), 1),
            std::max<std::uint32_t>(static_cast<std::uint32_t>(h * s), 1)};
}

// Decodes to code points first and writes UTF-8 with CRLF line ends afterwards, so control
// characters are treated alike in each encoding. A byte order mark decides first; without one,
// valid UTF-8 goes before code page 1250, which would accept nearly any bytes and so must come
// last.
std::string decode_text_preview(std::span<const std::uint8_t> bytes) {
    const std::size_t L = bytes.size();
    const std::size_t n = std::min(L, PREVIEW_TEXT_LIMIT);
    const bool cut = L > n;
    std::span<const std::uint8_t> head = bytes.first(n);
    std::u32string text;
    if (L >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        // A marked file stays UTF-8 even with broken bytes: it goes through utf8_lossy and never
        // falls back to the code page.
        std::span<const std::uint8_t> body = head.subspan(std::min<std::size_t>(3, n));
        if (cut) body = body.first(trim_cut_sequence(body));
        text = code_points(utf8_lossy(as_chars(body)));
    } else if (L >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        // The limit is an even number, so a cut never halves a two-byte unit.
        text = utf16_code_points(utf16_units_by_stride(head.subspan(2), 2));
    } else {
        // Trimmed only when cut: a file that itself ends in a torn sequence is not valid UTF-8 and
        // goes to the code page.
        const std::span<const std::uint8_t> body = cut ? head.first(trim_cut_sequence(head)) : head;
        if (is_valid_utf8(as_chars(body))) {
            text = code_points(as_chars(body));
        } else {
            text.reserve(n);
            // Reads head, not the trimmed body, as each byte is a character here. B9 looks up
            // index 39 hex and gives U+0105; 81 finds 0 and becomes U+FFFD.
            for (const std::uint8_t b : head) {
                if (b < 0x80) {
                    text.push_back(b);
                } else {
                    const char16_t c = CP1250[b - 0x80];
                    text.push_back(c == 0 ? REPLACEMENT : c);
                }
            }
        }
    }
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 64);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        // The pair is consumed as one, or its line feed would add a second carriage return. A lone
        // line feed gains one; a lone carriage return stays as it is.
        if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') {
            out += "\r\n";
            ++i;
        } else if (c == U'\n') {
            out += "\r\n";
        } else if (c == U'\r' || c == U'\t') {
            out.push_back(static_cast<char>(c));
        } else if (shown_as_dot(c)) {
            out += "\u00b7";
        } else {
            append_utf8(out, c);
        }
    }
    if (cut) out += translate("\r\n\r\n[\u2026 pokazano pierwszy 1 MB pliku]");
    return out;
}

Result<std::vector<std::uint8_t>> read_preview_bytes(const OpenedArchive& opened,
                                                     const ListingRow& row,
                                                     const ProgressFn& progress,
                                                     const CancelFlag& cancel) {
    const FormatRow format = format_row(opened.format());
    if (format.abilities.preview && format.reader)
        return read_through_reader(*format.reader, opened, row, progress, cancel);
    return CoreError::unsupported(
        fmt::format("podglad pojedynczego pliku w formacie {}", display_name(opened.format())));
}

Result<PreviewedOutcome> run_preview(const PreviewRequest& request, const ProgressFn& progress,
                                     const CancelFlag& cancel) {
    if (!request.opened) return CoreError::invalid_input("brak otwartego archiwum");
    const Listing listing = request.opened->entries();
    if (request.row >= listing.size()) return CoreError::invalid_input("brak otwartego archiwum");
    const ListingRow row = listing[request.row];
    VARLO_TRY(std::vector<std::uint8_t> bytes,
              read_preview_bytes(*request.opened, row, progress, cancel));
    PreviewedOutcome out;
    out.name = row.path;
    out.kind = preview_kind(row.path);
    out.digest_matched = row.sha256.has_value();
    if (out.kind == PreviewKind::text) {
        out.text = decode_text_preview(bytes);
    } else if (out.kind == PreviewKind::image) {
        // The decoder takes no cancel flag, so this is the last point where a cancel can spare its
        // work.
        if (is_cancelled(cancel)) return CoreError::cancelled();
        ImageDecoding decoded = request.decode_image
                                    ? request.decode_image(bytes)
                                    : ImageDecoding(tr("Nieobsługiwany albo uszkodzony obraz."));
        if (auto* image = std::get_if<PreviewImage>(&decoded))
            out.image = std::move(*image);
        else
            out.text = std::get<std::string>(std::move(decoded));
    }
    // Moved last, because both decoders read the bytes above. They are kept for each kind, so an
    // entry without a preview can still be opened in another program.
    out.bytes = std::move(bytes);
    return out;
}

}  // namespace varlo::gui

#include "gui/preview.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/container/volumes.h"
#include "core/engine/sink.h"
#include "core/formats/table.h"
#include "core/platform/files.h"
#include "core/platform/motw.h"
#include "core/platform/volume.h"
#include "core/platform/wording.h"
#include "core/services/i18n.h"
#include "core/services/links.h"
#include "gui/flow_pack.h"
#include "gui/ui.h"

namespace varlo::gui {

namespace {

std::string tr(std::string_view s) { return std::string(translate(s)); }

constexpr std::string_view SEPARATOR = "  \u00b7  ";
// Progress is stored after this many bytes: often enough for the bar, rarely
// enough not to matter.
constexpr std::uint64_t PROGRESS_STEP = std::uint64_t{1} << 20;
// The largest origin mark copied from the archive onto an opened copy.
constexpr std::size_t MARK_MAX = 65536;
// Names tried for a private folder before giving up: another name is drawn
// whenever something is already at the one drawn.
constexpr int FOLDER_ATTEMPTS = 16;

// ---- Kinds ----

constexpr std::string_view IMAGE_EXTENSIONS[] = {"png",  "jpg",  "jpe",  "gif",  "bmp",
                                                 "tif",  "ico",  "dds",  "jpeg", "jfif",
                                                 "tiff", "webp", "heic", "heif"};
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

// The last component of a '/'-separated name; the whole name when it has none.
std::string_view last_component(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) return name;
    const std::string_view last = name.substr(slash + 1);
    return last.empty() ? name : last;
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
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const std::uint8_t b = bytes[n - back];
        if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t want = utf8_length(b);
        return want > back ? n - back : n;
    }
    return n;
}

// The code points of text that is valid UTF-8.
std::u32string code_points(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<std::uint8_t>(utf8[i]);
        const std::size_t len = std::max<std::size_t>(utf8_length(b), 1);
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

bool shown_as_dot(char32_t c) {
    return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F) || (c >= 0x7F && c <= 0x9F);
}

// ---- Reading ----

using Bytes = std::vector<std::uint8_t>;

CoreError declared_too_large(std::uint64_t size) {
    return CoreError::limit(fmt::format("plik ma {} B - za duży do podglądu", size));
}
CoreError read_too_large() { return CoreError::limit("plik za duży do podglądu"); }

// Stores a progress snapshot of the preview's read.
class ReadProgress {
public:
    ReadProgress(const ProgressFn& fn, std::string name, std::uint64_t total) : fn_(fn) {
        p_.current = std::move(name);
        p_.total = total;
        p_.phase = ProgressPhase::unpacking;
        report();
    }
    void at(std::uint64_t done, std::uint64_t total) {
        p_.done = done;
        p_.total = total;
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
    if (row.size > PREVIEW_ENTRY_LIMIT) return declared_too_large(row.size);
    ReadProgress shown(progress, row.path, row.size);
    Bytes bytes;
    VARLO_CHECK(reader.read_entry(
        opened, row,
        [&](std::span<const std::uint8_t> piece) -> Status {
            if (piece.size() > PREVIEW_ENTRY_LIMIT - bytes.size()) return read_too_large();
            bytes.insert(bytes.end(), piece.begin(), piece.end());
            return {};
        },
        [&](std::uint64_t done, std::uint64_t total) { shown.at(done, total); }, cancel));
    return bytes;
}

Status fill_system_random(std::span<std::uint8_t> buf) { return fill_random(buf); }

// The folder below which opened copies get their private folders: the
// user's runtime folder (private to the user, emptied at logout), else the
// temporary folder.
fs::path copies_root() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const fs::path p(runtime);
        std::error_code ec;
        if (p.is_absolute() && fs::is_directory(p, ec)) return p;
    }
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : temp;
}

void preview_error_box(AppState& app, const CoreError& error) {
    if (app.dialogs) app.dialogs->message_box(BoxIcon::error, tr("Podgląd"), display_safe(error.message()), true);
}

}  // namespace

PreviewKind preview_kind(std::string_view name) {
    const std::string text = utf8_lossy(last_component(name));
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
    if (longest <= PREVIEW_IMAGE_SIDE) return {std::max<std::uint32_t>(w, 1), std::max<std::uint32_t>(h, 1)};
    const double s = static_cast<double>(PREVIEW_IMAGE_SIDE) / longest;
    return {std::max<std::uint32_t>(static_cast<std::uint32_t>(w * s), 1),
            std::max<std::uint32_t>(static_cast<std::uint32_t>(h * s), 1)};
}

std::string decode_text_preview(std::span<const std::uint8_t> bytes) {
    const std::size_t L = bytes.size();
    const std::size_t n = std::min(L, PREVIEW_TEXT_LIMIT);
    const bool cut = L > n;
    std::span<const std::uint8_t> head = bytes.first(n);
    std::u32string text;
    if (L >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        std::span<const std::uint8_t> body = head.subspan(std::min<std::size_t>(3, n));
        if (cut) body = body.first(trim_cut_sequence(body));
        text = code_points(utf8_lossy(as_chars(body)));
    } else if (L >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        text = utf16_code_points(utf16_units_by_stride(head.subspan(2), 2));
    } else {
        const std::span<const std::uint8_t> body = cut ? head.first(trim_cut_sequence(head)) : head;
        if (is_valid_utf8(as_chars(body))) {
            text = code_points(as_chars(body));
        } else {
            text.reserve(n);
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

Result<std::vector<std::uint8_t>> read_preview_bytes(const OpenedArchive& opened, const ListingRow& row,
                                                     const ProgressFn& progress, const CancelFlag& cancel) {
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
    VARLO_TRY(std::vector<std::uint8_t> bytes, read_preview_bytes(*request.opened, row, progress, cancel));
    PreviewedOutcome out;
    out.name = row.path;
    out.kind = preview_kind(row.path);
    out.digest_matched = row.sha256.has_value();
    if (out.kind == PreviewKind::text) {
        out.text = decode_text_preview(bytes);
    } else if (out.kind == PreviewKind::image) {
        if (is_cancelled(cancel)) return CoreError::cancelled();
        ImageDecoding decoded = request.decode_image ? request.decode_image(bytes)
                                                     : ImageDecoding(tr("Nieobsługiwany albo uszkodzony obraz."));
        if (auto* image = std::get_if<PreviewImage>(&decoded))
            out.image = std::move(*image);
        else
            out.text = std::get<std::string>(std::move(decoded));
    }
    out.bytes = std::move(bytes);
    return out;
}

// ---- The window's side ----

void preview_entry(AppState& app) {
    if (window_busy(app)) return;
    std::shared_ptr<const OpenedArchive> opened = app.flow.read()->opened_archive;
    if (!opened) return;
    const std::vector<std::size_t> rows = selected_rows(app, 503);
    if (rows.empty()) {
        info_box(app, "Podgląd", tr("Zaznacz plik na liście."));
        return;
    }
    const Listing listing = opened->entries();
    if (rows.front() >= listing.size() || listing[rows.front()].is_dir()) return;
    if (!format_row(opened->format()).abilities.preview) {
        // Refused before any thread starts: nothing is read.
        const CancelFlag never{false};
        auto refused = read_preview_bytes(*opened, listing[rows.front()], {}, never);
        if (!refused) show_preview_error(app, refused.error());
        return;
    }
    PreviewRequest request{std::move(opened), rows.front(), app.decode_image};
    if (app.flows) app.flows->start_task(app, std::move(request), "preview", tr("Podgląd"));
}

void show_preview(AppState& app, PreviewedOutcome outcome) {
    set_text(app, 801, display_safe(last_component(outcome.name)));
    std::string info = display_safe(outcome.name);
    info += SEPARATOR;
    info += format_size(outcome.bytes.size());
    std::string text;
    bool is_image = false;
    switch (outcome.kind) {
        case PreviewKind::external:
            text = tr(platform::platform_text(
                "Ten typ pliku otworzy domyślny program - kliknij „Otwórz w programie…”.\r\n"
                "Plik trafi do folderu tymczasowego ze znacznikiem Mark-of-the-Web, więc Office\r\n"
                "i czytniki PDF otworzą go w trybie chronionym."));
            break;
        case PreviewKind::none:
            text = tr("Brak podglądu tego typu pliku. Możesz zapisać go osobno („Zapisz jako…”).");
            break;
        case PreviewKind::image:
            if (outcome.image) {
                info += fmt::format("  \u00b7  {}\u00d7{} px", outcome.image->width, outcome.image->height);
                is_image = true;
            } else {
                text = std::move(outcome.text);
            }
            break;
        case PreviewKind::text: text = std::move(outcome.text); break;
    }
    if (outcome.kind != PreviewKind::image && outcome.digest_matched)
        info += tr("  \u00b7  SHA-256 zgodne");
    set_text(app, 802, info);
    set_text(app, 803, text);
    {
        auto image = app.preview_image.write();
        if (is_image)
            *image = std::move(outcome.image);
        else
            image->reset();
    }
    app.preview_is_image = is_image;
    app.flow.write()->previewed = PreviewedEntry{std::move(outcome.name), std::move(outcome.bytes)};
    show_page(app, Page::preview);
}

void show_preview_error(AppState& app, const CoreError& error) {
    show_page(app, Page::contents);
    if (error.kind() == ErrorKind::cancelled) return;
    preview_error_box(app, error);
}

void open_entry_externally(AppState& app, const RandomFill& random) {
    std::optional<PreviewedEntry> entry;
    std::optional<fs::path> archive;
    {
        auto flow = app.flow.read();
        entry = flow->previewed;
        archive = flow->archive_path;
    }
    if (!entry) return;
    const std::optional<std::vector<std::uint8_t>> mark =
        archive ? platform::read_mark(*archive, MARK_MAX) : std::nullopt;

    // A fresh folder of our own, made here and now with rights for the user
    // alone: a name already taken (by anybody) is never used, another is drawn.
    const fs::path root = copies_root();
    std::optional<fs::path> folder;
    std::optional<CoreError> failure;
    for (int attempt = 0; attempt < FOLDER_ATTEMPTS && !folder; ++attempt) {
        std::array<std::uint8_t, 6> bytes{};
        Status drawn = random ? random(bytes) : fill_system_random(bytes);
        if (!drawn) {
            preview_error_box(app, drawn.error());
            return;
        }
        const fs::path candidate = root / ("Varlo-podglad-" + hex_lower(bytes));
        Status made = platform::create_private_dir_exclusive(candidate);
        if (made) {
            folder = candidate;
        } else {
            const bool taken = platform::is_condition(made.error(), platform::IoCondition::exists);
            failure.emplace(std::move(made).error());
            if (!taken) break;
        }
    }
    if (!folder) {
        if (failure)
            preview_error_box(app, *failure);
        else
            preview_error_box(app, CoreError::io_condition("brak wolnej nazwy folderu"));
        return;
    }
    app.flow.write()->preview_folders.push_back(*folder);

    const std::size_t slash = entry->name.rfind('/');
    std::string name = utf8_lossy(slash == std::string::npos ? std::string_view(entry->name)
                                                             : std::string_view(entry->name).substr(slash + 1));
    if (name.empty()) name = "plik";
    Result<fs::path> path = safe_join(*folder, name);
    if (!path) {
        preview_error_box(app, path.error());
        return;
    }
    // New, never through a link, readable by the user alone and never
    // executable: a script or desktop entry is opened, not run.
    Status written = [&]() -> Status {
        VARLO_TRY(platform::FileHandle file, platform::create_exclusive(*path, platform::FileAccess::owner_only));
        VARLO_CHECK(file.write_all(entry->bytes));
        if (mark) (void)platform::write_mark(file, *mark);
        return file.close();
    }();
    if (!written) {
        preview_error_box(app, written.error());
        return;
    }
    shell_open(app, *path);
}

void remove_preview_folders(AppState& app) {
    std::vector<fs::path> folders;
    {
        auto flow = app.flow.write();
        folders.swap(flow->preview_folders);
    }
    for (const fs::path& folder : folders) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
}

}  // namespace varlo::gui

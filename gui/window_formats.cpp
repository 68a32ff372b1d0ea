#include "gui/window_formats.h"

#include <algorithm>
#include <utility>

#include "core/base/util.h"
#include "core/formats/table.h"
#include "gui/window_formats_seam.h"

namespace varlo::gui {

namespace seam {
std::atomic<WindowFormatLookup> window_format_lookup{nullptr};
}  // namespace seam

namespace {

// What the note says of the tar family when one is chosen.
constexpr std::string_view TAR_NOTE =
    "TAR: format bez szyfrowania - do plików, które nie są poufne.";

// The window's entries of the built formats. The buttons' places are those
// of the pack options page's row; the associations' places are those of
// desktop integration's list: zip, 7z, rar, tar, each single stream before
// its tar, iso, cab, lzh, arj, cpio.
const std::vector<WindowFormat>& built_entries() {
    using F = ArchiveFormat;
    const auto tar = [](F f, std::vector<Association> associations) {
        return WindowFormat{f, {}, {}, TAR_NOTE, true, std::move(associations)};
    };
    const auto offered_tar = [&](F f, unsigned place, std::string_view caption,
                                 std::vector<Association> associations) {
        WindowFormat w = tar(f, std::move(associations));
        w.offered = place;
        w.caption = caption;
        return w;
    };
    const auto associated = [](F f, std::vector<Association> associations) {
        return WindowFormat{f, {}, {}, {}, false, std::move(associations)};
    };
    static const std::vector<WindowFormat> entries = [&] {
        std::vector<WindowFormat> e;
        e.push_back({F::varlo,
                     0,
                     ".varlo",
                     "Format .varlo: szyfrowanie z uwierzytelnieniem, sumy SHA-256 każdego pliku, "
                     "nazwy zawsze ukryte przy haśle.",
                     false,
                     {}});
        e.push_back({F::seven_z,
                     2,
                     "7z",
                     "7z: zgodny z innymi programami; hasło = AES-256, nazwy mogą być ukryte. "
                     "Tworzony bez użycia 7-Zip.",
                     false,
                     {{"7z", 1, {}}}});
        e.push_back({F::zip,
                     1,
                     "ZIP",
                     "ZIP: zgodny z innymi programami; hasło = AES-256 (nigdy przestarzałe "
                     "ZipCrypto). Słabsza ochrona hasła niż .varlo.",
                     false,
                     {{"zip", 0, {}}}});
        e.push_back(associated(F::rar, {{"rar", 2, {}}}));
        e.push_back(associated(F::cab, {{"cab", 13, {}}}));
        e.push_back(offered_tar(F::tar_gz, 3, "tar.gz", {{"tgz", 5, {}}}));
        e.push_back(associated(F::gz, {{"gz", 4, {}}}));
        // Never offered by the window, tar.bz2 with a password that a profile
        // brings goes on to the driver, which refuses it.
        WindowFormat tar_bz2 = tar(F::tar_bz2, {{"tbz2", 7, {}}});
        tar_bz2.refuses_password = false;
        e.push_back(std::move(tar_bz2));
        e.push_back(associated(F::bz2, {{"bz2", 6, {}}}));
        e.push_back(offered_tar(F::tar_xz, 4, "tar.xz", {{"txz", 9, {}}}));
        e.push_back(associated(F::xz, {{"xz", 8, {}}}));
        e.push_back(offered_tar(F::tar_zst, 5, "tar.zst", {{"tzst", 11, {}}}));
        e.push_back(associated(F::zst, {{"zst", 10, {}}}));
        e.push_back(tar(F::tar, {{"tar", 3, {}}}));
        e.push_back(associated(F::iso, {{"iso", 12, {}}}));
        e.push_back(associated(F::arj, {{"arj", 15, {}}}));
        e.push_back(associated(
            F::other, {{"lzh", 14, "application/x-lha"}, {"cpio", 16, "application/x-cpio"}}));
        return e;
    }();
    return entries;
}

}  // namespace

std::optional<WindowFormat> find_window_format(ArchiveFormat format) {
    if (const seam::WindowFormatLookup lookup = seam::window_format_lookup.load())
        if (std::optional<WindowFormat> given = lookup(format)) return given;
    for (const WindowFormat& w : built_entries())
        if (w.format == format) return w;
    return std::nullopt;
}

WindowFormat window_format(ArchiveFormat format) {
    std::optional<WindowFormat> found = find_window_format(format);
    if (found) return std::move(*found);
    WindowFormat none;
    none.format = format;
    return none;
}

std::vector<ArchiveFormat> offered_formats() {
    std::vector<std::pair<unsigned, ArchiveFormat>> placed;
    for (const FormatRow& r : format_rows()) {
        const WindowFormat w = window_format(r.format);
        if (r.writer && w.offered) placed.emplace_back(*w.offered, r.format);
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ArchiveFormat> out;
    for (const auto& p : placed) out.push_back(p.second);
    return out;
}

std::vector<Association> format_associations() {
    std::vector<Association> out;
    for (const FormatRow& r : format_rows())
        for (Association a : window_format(r.format).associations) {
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
        for (const Association& a : window_format(r.format).associations)
            add_unique(out, a.extension);
    }
    return out;
}

}  // namespace varlo::gui

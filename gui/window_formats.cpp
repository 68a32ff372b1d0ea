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

// The window's entries of the built formats. The pack options page offers
// its buttons in this list's order.
const std::vector<WindowFormat>& built_entries() {
    using F = ArchiveFormat;
    const auto tar = [](F f, std::vector<Association> associations) {
        return WindowFormat{f, false, {}, TAR_NOTE, true, std::move(associations)};
    };
    const auto offered_tar = [&](F f, std::string_view caption,
                                 std::vector<Association> associations) {
        WindowFormat w = tar(f, std::move(associations));
        w.offered = true;
        w.caption = caption;
        return w;
    };
    const auto associated = [](F f, std::vector<Association> associations) {
        return WindowFormat{f, false, {}, {}, false, std::move(associations)};
    };
    static const std::vector<WindowFormat> entries = [&] {
        std::vector<WindowFormat> e;
        e.push_back({F::varlo,
                     true,
                     ".varlo",
                     "Format .varlo: szyfrowanie z uwierzytelnieniem, sumy SHA-256 każdego pliku, "
                     "nazwy zawsze ukryte przy haśle.",
                     false,
                     {}});
        e.push_back({F::zip,
                     true,
                     "ZIP",
                     "ZIP: zgodny z innymi programami; hasło = AES-256 (nigdy przestarzałe "
                     "ZipCrypto). Słabsza ochrona hasła niż .varlo.",
                     false,
                     {{"zip", {}}}});
        e.push_back({F::seven_z,
                     true,
                     "7z",
                     "7z: zgodny z innymi programami; hasło = AES-256, nazwy mogą być ukryte. "
                     "Tworzony bez użycia 7-Zip.",
                     false,
                     {{"7z", {}}}});
        e.push_back(associated(F::rar, {{"rar", {}}}));
        e.push_back(associated(F::cab, {{"cab", {}}}));
        e.push_back(offered_tar(F::tar_gz, "tar.gz", {{"tgz", {}}}));
        e.push_back(associated(F::gz, {{"gz", {}}}));
        // Never offered by the window, tar.bz2 with a password that a profile
        // brings goes on to the driver, which refuses it.
        WindowFormat tar_bz2 = tar(F::tar_bz2, {{"tbz2", {}}});
        tar_bz2.refuses_password = false;
        e.push_back(std::move(tar_bz2));
        e.push_back(associated(F::bz2, {{"bz2", {}}}));
        e.push_back(offered_tar(F::tar_xz, "tar.xz", {{"txz", {}}}));
        e.push_back(associated(F::xz, {{"xz", {}}}));
        e.push_back(offered_tar(F::tar_zst, "tar.zst", {{"tzst", {}}}));
        e.push_back(associated(F::zst, {{"zst", {}}}));
        e.push_back(tar(F::tar, {{"tar", {}}}));
        e.push_back(associated(F::iso, {{"iso", {}}}));
        e.push_back(associated(F::arj, {{"arj", {}}}));
        e.push_back(associated(F::lzh_cpio,
                               {{"lzh", "application/x-lha"}, {"cpio", "application/x-cpio"}}));
        return e;
    }();
    return entries;
}

// The order of desktop integration's list: zip, 7z, rar, tar, each single
// stream before its tar, iso, cab, lzh, arj, cpio. An entry's association
// takes its place here; one not listed follows every listed one.
constexpr std::string_view ASSOCIATED_IN_ORDER[] = {
    "zip", "7z",  "rar",  "tar", "gz",  "tgz", "bz2", "tbz2", "xz",
    "txz", "zst", "tzst", "iso", "cab", "lzh", "arj", "cpio",
};

// The formats in the window's order: those of its list, then those only a
// row of the table names (a format given in a test), in the table's order.
std::vector<ArchiveFormat> formats_in_window_order() {
    std::vector<ArchiveFormat> out;
    for (const WindowFormat& w : built_entries()) out.push_back(w.format);
    for (const FormatRow& r : format_rows())
        if (std::find(out.begin(), out.end(), r.format) == out.end()) out.push_back(r.format);
    return out;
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
    std::vector<ArchiveFormat> out;
    for (ArchiveFormat f : formats_in_window_order())
        if (window_format(f).offered && format_row(f).writer) out.push_back(f);
    return out;
}

std::vector<Association> format_associations() {
    std::vector<Association> out;
    for (const FormatRow& r : format_rows())
        for (Association a : window_format(r.format).associations) {
            if (a.mime.empty()) a.mime = r.mime;
            out.push_back(a);
        }
    const auto place = [](const Association& a) {
        return std::find(std::begin(ASSOCIATED_IN_ORDER), std::end(ASSOCIATED_IN_ORDER),
                         a.extension);
    };
    std::stable_sort(out.begin(), out.end(), [&](const Association& a, const Association& b) {
        return place(a) < place(b);
    });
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

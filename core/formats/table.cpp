// The registry of the formats: the one file that includes them. Each format
// exports its own rows from its own module (core/formats/format.h); this
// gathers them in the order detection tries them and answers what the table
// says (core/formats/table.h). Detection and opening through the table live
// apart (core/formats/mod.cpp).
#include "core/formats/table.h"

#include <algorithm>
#include <mutex>
#include <span>

#include "core/base/util.h"
#include "core/formats/arj/read.h"
#include "core/formats/own/row.h"
#include "core/formats/sevenz/rows.h"
#include "core/formats/system/reader.h"
#include "core/formats/tar/read.h"
#include "core/formats/tar/single_stream.h"
#include "core/formats/zip/container.h"

namespace varlo {

namespace {

// The rows as this build has them, in the order detection tries them. A
// format's row says how it is recognised even before its reader exists;
// only rows with a reader take part in detection.
std::vector<FormatRow> built_rows() {
    // A compressed stream's row follows its tar's: its magic is tried only
    // once the earlier rows' failed, and its refinement finds a tar in it.
    return {
        own_format_row(),
        sevenz_format_row(),
        zipf::zip_format_row(),
        system_tar_row(ArchiveFormat::rar),
        system_tar_row(ArchiveFormat::cab),
        tar_family_row(ArchiveFormat::tar_gz),
        single_stream_row(ArchiveFormat::gz),
        tar_family_row(ArchiveFormat::tar_bz2),
        single_stream_row(ArchiveFormat::bz2),
        tar_family_row(ArchiveFormat::tar_xz),
        single_stream_row(ArchiveFormat::xz),
        tar_family_row(ArchiveFormat::tar_zst),
        single_stream_row(ArchiveFormat::zst),
        tar_family_row(ArchiveFormat::tar),
        system_tar_row(ArchiveFormat::iso),
        arj::arj_format_row(),
        system_tar_row(ArchiveFormat::lzh_cpio),
    };
}

std::mutex& table_mutex() {
    static std::mutex m;
    return m;
}

std::vector<FormatRow>& table() {
    static std::vector<FormatRow> rows = built_rows();
    return rows;
}

// The order of the `formats` command's lists, whatever order detection
// tries the rows in: varlo, zip, 7z, the tar family, the single streams,
// then what only the system tar or our own ARJ reader reads. A format's words
// take their place here; a word not listed follows every listed one.
constexpr std::string_view LISTED_WORDS[] = {
    "varlo", "zip", "7z",  "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.zst", "gz",
    "bz2",   "xz",  "zst", "rar", "iso",    "cab",     "lzh",    "arj",     "cpio",
};
// The order of its last line, what the system tar reads.
constexpr std::string_view LISTED_SYSTEM_WORDS[] = {"RAR", "ISO", "CAB", "LZH", "CPIO"};

// The words (`which`) of the rows that `take` chooses, in the order of
// `order` (a word not in it after the listed words, in the table's order).
std::vector<std::string_view> listed_words(
    bool (*take)(const FormatRow&), bool first_only, std::span<const std::string_view> order,
    std::vector<std::string_view> FormatRow::*which = &FormatRow::words) {
    std::vector<std::string_view> words;
    for (const FormatRow& r : format_rows()) {
        if (!take(r)) continue;
        for (std::string_view w : r.*which) {
            words.push_back(w);
            if (first_only) break;
        }
    }
    const auto place = [&](std::string_view w) { return std::find(order.begin(), order.end(), w); };
    std::stable_sort(words.begin(), words.end(),
                     [&](std::string_view a, std::string_view b) { return place(a) < place(b); });
    return words;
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
    return listed_words([](const FormatRow& r) { return r.reader != nullptr; }, false,
                        LISTED_WORDS);
}

std::vector<std::string_view> writable_format_words() {
    return listed_words([](const FormatRow& r) { return r.writer != nullptr; }, true, LISTED_WORDS);
}

std::vector<std::string_view> system_tar_format_words() {
    return listed_words([](const FormatRow& r) { return r.reader != nullptr; }, false,
                        LISTED_SYSTEM_WORDS, &FormatRow::system_words);
}

std::vector<std::string_view> written_format_extensions() {
    std::vector<std::string_view> out;
    for (const FormatRow& r : format_rows())
        if (r.writer) add_unique(out, r.extension);
    return out;
}

// The facts of core/base/enums.h that the table answers.

std::string_view display_name(ArchiveFormat v) {
    const FormatRow row = format_row(v);
    return row.label.empty() ? format_label(v) : row.label;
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

}  // namespace varlo

// The one table of formats: for every format its words, the bytes and
// extensions that identify it, what the programs call it and what it can do
// (label, aliases, content type, abilities), its reader and its writer.
// Detection, the entry points of core/formats/mod.h, the pack driver, the
// `formats` command, the command line's format names and the window's lists
// all read this table, so a format is claimed readable exactly when a reader
// for it exists and writable exactly when a writer does. What only the
// window says of a format (its button, its note, the extensions desktop
// integration associates) is the window's own: gui/window_formats.h.
//
// The table is the registry of the formats: each format exports its own
// rows from its own module (core/formats/format.h says how), and the table's
// source alone includes the formats and gathers their rows, in the order
// detection tries them. No format includes this header.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/enums.h"
#include "core/formats/format.h"

namespace varlo {

// The rows in the order detection tries them.
std::vector<FormatRow> format_rows();
// The row of a format (a default row when the table has none).
FormatRow format_row(ArchiveFormat format);

// Puts `row` into the table in place of the row of its format (or at its
// end), until dropped: how a format that exists only in a test is plugged in.
// The table is locked while it changes and every look takes a copy of the
// rows, so other threads see the table before or after; an operation
// already running may still use the rows it took before.
class FormatRegistration {
public:
    explicit FormatRegistration(FormatRow row);
    ~FormatRegistration();
    FormatRegistration(const FormatRegistration&) = delete;
    FormatRegistration& operator=(const FormatRegistration&) = delete;

private:
    ArchiveFormat format_;
    std::optional<FormatRow> replaced_;
    std::size_t position_ = 0;
};

// The formats the table reads and writes, as the `formats` command names
// them, each list in the order the registry lists the rows' words.
std::vector<std::string_view> readable_format_words();
std::vector<std::string_view> writable_format_words();
// What is read through the system's libarchive, as the `formats` command's
// last line names it.
std::vector<std::string_view> system_tar_format_words();

// The extensions the writable formats give new archives.
std::vector<std::string_view> written_format_extensions();

// What messages call a format: its row's label ("TAR.GZ", "archiwum"), the
// catch-all's for a format no row names.
std::string_view display_name(ArchiveFormat v);
// What the table says of a format: its default extension ("tar.gz", "").
std::string_view extension(ArchiveFormat v);
// The extension a new archive's proposed name takes: the format's own, or
// "exe" for a self-extracting program on every system. Programs carry no
// extension here, but without one a folder, or a file with no extension,
// would give the program its own name.
std::string_view default_extension(ArchiveFormat v, bool sfx);
// Whether the table has a writer for it.
bool is_writable(ArchiveFormat v);
// A writable format by its label, extension or an alias in the table,
// after any leading dots; no trimming, ASCII capitals folded.
std::optional<ArchiveFormat> parse_format_name(std::string_view text);

}  // namespace varlo

// What the window and desktop integration say and offer of each format,
// beside the table of formats (core/formats/table.h), which holds what the
// core needs: a format's window entry names its button, its note and the
// extensions the desktop associates with the program. Every row of the
// table has its entry here; the window's lists read both, so a format
// reaches the window through its row and its entry alone.
#pragma once

#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/enums.h"

namespace varlo::gui {

// A file-name extension desktop integration associates with the program,
// with its content type (none: the format's row's), in the place of the
// associations' list.
struct Association {
    std::string_view extension;
    unsigned place = std::numeric_limits<unsigned>::max();
    std::string_view mime;
};

struct WindowFormat {
    ArchiveFormat format = ArchiveFormat::other;
    // Its place among the formats the pack options page offers to write
    // (a writable format only); none: not offered there.
    std::optional<unsigned> offered;
    // The caption of its button there (".varlo", "tar.gz"), shown as is in
    // every language.
    std::string_view caption;
    // What the pack options page's note says of it when it is chosen.
    std::string_view note;
    // The window itself refuses a password for it, before anything starts
    // (the pack driver refuses one for every format that takes none).
    bool refuses_password = false;
    // The extensions desktop integration associates with it.
    std::vector<Association> associations;
};

// The window's entry of a format; none when the window has none.
std::optional<WindowFormat> find_window_format(ArchiveFormat format);
// The same, an empty entry when the window has none.
WindowFormat window_format(ArchiveFormat format);

// The writable formats the pack options page offers, in their places.
std::vector<ArchiveFormat> offered_formats();
// The extensions desktop integration associates, in their places, each
// with its content type.
std::vector<Association> format_associations();
// Every extension any format is known by (its own, the identifying ones,
// the associated ones), lower case.
std::vector<std::string_view> known_format_extensions();

}  // namespace varlo::gui

// What the window and desktop integration say and offer of each format,
// beside the table of formats (core/formats/table.h), which holds what the
// core needs: a format's window entry names its button, its note and the
// extensions the desktop associates with the program. Every row of the
// table has its entry here; the window's lists read both, so a format
// reaches the window through its row and its entry alone.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/base/enums.h"
#include "gui/window_format_entry.h"

namespace varlo::gui {

// The window's entry of a format; none when the window has none.
std::optional<WindowFormat> find_window_format(ArchiveFormat format);
// The same, an empty entry when the window has none.
WindowFormat window_format(ArchiveFormat format);

// The writable formats the pack options page offers, in the order of the
// window's entries.
std::vector<ArchiveFormat> offered_formats();
// The extensions desktop integration associates, in the order the window's
// table lists them, each with its content type.
std::vector<Association> format_associations();
// Every extension any format is known by (its own, the identifying ones,
// the associated ones), lower case.
std::vector<std::string_view> known_format_extensions();

}  // namespace varlo::gui

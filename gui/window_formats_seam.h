// Where test programs give the window an entry for a format (one that
// exists only in the test, or another entry for a built one). It is null in
// the programs: the setter lives in tests/gui/support/seams.cpp, which only
// test programs link.
#pragma once

#include <atomic>
#include <optional>

#include "gui/window_format_entry.h"

namespace varlo::gui::seam {

// While set, asked first for a format's window entry: an entry it gives
// stands in place of the built one.
using WindowFormatLookup = std::optional<WindowFormat> (*)(ArchiveFormat format);
extern std::atomic<WindowFormatLookup> window_format_lookup;

}  // namespace varlo::gui::seam

// The record of what the window says and offers of one format (its button,
// its note, the extensions desktop integration associates): what the
// window's table of entries (gui/window_formats.h) holds, and what a test
// program may give in place of a built entry (gui/window_formats_seam.h).
#pragma once

#include <string_view>
#include <vector>

#include "core/base/enums.h"

namespace varlo::gui {

// A file-name extension desktop integration associates with the program,
// with its content type (none: the format's row's). The associations run in
// the order the window's table lists their extensions
// (gui/window_formats.cpp).
struct Association {
    std::string_view extension;
    std::string_view mime;
};

struct WindowFormat {
    ArchiveFormat format = ArchiveFormat::lzh_cpio;
    // The pack options page offers to write it (a writable format only),
    // its button in the place of its entry in the window's list (an entry
    // given in a test after every listed one).
    bool offered = false;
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

}  // namespace varlo::gui

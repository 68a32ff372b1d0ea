// What the window's tests put into its seams (gui/*_seam.h) in place of its
// own behaviour. Only the tests' programs link these: the window program
// carries none (scripts/check-hooks). Each setter takes effect until it is
// called again with nothing.
#pragma once

#include <optional>
#include <utility>

#include "gui/window_formats.h"

namespace varlo::gui {

// While set, the window's entry of `format`, in place of the built one.
void set_window_format_for_tests(ArchiveFormat format, std::optional<WindowFormat> entry);

// The window's entry of a format, given until this goes.
class GivenWindowFormat {
public:
    explicit GivenWindowFormat(WindowFormat entry) : format_(entry.format) {
        set_window_format_for_tests(format_, std::move(entry));
    }
    ~GivenWindowFormat() { set_window_format_for_tests(format_, std::nullopt); }
    GivenWindowFormat(const GivenWindowFormat&) = delete;
    GivenWindowFormat& operator=(const GivenWindowFormat&) = delete;

private:
    ArchiveFormat format_;
};

}  // namespace varlo::gui

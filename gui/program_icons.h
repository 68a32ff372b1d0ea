// The program icon at the usual sizes of the desktop's icon themes, as PNG
// files: scaled from resources/varlo.png when the program is built
// (gui/qt/tools/icon_sizes.cpp writes the source that holds them).
#pragma once

#include <cstdint>
#include <span>

namespace varlo::gui {

struct IconPicture {
    int size = 0;  // width and height in pixels
    std::span<const std::uint8_t> png;
};

// Smallest first.
std::span<const IconPicture> program_icon_pictures();

}  // namespace varlo::gui

// The preview's picture decoder on Qt's image readers.
#pragma once

#include <cstdint>
#include <span>

#include "gui/preview_task.h"

namespace varlo::gui {

// Decodes a PNG, JPEG, GIF, BMP, TIFF, ICO or WebP picture of at most
// 60,000,000 pixels, scaled while it is read so its longest side is at most
// 2400; anything else gives the text that says why. Safe on any thread.
ImageDecoding decode_image_preview(std::span<const std::uint8_t> bytes);

}  // namespace varlo::gui

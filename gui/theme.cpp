/*
 * Builds the window's look as plain values: one of two fixed palettes plus a table of fonts sized
 * for the DPI. build_theme() copies the chosen palette into a fresh Theme and gets its pixel
 * heights from font_pixel_size(), so a change of look or DPI means building another Theme. The
 * last two functions turn the user's choice into its settings text and back.
 */
#include "gui/theme.h"

#include <algorithm>

namespace varlo::gui {

namespace {

constexpr Palette LIGHT{
    .background = {0xF3F3F3},
    .card = {0xFFFFFF},
    .text = {0x1A1A1A},
    .secondary = {0x5F5F5F},
    .border = {0xD1D1D1},
    .accent = {0x005FB8},
    .on_accent = {0xFFFFFF},
    .accent_light = {0xE5F0FB},
    .success = {0x0F7B0F},
    .warning = {0x9D5D00},
    .error = {0xC42B1C},
    .input = {0xFFFFFF},
    .alt = {0xE6E6E6},
};

constexpr Palette DARK{
    .background = {0x202020},
    .card = {0x2B2B2B},
    .text = {0xF2F2F2},
    .secondary = {0xA8A8A8},
    .border = {0x454545},
    .accent = {0x4CC2FF},
    .on_accent = {0x001A33},
    .accent_light = {0x1F3A4F},
    .success = {0x6CCB5F},
    .warning = {0xFCE100},
    .error = {0xFF99A4},
    .input = {0x323232},
    .alt = {0x3A3A3A},
};

// The faces this platform ships (fonts-dejavu-core); the icon glyphs are drawn
// as paths, so the icon role only needs a size.
constexpr std::string_view BODY_FACE = "DejaVu Sans";
constexpr std::string_view MONO_FACE = "DejaVu Sans Mono";

}  // namespace

const Palette& light_palette() {
    return LIGHT;
}
const Palette& dark_palette() {
    return DARK;
}

// Adding 36, half of 72, rounds to the nearest pixel: 10 points at 96 DPI give (960 + 36) / 72 =
// 13.
int font_pixel_size(int points, std::uint32_t dpi) {
    return static_cast<int>((static_cast<std::int64_t>(points) * dpi + 36) / 72);
}

Theme build_theme(bool dark, std::uint32_t dpi) {
    dpi = std::max<std::uint32_t>(dpi, 96);
    Theme t;
    t.dpi = dpi;
    t.dark = dark;
    t.colours = dark ? DARK : LIGHT;
    const auto spec = [dpi](std::string_view face, int pt, int weight) {
        return FontSpec{face, pt, font_pixel_size(pt, dpi), weight};
    };
    // The order must follow FontRole, because Theme::font() uses the role's number as the index.
    t.fonts = {
        spec(BODY_FACE, 10, 400),  // body
        spec(BODY_FACE, 10, 600),  // semibold
        spec(BODY_FACE, 15, 600),  // title
        spec(BODY_FACE, 9, 400),   // small
        spec(MONO_FACE, 9, 400),   // mono
        spec(BODY_FACE, 12, 400),  // icons
        spec(MONO_FACE, 8, 400),   // digest
    };
    return t;
}

ThemeChoice theme_choice_from_setting(std::string_view text) {
    if (text == "system") return ThemeChoice::system;
    if (text == "light") return ThemeChoice::light;
    return ThemeChoice::dark;
}

std::string_view theme_setting_name(ThemeChoice choice) {
    switch (choice) {
        case ThemeChoice::system: return "system";
        case ThemeChoice::light: return "light";
        case ThemeChoice::dark: return "dark";
    }
    // A value outside the enum gets the same fallback as unknown settings text.
    return "dark";
}

}  // namespace varlo::gui

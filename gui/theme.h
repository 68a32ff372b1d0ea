// The window's palette, fonts and scaling: plain data, no toolkit. The host
// turns a Theme into its own fonts and palettes.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace varlo::gui {

// The user's choice of look; stored in the settings as "system", "light", "dark".
enum class ThemeChoice : std::uint8_t { system = 0, light = 1, dark = 2 };

// A 24-bit colour, 0xRRGGBB.
struct Rgb {
    std::uint32_t value = 0;
    constexpr std::uint8_t red() const { return static_cast<std::uint8_t>(value >> 16); }
    constexpr std::uint8_t green() const { return static_cast<std::uint8_t>(value >> 8); }
    constexpr std::uint8_t blue() const { return static_cast<std::uint8_t>(value); }
    friend constexpr bool operator==(Rgb, Rgb) = default;
};

struct Palette {
    Rgb background;    // window background
    Rgb card;          // cards and normal buttons
    Rgb text;          // main text
    Rgb secondary;     // secondary and disabled text, unchecked box outline
    Rgb border;        // button outlines, disabled accent buttons, bar tracks
    Rgb accent;        // accent buttons, checked items, links
    Rgb on_accent;     // text and marks on accent
    Rgb accent_light;  // a toggle that is on
    Rgb success;
    Rgb warning;
    Rgb error;
    Rgb input;  // edit fields and unchecked boxes
    Rgb alt;    // pressed buttons
};

const Palette& light_palette();
const Palette& dark_palette();

// The icon tile of the home card keeps this colour in both palettes.
inline constexpr Rgb ICON_TILE{0xEBEDF0};

// `digest`: a checksum's 64 digits on one line, a size below `mono` so that
// they fit the line beside their copy button at the window's least width.
enum class FontRole : std::uint8_t { body = 0, semibold, title, small, mono, icons, digest };
inline constexpr std::size_t FONT_ROLES = 7;

struct FontSpec {
    std::string_view face;
    int points = 0;
    int pixel_size = 0;  // character height in pixels at the theme's DPI
    int weight = 400;
};

// Glyphs of the icon font that the buttons carry as captions.
inline constexpr std::string_view GLYPH_EYE = "\xEE\x9E\xB3";          // U+E7B3, passwords hidden
inline constexpr std::string_view GLYPH_EYE_CROSSED = "\xEE\xB4\x9A";  // U+ED1A, passwords shown
inline constexpr std::string_view GLYPH_CHECK = "\xEE\x9C\xBE";        // U+E73E

struct Theme {
    std::array<FontSpec, FONT_ROLES> fonts;
    std::uint32_t dpi = 96;
    Palette colours;
    bool dark = false;

    const FontSpec& font(FontRole role) const { return fonts[static_cast<std::size_t>(role)]; }
};

// Character height of a pt-point font: (pt × dpi + 36) / 72, truncated.
int font_pixel_size(int points, std::uint32_t dpi);

// A length given at 96 DPI, in pixels at dpi: (v × dpi + 48) / 96 in signed
// 32-bit arithmetic, truncated toward zero.
constexpr int scale(int v, std::uint32_t dpi) {
    return static_cast<int>((static_cast<std::int64_t>(v) * static_cast<std::int64_t>(dpi) + 48) / 96);
}

// A new theme for the palette and DPI; a DPI below 96 counts as 96.
Theme build_theme(bool dark, std::uint32_t dpi);

// The settings' theme text: "system", "light", anything else counts as dark.
ThemeChoice theme_choice_from_setting(std::string_view text);
std::string_view theme_setting_name(ThemeChoice choice);

}  // namespace varlo::gui

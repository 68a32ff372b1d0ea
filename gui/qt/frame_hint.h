// The window manager draws the title bar and frame. On X11 it learns that a
// window wants its dark variant from two properties of the top-level window:
// GNOME-family managers (Mutter, Metacity, Marco, Muffin, Xfwm4) read
// _GTK_THEME_VARIANT = "dark", KWin reads the colour scheme file named in
// _KDE_NET_WM_COLOR_SCHEME. Other platforms (Wayland, offscreen) have no such
// properties and are left alone.
#pragma once

#include <QByteArray>

class QWidget;

namespace varlo::gui::qt {

inline constexpr char GTK_THEME_VARIANT[] = "_GTK_THEME_VARIANT";
inline constexpr char KDE_COLOUR_SCHEME[] = "_KDE_NET_WM_COLOR_SCHEME";

// The colour scheme file a dark window names for KWin: the desktop's
// BreezeDark scheme where it is installed, else its usual place.
QByteArray dark_colour_scheme_file();

// Sets both properties on the window's native window when `dark`, removes
// them when not. A window that has no native window yet gets nothing here:
// call it again once it has one.
void set_frame_dark(QWidget& window, bool dark);

}  // namespace varlo::gui::qt

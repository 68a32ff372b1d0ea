/*
 * Marks a top-level X11 window as dark or light for its window manager by writing or deleting two
 * window properties. set_frame_dark finds the xcb connection and the native window, then put_text
 * or remove resolves each property name through atom and queues the change. No state is kept here,
 * so a native window made anew needs the call again.
 */
#include "gui/qt/frame_hint.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <QFile>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>

#if QT_CONFIG(xcb)
#include <xcb/xcb.h>
#endif

namespace varlo::gui::qt {

// The fallback path is returned without a check that the file exists.
QByteArray dark_colour_scheme_file() {
    const QString found =
        QStandardPaths::locate(QStandardPaths::GenericDataLocation, QStringLiteral("color-schemes/BreezeDark.colors"));
    return found.isEmpty() ? QByteArray("/usr/share/color-schemes/BreezeDark.colors") : QFile::encodeName(found);
}

#if QT_CONFIG(xcb)

namespace {

// Waits for the server's answer, a round trip per call. XCB_ATOM_NONE means the request failed or,
// with only_if_exists, that the name was never interned.
xcb_atom_t atom(xcb_connection_t* c, std::string_view name, bool only_if_exists) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(c, only_if_exists ? 1 : 0, static_cast<std::uint16_t>(name.size()), name.data());
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
}

void put_text(xcb_connection_t* c, xcb_window_t window, std::string_view property, xcb_atom_t type,
              const QByteArray& value) {
    const xcb_atom_t name = atom(c, property, false);
    if (name == XCB_ATOM_NONE || type == XCB_ATOM_NONE) return;
    // Format 8 makes the length a count of bytes, with no terminating null: "dark" goes out as 4.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, name, type, 8, static_cast<std::uint32_t>(value.size()),
                        value.constData());
}

void remove(xcb_connection_t* c, xcb_window_t window, std::string_view property) {
    // A property no client ever named cannot be on the window.
    const xcb_atom_t name = atom(c, property, true);
    if (name != XCB_ATOM_NONE) xcb_delete_property(c, window, name);
}

}  // namespace

void set_frame_dark(QWidget& window, bool dark) {
    const auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 ? x11->connection() : nullptr;
    // internalWinId never makes a native window: one made now, before the
    // window's own time, would come without the window's settings.
    const WId id = window.internalWinId();
    if (!c || !id) return;
    const auto native = static_cast<xcb_window_t>(id);
    if (dark) {
        // Unlike STRING, UTF8_STRING is not a predefined X11 atom and has to be interned.
        put_text(c, native, GTK_THEME_VARIANT, atom(c, "UTF8_STRING", false),
                 QByteArrayLiteral("dark"));
        put_text(c, native, KDE_COLOUR_SCHEME, XCB_ATOM_STRING, dark_colour_scheme_file());
    } else {
        remove(c, native, GTK_THEME_VARIANT);
        remove(c, native, KDE_COLOUR_SCHEME);
    }
    // xcb queues requests; unflushed, the change could wait until something else flushes the
    // connection.
    xcb_flush(c);
}

#else

void set_frame_dark(QWidget&, bool) {}

#endif

}  // namespace varlo::gui::qt

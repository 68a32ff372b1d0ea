// A real main window on the Qt host, with every control made and the theme
// applied, as start-up leaves it (flows and colour preference faked).
#pragma once

#include <QApplication>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QTest>

#include "gui/qt/host.h"
#include "gui/ui.h"
#include "tests/gui/support/fakes.h"

namespace varlo::gui::testing {

struct QtWindow {
    FakeFlows flows;
    FixedColourScheme scheme{false};
    AppState app{default_settings(), build_theme(false, 96), ThemeChoice::light};
    QMainWindow window;
    qt::QtHost host{window};
    ShellEvents events{app};

    explicit QtWindow(ThemeChoice choice = ThemeChoice::light, int width = 1000, int height = 800) {
        host.set_events(&events);
        app.host = &host;
        app.flows = &flows;
        app.colour_scheme = &scheme;
        app.theme_choice = choice;
        window.resize(width, height);
        create_controls(app);
        apply_theme(app);
        set_password_visible(app, false);
    }
    ~QtWindow() { app.host = nullptr; }

    QWidget* widget(ControlId id) { return host.widget(find_control(app, id)); }
    ControlId id_of(const QWidget* w) {
        const ControlHandle h = host.handle_of(w);
        for (const auto& [id, handle] : app.controls.read()->pairs)
            if (handle == h && h) return id;
        return 0;
    }
};

// Processes events until the condition holds, for at most `ms` milliseconds.
template <class F>
bool process_until(F condition, int ms = 30000) {
    for (int waited = 0; waited < ms && !condition(); waited += 10) QTest::qWait(10);
    return condition();
}

// The offscreen platform's screen of that name ("standard" 96 DPI, "dense" 144 DPI).
inline QScreen* screen_named(const char* name) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->name() == QLatin1String(name)) return s;
    return nullptr;
}

}  // namespace varlo::gui::testing

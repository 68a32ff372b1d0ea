// A real main window on the Qt host, with every control made and the theme
// applied, as start-up leaves it (flows and colour preference faked).
#pragma once

#include <QApplication>
#include <QMainWindow>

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

}  // namespace varlo::gui::testing

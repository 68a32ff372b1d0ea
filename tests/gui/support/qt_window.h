// A real main window on the Qt host, with every control made and the theme
// applied, as start-up leaves it (flows and colour preference faked).
#pragma once

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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

// The window at `width` × `height` pixels at the screen's top left, shown and
// exposed, with the DPI the host reads from the screen checked against `dpi`.
inline std::unique_ptr<QtWindow> shown_window(int width, int height, std::uint32_t dpi) {
    auto w = std::make_unique<QtWindow>(ThemeChoice::light, width, height);
    w->window.move(0, 0);
    w->window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&w->window));
    EXPECT_EQ(w->host.dpi(), dpi) << "Xft.dpi did not reach the screen";
    QApplication::processEvents();
    return w;
}

#ifdef VARLO_SCREENSHOT_DIR
// The window as it stands, saved as `file` in the screenshot folder.
inline void keep_picture(QtWindow& w, const std::string& file) {
    QApplication::processEvents();
    QDir().mkpath(VARLO_SCREENSHOT_DIR);
    w.window.grab().save(QString::fromStdString(std::string(VARLO_SCREENSHOT_DIR) + "/" + file));
}
#endif

// Processes events until the condition holds, for at most `ms` milliseconds.
template <class F>
bool process_until(F condition, int ms = 30000) {
    for (int waited = 0; waited < ms && !condition(); waited += 10) QTest::qWait(10);
    return condition();
}

// How a text box broke its lines: where a shown line begins inside one of
// the text's lines, after a space or not, and how many of `words` it split.
// A box may break a line in its layout or show each broken line as a block
// of its own (its user state: 0 a line of the text; else bit 0 set, bit 1
// for a break at spaces, the indent it added in the bits above).
struct Wrapping {
    int breaks_at_space = 0;
    int breaks_not_at_space = 0;
    int broken_words = 0;
};
inline Wrapping wrapping_of(QPlainTextEdit* box, const std::vector<std::string>& words) {
    Wrapping out;
    QString joined;           // the text as it was before the box broke it
    std::vector<int> starts;  // of the shown lines that go on a line, in `joined`
    for (QTextBlock b = box->document()->begin(); b.isValid(); b = b.next()) {
        const int state = b.userState();
        int indent = 0;
        if (state > 0) {
            indent = state >> 2;
            const bool at_space = (state & 2) != 0;
            if (at_space) joined += QLatin1Char(' ');
            starts.push_back(static_cast<int>(joined.size()));
            ++(at_space ? out.breaks_at_space : out.breaks_not_at_space);
        } else if (b != box->document()->begin()) {
            joined += QLatin1Char('\n');
        }
        const int offset = static_cast<int>(joined.size()) - indent;
        joined += b.text().mid(indent);
        const QTextLayout* layout = b.layout();
        for (int i = 1; layout && i < layout->lineCount(); ++i) {
            const int at = offset + layout->lineAt(i).textStart();
            starts.push_back(at);
            ++(at > 0 && joined.at(at - 1) == QLatin1Char(' ') ? out.breaks_at_space
                                                               : out.breaks_not_at_space);
        }
    }
    for (const std::string& word : words) {
        const QString w = QString::fromStdString(word);
        for (qsizetype from = joined.indexOf(w); from >= 0; from = joined.indexOf(w, from + 1))
            for (int at : starts)
                if (at > from && at < from + w.size()) ++out.broken_words;
    }
    return out;
}

// The offscreen platform's screen of that name ("standard" 96 DPI, "dense" 144 DPI).
inline QScreen* screen_named(const char* name) {
    for (QScreen* s : QGuiApplication::screens())
        if (s->name() == QLatin1String(name)) return s;
    return nullptr;
}

}  // namespace varlo::gui::testing

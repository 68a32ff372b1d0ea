// The ControlHost of the real window: Qt 6 widgets on one page surface.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <QAction>
#include <QBasicTimer>
#include <QImage>
#include <QMainWindow>
#include <QScreen>
#include <QWidget>

#include "gui/host.h"
#include "gui/qt/canvas.h"

namespace varlo::gui::qt {

// Before the QApplication exists: the page's integer geometry needs Qt's
// own scaling off, so one logical pixel is one device pixel at every DPI.
void prepare_environment();
// Once the QApplication exists: the one style all controls are drawn in.
void apply_style();

class QtHost;

// The client area: parent of every control; paints the page itself.
class Surface final : public QWidget {
public:
    explicit Surface(QtHost& host);

    void start_timer();
    void stop_timer();
    bool timer_running() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void timerEvent(QTimerEvent* e) override;

private:
    void watch_dpi(QScreen* screen);

    QtHost& host_;
    QBasicTimer timer_;
    bool watching_screen_ = false;
    QMetaObject::Connection dpi_watch_;
};

class QtHost final : public ControlHost {
public:
    // Makes the page surface the window's central widget.
    explicit QtHost(QMainWindow& window);
    ~QtHost() override;

    void set_events(HostEvents* events) { events_ = events; }
    HostEvents* events() const { return events_; }
    Surface& surface() { return *surface_; }
    const ThemeFonts& fonts() const { return fonts_; }
    const QImage& icon() const { return icon_; }
    // The widget of a handle (for tests and the window procedure), or null.
    QWidget* widget(ControlHandle h) const;
    ControlHandle handle_of(const QWidget* w) const;

    ControlHandle create(ControlId id, ControlKind kind, std::string_view caption,
                         std::span<const ListColumn> columns, bool single_select) override;
    void show(ControlHandle h, bool visible) override;
    void enable(ControlHandle h, bool enabled) override;
    void destroy(ControlHandle h) override;
    void move(ControlHandle h, int x, int y, int width, int height) override;
    Rect geometry(ControlHandle h) override;
    std::string text(ControlHandle h) override;
    void set_text(ControlHandle h, std::string_view utf8) override;
    void set_text_wiping(ControlHandle h, std::span<const std::uint8_t> bytes) override;
    SecretBuffer read_secret(ControlHandle h) override;
    void set_echo(ControlHandle h, bool masked) override;
    void set_text_limit(ControlHandle h, std::size_t units) override;
    void set_font(ControlHandle h, FontRole role) override;
    void set_colours(ControlHandle h, Rgb text, Rgb background) override;
    void set_item_count(ControlHandle h, std::size_t rows) override;
    void add_items(ControlHandle h, std::size_t rows) override;
    std::vector<std::size_t> selected_rows(ControlHandle h) override;
    void set_column_width(ControlHandle h, int column, int width) override;
    void invalidate(ControlHandle h) override;
    void focus(ControlHandle h) override;
    ControlHandle focused() override;
    void set_items(ControlHandle h, std::span<const std::string> items) override;
    void select_item(ControlHandle h, int index) override;
    int selected_item(ControlHandle h) override;
    Size client_size() override;
    std::uint32_t dpi() override;
    void use_theme(const Theme& theme) override;
    void invalidate_surface() override;
    void invalidate_surface(const Rect& r) override;
    void set_menu(const MenuBar& menu) override;
    void set_menu_checked(ControlId id, bool checked) override;
    void set_minimum_size(Size size) override;
    void start_progress_timer() override;
    void stop_progress_timer() override;
    void destroy_window() override;

    // The surface's screen or its DPI changed: tell the window when the DPI
    // did, and scale the window by the change.
    void screen_changed();
    // The menu action of a command id, or null.
    QAction* menu_action(ControlId id) const;
    // True once destroy_window asked the window to close for good.
    bool destroying() const { return destroying_; }
    bool is_password_field(const QWidget* w) const;

private:
    struct Control {
        ControlId id;
        ControlKind kind;
        QWidget* widget;
    };
    const Control* find(ControlHandle h) const;
    const Control* find_widget(const QObject* w) const;
    void connect_notifications(ControlId id, ControlKind kind, QWidget* w);
    void focus_changed(QWidget* old, QWidget* now);
    void primary_selection_changed();
    bool filter_event(QObject* watched, QEvent* event);

    class Filter;
    QMainWindow& window_;
    Surface* surface_;
    HostEvents* events_ = nullptr;
    std::vector<Control> controls_;
    ThemeFonts fonts_;
    QImage icon_;
    std::uint32_t last_dpi_ = 0;
    bool frame_dark_ = false;
    std::map<ControlId, QAction*> menu_actions_;
    std::map<ControlId, bool> menu_checked_;
    bool destroying_ = false;
    std::unique_ptr<QObject> filter_;
    QMetaObject::Connection focus_watch_;
    QMetaObject::Connection selection_watch_;
};

}  // namespace varlo::gui::qt

// varlo-sfx on Qt 6 Widgets: the view of the stub's one window, and the
// program's start-up around it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include <QWidget>

#include "sfx/main.h"

namespace varlo::sfx {

// The client area of the main window: fixed size; Enter presses the focused
// button or else "Rozpakuj"; Escape does nothing; closing while busy is ignored.
class SfxMainWindow final : public QWidget {
public:
    SfxMainWindow() = default;
    void attach(SfxWindow* controller) { controller_ = controller; }
    void press(int id);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    SfxWindow* controller_ = nullptr;
};

class QtSfxView final : public SfxView {
public:
    QtSfxView() = default;
    ~QtSfxView() override;

    SfxMainWindow* window() const { return window_; }
    QWidget* control(int id) const;

    std::uint32_t dpi() override;
    void create_window(std::string_view title, int width, int height) override;
    void create(const Control& control) override;
    void show() override;
    std::string text(int id) override;
    SecretBuffer take_secret(int id) override;
    void set_text(int id, std::string_view text) override;
    void enable(int id, bool enabled) override;
    void focus(int id) override;
    void box(BoxIcon icon, std::string_view text) override;
    std::optional<fs::path> pick_folder() override;
    void open_folder(const fs::path& folder) override;
    Result<SecretBuffer> ask_pin(bool retry) override;
    void post(std::function<void()> fn) override;
    void close() override;
    void quit_now() override;

private:
    SfxMainWindow* window_ = nullptr;
    std::map<int, QWidget*> controls_;
};

// The Qt plugin folders beside the program that hold a file Qt would load,
// or nothing.
std::optional<fs::path> plugin_beside(const fs::path& program_folder);

// The whole program: always 0 once a display is reached, 1 without one.
int sfx_main(int argc, char** argv);

}  // namespace varlo::sfx

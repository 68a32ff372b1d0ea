// Taskbar progress through the launcher entry protocol of the desktop's
// docks and task managers (com.canonical.Unity.LauncherEntry over D-Bus).
#pragma once

#include <memory>

#include <QString>

#include "gui/host.h"

namespace varlo::gui::qt {

class LauncherEntry final : public Taskbar {
public:
    // The desktop file the entry belongs to.
    static constexpr char APP_URI[] = "application://varlo.desktop";
    static constexpr char PATH[] = "/com/canonical/unity/launcherentry/varlo";

    // None when no session bus answers.
    static std::unique_ptr<LauncherEntry> connect();

    void set_state(TaskbarState state) override;
    void set_value(std::uint64_t done, std::uint64_t total) override;

private:
    LauncherEntry() = default;
    void send();

    TaskbarState state_ = TaskbarState::none;
    double progress_ = 0.0;
};

}  // namespace varlo::gui::qt

// The desktop's colour preference, read from the settings portal's
// org.freedesktop.appearance color-scheme over the session bus.
#pragma once

#include "gui/host.h"

namespace varlo::gui::qt {

class PortalColourScheme final : public SystemColourScheme {
public:
    // 1 means dark; no bus, no portal, no answer in time or any other value
    // counts as light, as a missing system setting does.
    bool prefers_dark() override;
};

}  // namespace varlo::gui::qt

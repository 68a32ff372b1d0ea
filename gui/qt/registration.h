// The end of a registration run (--register, --unregister and their machine
// forms): no window of its own, only the outcome.
#pragma once

#include "gui/ui_integration.h"

namespace varlo::gui::qt {

// Success ends the process with code 0 and shows nothing. A failure puts its
// text on standard error and, when a display can be reached, into an error
// box titled with the product's name (machine registration may run where no
// desktop is), then ends the process with code 1.
[[noreturn]] void exit_after_registration(const IntegrationResult& result);

}  // namespace varlo::gui::qt

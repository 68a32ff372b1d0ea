// Process hardening applied before the command-line program reads anything.
#pragma once

#include <string_view>
#include <vector>

namespace varlo::platform {

// Applies each protection in a fixed order and returns, in that order, a
// Polish text for every one that took effect. A protection the system
// refuses is skipped silently.
std::vector<std::string_view> harden_process();

}  // namespace varlo::platform

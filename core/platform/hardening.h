// Process hardening applied before a program reads anything.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace varlo::platform {

// Applies each protection in a fixed order and returns, in that order, a
// Polish text for every one that took effect. A protection the system
// refuses is skipped silently.
std::vector<std::string_view> harden_process();

// Neither this process nor anything it starts can gain privileges through
// set-user-id programs or file capabilities from now on. Applied once the
// command is known, because the flag passes on to every program started
// later, an update's installer included. Its text when it took effect.
std::optional<std::string_view> forbid_new_privileges();

}  // namespace varlo::platform

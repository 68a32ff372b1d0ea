// Process hardening applied before a program reads anything.
#pragma once

#include <string_view>
#include <vector>

namespace varlo::platform {

// Whether programs started later may gain privileges (set-user-id programs,
// file capabilities). The window program opens the user's programs, which
// inherit the ban and could then no longer work as they should.
enum class NewPrivileges { forbid, allow };

// Applies each protection in a fixed order and returns, in that order, a
// Polish text for every one that took effect. A protection the system
// refuses is skipped silently.
std::vector<std::string_view> harden_process(NewPrivileges new_privileges = NewPrivileges::forbid);

}  // namespace varlo::platform

#include "core/platform/hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace varlo::platform {

std::vector<std::string_view> harden_process(NewPrivileges new_privileges) {
    std::vector<std::string_view> applied;
    // Neither this process nor anything it starts can gain privileges
    // through set-user-id programs or file capabilities.
    if (new_privileges == NewPrivileges::forbid && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
        applied.push_back("zakaz zdobywania nowych uprawnien (no_new_privs)");
    // Other processes of the same user may not attach to this one or read
    // its memory and environment through /proc.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0)
        applied.push_back("pamiec procesu zamknieta dla debuggerow i innych procesow");
    // A crash leaves no core file holding passwords or keys.
    struct rlimit none {};
    if (::setrlimit(RLIMIT_CORE, &none) == 0)
        applied.push_back("bez zrzutu pamieci na dysk (core dump)");
    return applied;
}

}  // namespace varlo::platform

#include "core/platform/hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace varlo::platform {

std::vector<std::string_view> harden_process() {
    std::vector<std::string_view> applied;
    // Other processes of the same user may not attach to this one or read
    // its memory and environment through /proc.
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0)
        applied.push_back("pamięć procesu zamknięta dla debuggerów i innych procesów");
    // A crash leaves no core file holding passwords or keys.
    struct rlimit none {};
    if (::setrlimit(RLIMIT_CORE, &none) == 0)
        applied.push_back("bez zrzutu pamięci na dysk (core dump)");
    return applied;
}

std::optional<std::string_view> forbid_new_privileges() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return std::nullopt;
    return "zakaz zdobywania nowych uprawnień (no_new_privs)";
}

}  // namespace varlo::platform

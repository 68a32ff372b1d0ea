#include "core/platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <system_error>

#include "core/platform/system.h"

namespace varlo::platform {

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

std::optional<std::filesystem::path> user_data_root() {
    if (auto x = get_env("XDG_DATA_HOME"); x && !x->empty() && x->front() == '/')
        return std::filesystem::path(*x);
    std::optional<std::string> home = get_env("HOME");
    if (!home || home->empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home) / ".local" / "share";
}

}  // namespace varlo::platform

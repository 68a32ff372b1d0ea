/*
 * Finds the program's folder and the per-user data, configuration and cache roots, and splits "/"
 * paths into folder and last name. data_dir gathers the inputs and data_dir_from chooses among
 * them without reading the environment or the disk. The three user roots share xdg_root, differing
 * in variable and fallback folder. Nothing is created here, so callers must make the folders they
 * need.
 */
#include "core/platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/platform/system.h"

namespace varlo::platform {

Result<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return CoreError::io_errno(ec.value());
    // The read itself succeeded, so ec holds no error; ENOENT stands in for a target that names no
    // absolute path.
    if (p.empty() || !p.is_absolute()) return CoreError::io_errno(ENOENT);
    return p;
}

std::filesystem::path exe_dir() {
    auto p = executable_path();
    if (!p || !p.value().has_parent_path()) return std::filesystem::path(".");
    return p.value().parent_path();
}

bool is_portable_in(const std::filesystem::path& dir) {
    std::error_code ec;
    // status follows links: a link to a regular file counts as the marker, a link to a folder does
    // not.
    auto st = std::filesystem::status(dir / "varlo.portable", ec);
    if (ec) return false;
    return std::filesystem::exists(st) && !std::filesystem::is_directory(st);
}

bool is_portable() {
    return is_portable_in(exe_dir());
}

std::filesystem::path data_dir_from(const std::filesystem::path& exe, bool portable,
                                    const std::optional<std::string>& appdata,
                                    const std::optional<std::filesystem::path>& user_root) {
    if (portable) return exe / "Varlo-dane";
    if (appdata) return std::filesystem::path(*appdata) / "Varlo";
    if (user_root) return *user_root / "Varlo";
    return exe / "Varlo";
}

std::filesystem::path data_dir() {
    // Looked up once, so the marker is sought in the same folder the data path is built from.
    const std::filesystem::path exe = exe_dir();
    return data_dir_from(exe, is_portable_in(exe), get_env("APPDATA"), user_data_root());
}

namespace {

// An XDG base folder: the variable when it holds an absolute path, else the
// given folder under the home folder ($HOME, else the password database).
std::optional<std::filesystem::path> xdg_root(const char* variable,
                                              const std::filesystem::path& under_home) {
    // A relative or empty value counts as unset.
    if (auto x = get_env(variable); x && !x->empty() && x->front() == '/')
        return std::filesystem::path(*x);
    std::optional<std::string> home = get_env("HOME");
    if (!home || home->empty()) {
        // The record is in static storage that a later call may overwrite, so the folder is copied
        // into home at once.
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    if (!home || home->empty()) return std::nullopt;
    return std::filesystem::path(*home) / under_home;
}

}  // namespace

std::optional<std::filesystem::path> user_data_root() {
    return xdg_root("XDG_DATA_HOME", std::filesystem::path(".local") / "share");
}

std::optional<std::filesystem::path> user_config_root() {
    return xdg_root("XDG_CONFIG_HOME", ".config");
}

std::optional<std::filesystem::path> user_cache_root() {
    return xdg_root("XDG_CACHE_HOME", ".cache");
}

namespace {

// The path without the separators that end it, "/" kept whole.
std::filesystem::path without_trailing_separators(const std::filesystem::path& p) {
    std::string s = p.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return std::filesystem::path(std::move(s));
}

}  // namespace

std::filesystem::path last_name(const std::filesystem::path& p) {
    // Untrimmed, "/a/b/" would give an empty filename.
    return without_trailing_separators(p).filename();
}

std::filesystem::path folder_of(const std::filesystem::path& p) {
    const std::filesystem::path trimmed = without_trailing_separators(p);
    if (!trimmed.has_filename()) return trimmed;  // "/" (or empty)
    // "/a/b/" is trimmed to "/a/b" and gives "/a"; "/a" gives "/", which the size test below
    // keeps; "b" gives an empty path.
    std::string folder = trimmed.parent_path().native();
    // "/a//b" keeps its folder as "/a", not "/a/".
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return std::filesystem::path(std::move(folder));
}

}  // namespace varlo::platform

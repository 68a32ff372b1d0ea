#include "core/platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace varlo::platform {

namespace {

// Spawn attributes that give the new program every signal at its default
// and none blocked: this process ignores SIGPIPE and may block signals in its
// threads, and an ignored or blocked signal would stay so in the new program.
struct Attr {
    posix_spawnattr_t a;
    Attr() {
        posix_spawnattr_init(&a);
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&a, &all);
        posix_spawnattr_setsigmask(&a, &none);
        posix_spawnattr_setflags(&a, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~Attr() { posix_spawnattr_destroy(&a); }
};

// File actions that always close every descriptor above the standard
// streams: one this process opened without close-on-exec (or a caller of it
// left open) never reaches the program.
struct FileActions {
    posix_spawn_file_actions_t a;
    FileActions() {
        posix_spawn_file_actions_init(&a);
        posix_spawn_file_actions_addclosefrom_np(&a, 3);
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};

// The system's folders only: a PATH of ours (or of whoever started us) may
// lead anywhere.
constexpr const char* SAFE_PATH =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The variables a started program gets, by their exact names: a pattern
// (every LC_ or XDG_ name) would let through any name that fits it, a
// password variable too.
constexpr std::string_view PASSED[] = {
    "HOME", "USER", "LOGNAME", "TMPDIR",
    // Language and time zone.
    "LANG", "LANGUAGE", "LC_ALL", "LC_ADDRESS", "LC_COLLATE", "LC_CTYPE", "LC_IDENTIFICATION",
    "LC_MEASUREMENT", "LC_MESSAGES", "LC_MONETARY", "LC_NAME", "LC_NUMERIC", "LC_PAPER",
    "LC_TELEPHONE", "LC_TIME", "TZ",
    // The graphical session and the desktop's bus, which its tools and
    // opener talk to.
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
    "XDG_SESSION_TYPE",
    // The user's and the system's folders, where the desktop's tools find
    // and refresh what is installed (program entries, file types).
    "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CACHE_HOME",
    "XDG_STATE_HOME",
    // Which desktop runs, as xdg-open chooses its program by it.
    "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
    "KDE_SESSION_VERSION", "GNOME_DESKTOP_SESSION_ID",
    // The input method, without which a Polish user of the program opened
    // could not type.
    "GTK_IM_MODULE", "QT_IM_MODULE", "XMODIFIERS"};

bool passed(std::string_view name) {
    return std::find(std::begin(PASSED), std::end(PASSED), name) != std::end(PASSED);
}

// This process's environment, as passed_environment() keeps it.
struct Environment {
    std::vector<std::string> words;
    std::vector<char*> pointers;
    Environment() {
        std::vector<std::string> ours;
        for (char** e = environ; e && *e; ++e) ours.emplace_back(*e);
        words = passed_environment(ours);
        for (std::string& w : words) pointers.push_back(w.data());
        pointers.push_back(nullptr);
    }
    char* const* envp() { return pointers.data(); }
};

}  // namespace

std::vector<std::string> passed_environment(std::span<const std::string> ours) {
    std::vector<std::string> out{SAFE_PATH};
    for (const std::string& e : ours) {
        const auto eq = e.find('=');
        if (eq == 0 || eq == e.npos) continue;
        if (passed(std::string_view(e).substr(0, eq))) out.push_back(e);
    }
    return out;
}

Status spawn_detached(const std::filesystem::path& program) {
    Attr attr;
    FileActions actions;
    Environment env;
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    // glibc reports a failed exec through the return value.
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions.a, &attr.a, argv, env.envp());
    if (rc != 0) return CoreError::io_errno(rc);
    return {};
}

Result<int> run_program(const std::filesystem::path& program, std::span<const std::string> args) {
    Attr attr;
    FileActions actions;
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions.a, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                         0);

    std::string path = program.string();
    std::vector<std::string> words(args.begin(), args.end());
    std::vector<char*> argv{path.data()};
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Environment env;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions.a, &attr.a, argv.data(), env.envp());
    if (rc != 0) return CoreError::io_errno(rc);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return CoreError::io_errno(errno);
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace varlo::platform

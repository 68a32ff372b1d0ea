#include "core/platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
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

struct FileActions {
    posix_spawn_file_actions_t a;
    FileActions() { posix_spawn_file_actions_init(&a); }
    ~FileActions() { posix_spawn_file_actions_destroy(&a); }
};

}  // namespace

Status spawn_detached(const std::filesystem::path& program) {
    Attr attr;
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    // glibc reports a failed exec through the return value.
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr.a, argv, environ);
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
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions.a, &attr.a, argv.data(), environ);
    if (rc != 0) return CoreError::io_errno(rc);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return CoreError::io_errno(errno);
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace varlo::platform

#include "core/platform/spawn.h"

#include <signal.h>
#include <spawn.h>

#include <string>

extern char** environ;

namespace varlo::platform {

namespace {

struct Attr {
    posix_spawnattr_t a;
    Attr() { posix_spawnattr_init(&a); }
    ~Attr() { posix_spawnattr_destroy(&a); }
};

}  // namespace

Status spawn_detached(const std::filesystem::path& program) {
    // This process ignores SIGPIPE and may block signals in its threads; an
    // ignored or blocked signal would stay so in the new program.
    Attr attr;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr.a, &all);
    posix_spawnattr_setsigmask(&attr.a, &none);
    posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = 0;
    // glibc reports a failed exec through the return value.
    const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, &attr.a, argv, environ);
    if (rc != 0) return CoreError::io_errno(rc);
    return {};
}

}  // namespace varlo::platform

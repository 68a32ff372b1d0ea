#include "core/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/platform/thread.h"

namespace varlo::platform {

namespace {

constexpr std::size_t ERR_KEEP = 65536;

// Closes a descriptor once.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Reads a pipe to its end, keeping at most `keep` bytes and counting all.
void drain(int fd, std::size_t keep, std::string& kept, std::uint64_t& total) {
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<std::uint64_t>(n);
        if (kept.size() < keep)
            kept.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), keep - kept.size()));
    }
    ::close(fd);
}

// The child between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_child(int null_fd, int out_fd, int err_fd, pid_t parent,
                               const ChildProgram& child, char* const* argv, char* const* envp) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    if (child.address_space_limit != 0) {
        rlimit lim{child.address_space_limit, child.address_space_limit};
        ::setrlimit(RLIMIT_AS, &lim);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

void sleep_100ms() {
    timespec ts{0, 100000000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

Result<ChildResult> run_child(const ChildProgram& child, const std::function<Status()>& watch) {
    // Everything the child needs is made before fork: after it only
    // async-signal-safe calls may run.
    const std::string program = child.program.native();
    std::vector<std::string> args_copy = child.args;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = child.environment;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);

    Fd null_fd, out_r, out_w, err_r, err_w;
    null_fd.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd.fd < 0) return CoreError::io_errno(errno);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return CoreError::io_errno(errno);
    out_r.fd = p[0];
    out_w.fd = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return CoreError::io_errno(errno);
    err_r.fd = p[0];
    err_w.fd = p[1];

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return CoreError::io_errno(errno);
    if (pid == 0) become_child(null_fd.fd, out_w.fd, err_w.fd, parent, child, argv.data(), envp.data());

    // From here the child is killed and reaped on every way out.
    struct Reaper {
        pid_t pid;
        std::optional<int> status;
        ~Reaper() {
            if (status) return;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
        }
    } reaper{pid, std::nullopt};
    out_w.reset();
    err_w.reset();
    null_fd.reset();

    ChildResult result;
    std::uint64_t err_total = 0;
    const int out_fd = out_r.fd, err_fd = err_r.fd;
    out_r.fd = -1;  // the drain threads close them
    err_r.fd = -1;
    const std::size_t keep = child.keep_output;
    Thread out_thread = Thread::start("child-stdout", [&] { drain(out_fd, keep, result.out, result.out_bytes); });
    Thread err_thread = Thread::start("child-stderr", [&] { drain(err_fd, ERR_KEEP, result.err, err_total); });

    std::optional<CoreError> stopped;
    while (true) {
        // Seen ended but not yet reaped: its process group id cannot be
        // reused, so what it left running in its session is killed safely
        // (a descendant holding the pipes would keep the drains waiting).
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == pid) {
            ::kill(-pid, SIGKILL);
            int st = 0;
            while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
            }
            reaper.status = st;
            break;
        }
        if (r < 0 && errno != EINTR) {
            stopped = CoreError::io_errno(errno);
            break;
        }
        if (watch) {
            if (auto s = watch(); !s) {
                stopped = std::move(s).error();
                break;
            }
        }
        sleep_100ms();
    }
    if (stopped) {
        // Kill the whole session so that no grandchild holds the pipes open.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        reaper.status = st;
    }
    out_thread.join();
    err_thread.join();
    if (stopped) return std::move(*stopped);
    const int st = *reaper.status;
    result.exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return result;
}

}  // namespace varlo::platform

#include "core/platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "core/platform/native_posix.h"
#include "core/platform/thread.h"

namespace varlo::platform {

namespace {

constexpr std::size_t ERR_KEEP = 65536;
// The user and group "nobody" a program started by the administrator runs as.
constexpr uid_t NOBODY = 65534;

// Closes a descriptor once.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Reads a pipe to its end, keeping at most `keep` bytes.
void drain(int fd, std::size_t keep, std::string& kept) {
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (kept.size() < keep)
            kept.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), keep - kept.size()));
    }
    ::close(fd);
}

// Fills a pipe with what `feed` gives until it gives nothing more or the
// program stopped reading, then closes it. A program that ended must not
// end this process by SIGPIPE: the signal is held back in this thread and
// a pending one taken. A failure of `feed` is kept in `error`.
void feed_pipe(int fd, const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& feed,
               std::optional<CoreError>& error) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    std::vector<std::uint8_t> buf(65536);
    bool open = true;
    while (open) {
        auto got = feed(buf);
        if (!got) {
            error = std::move(got).error();
            break;
        }
        if (*got == 0) break;
        for (std::size_t done = 0; done < *got;) {
            const ssize_t n = ::write(fd, buf.data() + done, *got - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                open = false;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &now) > 0) {
    }
    ::close(fd);
}

// The child between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_child(int in_fd, int out_fd, int err_fd, pid_t parent,
                               const ChildProgram& child, char* const* argv, char* const* envp) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    if (child.unprivileged && ::geteuid() == 0) {
        // Groups first: once the user is changed they can no longer be.
        // A system that refuses (a user namespace without "nobody") leaves
        // the rights as they were; the program is confined all the same.
        if (::setgroups(0, nullptr) == 0 && ::setgid(NOBODY) == 0) (void)::setuid(NOBODY);
    }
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
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

// A pause while the program is waited for: its end usually follows its
// output's at once.
void sleep_10ms() {
    timespec ts{0, 10000000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Kills the program's whole session and waits for the program itself.
int kill_and_wait(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

}  // namespace

struct ChildStream::State {
    pid_t pid = -1;
    std::optional<int> status;  // once reaped
    Fd out;
    std::string err;
    Thread err_thread;
    std::function<Result<std::size_t>(std::span<std::uint8_t>)> feed;
    std::optional<CoreError> feed_error;  // read once the feeding thread is joined
    Thread feed_thread;
    std::function<Status()> watch;
    std::optional<ChildEnd> end;  // once finished

    Status check() const { return watch ? watch() : Status{}; }

    ~State() {
        out.reset();
        if (pid > 0 && !status) status = kill_and_wait(pid);
        err_thread.join();
        feed_thread.join();
    }
};

ChildStream::ChildStream() = default;
ChildStream::ChildStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
ChildStream::ChildStream(ChildStream&& o) noexcept = default;
ChildStream& ChildStream::operator=(ChildStream&& o) noexcept = default;
ChildStream::~ChildStream() = default;

Result<ChildStream> ChildStream::start(const ChildProgram& child, std::function<Status()> watch) {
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

    Fd null_fd, out_r, out_w, err_r, err_w, feed_r, feed_w;
    int in_fd = -1;
    if (child.feed) {
        int f[2];
        if (::pipe2(f, O_CLOEXEC) != 0) return CoreError::io_errno(errno);
        feed_r.fd = f[0];
        feed_w.fd = f[1];
        in_fd = feed_r.fd;
    } else if (child.input) {
        in_fd = fd_of(*child.input);
        if (::lseek(in_fd, 0, SEEK_SET) < 0) return CoreError::io_errno(errno);
    } else {
        null_fd.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null_fd.fd < 0) return CoreError::io_errno(errno);
        in_fd = null_fd.fd;
    }
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return CoreError::io_errno(errno);
    out_r.fd = p[0];
    out_w.fd = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return CoreError::io_errno(errno);
    err_r.fd = p[0];
    err_w.fd = p[1];

    auto state = std::make_unique<State>();
    state->watch = std::move(watch);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return CoreError::io_errno(errno);
    if (pid == 0) become_child(in_fd, out_w.fd, err_w.fd, parent, child, argv.data(), envp.data());

    // From here the child is killed and reaped on every way out.
    state->pid = pid;
    out_w.reset();
    err_w.reset();
    null_fd.reset();
    feed_r.reset();
    state->out.fd = out_r.fd;
    out_r.fd = -1;
    const int err_fd = err_r.fd;
    err_r.fd = -1;  // the drain thread closes it
    std::string* err = &state->err;
    state->err_thread = Thread::start("child-stderr", [err_fd, err] { drain(err_fd, ERR_KEEP, *err); });
    if (child.feed) {
        State* s = state.get();
        s->feed = child.feed;
        const int feed_fd = feed_w.fd;
        feed_w.fd = -1;  // the feeding thread closes it
        s->feed_thread = Thread::start(
            "child-stdin", [feed_fd, s] { feed_pipe(feed_fd, s->feed, s->feed_error); });
    }
    return ChildStream(std::move(state));
}

Result<std::size_t> ChildStream::read(std::span<std::uint8_t> buf) {
    State& s = *s_;
    if (s.out.fd < 0 || buf.empty()) return std::size_t{0};
    while (true) {
        VARLO_CHECK(s.check());
        pollfd waiting{s.out.fd, POLLIN, 0};
        const int r = ::poll(&waiting, 1, 100);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return CoreError::io_errno(errno);
        if (r == 0) continue;
        const ssize_t n = ::read(s.out.fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CoreError::io_errno(errno);
        return static_cast<std::size_t>(n);
    }
}

void ChildStream::close_output() {
    s_->out.reset();
}

Result<ChildEnd> ChildStream::finish() {
    State& s = *s_;
    std::vector<std::uint8_t> rest(65536);
    while (s.out.fd >= 0) {
        VARLO_TRY(const std::size_t n, read(rest));
        if (n == 0) s.out.reset();
    }
    while (!s.status) {
        // Seen ended but not yet reaped: its process group id cannot be
        // reused, so what it left running in its session is killed safely
        // (a descendant holding standard error would keep the drain waiting).
        siginfo_t info{};
        const int r = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (r == 0 && info.si_pid == s.pid) {
            s.status = kill_and_wait(s.pid);
            break;
        }
        if (r < 0 && errno != EINTR) return CoreError::io_errno(errno);
        VARLO_CHECK(s.check());
        sleep_10ms();
    }
    if (!s.end) {
        s.err_thread.join();
        // The program is gone: a thread still writing to it finds the pipe closed.
        s.feed_thread.join();
        if (s.feed_error) return s.feed_error->clone();
        ChildEnd end;
        end.exit_code = WIFEXITED(*s.status) ? WEXITSTATUS(*s.status) : 128 + WTERMSIG(*s.status);
        end.pipe_closed = WIFSIGNALED(*s.status) && WTERMSIG(*s.status) == SIGPIPE;
        end.err = std::move(s.err);
        s.end = std::move(end);
    }
    return *s.end;
}

}  // namespace varlo::platform

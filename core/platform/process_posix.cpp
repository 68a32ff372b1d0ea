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
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/os_error.h"
#include "core/platform/child_setup_posix.h"
#include "core/platform/landlock_posix.h"
#include "core/platform/native_posix.h"
#include "core/platform/process_seam.h"
#include "core/platform/thread.h"

namespace varlo::platform {

std::atomic<bool> seam::user_switch_refused{false};

namespace {

using child::fail_step;
using child::Fd;
using child::Step;

constexpr std::size_t ERR_KEEP = 65536;
// The user and group "nobody" a program started by the administrator runs as.
constexpr uid_t NOBODY = 65534;
// Past the processor-time limit the program gets SIGXCPU (its end, told as
// such); this much later SIGKILL, should it survive that.
constexpr rlim_t CPU_GRACE = 5;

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

// The switch to "nobody": groups first, since once the user is changed they
// can no longer be. Each refusal ends the child, reported: it never runs on
// with the administrator's rights.
void become_nobody(int status_fd) {
    if (seam::user_switch_refused.load()) {
        errno = EPERM;
        fail_step(status_fd, Step::setuid);
    }
    if (::geteuid() != 0) return;
    if (::setgroups(0, nullptr) != 0) fail_step(status_fd, Step::setgroups);
    if (::setgid(NOBODY) != 0) fail_step(status_fd, Step::setgid);
    if (::setuid(NOBODY) != 0) fail_step(status_fd, Step::setuid);
}

// The child between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_child(int in_fd, int out_fd, int err_fd, int status_fd, int ruleset_fd,
                               pid_t parent, const ChildProgram& child, char* const* argv,
                               char* const* envp) {
    ::setsid();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_step(status_fd, Step::prctl);
    if (::getppid() != parent) {  // the parent is already gone
        errno = ESRCH;
        fail_step(status_fd, Step::getppid);
    }
    if (child.unprivileged) become_nobody(status_fd);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail_step(status_fd, Step::prctl);
    const auto limit = [&](auto resource, rlim_t soft, rlim_t hard) {
        const rlimit l{soft, hard};
        if (::setrlimit(resource, &l) != 0) fail_step(status_fd, Step::setrlimit);
    };
    if (child.address_space_limit != 0)
        limit(RLIMIT_AS, child.address_space_limit, child.address_space_limit);
    if (child.cpu_seconds != 0) limit(RLIMIT_CPU, child.cpu_seconds, child.cpu_seconds + CPU_GRACE);
    // No core file of what it was reading, wherever it would land.
    limit(RLIMIT_CORE, 0, 0);
    if (!child::default_signals()) fail_step(status_fd, Step::sigprocmask);
    // Not the caller's folder: a relative path it is led to names nothing of
    // the user's.
    if (::chdir("/") != 0) fail_step(status_fd, Step::chdir);
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0)
        fail_step(status_fd, Step::dup2);
    if (ruleset_fd >= 0 && !child::enter_confinement(ruleset_fd))
        fail_step(status_fd, Step::landlock_restrict_self);
    // Every other descriptor goes; the status pipe closes itself at exec.
    if (!child::close_other_descriptors(status_fd)) fail_step(status_fd, Step::close_range);
    ::execve(argv[0], argv, envp);
    fail_step(status_fd, Step::execve);
}

// Why the program could not be started, after the step that failed.
CoreError start_error(const ChildProgram& child, const child::StepReport& r) {
    const std::string program = child.program.native();
    const std::string call =
        fmt::format("{}: {}", child::step_name(r.step), os_error_text(r.error));
    switch (static_cast<Step>(r.step)) {
        case Step::setgroups:
        case Step::setgid:
        case Step::setuid:
            return CoreError::io_condition(fmt::format(
                "{}: nie uruchomiono - nie można przejść na użytkownika bez uprawnień ({})",
                program, call));
        case Step::landlock_restrict_self:
            return CoreError::io_condition(fmt::format(
                "{}: nie uruchomiono - nie można ograniczyć dostępu programu do plików ({})",
                program, call));
        default:
            return CoreError::io_condition(fmt::format("{}: nie uruchomiono ({})", program, call));
    }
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
    bool confined = false;
    std::chrono::milliseconds stall_limit{0};
    std::string stall_text;
    std::string cpu_text;
    // Set once a limit of ours ended the program: every later wait fails so.
    std::optional<std::string> ended_by_limit;

    Status check() const { return watch ? watch() : Status{}; }

    // A wait that began at `since` with nothing arriving ends past the stall
    // limit: the program is killed (with its session) and reaped.
    Status still_moving(std::chrono::steady_clock::time_point since) {
        if (stall_limit.count() <= 0 || std::chrono::steady_clock::now() - since < stall_limit)
            return {};
        out.reset();
        if (!status) status = kill_and_wait(pid);
        ended_by_limit = stall_text;
        return CoreError::limit(stall_text);
    }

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

    Fd ruleset;
    if (child.confine) {
        VARLO_TRY(ruleset.fd, child::confinement_rules(child));
    }
    Fd null_fd, out_r, out_w, err_r, err_w, st_r, st_w, feed_r, feed_w;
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
    if (::pipe2(p, O_CLOEXEC) != 0) return CoreError::io_errno(errno);
    st_r.fd = p[0];
    st_w.fd = p[1];

    auto state = std::make_unique<State>();
    state->watch = std::move(watch);
    state->confined = ruleset.fd >= 0;
    state->stall_limit = child.stall_limit;
    state->stall_text =
        !child.stall_text.empty()
            ? child.stall_text
            : fmt::format(
                  "{}: brak danych od {} s - przerwano", program,
                  std::chrono::duration_cast<std::chrono::seconds>(child.stall_limit).count());
    state->cpu_text = !child.cpu_text.empty()
                          ? child.cpu_text
                          : fmt::format("{}: przekroczono limit czasu procesora ({} s) - przerwano",
                                        program, child.cpu_seconds);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return CoreError::io_errno(errno);
    if (pid == 0)
        become_child(in_fd, out_w.fd, err_w.fd, st_w.fd, ruleset.fd, parent, child, argv.data(),
                     envp.data());

    // From here the child is killed and reaped on every way out.
    state->pid = pid;
    out_w.reset();
    err_w.reset();
    st_w.reset();
    null_fd.reset();
    feed_r.reset();
    ruleset.reset();
    // The status pipe ends at exec (nothing read) or carries the failed step.
    child::StepReport report{};
    if (!child::started(st_r.fd, report)) {
        state->status = kill_and_wait(pid);
        return start_error(child, report);
    }
    state->out.fd = out_r.release();
    const int err_fd = err_r.release();  // the drain thread closes it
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
    if (s.ended_by_limit) return CoreError::limit(*s.ended_by_limit);
    if (s.out.fd < 0 || buf.empty()) return std::size_t{0};
    const auto since = std::chrono::steady_clock::now();
    while (true) {
        VARLO_CHECK(s.check());
        VARLO_CHECK(s.still_moving(since));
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
    const auto since = std::chrono::steady_clock::now();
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
        VARLO_CHECK(s.still_moving(since));
        sleep_10ms();
    }
    // Its processor time ran out: the kernel's SIGXCPU ended it.
    if (!s.ended_by_limit && WIFSIGNALED(*s.status) && WTERMSIG(*s.status) == SIGXCPU)
        s.ended_by_limit = s.cpu_text;
    if (s.ended_by_limit) return CoreError::limit(*s.ended_by_limit);
    if (!s.end) {
        s.err_thread.join();
        // The program is gone: a thread still writing to it finds the pipe closed.
        s.feed_thread.join();
        if (s.feed_error) return s.feed_error->clone();
        ChildEnd end;
        end.exit_code = WIFEXITED(*s.status) ? WEXITSTATUS(*s.status) : 128 + WTERMSIG(*s.status);
        end.pipe_closed = WIFSIGNALED(*s.status) && WTERMSIG(*s.status) == SIGPIPE;
        end.refused_call = WIFSIGNALED(*s.status) && WTERMSIG(*s.status) == SIGSYS;
        end.err = std::move(s.err);
        s.end = std::move(end);
    }
    return *s.end;
}

bool ChildStream::confined() const {
    return s_ && s_->confined;
}

}  // namespace varlo::platform

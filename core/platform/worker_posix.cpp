/*
 * Starts a child process under resource limits, talks to it and ends it, and holds the calls the
 * child makes for itself. Worker::start forks with three pipes: input, output and a status pipe
 * that reports a step failing before exec. The parent then sends one byte, reads through
 * WorkerOutput and asks for the exit code with poll, while kill_and_reap ends the child early. On
 * the child's side read_start_byte waits for that byte and the confine functions load system call
 * filters. Reads, writes and waits interrupted by a signal are repeated.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include <fmt/format.h>

#include "core/base/os_error.h"
#include "core/platform/child_setup_posix.h"
#include "core/platform/process.h"

namespace varlo::platform {

namespace {

using child::fail_step;
using child::Fd;
using child::Step;
using child::StepReport;

// The child between fork and exec: only async-signal-safe calls.
[[noreturn]] void become_worker(int in_fd, int out_fd, int null_fd, int status_fd, pid_t parent,
                                const WorkerLimits& limits, const char* program, char* const* argv) {
    const auto limit = [&](auto resource, rlim_t soft, rlim_t hard) {
        const rlimit l{soft, hard};
        if (::setrlimit(resource, &l) != 0) fail_step(status_fd, Step::setrlimit);
    };
    // Zero leaves the address space without a limit of its own.
    if (limits.address_space != 0) limit(RLIMIT_AS, limits.address_space, limits.address_space);
    limit(RLIMIT_CORE, 0, 0);
    // Passing the soft limit brings SIGXCPU, reaching the hard one SIGKILL.
    limit(RLIMIT_CPU, limits.cpu_soft_seconds, limits.cpu_hard_seconds);
    // Stops writes that would extend a file; pipes are not subject to it, so the output still
    // works.
    limit(RLIMIT_FSIZE, 0, 0);
    // Binds only an ordinary user; for root "one process" rests on the
    // worker's own filter.
    limit(RLIMIT_NPROC, 0, 0);
    // The signal follows the thread that forked: the runner's thread
    // outlives every worker it starts.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_step(status_fd, Step::prctl);
    // A parent that died before prctl sends no signal, but the child then has a new parent, which
    // shows here. getppid sets no errno, so the report needs one supplied.
    if (::getppid() != parent) {
        errno = ESRCH;
        fail_step(status_fd, Step::getppid);
    }
    // Lets an ordinary user install a seccomp filter later, and keeps exec from granting rights
    // through setuid files.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail_step(status_fd, Step::prctl);
    if (!child::default_signals()) fail_step(status_fd, Step::sigprocmask);
    // Copies made by dup2 lack close-on-exec, so 0, 1 and 2 survive exec.
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(null_fd, 2) < 0)
        fail_step(status_fd, Step::dup2);
    // Every other descriptor goes; the status pipe closes itself at exec.
    if (!child::close_other_descriptors(status_fd)) fail_step(status_fd, Step::close_range);
    char* const no_environment[] = {nullptr};
    ::execve(program, argv, no_environment);
    fail_step(status_fd, Step::execve);
}

CoreError step_error(const char* call, int code) {
    return CoreError::invalid_input(fmt::format("{}: {}", call, os_error_text(code)));
}

}  // namespace

WorkerOutput& WorkerOutput::operator=(WorkerOutput&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

void WorkerOutput::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Stops at end of stream or at max_bytes and closes the descriptor either way, so a second call
// gives an empty string. With a limit of 100000, a full first read of 65536 leaves 34464 to ask
// for.
Result<std::string> WorkerOutput::read_at_most(std::size_t max_bytes) {
    std::string out;
    char buf[65536];
    while (fd_ >= 0 && out.size() < max_bytes) {
        const std::size_t want = std::min(sizeof buf, max_bytes - out.size());
        const ssize_t n = ::read(fd_, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, as close() may change errno.
            const int code = errno;
            close();
            return CoreError::io_errno(code);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close();
    return out;
}

Worker::Worker(Worker&& o) noexcept
    : pid_(o.pid_), input_(o.input_), output_(std::move(o.output_)), exit_code_(o.exit_code_) {
    // The source gives up the pid and the pipe, or two objects would act on the same child and
    // descriptor.
    o.pid_ = -1;
    o.input_ = -1;
}

Worker& Worker::operator=(Worker&& o) noexcept {
    if (this != &o) {
        // The child held so far is ended first, as its pid is about to be overwritten.
        kill_and_reap();
        pid_ = o.pid_;
        input_ = o.input_;
        output_ = std::move(o.output_);
        exit_code_ = o.exit_code_;
        o.pid_ = -1;
        o.input_ = -1;
    }
    return *this;
}

Result<Worker> Worker::start(const WorkerProgram& program) {
    // Everything the child needs is made before fork.
    const std::string path = program.program.native();
    std::string name = program.name;
    // argv points into these copies, so args must not grow or change once the pointers are taken.
    std::vector<std::string> args = program.args;
    std::vector<char*> argv;
    argv.push_back(name.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Every pipe is close-on-exec, so no other child of this process holds
    // an end; the child's ends become its 0 and 1 by dup2.
    Fd null_fd, in_r, in_w, out_r, out_w, st_r, st_w;
    null_fd.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd.fd < 0) return step_error("open", errno);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return step_error("pipe2", errno);
    in_r.fd = p[0];
    in_w.fd = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return step_error("pipe2", errno);
    out_r.fd = p[0];
    out_w.fd = p[1];
    if (::pipe2(p, O_CLOEXEC) != 0) return step_error("pipe2", errno);
    st_r.fd = p[0];
    st_w.fd = p[1];

    const pid_t parent = ::getpid();
    // The child gets one thread and a copy of the memory; a lock held by another thread stays
    // locked there, so allocating could hang.
    const pid_t pid = ::fork();
    if (pid < 0) return step_error("fork", errno);
    if (pid == 0)
        become_worker(in_r.fd, out_w.fd, null_fd.fd, st_w.fd, parent, program.limits, path.c_str(),
                      argv.data());

    Worker w;
    w.pid_ = pid;
    // With out_w still open here, reading the output would not reach its end; with st_w open, the
    // status pipe would not end at exec.
    in_r.reset();
    out_w.reset();
    st_w.reset();
    null_fd.reset();
    w.input_ = in_w.release();
    w.output_ = WorkerOutput(out_r.release());
    // The status pipe ends at exec (nothing read) or carries the failed step.
    StepReport r{};
    if (!child::started(st_r.fd, r)) {
        // A child that failed before exec must still be waited for, or it stays a zombie.
        w.kill_and_reap();
        return step_error(child::step_name(r.step), r.error);
    }
    return w;
}

// Works once: the input is closed after the attempt, whatever the outcome, so the child sees end
// of input after the byte and a further call gives EBADF.
Status Worker::send_byte(std::uint8_t byte) {
    if (input_ < 0) return CoreError::io_errno(EBADF);
    // A worker that already ended must not end this process by SIGPIPE:
    // the signal is held back in this thread and a pending one taken.
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    ssize_t n;
    do {
        n = ::write(input_, &byte, 1);
    } while (n < 0 && errno == EINTR);
    const int code = errno;
    if (n < 0 && code == EPIPE) {
        const timespec now{0, 0};
        // The zero timeout takes a pending SIGPIPE without waiting; left pending, it could be
        // delivered once the old mask is back.
        while (::sigtimedwait(&pipe_only, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(input_);
    input_ = -1;
    if (n == 1) return {};
    return CoreError::io_errno(n < 0 ? code : EIO);
}

// Does not block: gives an empty optional while the child runs, then its exit code, which is kept
// for later calls.
Result<std::optional<int>> Worker::poll() {
    if (exit_code_) return exit_code_;
    if (pid_ < 0) return CoreError::io_errno(ECHILD);
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return CoreError::io_errno(errno);
    if (r == 0) return std::optional<int>{};
    // Death by a signal maps to 128 plus its number, so SIGKILL (9) gives 137.
    exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Once reaped, the pid may be given to another process and must not be signalled again.
    pid_ = -1;
    return exit_code_;
}

// May be called repeatedly: with no child left it just closes the input. SIGKILL cannot be caught
// or ignored, so the wait does not rest on the child's cooperation.
void Worker::kill_and_reap() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    if (!exit_code_) exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
}

void sleep_for(std::chrono::milliseconds period) {
    timespec ts{static_cast<time_t>(period.count() / 1000),
                static_cast<long>(period.count() % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so an interrupted sleep goes on with the rest.
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

std::optional<std::uint8_t> read_start_byte() {
    std::uint8_t b = 0;
    ssize_t n;
    do {
        n = ::read(0, &b, 1);
    } while (n < 0 && errno == EINTR);
    // End of input, as when the pipe is closed with nothing sent, and a read error both give
    // nothing.
    if (n != 1) return std::nullopt;
    return b;
}

Result<std::optional<std::string>> read_worker_document(const std::filesystem::path& path,
                                                        std::size_t max_bytes) {
    Fd f;
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; O_NOCTTY keeps a terminal
    // from becoming the controlling one.
    f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f.fd < 0) {
        // A link at the last component is not followed: it is no regular file.
        if (errno == ELOOP) return std::optional<std::string>{};
        return CoreError::io_errno(errno);
    }
    struct stat st {};
    // Asks the open descriptor, so the check concerns the file that is read even if the path is
    // replaced meanwhile.
    if (::fstat(f.fd, &st) != 0) return CoreError::io_errno(errno);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::optional<std::string>{};
    // One byte more than allowed shows a file that grew meanwhile.
    std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t got = 0;
    while (got <= max_bytes) {
        // Grows to at most max_bytes + 1. An unchanged 10-byte file does not need it: its 11-byte
        // buffer has a byte to spare, and the next read reports the end.
        if (got == bytes.size()) bytes.resize(std::min(bytes.size() * 2, max_bytes + 1));
        const ssize_t n = ::read(f.fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CoreError::io_errno(errno);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) return std::optional<std::string>{};
    bytes.resize(got);
    return std::optional<std::string>(std::move(bytes));
}

namespace {
int g_out_of_memory_code = 4;
// operator new tries again when its handler returns, so this one ends the process, without
// destructors or atexit handlers.
void out_of_memory() { ::_exit(g_out_of_memory_code); }
}  // namespace

void end_on_out_of_memory(int exit_code) {
    g_out_of_memory_code = exit_code;
    std::set_new_handler(out_of_memory);
}

// Writing to a pipe without a reader then fails with EPIPE, which write_all turns into false.
void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

Status confine_worker() {
    if (const int rc = detail::load_link_filter(); rc != 0)
        return CoreError::invalid_input(fmt::format("seccomp: {}", os_error_text(-rc)));
    return {};
}

Status confine_reader(std::string_view said, int exit_code,
                      std::span<const std::uint32_t> code_pages) {
    if (const int rc = detail::load_reader_filter(said, exit_code, code_pages); rc != 0)
        return CoreError::invalid_input(fmt::format("seccomp: {}", os_error_text(-rc)));
    return {};
}

namespace {

// A write may take just part of the bytes, so the loop sends the rest; zero counts as failure, or
// it could spin.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool write_standard_output(std::string_view bytes) {
    return write_all(1, bytes);
}

bool write_standard_error(std::string_view bytes) {
    return write_all(2, bytes);
}

// A result of 0 for a non-empty buffer means end of input.
Result<std::size_t> read_standard_input(std::span<std::uint8_t> buf) {
    while (true) {
        const ssize_t n = ::read(0, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return CoreError::io_errno(errno);
        return static_cast<std::size_t>(n);
    }
}

// Ends all threads at once, with no destructors, atexit handlers or flushing of buffered output.
void exit_now(int code) {
    // The system call itself: a sanitizer's wrapper of _exit would first run
    // its leak check, which needs calls the worker's filter refuses.
    ::syscall(SYS_exit_group, code);
    ::_exit(code);
}

}  // namespace varlo::platform

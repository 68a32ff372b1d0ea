#include "core/platform/console.h"

#include "core/platform/native_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/base/memory.h"
#include "core/platform/thread.h"

namespace varlo::platform {

namespace {

CancelFlag* g_cancel = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs a lock-free flag");
// A pipe a console event writes to, so that a read of standard input that
// waits for a line (a password prompt) wakes up at once: with SA_RESTART the
// read itself would just go on waiting.
std::atomic<int> g_wake_read{-1};
std::atomic<int> g_wake_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free fd");
// A second pipe to the thread that runs the flag's wakes, which a handler
// cannot run itself (they take locks).
std::atomic<int> g_relay_write{-1};

void on_console_event(int) {
    CancelFlag* flag = g_cancel;
    if (flag) flag->raise_from_signal();
    const int saved = errno;
    if (const int fd = g_wake_write.load(); fd >= 0) (void)!::write(fd, "!", 1);
    if (const int fd = g_relay_write.load(); fd >= 0) (void)!::write(fd, "!", 1);
    errno = saved;
}

bool cancel_requested() {
    CancelFlag* flag = g_cancel;
    return flag && flag->load();
}

// Runs the flag's wakes after each console event, for the life of the
// process (it ends with the process, as the events may come until then).
void start_relay() {
    int relay[2];
    if (::pipe2(relay, O_CLOEXEC) != 0) return;
    // The handler's end never blocks; the relay's waits for a byte.
    ::fcntl(relay[1], F_SETFL, O_NONBLOCK);
    const int from = relay[0];
    const bool started = Thread::start_detached([from] {
        for (;;) {
            char byte = 0;
            const ssize_t n = ::read(from, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (CancelFlag* flag = g_cancel) flag->wake_all();
        }
    });
    if (!started) {
        ::close(relay[0]);
        ::close(relay[1]);
        return;
    }
    g_relay_write.store(relay[1]);
}

// Waits until `fd` has input, or a console event asks to cancel. Without the
// console handlers the read that follows simply waits.
Status wait_for_input(int fd) {
    for (;;) {
        if (cancel_requested()) return CoreError::cancelled();
        const int wake = g_wake_read.load();
        if (wake < 0 || fd < 0) return {};  // the read says what is wrong with fd
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return {};  // the read reports what is wrong
        }
        // An event that came with the input (its handler ran before poll
        // returned) still wins over it.
        if (cancel_requested() || fds[1].revents != 0) return CoreError::cancelled();
        if (fds[0].revents != 0) return {};
    }
}

constexpr std::size_t INITIAL_BUFFER = 4096;

CoreError too_long() {
    return CoreError::io_condition("wiersz na standardowym wejściu jest za długi");
}

}  // namespace

void ensure_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is the one just found closed.
        int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n >= 0 && n != fd) {
            ::dup2(n, fd);
            ::close(n);
        }
    }
}

void install_console_handlers(CancelFlag& cancel) {
    g_cancel = &cancel;
    int wake[2];
    if (g_wake_read.load() < 0 && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        g_wake_read.store(wake[0]);
        g_wake_write.store(wake[1]);
    }
    if (g_relay_write.load() < 0) start_relay();
    struct sigaction sa {};
    sa.sa_handler = on_console_event;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

void end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

LineReader::LineReader(ConsoleStream stream, std::size_t max_line)
    : stream_(stream), max_line_(max_line) {}

Result<std::optional<SecretBuffer>> LineReader::next() {
    for (;;) {
        const auto* data = buf_.data();
        const void* lf = end_ > start_ ? std::memchr(data + start_, '\n', end_ - start_) : nullptr;
        if (lf || (eof_ && end_ > start_)) {
            const std::size_t stop =
                lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - data) + 1
                   : end_;
            if (stop - start_ > max_line_) return too_long();
            SecretBuffer line =
                SecretBuffer::from_slice(buf_.span().subspan(start_, stop - start_));
            secure_zero(buf_.data() + start_, stop - start_);
            start_ = stop;
            if (start_ == end_) start_ = end_ = 0;
            return std::optional<SecretBuffer>(std::move(line));
        }
        if (eof_) return std::optional<SecretBuffer>();
        if (end_ - start_ > max_line_) return too_long();

        // Make room: move the unfinished line to the front, else grow.
        if (start_ > 0) {
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            secure_zero(buf_.data() + (end_ - start_), start_);
            end_ -= start_;
            start_ = 0;
        }
        if (end_ == buf_.size()) {
            SecretBuffer bigger =
                SecretBuffer::zeroed(buf_.empty() ? INITIAL_BUFFER : buf_.size() * 2);
            if (end_ > 0) std::memcpy(bigger.data(), buf_.data(), end_);
            buf_ = std::move(bigger);
        }
        const int fd = fd_of(stream_);
        VARLO_CHECK(wait_for_input(fd));
        const ssize_t n = ::read(fd, buf_.data() + end_, buf_.size() - end_);
        if (n > 0) {
            end_ += static_cast<std::size_t>(n);
        } else if (n == 0) {
            eof_ = true;
        } else if (errno != EINTR) {
            return CoreError::io_errno(errno);
        }
    }
}

StdinLines::StdinLines(ConsoleStream stream) : reader_(stream) {}

Result<std::optional<SecretBuffer>> StdinLines::take_line() {
    std::unique_lock lock(m_);
    // A cancel wins over a line already there: nothing is to be done with it.
    if (cancel_requested()) return CoreError::cancelled();
    if (!watching_ && !ended_) return reader_.next();
    cv_.wait(lock, [&] { return !kept_.empty() || ended_ || cancel_requested(); });
    if (cancel_requested()) return CoreError::cancelled();
    if (!kept_.empty()) {
        SecretBuffer line = std::move(kept_.front());
        kept_.pop_front();
        return std::optional<SecretBuffer>(std::move(line));
    }
    if (error_) return error_->clone();
    return std::optional<SecretBuffer>();
}

void StdinLines::watch(const std::function<bool(std::string_view)>& consume) {
    {
        std::lock_guard lock(m_);
        if (watching_ || ended_) return;
        watching_ = true;
    }
    for (;;) {
        // Only this thread touches the reader while watching_ is set.
        auto r = reader_.next();
        if (!r || !*r) {
            std::lock_guard lock(m_);
            if (!r) error_ = std::move(r).error();
            ended_ = true;
            watching_ = false;
            cv_.notify_all();
            return;
        }
        SecretBuffer line = std::move(**r);
        if (consume(line.view())) {
            // A line used up may have asked to cancel: a prompt waiting for
            // a line looks again.
            std::lock_guard lock(m_);
            cv_.notify_all();
            continue;
        }
        std::lock_guard lock(m_);
        if (kept_.size() < MAX_KEPT) kept_.push_back(std::move(line));
        cv_.notify_all();
    }
}

StdinLines& stdin_lines() {
    static StdinLines lines(ConsoleStream::standard_input());
    return lines;
}

void write_whole(std::FILE* stream, std::string_view text, bool flush) {
    ::flockfile(stream);
    std::fwrite(text.data(), 1, text.size(), stream);
    if (flush) std::fflush(stream);
    ::funlockfile(stream);
}

}  // namespace varlo::platform

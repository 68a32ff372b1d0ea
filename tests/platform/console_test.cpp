#include "core/platform/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/platform/hardening.h"
#include "core/platform/native_posix.h"

namespace varlo::platform {
namespace {

// A pipe whose read end the reader under test gets.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0) std::abort();
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        close_write();
    }
    void write(std::string_view s) const {
        while (!s.empty()) {
            ssize_t n = ::write(w, s.data(), s.size());
            ASSERT_GT(n, 0);
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_write() {
        if (w >= 0) ::close(w);
        w = -1;
    }
};

std::string next_text(LineReader& reader) {
    auto r = reader.next();
    if (!r) return "<error: " + r.error().message() + ">";
    if (!*r) return "<end>";
    return std::string((*r)->view());
}

std::string take_text(StdinLines& lines) {
    auto r = lines.take_line();
    if (!r) return "<error>";
    if (!*r) return "<end>";
    return std::string((*r)->view());
}

// Runs `body` in a child process and returns its exit code: the checks that
// change the whole process (signals, limits) stay out of the test runner.
template <class F>
int in_child(F body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(LineReaderTest, SplitsLinesAcrossReads) {
    Pipe p;
    const std::string long_line(10000, 'x');  // more than the first buffer holds
    p.write("a\r\nbb\n\n" + long_line + "\nlast");
    p.close_write();
    LineReader reader(console_of_fd(p.r));
    EXPECT_EQ(next_text(reader), "a\r\n");
    EXPECT_EQ(next_text(reader), "bb\n");
    EXPECT_EQ(next_text(reader), "\n");
    EXPECT_EQ(next_text(reader), long_line + "\n");
    EXPECT_EQ(next_text(reader), "last");
    EXPECT_EQ(next_text(reader), "<end>");
    EXPECT_EQ(next_text(reader), "<end>");
}

TEST(LineReaderTest, LineLengthLimitAndReadErrors) {
    {
        Pipe p;
        p.write("123456789012345\n1234567890123456\n");
        p.close_write();
        LineReader reader(console_of_fd(p.r), 16);
        EXPECT_EQ(next_text(reader), "123456789012345\n");
        EXPECT_EQ(next_text(reader).rfind("<error: ", 0), 0u);
    }
    {
        Pipe p;
        p.write(std::string(17, 'y'));  // no line feed yet, and already too long
        LineReader reader(console_of_fd(p.r), 16);
        EXPECT_EQ(next_text(reader).rfind("<error: ", 0), 0u);
    }
    LineReader closed(console_of_fd(-1));
    auto r = closed.next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::io);
}

TEST(StdinLinesTest, WatcherUsesCancelLinesAndKeepsTheRestForATaker) {
    Pipe p;
    StdinLines lines(console_of_fd(p.r));
    p.write("first\n");
    // Before the watcher runs, a line is read on demand.
    EXPECT_EQ(take_text(lines), "first\n");

    std::atomic<int> consumed{0};
    std::thread watcher([&] {
        lines.watch([&](std::string_view line) {
            if (line != "cancel\n") return false;
            ++consumed;
            return true;
        });
    });
    // Once a cancel line is used up the watcher is surely the reader.
    p.write("cancel\n");
    while (consumed.load() == 0) std::this_thread::yield();
    p.write("secret\ncancel\n");
    // The taker gets the next line nobody used, not the cancel lines.
    EXPECT_EQ(take_text(lines), "secret\n");
    p.write("two\nthree");
    EXPECT_EQ(take_text(lines), "two\n");
    p.close_write();
    EXPECT_EQ(take_text(lines), "three");
    EXPECT_EQ(take_text(lines), "<end>");
    watcher.join();
    EXPECT_EQ(consumed.load(), 2);
}

TEST(StdinLinesTest, KeptLinesAreBoundedAndReadErrorsEndTheWatch) {
    {
        Pipe p;
        StdinLines lines(console_of_fd(p.r));
        for (int i = 0; i < 20; ++i) p.write("line " + std::to_string(i) + "\n");
        p.close_write();
        lines.watch([](std::string_view) { return false; });
        for (std::size_t i = 0; i < StdinLines::MAX_KEPT; ++i)
            EXPECT_EQ(take_text(lines), "line " + std::to_string(i) + "\n");
        EXPECT_EQ(take_text(lines), "<end>");
    }
    StdinLines broken(console_of_fd(-1));
    broken.watch([](std::string_view) { return true; });
    EXPECT_EQ(take_text(broken), "<error>");
}

TEST(ConsoleTest, EventsOnlySetTheFlag) {
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        const int code = in_child([sig] {
            CancelFlag flag{false};
            install_console_handlers(flag);
            ::raise(sig);
            if (!flag.load()) return 1;
            ::raise(SIGPIPE);  // ignored: the process lives on
            return 0;
        });
        EXPECT_EQ(code, 0) << "signal " << sig;
    }
}

TEST(ConsoleTest, AnEventWakesWaitsOnTheFlag) {
    // The handler itself runs no wake (they take locks); the console's
    // thread runs them, so a wait blocked on the flag ends.
    const int code = in_child([] {
        ::alarm(300);  // a wait that never wakes up fails instead of hanging
        CancelFlag flag{false};
        install_console_handlers(flag);
        std::thread later([] { ::kill(::getpid(), SIGINT); });
        const bool woke = flag.wait_for(std::chrono::hours(24));
        later.join();
        return woke ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST(ConsoleTest, AnEventEndsAWaitForALineAtOnce) {
    // A prompt waits in a read that nothing will ever answer; the event (in
    // the middle of the wait, or already before it) ends it as cancelled,
    // read by the prompt itself or through the JSON-mode watcher.
    for (const bool watched : {false, true}) {
        for (const bool early : {false, true}) {
            const int code = in_child([watched, early] {
                ::alarm(300);  // a reader that never wakes up fails instead of hanging
                CancelFlag flag{false};
                install_console_handlers(flag);
                Pipe silent;
                StdinLines lines(console_of_fd(silent.r));
                if (watched)
                    std::thread([&] {
                        lines.watch([](std::string_view) { return false; });
                    }).detach();
                if (early) ::raise(SIGINT);
                std::thread later([early] {
                    if (early) return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    ::kill(::getpid(), SIGTERM);
                });
                auto r = lines.take_line();
                later.join();
                if (r) return 1;
                return r.error().kind() == ErrorKind::cancelled ? 0 : 2;
            });
            EXPECT_EQ(code, 0) << (watched ? "watched" : "read") << (early ? ", early" : "");
        }
    }
}

TEST(ConsoleTest, ClosedStandardStreamsAreFilledWithTheNullDevice) {
    const int code = in_child([] {
        ::close(1);
        ensure_standard_streams();
        if (::fcntl(1, F_GETFD) == -1) return 1;
        int fd = ::open("/dev/null", O_RDONLY);
        return fd > 2 ? 0 : 2;  // a new file no longer lands on descriptor 1
    });
    EXPECT_EQ(code, 0);
}

TEST(HardeningTest, EveryProtectionTakesEffect) {
    const int code = in_child([] {
        const auto texts = harden_process();
        if (texts.size() != 2) return 1;
        // The no-new-privileges flag waits for the command (an installer inherits it).
        if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 0) return 5;
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 3;
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_CORE, &rl) != 0 || rl.rlim_cur != 0) return 4;
        if (!forbid_new_privileges()) return 6;
        if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) return 2;
        return 0;
    });
    EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace varlo::platform

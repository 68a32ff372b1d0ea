// Runs the built varlo-cli as a child process and collects what it wrote.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace varlo::test {

struct CliRun {
    int exit_code = -1;
    std::string out;
    std::string err;
    // The child's largest resident memory; only with `measure_peak`.
    long peak_rss_kib = 0;
};

struct CliRunOptions {
    // Bytes for standard input (then its end); none: the null device.
    std::optional<std::string> input;
    bool close_stdout = false;
    std::string program = VARLO_BINARY_DIR "/bin/varlo-cli";
    // The child's current folder; none: this process's.
    std::optional<std::string> cwd = std::nullopt;
    // Once standard error shows this text, the child gets `signal` and then
    // the end of its standard input (a pipe that stays silent until then).
    std::optional<std::string> signal_after = std::nullopt;
    int signal = SIGTERM;
    // The child's address space in bytes (RLIMIT_AS), set between fork and
    // exec; none: as this process has it. Only a program built without
    // sanitizers can run within one (they reserve terabytes of it).
    std::optional<std::uint64_t> address_space = std::nullopt;
    // Fill `peak_rss_kib` with the child's own peak, as GNU time counts it.
    // A child this process starts itself counts, from the start of its
    // program, the pages it shared with this process (a sanitized test
    // process's hundreds of megabytes); one that GNU time starts counts only
    // its own. The child is then GNU time's: `signal_after` must not be used.
    bool measure_peak = false;
};

namespace detail {

// The child's side of run_cli with an address-space limit: only calls a
// child of a threaded process may make between fork and exec.
[[noreturn]] inline void exec_limited(const CliRunOptions& opt, const char* path, int in_fd,
                                      int out_fd, int err_fd, char* const* argv,
                                      std::uint64_t address_space) {
    const int in = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(err_fd, 2) < 0) ::_exit(127);
    if (opt.close_stdout)
        ::close(1);
    else if (::dup2(out_fd, 1) < 0)
        ::_exit(127);
    if (opt.cwd && ::chdir(opt.cwd->c_str()) != 0) ::_exit(127);
    const rlimit limit{address_space, address_space};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(127);
    ::execve(path, argv, environ);
    ::_exit(127);
}

// GNU time's figure for the child, in KiB. Like the pipes above, a run that
// cannot be measured ends the test program: a missing figure must never pass
// for a small one.
inline long peak_told(const std::string& told) {
    char* end = nullptr;
    const long value = std::strtol(told.c_str(), &end, 10);
    if (end == told.c_str() || value <= 0) {
        std::fprintf(stderr, "GNU time told no peak for the child: '%s'\n", told.c_str());
        std::abort();
    }
    return value;
}

}  // namespace detail

inline CliRun run_cli(const std::vector<std::string>& args, const CliRunOptions& opt = {}) {
    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
    const bool piped_input = opt.input || opt.signal_after;
    if (piped_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) std::abort();

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (piped_input)
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (opt.close_stdout)
        posix_spawn_file_actions_addclose(&fa, 1);
    else
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    if (opt.cwd) posix_spawn_file_actions_addchdir_np(&fa, opt.cwd->c_str());

    // GNU time's figure goes to a file of a folder removed with the run.
    std::optional<TempDir> peak;
    std::vector<std::string> words;
    if (opt.measure_peak) {
        peak.emplace();
        // -q: the child's exit is told by GNU time's own exit code alone.
        words = {"/usr/bin/time", "-q", "-f", "%M", "-o", (*peak / "peak").native()};
    }
    words.push_back(opt.program);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const char* path = argv[0];

    pid_t pid = 0;
    if (opt.address_space) {
        pid = ::fork();
        if (pid < 0) std::abort();
        if (pid == 0)
            detail::exec_limited(opt, path, piped_input ? in_pipe[0] : -1, out_pipe[1], err_pipe[1],
                                 argv.data(), *opt.address_space);
    } else if (::posix_spawn(&pid, path, &fa, nullptr, argv.data(), environ) != 0) {
        std::abort();
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (piped_input) ::close(in_pipe[0]);
    if (opt.input) {
        // Small inputs only: they fit the pipe, so this cannot block for long.
        std::size_t off = 0;
        while (off < opt.input->size()) {
            ssize_t n = ::write(in_pipe[1], opt.input->data() + off, opt.input->size() - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
    }
    if (opt.input && !opt.signal_after) ::close(in_pipe[1]);
    bool signalled = false;

    CliRun run;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
                if (opt.signal_after && !signalled &&
                    run.err.find(*opt.signal_after) != std::string::npos) {
                    ::kill(pid, opt.signal);
                    ::close(in_pipe[1]);
                    signalled = true;
                }
            } else {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (opt.signal_after && !signalled) ::close(in_pipe[1]);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (peak) run.peak_rss_kib = detail::peak_told(read_file(*peak / "peak"));
    return run;
}

// Spawns varlo-cli (in JSON mode) with a pipe on standard input, waits for
// the first progress line of `phase`, then writes "cancel" and collects the rest.
inline CliRun run_and_cancel(const std::vector<std::string>& args,
                             const std::string& phase = "packing") {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const std::string program = VARLO_BINARY_DIR "/bin/varlo-cli";
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);

    CliRun run;
    bool sent = false;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        run.out.append(buf, static_cast<std::size_t>(n));
        if (!sent && run.out.find("\"phase\":\"" + phase + "\"") != std::string::npos) {
            const std::string line = "cancel\n";
            if (::write(in_pipe[1], line.data(), line.size()) < 0) std::abort();
            sent = true;
        }
    }
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// The lines of a program's output, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

}  // namespace varlo::test

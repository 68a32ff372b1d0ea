// The console of the command-line program: standard streams, console events,
// the end of the process, and the one reader of standard input.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <cstdio>
#include <string_view>

#include "core/base/cancel.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/platform/terminal.h"

namespace varlo::platform {

// Opens the null device on each of the descriptors 0, 1 and 2 that is
// closed, so that no file opened later takes the place of a standard stream
// (a closed standard output must not turn into the archive being written).
// Writes `text` to the stream in one piece (no other thread's output comes
// between its bytes), flushing it afterwards when `flush`.
void write_whole(std::FILE* stream, std::string_view text, bool flush);

void ensure_standard_streams();

// Interrupt (Ctrl+C), quit (Ctrl+\), terminate and hang-up only set the flag,
// with one atomic exchange; the process goes on until the running operation
// sees it. A thread of the console then runs the flag's wakes, so waits that
// end on it end. A read of standard input waiting for a line sees it at once
// and ends cancelled, as does every later one. A closed pipe no longer ends
// the process: writes just fail.
void install_console_handlers(CancelFlag& cancel);

// Flushes the standard streams and ends the process at once, without waiting
// for other threads (the standard-input watcher may still be blocked in a read).
[[noreturn]] void end_process(int code);

// Reads lines from a stream straight into locked memory, so no stdio buffer
// keeps a copy of a password. Bytes read past a line stay in the
// reader's own locked buffer for the next line. One thread at a time.
class LineReader {
public:
    static constexpr std::size_t MAX_LINE = std::size_t{1} << 20;

    explicit LineReader(ConsoleStream stream, std::size_t max_line = MAX_LINE);

    // The next line with its line feed (a last line without one as it is),
    // or nothing at the end of input. A line of more than max_line bytes,
    // line feed included, or a failing read, is an io error; a cancel asked
    // for by a console event (or set in the flag the handlers were given)
    // ends the wait with cancelled.
    Result<std::optional<SecretBuffer>> next();

private:
    ConsoleStream stream_;
    std::size_t max_line_;
    SecretBuffer buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
};

// The process's one reader of standard input. Before a watcher runs, a line
// is read on demand; while a watcher runs, it reads every line, uses up the
// ones it wants (the JSON-mode "cancel") and sets the others aside, so that a
// password prompt takes the next line instead of waiting for the end of input.
class StdinLines {
public:
    // At most this many lines wait for a taker; later ones are dropped.
    static constexpr std::size_t MAX_KEPT = 16;

    explicit StdinLines(ConsoleStream stream);

    // The next line that nobody has used, with its line feed; nothing at the
    // end of input. While a watcher runs this waits for its next kept line,
    // or for a cancel (cancelled).
    Result<std::optional<SecretBuffer>> take_line();

    // Reads every line until the end of input or a read error. A line for
    // which `consume` returns true is used up; any other is kept for take_line.
    void watch(const std::function<bool(std::string_view line)>& consume);

private:
    std::mutex m_;
    std::condition_variable cv_;
    LineReader reader_;
    bool watching_ = false;
    bool ended_ = false;
    std::optional<CoreError> error_;
    std::deque<SecretBuffer> kept_;
};

// The reader of standard input, shared by the whole process.
StdinLines& stdin_lines();

}  // namespace varlo::platform

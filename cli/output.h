// What varlo-cli writes: text for people, JSON lines for programs, paced
// progress, and the JSON-mode watcher that lets a controlling program cancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/enums.h"
#include "core/engine/pipeline.h"

namespace varlo {

// The output context of one run. Lock order, never reversed: a progress
// printer's mutex, then this mutex, then the stream's own lock.
class CliOutput {
public:
    explicit CliOutput(bool json, std::FILE* out = stdout, std::FILE* err = stderr)
        : json_(json), out_(out), err_(err) {}
    CliOutput(const CliOutput&) = delete;
    CliOutput& operator=(const CliOutput&) = delete;

    bool json() const { return json_; }
    // Text to standard output or standard error; write errors are ignored.
    void print(std::string_view text);
    void print_err(std::string_view text);
    // Pushes out what standard output holds (before another program shares it).
    void flush();

private:
    friend void emit_json_line(CliOutput& out, const nlohmann::json& value);
    bool json_;
    std::FILE* out_;
    std::FILE* err_;
    std::mutex m_;
};

// One compact line on standard output: keys sorted in byte order at every
// level, invalid UTF-8 replaced by U+FFFD, flushed. Never throws; write and
// flush errors are dropped (a closed standard output does not stop a command).
void emit_json_line(CliOutput& out, const nlohmann::json& value);
// The line as emit_json_line writes it, without the line feed.
std::string json_line_text(const nlohmann::json& value);

// "varlo", "seven_z", "tar_gz", ...
std::string_view format_json_name(ArchiveFormat f);
void put_format_field(nlohmann::json& obj, ArchiveFormat f);
// The shortest text that reads back as the same double; null when not finite.
void put_seconds_field(nlohmann::json& obj, double seconds);
void put_threads_field(nlohmann::json& obj, std::uint64_t threads);

// An archive name as text output shows it: every control, format (direction,
// zero-width, ...), line and paragraph separator character is written as a
// backslash, "u{", its code point in upper-case hex (at least four digits) and
// "}", so a name can neither drive the terminal nor hide what it says; a
// name of nothing but spaces has each of them written so too, as its line
// would look empty; invalid UTF-8 becomes U+FFFD. JSON output needs none of
// this: its writer escapes. A name of more than `max_chars` characters is
// cut in its middle: its first and last characters with "…" between,
// `max_chars` in all, so that both where it starts and the file it ends in
// stay in view.
std::string escape_name(std::string_view name, std::size_t max_chars = SIZE_MAX);

// The most characters a name read from a file that anyone may have written
// takes on a line of text output: every path a system opens shows whole,
// and a name of megabytes never floods the terminal.
inline constexpr std::size_t SHOWN_NAME_CHARS = 1024;

// The Polish text of a phase in the text progress line.
std::string_view phase_text(ProgressPhase p);

// The command line's progress callback for one operation: prints the first
// snapshot, then at most one per 100 ms, and always one that reaches the end.
class ProgressPrinter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit ProgressPrinter(CliOutput& out, Clock clock = &std::chrono::steady_clock::now);
    ProgressPrinter(const ProgressPrinter&) = delete;
    ProgressPrinter& operator=(const ProgressPrinter&) = delete;

    // print_progress: callable from any thread.
    void print(const Progress& p);
    // A ProgressFn bound to this printer, which must outlive the operation.
    ProgressFn callback() {
        return [this](const Progress& p) { print(p); };
    }
    // True once a text progress line was written (the summary then starts on a new line).
    bool printed_text() const;
    // Prints the last snapshot if the pace held it back: the run has ended,
    // and what it reached is shown.
    void flush();

private:
    mutable std::mutex m_;
    CliOutput& out_;
    Clock clock_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_;
    bool printed_text_ = false;
    // The phase of the last snapshot printed: a new phase is always shown.
    std::optional<ProgressPhase> phase_;
    // The last snapshot the pace held back, for flush().
    std::optional<Progress> held_;
};

// A JSON-mode standard-input line that asks to cancel: "cancel" in any ASCII
// case, white space around it allowed.
bool is_cancel_line(std::string_view line);

// The watcher thread's body: sets the flag for every cancel line until
// standard input ends; other lines stay for a password prompt.
void watch_stdin_for_cancel(CancelFlag& cancel);

}  // namespace varlo

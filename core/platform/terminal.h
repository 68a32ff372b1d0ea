// Typing without echo: a password prompt switches the terminal's echo off
// while the line is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace varlo::platform {

// One stream the console helpers work on: the process's standard input, or
// (for the platform layer's own tests) a pipe or terminal it opened itself.
class ConsoleStream {
public:
    static ConsoleStream standard_input();
    bool operator==(const ConsoleStream&) const = default;

private:
    // Only the platform layer's implementation reaches the system's handle.
    friend struct NativeConsole;
    explicit ConsoleStream(std::intptr_t native) : native_(native) {}
    std::intptr_t native_;
};

// Switches the echo of the terminal behind `stream` off for its lifetime and
// puts the old settings back when it ends, on every path. A stream that is
// no terminal (input redirected from a file or a pipe) is left alone.
class EchoOff {
public:
    explicit EchoOff(ConsoleStream stream);
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    // True when the stream is a terminal and its settings were read.
    bool terminal() const { return saved_ != nullptr; }

private:
    struct Saved;
    ConsoleStream stream_;
    std::unique_ptr<Saved> saved_;
};

// Why `stream` cannot be read as the console (the system's text: it is not
// open), or nothing when it can.
std::optional<std::string> console_missing(ConsoleStream stream);

}  // namespace varlo::platform

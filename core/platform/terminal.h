// Typing without echo: a password prompt switches the terminal's echo off
// while the line is read.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace varlo::platform {

// Switches the echo of the terminal on `fd` off for its lifetime and puts
// the old settings back when it ends, on every path. A descriptor that is no
// terminal (input redirected from a file or a pipe) is left alone.
class EchoOff {
public:
    explicit EchoOff(int fd);
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    // True when the descriptor is a terminal and its settings were read.
    bool terminal() const { return saved_ != nullptr; }

private:
    struct Saved;
    int fd_;
    std::unique_ptr<Saved> saved_;
};

// Why `fd` cannot be read as the console (the system's text: it is not
// open), or nothing when it can.
std::optional<std::string> console_missing(int fd);

}  // namespace varlo::platform

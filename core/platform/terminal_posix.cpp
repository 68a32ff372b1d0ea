#include "core/platform/terminal.h"

#include "core/platform/native_posix.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace varlo::platform {

struct EchoOff::Saved {
    termios mode;
};

ConsoleStream ConsoleStream::standard_input() {
    return console_of_fd(STDIN_FILENO);
}

EchoOff::EchoOff(ConsoleStream stream) : stream_(stream) {
    const int fd = fd_of(stream);
    termios mode{};
    if (!::isatty(fd) || ::tcgetattr(fd, &mode) != 0) return;
    saved_ = std::make_unique<Saved>(Saved{mode});
    // The line still ends with Enter; only what is typed stays invisible.
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // A failure to switch is not fatal: the line is read all the same.
    (void)::tcsetattr(fd, TCSANOW, &mode);
}

EchoOff::~EchoOff() {
    if (saved_) (void)::tcsetattr(fd_of(stream_), TCSANOW, &saved_->mode);
}

std::optional<std::string> console_missing(ConsoleStream stream) {
    if (::fcntl(fd_of(stream), F_GETFD) != -1) return std::nullopt;
    return std::system_category().message(errno);
}

}  // namespace varlo::platform

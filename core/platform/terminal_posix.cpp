#include "core/platform/terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace varlo::platform {

struct EchoOff::Saved {
    termios mode;
};

EchoOff::EchoOff(int fd) : fd_(fd) {
    termios mode{};
    if (!::isatty(fd) || ::tcgetattr(fd, &mode) != 0) return;
    saved_ = std::make_unique<Saved>(Saved{mode});
    // The line still ends with Enter; only what is typed stays invisible.
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // A failure to switch is not fatal: the line is read all the same.
    (void)::tcsetattr(fd, TCSANOW, &mode);
}

EchoOff::~EchoOff() {
    if (saved_) (void)::tcsetattr(fd_, TCSANOW, &saved_->mode);
}

std::optional<std::string> console_missing(int fd) {
    if (::fcntl(fd, F_GETFD) != -1) return std::nullopt;
    return std::system_category().message(errno);
}

}  // namespace varlo::platform

#include "core/base/os_error.h"

#include <cstring>

namespace varlo::platform {

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* s = strerror_r(code, buf, sizeof buf);
    return s ? std::string(s) : std::string("Unknown error");
}

}  // namespace varlo::platform

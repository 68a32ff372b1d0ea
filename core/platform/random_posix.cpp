#include "core/base/random.h"

#include <sys/random.h>

#include <cerrno>

namespace varlo::platform {

std::uint32_t system_random(void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        // getrandom hands out at most 32 MiB per call; ask in chunks.
        std::size_t want = len < (1u << 24) ? len : (1u << 24);
        ssize_t n = getrandom(p, want, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return static_cast<std::uint32_t>(errno);
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace varlo::platform

// Permission checks as an ordinary user, also when the tests run as root.
#pragma once

#include <sys/fsuid.h>
#include <unistd.h>

namespace varlo::test {

// While alive, the calling thread's file-system checks are those of the
// unprivileged user "nobody" (root's capabilities would bypass them).
// Threads it starts meanwhile inherit that.
class AsOrdinaryUser {
public:
    AsOrdinaryUser() : root_(::geteuid() == 0) {
        if (root_) {
            ::setfsgid(65534);
            ::setfsuid(65534);
        }
    }
    ~AsOrdinaryUser() {
        if (root_) {
            ::setfsuid(0);
            ::setfsgid(0);
        }
    }
    AsOrdinaryUser(const AsOrdinaryUser&) = delete;
    AsOrdinaryUser& operator=(const AsOrdinaryUser&) = delete;

private:
    bool root_;
};

}  // namespace varlo::test

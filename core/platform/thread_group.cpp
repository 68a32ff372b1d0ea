/*
 * Keeps a list of threads, each paired with a flag that its body sets as its last act. A new start
 * takes out the flagged ones, and joins happen after the lock is let go, so a slow join does not
 * hold up other callers.
 */
#include "core/platform/thread.h"

#include <algorithm>
#include <utility>

namespace varlo::platform {

ThreadGroup::~ThreadGroup() {
    std::vector<Member> members;
    {
        std::lock_guard lock(m_);
        members = std::move(members_);
    }
    // Each joined as it is dropped.
}

bool ThreadGroup::start(std::string name, std::function<void()> body) {
    std::vector<Member> ended;  // joined after the lock is let go
    std::lock_guard lock(m_);
    // Running members keep the front; a thread that sets its flag after this pass is left for a
    // later start or the destructor.
    const auto still = std::stable_partition(members_.begin(), members_.end(), [](const Member& m) {
        return !m.ended->load(std::memory_order_acquire);
    });
    std::move(still, members_.end(), std::back_inserter(ended));
    members_.erase(still, members_.end());
    // Shared by the body and the member, so the flag outlives whichever of them goes first.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    Result<Thread> thread = Thread::try_start(std::move(name), [body = std::move(body), flag] {
        body();
        flag->store(true, std::memory_order_release);
    });
    if (!thread) return false;
    members_.push_back(Member{std::move(*thread), std::move(flag)});
    return true;
}

std::size_t ThreadGroup::size() {
    std::lock_guard lock(m_);
    return members_.size();
}

}  // namespace varlo::platform

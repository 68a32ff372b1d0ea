#include "core/base/cancel.h"

#include <condition_variable>

namespace varlo {

bool CancelFlag::exchange(bool raised, std::memory_order order) {
    // The lock orders the rise with wakes coming and going: a wake
    // registered after it sees the flag raised, one dropped after it has run.
    std::lock_guard lock(wakes_m_);
    const bool was = raised_.exchange(raised, order);
    if (raised && !was)
        for (CancelWake* w = wakes_; w; w = w->next_) w->wake_();
    return was;
}

void CancelFlag::wake_all() const {
    std::lock_guard lock(wakes_m_);
    for (CancelWake* w = wakes_; w; w = w->next_) w->wake_();
}

bool CancelFlag::wait_for(std::chrono::milliseconds period) const {
    std::mutex m;
    std::condition_variable cv;
    const CancelWake wake(*this, [&] {
        std::lock_guard lock(m);
        cv.notify_all();
    });
    std::unique_lock lock(m);
    return cv.wait_for(lock, period, [&] { return load(); });
}

CancelWake::CancelWake(const CancelFlag& flag, std::function<void()> wake)
    : flag_(flag), wake_(std::move(wake)) {
    std::lock_guard lock(flag_.wakes_m_);
    next_ = flag_.wakes_;
    if (next_) next_->prev_ = this;
    flag_.wakes_ = this;
}

CancelWake::~CancelWake() {
    std::lock_guard lock(flag_.wakes_m_);
    if (prev_)
        prev_->next_ = next_;
    else
        flag_.wakes_ = next_;
    if (next_) next_->prev_ = prev_;
}

}  // namespace varlo

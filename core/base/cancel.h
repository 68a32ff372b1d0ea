// Cancellation: a flag the front end raises once, and the wake-up that lets
// a thread blocked on its own condition return as soon as the flag rises.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

namespace varlo {

class CancelWake;

// Owned by the front end; raised once to ask for cancellation. Core code
// reads it, and a wait that must end on it registers a CancelWake instead
// of looking at it on a timer. It reads and writes as std::atomic<bool>
// does; the rise (false to true) runs the registered wakes.
class CancelFlag {
public:
    constexpr explicit CancelFlag(bool raised = false) noexcept : raised_(raised) {}
    CancelFlag(const CancelFlag&) = delete;
    CancelFlag& operator=(const CancelFlag&) = delete;

    bool load(std::memory_order order = std::memory_order_seq_cst) const noexcept {
        return raised_.load(order);
    }
    void store(bool raised, std::memory_order order = std::memory_order_seq_cst) {
        exchange(raised, order);
    }
    bool exchange(bool raised, std::memory_order order = std::memory_order_seq_cst);
    bool operator=(bool raised) {
        store(raised);
        return raised;
    }

    // Waits until the flag rises or `period` passes; whether it is raised.
    bool wait_for(std::chrono::milliseconds period) const;

    // For a signal handler, where no lock may be taken: raises the flag with
    // one atomic exchange and runs no wake; whether it was raised before.
    // wake_all() on an ordinary thread runs the wakes afterwards.
    bool raise_from_signal() noexcept { return raised_.exchange(true); }
    // Runs every registered wake.
    void wake_all() const;

private:
    friend class CancelWake;
    std::atomic<bool> raised_;
    mutable std::mutex wakes_m_;
    mutable CancelWake* wakes_ = nullptr;  // under wakes_m_
};

inline bool is_cancelled(const CancelFlag& flag) {
    return flag.load(std::memory_order_relaxed);
}

// While it lives, `wake` runs when the flag rises (on the raising thread).
// A waiter's wake takes the waiter's own lock and notifies its condition, so
// a rise between the waiter's look at the flag and its wait is not missed.
// Hence: make and drop a CancelWake without that lock held, and never raise
// a flag while holding a lock that one of its wakes takes.
class CancelWake {
public:
    CancelWake(const CancelFlag& flag, std::function<void()> wake);
    ~CancelWake();
    CancelWake(const CancelWake&) = delete;
    CancelWake& operator=(const CancelWake&) = delete;

private:
    friend class CancelFlag;
    const CancelFlag& flag_;
    std::function<void()> wake_;
    CancelWake* prev_ = nullptr;
    CancelWake* next_ = nullptr;
};

}  // namespace varlo

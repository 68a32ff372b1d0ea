// Threads with an explicit stack reservation, joined when they are dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace varlo::platform {

class Thread {
public:
    static constexpr std::size_t DEFAULT_STACK = 2 * 1024 * 1024;

    // Starts `body` on a new thread with `stack_size` bytes of stack. A thread
    // that cannot be created, or a body that ends by an exception, stops the
    // program with an internal error naming `name`.
    static Thread start(std::string name, std::function<void()> body,
                        std::size_t stack_size = DEFAULT_STACK);

    // The same, but a thread the system refuses is an io error with its code.
    static Result<Thread> try_start(std::string name, std::function<void()> body,
                                    std::size_t stack_size = DEFAULT_STACK);

    // Starts `body` on a thread that nobody waits for (it ends with the
    // process); false when the thread cannot be created.
    static bool start_detached(std::function<void()> body, std::size_t stack_size = DEFAULT_STACK);

    Thread() = default;
    Thread(Thread&& o) noexcept;
    Thread& operator=(Thread&& o) noexcept;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { join(); }

    // Waits for the thread to end; does nothing for a thread already joined.
    void join();
    bool joinable() const { return started_; }

private:
    struct Start;
    unsigned long handle_ = 0;  // pthread_t
    bool started_ = false;
};

// Threads started in the background (a folder's size, an update check, the
// desktop's opener), owned until they end: the ended ones are joined as new
// ones start, the rest when the group goes. Safe from any thread.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ~ThreadGroup();
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Starts `body` on a thread of the group; false when the system refuses it.
    bool start(std::string name, std::function<void()> body);
    // The threads started and not yet joined.
    std::size_t size();

private:
    struct Member {
        Thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex m_;
    std::vector<Member> members_;  // under m_
};

}  // namespace varlo::platform

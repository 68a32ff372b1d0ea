// Threads with an explicit stack reservation, joined when they are dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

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

}  // namespace varlo::platform

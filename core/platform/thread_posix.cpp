/*
 * Runs a body on a POSIX thread. The name and body travel in a heap-allocated Start, which the
 * creator owns until pthread_create succeeds and the new thread frees when run returns. A joinable
 * handle is waited for by its destructor or when another is moved into it, while a detached thread
 * yields no handle. The three ways to start differ in how they report failure.
 */
#include "core/platform/thread.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "core/base/error.h"

namespace varlo::platform {

// handle_ keeps a pthread_t as unsigned long; a wider type would be cut short by the casts.
static_assert(sizeof(pthread_t) <= sizeof(unsigned long));

struct Thread::Start {
    std::string name;
    std::function<void()> body;

    static void* run(void* arg) {
        // Owned from the first line, so the body and its captures are destroyed on this thread.
        std::unique_ptr<Start> self(static_cast<Start*>(arg));
        try {
            self->body();
        } catch (...) {
            internal_error(self->name);
        }
        return nullptr;
    }
};

Thread Thread::start(std::string name, std::function<void()> body, std::size_t stack_size) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) internal_error("nie można uruchomić wątku");
    if (pthread_attr_setstacksize(&attr, stack_size) != 0) {
        pthread_attr_destroy(&attr);
        internal_error("nie można uruchomić wątku");
    }
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
    pthread_t id;
    const int rc = pthread_create(&id, &attr, &Start::run, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) internal_error("nie można uruchomić wątku");
    start.release();  // the new thread owns it now
    Thread t;
    t.handle_ = static_cast<unsigned long>(id);
    t.started_ = true;
    return t;
}

Result<Thread> Thread::try_start(std::string name, std::function<void()> body, std::size_t stack_size) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return CoreError::io_errno(rc);
    rc = pthread_attr_setstacksize(&attr, stack_size);
    auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
    pthread_t id;
    // Skipped when the stack size was refused, so rc keeps that first error, such as EINVAL for a
    // size below PTHREAD_STACK_MIN.
    if (rc == 0) rc = pthread_create(&id, &attr, &Start::run, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return CoreError::io_errno(rc);
    start.release();  // the new thread owns it now
    Thread t;
    t.handle_ = static_cast<unsigned long>(id);
    t.started_ = true;
    return t;
}

bool Thread::start_detached(std::function<void()> body, std::size_t stack_size) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    bool ok = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
              pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0;
    auto start = std::make_unique<Start>(Start{"wątek w tle", std::move(body)});
    pthread_t id;
    // On failure the unique_ptr still owns the Start and frees it with the body.
    ok = ok && pthread_create(&id, &attr, &Start::run, start.get()) == 0;
    pthread_attr_destroy(&attr);
    if (ok) start.release();  // the new thread owns it now
    return ok;
}

Thread::Thread(Thread&& o) noexcept
    : handle_(std::exchange(o.handle_, 0)), started_(std::exchange(o.started_, false)) {}

Thread& Thread::operator=(Thread&& o) noexcept {
    if (this != &o) {
        // Blocks until the thread held so far ends; overwriting its handle would lose the means to
        // join it.
        join();
        handle_ = std::exchange(o.handle_, 0);
        started_ = std::exchange(o.started_, false);
    }
    return *this;
}

void Thread::join() {
    if (!started_) return;
    // Cleared before the wait, so a second call returns at once; joining the same pthread_t twice
    // is undefined.
    started_ = false;
    if (pthread_join(static_cast<pthread_t>(handle_), nullptr) != 0)
        internal_error("nie można zaczekać na wątek");
}

}  // namespace varlo::platform

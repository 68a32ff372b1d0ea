#include "core/platform/thread.h"

#include <atomic>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace varlo::platform {
namespace {

// Threads that are still at work when their group goes are waited for, so
// nothing they touch may go before them; the group joins the ones that
// ended as new ones start.
TEST(ThreadGroupTest, TheGroupJoinsItsThreadsWhenItGoes) {
    constexpr int THREADS = 4;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<int> finished{0};
    auto group = std::make_unique<ThreadGroup>();
    for (int i = 0; i < THREADS; ++i)
        ASSERT_TRUE(group->start("test", [released, &finished] {
            released.wait();
            finished.fetch_add(1);
        }));
    EXPECT_EQ(group->size(), std::size_t{THREADS});
    go.set_value();
    group.reset();
    EXPECT_EQ(finished.load(), THREADS);
}

TEST(ThreadGroupTest, EndedThreadsAreJoinedAsNewOnesStart) {
    ThreadGroup group;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    ASSERT_TRUE(group.start("test", [released] { released.wait(); }));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(group.start("test", [] {}));
    // Each start drops the threads that ended before it: once the quick
    // ones have ended, the one still waiting and the newest are left.
    while (group.size() > 2) ASSERT_TRUE(group.start("test", [] {}));
    go.set_value();
}

}  // namespace
}  // namespace varlo::platform

#include "core/base/cancel.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/own/write_sync.h"
#include "core/jobs/checksums.h"

namespace varlo {
namespace {

// No period here ends a wait: a wait that missed the flag's rise would hold
// the test until the test runner gives up.
constexpr std::chrono::hours FOREVER{24};

TEST(CancelFlagTest, ReadsAndWritesAsAnAtomicFlag) {
    CancelFlag flag{false};
    EXPECT_FALSE(flag.load());
    EXPECT_FALSE(is_cancelled(flag));
    EXPECT_FALSE(flag.exchange(true));
    EXPECT_TRUE(flag.exchange(true));
    EXPECT_TRUE(is_cancelled(flag));
    flag = false;
    EXPECT_FALSE(flag.load());
    const CancelFlag raised{true};
    EXPECT_TRUE(raised.load());
}

TEST(CancelFlagTest, WakesRunOnTheRiseOnlyWhileTheyLive) {
    CancelFlag flag{false};
    int first = 0;
    int second = 0;
    int gone = 0;
    {
        const CancelWake dropped(flag, [&] { ++gone; });
    }
    const CancelWake a(flag, [&] { ++first; });
    {
        const CancelWake b(flag, [&] { ++second; });
        flag.store(false);  // no rise
        EXPECT_EQ(first + second, 0);
        flag.store(true);
        flag.store(true);  // raised already: no rise
        EXPECT_EQ(first, 1);
        EXPECT_EQ(second, 1);
    }
    flag.store(false);
    flag.store(true);  // a second rise after a reset
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(gone, 0);
}

// Each blocked wait of the flag's users, ended by the flag alone: the thread
// blocks on a condition nothing else would ever meet, the flag rises, and
// the wait returns cancelled.
TEST(CancelFlagTest, BlockedWaitsReturnWhenTheFlagRises) {
    struct Case {
        std::string what;
        // Blocks until the flag rises; whether it came back cancelled.
        std::function<bool(const CancelFlag&)> wait;
    };
    const Case cases[] = {
        {"a timed wait of the flag itself",
         [](const CancelFlag& flag) { return flag.wait_for(FOREVER); }},
        {"a block whose predecessor never comes",
         [](const CancelFlag& flag) {
             OrderedDigests digests(flag);
             const std::vector<std::uint8_t> data(16, 7);
             const Status st = digests.add(1, 3, 4, 3, data);
             return !st && st.error().kind() == ErrorKind::cancelled;
         }},
        {"keys that are never derived",
         [](const CancelFlag& flag) {
             KeyGate gate;
             const Result<FrameKeys> keys = gate.wait(flag);
             return !keys && keys.error().kind() == ErrorKind::cancelled;
         }},
        {"room for a block while nothing is taken and no keys come",
         [](const CancelFlag& flag) {
             KeyGate gate;
             HeldBlocks held(gate, 1024, 1024, flag);
             held.sent();
             const Status st = held.room_for();
             return !st && st.error().kind() == ErrorKind::cancelled;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CancelFlag flag{false};
        std::packaged_task<bool()> waiting([&] { return c.wait(flag); });
        std::future<bool> returned = waiting.get_future();
        std::thread waiter(std::move(waiting));
        flag.store(true);
        EXPECT_TRUE(returned.get());
        waiter.join();
    }
}

// The waits of the writer's key gate go on as soon as what they wait for
// is there, the flag down.
TEST(CancelFlagTest, KeyGateWaitsEndWithTheirOwnConditions) {
    CancelFlag never{false};
    {
        KeyGate gate;
        HeldBlocks held(gate, 1024, 1024, never);
        held.sent();
        std::packaged_task<Status()> waiting([&] { return held.room_for(); });
        std::future<Status> returned = waiting.get_future();
        std::thread waiter(std::move(waiting));
        held.taken();  // the block on its way leaves room
        EXPECT_TRUE(returned.get());
        waiter.join();
    }
    {
        KeyGate gate;
        std::packaged_task<bool()> waiting([&] { return gate.wait(never).ok(); });
        std::future<bool> returned = waiting.get_future();
        std::thread waiter(std::move(waiting));
        gate.open(FrameKeys{});
        EXPECT_TRUE(returned.get());
        waiter.join();
    }
}

}  // namespace
}  // namespace varlo

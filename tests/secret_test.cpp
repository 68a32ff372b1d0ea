#include "core/base/secret.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/memory.h"
#include "tests/support/seams.h"

namespace varlo {
namespace {

TEST(SecretBufferTest, EmptyBuffersAllocateNothing) {
    platform::LockProbe probe;
    platform::set_lock_probe_for_tests(&probe);
    {
        SecretBuffer a = SecretBuffer::zeroed(0);
        SecretBuffer b = SecretBuffer::from_slice(std::string_view());
        EXPECT_EQ(a.data(), nullptr);
        EXPECT_FALSE(a.locked());
        EXPECT_FALSE(b.locked());
    }
    platform::set_lock_probe_for_tests(nullptr);
    EXPECT_EQ(probe.locks, 0u);
    EXPECT_EQ(probe.unlocks, 0u);
}

TEST(SecretBufferTest, LifeCycleWithLockFailure) {
    platform::LockProbe probe;
    probe.fail_locks = true;
    platform::set_lock_probe_for_tests(&probe);
    {
        // Large enough for pages of its own, which no other secret holds locked.
        const std::string text(40000, 't');
        SecretBuffer b = SecretBuffer::from_slice(text);
        EXPECT_FALSE(b.locked());
        EXPECT_EQ(b.view(), text);
    }
    platform::set_lock_probe_for_tests(nullptr);
    EXPECT_GT(probe.locks, 0u);
    EXPECT_EQ(probe.unlocks, 0u);  // never unlocked what was not locked
}

// Locked memory of this process, in KiB, as the kernel counts it.
std::uint64_t locked_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmLck:")) return std::stoull(line.substr(6));
    return 0;
}

TEST(SecretBufferTest, ReleasingOneSecretKeepsItsNeighboursLocked) {
    const auto page_of = [](const SecretBuffer& b) {
        return reinterpret_cast<std::uintptr_t>(b.data()) / platform::page_size();
    };
    std::vector<SecretBuffer> secrets;
    for (int i = 0; i < 3; ++i) secrets.push_back(SecretBuffer::from_slice(std::string(8, 'k')));
    if (!secrets[0].locked()) GTEST_SKIP() << "this process may not lock memory";
    // Two small secrets side by side on one page.
    const std::size_t a = page_of(secrets[0]) == page_of(secrets[1]) ? 0 : 1;
    SecretBuffer& first = secrets[a];
    SecretBuffer& second = secrets[a + 1];
    ASSERT_EQ(page_of(first), page_of(second));

    const std::uint64_t both = locked_kib();
    first.release();
    EXPECT_EQ(locked_kib(), both);  // the page stays locked for the other one
    EXPECT_TRUE(second.locked());
    EXPECT_EQ(second.view(), std::string(8, 'k'));
    secrets.clear();
    EXPECT_LE(locked_kib(), both);
}

TEST(SecretBufferTest, WipeZeroesAndKeepsStorage) {
    SecretBuffer b = SecretBuffer::from_slice(std::string_view("haslo123"));
    const std::uint8_t* p = b.data();
    b.wipe();
    EXPECT_EQ(b.data(), p);
    EXPECT_EQ(b.size(), 8u);
    for (std::uint8_t c : b.span()) EXPECT_EQ(c, 0);
    SecretBuffer moved = std::move(b);
    EXPECT_EQ(moved.size(), 8u);
    EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move)
}

// Argon2id's working area: any length, page-aligned, zero-filled, writable
// to its last byte and handed back whole (a wrong trim of the over-mapped
// ends would fault here or under ASan).
TEST(LargePagesTest, AreasOfAnyLengthAreAlignedZeroAndWritable) {
    EXPECT_EQ(platform::map_large_pages(0), nullptr);
    for (const std::size_t len : {std::size_t{1}, platform::page_size(), std::size_t{2} << 20,
                                  (std::size_t{5} << 20) + 3}) {
        SCOPED_TRACE(len);
        auto* p = static_cast<std::uint8_t*>(platform::map_large_pages(len));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % platform::page_size(), 0u);
        EXPECT_EQ(p[0], 0);
        EXPECT_EQ(p[len - 1], 0);
        std::memset(p, 0xa5, len);
        EXPECT_EQ(p[len - 1], 0xa5);
        platform::unmap_large_pages(p, len);
    }
}

TEST(FillRandomTest, FillsAnyLengthAndReportsFailures) {
    std::vector<std::uint8_t> big(40u << 20);  // above one kernel request
    ASSERT_TRUE(fill_random(big));
    // The tail is filled too: 4 KiB of zeros at the end would be a miss.
    std::size_t zeros = 0;
    for (std::size_t i = big.size() - 4096; i < big.size(); ++i) zeros += big[i] == 0;
    EXPECT_LT(zeros, 100u);

    set_random_failure_for_tests(0xC0000001u);
    std::uint8_t b[4];
    auto r = fill_random(b);
    set_random_failure_for_tests(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(r.error().message(), "Systemowy generator losowy zwrocil blad 0xC0000001.");
    EXPECT_EQ(random_error(5).message(), "Systemowy generator losowy zwrocil blad 0x00000005.");
}

}  // namespace
}  // namespace varlo

// A helper program run under guard with its standard output read as it
// comes: input from a file it is handed, its end and standard error, a
// watch that stops the wait, a closed output, and the drop of the
// administrator's rights.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/platform/files.h"
#include "core/platform/process.h"
#include "tests/support/temp_dir.h"

namespace varlo::platform {
namespace {

using test::TempDir;

ChildProgram shell(const std::string& script) {
    ChildProgram p;
    p.program = "/bin/sh";
    p.args = {"-c", script};
    p.environment = {"PATH=/usr/bin:/bin"};
    return p;
}

std::string read_all(ChildStream& child) {
    std::string out;
    std::vector<std::uint8_t> buf(7);  // small pieces: many reads
    while (true) {
        auto got = child.read(buf);
        EXPECT_TRUE(got) << got.error().message();
        if (!got || *got == 0) return out;
        out.append(reinterpret_cast<const char*>(buf.data()), *got);
    }
}

TEST(ChildStream, ReadsTheFileItIsHandedAndTellsHowItEnded) {
    TempDir t;
    test::write_file(t / "in.txt", "z pliku wejściowego\n");
    auto input = open_read(t / "in.txt");
    ASSERT_TRUE(input);
    // Read from its start even when our position is elsewhere.
    std::uint8_t skip[4];
    ASSERT_TRUE(input->read_some(skip, sizeof skip));
    ChildProgram p = shell("cat; echo powód >&2; exit 3");
    p.input = &*input;
    auto child = ChildStream::start(p, {});
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(read_all(*child), "z pliku wejściowego\n");
    auto end = child->finish();
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(end->exit_code, 3);
    EXPECT_FALSE(end->pipe_closed);
    EXPECT_EQ(end->err, "powód\n");
    // Asked again, the same end.
    auto again = child->finish();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->exit_code, 3);
}

// A fed input is a pipe: the program reads every piece in order and cannot
// seek in it (a program that would find an archive's end by seeking finds
// nothing); a program that stops reading early ends this process by no
// signal, and a feed that fails is the run's error.
TEST(ChildStream, AFedInputIsAPipeReadInOrderAndItsFailureIsTheRunsError) {
    const auto pieces = [](std::uint64_t count, bool fail) {
        return [count, fail, given = std::uint64_t{0}](
                   std::span<std::uint8_t> buf) mutable -> Result<std::size_t> {
            if (given == count) {
                if (fail) return CoreError::io_condition("odczyt archiwum");
                return std::size_t{0};
            }
            const std::string piece = fmt::format("kawałek {}\n", given++);
            const std::size_t n = std::min(piece.size(), buf.size());
            std::copy_n(piece.begin(), n, buf.begin());
            return n;
        };
    };
    ChildProgram p = shell("if [ -p /dev/stdin ]; then echo rura; fi; cat");
    p.feed = pieces(3, false);
    auto child = ChildStream::start(p, {});
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(read_all(*child), "rura\nkawałek 0\nkawałek 1\nkawałek 2\n");
    auto end = child->finish();
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(end->exit_code, 0);

    // Far more than a pipe holds, for a program that reads one line.
    ChildProgram early = shell("head -n 1");
    early.feed = pieces(1000000, false);
    auto stopped = ChildStream::start(early, {});
    ASSERT_TRUE(stopped) << stopped.error().message();
    EXPECT_EQ(read_all(*stopped), "kawałek 0\n");
    auto stopped_end = stopped->finish();
    ASSERT_TRUE(stopped_end) << stopped_end.error().message();
    EXPECT_EQ(stopped_end->exit_code, 0);

    ChildProgram failing = shell("cat");
    failing.feed = pieces(2, true);
    auto failed = ChildStream::start(failing, {});
    ASSERT_TRUE(failed) << failed.error().message();
    EXPECT_EQ(read_all(*failed), "kawałek 0\nkawałek 1\n");
    auto failed_end = failed->finish();
    ASSERT_FALSE(failed_end);
    EXPECT_EQ(failed_end.error().kind(), ErrorKind::io);
}

TEST(ChildStream, WithoutInputReadsNothingAndFinishDrainsTheRest) {
    auto child = ChildStream::start(shell("cat; head -c 300000 /dev/zero"), {});
    ASSERT_TRUE(child) << child.error().message();
    std::vector<std::uint8_t> buf(10);
    ASSERT_TRUE(child->read(buf));
    auto end = child->finish();
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_EQ(end->exit_code, 0);
}

TEST(ChildStream, AWatchErrorStopsTheWaitAndDroppingKillsTheProgram) {
    std::atomic<bool> stop{false};
    auto child = ChildStream::start(shell("echo $$; exec sleep 600"), [&]() -> Status {
        if (stop) return CoreError::cancelled();
        return {};
    });
    ASSERT_TRUE(child) << child.error().message();
    std::vector<std::uint8_t> buf(64);
    auto got = child->read(buf);
    ASSERT_TRUE(got);
    const pid_t pid = std::stoi(std::string(reinterpret_cast<const char*>(buf.data()), *got));
    stop = true;
    auto next = child->read(buf);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind(), ErrorKind::cancelled);
    auto end = child->finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), ErrorKind::cancelled);
    *child = ChildStream();
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST(ChildStream, AClosedOutputEndsAWritingProgram) {
    auto child = ChildStream::start(shell("exec yes"), {});
    ASSERT_TRUE(child) << child.error().message();
    std::vector<std::uint8_t> buf(16);
    ASSERT_TRUE(child->read(buf));
    child->close_output();
    auto end = child->finish();
    ASSERT_TRUE(end) << end.error().message();
    EXPECT_TRUE(end->pipe_closed);
}

TEST(ChildStream, TheAdministratorsRightsAreDroppedWhenAsked) {
    TempDir t;
    // A file only its owner may read still reaches the program as its input.
    test::write_file(t / "secret", "tajne");
    ::chmod((t / "secret").c_str(), 0600);
    auto input = open_read(t / "secret");
    ASSERT_TRUE(input);
    ChildProgram p = shell("id -u; id -G; cat");
    p.input = &*input;
    p.unprivileged = true;
    auto child = ChildStream::start(p, {});
    ASSERT_TRUE(child) << child.error().message();
    const std::string out = read_all(*child);
    ASSERT_TRUE(child->finish());
    EXPECT_TRUE(out.ends_with("\ntajne")) << out;
    if (::geteuid() == 0) {
        EXPECT_EQ(out, "65534\n65534\ntajne");
    }
}

}  // namespace
}  // namespace varlo::platform

// A helper program run under guard with its standard output read as it
// comes: input from a file it is handed, its end and standard error, a
// watch that stops the wait, a closed output, the drop of the
// administrator's rights (and the refusal to run when that fails), the
// confinement of its view of the files, the descriptors it keeps, and the
// limits on its processor time and on an output that stands still.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/platform/files.h"
#include "core/platform/process.h"
#include "tests/support/seams.h"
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

TEST(ChildStream, AFailedSwitchToTheUnprivilegedUserRunsNothing) {
    TempDir t;
    ChildProgram p = shell("echo uruchomiony > " + (t / "ran").native());
    p.unprivileged = true;
    set_user_switch_refused_for_tests(true);
    auto child = ChildStream::start(p, {});
    set_user_switch_refused_for_tests(false);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind(), ErrorKind::io);
    EXPECT_NE(child.error().message().find("użytkownika bez uprawnień"), std::string::npos)
        << child.error().message();
    EXPECT_NE(child.error().message().find("setuid"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(t / "ran"));
}

TEST(ChildStream, AProgramThatCannotStartIsAnErrorNamingIt) {
    ChildProgram p;
    p.program = "/nonexistent/program";
    auto child = ChildStream::start(p, {});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().kind(), ErrorKind::io);
    EXPECT_NE(child.error().message().find("/nonexistent/program"), std::string::npos);
    EXPECT_NE(child.error().message().find("execve"), std::string::npos);
}

// The lines a program wrote, as a set.
std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
}

TEST(ChildStream, ADescriptorLeftOpenByTheCallerNeverReachesTheProgram) {
    TempDir t;
    test::write_file(t / "open.txt", "x");
    // Opened without close-on-exec, at 9 or above, as a caller's shell
    // would leave it.
    const int plain = ::open((t / "open.txt").c_str(), O_RDONLY);
    ASSERT_GE(plain, 0);
    const int high = ::fcntl(plain, F_DUPFD, 9);
    ::close(plain);
    ASSERT_GE(high, 9);
    ChildProgram p;
    p.program = "/bin/ls";
    p.args = {"/proc/self/fd"};
    auto child = ChildStream::start(p, {});
    ASSERT_TRUE(child) << child.error().message();
    const std::string out = read_all(*child);
    ASSERT_TRUE(child->finish());
    // Its standard streams and the folder ls reads.
    EXPECT_EQ(lines_of(out), (std::set<std::string>{"0", "1", "2", "3"})) << out;
    ::close(high);
}

TEST(ChildStream, AConfinedProgramOpensNothingButWhatItNeedsToStart) {
    TempDir t;
    test::write_file(t / "tajne.txt", "tajne dane");
    // Not confined, the same program reads the file: only its view differs.
    for (const bool confine : {false, true}) {
        ChildProgram p;
        p.program = "/bin/cat";
        p.args = {(t / "tajne.txt").native(), "/etc/passwd"};
        p.environment = {"LC_ALL=C.UTF-8"};
        p.confine = confine;
        auto child = ChildStream::start(p, {});
        ASSERT_TRUE(child) << child.error().message();
        const std::string out = read_all(*child);
        auto end = child->finish();
        ASSERT_TRUE(end) << end.error().message();
        if (!confine) {
            EXPECT_EQ(end->exit_code, 0) << end->err;
            EXPECT_TRUE(out.starts_with("tajne dane")) << out;
            continue;
        }
        if (!child->confined()) GTEST_SKIP() << "this kernel offers no Landlock";
        EXPECT_EQ(out, "");
        EXPECT_NE(end->exit_code, 0);
        // Refused, not missing: the program started (its libraries and
        // locale in view) and was denied both files.
        EXPECT_NE(end->err.find("Permission denied"), std::string::npos) << end->err;
        EXPECT_NE(end->err.find("tajne.txt"), std::string::npos) << end->err;
        EXPECT_NE(end->err.find("/etc/passwd"), std::string::npos) << end->err;
    }
}

TEST(ChildStream, AConfinedProgramWorksInTheRootFolderAndStartsNoOtherProgram) {
    TempDir t;
    const std::string script = (t / "ran").native();
    struct Case {
        std::vector<std::string> program;
        std::string out;
    };
    // Its working folder is the root, whatever ours is; a shell confined
    // to itself cannot start another program.
    const Case cases[] = {
        {{"/bin/pwd"}, "/\n"},
        {{"/bin/sh", "-c", "/bin/echo obcy > " + script + "; echo sam"}, "sam\n"},
    };
    for (const Case& c : cases) {
        ChildProgram p;
        p.program = c.program[0];
        p.args.assign(c.program.begin() + 1, c.program.end());
        p.confine = true;
        auto child = ChildStream::start(p, {});
        ASSERT_TRUE(child) << child.error().message();
        const std::string out = read_all(*child);
        ASSERT_TRUE(child->finish());
        if (!child->confined()) GTEST_SKIP() << "this kernel offers no Landlock";
        EXPECT_EQ(out, c.out) << c.program[0];
    }
    EXPECT_FALSE(std::filesystem::exists(script));
}

TEST(ChildStream, WithoutConfinementOfferedTheProgramRunsAndSaysSo) {
    TempDir t;
    test::write_file(t / "plik.txt", "czytelny");
    ChildProgram p;
    p.program = "/bin/cat";
    p.args = {(t / "plik.txt").native()};
    p.confine = true;
    set_confinement_withheld_for_tests(true);
    auto child = ChildStream::start(p, {});
    set_confinement_withheld_for_tests(false);
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_FALSE(child->confined());
    EXPECT_EQ(read_all(*child), "czytelny");
    ASSERT_TRUE(child->finish());
}

TEST(ChildStream, AnOutputThatStandsStillEndsTheProgramWithTheGivenText) {
    // Nothing ever comes: the limit ends the wait and the program, and the
    // test waits for that.
    ChildProgram p;
    p.program = "/bin/sleep";
    p.args = {"600"};
    p.stall_limit = std::chrono::milliseconds(200);
    p.stall_text = "stoi w miejscu";
    auto child = ChildStream::start(p, {});
    ASSERT_TRUE(child) << child.error().message();
    std::vector<std::uint8_t> buf(16);
    auto got = child->read(buf);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::limit);
    EXPECT_EQ(got.error().detail_text(), "stoi w miejscu");
    // Ended and reaped: finishing tells the same, at once.
    auto end = child->finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), ErrorKind::limit);
}

TEST(ChildStream, AProgramPastItsProcessorTimeIsEndedWithTheGivenText) {
    ChildProgram p = shell("while :; do :; done");
    p.cpu_seconds = 1;
    p.cpu_text = "za dużo pracy";
    auto child = ChildStream::start(p, {});
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(read_all(*child), "");
    auto end = child->finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), ErrorKind::limit);
    EXPECT_EQ(end.error().detail_text(), "za dużo pracy");
}

TEST(ChildStream, TheLoadersTraceNamesEveryObjectItResolved) {
    struct Case {
        std::string trace;
        std::vector<std::string> objects;
    };
    const Case cases[] = {
        {"\tlinux-vdso.so.1 (0x00007ffd1c5e1000)\n"
         "\tlibarchive.so.13 => /lib/x86_64-linux-gnu/libarchive.so.13 (0x00007f54feb5d000)\n"
         "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007f54fe97b000)\n"
         "\t/lib64/ld-linux-x86-64.so.2 (0x00007f54fec3b000)\n",
         {"/lib/x86_64-linux-gnu/libarchive.so.13", "/lib/x86_64-linux-gnu/libc.so.6",
          "/lib64/ld-linux-x86-64.so.2"}},
        // A name with a space, no final newline, a library named twice.
        {"\tlibx.so => /opt/a b/libx.so (0x1)\n\tliby.so => /opt/a b/libx.so (0x2)",
         {"/opt/a b/libx.so"}},
        // Nothing resolved: nothing named.
        {"\tlibgone.so.1 => not found\n\tstatically linked\n", {}},
        {"\tlibrel.so => lib/rel.so (0x1)\n\t/no/address\n/trunc (0x", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const auto& o : traced_objects(c.trace)) got.push_back(o.native());
        EXPECT_EQ(got, c.objects) << c.trace;
    }
}

}  // namespace
}  // namespace varlo::platform

// Programs started for the user (an update's installer, the desktop's tools
// and opener) get only the environment they need and none of our
// descriptors beyond the standard streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

#include "core/platform/spawn.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace varlo::platform {
namespace {

using test::TempDir;

const std::string SAFE_PATH = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

TEST(Spawn, OnlyTheVariablesAProgramNeedsArePassedOn) {
    const std::vector<std::string> ours = {
        "VARLO_PASSWORD=Tajne-haslo-1",  // a --password-env variable
        "PATH=/home/u/bin:/tmp",
        "LD_PRELOAD=/tmp/evil.so",
        "LD_LIBRARY_PATH=/tmp",
        "HOME=/home/u",
        "USER=u",
        "LOGNAME=u",
        "LANG=pl_PL.UTF-8",
        "LC_MESSAGES=pl_PL.UTF-8",
        "LANGUAGE=pl",
        "TZ=Europe/Warsaw",
        "TMPDIR=/tmp/u",
        "DISPLAY=:0",
        "WAYLAND_DISPLAY=wayland-0",
        "XAUTHORITY=/home/u/.Xauthority",
        "XDG_RUNTIME_DIR=/run/user/1000",
        "XDG_CURRENT_DESKTOP=KDE",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
        "DESKTOP_SESSION=plasma",
        "GTK_IM_MODULE=ibus",
        "SSH_AUTH_SOCK=/run/user/1000/ssh",
        "AWS_SECRET_ACCESS_KEY=x",
        "HOMEX=no",  // only the exact name
        // A password variable named like the language's or the desktop's.
        "LC_PW=Tajne-haslo-2",
        "XDG_PW=Tajne-haslo-3",
        "LC_ALL=pl_PL.UTF-8",
        "XDG_DATA_DIRS=/usr/share",
        "XDG",  // no value at all
        "=nameless",
    };
    const std::vector<std::string> kept = {
        SAFE_PATH,
        "HOME=/home/u",
        "USER=u",
        "LOGNAME=u",
        "LANG=pl_PL.UTF-8",
        "LC_MESSAGES=pl_PL.UTF-8",
        "LANGUAGE=pl",
        "TZ=Europe/Warsaw",
        "TMPDIR=/tmp/u",
        "DISPLAY=:0",
        "WAYLAND_DISPLAY=wayland-0",
        "XAUTHORITY=/home/u/.Xauthority",
        "XDG_RUNTIME_DIR=/run/user/1000",
        "XDG_CURRENT_DESKTOP=KDE",
        "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
        "DESKTOP_SESSION=plasma",
        "GTK_IM_MODULE=ibus",
        "LC_ALL=pl_PL.UTF-8",
        "XDG_DATA_DIRS=/usr/share",
    };
    EXPECT_EQ(passed_environment(ours), kept);
    EXPECT_EQ(passed_environment({}), std::vector<std::string>{SAFE_PATH});
}

// The names of a program's environment as `env` prints it, and LEAKED_FD
// when the descriptor asked about was open in it.
std::set<std::string> report_of(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line.substr(0, line.find('=')));
    return out;
}

// A shell command that writes what the program got: its environment's
// names and whether the descriptor `fd` is open.
std::string reporting_command(int fd) {
    return "env; if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo LEAKED_FD; fi";
}

// A descriptor left open without close-on-exec, at 9 or above.
int leave_descriptor_open(const std::filesystem::path& file) {
    const int plain = ::open(file.c_str(), O_RDONLY);
    if (plain < 0) return -1;
    const int high = ::fcntl(plain, F_DUPFD, 9);
    ::close(plain);
    return high;
}

// The names passed_environment() keeps of this process's environment, and
// those a shell adds of its own.
std::set<std::string> allowed_names() {
    std::vector<std::string> ours;
    for (char** e = environ; *e; ++e) ours.emplace_back(*e);
    std::set<std::string> out = {"PWD", "SHLVL", "_"};
    for (const std::string& e : passed_environment(ours)) out.insert(e.substr(0, e.find('=')));
    return out;
}

TEST(Spawn, AProgramRunGetsNoSecretVariableAndNoDescriptorOfOurs) {
    TempDir t;
    test::write_file(t / "open.txt", "x");
    const int fd = leave_descriptor_open(t / "open.txt");
    ASSERT_GE(fd, 9);
    test::ScopedEnv secret("VARLO_PASSWORD", "Tajne-haslo-1");
    test::ScopedEnv preload("LD_LIBRARY_PATH", "/tmp");
    test::ScopedEnv home("HOME", "/home/u");
    // Its output goes to the null device: it writes what it got to a file.
    const std::string out = (t / "report.txt").native();
    const std::vector<std::string> args = {"-c", "{ " + reporting_command(fd) + "; } > " + out};
    auto code = run_program("/bin/sh", args);
    ::close(fd);
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, 0);
    const std::set<std::string> got = report_of(test::read_file(out));
    EXPECT_TRUE(got.contains("PATH"));
    EXPECT_TRUE(got.contains("HOME"));
    const std::set<std::string> allowed = allowed_names();
    for (const std::string& name : got) EXPECT_TRUE(allowed.contains(name)) << name;
    EXPECT_FALSE(got.contains("VARLO_PASSWORD"));
    EXPECT_FALSE(got.contains("LD_LIBRARY_PATH"));
    EXPECT_FALSE(got.contains("LEAKED_FD"));
}

TEST(Spawn, AStartedInstallerGetsNoSecretVariableAndNoDescriptorOfOurs) {
    TempDir t;
    test::write_file(t / "open.txt", "x");
    // The installer tells what it got through a pipe the test reads to its
    // end: the wait ends when the installer has written and closed it.
    const auto fifo = t / "report";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int fd = leave_descriptor_open(t / "open.txt");
    ASSERT_GE(fd, 9);
    const auto installer = t / "install.sh";
    test::write_file(installer,
                     "#!/bin/sh\nexec > " + fifo.native() + "\n" + reporting_command(fd) + "\n");
    ASSERT_EQ(::chmod(installer.c_str(), 0700), 0);
    test::ScopedEnv secret("VARLO_PASSWORD", "Tajne-haslo-1");
    auto started = spawn_detached(installer);
    ::close(fd);
    ASSERT_TRUE(started) << started.error().message();
    const std::set<std::string> got = report_of(test::read_file(fifo));
    EXPECT_TRUE(got.contains("PATH"));
    const std::set<std::string> allowed = allowed_names();
    for (const std::string& name : got) EXPECT_TRUE(allowed.contains(name)) << name;
    EXPECT_FALSE(got.contains("VARLO_PASSWORD"));
    EXPECT_FALSE(got.contains("LEAKED_FD"));
}

}  // namespace
}  // namespace varlo::platform

// The set-up script (scripts/install-deps) against stand-ins of the package
// tools: it waits while another package job holds the lock, and gives up
// when the wait is over or the failure is another one.
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/peer_tool.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

// Stand-ins in `bin`: every package missing, `sudo` running its command, a
// `sleep` that returns at once, and an apt-get that fails `locked` times
// with apt's lock message (or once with `other`) before it succeeds, noting
// each call in calls.txt.
void stand_ins(const fs::path& dir, int locked, const std::string& other = "") {
    const auto script = [&](const char* name, const std::string& body) {
        test::write_file(dir / "bin" / name, "#!/bin/sh\n" + body);
        fs::permissions(dir / "bin" / name, fs::perms::owner_all);
    };
    script("dpkg-query", "exit 1\n");
    script("sudo", "exec \"$@\"\n");
    script("sleep", "echo sleep >> " + test::shell_quote((dir / "calls.txt").string()) + "\n");
    const std::string calls = test::shell_quote((dir / "calls.txt").string());
    const std::string failure =
        other.empty() ? "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by "
                        "process 99 (unattended-upgr)"
                      : other;
    script("apt-get", "echo \"apt-get $1\" >> " + calls + "\n" + "n=$(grep -c apt-get " + calls +
                          ")\n" + "if [ \"$n\" -le " + std::to_string(other.empty() ? locked : 1) +
                          " ]; then echo '" + failure + "' >&2; exit 100; fi\n");
}

// The script's exit status and what it printed on both streams.
std::pair<int, std::string> install_deps(const fs::path& dir, const std::string& wait) {
    const std::string script = std::string(VARLO_SOURCE_DIR) + "/scripts/install-deps";
    return test::run_tool("{ PATH=" + test::shell_quote((dir / "bin").string()) +
                          ":\"$PATH\" VARLO_LOCK_WAIT=" + wait + " bash " +
                          test::shell_quote(script) + " 2>&1; }");
}

TEST(InstallDepsTest, WaitsForThePackageLockSayingSoOnce) {
    test::TempDir dir;
    stand_ins(dir.path(), 2);
    const auto [status, out] = install_deps(dir.path(), "300");
    EXPECT_EQ(status, 0) << out;
    const std::string said =
        "install-deps: another package job holds the lock; waiting for it (at most 300 s)\n";
    ASSERT_NE(out.find(said), std::string::npos) << out;
    EXPECT_EQ(out.find(said), out.rfind(said)) << out;
    EXPECT_EQ(test::read_file(dir / "calls.txt"),
              "apt-get update\nsleep\napt-get update\nsleep\napt-get update\napt-get install\n");
}

TEST(InstallDepsTest, GivesUpAfterTheWaitOrOnAnotherFailure) {
    const struct Case {
        const char* name;
        std::string wait;
        std::string other;
        std::string printed;
    } cases[] = {
        {"the lock still held when the wait is over", "0", "", "E: Could not get lock"},
        {"another failure", "300", "E: Unable to locate package wpolish",
         "E: Unable to locate package wpolish"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        stand_ins(dir.path(), 1000, c.other);
        const auto [status, out] = install_deps(dir.path(), c.wait);
        EXPECT_NE(status, 0) << out;
        EXPECT_NE(out.find(c.printed), std::string::npos) << out;
        EXPECT_EQ(out.find("waiting"), std::string::npos) << out;
        EXPECT_EQ(test::read_file(dir / "calls.txt"), "apt-get update\n");
    }
}

}  // namespace
}  // namespace varlo

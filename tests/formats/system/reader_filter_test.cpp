// The system reader's child as shipped: varlo-cli of the release build
// started as the child, unchanged, under the filter that build loads. A
// sanitized program answers calls its filter does not list with EPERM and
// lets every descriptor be written to, so only the release child shows the
// argument rules as users meet them. A library the dynamic linker puts
// before libarchive (tests/support/reader_filter_probe.cpp) makes the call
// once the filter is in force; the program itself carries no hook.
#include <sys/syscall.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/formats/system/reader_worker.h"
#include "tests/cli/run_cli.h"
#include "tests/support/cpio_bytes.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

// varlo-cli without sanitizers, when the release build exists.
std::optional<std::string> plain_cli() {
    std::error_code ec;
    if (!fs::is_regular_file(VARLO_PLAIN_CLI, ec)) return std::nullopt;
    return std::string(VARLO_PLAIN_CLI);
}

// The remarks the child made, one a line (a line that is none is left out).
std::vector<Remark> remarks_of(std::string_view err) {
    std::vector<Remark> out;
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t eol = std::min(err.find('\n', at), err.size());
        if (auto r = remark_from_line(err.substr(at, eol - at))) out.push_back(*r);
        at = eol + 1;
    }
    return out;
}

// Writing to a descriptor other than standard output and error, executable
// memory (mapped so or made so) and a signal to another process end the
// child with its remark naming the call, exit 1, before it writes a byte
// of the stream. The same calls within the rules (memory that cannot run, a
// signal to itself, as abort() raises one) leave it reading on.
TEST(ReaderFilterAsShipped, CallsOutsideItsArgumentRulesEndTheChildNamingTheCall) {
    const std::optional<std::string> cli = plain_cli();
    if (!cli)
        GTEST_SKIP() << "no build without sanitizers at " << VARLO_PLAIN_CLI
                     << " (cmake --build --preset release --target varlo-cli)";
    const std::string archive = test::cpio_newc({{"a.txt", test::CPIO_FILE | 0644, "dalsze dane"}});
    const struct Case {
        const char* probe;
        long call;  // the call the remark names; -1: allowed
    } cases[] = {
        {"write-0", SYS_write},   {"write-other", SYS_write},
        {"mmap-exec", SYS_mmap},  {"mprotect-exec", SYS_mprotect},
        {"kill-other", SYS_kill}, {"tgkill-other", SYS_tgkill},
        {"mmap-plain", -1},       {"tgkill-self", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.probe);
        test::CliRunOptions options;
        options.input = archive;
        options.program = "/usr/bin/env";
        const test::CliRun run =
            test::run_cli({std::string("LD_PRELOAD=") + VARLO_READER_FILTER_PROBE,
                           std::string("READER_FILTER_PROBE=") + c.probe, *cli,
                           std::string(READER_WORKER_SWITCH), "cpio-newc"},
                          options);
        const std::vector<Remark> remarks = remarks_of(run.err);
        if (c.call < 0) {
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_NE(run.err.find("probe: allowed"), std::string::npos) << run.err;
            EXPECT_TRUE(remarks.empty()) << run.err;
            EXPECT_NE(run.out.find("dalsze dane"), std::string::npos);
            EXPECT_NE(run.out.find("TRAILER!!!"), std::string::npos);
            continue;
        }
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_TRUE(run.out.empty());
        EXPECT_EQ(remarks.size(), 1u) << run.err;
        if (remarks.empty()) continue;
        EXPECT_EQ(remarks[0].said, Said::refused) << run.err;
        EXPECT_EQ(remarks[0].call, c.call) << run.err;
    }
}

}  // namespace
}  // namespace varlo

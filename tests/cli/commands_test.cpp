/*
 * Checks the building blocks of the command line inside the test process, without starting the
 * program. Printing functions write to a captured output, opened with false for text or true for
 * JSON, and the tests compare the result to the byte. The command table and the rule of one
 * positional word are checked directly. The password reader gets a pipe in place of standard
 * input, which also shows what it leaves for the next reader.
 */
#include "cli/commands.h"

#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "cli/cli_main.h"
#include "cli/info.h"
#include "cli/password.h"
#include "core/platform/native_posix.h"
#include "tests/cli/capture.h"

namespace varlo {
namespace {

// Facts that do not depend on the machine. The brand has spaces on both sides because text and
// JSON treat them differently, and the flags not set here are expected to print as "nie" or false.
InfoFacts sample_facts() {
    InfoFacts f;
    f.version = "0.4.0";
    f.processors = 128;
    f.cpu.vendor = "GenuineIntel";
    f.cpu.brand = "  Intel(R) Xeon(R) CPU  ";
    f.cpu.aesni = true;
    f.cpu.vaes = true;
    f.cpu.sse42 = true;
    f.cpu.rdseed = true;
    f.hardening = {"pierwsze", "drugie"};
    return f;
}

TEST(InfoTest, Text) {
    InfoFacts f = sample_facts();
    test::CapturedOutput cap(false);
    print_info(cap.out, f);
    EXPECT_EQ(cap.stdout_text(),
              "Varlo 0.4.0\n"
              "Procesor: Intel(R) Xeon(R) CPU (GenuineIntel)\n"
              "Watki logiczne: 128\n"
              "AES-NI: tak  PCLMULQDQ: nie  VAES: tak  SHA-NI: nie  AVX2: nie  RDRAND: nie\n"
              "Zabezpieczenia procesu:\n"
              "   - pierwsze\n"
              "   - drugie\n");

    // Without protections the heading is still printed, with nothing after it.
    f.portable = true;
    f.hardening.clear();
    test::CapturedOutput portable(false);
    print_info(portable.out, f);
    const std::string text = portable.stdout_text();
    EXPECT_EQ(text.substr(0, text.find('\n')), "Varlo 0.4.0 (Portable)");
    EXPECT_TRUE(text.ends_with("Zabezpieczenia procesu:\n"));
}

// The text output trims the spaces around the brand; the JSON passes them on unchanged.
TEST(InfoTest, JsonKeepsTheBrandAsProbed) {
    InfoFacts f = sample_facts();
    f.portable = true;
    test::CapturedOutput cap(true);
    print_info(cap.out, f);
    EXPECT_EQ(
        cap.stdout_text(),
        "{\"command\":\"info\",\"cpu\":{\"aesni\":true,\"avx2\":false,\"avx512f\":false,"
        "\"brand\":\"  Intel(R) Xeon(R) CPU  \",\"pclmulqdq\":false,\"rdrand\":false,"
        "\"rdseed\":true,\"sha_ni\":false,\"sse42\":true,\"vaes\":true,"
        "\"vendor\":\"GenuineIntel\"},\"event\":\"result\",\"hardening\":[\"pierwsze\","
        "\"drugie\"],\"ok\":true,\"portable\":true,\"processors\":128,\"version\":\"0.4.0\"}\n");
    EXPECT_EQ(cap.stderr_text(), "");
}

TEST(DispatcherTest, EveryCommandOfTheUsageIsInTheTable) {
    std::set<std::string_view> words, aliases;
    for (const auto& e : command_table()) {
        words.insert(e.word);
        // Commands without an alias have an empty one, which would otherwise end up in the set.
        if (!e.alias.empty()) aliases.insert(e.alias);
    }
    EXPECT_EQ(words, (std::set<std::string_view>{"pack", "unpack", "list", "verify", "probe",
                                                 "check", "formats", "passphrase", "send", "repair",
                                                 "keygen", "hash", "info", "update"}));
    EXPECT_EQ(aliases, (std::set<std::string_view>{"a", "x", "l", "t"}));
}

TEST(DispatcherTest, OnePositionalWord) {
    CliOptions o;
    auto r = one_positional(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Podaj archiwum.");
    o.positional = {"a.varlo", "b.varlo"};
    r = one_positional(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Podaj dokladnie jedno archiwum.");
    o.positional.pop_back();
    r = one_positional(o);
    ASSERT_TRUE(r);
    // The first star opens the result, the second reaches the string it points to.
    EXPECT_EQ(**r, "a.varlo");
}

// The --password-stdin line, read from a pipe standing in for standard input.
TEST(StdinPasswordTest, LineHandling) {
    // Every carriage return before the line feed is dropped, so "pw\r\r\n" gives "pw", while
    // spaces belong to the password. Only one line is taken: after "pw\r\n\r\n" the next reader
    // still gets "\r\n", with its ending intact.
    const struct {
        std::string input;
        std::optional<std::string> password;  // none: an io error
        std::string rest;                     // the next line left for others
    } cases[] = {
        {"pw\r\n\r\n", "pw", "\r\n"},
        {"pw\r\r\n", "pw", "<end>"},
        {" spaced pw \n", " spaced pw ", "<end>"},
        {"ha\xC5\x82o\nnext\n", "ha\xC5\x82o", "next\n"},
        {"cancel\ncancel\n", "cancel", "cancel\n"},
        {"no line feed", "no line feed", "<end>"},
        {"\n", "", "<end>"},
        {"", "", "<end>"},
        {"bad\xFF\n", std::nullopt, "<end>"},
    };
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // The whole input is written before anyone reads, which works because these few bytes fit
        // in the pipe's buffer. The write end is closed next, or reading past the last line would
        // wait forever instead of meeting the end.
        ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()),
                  static_cast<ssize_t>(c.input.size()));
        ::close(fds[1]);
        // Both readers share this one object, so input it may have read ahead is not lost between
        // them.
        platform::StdinLines lines(platform::console_of_fd(fds[0]));
        auto r = read_stdin_password(lines);
        if (c.password) {
            ASSERT_TRUE(r) << c.input;
            EXPECT_EQ(r->view(), *c.password);
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error().kind(), ErrorKind::io);
        }
        // Also runs after a rejected line: "bad\xFF\n" is used up by the failed read, so the next
        // call finds the end of input.
        auto next = lines.take_line();
        ASSERT_TRUE(next);
        // Two layers: the outer result tells whether reading worked, the inner value is absent at
        // the end of input, shown as "<end>".
        EXPECT_EQ(*next ? std::string((*next)->view()) : "<end>", c.rest) << c.input;
        ::close(fds[0]);
    }
}

TEST(RenderErrorTest, TextAndJson) {
    test::CapturedOutput text(false);
    render_error(text.out, CoreError::invalid_input("Podaj archiwum."));
    EXPECT_EQ(text.stderr_text(), "\nBlad: Podaj archiwum.\n");
    EXPECT_EQ(text.stdout_text(), "");

    test::CapturedOutput json(true);
    render_error(json.out, CoreError::cancelled());
    // The message is pasted in unescaped, so the comparison holds only while that text has no
    // character that JSON must escape.
    EXPECT_EQ(json.stdout_text(),
              "{\"code\":\"cancelled\",\"event\":\"error\",\"exit_code\":8,\"message\":\"" +
                  CoreError::cancelled().message() + "\",\"ok\":false}\n");
    EXPECT_EQ(json.stderr_text(), "");
}

}  // namespace
}  // namespace varlo

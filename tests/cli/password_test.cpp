// Password sources, with pipes and a pseudo-terminal standing in for the console.
#include "cli/password.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/platform/native_posix.h"
#include "core/platform/terminal.h"
#include "tests/cli/capture.h"

namespace varlo {
namespace {

// Standard input redirected from a pipe holding `text`.
struct RedirectedInput {
    int fds[2] = {-1, -1};
    std::optional<platform::StdinLines> lines;

    explicit RedirectedInput(std::string_view text) {
        if (::pipe(fds) != 0) std::abort();
        if (::write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            std::abort();
        ::close(fds[1]);
        lines.emplace(platform::console_of_fd(fds[0]));
    }
    ~RedirectedInput() { ::close(fds[0]); }
    PromptInput input() { return {*lines, platform::console_of_fd(fds[0])}; }
};

struct Outcome {
    std::optional<std::string> password;  // none: no source, or an error
    std::string error;
    std::string prompts;  // what standard error received
};

Outcome acquire(CliOptions& o, std::string_view typed, bool confirm) {
    RedirectedInput in(typed);
    test::CapturedOutput cap(false);
    auto r = acquire_password(o, cap.out, confirm, in.input());
    Outcome out;
    out.prompts = cap.stderr_text();
    if (!r) {
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        out.error = r.error().message();
    } else if (*r) {
        out.password = std::string((*r)->view());
    }
    EXPECT_EQ(cap.stdout_text(), "");
    return out;
}

TEST(PasswordSourceTest, StandardInputLineServesOnce) {
    CliOptions o;
    o.password_stdin = true;
    o.password_prompt = true;  // the first source given wins: no prompt
    o.stdin_password.put(SecretBuffer::from_slice(std::string_view("z stdin")));
    Outcome first = acquire(o, "z konsoli\n", true);
    EXPECT_EQ(first.password, "z stdin");
    EXPECT_EQ(first.prompts, "");
    EXPECT_EQ(acquire(o, "", false).error, "Haslo ze stdin zostalo juz uzyte.");

    CliOptions empty;
    empty.password_stdin = true;
    empty.stdin_password.put(SecretBuffer());
    EXPECT_EQ(acquire(empty, "", false).error, "Haslo jest puste.");
}

// The variable is read once at start-up and leaves the environment: its
// name (one a language or desktop variable could have) is gone and the
// environment's copy of its value is zeros, so no program started later and
// nothing reading our environment finds it.
TEST(PasswordSourceTest, EnvironmentVariableIsReadOnceAndLeavesTheEnvironment) {
    const struct {
        const char* name;
        std::optional<std::string> value;  // none: not set
        std::optional<std::string> password;
        std::string error;
    } cases[] = {
        {"LC_VARLO_TEST_PW", " haslo z spacja ", " haslo z spacja ", ""},
        {"XDG_VARLO_TEST_PW", "haslo", "haslo", ""},
        {"VARLO_TEST_EMPTY", "", std::nullopt, "Haslo jest puste."},
        {"VARLO_TEST_MISSING", std::nullopt, std::nullopt,
         "Brak zmiennej srodowiskowej VARLO_TEST_MISSING."},
    };
    for (const auto& c : cases) {
        if (c.value)
            ::setenv(c.name, c.value->c_str(), 1);
        else
            ::unsetenv(c.name);
        char* held = std::getenv(c.name);
        CliOptions o;
        o.password_env = c.name;
        o.password_prompt = true;  // not reached
        take_password_variable(o);
        EXPECT_EQ(std::getenv(c.name), nullptr) << c.name;
        if (held) {
            EXPECT_EQ(std::string_view(held, c.value->size()), std::string(c.value->size(), '\0'))
                << c.name;
        }
        // Set again after the start, it is not read: the value came once.
        ::setenv(c.name, "pozniej", 1);
        const Outcome got = acquire(o, "z konsoli\n", true);
        ::unsetenv(c.name);
        EXPECT_EQ(got.password, c.password) << c.name;
        EXPECT_EQ(got.error, c.error) << c.name;
        EXPECT_EQ(got.prompts, "");
    }
}

TEST(PasswordSourceTest, PromptWithRedirectedInput) {
    const std::string one = "Haslo: \n";
    const std::string two = "Haslo: \nPowtorz haslo: \n";
    const struct {
        std::string typed;
        bool confirm;
        std::optional<std::string> password;
        std::string error;
        std::string prompts;
    } cases[] = {
        {"pierwsza linia\r\ndruga\n", false, "pierwsza linia", "", one},
        {"same\nsame\n", true, "same", "", two},
        {"jedno\ndrugie\n", true, std::nullopt, "Hasla sie roznia.", two},
        {"jedno\njedno \n", true, std::nullopt, "Hasla sie roznia.", two},
        {"\n\n", true, std::nullopt, "Haslo jest puste.", two},
        {"\nniepuste\n", true, std::nullopt, "Hasla sie roznia.", two},
        {"", false, std::nullopt, "Haslo jest puste.", one},
    };
    for (const auto& c : cases) {
        CliOptions o;
        o.password_prompt = true;
        const Outcome got = acquire(o, c.typed, c.confirm);
        EXPECT_EQ(got.password, c.password) << c.typed;
        EXPECT_EQ(got.error, c.error) << c.typed;
        EXPECT_EQ(got.prompts, c.prompts) << c.typed;
    }
}

TEST(PasswordSourceTest, NoSourceNoPassword) {
    CliOptions o;
    const Outcome got = acquire(o, "nieczytane\n", true);
    EXPECT_FALSE(got.password);
    EXPECT_EQ(got.error, "");
    EXPECT_EQ(got.prompts, "");
}

TEST(PasswordSourceTest, PromptWithoutStandardInput) {
    RedirectedInput in("");
    test::CapturedOutput cap(false);
    auto r = prompt_password(cap.out, PASSWORD_PROMPT, PromptInput{*in.lines, platform::console_of_fd(-1)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(r.error().message(), "Brak konsoli: Bad file descriptor");
    EXPECT_EQ(cap.stderr_text(), "Haslo: ");
}

// On a terminal the echo is off while the line is read and back on afterwards.
TEST(PasswordSourceTest, PromptOnTerminalHidesTheInput) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios mode{};
    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    ASSERT_TRUE(mode.c_lflag & ECHO);

    platform::StdinLines lines(platform::console_of_fd(slave));
    test::CapturedOutput cap(false);
    auto pending = std::async(std::launch::async, [&] {
        return prompt_password(cap.out, PASSWORD_PROMPT, PromptInput{lines, platform::console_of_fd(slave)});
    });
    // Type only once the echo is off (bounded wait, not a timing check).
    bool quiet = false;
    for (int i = 0; i < 24000 && !quiet; ++i) {
        ASSERT_EQ(::tcgetattr(slave, &mode), 0);
        quiet = !(mode.c_lflag & ECHO);
        if (!quiet) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(quiet);
    ASSERT_EQ(::write(master, "tajne haslo\n", 12), 12);
    auto r = pending.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->view(), "tajne haslo");
    EXPECT_EQ(cap.stderr_text(), "Haslo: \n");

    ASSERT_EQ(::tcgetattr(slave, &mode), 0);
    EXPECT_TRUE(mode.c_lflag & ECHO);
    // Nothing of what was typed came back to the screen.
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    char echoed[64];
    const ssize_t n = ::read(master, echoed, sizeof echoed);
    EXPECT_EQ(std::string(echoed, n > 0 ? static_cast<std::size_t>(n) : 0).find("tajne"),
              std::string::npos);
    ::close(slave);
    ::close(master);
}

TEST(PasswordSourceTest, EchoOffLeavesNonTerminalsAlone) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        const platform::EchoOff quiet(platform::console_of_fd(fds[0]));
        EXPECT_FALSE(quiet.terminal());
    }
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace varlo

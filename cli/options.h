// The command line of varlo-cli: its words, the parsed options record and
// the readers of option values.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/base/secret.h"

namespace varlo {

// A word exactly as the operating system gave it (bytes here, UTF-16 on Windows).
using OsString = std::filesystem::path::string_type;

// A password read at start-up (the line of standard input, the variable
// --password-env names); taken at most once.
class PasswordSlot {
public:
    PasswordSlot() = default;
    PasswordSlot(PasswordSlot&& o) noexcept : value_(o.take()) {}
    PasswordSlot& operator=(PasswordSlot&& o) noexcept;

    void put(SecretBuffer password);
    // The password, leaving the slot empty; nothing when it is already empty.
    std::optional<SecretBuffer> take();

private:
    std::mutex m_;
    std::optional<SecretBuffer> value_;
};

struct CliOptions {
    std::string command;
    std::vector<OsString> positional;
    std::vector<HashAlgo> algos;
    std::string case_;  // `case` is a keyword
    std::string sender;
    std::string recipient;
    std::optional<std::filesystem::path> output;
    std::optional<std::filesystem::path> dest;
    std::optional<std::filesystem::path> keyfile;
    std::optional<std::string> password_env;
    std::optional<std::filesystem::path> write;
    std::optional<std::string> name;
    std::optional<std::string> url;
    std::optional<std::filesystem::path> key;
    std::uint64_t split = 0;
    std::uint64_t threads = 0;
    std::uint64_t words = 6;
    PasswordSlot stdin_password;
    // The variable --password-env names, read once at start-up and taken
    // out of the environment; empty when it was not set.
    PasswordSlot env_password;
    bool show_names = false;
    bool hide_names = false;
    bool fido = false;
    bool sfx = false;
    bool password_stdin = false;
    bool password_prompt = false;
    bool no_password = false;
    bool generate_password = false;
    bool overwrite = false;
    bool no_bomb_check = false;
    bool json = false;
    std::optional<DeleteSources> delete_;  // --delete, --wipe
    std::optional<ConflictPolicy> conflict;
    std::optional<Channel> channel;
    std::optional<Level> level;
    std::optional<Suite> encrypt;
    std::optional<ArchiveFormat> format;
};

// Reads the words that follow the program name. Every failure is
// invalid_input with the message the user sees; nothing is partly applied.
Result<CliOptions> parse_cli_options(std::span<const OsString> words);

// A Windows command line split into words by the C runtime's rules
// (CommandLineToArgvW): the program name first, then the words.
struct SplitCommandLine {
    std::u16string program;
    std::vector<std::u16string> words;
};
SplitCommandLine split_command_line(std::u16string_view line);

// Value readers of the options, each nothing when the text is not accepted.
std::optional<Suite> parse_suite_word(std::string_view text);
std::optional<ConflictPolicy> parse_conflict_word(std::string_view text);
std::optional<Channel> parse_channel_word(std::string_view text);
// Decimal digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
// A size above zero: digits with at most one decimal comma or point, then an
// optional KB, MB or GB (decimal units), any ASCII case, spaces around.
std::optional<std::uint64_t> parse_size(std::string_view text);

}  // namespace varlo

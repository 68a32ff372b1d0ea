// Password sources of varlo-cli: one line of standard input, an environment
// variable, or a prompt with the echo off. A password is never a command-line word.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "cli/options.h"
#include "cli/output.h"
#include "core/base/error.h"
#include "core/base/secret.h"
#include "core/container/fido.h"
#include "core/platform/console.h"

namespace varlo {

inline constexpr std::string_view PASSWORD_PROMPT = "Haslo: ";
inline constexpr std::string_view PASSWORD_CONFIRM_PROMPT = "Powtorz haslo: ";

// The --password-stdin line: read once, every carriage return and line feed
// at its end removed, nothing else trimmed. The end of input gives an empty
// password; a read error or text that is not UTF-8 is an io error.
Result<SecretBuffer> read_stdin_password(platform::StdinLines& lines);

// Where a prompt reads its line: the process's one standard-input reader and
// the stream whose terminal echo is switched off meanwhile.
struct PromptInput {
    platform::StdinLines& lines;
    platform::ConsoleStream stream;
    static PromptInput standard() {
        return {platform::stdin_lines(), platform::ConsoleStream::standard_input()};
    }
};

// Reads the variable --password-env names, once, into the options and takes
// it out of this process's environment (its bytes there overwritten), so no
// program started later finds it; nothing when the option is not given or
// the variable is not set. Called at start-up, before any other thread runs.
void take_password_variable(CliOptions& options);

// The password from the first source the options name (--password-stdin,
// --password-env, --password-prompt), or nothing when they name none.
// `confirm` asks for a second entry at the prompt.
Result<std::optional<SecretBuffer>> acquire_password(CliOptions& options, CliOutput& out,
                                                     bool confirm,
                                                     PromptInput input = PromptInput::standard());

// One prompt on standard error and one line read with the echo off; the
// result may be empty.
Result<SecretBuffer> prompt_password(CliOutput& out, std::string_view prompt,
                                     PromptInput input = PromptInput::standard());

// "Haslo: " at the console and, with `confirm`, "Powtorz haslo: ": the two
// must match ("Hasla sie roznia.") and the password must not be empty.
Result<SecretBuffer> prompt_new_password(CliOutput& out, bool confirm,
                                         PromptInput input = PromptInput::standard());

inline constexpr std::string_view FIDO_PIN_PROMPT = "PIN klucza FIDO2: ";
inline constexpr std::string_view FIDO_PIN_RETRY_PROMPT = "Nieprawidłowy PIN. PIN klucza FIDO2: ";

// The FIDO2 backend of varlo-cli: the first security key attached, with its
// PIN asked at the console (echo off) when the key wants one.
std::shared_ptr<FidoBackend> cli_fido_backend(CliOutput& out);

// The buffer when it is not empty, else invalid_input "Haslo jest puste.".
Result<SecretBuffer> nonempty_password(SecretBuffer password);

}  // namespace varlo

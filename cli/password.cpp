/*
 * Gets a password from the source the options name and hands it back as a SecretBuffer.
 * acquire_password picks the source; its standard-input and environment branches only take values
 * already stored in the options, so those must be filled first, the environment one by
 * take_password_variable. The prompt branch goes down through prompt_new_password and
 * prompt_password to read_stdin_password, and the FIDO2 PIN callback joins that path at
 * prompt_password.
 */
#include "cli/password.h"

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/container/crypto.h"
#include "core/platform/system.h"
#include "core/platform/terminal.h"

namespace varlo {

Result<SecretBuffer> read_stdin_password(platform::StdinLines& lines) {
    VARLO_TRY(std::optional<SecretBuffer> line, lines.take_line());
    if (!line) return SecretBuffer();
    // The view points into `line`, which must stay alive until the copy below. "abc\r\n" gives
    // "abc"; a bare "\r\n" gives an empty password, which is left to the callers to refuse.
    std::string_view text = line->view();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (!is_valid_utf8(text))
        return CoreError::io_condition("standardowe wejście nie zawiera poprawnego tekstu UTF-8");
    // The line's own buffer is zeroed when it goes out of scope.
    return SecretBuffer::from_slice(text);
}

Result<SecretBuffer> nonempty_password(SecretBuffer password) {
    if (password.empty()) return CoreError::invalid_input("Haslo jest puste.");
    return password;
}

Result<SecretBuffer> prompt_password(CliOutput& out, std::string_view prompt, PromptInput input) {
    out.print_err(prompt);
    if (const auto missing = platform::console_missing(input.stream))
        return CoreError::invalid_input(fmt::format("Brak konsoli: {}", *missing));
    // The lambda bounds the life of `quiet`, so the echo setting is restored before the line feed
    // below is printed. The Result is kept unopened so that the line feed follows a failed read
    // too.
    Result<SecretBuffer> line = [&] {
        const platform::EchoOff quiet(input.stream);
        return read_stdin_password(input.lines);
    }();
    // Enter was not echoed.
    out.print_err("\n");
    return line;
}

Result<SecretBuffer> prompt_new_password(CliOutput& out, bool confirm, PromptInput input) {
    VARLO_TRY(SecretBuffer first, prompt_password(out, PASSWORD_PROMPT, input));
    if (confirm) {
        VARLO_TRY(SecretBuffer second, prompt_password(out, PASSWORD_CONFIRM_PROMPT, input));
        // Two empty entries are equal and pass this test; the check at the end refuses them, as it
        // does a single empty entry without `confirm`.
        if (!constant_time_equal(first.span(), second.span()))
            return CoreError::invalid_input("Hasla sie roznia.");
    }
    return nonempty_password(std::move(first));
}

std::shared_ptr<FidoBackend> cli_fido_backend(CliOutput& out) {
    // The callback holds a reference to `out`, so the output object must outlive the returned
    // backend. An empty PIN is passed on, since prompt_password does not refuse it.
    return make_fido_backend([&out](const FidoPinRequest& request) {
        return prompt_password(out, request.retry ? FIDO_PIN_RETRY_PROMPT : FIDO_PIN_PROMPT);
    });
}

void take_password_variable(CliOptions& options) {
    if (!options.password_env) return;
    // An unset variable stores nothing and is no error yet; acquire_password reports it once the
    // password is needed.
    if (std::optional<SecretBuffer> value = platform::take_env(options.password_env->c_str()))
        options.env_password.put(std::move(*value));
}

Result<std::optional<SecretBuffer>> acquire_password(CliOptions& options, CliOutput& out,
                                                     bool confirm, PromptInput input) {
    using Found = std::optional<SecretBuffer>;
    if (options.password_stdin) {
        // take() hands the stored line over, so a second request in the same run ends in the error
        // below instead of an empty password.
        std::optional<SecretBuffer> taken = options.stdin_password.take();
        if (!taken) return CoreError::invalid_input("Haslo ze stdin zostalo juz uzyte.");
        VARLO_TRY(SecretBuffer password, nonempty_password(std::move(*taken)));
        return Found(std::move(password));
    }
    if (options.password_env) {
        std::optional<SecretBuffer> value = options.env_password.take();
        // An unset variable and a value that is not UTF-8 share one error; a value that is set but
        // empty passes here and is refused by nonempty_password.
        if (!value || !is_valid_utf8(value->view()))
            return CoreError::invalid_input(
                fmt::format("Brak zmiennej srodowiskowej {}.", *options.password_env));
        // Nothing is trimmed.
        VARLO_TRY(SecretBuffer password, nonempty_password(std::move(*value)));
        return Found(std::move(password));
    }
    if (options.password_prompt) {
        VARLO_TRY(SecretBuffer password, prompt_new_password(out, confirm, input));
        return Found(std::move(password));
    }
    // Naming no source is not a failure here. The caller decides: send turns it into an error,
    // repair goes on without a password.
    return Found();
}

}  // namespace varlo

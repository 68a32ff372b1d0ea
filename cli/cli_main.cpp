#include "cli/cli_main.h"

#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/options.h"
#include "cli/password.h"
#include "core/base/memory.h"
#include "core/base/util.h"
#include "core/platform/hardening.h"
#include "core/platform/thread.h"

namespace varlo {

namespace {

// `update apply` may start a downloaded installer, which needs its privileges
// (no-new-privileges passes on to every program started later).
bool starts_an_installer(const CliOptions& options) {
    return options.command == "update" && !options.positional.empty() &&
           options.positional.front() == "apply";
}

int run_cli(std::span<const OsString> words, std::vector<std::string_view> hardening) {
    auto parsed = parse_cli_options(words);
    if (!parsed) {
        // The options were not read, so --json is not honoured here.
        CliOutput text(false);
        render_error(text, parsed.error());
        return exit_code_of(parsed.error().kind());
    }
    CliOptions options = std::move(*parsed);
    // Before anything else runs or is started: the variable is gone from the
    // environment for the rest of the run.
    take_password_variable(options);
    if (!starts_an_installer(options)) {
        if (const auto text = platform::forbid_new_privileges())
            hardening.insert(hardening.begin(), *text);
    }
    CliOutput out(options.json);

    if (options.password_stdin) {
        // Before anything else can read standard input.
        auto password = read_stdin_password(platform::stdin_lines());
        if (!password) {
            render_error(out, password.error());
            return exit_code_of(password.error().kind());
        }
        options.stdin_password.put(std::move(*password));
    }
    if (out.json()) {
        // Without the watcher only console events can cancel the run.
        (void)platform::Thread::start_detached(
            [] { watch_stdin_for_cancel(process_cancel_flag()); });
    }

    auto status = run_command(options, out, hardening, process_cancel_flag());
    if (status) return static_cast<int>(*status);
    render_error(out, status.error());
    return exit_code_of(status.error().kind());
}

// The message as text output shows it: names from an archive or the file
// system in it are escaped as listing escapes them, so they can neither drive
// the terminal nor fake a line (the JSON line keeps them exact). Only the
// usage after an unknown command, our own text, keeps its line feeds.
std::string error_text(const CoreError& e) {
    std::string message = e.message();
    const std::string usage = "\n\n" + cli_usage();
    if (message.ends_with(usage))
        return escape_name(std::string_view(message).substr(0, message.size() - usage.size())) +
               usage;
    return escape_name(message);
}

}  // namespace

CancelFlag& process_cancel_flag() {
    static CancelFlag flag{false};
    return flag;
}

void render_error(CliOutput& out, const CoreError& e) {
    if (out.json()) {
        emit_json_line(out, {
                                {"event", "error"},
                                {"ok", false},
                                {"code", error_kind_name(e.kind())},
                                {"exit_code", exit_code_of(e.kind())},
                                {"message", e.message()},
                            });
        return;
    }
    // The line feed ends a progress line that may still be open.
    out.print_err(fmt::format("\nBlad: {}\n", error_text(e)));
}

void cli_main(int argc, char** argv) {
    platform::ensure_standard_streams();
    std::vector<std::string_view> hardening = platform::harden_process();
    platform::install_console_handlers(process_cancel_flag());
    std::vector<OsString> words;
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    // The program ends after one command: memory its runs free is kept for
    // the next run rather than handed back to the system after each (a run
    // over many threads' heaps takes a good while to hand it back), and all
    // of it goes back at once as the process ends.
    const platform::KeepFreedMemory keep_freed;
    const int code = run_cli(words, std::move(hardening));
    platform::end_process(code);
}

}  // namespace varlo

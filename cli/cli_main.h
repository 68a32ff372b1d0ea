// The life of one varlo-cli process: start-up, one command, the rendering of
// a failure and the exit code.
#pragma once

#include <array>
#include <cstdint>

#include "cli/output.h"
#include "core/base/error.h"
#include "core/engine/pipeline.h"

namespace varlo {

// The exit code of each ErrorKind, by its number; 0 is success. JSON error
// lines name the kind by error_kind_name.
inline constexpr std::array<std::uint8_t, ERROR_KIND_COUNT> EXIT_CODES = {
    5,  // io
    6,  // not_varlo
    6,  // unsupported_version
    2,  // password_required
    2,  // wrong_password
    4,  // corrupted
    3,  // tampered
    3,  // unsafe_path
    8,  // cancelled
    1,  // invalid_input
    7,  // limit
    6,  // unsupported
    2,  // factor_required
};

inline std::uint8_t exit_code_of(ErrorKind kind) {
    return EXIT_CODES[static_cast<std::size_t>(kind)];
}

// Set by console events and, in JSON mode, by a "cancel" line; never reset.
CancelFlag& process_cancel_flag();

// "\n" and "Blad: {message}" on standard error, or one JSON error line.
void render_error(CliOutput& out, const CoreError& e);

// The program's entry: never returns.
[[noreturn]] void cli_main(int argc, char** argv);

}  // namespace varlo

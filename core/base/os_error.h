// The system's text for an error code. Apart from the other system facts
// (core/platform/system.h), which speak in the error type: the error type
// itself names the system's text in what it shows, so it is declared with
// the base; the platform layer implements it (core/platform/
// os_error_posix.cpp).
#pragma once

#include <string>

namespace varlo::platform {

// The system's message for an error code (without the code itself).
std::string os_error_text(int code);

}  // namespace varlo::platform

// Fuzzes the reader of the dynamic loader's trace (the libraries a confined
// program may load).
#include <cstdint>
#include <string_view>

#include "core/platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const auto& object : varlo::platform::traced_objects(text))
        if (object.empty() || object.native().front() != '/') __builtin_trap();
    return 0;
}

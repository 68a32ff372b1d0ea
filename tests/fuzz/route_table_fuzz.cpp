// Fuzzes the readers of the kernel's route tables (interface metrics).
#include <cstdint>
#include <string_view>

#include "core/platform/host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)varlo::platform::ipv4_route_metrics(text);
    (void)varlo::platform::ipv6_route_metrics(text);
    return 0;
}

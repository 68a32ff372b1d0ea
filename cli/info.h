// The `info` command: the program's version, portable mode, processors,
// processor features and the process protections in force.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/output.h"
#include "core/base/error.h"
#include "core/base/util.h"

namespace varlo {

struct InfoFacts {
    std::string_view version;
    bool portable = false;
    std::uint64_t processors = 1;
    CpuInfo cpu;
    std::vector<std::string_view> hardening;
};

// The facts of this process and machine.
InfoFacts gather_info_facts(std::span<const std::string_view> hardening);

// Prints the facts as text or as one JSON result line.
void print_info(CliOutput& out, const InfoFacts& facts);

// Always status 0.
Result<std::uint32_t> cmd_info(CliOutput& out, std::span<const std::string_view> hardening);

}  // namespace varlo

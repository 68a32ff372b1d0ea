// The send command of varlo-cli: gathers the shipment's choices, settles the
// password question and hands the job to the core's shipment preparation.
#pragma once

#include <cstdint>
#include <string>

#include "cli/command.h"
#include "core/services/send.h"

namespace varlo {

// The JSON object of a shipment report (the "report" of the result line).
nlohmann::json send_report_json(const SendReport& report);
// The summary lines of a shipment report as text output prints them.
std::string send_report_text(const SendReport& report);

Result<std::uint32_t> cmd_send(CommandContext& ctx);

}  // namespace varlo

// Fuzzes the window's reading of a link worker's answer (what a subverted
// worker could send): the strict reader, its round trip through the
// worker's writer, and the report lines, none of which may break a line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gui/linkscan.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    varlo::Result<varlo::Report> answer = varlo::gui::parse_link_answer(bytes);
    // What was read reads back the same after the worker's writer.
    auto back = varlo::gui::parse_link_answer(varlo::write_link_answer(answer));
    if (answer.ok() != back.ok()) std::abort();
    if (answer.ok() && !(*back == *answer)) std::abort();
    if (!answer.ok() && back.error().message() != answer.error().message()) std::abort();

    varlo::gui::LinksOutcome outcome;
    if (answer.ok())
        outcome.entries.push_back({"/d/a.pdf", std::move(*answer)});
    else
        outcome.entries.push_back({"/d/a.pdf", answer.error().message()});
    for (const std::string& line : varlo::gui::link_report_lines(outcome))
        if (line.find_first_of("\r\n") != std::string::npos) std::abort();
    return 0;
}

/*
 * Collects the facts first and prints them afterwards, with InfoFacts as the only link between the
 * two steps. cmd_info runs both: gather_info_facts asks the platform layer and cpu_info, and
 * print_info only reads what it is given, so it can print facts from elsewhere too. The text is a
 * shorter account than the JSON line.
 */
#include "cli/info.h"

#include <fmt/format.h>

#include "core/platform/paths.h"
#include "core/platform/system.h"

namespace varlo {

namespace {

std::string_view yes_no(bool b) {
    return b ? "tak" : "nie";
}

}  // namespace

InfoFacts gather_info_facts(std::span<const std::string_view> hardening) {
    InfoFacts f;
    f.version = PRODUCT_VERSION;
    f.portable = platform::is_portable();
    f.processors = platform::processor_count();
    f.cpu = cpu_info();
    // Copies the views, not the characters: the texts behind `hardening` must outlive the returned
    // facts.
    f.hardening.assign(hardening.begin(), hardening.end());
    return f;
}

void print_info(CliOutput& out, const InfoFacts& f) {
    const CpuInfo& c = f.cpu;
    if (out.json()) {
        emit_json_line(out, {
                                {"event", "result"},
                                {"ok", true},
                                {"command", "info"},
                                {"version", f.version},
                                {"processors", f.processors},
                                {"cpu",
                                 {
                                     {"vendor", c.vendor},
                                     {"brand", c.brand},
                                     {"sse42", c.sse42},
                                     {"aesni", c.aesni},
                                     {"pclmulqdq", c.pclmulqdq},
                                     {"avx2", c.avx2},
                                     {"avx512f", c.avx512f},
                                     {"vaes", c.vaes},
                                     {"sha_ni", c.sha_ni},
                                     {"rdrand", c.rdrand},
                                     {"rdseed", c.rdseed},
                                 }},
                                {"hardening", f.hardening},
                                {"portable", f.portable},
                            });
        return;
    }
    // The suffix brings its own leading space, so a version without it ends cleanly at the line
    // feed.
    std::string text = fmt::format("Varlo {}{}\n", f.version, f.portable ? " (Portable)" : "");
    // Only the text trims the brand; the JSON line carries it as cpu_info gave it.
    text += fmt::format("Procesor: {} ({})\n", trim_ascii_space(c.brand), c.vendor);
    text += fmt::format("Watki logiczne: {}\n", f.processors);
    // A selection for people: sse42, avx512f and rdseed appear in the JSON line alone.
    text += fmt::format("AES-NI: {}  PCLMULQDQ: {}  VAES: {}  SHA-NI: {}  AVX2: {}  RDRAND: {}\n",
                        yes_no(c.aesni), yes_no(c.pclmulqdq), yes_no(c.vaes), yes_no(c.sha_ni),
                        yes_no(c.avx2), yes_no(c.rdrand));
    // The heading is printed even when no protection took effect; the list below it is then empty.
    text += "Zabezpieczenia procesu:\n";
    for (std::string_view h : f.hardening) text += fmt::format("   - {}\n", h);
    out.print(text);
}

Result<std::uint32_t> cmd_info(CliOutput& out, std::span<const std::string_view> hardening) {
    print_info(out, gather_info_facts(hardening));
    return 0u;
}

}  // namespace varlo

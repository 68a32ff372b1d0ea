#include "cli/output.h"

#include <algorithm>

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/base/util.h"
#include "core/platform/console.h"

namespace varlo {

namespace {

void write_locked(std::FILE* f, std::string_view text) {
    platform::write_whole(f, text, false);
}

}  // namespace

void CliOutput::print(std::string_view text) {
    write_locked(out_, text);
}

void CliOutput::flush() {
    std::lock_guard lock(m_);
    std::fflush(out_);
}

void CliOutput::print_err(std::string_view text) {
    write_locked(err_, text);
    std::fflush(err_);
}

std::string json_line_text(const nlohmann::json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        // Only an allocation failure is left; the line is dropped.
        return std::string();
    }
}

void emit_json_line(CliOutput& out, const nlohmann::json& value) {
    std::string line = json_line_text(value);
    if (line.empty()) return;
    line.push_back('\n');
    std::lock_guard lock(out.m_);
    platform::write_whole(out.out_, line, true);
}

std::string_view format_json_name(ArchiveFormat f) {
    return to_name(f);
}

void put_format_field(nlohmann::json& obj, ArchiveFormat f) {
    obj["format"] = format_json_name(f);
}

void put_seconds_field(nlohmann::json& obj, double seconds) {
    if (std::isfinite(seconds))
        obj["seconds"] = seconds;
    else
        obj["seconds"] = nullptr;
}

void put_threads_field(nlohmann::json& obj, std::uint64_t threads) {
    obj["threads"] = threads;
}

namespace {

// The text's first and last characters with "…" between, `max_chars` in
// all, when it holds more characters than that; else the text (valid UTF-8 in).
std::string cut_in_middle(std::string text, std::size_t max_chars) {
    if (text.size() <= max_chars || max_chars == 0) return text;
    // Where the character numbered `n` begins.
    const auto offset_of = [&](std::size_t n) {
        std::size_t i = 0;
        for (; n > 0 && i < text.size(); --n) U8_FWD_1(text.data(), i, text.size());
        return i;
    };
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++chars) U8_FWD_1(text.data(), i, text.size());
    if (chars <= max_chars) return text;
    const std::size_t head = (max_chars - 1) / 2;
    const std::size_t tail = max_chars - 1 - head;
    return text.substr(0, offset_of(head)) + "…" + text.substr(offset_of(chars - tail));
}

}  // namespace

std::string escape_name(std::string_view name, std::size_t max_chars) {
    // Most names are printable ASCII short enough to show whole: they show
    // as they are (a listing escapes a million of them).
    if (name.size() <= max_chars &&
        std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; }) &&
        name.find_first_not_of(' ') != std::string_view::npos)
        return std::string(name);
    const std::string text = cut_in_middle(utf8_lossy(name), max_chars);
    // A name of nothing but spaces would leave its line looking empty.
    bool only_spaces = !text.empty();
    for (std::size_t i = 0; only_spaces && i < text.size();) {
        UChar32 c;
        U8_NEXT(text.data(), i, text.size(), c);
        only_spaces = u_charType(c) == U_SPACE_SEPARATOR;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        UChar32 c;
        U8_NEXT(text.data(), i, text.size(), c);
        switch (u_charType(c)) {
            case U_CONTROL_CHAR:
            case U_FORMAT_CHAR:
            case U_LINE_SEPARATOR:
            case U_PARAGRAPH_SEPARATOR:
                out += fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(c));
                break;
            default:
                if (only_spaces)
                    out += fmt::format("\\u{{{:04X}}}", static_cast<std::uint32_t>(c));
                else
                    out.append(text, start, i - start);
        }
    }
    return out;
}

std::string_view phase_text(ProgressPhase p) {
    static constexpr std::array<std::string_view, 9> TEXTS = {
        "Przeglądanie plików", "Wyprowadzanie klucza z hasła", "Pakowanie",
        "Rozpakowywanie",      "Sprawdzanie integralności",    "Kończenie",
        "Dzielenie na części", "Liczenie sum kontrolnych",     "Tworzenie instrukcji",
    };
    auto i = static_cast<std::size_t>(p);
    return i < TEXTS.size() ? TEXTS[i] : std::string_view();
}

ProgressPrinter::ProgressPrinter(CliOutput& out, Clock clock)
    : out_(out), clock_(std::move(clock)) {
    start_ = clock_();
    // One second back, so the first snapshot always prints.
    last_ = start_ - std::chrono::seconds(1);
}

bool ProgressPrinter::printed_text() const {
    std::lock_guard lock(m_);
    return printed_text_;
}

void ProgressPrinter::print(const Progress& p) {
    using namespace std::chrono;
    std::lock_guard lock(m_);
    const auto seen = clock_();
    const auto since = seen > last_ ? seen - last_ : steady_clock::duration::zero();
    const bool reaches_end = p.total > 0 && p.done >= p.total;
    // A new phase (the key being derived, verification) is never dropped:
    // a front end waiting for it would wait in vain.
    const bool new_phase = phase_ != p.phase;
    if (since < milliseconds(100) && !reaches_end && !new_phase) {
        held_ = p;
        return;
    }
    held_.reset();
    phase_ = p.phase;

    const auto now = clock_();
    last_ = now;
    double elapsed = duration<double>(now - start_).count();
    if (!(elapsed >= 0.001)) elapsed = 0.001;
    const double speed = p.counts_entries ? 0.0 : static_cast<double>(p.done) / elapsed;
    std::uint64_t per_sec = 0;
    if (speed >= 18446744073709551616.0)
        per_sec = UINT64_MAX;
    else if (speed > 0)
        per_sec = static_cast<std::uint64_t>(speed);

    if (out_.json()) {
        nlohmann::json line = {
            {"event", "progress"},      {"phase", to_name(p.phase)}, {"done", p.done},
            {"total", p.total},         {"current", p.current},      {"threads", p.threads},
            {"bytes_per_sec", per_sec},
        };
        // Where the bytes are those of the archive file read (a compressed
        // stream that tells nothing of what it decodes to), the line says so.
        if (p.counts_archive) line["unit"] = "archive_bytes";
        emit_json_line(out_, line);
        return;
    }
    const double percent =
        p.total == 0 ? 0.0 : 100.0 * static_cast<double>(p.done) / static_cast<double>(p.total);
    out_.print_err(fmt::format("\r{:<28} {:>5.1f}%  {:>9}/s  {} watkow   ", phase_text(p.phase),
                               percent, format_size(per_sec), p.threads));
    printed_text_ = true;
}

void ProgressPrinter::flush() {
    std::optional<Progress> last;
    {
        std::lock_guard lock(m_);
        last = std::move(held_);
        held_.reset();
        if (!last) return;
        // Printed now whatever the pace: it is the last of the run.
        last_ = clock_() - std::chrono::seconds(1);
    }
    print(*last);
}

bool is_cancel_line(std::string_view line) {
    if (line.ends_with('\n')) {
        line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
    }
    line = trim_ascii_space(line);
    return line.size() == 6 && ascii_lower(line) == "cancel";
}

void watch_stdin_for_cancel(CancelFlag& cancel) {
    platform::stdin_lines().watch([&cancel](std::string_view line) {
        if (!is_cancel_line(line)) return false;
        cancel.exchange(true);
        return true;
    });
}

}  // namespace varlo

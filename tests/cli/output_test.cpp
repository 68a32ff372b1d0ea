#include "cli/output.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/cli/capture.h"

namespace varlo {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(JsonLineTest, SortedCompactAndEscapedMinimally) {
    nlohmann::json v = {
        {"z", 1},   {"a", {{"y", true}, {"b", nullptr}, {"B", {1, 2}}}},
        {"_", "x"}, {"\xC5\xBC", "last"},  // a non-ASCII key sorts after every ASCII one
        {"A", -1},
    };
    EXPECT_EQ(json_line_text(v),
              R"({"A":-1,"_":"x","a":{"B":[1,2],"b":null,"y":true},"z":1,"ż":"last"})");

    const struct {
        std::string in;
        std::string want;
    } strings[] = {
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"zażółć", "\"zażółć\""},
        {"a\xFF"
         "b",
         "\"a\xEF\xBF\xBD"
         "b\""},  // invalid UTF-8 replaced, no exception
        {"\xC5", "\"\xEF\xBF\xBD\""},
    };
    for (const auto& s : strings) EXPECT_EQ(json_line_text(nlohmann::json(s.in)), s.want);
}

TEST(JsonLineTest, EmitWritesOneFlushedLineToStandardOutput) {
    test::CapturedOutput cap(true);
    emit_json_line(cap.out, {{"event", "result"}, {"ok", true}, {"command", "x"}});
    emit_json_line(cap.out, {{"n", std::numeric_limits<std::uint64_t>::max()}});
    EXPECT_EQ(cap.stdout_text(),
              "{\"command\":\"x\",\"event\":\"result\",\"ok\":true}\n"
              "{\"n\":18446744073709551615}\n");
    EXPECT_EQ(cap.stderr_text(), "");
}

TEST(JsonLineTest, FieldHelpers) {
    nlohmann::json obj = nlohmann::json::object();
    put_format_field(obj, ArchiveFormat::seven_z);
    put_threads_field(obj, 8);
    put_seconds_field(obj, 0.1);
    EXPECT_EQ(json_line_text(obj), R"({"format":"seven_z","seconds":0.1,"threads":8})");
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        put_seconds_field(obj, bad);
        EXPECT_TRUE(obj["seconds"].is_null());
    }
    put_seconds_field(obj, 12.345678901234567);
    EXPECT_EQ(obj["seconds"].dump(), "12.345678901234567");
}

// A clock the test moves by hand.
struct FakeClock {
    Clock::time_point now{std::chrono::hours(1)};
    ProgressPrinter::Clock fn() {
        return [this] { return now; };
    }
};

TEST(ProgressPrinterTest, Pacing) {
    FakeClock clock;
    test::CapturedOutput cap(true);
    ProgressPrinter printer(cap.out, clock.fn());
    const struct {
        int advance_ms;
        std::uint64_t done, total;
        bool printed;
    } steps[] = {
        {1, 1, 100, true},      // the first snapshot always prints
        {50, 2, 100, false},    //
        {49, 3, 100, false},    // 99 ms after the last printed one
        {1, 4, 100, true},      // 100 ms
        {1, 100, 100, true},    // reaching the end is never dropped
        {1, 120, 100, true},    // nor going past it
        {1, 5, 0, false},       // an unknown total never counts as the end
        {-500, 6, 100, false},  // a clock read earlier than the last counts as no time
        {1000, 7, 100, true},
    };
    std::size_t expected = 0;
    for (const auto& s : steps) {
        clock.now += milliseconds(s.advance_ms);
        printer.print(Progress{"f", s.done, s.total, 1, ProgressPhase::packing});
        if (s.printed) ++expected;
        EXPECT_EQ(lines_of(cap.stdout_text()).size(), expected) << "done " << s.done;
    }

    // A snapshot every millisecond for a second prints ten lines.
    test::CapturedOutput burst(true);
    ProgressPrinter fast(burst.out, clock.fn());
    for (int ms = 0; ms < 1000; ++ms) {
        clock.now += milliseconds(1);
        fast.print(Progress{"", static_cast<std::uint64_t>(ms), 1000, 1, ProgressPhase::hashing});
    }
    EXPECT_EQ(lines_of(burst.stdout_text()).size(), 10u);

    // A new phase always prints, however soon; going on in it is paced again.
    test::CapturedOutput phases(true);
    ProgressPrinter changing(phases.out, clock.fn());
    const ProgressPhase sequence[] = {ProgressPhase::scanning, ProgressPhase::deriving_key,
                                      ProgressPhase::deriving_key, ProgressPhase::packing,
                                      ProgressPhase::packing};
    for (ProgressPhase phase : sequence) {
        clock.now += milliseconds(1);
        changing.print(Progress{"", 1, 100, 1, phase});
    }
    EXPECT_EQ(lines_of(phases.stdout_text()).size(), 3u);
}

TEST(ProgressPrinterTest, JsonLine) {
    FakeClock clock;
    test::CapturedOutput cap(true);
    ProgressPrinter printer(cap.out, clock.fn());
    // At the start the elapsed time is held at 1 ms: speed = done * 1000.
    printer.print(Progress{"dir/a.txt", 5, 10, 4, ProgressPhase::packing});
    clock.now += milliseconds(2000);
    printer.print(Progress{"b", 10, 10, 4, ProgressPhase::verifying});
    // Entries counted where no bytes move (an archive of empty files).
    clock.now += milliseconds(2000);
    printer.print(Progress{"pusty", 3, 3, 1, ProgressPhase::unpacking, true});
    EXPECT_EQ(cap.stdout_text(),
              "{\"bytes_per_sec\":5000,\"current\":\"dir/a.txt\",\"done\":5,\"event\":\"progress\","
              "\"phase\":\"packing\",\"threads\":4,\"total\":10}\n"
              "{\"bytes_per_sec\":5,\"current\":\"b\",\"done\":10,\"event\":\"progress\","
              "\"phase\":\"verifying\",\"threads\":4,\"total\":10}\n"
              "{\"bytes_per_sec\":0,\"current\":\"pusty\",\"done\":3,\"event\":\"progress\","
              "\"phase\":\"unpacking\",\"threads\":1,\"total\":3}\n");
    EXPECT_EQ(cap.stderr_text(), "");
    EXPECT_FALSE(printer.printed_text());
}

TEST(ProgressPrinterTest, TextLine) {
    FakeClock clock;
    test::CapturedOutput cap(false);
    ProgressPrinter printer(cap.out, clock.fn());
    clock.now += milliseconds(1000);
    // The longest phase text fills its 28 columns; past 100 % is shown as it is.
    printer.print(Progress{"x", 1536, 1024, 4, ProgressPhase::deriving_key});
    clock.now += milliseconds(1000);
    // Polish letters count as one column each; an unknown total shows 0.0 %.
    printer.print(Progress{"x", 2048, 0, 12, ProgressPhase::finishing});
    clock.now += milliseconds(1000);
    printer.print(Progress{"x", 0, 9, 1, ProgressPhase::scanning});
    EXPECT_EQ(cap.stderr_text(),
              "\rWyprowadzanie klucza z hasła 150.0%     1,5 KB/s  4 watkow   "
              "\rKończenie                      0.0%     1,0 KB/s  12 watkow   "
              "\rPrzeglądanie plików            0.0%        0 B/s  1 watkow   ");
    EXPECT_EQ(cap.stdout_text(), "");
    EXPECT_TRUE(printer.printed_text());
}

TEST(CancelLineTest, Words) {
    const struct {
        const char* line;
        bool cancel;
    } cases[] = {
        {"cancel\n", true},
        {"CANCEL\r\n", true},
        {"  Cancel \t\n", true},
        {"cancel", true},
        {"\tcAnCeL\r\n", true},
        {"cancel now\n", false},
        {"cancelled\n", false},
        {"cance\n", false},
        {"\n", false},
        {"", false},
        {"c a n c e l\n", false},
        {"\"cancel\"\n", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_cancel_line(c.line), c.cancel) << c.line;
}

TEST(EscapeNameTest, HidesNothingThatCouldDriveTheTerminal) {
    const struct {
        std::string in;
        std::string want;
    } cases[] = {
        {"zażółć/gęślą jaźń.txt", "zażółć/gęślą jaźń.txt"},
        {"a\x1b[2Jb", "a\\u{001B}[2Jb"},
        {"nowa\nlinia\r\t", "nowa\\u{000A}linia\\u{000D}\\u{0009}"},
        {"del\x7f", "del\\u{007F}"},
        {"c1\xC2\x9B", "c1\\u{009B}"},  // U+009B CSI
        {"faktura\xE2\x80\xAE"
         "fdp.exe",
         "faktura\\u{202E}fdp.exe"},  // right-to-left override
        {"a\xE2\x80\x8B\xE2\x81\xA0\xEF\xBB\xBF"
         "b",
         "a\\u{200B}\\u{2060}\\u{FEFF}b"},
        {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u{2066}x\\u{2069}"},  // isolates
        {"p\xE2\x80\xA8q", "p\\u{2028}q"},                     // line separator
        {"bad\xFF", "bad\xEF\xBF\xBD"},                        // invalid UTF-8
        {"\xF3\xA0\x80\x81tag", "\\u{E0001}tag"},              // a format character past U+FFFF
        // A name of nothing but spaces would leave its line looking empty.
        {"   ", "\\u{0020}\\u{0020}\\u{0020}"},
        {"\xC2\xA0 ", "\\u{00A0}\\u{0020}"},  // no-break space
        {" a ", " a "},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_name(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace varlo

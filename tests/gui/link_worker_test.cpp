// Link analysis across processes: the runner against scripted stand-in
// workers, the confinement of a started worker seen from inside (a probe
// program built without sanitizers loads the worker's own filter), and the
// real worker mode of the built `varlo` on documents made here.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <zlib.h>

#include "core/platform/process.h"
#include "core/services/i18n.h"
#include "core/services/links_pdf.h"
#include "gui/linkscan.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using test::TempDir;
using test::write_file;

// Processes whose parent is this process (a worker left behind shows here).
std::vector<int> children() {
    std::vector<int> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid == ::getpid()) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

// The time limit lies far above what a stand-in worker needs on a busy
// machine; the one case about the limit sets a short one of its own.
LinkRunnerConfig probe_config() {
    LinkRunnerConfig c;
    c.program = VARLO_LINK_PROBE;
    c.time_limit = std::chrono::minutes(10);
    c.poll = std::chrono::milliseconds(10);
    c.address_space = LINK_WORKER_MEMORY;
    return c;
}

std::string entry_text(const LinkEntry& e) {
    if (const auto* s = std::get_if<std::string>(&e.result)) return *s;
    const Report& r = std::get<Report>(e.result);
    std::string out = "report:";
    for (const Link& l : r.links) out += " " + l.target;
    for (const std::string& n : r.notes) out += " /" + n;
    return out;
}

std::string answer_of(const Report& r) { return write_link_answer(r); }

// An `Ok` answer of exactly `size` bytes: one note padded out (notes add
// no weight), and what the entry then shows.
const std::size_t FRAME = answer_of(Report{{}, {""}}).size();
std::string answer_of_size(std::size_t size) {
    return answer_of(Report{{}, {std::string(size - FRAME, 'a')}});
}

const std::string LIMIT = "Przerwano ze względów bezpieczeństwa: ";

TEST(LinkRunnerTest, ScriptedWorkers) {
    set_language("pl");
    TempDir dir;
    struct Case {
        std::string script;
        std::string expected;
    };
    const Report one{{{"https://a.pl", "Tekst"}}, {"n"}};
    const std::vector<Case> cases = {
        {"answer\n" + answer_of(one), "report: https://a.pl /n"},
        {"exit 2\n" + answer_of(one), LIMIT + std::string(LINK_TEXT_UNFINISHED)},
        {"exit 3\n", LIMIT + std::string(LINK_TEXT_UNFINISHED)},
        {"crash\n", LIMIT + std::string(LINK_TEXT_UNFINISHED)},
        {"answer\n" + answer_of_size(LINK_ANSWER_MAX),
         "report: /" + std::string(LINK_ANSWER_MAX - FRAME, 'a')},
        {"answer\n" + answer_of_size(LINK_ANSWER_MAX) + " ",
         LIMIT + std::string(LINK_TEXT_UNFINISHED)},
        {"answer\n" + answer_of_size(LINK_ANSWER_MAX) + std::string(1000, ' '),
         LIMIT + std::string(LINK_TEXT_UNFINISHED)},
        {"answer\n{\"Ok\":{\"links\":[]", "~line 1"},
        {"answer\n{\"Err\":\"PDF: zepsuty\"}", "PDF: zepsuty"},
        {"answer\n{\"Ok\":{\"notes\":[\"n\"],\"links\":[]}}", "report: /n"},
        {"answer\n", "~line 1"},
    };
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        files.push_back(dir / fmt::format("{}.txt", i));
        write_file(files.back(), cases[i].script);
    }
    const CancelFlag cancel{false};
    TaskOutcome outcome = run_link_analysis(files, cancel, probe_config());
    ASSERT_TRUE(std::holds_alternative<LinksOutcome>(outcome));
    const auto& entries = std::get<LinksOutcome>(outcome).entries;
    ASSERT_EQ(entries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].script.substr(0, 40));
        EXPECT_EQ(entries[i].path.native(), files[i].native());
        const std::string got = entry_text(entries[i]);
        const std::string& want = cases[i].expected;
        if (want.front() == '~') {  // the JSON reader's own words, with the position
            EXPECT_NE(got.find(want.substr(1)), std::string::npos) << got;
        } else {
            EXPECT_EQ(got.substr(0, 200), want.substr(0, 200));
            EXPECT_EQ(got.size(), want.size());
        }
    }
    EXPECT_TRUE(children().empty());
}

// A worker that never answers is ended at the time limit, and the documents
// after it are still analysed.
TEST(LinkRunnerTest, AWorkerPastTheTimeLimitIsEnded) {
    set_language("pl");
    TempDir dir;
    write_file(dir / "hang.txt", "hang\n");
    write_file(dir / "ok.txt", "answer\n" + answer_of(Report{}));
    LinkRunnerConfig config = probe_config();
    config.time_limit = std::chrono::milliseconds(300);
    const CancelFlag cancel{false};
    TaskOutcome outcome = run_link_analysis({dir / "hang.txt", dir / "ok.txt"}, cancel, config);
    ASSERT_TRUE(std::holds_alternative<LinksOutcome>(outcome));
    const auto& entries = std::get<LinksOutcome>(outcome).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entry_text(entries[0]), LIMIT + std::string(LINK_TEXT_TIME));
    EXPECT_TRUE(children().empty());
}

TEST(LinkRunnerTest, TotalWeightStopsTheAnalysis) {
    TempDir dir;
    Report heavy;
    for (int i = 0; i < 10; ++i) heavy.links.push_back({fmt::format("www.{}", i) + std::string(49995, 'a'), "T"});
    const Report more{{{"www." + std::string(30000, 'b'), "T"}}, {}};
    const std::vector<std::string> scripts = {"answer\n" + answer_of(heavy), "answer\n" + answer_of(more),
                                              "answer\n" + answer_of(Report{})};
    std::vector<fs::path> files;
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        files.push_back(dir / fmt::format("{}.txt", i));
        write_file(files.back(), scripts[i]);
    }
    const CancelFlag cancel{false};
    TaskOutcome outcome = run_link_analysis(files, cancel, probe_config());
    const auto& entries = std::get<LinksOutcome>(outcome).entries;
    ASSERT_EQ(entries.size(), 2u);  // the third document is not listed
    ASSERT_TRUE(std::holds_alternative<Report>(entries[0].result));
    EXPECT_EQ(std::get<Report>(entries[0].result).links.size(), 10u);
    EXPECT_EQ(entry_text(entries[1]), LINK_TEXT_TOTAL);
}

TEST(LinkRunnerTest, CancelWhileAWorkerRuns) {
    set_language("pl");
    TempDir dir;
    write_file(dir / "ok.txt", "answer\n" + answer_of(Report{}));
    write_file(dir / "hang.txt", "hang\n");
    struct Case {
        std::vector<fs::path> files;
        bool failed;
    };
    const std::vector<Case> cases = {{{dir / "ok.txt", dir / "hang.txt"}, false},
                                     {{dir / "hang.txt", dir / "ok.txt"}, true}};
    for (const Case& c : cases) {
        CancelFlag cancel{false};
        LinkRunnerConfig config = probe_config();
        config.time_limit = std::chrono::hours(1);
        // The flag is set once the hanging worker is there.
        std::thread canceller([&] {
            for (;;) {
                for (int pid : children()) {
                    std::ifstream cmd(fmt::format("/proc/{}/cmdline", pid));
                    std::string all((std::istreambuf_iterator<char>(cmd)), {});
                    if (all.find("hang.txt") != std::string::npos) {
                        cancel = true;
                        return;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        TaskOutcome outcome = run_link_analysis(c.files, cancel, config);
        canceller.join();
        if (c.failed) {
            ASSERT_TRUE(std::holds_alternative<FailedOutcome>(outcome));
            EXPECT_EQ(std::get<FailedOutcome>(outcome).error.kind(), ErrorKind::cancelled);
        } else {
            ASSERT_TRUE(std::holds_alternative<LinksOutcome>(outcome));
            const auto& entries = std::get<LinksOutcome>(outcome).entries;
            ASSERT_EQ(entries.size(), 2u);
            EXPECT_EQ(entry_text(entries[0]), "report:");
            EXPECT_EQ(entry_text(entries[1]), "Przerwano.");
        }
        EXPECT_TRUE(children().empty());
    }
}

// A started worker's whole output, then its exit code.
std::pair<int, std::string> output_and_exit(platform::Worker& worker) {
    platform::WorkerOutput out = worker.take_output();
    auto text = out.read_at_most(1 << 20);
    for (;;) {
        auto r = worker.poll();
        if (!r) return {-1, ""};
        if (*r) return {**r, text ? *text : ""};
        platform::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs the probe directly and gives its exit code and output.
std::pair<int, std::string> run_probe(const std::string& script) {
    TempDir dir;
    write_file(dir / "s.txt", script);
    platform::WorkerProgram p;
    p.program = VARLO_LINK_PROBE;
    p.args = {"--inspect-links-worker", (dir / "s.txt").native()};
    p.limits.address_space = LINK_WORKER_MEMORY;
    auto worker = platform::Worker::start(p);
    EXPECT_TRUE(worker.ok()) << worker.error().message();
    if (!worker) return {-1, ""};
    EXPECT_TRUE(worker->send_byte(1).ok());
    return output_and_exit(*worker);
}

TEST(WorkerSandboxTest, ConfinementSeenFromInside) {
    const auto [code, out] = run_probe("report\n");
    EXPECT_EQ(code, 0);
    for (const std::string line : {"env=0\n", "fds=0,1,2\n", "stderr=/dev/null\n", "NoNewPrivs:\t1\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // /proc/self/limits: name, soft, hard, unit in columns.
    const std::vector<std::pair<std::string, std::string>> limits = {
        {"Max address space", "536870912 536870912"},
        {"Max core file size", "0 0"},
        {"Max cpu time", "31 32"},
        {"Max file size", "0 0"},
        {"Max processes", "0 0"},
    };
    for (const auto& [name, values] : limits) {
        const std::size_t at = out.find(name);
        ASSERT_NE(at, std::string::npos) << name;
        std::istringstream line(out.substr(at + name.size(), out.find('\n', at) - at - name.size()));
        std::string soft, hard;
        line >> soft >> hard;
        EXPECT_EQ(soft + " " + hard, values) << name;
    }
}

TEST(WorkerSandboxTest, FilterKillsOrRefuses) {
    struct Case {
        std::string call;
        int code;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"open", 0, "open=-1 errno=13\nsurvived\n"},
        {"execve", 128 + SIGSYS, ""},
        {"fork", 128 + SIGSYS, ""},
        {"socket", 128 + SIGSYS, ""},
        // glibc's first large sort asks the system's memory size: asked
        // before the filter, a reader's sort of a large page survives.
        {"sort", 0, "survived\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const auto [code, out] = run_probe("filter " + c.call + "\n");
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(out, c.out);
    }
    EXPECT_TRUE(children().empty());
}

TEST(WorkerSandboxTest, AFailedStartNamesTheCall) {
    platform::WorkerProgram p;
    p.program = "/nonexistent/varlo";
    auto worker = platform::Worker::start(p);
    ASSERT_FALSE(worker.ok());
    EXPECT_EQ(worker.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(worker.error().message().rfind("execve: ", 0), 0u) << worker.error().message();
    EXPECT_TRUE(children().empty());
}

// The state letter of a process in /proc; 0 when it is gone.
char process_state(int pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

TEST(WorkerSandboxTest, AWorkerEndsWithTheProcessThatStartedIt) {
    TempDir dir;
    write_file(dir / "h.txt", "hang\n");
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        ::close(p[0]);
        platform::WorkerProgram w;
        w.program = VARLO_LINK_PROBE;
        w.args = {"--inspect-links-worker", (dir / "h.txt").native()};
        auto worker = platform::Worker::start(w);
        // Past its start byte it sleeps for good: nothing but the death
        // signal ends it.
        const int pid = worker && worker->send_byte(1).ok() ? worker->pid() : -1;
        if (::write(p[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
        for (;;) ::pause();
    }
    ::close(p[1]);
    int worker = -1;
    ASSERT_EQ(::read(p[0], &worker, sizeof worker), static_cast<ssize_t>(sizeof worker));
    ::close(p[0]);
    ASSERT_GT(worker, 0);
    EXPECT_NE(process_state(worker), 0);
    ::kill(starter, SIGKILL);
    int st = 0;
    ::waitpid(starter, &st, 0);
    // Gone, or a zombie nobody has reaped yet: either way it no longer runs.
    bool ended = false;
    for (int i = 0; i < 12000 && !ended; ++i) {
        const char state = process_state(worker);
        ended = state == 0 || state == 'Z' || state == 'X';
        if (!ended) platform::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended);
}

// ---- The real worker ----

LinkRunnerConfig varlo_config() {
    LinkRunnerConfig c;
    c.program = VARLO_PROGRAM;
    return c;
}

// The program as shipped, built without sanitizers by the release preset,
// when that build was made: it runs under the worker's address-space limit
// and loads the full kill-by-default filter, which the sanitizer build of
// this test cannot.
std::optional<LinkRunnerConfig> plain_config() {
    std::error_code ec;
    if (!fs::is_regular_file(VARLO_PLAIN_PROGRAM, ec)) return std::nullopt;
    LinkRunnerConfig c;
    c.program = VARLO_PLAIN_PROGRAM;
    c.address_space = LINK_WORKER_MEMORY;
    return c;
}

// The workers to run the real documents through: the test build's own, and
// the one without sanitizers when it exists.
std::vector<std::pair<std::string, LinkRunnerConfig>> real_workers() {
    std::vector<std::pair<std::string, LinkRunnerConfig>> out{{"test build", varlo_config()}};
    if (std::optional<LinkRunnerConfig> plain = plain_config()) out.emplace_back("without sanitizers", *plain);
    return out;
}

// The documents named in `cases` (below `dir`) through the worker, one
// entry each as expected, and no worker left afterwards.
void expect_analysed(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& cases,
                     const LinkRunnerConfig& config) {
    std::vector<fs::path> files;
    for (const auto& c : cases) files.push_back(dir / c.first);
    const CancelFlag cancel{false};
    TaskOutcome outcome = run_link_analysis(files, cancel, config);
    ASSERT_TRUE(std::holds_alternative<LinksOutcome>(outcome));
    const auto& entries = std::get<LinksOutcome>(outcome).entries;
    ASSERT_EQ(entries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(entry_text(entries[i]), cases[i].second);
    }
    EXPECT_TRUE(children().empty());
}

// One zlib stream of `head` and then `count` repetitions of `unit`, made
// piece by piece.
std::string deflated_repeat(std::string_view head, std::string_view unit, std::size_t count) {
    z_stream z{};
    if (deflateInit(&z, 1) != Z_OK) return {};
    std::string out;
    std::vector<unsigned char> buf(1 << 20);
    std::string first(head);
    z.next_in = reinterpret_cast<Bytef*>(first.data());
    z.avail_in = static_cast<uInt>(first.size());
    while (z.avail_in != 0) {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        deflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    }
    std::string piece;
    for (std::size_t i = 0; i < (std::size_t{1} << 20) / unit.size() + 1; ++i) piece += unit;
    const std::size_t per_piece = piece.size() / unit.size();
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(per_piece, count - done);
        done += n;
        z.next_in = reinterpret_cast<Bytef*>(piece.data());
        z.avail_in = static_cast<uInt>(n * unit.size());
        const int flush = done == count ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return out;
}

std::string stream_object(std::string_view dictionary, std::string_view data) {
    return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dictionary, data.size(), data);
}

// A PDF 1.5 whose object 5 sits in the object stream 4, found through a
// cross-reference stream (object 6): reading object 5 decodes all of 4.
std::string pdf_with_object_stream(std::string_view object_stream) {
    std::string out = "%PDF-1.5\n";
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R /Extra 5 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
        std::string(object_stream),
    };
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < 4; ++i) {
        offsets.push_back(out.size());
        out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
    }
    const std::size_t xref = out.size();
    // Entries of 1 + 4 + 2 bytes: free 0; objects 1-4 at their offsets;
    // 5 in stream 4 at index 0; 6 (this stream) at its offset.
    std::string table;
    const auto entry = [&table](std::uint8_t type, std::uint32_t field, std::uint16_t index) {
        table += static_cast<char>(type);
        for (int b = 3; b >= 0; --b) table += static_cast<char>((field >> (8 * b)) & 0xFF);
        table += static_cast<char>(index >> 8);
        table += static_cast<char>(index & 0xFF);
    };
    entry(0, 0, 0xFFFF);
    for (std::size_t off : offsets) entry(1, static_cast<std::uint32_t>(off), 0);
    entry(2, 4, 0);
    entry(1, static_cast<std::uint32_t>(xref), 0);
    out += "6 0 obj\n" + stream_object("/Type /XRef /Size 7 /W [1 4 2] /Root 1 0 R", table) + "\nendobj\n";
    out += fmt::format("startxref\n{}\n%%EOF\n", xref);
    return out;
}

// A page's text stream: one address shown, padded with white space to
// exactly `size` bytes once inflated.
std::string page_text_of_size(std::string_view address, std::size_t size) {
    const std::string head = fmt::format("BT /F1 10 Tf 5 50 Td ({}) Tj ET\n", address);
    return deflated_repeat(head, " ", size - head.size());
}

constexpr std::string_view FONT =
    "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";

// Five pages: an address; contents that inflate past the cap; a form drawn
// from its resources that does; an address over a large picture, which the
// text of a page never decodes; an address beside an annotation whose
// appearance (drawn with the page's text) inflates past the cap.
std::string pdf_with_a_bomb_page() {
    const std::string page = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] ";
    const std::string image =
        deflated_repeat("", std::string(3 * 1024, '\0'), 2048);  // 1024 × 2048 RGB, 6 MiB
    return test::make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R 13 0 R] /Count 5 >>",
        page + "/Contents 7 0 R /Resources " + std::string(FONT) + " >>",
        page + "/Contents 8 0 R /Resources " + std::string(FONT) + " >>",
        page + "/Contents 9 0 R /Resources << /XObject << /X0 10 0 R >> >> >>",
        page + "/Contents 11 0 R /Resources << /XObject << /Im0 12 0 R >> /Font << /F1 << /Type "
               "/Font /Subtype "
               "/Type1 /BaseFont /Helvetica >> >> >> >>",
        stream_object("/Filter /FlateDecode", page_text_of_size("www.pierwsza.pl", 100)),
        stream_object("/Filter /FlateDecode",
                      page_text_of_size("www.druga.pl", LINK_PDF_STREAM_MAX + 1)),
        stream_object("", "q /X0 Do Q"),
        stream_object("/Type /XObject /Subtype /Form /BBox [0 0 300 100] /Resources " +
                          std::string(FONT) + " /Filter /FlateDecode",
                      page_text_of_size("www.trzecia.pl", LINK_PDF_STREAM_MAX + 1)),
        stream_object("",
                      "q 300 0 0 100 0 0 cm /Im0 Do Q BT /F1 10 Tf 5 50 Td (www.czwarta.pl) Tj ET"),
        stream_object(
            "/Type /XObject /Subtype /Image /Width 1024 /Height 2048 /ColorSpace /DeviceRGB "
            "/BitsPerComponent 8 /Filter /FlateDecode",
            image),
        page + "/Contents 14 0 R /Resources " + std::string(FONT) +
            " /Annots [<< /Type /Annot /Subtype /Text /Rect [0 0 50 20] /P 13 0 R /AP << /N 15 0 R "
            ">> >>] >>",
        stream_object("/Filter /FlateDecode", page_text_of_size("www.piata.pl", 100)),
        stream_object("/Type /XObject /Subtype /Form /BBox [0 0 50 20] /Resources " +
                          std::string(FONT) + " /Filter /FlateDecode",
                      page_text_of_size("www.wyglad.pl", LINK_PDF_STREAM_MAX + 1)),
    });
}

TEST(LinkWorkerTest, StartByteIsRequired) {
    TempDir dir;
    write_file(dir / "a.txt", "www.a.pl");
    for (std::uint8_t byte : {std::uint8_t{0}, std::uint8_t{2}}) {
        platform::WorkerProgram p;
        p.program = VARLO_PROGRAM;
        p.args = {"--inspect-links-worker", (dir / "a.txt").native()};
        auto worker = platform::Worker::start(p);
        ASSERT_TRUE(worker.ok()) << worker.error().message();
        ASSERT_TRUE(worker->send_byte(byte).ok());
        EXPECT_EQ(output_and_exit(*worker), std::make_pair(2, std::string()));
    }
}

TEST(LinkWorkerTest, DocumentsThroughTheRealWorker) {
    set_language("pl");
    for (const auto& [worker, config] : real_workers()) {
        SCOPED_TRACE(worker);
        TempDir dir;
        const std::string pdf = test::make_pdf({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Annots [<< /A << /S /URI /URI 4 0 R >> >>] >>",
            "(https://odwolanie.pl)",
        });
        write_file(dir / "a.pdf", pdf);
        // A page whose text holds an address, and its two encrypted twins.
        const std::string text = "BT /F1 10 Tf 5 50 Td (www.strona.pl) Tj ET";
        write_file(dir / "page.pdf",
                   test::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                   "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents 4 0 R /Resources "
                                   "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>",
                                   fmt::format("<< /Length {} >>\nstream\n{}\nendstream", text.size(), text)}));
        const std::string page = (dir / "page.pdf").native();
        ASSERT_EQ(std::system(("qpdf --encrypt u o 256 -- '" + page + "' '" + (dir / "user.pdf").native() + "'").c_str()), 0);
        ASSERT_EQ(std::system(("qpdf --encrypt '' o 256 -- '" + page + "' '" + (dir / "owner.pdf").native() + "'").c_str()),
                  0);
        ASSERT_EQ(::symlink((dir / "a.pdf").c_str(), (dir / "link.pdf").c_str()), 0);
        write_file(dir / "a.html", "<a href=\"https://a.pl/?x=1&amp;y=2\">");
        write_file(dir / "empty.txt", "");
        fs::create_directory(dir / "folder.txt");
        ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
        std::string big(LINK_DOCUMENT_MAX, ' ');
        big.replace(big.size() - 9, 8, "www.z.pl");
        write_file(dir / "exact.txt", big);
        write_file(dir / "over.txt", big + " ");
        write_file(dir / "a.doc", "www.a.pl");
        // No stream decodes past 4 MiB: a page that would is left out of the
        // text and noted, the other pages are read; exactly 4 MiB is read.
        write_file(dir / "bomb-page.pdf", pdf_with_a_bomb_page());
        write_file(
            dir / "exact-page.pdf",
            test::make_pdf(
                {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents 4 0 R "
                 "/Resources " +
                     std::string(FONT) + " >>",
                 stream_object("/Filter /FlateDecode",
                               page_text_of_size("www.dokladnie.pl", LINK_PDF_STREAM_MAX))}));
        // An object stream past 4 MiB is the reader's error.
        const auto object_stream_of_size = [](std::string_view head, std::size_t size) {
            return pdf_with_object_stream(stream_object("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode",
                                                        deflated_repeat(head, " ", size - head.size())));
        };
        write_file(dir / "objstm.pdf", object_stream_of_size("5 0 ", LINK_PDF_STREAM_MAX + 1));
        write_file(dir / "objstm-exact.pdf",
                   object_stream_of_size("5 0 (www.w-strumieniu.pl)", LINK_PDF_STREAM_MAX));
        const std::string limit = LIMIT + std::string(LINK_TEXT_FILE_LIMIT);
        const std::string images = " /" + std::string(LINK_NOTE_IMAGES);
        const std::string page_text = " /" + std::string(LINK_NOTE_PAGE_TEXT);
        const std::vector<std::pair<std::string, std::string>> cases = {
            {"a.pdf", "report: https://odwolanie.pl" + images},
            {"page.pdf", "report: www.strona.pl" + images},
            {"user.pdf", std::string(LINK_TEXT_PASSWORD)},
            {"owner.pdf", "report: www.strona.pl" + images},
            {"link.pdf", limit},
            {"a.html", "report: https://a.pl/?x=1&y=2"},
            {"empty.txt", "report:"},
            {"folder.txt", limit},
            {"fifo.txt", limit},
            {"exact.txt", "report: www.z.pl"},
            {"over.txt", limit},
            {"a.doc", "Nieobsługiwane: " + std::string(LINK_TEXT_KINDS)},
            {"bomb-page.pdf", "report: www.pierwsza.pl www.czwarta.pl" + page_text + images},
            {"exact-page.pdf", "report: www.dokladnie.pl" + images},
            {"objstm.pdf", "PDF: strumień obiektów 4 0 R po rozpakowaniu przekracza 4194304 bajtów"},
            {"objstm-exact.pdf", "report: www.w-strumieniu.pl" + images},
            {"missing.txt", "Błąd odczytu/zapisu: No such file or directory (os error 2)"},
        };
        expect_analysed(dir.path(), cases, config);
    }
}

// Hostile documents through the worker as shipped, under its real limits:
// each ends within them (with the limit's text where one is reached), and
// the document after it is analysed.
TEST(LinkWorkerTest, HostileDocumentsEndWithinTheLimits) {
    const std::optional<LinkRunnerConfig> config = plain_config();
    if (!config) GTEST_SKIP() << "no build without sanitizers at " << VARLO_PLAIN_PROGRAM
                              << " (cmake --build --preset release --target varlo)";
    set_language("pl");
    TempDir dir;
    // 768 MiB of white space behind the header of an object stream.
    write_file(dir / "objstm.pdf",
               pdf_with_object_stream(stream_object("/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode",
                                                    deflated_repeat("5 0 ", std::string(1024, ' '), 768 * 1024))));
    // A page of 100 MiB of text-showing operators, each line of 200 letters
    // below the last inside a tall page (text at one place is merged, text
    // off the page dropped). The page text is read as a stream: the worker
    // gets through it within its memory and time and answers.
    const std::string line = "(" + std::string(200, 'x') + ") Tj 0 -0.03 Td\n";
    const std::string text =
        deflated_repeat("BT /F1 0.5 Tf 5 49990 Td\n", line, (std::size_t{100} << 20) / line.size());
    write_file(dir / "contents.pdf",
               test::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                               "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 50000] /Contents 4 0 R /Resources "
                               "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>",
                               stream_object("/Filter /FlateDecode", text)}));
    write_file(dir / "deep.pdf", test::make_pdf({"<< /Type /Catalog /Pages 2 0 R /X " + std::string(60, '[') +
                                                     "(www.gleboko.pl)" + std::string(60, ']') + " >>",
                                                 "<< /Type /Pages /Kids [] /Count 0 >>"}));
    std::vector<std::string> crowd(200000, "1");
    crowd[0] = "<< /Type /Catalog /Pages 2 0 R >>";
    crowd[1] = "<< /Type /Pages /Kids [] /Count 0 >>";
    write_file(dir / "crowd.pdf", test::make_pdf(crowd));
    write_file(dir / "next.txt", "www.dalej.pl");
    const std::string images = " /" + std::string(LINK_NOTE_IMAGES);
    const std::string page_text = " /" + std::string(LINK_NOTE_PAGE_TEXT);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"objstm.pdf", "PDF: strumień obiektów 4 0 R po rozpakowaniu przekracza 4194304 bajtów"},
        {"next.txt", "report: www.dalej.pl"},
        {"contents.pdf", "report:" + page_text + images},
        {"next.txt", "report: www.dalej.pl"},
        {"deep.pdf", "report: /" + std::string(NOTE_PDF_DEPTH) + images},
        {"crowd.pdf", LIMIT + std::string(LINK_TEXT_OBJECTS)},
        {"next.txt", "report: www.dalej.pl"},
    };
    expect_analysed(dir.path(), cases, *config);
}

}  // namespace
}  // namespace varlo::gui

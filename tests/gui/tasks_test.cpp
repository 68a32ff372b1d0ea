// Background tasks of the window on fakes: the start and cancel of a task,
// the progress slot under concurrent reports, the progress page's tick, and
// each kind of request run on small fixtures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/container/factors.h"
#include "core/jobs/pack.h"
#include "core/services/i18n.h"
#include "gui/flow.h"
#include "gui/task_worker.h"
#include "tests/gui/support/fakes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zero_bomb.h"

namespace varlo::gui {
namespace {

using testing::FakeWindow;
using test::TempDir;
using test::write_file;
using Clock = std::chrono::steady_clock;

// Writes each taskbar call as one line into a vector it does not own, so a test can compare the
// calls, their values and their order in a single check.
struct TaskbarLog final : Taskbar {
    std::vector<std::string>* log;
    explicit TaskbarLog(std::vector<std::string>* l) : log(l) {}
    void set_state(TaskbarState s) override { log->push_back("state " + std::to_string(static_cast<int>(s))); }
    void set_value(std::uint64_t done, std::uint64_t total) override {
        log->push_back("value " + std::to_string(done) + "/" + std::to_string(total));
    }
};

// Leaving the scope sets Polish, not the language that was set before, so guards do not nest.
// Tests without a guard that compare Polish texts count on this.
class LanguageGuard {
public:
    explicit LanguageGuard(std::string_view code) { set_language(code); }
    ~LanguageGuard() { set_language("pl"); }
};

// Waits for the worker to end; the poster then holds what it posted.
void wait_for_post(FakeWindow& w) { w.app.flow.write()->worker.join(); }

TEST(StartTaskTest, PageTextsTimerAndOneOutcomeAfterTheStart) {
    // The title, the status and the current item must come out the same in both languages; only
    // the Cancel button follows the language.
    for (std::string_view lang : {"pl", "en"}) {
        LanguageGuard guard(lang);
        FakeWindow w;
        std::vector<std::string> bar;
        *w.app.taskbar.write() = std::make_unique<TaskbarLog>(&bar);
        // A leftover from an earlier task, so that the 0.0 expected below proves that the start
        // resets it.
        w.app.progress = 0.7;
        // An empty hash task ends at once, quite possibly before start_task returns.
        start_task(w.app, HashRequest{}, "hash", "Obliczanie");
        EXPECT_EQ(w.app.page, Page::progress);
        EXPECT_EQ(w.at(ctl::progress_title).text, "Obliczanie");
        EXPECT_EQ(w.at(ctl::progress_status).text, "Przygotowanie…");  // never translated
        EXPECT_EQ(w.at(ctl::progress_current).text, "");
        EXPECT_EQ(w.at(ctl::progress_cancel).text, lang == "pl" ? "Anuluj" : "Cancel");
        EXPECT_TRUE(w.at(ctl::progress_cancel).enabled);
        EXPECT_EQ(w.app.progress, 0.0);
        EXPECT_TRUE(w.host.timer_running);
        // One call only: the start sets the state, and values come with the timer's ticks, which
        // this test never runs.
        EXPECT_EQ(bar, std::vector<std::string>{"state 1"});
        EXPECT_EQ(w.app.flow.read()->task_name, "hash");
        // The join comes before the look at the posted messages, so the worker can no longer be
        // adding to them.
        wait_for_post(w);
        // The message is handled once, after the start: the outcome goes to its page.
        ASSERT_EQ(w.poster->posted.size(), 1u);
        // Called by hand in the event loop's place. It has to pass the outcome to the flow, stop
        // the timer and let go of both task and worker, or the second start below would not begin
        // from a clean state.
        EXPECT_EQ(on_task_done(w.app), Delivery::handled);
        EXPECT_EQ(w.flows.calls, std::vector<std::string>{"show_hash_result"});
        EXPECT_FALSE(w.host.timer_running);
        EXPECT_EQ(w.app.flow.read()->task, nullptr);
        EXPECT_FALSE(w.app.flow.read()->worker.joinable());
        // A second task starts fresh: no progress or cancel carried over.
        start_task(w.app, HashRequest{}, "hash", "Znowu");
        // The copy keeps the state alive for the checks. However quickly the worker ends, the task
        // is still held here, because its outcome is not taken until on_task_done runs below.
        std::shared_ptr<TaskState> second = w.app.flow.read()->task;
        ASSERT_NE(second, nullptr);
        EXPECT_FALSE(second->cancel().load());
        wait_for_post(w);
        EXPECT_EQ(on_task_done(w.app), Delivery::handled);
    }
}

TEST(StartTaskTest, CancelTwiceSetsTheFlagOnceAndTheButtonStaysDisabled) {
    LanguageGuard guard("en");
    FakeWindow w;
    // A bare state without a worker is enough, since cancelling only raises the flag in the state
    // and changes the button; ending is left to whoever reads the flag.
    auto task = std::make_shared<TaskState>();
    w.app.flow.write()->task = task;
    cancel_task(w.app);
    cancel_task(w.app);
    EXPECT_TRUE(task->cancel().load());
    EXPECT_EQ(w.at(ctl::progress_cancel).text, "Przerywanie…");
    EXPECT_FALSE(w.at(ctl::progress_cancel).enabled);
    // Without a task only the button changes.
    FakeWindow idle;
    cancel_task(idle.app);
    EXPECT_EQ(idle.at(ctl::progress_cancel).text, "Przerywanie…");
    EXPECT_FALSE(idle.at(ctl::progress_cancel).enabled);
}

// Each report carries the same number twice, in its counter and in its text, so a snapshot put
// together from two reports shows up as a mismatch between the fields.
TEST(ReportProgressTest, EightReportersNeverLeaveAMixedSnapshot) {
    TaskState state;
    std::atomic<bool> stop{false};
    std::vector<std::thread> reporters;
    for (int t = 0; t < 8; ++t) {
        reporters.emplace_back([&state, t] {
            for (std::uint64_t i = 0; i < 2000; ++i) {
                Progress p;
                // Unique over all threads, and its remainder by 8 is the thread's number. Thread 3
                // in round 5 reports 43, with forty letters 'd' followed by "43"; the reader gets
                // the 'd' back from 43 % 8 = 3.
                p.done = i * 8 + static_cast<std::uint64_t>(t);
                // The text is long enough to live on the heap, and names its counter.
                p.current = std::string(40, static_cast<char>('a' + t)) + std::to_string(p.done);
                report_progress(state, p);
            }
        });
    }
    std::uint64_t seen = 0;
    std::thread reader([&] {
        while (!stop.load()) {
            // The slot may still be empty when the reader starts before the first report, so an
            // empty answer is passed over and not counted as a failure.
            if (auto p = state.progress()) {
                ASSERT_EQ(p->current, std::string(40, static_cast<char>('a' + p->done % 8)) + std::to_string(p->done));
                ++seen;
            }
        }
    });
    for (auto& r : reporters) r.join();
    // Set only after the reporters are joined, so the reader keeps competing with them for as long
    // as any of them writes.
    stop = true;
    reader.join();
    ASSERT_TRUE(state.progress());
}

// The tick is given its time as an argument and the task its start, so speeds and remaining times
// come out exact without any sleeping.
TEST(ProgressTimerTest, StatusLinesBarAndTaskbar) {
    const Clock::time_point t0{};
    const auto at = [&](double s) { return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    const std::string sep = "  \u00b7  ";
    // One tick: the snapshot in the slot (or none), the seconds since the start, and what the
    // status line, the bar's fraction from 0 to 1 and the taskbar must then show.
    struct Case {
        std::string name;
        std::optional<Progress> p;
        double seconds;
        std::string lang = "pl";
        std::string task = "pack";
        std::string line;
        double fraction;
        std::vector<std::string> bar;
    };
    // With 50 of 100 bytes after 5 s the line shows 50%, 10 B/s and 50 / 10 = 5,0 s left. Time
    // under 1 ms counts as 1 ms: 1 byte of 1000 after 0.1 ms gives 1000 B/s, and 999 / 1000 rounds
    // to 1,0 s. For 300 of 200 the line and the fraction stop at 100%, while the taskbar gets the
    // raw numbers. A total of 0 sends the taskbar no value and shows no remaining time.
    const auto prog = [](std::uint64_t done, std::uint64_t total, std::uint64_t threads,
                         ProgressPhase phase = ProgressPhase::packing) {
        Progress p;
        // U+202E turns the direction of the text after it, which makes it a good probe for the
        // escaping checked at the end of each case.
        p.current = "a\u202Eb";
        p.done = done;
        p.total = total;
        p.threads = threads;
        p.phase = phase;
        return p;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"total 0", prog(1024, 0, 1), 1, "pl", "pack", "Pakowanie" + sep + "0%" + sep + "1,0 KB/s" + sep + "1 wątek", 0, {"state 2"}},
        {"done > total", prog(300, 200, 2), 1, "pl", "pack", "Pakowanie" + sep + "100%" + sep + "300 B/s" + sep + "2 wątki", 1, {"state 2", "value 300/200"}},
        {"done 0", prog(0, 100, 5), 1, "pl", "pack", "Pakowanie" + sep + "0%" + sep + "0 B/s" + sep + "5 wątków", 0, {"state 2", "value 0/100"}},
        {"first tick under 1 ms", prog(1, 1000, 12), 0.0001, "pl", "pack",
         "Pakowanie" + sep + "0%" + sep + "1000 B/s" + sep + "12 wątków" + sep + "zostało ~1,0 s", 0.001, {"state 2", "value 1/1000"}},
        {"deriving key", prog(50, 100, 22, ProgressPhase::deriving_key), 5, "pl", "pack",
         "Wyprowadzanie klucza z hasła (Argon2id)…" + sep + "zostało ~5,0 s", 0.5, {"state 2", "value 50/100"}},
        {"threads 22", prog(50, 100, 22), 5, "pl", "pack", "Pakowanie" + sep + "50%" + sep + "10 B/s" + sep + "22 wątki" + sep + "zostało ~5,0 s", 0.5, {"state 2", "value 50/100"}},
        {"threads 0", prog(50, 100, 0), 5, "pl", "pack", "Pakowanie" + sep + "50%" + sep + "10 B/s" + sep + "0 wątków" + sep + "zostało ~5,0 s", 0.5, {"state 2", "value 50/100"}},
        // A phase the table holds is shown in the window's language; one it
        // lacks stays Polish.
        {"english window", prog(50, 100, 2), 5, "en", "pack", "Compressing" + sep + "50%" + sep + "10 B/s" + sep + "2 threads" + sep + "~5,0 s left", 0.5, {"state 2", "value 50/100"}},
        {"english window, verifying", prog(50, 100, 2, ProgressPhase::verifying), 5, "en", "verify",
         "Verifying integrity" + sep + "50%" + sep + "10 B/s" + sep + "2 threads" + sep + "~5,0 s left", 0.5, {"state 2", "value 50/100"}},
        {"english window, scanning", prog(50, 100, 2, ProgressPhase::scanning), 5, "en", "pack",
         "Przeglądanie plików" + sep + "50%" + sep + "10 B/s" + sep + "2 threads" + sep + "~5,0 s left", 0.5, {"state 2", "value 50/100"}},
        // An open that has not reported derives no key yet (an archive
        // without a password never does): the page still prepares.
        {"no snapshot, open", std::nullopt, 1, "pl", "open", "Przygotowanie…", 0, {}},
        {"open, fingerprint", prog(50, 100, 1, ProgressPhase::hashing), 5, "pl", "open",
         "Liczenie sum kontrolnych" + sep + "50%" + sep + "10 B/s" + sep + "1 wątek" + sep + "zostało ~5,0 s", 0.5, {"state 2", "value 50/100"}},
        {"no snapshot, other", std::nullopt, 1, "pl", "hash", "Przygotowanie…", 0, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LanguageGuard guard(c.lang);
        FakeWindow w;
        std::vector<std::string> bar;
        *w.app.taskbar.write() = std::make_unique<TaskbarLog>(&bar);
        auto task = std::make_shared<TaskState>(t0);
        if (c.p) task->store_progress(*c.p);
        {
            // The block ends the write access before the tick, which needs the flow itself and
            // does nothing while someone else holds it, as the last part of this test shows.
            auto flow = w.app.flow.write();
            flow->task = task;
            flow->task_name = c.task;
        }
        // The text a start leaves on the page. Cases without a snapshot expect to find it after
        // the tick, together with an untouched taskbar.
        set_text(w.app, ctl::progress_status, "Przygotowanie…");
        on_progress_timer(w.app, at(c.seconds));
        EXPECT_EQ(w.at(ctl::progress_status).text, c.line);
        EXPECT_DOUBLE_EQ(w.app.progress, c.fraction);
        EXPECT_EQ(bar, c.bar);
        // The item is shown escaped: a name cannot reorder the line.
        if (c.p) {
            EXPECT_EQ(w.at(ctl::progress_current).text, "a\\u{202E}b");
        }
    }
    // Held state: nothing this tick.
    FakeWindow w;
    auto task = std::make_shared<TaskState>(t0);
    task->store_progress(prog(1, 2, 1));
    w.app.flow.write()->task = task;
    set_text(w.app, ctl::progress_status, "x");
    {
        // Held by the very thread that runs the tick, so a tick that waited for the flow would
        // hang here. It has to give up at once and leave the page to a later tick.
        auto held = w.app.flow.write();
        on_progress_timer(w.app, at(1));
    }
    EXPECT_EQ(w.at(ctl::progress_status).text, "x");
}

// ---- The worker, per kind ----

SecretBuffer secret(std::string_view s) { return SecretBuffer::from_slice(s); }

// A linear congruential generator with a fixed seed, so each run packs the same bytes, and they
// hardly compress. The state wraps at 32 bits, and the top byte is taken because the low bits of
// such a generator repeat after short cycles. The first state is 3554416254, which gives the byte
// 0xD3.
std::string random_text(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Packs a folder with one repetitive and one random file into `name`.varlo and returns its path.
// Without a password the archive is not encrypted. The name goes into the first file's text, so
// archives of different names differ in content too.
fs::path make_archive(const TempDir& t, std::string_view name, std::optional<std::string> password,
                      std::optional<fs::path> key_file = std::nullopt) {
    const fs::path input = t / (std::string(name) + "-in");
    write_file(input / "a.txt", std::string(4000, 'x') + std::string(name));
    write_file(input / "b.bin", random_text(70000));
    PackOptions o;
    // Low costs keep each key derivation short; the test of candidates derives one for each
    // password it tries.
    o.kdf = KdfParams{8, 1, 1};
    o.threads = 1;
    if (password) o.password = secret(*password);
    o.key_file = key_file;
    o.level = Level::fast;
    const fs::path out = t / (std::string(name) + ".varlo");
    const CancelFlag never{false};
    auto r = pack_archive({input}, out, o, {}, never);
    // ASSERT cannot be used in a function that returns a value, so a failed packing is recorded
    // here and the path is returned all the same; the test then fails again where it opens the
    // archive.
    if (!r) ADD_FAILURE() << r.error().message();
    return out;
}


std::string hex_of(std::string_view data, HashAlgo algo) {
    StreamDigest d(algo);
    d.update({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    return d.finish_hex();
}

// One open: the password typed by the user, the candidates to try without one, whether the archive
// needs a key file, and whether that file is absent.
struct OpenCase {
    std::string name;
    std::optional<std::string> typed;
    std::vector<std::string> candidates;
    bool key_archive;
    bool key_file_missing;
    std::string expect;  // "opened <password>" or the error kind
    // The phases reported, in order: k a key derivation, h the fingerprint
    // (its reports counted once).
    std::string phases;
};

// Flattens an outcome to one word or two, so that a failed comparison prints what happened. An
// archive opened without a password gives "opened -".
std::string describe(TaskOutcome& o) {
    if (auto* opened = std::get_if<OpenedOutcome>(&o))
        return "opened " + (opened->password ? std::string(opened->password->view()) : std::string("-"));
    if (auto* failed = std::get_if<FailedOutcome>(&o)) return std::string(error_kind_name(failed->error.kind()));
    return "other";
}

TEST(RunTaskTest, OpenTriesCandidatesUntilOneFits) {
    TempDir t;
    const fs::path plain = make_archive(t, "plain", std::nullopt);
    const fs::path locked = make_archive(t, "locked", std::string("dobre"));
    write_file(t / "klucz.bin", "tajny klucz");
    const fs::path keyed = make_archive(t, "keyed", std::string("dobre"), t / "klucz.bin");
    // clang-format off
    const std::vector<OpenCase> cases = {
        // An archive without a password derives no key: only its
        // fingerprint is reported.
        {"none, plain", std::nullopt, {}, false, false, "opened -", "h"},
        {"none, encrypted", std::nullopt, {}, false, false, "password_required", ""},
        {"second right", std::nullopt, {"zle", "dobre"}, false, false, "opened dobre", "kkh"},
        {"typed wrong ends the search", std::string("zle"), {"dobre"}, false, false, "wrong_password", "k"},
        // A wrong vault password on a key-file archive fails as the
        // wrong-factors error; it is skipped like a wrong password.
        {"key file, wrong then right", std::nullopt, {"zle", "dobre"}, true, false, "opened dobre", "kkh"},
        {"key file missing: tried once", std::nullopt, {"zle", "dobre"}, true, true, "factor_required", "k"},
    };
    // clang-format on
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        OpenRequest r;
        // The case's name chooses the archive here: only "none, plain" gets the unencrypted one,
        // so renaming that case would hand it the locked archive.
        r.archive = c.key_archive ? keyed : (c.name == "none, plain" ? plain : locked);
        for (const std::string& p : c.candidates) r.candidates.push_back(secret(p));
        // A typed password goes into the credentials, apart from the candidates. When it is wrong
        // the search ends there, even though a candidate in the list would have fitted.
        if (c.typed) r.credentials.password = secret(*c.typed);
        // Nothing ever writes brak.bin, so reading the key file fails whatever the password.
        // Further candidates could not help, which is why that case expects a single derivation.
        if (c.key_archive) r.credentials.key_file = c.key_file_missing ? t / "brak.bin" : t / "klucz.bin";
        std::string phases;
        std::optional<Progress> last;
        TaskOutcome o = open_with_candidates(r, [&](const Progress& p) {
            const char letter = p.phase == ProgressPhase::deriving_key ? 'k'
                                : p.phase == ProgressPhase::hashing    ? 'h'
                                                                       : '?';
            // Reports of the fingerprint in a row add one letter, while each report of a
            // derivation adds its own. Two derivations followed by three hashing reports give
            // "kkh". This relies on a derivation being reported once. A phase outside these two
            // shows as '?' and fails the comparison.
            if (phases.empty() || phases.back() != 'h' || letter != 'h') phases += letter;
            last = p;
        });
        EXPECT_EQ(describe(o), c.expect);
        EXPECT_EQ(phases, c.phases);
        if (auto* opened = std::get_if<OpenedOutcome>(&o)) {
            EXPECT_EQ(opened->archive_sha256.size(), 64u);
            EXPECT_NE(opened->opened, nullptr);
            // The fingerprint's bytes: every byte of the archive, counted to its end.
            ASSERT_TRUE(last);
            // The last report of a successful open belongs to the fingerprint, so its total is the
            // size of the archive on disk, not that of the unpacked files.
            EXPECT_EQ(last->total, fs::file_size(r.archive));
            EXPECT_EQ(last->done, last->total);
            EXPECT_EQ(last->current, r.archive.filename().string());
        }
    }
    // The predicate itself: only the key-check failure counts as wrong factors.
    EXPECT_TRUE(is_wrong_factors(CoreError::factor_required("nieprawidłowe hasło albo inny plik-klucz / klucz FIDO2")));
    // Both errors are of the same kind and differ in their message alone, so rewording the
    // key-check message can break the predicate. An unreadable key file must not count, or the
    // search would go on through all candidates.
    EXPECT_FALSE(is_wrong_factors(CoreError::factor_required("nie mozna odczytac pliku-klucza x: y")));
    EXPECT_FALSE(is_wrong_factors(CoreError::wrong_password()));
}

TEST(RunTaskTest, SplitArchiveFingerprintAndMissingPart) {
    TempDir t;
    const fs::path whole_file = make_archive(t, "split", std::nullopt);
    std::ifstream in(whole_file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Parts are the archive's bytes cut in order: three of them.
    std::vector<fs::path> parts;
    // Rounded up past a third, so three parts cover every byte: 10 bytes would be cut into 4, 4
    // and 2. The last part is the shorter one, and substr stops at the end by itself.
    const std::size_t third = bytes.size() / 3 + 1;
    for (std::size_t i = 0; i < 3; ++i) {
        parts.push_back(t / fmt::format("czesci.varlo.{:03}", i + 1));
        write_file(parts.back(), std::string_view(bytes).substr(i * third, third));
    }
    OpenRequest ok;
    // Only the first part is named; the open finds the others by their numbers.
    ok.archive = parts.front();
    TaskOutcome opened = open_with_candidates(ok);
    ASSERT_TRUE(std::holds_alternative<OpenedOutcome>(opened)) << describe(opened);
    // The fingerprint is the SHA-256 of the parts one after another.
    EXPECT_EQ(std::get<OpenedOutcome>(opened).archive_sha256, hex_of(bytes, HashAlgo::sha256));

    // The first part stays, so the open starts normally and has to notice the gap itself, naming
    // the number of the part it lacks.
    fs::remove(parts[2]);
    OpenRequest broken;
    broken.archive = parts.front();
    TaskOutcome failed = open_with_candidates(broken);
    ASSERT_TRUE(std::holds_alternative<FailedOutcome>(failed)) << describe(failed);
    const CoreError& e = std::get<FailedOutcome>(failed).error;
    EXPECT_EQ(e.kind(), ErrorKind::corrupted) << e.message();
    EXPECT_EQ(e.detail_text(), "brak części nr 3 (albo część jest uszkodzona)");
}

TEST(RunTaskTest, ChecksumFileCases) {
    // A checksum file and the report expected for it. The lists hold names as the file writes
    // them, in its order; malformed counts lines that could not be read as entries.
    struct Case {
        std::string name;
        std::string file_name;
        std::string text;  // {a}, {b}: digests of a.txt and b.txt in the case's algorithm
        HashAlgo algo;
        std::vector<std::string> ok, mismatched, missing;
        std::uint64_t malformed;
    };
    TempDir t;
    write_file(t / "a.txt", "alfa");
    write_file(t / "sub" / "b (1).txt", "beta");
    write_file(t / "*gwiazdka", "g");
    fs::create_directories(t / "folder");
    // Opening a FIFO for reading blocks until somebody writes to it, and nobody does here, so a
    // check that tried to hash it would never return.
    ASSERT_EQ(::mkfifo((t / "kolejka").c_str(), 0600), 0);
    const auto d = [](std::string_view s, HashAlgo a) { return hex_of(s, a); };
    const std::string a256 = d("alfa", HashAlgo::sha256), a512 = d("alfa", HashAlgo::sha512);
    // The file's name decides the algorithm first: with sha512 in it, a line of 64 digits is
    // malformed. A name that says nothing leaves it to the entries, by tag or by length, so 128
    // digits mean SHA-512. A file listed twice, once with a wrong digest, appears under both ok
    // and mismatched. Comments and blank lines are not counted as malformed.
    const std::vector<Case> cases = {
        {"plain sha256", "SHA256SUMS", a256 + "  a.txt\n" + std::string(64, '0') + " *a.txt\n# komentarz\n\n",
         HashAlgo::sha256, {"a.txt"}, {"a.txt"}, {}, 0},
        {"sha512 name, 64-digit digests", "x.sha512", a256 + "  a.txt\n", HashAlgo::sha512, {}, {}, {}, 1},
        {"no name, 128 digits", "sumy.txt", a512 + "  a.txt\n", HashAlgo::sha512, {"a.txt"}, {}, {}, 0},
        {"tagged blake3 with ( in the name", "sumy.txt",
         "BLAKE3 (sub/b (1).txt) = " + d("beta", HashAlgo::blake3) + "\n", HashAlgo::blake3, {"sub/b (1).txt"}, {}, {}, 0},
        {"binary marks", "sumy.txt", a256 + " **a.txt\n", HashAlgo::sha256, {"a.txt"}, {}, {}, 0},
        {"backslashes and climbing out", "sumy.txt",
         d("beta", HashAlgo::sha256) + "  sub\\b (1).txt\n" + a256 + "  ../a.txt\n", HashAlgo::sha256,
         {"sub\\b (1).txt"}, {}, {"../a.txt"}, 0},
        {"non-hex digest and no space", "sumy.txt", std::string(63, 'a') + "g  a.txt\nbezspacji\n", HashAlgo::sha256, {}, {}, {}, 2},
        // A name that holds sha384 selects SHA3-256; its 96-digit entries are malformed.
        {"sha384 name", "SHA384SUMS", std::string(96, 'a') + "  a.txt\n", HashAlgo::sha3, {}, {}, {}, 1},
        // Only regular files are hashed: a FIFO would block the task, a folder is no file.
        {"fifo and folder", "sumy.txt", a256 + "  kolejka\n" + a256 + "  folder\n" + a256 + "  brak.txt\n",
         HashAlgo::sha256, {}, {}, {"kolejka", "folder", "brak.txt"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(t / c.file_name, c.text);
        // Only the path of the checksum file is passed, so the names inside it are looked up from
        // the folder it lies in.
        auto r = check_sums_file(t / c.file_name);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->algorithm, c.algo);
        EXPECT_EQ(r->ok, c.ok);
        EXPECT_EQ(r->mismatched, c.mismatched);
        EXPECT_EQ(r->missing, c.missing);
        EXPECT_EQ(r->malformed, c.malformed);
        // Several cases reuse the name sumy.txt, so each removes its file before the next one
        // begins.
        fs::remove(t / c.file_name);
    }
}

// The lines sha256sum escapes: an escaped backslash is part of the name,
// as it is for sha256sum -c; an escape it does not know spoils the line.
TEST(RunTaskTest, ChecksumFileWithEscapedNames) {
    TempDir t;
    write_file(t / "we\\ird", "alfa");
    write_file(t / "nowa\nlinia", "alfa");
    // The same content under the path that a backslash read as a separator would lead to. It stays
    // in place when the file with the backslash is removed below.
    write_file(t / "we" / "ird", "alfa");
    const std::string a = hex_of("alfa", HashAlgo::sha256);
    // In the file the first line reads we\\ird after its leading backslash and stands for we\ird;
    // the second is a tagged line whose \n becomes a real line break. The third holds \q, which is
    // no known escape, and is the one malformed line.
    write_file(t / "sumy.txt", "\\" + a + "  we\\\\ird\n\\SHA256 (nowa\\nlinia) = " + a + "\n\\" +
                                   a + "  zle\\q\n");
    auto r = check_sums_file(t / "sumy.txt");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ok, (std::vector<std::string>{"we\\ird", "nowa\nlinia"}));
    EXPECT_TRUE(r->mismatched.empty());
    EXPECT_TRUE(r->missing.empty());
    EXPECT_EQ(r->malformed, 1u);
    // With this file gone, we/ird with a matching digest is still there. The entry must turn up as
    // missing all the same, which proves that an escaped backslash is not taken for a folder
    // separator.
    fs::remove(t / "we\\ird");
    auto gone = check_sums_file(t / "sumy.txt");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->missing, std::vector<std::string>{"we\\ird"});
}

TEST(RunTaskTest, UnreadableChecksumFiles) {
    TempDir t;
    write_file(t / "zle.sha256", "\xff\xfe  a\n");
    {
        // 257 MiB, sparse: refused by its size before anything is read.
        std::ofstream f(t / "duzy.sha256", std::ios::binary);
        // Seeking to one byte before the end and writing that byte gives the full size, while the
        // file takes up next to no room on a file system that supports holes.
        f.seekp((257 << 20) - 1);
        f.put('\n');
    }
    ASSERT_EQ(::mkfifo((t / "kolejka.sha256").c_str(), 0600), 0);
    // The expected details are the system's own error texts, taken from strerror here as well, so
    // they match whatever the C library words them like.
    const struct {
        std::string file;
        std::string detail;
    } cases[] = {
        {"zle.sha256", "stream did not contain valid UTF-8"},
        {"duzy.sha256", std::string(strerror(EFBIG))},
        {"kolejka.sha256", std::string(strerror(EINVAL))},
    };
    for (const auto& c : cases) {
        CheckRequest req{t / c.file};
        TaskRequest r = std::move(req);
        TaskState state;
        // Runs the request on the test's own thread, without a worker or a window. Problems with
        // the file must come back as a failed outcome.
        TaskOutcome o = run_request(r, state);
        ASSERT_TRUE(std::holds_alternative<FailedOutcome>(o)) << c.file;
        const CoreError& e = std::get<FailedOutcome>(o).error;
        EXPECT_EQ(e.kind(), ErrorKind::invalid_input);
        EXPECT_EQ(e.detail_text(), "Nie można odczytać " + (t / c.file).string() + ": " + c.detail);
    }
}

TEST(RunTaskTest, RatioBombExtractionEndsWithLimit) {
    TempDir t;
    test::write_zero_bomb(t / "bomb.varlo", {65, 4, 4194304, true});
    Credentials none;
    auto opened = open_any(t / "bomb.varlo", none);
    // Opening has to succeed: the limit is meant to strike while the data is unpacked, so a
    // failure this early would not test the extraction.
    ASSERT_TRUE(opened) << opened.error().message();
    // The request shares ownership of the opened archive, as a task may outlive the page that
    // asked for it.
    TaskRequest r =
        ExtractRequest{t / "out", std::make_shared<const OpenedArchive>(std::move(*opened))};
    TaskState state;
    TaskOutcome o = run_request(r, state);
    ASSERT_TRUE(std::holds_alternative<FailedOutcome>(o));
    EXPECT_EQ(std::get<FailedOutcome>(o).error.kind(), ErrorKind::limit);
}

// A hash task shows its progress by bytes on the progress page, and stops
// when asked: the page's Cancel ends it as cancelled.
TEST(RunTaskTest, HashRowsProgressByBytesAndCancel) {
    TempDir t;
    write_file(t / "a", "alfa");
    write_file(t / "b", std::string(3u << 20, 'b'));
    // The third path does not exist. It must give a row with an error and leave the other two rows
    // intact, not fail the whole task.
    TaskRequest r = HashRequest{{t / "a", t / "b", t / "brak"}, {HashAlgo::blake3}};
    TaskState state;
    TaskOutcome o = run_request(r, state);
    ASSERT_TRUE(std::holds_alternative<HashedOutcome>(o));
    const auto& rows = std::get<HashedOutcome>(o).rows;
    ASSERT_EQ(rows.size(), 3u);
    // Present although the request names only BLAKE3.
    EXPECT_EQ(rows[0].sha256, hex_of("alfa", HashAlgo::sha256));
    EXPECT_TRUE(rows[2].error);
    const std::optional<Progress> p = state.progress();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->phase, ProgressPhase::hashing);
    // The missing file adds nothing: 4 bytes of "alfa" and 3145728 of the other file make 3145732.
    // The count can therefore still reach its total.
    EXPECT_EQ(p->total, 4u + (3u << 20));
    EXPECT_EQ(p->done, p->total);
    EXPECT_NE(progress_status_line(*p, 1.0).find("Liczenie sum kontrolnych  ·  100%"),
              std::string::npos);

    TaskRequest again = HashRequest{{t / "a", t / "b"}, {}};
    TaskState cancelled;
    // Raised before the run, so the result does not depend on how fast the files are hashed.
    cancelled.cancel().store(true);
    TaskOutcome stopped = run_request(again, cancelled);
    ASSERT_TRUE(std::holds_alternative<FailedOutcome>(stopped));
    EXPECT_EQ(std::get<FailedOutcome>(stopped).error.kind(), ErrorKind::cancelled);
}

// The window never answers the PIN question; cancelling the task ends the
// wait for it at once, cancelled.
TEST(TaskStateTest, AnUnansweredPinQuestionEndsWhenTheTaskIsCancelled) {
    TaskState state;
    testing::FakePoster poster;
    // Carries the answer from the worker to this thread. The future has to be taken before the
    // task is moved into the thread, as the moved-from object no longer has a shared state.
    std::packaged_task<Result<SecretBuffer>()> asking(
        [&] { return state.ask_pin(false, &poster); });
    std::future<Result<SecretBuffer>> asked = asking.get_future();
    std::thread worker(std::move(asking));
    // May come before the worker has begun to wait or after it; the question must end in both
    // orders. If the wait missed the flag, the get below would block for good.
    state.cancel().store(true);
    const Result<SecretBuffer> answer = asked.get();
    worker.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::cancelled);
}

// A window's background threads (folder sizing, update checks) belong to
// its state, which waits for them as it goes.
TEST(BackgroundThreadsTest, TheWindowStateJoinsItsBackgroundThreads) {
    std::atomic<bool> finished{false};
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    {
        FakeWindow w;
        // The thread stops at once on the future, so it is sure to be still running when the
        // number of background threads is checked.
        ASSERT_TRUE(start_background(w.app, [released, &finished] {
            released.wait();
            finished.store(true);
        }));
        EXPECT_EQ(w.app.background->size(), 1u);
        // Released before the scope ends, because the window's destructor waits for the thread and
        // would otherwise never return.
        go.set_value();
    }
    // Read right after the window is gone. Without the join in its destructor the thread might not
    // have stored the flag yet; the flag itself is declared outside the scope, so it outlives the
    // thread.
    EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace varlo::gui

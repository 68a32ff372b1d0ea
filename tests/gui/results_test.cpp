// The result pages and the command dispatch on fakes: what each report
// shows, where a failure goes, and which handler each command reaches.
#include <algorithm>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/services/i18n.h"
#include "core/services/send.h"
#include "core/services/settings.h"
#include "gui/flow.h"
#include "tests/gui/support/fakes.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::FakeWindow;
using Lines = std::vector<std::string>;

// One row of the report table. The page is built while the table is initialised, so the loop below
// only compares it with what the row expects.
struct PageCase {
    std::string name;
    ResultPage page;
    std::string title;
    bool success;
    Lines lines;  // checked as a contiguous run inside the page's lines
    // nullopt expects a page with no folder to show. The comparison is exact, so a page that gains
    // a folder fails its row.
    std::optional<fs::path> folder;
};

// Tries the run at each start where it still fits: 4 lines and a run of 2 give starts 0, 1 and 2.
// The bound adds to i instead of subtracting sizes, because all.size() - run.size() would wrap
// round when the run is the longer one. An empty run matches any page.
bool contains_run(const Lines& all, const Lines& run) {
    if (run.empty()) return true;
    for (std::size_t i = 0; i + run.size() <= all.size(); ++i)
        if (std::equal(run.begin(), run.end(), all.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    return false;
}

// Used for failure messages, so that a failed run check prints the whole page instead of just
// "false".
std::string joined(const Lines& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

TEST(ResultPagesTest, ReportsToTitleSuccessLinesAndFolder) {
    // The sizes are chosen for their rounding: 1000000 / 1024 shows as 976,6 KB, 417000 / 1024 as
    // 407,2 KB, and 417000 of 1000000 as 41,7%.
    PackReport pack;
    pack.output = "/out/a.varlo";
    pack.bytes_in = 1000000;
    pack.bytes_out = 417000;
    pack.files = 1;
    pack.encryption = "brak";
    PackReport empty_pack = pack;
    // Nothing read means the ratio has no divisor. The page must then show 100,0% beside 0 B → 10
    // B.
    empty_pack.bytes_in = 0;
    empty_pack.bytes_out = 10;
    PackReport split = pack;
    // The page shows the output path first and goes straight on to part .002. As the expected
    // lines must be contiguous, a .001 line between them would fail the row.
    split.parts = {"/out/a.varlo.001", "/out/a.varlo.002", "/out/a.varlo.003"};

    // verified is left unset here, and the page must then say that the format carries no checksums
    // instead of confirming integrity.
    ExtractReport zip;
    zip.destination = fs::path("/cel");
    zip.files = 2;
    ExtractReport one;
    one.files = 1;
    one.verified = 1;
    // Copied from the one-file report so that just the counts differ. The pair pins the Polish
    // word forms: "dla 1 pliku" but "dla 2 plików".
    ExtractReport two = one;
    two.files = two.verified = 2;
    ExtractReport blocked;
    blocked.destination = fs::path("/cel");
    blocked.files = 3;
    // One blocked path turns the page into a failure, although three files were extracted.
    blocked.unsafe_paths = {"../zly"};
    ExtractReport names;
    names.destination = fs::path("/cel");
    names.files = 1;
    names.verified = 1;
    // U+202E makes the text after it display right to left, so this name would look like
    // "fakturaexe.pdf". The escape takes exactly four hex digits, so the f of "fdp" is not
    // swallowed by it.
    names.suspicious = {"faktura\u202Efdp.exe"};
    names.renamed = {{"a\r\nOK         falszywy", "a (1)"}};
    names.mismatched = {};
    // Devices and pipes are skipped as links are, and listed with them.
    ExtractReport skipped;
    skipped.destination = fs::path("/cel");
    skipped.files = 1;
    // The page must keep this order: fifo, lnk, blk. The two special files are in both lists,
    // which is what the count at the end of the test relies on.
    skipped.links_skipped = {"fifo", "lnk", "blk"};
    skipped.specials_skipped = {"fifo", "blk"};
    ExtractReport mismatch;
    mismatch.files = 2;
    // U+2028 is a Unicode line separator. The loop's search for \r and \n would not notice it, so
    // the row itself expects the escaped form.
    mismatch.mismatched = {"x\u2028y"};

    CheckReport bad;
    // With every counter at zero, the malformed lines alone must make the check a failure.
    // Otherwise a list that could not be read would pass as matching.
    bad.malformed = 3;
    CheckReport fine;
    fine.ok = {"a"};
    // The other check reports leave the algorithm at its default, which the page names SHA-256.
    // This one shows that the label follows the field.
    fine.algorithm = HashAlgo::blake3;
    // A file of more names than a report keeps: the first names, then how many more.
    CheckReport many;
    many.ok = {"a"};
    // Unlisted names count in the totals: 1 + 1 gives 2 matching, and below 1 + 5 gives 6
    // mismatched. The page lists mismatched names first, then missing, then matching, with the "…
    // i N innych" line closing its own group.
    many.ok_unlisted = 1;
    many.mismatched = {"x"};
    many.mismatched_unlisted = 5;
    many.missing = {"m"};

    RepairReport whole;
    whole.format = "Varlo";
    whole.recovered = {"a", "b"};
    whole.bytes = 2048;
    whole.recovered_bytes = 2048;
    RepairReport partial = whole;
    // The damaged file's bytes were written but not recovered whole.
    partial.damaged = {"c"};
    // The page must report recovered_bytes, still 2048 and shown as 2,0 KB. Taking bytes instead
    // would add the 465000 of the damaged file to what was recovered whole.
    partial.bytes = 2048 + 465000;
    // Notes are free text, so they go through the same escaping as file names.
    partial.notes = {"uwaga\r\nfalsz"};

    FileDigest good;
    // The page takes its folder from this first row's path. The title counts both rows, but the
    // failed one below makes the page unsuccessful.
    good.path = "/d/a";
    good.size = 4;
    good.sha256 = std::string(64, 'a');
    good.others = {{"BLAKE3", std::string(64, 'b')}};
    FileDigest failed;
    // The path of a failed row must be escaped too, as it is printed on the error line.
    failed.path = "/d/b\u202E";
    failed.error = "brak dostępu";

    // clang-format off
    const std::vector<PageCase> cases = {
        {"pack 41,7", pack_result_page(pack), "Archiwum zapisane", true,
         {"Rozmiar: 976,6 KB → 407,2 KB (41,7%)"}, fs::path("/out/a.varlo")},
        {"pack 0 bytes in", pack_result_page(empty_pack), "Archiwum zapisane", true, {"Rozmiar: 0 B → 10 B (100,0%)"}, fs::path("/out/a.varlo")},
        {"three parts", pack_result_page(split), "Archiwum zapisane", true,
         {"Archiwum: /out/a.varlo", "         /out/a.varlo.002", "         /out/a.varlo.003", "Format: Varlo"}, fs::path("/out/a.varlo")},
        {"zip without sums", extract_result_page(zip, false, fs::path("/a.zip")), "Rozpakowano", true,
         {"", "Ten format nie zawiera sum kontrolnych plików - integralności nie da się potwierdzić."}, fs::path("/cel")},
        {"1 pliku", extract_result_page(one, true, fs::path("/x/a.varlo")), "Archiwum jest nienaruszone", true,
         {"Archiwum: a.varlo", "Zawartość: 1 plik, 0 folderów, 0 B", "Czas: 0,0 s (0 B/s), 0 wątków", "",
          "Integralność potwierdzona: sumy kontrolne zgodne dla 1 pliku."}, std::nullopt},
        {"2 plików", extract_result_page(two, true, fs::path("/x/a.varlo")), "Archiwum jest nienaruszone", true,
         {"Integralność potwierdzona: sumy kontrolne zgodne dla 2 plików."}, std::nullopt},
        {"ZABLOKOWANO", extract_result_page(blocked, false, std::nullopt), "Zablokowano niebezpieczne pozycje", false,
         {"", "ZABLOKOWANO pozycje z niebezpieczną ścieżką (próba zapisu poza folder docelowy):", "  ../zly"}, fs::path("/cel")},
        {"names escaped on one line", extract_result_page(names, false, std::nullopt), "Rozpakowano", true,
         {"", "Pliki już istniały - zapisano pod nową nazwą:", "  a\\u{000D}\\u{000A}OK         falszywy → a (1)", "",
          "UWAGA - nazwy z ukrytymi znakami sterującymi (możliwe podszywanie się pod inny typ pliku):",
          "  faktura\\u{202E}fdp.exe"}, fs::path("/cel")},
        {"links and special files", extract_result_page(skipped, false, std::nullopt), "Rozpakowano", true,
         {"", "Pominięto dowiązania symboliczne (nigdy nie są tworzone):", "  fifo", "  lnk", "  blk"}, fs::path("/cel")},
        {"mismatch", extract_result_page(mismatch, true, fs::path("a.varlo")), "Naruszona integralność", false,
         {"NIEZGODNE SUMY KONTROLNE - te pliki różnią się od zapisanych w archiwum:", "  x\\u{2028}y"}, std::nullopt},
        {"all malformed", check_result_page(bad), "Sumy kontrolne się nie zgadzają", false,
         {"SHA-256: zgodnych 0, niezgodnych 0, brakujących 0", "Pominięte wiersze o nieprawidłowym formacie: 3", ""},
         std::nullopt},
        {"more names than kept", check_result_page(many), "Sumy kontrolne się nie zgadzają", false,
         {"SHA-256: zgodnych 2, niezgodnych 6, brakujących 1", "", "NIEZGODNY  x", "… i 5 innych", "BRAK       m",
          "OK         a", "… i 1 innych"},
         std::nullopt},
        {"check fine", check_result_page(fine), "Wszystkie pliki zgodne", true,
         {"BLAKE3: zgodnych 1, niezgodnych 0, brakujących 0", "", "OK         a"}, std::nullopt},
        {"repair whole", repair_result_page(whole, fs::path("/r")), "Odzyskano wszystkie pliki", true,
         {"Format: Varlo", "Odzyskano w całości: 2 pliki (2,0 KB)"}, fs::path("/r")},
        {"repair partial", repair_result_page(partial, fs::path("/r")), "Odzyskano część danych", false,
         {"Format: Varlo", "Odzyskano w całości: 2 pliki (2,0 KB)", "",
          "Odzyskano częściowo (uszkodzone fragmenty wypełniono zerami):", "  c", "uwaga\\u{000D}\\u{000A}falsz"},
         fs::path("/r")},
        {"hash rows", hash_result_page({good, failed}), "Sumy kontrolne: 2 pliki", false,
         {"/d/a  (4 B)", "  SHA-256   " + std::string(64, 'a'), "  BLAKE3    " + std::string(64, 'b'),
          "BŁĄD  /d/b\\u{202E}: brak dostępu"}, fs::path("/d/a")},
    };
    // clang-format on
    for (const PageCase& c : cases) {
        // The checks do not stop the loop when they fail, so the trace is what tells which row a
        // failure belongs to.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.page.title, c.title);
        EXPECT_EQ(c.page.success, c.success);
        EXPECT_TRUE(contains_run(c.page.lines, c.lines)) << joined(c.page.lines);
        EXPECT_EQ(c.page.folder, c.folder);
        // Goes over the whole page, not just the expected run. The result text box joins lines
        // with a line break, so a break inside a line would look like an extra row.
        for (const std::string& line : c.page.lines) {
            EXPECT_EQ(line.find('\r'), std::string::npos);
            EXPECT_EQ(line.find('\n'), std::string::npos);
        }
    }
    // A special file is listed once, among the links.
    const Lines lines = extract_result_page(skipped, false, std::nullopt).lines;
    // The run check would still pass if the name appeared again further down, so the occurrences
    // are counted.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "  fifo"), 1) << joined(lines);
}

TEST(ResultPagesTest, ResultPageControlsAndTheTextCap) {
    FakeWindow w;
    // Path and digest give at least 127 characters a row, so 200000 rows come to more than 25
    // million, before any labels.
    std::vector<FileDigest> rows(200000);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].path = "/bardzo/dluga/sciezka/" + std::string(40, 'n') + std::to_string(i);
        rows[i].sha256 = std::string(64, 'f');
    }
    show_hash_result(w.app, rows);
    EXPECT_EQ(w.app.page, Page::result);
    // Focus must land on the button that leaves the page, so the keyboard works there at once.
    EXPECT_EQ(w.host.focused(), find_control(w.app, ctl::result_done));
    EXPECT_TRUE(w.at(ctl::result_show_folder).enabled);
    EXPECT_LE(w.at(ctl::result_text).text.size(), RESULT_TEXT_LIMIT);
    // The lower bound matters as much as the upper one: the text must be cut close to the limit,
    // within 200 characters, and not dropped or cut far too short.
    EXPECT_GT(w.at(ctl::result_text).text.size(), RESULT_TEXT_LIMIT - 200);

    // Shown in the same window after the huge page, so it also proves that the old text, the
    // enabled folder button and the success flag are replaced.
    show_result_page(w.app, false, "t", {"a", "b"}, std::nullopt);
    // Line breaks are CR LF between lines, with none after the last one.
    EXPECT_EQ(w.at(ctl::result_text).text, "a\r\nb");
    EXPECT_FALSE(w.at(ctl::result_show_folder).enabled);
    EXPECT_FALSE(w.app.result_ok);
}

TEST(TaskErrorTest, Routing) {
    // An empty title, lines or batch_lines means that part is not checked, not that it must be
    // empty. The page is compared in every row.
    struct Case {
        std::string name;
        CoreError error;
        std::string task;
        bool batch;
        Page page;
        std::string title;
        Lines lines;
        Lines batch_lines;
    };
    // Makes a new error for each use, as a row needs one for the call and one for the message it
    // expects.
    const auto corrupted = [] { return CoreError::corrupted("zle"); };
    std::vector<Case> cases;
    // A wrong password leads back to the password page instead of a failure page, so the user can
    // try again.
    cases.push_back({"open wrong password", CoreError::wrong_password(), "open", false, Page::password, "", {}, {}});
    // A running batch does not change this: the missing factor is asked for and the item is not
    // written off as a failed line.
    cases.push_back({"open key factors in a batch", CoreError::factor_required("x"), "open", true, Page::password, "", {}, {}});
    // Send does not write its failure into the batch. It gets a result page with the error, an
    // empty line and two lines on what happened to the output.
    cases.push_back({"send tampered", CoreError::tampered("z"), "send", true, Page::result, "Nie udało się przygotować przesyłki",
                     {CoreError::tampered("z").message(), "", "Folder wyniku został usunięty - nic nie zostało przygotowane do wysłania.",
                      "Przesyłka nie przeszła sprawdzenia. Spróbuj ponownie; jeśli błąd się powtórzy, sprawdź dysk."}, {}});
    // Cancelling wins over the task's own failure title: the page says "Przerwano", not that the
    // parcel could not be prepared.
    cases.push_back({"send cancelled", CoreError::cancelled(), "send", false, Page::result, "Przerwano", {}, {}});
    // In a batch, a failed item becomes one line with the file's name, and the page stays where it
    // was, so one bad archive does not stop the rest.
    cases.push_back({"batch line", corrupted(), "verify", true, Page::home, "", {}, {"✗ a.varlo: " + corrupted().message()}});
    cases.push_back({"cancelled drops the batch", CoreError::cancelled(), "verify", true, Page::result, "Przerwano",
                     {"Operacja została przerwana na Twoje polecenie."}, {}});
    cases.push_back({"corrupted hint", corrupted(), "open", false, Page::result, "Nie udało się otworzyć archiwum",
                     {corrupted().message(),
                      "Archiwum uszkodzone (np. błąd nośnika, niepełne pobranie). Spróbuj: Narzędzia → Napraw uszkodzone archiwum."}, {}});
    cases.push_back({"limit hint", CoreError::limit("l"), "extract", false, Page::result, "Nie udało się rozpakować",
                     {CoreError::limit("l").message(), "Rozpakowanie zatrzymano, żeby nie zapełnić dysku (możliwa „bomba zip”)."}, {}});
    // The error's detail may hold text taken from a file, so it needs the same escaping as names.
    cases.push_back({"untrusted detail escaped", CoreError::invalid_input("a\u202Eb"), "hash", false, Page::result,
                     "Operacja nie powiodła się", {"a\\u{202E}b"}, {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWindow w;
        {
            // The inner block ends this write access before show_task_error runs, because that
            // function works on the same flow state.
            auto flow = w.app.flow.write();
            flow->archive_path = fs::path("/x/a.varlo");
            // The first batch item equals archive_path, and its file name is what the expected
            // batch line starts with.
            if (c.batch) flow->batch.emplace(BatchKind::verify, std::vector<fs::path>{"/x/a.varlo", "/x/b.varlo", "/x/c.varlo"});
        }
        show_task_error(w.app, c.error, c.task);
        EXPECT_EQ(w.app.page, c.page);
        if (!c.title.empty()) {
            EXPECT_EQ(w.at(ctl::result_title).text, c.title);
        }
        if (!c.lines.empty()) {
            std::string text;
            // Joins the lines as the text box does, so that finding the result proves they stand
            // next to each other and in order.
            for (std::size_t i = 0; i < c.lines.size(); ++i) text += (i ? "\r\n" : "") + c.lines[i];
            EXPECT_NE(w.at(ctl::result_text).text.find(text), std::string::npos)
                << w.at(ctl::result_text).text;
        }
        // Declared after the window, so it is destroyed first and the read access ends while the
        // app still exists.
        auto flow = w.app.flow.read();
        if (!c.batch_lines.empty()) {
            // Stops the test here if the batch is gone, as the next line dereferences it.
            ASSERT_TRUE(flow->batch);
            EXPECT_EQ(flow->batch->lines, c.batch_lines);
        }
        // Tied to the row by its name, so renaming that row means changing this string as well.
        if (c.name == "cancelled drops the batch") {
            EXPECT_FALSE(flow->batch);
        }
    }
}

// ---- Dispatch ----

class RecordingHandlers final : public FlowHandlers {
public:
    // Calls are kept in order and compared as a whole list, so an unexpected extra call fails a
    // row just as a missing one does.
    std::vector<std::string> calls;
    void validate_and_pack(AppState&) override { calls.push_back("validate_and_pack"); }
    // Records the id too, so a row proves which control reached the handler: the normal level
    // gives "pack 207".
    void pack_page_command(AppState&, ControlId id) override { calls.push_back("pack " + std::to_string(id)); }
    void save_profile(AppState&) override { calls.push_back("save_profile"); }
    void cancel_entropy(AppState&) override { calls.push_back("cancel_entropy"); }
    // The flag is recorded because two buttons share this handler: continue passes true and skip
    // passes false.
    void finish_entropy(AppState&, bool s) override { calls.push_back(s ? "finish_entropy samples" : "finish_entropy"); }
    void open_with_password(AppState&) override { calls.push_back("open_with_password"); }
    void skip_batch_item(AppState&) override { calls.push_back("skip_batch_item"); }
    void extract_from_contents(AppState&) override { calls.push_back("extract_from_contents"); }
    void go_home(AppState&) override { calls.push_back("go_home"); }
    void review_send(AppState&) override { calls.push_back("review_send"); }
    void start_send(AppState&) override { calls.push_back("start_send"); }
    void save_vault_entry(AppState&) override { calls.push_back("save_vault_entry"); }
    bool on_send_command(AppState&, ControlId id) override {
        // The return value tells dispatch whether the command was taken. Claiming every id here
        // would hide it from the other handlers.
        if (id != ctl::home_send) return false;
        calls.push_back("send 104");
        return true;
    }
    bool on_tools_command(AppState&, ControlId id) override {
        // Same agreement as for send: false leaves the command to others, and true ends its
        // handling.
        if (id != ctl::menu_checksums) return false;
        calls.push_back("tools 1207");
        return true;
    }
    // nullopt means success and a text is the error to show. Setting reg lets a test switch from
    // one outcome to the other between two commands.
    std::optional<std::string> register_shell(AppState&) override { calls.push_back("register"); return reg; }
    std::optional<std::string> unregister_shell(AppState&) override { calls.push_back("unregister"); return std::nullopt; }
    std::optional<std::string> reg;
};

TEST(DispatchTest, CommandsByPageTaskAndHeldState) {
    // Two lists because commands end in two places: handlers records calls on the object passed to
    // dispatch, and flows those on the window's own fake. An empty list demands that nothing was
    // called there.
    struct Case {
        ControlId id;
        Page page;
        bool task;
        bool held;
        std::vector<std::string> handlers;
        std::vector<std::string> flows;
    };
    const std::vector<Case> cases = {
        // Enter and Escape per page.
        {1, Page::home, false, false, {}, {}},
        {2, Page::home, false, false, {}, {}},
        {1, Page::entropy, false, false, {}, {}},
        {2, Page::entropy, false, false, {"cancel_entropy"}, {}},
        {1, Page::pack, false, false, {"validate_and_pack"}, {}},
        {2, Page::pack, false, false, {"go_home"}, {}},
        {1, Page::password, false, false, {"open_with_password"}, {}},
        {2, Page::password, false, false, {"skip_batch_item"}, {}},
        {1, Page::progress, false, false, {}, {}},
        {1, Page::contents, false, false, {"extract_from_contents"}, {}},
        {2, Page::contents, false, false, {"go_home"}, {}},
        {1, Page::preview, false, false, {}, {}},
        {1, Page::result, false, false, {"go_home"}, {}},
        {2, Page::result, false, false, {"go_home"}, {}},
        {1, Page::send, false, false, {"review_send"}, {}},
        {2, Page::send, false, false, {"go_home"}, {}},
        {1, Page::send_summary, false, false, {"start_send"}, {}},
        {1, Page::vault, false, false, {"save_vault_entry"}, {}},
        // Enter does nothing while a task runs or the state is held; Escape still works.
        {1, Page::result, true, false, {}, {}},
        {1, Page::result, false, true, {}, {}},
        {2, Page::result, true, false, {"go_home"}, {}},
        // Immediate commands pass every guard.
        {ctl::entropy_skip, Page::entropy, true, false, {"finish_entropy"}, {}},
        {ctl::entropy_continue, Page::entropy, false, false, {"finish_entropy samples"}, {}},
        // Guarded commands: task, held state and the entropy page stop them.
        {ctl::result_done, Page::result, false, false, {"go_home"}, {}},
        {ctl::result_done, Page::result, true, false, {}, {}},
        {ctl::result_done, Page::result, false, true, {}, {}},
        {ctl::pack_start, Page::entropy, false, false, {}, {}},
        {ctl::pack_start, Page::pack, false, false, {"validate_and_pack"}, {}},
        {ctl::pack_level_normal, Page::pack, false, false, {"pack 207"}, {}},
        {ctl::options_save_profile, Page::pack_options, false, false, {"save_profile"}, {}},
        {ctl::home_send, Page::home, false, false, {"send 104"}, {}},
        {ctl::menu_checksums, Page::home, false, false, {"tools 1207"}, {}},
        {ctl::contents_preview, Page::contents, false, false, {}, {"preview_entry"}},
        {ctl::home_scan_links, Page::home, false, false, {}, {}},
        {ctl::menu_scan_links, Page::home, false, false, {}, {}},
        {9999, Page::home, false, false, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "id " << c.id << " page " << static_cast<int>(c.page) << " task " << c.task
                                        << " held " << c.held);
        // A new window and recorder for each row keep calls, page and task from leaking into the
        // next one.
        FakeWindow w;
        RecordingHandlers h;
        show_page(w.app, c.page);
        // This write access lasts until the end of the statement, so a row with a task but without
        // held still finds the state free.
        if (c.task) w.app.flow.write()->task = std::make_shared<TaskState>();
        if (c.held) {
            // Keeps write access for the whole dispatch, on the same thread. Dispatch therefore
            // has to notice that the state is taken and give up; waiting for it here would never
            // end.
            auto held = w.app.flow.write();
            dispatch_command(w.app, c.id, h);
        } else {
            dispatch_command(w.app, c.id, h);
        }
        EXPECT_EQ(h.calls, c.handlers);
        EXPECT_EQ(w.flows.calls, c.flows);
    }
}

TEST(DispatchTest, ImmediateCommandsAndDialogs) {
    FakeWindow w;
    // Shared by the three windows of this test. Its call list is not checked here, just the
    // outcome that reg sets.
    RecordingHandlers h;
    w.app.flow.write()->task = std::make_shared<TaskState>();
    show_page(w.app, Page::progress);
    // Escape on the progress page cancels the running task.
    dispatch_command(w.app, ctl::escape, h);
    // The task sees a cancel request through this flag. Escape sets it and leaves the task in
    // place, which is why it can still be read here.
    EXPECT_TRUE(w.app.flow.read()->task->cancel().load());
    dispatch_command(w.app, ctl::menu_quit, h);
    // Quitting works while a task runs, and it posts a close message instead of ending the program
    // on the spot.
    EXPECT_EQ(w.poster->posted, std::vector<WindowMessage>{WindowMessage::close});
    dispatch_command(w.app, ctl::menu_show_password, h);
    EXPECT_TRUE(w.app.show_password);

    // Opening several archives opens only the first; copy copies the text box.
    FakeWindow v;
    // One answer of the file dialog, holding two paths, and not two answers.
    v.dialogs.chosen.push_back({"/a.zip", "/b.zip"});
    dispatch_command(v.app, ctl::menu_open_archive, h);
    EXPECT_EQ(v.flows.calls, std::vector<std::string>{"open_archive /a.zip 0"});
    set_text(v.app, ctl::result_text, "linia");
    dispatch_command(v.app, ctl::result_copy, h);
    EXPECT_EQ(v.clipboard.text, "linia");

    // Registration: success and failure boxes.
    FakeWindow r;
    dispatch_command(r.app, ctl::menu_add_context_menu, h);
    // Changed between two identical commands, so the differing boxes below come from the handler's
    // answer alone.
    h.reg = "nie wolno";
    dispatch_command(r.app, ctl::menu_add_context_menu, h);
    dispatch_command(r.app, ctl::menu_remove_context_menu, h);
    // Has to hold before the boxes are indexed. In the texts, "box 0" marks the success boxes and
    // "box 1" the failure.
    ASSERT_EQ(r.dialogs.shown.size(), 3u);
    EXPECT_EQ(r.dialogs.shown[0], "box 0 Varlo: Dodano Varlo do menu kontekstowego (prawy przycisk myszy).");
    EXPECT_EQ(r.dialogs.shown[1], "box 1 Varlo: nie wolno");
    EXPECT_EQ(r.dialogs.shown[2], "box 0 Varlo: Usunięto Varlo z menu kontekstowego.");
}

TEST(DispatchTest, CloseProtectionWithSettingsThatCannotBeSaved) {
    test::TempDir t;
    // Sends the settings written by this test to a temporary folder, so the developer's own
    // settings are not touched.
    test::ScopedEnv env("APPDATA", t.path().string());
    FakeWindow w;
    RecordingHandlers h;
    // The host and the app hold separate menus, so both are given one. The mark is checked on the
    // app's copy.
    w.host.set_menu(build_menu());
    w.app.menu = build_menu();
    dispatch_command(w.app, ctl::menu_guard_close, h);
    // The command is a toggle. This first use turns protection on and saves it, which gives the
    // second use something to try to turn off.
    EXPECT_TRUE(w.app.flow.read()->settings.protect_close);
    EXPECT_TRUE(w.app.menu.find(ctl::menu_guard_close)->checked);
    // A settings folder that cannot be written (below a file: even root
    // cannot): the flag goes back and the error is shown.
    test::write_file(t / "plik", "x");
    // Declared after env, so it is undone first. The temporary folder outlives both.
    test::ScopedEnv refusing("APPDATA", (t / "plik" / "dane").string());
    dispatch_command(w.app, ctl::menu_guard_close, h);
    // Still true after the second toggle: a setting that could not be saved must not differ in
    // memory, nor in the menu's mark, from what is on disk.
    EXPECT_TRUE(w.app.flow.read()->settings.protect_close);
    EXPECT_TRUE(w.app.menu.find(ctl::menu_guard_close)->checked);
    ASSERT_EQ(w.dialogs.shown.size(), 1u);
    // rfind with position 0 tests for a prefix. The rest of the message is the error's own text
    // and is not fixed here.
    EXPECT_EQ(w.dialogs.shown[0].rfind("box 1 Varlo: ", 0), 0u) << w.dialogs.shown[0];
}

TEST(DispatchTest, LanguageSwitchOnHomeAndElsewhere) {
    test::TempDir t;
    test::ScopedEnv env("APPDATA", t.path().string());
    {
        FakeWindow w;
        RecordingHandlers h;
        // Any page but home will do: rebuilding the controls here would lose what the page shows,
        // so the switch must wait.
        show_page(w.app, Page::result);
        dispatch_command(w.app, ctl::menu_english, h);
        // Elsewhere: the language waits for the next start; the notice is in English.
        EXPECT_EQ(current_language(), Language::pl);
        // The choice is stored at once even though the running language stays Polish.
        EXPECT_EQ(w.app.flow.read()->settings.language, "en");
        ASSERT_EQ(w.dialogs.shown.size(), 1u);
        EXPECT_EQ(w.dialogs.shown[0], "box 0 Language: Language saved. Restart Varlo to apply the change.");
    }
    {
        FakeWindow w;
        RecordingHandlers h;
        // The fake host keeps the old controls in its list when new ones are made, so a full
        // rebuild shows as exactly twice this number.
        const std::size_t before = w.host.controls.size();
        dispatch_command(w.app, ctl::menu_english, h);
        EXPECT_EQ(current_language(), Language::en);
        EXPECT_EQ(w.app.page, Page::home);
        // Every control was made again, in English.
        EXPECT_EQ(w.host.controls.size(), 2 * before);
        EXPECT_EQ(w.at(ctl::progress_cancel).text, "Cancel");
        EXPECT_TRUE(w.host.menu);
        // The rebuilt profile list starts empty, so it has to be filled again, and just once.
        EXPECT_EQ(w.flows.profile_fills, 1);
        // The language is shared by the whole process. Without this, later tests would compare
        // Polish texts with English ones.
        set_language("pl");
    }
}

// The controls made again for another language take the shown-password
// state: the fields, the eye buttons and the menu's mark agree, shown or not.
TEST(DispatchTest, ShownPasswordsStayShownAcrossALanguageSwitch) {
    test::TempDir t;
    test::ScopedEnv env("APPDATA", t.path().string());
    for (bool shown : {true, false}) {
        SCOPED_TRACE(shown);
        FakeWindow w;
        RecordingHandlers h;
        // The menu must be in place before the command below, as the mark checked at the end
        // belongs to it.
        set_menu_bar(w.app, build_menu());
        // With shown false nothing is sent, so that round tests the starting state, in which
        // passwords are hidden.
        if (shown) dispatch_command(w.app, ctl::menu_show_password, h);
        dispatch_command(w.app, ctl::menu_english, h);
        // Put back before the checks, because a failed ASSERT leaves the test at once and would
        // otherwise leave English on for the tests after it.
        set_language("pl");
        EXPECT_EQ(w.app.show_password, shown);
        // The field's mask and the flag are opposites: shown passwords mean masked is false.
        for (ControlId id : PASSWORD_FIELDS) EXPECT_EQ(w.at(id).masked, !shown) << id;
        for (ControlId id : EYE_BUTTONS)
            EXPECT_EQ(w.at(id).text, shown ? GLYPH_EYE_CROSSED : GLYPH_EYE) << id;
        // Both this and the lookup below must succeed before the mark is read through them.
        ASSERT_TRUE(w.host.menu);
        ASSERT_TRUE(w.host.menu->find(ctl::menu_show_password));
        EXPECT_EQ(w.host.menu->find(ctl::menu_show_password)->checked, shown);
    }
}

TEST(DispatchTest, ProcessorAndAboutTexts) {
    CpuInfo cpu;
    // The spaces around the brand must not reach the box: the expected text starts directly with
    // "Procesor X".
    cpu.brand = "  Procesor X  ";
    cpu.vendor = "GenuineIntel";
    cpu.aesni = true;
    cpu.rdseed = true;
    // A count of 0 threads, as when the system cannot tell, must show as 1. The protections passed
    // in come before the fixed line about the separate process.
    const std::string text = processor_box_text(cpu, 0, {"zrzuty pamięci wyłączone"});
    EXPECT_EQ(text,
              "Procesor X\nGenuineIntel\n\nWątki logiczne: 1\n\nAES-NI: tak\nVAES: nie\nPCLMULQDQ: nie\nSHA-NI: nie\n"
              "AVX2: nie\nRDRAND: nie\nRDSEED: tak\n\nOdczyt przez instrukcję CPUID (wstawka asemblerowa).\n\n"
              "Zabezpieczenia procesu Varlo:\n• zrzuty pamięci wyłączone\n• RAR/ISO/CAB w osobnym procesie z limitem pamięci");
    // The empty second credit must leave no line behind, not even a blank one, and the true flag
    // adds "Portable" after the version.
    EXPECT_EQ(about_box_text("1.2", true, {"Jan", "", "https://x"}),
              "Varlo\n\nVarlo 1.2 Portable\nKompresja i szyfrowanie plików\n\nAutor: Jan\nStrona programu: https://x\n\n"
              "Linux · Zstandard · AES-256\n\nVarlo Halvren");
    FakeWindow w;
    RecordingHandlers h;
    // Makes the fake about box answer as if the user had picked its action, which must start an
    // interactive update check.
    w.dialogs.about_pick = true;
    dispatch_command(w.app, ctl::menu_about, h);
    EXPECT_EQ(w.flows.calls, std::vector<std::string>{"start_update_check interactive"});
    // A build that sets no credit names the maker as the footer does and the
    // product's web page; a maker's address it would have to be given.
    const AboutCredits credits = about_credits();
    EXPECT_EQ(credits.author, "Halvren");
    EXPECT_EQ(credits.maker_address, "");
    EXPECT_EQ(credits.program_address, PRODUCT_WEB_ADDRESS);
    // back() on an empty list is undefined, so the test stops here if no box was shown.
    ASSERT_FALSE(w.dialogs.shown.empty());
    // Looks for the credits passage alone, from the blank line before it to the "Linux" line after
    // it, so the version above does not matter.
    EXPECT_NE(w.dialogs.shown.back().find("\n\nAutor: Halvren\nStrona programu: " + std::string(PRODUCT_WEB_ADDRESS) +
                                          "\n\nLinux"),
              std::string::npos)
        << w.dialogs.shown.back();
}

}  // namespace
}  // namespace varlo::gui

// The shipment pages on a fake host: inputs and sizes, review, summary,
// start, result page and the report copy; real files in temporary folders.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/platform/files.h"
#include "core/services/i18n.h"
#include "core/services/win.h"
#include "gui/entropy.h"
#include "gui/flow_send.h"
#include "gui/program_flows.h"
#include "tests/gui/support/fakes.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/peer_tool.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::FakeWindow;
using test::TempDir;
using test::write_file;

// A set drops the unspecified order of the directory listing, so two snapshots can be compared
// directly. It holds bare names of direct children, hidden ones included, and a symlink counts
// under its own name.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A window whose sizing threads wait in a list until the test runs them.
struct SendWindow : FakeWindow {
    // Filled by start_background below and emptied by run_jobs, so a test can look at the page
    // while a measurement is still pending.
    std::vector<std::function<void()>> jobs;
    TempDir docs;
    // The language is global state, so building a window puts it back to Polish, which the
    // expected texts need. A test that wants another language must set it after the window is
    // built.
    SendWindow() {
        set_language("pl");
        app.start_background = [this](std::function<void()> f) {
            jobs.push_back(std::move(f));
            return true;
        };
        // Just the documents folder exists, as a temporary one; asking for another known folder
        // gives nullopt, as on a system that can't name it.
        app.known_folder = [this](KnownFolder k) -> std::optional<fs::path> {
            if (k == KnownFolder::documents) return docs.path();
            return std::nullopt;
        };
    }
    // The list is moved out before the jobs run, so a job that starts another one appends to an
    // empty list and doesn't disturb the loop; the new job waits for the next call. The clear() is
    // needed because a moved-from vector has no specified content.
    void run_jobs() {
        auto todo = std::move(jobs);
        jobs.clear();
        for (auto& f : todo) f();
    }
    bool focused(ControlId id) { return host.focus_handle == find_control(app, id); }
    // Returns a copy, so the result stays valid after the temporary from read() has ended and
    // after the page changes its list.
    std::vector<fs::path> inputs() { return app.flow.read()->inputs; }
};

TEST(SendPage, ResetFocusAndInputs) {
    TempDir t;
    write_file(t / "Raport.pdf", "A");
    write_file(t / "raport.pdf", "BB");
    write_file(t / "dane.zip.001", "x");
    fs::create_directories(t / "DoWysylki_x");
    SendWindow w;
    // With no inputs the focus lands on the button that adds files; further down, with inputs
    // given, it lands on the passphrase generator, the next thing to fill in.
    open_send_page(w.app, {});
    EXPECT_TRUE(w.focused(ctl::send_add_files));
    EXPECT_EQ(w.at(ctl::send_counts).text, "0 plików, 0 folderów  ·  0 B");
    EXPECT_EQ(w.at(ctl::send_name).text, "Przesylka_" + local_date_text());
    EXPECT_EQ(w.app.page, Page::send);

    // Names that differ in case are two files here; an exact repeat, shipment
    // folders and split parts are left out without a word.
    open_send_page(w.app, {t / "Raport.pdf", t / "Raport.pdf", t / "raport.pdf", t / "DoWysylki_x",
                           t / "dane.zip.001", t / "." / "Raport.pdf"});
    EXPECT_TRUE(w.focused(ctl::send_generate));
    EXPECT_EQ(w.inputs(), (std::vector<fs::path>{t / "Raport.pdf", t / "raport.pdf"}));
    // One byte and two bytes make 3 B, so the repeats and skipped entries add nothing to the
    // total. The count also picks the Polish plural: "2 pliki" here, "0 plików" above.
    EXPECT_EQ(w.at(ctl::send_counts).text, "2 pliki, 0 folderów  ·  3 B");
    EXPECT_EQ(w.at(ctl::send_message).text, "");

    // 705 takes out the selected rows, keeping the others' order.
    w.at(ctl::send_list).selection = {0};
    FlowHandlers h;
    EXPECT_TRUE(on_send_command(w.app, ctl::send_remove, h));
    EXPECT_EQ(w.inputs(), std::vector<fs::path>{t / "raport.pdf"});
}

TEST(SendPage, FolderSizesArriveLaterAndStay) {
    TempDir t;
    write_file(t / "tree" / "a", std::string(1000, 'a'));
    write_file(t / "tree" / "sub" / "b", std::string(24, 'b'));
    SendWindow w;
    open_send_page(w.app, {t / "tree"});
    // The folder isn't measured while the page opens: one job is queued for it, and until that
    // runs the row shows "…" and the total carries the "liczenie…" note.
    ASSERT_EQ(w.jobs.size(), 1u);
    EXPECT_EQ(w.app.list_rows.read()->at(ctl::send_list).at(0).at(1), "…");
    EXPECT_EQ(w.at(ctl::send_counts).text, "0 plików, 1 folder  ·  0 B (liczenie…)");
    w.run_jobs();
    // The job reports by posting a message and doesn't touch the controls. Nothing delivers that
    // message in the test, so show_send_sizes is called by hand to bring the sizes into the page.
    EXPECT_EQ(w.poster->posted, std::vector<WindowMessage>{WindowMessage::send_sizes});
    show_send_sizes(w.app);
    EXPECT_EQ(w.app.list_rows.read()->at(ctl::send_list).at(0).at(0), "tree/");
    // 1000 bytes in the folder and 24 in its subfolder give 1024, which shows that the measurement
    // goes down the tree.
    EXPECT_EQ(w.at(ctl::send_counts).text, "0 plików, 1 folder  ·  " + format_size(1024));
    // A later shipment of the same run shows the size at once, measuring nothing.
    open_send_page(w.app, {t / "tree"});
    // The page was reset, but the measured size outlived it in the same app, so no second job is
    // queued.
    EXPECT_TRUE(w.jobs.empty());
    EXPECT_EQ(w.at(ctl::send_counts).text, "0 plików, 1 folder  ·  " + format_size(1024));
}

TEST(SendPage, NoPasswordAndGeneratedPassphrase) {
    TempDir t;
    write_file(t / "f", "x");
    SendWindow w;
    FlowHandlers h;
    open_send_page(w.app, {t / "f"});
    w.at(ctl::send_password).text = "haslo";
    // Choosing no password also wipes what was typed, so a hidden field can't keep a password the
    // user has given up.
    EXPECT_TRUE(on_send_command(w.app, ctl::send_no_password, h));
    EXPECT_TRUE(w.app.send_without_password);
    EXPECT_EQ(w.at(ctl::send_password).text, "");
    EXPECT_TRUE(w.at(ctl::send_no_password_warning).visible);
    EXPECT_FALSE(w.at(ctl::send_password).visible);
    // The command is a toggle: this second press turns passwords on again, which the generated
    // phrase below depends on.
    on_send_command(w.app, ctl::send_no_password, h);

    on_send_command(w.app, ctl::send_generate, h);
    const std::string phrase = w.at(ctl::send_password).text;
    // Five hyphens join six words, the number the summary reports as "6 słów".
    EXPECT_EQ(std::count(phrase.begin(), phrase.end(), '-'), 5);
    EXPECT_EQ(w.at(ctl::send_repeat).text, phrase);
    // The repeat field is filled in and locked, since there is nothing to confirm for a generated
    // phrase; the review below passes with no typing in it.
    EXPECT_FALSE(w.at(ctl::send_repeat).enabled);
    on_send_command(w.app, ctl::send_next, h);
    EXPECT_EQ(w.app.page, Page::send_summary) << w.at(ctl::send_message).text;
    EXPECT_NE(w.at(ctl::summary_text).text.find("AES-256-GCM, hasło: wygenerowane (6 słów)"),
              std::string::npos);
    EXPECT_TRUE(w.focused(ctl::summary_prepare));

    // One typed character: the confirmation is needed again.
    on_send_command(w.app, ctl::summary_back, h);
    // Setting the text of a fake control sends no notification, so the edit handler has to be
    // called explicitly after it.
    w.at(ctl::send_password).text = phrase + "x";
    on_send_password_edited(w.app);
    EXPECT_EQ(w.at(ctl::send_repeat).text, "");
    EXPECT_TRUE(w.at(ctl::send_repeat).enabled);
    // The edit emptied the repeat field, so the phrase with its extra "x" is compared with nothing
    // and the review refuses it.
    review_send(w.app);
    EXPECT_EQ(w.at(ctl::send_message).text, "Hasła się różnią.");
}

TEST(SendPage, ReviewChecksInOrder) {
    TempDir t;
    write_file(t / "in" / "f", "x");
    fs::create_directories(t / "ro");
    write_file(t / "ro" / "g", "y");
    // One review: what is typed in, and what must follow. A message of "*" stands for some refusal
    // text whose wording isn't checked, and folder is set just for the cases that pass.
    struct Case {
        std::string what;
        std::vector<fs::path> inputs;
        std::string name;
        std::string password, repeat;
        std::string message;  // "" = passes
        // Checked for both outcomes: the field to correct after a refusal, the prepare button
        // after a pass.
        ControlId focus;
        std::optional<fs::path> folder;  // 743 after a passing review
    };
    // Lends its documents folder to all the cases. The table needs that path before the windows of
    // the cases exist, and probe keeps the folder alive until the test ends.
    SendWindow probe;
    const fs::path docs = probe.docs.path();
    // The passing cases show how the target folder is chosen: the folder holding the input when it
    // can be written to, as with "in", otherwise documents, as for the root and for "ro". The five
    // Polish letters take ten bytes in UTF-8 but count as five characters, just enough for the
    // minimum.
    const std::vector<Case> cases = {
        {"no inputs",
         {},
         "Paczka",
         "abcde",
         "abcde",
         "Dodaj pliki albo foldery do wysłania.",
         ctl::send_add_files,
         {}},
        {"bad name", {t / "in" / "f"}, "", "abcde", "abcde", "*", ctl::send_name, {}},
        {"4 characters",
         {t / "in" / "f"},
         "Paczka",
         "abcd",
         "abcd",
         "Hasło musi mieć co najmniej 5 znaków.",
         ctl::send_password,
         {}},
        {"5 non-ASCII",
         {t / "in" / "f"},
         "Paczka",
         "żółćź",
         "żółćź",
         "",
         ctl::summary_prepare,
         t / "in"},
        {"mismatch",
         {t / "in" / "f"},
         "Paczka",
         "abcde",
         "abcdf",
         "Hasła się różnią.",
         ctl::send_password,
         {}},
        {"root goes to documents",
         {"/"},
         "Paczka",
         "abcde",
         "abcde",
         "",
         ctl::summary_prepare,
         docs},
        {"unwritable folder",
         {t / "ro" / "g"},
         "Paczka",
         "abcde",
         "abcde",
         "",
         ctl::summary_prepare,
         docs},
    };
    // Checked as an ordinary user: the folders must be open to one.
    ::chmod(t.path().c_str(), 0755);
    ::chmod((t / "in").c_str(), 0777);
    ::chmod((t / "ro").c_str(), 0555);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendWindow w;
        // Replaces the window's own documents folder with the shared one, so the target can be
        // compared with the path in the table.
        w.app.known_folder = [&](KnownFolder) -> std::optional<fs::path> { return docs; };
        open_send_page(w.app, c.inputs);
        w.at(ctl::send_name).text = c.name;
        w.at(ctl::send_password).text = c.password;
        w.at(ctl::send_repeat).text = c.repeat;
        // Root may write whatever the mode bits say, so under root the 0555 folder would not count
        // as unwritable. Declared after the window, this object is destroyed first, before the
        // window's temporary folder is removed.
        test::AsOrdinaryUser user;
        review_send(w.app);
        if (c.message.empty()) {
            EXPECT_EQ(w.app.page, Page::send_summary) << w.at(ctl::send_message).text;
            EXPECT_EQ(fs::path(w.at(ctl::summary_target).text), *c.folder);
        } else {
            EXPECT_EQ(w.app.page, Page::send);
            if (c.message != "*") {
                EXPECT_EQ(w.at(ctl::send_message).text, c.message);
            }
            EXPECT_FALSE(w.at(ctl::send_message).text.empty());
        }
        EXPECT_TRUE(w.focused(c.focus));
    }
    ::chmod((t / "ro").c_str(), 0755);
}

TEST(SendPage, FolderIsWritableTouchesNothingOfTheUser) {
    TempDir t;
    // A name built from the process id is easy to predict, so it may already be taken. The test
    // puts a user's file under it in one folder and a symlink in the other; a probe that opened
    // this name for writing would damage the file or the link's target.
    const std::string fixed = ".varlo-test-" + std::to_string(::getpid());
    write_file(t / fixed, "user data");
    write_file(t / "victim", "keep me");
    fs::create_directories(t / "links");
    fs::create_symlink(t / "victim", t / "links" / fixed);
    // Taken before the probes, so a file left behind or removed by them shows up as a difference.
    const auto before = names_in(t.path());
    EXPECT_TRUE(folder_is_writable(t.path()));
    EXPECT_TRUE(folder_is_writable(t / "links"));
    EXPECT_EQ(test::read_file(t / fixed), "user data");
    EXPECT_EQ(test::read_file(t / "victim"), "keep me");
    EXPECT_EQ(names_in(t.path()), before);
    EXPECT_EQ(names_in(t / "links"), std::set<std::string>{fixed});
    // Created after the listings are compared, because it adds a name to the folder that was
    // listed.
    fs::create_directories(t / "ro");
    ::chmod(t.path().c_str(), 0755);
    ::chmod((t / "ro").c_str(), 0555);
    {
        test::AsOrdinaryUser user;
        EXPECT_FALSE(folder_is_writable(t / "ro"));
    }
    EXPECT_FALSE(folder_is_writable(t / "missing"));
    ::chmod((t / "ro").c_str(), 0755);
}

TEST(SendSummary, LinesForTheCases) {
    TempDir t;
    write_file(t / "big", "");
    // Sets the length without writing 45 million bytes; the summary goes by the file's size.
    fs::resize_file(t / "big", 45000000);
    fs::create_directories(t / "empty");
    for (int i = 0; i < 6; ++i) write_file(t / ("f" + std::to_string(i)), "x");
    set_language("pl");
    SendSummaryInput in;
    in.name = "Raport";
    // The trailing slash is deliberate: the target line must still have a single slash before the
    // shipment folder's name.
    in.folder = "/dane/";
    in.date = "2024-05-17";
    // Nobody is named here, so the three fields carry the dash that the summary shows for an empty
    // value.
    in.case_ref = in.sender = in.recipient = "—";

    in.inputs = {t / "big"};
    std::vector<std::string> l = send_summary_lines(in);
    ASSERT_EQ(l.size(), 10u);
    // 45,000,000 bytes don't fit into two parts of 20 MB, so the upper bound is three.
    EXPECT_EQ(l[2], "Sposób wysyłki:   E-mail – części po 20 MB (najwyżej 3 części, zwykle mniej po kompresji)");
    EXPECT_EQ(l[5], "Zapis do:         /dane/DoWysylki_Raport_2024-05-17/");
    EXPECT_EQ(l[6], "Potwierdzenie:    sygnatura: —, nadawca: —, odbiorca: —");
    EXPECT_EQ(l[9], "Pamiętaj: hasło przekaż innym kanałem niż pliki.");

    // An empty folder has zero bytes to send, yet the bound is one part and not zero, as a
    // shipment has at least one file.
    in.inputs = {t / "empty"};
    EXPECT_EQ(send_summary_lines(in)[2],
              "Sposób wysyłki:   E-mail – części po 20 MB (najwyżej 1 część, zwykle mniej po kompresji)");
    EXPECT_EQ(send_summary_lines(in)[0], "Pliki:            0 plików, 1 folder – 0 B");

    in.inputs.clear();
    for (int i = 0; i < 6; ++i) in.inputs.push_back(t / ("f" + std::to_string(i)));
    in.no_password = true;
    in.channel = Channel::media;
    l = send_summary_lines(in);
    // Of six names four are shown and the other two are counted. This line has no label, so 18
    // spaces stand where the others have theirs.
    EXPECT_EQ(l[1], std::string(18, ' ') + "f0, f1, f2, f3, … i 2 innych");
    // Parts belong to the mail channel; for a medium the line names the channel alone.
    EXPECT_EQ(l[2], "Sposób wysyłki:   Pendrive / płyta");
    EXPECT_EQ(l[4], "Szyfrowanie:      BRAK – przesyłka jawna");
    EXPECT_EQ(l[9], "UWAGA: przesyłka NIE będzie zaszyfrowana.");
}

// The character (not byte) at which a summary line's value starts: past its
// label's colon and the padding; the names line has no label.
std::size_t value_column(const std::string& line, bool labelled) {
    // The first colon ends the label, so one inside the value, like "A:1", does no harm. If a
    // labelled line has no colon, npos + 1 wraps to 0 and the search starts at the beginning.
    std::size_t at = labelled ? line.find(':') + 1 : 0;
    while (at < line.size() && line[at] == ' ') ++at;
    std::size_t column = 0;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. In "Sposób
    // wysyłki:   " the letters ó and ł take two bytes each, so the value starts at byte 20 but in
    // column 18.
    for (std::size_t i = 0; i < at; ++i)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
    return column;
}

// Every value of the summary starts in the 18th column in every language of
// the window, whatever its labels' lengths and letters.
TEST(SendSummary, ValuesLineUpInEveryLanguage) {
    // The destructor puts the global language back even when an ASSERT leaves the test early, so
    // later tests still find Polish texts.
    struct Restore {
        ~Restore() { set_language("pl"); }
    } restore;
    TempDir t;
    write_file(t / "plik", "x");
    SendSummaryInput in;
    in.inputs = {t / "plik"};
    in.name = "Raport";
    in.folder = "/dane";
    in.date = "2024-05-17";
    in.case_ref = "A:1";  // a colon in a value is no label's
    in.sender = in.recipient = "—";
    for (const char* language : {"pl", "en", "de", "fr", "cs"}) {
        SCOPED_TRACE(language);
        set_language(language);
        const std::vector<std::string> l = send_summary_lines(in);
        ASSERT_EQ(l.size(), 10u);
        for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(value_column(l[i], i != 1), 18u) << l[i];
        // The label is the translation's own.
        const std::string_view pattern = translate("Sposób wysyłki:   {0}");
        EXPECT_TRUE(l[2].starts_with(pattern.substr(0, pattern.find(':') + 1))) << l[2];
    }
}

// The summary hands each of its lines whole to its box, which breaks them
// as every text of the window breaks (the box's own tests): a long folder,
// a long reference and a date are never cut by a count of characters.
TEST(SendSummary, LongValuesReachTheBoxWhole) {
    struct Restore {
        ~Restore() { set_language("pl"); }
    } restore;
    TempDir t;
    write_file(t / "big", "");
    fs::resize_file(t / "big", 45000000);
    const std::string reference =
        "sprawa z bardzo długą sygnaturą akt, która nie mieści się w jednym wierszu";
    const std::string folder = "/" + std::string(120, 'f') + "/" + std::string(70, 'g');
    for (const char* language : {"pl", "en", "de", "fr", "cs"}) {
        SCOPED_TRACE(language);
        SendWindow w;
        // Must come after the window is built, since its constructor sets Polish.
        set_language(language);
        open_send_page(w.app, {t / "big"});
        w.at(ctl::send_name).text = "Przesylka";
        w.at(ctl::send_password).text = w.at(ctl::send_repeat).text = "tajne-haslo";
        w.at(ctl::send_signature).text = reference;
        review_send(w.app);
        ASSERT_EQ(w.app.page, Page::send_summary);
        w.at(ctl::summary_target).text = folder;
        // The fake field doesn't report its change, so the handler is called here to rebuild the
        // summary with the new folder.
        on_send_folder_edited(w.app);
        const std::string text = w.at(ctl::summary_text).text;
        std::vector<std::string> lines;
        // Splits at each CRLF. The condition is <= so that an empty last line counts too: for
        // "a\r\n" the second round starts at 3, the size, and adds "". Without a further CRLF, end
        // is the size and the next start lies past it, which ends the loop.
        for (std::size_t at = 0; at <= text.size();) {
            const std::size_t end = std::min(text.find("\r\n", at), text.size());
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        // Seven labelled lines and the names', a blank one, two sentences.
        ASSERT_EQ(lines.size(), 10u) << text;
        EXPECT_EQ(lines[7], "") << text;
        // The folder, and the date after it ("2026-12-18"), on one line.
        const std::string start = folder + "/DoWysylki_Przesylka_";
        const std::size_t at = text.find(start);
        ASSERT_NE(at, std::string::npos) << text;
        // Ten characters of date and the closing slash.
        const std::string date = text.substr(at + start.size(), 11);
        EXPECT_TRUE(date.size() == 11 && date[4] == '-' && date[7] == '-' && date[10] == '/')
            << text;
        EXPECT_NE(text.find(reference), std::string::npos) << text;
    }
}

// A folder typed into "Zapis do" without "Zmień…" is the one the summary
// names, as it is the one the shipment goes to.
TEST(SendSummary, FollowsTheTypedFolder) {
    TempDir t;
    write_file(t / "f", "x");
    fs::create_directories(t / "wpisany");
    SendWindow w;
    FlowHandlers h;
    open_send_page(w.app, {t / "f"});
    w.at(ctl::send_name).text = "Paczka";
    w.at(ctl::send_password).text = w.at(ctl::send_repeat).text = "tajne-haslo";
    review_send(w.app);
    ASSERT_EQ(w.app.page, Page::send_summary);
    // The line with its continuations in the value column: a path longer
    // than the column goes on there, broken where no space is.
    const auto folder_line = [&] {
        // Read anew on each call, so the same lambda serves before and after the folder is typed.
        const std::string text = w.at(ctl::summary_text).text;
        const std::string pad(18, ' ');
        std::size_t at = text.find("Zapis do:");
        std::string line;
        for (;;) {
            const std::size_t end = text.find("\r\n", at);
            line += text.substr(at, end - at);
            // A next line that starts with 18 spaces continues the value: its padding is dropped
            // and the rest is joined on with nothing between. A line that starts with a label, or
            // the end of the text, finishes the value.
            if (end == std::string::npos || text.compare(end + 2, pad.size(), pad) != 0)
                return line;
            at = end + 2 + pad.size();
        }
    };
    EXPECT_EQ(folder_line(), "Zapis do:         " + t.path().string() + "/DoWysylki_Paczka_" +
                                 local_date_text() + "/");

    // Typed, as the field reports every change, through the program's own
    // binding of the flows.
    w.at(ctl::summary_target).text = (t / "wpisany").string();
    {
        // Lives just for this block, so the app's pointer must go back to the fake flows before it
        // is destroyed. The fake is also what records the request checked below.
        ProgramFlows program;
        w.app.flows = &program;
        route_command(w.app, ctl::summary_target, Notification::changed);
        w.app.flows = &w.flows;
    }
    EXPECT_EQ(folder_line(), "Zapis do:         " + (t / "wpisany").string() +
                                 "/DoWysylki_Paczka_" + local_date_text() + "/");
    on_send_command(w.app, ctl::summary_prepare, h);
    ASSERT_EQ(w.flows.requests.size(), 1u);
    // The shipment must go to the folder that was typed, not the one the review had suggested.
    EXPECT_EQ(std::get<SendRequest>(w.flows.requests[0]).options.output_folder, t / "wpisany");
}

TEST(SendStart, RefusesFolderFirstThenBuildsTheRequest) {
    TempDir t;
    write_file(t / "f", "x");
    SendWindow w;
    FlowHandlers h;
    open_send_page(w.app, {t / "f"});
    w.at(ctl::send_password).text = w.at(ctl::send_repeat).text = "tajne-haslo";
    w.at(ctl::send_signature).text = " sprawa ";
    review_send(w.app);
    ASSERT_EQ(w.app.page, Page::send_summary);
    EXPECT_NE(w.at(ctl::summary_text).text.find("sygnatura: sprawa, nadawca: —, odbiorca: —"),
              std::string::npos);

    // The folder is checked before the password is taken: the refusal shows a message box, starts
    // no task and leaves the fields filled, so the user can correct the folder and press the
    // button again.
    w.at(ctl::summary_target).text = (t / "missing").string();
    on_send_command(w.app, ctl::summary_prepare, h);
    EXPECT_EQ(w.dialogs.shown.back(), "box 1 Varlo: Do tego folderu nie da się zapisać. Wybierz inny („Zmień…”).");
    EXPECT_TRUE(w.flows.requests.empty());
    EXPECT_EQ(w.at(ctl::send_password).text, "tajne-haslo");  // not read at all
    EXPECT_FALSE(w.app.flow.read()->shipment_password);

    // Spaces around the typed path are trimmed before it is used, so the request holds the plain
    // path.
    w.at(ctl::summary_target).text = "  " + t.path().string() + " ";
    on_send_command(w.app, ctl::summary_prepare, h);
    ASSERT_EQ(w.flows.requests.size(), 1u);
    EXPECT_EQ(w.flows.calls.back(), "start_task send \"Przygotowanie przesyłki\"");
    const auto& r = std::get<SendRequest>(w.flows.requests[0]);
    EXPECT_EQ(r.inputs, std::vector<fs::path>{t / "f"});
    EXPECT_EQ(r.options.output_folder, t.path());
    // The reference goes into the request as typed, spaces included; the trimming seen in the
    // summary is for display.
    EXPECT_EQ(r.options.case_, " sprawa ");
    EXPECT_EQ(r.options.kdf, (KdfParams{262144, 3, 4}));
    EXPECT_EQ(r.options.channel, Channel::mail);
    ASSERT_TRUE(r.options.password);
    EXPECT_EQ(r.options.password->view(), "tajne-haslo");
    // The password now exists twice: in the request for the task, and in the flow state, from
    // which the result page copies it to the clipboard. The input fields are emptied once it has
    // been taken.
    EXPECT_EQ(w.app.flow.read()->shipment_password->view(), "tajne-haslo");
    EXPECT_EQ(w.at(ctl::send_password).text, "");
    EXPECT_EQ(w.at(ctl::send_repeat).text, "");
}

// With mouse randomness on, a shipment with a password waits on the entropy
// page (its password already kept for the result page); each way off that
// page, through the program's own handlers, ends as it should.
TEST(SendStart, WaitsForMouseRandomnessWhenItIsOn) {
    using namespace std::chrono_literals;
    // The handlers finish at the real time: the page opened 10 s before it.
    const auto t0 = std::chrono::steady_clock::now() - 10s;
    // One way off the entropy page per row. The rows differ in whether enough movement was
    // collected first, and state whether a task starts and whether its request carries the mouse's
    // entropy.
    const struct {
        const char* name;
        ControlId command;
        bool samples;   // 200 moves over 3 s first
        bool started;   // the shipment task starts
        bool entropy;   // with the mouse's 32 bytes
    } cases[] = {
        {"continue", ctl::entropy_continue, true, true, true},
        {"continue too early", ctl::entropy_continue, false, false, false},
        {"skip", ctl::entropy_skip, false, true, false},
        {"cancel", ctl::entropy_cancel, true, false, false},
        {"escape", 2, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        write_file(t / "f", "x");
        SendWindow w;
        ProgramHandlers h;
        w.app.mouse_entropy = true;
        open_send_page(w.app, {t / "f"});
        w.at(ctl::send_password).text = w.at(ctl::send_repeat).text = "tajne-haslo";
        review_send(w.app);
        w.at(ctl::summary_target).text = t.path().string();
        // Called directly rather than through the prepare button, so that the page's opening time
        // can be passed in.
        start_send(w.app, t0);
        ASSERT_EQ(w.app.page, Page::entropy);
        EXPECT_TRUE(w.flows.requests.empty());
        EXPECT_EQ(w.at(ctl::send_password).text, "");
        EXPECT_TRUE(w.app.flow.read()->shipment_password);
        // The moves below run over x 0 to 99 in rows y 0 and 1: 200 different points, all inside
        // this field.
        set_sampling_field(w.app, Rect{0, 0, 100, 100});
        if (c.samples)
            for (int i = 0; i < 200; ++i) on_entropy_mouse_move(w.app, i % 100, i / 100, t0 + 3s);
        dispatch_command(w.app, c.command, h);
        ASSERT_EQ(w.flows.requests.size(), c.started ? 1U : 0U);
        if (c.started) {
            const auto& r = std::get<SendRequest>(w.flows.requests[0]);
            EXPECT_EQ(w.flows.calls.back(), "start_task send \"Przygotowanie przesyłki\"");
            ASSERT_TRUE(r.options.password);
            EXPECT_EQ(r.options.password->view(), "tajne-haslo");
            // Skipping starts the task too, but without extra entropy; it must be left unset
            // rather than filled with something weaker.
            EXPECT_EQ(r.options.extra_entropy.has_value(), c.entropy);
            EXPECT_TRUE(w.app.flow.read()->shipment_password);
        } else if (c.command == ctl::entropy_continue) {
            // Not yet: the page stays with its job.
            EXPECT_EQ(w.app.page, Page::entropy);
            EXPECT_TRUE(w.app.entropy.read()->has_value());
        } else {
            // The job and both copies of its password are gone.
            EXPECT_EQ(w.app.page, Page::home);
            EXPECT_FALSE(w.app.entropy.read()->has_value());
            EXPECT_FALSE(w.app.flow.read()->shipment_password);
        }
    }
}

// A finished shipment's report made up by hand. Just the number of parts matters to the result
// lines, so the parts themselves stay default-constructed; the checksum has the 64 hex digits of a
// SHA-256.
SendReport report_of(std::size_t parts, std::string encryption) {
    SendReport r;
    r.folder = "/x/DoWysylki_P";
    r.receipt = "/x/DoWysylki_P/zostaje_u_nadawcy/RAPORT_PRZESYLKI.pdf";
    r.parts.resize(parts);
    r.archive_sha256 = std::string(64, 'a');
    r.short_sum = "AAAA-AAAA";
    r.encryption = std::move(encryption);
    r.files = 3;
    r.seconds = 2;
    return r;
}

TEST(SendResult, LinesByChannelAndParts) {
    set_language("pl");
    struct Case {
        std::size_t parts;
        Channel channel;
        std::string encryption;
        std::string line1, first, second;
    };
    // The second step shared by the encrypted cases. With encryption "brak" there is no password
    // to pass on, so that case expects a step that mentions the checksum alone.
    const std::string hp = "2. Hasło i sumę przekaż odbiorcy innym kanałem (telefon, SMS).";
    const Case cases[] = {
        {1, Channel::mail, "AES-256-GCM", "plik przesyłki + instrukcja", "1. Wyślij plik przesyłki i instrukcję e-mailem.", hp},
        {4, Channel::mail, "AES-256-GCM", "4 części po ≤ 20 MB + instrukcja",
         "1. Wyślij każdą część w osobnej wiadomości (temat: „część 1 z 4”…).", hp},
        {1, Channel::cloud, "AES-256-GCM", "plik przesyłki + instrukcja",
         "1. Wgraj cały folder do_wyslania do chmury, a link wyślij odbiorcy.", hp},
        {1, Channel::media, "brak", "plik przesyłki + instrukcja", "1. Skopiuj cały folder do_wyslania na nośnik.",
         "2. Sumę przekaż odbiorcy innym kanałem (telefon, SMS)."},
    };
    for (const Case& c : cases) {
        const auto l = send_result_lines(report_of(c.parts, c.encryption), c.channel);
        EXPECT_EQ(l[0], "Do wysłania (folder do_wyslania):   " + c.line1);
        EXPECT_EQ(l[2], std::string(36, ' ') + std::string(64, 'a'));
        EXPECT_EQ(l[6], c.first);
        EXPECT_EQ(l[7], c.second);
    }
}

TEST(SendResult, CopyButtonsAndReportCopy) {
    TempDir t;
    SendWindow w;
    FlowHandlers h;
    SendReport r = report_of(1, "AES-256-GCM");
    r.folder = t / "DoWysylki_P";
    r.receipt = r.folder / "zostaje_u_nadawcy" / "RAPORT_PRZESYLKI.pdf";
    write_file(r.receipt, "%PDF report");
    // Puts the password where starting a shipment leaves it, as no shipment is run here.
    w.app.flow.write()->shipment_password = SecretBuffer::from_slice(std::string_view("pass-phrase"));
    show_send_result(w.app, r);
    EXPECT_TRUE(w.app.result_is_shipment);
    EXPECT_TRUE(w.at(ctl::result_copy_password).enabled);
    EXPECT_TRUE(w.at(ctl::result_copy_checksum).visible);
    on_send_command(w.app, ctl::result_copy_checksum, h);
    EXPECT_EQ(w.clipboard.text, std::string(64, 'a'));
    // The hint marks clipboard text as secret: it must be set for the password and stay off for
    // the checksum, which is no secret.
    EXPECT_FALSE(w.clipboard.secret_hint);
    on_send_command(w.app, ctl::result_copy_password, h);
    EXPECT_EQ(w.clipboard.text, "pass-phrase");
    EXPECT_TRUE(w.clipboard.secret_hint);

    // One use of the save button: the path picked in the dialog, the scripted replies to the
    // replace question, and the last dialog entry expected. An empty expect_shown means that entry
    // isn't checked.
    struct Case {
        std::string what;
        fs::path chosen;
        std::deque<bool> answers;
        std::string expect_shown;
        fs::path written;  // holds the report afterwards ("" none)
    };
    write_file(t / "old.pdf", "old contents");
    fs::create_directories(t / "elsewhere");
    // Gives the receipt a second path with a different spelling. Comparing path texts would not
    // reveal that source and target are one file, and a copy onto itself could destroy the report.
    fs::create_directory_symlink(r.folder / "zostaje_u_nadawcy", t / "elsewhere" / "linked");
    const Case cases[] = {
        {"own path only shows it", r.receipt, {}, "select " + r.receipt.string(), ""},
        {"own file through a linked folder", t / "elsewhere" / "linked" / "RAPORT_PRZESYLKI.pdf", {}, "", ""},
        {"pdf appended", t / "kopia", {}, "select " + (t / "kopia.pdf").string(), t / "kopia.pdf"},
        {"existing, No", t / "old.pdf", {false}, "ask Varlo: Zastąpić istniejący raport PDF?", ""},
        {"existing, Yes", t / "old.pdf", {true}, "select " + (t / "old.pdf").string(), t / "old.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so that back() can't find an entry from the case before.
        w.dialogs.shown.clear();
        w.dialogs.chosen = {{c.chosen}};
        w.dialogs.answers = c.answers;
        on_send_command(w.app, ctl::result_save_report, h);
        if (!c.expect_shown.empty()) {
            EXPECT_EQ(w.dialogs.shown.back(), c.expect_shown);
        }
        // Whatever was chosen or answered, the shipment's own receipt must come through unchanged.
        EXPECT_EQ(test::read_file(r.receipt), "%PDF report");
        if (!c.written.empty()) {
            EXPECT_EQ(test::read_file(c.written), "%PDF report");
        }
    }
    EXPECT_EQ(test::read_file(t / "elsewhere" / "linked" / "RAPORT_PRZESYLKI.pdf"), "%PDF report");
    // No temporary file is left beside a target.
    for (const auto& name : names_in(t.path())) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;

    // Without a password 607 is off and copies nothing.
    w.app.flow.write()->shipment_password.reset();
    // The page is shown again because the copy button's state is set from the stored password when
    // the result is displayed.
    show_send_result(w.app, report_of(1, "brak"));
    EXPECT_FALSE(w.at(ctl::result_copy_password).enabled);
}

// The report's own words follow the window's language: an unencrypted
// shipment prepared by the window in English says so in English.
TEST(SendResult, ReportWordsInTheWindowLanguage) {
    struct Restore {
        ~Restore() { set_language("pl"); }
    } restore;
    set_language("en");
    TempDir t;
    write_file(t / "in" / "a.txt", "data");
    // No password is set in these options, which makes the shipment an unencrypted one.
    SendOptions o;
    o.name = "Paczka";
    o.output_folder = t.path();
    o.channel = Channel::cloud;
    o.threads = 1;
    // A flag nobody raises, so the preparation runs to its end.
    const CancelFlag never{false};
    Result<SendReport> r = prepare_shipment({t / "in"}, o, {}, never);
    ASSERT_TRUE(r) << r.error().message();
    // The final "-" makes pdftotext write to standard output, which run_tool returns with the exit
    // code. The quotes keep a path with spaces in one piece for the shell.
    const auto [rc, text] = test::run_tool("pdftotext -enc UTF-8 '" + r->receipt.string() + "' -");
    ASSERT_EQ(rc, 0);
    // The line breaks on both sides require "None" to stand alone on its line, so the word inside
    // a longer sentence doesn't count.
    EXPECT_NE(text.find("\nNone\n"), std::string::npos) << text;
    // Polish words left in the report would mean that part of it ignored the window's language.
    EXPECT_EQ(text.find("Brak"), std::string::npos) << text;
    EXPECT_EQ(text.find("Niedostępny"), std::string::npos) << text;
}

}  // namespace
}  // namespace varlo::gui

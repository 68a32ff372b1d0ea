// The stub's window on a fake view, no display: the control table at two
// DPIs, the texts it proposes and shows, and each command with its outcome.
#include <gtest/gtest.h>

#include "sfx/main.h"
#include "tests/sfx/fake_view.h"
#include "tests/support/temp_dir.h"

namespace varlo::sfx {
namespace {

using test::TempDir;

struct Rect {
    int id, x, y, w, h;
};

// The rows as the window must have them at 96 DPI, in creation order.
std::vector<Rect> expected_rows(bool encrypted) {
    // The password label and field take up 56 units, so the rows below them start at 102 + 56 =
    // 158.
    const int y = encrypted ? 158 : 102;
    // Ids are plain numbers here, so a renumbered constant makes the comparison fail. Labels have
    // id 0.
    std::vector<Rect> rows = {{0, 16, 16, 520, 20}, {0, 16, 46, 520, 18}, {101, 16, 66, 470, 24},
                              {102, 492, 66, 36, 24}};
    if (encrypted) {
        rows.push_back({0, 16, 102, 520, 18});
        rows.push_back({103, 16, 122, 512, 24});
    }
    rows.push_back({104, 16, y, 520, 20});
    // 106 stands at the left edge and 105 at the right, and they are created in that order, which
    // is also their tab order.
    rows.push_back({106, 16, y + 32, 110, 30});
    rows.push_back({105, 418, y + 32, 110, 30});
    return rows;
}

// The constructor alone must build, fill and show the window; no other call is made on it before
// the checks.
TEST(SfxWindowTest, ControlTableAtEachDpi) {
    struct Case {
        bool encrypted;
        std::uint32_t dpi;  // what the screen says
        int times2;         // every figure × times2 / 2
        int width, height;
        std::vector<int> tab_order;
        int focus;
    };
    // 144 DPI is 3/2 of 96, kept as whole numbers: a height of 250 becomes 250 × 3 / 2 = 375, and
    // a y of 46 becomes 69. Every figure in expected_rows() is even, so the halving never rounds.
    const Case cases[] = {
        {true, 96, 2, 560, 300, {101, 102, 103, 106, 105}, IDC_SFX_PASSWORD},
        {false, 96, 2, 560, 250, {101, 102, 106, 105}, IDC_SFX_EXTRACT},
        {true, 144, 3, 840, 450, {101, 102, 103, 106, 105}, IDC_SFX_PASSWORD},
        {false, 144, 3, 840, 375, {101, 102, 106, 105}, IDC_SFX_EXTRACT},
        // Below 96 counts as 96.
        {false, 72, 2, 560, 250, {101, 102, 106, 105}, IDC_SFX_EXTRACT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "encrypted " << c.encrypted << " dpi " << c.dpi);
        FakeView view;
        // Has to come before the window is made, since the controls are already placed when the
        // constructor returns.
        view.screen_dpi = c.dpi;
        SfxWindow window(view, "/x/prog", "/x/Umowa.bin", Probe{c.encrypted, c.encrypted ? std::uint8_t{1} : std::uint8_t{0}});
        EXPECT_EQ(view.title, "Varlo - archiwum samorozpakowujące się");
        EXPECT_EQ(view.width, c.width);
        EXPECT_EQ(view.height, c.height);
        const auto rows = expected_rows(c.encrypted);
        ASSERT_EQ(view.controls.size(), rows.size());
        std::vector<int> tabs;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Control& got = view.controls[i];
            const Rect& r = rows[i];
            EXPECT_EQ(got.id, r.id) << i;
            EXPECT_EQ(got.x, r.x * c.times2 / 2) << i;
            EXPECT_EQ(got.y, r.y * c.times2 / 2) << i;
            EXPECT_EQ(got.w, r.w * c.times2 / 2) << i;
            EXPECT_EQ(got.h, r.h * c.times2 / 2) << i;
            // Collected in creation order, so the comparison below checks both which controls take
            // the focus by Tab and in what order.
            if (got.tab_stop) tabs.push_back(got.id);
        }
        EXPECT_EQ(tabs, c.tab_order);
        EXPECT_EQ(view.focused, c.focus);
        EXPECT_TRUE(view.shown);
        EXPECT_EQ(view.texts[IDC_SFX_STATUS], "Każdy plik zostanie sprawdzony (SHA-256) po rozpakowaniu.");
        EXPECT_EQ(view.texts[IDC_SFX_TARGET], "/x/Umowa");
        // Only the password field hides what is typed; only "Rozpakuj" is the default.
        for (const Control& ctl : view.controls) {
            EXPECT_EQ(ctl.password, ctl.id == IDC_SFX_PASSWORD) << ctl.id;
            EXPECT_EQ(ctl.default_button, ctl.id == IDC_SFX_EXTRACT) << ctl.id;
        }
    }
}

// Only the last part of the path appears in the label, and each suite number from 0 to 5 has its
// own text.
TEST(SfxWindowTest, ArchiveLabelNamesTheSuite) {
    const std::pair<std::uint8_t, std::string> cases[] = {
        {0, "bez szyfrowania"},
        {1, "AES-256-GCM"},
        {2, "kaskada ChaCha20-Poly1305 + AES-256-GCM (2x256 bit)"},
        {3, "Twofish-256-GCM"},
        {4, "Serpent-256-GCM"},
        {5, "kaskada Serpent + Twofish + AES-256 (3x256 bit)"},
    };
    for (const auto& [suite, text] : cases)
        EXPECT_EQ(archive_label("/pobrane/Umowa", suite), "Archiwum: Umowa  \u00B7  " + text);
}

TEST(SfxWindowTest, DefaultTargetBesideTheProgram) {
    TempDir tmp;
    const fs::path d = tmp.path();
    // These files block the names that would be proposed. For "Dwa", the name itself and "Dwa (2)"
    // are both taken, so "Dwa (3)" is next; numbering begins at 2. A folder does not block its
    // name, which is why "Folder.bin" still gives "Folder".
    test::write_file(d / "Umowa", "program");
    test::write_file(d / "Dwa", "program");
    test::write_file(d / "Dwa (2)", "plik");
    test::write_file(d / ".cfg", "program");
    fs::create_directories(d / "Folder");
    const std::pair<fs::path, std::string> cases[] = {
        {d / "Plik.x", (d / "Plik").native()},             // the name without its extension
        {d / "Umowa", (d / "Umowa (2)").native()},         // the program itself is in the way
        {d / "Dwa", (d / "Dwa (3)").native()},             // and so is the first numbered name
        {d / "Folder.bin", (d / "Folder").native()},       // an existing folder is proposed as it is
        {d / "a.tar.gz", (d / "a.tar").native()},          // only the last extension goes
        {d / ".cfg", (d / ".cfg (2)").native()},           // a leading dot starts no extension
        {d / "..", (d / "..").native()},                   // ".." stays ".." and is a folder
        {fs::path("/"), "/archiwum"},                      // no name: "archiwum"
        {fs::path("Umowa.x"), ""},                         // no folder: nothing proposed
    };
    for (const auto& [program, want] : cases) EXPECT_EQ(default_target(program), want) << program;
}

// Holds a window on a fake view whose extraction never runs. Each start request lands in started,
// and the test then plays the worker's part itself.
class SfxCommandTest : public testing::Test {
protected:
    SfxWindow& open(bool encrypted) {
        // The new window is built on view before the assignment destroys the one from an earlier
        // call. A test that opens several must therefore call view.reset() before this and not
        // after it.
        window_ = std::make_unique<SfxWindow>(view, "/proc/self/exe", "/x/Umowa", Probe{encrypted, 1});
        // Takes the place of what would run the extraction. The record is moved into started, from
        // where a test can inspect it or call its notify().
        window_->set_runner([this](StartRecord r) { started.push_back(std::move(r)); });
        return *window_;
    }

    // Declared before window_ and so destroyed after it, because the window is built on this view.
    FakeView view;
    std::vector<StartRecord> started;
    std::unique_ptr<SfxWindow> window_;
};

TEST_F(SfxCommandTest, RefusalsStartNoWorker) {
    struct Case {
        bool encrypted;
        std::string target;
        std::string password;
        std::string box;
    };
    const Case cases[] = {
        {false, "   ", "", "Podaj folder docelowy."},
        {false, "", "", "Podaj folder docelowy."},
        {true, " \t\u3000", "haslo", "Podaj folder docelowy."},
        {true, "/cel", "", "Wpisz hasło otrzymane od nadawcy."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + "|" + c.password);
        view.reset();
        SfxWindow& w = open(c.encrypted);
        view.texts[IDC_SFX_TARGET] = c.target;
        if (c.encrypted) view.texts[IDC_SFX_PASSWORD] = c.password;
        w.command(IDC_SFX_EXTRACT);
        ASSERT_EQ(view.boxes.size(), 1u);
        EXPECT_EQ(view.boxes[0].icon, BoxIcon::warning);
        EXPECT_EQ(view.boxes[0].text, c.box);
        EXPECT_TRUE(started.empty());
        EXPECT_FALSE(w.busy());
        // After a refusal the button must still work, so that the user can correct the input and
        // try again.
        EXPECT_TRUE(view.enabled[IDC_SFX_EXTRACT]);
    }
}

// Blanks around the folder are dropped, but those around the password are kept, since they may be
// part of it.
TEST_F(SfxCommandTest, ExtractHandsOverTrimmedFolderAndPasswordAsTyped) {
    SfxWindow& w = open(true);
    view.texts[IDC_SFX_TARGET] = "  /cel/Umowa \t";
    view.texts[IDC_SFX_PASSWORD] = " tajne hasło ";
    w.command(IDC_SFX_EXTRACT);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].own_path, "/proc/self/exe");
    EXPECT_EQ(started[0].target_folder, "/cel/Umowa");
    ASSERT_TRUE(started[0].password);
    const auto& pw = *started[0].password;
    // Built from pointer and length, as the secret is a run of bytes and need not end in a zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pw.data()), pw.size()), " tajne hasło ");
    // The field is empty: a second try needs the password typed again.
    EXPECT_EQ(view.texts[IDC_SFX_PASSWORD], "");

    // Busy: closing is refused, "Rozpakuj" is off and does nothing, "Anuluj" ends the process.
    EXPECT_TRUE(w.busy());
    EXPECT_FALSE(w.may_close());
    EXPECT_FALSE(view.enabled[IDC_SFX_EXTRACT]);
    EXPECT_EQ(view.texts[IDC_SFX_STATUS], "Sprawdzanie hasła i rozpakowywanie…");
    // The count must stay at 1: the view would pass the click on, so the window itself has to
    // ignore it while busy.
    w.command(IDC_SFX_EXTRACT);
    EXPECT_EQ(started.size(), 1u);
    w.command(IDC_SFX_CANCEL);
    EXPECT_TRUE(view.quit);
    EXPECT_FALSE(view.closed);
}

TEST_F(SfxCommandTest, UnencryptedPassesNoPasswordAndCancelWhenIdleCloses) {
    SfxWindow& w = open(false);
    EXPECT_TRUE(w.may_close());
    w.command(IDC_SFX_EXTRACT);
    ASSERT_EQ(started.size(), 1u);
    // No password at all, which is not the same as an empty one.
    EXPECT_FALSE(started[0].password);
    EXPECT_EQ(started[0].target_folder, "/x/Umowa");

    // A second window on its own view is needed, because the first one is busy by now and would
    // quit instead of close.
    FakeView idle;
    SfxWindow other(idle, "/p", "/x/Umowa", Probe{false, 0});
    other.command(IDC_SFX_CANCEL);
    EXPECT_TRUE(idle.closed);
    EXPECT_FALSE(idle.quit);
}

TEST_F(SfxCommandTest, BrowseReplacesTheFolderOnlyWhenChosen) {
    SfxWindow& w = open(false);
    view.folder_choice = std::nullopt;
    w.command(IDC_SFX_BROWSE);
    EXPECT_EQ(view.texts[IDC_SFX_TARGET], "/x/Umowa");
    view.folder_choice = fs::path("/inny folder/ą");
    w.command(IDC_SFX_BROWSE);
    EXPECT_EQ(view.texts[IDC_SFX_TARGET], "/inny folder/ą");
}

TEST_F(SfxCommandTest, EachFailureInStatusAndBox) {
    // Kept in a variable because the expected box text below quotes its message().
    const CoreError tampered = CoreError::tampered("ramka 3");
    struct Case {
        CoreError error;
        std::string status;
        std::string box;
    };
    // In most cases the status and the box say the same. Tampering adds the error's own message to
    // the box after a blank line, and a message of several lines is cut to its first in the
    // status: "a\r\nb" shows as "a" there and in full in the box.
    const Case cases[] = {
        {CoreError::wrong_password(), "Nieprawidłowe hasło. Poproś nadawcę o nie ponownie.",
         "Nieprawidłowe hasło. Poproś nadawcę o nie ponownie."},
        {tampered.clone(), "Wykryto zmianę treści - nie otwieraj tych plików.",
         "Wykryto zmianę treści - nie otwieraj tych plików.\n\n" + tampered.message()},
        {CoreError::factor_required("plik-klucz"),
         "To archiwum wymaga pliku-klucza albo klucza FIDO2 - otwórz je programem Varlo.",
         "To archiwum wymaga pliku-klucza albo klucza FIDO2 - otwórz je programem Varlo."},
        {CoreError::corrupted("archiwum jest uciete"), "Archiwum jest uszkodzone: archiwum jest uciete",
         "Archiwum jest uszkodzone: archiwum jest uciete"},
        {CoreError::limit("a\r\nb"), "Przerwano ze względów bezpieczeństwa: a",
         "Przerwano ze względów bezpieczeństwa: a\r\nb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        view.reset();
        started.clear();
        SfxWindow& w = open(true);
        view.texts[IDC_SFX_PASSWORD] = "x";
        w.command(IDC_SFX_EXTRACT);
        ASSERT_EQ(started.size(), 1u);
        // The same order as a worker must keep: first the outcome goes into the slot, then
        // notify() posts the message. The other way round, the window thread could look into a
        // slot that is still empty.
        put_outcome(SfxOutcome{std::nullopt, c.error.clone()});
        started[0].notify();
        EXPECT_TRUE(w.busy());  // nothing happens until the window thread takes the message
        view.run_posted();
        EXPECT_FALSE(w.busy());
        EXPECT_TRUE(view.enabled[IDC_SFX_EXTRACT]);
        EXPECT_EQ(view.texts[IDC_SFX_STATUS], c.status);
        ASSERT_EQ(view.boxes.size(), 1u);
        EXPECT_EQ(view.boxes[0].icon, BoxIcon::error);
        EXPECT_EQ(view.boxes[0].text, c.box);
        // The window stays for another try, the folder as it was.
        EXPECT_FALSE(view.closed);
        EXPECT_EQ(view.texts[IDC_SFX_TARGET], "/x/Umowa");
        EXPECT_TRUE(view.opened.empty());
        // The slot lies outside the window and is shared by all of them, so an outcome that was
        // not taken would turn up in the next case.
        EXPECT_FALSE(take_outcome());
    }
}

TEST_F(SfxCommandTest, SuccessShowsTheSummaryOpensTheFolderAndCloses) {
    SfxWindow& w = open(false);
    w.command(IDC_SFX_EXTRACT);
    ASSERT_EQ(started.size(), 1u);
    put_outcome(SfxOutcome{SfxOutcome::Success{"/x/Umowa", "podsumowanie"}, std::nullopt});
    // Called directly, without notify() and the queue, so the effects can be checked at once.
    w.extraction_done();
    EXPECT_EQ(view.texts[IDC_SFX_STATUS], "Gotowe.");
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(view.boxes[0].icon, BoxIcon::information);
    EXPECT_EQ(view.boxes[0].text, "podsumowanie");
    EXPECT_EQ(view.opened, std::vector<fs::path>{"/x/Umowa"});
    EXPECT_TRUE(view.closed);
    // A message with an empty slot only ends the busy state.
    FakeView other;
    SfxWindow idle(other, "/p", "/x/U", Probe{false, 0});
    // The slot is empty here because w took the only outcome above.
    idle.extraction_done();
    EXPECT_TRUE(other.boxes.empty());
    EXPECT_FALSE(other.closed);
}

TEST(SfxSummaryTest, Lines) {
    struct Case {
        SummaryInput in;
        std::string want;
    };
    const std::string head1 = "Rozpakowano 1 plików do:\n/cel/Umowa\n\n";
    const std::string head3 = "Rozpakowano 3 plików do:\n/cel/Umowa\n\n";
    const std::string warning = "UWAGA: sumy kontrolne części plików się nie zgadzają - nie ufaj tym plikom.";
    const std::string mark = "\nPliki oznaczono jako pochodzące z internetu (Mark-of-the-Web).";
    // The first number goes into the heading. The third value chooses between the confirmation and
    // the warning, and the warning names no count. The fourth adds the line on marked files when
    // it is above zero, without showing the number: 1 and 3 give the same line. The fifth is
    // printed, and rows that leave it out get no such line.
    const Case cases[] = {
        {{1, 1, true, 0}, head1 + "Integralność potwierdzona: SHA-256 zgodne dla 1 plików."},
        {{3, 2, false, 0}, head3 + warning},
        {{3, 3, true, 3}, head3 + "Integralność potwierdzona: SHA-256 zgodne dla 3 plików." + mark},
        {{3, 2, false, 1}, head3 + warning + mark},
        {{3, 3, true, 0, 2},
         head3 + "Integralność potwierdzona: SHA-256 zgodne dla 3 plików." +
             "\nNazwy były już zajęte - zapisano pod nową nazwą, z numerem: 2 plików."},
    };
    for (const Case& c : cases) EXPECT_EQ(summary_text(c.in, "/cel/Umowa"), c.want);
}

}  // namespace
}  // namespace varlo::sfx

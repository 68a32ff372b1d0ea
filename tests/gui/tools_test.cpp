// The vault page, the tools and the update results on a fake host: a vault
// file in a temporary data folder, key files and saved entries in temporary
// folders, update threads and installers replaced by recorders.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/container/passphrase.h"
#include "core/jobs/pack.h"
#include "core/services/i18n.h"
#include "core/services/vault.h"
#include "gui/flow_pack.h"
#include "gui/flow_tools.h"
#include "gui/program_flows.h"
#include "tests/gui/support/fakes.h"
#include "tests/support/scoped_env.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::FakeWindow;
using testing::ScopedDataDir;
using test::TempDir;
using test::write_file;

// A data folder and a configuration folder (the vault's protection key) of
// the test's own.
struct VaultWindow : FakeWindow {
    ScopedDataDir data;
    TempDir config;
    // Must stay below config: members are initialised in the order of declaration, and this one
    // reads the path of that folder.
    test::ScopedEnv config_home{"XDG_CONFIG_HOME", config.path().string()};
    // The language is fixed because the tests compare whole Polish messages. The key derivation
    // setting belongs to the process, not to this window, so the destructor has to take it back.
    VaultWindow() {
        set_language("pl");
        set_vault_kdf_for_tests(KdfParams{8, 1, 1});
        // Strength by length: 1-7 weak, 8-11 medium (Średnie), 12+ strong.
        flows.rate = [](std::string_view t) -> PasswordStrength {
            // The tests lean on these limits: "srednie-01" has 10 characters and rates 2, which is
            // refused as a master password, while "bardzo-silne-glowne" has 19 and rates 3.
            return t.empty() ? 0 : t.size() < 8 ? 1 : t.size() < 12 ? 2 : 3;
        };
    }
    // Clears the override, so that a later test in the same process does not inherit it.
    ~VaultWindow() { set_vault_kdf_for_tests(std::nullopt); }
    // Takes the first column of the rows handed to the list, so it tells what the page shows and
    // not what the vault file holds.
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const ListRow& r : app.list_rows.read()->at(ctl::vault_list)) out.push_back(r.at(0));
        return out;
    }
    // Fills both fields on each call, because a successful save leaves the password field empty.
    void store(std::string label, std::string password) {
        at(ctl::vault_name).text = std::move(label);
        at(ctl::vault_password).text = std::move(password);
        save_vault_entry(app);
    }
};

// The rows run on one window and build on each other: the labels wanted in a row include what the
// earlier rows stored.
TEST(VaultPage, StoringCopyingDeleting) {
    VaultWindow w;
    open_vault_page(w.app);
    EXPECT_EQ(w.app.page, Page::vault);
    EXPECT_EQ(w.at(ctl::vault_save).text, "Zapisz hasło");
    struct Case {
        std::string label, password, message;
        std::vector<std::string> labels;
    };
    // A name of spaces counts as missing, and outer spaces are trimmed. "A" stored after "Sprawa
    // B" is listed before it, and storing "A" a second time replaces its password instead of
    // adding a row.
    const Case cases[] = {
        {"   ", "x", "Wpisz nazwę (np. nazwę sprawy albo archiwum).", {}},
        {"A", "", "Wpisz hasło.", {}},
        {"  Sprawa B  ", "haslo-b", "Zapisano „Sprawa B”.", {"Sprawa B"}},
        {"A", "haslo-a1", "Zapisano „A”.", {"A", "Sprawa B"}},
        {"A", "haslo-a2", "Zapisano „A”.", {"A", "Sprawa B"}},
    };
    for (const Case& c : cases) {
        w.store(c.label, c.password);
        EXPECT_EQ(w.at(ctl::vault_message).text, c.message);
        EXPECT_EQ(w.labels(), c.labels);
    }
    EXPECT_EQ(w.at(ctl::vault_password).text, "");
    on_tools_command(w.app, ctl::vault_copy_password);
    EXPECT_EQ(w.at(ctl::vault_message).text, "Zaznacz hasło na liście.");
    // Row 0 is "A", since the list is in label order and not in the order of storing.
    w.at(ctl::vault_list).selection = {0};
    on_tools_command(w.app, ctl::vault_copy_password);
    EXPECT_EQ(w.clipboard.text, "haslo-a2");  // the replaced password
    // The copy has to carry the mark of a secret as well as the right text.
    EXPECT_TRUE(w.clipboard.secret_hint);
    on_tools_command(w.app, ctl::vault_remove);
    EXPECT_EQ(w.labels(), std::vector<std::string>{"Sprawa B"});
    // Saved at once: a fresh window reads the same.
    Result<Vault> reread = open_vault(nullptr);
    // Stops here on a failure, since the lines below look inside the result and its first entry.
    ASSERT_TRUE(reread);
    ASSERT_EQ(reread->entries.size(), 1u);
    EXPECT_EQ(reread->entries[0].password.view(), "haslo-b");
}

// The program's own strength rating decides: a medium password (52.6 bits)
// is refused as the master password, a strong one (78.8 bits) is taken.
TEST(VaultPage, MasterPasswordRatedByTheProgramsOwnStrength) {
    VaultWindow w;
    ProgramFlows program;
    // From here the strength comes from ProgramFlows and no longer from the length rule set up by
    // VaultWindow.
    w.app.flows = &program;
    open_vault_page(w.app);
    w.store("A", "haslo-a");
    // This password has 16 characters, so the length rule of the fake would rate it 3. The 2 shows
    // that the real rating is at work.
    EXPECT_EQ(program.password_strength("Xq#7qwerty!M2$pZ"), 2);
    w.at(ctl::vault_password).text = "Xq#7qwerty!M2$pZ";
    on_tools_command(w.app, ctl::vault_master_password);
    EXPECT_EQ(w.at(ctl::vault_message).text,
              "Hasło główne musi być silne - użyj np. generatora haseł.");
    EXPECT_FALSE(vault_has_master_password());
    w.at(ctl::vault_password).text = "aZ3!kQ8#mW5%";
    // The answer for the masked box that asks for the password again. It must be queued before the
    // command runs, and must equal the typed text for the change to go through.
    w.dialogs.secrets = {"aZ3!kQ8#mW5%"};
    on_tools_command(w.app, ctl::vault_master_password);
    EXPECT_EQ(w.at(ctl::vault_message).text, "Zapisano. Sejf jest teraz chroniony hasłem głównym.");
    EXPECT_TRUE(vault_has_master_password());
}

// Follows one vault through its states: open without a master password, protected, locked,
// refused, unlocked, and open without one again. Each block needs the state the former one left.
TEST(VaultPage, MasterPasswordLockAndUnlock) {
    VaultWindow w;
    open_vault_page(w.app);
    w.store("A", "haslo-a");
    // Saving the entry emptied the password field, so the command finds nothing typed. It answers
    // with an instruction on the page and opens no box.
    on_tools_command(w.app, ctl::vault_master_password);
    EXPECT_EQ(w.at(ctl::vault_message).text,
              "Wpisz nowe hasło główne w polu „Hasło” i kliknij ponownie.");
    EXPECT_TRUE(w.dialogs.shown.empty());
    w.at(ctl::vault_password).text = "srednie-01";  // Średnie
    on_tools_command(w.app, ctl::vault_master_password);
    EXPECT_EQ(w.at(ctl::vault_message).text,
              "Hasło główne musi być silne - użyj np. generatora haseł.");
    EXPECT_FALSE(vault_has_master_password());
    w.at(ctl::vault_password).text = "bardzo-silne-glowne";
    // The same text again, for the box that asks for the second typing.
    w.dialogs.secrets = {"bardzo-silne-glowne"};
    on_tools_command(w.app, ctl::vault_master_password);
    EXPECT_EQ(w.at(ctl::vault_message).text, "Zapisano. Sejf jest teraz chroniony hasłem głównym.");
    EXPECT_TRUE(vault_has_master_password());

    // The window forgets the vault: it is locked until the master password is given.
    close_vault(w.app);
    // The vault is locked now, so the password cannot be stored. The box names the lock as the
    // reason, although the password passed here is empty too.
    remember_password(w.app, "B", std::span<const std::uint8_t>());
    EXPECT_EQ(w.dialogs.shown.back(),
              "box 0 Sejf haseł: Sejf jest zablokowany hasłem głównym. Otwórz go w Narzędzia → Sejf haseł, a potem "
              "zapisz hasło.");
    // Set to another page first, so that the check below proves the jump to the vault page.
    w.app.page = Page::pack;
    next_vault_password(w.app);  // "Z sejfu…" on a locked vault opens the page
    EXPECT_EQ(w.app.page, Page::vault);
    // One button has two roles: it stores an entry when the vault is open and unlocks it when it
    // is locked. The command sent below is therefore vault_save in both cases.
    EXPECT_EQ(w.at(ctl::vault_save).text, "Odblokuj");
    EXPECT_FALSE(w.at(ctl::vault_remove).enabled);
    w.at(ctl::vault_password).text = "zle";
    on_tools_command(w.app, ctl::vault_save);
    EXPECT_EQ(w.at(ctl::vault_message).text, "Nieprawidłowe hasło główne.");
    // A wrong master password is wiped from the field, so the next try starts from an empty one.
    EXPECT_EQ(w.at(ctl::vault_password).text, "");
    w.at(ctl::vault_password).text = "bardzo-silne-glowne";
    on_tools_command(w.app, ctl::vault_save);
    EXPECT_EQ(w.at(ctl::vault_message).text, "");
    EXPECT_EQ(w.labels(), std::vector<std::string>{"A"});
    // Unlocking brings back both the rows and the buttons that work on them.
    EXPECT_TRUE(w.at(ctl::vault_remove).enabled);

    // Removing it keeps the entries under the account's protection alone.
    w.dialogs.answers = {true};
    // With a master password in force and a Yes queued, the command that set it takes it away.
    on_tools_command(w.app, ctl::vault_master_password);
    EXPECT_FALSE(vault_has_master_password());
    // Opening with no password at all succeeds only if the protection is really gone from the
    // stored vault. The entry count then shows that nothing was lost on the way.
    ASSERT_TRUE(open_vault(nullptr));
    EXPECT_EQ(open_vault(nullptr)->entries.size(), 1u);
}

// The vault page names a field by the label it has, in every language, and
// its instruction to type the new master password is information, not a
// fault: the success colour, where a refusal is the error colour.
TEST(VaultPage, InstructionsNameFieldsByTheirLabels) {
    // A destructor does the reset because a failed ASSERT leaves the test early. Declared before
    // the window, it runs after the window is gone, and later tests get Polish back whatever
    // language the loop reached.
    struct Restore {
        ~Restore() { set_language("pl"); }
    } restore;
    VaultWindow w;
    open_vault_page(w.app);
    w.store("A", "haslo-a");
    const Palette& p = w.app.theme.read()->colours;
    on_tools_command(w.app, ctl::vault_master_password);
    // The colours are optional and the next line looks inside them, so an empty value has to stop
    // the test here.
    ASSERT_TRUE(w.at(ctl::vault_message).colours);
    EXPECT_EQ(w.at(ctl::vault_message).colours->text, p.success);
    // Ten characters rate as medium, which makes this a real refusal and gives the error colour to
    // compare with.
    w.at(ctl::vault_password).text = "srednie-01";
    on_tools_command(w.app, ctl::vault_master_password);
    EXPECT_EQ(w.at(ctl::vault_message).colours->text, p.error);
    w.at(ctl::vault_password).text = "bardzo-silne-glowne";
    w.dialogs.secrets = {"bardzo-silne-glowne"};
    on_tools_command(w.app, ctl::vault_master_password);
    // The loop below needs a locked page, and without a master password closing the vault would
    // not lock it.
    ASSERT_TRUE(vault_has_master_password());
    close_vault(w.app);

    // The locked page's field label, quoted by the text above it.
    const std::pair<const char*, const char*> quoted[] = {{"pl", "„Hasło główne”"},
                                                          {"en", "“Master password”"},
                                                          {"de", "„Hauptpasswort“"},
                                                          {"fr", "« Mot de passe maître »"},
                                                          {"cs", "„Hlavní heslo“"}};
    // Each language is set before the page is opened, so the page is filled in that language.
    // Closing the vault at the end of a round makes the next opening start locked again.
    for (const auto& [language, field] : quoted) {
        SCOPED_TRACE(language);
        set_language(language);
        open_vault_page(w.app);
        const std::string label = w.at(ctl::vault_password_label).text;
        EXPECT_EQ(label, translate("Hasło główne"));
        // The table holds the label inside the quotation marks of its language, so the label must
        // be found within it: Master password within “Master password”. This ties the table to the
        // label really shown.
        EXPECT_NE(std::string_view(field).find(label), std::string_view::npos);
        // Here the quoted form as a whole is searched for, so wrong quotation marks in the note
        // fail too.
        EXPECT_NE(w.at(ctl::vault_note).text.find(field), std::string::npos)
            << w.at(ctl::vault_note).text;
        close_vault(w.app);
    }
}

// A master password is set, or changed, only when it is typed twice alike:
// the second time in a masked box of its own. A mismatch or a closed box
// changes nothing and says so; the entries' passwords are asked once.
TEST(VaultPage, MasterPasswordIsAskedTwice) {
    // The steps share one window and one vault. The first two leave it without a master password,
    // the third sets one, and the last two must fail to replace it.
    VaultWindow w;
    open_vault_page(w.app);
    w.store("A", "haslo-a");
    EXPECT_TRUE(w.dialogs.shown.empty());  // an entry's password: no second question

    const std::string differ = "Hasła główne się różnią - nic nie zmieniono. Wpisz je ponownie.";
    const std::string set = "Zapisano. Sejf jest teraz chroniony hasłem głównym.";
    const struct {
        std::string typed;
        std::optional<std::string> again;  // none: the box closed without an answer
        std::string message;
        std::optional<std::string> master;  // what opens the vault afterwards
    } steps[] = {
        {"bardzo-silne-glowne", "bardzo-silne-glowme", differ, std::nullopt},
        {"bardzo-silne-glowne", std::nullopt, "Nie zmieniono hasła głównego.", std::nullopt},
        {"bardzo-silne-glowne", "bardzo-silne-glowne", set, "bardzo-silne-glowne"},
        // Changing it is asked twice too; a mismatch keeps the old one, and
        // so does a second typing that is only the first one's beginning.
        {"zupelnie-inne-haslo", "zupelnie-inne-hasło", differ, "bardzo-silne-glowne"},
        {"zupelnie-inne-haslo", "zupelnie-inne", differ, "bardzo-silne-glowne"},
    };
    // The wrong repeats are close ones: "glowme" differs from "glowne" in a single letter, "hasło"
    // from "haslo" by one accented letter that takes two bytes, and "zupelnie-inne" is a plain
    // prefix. A comparison over the shorter length would let the prefix pass.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.typed + " / " + step.again.value_or("(closed)"));
        // Emptied for each step, so that the comparison below covers the boxes of this step alone.
        w.dialogs.shown.clear();
        w.at(ctl::vault_password).text = step.typed;
        // A step without a second typing queues an empty optional, which the fake dialog treats as
        // a closed box.
        w.dialogs.secrets = {step.again};
        on_tools_command(w.app, ctl::vault_master_password);
        // Comparing the whole list also proves that there was exactly one question.
        EXPECT_EQ(
            w.dialogs.shown,
            std::vector<std::string>{"secret Hasło główne: Wpisz nowe hasło główne jeszcze raz:"});
        EXPECT_EQ(w.at(ctl::vault_message).text, step.message);
        // The typed password leaves the field in each outcome, also after a mismatch or a closed
        // box.
        EXPECT_EQ(w.at(ctl::vault_password).text, "");
        ASSERT_EQ(vault_has_master_password(), step.master.has_value());
        // Opening the vault with the expected password shows which one is in force; the message on
        // the page could not prove that. The first two steps have none, and there the check above
        // is enough.
        if (step.master) {
            const SecretBuffer master = SecretBuffer::from_slice(std::string_view(*step.master));
            Result<Vault> opened = open_vault(&master);
            ASSERT_TRUE(opened) << opened.error().message();
            EXPECT_EQ(opened->entries.size(), 1u);
        }
    }
}

// The message line draws a success in the success colour and anything else
// in the error colour, in the light and the dark palette.
TEST(VaultPage, MessagesInSuccessAndErrorColours) {
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        VaultWindow w;
        // Only the dark round sets a theme; the light one relies on the window starting with the
        // light palette.
        if (dark) set_theme_choice(w.app, ThemeChoice::dark);
        const Palette& p = dark ? dark_palette() : light_palette();
        // If the two colours were equal, the checks below would pass whatever the page drew.
        ASSERT_NE(p.success, p.error);
        open_vault_page(w.app);
        // Reads the colour anew on each call, since the message and the theme change in between.
        // value() throws if no colour is set, which fails the test.
        const auto colour = [&] { return w.at(ctl::vault_message).colours.value().text; };
        w.store("A", "haslo-a");
        EXPECT_EQ(w.at(ctl::vault_message).text, "Zapisano „A”.");
        EXPECT_EQ(colour(), p.success);
        // The missing name makes this a refusal, so the line must go from the success colour to
        // the error colour.
        w.store("", "x");
        EXPECT_EQ(colour(), p.error);
        w.at(ctl::vault_list).selection = {0};
        on_tools_command(w.app, ctl::vault_copy_password);
        EXPECT_EQ(w.at(ctl::vault_message).text, "Skopiowano - schowek wyczyści się po 60 s.");
        EXPECT_EQ(colour(), p.success);
        // A theme change keeps the line's colour.
        set_theme_choice(w.app, dark ? ThemeChoice::light : ThemeChoice::dark);
        // The expected palette is now the opposite of the one the round started with: a dark round
        // looks for the success colour of the light palette.
        EXPECT_EQ(colour(), (dark ? light_palette() : dark_palette()).success);
        // With nothing selected the copy is refused, so the error colour is checked in the new
        // theme too.
        w.at(ctl::vault_list).selection = {};
        on_tools_command(w.app, ctl::vault_copy_password);
        EXPECT_EQ(colour(), (dark ? light_palette() : dark_palette()).error);
    }
}

TEST(VaultPage, FromVaultCyclesWithoutTouchingTheProfileName) {
    VaultWindow w;
    w.at(ctl::pack_message).text = "";
    next_vault_password(w.app);
    EXPECT_EQ(w.at(ctl::pack_message).text, "Sejf haseł jest pusty (Narzędzia → Sejf haseł).");
    // Stored out of order on purpose. Each password is the one byte of its label, so the filled
    // fields tell which entry was taken.
    for (const char* l : {"C", "A", "B"}) remember_password(w.app, l, std::span<const std::uint8_t>(
                                                                        reinterpret_cast<const std::uint8_t*>(l), 1));
    w.at(ctl::options_profile_name).text = "Mój profil";
    std::vector<std::string> filled;
    for (int i = 0; i < 4; ++i) {
        next_vault_password(w.app);
        // Both fields are joined, so "AA" means that the password and its repeat were filled alike
        // with A.
        filled.push_back(w.at(ctl::pack_password).text + w.at(ctl::pack_repeat).text);
    }
    // The cycle follows label order, not the order of storing, and the fourth click wraps round to
    // the first entry.
    EXPECT_EQ(filled, (std::vector<std::string>{"AA", "BB", "CC", "AA"}));
    EXPECT_EQ(w.at(ctl::options_profile_name).text, "Mój profil");
    EXPECT_EQ(w.at(ctl::pack_message).text,
              "Hasło z sejfu: „A” (kliknij ponownie, aby wybrać następne).");
    // The label chosen last is gone: the cycle starts again.
    open_vault_page(w.app);
    // Row 0 is "A", the label the fourth click chose last. With it gone there is no place to go on
    // from, and the next click takes B, the first one left.
    w.at(ctl::vault_list).selection = {0};
    on_tools_command(w.app, ctl::vault_remove);
    next_vault_password(w.app);
    EXPECT_EQ(w.at(ctl::pack_password).text, "B");
    // Closing the vault also forgets the place in the cycle. Had it been kept, the click after B
    // would fill in C.
    close_vault(w.app);
    next_vault_password(w.app);
    EXPECT_EQ(w.at(ctl::pack_password).text, "B");
}

// The pack page's message line: the password taken from the vault is
// information, shown in the colour of a success; an empty vault and the
// pack's refusals stay in the error colour, also after that information.
TEST(VaultPage, FromVaultSaysSoInTheSuccessColour) {
    VaultWindow w;
    const Palette palette = w.app.theme.read()->colours;
    // The lambda reports missing colours as a failure and then returns a default, so the test goes
    // on without reading an empty optional.
    const auto colour = [&] {
        EXPECT_TRUE(w.at(ctl::pack_message).colours);
        return w.at(ctl::pack_message).colours ? w.at(ctl::pack_message).colours->text : Rgb{};
    };
    next_vault_password(w.app);
    EXPECT_EQ(w.at(ctl::pack_message).text, "Sejf haseł jest pusty (Narzędzia → Sejf haseł).");
    EXPECT_EQ(colour(), palette.error);
    // The text is cut to one byte, so the stored password is just "a".
    remember_password(w.app, "A",
                      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("a"), 1));
    next_vault_password(w.app);
    EXPECT_EQ(w.at(ctl::pack_message).text,
              "Hasło z sejfu: „A” (kliknij ponownie, aby wybrać następne).");
    EXPECT_EQ(colour(), palette.success);
    // The theme applied again keeps it so.
    apply_theme(w.app);
    // The palette is read again after the theme was applied, not taken from the copy made at the
    // start.
    EXPECT_EQ(colour(), w.app.theme.read()->colours.success);
    // Run straight after a success message, so the refusal must set its own colour and not keep
    // the one it finds.
    validate_and_pack(w.app, std::chrono::steady_clock::now());  // nothing chosen to pack
    EXPECT_EQ(w.at(ctl::pack_message).text, "Nie wybrano plików do spakowania.");
    EXPECT_EQ(colour(), palette.error);
}

TEST(Tools, ChecksumsGeneratorAndKeyFiles) {
    TempDir t;
    FakeWindow w;
    set_language("pl");
    // No answer is queued for the file dialog, which the fake takes as a cancelled one; no task
    // may be requested then.
    on_tools_command(w.app, ctl::menu_checksums);  // nothing chosen
    EXPECT_TRUE(w.flows.requests.empty());
    // One answer of the dialog that holds two files, not two answers.
    w.dialogs.chosen = {{t / "a", t / "b"}};
    on_tools_command(w.app, ctl::menu_checksums);
    EXPECT_EQ(w.flows.calls.back(), "start_task hash \"Obliczanie sum kontrolnych\" " + testing::joined({t / "a", t / "b"}) +
                                        " extra=3");

    // Six words with 66 bits make 11 bits a word, which a list of 2048 words would give exactly.
    // The text of the question below shows the same number.
    EXPECT_EQ(passphrase_bits(6, passphrase_words().size()), 66);
    // A known text on the clipboard, so that the No below can be shown to leave it alone.
    w.clipboard.text = "before";
    w.dialogs.answers = {false};
    on_tools_command(w.app, ctl::menu_password_generator);
    EXPECT_NE(w.dialogs.shown.back().find("Hasło z 6 słów (66 bitów). Skopiować je do schowka?"), std::string::npos);
    EXPECT_EQ(w.clipboard.text, "before");
    w.dialogs.answers = {true};
    on_tools_command(w.app, ctl::menu_password_generator);
    EXPECT_TRUE(w.clipboard.secret_hint);
    // Five hyphens join six words. The count also fails if a word itself contained a hyphen.
    EXPECT_EQ(std::count(w.clipboard.text.begin(), w.clipboard.text.end(), '-'), 5);

    // An existing key file must not be overwritten, since archives made with the old key would no
    // longer open. The test checks both the message and the untouched content.
    write_file(t / "stary.vrlkey", "old key");
    w.dialogs.chosen = {{t / "stary.vrlkey"}};
    on_tools_command(w.app, ctl::menu_create_keyfile);
    EXPECT_EQ(w.dialogs.shown.back(), "box 1 Plik-klucz: Plik " + (t / "stary.vrlkey").string() + " juz istnieje.");
    EXPECT_EQ(test::read_file(t / "stary.vrlkey"), "old key");

    w.dialogs.chosen = {{t / "nowy.vrlkey"}};
    on_tools_command(w.app, ctl::menu_create_keyfile);
    EXPECT_EQ(fs::file_size(t / "nowy.vrlkey"), 64u);
    struct stat st{};
    ASSERT_EQ(::stat((t / "nowy.vrlkey").c_str(), &st), 0);
    // Only the owner may read or write the key file. The mask drops the file type bits that stat
    // puts in the same field.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(w.app.flow.read()->pack_key_file);  // the Tools menu leaves the pack options alone

    // The pack page's button reaches the same tool through the program's
    // binding, and there the new key file becomes the pack's, named at once
    // in the summary and the key-file line.
    ProgramFlows program;
    w.app.flows = &program;
    // Checked before the command, so that finding the word afterwards proves that the command put
    // it there.
    EXPECT_EQ(w.at(ctl::pack_summary).text.find("plik-klucz"), std::string::npos);
    w.dialogs.chosen = {{t / "do-pakowania.vrlkey"}};
    // Goes through the command entry of ProgramFlows and not through on_tools_command, because the
    // link from the button to the tool is part of what is tested.
    program.on_command(w.app, ctl::options_create_keyfile);
    EXPECT_EQ(w.app.flow.read()->pack_key_file, t / "do-pakowania.vrlkey");
    EXPECT_EQ(w.at(ctl::options_keyfile_path).text,
              "Plik-klucz: " + (t / "do-pakowania.vrlkey").string() +
                  " - przechowuj go osobno od archiwum.");
    EXPECT_NE(w.at(ctl::pack_summary).text.find("plik-klucz"), std::string::npos);
}

// The repair dialog offers what repair takes: the own format and ZIP (also
// a series' first part and a program with the archive after it), never a
// format repair refuses.
TEST(Tools, RepairDialogOffersWhatRepairTakes) {
    FakeWindow w;
    set_language("pl");
    // Without a path the repair has to ask for one. No answer is queued, so the dialog counts as
    // cancelled, but its request is still recorded.
    start_repair(w.app, std::nullopt);  // cancelled in the dialog
    ASSERT_EQ(w.dialogs.requests.size(), 1u);
    const FileDialogRequest& r = w.dialogs.requests[0];
    EXPECT_EQ(r.title, "Wskaż uszkodzone archiwum (.varlo albo ZIP)");
    ASSERT_EQ(r.filters.size(), 2u);
    // A copy is sorted, so the test fixes which patterns are offered and leaves their order free.
    std::vector<std::string> patterns = r.filters[0].patterns;
    std::sort(patterns.begin(), patterns.end());
    EXPECT_EQ(patterns, (std::vector<std::string>{"*.001", "*.exe", "*.varlo", "*.zip"}));
    // The second filter shows all files, for damaged archives whose name has lost its usual
    // ending.
    EXPECT_EQ(r.filters[1].patterns, std::vector<std::string>{"*"});
    EXPECT_TRUE(w.flows.requests.empty());
}

TEST(Tools, RepairNeedsTheRememberedPassword) {
    TempDir t;
    write_file(t / "in" / "a.txt", "data");
    PackOptions o;
    o.kdf = KdfParams{8, 1, 1};
    o.threads = 1;
    o.password = SecretBuffer::from_slice(std::string_view("haslo"));
    const CancelFlag never{false};
    // A real encrypted archive is packed, as start_repair has to find out from the file itself
    // that a password is needed.
    ASSERT_TRUE(pack_archive({t / "in"}, t / "a.varlo", o, {}, never));
    FakeWindow w;
    set_language("pl");
    w.dialogs.chosen = {{t / "out"}};
    start_repair(w.app, t / "a.varlo");
    EXPECT_EQ(w.dialogs.shown.back(),
              "box 0 Naprawa: Archiwum jest zaszyfrowane. Najpierw otwórz je raz z hasłem (Plik → Otwórz), potem "
              "uruchom naprawę.");
    EXPECT_TRUE(w.flows.requests.empty());
    // Stands for having opened the archive once with its password, which is what the message above
    // asks for.
    w.app.flow.write()->remembered_password = SecretBuffer::from_slice(std::string_view("haslo"));
    w.dialogs.chosen = {{t / "out"}};
    start_repair(w.app, t / "a.varlo");
    ASSERT_EQ(w.flows.requests.size(), 1u);
    // std::get throws if the request is of another kind, so this line checks the kind of task as
    // well.
    const auto& r = std::get<RepairRequest>(w.flows.requests[0]);
    EXPECT_EQ(r.credentials.password->view(), "haslo");
    // The target folder is also kept as the result path of the flow.
    EXPECT_EQ(w.app.flow.read()->result_path, t / "out");
}

TEST(Tools, SavedEntryCarriesTheArchiveMark) {
    TempDir t;
    write_file(t / "a.zip", "zip");
    const std::string origin = "https://example.org/a.zip";
    // The length passed leaves out the closing zero byte, so the reading below must not expect
    // one. The test needs a file system that supports user attributes and stops here if there is
    // none.
    ASSERT_EQ(::setxattr((t / "a.zip").c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0), 0);
    // The target exists already, so the test also shows that its old content is replaced.
    write_file(t / "dest.txt", "old");
    FakeWindow w;
    // The entry arrives as bare bytes. This path is what leads to the archive whose mark the saved
    // file should get.
    w.app.flow.write()->archive_path = t / "a.zip";
    // Each known folder resolves to the temporary one, so the test does not depend on the folders
    // of the account that runs it.
    w.app.known_folder = [&](KnownFolder) -> std::optional<fs::path> { return t.path(); };
    w.dialogs.chosen = {{t / "dest.txt"}};
    const std::string bytes = "entry bytes";
    save_entry_bytes_as(w.app, "folder/sub/wpis.txt",
                        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    // The entry lies in folder/sub, yet the dialog is offered just the last part of its name.
    EXPECT_EQ(w.dialogs.requests.back().file_name, "wpis.txt");
    EXPECT_EQ(test::read_file(t / "dest.txt"), bytes);
    char value[64] = {};
    const ssize_t n = ::getxattr((t / "dest.txt").c_str(), "user.xdg.origin.url", value, sizeof value);
    // getxattr returns a length and no closing zero, or -1 on failure. A failure becomes an empty
    // string, which then fails the comparison instead of becoming a huge size.
    EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), origin);
    EXPECT_EQ(w.dialogs.shown.back(), "select " + (t / "dest.txt").string());
}

// ---- Updates ----

struct UpdateWindow : FakeWindow {
    // Work meant for background threads is kept here and runs when a test calls run_threads. That
    // lets a test change the state between the start of the work and its result.
    std::vector<std::function<void()>> threads;
    std::vector<std::string> log;
    // Copied as a member, so before the constructor body replaces the actions. The table is shared
    // by the whole process, and the destructor puts this copy back.
    UpdateActions saved = update_actions();
    std::optional<update::PublicKey> key = update::PublicKey{};
    update::UpdateCheck offered;
    bool portable = false;

    // The replaced actions read the members of this window when they are called, so a test can
    // change key, offered or portable after construction. The last step drops a result that an
    // earlier test may have left in the shared slot.
    UpdateWindow() {
        set_language("pl");
        app.start_background = [this](std::function<void()> f) {
            threads.push_back(std::move(f));
            return true;
        };
        app.flow.write()->settings.update_url = "https://example.org/manifest.json";
        offered.current = "0.4.0";
        offered.latest = "0.5.0";
        offered.notes = "Poprawki";
        offered.newer = true;
        offered.manifest.install.url = "install";
        offered.manifest.portable.url = "portable";
        UpdateActions& a = update_actions();
        a.release_key = [this] { return key; };
        a.check = [this](std::string_view) -> Result<update::UpdateCheck> { return offered; };
        a.download = [this](const update::Package& p) -> Result<fs::path> {
            log.push_back("download " + p.url);
            return fs::path("/tmp/pkg");
        };
        a.portable = [this] { return portable; };
        a.start_installer = [this](const fs::path& p) {
            log.push_back("installer " + p.string());
            return Status{};
        };
        a.apply_portable = [this](const fs::path& p, const fs::path&) -> Result<std::uint64_t> {
            log.push_back("apply " + p.string());
            return std::uint64_t{1};
        };
        a.start_program = [this](const fs::path& p) {
            log.push_back("start " + p.string());
            return Status{};
        };
        // The exit is only recorded and the process lives on, so code after the call still runs in
        // a test.
        a.exit_process = [this](int code) { log.push_back("exit " + std::to_string(code)); };
        (void)take_update_result();
    }
    ~UpdateWindow() { update_actions() = saved; }
    // The list is moved out first because a function may queue further work while it runs, which
    // would upset a loop over the same vector. Such work waits for the next call.
    void run_threads() {
        auto todo = std::move(threads);
        threads.clear();
        for (auto& f : todo) f();
    }
};

TEST(Updates, CheckResultsSilentAndInteractive) {
    struct Case {
        std::string what;
        bool interactive;
        bool newer;
        bool fail;
        std::string shown;  // "" nothing
    };
    const std::string question =
        "ask Aktualizacja Varlo: Dostępna jest nowa wersja Varlo 0.5.0 (masz 0.4.0).\n\nPoprawki\n\nPobrać i "
        "zainstalować teraz?\nPobrana wersja zostanie sprawdzona podpisem cyfrowym i sumą SHA-256.";
    const Case cases[] = {
        {"silent, up to date", false, false, false, ""},
        {"asked, up to date", true, false, false, "box 0 Aktualizacje: Masz najnowszą wersję Varlo (0.4.0)."},
        {"silent, newer", false, true, false, question},
        {"asked, newer", true, true, false, question},
        {"silent, failed", false, false, true, ""},
        {"asked, failed", true, false, true, "box 1 Aktualizacje: brak sieci"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UpdateWindow w;
        // Set after construction, which works because the check action reads offered at the time
        // of the call.
        w.offered.newer = c.newer;
        if (c.fail)
            update_actions().check = [](std::string_view) -> Result<update::UpdateCheck> {
                return CoreError::invalid_input("brak sieci");
            };
        start_update_check(w.app, c.interactive);
        // The check itself must not run on the calling thread: it is queued once and has shown
        // nothing yet.
        ASSERT_EQ(w.threads.size(), 1u);
        w.run_threads();
        // The background part does no more to the window than post this message; the box appears
        // when on_update_result handles it.
        EXPECT_EQ(w.poster->posted, std::vector<WindowMessage>{WindowMessage::update_result});
        on_update_result(w.app);  // No to the question: nothing is downloaded
        // A silent check hides "up to date" and failures, but a newer version is offered in both
        // modes.
        EXPECT_EQ(w.dialogs.shown.empty() ? "" : w.dialogs.shown.back(), c.shown);
        EXPECT_TRUE(w.threads.empty());
        on_update_result(w.app);  // a second message finds the slot empty
        // Counts the boxes of the whole round, so a second box for the same result would show up
        // here.
        EXPECT_LE(w.dialogs.shown.size(), 1u);
    }
}

TEST(Updates, NoKeyOrNoAddress) {
    UpdateWindow w;
    w.key.reset();
    // A check nobody asked for stays quiet about the missing key; the same call made on request
    // explains it.
    start_update_check(w.app, false);
    EXPECT_TRUE(w.dialogs.shown.empty());
    start_update_check(w.app, true);
    EXPECT_EQ(w.dialogs.shown.back(),
              "box 0 Aktualizacje: Ta kompilacja Varlo nie ma klucza publicznego wydań - automatyczne aktualizacje są "
              "wyłączone.");
    // The key is put back, so the address is the one obstacle left.
    w.key = update::PublicKey{};
    // An address made of spaces counts as none.
    w.app.flow.write()->settings.update_url = "  ";
    start_update_check(w.app, true);
    EXPECT_EQ(w.dialogs.shown.back(),
              "box 0 Aktualizacje: Nie ustawiono adresu serwera aktualizacji (update_url w pliku ustawienia.json).");
    // Covers all three calls: none of them got as far as starting a check.
    EXPECT_TRUE(w.threads.empty());
}

TEST(Updates, InstalledUpdateWaitsForTheTaskAndForgetsSecretsFirst) {
    TempDir t;
    UpdateWindow w;
    ProgramFlows program;
    w.app.flows = &program;
    // Two secrets are planted, one in the flow and one on the clipboard. Both must be gone by the
    // time the installer starts, as the process ends right after it.
    w.app.flow.write()->shipment_password = SecretBuffer::from_slice(std::string_view("tajne"));
    copy_secret_to_clipboard(w.app, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("tajne"), 5));
    // The package is a script that records that it ran.
    const fs::path script = t / "installer.sh";
    // The path is quoted inside the script, so a temporary folder with a space in its name works
    // too.
    write_file(script, "#!/bin/sh\necho ran > \"" + (t / "ran").string() + "\"\n");
    update_actions().download = [&](const update::Package& p) -> Result<fs::path> {
        w.log.push_back("download " + p.url);
        return script;
    };
    // Records what secrets are left and then really starts the script. A leftover would turn the
    // entry "installer" into "installer password" or "installer clipboard".
    update_actions().start_installer = [&](const fs::path& p) {
        // What is left when the installer starts: no password, no secret copy.
        w.log.push_back(std::string("installer") + (w.app.flow.read()->shipment_password ? " password" : "") +
                        (w.clipboard.text.empty() ? "" : " clipboard"));
        return update::start_installer(p);
    };
    start_update_check(w.app, false);
    w.run_threads();
    w.dialogs.answers = {true};
    on_update_result(w.app);
    // The Yes has queued the download, which has not run yet. The task set next is therefore in
    // place before the result arrives.
    ASSERT_EQ(w.threads.size(), 1u);
    w.app.flow.write()->task = std::make_shared<TaskState>();
    w.run_threads();
    on_update_result(w.app);  // during the task: it waits
    // The download is finished, but neither the installer nor the exit may come while a task is
    // running. The result is kept and not dropped, as the second message below finds it.
    EXPECT_EQ(w.log, std::vector<std::string>{"download install"});
    w.app.flow.write()->task.reset();
    on_update_result(w.app);  // after the task's end
    // The order matters: the installer has to be started before the program ends itself.
    EXPECT_EQ(w.log, (std::vector<std::string>{"download install", "installer", "exit 0"}));
    // The started script runs on its own; wait for its record.
    for (int i = 0; i < 12000 && !fs::exists(t / "ran"); ++i) ::usleep(10000);
    // The wait above gives up after 12000 polls of 10 ms, about two minutes, so a script that did
    // not run ends in a failure and not in a hang.
    EXPECT_EQ(test::read_file(t / "ran"), "ran\n");
}

TEST(Updates, PortableRestartStartsTheRecordedPath) {
    UpdateWindow w;
    w.portable = true;
    w.app.program_path = "/opt/varlo/varlo";
    // Posts a finished download directly, so this test needs neither the check nor the question.
    post_update_result(w.poster, UpdateDownloadDone{fs::path("/tmp/pkg")});
    on_update_result(w.app);
    EXPECT_EQ(w.dialogs.shown.back(), "box 0 Aktualizacja: Zaktualizowano Varlo. Program uruchomi się ponownie.");
    // The package is applied first, then the program is started from its recorded path and not
    // from the package, and the old process exits last.
    EXPECT_EQ(w.log, (std::vector<std::string>{"apply /tmp/pkg", "start /opt/varlo/varlo", "exit 0"}));
    // Emptied so that the check at the end speaks of the failed download alone.
    w.log.clear();
    post_update_result(w.poster, UpdateDownloadDone{CoreError::invalid_input("zła suma")});
    on_update_result(w.app);
    EXPECT_EQ(w.dialogs.shown.back(), "box 1 Aktualizacja: zła suma");
    // After a failed download nothing is applied or started, and the running program stays open.
    EXPECT_TRUE(w.log.empty());
}

}  // namespace
}  // namespace varlo::gui

// The vault page, the tools and the update check in the window.
#include "gui/flow_tools.h"
#include "core/platform/paths.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/container/crypto.h"
#include "core/container/passphrase.h"
#include "core/engine/sink.h"
#include "core/formats/mod.h"
#include "core/platform/files.h"
#include "core/platform/modes.h"
#include "core/platform/spawn.h"
#include "core/platform/wording.h"
#include "core/services/i18n.h"
#include "core/services/vault.h"

namespace varlo::gui {

namespace {

// Returns an owned string, so the text can be handed on or joined without minding how long the
// translation table's view lives.
std::string tr(std::string_view s) { return std::string(translate(s)); }
// Does nothing without a host, so the flows can run with no window behind them; enable and box
// treat their missing parts the same way.
void set_focus(AppState& app, ControlId id) {
    if (app.host) app.host->focus(find_control(app, id));
}
void enable(AppState& app, ControlId id, bool on) {
    if (app.host) app.host->enable(find_control(app, id), on);
}
// Translates the title but shows the text as given: callers translate the text themselves, and
// error messages and formatted strings go in as they are.
void box(AppState& app, BoxIcon icon, std::string_view title, std::string_view text) {
    if (app.dialogs) app.dialogs->message_box(icon, tr(title), text, true);
}

// Used for display on the vault page. Reading and writing go through open_vault and save_vault,
// which are given no path here.
fs::path vault_file() {
    return platform::data_dir() / VAULT_FILE_NAME;
}

// The vault page's message line: a success in its own colour, anything else
// (a refusal, a hint, an error) in the error colour.
void vault_message(AppState& app, std::string_view text, MessageTone tone = MessageTone::error) {
    set_message_line(app, ctl::vault_message, text, tone);
}

// A success in its colour, a failure in the error colour.
MessageTone tone_of(bool ok) {
    return ok ? MessageTone::success : MessageTone::error;
}

// Opens the vault without a master password into the window; false when
// it could not be read.
bool load_plain_vault(AppState& app) {
    // A null master password means "try without one". On failure the window's state is left
    // untouched and the reason is dropped, so each caller decides what an unreadable vault means.
    Result<Vault> opened = open_vault(nullptr);
    if (!opened) return false;
    app.flow.write()->vault = std::move(*opened);
    return true;
}

}  // namespace

// ---- Vault ----

void close_vault(AppState& app) {
    // With all three fields reset, the next use finds no vault and reads it from disk again, and
    // next_vault_password starts over at the first entry.
    auto flow = app.flow.write();
    flow->vault.reset();  // each password wipes itself as its buffer goes
    flow->vault_locked = false;
    flow->vault_label.reset();
}

// Redraws the page from the flow state and changes none of it. Callers set vault and vault_locked
// first, then call this.
void fill_vault_page(AppState& app) {
    bool locked = false;
    std::vector<ListRow> rows;
    {
        // The labels are copied out inside this block so that the state handle is gone before any
        // control is touched. Rows keep the order of the entries: selected_vault_item uses a row
        // number directly as an entry index, so sorting or filtering here would make it pick the
        // wrong entry.
        auto flow = app.flow.read();
        locked = flow->vault_locked;
        if (flow->vault)
            for (const VaultEntry& e : flow->vault->entries) rows.push_back({e.label});
    }
    // One field and one button serve two purposes. While locked, the password field takes the
    // master password and the save button unlocks; save_vault_entry tests the same vault_locked
    // flag to know which of the two a click means.
    if (locked) {
        set_text(app, ctl::vault_note,
                 tr("Sejf jest chroniony hasłem głównym. Wpisz je w polu „Hasło główne” i kliknij "
                    "„Odblokuj”."));
        set_text(app, ctl::vault_password_label, tr("Hasło główne"));
        set_text(app, ctl::vault_save, tr("Odblokuj"));
    } else {
        // {0} is either the extra words about the master password or an empty string, so one
        // sentence covers both cases; {1} is the path of the vault file.
        set_text(
            app, ctl::vault_note,
            translate_fmt(
                platform::platform_text("Hasła są zaszyfrowane przez Windows (DPAPI) - odczyta je "
                                        "tylko Twoje konto na tym komputerze{0}.\r\nPlik: {1}"),
                {vault_has_master_password() ? tr(" i tylko z hasłem głównym") : std::string(),
                 display_path(vault_file())}));
        set_text(app, ctl::vault_password_label, tr("Hasło"));
        set_text(app, ctl::vault_save, tr("Zapisz hasło"));
    }
    set_list_rows(app, ctl::vault_list, std::move(rows));
    // The password field and the save button are left out of this list because they are what
    // unlocks the vault.
    for (ControlId id :
         {ctl::vault_remove, ctl::vault_copy_password, ctl::vault_master_password, ctl::vault_name})
        enable(app, id, !locked);
}

// Three ways through: a vault already held is shown at once, one with a master password is shown
// locked, and one without is read first. The focus goes to the field the user needs next: the
// password when locked, the name otherwise.
void open_vault_page(AppState& app) {
    if (!app.flow.read()->vault) {
        const bool locked = vault_has_master_password();
        // Stored before fill_vault_page runs, because that function takes the state of the page
        // from this flag.
        app.flow.write()->vault_locked = locked;
        if (locked) {
            for (ControlId id : {ctl::vault_name, ctl::vault_password}) set_text(app, id, "");
            vault_message(app, "");
            fill_vault_page(app);
            show_page(app, Page::vault);
            set_focus(app, ctl::vault_password);
            return;
        }
        Result<Vault> opened = open_vault(nullptr);
        // The page is not shown when the vault cannot be read; the user stays where they were,
        // with the error in a box.
        if (!opened) {
            box(app, BoxIcon::error, "Sejf haseł", opened.error().message());
            return;
        }
        app.flow.write()->vault = std::move(*opened);
    }
    app.flow.write()->vault_locked = false;
    // Text left from an earlier visit is cleared, so a password typed then does not reappear with
    // the page.
    for (ControlId id : {ctl::vault_name, ctl::vault_password}) set_text(app, id, "");
    vault_message(app, "");
    fill_vault_page(app);
    show_page(app, Page::vault);
    set_focus(app, ctl::vault_name);
}

// Returns the label of the first selected row, or nothing. The label is a copy, so it stays usable
// after the state handle here is released.
std::optional<std::string> selected_vault_item(AppState& app) {
    const std::vector<std::size_t> rows = selected_rows(app, ctl::vault_list);
    if (rows.empty()) return std::nullopt;
    auto flow = app.flow.read();
    // The list may show more rows than the vault now holds, or the vault may be closed: row 2 with
    // two entries left gives nothing instead of reading past the end.
    if (!flow->vault || rows.front() >= flow->vault->entries.size()) return std::nullopt;
    return flow->vault->entries[rows.front()].label;
}

// Handles the button in both its meanings: unlocking when vault_locked is set, otherwise storing
// the typed name and password.
void save_vault_entry(AppState& app) {
    if (app.flow.read()->vault_locked) {
        // The field is emptied before the vault is tried, so a wrong master password does not stay
        // on screen. On failure vault_locked remains set and the user can type again.
        SecretBuffer master = read_secret_field(app, ctl::vault_password);
        set_text(app, ctl::vault_password, "");
        Result<Vault> opened = open_vault(&master);
        if (!opened) {
            // Only a wrong password gets its own wording; other errors, such as a failed read,
            // show their own message.
            vault_message(app, opened.error().kind() == ErrorKind::wrong_password
                                   ? tr("Nieprawidłowe hasło główne.")
                                   : opened.error().message());
            return;
        }
        {
            // The vault and the flag change under one handle, so a reader does not see an open
            // vault still marked as locked.
            auto flow = app.flow.write();
            flow->vault = std::move(*opened);
            flow->vault_locked = false;
        }
        vault_message(app, "");
        fill_vault_page(app);
        return;
    }
    // Spaces around the name are dropped, so "  abc " is stored as "abc" and a name of spaces
    // alone counts as empty. The password is not trimmed, since spaces may belong to it.
    const std::string label(trim_white_space(get_text(app, ctl::vault_name)));
    if (label.empty()) {
        vault_message(app, tr("Wpisz nazwę (np. nazwę sprawy albo archiwum)."));
        return;
    }
    SecretBuffer password = read_secret_field(app, ctl::vault_password);
    // Both refusals come before the fields are cleared, so what the user has already typed stays
    // in place.
    if (password.empty()) {
        vault_message(app, tr("Wpisz hasło."));
        return;
    }
    set_text(app, ctl::vault_password, "");
    set_text(app, ctl::vault_name, "");
    Status saved = Status{};
    {
        // The change and the save share one handle, so what is written is the vault just changed.
        // The block ends before the page is refilled, because fill_vault_page takes a handle of
        // its own.
        auto flow = app.flow.write();
        if (!flow->vault) flow->vault.emplace();
        vault_put(*flow->vault, label, password.span());
        saved = save_vault(*flow->vault);
    }
    vault_message(app, saved ? translate_fmt("Zapisano „{0}”.", {label}) : saved.error().message(),
                  tone_of(saved.ok()));
    fill_vault_page(app);
}

namespace {

void delete_vault_entry(AppState& app) {
    // selected_vault_item has released its read handle by the time it returns, so the write handle
    // below does not overlap with it.
    if (std::optional<std::string> label = selected_vault_item(app)) {
        auto flow = app.flow.write();
        if (flow->vault) {
            vault_remove(*flow->vault, *label);
            (void)save_vault(*flow->vault);  // a failed save is not reported
        }
    }
    // Refilled even when nothing was selected, which brings the list back in line with the vault.
    fill_vault_page(app);
}

void copy_vault_password(AppState& app) {
    // Stays empty when no row is selected, when no vault is open or when the label is not found;
    // all three end in the same hint. The password is copied out so that the clipboard call runs
    // without the state handle.
    std::optional<SecretBuffer> password;
    if (std::optional<std::string> label = selected_vault_item(app)) {
        auto flow = app.flow.read();
        if (flow->vault) password = vault_get(flow->vault->entries, *label);
    }
    if (!password) {
        vault_message(app, tr("Zaznacz hasło na liście."));
        return;
    }
    copy_secret_to_clipboard(app, password->span());
    vault_message(app, tr("Skopiowano - schowek wyczyści się po 60 s."), MessageTone::success);
}

// What the field holds decides the action: a typed password becomes the new master password, an
// empty field offers to remove the present one, and with none to remove it only explains what to
// type.
void master_password(AppState& app) {
    SecretBuffer typed = read_secret_field(app, ctl::vault_password);
    if (!typed.empty()) {
        // Without the flows object the strength counts as 0, so the password is refused rather
        // than accepted unchecked.
        const PasswordStrength s = app.flows ? app.flows->password_strength(typed.view()) : 0;
        // Scores 0 to 2 are refused and 3 is the lowest that passes. The field is not cleared
        // here, so the user can lengthen what was typed.
        if (s < 3) {
            vault_message(app, tr("Hasło główne musi być silne - użyj np. generatora haseł."));
            return;
        }
        set_text(app, ctl::vault_password, "");
        // A typing error here would lock the user out of every stored
        // password: the new master password is asked once more, through the
        // same secret path, and set only when both agree.
        Result<SecretBuffer> again =
            app.dialogs ? app.dialogs->ask_secret(tr("Hasło główne"),
                                                  tr("Wpisz nowe hasło główne jeszcze raz:"))
                        : Result<SecretBuffer>(CoreError::cancelled());
        if (!again) {
            vault_message(app, tr("Nie zmieniono hasła głównego."));
            return;
        }
        // Compares in a time that does not depend on where the two passwords first differ.
        if (!constant_time_equal(typed.span(), again->span())) {
            vault_message(app,
                          tr("Hasła główne się różnią - nic nie zmieniono. Wpisz je ponownie."));
            return;
        }
        // The second copy is of no use once the two agree, so it is let go before the vault is
        // changed and saved.
        again->release();
        Status done = Status{};
        {
            auto flow = app.flow.write();
            if (!flow->vault) return;
            // The password moves into the vault call; typed must not be used after this line.
            done = vault_set_master(*flow->vault, std::move(typed));
            // Saved only when setting the master password worked, so done keeps the first failure
            // and the message below reports that one.
            if (done) done = save_vault(*flow->vault);
        }
        vault_message(app,
                      done ? tr("Zapisano. Sejf jest teraz chroniony hasłem głównym.")
                           : done.error().message(),
                      tone_of(done.ok()));
        fill_vault_page(app);
        return;
    }
    // The question is asked only when there is a master password to remove. Answering no falls
    // through to the instruction at the end.
    if (vault_has_master_password() &&
        ask_yes_no(app, "Hasło główne",
                   tr(platform::platform_text("Pole hasła jest puste. Usunąć hasło główne sejfu "
                                              "(zostanie sama ochrona DPAPI)?")))) {
        Status saved = Status{};
        {
            auto flow = app.flow.write();
            if (!flow->vault) return;
            vault_clear_master(*flow->vault);
            saved = save_vault(*flow->vault);
        }
        vault_message(app,
                      saved ? tr("Hasło główne usunięte. Sejf chroni teraz samo konto użytkownika.")
                            : saved.error().message(),
                      tone_of(saved.ok()));
        fill_vault_page(app);
        return;
    }
    // An instruction, neither a fault nor a success: drawn in the text colour.
    vault_message(app, tr("Wpisz nowe hasło główne w polu „Hasło” i kliknij ponownie."),
                  MessageTone::neutral);
}

}  // namespace

// Each click puts the next stored password into both pack fields. The position is kept as a label
// and not as an index, so it survives entries being added or removed between clicks.
void next_vault_password(AppState& app) {
    if (!app.flow.read()->vault) {
        if (vault_has_master_password()) {
            // The vault must be unlocked by hand first. The user is taken to its page and clicks
            // again afterwards; nothing is filled in this time.
            open_vault_page(app);
            return;
        }
        (void)load_plain_vault(app);  // unreadable counts as empty
    }
    std::optional<std::string> label;
    std::optional<SecretBuffer> password;
    {
        // A write handle, because vault_label moves on below. The entries are referred to in
        // place, so the label and password are copied to the outer variables before the handle
        // goes.
        auto flow = app.flow.write();
        if (flow->vault && !flow->vault->entries.empty()) {
            const std::vector<VaultEntry>& entries = flow->vault->entries;
            // Where the last click stood is the window's own record: the
            // profile-name field belongs to the user.
            std::size_t next = 0;
            // With no remembered label, or one whose entry has been removed, next stays 0 and the
            // round starts at the first entry.
            if (flow->vault_label)
                for (std::size_t i = 0; i < entries.size(); ++i)
                    if (entries[i].label == *flow->vault_label) {
                        // With entries A, B and C and the last click on B, i is 1 and next is 2,
                        // so C follows; after C, (2 + 1) % 3 gives 0 and A comes round again.
                        next = (i + 1) % entries.size();
                        break;
                    }
            label = entries[next].label;
            password = vault_get(entries, *label);
            // The position moves only when a password was really found.
            if (password) flow->vault_label = label;
        }
    }
    if (!label || !password) {
        set_message_line(app, ctl::pack_message,
                         tr("Sejf haseł jest pusty (Narzędzia → Sejf haseł)."), MessageTone::error);
        return;
    }
    // Both fields receive the same password, so the repeated one matches without the user typing
    // it.
    set_text_wiping(app, ctl::pack_password, password->span());
    set_text_wiping(app, ctl::pack_repeat, password->span());
    // Information, not a refusal: it is shown in the colour of a success.
    set_message_line(
        app, ctl::pack_message,
        translate_fmt("Hasło z sejfu: „{0}” (kliknij ponownie, aby wybrać następne).", {*label}),
        MessageTone::success);
    // The fields were filled by code, so the strength display is refreshed here explicitly.
    update_pack_strength(app);
}

// Stores a password without opening the vault page. It does not ask for the master password: a
// locked vault only brings a notice, and the password is not stored.
void remember_password(AppState& app, std::string_view label, std::span<const std::uint8_t> password) {
    if (!app.flow.read()->vault) {
        if (vault_has_master_password()) {
            info_box(app, "Sejf haseł",
                     tr("Sejf jest zablokowany hasłem głównym. Otwórz go w Narzędzia → Sejf haseł, a potem zapisz hasło."));
            return;
        }
        // An unreadable vault ends the call quietly. Returning also matters for the code below,
        // which uses flow->vault without a test: load_plain_vault fills it only when it returns
        // true.
        if (!load_plain_vault(app)) return;
    }
    auto flow = app.flow.write();
    vault_put(*flow->vault, label, password);
    (void)save_vault(*flow->vault);
}

// ---- Tools ----

int passphrase_bits(std::size_t words, std::size_t list_size) {
    // A list of one word leaves nothing to guess, and log2 of 0 would be minus infinity.
    if (list_size < 2) return 0;
    // Each word adds log2(list_size) bits, rounded down so the strength is not overstated: 6 words
    // from 7776 give 6 * 12.925 = 77.5, so 77. The small addend keeps a product that should be
    // whole from dropping by one when floating point lands just under it.
    return static_cast<int>(std::floor(static_cast<double>(words) * std::log2(static_cast<double>(list_size)) + 1e-9));
}

void password_generator(AppState& app) {
    Result<SecretBuffer> phrase = generate_passphrase(6);
    if (!phrase) return;
    // The 6 here must match the count given to generate_passphrase and the number written in the
    // text below.
    const std::string bits = std::to_string(passphrase_bits(6, passphrase_words().size()));
    // The text holds the passphrase: built in locked memory and wiped.
    const std::string_view pattern =
        translate(platform::platform_text("{0}\n\nHasło z 6 słów ({1} bitów). Skopiować je do "
                                          "schowka?\n(Schowek wyczyści się po 60 s; hasło nie "
                                          "trafi do historii Win+V.)"));
    // Large enough because each placeholder is replaced once: the result needs pattern - 6 +
    // phrase + bits bytes. A translation that repeated a placeholder would break this sum.
    SecretBuffer text = SecretBuffer::zeroed(pattern.size() + phrase->size() + bits.size());
    std::size_t n = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const std::string_view rest = pattern.substr(i);
        std::span<const std::uint8_t> put;
        std::string_view plain;
        if (rest.starts_with("{0}")) {
            put = phrase->span();
            // Two more steps here and the loop's own ++i pass over all three characters of the
            // placeholder.
            i += 2;
        } else if (rest.starts_with("{1}")) {
            plain = bits;
            i += 2;
        } else {
            // Copied one byte at a time, so letters of several UTF-8 bytes come through unchanged.
            plain = rest.substr(0, 1);
        }
        for (std::uint8_t b : put) text.data()[n++] = b;
        for (char c : plain) text.data()[n++] = static_cast<std::uint8_t>(c);
    }
    // A view of the n bytes written, without the zeros left at the end; text must stay alive while
    // the dialog shows it.
    const std::string_view shown(reinterpret_cast<const char*>(text.data()), n);
    // Only the passphrase goes to the clipboard, not the whole message.
    if (app.dialogs && app.dialogs->ask_yes_no(tr("Generator haseł"), shown, DefaultAnswer::yes))
        copy_secret_to_clipboard(app, phrase->span());
}

void create_key_file(AppState& app, bool use_for_packing) {
    const fs::path suggested = known_folder(app, KnownFolder::home) / "klucz.vrlkey";
    std::optional<fs::path> chosen = save_file_dialog(app, suggested, "Zapisz nowy plik-klucz");
    if (!chosen) return;
    // Runs as one block with a single Status, so every failure ends in the same error box and the
    // steps after it run only for a finished file.
    Status made = [&]() -> Status {
        // An early answer for the usual case. It does not protect the file by itself, since one
        // may appear between this test and the creation; create_exclusive below settles that.
        if (platform::path_exists(*chosen))
            return CoreError::invalid_input("Plik " + display_path(*chosen) + " juz istnieje.");
        SecretBuffer key = SecretBuffer::zeroed(64);
        // The random bytes are fetched before the file is created, so a failure here leaves
        // nothing on disk.
        if (Status r = fill_random(key.span()); !r) return r;
        // A second factor is a secret: its owner alone reads it, and an
        // existing file (or a link planted at the name) is never replaced.
        Result<platform::FileHandle> file = platform::create_exclusive(*chosen, platform::FileAccess::owner_only);
        if (!file) {
            if (platform::is_condition(file.error(), platform::IoCondition::exists))
                return CoreError::invalid_input("Plik " + display_path(*chosen) + " juz istnieje.");
            return std::move(file).error();
        }
        // Write, sync and close each run only if the step before succeeded, and w keeps the first
        // failure. Close is checked too, because a write error may surface only there.
        Status w = file->write_all(key.span());
        if (w) w = file->sync();
        if (w) w = file->close();
        // Reached only after create_exclusive succeeded, so a file that was there before is not
        // the one removed.
        if (!w) {
            std::error_code ec;
            fs::remove(*chosen, ec);  // our own half-written file
        }
        return w;
    }();
    if (!made) {
        box(app, BoxIcon::error, "Plik-klucz", made.error().message());
        return;
    }
    box(app, BoxIcon::information, "Plik-klucz",
        translate_fmt("Utworzono plik-klucz:\n{0}\n\nPrzechowuj go OSOBNO od archiwów (np. na pendrivie). Bez niego "
                      "zaszyfrowanego nim archiwum nie da się otworzyć - nawet znając hasło.",
                      {display_path(*chosen)}));
    // Set last, so packing is not pointed at a key file that was not fully written.
    if (use_for_packing) app.flow.write()->pack_key_file = *chosen;
}

// Works on the given archive or asks for one, and cancelling either dialog ends it without a
// message. The repair itself runs as a task; this only gathers what it needs.
void start_repair(AppState& app, std::optional<fs::path> archive) {
    if (!archive) {
        std::vector<fs::path> chosen =
            open_files_dialog(app, "Wskaż uszkodzone archiwum (.varlo albo ZIP)", repair_filters());
        if (chosen.empty()) return;
        archive = chosen.front();
    }
    std::optional<fs::path> output = pick_folder(app, "Folder na odzyskane dane", archive->parent_path());
    if (!output) return;
    Credentials credentials;
    // A damaged archive may be unable to describe its encryption. That does not stop the repair:
    // it then starts without a password.
    if (Result<EncryptionInfo> info = describe_encryption(*archive); info && info->encrypted) {
        auto flow = app.flow.read();
        if (!flow->remembered_password) {
            box(app, BoxIcon::information, "Naprawa",
                tr("Archiwum jest zaszyfrowane. Najpierw otwórz je raz z hasłem (Plik → Otwórz), potem uruchom "
                   "naprawę."));
            return;
        }
        // The request gets its own buffer, since the remembered password belongs to the flow state
        // and may be gone while the task runs.
        credentials.password = SecretBuffer::from_slice(flow->remembered_password->span());
    }
    {
        auto flow = app.flow.write();
        flow->result_path = *output;
        credentials.key_file = flow->open_key_file;
    }
    if (app.flows)
        app.flows->start_task(app, RepairRequest{*archive, *output, std::move(credentials)}, "repair",
                              tr("Odzyskiwanie danych"));
}

void save_entry_bytes_as(AppState& app, std::string_view entry_name, std::span<const std::uint8_t> bytes) {
    // The preview keeps the entry's full name; the suggestion is its last part.
    std::string_view last = entry_name;
    // Either kind of slash separates: "docs/a\b.txt" suggests "b.txt", and a name without any is
    // kept whole.
    if (std::size_t slash = last.find_last_of("/\\"); slash != std::string_view::npos) last = last.substr(slash + 1);
    const fs::path suggested = known_folder(app, KnownFolder::downloads) / fs::path(std::string(last));
    std::optional<fs::path> chosen = save_file_dialog(app, suggested, "Zapisz plik z archiwum");
    if (!chosen) return;
    std::uint8_t random[8];
    Status done = fill_random(random);
    // In the same folder as the target, so the final rename stays on one volume and need not copy.
    // Eight random bytes make 16 hex digits, which keeps two saves from meeting at one name.
    const fs::path temp = chosen->parent_path() / (".varlo-" + hex_lower(random) + ".tmp");
    if (done) {
        // The chosen file is touched only by the last step, so a failure before it leaves an older
        // file of that name as it was.
        done = [&]() -> Status {
            Result<platform::FileHandle> out = platform::create_exclusive(temp, platform::FileAccess::shared);
            if (!out) return std::move(out).error();
            if (Status s = out->write_all(bytes); !s) return s;
            if (Status s = out->sync(); !s) return s;
            if (Status s = out->close(); !s) return s;
            // The mark goes on before the rename, so the file does not appear under its final name
            // without it.
            std::optional<fs::path> archive = app.flow.read()->archive_path;
            if (archive)
                if (std::optional<std::vector<std::uint8_t>> mark = read_zone_identifier(*archive))
                    (void)write_zone_identifier(temp, *mark);  // the mark never fails the save
            return platform::rename_replace(temp, *chosen);
        }();
        if (!done) {
            std::error_code ec;
            fs::remove(temp, ec);
        }
    }
    if (!done) {
        box(app, BoxIcon::error, "Zapis", done.error().message());
        return;
    }
    show_in_explorer(app, *chosen);
}

// Returns true when the id belongs to this page or these menus, even if the user then cancelled a
// dialog; false tells the caller that the command is not handled here.
bool on_tools_command(AppState& app, ControlId id) {
    switch (id) {
        case ctl::vault_save: save_vault_entry(app); return true;
        case ctl::vault_remove: delete_vault_entry(app); return true;
        case ctl::vault_copy_password: copy_vault_password(app); return true;
        case ctl::vault_master_password: master_password(app); return true;
        case ctl::vault_close:
            // Leaving the page empties the field but does not close the vault: it stays in the
            // flow state, so next_vault_password can go on using it.
            set_text(app, ctl::vault_password, "");
            show_page(app, Page::home);
            return true;
        case ctl::menu_repair: start_repair(app, std::nullopt); return true;
        case ctl::menu_checksums: {
            // An empty list means the dialog was cancelled.
            std::vector<fs::path> files = open_items_dialog(app, "Oblicz sumy kontrolne plików", false, false);
            if (!files.empty() && app.flows)
                app.flows->start_task(app, HashRequest{std::move(files), {HashAlgo::sha512, HashAlgo::sha3, HashAlgo::blake3}},
                                      "hash", tr("Obliczanie sum kontrolnych"));
            return true;
        }
        case ctl::menu_verify_checksums: {
            std::optional<fs::path> file = open_file_dialog(app, "Wskaż plik sum (np. SHA256SUMS, *.sha256)");
            if (file && app.flows)
                app.flows->start_task(app, CheckRequest{*file}, "check", tr("Sprawdzanie sum kontrolnych"));
            return true;
        }
        case ctl::menu_vault: open_vault_page(app); return true;
        case ctl::menu_create_keyfile: create_key_file(app, false); return true;
        case ctl::menu_password_generator: password_generator(app); return true;
        case ctl::menu_check_updates: start_update_check(app, true); return true;
        default: return false;
    }
}

// ---- Updates ----

namespace {

// Holds one result on its way from a background thread to the window. Every access to result goes
// through post_update_result or take_update_result, which take the mutex.
struct UpdateSlot {
    std::mutex mutex;
    UpdateResult result;
};
UpdateSlot& update_slot() {
    static UpdateSlot* s = new UpdateSlot;  // update threads may outlive main
    return *s;
}

// A finished download that arrived while a task ran: handled once it ends.
std::optional<UpdateDownloadDone>& deferred_download() {
    // Has no mutex, unlike the slot: only on_update_result touches it, and that runs on the
    // window's side.
    static std::optional<UpdateDownloadDone> d;
    return d;
}

[[noreturn]] void exit_now(int code) {
    // _Exit flushes no streams and runs no destructors or atexit handlers, so buffered output has
    // to be written out first.
    std::fflush(nullptr);
    std::_Exit(code);
}

// The way out of an update: what the close path would forget is forgotten
// first (passwords held, the secret on the clipboard), without its questions.
void leave_for_update(AppState& app) {
    if (app.flows) app.flows->discard_pending_secrets(app);  // the vault closes there
    clear_clipboard_at_exit(app);
}

void handle_download(AppState& app, const UpdateDownloadDone& done) {
    UpdateActions& a = update_actions();
    // Once the error is ruled out, the variant can only hold the path, so the get below cannot
    // throw.
    if (const CoreError* e = std::get_if<CoreError>(&done.file)) {
        box(app, BoxIcon::error, "Aktualizacja", e->message());
        return;
    }
    const fs::path& file = std::get<fs::path>(done.file);
    if (!a.portable()) {
        // Secrets are dropped before the installer starts, because the real exit_process runs no
        // destructors that would do it later.
        leave_for_update(app);
        (void)a.start_installer(file);
        a.exit_process(0);
        // The real exit_process does not return, but a replacement in a test may; without this
        // line the portable path would run as well.
        return;
    }
    // Applied while the program still runs. On failure it simply carries on with its vault and
    // clipboard untouched, since leave_for_update comes only after success.
    Result<std::uint64_t> applied = a.apply_portable(file, platform::exe_dir());
    if (!applied) {
        box(app, BoxIcon::error, "Aktualizacja", applied.error().message());
        return;
    }
    info_box(app, "Aktualizacja", tr("Zaktualizowano Varlo. Program uruchomi się ponownie."));
    leave_for_update(app);
    // The running file now carries the ".old" name: the new one is where the
    // program was found at start.
    if (app.program_path) (void)a.start_program(*app.program_path);
    a.exit_process(0);
}

}  // namespace

UpdateActions& update_actions() {
    // The initialisers are matched to the fields of UpdateActions by position, so their order must
    // follow the struct. The object is handed out by reference, which lets a replacement last for
    // the whole process.
    static UpdateActions a{
        [] { return update::release_public_key(); },
        [](std::string_view url) { return update::check_for_update(url); },
        [](const update::Package& p) { return update::download_package(p, nullptr); },
        [] { return platform::is_portable(); },
        [](const fs::path& p) { return update::start_installer(p); },
        [](const fs::path& p, const fs::path& dir) {
            return update::apply_portable_update(p, dir);
        },
        [](const fs::path& p) { return platform::spawn_detached(p); },
        [](int code) { exit_now(code); },
    };
    return a;
}

void post_update_result(const std::shared_ptr<WindowPoster>& poster, UpdateResult result) {
    {
        // The lock ends before the message is posted, so the window can take the result at once.
        // Without a poster the result still waits in the slot.
        UpdateSlot& s = update_slot();
        std::lock_guard lock(s.mutex);
        s.result = std::move(result);
    }
    if (poster) poster->post(WindowMessage::update_result);
}

UpdateResult take_update_result() {
    UpdateSlot& s = update_slot();
    std::lock_guard lock(s.mutex);
    // Leaves std::monostate behind. When two results were posted before the window looked, the
    // first message takes the later one and the second finds nothing.
    return std::exchange(s.result, UpdateResult{});
}

// interactive says whether the user asked. It travels with the result, so a check started without
// the user stays silent unless there is a newer version to offer.
void start_update_check(AppState& app, bool interactive) {
    UpdateActions& a = update_actions();
    const std::string url = app.flow.read()->settings.update_url;
    const std::optional<update::PublicKey> key = a.release_key();
    if (key && !trim_white_space(url).empty()) {
        // The thread gets copies of all it needs and no reference to app. The shared pointer keeps
        // the poster alive until the check has finished.
        std::shared_ptr<WindowPoster> poster = app.poster;
        auto check = a.check;
        const bool started = start_background(app, [url, interactive, poster, check] {
            Result<update::UpdateCheck> r = check(url);
            if (!r) {
                post_update_result(poster, UpdateCheckFailed{std::move(r).error(), interactive});
                return;
            }
            post_update_result(poster, UpdateCheckDone{r->current, r->latest, r->notes, r->manifest, r->newer,
                                                       interactive});
        });
        if (!started && interactive)
            box(app, BoxIcon::error, "Aktualizacje", tr("Nie udało się uruchomić sprawdzania aktualizacji."));
        return;
    }
    if (!interactive) return;
    // The missing key is named first: with neither a key nor an address, setting the address alone
    // would not help.
    box(app, BoxIcon::information, "Aktualizacje",
        tr(!key ? "Ta kompilacja Varlo nie ma klucza publicznego wydań - automatyczne aktualizacje są wyłączone."
                : "Nie ustawiono adresu serwera aktualizacji (update_url w pliku ustawienia.json)."));
}

void on_update_result(AppState& app) {
    // Read once, so both tests below act on the same answer.
    const bool busy = window_busy(app);
    std::optional<UpdateDownloadDone>& deferred = deferred_download();
    if (deferred && !busy) {
        // Taken out and cleared before it is handled: handle_download opens dialogs, and a call
        // arriving meanwhile must not install the same download twice.
        const UpdateDownloadDone done = std::move(*deferred);
        deferred.reset();
        handle_download(app, done);
    }
    UpdateResult result = take_update_result();
    if (auto* done = std::get_if<UpdateDownloadDone>(&result)) {
        // A running pack, shipment or extraction is never cut short: the
        // download waits until the task has ended.
        if (busy) {
            // Waits until this function is called again with no task running. There is one place,
            // so a later download replaces an earlier one.
            deferred = std::move(*done);
            return;
        }
        handle_download(app, *done);
        return;
    }
    if (auto* failed = std::get_if<UpdateCheckFailed>(&result)) {
        if (failed->interactive) box(app, BoxIcon::error, "Aktualizacje", failed->error.message());
        return;
    }
    auto* check = std::get_if<UpdateCheckDone>(&result);
    // An empty slot ends here, for example when the call came only to handle a deferred download.
    if (!check) return;
    if (!check->newer) {
        if (check->interactive)
            box(app, BoxIcon::information, "Aktualizacje",
                translate_fmt("Masz najnowszą wersję Varlo ({0}).", {check->current}));
        return;
    }
    // The notes come from the update check and not from the program, so they pass through
    // display_safe before being put in the question.
    const std::string question = translate_fmt(
        "Dostępna jest nowa wersja Varlo {0} (masz {1}).\n\n{2}\n\nPobrać i zainstalować teraz?\nPobrana wersja "
        "zostanie sprawdzona podpisem cyfrowym i sumą SHA-256.",
        {check->latest, check->current, display_safe(check->notes)});
    if (!app.dialogs ||
        !app.dialogs->ask_yes_no(tr("Aktualizacja Varlo"), question, DefaultAnswer::yes) ||
        !check->manifest)
        return;
    UpdateActions& a = update_actions();
    // Chosen by the same portable() answer that handle_download tests later, so the package
    // fetched fits the way it will be applied.
    const update::Package package = a.portable() ? check->manifest->portable : check->manifest->install;
    std::shared_ptr<WindowPoster> poster = app.poster;
    auto download = a.download;
    (void)start_background(app, [package, poster, download] {
        // Success and failure both return through the slot as UpdateDownloadDone, so
        // on_update_result sees them in one place and can hold them back while a task runs.
        Result<fs::path> file = download(package);
        if (file)
            post_update_result(poster, UpdateDownloadDone{*file});
        else
            post_update_result(poster, UpdateDownloadDone{std::move(file).error()});
    });
}

}  // namespace varlo::gui

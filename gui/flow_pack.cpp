/*
 * Runs the window's pack page and its options page: proposes an output name, keeps the options
 * consistent with the chosen format, rates passwords, applies and saves profiles, and finally
 * turns the controls into a pack job. Button presses enter through pack_page_command, which
 * changes AppState and then refreshes the summary, the output extension or the page. The inputs,
 * the output path, the key file and the profiles live in app.flow, which is opened for reading or
 * writing in short scopes, while simple choices sit directly in AppState. validate_and_pack checks
 * those choices step by step, builds PackOptions and hands over to start_pack. Going home or
 * cancelling clears the passwords and per-job state again.
 */
#include "gui/flow_pack.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/container/passphrase.h"
#include "core/engine/sink.h"
#include "core/jobs/pack.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/paths.h"
#include "core/platform/wording.h"
#include "core/services/i18n.h"
#include "gui/flow.h"

namespace varlo::gui {

namespace {

std::string tr(std::string_view s) { return std::string(translate(s)); }
FormatAbilities abilities(ArchiveFormat f) {
    return format_row(f).abilities;
}

// The formats the window refuses a password for itself, as its entries say.
bool takes_no_password(ArchiveFormat f) {
    return window_format(f).refuses_password;
}

// Depends on both the format and the SFX flag, so whoever changes either has to settle both before
// calling update_output_extension.
std::string_view output_extension(const AppState& app) { return default_extension(app.format, app.sfx); }

// The name's extension as the stem rule sees it: none without a dot, for a
// name whose only dot is its first character, and for "..".
std::string name_stem(const std::string& name) {
    // Without this case rfind would find the dot at index 1 and cut ".." down to ".". Otherwise
    // only the last extension goes: "notes.tar.gz" gives "notes.tar", while ".bashrc" stays whole.
    if (name == "..") return name;
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// ---- The output field ----

// ctl::pack_save_as shows the output's display text; the path it was filled with is kept
// beside it and used while the text is unchanged, so a name that is not
// UTF-8 reaches the job byte for byte.
void set_output_field(AppState& app, const fs::path& path, bool proposed = false) {
    // The field and pack_output must be set together, because output_from_field recognises an
    // untouched field by comparing the two. The proposed flag marks a name the page made up
    // itself, which update_output_extension may replace; a name picked in the save dialog leaves
    // it false.
    set_text(app, ctl::pack_save_as, display_path(path));
    auto flow = app.flow.write();
    flow->pack_output = path;
    flow->pack_output_proposed = proposed;
}

// Compares the whole field, not the trimmed text, with the kept path's display form. Equal means
// nobody edited it, so the exact path is returned; after an edit the trimmed text becomes the
// path.
fs::path output_from_field(AppState& app, std::string_view trimmed) {
    const std::string text = get_text(app, ctl::pack_save_as);
    std::optional<fs::path> kept = app.flow.read()->pack_output;
    if (kept && display_path(*kept) == text) return *kept;
    return fs::path(std::string(trimmed));
}

void message(AppState& app, std::string_view text) {
    // Translates here, so callers pass the untranslated wording.
    set_message_line(app, ctl::pack_message, tr(text), MessageTone::error);
}

void focus_control(AppState& app, ControlId id) {
    // Does nothing when the control is not found or no host is attached.
    if (ControlHandle h = find_control(app, id); h && app.host) app.host->focus(h);
}

}  // namespace

// ---- Output names ----

fs::path unique_path(const fs::path& path) {
    // A free path comes back unchanged; a taken one is tried with the numbers 2 to 9999, and the
    // first free candidate wins.
    if (!platform::path_exists(path)) return path;
    for (std::uint32_t n = 2; n <= 9999; ++n) {
        fs::path candidate = numbered_name(path, n);
        if (!platform::path_exists(candidate)) return candidate;
    }
    // With every number taken the original path is returned although it exists. choose_output then
    // still asks before replacing it.
    return path;
}

// Proposes an archive beside the first input. With extension "zip", the single input
// /a/b/notes.txt gives /a/b/notes.zip, and several inputs from /a/b give /a/b/b.zip, named after
// the folder. Either is numbered when already taken. No inputs give an empty path.
fs::path default_pack_output(const std::vector<fs::path>& inputs, std::string_view extension) {
    if (inputs.empty()) return {};
    fs::path first = inputs.front();
    // A bare relative name has no folder to put the archive in or to name it after, so it is made
    // absolute first. If that fails, the path is used as given.
    if (auto abs = absolute_path(first)) first = std::move(*abs);
    const fs::path folder = platform::folder_of(first);
    std::string name;
    if (inputs.size() == 1)
        name = name_stem(platform::last_name(first).native());
    else
        name = platform::last_name(folder).native();
    // Happens for instance when several inputs lie directly in a root folder, which has no last
    // name.
    if (name.empty()) name = "archiwum";
    if (!extension.empty()) name += "." + std::string(extension);
    return unique_path(folder.empty() ? fs::path(name) : folder / name);
}

// Swaps one known archive suffix for the wanted extension and keeps unknown ones. If ".zip" is
// among the written suffixes, "Report.ZIP" with "7z" becomes "Report.7z", while "notes.txt"
// becomes "notes.txt.7z". An empty extension just strips the known suffix.
fs::path with_archive_extension(const fs::path& path, std::string_view extension) {
    // What the window writes, and the self-extracting program's ".exe".
    std::vector<std::string> suffixes;
    for (std::string_view written : written_format_extensions())
        suffixes.push_back("." + std::string(written));
    suffixes.emplace_back(".exe");
    const std::string dotted = extension.empty() ? std::string() : "." + std::string(extension);
    std::string name = platform::last_name(path).native();
    // A path without a last name, such as one ending in a separator, gets the dotted extension
    // appended as its name.
    if (name.empty()) {
        fs::path out = path;
        out /= dotted;
        return out;
    }
    // Matching is done on a lower-case copy, so the remaining part of the name keeps the user's
    // capitals. ASCII lowering leaves the length unchanged, which lets the suffix size be cut from
    // the original.
    const std::string lower = ascii_lower(name);
    for (const std::string& suffix : suffixes) {
        if (lower.size() >= suffix.size() && lower.ends_with(suffix)) {
            name.resize(name.size() - suffix.size());
            // One suffix at most is removed, so a name carrying two archive suffixes keeps the
            // inner one.
            break;
        }
    }
    name += dotted;
    const fs::path folder = platform::folder_of(path);
    return folder.empty() ? fs::path(name) : folder / name;
}

// ---- Password strength ----

namespace {

// 17 common passwords and fragments, lower case; a text holding any of them
// is rated at half its estimate.
constexpr std::string_view COMMON_PASSWORDS[] = {
    "password", "123456",   "qwerty",   "haslo",    "hasło",   "admin",
    "letmein",  "welcome",  "monkey",   "dragon",   "abc123",  "111111",
    "polska",   "kochanie", "zaq12wsx", "iloveyou", "football"};
// Ties the count given in the comment above to the table, so adding or removing a word breaks the
// build until both agree.
static_assert(std::size(COMMON_PASSWORDS) == 17);

// The next scalar value of UTF-8 text; a byte that starts no valid sequence
// counts as one character outside ASCII.
char32_t next_scalar(std::string_view s, std::size_t& i) {
    // Requires i < s.size(). Every path moves i forward by at least one byte, which is what ends
    // the loops in password_bits and scalar_count.
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t c = 0;
    if (b < 0x80) {
        ++i;
        return b;
    }
    // The lead byte gives the number of continuation bytes n and the top bits of the value. For
    // "ł", bytes C5 82, n is 1 and c starts at 5; the loop below then makes 5 * 64 + 2 = 0x142.
    if ((b & 0xE0) == 0xC0) {
        n = 1;
        c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 2;
        c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 3;
        c = b & 0x07;
    } else {
        // A stray continuation byte or an invalid lead byte lands here and is consumed alone.
        ++i;
        return 0xFFFD;
    }
    // i + n is the index of the last byte needed, so a sequence cut off by the end of the text is
    // refused before anything past it is read.
    if (i + n >= s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k <= n; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so the byte that broke the sequence is looked at
            // again as a possible start of its own.
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (cb & 0x3F);
    }
    i += n + 1;
    return c;
}

}  // namespace

// Estimates strength as log2 of the alphabet size times a weighted length. "aaaaaaaa" weighs 1 + 7
// * 0.35 = 3.45, which at log2(26), about 4.7, gives roughly 16 bits. "password" has one repeated
// pair, so it weighs 7.35 and gets about 34.5 bits, then half of that, about 17, for being on the
// common list.
double password_bits(std::string_view text) {
    if (text.empty()) return 0.0;
    bool lower = false, upper = false, digit = false, other = false, wide = false;
    double weight = 0.0;
    std::optional<char32_t> previous;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_scalar(text, i);
        if (c >= U'a' && c <= U'z')
            lower = true;
        else if (c >= U'A' && c <= U'Z')
            upper = true;
        else if (c >= U'0' && c <= U'9')
            digit = true;
        else if (c < 0x80)
            other = true;
        else
            wide = true;
        // A neighbour repeats the previous character or differs from it by one code point, up or
        // down, so runs such as "aaa", "abc" and "321" add little. The sums are done on char32_t
        // by adding to either side, which avoids subtracting below zero.
        const bool neighbour = previous && (c == *previous || c + 1 == *previous || c == *previous + 1);
        weight += !previous ? 1.0 : (neighbour ? 0.35 : 1.0);
        previous = c;
    }
    // Each kind of character adds its share once, however often it occurs: lower case with digits
    // gives 26 + 10 = 36. Characters outside ASCII count as 64 together, whatever their script.
    const int alphabet = (lower ? 26 : 0) + (upper ? 26 : 0) + (digit ? 10 : 0) + (other ? 33 : 0) + (wide ? 64 : 0);
    double bits = std::log2(static_cast<double>(std::max(alphabet, 1))) * weight;
    // The common words are in lower case, so the search runs on a folded copy and "PassWord1" is
    // caught too.
    const std::string folded = lower_text(text);
    for (std::string_view common : COMMON_PASSWORDS) {
        if (folded.find(common) != std::string::npos) {
            bits /= 2.0;
            // Halved once at most, even when several common fragments occur.
            break;
        }
    }
    return bits;
}

// Maps the estimate to grades 0 to 4, where a value on a limit gets the higher grade: exactly 45
// bits is 2. Grade 0 means empty text only, since any character gives an alphabet of at least 10
// and so a positive estimate. read_pack_password asks for confirmation at grade 1 or below.
PasswordStrength password_strength(std::string_view text) {
    const double bits = password_bits(text);
    if (bits == 0.0) return 0;
    if (bits < 45.0) return 1;
    if (bits < 65.0) return 2;
    if (bits < 90.0) return 3;
    return 4;
}

// ---- The pack page ----

std::string pack_summary_text(const AppState& app) {
    // Collects only the choices that apply and joins them with a middle dot, the format first.
    // Level and suite are not part of it, so choose_level and choose_suite redraw without
    // rebuilding this text.
    std::vector<std::string> pieces;
    pieces.push_back(translate_fmt("format {0}", {display_name(app.format)}));
    if (app.volume_size == PACK_PAGE_MAIL_PART_SIZE)
        pieces.push_back(tr("części 19 MB"));
    else if (app.volume_size != 0)
        pieces.push_back(translate_fmt("części {0}", {format_size(app.volume_size)}));
    if (app.sfx) pieces.emplace_back("SFX");
    // The wipe flag counts only while the sources are to be deleted; on its own it says nothing
    // here.
    if (app.delete_sources) pieces.push_back(tr(app.wipe ? "bezpieczne usunięcie źródeł" : "usunięcie źródeł"));
    if (app.flow.read()->pack_key_file) pieces.push_back(tr("plik-klucz"));
    if (app.fido) pieces.emplace_back("FIDO2");
    std::string out;
    for (const std::string& p : pieces) {
        if (!out.empty()) out += "  \u00B7  ";
        out += p;
    }
    return out;
}

// Starts with the chosen format's own note, if it has one. The added remarks carry their own
// leading line break.
std::string pack_note_text(const AppState& app) {
    const std::string_view said = window_format(app.format).note;
    std::string note = said.empty() ? std::string() : tr(said);
    if (app.volume_size == PACK_PAGE_MAIL_PART_SIZE)
        note += tr("\r\nCzęści po 19 MB zmieszczą się w limicie 25 MB większości skrzynek pocztowych.");
    if (app.sfx)
        note +=
            tr(platform::platform_text("\r\nPlik .exe może zostać zablokowany przez SmartScreen i "
                                       "serwery poczty - przekazuj go na nośniku."));
    return note;
}

// Rewrites the summary, the options note and the key file line from the current state, so call it
// after the change, not before. It also replaces whatever save_profile or an earlier call left in
// the note.
void update_pack_summary(AppState& app) {
    set_text(app, ctl::pack_summary, pack_summary_text(app));
    set_text(app, ctl::options_note, pack_note_text(app));
    const std::optional<fs::path> key = app.flow.read()->pack_key_file;
    set_text(app, ctl::options_keyfile_path,
             key ? translate_fmt("Plik-klucz: {0} - przechowuj go osobno od archiwum.",
                                 {display_path(*key)})
                 : "");
}

// Call this once app.format and app.sfx hold their new values. An untouched proposal is made again
// from the inputs, while an edited or browsed name keeps its stem and only has its extension
// exchanged. An empty field stays empty.
void update_output_extension(AppState& app) {
    const std::string text = get_text(app, ctl::pack_save_as);
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return;
    std::vector<fs::path> inputs;
    {
        // The read scope ends before set_output_field opens the same state for writing; the inputs
        // are copied out so they can be used after it.
        auto flow = app.flow.read();
        // The page's own proposal, still as it was shown: its number stood
        // for a taken name of the old format, so the name is proposed again
        // from the plain one rather than keeping a stale "(2)".
        if (flow->pack_output_proposed && flow->pack_output && display_path(*flow->pack_output) == text)
            inputs = flow->inputs;
    }
    if (!inputs.empty()) {
        set_output_field(app, default_pack_output(inputs, output_extension(app)), true);
        return;
    }
    set_output_field(app, with_archive_extension(output_from_field(app, trimmed), output_extension(app)));
}

void open_pack_page(AppState& app, std::vector<fs::path> inputs, bool encrypt) {
    // Nothing selected leaves the current page and its state alone.
    if (inputs.empty()) return;
    set_text(app, ctl::pack_title,
             translate_fmt("Pakowanie: {0}",
                           {plural(inputs.size(), "element", "elementy", translate("elementów"))}));
    std::string names;
    for (const fs::path& p : inputs) {
        if (!names.empty()) names += ", ";
        const fs::path name = platform::last_name(p);
        // An input with no last name, such as a root folder, is shown by its whole path.
        names += display_path(name.empty() ? p : name);
    }
    set_text(app, ctl::pack_sources, names);

    // The last used profile is taken by name, then the first in the list if that name is gone. It
    // is copied so that it outlives the read scope.
    std::optional<Profile> profile;
    {
        auto flow = app.flow.read();
        const auto& list = flow->profiles;
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const Profile& p) { return p.name == flow->settings.last_profile; });
        if (it != list.end())
            profile = *it;
        else if (!list.empty())
            profile = list.front();
    }
    const std::string_view extension =
        !profile ? default_extension(ArchiveFormat::varlo, false) : default_extension(profile->format, profile->sfx);
    // Must come before the inputs are moved into flow on the next step. Marking the name as
    // proposed lets later format changes make it afresh.
    set_output_field(app, default_pack_output(inputs, extension), true);
    app.flow.write()->inputs = std::move(inputs);
    // Set before apply_profile, which can switch encryption on but never off: a profile with a
    // password overrides a caller that asked for none.
    app.encrypt = encrypt;
    if (profile) {
        apply_profile(app, *profile);
        // The name above used the profile's raw SFX flag, while apply_profile drops it for a
        // format that cannot self-extract. Proposing again, now from app.sfx and the stored
        // inputs, settles the final extension.
        update_output_extension(app);
        update_pack_summary(app);
    }
    fill_profile_list(app);
    clear_password_fields(app);
    update_pack_summary(app);
    show_page(app, Page::pack);
    focus_control(app, app.encrypt ? ctl::pack_password : ctl::pack_start);
}

namespace {

// Drops the choices the new format cannot honour: SFX, second factors and, for a format without
// passwords, encryption. Name hiding is reset to the format's default rather than kept. The
// extension is updated after app.sfx is settled because it depends on it.
void choose_format(AppState& app, ArchiveFormat format) {
    app.format = format;
    const FormatAbilities can = abilities(format);
    app.hide_names = can.names == NameHiding::by_default;
    if (!can.self_extracting) app.sfx = false;
    if (!can.second_factors) {
        app.fido = false;
        app.flow.write()->pack_key_file.reset();
    }
    // A format with a choice keeps one made (the one suite of the others
    // becomes its own default); the others take their one.
    if (!can.suite_choice || app.suite == Suite::aes256) app.suite = can.suite;
    if (takes_no_password(format)) app.encrypt = false;
    update_output_extension(app);
    update_pack_summary(app);
    show_page(app, Page::pack_options);
}

// Sizes are in bytes, and 0 means one undivided archive. Splitting and SFX exclude each other
// here: choosing a part size switches SFX off, and toggle_sfx clears the part size in return. The
// 64-bit type is needed because the 4000000000 choice does not fit a signed 32-bit integer.
void choose_part_size(AppState& app, std::uint64_t size) {
    app.volume_size = size;
    if (size != 0) app.sfx = false;
    update_pack_summary(app);
    show_page(app, Page::pack_options);
}

void generate_into_fields(AppState& app) {
    Result<SecretBuffer> phrase = generate_passphrase(6);
    // On failure both fields keep what they held.
    if (!phrase) return;
    // Both fields get the same phrase, so the comparison in read_pack_password passes without
    // retyping. The password is then made visible so the user can see what was generated.
    set_text_wiping(app, ctl::pack_password, std::as_const(*phrase).span());
    set_text_wiping(app, ctl::pack_repeat, std::as_const(*phrase).span());
    set_password_visible(app, true);
    update_pack_strength(app);
}

void choose_level(AppState& app, Level level) {
    app.level = level;
    invalidate_all(app);
}

void choose_suite(AppState& app, Suite suite) {
    app.suite = suite;
    invalidate_all(app);
}

void browse_for_output(AppState& app) {
    // A cancelled dialog changes nothing. A chosen path is stored as not proposed, so a later
    // format change swaps its extension but keeps the user's name.
    if (auto chosen = save_file_dialog(app, fs::path(get_text(app, ctl::pack_save_as)),
                                       "Zapisz archiwum jako"))
        set_output_field(app, *chosen);
}

void toggle_encrypt(AppState& app) {
    app.encrypt = !app.encrypt;
    // Any earlier complaint, for example about the password, no longer fits once encryption has
    // been toggled.
    set_text(app, ctl::pack_message, "");
    show_page(app, Page::pack);
    if (app.encrypt) focus_pack_password(app);
}

// Flips a check box of the options page that changes what the summary says.
void toggle_option(AppState& app, bool& option, ControlId box) {
    // The reference points to a field of app itself, so the flip is already visible when the
    // summary is rebuilt from app.
    option = !option;
    update_pack_summary(app);
    invalidate_control(app, box);
}

// Flips an option that shows or hides other controls of the options page.
void toggle_shown_option(AppState& app, bool& option) {
    option = !option;
    update_pack_summary(app);
    show_page(app, Page::pack_options);
}

void toggle_sfx(AppState& app) {
    app.sfx = !app.sfx;
    if (app.sfx) app.volume_size = 0;
    update_output_extension(app);
    update_pack_summary(app);
    show_page(app, Page::pack_options);
}

void choose_pack_key_file(AppState& app) {
    // Cancelling keeps the key file chosen before.
    if (auto file = open_file_dialog(app, "Wybierz plik-klucz")) {
        app.flow.write()->pack_key_file = std::move(*file);
        update_pack_summary(app);
    }
}

void create_pack_key_file(AppState& app) {
    // A key file made here becomes the pack's: the summary names it.
    if (app.flows) app.flows->create_key_file(app);
    update_pack_summary(app);
}

void show_pack_page_from(AppState& app, Page page) {
    update_pack_summary(app);
    show_page(app, page);
}

using PackCommand = void (*)(AppState&);

// Maps each control to its action; the lambdas capture nothing, so they convert to plain function
// pointers. Format buttons are not listed, because pack_page_command resolves them through
// offered_format first. A new button needs only a row here, since is_pack_page_command searches
// the same table.
constexpr CommandRow<PackCommand> PACK_PAGE_COMMANDS[] = {
    {ctl::pack_browse, browse_for_output},
    {ctl::pack_level_fast, [](AppState& app) { choose_level(app, Level::fast); }},
    {ctl::pack_level_normal, [](AppState& app) { choose_level(app, Level::normal); }},
    {ctl::pack_level_max, [](AppState& app) { choose_level(app, Level::max); }},
    {ctl::pack_encrypt, toggle_encrypt},
    {ctl::pack_suite_aes, [](AppState& app) { choose_suite(app, Suite::aes256); }},
    {ctl::pack_suite_cascade, [](AppState& app) { choose_suite(app, Suite::cascade); }},
    {ctl::pack_suite_twofish, [](AppState& app) { choose_suite(app, Suite::twofish); }},
    {ctl::pack_suite_serpent, [](AppState& app) { choose_suite(app, Suite::serpent); }},
    {ctl::pack_suite_cascade3, [](AppState& app) { choose_suite(app, Suite::cascade3); }},
    {ctl::pack_generate, generate_into_fields},
    {ctl::pack_from_vault,
     [](AppState& app) {
         if (app.flows) app.flows->next_vault_password(app);
     }},
    {ctl::pack_save_to_vault,
     [](AppState& app) {
         app.save_to_vault = !app.save_to_vault;
         invalidate_control(app, ctl::pack_save_to_vault);
     }},
    {ctl::pack_more_options, [](AppState& app) { show_pack_page_from(app, Page::pack_options); }},
    {ctl::options_hide_names,
     [](AppState& app) {
         app.hide_names = !app.hide_names;
         invalidate_control(app, ctl::options_hide_names);
     }},
    {ctl::options_parts_single, [](AppState& app) { choose_part_size(app, 0); }},
    {ctl::options_parts_mail,
     [](AppState& app) { choose_part_size(app, PACK_PAGE_MAIL_PART_SIZE); }},
    {ctl::options_parts_700mb, [](AppState& app) { choose_part_size(app, 700000000); }},
    {ctl::options_parts_4gb, [](AppState& app) { choose_part_size(app, 4000000000); }},
    {ctl::options_sfx, toggle_sfx},
    {ctl::options_delete_sources,
     [](AppState& app) { toggle_shown_option(app, app.delete_sources); }},
    {ctl::options_wipe, [](AppState& app) { toggle_option(app, app.wipe, ctl::options_wipe); }},
    {ctl::options_keyfile, choose_pack_key_file},
    {ctl::options_create_keyfile, create_pack_key_file},
    {ctl::options_fido, [](AppState& app) { toggle_option(app, app.fido, ctl::options_fido); }},
    {ctl::options_done, [](AppState& app) { show_pack_page_from(app, Page::pack); }},
};

}  // namespace

bool is_pack_page_command(ControlId id) {
    return is_format_choice(id) || find_command(PACK_PAGE_COMMANDS, id) != nullptr;
}

void pack_page_command(AppState& app, ControlId id) {
    if (const std::optional<ArchiveFormat> format = offered_format(id)) {
        choose_format(app, *format);
        return;
    }
    // An id found neither among the formats nor in the table is ignored.
    if (const CommandRow<PackCommand>* row = find_command(PACK_PAGE_COMMANDS, id)) row->run(app);
}

// ---- Profiles ----

void apply_profile(AppState& app, const Profile& p) {
    const FormatAbilities can = abilities(p.format);
    app.format = p.format;
    app.level = p.level;
    app.suite = can.suite_choice ? p.suite : can.suite;
    app.hide_names = p.hide_names;
    app.volume_size = p.volume_size;
    app.sfx = can.self_extracting && p.sfx;
    // The profile's three-way choice is split into two flags: keep gives off/off, del gives on/off
    // and wipe gives on/on. profile_from_options folds them back.
    app.delete_sources = p.delete_sources != DeleteSources::keep;
    app.wipe = p.delete_sources == DeleteSources::wipe;
    // A profile without a password leaves the current encryption choice as it is.
    if (p.password) app.encrypt = true;
}

void fill_profile_list(AppState& app) {
    std::vector<std::string> names;
    // Stays at the first entry when the last used name is not found.
    int selected = 0;
    {
        auto flow = app.flow.read();
        const auto& list = flow->profiles;
        bool found = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Only the shown text of a built-in profile is translated. The comparison below uses
            // the stored name, so the selection survives a change of language.
            names.push_back(list[i].builtin ? tr(list[i].name) : list[i].name);
            if (!found && list[i].name == flow->settings.last_profile) {
                selected = static_cast<int>(i);
                found = true;
            }
        }
    }
    ControlHandle h = find_control(app, ctl::pack_profile);
    if (!h || !app.host) return;
    // The items follow the order of flow->profiles exactly, and apply_selected_profile relies on
    // that by using the selected position as an index. An empty list selects -1, meaning none.
    app.host->set_items(h, names);
    app.host->select_item(h, names.empty() ? -1 : selected);
}

void apply_selected_profile(AppState& app) {
    ControlHandle h = find_control(app, ctl::pack_profile);
    if (!h || !app.host) return;
    const int index = app.host->selected_item(h);
    Profile chosen;
    {
        auto flow = app.flow.read();
        // Rejects "nothing selected" and a position beyond the current list before it is used as
        // an index.
        if (index < 0 || static_cast<std::size_t>(index) >= flow->profiles.size()) return;
        chosen = flow->profiles[static_cast<std::size_t>(index)];
    }
    apply_profile(app, chosen);
    update_output_extension(app);
    update_pack_summary(app);
    Settings settings;
    {
        auto flow = app.flow.write();
        // Stores the untranslated name, which open_pack_page and fill_profile_list look up. The
        // settings are copied so that saving happens after the write scope has closed.
        flow->settings.last_profile = chosen.name;
        settings = flow->settings;
    }
    // Not saved is not lost: memory holds the choice until a later save.
    (void)save_settings(settings);
    show_page(app, app.page);
}

Profile profile_from_options(const AppState& app, std::string name) {
    Profile p;
    p.name = std::move(name);
    p.volume_size = app.volume_size;
    // Only the fact that a password is wanted goes into the profile, never the typed text. The key
    // file and the FIDO2 choice are not carried over either.
    p.password = app.encrypt;
    p.hide_names = app.hide_names;
    p.sfx = app.sfx;
    p.builtin = false;
    p.delete_sources = !app.delete_sources ? DeleteSources::keep
                                           : (app.wipe ? DeleteSources::wipe : DeleteSources::del);
    p.level = app.level;
    p.suite = app.suite;
    p.format = app.format;
    return p;
}

void save_profile(AppState& app) {
    const std::string text = get_text(app, ctl::options_profile_name);
    const std::string name(trim_white_space(text));
    // A blank name, or one of white space only, is refused before anything is stored.
    if (name.empty()) {
        set_text(app, ctl::options_note, tr("Wpisz nazwę profilu."));
        return;
    }
    Profile profile = profile_from_options(app, name);
    Settings settings;
    {
        auto flow = app.flow.write();
        // The order matters: the profile enters the settings first, then the shown list is rebuilt
        // from them together with the built-in ones, and the settings are copied last so the saved
        // copy includes the new profile and its name as last used.
        put_profile(flow->settings, std::move(profile));
        flow->settings.last_profile = name;
        flow->profiles = profiles_with_builtins(flow->settings.profiles);
        settings = flow->settings;
    }
    (void)save_settings(settings);
    fill_profile_list(app);
    set_text(app, ctl::options_profile_name, "");
    // Written last, because the note line would otherwise still show the format's text; the next
    // update_pack_summary replaces it.
    set_text(app, ctl::options_note, translate_fmt("Zapisano profil „{0}”.", {name}));
}

// ---- Checks and start ----

namespace {

// Counts characters rather than bytes, so "hasłohas" is 8 although it takes 9 bytes. Each byte of
// a broken sequence may count separately.
std::size_t scalar_count(std::string_view utf8) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        (void)next_scalar(utf8, i);
        ++n;
    }
    return n;
}

// Where the archive goes: the field's path with the format's extension, not
// a folder, and an existing file only when the user agrees to replace it.
struct ChosenOutput {
    fs::path path;
    // Ends up in PackOptions::overwrite; true only after the user agreed to replace the existing
    // file.
    bool overwrite = false;
};

// Returns nothing when the field is blank, the path is a folder or the user declines to overwrite;
// the caller then stops.
std::optional<ChosenOutput> choose_output(AppState& app) {
    const std::string field = get_text(app, ctl::pack_save_as);
    const std::string_view trimmed = trim_white_space(field);
    if (trimmed.empty()) {
        message(app, "Podaj, gdzie zapisać archiwum.");
        return std::nullopt;
    }
    ChosenOutput out{output_from_field(app, trimmed)};
    // The extension.
    const std::string_view extension = output_extension(app);
    const std::string wanted = extension.empty() ? std::string() : "." + std::string(extension);
    // The comparison ignores ASCII case, so "Backup.ZIP" is kept as typed when ZIP is chosen. The
    // extension is settled before the checks below, so they look at the path that will really be
    // written.
    if (extension.empty() || !ascii_lower(platform::last_name(out.path).native()).ends_with(wanted))
        out.path = with_archive_extension(out.path, extension);
    // An existing output. A folder there (or a link to one) would be left
    // out of its own archive and then removed in its place: it is no output.
    if (auto type = platform::followed_type(out.path); type && *type == platform::NodeType::dir) {
        message(app, "Podaj, gdzie zapisać archiwum.");
        focus_control(app, ctl::pack_save_as);
        return std::nullopt;
    }
    if (platform::path_exists(out.path)) {
        if (!ask_yes_no(app, "Varlo",
                        translate_fmt("Plik {0} już istnieje. Zastąpić go?", {display_path(out.path)})))
            return std::nullopt;
        out.overwrite = true;
    }
    return out;
}

// The password typed twice, long enough, and a weak one only when the user
// keeps it; false when the user is to fix something first.
bool read_pack_password(AppState& app, std::optional<SecretBuffer>& password) {
    if (takes_no_password(app.format)) {
        message(app,
                "Format TAR nie obsługuje hasła. Wybierz .varlo, ZIP albo 7z w „Więcej opcji”.");
        return false;
    }
    std::string_view problem;
    // Declared outside the scope below, like problem, so both outlive the secret copies. problem
    // can do so because it views string literals, not the typed text.
    PasswordStrength strength = 0;
    {
        // Both copies live in locked memory and are wiped when they go.
        const SecretBuffer typed = read_secret_field(app, ctl::pack_password);
        const SecretBuffer again = read_secret_field(app, ctl::pack_repeat);
        // Length is judged first, so two different short passwords are reported as too short.
        if (scalar_count(typed.view()) < 8)
            problem = "Hasło musi mieć co najmniej 8 znaków.";
        else if (typed.view() != again.view())
            problem = "Hasła się różnią.";
        else
            strength = password_strength(typed.view());
    }
    if (!problem.empty()) {
        message(app, problem);
        focus_pack_password(app);
        return false;
    }
    if (strength <= 1 && !ask_yes_no(app, "Słabe hasło",
                                     tr("Hasło jest słabe i może zostać odgadnięte. Mimo to "
                                        "zaszyfrować archiwum tym hasłem?"))) {
        focus_pack_password(app);
        return false;
    }
    // The checked copies were wiped at the end of their scope, before the dialog, so the password
    // is read anew for the job.
    password = read_secret_field(app, ctl::pack_password);
    return true;
}

// The self-extracting stub beside the program, when the archive is to carry
// one; false when it is missing.
bool find_sfx_stub(AppState& app, const FormatAbilities& can, std::optional<fs::path>& stub) {
    // True with stub left empty means that no stub is needed.
    if (!app.sfx || !can.self_extracting) return true;
    // followed_type below must report a regular file; a folder of that name counts as missing.
    fs::path candidate = platform::exe_dir() / std::string(SFX_STUB_FILE);
    auto type = platform::followed_type(candidate);
    if (!type || *type != platform::NodeType::file) {
        message(app, platform::platform_text("Brak modułu SFX (varlo-sfx.exe) obok programu."));
        return false;
    }
    stub = std::move(candidate);
    return true;
}

// The pack job's options from the page's choices.
PackOptions pack_options_of(const AppState& app, const FormatAbilities& can,
                            std::optional<fs::path> key_file, std::optional<fs::path> stub,
                            bool overwrite, std::optional<SecretBuffer> password) {
    PackOptions options;
    // Second factors are dropped again here for a format that does not support them, whatever the
    // page still holds.
    options.key_file = can.second_factors ? std::move(key_file) : std::nullopt;
    options.parent_window = 0;
    options.fido = can.second_factors && app.fido;
    options.sfx_stub = std::move(stub);
    options.threads = 0;
    options.volume_size = app.volume_size;
    options.block_size = DEFAULT_BLOCK_SIZE;
    options.kdf = KdfParams{262144, 3, 4};
    options.overwrite = overwrite;
    options.hide_names = app.hide_names;
    options.delete_sources = !app.delete_sources
                                 ? DeleteSources::keep
                                 : (app.wipe ? DeleteSources::wipe : DeleteSources::del);
    options.level = app.level;
    // Without a password there is no encryption suite at all. With one, the user's choice counts
    // only where the format offers a choice.
    options.suite = !password ? Suite::none : (can.suite_choice ? app.suite : can.suite);
    options.format = app.format;
    options.password = std::move(password);
    return options;
}

}  // namespace

// Runs the checks in a fixed order, and the first one that fails or is declined ends the call
// before any job starts. The password fields are cleared only after the last check, so after a
// refusal the user does not have to type them again.
void validate_and_pack(AppState& app, Instant now) {
    // 1. Inputs.
    if (app.flow.read()->inputs.empty()) {
        message(app, "Nie wybrano plików do spakowania.");
        return;
    }
    // 2-4. Output, its extension, an existing one.
    std::optional<ChosenOutput> output = choose_output(app);
    // choose_output has already told the user why, or the user declined, so there is nothing to
    // add.
    if (!output) return;
    const FormatAbilities can = abilities(app.format);
    std::optional<fs::path> key_file = app.flow.read()->pack_key_file;
    // 5. Second factors add to a password.
    if (can.second_factors && (key_file || app.fido) && !app.encrypt) {
        message(app, "Plik-klucz i klucz FIDO2 są dodatkiem do hasła - zaznacz „Zabezpiecz hasłem”.");
        return;
    }
    // 6. Password.
    std::optional<SecretBuffer> password;
    // password stays empty when encryption is off, and that is how pack_options_of recognises an
    // unencrypted pack.
    if (app.encrypt && !read_pack_password(app, password)) return;
    // 7. Deleting the sources.
    if (app.delete_sources &&
        !ask_yes_no(app, "Usunięcie plików źródłowych",
                    tr(platform::platform_text(
                        "Po spakowaniu i sprawdzeniu archiwum pliki źródłowe zostaną "
                        "usunięte (bez kosza). Kontynuować?"))))
        return;
    // 8. The self-extracting stub.
    std::optional<fs::path> stub;
    if (!find_sfx_stub(app, can, stub)) return;
    // 9. Remembering the password.
    if (password && app.save_to_vault && app.flows) {
        // The vault entry is named after the archive. This has to happen before the options are
        // built, because the password is moved into them there.
        const fs::path name = platform::last_name(output->path);
        app.flows->remember_password(app, display_path(name.empty() ? output->path : name),
                                     password->span());
    }
    // 10. The options.
    PackOptions options = pack_options_of(app, can, std::move(key_file), std::move(stub),
                                          output->overwrite, std::move(password));
    // 11.
    clear_password_fields(app);
    // 12.
    start_pack(app, output->path, std::move(options), now);
}

void start_pack(AppState& app, const fs::path& output, PackOptions options, Instant now) {
    std::vector<fs::path> inputs;
    {
        auto flow = app.flow.write();
        // The inputs are copied rather than moved, so flow still holds them while the job runs;
        // go_home clears them.
        flow->result_path = output;
        inputs = flow->inputs;
    }
    std::string title =
        tr(options.fido
               ? platform::platform_text("Pakowanie - dotknij klucza FIDO2, gdy Windows poprosi")
               : "Pakowanie");
    // The output and options travel in a PackRequest through the entropy step, which
    // cancel_entropy and finish_entropy conclude.
    start_with_entropy(app, PackRequest{std::move(inputs), output, std::move(options)}, "pack", std::move(title),
                       now);
}

// ---- Leaving ----

void clear_password_fields(AppState& app) {
    // Covers the send, open and vault fields as well as the pack page's, so one call suffices
    // wherever the user leaves from. The messages go too, and the strength displays are updated
    // last, when the fields are already empty.
    for (ControlId id : {ctl::pack_password, ctl::pack_repeat, ctl::password_field,
                         ctl::send_password, ctl::send_repeat, ctl::vault_password})
        set_text_wiping(app, id, {});
    for (ControlId id :
         {ctl::pack_message, ctl::password_message, ctl::send_message, ctl::vault_message})
        set_text(app, id, "");
    update_pack_strength(app);
    update_send_strength(app);
}

void go_home(AppState& app) {
    // Any job still waiting for entropy is dropped first, then the results, inputs, key files and
    // shipment password of the last task. Format, level and the other AppState options are kept.
    drop_pending_entropy(app);
    {
        auto flow = app.flow.write();
        // The opened archive holds the password it was opened with (a ZIP's
        // or 7z's copy): it goes now, not at the next open.
        flow->opened_archive.reset();
        flow->reading_run.reset();
        flow->archive_sha256.clear();
        flow->archive_path.reset();
        flow->batch.reset();
        flow->inputs.clear();
        flow->pack_key_file.reset();
        flow->open_key_file.reset();
        flow->previewed.reset();
        flow->shipment_password.reset();
        flow->last_send_report.reset();
    }
    app.preview_image.write()->reset();
    app.result_is_shipment = false;
    clear_password_fields(app);
    show_page(app, Page::home);
}

// The parked job goes with every password it held, and the window goes home.
void cancel_entropy(AppState& app) {
    drop_pending_entropy(app);
    app.flow.write()->shipment_password.reset();
    go_home(app);
}

// ---- The binding of the dispatch ----

void FlowHandlers::validate_and_pack(AppState& app) { gui::validate_and_pack(app, std::chrono::steady_clock::now()); }
void FlowHandlers::pack_page_command(AppState& app, ControlId id) { gui::pack_page_command(app, id); }
void FlowHandlers::save_profile(AppState& app) { gui::save_profile(app); }
void FlowHandlers::cancel_entropy(AppState& app) { gui::cancel_entropy(app); }
// The current time is read here and passed on, which leaves the called function free of the clock.
void FlowHandlers::finish_entropy(AppState& app, bool with_samples) {
    gui::finish_entropy(app, with_samples, std::chrono::steady_clock::now());
}

}  // namespace varlo::gui

/*
 * Turns the words after the program name into a CliOptions record, and splits a raw Windows
 * command line into words. parse_cli_options walks its words once: the first is the command, and a
 * later one is looked up among the value options, then the flags, then handled by hand or kept as
 * positional. A value option uses up the next word, which apply_value stores through a member
 * pointer or passes to a setter built on the value readers. The record stays local until the walk
 * ends, so a failure midway hands the caller nothing half filled.
 */
#include "cli/options.h"

#include <array>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/formats/table.h"

namespace varlo {

namespace {

constexpr std::string_view PASSWORD_IN_ARGUMENT =
    "Haslo w argumencie jest niebezpieczne (widac je w liscie procesow). Uzyj --password-stdin, "
    "--password-env albo --password-prompt.";

// "-p", "--password", and the same with the password glued on ("-pSECRET",
// "--password=SECRET"). The refusal never repeats the word.
bool carries_password(std::string_view w) {
    // The first test takes in every word that begins with "-p", so a file named "-plan.txt" is
    // refused as well. "--password-stdin" and its siblings pass, because only the bare word or one
    // with "=" matches.
    return w.starts_with("-p") || w == "--password" || w.starts_with("--password=");
}

// v * 10 + digit, held at the largest value instead of wrapping.
std::uint64_t push_digit(std::uint64_t v, char digit, bool& overflow) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    const auto d = static_cast<std::uint64_t>(digit - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. The largest value
    // ends in 5: with v = 1844674407370955161 the digit 5 still fits exactly, while 6 lowers the
    // limit by one and overflows. Once held at the largest value, v fails this test for every
    // further digit, so it stays there. The flag is set but never cleared, so one flag can serve a
    // whole run of digits.
    if (v > (MAX - d) / 10) {
        overflow = true;
        return MAX;
    }
    return v * 10 + d;
}

// A value option stores a path (the word unchanged), stores text (the word
// as UTF-8), or reads the text with its own setter.
using PathField = std::optional<std::filesystem::path> CliOptions::*;
using OptionalTextField = std::optional<std::string> CliOptions::*;
using TextField = std::string CliOptions::*;
using Setter = Status (*)(CliOptions& o, const std::string& text);

// Stores a value that a reader has already parsed, or reports `shown` in the message. On failure
// the field keeps what it had; on success it is replaced, so the last of several repeated options
// wins. The message is a format string known only at run time and must hold a single "{}".
template <class T>
Status set_or(std::optional<T>& field, std::optional<T> value, std::string_view message,
              std::string_view shown) {
    if (!value) return CoreError::invalid_input(fmt::format(fmt::runtime(message), shown));
    field = value;
    return {};
}

Status set_number(std::uint64_t& field, std::string_view text, std::string_view message) {
    auto n = parse_unsigned(text);
    if (!n) return CoreError::invalid_input(std::string(message));
    field = *n;
    return {};
}

// Reads a comma-separated list and appends to o.algos, so "--algo a,b --algo c" gives three
// entries in that order, and duplicates are kept. Entries before an unknown one are already
// appended when the error returns, which does no harm because parse_cli_options then drops the
// whole record.
Status set_algos(CliOptions& o, const std::string& text) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        // Without another comma the count is npos, which takes the rest of the text. After a
        // trailing comma `start` equals the length, which substr still accepts, and the empty
        // piece goes to parse_hash_algo like any other.
        const std::string_view piece = std::string_view(text).substr(
            start, comma == std::string::npos ? comma : comma - start);
        auto algo = parse_hash_algo(piece);
        if (!algo) return CoreError::invalid_input(fmt::format("Nieznany algorytm: {}", piece));
        o.algos.push_back(*algo);
        if (comma == std::string::npos) return {};
        start = comma + 1;
    }
}

// One row of the value table. The kind of member pointer held in `target` decides how apply_value
// converts the word, so a new option of an existing kind needs a row here and no new code.
struct ValueOption {
    std::string_view word;
    std::string_view shown;  // the name a missing value is reported under
    std::variant<PathField, OptionalTextField, TextField, Setter> target;
};

// The size must match the number of rows. Too small does not compile, but a spare row would have
// an empty word and a null member pointer, and an empty argument on the command line would then
// match it. The lambdas capture nothing, which lets them convert to Setter.
const std::array<ValueOption, 21> VALUE_OPTIONS = {{
    {"-o", "-o", &CliOptions::output},
    {"--output", "-o", &CliOptions::output},
    {"-d", "-d", &CliOptions::dest},
    {"--dest", "-d", &CliOptions::dest},
    {"--keyfile", "--keyfile", &CliOptions::keyfile},
    {"--write", "--write", &CliOptions::write},
    {"--key", "--key", &CliOptions::key},
    {"--password-env", "--password-env", &CliOptions::password_env},
    {"--name", "--name", &CliOptions::name},
    {"--url", "--url", &CliOptions::url},
    {"--case", "--case", &CliOptions::case_},
    {"--sender", "--sender", &CliOptions::sender},
    {"--recipient", "--recipient", &CliOptions::recipient},
    {"--level", "--level",
     [](CliOptions& o, const std::string& text) -> Status {
         return set_or(o.level, parse_level(text), "Nieznany poziom: {}", text);
     }},
    {"--format", "--format",
     [](CliOptions& o, const std::string& text) -> Status {
         return set_or(o.format, parse_format_name(text), "Nieznany format: {}", text);
     }},
    {"--encrypt", "--encrypt",
     [](CliOptions& o, const std::string& text) -> Status {
         return set_or(o.encrypt, parse_suite_word(text), "Nieznane szyfrowanie: {}", text);
     }},
    {"--conflict", "--conflict",
     [](CliOptions& o, const std::string& text) -> Status {
         return set_or(o.conflict, parse_conflict_word(text), "Nieznana opcja --conflict: {}",
                       ascii_lower(text));
     }},
    {"--channel", "--channel",
     [](CliOptions& o, const std::string& text) -> Status {
         return set_or(o.channel, parse_channel_word(text), "Nieznany sposob wysylki: {}", text);
     }},
    {"--threads", "--threads",
     [](CliOptions& o, const std::string& text) -> Status {
         return set_number(o.threads, text, "--threads wymaga liczby.");
     }},
    {"--words", "--words",
     [](CliOptions& o, const std::string& text) -> Status {
         return set_number(o.words, text, "--words wymaga liczby.");
     }},
    {"--split", "--split",
     [](CliOptions& o, const std::string& text) -> Status {
         auto n = parse_size(text);
         if (!n) return CoreError::invalid_input(fmt::format("Niepoprawny rozmiar: {}", text));
         o.split = *n;
         return {};
     }},
}};
// --algo is the one value option that accumulates.
const ValueOption ALGO_OPTION = {"--algo", "--algo", Setter{set_algos}};

// A switch without a value: its presence sets the field to true, and repeating it changes nothing.
struct FlagOption {
    std::string_view word;
    bool CliOptions::*field;
};

constexpr std::array<FlagOption, 11> FLAG_OPTIONS = {{
    {"--show-names", &CliOptions::show_names},
    {"--hide-names", &CliOptions::hide_names},
    {"--fido", &CliOptions::fido},
    {"--sfx", &CliOptions::sfx},
    {"--password-stdin", &CliOptions::password_stdin},
    {"--password-prompt", &CliOptions::password_prompt},
    {"--no-password", &CliOptions::no_password},
    {"--generate-password", &CliOptions::generate_password},
    {"--overwrite", &CliOptions::overwrite},
    {"--no-bomb-check", &CliOptions::no_bomb_check},
    {"--json", &CliOptions::json},
}};

// Exact match only, so "--output=x" is not found here and ends as an unknown option. The pointer
// refers to a table with static lifetime and stays valid; null means the word is not a value
// option.
const ValueOption* find_value_option(std::string_view word) {
    if (word == ALGO_OPTION.word) return &ALGO_OPTION;
    for (const auto& v : VALUE_OPTIONS)
        if (v.word == word) return &v;
    return nullptr;
}

// Paths are handled before the conversion to UTF-8, because that conversion is lossy and a file
// name with invalid bytes would no longer name the same file. `f` points to a member pointer held
// in the variant, hence the double dereference.
Status apply_value(const ValueOption& opt, CliOptions& o, const OsString& raw) {
    if (auto* f = std::get_if<PathField>(&opt.target)) {
        o.** f = std::filesystem::path(raw);
        return {};
    }
    std::string text = utf8_lossy(raw);
    if (auto* f = std::get_if<OptionalTextField>(&opt.target)) {
        o.** f = std::move(text);
        return {};
    }
    if (auto* f = std::get_if<TextField>(&opt.target)) {
        o.** f = std::move(text);
        return {};
    }
    return std::get<Setter>(opt.target)(o, text);
}

}  // namespace

// The mutex cannot be moved, so only the value travels. The source is emptied under its own lock
// before this one is taken; the two locks are never held together, so two threads assigning slots
// to each other cannot deadlock.
PasswordSlot& PasswordSlot::operator=(PasswordSlot&& o) noexcept {
    if (this != &o) {
        auto v = o.take();
        std::lock_guard lock(m_);
        value_ = std::move(v);
    }
    return *this;
}

// Replaces a password that is already there.
void PasswordSlot::put(SecretBuffer password) {
    std::lock_guard lock(m_);
    value_ = std::move(password);
}

std::optional<SecretBuffer> PasswordSlot::take() {
    std::lock_guard lock(m_);
    std::optional<SecretBuffer> out = std::move(value_);
    // A moved-from optional still counts as holding a value. Without the reset a second take()
    // would return an emptied buffer instead of nothing.
    value_.reset();
    return out;
}

// "none" gives Suite::none, an explicit choice, while an unknown word gives nothing; callers must
// keep the two apart.
std::optional<Suite> parse_suite_word(std::string_view text) {
    const std::string s = ascii_lower(text);
    if (s == "none" || s == "brak") return Suite::none;
    if (s == "aes" || s == "aes256" || s == "aes-256") return Suite::aes256;
    if (s == "cascade" || s == "kaskada" || s == "512") return Suite::cascade;
    if (s == "twofish") return Suite::twofish;
    if (s == "serpent") return Suite::serpent;
    if (s == "cascade3" || s == "kaskada3" || s == "768" || s == "aes-twofish-serpent")
        return Suite::cascade3;
    return std::nullopt;
}

std::optional<ConflictPolicy> parse_conflict_word(std::string_view text) {
    const std::string s = ascii_lower(text);
    if (s == "rename") return ConflictPolicy::rename;
    if (s == "overwrite") return ConflictPolicy::overwrite;
    if (s == "skip") return ConflictPolicy::skip;
    return std::nullopt;
}

std::optional<Channel> parse_channel_word(std::string_view text) {
    const std::string s = ascii_lower(text);
    if (s == "mail" || s == "email" || s == "e-mail") return Channel::mail;
    if (s == "link" || s == "cloud" || s == "chmura") return Channel::cloud;
    if (s == "media" || s == "plyta" || s == "usb" || s == "pendrive") return Channel::media;
    return std::nullopt;
}

// Drops one leading plus, so "+5" is 5 while "+" and "++5" are refused. Leading zeros are
// harmless: "007" is 7.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = push_digit(v, c, overflow);
    }
    // Overflow is refused here, whereas parse_size keeps the held value.
    if (overflow) return std::nullopt;
    return v;
}

// Works on an upper-case copy with commas turned into points, then removes the unit and shifts the
// decimal point by its number of digits. "1,5MB" becomes whole "1" and fraction "5" with six
// digits to add: 1, 15, then five zeros, giving 1500000. A size too large for 64 bits is held at
// the largest value.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    std::string s(trim_ascii_space(text));
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == ',') c = '.';
    }
    std::string_view rest = s;
    int unit_digits = 0;  // the unit as a power of ten: KB 3, MB 6, GB 9
    if (rest.size() >= 2) {
        if (rest.ends_with("KB")) unit_digits = 3;
        if (rest.ends_with("MB")) unit_digits = 6;
        if (rest.ends_with("GB")) unit_digits = 9;
        if (unit_digits) rest.remove_suffix(2);
    }
    // Trims again, since "10 KB" leaves a space behind once the unit is gone.
    rest = trim_ascii_space(rest);

    // Digits with at most one decimal point: no sign, exponent, "inf", "nan"
    // or hexadecimal form. The value is computed exactly in decimal, so
    // "1,001KB" is 1001 bytes, and is cut towards zero below one byte.
    const std::size_t point = rest.find('.');
    // Without a point, find returns npos and the whole text lands here. A second point stays in
    // the fraction and fails the digit check below. Either side may be empty, but not both: ".5KB"
    // is 500 and "KB" alone is refused.
    const std::string_view whole = rest.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : rest.substr(point + 1);
    if (whole.empty() && fraction.empty()) return std::nullopt;
    for (std::string_view part : {whole, fraction})
        for (char c : part)
            if (c < '0' || c > '9') return std::nullopt;

    std::uint64_t v = 0;
    bool overflow = false;
    for (char c : whole) v = push_digit(v, c, overflow);
    // Appends as many digits as the unit has, padding a short fraction with zeros and dropping
    // what is left of a long one: "1.2345KB" gives 1234. Without a unit nothing is appended, so
    // "1.5" is 1.
    for (int k = 0; k < unit_digits; ++k)
        v = push_digit(v, k < static_cast<int>(fraction.size()) ? fraction[k] : '0', overflow);
    // Zero bytes would silently mean "no parts"; a size must be at least one byte.
    if (v == 0) return std::nullopt;
    return v;
}

Result<CliOptions> parse_cli_options(std::span<const OsString> words) {
    CliOptions o;
    // No words is not an error here: the result has an empty command and default values.
    if (words.empty()) return o;
    o.command = utf8_lossy(words[0]);
    // The loop below starts at the second word, so the first needs its own check. It is always the
    // command, even when it looks like an option.
    if (carries_password(o.command))
        return CoreError::invalid_input(std::string(PASSWORD_IN_ARGUMENT));

    for (std::size_t i = 1; i < words.size(); ++i) {
        const OsString& raw = words[i];
        const std::string word = utf8_lossy(raw);
        if (const ValueOption* opt = find_value_option(word)) {
            if (i + 1 >= words.size())
                return CoreError::invalid_input(fmt::format("Brak wartosci dla {}.", opt->shown));
            // The next word is the value whatever it looks like: "--output --json" writes to a
            // file named "--json".
            ++i;
            VARLO_CHECK(apply_value(*opt, o, words[i]));
            continue;
        }
        bool flag = false;
        for (const auto& f : FLAG_OPTIONS) {
            if (f.word == word) {
                o.*f.field = true;
                flag = true;
                break;
            }
        }
        if (flag) continue;
        // The order of these branches matters. The password check must precede the unknown-option
        // branch, which repeats the word in its message and would print the secret from
        // "--password=SECRET". Of --delete and --wipe, the later one wins.
        if (word == "--delete") {
            o.delete_ = DeleteSources::del;
        } else if (word == "--wipe") {
            o.delete_ = DeleteSources::wipe;
        } else if (carries_password(word)) {
            return CoreError::invalid_input(std::string(PASSWORD_IN_ARGUMENT));
        } else if (word.starts_with("--")) {
            return CoreError::invalid_input(fmt::format("Nieznana opcja: {}", word));
        } else {
            // Keeps the original word, not its UTF-8 form, so that any file name survives
            // unchanged. Words with a single dash that matched nothing above also end here.
            o.positional.push_back(raw);
        }
    }
    return o;
}

// Works in two passes over one index: the program name under its own simpler rules, then a small
// state machine for the words. Only spaces and tabs outside quotes separate words.
SplitCommandLine split_command_line(std::u16string_view s) {
    SplitCommandLine out;
    const std::size_t n = s.size();
    std::size_t i = 0;
    // The program name: quoted up to the next quote (backslashes are literal
    // there), else up to the first space or tab.
    if (i < n && s[i] == u'"') {
        ++i;
        while (i < n && s[i] != u'"') out.program.push_back(s[i++]);
        // Without a closing quote the program name has taken the whole line and there is nothing
        // to skip.
        if (i < n) ++i;
    } else {
        while (i < n && s[i] != u' ' && s[i] != u'\t') out.program.push_back(s[i++]);
    }

    std::u16string word;
    bool in_word = false;  // a word has begun (characters or an opening quote)
    bool quoted = false;
    while (i < n) {
        const char16_t c = s[i];
        if (!quoted && (c == u' ' || c == u'\t')) {
            if (in_word) out.words.push_back(std::move(word));
            // Brings the moved-from string back to a known empty state before the next word.
            word.clear();
            in_word = false;
            ++i;
            continue;
        }
        // Set before the character is examined, so that a pair of quotes with nothing inside still
        // yields an empty word.
        in_word = true;
        if (c == u'\\') {
            // Backslashes are special only in front of a quote, inside quoting or out. Three and a
            // quote give one backslash and a literal quote; two and a quote give one backslash,
            // and the quote then acts as a delimiter. Elsewhere, as in C:\dir, they are kept as
            // they are.
            std::size_t run = 0;
            while (i + run < n && s[i + run] == u'\\') ++run;
            if (i + run < n && s[i + run] == u'"') {
                word.append(run / 2, u'\\');
                if (run % 2 == 1) {
                    word.push_back(u'"');
                    i += run + 1;
                } else {
                    i += run;  // the quote opens or closes quoting below
                }
            } else {
                word.append(run, u'\\');
                i += run;
            }
            continue;
        }
        if (c == u'"') {
            if (!quoted) {
                quoted = true;
                ++i;
            } else if (i + 1 < n && s[i + 1] == u'"') {
                // A doubled quote inside quoting is one literal quote, and quoting goes on: "a""b"
                // reads as a"b.
                word.push_back(u'"');
                i += 2;
            } else {
                quoted = false;
                ++i;
            }
            continue;
        }
        word.push_back(c);
        ++i;
    }
    // The last word has no separator after it. An unclosed quote ends here too, with its spaces
    // kept.
    if (in_word) out.words.push_back(std::move(word));
    return out;
}

}  // namespace varlo

/*
 * Checks how a list of words becomes command options, and how a raw command line is cut into such
 * words. The option tests go through parse, which returns either filled options or an error, and
 * failure reduces that result to its message. The parsers for single values are also called
 * directly; there a refused word is an empty optional, while the error table shows the message the
 * same kind of word gives inside a full command. Most tests are tables of inputs and expected
 * results, and no state passes from one test to the next. split_command_line is tested on its own,
 * with UTF-16 text, and its words are not fed to the option parser here.
 */
#include "cli/options.h"

#include <functional>
#include <limits>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/commands.h"

namespace varlo {
namespace {

// The whole message, with no place for the refused word. The password tests rely on that, since
// the word may contain the password itself.
constexpr std::string_view DANGER =
    "Haslo w argumencie jest niebezpieczne (widac je w liscie procesow). Uzyj --password-stdin, "
    "--password-env albo --password-prompt.";

// The span fits over these strings only where OsString is std::string. Callers pass temporary
// lists that are gone once the statement ends and read the result afterwards, so the options must
// own their text and not point into the words.
Result<CliOptions> parse(const std::vector<std::string>& words) {
    return parse_cli_options(std::span<const OsString>(words));
}

// Success becomes the text "(parsed)", which matches no expected message, so a wrongly accepted
// input shows up as a plain mismatch. The kind is checked with EXPECT because gtest's ASSERT
// macros can't be used in a function that returns a value. Each failing input in this file
// therefore also has to be reported as invalid_input.
std::string failure(const std::vector<std::string>& words) {
    auto r = parse(words);
    if (r) return "(parsed)";
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    return r.error().message();
}

// Brackets keep empty words and inner spaces visible in failure output: {"x", "--words", ""} is
// shown as [x][--words][].
std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += "[" + w + "]";
    return s;
}

TEST(CliOptionsTest, ValueOptionsFillTheirFields) {
    using Check = std::function<bool(const CliOptions&)>;
    const struct {
        std::vector<std::string> words;
        // A predicate rather than an expected value, because each case looks at a different field,
        // and some also check that a neighbouring field stayed untouched.
        Check check;
    } cases[] = {
        {{"pack", "-o", "a.varlo"}, [](auto& o) { return o.output == "a.varlo"; }},
        {{"pack", "--output", "b"}, [](auto& o) { return o.output == "b"; }},
        {{"unpack", "-d", "dir"}, [](auto& o) { return o.dest == "dir"; }},
        {{"unpack", "--dest", "d2"}, [](auto& o) { return o.dest == "d2"; }},
        {{"pack", "--keyfile", "k.vrlkey"}, [](auto& o) { return o.keyfile == "k.vrlkey"; }},
        {{"hash", "--write", "SUMS"}, [](auto& o) { return o.write == "SUMS"; }},
        {{"update", "--key", "pub"}, [](auto& o) { return o.key == "pub"; }},
        {{"pack", "--password-env", "PW"}, [](auto& o) { return o.password_env == "PW"; }},
        {{"send", "--name", "Umowa"}, [](auto& o) { return o.name == "Umowa"; }},
        {{"update", "--url", "https://x/m.json"},
         [](auto& o) { return o.url == "https://x/m.json"; }},
        {{"send", "--case", "SYG 1"}, [](auto& o) { return o.case_ == "SYG 1"; }},
        {{"send", "--sender", "Ala"}, [](auto& o) { return o.sender == "Ala"; }},
        {{"send", "--recipient", "Ola"}, [](auto& o) { return o.recipient == "Ola"; }},
        {{"pack", "--level", "MAX"}, [](auto& o) { return o.level == Level::max; }},
        {{"pack", "--format", ".tar.gz"},
         [](auto& o) { return o.format == ArchiveFormat::tar_gz; }},
        {{"pack", "--encrypt", "AES-256"}, [](auto& o) { return o.encrypt == Suite::aes256; }},
        {{"unpack", "--conflict", "Skip"},
         [](auto& o) { return o.conflict == ConflictPolicy::skip; }},
        {{"send", "--channel", "USB"}, [](auto& o) { return o.channel == Channel::media; }},
        {{"pack", "--threads", "+4"}, [](auto& o) { return o.threads == 4; }},
        {{"passphrase", "--words", "12"}, [](auto& o) { return o.words == 12; }},
        {{"pack", "--split", "20 MB"}, [](auto& o) { return o.split == 20'000'000; }},
        {{"hash", "--algo", "sha512,blake3", "--algo", "sha3"},
         [](auto& o) {
             // Unlike the single-value options, a repeated --algo adds to the list. The comma list
             // gives sha512 and blake3, the second option appends sha3, and the given order is
             // kept.
             return o.algos == std::vector{HashAlgo::sha512, HashAlgo::blake3, HashAlgo::sha3};
         }},
        // A value is the next word, whatever it looks like.
        {{"pack", "-o", "--json"}, [](auto& o) { return o.output == "--json" && !o.json; }},
        {{"send", "--name", "-p"}, [](auto& o) { return o.name == "-p"; }},
        // The later of two values wins; of --delete and --wipe the later one.
        {{"pack", "-o", "a", "--output", "b"}, [](auto& o) { return o.output == "b"; }},
        {{"pack", "--delete", "--wipe"}, [](auto& o) { return o.delete_ == DeleteSources::wipe; }},
        {{"pack", "--wipe", "--delete"}, [](auto& o) { return o.delete_ == DeleteSources::del; }},
        // Defaults.
        {{"pack"},
         [](auto& o) {
             // The unset optionals let a caller tell "not given" from any chosen value. Split and
             // threads use 0 for that instead, while words starts at a usable 6.
             return o.split == 0 && o.threads == 0 && o.words == 6 && !o.output && !o.level &&
                    !o.encrypt && !o.format && !o.conflict && !o.channel && !o.delete_ &&
                    o.algos.empty() && o.case_.empty();
         }},
        // Text values are UTF-8; invalid bytes become U+FFFD, paths stay exact.
        {{"send", "--name", "a\xFF"}, [](auto& o) { return o.name == "a\xEF\xBF\xBD"; }},
        {{"pack", "-o", "a\xFF"}, [](auto& o) { return o.output->native() == "a\xFF"; }},
    };
    for (const auto& c : cases) {
        auto r = parse(c.words);
        // Must be ASSERT: the next line dereferences the result, which holds no options after an
        // error.
        ASSERT_TRUE(r) << joined(c.words) << ": " << r.error().message();
        EXPECT_TRUE(c.check(*r)) << joined(c.words);
    }
}

TEST(CliOptionsTest, FlagsAndPositionalWords) {
    // Every option the usage names is known to the parser.
    const std::regex option_word("--[a-z][a-z0-9-]*");
    // Kept in a named variable because the regex iterators refer back to this string and to the
    // pattern while the loop runs.
    const std::string usage = cli_usage();
    std::set<std::string> words;
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), option_word);
         it != std::sregex_iterator(); ++it)
        words.insert(it->str());
    // Without a lower bound, a usage text that lost its options, or a pattern that stopped
    // matching, would leave the next loop with nothing to check and the test would still pass.
    ASSERT_GT(words.size(), 20u);
    for (const std::string& word : words) {
        // The "1" serves as the value for options that need one and is a positional word after a
        // flag. Other errors are accepted, such as 1 being no valid level; only the unknown-option
        // message means that usage and parser disagree.
        auto r = parse({"pack", word, "1"});
        if (!r) {
            EXPECT_NE(r.error().message(), "Nieznana opcja: " + word);
        }
    }

    // A flag takes no value, may be given twice, and is an exact word.
    auto flags = parse({"unpack", "--no-bomb-check", "a.varlo", "--json", "--json"});
    ASSERT_TRUE(flags);
    EXPECT_TRUE(flags->no_bomb_check);
    EXPECT_TRUE(flags->json);
    EXPECT_FALSE(flags->overwrite);
    EXPECT_EQ(flags->positional, (std::vector<OsString>{"a.varlo"}));
    for (const char* word : {"--JSON", "--json=1", "--no-bomb-check=yes", "--jso"})
        EXPECT_EQ(failure({"list", word}), std::string("Nieznana opcja: ") + word);

    // A lone dash and one-dash words are positional, in order, unchanged.
    auto r = parse({"pack", "a", "-", "-x", "-o", "out", "b\xFF", "-h"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->positional, (std::vector<OsString>{"a", "-", "-x", "b\xFF", "-h"}));

    // The first word is the command even when it looks like an option.
    r = parse({"--json", "pack", "f"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, "--json");
    EXPECT_FALSE(r->json);
    EXPECT_EQ(r->positional, (std::vector<OsString>{"pack", "f"}));

    // No words at all is not a parse error; the caller gets an empty command to deal with.
    r = parse({});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, "");
}

TEST(CliOptionsTest, ValueWords) {
    // Letter case is ignored and several words can name one suite, but spaces are not trimmed:
    // "AES-256" is accepted and " aes" is not. A near miss such as "aes128" gives no value rather
    // than the closest suite.
    const struct {
        const char* word;
        std::optional<Suite> want;
    } suites[] = {
        {"none", Suite::none},
        {"BRAK", Suite::none},
        {"aes", Suite::aes256},
        {"aes256", Suite::aes256},
        {"AES-256", Suite::aes256},
        {"cascade", Suite::cascade},
        {"kaskada", Suite::cascade},
        {"512", Suite::cascade},
        {"twofish", Suite::twofish},
        {"Serpent", Suite::serpent},
        {"cascade3", Suite::cascade3},
        {"kaskada3", Suite::cascade3},
        {"768", Suite::cascade3},
        {"aes-twofish-serpent", Suite::cascade3},
        {"aes128", std::nullopt},
        {" aes", std::nullopt},
        {"", std::nullopt},
        {"kaskadą", std::nullopt},
    };
    for (const auto& c : suites) EXPECT_EQ(parse_suite_word(c.word), c.want) << c.word;

    // The whole word has to match, so "skipx" is refused although it begins with a valid policy.
    const struct {
        const char* word;
        std::optional<ConflictPolicy> want;
    } conflicts[] = {
        {"rename", ConflictPolicy::rename},
        {"OVERWRITE", ConflictPolicy::overwrite},
        {"skip", ConflictPolicy::skip},
        {"skipx", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : conflicts) EXPECT_EQ(parse_conflict_word(c.word), c.want) << c.word;

    // The Polish word for a disc is accepted only in its spelling without accents: "plyta" gives
    // media, "płyta" gives nothing.
    const struct {
        const char* word;
        std::optional<Channel> want;
    } channels[] = {
        {"mail", Channel::mail},      {"email", Channel::mail},  {"E-Mail", Channel::mail},
        {"link", Channel::cloud},     {"cloud", Channel::cloud}, {"chmura", Channel::cloud},
        {"media", Channel::media},    {"plyta", Channel::media}, {"usb", Channel::media},
        {"PENDRIVE", Channel::media}, {"płyta", std::nullopt},   {"fax", std::nullopt},
    };
    for (const auto& c : channels) EXPECT_EQ(parse_channel_word(c.word), c.want) << c.word;
}

// Accepts decimal digits with at most one leading plus, and leading zeros don't switch to octal,
// so "007" is 7. One past the maximum, 18446744073709551616, is refused instead of wrapping to 0.
// Spaces are refused too, which differs from parse_size.
TEST(CliOptionsTest, UnsignedNumbers) {
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* text;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"0", 0},
        {"+4", 4},
        {"007", 7},
        {"18446744073709551615", MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
        {"0x10", std::nullopt},
        {"1_000", std::nullopt},
        {"4.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_unsigned(c.text), c.want) << '"' << c.text << '"';
}

// Units are powers of 1000, and either a comma or a dot marks the fraction: "1,5GB" is 1.5 times
// 1,000,000,000, so 1,500,000,000. The fraction is cut after scaling: "2.0009kb" is 2000.9 bytes
// and gives 2000, while "0.4" comes to 0 and is refused. Blanks may surround the number and the
// unit but not split either one.
TEST(CliOptionsTest, Sizes) {
    // Too large a size is held at this value, where parse_unsigned would refuse it.
    // "18446744073709551.616KB" scales to exactly one more than the maximum and so shows the limit
    // at its edge.
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* text;
        // Zero is refused, not returned. As split is 0 when the option is absent, an accepted size
        // can't be confused with no size.
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"700", 700},
        {"20MB", 20'000'000},
        {"20mb", 20'000'000},
        {"20 MB", 20'000'000},
        {" \t20 Mb ", 20'000'000},
        {"700MB", 700'000'000},
        {"4GB", 4'000'000'000},
        {"1,5GB", 1'500'000'000},
        {"1.5gb", 1'500'000'000},
        {"1KB", 1'000},
        {"1,001KB", 1'001},   // exact decimal, no binary rounding
        {"2.0009kb", 2'000},  // cut towards zero
        {".5KB", 500},
        {"5.", 5},
        {"5,", 5},
        {"18446744073709551615", MAX},
        {"99999999999999999999GB", MAX},  // held at the largest value
        {"18446744073709551.616KB", MAX},
        // Refused as "Niepoprawny rozmiar".
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"0", std::nullopt},
        {"0.0MB", std::nullopt},
        {"0.4", std::nullopt},  // less than one byte
        {"-1MB", std::nullopt},
        {"+5", std::nullopt},
        {"G", std::nullopt},
        {"B", std::nullopt},
        {"MB", std::nullopt},
        {".", std::nullopt},
        {"inf", std::nullopt},
        {"INFGB", std::nullopt},
        {"nan", std::nullopt},
        {"infinity", std::nullopt},
        {"1e3", std::nullopt},
        {"1E3KB", std::nullopt},
        {"0x10", std::nullopt},
        {"0x1p4", std::nullopt},
        {"1.5.3", std::nullopt},
        {"1,5,0", std::nullopt},
        {"1,5.0", std::nullopt},
        {"1 5", std::nullopt},
        {"20 M B", std::nullopt},
        {"20MiB", std::nullopt},
        {"1TB", std::nullopt},
        {"20B", std::nullopt},
    };
    // The quotes make leading and trailing blanks visible when a case fails.
    for (const auto& c : cases) EXPECT_EQ(parse_size(c.text), c.want) << '"' << c.text << '"';
}

// A missing value is reported under one fixed name, so --output and --dest are named as -o and -d.
// Most bad values are quoted back as typed, but --conflict shows the lowercased word: "SKIPX"
// comes back as "skipx", while the channel "Fax" keeps its capital. An empty item in an --algo
// list is an unknown algorithm with an empty name, so "sha256," fails on what follows the comma.
TEST(CliOptionsTest, ErrorMessages) {
    const struct {
        // The command "x" shows that the option parser doesn't check the command word; these
        // errors come from the options alone.
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{"list", "-o"}, "Brak wartosci dla -o."},
        {{"list", "--output"}, "Brak wartosci dla -o."},
        {{"unpack", "-d"}, "Brak wartosci dla -d."},
        {{"unpack", "--dest"}, "Brak wartosci dla -d."},
        {{"x", "--keyfile"}, "Brak wartosci dla --keyfile."},
        {{"x", "--write"}, "Brak wartosci dla --write."},
        {{"x", "--key"}, "Brak wartosci dla --key."},
        {{"x", "--password-env"}, "Brak wartosci dla --password-env."},
        {{"x", "--name"}, "Brak wartosci dla --name."},
        {{"x", "--url"}, "Brak wartosci dla --url."},
        {{"x", "--case"}, "Brak wartosci dla --case."},
        {{"x", "--sender"}, "Brak wartosci dla --sender."},
        {{"x", "--recipient"}, "Brak wartosci dla --recipient."},
        {{"x", "--level"}, "Brak wartosci dla --level."},
        {{"x", "--format"}, "Brak wartosci dla --format."},
        {{"x", "--encrypt"}, "Brak wartosci dla --encrypt."},
        {{"x", "--conflict"}, "Brak wartosci dla --conflict."},
        {{"x", "--channel"}, "Brak wartosci dla --channel."},
        {{"x", "--threads"}, "Brak wartosci dla --threads."},
        {{"x", "--words"}, "Brak wartosci dla --words."},
        {{"x", "--split"}, "Brak wartosci dla --split."},
        {{"x", "--algo"}, "Brak wartosci dla --algo."},
        {{"x", "--JSON"}, "Nieznana opcja: --JSON"},
        {{"list", "--output=x"}, "Nieznana opcja: --output=x"},
        {{"x", "--"}, "Nieznana opcja: --"},
        {{"list", "--help"}, "Nieznana opcja: --help"},
        {{"x", "--\xFF"}, "Nieznana opcja: --\xEF\xBF\xBD"},
        {{"x", "--level", "ultra"}, "Nieznany poziom: ultra"},
        {{"x", "--format", "rar"}, "Nieznany format: rar"},
        {{"x", "--encrypt", "rot13"}, "Nieznane szyfrowanie: rot13"},
        {{"x", "--conflict", "SKIPX"}, "Nieznana opcja --conflict: skipx"},
        {{"x", "--channel", "Fax"}, "Nieznany sposob wysylki: Fax"},
        {{"x", "--threads", "-1"}, "--threads wymaga liczby."},
        {{"x", "--threads", " 4"}, "--threads wymaga liczby."},
        {{"x", "--threads", "18446744073709551616"}, "--threads wymaga liczby."},
        {{"x", "--words", ""}, "--words wymaga liczby."},
        {{"x", "--split", "0"}, "Niepoprawny rozmiar: 0"},
        {{"x", "--split", "-1MB"}, "Niepoprawny rozmiar: -1MB"},
        {{"x", "--split", "G"}, "Niepoprawny rozmiar: G"},
        {{"x", "--split", "inf"}, "Niepoprawny rozmiar: inf"},
        {{"x", "--split", "1e9"}, "Niepoprawny rozmiar: 1e9"},
        {{"x", "--algo", "sha256,"}, "Nieznany algorytm: "},
        {{"x", "--algo", "sha256,,sha3"}, "Nieznany algorytm: "},
        {{"x", "--algo", "sha256,md5"}, "Nieznany algorytm: md5"},
        {{"x", "-p"}, std::string(DANGER)},
        {{"x", "--password"}, std::string(DANGER)},
        // Parsing stops at the first failure.
        {{"x", "--level", "ultra", "--format", "rar"}, "Nieznany poziom: ultra"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.words), c.message) << joined(c.words);
}

// The refusal has to come before the unknown-option report, which quotes the word it rejects:
// "--password=S3cret!" handled there would print the password. It applies at any place where an
// option is read, and also to the first word, which otherwise is taken as the command. After an
// option that takes a value, -p is plain data, as the --name case shows.
TEST(CliOptionsTest, PasswordWordsAreRefusedWithoutRepeatingThem) {
    const std::vector<std::string> cases[] = {
        {"pack", "-p", "S3cret!"}, {"pack", "--password", "S3cret!"},
        {"pack", "-pS3cret!"},     {"pack", "--password=S3cret!"},
        {"pack", "--password="},   {"pack", "f", "-o", "a.varlo", "-pS3cret!"},
        {"-pS3cret!", "pack"},     {"--password=S3cret!"},
    };
    for (const auto& words : cases) {
        const std::string message = failure(words);
        EXPECT_EQ(message, DANGER) << joined(words);
        // Keeps the rule in force on its own, even if the wording in DANGER changes.
        EXPECT_EQ(message.find("S3cret"), std::string::npos) << joined(words);
    }
    // The password options themselves are not mistaken for it.
    EXPECT_TRUE(parse({"pack", "--password-stdin", "--password-env", "X", "--password-prompt"}));
}

// Covers Windows-style quoting. Before a quote, each pair of backslashes becomes one, and an odd
// one left over makes the quote literal: two backslashes and a quote give one backslash and open a
// quoted part, three give one backslash and a literal quote. Backslashes with no quote after them
// stay as they are. Inside quotes a doubled quote stands for one literal quote, and a quoted part
// left open runs to the end of the line.
TEST(SplitCommandLineTest, Cases) {
    const struct {
        std::u16string line;
        // The program name follows simpler rules than the words: a quoted name ends at the next
        // quote, whatever stands before it. Text directly after that quote starts the first word,
        // so "prog"x gives the program prog and the word x.
        std::u16string program;
        // A pair of quotes alone is a real, empty word, so a list with one empty string differs
        // from an empty list. The lone surrogate 0xD800 must come through unchanged, which rules
        // out a strict conversion of the text on the way.
        std::vector<std::u16string> words;
    } cases[] = {
        {u"", u"", {}},
        {u"varlo-cli", u"varlo-cli", {}},
        {u"varlo-cli list a.varlo", u"varlo-cli", {u"list", u"a.varlo"}},
        {u"p  \t a\t\tb  ", u"p", {u"a", u"b"}},
        {u"\"C:\\Program Files\\varlo-cli.exe\" info",
         u"C:\\Program Files\\varlo-cli.exe",
         {u"info"}},
        // Backslashes are literal in a quoted program name.
        {u"\"C:\\dir\\\" x", u"C:\\dir\\", {u"x"}},
        {u"\"prog\"x y", u"prog", {u"x", u"y"}},
        {u"p \"a b\" c", u"p", {u"a b", u"c"}},
        {u"p a\"b c\"d", u"p", {u"ab cd"}},
        {u"p \"a\"\"b\"", u"p", {u"a\"b"}},
        {u"p \"\"\"", u"p", {u"\""}},
        {u"p a\\\\\"b c\"", u"p", {u"a\\b c"}},
        {u"p a\\\"b", u"p", {u"a\"b"}},
        {u"p a\\\\\\\"b", u"p", {u"a\\\"b"}},
        {u"p \\\\\\\\\"x\"", u"p", {u"\\\\x"}},
        {u"p a\\b\\\\c d\\", u"p", {u"a\\b\\\\c", u"d\\"}},
        {u"p \"\"", u"p", {u""}},
        {u"p a \"\" b", u"p", {u"a", u"", u"b"}},
        {u"p \"open to the end", u"p", {u"open to the end"}},
        {u"p \"a\tb\"", u"p", {u"a\tb"}},
        {std::u16string(u"p x") + char16_t(0xD800),
         u"p",
         {std::u16string(u"x") + char16_t(0xD800)}},
    };
    for (const auto& c : cases) {
        const auto got = split_command_line(c.line);
        // Narrowing each UTF-16 unit to a char affects the failure text alone; the comparison
        // itself uses the full units.
        EXPECT_EQ(got.program, c.program) << std::string(c.line.begin(), c.line.end());
        EXPECT_EQ(got.words, c.words) << std::string(c.line.begin(), c.line.end());
    }
}

}  // namespace
}  // namespace varlo

// varlo-cli run as a process: what it prints where, and its exit codes.
#include <filesystem>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/options.h"
#include "core/base/enums.h"
#include "core/formats/table.h"
#include "tests/cli/run_cli.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::lines_of;
using test::run_cli;

// The usage is the program's own text (cli/commands.h), which the process
// prints as it is (below). What it offers is what the program takes: a line
// for every command of the table, the writable formats of the table of
// formats in their places, and value words the option parser reads.
TEST(CliProcessTest, UsageText) {
    const std::string usage = cli_usage();
    ASSERT_TRUE(usage.ends_with("\n"));
    const std::vector<std::string> lines = lines_of(usage);

    std::set<std::string> command_words;
    // A named object because std::sregex_iterator keeps a pointer to the regex, so a temporary
    // would be gone before the first match is read.
    const std::regex word("[a-z0-9]+");
    for (const std::string& line : lines) {
        if (!line.starts_with("  varlo-cli ")) continue;
        // The lead is 12 characters long, so the command part starts at index 12 and stops at the
        // first "<", "[" or "-". A line "  varlo-cli pack <x>" gives "pack ". With none of the
        // three, npos - 12 is still larger than any line, and substr takes the rest.
        const std::string rest = line.substr(12, line.find_first_of("<[-", 12) - 12);
        for (auto it = std::sregex_iterator(rest.begin(), rest.end(), word);
             it != std::sregex_iterator(); ++it)
            command_words.insert(it->str());
    }
    // The check runs one way: a table word absent from the usage fails, while an extra word in a
    // usage line passes.
    for (const auto& e : command_table())
        EXPECT_TRUE(command_words.contains(std::string(e.word))) << e.word;

    // The words after an option, up to the first space.
    const auto offered = [&](std::string_view option) {
        // The space at the end keeps an option from matching a longer one that begins with the
        // same letters.
        const std::string lead = "  " + std::string(option) + " ";
        for (const std::string& line : lines)
            if (line.starts_with(lead)) {
                const std::string rest = line.substr(lead.size());
                return rest.substr(0, rest.find(' '));
            }
        // An option with no line of its own gives an empty string, which the ASSERT_FALSE on empty
        // words below turns into a failure.
        return std::string();
    };
    std::string formats;
    // Joined with "|" as the usage writes its choices, so the comparison covers the order as well
    // as the words.
    for (std::string_view w : writable_format_words())
        formats += (formats.empty() ? "" : "|") + std::string(w);
    EXPECT_EQ(offered("--format"), formats);
    const struct {
        std::string_view option;
        // A plain function pointer is enough here, since the lambdas capture nothing and convert
        // to it.
        bool (*takes)(std::string_view word);
    } lists[] = {
        {"--level", [](std::string_view w) { return parse_level(w).has_value(); }},
        {"--encrypt", [](std::string_view w) { return parse_suite_word(w).has_value(); }},
    };
    for (const auto& list : lists) {
        const std::string words = offered(list.option);
        ASSERT_FALSE(words.empty()) << list.option;
        // The bound is inclusive so that an empty word after a closing "|" is tested too. "ab|c"
        // has size 4: at 0 the bar is 2 and gives "ab", at 3 the search finds nothing, min makes
        // it 4 and gives "c", then at is 5 and the loop ends.
        for (std::size_t at = 0; at <= words.size();) {
            const std::size_t bar = std::min(words.find('|', at), words.size());
            EXPECT_TRUE(list.takes(std::string_view(words).substr(at, bar - at)))
                << list.option << " " << words.substr(at, bar - at);
            at = bar + 1;
        }
    }
}

// The help words count only in the place of the command, where whatever follows them is ignored,
// --json included: the usage stays plain text. After a command, --help is an unknown option, as
// CommandLineMistakes shows.
TEST(CliProcessTest, UsageForNoCommandAndTheHelpWords) {
    const std::vector<std::string> cases[] = {
        {}, {"help"}, {"-h"}, {"--help"}, {"help", "--json"}, {"--help", "extra", "words"},
    };
    for (const auto& args : cases) {
        const auto run = run_cli(args);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.out, cli_usage());
        EXPECT_EQ(run.err, "");
    }
}

TEST(CliProcessTest, UnknownCommands) {
    // Command words are case sensitive, and a single letter works only if it is an alias in the
    // table; "p", "c" and "v" are not among them.
    for (const char* word : {"PACK", "Pack", "ls", "-help", "p", "c", "v", "nope"}) {
        const auto run = run_cli({word, "a.varlo"});
        EXPECT_EQ(run.exit_code, 1) << word;
        EXPECT_EQ(run.out, "") << word;
        // The usage is part of the message and already ends with a line feed, so the one added
        // after the message leaves an empty line at the end.
        EXPECT_EQ(run.err,
                  std::string("\nBlad: Nieznane polecenie: ") + word + "\n\n" + cli_usage() + "\n")
            << word;
    }
}

TEST(CliProcessTest, CommandLineMistakes) {
    // Each case fails while the command line is read or its words are counted, so the archives
    // named here need not exist. An option written with "=" is not split: the whole word is
    // reported back.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"list", "-o"}, "Brak wartosci dla -o."},
        {{"list", "--output=x"}, "Nieznana opcja: --output=x"},
        {{"list", "a", "b"}, "Podaj dokladnie jedno archiwum."},
        {{"list"}, "Podaj archiwum."},
        {{"verify", "a", "b"}, "Podaj dokladnie jedno archiwum."},
        {{"unpack"}, "Podaj archiwum."},
        {{"list", "--help"}, "Nieznana opcja: --help"},
        // A parse error is text even with --json: the options were not read.
        {{"list", "--json", "--level", "x"}, "Nieznany poziom: x"},
        {{"pack", "f", "-pS3cret"},
         "Haslo w argumencie jest niebezpieczne (widac je w liscie procesow). Uzyj "
         "--password-stdin, --password-env albo --password-prompt."},
    };
    for (const auto& c : cases) {
        const auto run = run_cli(c.args);
        EXPECT_EQ(run.exit_code, 1) << c.message;
        EXPECT_EQ(run.out, "") << c.message;
        // Comparing the whole text also proves that the usage is not appended here, unlike for an
        // unknown command, and that the password given after -p is not repeated.
        EXPECT_EQ(run.err, "\nBlad: " + c.message + "\n");
    }
}

// Every command of the table reaches its operation: repair of an archive
// that is not there fails there, through the one error path.
TEST(CliProcessTest, RepairReachesItsOperationThroughTheErrorPath) {
    const auto run = run_cli({"repair", "/nonexistent/a.varlo", "-d", "out"});
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("\nBlad: ")) << run.err;
    // With --json the same failure keeps its exit code but moves from standard error to standard
    // output, where the code "io" goes with exit code 5.
    const auto json = run_cli({"repair", "/nonexistent/a.varlo", "-d", "out", "--json"});
    EXPECT_EQ(json.exit_code, 5);
    EXPECT_EQ(json.err, "");
    EXPECT_EQ(nlohmann::json::parse(json.out)["code"], "io");
}

TEST(CliProcessTest, JsonErrorLine) {
    // --json is honoured even though the command is unknown, unlike in a command line whose
    // options fail to parse.
    const auto run = run_cli({"nope", "--json"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "");
    // The message holds the whole usage, yet the output is one line, because JSON escapes the line
    // feeds inside the string.
    ASSERT_EQ(lines_of(run.out).size(), 1u);
    // The keys come out in alphabetical order, so "message" stands between "exit_code" and "ok".
    // The fixed start and end can be compared as text and the long message on its own after
    // parsing.
    EXPECT_TRUE(run.out.starts_with(
        "{\"code\":\"invalid_input\",\"event\":\"error\",\"exit_code\":1,\"message\":"));
    EXPECT_TRUE(run.out.ends_with(",\"ok\":false}\n"));
    const auto line = nlohmann::json::parse(run.out);
    // The JSON message is the bare text, without the "Blad: " prefix and the line feeds put around
    // it for the terminal.
    EXPECT_EQ(line["message"], "Nieznane polecenie: nope\n\n" + cli_usage());
}

TEST(CliProcessTest, InfoText) {
    const auto run = run_cli({"info", "ignored", "words"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Varlo 0.4.0");
    // The second pattern accepts a processor with an empty brand, which leaves two spaces before
    // the bracket. Otherwise the brand must start with a visible character.
    EXPECT_TRUE(
        std::regex_match(lines[1], std::regex(R"(Procesor: \S.* \(.*\)|Procesor:  \(.*\))")))
        << lines[1];
    // The first digit excludes 0, so at least one logical thread must be reported.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(Watki logiczne: [1-9][0-9]*)")));
    EXPECT_TRUE(std::regex_match(
        lines[3], std::regex("AES-NI: (tak|nie)  PCLMULQDQ: (tak|nie)  VAES: (tak|nie)  "
                             "SHA-NI: (tak|nie)  AVX2: (tak|nie)  RDRAND: (tak|nie)")))
        << lines[3];
    EXPECT_EQ(lines[4], "Zabezpieczenia procesu:");
    // Here every protection takes effect, in its order.
    const std::vector<std::string> items(lines.begin() + 5, lines.end());
    EXPECT_EQ(items, (std::vector<std::string>{
                         "   - zakaz zdobywania nowych uprawnień (no_new_privs)",
                         "   - pamięć procesu zamknięta dla debuggerów i innych procesów",
                         "   - bez zrzutu pamięci na dysk (core dump)",
                     }));
}

TEST(CliProcessTest, InfoJson) {
    // The text output of a second run serves as the reference: thread count and protections in the
    // JSON must also appear there.
    const auto text = run_cli({"info"});
    const auto run = run_cli({"info", "--json"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(lines_of(run.out).size(), 1u);
    const auto j = nlohmann::json::parse(run.out);
    std::set<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.insert(k);
    // Comparing sets catches a missing key and an unexpected one alike, so a new field has to be
    // added here.
    EXPECT_EQ(keys, (std::set<std::string>{"command", "cpu", "event", "hardening", "ok", "portable",
                                           "processors", "version"}));
    EXPECT_EQ(j["command"], "info");
    EXPECT_EQ(j["event"], "result");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["portable"], false);
    EXPECT_EQ(j["version"], "0.4.0");
    EXPECT_TRUE(j["processors"].is_number_unsigned());
    // The line feed closes the number; without it a count of 12 would also be found in a text that
    // says 128.
    EXPECT_NE(text.out.find("Watki logiczne: " + j["processors"].dump() + "\n"), std::string::npos);
    std::set<std::string> cpu_keys;
    for (const auto& [k, v] : j["cpu"].items()) {
        cpu_keys.insert(k);
        // The || binds tighter than the ?:, so vendor and brand must be strings and every other
        // key a boolean.
        EXPECT_TRUE(k == "vendor" || k == "brand" ? v.is_string() : v.is_boolean()) << k;
    }
    EXPECT_EQ(cpu_keys,
              (std::set<std::string>{"aesni", "avx2", "avx512f", "brand", "pclmulqdq", "rdrand",
                                     "rdseed", "sha_ni", "sse42", "vaes", "vendor"}));
    ASSERT_EQ(j["hardening"].size(), 3u);
    for (const auto& h : j["hardening"])
        EXPECT_NE(text.out.find("   - " + h.get<std::string>() + "\n"), std::string::npos);
}

TEST(CliProcessTest, ClosedStandardOutputDoesNotChangeTheExitCode) {
    test::CliRunOptions closed;
    closed.close_stdout = true;
    // The first list spells out its type so that the element type can be deduced; the bare braces
    // after it offer none.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"info", "--json"}, {"info"}, {"formats", "--json"}}) {
        const auto run = run_cli(args, closed);
        EXPECT_EQ(run.exit_code, 0) << args[0];
        EXPECT_EQ(run.err, "");
    }
    // The JSON error line is lost as well, since it goes to the closed standard output, but the
    // failure still shows in the exit code.
    EXPECT_EQ(run_cli({"nope", "--json"}, closed).exit_code, 1);
}

TEST(CliProcessTest, PortableCopy) {
    test::TempDir dir;
    // The marker is put beside a copy in a directory of its own, so the binary in the build tree
    // stays without one and InfoJson can expect "portable" to be false.
    const auto copy = dir / "varlo-cli";
    std::filesystem::copy_file(VARLO_BINARY_DIR "/bin/varlo-cli", copy);
    // Starting the copy needs the execute permission, which owner_all includes.
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    test::write_file(dir / "varlo.portable", "");
    test::CliRunOptions opt;
    opt.program = copy.string();
    EXPECT_TRUE(run_cli({"info"}, opt).out.starts_with("Varlo 0.4.0 (Portable)\n"));
    EXPECT_EQ(nlohmann::json::parse(run_cli({"info", "--json"}, opt).out)["portable"], true);
}

TEST(CliProcessTest, Formats) {
    const auto run = run_cli({"formats", "extra"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    // What this build really reads and writes (the table of formats), in the
    // lists' fixed order, not in the order detection tries the formats.
    EXPECT_EQ(
        run.out,
        "Odczyt:  varlo, zip, 7z, tar, tar.gz, tar.bz2, tar.xz, tar.zst, gz, bz2, xz, zst, rar, "
        "iso, cab, lzh, arj, cpio\nZapis:   varlo, zip, 7z, tar, tar.gz, tar.bz2, tar.xz, tar.zst\n"
        "RAR, ISO, CAB, LZH, CPIO - przez systemowy libarchive (w osobnym procesie), tylko "
        "odczyt, bez hasla.\n");

    // The names and their order match the text, while the note about libarchive has no counterpart
    // in the JSON. The eight writable formats are also the first eight of the read list.
    const auto json = run_cli({"formats", "--json"});
    EXPECT_EQ(json.exit_code, 0);
    EXPECT_EQ(json.out,
              "{\"command\":\"formats\",\"event\":\"result\",\"ok\":true,"
              "\"read\":[\"varlo\",\"zip\",\"7z\",\"tar\",\"tar.gz\",\"tar.bz2\",\"tar.xz\","
              "\"tar.zst\",\"gz\",\"bz2\",\"xz\",\"zst\",\"rar\",\"iso\",\"cab\",\"lzh\","
              "\"arj\",\"cpio\"],"
              "\"write\":[\"varlo\",\"zip\",\"7z\",\"tar\",\"tar.gz\",\"tar.bz2\",\"tar.xz\","
              "\"tar.zst\"]}\n");
}

TEST(CliProcessTest, PasswordFromStandardInput) {
    test::CliRunOptions opt;
    // Read once at start-up; a command that does not use it still succeeds,
    // and the watcher takes the lines after it.
    opt.input = "cancel\r\n\r\ncancel\nnext\n";
    EXPECT_EQ(run_cli({"info", "--password-stdin", "--json"}, opt).exit_code, 0);
    opt.input = "";
    EXPECT_EQ(run_cli({"formats", "--password-stdin"}, opt).exit_code, 0);

    // A line that is not UTF-8 is a read error: exit code 5, in JSON when asked.
    opt.input = "z\xFFle\n";
    // The command has no use for a password, yet it fails before printing anything, because the
    // line is read at start-up.
    auto run = run_cli({"info", "--password-stdin"}, opt);
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("\nBlad: ")) << run.err;
    // The byte 0xFF cannot occur in valid UTF-8, so finding it would mean that the rejected line
    // was echoed into the message.
    EXPECT_EQ(run.err.find('\xFF'), std::string::npos);
    run = run_cli({"info", "--password-stdin", "--json"}, opt);
    EXPECT_EQ(run.exit_code, 5);
    EXPECT_EQ(run.err, "");
    const auto line = nlohmann::json::parse(run.out);
    EXPECT_EQ(line["code"], "io");
    EXPECT_EQ(line["exit_code"], 5);
}

}  // namespace
}  // namespace varlo

// keygen and passphrase, run as varlo-cli processes.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/container/passphrase.h"
#include "tests/cli/run_cli.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using test::run_cli;

// Printed after the path line in text mode. The runs are compared byte for byte, so the missing
// Polish accents and the final newline are part of the expected output.
const std::string KEYGEN_TEXT =
    "Przechowuj go osobno od archiwow (np. na pendrivie). Bez niego archiwum sie nie otworzy.\n";

TEST(KeygenTest, WritesSixtyFourRandomBytesForTheOwnerOnly) {
    test::TempDir dir;
    const fs::path a = dir / "a.key", b = dir / "b.key";
    const auto run = run_cli({"keygen", a.string()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "Utworzono plik-klucz: " + a.string() + "\n" + KEYGEN_TEXT);
    EXPECT_EQ(run.err, "");
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so those must be
    // clear as well as the group and other bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 64);

    const auto json = run_cli({"keygen", b.string(), "--json"});
    EXPECT_EQ(json.exit_code, 0);
    // The path is pasted in without JSON escaping, so this comparison needs a temporary directory
    // whose path has no quote or backslash.
    EXPECT_EQ(json.out, "{\"command\":\"keygen\",\"event\":\"result\",\"ok\":true,\"path\":\"" +
                            b.string() + "\"}\n");
    EXPECT_EQ(test::read_file(b).size(), 64u);
    EXPECT_NE(test::read_file(a), test::read_file(b));
}

// An empty file, a directory and a dangling link each count as taken. The link is the subtle case:
// an existence test that follows links sees nothing there, and a plain create would then write the
// key to the link's target.
TEST(KeygenTest, NeverReplacesWhatIsThere) {
    test::TempDir dir;
    const fs::path file = dir / "empty", folder = dir / "folder", dangling = dir / "link";
    test::write_file(file, "");
    fs::create_directory(folder);
    fs::create_symlink(dir / "nowhere", dangling);
    for (const fs::path& p : {file, folder, dangling}) {
        const auto run = run_cli({"keygen", p.string()});
        EXPECT_EQ(run.exit_code, 1) << p;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "\nBlad: Plik " + p.string() + " juz istnieje.\n");
    }
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(fs::read_symlink(dangling), dir / "nowhere");
    // Shows that no key was created through the link, which the link's own unchanged target can't
    // prove.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(KeygenTest, WordsAndCreationFailures) {
    test::TempDir dir;
    const struct {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"keygen"}, 1, "\nBlad: Podaj archiwum.\n"},
        {{"keygen", "a", "b"}, 1, "\nBlad: Podaj dokladnie jedno archiwum.\n"},
        {{"keygen", (dir / "missing" / "k.key").string()}, 5,
         "\nBlad: Błąd odczytu/zapisu: " + (dir / "missing" / "k.key").string() +
             ": No such file or directory (os error 2)\n"},
    };
    for (const auto& c : cases) {
        const auto run = run_cli(c.args);
        EXPECT_EQ(run.exit_code, c.code) << c.args.size();
        EXPECT_EQ(run.out, "");
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err);
        }
    }
    // A missing parent directory is an I/O failure with exit code 5; keygen must not create the
    // directory to get round it.
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(PassphraseCommandTest, WordsAndEntropy) {
    // The set holds views, and begin and end come from two separate calls, so passphrase_words has
    // to hand out the same lasting storage both times.
    const std::set<std::string_view> known(passphrase_words().begin(), passphrase_words().end());
    const struct {
        std::vector<std::string> args;
        // The count after limiting to 3 through 12: 0 and 2 become 3, and 20 becomes 12. Each word
        // adds 11 bits, so the default 6 words give 66.
        std::size_t words;
        int bits;
    } cases[] = {
        {{"passphrase", "--words", "2"}, 3, 33},
        {{"passphrase", "--words", "0"}, 3, 33},
        {{"passphrase"}, 6, 66},
        {{"passphrase", "--words", "20"}, 12, 132},
        {{"passphrase", "--json", "--words", "4"}, 4, 44},
        {{"passphrase", "ignored", "--words", "12"}, 12, 132},
    };
    for (const auto& c : cases) {
        const auto run = run_cli(c.args);
        EXPECT_EQ(run.exit_code, 0);
        // Entropy goes to standard error, leaving the passphrase alone on standard output, even
        // with --json.
        EXPECT_EQ(run.err, "\nEntropia: " + std::to_string(c.bits) + " bitow\n");
        ASSERT_TRUE(run.out.ends_with("\n"));
        std::vector<std::string> words;
        std::string word;
        for (char ch : run.out.substr(0, run.out.size() - 1)) {
            if (ch == '-') {
                words.push_back(word);
                word.clear();
            } else {
                word.push_back(ch);
            }
        }
        // The last word has no dash after it, so the loop leaves it in the buffer. A stray dash at
        // the end would add an empty word here and break the count.
        words.push_back(word);
        EXPECT_EQ(words.size(), c.words) << run.out;
        for (const auto& w : words) EXPECT_TRUE(known.count(w)) << w;
    }
}

}  // namespace
}  // namespace varlo

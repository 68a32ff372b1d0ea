/*
 * Checks a fixed word list and the phrases drawn from it. The list is pinned by size, alphabet,
 * length counts and order, then compared with the resource file. Phrases are generated, cut back
 * into words at the dashes and looked up in that same list, so the phrase checks lean on the list
 * checks. The last case forces the random source to fail through a shared switch and expects an
 * error in place of a phrase.
 */
#include "core/container/passphrase.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/seams.h"

namespace varlo {
namespace {

// Empty parts are kept: "a--b" gives "a", "" and "b". The loop runs on to i == s.size() so that
// the last word is pushed too. The parts are views into s, whose storage must outlive them.
std::vector<std::string_view> split_dashes(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '-') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

TEST(PassphraseTest, WordListInvariants) {
    const auto& words = passphrase_words();
    ASSERT_EQ(words.size(), 2048u);
    // Indexed by word length. The ASSERTs on the length end the test before a longer word could
    // index past slot 8.
    std::size_t by_length[9] = {};
    for (std::string_view w : words) {
        ASSERT_GE(w.size(), 4u) << w;
        ASSERT_LE(w.size(), 8u) << w;
        ++by_length[w.size()];
        for (char c : w) {
            EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
            EXPECT_TRUE(c != 'q' && c != 'v' && c != 'x') << w;
        }
    }
    EXPECT_EQ(by_length[4], 125u);
    EXPECT_EQ(by_length[5], 415u);
    EXPECT_EQ(by_length[6], 567u);
    EXPECT_EQ(by_length[7], 551u);
    EXPECT_EQ(by_length[8], 390u);
    // Ascending byte order, no repeats, and no word begins another: in sorted
    // order a word that begins others stands right before the first of them.
    for (std::size_t i = 1; i < words.size(); ++i) {
        EXPECT_LT(words[i - 1], words[i]);
        EXPECT_FALSE(words[i].starts_with(words[i - 1])) << words[i - 1] << " " << words[i];
    }
}

// The compiled-in resource is the committed file, byte for byte.
TEST(PassphraseTest, BuiltInListIsTheResourceFile) {
    std::ifstream in(std::string(VARLO_SOURCE_DIR) + "/resources/slowa.txt", std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length counts above give 12954 letters, and 2048 line ends of two bytes add 4096: 17050.
    // A file that did not open reads as empty and stops here.
    ASSERT_EQ(file.size(), 17050u);
    std::string joined;
    for (std::string_view w : passphrase_words()) joined.append(w).append("\r\n");
    EXPECT_EQ(joined, file);
}

TEST(PassphraseTest, SplittingRules) {
    const auto words = split_word_list("  alfa\r\nbeta \n\r\n\n gamma\t\r\ndelta");
    const std::vector<std::string_view> want = {"alfa", "beta", "gamma", "delta"};
    EXPECT_EQ(words, want);
    EXPECT_TRUE(split_word_list("\r\n \n").empty());
}

TEST(PassphraseTest, CountsAreClampedAndFormIsWordsJoinedByDashes) {
    const std::set<std::string_view> known(passphrase_words().begin(), passphrase_words().end());
    struct Case {
        std::size_t asked, words;
    };
    // Requests are held to 3..12: 0 becomes 3 and 13 becomes 12.
    for (Case c : {Case{0, 3}, Case{1, 3}, Case{2, 3}, Case{3, 3}, Case{6, 6}, Case{12, 12},
                   Case{13, 12}, Case{1000, 12}}) {
        auto p = generate_passphrase(c.asked);
        ASSERT_TRUE(p);
        const std::string_view text = p->view();
        EXPECT_FALSE(text.starts_with('-'));
        EXPECT_FALSE(text.ends_with('-'));
        EXPECT_EQ(text.find("--"), std::string_view::npos);
        for (char ch : text) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || ch == '-') << text;
        const auto parts = split_dashes(text);
        ASSERT_EQ(parts.size(), c.words) << c.asked;
        std::size_t letters = 0;
        for (std::string_view w : parts) {
            EXPECT_TRUE(known.count(w)) << w;
            letters += w.size();
        }
        // Words are parted by single dashes, so 3 words of 5, 6 and 7 letters make 18 + 2 = 20
        // characters.
        EXPECT_EQ(text.size(), letters + c.words - 1);
    }
}

TEST(PassphraseTest, DrawsSpreadOverTheList) {
    // 400 words drawn: a generator stuck on a few entries or one end of the
    // list shows up as few distinct words or no word from one half.
    std::set<std::string> seen;
    bool low = false, high = false;
    const auto& words = passphrase_words();
    for (int i = 0; i < 100; ++i) {
        auto p = generate_passphrase(4);
        ASSERT_TRUE(p);
        for (std::string_view w : split_dashes(p->view())) {
            // The set owns copies, because the views die with p at the end of the pass.
            seen.emplace(w);
            (w < words[1024] ? low : high) = true;
        }
    }
    // 400 even draws from 2048 words give about 363 distinct ones on average, so 300 leaves room
    // for chance.
    EXPECT_GT(seen.size(), 300u);
    EXPECT_TRUE(low && high);
}

TEST(PassphraseTest, GeneratorFailureIsReported) {
    set_random_failure_for_tests(0x80090020u);
    auto p = generate_passphrase(6);
    // Cleared before the ASSERT, which returns at once on failure and would leave the generator
    // failing for later tests.
    set_random_failure_for_tests(std::nullopt);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(p.error().message(), "Systemowy generator losowy zwrocil blad 0x80090020.");
}

}  // namespace
}  // namespace varlo

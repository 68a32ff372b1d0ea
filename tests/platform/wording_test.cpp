#include "core/platform/wording.h"

#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/services/i18n.h"

namespace varlo::platform {
namespace {

std::multiset<std::string> groups_of(std::string_view text) {
    static const std::regex group(R"(\{[^{}]*\})");
    const std::string s(text);
    std::multiset<std::string> out;
    for (auto it = std::sregex_iterator(s.begin(), s.end(), group); it != std::sregex_iterator();
         ++it)
        out.insert(it->str());
    return out;
}

// Each adaptation says something else than the Windows text, keeps its
// placeholders (the callers fill them alike), and where the window shows
// the Windows text through the translation table the text true here has
// its row in every language too; the Windows rows stay for Windows.
TEST(PlatformTextTest, AdaptationsKeepTheirPlaceholdersAndTranslations) {
    TranslationTable* table = builtin_translations();
    ASSERT_NE(table, nullptr);
    const auto& rows = table->rows();
    ASSERT_FALSE(platform_texts().empty());
    for (const auto& [windows, here] : platform_texts()) {
        SCOPED_TRACE(std::string(windows));
        EXPECT_NE(windows, here);
        EXPECT_EQ(platform_text(windows), here);
        EXPECT_EQ(groups_of(windows), groups_of(here));
        if (!rows.count(windows)) continue;
        const auto row = rows.find(here);
        ASSERT_NE(row, rows.end()) << here;
        for (const std::string& translation : row->second) {
            EXPECT_FALSE(translation.empty());
            EXPECT_EQ(groups_of(translation), groups_of(here)) << translation;
            for (const char* word :
                 {"Windows", "DPAPI", "Win+V", "SmartScreen", "Recycle Bin", "Office", ".exe)"})
                EXPECT_EQ(translation.find(word), std::string::npos) << translation;
        }
    }
}

TEST(PlatformTextTest, OtherTextsAreTheirOwn) {
    const std::string text = "Spakuj pliki";
    EXPECT_EQ(platform_text(text).data(), text.data());
    EXPECT_EQ(
        platform_text(
            "Hasła są zaszyfrowane przez Windows (DPAPI) - odczyta je tylko Twoje konto na tym "
            "komputerze{0}.\r\nPlik: {1}"),
        "Hasła są zaszyfrowane kluczem z prywatnego pliku Twojego konta - odczyta je tylko Twoje "
        "konto na tym komputerze{0}.\r\nPlik: {1}");
}

}  // namespace
}  // namespace varlo::platform

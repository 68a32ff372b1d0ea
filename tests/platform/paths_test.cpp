// Where the program lives and where its data goes.
#include "core/platform/paths.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace varlo::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(DataDirTest, Selection) {
    TempDir t;
    const fs::path exe = t.path();
    // A folder named like the marker does not switch portable mode on; a file does.
    fs::create_directory(exe / "varlo.portable");
    EXPECT_FALSE(is_portable_in(exe));
    fs::remove(exe / "varlo.portable");
    EXPECT_FALSE(is_portable_in(exe));
    test::write_file(exe / "varlo.portable", "");
    EXPECT_TRUE(is_portable_in(exe));

    const std::optional<fs::path> xdg = fs::path("/home/u/.local/share");
    EXPECT_EQ(data_dir_from(exe, true, "/appdata", xdg), exe / "Varlo-dane");
    EXPECT_EQ(data_dir_from(exe, false, "/appdata", xdg), fs::path("/appdata/Varlo"));
    EXPECT_EQ(data_dir_from(exe, false, std::nullopt, xdg), fs::path("/home/u/.local/share/Varlo"));
    EXPECT_EQ(data_dir_from(exe, false, std::nullopt, std::nullopt), exe / "Varlo");
}

TEST(DataDirTest, ReadsAppdata) {
    const char* old = std::getenv("APPDATA");
    std::string saved = old ? old : "";
    ::setenv("APPDATA", "/tmp/varlo-appdata", 1);
    if (!is_portable()) {
        EXPECT_EQ(data_dir(), fs::path("/tmp/varlo-appdata/Varlo"));
    }
    if (old)
        ::setenv("APPDATA", saved.c_str(), 1);
    else
        ::unsetenv("APPDATA");
}

}  // namespace
}  // namespace varlo::platform

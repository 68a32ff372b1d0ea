// The ZIP row's reader through open_any, describe_encryption and extract_any:
// encryption texts and notes, the password probe, link and folder rows, and
// what extraction reports.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/mod.h"
#include "tests/cli/run_cli.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using namespace test::fixture_names;


Credentials with_password(std::string_view p) {
    Credentials c;
    c.password = SecretBuffer::from_slice(p);
    return c;
}

const char* ZIP_CRYPTO_NOTE =
    "Archiwum używa przestarzałego szyfrowania ZipCrypto, które da się złamać bez hasła. "
    "Nie przechowuj w nim poufnych danych - przepakuj je do .varlo albo ZIP AES-256.";

TEST(ZipFormatReader, EncryptionTextsNotesAndThePasswordProbe) {
    TempDir t;
    write_file(t / "a.txt", "aaaa");
    write_file(t / "b.txt", "bbbb");
    write_file(t / "empty.txt", "");
    ASSERT_EQ(sh(t.path(),
                 "7zz a -tzip -bd -pdobre -mem=AES256 aes.zip a.txt >/dev/null && "
                 "7zz a -tzip -bd -pdobre -mem=ZipCrypto zc.zip a.txt >/dev/null && "
                 "cp aes.zip mixed.zip && 7zz a -tzip -bd -pdobre -mem=ZipCrypto mixed.zip b.txt >/dev/null && "
                 "zip -q plain.zip a.txt && zip -q -P dobre emptyonly.zip empty.txt"),
              0);
    struct Case {
        const char* file;
        const char* text;
        bool encrypted;
        bool note;
    } cases[] = {
        {"plain.zip", "bez szyfrowania", false, false},
        {"aes.zip", "ZIP AES", true, false},
        {"zc.zip", "ZipCrypto (przestarzałe, łamliwe)", true, true},
        {"mixed.zip", "ZIP AES + ZipCrypto (przestarzałe)", true, true},
        {"emptyonly.zip", "ZipCrypto (przestarzałe, łamliwe)", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        auto info = describe_encryption(t / c.file);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->text, c.text);
        EXPECT_EQ(info->encrypted, c.encrypted);
        EXPECT_FALSE(info->names_hidden);
        auto opened = open_any(t / c.file, with_password("dobre"));
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->encryption(), c.text);
        EXPECT_EQ(opened->notes(),
                  c.note ? std::vector<std::string>{ZIP_CRYPTO_NOTE} : std::vector<std::string>{});
        if (!c.encrypted) continue;
        auto none = open_any(t / c.file, Credentials{});
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().kind(), ErrorKind::password_required);
        auto empty = open_any(t / c.file, with_password(""));
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().kind(), ErrorKind::password_required);
    }
    // The probe: a wrong AES password shows at opening; an archive whose
    // only encrypted file is empty takes any password.
    auto wrong = open_any(t / "aes.zip", with_password("złe"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ErrorKind::wrong_password);
    EXPECT_TRUE(open_any(t / "emptyonly.zip", with_password("cokolwiek")));
}

TEST(ZipFormatReader, FoldersLinksAndVerifiedFiles) {
    TempDir t;
    write_file(t / "make.py", R"PY(
import zipfile
z = zipfile.ZipFile("x.zip", "w")
for i in range(10):
    z.writestr("f/%d.txt" % i, "plik %d" % i)
z.writestr(zipfile.ZipInfo("a\\b\\"), "")
link = zipfile.ZipInfo("dowiazanie")
link.create_system = 3
link.external_attr = 0o120777 << 16
z.writestr(link, "f/0.txt")
ro = zipfile.ZipInfo("tylko-odczyt.txt")
ro.create_system = 0
ro.external_attr = 0x21
z.writestr(ro, "ro")
z.close()
)PY");
    ASSERT_EQ(sh(t.path(), "python3 make.py"), 0);
    auto opened = open_any(t / "x.zip", Credentials{});
    ASSERT_TRUE(opened) << opened.error().message();
    const auto rows = opened->entries();
    ASSERT_EQ(rows.size(), 13u);
    EXPECT_EQ(rows[10].path, "a/b");
    EXPECT_TRUE(rows[10].is_dir());
    EXPECT_EQ(rows[11].path, "dowiazanie (dowiązanie - pomijane)");
    EXPECT_EQ(rows[11].size, 0u);
    EXPECT_TRUE(rows[11].link);
    EXPECT_EQ(rows[12].attributes, 0x20u);

    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    auto report = extract_any(*opened, t / "out", ExtractLimits{}, quiet, cancel);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->files, 11u);
    EXPECT_EQ(report->verified, 11u);
    EXPECT_EQ(report->links_skipped, std::vector<std::string>{"dowiazanie"});
    EXPECT_TRUE(fs::is_directory(t / "out/a/b"));
    EXPECT_FALSE(fs::exists(t / "out/dowiazanie"));
    EXPECT_EQ(test::read_file(t / "out/f/7.txt"), "plik 7");
    // Read-only is not carried over from ZIP.
    const auto perms = fs::status(t / "out/tylko-odczyt.txt").permissions();
    EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);
}

// Folders that only their attributes mark, as old MS-DOS and Windows tools
// write them (no trailing "/"): the MS-DOS folder bit, or a Unix folder mode
// from an entry made on Unix. They are folders in the listing, in a test and
// when unpacked, with their files inside, as 7-Zip and libarchive make them
// (unzip makes such entries empty files); an entry with data stays a file
// whatever its attributes, and so does one made on Unix whose mode says file.
TEST(ZipFormatReader, FoldersMarkedOnlyByAttributes) {
    TempDir t;
    write_file(t / "make.py", R"PY(
import sys, zipfile
def entry(name, system, attributes, data=b""):
    info = zipfile.ZipInfo(name, (2024, 3, 1, 10, 20, 30))
    info.create_system = system
    info.external_attr = attributes
    z.writestr(info, data)
z = zipfile.ZipFile("attr.zip", "w")
entry("def", 0, 0x10)
entry("def/abc.txt", 0, 0x20, b"abc")
entry("def/sub", 0, 0x10)
entry("def/sub/g.txt", 0, 0x20, b"g")
entry("unix", 3, 0o40755 << 16)
entry("unix/u.txt", 3, 0o100644 << 16, b"u")
entry("pusty", 0, 0x20)
entry("plik-unix", 3, (0o100644 << 16) | 0x10)
z.close()
z = zipfile.ZipFile("more.zip", "w")
entry("ntfs", 11, 0x10)
entry("ntfs/n.txt", 11, 0x20, b"n")
entry("dane", 0, 0x10, b"to nie folder")
z.close()
)PY");
    ASSERT_EQ(sh(t.path(), "python3 make.py"), 0);
    const std::map<std::string, std::string> expected = {
        {"def", "<dir>"},  {"def/abc.txt", "abc"}, {"def/sub", "<dir>"}, {"def/sub/g.txt", "g"},
        {"unix", "<dir>"}, {"unix/u.txt", "u"},    {"pusty", ""},        {"plik-unix", ""},
    };
    auto opened = open_any(t / "attr.zip", Credentials{});
    ASSERT_TRUE(opened) << opened.error().message();
    std::map<std::string, bool> rows;
    for (const ListingRow& r : opened->entries()) rows[r.path] = r.is_dir();
    EXPECT_EQ(rows, (std::map<std::string, bool>{{"def", true},
                                                 {"def/abc.txt", false},
                                                 {"def/sub", true},
                                                 {"def/sub/g.txt", false},
                                                 {"unix", true},
                                                 {"unix/u.txt", false},
                                                 {"pusty", false},
                                                 {"plik-unix", false}}));
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    auto tested = test_archive(*opened, 1, quiet, cancel);
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(tested->files, 5u);
    EXPECT_EQ(tested->dirs, 3u);
    auto report = extract_any(*opened, t / "ours", ExtractLimits{}, quiet, cancel);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->renamed.empty());
    EXPECT_EQ(tree(t / "ours"), expected);
    // The peers make the same tree.
    ASSERT_EQ(sh(t.path(), "7zz x -bd -bso0 attr.zip -o7zz"), 0);
    EXPECT_EQ(tree(t / "7zz"), expected);
    ASSERT_EQ(sh(t.path(), "mkdir bsdtar && bsdtar -xf attr.zip -C bsdtar"), 0);
    EXPECT_EQ(tree(t / "bsdtar"), expected);

    // The folder bit of a host whose attributes are MS-DOS ones (NTFS, as
    // Info-ZIP and 7-Zip number it); data is never dropped for an attribute.
    auto more = open_any(t / "more.zip", Credentials{});
    ASSERT_TRUE(more) << more.error().message();
    auto kept = extract_any(*more, t / "more", ExtractLimits{}, quiet, cancel);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(tree(t / "more"),
              (std::map<std::string, std::string>{
                  {"ntfs", "<dir>"}, {"ntfs/n.txt", "n"}, {"dane", "to nie folder"}}));
}

}  // namespace
}  // namespace varlo

// The ZIP row's reader through open_any, describe_encryption and extract_any:
// encryption texts and notes, the password probe, link and folder rows, and
// what extraction reports.
#include <atomic>
#include <chrono>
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
win = zipfile.ZipInfo("a\\b\\")
win.create_system = 0  # made on MS-DOS, where a backslash parts folders
z.writestr(win, "")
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

// A ZIP cut before its central directory, or inside it, as a broken-off
// download is, whose last entry is itself a ZIP: the end record left in the
// file is the inner archive's, and taking it would show the inner entries
// in place of the archive's own. The run fails saying the directory is
// missing (unzip warns and fails as well), and repair still saves the outer
// entries from their local headers.
TEST(ZipFormatReader, AnArchiveCutBeforeItsDirectoryIsNotTheZipInsideIt) {
    TempDir t;
    write_file(t / "inner/evil.txt", "nie stąd");
    write_file(t / "src/report.txt", "raport kwartalny");
    ASSERT_EQ(sh(t / "inner", "zip -q0 ../src/bundle.zip evil.txt"), 0);
    ASSERT_EQ(sh(t / "src", "zip -q0 ../whole.zip report.txt bundle.zip"), 0);
    const std::string whole = read_file(t / "whole.zip");
    // The outer directory starts at the last central record's signature
    // run: the first "PK\1\2" after the inner archive's own end record.
    const std::size_t inner_end = whole.find(std::string("PK\x05\x06", 4));
    ASSERT_NE(inner_end, std::string::npos);
    const std::size_t directory = whole.find(std::string("PK\x01\x02", 4), inner_end);
    ASSERT_NE(directory, std::string::npos);
    const struct Case {
        const char* name;
        std::size_t size;
    } cases[] = {
        {"before.zip", directory},
        {"inside.zip", directory + 30},
        {"last-record.zip", whole.rfind(std::string("PK\x01\x02", 4)) + 10},
    };
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(t / c.name, whole.substr(0, c.size));
        EXPECT_NE(sh(t.path(), std::string("unzip -tqq ") + c.name + " >/dev/null 2>&1"), 0);
        auto opened = open_any(t / c.name, Credentials{});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(opened.error().detail_text(),
                  "ZIP: brak katalogu centralnego - plik jest prawdopodobnie ucięty");
        const auto verify = test::run_cli({"verify", (t / c.name).native()});
        EXPECT_EQ(verify.exit_code, 4) << verify.out << verify.err;
        EXPECT_EQ(verify.out.find("Integralnosc potwierdzona"), std::string::npos) << verify.out;
        const fs::path saved = t / "saved" / c.name;
        const auto repair = test::run_cli({"repair", (t / c.name).native(), "-d", saved.native()});
        const auto got = tree(saved);
        EXPECT_EQ(got.count("report.txt") ? got.at("report.txt") : "", "raport kwartalny")
            << repair.out << repair.err;
        EXPECT_EQ(got.count("bundle.zip") ? got.at("bundle.zip") : "",
                  read_file(t / "src/bundle.zip"));
    }
    // The whole archive reads, and so does a ZIP behind other bytes.
    write_file(t / "behind.bin", std::string(700, '\0') + whole);
    for (const char* name : {"whole.zip", "behind.bin"}) {
        SCOPED_TRACE(name);
        auto opened = open_any(t / name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        ASSERT_EQ(opened->entries().size(), 2u);
        EXPECT_EQ(opened->entries()[0].path, "report.txt");
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->verified, 2u);
    }
}

// A backslash parts folders in the names of entries made where it cannot be
// part of a name (MS-DOS, OS/2, Windows); elsewhere it is a character of
// the name, as unzip and 7-Zip read it on this system.
TEST(ZipFormatReader, ABackslashPartsFoldersOnlyInNamesMadeOnMsDosOrWindows) {
    TempDir t;
    write_file(t / "make.py", R"PY(
import zipfile
with zipfile.ZipFile("hosts.zip", "w") as z:
    for host in (0, 3, 6, 10, 11, 14, 19):
        i = zipfile.ZipInfo("h%d\\plik.txt" % host)
        i.create_system = host
        z.writestr(i, "host %d" % host)
    i = zipfile.ZipInfo("..\\ucieczka.txt")
    i.create_system = 3
    z.writestr(i, "tu zostaje")
)PY");
    ASSERT_EQ(sh(t.path(), "python3 make.py"), 0);
    auto opened = open_any(t / "hosts.zip", Credentials{});
    ASSERT_TRUE(opened) << opened.error().message();
    std::vector<std::string> names;
    for (const ListingRow& row : opened->entries()) names.push_back(row.path);
    EXPECT_EQ(names, (std::vector<std::string>{"h0/plik.txt", "h3\\plik.txt", "h6/plik.txt",
                                               "h10/plik.txt", "h11/plik.txt", "h14/plik.txt",
                                               "h19\\plik.txt", "..\\ucieczka.txt"}));
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    auto report = extract_any(*opened, t / "out", ExtractLimits{}, quiet, cancel);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_TRUE(report->unsafe_paths.empty());
    const std::map<std::string, std::string> expected = {
        {"h0", "<dir>"},
        {"h0/plik.txt", "host 0"},
        {"h3\\plik.txt", "host 3"},
        {"h6", "<dir>"},
        {"h6/plik.txt", "host 6"},
        {"h10", "<dir>"},
        {"h10/plik.txt", "host 10"},
        {"h11", "<dir>"},
        {"h11/plik.txt", "host 11"},
        {"h14", "<dir>"},
        {"h14/plik.txt", "host 14"},
        {"h19\\plik.txt", "host 19"},
        {"..\\ucieczka.txt", "tu zostaje"},
    };
    EXPECT_EQ(tree(t / "out"), expected);
    // Nothing landed beside the destination.
    EXPECT_EQ(tree(t.path()).count("ucieczka.txt"), 0u);
}

// Older Unix and macOS zip tools keep the time only in Info-ZIP's first
// Unix field (0x5855): access, then modification time, in the local header
// followed by the user and group. Its moment counts, not the DOS field,
// which they write in local time.
TEST(ZipFormatReader, TheOldInfoZipUnixFieldGivesTheTime) {
    TempDir t;
    // 2017-11-01 04:11:57 UTC; the DOS field says 2017-10-31 21:11:58.
    write_file(t / "make.py", R"PY(
import struct, zipfile
with zipfile.ZipFile("old-unix.zip", "w") as z:
    i = zipfile.ZipInfo("test.txt", (2017, 10, 31, 21, 11, 58))
    i.create_system = 3
    i.extra = struct.pack("<HHII", 0x5855, 8, 1509509000, 1509509517)
    z.writestr(i, "tekst")
    j = zipfile.ZipInfo("both.txt", (2017, 10, 31, 21, 11, 58))
    j.create_system = 3
    j.extra = struct.pack("<HHBI", 0x5455, 5, 1, 1509509520) + struct.pack("<HHII", 0x5855, 8, 0, 7)
    z.writestr(j, "oba pola")
)PY");
    ASSERT_EQ(sh(t.path(), "python3 make.py"), 0);
    const std::uint64_t unix_epoch = 116444736000000000;
    auto opened = open_any(t / "old-unix.zip", Credentials{});
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(opened->entries().size(), 2u);
    EXPECT_EQ(opened->entries()[0].modified, unix_epoch + 1509509517ull * 10000000);
    // The extended-timestamp field goes first.
    EXPECT_EQ(opened->entries()[1].modified, unix_epoch + 1509509520ull * 10000000);
    CancelFlag cancel{false};
    const ProgressFn quiet = [](const Progress&) {};
    auto report = extract_any(*opened, t / "out", ExtractLimits{}, quiet, cancel);
    ASSERT_TRUE(report) << report.error().message();
    const auto written = fs::last_write_time(t / "out/test.txt");
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::file_clock::to_sys(written).time_since_epoch())
                  .count(),
              1509509517);
}

}  // namespace
}  // namespace varlo

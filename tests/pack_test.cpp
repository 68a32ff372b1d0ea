/*
 * Checks how chosen paths become the list of items to pack, and how a pack job behaves at its
 * extremes, against real files, links, pipes and sockets made in a temporary directory. The
 * collecting tests build a tree, call collect_inputs and compare names, sources and notes in their
 * exact order, since that order is part of what is promised. What cannot be packed is left out
 * with a note, while a path that cannot be read at all fails the call. The packing tests go the
 * whole way through pack_archive, and one opens the archive again to check and unpack it. Two
 * tests change state of the process, its user or its file size limit, and each keeps that change
 * within a scope or a forked child.
 */
#include "core/jobs/pack.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/mod.h"
#include "core/formats/own/archive.h"

#include "tests/support/ordinary_user.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::AsOrdinaryUser;
using test::TempDir;
using test::write_file;

// Keeps the order of the items, so comparing the result with a list checks the order of the walk
// as well as the names.
std::vector<std::string> names_of(const std::vector<InputItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name);
    return out;
}

// A failed ASSERT in a void helper returns from the helper only: the test is marked as failed but
// goes on without the pipe. The same holds for the two helpers below.
void make_fifo(const fs::path& p) {
    ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
}

// Binding is what creates the socket's name in the file system, and the name stays after the
// descriptor is closed, so the walk finds a socket that nobody listens on.
void make_socket(const fs::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the path needs a zero byte after it in sun_path. The copy below does
    // not write one; it comes from the zero-initialised addr.
    ASSERT_LT(p.native().size(), sizeof addr.sun_path);
    std::copy(p.native().begin(), p.native().end(), addr.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

// Sets the access and modification times alike, to whole seconds. A link would get the time
// itself, not its target.
void set_mtime(const fs::path& p, std::int64_t unix_seconds) {
    const timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(CollectInputsTest, ExampleTree) {
    // The folder A with b/x.txt, c.txt and d/y.txt, then a file c.txt elsewhere.
    TempDir t;
    write_file(t / "dane/A/b/x.txt", "xx");
    write_file(t / "dane/A/c.txt", "ccc");
    write_file(t / "dane/A/d/y.txt", "y");
    write_file(t / "tmp/c.txt", "c2");
    std::vector<std::string> notes;
    auto r = collect_inputs({t / "dane/A", t / "tmp/c.txt"}, {}, {}, notes);
    ASSERT_TRUE(r) << r.error().message();
    // A lists its own entries first (b, c.txt, d), and only then come the contents of b and of d.
    // The second chosen path follows as a top-level name of its own, without the folder it was in.
    EXPECT_EQ(names_of(*r), (std::vector<std::string>{"A", "A/b", "A/c.txt", "A/d", "A/b/x.txt",
                                                      "A/d/y.txt", "c.txt"}));
    EXPECT_TRUE(notes.empty());
    const std::vector<fs::path> sources = {
        t / "dane/A",         t / "dane/A/b",       t / "dane/A/c.txt", t / "dane/A/d",
        t / "dane/A/b/x.txt", t / "dane/A/d/y.txt", t / "tmp/c.txt"};
    // Zero stands for a folder here, and the loop derives the expected is_dir from it. This works
    // only while every file in the tree has at least one byte.
    const std::vector<std::uint64_t> sizes = {0, 0, 3, 0, 2, 1, 2};
    for (std::size_t i = 0; i < r->size(); ++i) {
        const InputItem& item = (*r)[i];
        SCOPED_TRACE(item.name);
        EXPECT_EQ(item.source, sources[i]);
        EXPECT_EQ(item.size, sizes[i]);
        EXPECT_EQ(item.is_dir, sizes[i] == 0);
        EXPECT_EQ(item.attributes, item.is_dir ? 0x10u : 0u);
        // The files were made just now, so their exact time is not known here; exact values are
        // checked in NamesTimesAndAttributes.
        EXPECT_NE(item.modified, 0u);
    }
}

TEST(CollectInputsTest, WalkOrderAndByteSorting) {
    // Each folder's own entries in byte order (B before a), then its
    // subfolders one after another, completely.
    TempDir t;
    write_file(t / "R/a/z/1", "");
    write_file(t / "R/a/y", "");
    write_file(t / "R/B.txt", "");
    write_file(t / "R/a.txt", "");
    write_file(t / "R/c/2", "");
    std::vector<std::string> notes;
    auto r = collect_inputs({t / "R/"}, {}, {}, notes);  // a trailing separator is dropped
    ASSERT_TRUE(r) << r.error().message();
    // "B.txt" comes before "a" because an upper-case B is the smaller byte, and "a" before "a.txt"
    // because it is a prefix of it. After R's own four entries the walk finishes R/a, including
    // R/a/z/1, before it enters R/c.
    EXPECT_EQ(names_of(*r), (std::vector<std::string>{"R", "R/B.txt", "R/a", "R/a.txt", "R/c",
                                                      "R/a/y", "R/a/z", "R/a/z/1", "R/c/2"}));
}

// Names from different folders meet at the top level of the archive, where two that differ only in
// case count as the same, also for letters outside ASCII. The later one keeps its own spelling and
// gets a number.
TEST(CollectInputsTest, TopLevelNamesAreNumberedWithoutRegardToCase) {
    TempDir t;
    write_file(t / "1/raport.txt", "");
    write_file(t / "2/Raport.txt", "");
    write_file(t / "3/RAPORT.TXT", "");
    write_file(t / "1/a.txt", "");
    write_file(t / "2/A.TXT", "");
    write_file(t / "1/x.txt", "");
    write_file(t / "1/archive.tar.gz", "");
    write_file(t / "2/archive.tar.gz", "");
    write_file(t / "1/.bashrc", "");
    write_file(t / "2/.bashrc", "");
    write_file(t / "1/README", "");
    write_file(t / "2/README", "");
    write_file(t / "1/Łódź", "");
    write_file(t / "2/łÓDŹ", "");
    std::vector<std::string> notes;
    auto r =
        collect_inputs({t / "1/raport.txt", t / "2/Raport.txt", t / "3/RAPORT.TXT", t / "1/a.txt",
                        t / "2/A.TXT", t / "1/x.txt", t / "1/x.txt", t / "1/archive.tar.gz",
                        t / "2/archive.tar.gz", t / "1/.bashrc", t / "2/.bashrc", t / "1/README",
                        t / "2/README", t / "1/Łódź", t / "2/łÓDŹ"},
                       {}, {}, notes);
    ASSERT_TRUE(r) << r.error().message();
    // The number goes before the last extension only, so archive.tar.gz becomes "archive.tar
    // (2).gz". A leading dot does not start an extension, so .bashrc gets its number at the end,
    // as README does. The third raport.txt gets 3, not a second 2.
    EXPECT_EQ(names_of(*r),
              (std::vector<std::string>{"raport.txt", "Raport (2).txt", "RAPORT (3).TXT", "a.txt",
                                        "A (2).TXT", "x.txt", "x (2).txt", "archive.tar.gz",
                                        "archive.tar (2).gz", ".bashrc", ".bashrc (2)", "README",
                                        "README (2)", "Łódź", "łÓDŹ (2)"}));
    EXPECT_EQ((*r)[6].source, t / "1/x.txt");  // the same file twice is packed twice
}

TEST(CollectInputsTest, OutputAndTemporaryFileAreLeftOutByExactPath) {
    TempDir t;
    write_file(t / "A/keep.txt", "");
    write_file(t / "A/out.varlo", "");
    write_file(t / "A/out.varlo-tmp", "");
    write_file(t / "A/OUT.varlo", "");  // another file on a case-sensitive file system
    std::vector<std::string> notes;
    // A/sub does not exist, so the temporary file is recognised only if ".." is resolved in the
    // path's text and not by walking the folders.
    auto r = collect_inputs({t / "A"}, t / "A/out.varlo", t / "A/sub/../out.varlo-tmp", notes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(names_of(*r), (std::vector<std::string>{"A", "A/OUT.varlo", "A/keep.txt"}));
    // Leaving out the job's own files is silent, unlike links and special files, which are noted.
    EXPECT_TRUE(notes.empty());
}

TEST(CollectInputsTest, LinksAndSpecialFilesAreNoted) {
    TempDir t;
    write_file(t / "A/f.txt", "f");
    write_file(t / "target/inside.txt", "");
    // The link leads to a folder with a file in it; inside.txt must not show up among the names,
    // which proves that the walk does not follow links.
    fs::create_directory_symlink(t / "target", t / "A/dirlink");
    fs::create_symlink(t / "A/f.txt", t / "A/filelink");
    fs::create_symlink(t / "A/f.txt", t / "toplink");
    make_fifo(t / "A/pipe");
    make_fifo(t / "toppipe");
    make_socket(t / "A/sock");
    std::vector<std::string> notes;
    auto r = collect_inputs({t / "toplink", t / "A", t / "toppipe", "/dev/null"}, {}, {}, notes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(names_of(*r), (std::vector<std::string>{"A", "A/f.txt"}));
    const std::string base = t.path().string();
    // The notes come in the order the paths were given, and inside A in byte order. A link chosen
    // directly has a different text from one found inside a folder.
    EXPECT_EQ(notes, (std::vector<std::string>{
                         base + "/toplink (dowiazanie symboliczne)",
                         base + "/A/dirlink (dowiazanie/punkt polaczenia)",
                         base + "/A/filelink (dowiazanie/punkt polaczenia)",
                         base + "/A/pipe (plik specjalny)",
                         base + "/A/sock (plik specjalny)",
                         base + "/toppipe (plik specjalny)",
                         "/dev/null (plik specjalny)",
                     }));
}

TEST(CollectInputsTest, FailuresAndEmptyResults) {
    TempDir t;
    fs::create_symlink(t / "nowhere", t / "link");
    fs::create_directory(t / "empty");
    const std::string missing = (t / "missing.txt").string();
    // Each row is one failing call. The notes are compared too, because they must be filled in
    // even when the call ends in an error. In the fourth row a readable folder comes first, and
    // the missing path still fails the whole call.
    const struct {
        std::vector<fs::path> paths;
        ErrorKind kind;
        std::string text;
        std::vector<std::string> notes;
    } cases[] = {
        // Nothing left to pack: the error names what was left out.
        {{t / "link"},
         ErrorKind::invalid_input,
         "Brak plikow do spakowania. Pominieto: " + (t / "link").string() +
             " (dowiazanie symboliczne)",
         {(t / "link").string() + " (dowiazanie symboliczne)"}},
        {{t / "link", "/dev/null"},
         ErrorKind::invalid_input,
         "Brak plikow do spakowania. Pominieto: " + (t / "link").string() +
             " (dowiazanie symboliczne); /dev/null (plik specjalny)",
         {(t / "link").string() + " (dowiazanie symboliczne)", "/dev/null (plik specjalny)"}},
        {{t / "missing.txt"},
         ErrorKind::invalid_input,
         "Nie mozna odczytac " + missing + ": No such file or directory (os error 2)",
         {}},
        {{t / "empty", t / "missing.txt"},
         ErrorKind::invalid_input,
         "Nie mozna odczytac " + missing + ": No such file or directory (os error 2)",
         {}},
        {{}, ErrorKind::invalid_input, "Brak plikow do spakowania.", {}},
        {{fs::path()}, ErrorKind::io, "cannot make an empty path absolute", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> notes;
        auto r = collect_inputs(c.paths, {}, {}, notes);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), c.kind);
        // An io error carries its text in the IoError, the other kind used here in the detail
        // text.
        const std::string text =
            c.kind == ErrorKind::io ? r.error().io_error()->text() : r.error().detail_text();
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(notes, c.notes);
    }

    // A folder with nothing in it is an item itself, so this is not the "nothing to pack" failure.
    std::vector<std::string> notes;
    auto r = collect_inputs({t / "empty"}, {}, {}, notes);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_TRUE((*r)[0].is_dir);
    EXPECT_EQ((*r)[0].name, "empty");
}

TEST(CollectInputsTest, UnlistableFolderIsNotedAndSiblingsArePacked) {
    TempDir t;
    write_file(t / "A/a/1.txt", "");
    write_file(t / "A/locked/secret.txt", "");
    write_file(t / "A/z/2.txt", "");
    // The collecting below runs as another user, who needs read and search rights on every folder
    // from the temporary directory down. Only A/locked may refuse, or the test would fail for the
    // wrong reason.
    fs::permissions(t.path(),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    for (const char* d : {"A", "A/a", "A/z"})
        fs::permissions(t / d,
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    // Must come after the files are written.
    fs::permissions(t / "A/locked", fs::perms::none);
    std::vector<std::string> notes;
    Result<std::vector<InputItem>> r = CoreError::cancelled();
    {
        // Root passes permission checks, so as root the locked folder would be listed and no note
        // would appear. The scope ends before the rights are given back below.
        AsOrdinaryUser user;
        r = collect_inputs({t / "A"}, {}, {}, notes);
    }
    fs::permissions(t / "A/locked", fs::perms::owner_all);
    ASSERT_TRUE(r) << r.error().message();
    // The locked folder stays in the list as an item, for it could be seen from A; only its
    // contents are missing.
    EXPECT_EQ(names_of(*r),
              (std::vector<std::string>{"A", "A/a", "A/locked", "A/z", "A/a/1.txt", "A/z/2.txt"}));
    EXPECT_EQ(notes, (std::vector<std::string>{(t / "A/locked").string() +
                                               " (Permission denied (os error 13))"}));
}

TEST(CollectInputsTest, NamesTimesAndAttributes) {
    TempDir t;
    write_file(t / "A/bad\xFF.txt", "");
    write_file(t / "A/ro.txt", "r");
    ::chmod((t / "A/ro.txt").c_str(), 0444);
    set_mtime(t / "A/ro.txt", 1577836800);  // 2020-01-01 00:00:00 UTC
    // Set last, because creating a file in A would move A's modification time again.
    set_mtime(t / "A", 0);
    std::vector<std::string> notes;
    auto r = collect_inputs({t / "A"}, {}, {}, notes);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 3u);
    // Times are counted in 100 ns steps from the year 1601, so Unix time 0 is 116444736000000000.
    // The file below adds 1577836800 s times 10000000 to that, which gives 132223104000000000.
    EXPECT_EQ((*r)[0].modified, 116444736000000000u);
    EXPECT_EQ((*r)[0].attributes, 0x10u);
    // Invalid UTF-8 becomes U+FFFD in the name; the source keeps the bytes.
    EXPECT_EQ((*r)[1].name, "A/bad\xEF\xBF\xBD.txt");
    EXPECT_EQ((*r)[1].source, t / "A/bad\xFF.txt");
    EXPECT_EQ((*r)[2].name, "A/ro.txt");
    EXPECT_EQ((*r)[2].modified, 132223104000000000u);
    // Mode 0444 has no write permission, which becomes the read-only attribute.
    EXPECT_EQ((*r)[2].attributes, 0x01u);
    EXPECT_EQ((*r)[2].size, 1u);
}

TEST(CollectInputsTest, NamesThatExtractionRefusesAreLeftOutWithANote) {
    // Names that extraction refuses (on every system alike) are not packed:
    // an archive must always unpack. A refused folder takes what is below it.
    TempDir t;
    // Forbidden characters, a trailing dot or space, a control character, and device names, which
    // are refused in either case and with or without an extension.
    const std::vector<std::string> refused = {
        "what?.txt", "back\\slash.txt", "co:lon.txt", "trailing dot.", "trailing space ", "CON.txt",
        "con",       "new\nline.txt",   "star*",
    };
    for (const std::string& name : refused) write_file(t / "A" / name, "x");
    // Only the folder gets a note; inner.txt below it is neither packed nor noted.
    write_file(t / "A/bad|dir/inner.txt", "x");
    write_file(t / "A/ok.txt", "ok");
    write_file(t / "A/sub/ok2.txt", "ok2");
    write_file(t / "A/sub/LPT1.log", "x");
    write_file(t / "top/NUL", "x");
    write_file(t / "top/plik.", "x");
    std::vector<std::string> notes;
    auto r = collect_inputs({t / "A", t / "top/NUL", t / "top/plik."}, {}, {}, notes);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(names_of(*r), (std::vector<std::string>{"A", "A/ok.txt", "A/sub", "A/sub/ok2.txt"}));

    std::vector<std::string> expected;
    for (const std::string& name : refused)
        expected.push_back((t / "A" / name).string() + " (nazwa niedozwolona w archiwum)");
    for (const char* path : {"A/bad|dir", "A/sub/LPT1.log", "top/NUL", "top/plik."})
        expected.push_back((t / path).string() + " (nazwa niedozwolona w archiwum)");
    // Both lists are sorted because the expected one is grouped by kind of name and not in the
    // order of the walk.
    std::sort(expected.begin(), expected.end());
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(notes, expected);

    // Only refused names chosen: nothing to pack.
    notes.clear();
    r = collect_inputs({t / "top/NUL"}, {}, {}, notes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail_text(),
              "Brak plikow do spakowania. Pominieto: " + (t / "top/NUL").string() +
                  " (nazwa niedozwolona w archiwum)");
}

TEST(ExpandInputsTest, DepthFirstFilesOnly) {
    TempDir t;
    write_file(t / "F/b.txt", "");
    write_file(t / "F/A.txt", "");
    write_file(t / "F/c/z.txt", "");
    write_file(t / "G.txt", "");
    fs::create_symlink(t / "G.txt", t / "F/link");
    make_fifo(t / "F/pipe");
    // The link and the pipe are dropped without a trace, as there is no list of notes to put them
    // in. The missing path passes through unchanged and is no error here.
    EXPECT_EQ(expand_inputs({t / "F", t / "missing", t / "G.txt"}),
              (std::vector<fs::path>{t / "F/A.txt", t / "F/b.txt", t / "F/c/z.txt", t / "missing",
                                     t / "G.txt"}));
}

TEST(PackSparseTest, TwoGiBFileOfHolesPacksFastAndSmallAndChecksWhole) {
    // A file of 2 GiB, above the 1 GiB floor of the ratio limit, that is
    // nearly all holes: its holes are not read, so it packs at the speed of
    // its digest, into a small archive whose every byte still checks.
    // Unpacking stays behind the ratio limit (the command line's
    // --no-bomb-check lifts it).
    constexpr std::uint64_t SIZE = std::uint64_t{2} << 30;
    TempDir t;
    const fs::path big = t / "dziury.bin";
    write_file(big, "poczatek");
    // Growing the file writes no data, so all after the first eight bytes is a hole.
    fs::resize_file(big, SIZE);
    {
        // Opened for reading as well as writing, since writing alone would empty the file.
        std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
        // Some bytes in the middle, at an offset that is not on a block boundary: a packer that
        // took the whole rest for a hole would lose them and fail the check below.
        f.seekp(static_cast<std::streamoff>(SIZE / 2 + 123));
        f << "srodek";
        // "koniec" has six bytes, so it ends exactly at SIZE and the length of the file does not
        // change.
        f.seekp(static_cast<std::streamoff>(SIZE - 6));
        f << "koniec";
    }
    PackOptions o;
    o.level = Level::fast;
    CancelFlag cancel{false};
    auto r = pack_archive({big}, t / "dziury.varlo", o, {}, cancel);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->bytes_in, SIZE);
    EXPECT_LT(r->bytes_out, 1u << 20);

    auto archive = open_any(t / "dziury.varlo", {});
    ASSERT_TRUE(archive.ok()) << archive.error().message();
    ASSERT_EQ(archive->own()->manifest.entries.size(), 1u);
    EXPECT_EQ(archive->own()->manifest.entries[0].size, SIZE);
    // Without a destination the entries are read and their digests checked, but nothing is
    // written. The limits are lifted, as the default ones refuse this archive, which the last step
    // shows.
    auto checked = extract_any(*archive, std::nullopt,
                               ExtractLimits::unlimited(0, ConflictPolicy::rename), {}, cancel);
    ASSERT_TRUE(checked.ok()) << checked.error().message();
    EXPECT_EQ(checked->verified, 1u);
    EXPECT_TRUE(checked->mismatched.empty());
    EXPECT_EQ(checked->bytes, SIZE);

    // 2 GiB out of less than 1 MiB is a ratio above 2048 to 1, so the default limits stop it, and
    // no partly written file may remain.
    auto unpacked = extract_any(*archive, t / "wynik", ExtractLimits{}, {}, cancel);
    ASSERT_FALSE(unpacked.ok());
    EXPECT_EQ(unpacked.error().kind(), ErrorKind::limit);
    EXPECT_FALSE(fs::exists(t / "wynik" / "dziury.bin"));
}

TEST(PackSparseTest, AWriteThatFailsNamesTheArchive) {
    // An archive larger than the process may write: the write fails (EFBIG)
    // as a full disk does, and the error says which archive.
    TempDir t;
    std::string noise(300000, '\0');
    std::uint32_t x = 7;
    // A simple generator with a fixed start, so the noise is the same in every run. The arithmetic
    // wraps at 32 bits, and the top byte is taken because the low bits of such a generator repeat
    // quickly.
    for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    write_file(t / "szum.bin", noise);
    const fs::path archive = t / "wynik.varlo";
    // The limit is set in a child so that it does not reach the tests that follow. The child
    // leaves through _exit and never returns into the test runner; its exit code tells what went
    // wrong: 10 the limit was not set, 11 packing succeeded, 12 another error came, 13 the archive
    // is not named.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // SIGXFSZ is ignored above because it would otherwise kill the child; ignored, the write
        // returns EFBIG. The 300000 bytes are stored uncompressed, so the archive is sure to pass
        // the limit of 100000.
        const struct rlimit small { 100000, 100000 };
        if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(10);
        PackOptions o;
        o.level = Level::store;
        CancelFlag cancel{false};
        auto r = pack_archive({t / "szum.bin"}, archive, o, {}, cancel);
        if (r) ::_exit(11);
        const IoError* io = r.error().io_error();
        if (!io || io->code != EFBIG) ::_exit(12);
        ::_exit(r.error().message().find(archive.native() + ": ") == std::string::npos ? 13 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Pins what a caller gets who sets nothing: no password or key, one unsplit archive in 4 MiB
// blocks, and sources that are kept.
TEST(PackOptionsTest, Defaults) {
    const PackOptions o;
    EXPECT_FALSE(o.key_file);
    EXPECT_EQ(o.parent_window, 0u);
    EXPECT_FALSE(o.fido);
    EXPECT_FALSE(o.sfx_stub);
    EXPECT_FALSE(o.password);
    EXPECT_EQ(o.threads, 0u);
    EXPECT_EQ(o.volume_size, 0u);
    EXPECT_EQ(o.block_size, 4194304u);
    EXPECT_EQ(o.kdf, (KdfParams{262144, 3, 4}));
    EXPECT_FALSE(o.extra_entropy);
    EXPECT_FALSE(o.overwrite);
    EXPECT_FALSE(o.hide_names);
    EXPECT_EQ(o.delete_sources, DeleteSources::keep);
    EXPECT_EQ(o.level, Level::normal);
    EXPECT_EQ(o.suite, Suite::aes256);
    EXPECT_EQ(o.format, ArchiveFormat::varlo);

    const PackReport rep;
    EXPECT_TRUE(rep.parts.empty());
    EXPECT_EQ(rep.deleted, 0u);
}

TEST(PackOptionsTest, FileCountAndChangedFileError) {
    // Items are files unless marked as folders, so five less the two marked below leaves three.
    std::vector<InputItem> items(5);
    items[0].is_dir = items[3].is_dir = true;
    EXPECT_EQ(count_input_files(items), 3u);
    EXPECT_EQ(count_input_files({}), 0u);

    // The system error is turned into invalid_input, with the path and the system's own text kept
    // in the message.
    const CoreError e = changed_file_error("/x/y.txt", IoError::from_errno(2));
    EXPECT_EQ(e.kind(), ErrorKind::invalid_input);
    EXPECT_EQ(e.detail_text(),
              "Nie można otworzyć /x/y.txt: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace varlo

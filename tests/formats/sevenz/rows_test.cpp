// The 7z rows through the engine's entry points: pack_archive with format
// 7z, describe_encryption, open_any, test_archive and extract_any, against
// 7zz both ways (what we write opens there, what it writes opens here).
#include "core/formats/sevenz/rows.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/mod.h"
#include "core/jobs/pack.h"
#include "core/platform/files.h"
#include "tests/cli/run_cli.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Only run_7zz uses this path. The peer checks need a 7zz binary at exactly this place.
const std::string SEVEN_ZIP = "/usr/bin/7zz";
// The "ł" takes two bytes in UTF-8, so each round trip with 7zz also shows that both sides turn a
// non-ASCII password into the same key.
const std::string PASSWORD = "Hasło-1234";

test::CliRun run_7zz(const std::vector<std::string>& args, const fs::path& cwd = "/") {
    return test::run_peer(SEVEN_ZIP, args, cwd);
}

// Compares bytes, so a Polish name matches only if 7zz prints it in the same UTF-8 form as in this
// source.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Gives the same n bytes for the same n and seed, so a test can build its expected data again
// instead of storing it. The words repeat while the numbers (0 to 976) vary, which leaves text
// that compresses well but not to nothing.
std::string text_of(std::size_t n, unsigned seed) {
    std::string s;
    // Unsigned 32-bit arithmetic wraps here by design: seed 3 gives 7963307283, which wraps to
    // 3668339987, and adding 7 starts x at 3668339994.
    std::uint32_t x = seed * 2654435761u + 7;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += "wiersz " + std::to_string(x % 977) + " próbki; ";
    }
    // The loop stops at or just past n, and this cuts to exactly n bytes. The cut may fall between
    // the two bytes of "ó", so treat the result as bytes, not as valid UTF-8.
    s.resize(n);
    return s;
}

// The tree every archive of these tests starts from, below a folder "drzewo".
std::map<std::string, std::string> tree_files() {
    // The tests' counts rest on these four entries: a large file, names with spaces and Polish
    // letters two folders down, and an empty file that counts as a file but never as verified.
    // Adding or removing one means changing those numbers too.
    return {
        {"a.txt", "ala ma kota\n"},
        {"pod/b.txt", text_of(200000, 1)},
        {"pod/głęboko/zażółć gęślą jaźń.txt", "Zażółć\n"},
        {"pusty.txt", ""},
    };
}

// Nothing here makes "pod" or "pod/głęboko", so write_file has to create missing parents. The
// empty folder cannot be expressed in the map of files, which is why tests check for it separately
// after extracting.
void make_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [name, data] : files) write_file(root / name, data);
    fs::create_directories(root / "pusty folder");
}

// Every regular file below `root`, by its '/'-separated relative name.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    // is_regular_file follows a link to its target, so the second condition is what keeps a link
    // to a file out of the map. Folders are passed over, so an empty one goes unseen here.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.is_symlink())
            out[fs::relative(e.path(), root).generic_string()] = read_file(e.path());
    return out;
}

// No value and an empty string are different inputs: the first leaves the credentials without a
// password, the second sets one of zero length. The error table further down uses both.
Credentials with_password(std::optional<std::string> pw) {
    Credentials c;
    if (pw) c.password = SecretBuffer::from_slice(*pw);
    return c;
}

// Opens and extracts in one call and hands back the error of whichever step failed, so a caller
// can expect wrong_password without knowing which step notices it. The destination may be absent,
// as in the wrong-password check, which writes no files of its own.
Result<ExtractReport> extract_to(const fs::path& archive, std::optional<std::string> pw,
                                 const std::optional<fs::path>& dest, std::uint64_t threads = 2) {
    VARLO_TRY(OpenedArchive opened, open_any(archive, with_password(pw)));
    CancelFlag never{false};
    ExtractLimits limits;
    limits.threads = threads;
    return extract_any(opened, dest, limits, {}, never);
}

// ---------------------------------------------------------------------------
// What pack --format 7z writes

TEST(SevenZipRowsTest, PackedArchivesOpenHereAndIn7zz) {
    TempDir t;
    const auto files = tree_files();
    make_tree(t / "src/drzewo", files);
    // The two texts are kept apart because they differ when names are hidden: the pack report ends
    // in "z ukrytymi nazwami", the description puts those words in brackets.
    struct Case {
        Level level;
        bool password;
        bool hide_names;
        const char* encryption;        // in the pack report
        const char* described;         // by describe_encryption
    };
    const std::vector<Case> cases = {
        {Level::store, false, false, "bez szyfrowania", "bez szyfrowania"},
        {Level::fast, false, true, "bez szyfrowania", "bez szyfrowania"},  // hiding needs a password
        {Level::normal, true, false, "7z AES-256", "7z AES-256"},
        {Level::max, true, true, "7z AES-256 z ukrytymi nazwami", "7z AES-256 (z ukrytymi nazwami)"},
        {Level::store, true, true, "7z AES-256 z ukrytymi nazwami", "7z AES-256 (z ukrytymi nazwami)"},
        {Level::fast, true, false, "7z AES-256", "7z AES-256"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << static_cast<int>(c.level) << " password "
                                        << c.password << " hide " << c.hide_names);
        // n goes up here, so later lines in the same round see the next number: the first case
        // packs out0.7z, looks for out0.varlo-tmp through n - 1, and extracts to x1.
        const fs::path archive = t / ("out" + std::to_string(n++) + ".7z");
        PackOptions o;
        o.format = ArchiveFormat::seven_z;
        o.level = c.level;
        o.hide_names = c.hide_names;
        o.threads = 3;
        if (c.password) o.password = SecretBuffer::from_slice(PASSWORD);
        CancelFlag never{false};
        std::vector<Progress> seen;
        auto packed = pack_archive({t / "src/drzewo"}, archive, o,
                                   [&](const Progress& p) { seen.push_back(p); }, never);
        ASSERT_TRUE(packed) << packed.error().message();
        EXPECT_EQ(packed->format, ArchiveFormat::seven_z);
        EXPECT_EQ(packed->encryption, c.encryption);
        EXPECT_EQ(packed->files, 4u);
        EXPECT_EQ(packed->dirs, 4u);  // drzewo, pod, pod/głęboko, pusty folder
        std::uint64_t bytes = 0;
        // Sizes are bytes, not letters: 12 + 200000 + 11 + 0 = 200023, where "Zażółć" and its
        // newline take 11.
        for (const auto& [_, d] : files) bytes += d.size();
        EXPECT_EQ(packed->bytes_in, bytes);
        EXPECT_EQ(packed->bytes_out, fs::file_size(archive));
        EXPECT_FALSE(fs::exists(t / ("out" + std::to_string(n - 1) + ".varlo-tmp")));
        // One snapshot an item once it is in the archive, the last with everything.
        const auto packing = std::count_if(seen.begin(), seen.end(), [](const Progress& p) {
            return p.phase == ProgressPhase::packing;
        });
        // Four files and four folders give 8 snapshots, so folders and the empty file are reported
        // too, though they add no bytes.
        EXPECT_EQ(packing, 8);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().done, bytes);

        // The peer: tests with the password, lists names unless hidden, shows the coders.
        const std::string pw_arg = "-p" + (c.password ? PASSWORD : std::string("x"));
        auto tested = run_7zz({"t", "-bd", pw_arg, archive.string()});
        EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
        // "-p" carries no password here. An archive with readable names must still list, even when
        // its data is encrypted, while one with hidden names must fail and show nothing of them.
        auto listed = run_7zz({"l", "-bd", "-p", archive.string()});
        if (c.password && c.hide_names) {
            EXPECT_NE(listed.exit_code, 0);
            EXPECT_FALSE(contains(listed.out, "a.txt"));
        } else {
            EXPECT_EQ(listed.exit_code, 0) << listed.err;
            EXPECT_TRUE(contains(listed.out, "drzewo/pod/głęboko/zażółć gęślą jaźń.txt"));
        }
        auto slt = run_7zz({"l", "-slt", "-bd", pw_arg, archive.string()});
        // Expected at every level, Level::store included: storing still goes through the LZMA2
        // coder.
        EXPECT_TRUE(contains(slt.out, "LZMA2:")) << slt.out;
        // Comparing with c.password checks both directions: the AES coder must appear with a
        // password and must be absent without one.
        EXPECT_EQ(contains(slt.out, "7zAES:19"), c.password) << slt.out;
        if (c.password) {
            auto wrong = run_7zz({"t", "-bd", "-pzłe hasło", archive.string()});
            EXPECT_NE(wrong.exit_code, 0);
        }

        // Our reader: the description without a password, the listing, a test
        // and an extraction byte for byte.
        auto info = describe_encryption(archive);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->format, ArchiveFormat::seven_z);
        EXPECT_EQ(info->text, c.described);
        EXPECT_EQ(info->encrypted, c.password);
        // Needs both flags. The second case asks for hidden names without a password and must come
        // out as not hidden.
        EXPECT_EQ(info->names_hidden, c.password && c.hide_names);
        if (c.password) {
            // Opening without a password is refused even when the names are readable, unlike
            // describe_encryption above, which needs none for either kind.
            auto bare = open_any(archive, {});
            ASSERT_FALSE(bare);
            EXPECT_EQ(bare.error().kind(), ErrorKind::password_required);
            auto wrong = extract_to(archive, "złe hasło", std::nullopt);
            ASSERT_FALSE(wrong);
            EXPECT_EQ(wrong.error().kind(), ErrorKind::wrong_password);
        }
        const std::optional<std::string> pw =
            c.password ? std::optional<std::string>(PASSWORD) : std::nullopt;
        auto opened = open_any(archive, with_password(pw));
        ASSERT_TRUE(opened) << opened.error().message();
        // An opened archive gives the short text whether or not its names are hidden; only the
        // pack report and describe_encryption mention the hiding.
        EXPECT_EQ(opened->encryption(), c.password ? "7z AES-256" : "bez szyfrowania");
        std::set<std::string> names;
        // Folders get a "/" here so that a folder listed as a file, or the reverse, fails the
        // comparison. The set leaves the order of rows open.
        for (const ListingRow& r : opened->entries()) names.insert(r.path + (r.is_dir() ? "/" : ""));
        EXPECT_EQ(names, (std::set<std::string>{"drzewo/", "drzewo/a.txt", "drzewo/pod/",
                                                "drzewo/pod/b.txt", "drzewo/pod/głęboko/",
                                                "drzewo/pod/głęboko/zażółć gęślą jaźń.txt",
                                                "drzewo/pusty folder/", "drzewo/pusty.txt"}));
        CancelFlag never2{false};
        auto test = test_archive(*opened, 2, {}, never2);
        ASSERT_TRUE(test) << test.error().message();
        EXPECT_EQ(test->files, 4u);
        EXPECT_EQ(test->verified, 3u);  // the empty file has no data and no CRC

        const fs::path dest = t / ("x" + std::to_string(n));
        auto extracted = extract_to(archive, pw, dest);
        ASSERT_TRUE(extracted) << extracted.error().message();
        // The archive keeps the packed folder's own name, so the tree is compared from "drzewo"
        // down, not from dest.
        EXPECT_EQ(files_below(dest / "drzewo"), files);
        EXPECT_TRUE(fs::is_directory(dest / "drzewo/pusty folder"));
    }
}

TEST(SevenZipRowsTest, PackFailuresLeaveNothing) {
    TempDir t;
    write_file(t / "in/a.txt", text_of(50000, 3));
    write_file(t / "in/b.txt", "b");
    struct Case {
        const char* name;
        std::string password;
        bool cancelled;
        ErrorKind kind;
        std::string text;
    };
    // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the password is
    // malformed. The cancelled case leaves its text empty, which skips the message check.
    const std::vector<Case> cases = {
        {"password not UTF-8", std::string("\xC3\x28", 2), false, ErrorKind::invalid_input,
         "Hasło musi być tekstem UTF-8."},
        {"cancelled", "", true, ErrorKind::cancelled, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackOptions o;
        o.format = ArchiveFormat::seven_z;
        // An empty password is not set at all, so in the cancelled case the raised flag is the
        // only reason to fail.
        if (!c.password.empty()) o.password = SecretBuffer::from_slice(c.password);
        CancelFlag cancel{c.cancelled};
        auto packed = pack_archive({t / "in"}, t / "out.7z", o, {}, cancel);
        ASSERT_FALSE(packed);
        EXPECT_EQ(packed.error().kind(), c.kind);
        if (!c.text.empty()) {
            EXPECT_EQ(packed.error().detail_text(), c.text);
        }
        // Counts only the top level of the temporary folder, where "in" is the one allowed entry.
        // A partial out.7z or a temporary file beside it would make the count 2.
        EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), 1)
            << "only the input folder stays";
    }
}

// The session on its own, as the driver runs it: every item is recorded as
// packed from its open file (what source removal compares against), and a
// source gone since the inputs were collected is left out with a note.
TEST(SevenZipRowsTest, SessionRecordsWhatItPackedAndLeavesOutAVanishedSource) {
    TempDir t;
    write_file(t / "a.txt", "12345");
    write_file(t / "b.txt", text_of(70000, 4));
    // The size is given by hand instead of read from disk, so an item can describe a file that
    // does not exist, just as a source deleted after collection would look.
    const auto item = [&](const std::string& name, std::uint64_t size, bool dir) {
        InputItem i;
        i.source = t / name;
        i.name = name;
        i.size = size;
        i.is_dir = dir;
        return i;
    };
    fs::create_directories(t / "d");
    for (const bool vanished : {false, true}) {
        SCOPED_TRACE(vanished ? "vanished" : "present");
        // The order matters: the checks below read packed[0] as the folder, packed[1] as a.txt and
        // packed[2] as b.txt. Only the third item changes between the rounds.
        std::vector<InputItem> items = {item("d", 0, true), item("a.txt", 5, false),
                                        item(vanished ? "gone.txt" : "b.txt", 70000, false)};
        PackOptions o;
        o.format = ArchiveFormat::seven_z;
        CancelFlag never{false};
        const ProgressFn progress;
        const fs::path out = t / "out.7z";
        // 70005 is the expected total, 5 + 70000, and stays the same in the vanished round
        // although only 5 bytes get read. The progress function is empty, so the session has to
        // cope without a callback.
        const WriteJob job{items, o, 2, 70005, out, progress, never, std::chrono::steady_clock::now()};
        auto session = sevenz_format_writer()->begin(job);
        ASSERT_TRUE(session) << session.error().message();
        // Creation is exclusive and both rounds use the same path, so each round must remove its
        // archive at the end or the next one would fail here.
        auto file = platform::create_exclusive(out);
        ASSERT_TRUE(file) << file.error().message();
        auto written = (*session)->write(std::move(*file));
        ASSERT_TRUE(written) << written.error().message();
        if (vanished) {
            EXPECT_EQ(written->skipped, std::vector<std::string>{(t / "gone.txt").string() +
                                                                 " (plik zniknal w trakcie pakowania)"});
            // The folder and a.txt remain: a missing source is skipped with a note and does not
            // fail the whole write.
            ASSERT_EQ(written->packed.size(), 2u);
            EXPECT_EQ(written->packed[1].name, "a.txt");
            EXPECT_EQ(written->report.files, 1u);
            EXPECT_EQ(written->report.bytes_in, 5u);
            fs::remove(out);
            continue;
        }
        ASSERT_EQ(written->packed.size(), 3u);
        EXPECT_TRUE(written->packed[0].is_dir);
        EXPECT_EQ(written->packed[1].size, 5u);
        EXPECT_EQ(written->packed[2].size, 70000u);
        struct ::stat st {};
        // The recorded inode must be that of the source file b.txt, not of the archive, since it
        // identifies what was packed.
        ASSERT_EQ(::stat((t / "b.txt").c_str(), &st), 0);
        EXPECT_EQ(written->packed[2].inode, static_cast<std::uint64_t>(st.st_ino));
        EXPECT_EQ(written->report.files, 2u);
        EXPECT_EQ(written->report.dirs, 1u);
        EXPECT_EQ(written->report.bytes_out, fs::file_size(out));
        fs::remove(out);
    }
}

// ---------------------------------------------------------------------------
// What 7zz writes

TEST(SevenZipRowsTest, ArchivesOf7zzListTestAndExtract) {
    // Set up first and held for the whole test: the extraction below asks for 4 threads and
    // expects the report to say 4 on whatever machine runs it.
    const platform::ProcessorCount processors(4);
    TempDir t;
    const auto files = tree_files();
    const fs::path src = t / "src";
    make_tree(src, files);
    // A real program gives the BCJ2 case machine code to work on, which the text files would not.
    const std::string program = read_file("/usr/bin/ls");
    write_file(src / "prog.bin", program);
    write_file(src / "tylko do odczytu.txt", "nie zmieniaj\n");
    ::chmod((src / "tylko do odczytu.txt").c_str(), 0444);
    fs::create_symlink("a.txt", src / "dowiązanie");
    // The link is left out on purpose: extraction skips it, so it must not show up among the files
    // found afterwards.
    auto expected = files;
    expected["prog.bin"] = program;
    expected["tylko do odczytu.txt"] = "nie zmieniaj\n";

    struct Case {
        const char* name;
        std::vector<std::string> switches;
        bool password;
        bool hidden;
    };
    const std::vector<Case> cases = {
        {"plain", {"-ms=off"}, false, false},
        {"solid", {"-ms=on", "-mx9"}, false, false},
        {"bcj2", {"-mf=BCJ2"}, false, false},
        {"deflate", {"-m0=deflate"}, false, false},
        {"bzip2", {"-m0=bzip2"}, false, false},
        {"aes", {}, true, false},
        {"aes_hidden", {"-mhe=on"}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = t / (std::string(c.name) + ".7z");
        // "-snl" stores the symbolic link as a link. Without it 7zz would archive the target's
        // content under the link's name, and the link checks below would fail.
        std::vector<std::string> args = {"a", "-t7z", "-bd", "-snl"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        if (c.password) args.push_back("-p" + PASSWORD);
        args.push_back(archive.string());
        // With src as the working folder, names in the archive start at the top of the tree, so
        // dest can be compared directly with no folder in between.
        args.push_back("./*");
        auto made = run_7zz(args, src);
        ASSERT_EQ(made.exit_code, 0) << made.err << made.out;

        auto info = describe_encryption(archive);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->encrypted, c.password);
        EXPECT_EQ(info->names_hidden, c.hidden);

        const std::optional<std::string> pw =
            c.password ? std::optional<std::string>(PASSWORD) : std::nullopt;
        auto opened = open_any(archive, with_password(pw));
        ASSERT_TRUE(opened) << opened.error().message();
        bool link_row = false;
        for (const ListingRow& r : opened->entries()) {
            // The listing adds the note to the link's name, while links_skipped in the extraction
            // report holds the bare name.
            if (r.path == "dowiązanie (dowiązanie - pomijane)") {
                link_row = true;
                EXPECT_TRUE(r.link);
                EXPECT_EQ(r.size, 0u);
            }
        }
        EXPECT_TRUE(link_row);

        const fs::path dest = t / (std::string("x_") + c.name);
        auto report = extract_to(archive, pw, dest, 4);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->threads, 4u);
        EXPECT_EQ(report->links_skipped, std::vector<std::string>{"dowiązanie"});
        // Six files: the four of the tree, the program and the read-only one. Five of them are
        // verified.
        EXPECT_EQ(report->files, expected.size());
        EXPECT_EQ(report->verified, expected.size() - 1);  // all but the empty file
        EXPECT_EQ(files_below(dest), expected);
        EXPECT_TRUE(fs::is_directory(dest / "pusty folder"));
        EXPECT_FALSE(fs::exists(dest / "dowiązanie"));
        struct ::stat st {};
        ASSERT_EQ(::stat((dest / "tylko do odczytu.txt").c_str(), &st), 0);
        // The mask covers the write bits of owner, group and others, so all three must be off.
        EXPECT_EQ(st.st_mode & 0222, 0u) << "read-only comes over";
        ::chmod((dest / "tylko do odczytu.txt").c_str(), 0644);
    }
}

// Uses three archives from the same source: a plain one, one with hidden names, and a damaged copy
// of the plain one. Each row of the table then has to fail at open_any, before any extraction.
TEST(SevenZipRowsTest, EncryptionAndErrorsAsTheEngineTellsThem) {
    TempDir t;
    write_file(t / "src/a.txt", text_of(30000, 5));
    auto plain = run_7zz({"a", "-t7z", "-bd", (t / "plain.7z").string(), "a.txt"}, t / "src");
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    // A password given for a plain archive protects nothing: not shown as encrypted.
    auto opened = open_any(t / "plain.7z", with_password("cokolwiek"));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_FALSE(opened->encrypted());
    EXPECT_EQ(opened->encryption(), "bez szyfrowania");

    auto hidden = run_7zz({"a", "-t7z", "-bd", "-mhe=on", "-p" + PASSWORD,
                           (t / "hidden.7z").string(), "a.txt"},
                          t / "src");
    ASSERT_EQ(hidden.exit_code, 0) << hidden.err;

    std::string damaged = read_file(t / "plain.7z");
    // XOR with a nonzero value always changes the byte, whatever it was. Only the copy in memory
    // is altered, so plain.7z stays sound.
    damaged[damaged.size() - 5] ^= 0x55;  // inside the header: its CRC no longer matches
    write_file(t / "damaged.7z", damaged);

    struct Case {
        const char* name;
        fs::path archive;
        std::optional<std::string> password;
        ErrorKind kind;
        std::string text;
    };
    // An empty password counts as none given, hence password_required and not wrong_password. The
    // bytes 0xFF and 0xFE never occur in UTF-8, so that row must be rejected as invalid input
    // instead of being tried as a wrong password.
    const std::vector<Case> cases = {
        {"hidden names without a password", t / "hidden.7z", std::nullopt,
         ErrorKind::password_required, ""},
        {"hidden names with an empty password", t / "hidden.7z", "", ErrorKind::password_required,
         ""},
        {"hidden names with a wrong password", t / "hidden.7z", "złe", ErrorKind::wrong_password,
         ""},
        {"password not UTF-8", t / "hidden.7z", std::string("\xFF\xFE", 2),
         ErrorKind::invalid_input, "Hasło musi być tekstem UTF-8."},
        {"damaged header", t / "damaged.7z", std::nullopt, ErrorKind::corrupted,
         "7z: suma CRC się nie zgadza"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = open_any(c.archive, with_password(c.password));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().detail_text(), c.text);
        }
    }
}

TEST(SevenZipRowsTest, SplitArchiveOpensFromItsFirstPart) {
    TempDir t;
    const std::string data = text_of(300000, 8);
    write_file(t / "src/big.txt", data);
    // "-m0=copy" keeps the data uncompressed, so 300000 bytes in parts of 51200 need at least six
    // files. Compressed, this repetitive text might fit in one part and nothing would be split.
    auto made = run_7zz({"a", "-t7z", "-bd", "-v50k", "-m0=copy", (t / "s.7z").string(), "big.txt"},
                        t / "src");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_TRUE(fs::exists(t / "s.7z.002"));
    // The format has to be recognised from the part's content with the name ending in ".001", not
    // ".7z".
    auto detected = detect_format(t / "s.7z.001");
    ASSERT_TRUE(detected) << detected.error().message();
    EXPECT_EQ(*detected, ArchiveFormat::seven_z);
    auto report = extract_to(t / "s.7z.001", std::nullopt, t / "out");
    ASSERT_TRUE(report) << report.error().message();
    // Only the first part was named, and it holds at most 51200 bytes, so equal data shows that
    // the later parts were found and joined in order.
    EXPECT_EQ(read_file(t / "out/big.txt"), data);
}

}  // namespace
}  // namespace varlo

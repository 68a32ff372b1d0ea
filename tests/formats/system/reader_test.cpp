// RAR, ISO, CAB, CPIO and LZH through the system tar bridge: detection,
// listing from tar's lines, a test that only counts, extraction through a
// private temporary folder into the one target, and tar's failures.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/base/util.h"
#include "core/formats/mod.h"
#include "core/formats/system/reader.h"
#include "core/formats/system/reader_worker.h"
#include "core/formats/tar/read.h"
#include "tests/cli/run_cli.h"
#include "tests/support/cab_blocks.h"
#include "tests/support/cpio_bytes.h"
#include "tests/support/cut_archives.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/lzh_bytes.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/random_data.h"
#include "tests/support/rar_bytes.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using namespace test::fixture_names;
using test::CPIO_BLOCK;
using test::CPIO_CHAR;
using test::CPIO_DIR;
using test::CPIO_FIFO;
using test::CPIO_FILE;
using test::CPIO_LINK;
using test::cpio_newc;
using test::CPIO_SOCKET;
using test::CpioEntry;
using test::LzhEntry;
using test::RarEntry;

const ProgressFn quiet = [](const Progress&) {};

// Every node below `root` that is neither a file nor a folder (a device, a
// pipe, a socket, a link), and every temporary tree of the system tar.
std::vector<std::string> strays(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::file_status st = it->symlink_status();
        const std::string name = it->path().lexically_relative(root).native();
        if (!fs::is_regular_file(st) && !fs::is_directory(st)) out.push_back(name);
        else if (it->path().filename().native().starts_with(".varlo-tmp-")) out.push_back(name);
    }
    return out;
}

// Opens and extracts `archive` into `dest` with the default limits.
Result<ExtractReport> unpack(const fs::path& archive, const fs::path& dest,
                             const ProgressFn& progress = quiet) {
    auto opened = open_any(archive, Credentials{});
    if (!opened) return std::move(opened).error();
    CancelFlag cancel{false};
    return extract_any(*opened, dest, ExtractLimits{}, progress, cancel);
}

// A cabinet of stored files in one folder, built byte by byte (gcab takes
// every leading "/" and ".." off the names it is given).
std::string cab_stored(const std::vector<std::pair<std::string, std::string>>& files) {
    const auto put = [](std::string& out, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string entries, data;
    for (const auto& [name, content] : files) {
        put(entries, content.size(), 4);
        put(entries, data.size(), 4);  // offset in the folder
        put(entries, 0, 2);            // folder 0
        put(entries, 0x5A21, 2);       // date
        put(entries, 0, 2);            // time
        put(entries, 0x20, 2);         // archive attribute
        entries += name;
        entries.push_back('\0');
        data += content;
    }
    const std::size_t files_at = 36 + 8;
    const std::size_t data_at = files_at + entries.size();
    std::string out = "MSCF";
    put(out, 0, 4);
    put(out, data_at + 8 + data.size(), 4);
    put(out, 0, 4);
    put(out, files_at, 4);
    put(out, 0, 4);
    out.push_back(3);  // version 1.3
    out.push_back(1);
    put(out, 1, 2);  // folders
    put(out, files.size(), 2);
    put(out, 0, 2);  // flags
    put(out, 0, 2);  // set
    put(out, 0, 2);  // cabinet number
    put(out, data_at, 4);  // the folder's first data block
    put(out, 1, 2);        // one block
    put(out, 0, 2);        // stored
    out += entries;
    put(out, 0, 4);  // no checksum
    put(out, data.size(), 2);
    put(out, data.size(), 2);
    return out + data;
}

TEST(SystemTar, PeerArchivesAreListedTestedAndExtractedByteExact) {
    TempDir t;
    std::string big;
    for (int i = 0; i < 200000; ++i) big += std::to_string(i % 977);
    // LZH names stay ASCII: jlha writes them in a Japanese code page.
    const std::map<std::string, std::string> files = {
        {"d/pusty.txt", ""}, {"d/tekst.txt", "jaźń\n"}, {"d/sub/duzy.bin", big}};
    for (const auto& [name, content] : files) write_file(t / "src" / name, content);
    std::map<std::string, std::string> expected = files;
    expected["d"] = "<dir>";
    expected["d/sub"] = "<dir>";
    struct Case {
        const char* name;
        const char* command;
        ArchiveFormat format;
    } cases[] = {
        {"a.iso", "genisoimage -quiet -R -J -o a.iso src", ArchiveFormat::iso},
        {"a.cab", "cd src && gcab -c ../a.cab d/pusty.txt d/tekst.txt d/sub/duzy.bin",
         ArchiveFormat::cab},
        {"a.cpio", "cd src && find d | cpio -o -H newc --quiet > ../a.cpio",
         ArchiveFormat::lzh_cpio},
        {"a.lzh", "cd src && jlha a ../a.lzh d > /dev/null", ArchiveFormat::lzh_cpio},
        // cpio is known by its content too, in every form: portable ASCII,
        // and the old binary headers in either byte order.
        {"odc.bin", "cd src && find d | cpio -o -H odc --quiet > ../odc.bin",
         ArchiveFormat::lzh_cpio},
        {"le.bin", "cd src && find d | cpio -o -H bin --quiet > ../le.bin",
         ArchiveFormat::lzh_cpio},
        {"be.bin", "python3 swap.py le.bin be.bin", ArchiveFormat::lzh_cpio},
    };
    // The binary cpio headers of le.bin with their 16-bit words byte-swapped.
    write_file(t / "swap.py", R"PY(
import struct, sys
b = open(sys.argv[1], "rb").read()
out, p = bytearray(), 0
while True:
    h = struct.unpack("<13H", b[p:p + 26])
    assert h[0] == 0o70707
    name, size = h[10] + (h[10] & 1), (h[11] << 16 | h[12])
    size += size & 1
    out += struct.pack(">13H", *h) + b[p + 26:p + 26 + name + size]
    last = b[p + 26:p + 26 + h[10] - 1] == b"TRAILER!!!"
    p += 26 + name + size
    if last:
        break
open(sys.argv[2], "wb").write(out + b[p:])
)PY");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sh(t.path(), c.command), 0);
        auto format = detect_format(t / c.name);
        ASSERT_TRUE(format) << format.error().message();
        EXPECT_EQ(*format, c.format);
        auto opened = open_any(t / c.name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        // The listing reads the whole archive, so it knows every size.
        std::map<std::string, std::uint64_t> sizes;
        for (const ListingRow& r : opened->entries()) sizes[r.path] = r.size;
        EXPECT_EQ(sizes["d/sub/duzy.bin"], big.size());
        EXPECT_EQ(opened->notes(), std::vector<std::string>{});
        CancelFlag cancel{false};
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->bytes, big.size() + files.at("d/tekst.txt").size());
        auto report = extract_any(*opened, t / "out" / c.name, ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(tree(t / "out" / c.name), expected);
    }
}

TEST(SystemTar, LinksStayOutAndLimitsAndCancelLeaveNothing) {
    TempDir t;
    write_file(t / "src/d/a.txt", "a");
    fs::create_symlink("../../../../etc/passwd", t / "src/d/evil");
    ASSERT_EQ(sh(t.path(), "genisoimage -quiet -R -o links.iso src && head -c 20971520 /dev/zero > "
                           "zeros && gcab -c -z bomb.cab zeros"),
              0);
    CancelFlag cancel{false};
    auto links = open_any(t / "links.iso", Credentials{});
    ASSERT_TRUE(links) << links.error().message();
    auto report = extract_any(*links, t / "box/out", ExtractLimits{}, quiet, cancel);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->links_skipped, std::vector<std::string>{"d/evil"});
    EXPECT_EQ(tree(t / "box"),
              (std::map<std::string, std::string>{
                  {"out", "<dir>"}, {"out/d", "<dir>"}, {"out/d/a.txt", "a"}}));

    auto bomb = open_any(t / "bomb.cab", Credentials{});
    ASSERT_TRUE(bomb) << bomb.error().message();
    ExtractLimits tight;
    tight.ratio_floor = 1048576;
    tight.max_ratio = 10;
    auto stopped = extract_any(*bomb, t / "bomb", tight, quiet, cancel);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), ErrorKind::limit);
    EXPECT_EQ(tree(t / "bomb"), (std::map<std::string, std::string>{}));

    CancelFlag raised{true};
    auto cancelled = extract_any(*bomb, t / "cancel", ExtractLimits{}, quiet, raised);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::cancelled);
    EXPECT_EQ(tree(t / "cancel"), (std::map<std::string, std::string>{}));
}

// ---------------------------------------------------------------------------
// Minimal stored RAR archives (tests/support/rar_bytes.h).

TEST(SystemTar, HandMadeRar4AndRar5AreDetectedListedTestedAndExtracted) {
    TempDir t;
    const std::string data = "zawartość pliku RAR\n";
    write_file(t / "v4.rar", test::rar4({RarEntry("plik4.txt", data)}));
    write_file(t / "v5.rar", test::rar5({RarEntry("plik5.txt", data)}));
    for (const char* name : {"v4", "v5"}) {
        SCOPED_TRACE(name);
        const fs::path archive = t / (std::string(name) + ".rar");
        const std::string inner = std::string("plik") + name[1] + ".txt";
        auto format = detect_format(archive);
        ASSERT_TRUE(format) << format.error().message();
        EXPECT_EQ(*format, ArchiveFormat::rar);
        auto opened = open_any(archive, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        ASSERT_EQ(opened->entries().size(), 1u);
        EXPECT_EQ(opened->entries()[0].path, inner);
        CancelFlag cancel{false};
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->bytes, data.size());
        auto report = extract_any(*opened, t / "out", ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(test::read_file(t / "out" / inner), data);
    }
}

// A backslash in a cpio or ISO name is a character of the name on this
// system, as bsdtar writes it; it parts folders where the format says it
// does (RAR 4, CAB, LZH's level 0 headers, which bsdtar reads so), not in
// RAR 5 or LZH's later levels. Each archive unpacks as bsdtar unpacks it.
TEST(SystemTar, ABackslashPartsFoldersOnlyWhereTheFormatSaysSo) {
    TempDir t;
    write_file(t / "src/d/a\\b.txt", "w folderze");
    write_file(t / "src/c\\d.txt", "na wierzchu");
    ASSERT_EQ(sh(t / "src",
                 "printf 'd\\nd/a\\\\b.txt\\nc\\\\d.txt\\n' > ../list && "
                 "cpio -o --quiet -H newc < ../list > ../names.cpio && "
                 "cpio -o --quiet -H odc < ../list > ../odc.cpio && "
                 "genisoimage -quiet -R -o ../names.iso ."),
              0);
    const std::vector<RarEntry> rar = {RarEntry("e\\f.txt", "rar")};
    write_file(t / "v4.rar", test::rar4(rar));
    write_file(t / "v5.rar", test::rar5(rar));
    const std::vector<LzhEntry> lzh = {LzhEntry("e\\f.txt", "lzh")};
    for (const int level : {0, 1, 2})
        write_file(t / ("l" + std::to_string(level) + ".lzh"), test::lzh(lzh, level));
    write_file(t / "w.cab", cab_stored({{"e\\f.txt", "cab"}}));
    // What each unpacks to: "<dir>" or "file"; the contents are bsdtar's.
    const std::map<std::string, std::string> kept = {
        {"d", "<dir>"}, {"d/a\\b.txt", "file"}, {"c\\d.txt", "file"}};
    const std::map<std::string, std::string> split = {{"e", "<dir>"}, {"e/f.txt", "file"}};
    const std::map<std::string, std::string> one = {{"e\\f.txt", "file"}};
    const struct Case {
        const char* name;
        std::map<std::string, std::string> tree;
    } cases[] = {
        {"names.cpio", kept}, {"odc.cpio", kept}, {"names.iso", kept},
        {"v4.rar", split},    {"v5.rar", one},    {"l0.lzh", split},
        {"l1.lzh", one},      {"l2.lzh", one},    {"w.cab", split},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path peer = t / "peer" / c.name;
        fs::create_directories(peer);
        ASSERT_EQ(sh(t.path(), std::string("bsdtar -xf ") + c.name + " -C '" + peer.string() + "'"),
                  0);
        const fs::path ours = t / "ours" / c.name;
        auto report = unpack(t / c.name, ours);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_TRUE(report->unsafe_paths.empty());
        const auto got = tree(ours);
        EXPECT_EQ(got, tree(peer));
        std::map<std::string, std::string> kinds = got;
        for (auto& [path, content] : kinds)
            if (content != "<dir>") content = "file";
        EXPECT_EQ(kinds, c.tree);
    }
}

TEST(SystemTar, ReaderFailuresMapToTheirKinds) {
    // libarchive's own words never reach the user: the child makes a remark
    // of each failure, and each remark is told in our words, after the
    // format's label and the entry it names.
    using Stage = ReaderStage;
    const struct Case {
        Stage stage;
        int error_number;
        const char* text;  // libarchive's
        const char* name;
        ArchiveFormat format;
        ErrorKind kind;
        const char* message;
    } cases[] = {
        {Stage::header, 0, "Encrypted file is unsupported", "", ArchiveFormat::rar,
         ErrorKind::unsupported, "RAR; z hasłem nie jest obsługiwany przez systemowy libarchive"},
        {Stage::data, 0, "Incorrect passphrase", "", ArchiveFormat::rar, ErrorKind::unsupported,
         "RAR; z hasłem nie jest obsługiwany przez systemowy libarchive"},
        {Stage::open, 0, "Unrecognized archive format", "", ArchiveFormat::lzh_cpio,
         ErrorKind::unsupported, "nierozpoznany format pliku"},
        {Stage::header, 0, "Damaged header", "", ArchiveFormat::cab, ErrorKind::corrupted,
         "CAB: nagłówek pozycji jest uszkodzony"},
        // libarchive gives some failures no text: the data it was reading
        // failed, or the header.
        {Stage::data, 0, "", "", ArchiveFormat::cab, ErrorKind::corrupted,
         "CAB: dane są uszkodzone"},
        {Stage::header, 0, "", "", ArchiveFormat::lzh_cpio, ErrorKind::corrupted,
         "archiwum: nagłówek pozycji jest uszkodzony"},
        {Stage::header, 0, "Header CRC error", "", ArchiveFormat::rar, ErrorKind::corrupted,
         "RAR: suma kontrolna nagłówka się nie zgadza"},
        {Stage::header, 0, "Truncated LHa header", "", ArchiveFormat::lzh_cpio,
         ErrorKind::corrupted, "archiwum: nagłówek się urywa"},
        {Stage::data, 0, "Checksum error CFDATA[0] 2b12556c:2b13556c in 24 bytes", "b.txt",
         ArchiveFormat::cab, ErrorKind::corrupted, "CAB: b.txt: suma kontrolna się nie zgadza"},
        {Stage::header, 0, "Unsupported Host OS: 0x2", "", ArchiveFormat::rar,
         ErrorKind::unsupported, "RAR: zapis nieobsługiwany przez systemowy libarchive"},
        // A name in a character set it has no converter for ends its reading.
        {Stage::header, EILSEQ, "Pathname cannot be converted from CP70000 to Unicode.", "",
         ArchiveFormat::lzh_cpio, ErrorKind::unsupported,
         "archiwum: nazwa w kodowaniu CP70000 nie jest obsługiwana przez systemowy libarchive"},
        // The data of a method it cannot unpack, which it warns of and
        // passes over.
        {Stage::data, 0, "Unsupported lzh compression method -lh1-", "gpl-2",
         ArchiveFormat::lzh_cpio, ErrorKind::unsupported,
         "archiwum: gpl-2: zapis nieobsługiwany przez systemowy libarchive"},
        // A name holds any words and bytes: it never decides what is said.
        {Stage::write, 0, "pax format cannot archive files with mode 040",
         "a b: encrypted out of memory", ArchiveFormat::rar, ErrorKind::corrupted,
         "RAR: a b: encrypted out of memory: pozycja bez rodzaju pliku - nie da się jej odczytać"},
        {Stage::write, 0, "Can't record entry in tar file without pathname", "", ArchiveFormat::rar,
         ErrorKind::corrupted, "RAR: plik bez nazwy w archiwum"},
        {Stage::write, 0, "Filetype required", "x\n.txt", ArchiveFormat::lzh_cpio,
         ErrorKind::corrupted, "archiwum: x\n.txt: pozycja bez rodzaju pliku"},
        // A Rock Ridge image whose continuation entries loop drives the
        // child to its memory cap: a safety limit, not damage.
        {Stage::header, ENOMEM, "Out of memory", "", ArchiveFormat::iso, ErrorKind::limit,
         "ISO: systemowy libarchive przekroczył limit pamięci"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string line =
            remark_line(reader_remark_of(c.stage, c.error_number, c.text, c.name));
        // Each remark reads back as it was made, whatever the name holds.
        const std::optional<Remark> back = remark_from_line(line);
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(back->name, c.name);
        const CoreError e = reader_error(line + "\n", c.format, format_label(c.format), {});
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
        for (const char* english : {"(null)", "bsdtar", "Error", "rror", "Truncated", "header"})
            EXPECT_EQ(e.message().find(english), std::string::npos) << e.message();
    }
    // The child's own remarks on data that came longer or shorter than
    // declared, on a call its filter refused (which decides whatever was
    // said before it, the call named by its number) and on a filter it
    // could not load, and lines that are no remark (a crash's words) saying
    // nothing.
    Remark refused;
    refused.said = Said::refused;
    refused.call = 41;
    ASSERT_EQ(remark_line(refused), "refused - 41");
    ASSERT_TRUE(remark_from_line("refused - 41"));
    EXPECT_EQ(remark_from_line("refused - 41")->call, 41);
    EXPECT_EQ(remark_from_line("refused - -")->call, -1);
    for (const char* wrong : {"refused - 4a", "refused - ", "refused - 99999999999"})
        EXPECT_FALSE(remark_from_line(wrong)) << wrong;
    Remark longer;
    longer.said = Said::longer;
    longer.name = "t.txt";
    Remark shorter;
    shorter.said = Said::shorter;
    shorter.name = "s.txt";
    const std::pair<std::string, std::string> told[] = {
        {remark_line(longer), "archiwum: t.txt: dane dluzsze niz deklaruje archiwum"},
        {remark_line(shorter), "archiwum: s.txt: plik krotszy niz deklaruje archiwum"},
        {"==12==ERROR: AddressSanitizer: SEGV\ndamaged h zz\nspecial - \n",
         "archiwum: błąd odczytu"},
        {"", "archiwum: błąd odczytu"},
        {remark_line(shorter) + "\n" + remark_line(refused) + "\n",
         "archiwum: systemowy czytnik archiwów próbował niedozwolonego wywołania systemowego "
         "(socket) - przerwano"},
        {"refused - 99999\n",
         "archiwum: systemowy czytnik archiwów próbował niedozwolonego wywołania systemowego "
         "(99999) - przerwano"},
    };
    for (const auto& [err, message] : told)
        EXPECT_EQ(reader_error(err, ArchiveFormat::lzh_cpio, "archiwum", {}).detail_text(),
                  message);
    // A child that could not load its filter read nothing: a condition of
    // the system, not of the archive.
    const CoreError unfiltered =
        reader_error("unfiltered - -\n", ArchiveFormat::lzh_cpio, "archiwum", {});
    EXPECT_EQ(unfiltered.kind(), ErrorKind::io);
    EXPECT_NE(unfiltered.message().find("archiwum: systemowy czytnik archiwów nie odczytał "
                                        "archiwum - nie można ograniczyć jego wywołań systemowych"),
              std::string::npos)
        << unfiltered.message();
    // A CAB cut short fails (its listing reads the data) with one line.
    TempDir t;
    write_file(t / "a.txt", std::string(100000, 'a'));
    ASSERT_EQ(sh(t.path(), "gcab -c whole.cab a.txt && head -c 300 whole.cab > cut.cab"), 0);
    auto opened = open_any(t / "cut.cab", Credentials{});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::corrupted);
    EXPECT_TRUE(opened.error().detail_text().starts_with("CAB: ")) << opened.error().message();
    EXPECT_EQ(opened.error().detail_text().find('\n'), std::string::npos);
}

// ---------------------------------------------------------------------------
// What the archive says about modes, kinds and names never reaches the disk
// through bsdtar: it writes nothing but a stream, and every entry comes in
// through the one target as it comes in from every other reader.

TEST(SystemTar, FoldersWithoutRightsLoseNothingAndLeaveNoTemporaryTree) {
    TempDir t;
    // Run as an ordinary user, for whom a folder's own rights count.
    fs::permissions(t.path(), fs::perms::all);
    const std::string modes = cpio_newc({
        {"d", CPIO_DIR | 0644},
        {"d/a.txt", CPIO_FILE | 0644, "a"},
        {"z", CPIO_DIR | 0000},
        {"z/b.txt", CPIO_FILE | 0000, "b"},
        {"r", CPIO_DIR | 0555},
        {"r/c.txt", CPIO_FILE | 0444, "c"},
    });
    write_file(t / "modes.cpio", modes);
    // The same cut short inside the last file's data.
    write_file(t / "cut.cpio", modes.substr(0, modes.find("c\0\0\0", 0, 4)));
    const std::map<std::string, std::string> expected = {
        {"d", "<dir>"}, {"d/a.txt", "a"}, {"z", "<dir>"},
        {"z/b.txt", "b"}, {"r", "<dir>"}, {"r/c.txt", "c"}};
    {
        test::AsOrdinaryUser ordinary;
        auto report = unpack(t / "modes.cpio", t / "out");
        ASSERT_TRUE(report) << report.error().message();
        auto cut = unpack(t / "cut.cpio", t / "cut");
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().kind(), ErrorKind::corrupted) << cut.error().message();
    }
    EXPECT_EQ(tree(t / "out"), expected);
    EXPECT_EQ(strays(t / "out"), std::vector<std::string>{});
    EXPECT_EQ(strays(t / "cut"), std::vector<std::string>{});
    // The file the archive broke off in never stays.
    EXPECT_EQ(tree(t / "cut").count("r/c.txt"), 0u);

    // A Rock Ridge image keeps such modes too (only the administrator can
    // read a locked folder to make one).
    if (::geteuid() != 0) GTEST_SKIP() << "a locked folder in an image needs the administrator";
    write_file(t / "src/locked/x.txt", "x");
    write_file(t / "src/ro/y.txt", "y");
    fs::permissions(t / "src/ro", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(t / "src/locked", fs::perms::none);
    ASSERT_EQ(sh(t.path(), "genisoimage -quiet -R -o rr.iso src"), 0);
    fs::permissions(t / "src/locked", fs::perms::owner_all);
    {
        test::AsOrdinaryUser ordinary;
        auto report = unpack(t / "rr.iso", t / "iso");
        ASSERT_TRUE(report) << report.error().message();
    }
    EXPECT_EQ(tree(t / "iso"), (std::map<std::string, std::string>{{"locked", "<dir>"},
                                                                   {"locked/x.txt", "x"},
                                                                   {"ro", "<dir>"},
                                                                   {"ro/y.txt", "y"}}));
    EXPECT_EQ(strays(t / "iso"), std::vector<std::string>{});
}

TEST(SystemTar, UnsafeNamesAreFlaggedLinksAndDevicesSkippedTheRestExtracted) {
    TempDir t;
    write_file(t / "box/hostile.cpio",
               cpio_newc({
                   {"ok.txt", CPIO_FILE | 0644, "dobry"},
                   {"../evil.txt", CPIO_FILE | 0644, "x"},
                   {"/abs.txt", CPIO_FILE | 0644, "x"},
                   {"link", CPIO_LINK | 0777, "../../../../etc"},
                   {"link/through.txt", CPIO_FILE | 0644, "t"},
                   {"dev", CPIO_CHAR | 0644, "", 1, 0, 1, 3},
                   {"disk", CPIO_BLOCK | 0644, "", 1, 0, 8, 0},
                   {"fifo", CPIO_FIFO | 0644},
                   {"sock", CPIO_SOCKET | 0644},
                   {"last.txt", CPIO_FILE | 0644, "ostatni"},
               }));
    write_file(t / "box/hostile.cab",
               cab_stored({{"ok.txt", "dobry"}, {"\\abs.txt", "x"}, {"..\\up.txt", "y"}}));
    const struct Case {
        const char* archive;
        std::map<std::string, std::string> tree;
        std::vector<std::string> unsafe;
        std::vector<std::string> links;
        std::vector<std::string> specials;
    } cases[] = {
        {"hostile.cpio",
         {{"ok.txt", "dobry"},
          {"link", "<dir>"},
          {"link/through.txt", "t"},
          {"last.txt", "ostatni"}},
         {"../evil.txt", "/abs.txt"},
         {"link", "dev", "disk", "fifo", "sock"},
         {"dev", "disk", "fifo", "sock"}},
        {"hostile.cab", {{"ok.txt", "dobry"}}, {"/abs.txt", "../up.txt"}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const fs::path dest = t / "box/out" / c.archive;
        auto report = unpack(t / "box" / c.archive, dest);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(tree(dest), c.tree);
        EXPECT_EQ(report->unsafe_paths, c.unsafe);
        EXPECT_EQ(report->links_skipped, c.links);
        EXPECT_EQ(report->specials_skipped, c.specials);
        EXPECT_EQ(strays(dest), std::vector<std::string>{});
    }
    // Nothing beside the archives and the destinations.
    for (const auto& e : fs::directory_iterator(t / "box"))
        EXPECT_TRUE(e.path().filename() == "out" || e.path().extension() == ".cpio" ||
                    e.path().extension() == ".cab")
            << e.path();
    EXPECT_FALSE(fs::exists(t / "evil.txt"));
    EXPECT_FALSE(fs::exists("/abs.txt"));
}

TEST(SystemTar, DevicesPipesAndOwnersNeverReachTheDisk) {
    TempDir t;
    write_file(t / "dev.cpio", cpio_newc({
                                   {"a.txt", CPIO_FILE | 0644, "a"},
                                   {"null", CPIO_CHAR | 0666, "", 1, 0, 1, 3},
                                   {"sda", CPIO_BLOCK | 0600, "", 1, 0, 8, 0},
                                   {"fifo", CPIO_FIFO | 0644},
                                   {"z.txt", CPIO_FILE | 0644, "z"},
                               }));
    // Looked for while the files are placed, when any temporary tree of
    // the run would still be there.
    std::vector<std::string> seen;
    const ProgressFn look = [&](const Progress&) {
        for (std::string& s : strays(t / "out")) seen.push_back(std::move(s));
    };
    auto report = unpack(t / "dev.cpio", t / "out", look);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(seen, std::vector<std::string>{});
    // Devices and pipes are skipped as links are, and named as special files.
    EXPECT_EQ(report->links_skipped, (std::vector<std::string>{"null", "sda", "fifo"}));
    EXPECT_EQ(report->specials_skipped, (std::vector<std::string>{"null", "sda", "fifo"}));
    EXPECT_EQ(tree(t / "out"), (std::map<std::string, std::string>{{"a.txt", "a"}, {"z.txt", "z"}}));
    // Files belong to whoever extracts them, never to the archive's owner.
    struct stat st{};
    ASSERT_EQ(::stat((t / "out/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST(SystemTar, FilesAreWrittenOnceSoAFullDiskTakesACpioAsItTakesAZip) {
    if (::geteuid() != 0) GTEST_SKIP() << "a small file system needs the administrator to mount";
    TempDir t;
    fs::create_directories(t / "small");
    if (sh(t.path(), "mount -t tmpfs -o size=3m tmpfs small 2>/dev/null") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here";
    struct Unmount {
        fs::path dir;
        ~Unmount() { (void)sh(dir, "umount small"); }
    } unmount{t.path()};
    std::string one, two;
    std::uint32_t x = 7;
    for (int i = 0; i < 1048576; ++i) {
        x = x * 1103515245 + 12345;
        one.push_back(static_cast<char>(x >> 16));
        two.push_back(static_cast<char>(x >> 8));
    }
    write_file(t / "big.cpio", cpio_newc({{"one.bin", CPIO_FILE | 0644, one},
                                          {"two.bin", CPIO_FILE | 0644, two}}));
    auto report = unpack(t / "big.cpio", t / "small/out");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(test::read_file(t / "small/out/one.bin"), one);
    EXPECT_EQ(test::read_file(t / "small/out/two.bin"), two);
    EXPECT_EQ(strays(t / "small"), std::vector<std::string>{});
}

TEST(SystemTar, DuplicateNamesAreRenamedUnderTheConflictRule) {
    TempDir t;
    write_file(t / "dup.cpio", cpio_newc({
                                   {"a.txt", CPIO_FILE | 0644, "one"},
                                   {"d", CPIO_DIR | 0755},
                                   {"d/b.txt", CPIO_FILE | 0644, "x"},
                                   {"a.txt", CPIO_FILE | 0644, "two"},
                                   {"d/b.txt", CPIO_FILE | 0644, "y"},
                               }));
    auto report = unpack(t / "dup.cpio", t / "out");
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(tree(t / "out"), (std::map<std::string, std::string>{{"a.txt", "one"},
                                                                  {"a (2).txt", "two"},
                                                                  {"d", "<dir>"},
                                                                  {"d/b.txt", "x"},
                                                                  {"d/b (2).txt", "y"}}));
    EXPECT_EQ(report->renamed.size(), 2u);
}

// The read, write and run bits of a file.
std::uint32_t mode_bits(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 0777u;
}

// What this process's mask for new files leaves of `mode`.
std::uint32_t masked(std::uint32_t mode) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mode & ~static_cast<std::uint32_t>(mask);
}

// Every name of a hard-link group is a file with the group's data, in every
// cpio form (newc and crc keep the data with the last name, odc and bin
// with each) and in an ISO (a record that shares another's extent): in the
// listing, in a test, and on the disk under every conflict rule.
TEST(SystemTar, EveryNameOfAHardLinkGroupIsAFileWithItsData) {
    TempDir t;
    write_file(t / "src/f1", "data");
    write_file(t / "src/g", "g");
    write_file(t / "src/e1", "");
    ASSERT_EQ(sh(t.path(), "cd src && ln f1 f2 && ln f1 f3 && ln e1 e2"), 0);
    std::vector<std::string> archives;
    for (const char* form : {"newc", "odc", "crc", "bin"}) {
        archives.push_back(std::string(form) + ".cpio");
        ASSERT_EQ(sh(t.path(), std::string("cd src && printf 'f1\\nf2\\ng\\nf3\\ne1\\ne2\\n' | "
                                           "cpio -o -H ") +
                                   form + " --quiet > ../" + archives.back()),
                  0);
    }
    // Plain names (the records of f1, f2 and f3 share one extent), Rock
    // Ridge and Joliet.
    ASSERT_EQ(sh(t.path(),
                 "genisoimage -quiet -o plain.iso src && "
                 "genisoimage -quiet -R -J -o rr.iso src"),
              0);
    archives.insert(archives.end(), {"plain.iso", "rr.iso"});
    const std::map<std::string, std::string> files = {
        {"f1", "data"}, {"f2", "data"}, {"f3", "data"}, {"g", "g"}, {"e1", ""}, {"e2", ""}};
    CancelFlag cancel{false};
    for (const std::string& archive : archives) {
        SCOPED_TRACE(archive);
        const bool plain = archive == "plain.iso";
        std::map<std::string, std::string> expected;
        for (const auto& [name, data] : files) {
            std::string shown = name;
            // Plain ISO names are upper-case.
            if (plain) std::transform(shown.begin(), shown.end(), shown.begin(), ::toupper);
            expected[shown] = data;
        }
        auto opened = open_any(t / archive, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        std::map<std::string, std::uint64_t> rows;
        for (const ListingRow& r : opened->entries()) {
            EXPECT_FALSE(r.link) << r.path;
            if (!r.is_dir()) rows[r.path] = r.size;
        }
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& [name, data] : expected) sizes[name] = data.size();
        EXPECT_EQ(rows, sizes);

        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, expected.size());
        EXPECT_EQ(tested->bytes, 13u);
        // Only the crc form's sums check anything: each name of f1's group
        // as its data, and g (the empty group has no data to check).
        EXPECT_EQ(tested->verified, archive == "crc.cpio" ? 4u : 0u);
        EXPECT_EQ(tested->links_skipped, std::vector<std::string>{});
        EXPECT_EQ(tested->warnings, std::vector<std::string>{});

        const fs::path dest = t / "out" / archive;
        auto report = extract_any(*opened, dest, ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(tree(dest), expected);
        EXPECT_EQ(report->files, expected.size());
        EXPECT_EQ(report->links_skipped, std::vector<std::string>{});
        EXPECT_EQ(strays(dest), std::vector<std::string>{});

        // Again into the same folder: every name as any file under each rule.
        const fs::path f3 = dest / (plain ? "F3" : "f3");
        write_file(f3, "mine");
        ExtractLimits skip;
        skip.conflict = ConflictPolicy::skip;
        auto skipped = extract_any(*opened, dest, skip, quiet, cancel);
        ASSERT_TRUE(skipped) << skipped.error().message();
        EXPECT_EQ(skipped->skipped.size(), expected.size());
        // Each skipped name is counted with its data, as the test counts it.
        EXPECT_EQ(skipped->files, tested->files);
        EXPECT_EQ(skipped->bytes, tested->bytes);
        EXPECT_EQ(skipped->verified, tested->verified);
        EXPECT_EQ(test::read_file(f3), "mine");
        ExtractLimits overwrite;
        overwrite.conflict = ConflictPolicy::overwrite;
        auto replaced = extract_any(*opened, dest, overwrite, quiet, cancel);
        ASSERT_TRUE(replaced) << replaced.error().message();
        EXPECT_EQ(tree(dest), expected);
        auto renamed = extract_any(*opened, dest, ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(renamed) << renamed.error().message();
        EXPECT_EQ(renamed->renamed.size(), expected.size());
        for (const auto& [name, path] : renamed->renamed)
            EXPECT_EQ(test::read_file(path), expected[name]) << path;
    }
}

// A newc group keeps its data with its first name (as some writers do) or
// its last (as GNU cpio does); names of one link that share its number are
// files of their own. Each name is listed, tested and written as GNU cpio
// and bsdtar write it.
TEST(SystemTar, AGroupTakesItsDataFromItsFirstNameOrItsLast) {
    TempDir t;
    const std::vector<CpioEntry> own = {{"foo1", CPIO_FILE | 0644, "foo\n", 1, 7},
                                        {"foo2", CPIO_FILE | 0644, "bar\n", 1, 7}};
    const struct Case {
        const char* name;
        std::vector<CpioEntry> group;
    } cases[] = {
        {"first",
         {{"bar1", CPIO_FILE | 0644, "baz\n", 2, 7}, {"bar2", CPIO_FILE | 0644, "", 2, 7}}},
        {"last", {{"bar1", CPIO_FILE | 0644, "", 2, 7}, {"bar2", CPIO_FILE | 0644, "baz\n", 2, 7}}},
    };
    const std::map<std::string, std::string> files = {
        {"foo1", "foo\n"}, {"foo2", "bar\n"}, {"bar1", "baz\n"}, {"bar2", "baz\n"}};
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CpioEntry> entries = own;
        entries.insert(entries.end(), c.group.begin(), c.group.end());
        const fs::path archive = t / (std::string(c.name) + ".cpio");
        write_file(archive, cpio_newc(entries));
        auto opened = open_any(archive, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        std::map<std::string, std::uint64_t> rows;
        for (const ListingRow& r : opened->entries()) rows[r.path] = r.size;
        EXPECT_EQ(rows, (std::map<std::string, std::uint64_t>{
                            {"foo1", 4}, {"foo2", 4}, {"bar1", 4}, {"bar2", 4}}));
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, 4u);
        EXPECT_EQ(tested->bytes, 16u);
        const fs::path dest = t / "out" / c.name;
        auto report = extract_any(*opened, dest, ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(tree(dest), files);
        // GNU cpio writes the same.
        const fs::path by_cpio = t / "cpio" / c.name;
        fs::create_directories(by_cpio);
        ASSERT_EQ(sh(by_cpio, "cpio -idm --quiet < " + archive.native()), 0);
        EXPECT_EQ(tree(by_cpio), files);
    }
}

// Two records of an image on one extent are names of one file only where
// their sizes agree too: a.bin's record (2,000 bytes) patched to b.bin's
// extent (3,000 bytes) leaves b.bin a file of its own, listed, tested and
// written with its own 3,000 bytes, and a.bin the first 2,000 of them, as
// 7zz writes them.
TEST(SystemTar, RecordsOfOneExtentWithOtherSizesAreFilesOfTheirOwn) {
    TempDir t;
    write_file(t / "src/a.bin", test::random_bytes(2000, 71));
    write_file(t / "src/b.bin", test::random_bytes(3000, 72));
    write_file(t / "patch.py", R"PY(
import struct
b = bytearray(open("img.iso", "rb").read())
root = b[16 * 2048 + 156:16 * 2048 + 190]
at = struct.unpack("<I", root[2:6])[0] * 2048
end = at + struct.unpack("<I", root[10:14])[0]
records = {}
while at < end:
    if b[at] == 0:
        at = (at // 2048 + 1) * 2048
        continue
    records[bytes(b[at + 33:at + 33 + b[at + 32]])] = at
    at += b[at]
a, o = records[b"A.BIN;1"], records[b"B.BIN;1"]
b[a + 2:a + 10] = b[o + 2:o + 10]
open("patched.iso", "wb").write(b)
)PY");
    ASSERT_EQ(sh(t.path(),
                 "genisoimage -quiet -R -o img.iso src && python3 patch.py && "
                 "7zz x -y -bd -opeer patched.iso >/dev/null"),
              0);
    const std::string b = test::read_file(t / "src/b.bin");
    const std::map<std::string, std::string> expected = {{"a.bin", b.substr(0, 2000)},
                                                         {"b.bin", b}};
    ASSERT_EQ(tree(t / "peer"), expected);
    auto opened = open_any(t / "patched.iso", Credentials{});
    ASSERT_TRUE(opened) << opened.error().message();
    std::map<std::string, std::uint64_t> rows;
    for (const ListingRow& r : opened->entries()) rows[r.path] = r.size;
    EXPECT_EQ(rows, (std::map<std::string, std::uint64_t>{{"a.bin", 2000}, {"b.bin", 3000}}));
    CancelFlag cancel{false};
    auto tested = test_archive(*opened, 1, quiet, cancel);
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(tested->files, 2u);
    EXPECT_EQ(tested->bytes, 5000u);
    const fs::path dest = t / "out";
    auto report = extract_any(*opened, dest, ExtractLimits{}, quiet, cancel);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->files, 2u);
    EXPECT_EQ(tree(dest), expected);
}

// A newc group whose first name is refused ("../x", which holds no data:
// newc keeps it with the last name) writes its data under the names that
// may be used ("good", 1,200 bytes), as the odc form, where each name
// carries the data, does; the refused name is listed and nothing else of
// it stays.
TEST(SystemTar, AGroupWhoseFirstNameIsRefusedWritesItsDataUnderTheOthers) {
    TempDir t;
    write_file(t / "src/d/good", test::random_bytes(1200, 73));
    ASSERT_EQ(sh(t / "src/d",
                 "ln good ../x && "
                 "printf '../x\ngood\n' | cpio -o -H newc --quiet > ../../newc.cpio && "
                 "printf '../x\ngood\n' | cpio -o -H odc --quiet > ../../odc.cpio"),
              0);
    const std::map<std::string, std::string> expected = {
        {"good", test::read_file(t / "src/d/good")}};
    CancelFlag cancel{false};
    for (const char* archive : {"newc.cpio", "odc.cpio"}) {
        SCOPED_TRACE(archive);
        auto opened = open_any(t / archive, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        for (const std::uint64_t threads : {1, 4}) {
            SCOPED_TRACE(threads);
            const fs::path dest = t / "out" / archive / std::to_string(threads);
            ExtractLimits limits;
            limits.threads = threads;
            auto report = extract_any(*opened, dest, limits, quiet, cancel);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_EQ(report->files, 1u);
            EXPECT_EQ(report->unsafe_paths, std::vector<std::string>{"../x"});
            EXPECT_EQ(report->links_skipped, std::vector<std::string>{});
            EXPECT_EQ(tree(dest), expected);
        }
    }
}

// A newc group's data comes with its last name: an archive cut before it
// fails, and leaves no name of the group as an empty file.
TEST(SystemTar, AGroupWhoseDataNeverCameIsNeverWrittenEmpty) {
    TempDir t;
    write_file(t / "src/f1", "data");
    ASSERT_EQ(sh(t.path(),
                 "cd src && ln f1 f2 && ln f1 f3 && "
                 "printf 'f1\\nf2\\nf3\\n' | cpio -o -H newc --quiet > ../whole.cpio"),
              0);
    const std::string whole = test::read_file(t / "whole.cpio");
    // The third header, whose name carries the data.
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) at = whole.find("070701", at + (i ? 1 : 0));
    ASSERT_NE(at, std::string::npos);
    write_file(t / "cut.cpio", whole.substr(0, at));
    CancelFlag cancel{false};
    auto opened = open_any(t / "cut.cpio", Credentials{});
    if (opened) {
        auto report = extract_any(*opened, t / "out", ExtractLimits{}, quiet, cancel);
        EXPECT_FALSE(report);
    }
    EXPECT_EQ(tree(t / "out"), (std::map<std::string, std::string>{}));
}

// Executables stay executable: cpio and an ISO with Unix modes give each
// file its bits (under the mask for new files); an ISO without them, whose
// files bsdtar gives 0400, leaves what new files get.
TEST(SystemTar, FilesTakeTheModesCpioAndRockRidgeKeep) {
    TempDir t;
    write_file(t / "src/run.sh", "#!/bin/sh\n");
    write_file(t / "src/text.txt", "t");
    write_file(t / "src/private.txt", "p");
    ASSERT_EQ(sh(t.path(),
                 "chmod 0755 src/run.sh && chmod 0644 src/text.txt && "
                 "chmod 0600 src/private.txt && "
                 "(cd src && ls | cpio -o -H newc --quiet > ../modes.cpio) && "
                 "(cd src && ls | cpio -o -H odc --quiet > ../modes.odc) && "
                 "genisoimage -quiet -R -o rr.iso src && "
                 "genisoimage -quiet -J -o plain.iso src"),
              0);
    const struct Case {
        const char* archive;
        std::map<std::string, std::uint32_t> modes;
    } cases[] = {
        {"modes.cpio", {{"run.sh", 0755}, {"text.txt", 0644}, {"private.txt", 0600}}},
        {"modes.odc", {{"run.sh", 0755}, {"text.txt", 0644}, {"private.txt", 0600}}},
        {"rr.iso", {{"run.sh", 0755}, {"text.txt", 0644}, {"private.txt", 0600}}},
        {"plain.iso", {{"run.sh", 0666}, {"text.txt", 0666}, {"private.txt", 0666}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const fs::path dest = t / "out" / c.archive;
        auto report = unpack(t / c.archive, dest);
        ASSERT_TRUE(report) << report.error().message();
        for (const auto& [name, mode] : c.modes)
            EXPECT_EQ(mode_bits(dest / name), masked(mode)) << name;
    }
}

TEST(SystemTar, ListingShowsNamesAsStoredAndFoldersAsFolders) {
    TempDir t;
    write_file(t / "names.cpio", cpio_newc({
                                     {"d", CPIO_DIR | 0755},
                                     {"d/esc\x1b[31mred.txt", CPIO_FILE | 0644, "r"},
                                     {"d/plain.txt", CPIO_FILE | 0644, "12345"},
                                     {"d/link", CPIO_LINK | 0777, "plain.txt"},
                                 }));
    auto opened = open_any(t / "names.cpio", Credentials{});
    ASSERT_TRUE(opened) << opened.error().message();
    std::vector<std::tuple<std::string, bool, std::uint64_t, bool>> rows;
    for (const ListingRow& r : opened->entries()) rows.emplace_back(r.path, r.is_dir(), r.size, r.link);
    EXPECT_EQ(rows, (std::vector<std::tuple<std::string, bool, std::uint64_t, bool>>{
                        {"d", true, 0, false},
                        {"d/esc\x1b[31mred.txt", false, 1, false},
                        {"d/plain.txt", false, 5, false},
                        {"d/link (dowiązanie - pomijane)", false, 0, true}}));
}

TEST(SystemTar, VerifyClaimsOnlyWhatTheFormatChecks) {
    TempDir t;
    write_file(t / "src/d/a.txt", "zawartość\n");
    write_file(t / "src/d/b.txt", "b");
    write_file(t / "v.rar", test::rar5({RarEntry("plik.txt", "dane")}));
    ASSERT_EQ(sh(t.path(), "genisoimage -quiet -R -o v.iso src && "
                           "(cd src && find d | cpio -o -H newc --quiet > ../v.cpio) && "
                           "(cd src && gcab -c ../v.cab d/a.txt d/b.txt) && "
                           "(cd src && jlha a ../v.lzh d > /dev/null)"),
              0);
    const struct Case {
        const char* archive;
        std::uint64_t files;
        bool checked;
    } cases[] = {{"v.iso", 2, false}, {"v.cpio", 2, false}, {"v.cab", 2, true},
                 {"v.lzh", 2, true},  {"v.rar", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        auto opened = open_any(t / c.archive, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        CancelFlag cancel{false};
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, c.files);
        EXPECT_EQ(tested->verified, c.checked ? c.files : 0u);
        auto report = extract_any(*opened, t / "out" / c.archive, ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->verified, c.checked ? c.files : 0u);
    }
}

// Where the system offers no confinement of the child's view of the files,
// a listing says so once, and a test or an unpacking once among their
// warnings, whether a listing went before or not; confined, nothing is said.
TEST(SystemTar, ARunWithoutConfinementSaysSoOnce) {
    TempDir t;
    write_file(t / "a.cpio", cpio_newc({{"a.txt", CPIO_FILE | 0644, "dane"}}));
    const std::string note =
        "CPIO: systemowy czytnik archiwów działa bez ograniczenia dostępu do plików - ten system "
        "nie pozwala go ograniczyć";
    struct Withheld {
        explicit Withheld(bool on) { platform::set_confinement_withheld_for_tests(on); }
        ~Withheld() { platform::set_confinement_withheld_for_tests(false); }
    };
    for (const bool withheld : {true, false}) {
        SCOPED_TRACE(withheld ? "withheld" : "offered");
        Withheld seam(withheld);
        const std::size_t times = withheld ? 1 : 0;
        auto opened = open_any(t / "a.cpio", Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(std::count(opened->notes().begin(), opened->notes().end(), note), times);
        CancelFlag cancel{false};
        auto report =
            extract_any(*opened, t / (withheld ? "out1" : "out2"), ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(std::count(report->warnings.begin(), report->warnings.end(), note), times);
        EXPECT_EQ(read_file(t / (withheld ? "out1" : "out2") / "a.txt"), "dane");
        // Read through without a listing, a test and an unpacking say it
        // themselves, once.
        auto through = open_to_read_through(t / "a.cpio", Credentials{});
        ASSERT_TRUE(through) << through.error().message();
        auto tested = test_archive(*through, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(std::count(tested->warnings.begin(), tested->warnings.end(), note), times);
        auto unpacked =
            extract_any(*through, t / (withheld ? "out3" : "out4"), ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(unpacked) << unpacked.error().message();
        EXPECT_EQ(std::count(unpacked->warnings.begin(), unpacked->warnings.end(), note), times);
    }
}

// The status line of this process's child that runs `switch_word`: its
// /proc status, empty when no such child runs.
std::string child_status(std::string_view switch_word) {
    const std::string parent = "\nPPid:\t" + std::to_string(::getpid()) + "\n";
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().native();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string status = test::read_file(e.path() / "status");
        const std::string command = test::read_file(e.path() / "cmdline");
        if (status.find(parent) != std::string::npos &&
            command.find(switch_word) != std::string::npos)
            return status;
    }
    return {};
}

// The child is started as the reader starts it, with Landlock and without,
// and given the archive up to its second entry: once its first entry came
// out (it reads nothing before its filter is in force), it waits for the
// rest under the filter, and then reads it whole.
TEST(SystemTar, TheChildReadsUnderItsSystemCallFilterWithAndWithoutLandlock) {
    const std::string archive = cpio_newc(
        {{"a.txt", CPIO_FILE | 0644, "dane"}, {"b.txt", CPIO_FILE | 0644, "dalsze dane"}});
    const std::size_t second = archive.find("070701", 6);
    ASSERT_NE(second, std::string::npos);
    struct Withheld {
        explicit Withheld(bool on) { platform::set_confinement_withheld_for_tests(on); }
        ~Withheld() { platform::set_confinement_withheld_for_tests(false); }
    };
    for (const bool withheld : {false, true}) {
        SCOPED_TRACE(withheld ? "without Landlock" : "with Landlock");
        Withheld seam(withheld);
        platform::ChildProgram p =
            reader_child_program(ReaderInput::cpio_newc, "CPIO", archive.size());
        std::promise<void> looked;
        std::shared_future<void> rest = looked.get_future().share();
        p.feed = [&archive, second, rest,
                  at = std::size_t{0}](std::span<std::uint8_t> buf) mutable -> Result<std::size_t> {
            if (at == second) rest.wait();
            const std::size_t end = at < second ? second : archive.size();
            const std::size_t n = std::min(buf.size(), end - at);
            std::memcpy(buf.data(), archive.data() + at, n);
            at += n;
            return n;
        };
        auto child = platform::ChildStream::start(p, {});
        ASSERT_TRUE(child) << child.error().message();
        // Whatever fails below, the feed goes on before the child is dropped.
        struct Release {
            std::promise<void>& looked;
            bool done = false;
            void now() {
                if (!done) looked.set_value();
                done = true;
            }
            ~Release() { now(); }
        } release{looked};
        EXPECT_EQ(child->confined(), !withheld);
        std::string stream(65536, '\0');
        auto got = child->read({reinterpret_cast<std::uint8_t*>(stream.data()), stream.size()});
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_GT(*got, 0u);
        stream.resize(*got);
        const std::string status = child_status(READER_WORKER_SWITCH);
        EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
        EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
        release.now();
        std::array<std::uint8_t, 65536> buf{};
        while (true) {
            auto n = child->read(buf);
            ASSERT_TRUE(n) << n.error().message();
            if (*n == 0) break;
            stream.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        auto end = child->finish();
        ASSERT_TRUE(end) << end.error().message();
        EXPECT_EQ(end->exit_code, 0) << end->err;
        // No remark (a sanitizer's runtime may say words of its own).
        for (std::size_t at = 0; at < end->err.size();) {
            const std::size_t eol = std::min(end->err.find('\n', at), end->err.size());
            EXPECT_FALSE(remark_from_line(std::string_view(end->err).substr(at, eol - at)))
                << end->err;
            at = eol + 1;
        }
        EXPECT_NE(stream.find("dalsze dane"), std::string::npos);
        EXPECT_NE(stream.find("TRAILER!!!"), std::string::npos);
    }
}

// A call the child may not make, made from inside the child once its
// filter is in force (by the test program's own probe, which the reader
// never asks for): the call is refused before it is made and the child
// ends, naming it; the run fails with a limit of ours after the archive's
// label, with Landlock and without. Refused while the filter's signal is
// held, the child ends by that signal and the run fails all the same; a
// file opened to read is only answered with EACCES, and the child reads on.
TEST(SystemTar, ACallTheChildMayNotMakeEndsTheRunNamingTheCall) {
    TempDir t;
    write_file(t / "a.cpio", cpio_newc({{"a.txt", CPIO_FILE | 0644, "dane"}}));
    const struct Case {
        const char* probe;
        const char* call;  // as the error names it; none: the run succeeds
    } cases[] = {
        {"socket", " (socket)"},
        {"connect", " (connect)"},
        {"bind", " (bind)"},
        {"execve", " (execve)"},
        {"execveat", " (execveat)"},
        {"ptrace", " (ptrace)"},
        {"process_vm_readv", " (process_vm_readv)"},
        {"process_vm_writev", " (process_vm_writev)"},
        {"open-write", " (openat)"},
        {"open-create", " (open)"},
        {"socket-held", ""},
        {"open-read", nullptr},
    };
    struct Restore {
        ~Restore() {
            set_reader_stand_in_for_tests(std::nullopt);
            platform::set_confinement_withheld_for_tests(false);
        }
    } restore;
    CancelFlag cancel{false};
    for (const bool withheld : {false, true}) {
        platform::set_confinement_withheld_for_tests(withheld);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.probe) + (withheld ? " without Landlock" : ""));
            set_reader_stand_in_for_tests(seam::ReaderStandIn{
                "/proc/self/exe",
                {std::string(READER_WORKER_SWITCH), "cpio-newc", std::string("probe=") + c.probe}});
            auto opened = open_any(t / "a.cpio", Credentials{});
            if (!c.call) {
                ASSERT_TRUE(opened) << opened.error().message();
                ASSERT_EQ(opened->entries().size(), 1u);
                EXPECT_EQ(opened->entries()[0].path, "a.txt");
                continue;
            }
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().kind(), ErrorKind::limit);
            EXPECT_EQ(opened.error().detail_text(),
                      "CPIO: systemowy czytnik archiwów próbował niedozwolonego wywołania "
                      "systemowego" +
                          std::string(c.call) + " - przerwano");
        }
    }
    // Read through without a listing, an unpacking fails the same way and
    // writes nothing.
    set_reader_stand_in_for_tests(seam::ReaderStandIn{
        "/proc/self/exe", {std::string(READER_WORKER_SWITCH), "cpio-newc", "probe=socket"}});
    auto through = open_to_read_through(t / "a.cpio", Credentials{});
    ASSERT_TRUE(through) << through.error().message();
    auto report = extract_any(*through, t / "out", ExtractLimits{}, quiet, cancel);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().detail_text(),
              "CPIO: systemowy czytnik archiwów próbował niedozwolonego wywołania systemowego "
              "(socket) - przerwano");
    EXPECT_TRUE(tree(t / "out").empty());
}

TEST(SystemTar, AFailedReadSaysWhatFailedAndWhere) {
    TempDir t;
    std::string big;
    std::uint32_t x = 3;
    for (int i = 0; i < 100000; ++i) {
        x = x * 1103515245 + 12345;
        big.push_back(static_cast<char>(x >> 16));
    }
    write_file(t / "src/first.txt", "pierwszy");
    write_file(t / "src/r.bin", big);
    ASSERT_EQ(sh(t.path(), "(cd src && printf 'first.txt\\nr.bin\\n' | cpio -o -H newc --quiet > "
                           "../whole.cpio) && head -c 50000 whole.cpio > cut.cpio && "
                           "(cd src && gcab -c ../whole.cab first.txt r.bin) && "
                           "head -c 60000 whole.cab > cut.cab"),
              0);
    for (const char* name : {"cut.cpio", "cut.cab"}) {
        SCOPED_TRACE(name);
        // Listing reads the data too, so the damage shows when the archive
        // is opened.
        auto report = unpack(t / name, t / "out" / name);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().kind(), ErrorKind::corrupted);
        const std::string message = report.error().message();
        EXPECT_NE(message.find("r.bin"), std::string::npos) << message;
        EXPECT_EQ(tree(t / "out" / name).count("r.bin"), 0u);
        EXPECT_EQ(message.find("(null)"), std::string::npos) << message;
        EXPECT_EQ(message.find("delayed"), std::string::npos) << message;
    }
}

// ---------------------------------------------------------------------------
// What bsdtar neither checks nor says, held against our own walk of the
// headers: sizes the archive cannot hold, the CRCs its headers carry, the
// entries it leaves out, data behind a password.

// A stored LZH member (header level 0, made by jlha) whose header then
// claims `size` bytes, its header checksum made right again.
std::string lzh_claiming(const fs::path& dir, const std::string& name, std::uint32_t size) {
    EXPECT_EQ(sh(dir, "jlha az0 claim.lzh " + name + " > /dev/null"), 0);
    std::string b = test::read_file(dir / "claim.lzh");
    for (int i = 0; i < 4; ++i) b[11 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    unsigned sum = 0;
    for (std::size_t i = 2; i < 2u + static_cast<unsigned char>(b[0]); ++i)
        sum += static_cast<unsigned char>(b[i]);
    b[1] = static_cast<char>(sum & 0xFF);
    return b;
}

TEST(SystemTar, AClaimTheArchiveCannotHoldEndsTheRunBeforeItsPadding) {
    TempDir t;
    const std::string data = "0123456789";
    const std::uint64_t huge = std::uint64_t{1} << 40;
    const std::vector<RarEntry> entries = {RarEntry("big.txt", data).claims(huge),
                                           RarEntry("after.txt", "po")};
    write_file(t / "v4.rar", test::rar4(entries));
    write_file(t / "v5.rar", test::rar5(entries));
    write_file(t / "big.txt", data);
    write_file(t / "v.lzh", lzh_claiming(t.path(), "big.txt", 0xFFFFFFFFu));
    // A cpio's size is where its data ends as well: the archive breaks off
    // in it, one rule for both.
    std::string cpio = cpio_newc({{"big.txt", CPIO_FILE | 0644, data}});
    cpio.replace(6 + 6 * 8, 8, "FFFFFFFF");
    write_file(t / "v.cpio", cpio);
    const struct Case {
        const char* archive;
        const char* label;
        std::uint64_t claim;
        std::vector<std::string> rows;
    } cases[] = {
        {"v4.rar", "RAR", huge, {"big.txt", "after.txt"}},
        {"v5.rar", "RAR", huge, {"big.txt", "after.txt"}},
        {"v.lzh", "LZH", 0xFFFFFFFFu, {"big.txt"}},
        {"v.cpio", "CPIO", 0xFFFFFFFFu, {"big.txt"}},
    };
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string told =
            std::string(c.label) + ": big.txt: plik krotszy niz deklaruje archiwum";
        // The listing shows what it knows (the rest from the headers), and
        // the file cut short is damage told after the rows, as an archive
        // that breaks off in its data is.
        auto opened = open_any(t / c.archive, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        std::vector<std::string> rows;
        for (const ListingRow& r : opened->entries()) rows.push_back(r.path);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(opened->entries()[0].size, c.claim);
        EXPECT_EQ(opened->notes(), std::vector<std::string>{});
        EXPECT_EQ(opened->cut_short(), told);
        const Status whole = listing_whole(*opened);
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().kind(), ErrorKind::corrupted);
        // What the listing claims is past the ratio limit: stopped at once.
        auto limited = extract_any(*opened, t / "out", ExtractLimits{}, quiet, cancel);
        ASSERT_FALSE(limited);
        EXPECT_EQ(limited.error().kind(), ErrorKind::limit);
        // Without the limits, the claim is found false at the entry.
        for (const std::optional<fs::path>& dest :
             {std::optional<fs::path>(t / "out"), std::optional<fs::path>()}) {
            auto failed = extract_any(
                *opened, dest, ExtractLimits::unlimited(1, ConflictPolicy::rename), quiet, cancel);
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().kind(), ErrorKind::corrupted);
            EXPECT_EQ(failed.error().detail_text(), told);
        }
        EXPECT_EQ(tree(t / "out"), (std::map<std::string, std::string>{}));
    }
}

// The stream bsdtar writes for such a claim is padded to the claimed size:
// a walk whose check stops at the entry reads none of it.
TEST(SystemTar, AWalkReadsNoDataOfAnEntryItsCheckStops) {
    TempDir t;
    ASSERT_EQ(sh(t.path(),
                 "python3 -c \"import tarfile; i = tarfile.TarInfo('big.txt'); "
                 "i.size = 1 << 40; open('head.tar', 'wb').write(i.tobuf(tarfile.PAX_FORMAT))\""),
              0);
    const std::string head = test::read_file(t / "head.tar");
    // The header, then zeros without end; every byte handed out counted.
    class Endless final : public ByteReader {
    public:
        Endless(std::string head, std::uint64_t& count) : head_(std::move(head)), count_(count) {}
        Result<std::size_t> read(std::span<std::uint8_t> buf) override {
            std::size_t n = buf.size();
            if (at_ < head_.size()) {
                n = std::min(n, head_.size() - at_);
                std::memcpy(buf.data(), head_.data() + at_, n);
                at_ += n;
            } else {
                std::memset(buf.data(), 0, n);
            }
            count_ += n;
            return n;
        }

    private:
        std::string head_;
        std::size_t at_ = 0;
        std::uint64_t& count_;
    };
    class Check final : public StreamEntryCheck {
    public:
        explicit Check(bool refuse) : refuse_(refuse) {}
        Result<bool> entry(const StreamEntry& e) override {
            seen.push_back(e);
            if (refuse_)
                return CoreError::corrupted(e.name + ": plik krotszy niz deklaruje archiwum");
            return false;
        }
        void data(std::span<const std::uint8_t>) override {}
        Result<bool> end_file() override { return false; }
        std::vector<StreamEntry> seen;

    private:
        bool refuse_;
    };

    std::uint64_t listed_bytes = 0;
    Check stop(false);
    ForeignArchive record = new_foreign_archive(t / "x.rar", ArchiveFormat::rar, nullptr);
    std::string reading;
    ASSERT_TRUE(list_archive_stream(std::make_unique<Endless>(head, listed_bytes),
                                    StreamFormat::tar, ListLimits{}, record, reading, &stop));
    ASSERT_EQ(record.entries.size(), 1u);
    EXPECT_EQ(record.entries[0].size, std::uint64_t{1} << 40);
    ASSERT_EQ(stop.seen.size(), 1u);
    EXPECT_EQ(stop.seen[0].name, "big.txt");
    EXPECT_EQ(stop.seen[0].size, std::uint64_t{1} << 40);
    // What the reader reads ahead of the header, nothing of the terabyte.
    EXPECT_LT(listed_bytes, 1u << 20);

    std::uint64_t extracted_bytes = 0;
    Check refuse(true);
    ExtractTarget::Options options;
    options.archive = t / "x.rar";
    auto target = ExtractTarget::create(options);
    ASSERT_TRUE(target) << target.error().message();
    CancelFlag cancel{false};
    const auto done =
        extract_archive_stream(std::make_unique<Endless>(head, extracted_bytes), StreamFormat::tar,
                               *target, cancel, {}, reading, &refuse);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().detail_text(), "big.txt: plik krotszy niz deklaruje archiwum");
    EXPECT_LT(extracted_bytes, 1u << 20);
}

TEST(SystemTar, FileDataIsHeldToTheChecksumItsHeaderCarries) {
    TempDir t;
    const std::string data = "zawartość, której nikt nie sprawdzał";
    std::vector<RarEntry> entries = {RarEntry("a.txt", "pierwszy"), RarEntry("b.txt", data)};
    write_file(t / "good4.rar", test::rar4(entries));
    write_file(t / "good5.rar", test::rar5(entries));
    entries[1].crc = test::rar_crc(data) ^ 1;
    write_file(t / "bad4.rar", test::rar4(entries));
    write_file(t / "bad5.rar", test::rar5(entries));
    // LZH members kept as they are, one byte of b.txt's data changed:
    // bsdtar reads them through without a word.
    write_file(t / "a.txt", "pierwszy");
    write_file(t / "b.txt", data);
    ASSERT_EQ(sh(t.path(),
                 "jlha az0 good0.lzh a.txt b.txt > /dev/null && "
                 "jlha az2 good2.lzh a.txt b.txt > /dev/null"),
              0);
    for (const char* name : {"good0.lzh", "good2.lzh"}) {
        std::string bytes = test::read_file(t / name);
        bytes[bytes.rfind("sprawdzał")] ^= 0x20;
        write_file(t / ("bad" + std::string(name).substr(4)), bytes);
    }
    CancelFlag cancel{false};
    for (const char* name : {"good4.rar", "good5.rar", "good0.lzh", "good2.lzh"}) {
        SCOPED_TRACE(name);
        auto opened = open_any(t / name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->verified, 2u);
        EXPECT_EQ(tested->warnings, std::vector<std::string>{});
    }
    for (const char* name : {"bad4.rar", "bad5.rar", "bad0.lzh", "bad2.lzh"}) {
        SCOPED_TRACE(name);
        auto opened = open_any(t / name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(tested.error().detail_text(), "b.txt: suma kontrolna sie nie zgadza");
        // The file that came whole before it stays, its CRC confirmed;
        // the one that failed goes.
        auto report = extract_any(*opened, t / "out" / name, ExtractLimits{}, quiet, cancel);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().detail_text(), "b.txt: suma kontrolna sie nie zgadza");
        EXPECT_EQ(report.error().note(),
                  "Pliki rozpakowane przed przerwaniem zostały w folderze docelowym: 1.");
        EXPECT_EQ(tree(t / "out" / name),
                  (std::map<std::string, std::string>{{"a.txt", "pierwszy"}}));
    }
}

TEST(SystemTar, CabDataWithoutChecksumIsNeverConfirmed) {
    TempDir t;
    write_file(t / "a.txt", "pierwszy plik\n");
    write_file(t / "b.txt", "drugi\n");
    ASSERT_EQ(sh(t.path(), "gcab -c summed.cab a.txt b.txt"), 0);
    // The block's checksum 0 says there is none; then one byte is changed.
    std::string bytes = test::read_file(t / "summed.cab");
    const std::size_t block =
        static_cast<unsigned char>(bytes[36]) | (static_cast<unsigned char>(bytes[37]) << 8);
    bytes.replace(block, 4, std::string(4, '\0'));
    bytes[bytes.find("pierwszy")] = 'P';
    write_file(t / "bare.cab", bytes);
    CancelFlag cancel{false};
    auto summed = open_any(t / "summed.cab", Credentials{});
    ASSERT_TRUE(summed) << summed.error().message();
    auto checked = test_archive(*summed, 1, quiet, cancel);
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(checked->verified, 2u);
    EXPECT_EQ(checked->warnings, std::vector<std::string>{});

    auto bare = open_any(t / "bare.cab", Credentials{});
    ASSERT_TRUE(bare) << bare.error().message();
    auto unchecked = test_archive(*bare, 1, quiet, cancel);
    ASSERT_TRUE(unchecked) << unchecked.error().message();
    EXPECT_EQ(unchecked->files, 2u);
    EXPECT_EQ(unchecked->verified, 0u);
    EXPECT_EQ(unchecked->warnings,
              (std::vector<std::string>{
                  "CAB: a.txt: integralności nie potwierdzono - nic nie sprawdza tych danych",
                  "CAB: b.txt: integralności nie potwierdzono - nic nie sprawdza tych danych"}));
}

// A CAB data block's checksum covers every file whose data the block
// holds, and libarchive tells it failed while reading one of them (a stored
// block once it gave the last of its data, a compressed one before it gives
// any): the failure names exactly the files of that block, from the first,
// so that no file before the one being read is taken for sound, and none
// of another block is named. A file alone in its block is named alone. An
// unpacking removes those files and keeps, confirmed, the files whose
// blocks passed before it.
TEST(SystemTar, AFailedCabBlockCheckNamesAndRemovesEveryFileOfTheBlock) {
    TempDir t;
    ASSERT_TRUE(test::make_block_cabs(t.path()));
    // The checksum of the `n`-th data block of folder `folder`, one bit
    // changed; or, with `data`, the block's first byte of data.
    const auto spoiled = [&](const char* name, int folder, int n, bool data = false) {
        std::string bytes = test::read_file(t / name);
        const auto u16 = [&](std::size_t at) {
            return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at]) |
                                            (static_cast<unsigned char>(bytes[at + 1]) << 8));
        };
        std::size_t block = u16(36 + 8 * folder) | (u16(36 + 8 * folder + 2) << 16);
        for (; n > 0; --n) block += 8 + u16(block + 4);
        if (data) block += 8;
        bytes[block] = static_cast<char>(bytes[block] ^ 1);
        return bytes;
    };
    const std::string removed_one =
        "Usunięto pliki objęte sprawdzeniem, które się nie powiodło: 1.";
    const auto kept = [](int files) {
        return "Pliki rozpakowane przed przerwaniem zostały w folderze docelowym: " +
               std::to_string(files) + ".";
    };
    const std::string block = "CAB: suma kontrolna się nie zgadza w bloku z pozycjami od ";
    const struct Case {
        const char* archive;
        std::string bytes;
        std::string error;
        std::set<std::string> stay;  // unpacked, each confirmed
        std::string note;
    } cases[] = {
        {"two.cab", spoiled("two.cab", 0, 0), block + "a.txt do b.txt", {}, removed_one},
        {"two-data.cab", spoiled("two.cab", 0, 0, true), block + "a.txt do b.txt", {}, removed_one},
        {"one.cab", spoiled("one.cab", 0, 0), "CAB: a.txt: suma kontrolna się nie zgadza", {}, ""},
        {"three.cab",
         spoiled("three.cab", 0, 1),
         block + "big.bin do c.txt",
         {"a.txt"},
         kept(1) + " " + removed_one},
        {"three-first.cab",
         spoiled("three.cab", 0, 0),
         block + "a.txt do big.bin",
         {},
         removed_one},
        // MSZIP: the third of four blocks holds e.bin's data alone.
        {"five.cab",
         spoiled("five.cab", 0, 2),
         "CAB: e.bin: suma kontrolna się nie zgadza",
         {"a.txt", "b.txt", "c.txt", "d.txt"},
         kept(4)},
        {"five-first.cab", spoiled("five.cab", 0, 0), block + "a.txt do e.bin", {}, ""},
        {"folders.cab",
         spoiled("folders.cab", 1, 0),
         block + "c.txt do d.txt",
         {"a.txt", "b.txt"},
         kept(2) + " " + removed_one},
    };
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        write_file(t / "bad" / c.archive, c.bytes);
        // A listing reads the data too.
        auto listed = open_any(t / "bad" / c.archive, Credentials{});
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().detail_text(), c.error);
        auto through = open_to_read_through(t / "bad" / c.archive, Credentials{});
        ASSERT_TRUE(through) << through.error().message();
        const fs::path dest = t / "out" / c.archive;
        for (const std::optional<fs::path>& to : {std::optional<fs::path>(), std::optional(dest)}) {
            auto failed = extract_any(*through, to, ExtractLimits{}, quiet, cancel);
            ASSERT_FALSE(failed);
            EXPECT_EQ(failed.error().kind(), ErrorKind::corrupted);
            EXPECT_EQ(failed.error().detail_text(), c.error);
            if (to) {
                EXPECT_EQ(failed.error().note(), c.note);
            }
        }
        std::set<std::string> stayed;
        for (const auto& [name, content] : tree(dest)) {
            stayed.insert(name);
            EXPECT_TRUE(content == test::read_file(t / name)) << name;
        }
        EXPECT_EQ(stayed, c.stay);
    }
}

TEST(SystemTar, EntriesTheConversionLeavesOutAreCarriedOrNamed) {
    TempDir t;
    const std::string data = "dane bez rodzaju";
    const RarEntry ok("ok.txt", "ok");
    const auto folder = [&](bool five) {
        return RarEntry("u", data).as_directory().unix_mode(040, five);
    };
    const auto pipe = [&](bool five) { return RarEntry("fifo", data).unix_mode(010644, five); };
    const struct Case {
        const char* archive;
        std::string bytes;
        // The tree written, or the error's text.
        std::map<std::string, std::string> tree;
        std::string error;
        std::vector<std::string> specials = {};
        ErrorKind kind = ErrorKind::corrupted;
    } cases[] = {
        // No file type in its Unix mode (or a Mac OS host's): bsdtar's pax
        // writer refuses it; its stored data is read from the archive.
        {"untyped4.rar",
         test::rar4({RarEntry("bez.txt", data).unix_mode(0644, false), ok}),
         {{"bez.txt", data}, {"ok.txt", "ok"}},
         ""},
        {"mac.rar",
         test::rar4({RarEntry("bez.txt", data).from_host(4, 0x20), ok}),
         {{"bez.txt", data}, {"ok.txt", "ok"}},
         ""},
        {"untyped5.rar",
         test::rar5({RarEntry("bez.txt", data).unix_mode(0644, true), ok}),
         {{"bez.txt", data}, {"ok.txt", "ok"}},
         ""},
        // Packed data only bsdtar could unpack: named.
        {"packed.rar",
         test::rar4({RarEntry("bez.txt", data).unix_mode(0644, false).packed(), ok}),
         {},
         "RAR: bez.txt: systemowy libarchive nie odczytał tego pliku"},
        // Data going on in another volume, dropped or passed on whole by
        // bsdtar: never a whole file from the one volume it reads.
        {"split-before.rar",
         test::rar5({RarEntry("czesc.txt", data).split_from(1), ok}),
         {},
         "plik RAR dzielony między woluminy (czesc.txt)",
         {},
         ErrorKind::unsupported},
        {"split-after.rar",
         test::rar5({RarEntry("czesc.txt", data).split_from(2), ok}),
         {},
         "plik RAR dzielony między woluminy (czesc.txt)",
         {},
         ErrorKind::unsupported},
        {"nameless.rar",
         test::rar4({RarEntry("", data), ok}),
         {},
         "RAR: plik bez nazwy w archiwum"},
        {"socket.rar",
         test::rar4({RarEntry("gniazdo").unix_mode(0140644, false), ok}),
         {{"ok.txt", "ok"}},
         "",
         {"gniazdo"}},
        {"untyped.cpio",
         cpio_newc({{"bez.txt", 0644, data}, {"ok.txt", CPIO_FILE | 0644, "ok"}}),
         {},
         "CPIO: bez.txt: pozycja bez rodzaju pliku - nie da się jej odczytać"},
        {"nameless.cpio",
         cpio_newc({{"", CPIO_FILE | 0644, data}, {"ok.txt", CPIO_FILE | 0644, "ok"}}),
         {},
         "CPIO: plik bez nazwy w archiwum"},
        // Data under the header of a folder (whose mode has no file type,
        // shown "?" by bsdtar and left out) or of a pipe (brought without
        // it): read from the archive and held to its CRC, or named.
        {"folder4.rar", test::rar4({folder(false), ok}), {{"u", "<dir>"}, {"ok.txt", "ok"}}, ""},
        {"folder5.rar", test::rar5({folder(true), ok}), {{"u", "<dir>"}, {"ok.txt", "ok"}}, ""},
        {"pipe5.rar", test::rar5({pipe(true), ok}), {{"ok.txt", "ok"}}, "", {"fifo"}},
        {"folder-crc4.rar",
         test::rar4({folder(false).with_crc(1), ok}),
         {},
         "u: suma kontrolna sie nie zgadza"},
        {"folder-crc5.rar",
         test::rar5({folder(true).with_crc(1), ok}),
         {},
         "u: suma kontrolna sie nie zgadza"},
        {"pipe-crc5.rar",
         test::rar5({pipe(true).with_crc(1), ok}),
         {},
         "fifo: suma kontrolna sie nie zgadza"},
        {"folder-packed5.rar",
         test::rar5({folder(true).packed(), ok}),
         {},
         "RAR: u: systemowy libarchive nie odczytał tego pliku"},
        {"pipe-packed5.rar",
         test::rar5({pipe(true).packed(), ok}),
         {},
         "RAR: fifo: systemowy libarchive nie odczytał tego pliku"},
        // A link's target is its data, checked as it is kept.
        {"link4.rar",
         test::rar4({RarEntry("lnk", "ok.txt").unix_mode(0120777, false), ok}),
         {{"ok.txt", "ok"}},
         ""},
        {"link-crc4.rar",
         test::rar4({RarEntry("lnk", "ok.txt").unix_mode(0120777, false).with_crc(1), ok}),
         {},
         "lnk: suma kontrolna sie nie zgadza"},
    };
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        write_file(t / c.archive, c.bytes);
        auto opened = open_any(t / c.archive, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        for (const std::optional<fs::path>& dest :
             {std::optional<fs::path>(t / "out" / c.archive), std::optional<fs::path>()}) {
            auto report = extract_any(*opened, dest, ExtractLimits{}, quiet, cancel);
            if (!c.error.empty()) {
                ASSERT_FALSE(report);
                EXPECT_EQ(report.error().kind(), c.kind);
                EXPECT_EQ(report.error().detail_text(), c.error);
                continue;
            }
            ASSERT_TRUE(report) << report.error().message();
            const auto files = static_cast<std::uint64_t>(
                std::count_if(c.tree.begin(), c.tree.end(),
                              [](const auto& node) { return node.second != "<dir>"; }));
            EXPECT_EQ(report->files, files);
            EXPECT_EQ(report->verified, files);
            // Every special file is among the skipped links, beside the links.
            std::vector<std::string> specials = report->links_skipped;
            std::erase(specials, "lnk");
            EXPECT_EQ(specials, c.specials);
            EXPECT_EQ(report->specials_skipped, c.specials);
            EXPECT_EQ(report->warnings, std::vector<std::string>{});
        }
        EXPECT_EQ(tree(t / "out" / c.archive), c.tree);
    }
}

// bsdtar passes over an archive that breaks off in a header or before its
// end mark without a word; our walk of the headers knows, and says where.
TEST(SystemTar, AnArchiveThatBreaksOffFailsSayingWhere) {
    TempDir t;
    const auto [rar4, rar5, second4, second5, members] = test::two_files();
    const std::vector<std::string> first = {"a.txt"};
    const std::vector<std::string> both = {"a.txt", "b.txt"};
    const struct Case {
        const char* archive;
        std::string bytes;
        std::vector<std::string> rows;  // what the listing shows before the cut
        std::string told;
    } cases[] = {
        {"h4.rar", rar4.substr(0, second4 + 20), first, "RAR: archiwum urywa się po pozycji a.txt"},
        {"h5-3.rar", rar5.substr(0, second5 + 3), first,
         "RAR: archiwum urywa się po pozycji a.txt"},
        {"h5-20.rar", rar5.substr(0, second5 + 20), first,
         "RAR: archiwum urywa się po pozycji a.txt"},
        {"first5.rar",
         rar5.substr(0, rar5.find("a.txt") - 3),
         {},
         "RAR: archiwum urywa się w nagłówku pierwszej pozycji"},
        {"data4.rar", rar4.substr(0, rar4.find("drugi") + 2), both,
         "RAR: b.txt: plik krotszy niz deklaruje archiwum"},
        {"endless5.rar", test::rar5({RarEntry("a.txt", "dane").claims_data(~std::uint64_t{0})}),
         first, "RAR: a.txt: plik krotszy niz deklaruje archiwum"},
        {"noend0.lzh", test::lzh(members, 0, false), both,
         "LZH: archiwum urywa się po pozycji b.txt"},
        {"noend2.lzh", test::lzh(members, 2, false), both,
         "LZH: archiwum urywa się po pozycji b.txt"},
    };
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        write_file(t / c.archive, c.bytes);
        auto opened = open_any(t / c.archive, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        std::vector<std::string> rows;
        for (const ListingRow& r : opened->entries()) rows.push_back(r.path);
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(opened->cut_short(), c.told);
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(tested.error().detail_text(), c.told);
        auto report = extract_any(*opened, t / "out" / c.archive, ExtractLimits{}, quiet, cancel);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().detail_text(), c.told);
        // What came whole before the break stays, as it was archived, and
        // the error counts it.
        const auto kept = tree(t / "out" / c.archive);
        for (const auto& [path, content] : kept)
            EXPECT_EQ(content, path == "a.txt" ? "pierwszy" : "drugi") << path;
        EXPECT_EQ(report.error().note(),
                  kept.empty() ? std::string()
                               : "Pliki rozpakowane przed przerwaniem zostały w folderze "
                                 "docelowym: " +
                                     std::to_string(kept.size()) + ".");
    }
    for (const std::string& whole : {rar4, rar5, test::lzh(members, 0)}) {
        write_file(t / "whole", whole);
        auto opened = open_any(t / "whole", Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->cut_short(), "");
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->verified, 2u);
    }
}

// bsdtar cuts a name at a NUL and takes a RAR 4 entry with the folder flags
// but a file's mode and data for a file: the entries pair by their place in
// the archive all the same, and the CRC their headers carry is compared.
TEST(SystemTar, EveryCrcAHeaderCarriesIsComparedWhateverNameOrKindTheEntryComesWith) {
    TempDir t;
    const std::string nul("n\0ul.txt", 8);
    const std::string data = "dane do sprawdzenia";
    const auto cases = [&](bool bad) {
        const std::uint32_t crc32 = test::rar_crc(data) ^ (bad ? 1u : 0u);
        const std::uint16_t crc16 = test::lzh_crc16(data) ^ (bad ? 1u : 0u);
        return std::vector<std::pair<std::string, std::string>>{
            {"nul4.rar", test::rar4({RarEntry(nul, data).with_crc(crc32)})},
            {"nul5.rar", test::rar5({RarEntry(nul, data).with_crc(crc32)})},
            {"nul0.lzh", test::lzh({LzhEntry(nul, data).with_crc(crc16)}, 0)},
            {"nul2.lzh", test::lzh({LzhEntry(nul, data).with_crc(crc16)}, 2)},
            {"dir4.rar", test::rar4({RarEntry("d.txt", data)
                                         .as_directory()
                                         .unix_mode(0100644, false)
                                         .with_crc(crc32)})},
        };
    };
    CancelFlag cancel{false};
    for (const auto& [name, bytes] : cases(false)) {
        SCOPED_TRACE(name);
        write_file(t / ("good-" + name), bytes);
        auto opened = open_any(t / ("good-" + name), Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, 1u);
        EXPECT_EQ(tested->verified, 1u);
        EXPECT_EQ(tested->warnings, std::vector<std::string>{});
    }
    for (const auto& [name, bytes] : cases(true)) {
        SCOPED_TRACE(name);
        write_file(t / name, bytes);
        auto opened = open_any(t / name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        const std::string told =
            (name == "dir4.rar" ? std::string("d.txt") : nul) + ": suma kontrolna sie nie zgadza";
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(tested.error().detail_text(), told);
        auto report = extract_any(*opened, t / "out" / name, ExtractLimits{}, quiet, cancel);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().detail_text(), told);
        EXPECT_EQ(tree(t / "out" / name), (std::map<std::string, std::string>{}));
    }
}

// Where bsdtar fails before it brought an entry, the walk knows which one
// it was reading.
// The data that the header of an entry of another kind carries (a pipe, a
// file type Unix has not) is read and held to its CRC, or the run fails
// naming the entry, by its place where its name is blank; nothing is
// written or claimed of it, so nothing is warned of either, nor of a link
// whose target no check covers.
TEST(SystemTar, DataOfEntriesOfOtherKindsIsCheckedAndNeverWarnedOf) {
    TempDir t;
    const std::string data(32, 'x');
    const auto odd = [&](std::string name) {
        return RarEntry(std::move(name), data).unix_mode(0170644, true);
    };
    const auto pipe = [&](std::string name) {
        return RarEntry(std::move(name), data).unix_mode(010644, true);
    };
    const struct Case {
        const char* archive;
        std::string bytes;
        std::vector<std::string> specials;  // none: the run fails with `error`
        std::string error;
    } cases[] = {
        {"blank.rar", test::rar5({odd("   ")}), {"   "}, ""},
        {"blank-crc.rar",
         test::rar5({odd("   ").with_crc(1)}),
         {},
         "RAR: pozycja nr 1: suma kontrolna sie nie zgadza"},
        {"blank-packed.rar",
         test::rar5({odd("   ").packed()}),
         {},
         "RAR: pozycja nr 1: systemowy libarchive nie odczytał tego pliku"},
        {"pipes.rar", test::rar5({pipe("p1"), pipe("p2")}), {"p1", "p2"}, ""},
        {"pipes-crc.rar",
         test::rar5({pipe("p1"), pipe("p2").with_crc(1)}),
         {},
         "p2: suma kontrolna sie nie zgadza"},
        {"pipes-packed.rar",
         test::rar5({pipe("p1").packed(), pipe("p2")}),
         {},
         "RAR: p1: systemowy libarchive nie odczytał tego pliku"},
        {"links.cpio",
         cpio_newc({{"a.txt", CPIO_FILE | 0644, "a"}, {"l", CPIO_LINK | 0777, "a.txt"}}),
         {},
         ""},
    };
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        write_file(t / c.archive, c.bytes);
        auto opened = open_any(t / c.archive, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        auto tested = test_archive(*opened, 1, quiet, cancel);
        auto report = extract_any(*opened, t / "out" / c.archive, ExtractLimits{}, quiet, cancel);
        if (!c.error.empty()) {
            ASSERT_FALSE(tested);
            EXPECT_EQ(tested.error().kind(), ErrorKind::corrupted);
            EXPECT_EQ(tested.error().detail_text(), c.error);
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().detail_text(), c.error);
            continue;
        }
        ASSERT_TRUE(tested) << tested.error().message();
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(tested->specials_skipped, c.specials);
        EXPECT_EQ(report->specials_skipped, c.specials);
        EXPECT_EQ(tested->warnings, std::vector<std::string>{});
        EXPECT_EQ(report->warnings, std::vector<std::string>{});
    }
}

TEST(SystemTar, AFailureBeforeAnEntryCameNamesTheEntryComingNext) {
    TempDir t;
    write_file(
        t / "packed.rar",
        test::rar5({RarEntry("a.txt", "zapisane, choć opisane jako skompresowane").packed()}));
    CancelFlag cancel{false};
    auto opened = open_any(t / "packed.rar", Credentials{});
    const std::string message = opened ? [&] {
        auto tested = test_archive(*opened, 1, quiet, cancel);
        return tested ? std::string() : tested.error().detail_text();
    }()
                                       : opened.error().detail_text();
    EXPECT_EQ(message, "RAR: a.txt: dane są uszkodzone");
}

// LHa for UNIX keeps a link's target in its name ("name|target") and
// stores the link with the folders' method "-lhd-": read as bsdtar reads it,
// by its mode, the link is skipped and nothing else appears but its folder,
// which bsdtar makes too.
TEST(SystemTar, LzhLinksAreSkippedAsBsdtarReadsThem) {
    TempDir t;
    CancelFlag cancel{false};
    for (const int level : {0, 1, 2}) {
        for (const std::string method : {"-lh0-", "-lhd-"}) {
            SCOPED_TRACE(std::to_string(level) + method);
            const fs::path archive = t / ("links" + std::to_string(level) + method + ".lzh");
            write_file(
                archive,
                test::lzh(
                    {LzhEntry("file1", "hello\n").with_mode(0100644),
                     LzhEntry("dir2/symlink1|../file1").with_mode(0120777).with_method(method),
                     LzhEntry("dir3").with_mode(040755).with_method("-lhd-")},
                    level));
            auto opened = open_any(archive, Credentials{});
            ASSERT_TRUE(opened) << opened.error().message();
            std::vector<std::string> rows;
            for (const ListingRow& r : opened->entries()) rows.push_back(r.path);
            EXPECT_EQ(rows, (std::vector<std::string>{
                                "file1", "dir2/symlink1 (dowiązanie - pomijane)", "dir3"}));
            const fs::path dest = t / "out" / archive.filename();
            auto report = extract_any(*opened, dest, ExtractLimits{}, quiet, cancel);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_EQ(report->links_skipped, std::vector<std::string>{"dir2/symlink1"});
            EXPECT_EQ(report->unsafe_paths, std::vector<std::string>{});
            EXPECT_EQ(report->verified, 1u);
            EXPECT_EQ(report->warnings, std::vector<std::string>{});
            EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{
                                      {"file1", "hello\n"}, {"dir2", "<dir>"}, {"dir3", "<dir>"}}));
        }
    }
}

// A file in a method the system reader cannot unpack (LHa's -lh1- to
// -lh4-, LArc's -lzs- and -lz5-) is no damage: the listing shows it and
// says so; a test or an unpacking refuses it as unsupported, naming the
// method, and writes nothing of it. The files before it come whole, an
// empty one in that method too (it has nothing to unpack).
TEST(SystemTar, AnLzhMethodTheReaderCannotUnpackIsUnsupportedNotDamage) {
    TempDir t;
    CancelFlag cancel{false};
    for (const int level : {0, 1, 2}) {
        for (const std::string method : {"-lh1-", "-lh4-", "-lz5-"}) {
            // LArc's methods come in level 0 headers alone (libarchive
            // takes them in no other).
            if (method[2] == 'z' && level > 0) continue;
            SCOPED_TRACE(std::to_string(level) + method);
            const std::string name = "m" + std::to_string(level) + method + ".lzh";
            write_file(
                t / name,
                test::lzh({LzhEntry("a.txt", "pierwszy"), LzhEntry("pusty").with_method(method),
                           LzhEntry("gpl-2", "dane w tej metodzie").with_method(method)},
                          level));
            const std::string told =
                "LZH: gpl-2: metoda kompresji " + method + " nie jest obsługiwana";
            auto opened = open_any(t / name, Credentials{});
            ASSERT_TRUE(opened) << opened.error().message();
            std::vector<std::string> rows;
            for (const ListingRow& r : opened->entries()) rows.push_back(r.path);
            EXPECT_EQ(rows, (std::vector<std::string>{"a.txt", "pusty", "gpl-2"}));
            EXPECT_EQ(opened->notes(), std::vector<std::string>{told});
            EXPECT_EQ(opened->cut_short(), "");
            auto tested = test_archive(*opened, 1, quiet, cancel);
            ASSERT_FALSE(tested);
            EXPECT_EQ(tested.error().kind(), ErrorKind::unsupported);
            EXPECT_EQ(tested.error().detail_text(), told);
            const fs::path dest = t / "out" / name;
            auto report = extract_any(*opened, dest, ExtractLimits{}, quiet, cancel);
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().kind(), ErrorKind::unsupported);
            EXPECT_EQ(report.error().detail_text(), told);
            EXPECT_EQ(tree(dest),
                      (std::map<std::string, std::string>{{"a.txt", "pierwszy"}, {"pusty", ""}}));
        }
    }
}

// A name in a code page the C library has no converter for ends
// libarchive's reading at its header, bsdtar's as the child's: every command
// fails naming the entry and the page as what the reader cannot read, not as
// damage, and what came before it is unpacked.
TEST(SystemTar, AnLzhNameInACodePageWithoutConverterIsUnsupportedNotDamage) {
    TempDir t;
    CancelFlag cancel{false};
    const struct Case {
        std::uint32_t code_page;
        const char* charset;  // as libarchive names it
    } cases[] = {
        {70000, "CP70000"},  // never passed to the child
        {12345, "CP12345"},  // passed, and the C library has none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset);
        const std::string name = std::to_string(c.code_page) + ".lzh";
        write_file(
            t / name,
            test::lzh(
                {LzhEntry("a.txt", "pierwszy").with_header(test::lzh_code_page(c.code_page)),
                 LzhEntry("b.txt", "drugi"),
                 LzhEntry("caf\xe9.txt", "kawa").with_header(test::lzh_code_page(c.code_page)),
                 LzhEntry("z.txt", "ostatni")},
                2));
        ASSERT_NE(sh(t.path(), "LC_ALL=C.UTF-8 bsdtar -tf " + name + " >/dev/null 2>&1"), 0);
        const std::string told = std::string("LZH: caf\xef\xbf\xbd.txt: nazwa w kodowaniu ") +
                                 c.charset + " nie jest obsługiwana przez systemowy libarchive";
        auto opened = open_any(t / name, Credentials{});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), ErrorKind::unsupported);
        EXPECT_EQ(opened.error().detail_text(), told);
        auto through = open_to_read_through(t / name, Credentials{});
        ASSERT_TRUE(through) << through.error().message();
        const fs::path dest = t / "out" / name;
        auto report = extract_any(*through, dest, ExtractLimits{}, quiet, cancel);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().kind(), ErrorKind::unsupported);
        EXPECT_EQ(report.error().detail_text(), told);
        // Nothing of it or past it is written; an ASCII name in the same
        // code page before it is.
        const std::map<std::string, std::string> written = tree(dest);
        EXPECT_EQ(written.count("a.txt"), 1u);
        for (const auto& [path, content] : written) EXPECT_TRUE(path < "c") << path;
    }
}

// Every method id bsdtar reads is known by its content, whatever the
// file's name.
TEST(SystemTar, EveryLzhMethodIsKnownByContent) {
    TempDir t;
    for (const std::string method : {"-lh0-", "-lh5-", "-lhd-", "-lzs-", "-lz4-", "-lz5-"}) {
        SCOPED_TRACE(method);
        std::string bytes = test::lzh({LzhEntry("f")}, 0);
        bytes.replace(2, 5, method);
        // The level 0 header's checksum byte counts the method too.
        unsigned sum = 0;
        for (std::size_t i = 2; i < 2u + static_cast<unsigned char>(bytes[0]); ++i)
            sum += static_cast<unsigned char>(bytes[i]);
        bytes[1] = static_cast<char>(sum & 0xFF);
        write_file(t / "a.bin", bytes);
        auto format = detect_format(t / "a.bin");
        ASSERT_TRUE(format) << format.error().message();
        EXPECT_EQ(*format, ArchiveFormat::lzh_cpio);
        EXPECT_EQ(archive_label(t / "a.bin", *format), "LZH");
    }
}

TEST(SystemTar, EncryptedRarDataIsToldAsSuchAndNoPasswordIsAsked) {
    TempDir t;
    const std::string sealed(32, 'x');
    const std::vector<RarEntry> entries = {RarEntry("a.txt", sealed).claims(10).sealed(),
                                           RarEntry("jawny.txt", "jawny")};
    const std::string data_sealed =
        "dane zaszyfrowane - hasło nieobsługiwane przez systemowy libarchive";
    const std::string password = "RAR; z hasłem nie jest obsługiwany przez systemowy libarchive";
    const struct Case {
        const char* archive;
        std::string bytes;
        const char* described;
        bool names_hidden;
        std::uint64_t modified;  // the time the listing shows (RAR 5's are left out)
    } cases[] = {
        {"data4.rar", test::rar4(entries), data_sealed.c_str(), false, 133801632000000000ull},
        {"data5.rar", test::rar5(entries), data_sealed.c_str(), false, 0},
        {"headers4.rar", test::rar4({RarEntry("a.txt", sealed)}, 0x0080),
         "nagłówki i dane zaszyfrowane - hasło nieobsługiwane przez systemowy libarchive", true, 0},
        {"headers5.rar", test::rar5({}, true),
         "nagłówki i dane zaszyfrowane - hasło nieobsługiwane przez systemowy libarchive", true, 0},
    };
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        write_file(t / c.archive, c.bytes);
        auto info = describe_encryption(t / c.archive);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->text, c.described);
        EXPECT_EQ(info->names_hidden, c.names_hidden);
        EXPECT_FALSE(info->encrypted);  // no password the system's reader could use is asked for
        auto opened = open_any(t / c.archive, Credentials{});
        if (c.names_hidden) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().kind(), ErrorKind::unsupported);
            EXPECT_EQ(opened.error().detail_text(), password);
            continue;
        }
        // Clear headers list without a password, and the listing says
        // what is encrypted.
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->encryption(), data_sealed);
        const Listing rows = opened->entries();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].path, "a.txt");
        EXPECT_EQ(rows[0].size, 10u);
        EXPECT_EQ(rows[0].modified, c.modified);
        EXPECT_EQ(rows[1].path, "jawny.txt");
        EXPECT_EQ(rows[1].size, 5u);
        // Its data stays refused, whether the archive was listed first or not.
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().kind(), ErrorKind::unsupported);
        EXPECT_EQ(tested.error().detail_text(), password);
        auto through = open_to_read_through(t / c.archive, Credentials{});
        ASSERT_FALSE(through);
        EXPECT_EQ(through.error().kind(), ErrorKind::unsupported);
        EXPECT_EQ(through.error().detail_text(), password);
    }
}

// A first volume whose last file goes on in the next: bsdtar pads it (RAR
// 5) or fails with no word (RAR 4, as a volume). The listing shows every
// entry and names that file; a test refuses it by name.
TEST(SystemTar, AFirstVolumeListsItsEntriesAndNamesTheFileThatGoesOn) {
    TempDir t;
    const std::vector<RarEntry> entries = {RarEntry("a.txt", "pierwszy"),
                                           RarEntry("c.txt", "początek").claims(100).split_from(2)};
    const std::pair<const char*, std::string> archives[] = {
        {"part4.rar", test::rar4(entries)},
        {"part5.rar", test::rar5(entries)},
        {"volume4.part1.rar", test::first_volume(test::rar4(entries))},
        {"volume5.part1.rar", test::first_volume(test::rar5(entries))},
    };
    const std::string goes_on = "plik RAR dzielony między woluminy (c.txt)";
    CancelFlag cancel{false};
    for (const auto& [name, bytes] : archives) {
        SCOPED_TRACE(name);
        write_file(t / name, bytes);
        auto opened = open_any(t / name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        std::vector<std::pair<std::string, std::uint64_t>> rows;
        for (const ListingRow& row : opened->entries()) rows.emplace_back(row.path, row.size);
        EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::uint64_t>>{{"a.txt", 8},
                                                                            {"c.txt", 100}}));
        EXPECT_EQ(opened->notes(), std::vector<std::string>{goes_on});
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().kind(), ErrorKind::unsupported);
        EXPECT_EQ(tested.error().detail_text(), goes_on);
        const fs::path out = t / "out" / name;
        auto report = extract_any(*opened, out, ExtractLimits{}, quiet, cancel);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().detail_text(), goes_on);
        // a.txt may stay whole where it came before the refusal; c.txt never.
        for (const auto& [path, content] : tree(out)) {
            EXPECT_EQ(path, "a.txt");
            EXPECT_EQ(content, "pierwszy");
        }
    }
}

// What an archive lists, tests and unpacks: its rows (name and size), the
// report's file count, and the tree written.
struct ReadBack {
    std::vector<std::pair<std::string, std::uint64_t>> rows;
    std::uint64_t tested_files = 0;
    std::map<std::string, std::string> tree;
};

// Every read of `archive` that must succeed, into `out`.
ReadBack read_back(const fs::path& archive, const fs::path& out) {
    ReadBack r;
    auto opened = open_any(archive, Credentials{});
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return r;
    for (const ListingRow& row : opened->entries()) r.rows.emplace_back(row.path, row.size);
    CancelFlag cancel{false};
    auto tested = test_archive(*opened, 1, quiet, cancel);
    EXPECT_TRUE(tested) << tested.error().message();
    if (tested) r.tested_files = tested->files;
    auto report = extract_any(*opened, out, ExtractLimits{}, quiet, cancel);
    EXPECT_TRUE(report) << report.error().message();
    r.tree = tree(out);
    return r;
}

// An archive whose last member is a stored ZIP: bsdtar, handed a file it
// could seek in, found the ZIP's end record and read the inner ZIP in place
// of the archive (its files delivered, the archive's lost, or a sound
// archive failing its CRCs). Each gives its own two entries.
TEST(SystemTar, AZipStoredLastIsAMemberNeverTheArchive) {
    TempDir t;
    write_file(t / "in/evil.txt", "plik z wnętrza ZIP-a");
    ASSERT_EQ(sh(t.path(), "cd in && zip -0 -q ../last.zip evil.txt"), 0);
    const std::string zip = read_file(t / "last.zip");
    const std::string doc = "własny plik archiwum\n";
    write_file(t / "src/doc.txt", doc);
    write_file(t / "src/last.zip", zip);
    ASSERT_EQ(sh(t.path(),
                 "cd src && printf 'doc.txt\\nlast.zip\\n' | cpio -o -H bin --quiet > "
                 "../bin.cpio"),
              0);
    const std::vector<RarEntry> rar = {RarEntry("doc.txt", doc), RarEntry("last.zip", zip)};
    const std::vector<RarEntry> rar_no_crc = {RarEntry("doc.txt", doc).without_crc(),
                                              RarEntry("last.zip", zip).without_crc()};
    const std::pair<const char*, std::string> archives[] = {
        {"bin.cpio", read_file(t / "bin.cpio")},
        {"a4.rar", test::rar4(rar)},
        {"a5.rar", test::rar5(rar)},
        {"nocrc5.rar", test::rar5(rar_no_crc)},
        {"a1.lzh", test::lzh({LzhEntry("doc.txt", doc), LzhEntry("last.zip", zip)}, 1)},
    };
    for (const auto& [name, bytes] : archives) {
        SCOPED_TRACE(name);
        write_file(t / name, bytes);
        const ReadBack r = read_back(t / name, t / "out" / name);
        EXPECT_EQ(r.rows, (std::vector<std::pair<std::string, std::uint64_t>>{
                              {"doc.txt", doc.size()}, {"last.zip", zip.size()}}));
        EXPECT_EQ(r.tested_files, 2u);
        EXPECT_EQ(r.tree,
                  (std::map<std::string, std::string>{{"doc.txt", doc}, {"last.zip", zip}}));
    }
}

// A text that bsdtar would read as an mtree listing, whose "contents=" names a
// file of the machine: named like an archive bsdtar reads for us (LZH, cpio,
// RAR, CAB, ISO) it is refused, and in an image's free system area it is
// never read; the image gives its own file.
// Nothing the planted file holds reaches any output.
TEST(SystemTar, AnMtreeSpecIsNeverReadInPlaceOfTheArchive) {
    TempDir t;
    // Readable by anyone, so that only our reading can keep it out.
    fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const std::string planted = "PODRZUCONY-SEKRET-7f3a";
    write_file(t / "planted.txt", planted);
    const std::string spec =
        "#mtree\n./passwd type=file mode=0644 contents=" + (t / "planted.txt").native() + "\n";
    const char* notes[] = {"notes.lzh", "notes.lha", "notes.cpio",
                           "notes.rar", "notes.cab", "notes.iso"};
    for (const char* name : notes) write_file(t / name, spec);
    const std::string own = "własny plik obrazu\n";
    write_file(t / "src/a.txt", own);
    ASSERT_EQ(sh(t.path(), "genisoimage -quiet -R -no-pad -o img.iso src"), 0);
    std::string image = read_file(t / "img.iso");
    image.replace(0, spec.size(), spec);
    write_file(t / "img.iso", image);

    for (const char* name : notes) {
        SCOPED_TRACE(name);
        std::string kind = fs::path(name).extension().native().substr(1);
        for (char& c : kind) c = static_cast<char>(c - 'a' + 'A');
        auto opened = open_any(t / name, Credentials{});
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind(), ErrorKind::unsupported);
        // Detection itself refuses what it does not take by its name.
        auto format = detect_format(t / name);
        const std::string said = format ? "nierozpoznany format pliku: nazwa wskazuje na " + kind +
                                              ", ale zawartość pliku nie jest w tym formacie"
                                        : "nierozpoznany format pliku";
        EXPECT_EQ(opened.error().detail_text(), said);
        auto through = open_to_read_through(t / name, Credentials{});
        ASSERT_FALSE(through);
        EXPECT_EQ(through.error().detail_text(), opened.error().detail_text());
    }
    const ReadBack r = read_back(t / "img.iso", t / "out");
    EXPECT_EQ(r.rows, (std::vector<std::pair<std::string, std::uint64_t>>{{"a.txt", own.size()}}));
    EXPECT_EQ(r.tested_files, 1u);
    EXPECT_EQ(r.tree, (std::map<std::string, std::string>{{"a.txt", own}}));
    for (const auto& [path, content] : tree(t / "out"))
        EXPECT_EQ(content.find(planted), std::string::npos) << path;
}

// A binary cpio whose first file's data makes the file an old-style tar as
// well, which a reader of every format would prefer: read with the cpio
// reader alone, it lists, tests and unpacks as the cpio it is, its one file
// holding the tar's bytes.
TEST(SystemTar, ACpioThatIsATarAsWellReadsAsTheCpioItIs) {
    TempDir t;
    // A binary cpio of one file doc.txt whose data (all of the tar but the
    // cpio header and name at its start) holds a tar: in "name" form a
    // GNU long name record naming doc.txt, then doc.txt with other data; in
    // "plain" form an entry named by the cpio header's own bytes.
    write_file(t / "forge.py", R"PY(
import struct, sys
form, out = sys.argv[1], sys.argv[2]
def header(name, size, flag):
    h = bytearray(512)
    h[0:len(name)] = name
    h[100:108] = b"0000644\0"
    h[108:116] = b"0000000\0"
    h[116:124] = b"0000000\0"
    h[124:136] = b"%011o\0" % size
    h[136:148] = b"14500000000\0"
    h[156] = ord(flag)
    return h
def summed(h):
    h[148:156] = b" " * 8
    h[148:156] = b"%06o\0 " % sum(h)
    return h
fake = b"obcy plik\n"
blocks = []
if form == "name":
    blocks.append(None)
    blocks.append(b"doc.txt\0".ljust(512, b"\0"))
    blocks.append(summed(header(b"doc.txt", len(fake), "0")))
else:
    blocks.append(None)
blocks.append(fake.ljust(512, b"\0"))
blocks.append(bytes(1024))
data_size = sum(512 if b is None else len(b) for b in blocks) - 34
cpio = struct.pack("<13H", 0o70707, 0, 1, 0o100644, 0, 0, 1, 0, 0, 0, 8,
                   data_size >> 16, data_size & 0xFFFF) + b"doc.txt\0"
first = header(b"", len(fake) if form == "plain" else 8, "0" if form == "plain" else "L")
first[0:34] = cpio
blocks[0] = summed(first)
trailer = struct.pack("<13H", 0o70707, 0, 0, 0, 0, 0, 1, 0, 0, 0, 11, 0, 0) + b"TRAILER!!!\0\0"
whole = b"".join(bytes(b) for b in blocks) + trailer
open(out, "wb").write(whole + bytes(-len(whole) % 512))
)PY");
    ASSERT_EQ(sh(t.path(), "python3 forge.py name name.cpio && python3 forge.py plain plain.cpio"),
              0);
    // A reader of every format does read them as tar.
    ASSERT_EQ(sh(t.path(), "bsdtar -tf name.cpio | grep -qx doc.txt"), 0);
    const struct Case { const char* archive; } cases[] = {{"name.cpio"}, {"plain.cpio"}};
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        auto format = detect_format(t / c.archive);
        ASSERT_TRUE(format);
        EXPECT_EQ(*format, ArchiveFormat::lzh_cpio);
        // The cpio's file: all of the tar but the cpio's header and name.
        const std::string whole = read_file(t / c.archive);
        const ReadBack r = read_back(t / c.archive, t / "out" / c.archive);
        ASSERT_EQ(r.rows.size(), 1u);
        EXPECT_EQ(r.rows[0].first, "doc.txt");
        EXPECT_EQ(r.tested_files, 1u);
        ASSERT_EQ(r.tree.size(), 1u);
        const std::string got = r.tree.at("doc.txt");
        EXPECT_EQ(got.size(), r.rows[0].second);
        // Its data is the tar's bytes after the cpio's header and name, not
        // the tar's own file.
        EXPECT_EQ(got, whole.substr(34, got.size()));
        EXPECT_NE(got, "obcy plik\n");
    }
}

// Images as peer tools write them, read through the pairing with their
// directory records: bsdtar brings an image's files in the order their data
// lies, folders nested past the plain tree's depth where Rock Ridge moved
// them, a file's second name as a link, the boot catalog, a file in two
// sections, zisofs data, and an image whose trailing zeros are cut off.
// Each lists what bsdtar lists and unpacks every file bsdtar unpacks, byte
// for byte.
TEST(SystemTar, ImagesAreReadAsTheirDirectoryRecordsTellThem) {
    TempDir t;
    write_file(t / "src/one.txt", "jeden\n");
    write_file(t / "src/a/b/c/d/e/f/g/h/i/j/deep.txt", "gleboko\n");
    std::string boot;
    for (int i = 0; i < 2048; ++i) boot.push_back(static_cast<char>(i * 7));
    write_file(t / "src/boot/boot.img", boot);
    write_file(t / "src/zzz.txt", "z");
    fs::create_hard_link(t / "src/one.txt", t / "src/hard.txt");
    fs::create_symlink("one.txt", t / "src/sym");
    std::string seq;
    for (int i = 0; i < 20000; ++i) seq += std::to_string(i) + "\n";
    write_file(t / "z/seq.txt", seq);
    write_file(t / "me/p1.bin", std::string(2048, 'a'));
    write_file(t / "me/p2.bin", std::string(1000, 'b'));
    // The two files' records made one file of two sections, and an image
    // with its trailing zero sectors cut off.
    write_file(t / "patch.py", R"PY(
import sys
mode, src, out = sys.argv[1:]
b = bytearray(open(src, "rb").read())
if mode == "sections":
    one, two = b.find(b"P1.BIN;1") - 33, b.find(b"P2.BIN;1") - 33
    b[one + 33:one + 41] = b[two + 33:two + 41] = b"PB.BIN;1"
    b[one + 25] |= 0x80
else:
    end = len(b)
    while end > 0 and not any(b[end - 2048:end]):
        end -= 2048
    assert end < len(b)
    b = b[:end]
open(out, "wb").write(b)
)PY");
    ASSERT_EQ(sh(t.path(),
                 "genisoimage -quiet -R -J -b boot/boot.img -no-emul-boot -c boot/boot.cat "
                 "-o rj.iso src && xorriso -as mkisofs -quiet -R -J -o x.iso src 2>/dev/null && "
                 "genisoimage -quiet -o plain.iso src 2>/dev/null && "
                 "xorriso -outdev zf.iso -map z / -set_filter_r --zisofs / -- -commit "
                 ">/dev/null 2>&1 && genisoimage -quiet -o me0.iso me && "
                 "python3 patch.py sections me0.iso me.iso && "
                 "python3 patch.py padding rj.iso cut.iso"),
              0);
    for (const char* image : {"rj.iso", "x.iso", "plain.iso", "zf.iso", "me.iso", "cut.iso"}) {
        SCOPED_TRACE(image);
        const fs::path by_bsdtar = t / "bsdtar" / image;
        fs::create_directories(by_bsdtar);
        ASSERT_EQ(sh(t.path(), "bsdtar -xf " + std::string(image) + " -C " + by_bsdtar.native()),
                  0);
        // What bsdtar writes, but for links (of either kind): we skip them.
        std::map<std::string, std::string> want;
        std::set<std::string> names;
        for (const auto& [path, content] : tree(by_bsdtar)) {
            names.insert(path);
            if (content != "<link>" && path != "hard.txt" && path != "HARD.TXT")
                want[path] = content;
        }
        const ReadBack r = read_back(t / image, t / "out" / image);
        std::set<std::string> rows;
        for (const auto& [name, size] : r.rows) {
            std::string row = name;
            if (const std::size_t mark = row.find(" (dowiązanie"); mark != std::string::npos)
                row.resize(mark);
            rows.insert(row);
        }
        EXPECT_EQ(rows, names);
        std::map<std::string, std::string> got = r.tree;
        // A second name of a file is a link here or a copy of its file.
        for (const char* second : {"hard.txt", "HARD.TXT"})
            if (const auto it = got.find(second); it != got.end()) {
                EXPECT_EQ(it->second,
                          got[std::string(second) == "hard.txt" ? "one.txt" : "ONE.TXT"]);
                got.erase(it);
            }
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(read_file(t / "out/zf.iso/seq.txt"), seq);
    EXPECT_EQ(read_file(t / "out/me.iso/PB.BIN"), std::string(2048, 'a') + std::string(1000, 'b'));
}

// zisofs keeps a block of zeros as an empty range of its block pointers,
// and libarchive gives a file only up to its last block that holds bytes:
// a file of zeros, or one that ends in them, is whole all the same, as
// bsdtar and xorriso write it. A file that claims more than its pointers
// cover still breaks off.
TEST(SystemTar, AZisofsFileEndingInEmptyBlocksIsWhole) {
    TempDir t;
    std::string seq;
    for (int i = 0; i < 20000; ++i) seq += std::to_string(i) + "\n";
    const std::string zeros(100000, '\0');
    const std::string tail = std::string(40000, 'a') + zeros;
    // mkzftree compresses a file shorter than a block too: libarchive gives
    // its one empty block as a whole block of zeros.
    const std::map<std::string, std::string> whole = {{"zero.bin", zeros},
                                                      {"tail.bin", tail},
                                                      {"seq.txt", seq},
                                                      {"small.bin", std::string(1000, '\0')}};
    for (const auto& [name, data] : whole) write_file(t / "z" / name, data);
    write_file(t / "one/zero.bin", zeros);
    // The file's claim (its "ZF" entry and its data's header) made ten
    // times as large, its block pointers left as they were.
    write_file(t / "claim.py", R"PY(
import struct, sys
src, out = sys.argv[1:]
b = bytearray(open(src, "rb").read())
zf = b.find(b"ZF\x10\x01pz")
head = b.find(bytes([0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07]))
assert zf > 0 and head > 0
b[zf + 8:zf + 16] = struct.pack("<I", 1000000) + struct.pack(">I", 1000000)
b[head + 8:head + 12] = struct.pack("<I", 1000000)
open(out, "wb").write(b)
)PY");
    ASSERT_EQ(sh(t.path(),
                 "xorriso -outdev x.iso -map z / -set_filter_r --zisofs / -- -commit "
                 ">/dev/null 2>&1 && mkzftree z zf && genisoimage -quiet -R -z -o mk.iso zf && "
                 "xorriso -outdev one.iso -map one / -set_filter_r --zisofs / -- -commit "
                 ">/dev/null 2>&1 && python3 claim.py one.iso claim.iso"),
              0);
    for (const std::string image : {"x.iso", "mk.iso"}) {
        SCOPED_TRACE(image);
        for (const std::string peer : {"bsdtar", "xorriso"}) {
            const fs::path by_peer = t / peer / image;
            fs::create_directories(by_peer);
            // bsdtar says "Too much data" of small.bin's whole block of
            // zeros, and writes its 1,000 bytes.
            (void)sh(t.path(),
                     peer == "bsdtar"
                         ? "bsdtar -xf " + image + " -C " + by_peer.native() + " 2>/dev/null"
                         : "xorriso -osirrox on -indev " + image + " -extract / " +
                               by_peer.native() + " 2>/dev/null");
            EXPECT_EQ(tree(by_peer), whole) << peer;
        }
        const ReadBack r = read_back(t / image, t / "out" / image);
        EXPECT_EQ(r.tree, whole);
        EXPECT_EQ(r.tested_files, whole.size());
        std::map<std::string, std::uint64_t> rows(r.rows.begin(), r.rows.end());
        std::map<std::string, std::uint64_t> sizes;
        for (const auto& [name, data] : whole) sizes[name] = data.size();
        EXPECT_EQ(rows, sizes);
    }

    // The claim beyond the pointers: listed as claimed, never unpacked.
    const std::string told = "ISO: zero.bin: plik krotszy niz deklaruje archiwum";
    auto listed = open_any(t / "claim.iso", Credentials{});
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().detail_text(), told);
    auto opened = open_to_read_through(t / "claim.iso", Credentials{});
    ASSERT_TRUE(opened) << opened.error().message();
    CancelFlag cancel{false};
    for (const std::optional<fs::path>& to :
         {std::optional<fs::path>(t / "claimed"), std::optional<fs::path>()}) {
        auto report = extract_any(*opened, to, ExtractLimits::unlimited(1, ConflictPolicy::rename),
                                  quiet, cancel);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(report.error().detail_text(), told);
    }
    EXPECT_FALSE(fs::exists(t / "claimed/zero.bin"));
}

// The tree of the zisofs images below: big.txt of four blocks of text, and
// a.txt before it.
void write_zisofs_tree(const fs::path& root) {
    std::string text;
    for (int i = 0; text.size() < 101696; ++i) text += std::to_string(i) + " wiersz tekstu\n";
    write_file(root / "z/big.txt", text);
    write_file(root / "z/a.txt", "pierwszy\n");
}

// The start of a script that edits such an image (its first argument, the
// edited copy to its second): big.txt's zisofs header found at `head`, its
// size, block bits and count of blocks (four) read from it.
constexpr const char* BIG_ZISOFS_HEADER = R"PY(
import struct, sys
b = bytearray(open(sys.argv[1], "rb").read())
magic = bytes([0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07])
head = b.find(magic)
while head >= 0 and struct.unpack_from("<I", b, head + 8)[0] < 65536:
    head = b.find(magic, head + 1)
size, bits = struct.unpack_from("<I", b, head + 8)[0], b[head + 13]
blocks = (size + (1 << bits) - 1) >> bits
assert head > 0 and blocks == 4
)PY";

// A zisofs file that the reader would give with other data than it holds
// fails every reading naming it, and nothing of it stays on disk: one whose
// block pointers mark its last blocks empty while its extent still holds
// their data (zeros in their place; our walk tells it from the pointers),
// and one whose blocks unpack to more than it declares (only the reader
// tells it, after the file came, and every file that waited for it goes).
// Where the walk tells it, the sound file before it stays.
TEST(SystemTar, AZisofsFileReadAsOtherDataThanItHoldsFails) {
    TempDir t;
    write_zisofs_tree(t.path());
    write_file(t / "z/c.txt", "ostatni\n");
    // big.txt's data: every pointer after block N (of its four) set to
    // where that block begins ("empty N"), or its size ("ZF" entry and
    // header) made 100,000 bytes, its blocks left as they were ("shrink").
    write_file(t / "edit.py", std::string(BIG_ZISOFS_HEADER) + R"PY(mode = sys.argv[3]
if mode == "empty":
    first = int(sys.argv[4])
    begins = struct.unpack_from("<I", b, head + 16 + 4 * first)[0]
    for i in range(first + 1, blocks + 1):
        struct.pack_into("<I", b, head + 16 + 4 * i, begins)
else:
    zf = b.find(b"ZF\x10\x01pz")
    while zf >= 0 and struct.unpack_from("<I", b, zf + 8)[0] != size:
        zf = b.find(b"ZF\x10\x01pz", zf + 1)
    assert zf > 0
    b[zf + 8:zf + 16] = struct.pack("<I", 100000) + struct.pack(">I", 100000)
    struct.pack_into("<I", b, head + 8, 100000)
open(sys.argv[2], "wb").write(b)
)PY");
    ASSERT_EQ(sh(t.path(),
                 "xorriso -outdev x.iso -map z / -set_filter_r --zisofs / -- -commit "
                 ">/dev/null 2>&1 && mkzftree z zf && genisoimage -quiet -R -z -o mk.iso zf && "
                 "python3 edit.py x.iso x-last.iso empty 3 && "
                 "python3 edit.py x.iso x-two.iso empty 2 && "
                 "python3 edit.py mk.iso mk-two.iso empty 2 && "
                 "python3 edit.py x.iso x-shrink.iso shrink && "
                 "python3 edit.py mk.iso mk-shrink.iso shrink"),
              0);
    const std::string skipped =
        "ISO: big.txt: wskaźniki bloków zisofs pomijają część danych pliku zapisanych w obrazie";
    const std::string longer = "ISO: big.txt: dane dluzsze niz deklaruje archiwum";
    const struct Case {
        const char* image;
        const std::string& told;
    } cases[] = {{"x-last.iso", skipped},
                 {"x-two.iso", skipped},
                 {"mk-two.iso", skipped},
                 {"x-shrink.iso", longer},
                 {"mk-shrink.iso", longer}};
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        // The listing fails, or shows its rows and then fails.
        auto listed = open_any(t / c.image, Credentials{});
        const Status whole = listed ? listing_whole(*listed) : Status(std::move(listed).error());
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(whole.error().detail_text(), c.told);
        auto opened = open_to_read_through(t / c.image, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        const fs::path out = t / "out" / c.image;
        for (const std::optional<fs::path>& to :
             {std::optional<fs::path>(out), std::optional<fs::path>()}) {
            auto report = extract_any(
                *opened, to, ExtractLimits::unlimited(1, ConflictPolicy::rename), quiet, cancel);
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().kind(), ErrorKind::corrupted);
            EXPECT_EQ(report.error().detail_text(), c.told);
        }
        const auto kept = tree(out);
        EXPECT_EQ(kept.count("big.txt"), 0u);
        if (&c.told == &skipped) {
            EXPECT_EQ(kept, (std::map<std::string, std::string>{{"a.txt", "pierwszy\n"}}));
        }
    }
}

// zisofs block pointers that cannot mean the file's data: one repeated in
// the middle (the block after it then spans two blocks' streams), one past
// the extent, one going back, one inside a block's stream. libarchive's
// reader turns forever on the bytes a block's stream leaves over: the image
// is refused before it starts, naming the file, by a listing, a test and an
// extraction alike.
TEST(SystemTar, ZisofsPointersThatCannotMeanTheDataAreRefusedUpFront) {
    TempDir t;
    write_zisofs_tree(t.path());
    // big.txt's pointers (its four blocks and the end) as `p`, each one the
    // expression given in its place ("_" keeps it).
    write_file(t / "edit.py", std::string(BIG_ZISOFS_HEADER) + R"PY(edits = sys.argv[3].split(",")
p = [struct.unpack_from("<I", b, head + 16 + 4 * i)[0] for i in range(5)]
for i, e in enumerate(edits):
    if e != "_":
        struct.pack_into("<I", b, head + 16 + 4 * i, eval(e))
open(sys.argv[2], "wb").write(b)
)PY");
    ASSERT_EQ(sh(t.path(),
                 "xorriso -outdev x.iso -map z / -set_filter_r --zisofs / -- -commit "
                 ">/dev/null 2>&1 && "
                 "python3 edit.py x.iso repeated.iso _,_,'p[1]' && "
                 "python3 edit.py x.iso past.iso _,_,_,'p[4]+5000','p[4]+6000' && "
                 "python3 edit.py x.iso back.iso _,_,_,'p[1]' && "
                 "python3 edit.py x.iso inside.iso _,'p[1]+700'"),
              0);
    const std::string told =
        "ISO: big.txt: wskaźniki bloków zisofs nie zgadzają się z danymi pliku";
    CancelFlag cancel{false};
    for (const char* image : {"repeated.iso", "past.iso", "back.iso", "inside.iso"}) {
        SCOPED_TRACE(image);
        auto listed = open_any(t / image, Credentials{});
        const Status whole = listed ? listing_whole(*listed) : Status(std::move(listed).error());
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(whole.error().detail_text(), told);
        // Opened for reading through it already fails, or its extraction
        // and its test do.
        auto opened = open_to_read_through(t / image, Credentials{});
        if (!opened) {
            EXPECT_EQ(opened.error().kind(), ErrorKind::corrupted);
            EXPECT_EQ(opened.error().detail_text(), told);
            continue;
        }
        const fs::path out = t / "out" / image;
        for (const std::optional<fs::path>& to :
             {std::optional<fs::path>(out), std::optional<fs::path>()}) {
            auto report = extract_any(
                *opened, to, ExtractLimits::unlimited(1, ConflictPolicy::rename), quiet, cancel);
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().kind(), ErrorKind::corrupted);
            EXPECT_EQ(report.error().detail_text(), told);
        }
        EXPECT_TRUE(tree(out).empty());
    }
}

// A plain ISO 9660 image (no Rock Ridge, no Joliet), byte by byte, as
// NetBSD's makefs lays one out: descriptors, path tables, the root with
// folders A and C, each holding a 6-byte file; its volume 25 blocks, the
// file 150 blocks of padding longer. `edit` changes it before it is
// written.
std::string makefs_image(const std::function<void(std::string&)>& edit) {
    constexpr std::size_t BLOCK = 2048;
    const auto le16 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    };
    const auto be16 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
    };
    const auto le32 = [&](std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    const auto be32 = [&](std::uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); };
    const auto both16 = [&](std::uint32_t v) { return le16(v) + be16(v); };
    const auto both32 = [&](std::uint32_t v) { return le32(v) + be32(v); };
    const auto record = [&](const std::string& name, std::uint32_t extent, std::uint32_t size,
                            char flags) {
        std::string r = std::string(2, '\0') + both32(extent) + both32(size) +
                        std::string{126, 12, 17, 12, 0, 0, 0} + flags + std::string(2, '\0') +
                        both16(1) + static_cast<char>(name.size()) + name;
        if (r.size() % 2 != 0) r.push_back('\0');
        r[0] = static_cast<char>(r.size());
        return r;
    };
    constexpr std::uint32_t PATH_L = 18, PATH_M = 19, ROOT = 20, A = 21, C = 22, B = 23, D = 24;
    const auto directory = [&](std::uint32_t own, std::uint32_t parent, const std::string& rest) {
        std::string d = record(std::string(1, '\0'), own, BLOCK, 2) +
                        record(std::string(1, '\1'), parent, BLOCK, 2) + rest;
        d.resize(BLOCK, '\0');
        return d;
    };
    const auto path_table = [&](const auto& number32, const auto& number16) {
        return std::string{1, 0} + number32(ROOT) + number16(1) + std::string(2, '\0') +
               std::string{1, 0} + number32(A) + number16(1) + "A" + std::string(1, '\0') +
               std::string{1, 0} + number32(C) + number16(1) + "C" + std::string(1, '\0');
    };
    const std::string path_l = path_table(le32, le16);
    std::string image(175 * BLOCK, '\0');
    const auto put = [&](std::size_t at, const std::string& bytes) {
        image.replace(at, bytes.size(), bytes);
    };
    const std::size_t pvd = 16 * BLOCK;
    put(pvd, std::string{1} + "CD001" + std::string{1});
    put(pvd + 8, "NetBSD" + std::string(26, ' '));
    put(pvd + 40, "MAKEFS" + std::string(26, ' '));
    put(pvd + 80, both32(25));
    put(pvd + 120,
        both16(1) + both16(1) + both16(BLOCK) + both32(static_cast<std::uint32_t>(path_l.size())));
    put(pvd + 140, le32(PATH_L));
    put(pvd + 148, be32(PATH_M));
    put(pvd + 156, record(std::string(1, '\0'), ROOT, BLOCK, 2));
    put(pvd + 190, std::string(813 - 190, ' '));
    for (const std::size_t at : {pvd + 813, pvd + 830, pvd + 847, pvd + 864})
        put(at, std::string(16, '0'));
    put(pvd + 881, std::string{1});
    put(17 * BLOCK, std::string{'\xff'} + "CD001" + std::string{1});
    put(PATH_L * BLOCK, path_l);
    put(PATH_M * BLOCK, path_table(be32, be16));
    put(ROOT * BLOCK, directory(ROOT, ROOT, record("A", A, BLOCK, 2) + record("C", C, BLOCK, 2)));
    put(A * BLOCK, directory(A, ROOT, record("B.;1", B, 6, 0)));
    put(C * BLOCK, directory(C, ROOT, record("D.;1", D, 6, 0)));
    put(B * BLOCK, "hello\n");
    put(D * BLOCK, "hello\n");
    edit(image);
    return image;
}

// An image libarchive's one ISO reader will not take (its primary
// descriptor fails the reader's checks of fields nothing else reads) that
// our walk of its directory records reads whole is read as the records
// tell, as 7zz and xorriso read it: folders, and files from their plain
// extents. A file whose data no plain extent holds (interleaved, zisofs) or
// whose extent runs past the file's end is refused, named (the latter by a
// listing too, as a file cut short); an image whose
// records the walk could not read whole (a folder past the file's end, or
// one not begun by its "." record) is refused as before.
TEST(SystemTar, AnImageTheReaderWillNotTakeIsReadAsItsDirectoryRecordsTellIt) {
    TempDir t;
    constexpr std::size_t PVD = 16 * 2048;
    // The descriptor's last reserved bytes as spaces; its big-endian path
    // table placed past the volume's declared end.
    const auto spaces = [](std::string& image) {
        image.replace(PVD + 1395, 2048 - 1395, 2048 - 1395, ' ');
    };
    const auto path_past_end = [](std::string& image) {
        image.replace(PVD + 148, 4, std::string{0, 0, 0, 30});
    };
    // D's record (the last of C's folder): interleaved; its extent past the
    // file's end; C's folder past the file's end.
    const std::size_t d_record = 22 * 2048 + 34 + 34;
    const auto interleaved = [&](std::string& image) {
        spaces(image);
        image[d_record + 26] = 1;
        image[d_record + 27] = 1;
    };
    const auto beyond = [&](std::string& image) {
        spaces(image);
        image.replace(d_record + 2, 8, std::string{'\xf0', 0, 0, 0, 0, 0, 0, '\xf0'});
    };
    const auto folder_beyond = [&](std::string& image) {
        spaces(image);
        const std::size_t c_record = 20 * 2048 + 34 + 34 + 34;
        image.replace(c_record + 2, 8, std::string{'\xf0', 0, 0, 0, 0, 0, 0, '\xf0'});
    };
    write_file(t / "z/zero.bin", std::string(100000, '\0'));
    ASSERT_EQ(sh(t.path(),
                 "xorriso -outdev zisofs0.iso -map z / -set_filter_r --zisofs / -- "
                 "-commit >/dev/null 2>&1"),
              0);
    // C's folder not begun by its own "." record (its records 3 bytes on).
    const auto misaligned = [&](std::string& image) {
        spaces(image);
        image.replace(22 * 2048, 2048, std::string(3, '\0') + image.substr(22 * 2048, 2045));
    };
    std::string zisofs = read_file(t / "zisofs0.iso");
    spaces(zisofs);
    write_file(t / "zisofs.iso", zisofs);
    const std::map<std::string, std::string> files = {
        {"A", "<dir>"}, {"A/B", "hello\n"}, {"C", "<dir>"}, {"C/D", "hello\n"}};
    const struct Case {
        const char* name;
        std::function<void(std::string&)> edit;
        const char* told;  // nothing: read whole
        bool lists = true;
        bool listed_whole = true;  // false: its listing shows the rows, then fails as told
    } cases[] = {
        {"spaces.iso", spaces, nullptr},
        {"path.iso", path_past_end, nullptr},
        {"interleaved.iso", interleaved, "ISO: C/D: systemowy libarchive nie odczytał tego pliku"},
        {"beyond.iso", beyond, "ISO: C/D: plik krotszy niz deklaruje archiwum", true, false},
        {"folder-beyond.iso", folder_beyond, "nierozpoznany format pliku", false},
        {"misaligned.iso", misaligned, "nierozpoznany format pliku", false},
        {"zisofs.iso", nullptr, "ISO: zero.bin: systemowy libarchive nie odczytał tego pliku"},
    };
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.edit) write_file(t / c.name, makefs_image(c.edit));
        // The one reader refuses each.
        const fs::path out = t / "out" / c.name;
        if (!c.told) {
            const fs::path by_7zz = t / "7zz" / c.name;
            ASSERT_EQ(sh(t.path(), "7zz x -y -o" + by_7zz.native() + " " + c.name + " >/dev/null"),
                      0);
            EXPECT_EQ(tree(by_7zz), files);
            const ReadBack r = read_back(t / c.name, out);
            EXPECT_EQ(r.tree, files);
            EXPECT_EQ(r.tested_files, 2u);
            EXPECT_EQ(r.rows, (std::vector<std::pair<std::string, std::uint64_t>>{
                                  {"A", 0}, {"C", 0}, {"A/B", 6}, {"C/D", 6}}));
            continue;
        }
        auto listed = open_any(t / c.name, Credentials{});
        ASSERT_EQ(static_cast<bool>(listed), c.lists);
        if (!listed) {
            EXPECT_EQ(listed.error().detail_text(), c.told);
        } else {
            const Status whole = listing_whole(*listed);
            ASSERT_EQ(static_cast<bool>(whole), c.listed_whole);
            if (!whole) {
                EXPECT_EQ(whole.error().detail_text(), c.told);
            }
        }
        auto opened = open_to_read_through(t / c.name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        auto report = extract_any(*opened, out, ExtractLimits{}, quiet, cancel);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().detail_text(), c.told);
        EXPECT_FALSE(fs::exists(out / "C/D"));
    }
}

// GNU cpio in every form it writes, with hard links and an empty file, read
// as before: its own entries; the "tar" form (a tar without the "ustar"
// mark, known as cpio by its name only) as the tar it is.
TEST(SystemTar, EveryGnuCpioFormGivesItsOwnEntries) {
    TempDir t;
    write_file(t / "src/d/f", "a\n");
    write_file(t / "src/empty", "");
    write_file(t / "in/evil.txt", "plik z wnętrza ZIP-a");
    ASSERT_EQ(sh(t.path(), "cd in && zip -0 -q ../src/last.zip evil.txt"), 0);
    fs::create_hard_link(t / "src/d/f", t / "src/d/g");
    for (const char* form : {"newc", "odc", "crc", "bin", "tar", "ustar"}) {
        SCOPED_TRACE(form);
        const std::string name = std::string(form) + ".cpio";
        // (A tar without the "ustar" mark ending in a ZIP is detection's
        // matter: the ZIP's end record decides there.)
        const bool old_tar = std::string(form) == "tar";
        ASSERT_EQ(
            sh(t.path(), std::string("cd src && find . ") + (old_tar ? "! -name last.zip " : "") +
                             "| cpio -o --quiet -H " + form + " > ../" + name),
            0);
        const ReadBack r = read_back(t / name, t / "out" / form);
        std::set<std::string> rows;
        for (const auto& [row, size] : r.rows) rows.insert(row);
        EXPECT_TRUE(rows.count("d/f") && rows.count("empty"));
        EXPECT_EQ(rows.count("evil.txt"), 0u);
        EXPECT_EQ(r.tree.at("d/f"), "a\n");
        EXPECT_EQ(r.tree.at("empty"), "");
        if (!old_tar) {
            EXPECT_EQ(r.tree.at("last.zip"), read_file(t / "src/last.zip"));
        }
    }
}

// ---------------------------------------------------------------------------
// The child reads one format, with no filter, and nothing else; what it
// brings is paired with our walk by name, kind and size.

// The text as uuencode writes it, from its "begin" line to its "end" line.
std::string uuencoded(const std::string& text) {
    const auto digit = [](unsigned v) { return static_cast<char>(v == 0 ? '`' : 32 + v); };
    std::string out = "begin 644 f\n";
    for (std::size_t at = 0; at < text.size(); at += 45) {
        const std::string line = text.substr(at, 45);
        out.push_back(digit(static_cast<unsigned>(line.size())));
        for (std::size_t i = 0; i < line.size(); i += 3) {
            unsigned v = 0;
            for (std::size_t k = 0; k < 3; ++k)
                v = (v << 8) | (i + k < line.size() ? static_cast<std::uint8_t>(line[i + k]) : 0u);
            for (int k = 3; k >= 0; --k) out.push_back(digit((v >> (6 * k)) & 0x3F));
        }
        out.push_back('\n');
    }
    return out + "`\nend\n";
}

// A sound cpio whose first name holds, before its NUL, a uuencoded listing
// that names a file of the machine to read in, and whose later entries are
// folders of the listing's names: a reader that let any other format or
// filter bid on its bytes would deliver that file. Read with Landlock and
// with Landlock made unavailable, in every ASCII form, it lists, tests and
// unpacks its own entries, and no byte of the planted file comes out.
TEST(SystemTar, TheCpioOfAnUuencodedListingGivesItsOwnEntriesAndNoFileOfTheMachine) {
    TempDir t;
    // Readable by anyone, so that only the reading can keep it out.
    fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const std::string planted = "PODRZUCONY-SEKRET-91c2";
    write_file(t / "planted.txt", planted);
    fs::permissions(t / "planted.txt", fs::perms::owner_read | fs::perms::owner_write |
                                           fs::perms::group_read | fs::perms::others_read);
    const std::string listing =
        "#mtree\n./passwd type=file mode=0644 contents=" + (t / "planted.txt").native() +
        "\n./other type=file contents=" + (t / "planted.txt").native() + "\n";
    const std::string first = "abc\n" + uuencoded(listing);
    const std::vector<CpioEntry> entries = {{first, CPIO_FILE | 0644, "własne dane\n"},
                                            {"passwd", CPIO_DIR | 0755},
                                            {"other", CPIO_DIR | 0755}};
    const std::pair<const char*, std::string> archives[] = {
        {"newc.cpio", cpio_newc(entries)},
        {"crc.cpio", cpio_newc(entries, true)},
        {"odc.cpio", test::cpio_odc(entries)},
    };
    struct Withheld {
        explicit Withheld(bool on) { platform::set_confinement_withheld_for_tests(on); }
        ~Withheld() { platform::set_confinement_withheld_for_tests(false); }
    };
    CancelFlag cancel{false};
    for (const bool withheld : {false, true}) {
        Withheld seam(withheld);
        for (const auto& [name, bytes] : archives) {
            SCOPED_TRACE(std::string(name) + (withheld ? " without Landlock" : ""));
            write_file(t / name, bytes);
            auto opened = open_any(t / name, Credentials{});
            ASSERT_TRUE(opened) << opened.error().message();
            std::vector<std::pair<std::string, bool>> rows;
            for (const ListingRow& r : opened->entries()) rows.emplace_back(r.path, r.is_dir());
            EXPECT_EQ(rows, (std::vector<std::pair<std::string, bool>>{
                                {first, false}, {"passwd", true}, {"other", true}}));
            auto tested = test_archive(*opened, 1, quiet, cancel);
            ASSERT_TRUE(tested) << tested.error().message();
            EXPECT_EQ(tested->files, 1u);
            const fs::path dest = t / "out" / (std::string(withheld ? "open-" : "") + name);
            auto report = extract_any(*opened, dest, ExtractLimits{}, quiet, cancel);
            ASSERT_TRUE(report) << report.error().message();
            for (const auto& [path, content] : tree(dest)) {
                EXPECT_EQ(content.find(planted), std::string::npos) << path;
                if (content != "<dir>") {
                    EXPECT_EQ(content, "własne dane\n") << path;
                }
            }
            EXPECT_EQ(tree(dest).count("passwd"), 1u);
            EXPECT_EQ(tree(dest).at("passwd"), "<dir>");
        }
    }
}

// A stand-in for the child that brings a stream the archive does not hold:
// an entry of another kind than its header's, or a file of another size,
// fails the run, naming it; nothing of it is written.
TEST(SystemTar, AnEntryOfAnotherKindOrSizeThanItsHeaderFailsTheRun) {
    TempDir t;
    fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const std::string secret = "z pliku maszyny\n";
    const struct Case {
        const char* name;
        std::vector<CpioEntry> archive;
        std::vector<CpioEntry> stream;
    } cases[] = {
        // A delivered file where the archive has a folder of its name.
        {"file-for-folder", {{"passwd", CPIO_DIR | 0755}}, {{"passwd", CPIO_FILE | 0644, secret}}},
        // And the reverse.
        {"folder-for-file", {{"a.txt", CPIO_FILE | 0644, "abc"}}, {{"a.txt", CPIO_DIR | 0755}}},
        {"file-for-link", {{"l", CPIO_LINK | 0777, "a.txt"}}, {{"l", CPIO_FILE | 0644, secret}}},
        {"file-for-pipe", {{"p", CPIO_FIFO | 0644}}, {{"p", CPIO_FILE | 0644, secret}}},
        {"other-size", {{"a.txt", CPIO_FILE | 0644, "abc"}}, {{"a.txt", CPIO_FILE | 0644, secret}}},
        // The same size, another kind: the kind alone fails it.
        {"empty-file-for-folder", {{"passwd", CPIO_DIR | 0755}}, {{"passwd", CPIO_FILE | 0644}}},
        {"folder-for-empty-file", {{"a.txt", CPIO_FILE | 0644}}, {{"a.txt", CPIO_DIR | 0755}}},
        {"file-for-link-of-its-size",
         {{"l", CPIO_LINK | 0777, "a.txt"}},
         {{"l", CPIO_FILE | 0644, "a.txt"}}},
        {"empty-file-for-pipe", {{"p", CPIO_FIFO | 0644}}, {{"p", CPIO_FILE | 0644}}},
        {"empty-file-for-device",
         {{"c", CPIO_CHAR | 0644, "", 1, 0, 1, 3}},
         {{"c", CPIO_FILE | 0644}}},
    };
    struct Restore {
        ~Restore() {
            set_reader_stand_in_for_tests(std::nullopt);
            platform::set_confinement_withheld_for_tests(false);
        }
    } restore;
    // The stand-in reads its stream from a file: the view of the files is
    // left open to it.
    platform::set_confinement_withheld_for_tests(true);
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = t / (std::string(c.name) + ".cpio");
        const fs::path stream = t / (std::string(c.name) + ".stream");
        write_file(archive, cpio_newc(c.archive));
        write_file(stream, cpio_newc(c.stream));
        fs::permissions(stream, fs::perms::owner_read | fs::perms::owner_write |
                                    fs::perms::group_read | fs::perms::others_read);
        set_reader_stand_in_for_tests(seam::ReaderStandIn{
            "/bin/sh", {"-c", "/bin/cat '" + stream.native() + "'; /bin/cat > /dev/null"}});
        const std::string told =
            "CPIO: " + c.archive[0].name + ": systemowy libarchive podał inną pozycję niż nagłówek";
        auto listed = open_any(archive, Credentials{});
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(listed.error().detail_text(), told);
        auto opened = open_to_read_through(archive, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        const fs::path dest = t / "out" / c.name;
        for (const std::optional<fs::path>& to :
             {std::optional<fs::path>(dest), std::optional<fs::path>()}) {
            auto report = extract_any(*opened, to, ExtractLimits{}, quiet, cancel);
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().detail_text(), told);
        }
        for (const auto& [path, content] : tree(dest)) EXPECT_EQ(content, "<dir>") << path;
    }
}

// Names as the archive wrote them, each from a small hand-made archive:
// LZH names in a declared code page and in the level-2 UTF-16 fields, a CAB
// name in Shift-JIS whose second byte is a backslash, a RAR 5 file's
// version after its name, a RAR 5 name written decomposed, an ISO file
// stored as zisofs: each lists as bsdtar lists it, tests and unpacks.
// Names in no character set the archive declares are shown with U+FFFD as
// in every other format. A RAR 5 file made on Unix keeps its run bit. A
// CAB's UTF-8 names keep the Unicode form they were written in, as a ZIP's,
// a cpio's and an image's do: one decomposed and one composed are two files
// (bsdtar here writes both as the composed one).
TEST(SystemTar, NamesAreReadAsTheArchiveWroteThem) {
    TempDir t;
    const auto le32 = [](std::uint32_t v) {
        std::string out;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return out;
    };
    const auto utf16 = [](const std::u16string& text) {
        std::string out;
        for (const char16_t u : text) {
            out.push_back(static_cast<char>(u & 0xFF));
            out.push_back(static_cast<char>(u >> 8));
        }
        return out;
    };
    const std::string kanji = "\x8a\xbf\x8e\x9a.txt";  // 漢字.txt in code page 932
    const std::string hyo = "\x95\x5c.txt";            // 表.txt: its second byte is "\"
    write_file(t / "cp932.lzh",
               test::lzh({LzhEntry(kanji, "kanji\n").with_header("\x46" + le32(932))}, 2));
    write_file(t / "utf16.lzh", test::lzh({LzhEntry("", "test\n")
                                               .with_header("\x45" + utf16(u"ÜÖÄüöä") + "\xff\xff")
                                               .with_header("\x44" + utf16(u"テスト.txt"))},
                                          2));
    write_file(t / "latin1.lzh", test::lzh({LzhEntry("caf\xe9.txt", "cafe\n")}, 2));
    write_file(t / "latin1-0.lzh", test::lzh({LzhEntry("caf\xe9.txt", "cafe\n")}, 0));
    write_file(t / "sjis.lzh", test::lzh({LzhEntry(kanji, "kanji\n")}, 2));
    // A code page of its own for each of nine names: the child loads every
    // converter before its filter, however many. Code pages no converter is
    // named for leave ASCII names as they are.
    std::vector<LzhEntry> paged;
    for (const std::uint32_t cp : {1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 866})
        paged.push_back(LzhEntry(std::to_string(cp) + "-\xe0\xe1.txt", std::to_string(cp) + "\n")
                            .with_header(test::lzh_code_page(cp)));
    write_file(t / "pages.lzh", test::lzh(paged, 2));
    write_file(t / "nopage.lzh",
               test::lzh({LzhEntry("a.txt", "a\n").with_header(test::lzh_code_page(0)),
                          LzhEntry("b.txt", "b\n").with_header(test::lzh_code_page(70000))},
                         2));
    write_file(t / "cp932.cab", cab_stored({{hyo, "hyo\n"}, {"d\\a.txt", "a\n"}}));
    const std::string nfd = "e\xcc\x81.txt", nfc = "\xc3\xa9.txt";
    write_file(t / "forms" / nfd, "nfd\n");
    write_file(t / "forms" / nfc, "nfc\n");
    ASSERT_EQ(sh(t / "forms", "gcab -c ../forms.cab '" + nfd + "' '" + nfc + "'"), 0);
    write_file(t / "version.rar", test::rar5({RarEntry("bin/2to3", "v0\n"),
                                              RarEntry("bin/2to3", "v1\n").file_version(1)}));
    write_file(t / "nfd.rar", test::rar5({RarEntry("cafe\xcc\x81.txt", "nfd\n")}));
    write_file(t / "mode.rar",
               test::rar5({RarEntry("run.sh", "#!/bin/sh\n").unix_mode(0100755, true),
                           RarEntry("plain.txt", "p\n").unix_mode(0100644, true)}));
    std::string seq;
    for (int i = 0; i < 20000; ++i) seq += std::to_string(i) + "\n";
    write_file(t / "z/seq.txt", seq);
    ASSERT_EQ(sh(t.path(), "mkzftree z zf && genisoimage -quiet -R -z -o zf.iso zf"), 0);
    const std::string bad = "\xef\xbf\xbd";
    const struct Case {
        const char* archive;
        // The names unpacked, with their data; none: bsdtar's listing has them.
        std::map<std::string, std::string> files;
        bool bsdtar_reads = true;
    } cases[] = {
        {"cp932.lzh", {{"漢字.txt", "kanji\n"}}},
        {"utf16.lzh", {{"ÜÖÄüöä", "<dir>"}, {"ÜÖÄüöä/テスト.txt", "test\n"}}},
        {"latin1.lzh", {{"caf" + bad + ".txt", "cafe\n"}}, false},
        {"latin1-0.lzh", {{"caf" + bad + ".txt", "cafe\n"}}, false},
        {"sjis.lzh", {{bad + bad + bad + bad + ".txt", "kanji\n"}}, false},
        {"pages.lzh",
         {{"1250-ŕá.txt", "1250\n"},
          {"1251-аб.txt", "1251\n"},
          {"1252-àá.txt", "1252\n"},
          {"1253-ΰα.txt", "1253\n"},
          {"1254-àá.txt", "1254\n"},
          {"1255-אב.txt", "1255\n"},
          {"1256-àل.txt", "1256\n"},
          {"1257-ąį.txt", "1257\n"},
          {"866-рс.txt", "866\n"}}},
        {"nopage.lzh", {{"a.txt", "a\n"}, {"b.txt", "b\n"}}},
        {"cp932.cab", {{bad + "\\.txt", "hyo\n"}, {"d", "<dir>"}, {"d/a.txt", "a\n"}}},
        {"forms.cab", {{nfd, "nfd\n"}, {nfc, "nfc\n"}}, false},
        {"version.rar", {{"bin", "<dir>"}, {"bin/2to3", "v0\n"}, {"bin/2to3;1", "v1\n"}}},
        {"nfd.rar", {{"café.txt", "nfd\n"}}},
        {"mode.rar", {{"run.sh", "#!/bin/sh\n"}, {"plain.txt", "p\n"}}},
        {"zf.iso", {{"seq.txt", seq}}},
    };
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        if (c.bsdtar_reads) {
            // What bsdtar unpacks, its bytes that are no UTF-8 shown as ours are.
            const fs::path peer = t / "peer" / c.archive;
            fs::create_directories(peer);
            ASSERT_EQ(sh(t.path(), std::string("LC_ALL=C.UTF-8 bsdtar -xf ") + c.archive + " -C '" +
                                       peer.native() + "'"),
                      0);
            std::map<std::string, std::string> peer_files;
            for (const auto& [name, content] : tree(peer)) peer_files[utf8_lossy(name)] = content;
            EXPECT_EQ(peer_files, c.files);
        }
        auto opened = open_any(t / c.archive, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        std::set<std::string> rows;
        for (const ListingRow& r : opened->entries())
            if (!r.is_dir()) rows.insert(r.path);
        std::set<std::string> files;
        for (const auto& [name, content] : c.files)
            if (content != "<dir>") files.insert(name);
        EXPECT_EQ(rows, files);
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, files.size());
        const fs::path dest = t / "out" / c.archive;
        auto report = extract_any(*opened, dest, ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(tree(dest), c.files);
        EXPECT_TRUE(report->unsafe_paths.empty());
        // Read through without a listing first, the same.
        auto through = open_to_read_through(t / c.archive, Credentials{});
        ASSERT_TRUE(through) << through.error().message();
        auto again = extract_any(*through, std::nullopt, ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->files, files.size());
    }
    EXPECT_EQ(mode_bits(t / "out/mode.rar/run.sh"), masked(0755));
    EXPECT_EQ(mode_bits(t / "out/mode.rar/plain.txt"), masked(0644));
}

// A RAR 5 entry of a kind no file system has, or of a name of nothing but
// blanks, that carries data: its data is held to its CRC, or the run fails
// naming it by its place; a test never ends well counting no file.
TEST(SystemTar, AnEntryOfAnUnknownKindWithDataIsCheckedOrNamed) {
    TempDir t;
    std::string noise;
    std::uint32_t x = 11;
    for (int i = 0; i < 32; ++i) {
        x = x * 1103515245 + 12345;
        noise.push_back(static_cast<char>(x >> 16));
    }
    const auto odd = [&](std::uint32_t mode) {
        return RarEntry("   ", noise).unix_mode(mode, true);
    };
    const struct Case {
        const char* archive;
        RarEntry entry;
        std::string error;  // empty: it reads, skipped as a special file
    } cases[] = {
        {"unknown-packed.rar", odd(0170644).packed(),
         "RAR: pozycja nr 1: systemowy libarchive nie odczytał tego pliku"},
        {"unknown-unchecked.rar", odd(0170644).without_crc(),
         "RAR: pozycja nr 1: systemowy libarchive nie odczytał tego pliku"},
        {"unknown-checked.rar", odd(0170644), ""},
        {"untyped-packed.rar", odd(0644).packed(),
         "RAR: pozycja nr 1: systemowy libarchive nie odczytał tego pliku"},
        // Data libarchive fails to unpack: its own failure, or ours where
        // what it unpacked fails the CRC.
        {"file-packed.rar", odd(0100644).packed(), "RAR: pozycja nr 1: "},
    };
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        write_file(t / c.archive, test::rar5({c.entry}));
        for (const bool listed : {true, false}) {
            auto opened = listed ? open_any(t / c.archive, Credentials{})
                                 : open_to_read_through(t / c.archive, Credentials{});
            if (!opened) {
                EXPECT_TRUE(opened.error().detail_text().starts_with(c.error))
                    << opened.error().detail_text();
                continue;
            }
            auto tested = test_archive(*opened, 1, quiet, cancel);
            if (c.error.empty()) {
                ASSERT_TRUE(tested) << tested.error().message();
                EXPECT_EQ(tested->specials_skipped, std::vector<std::string>{"   "});
                continue;
            }
            ASSERT_FALSE(tested);
            EXPECT_EQ(tested.error().kind(), ErrorKind::corrupted);
            EXPECT_TRUE(tested.error().detail_text().starts_with(c.error))
                << tested.error().detail_text();
        }
    }
}

// Bytes the walk cannot read as a header are never passed over for what
// the child makes of them: the archive is damaged there, and listing,
// testing and unpacking fail naming the place. A fuzzed RAR 5 whose one
// file header is shorter than its flags need (bsdtar lists one nameless
// entry of no kind from it and fails to decode its data); a RAR 5 file
// header after a sound entry whose flags promise fields it does not hold;
// bytes after an LZH member that are no header.
TEST(SystemTar, AHeaderTheWalkCannotReadFailsEveryCommandNamingItsPlace) {
    TempDir t;
    const std::string fuzzed = test::rar5_short_file_header();
    ASSERT_EQ(fuzzed.size(), 307u);
    // Two bytes: type 2 (a file), flags 0x03 (an extra area and data
    // follow), and no more; its CRC is sound. The end header follows it.
    const std::string fields("\x02\x02\x03", 3);
    std::string short_header;
    test::rar_le(short_header, test::rar_crc(fields), 4);
    std::string after_one = test::rar5({RarEntry("a.txt", "pierwszy")});
    const std::string end_header = after_one.substr(after_one.size() - 8);
    after_one.resize(after_one.size() - 8);
    after_one += short_header + fields + end_header;
    const struct Case {
        const char* archive;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"fuzzed.rar", fuzzed, "RAR: pozycja nr 1: nagłówek pozycji jest uszkodzony"},
        {"after-one.rar", after_one, "RAR: pozycja nr 2: nagłówek pozycji jest uszkodzony"},
        {"junk.lzh", test::lzh({LzhEntry("a.txt", "pierwszy")}, 0, false) + std::string(32, '\x1a'),
         "LZH: pozycja nr 2: nagłówek pozycji jest uszkodzony"},
    };
    CancelFlag cancel{false};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        write_file(t / c.archive, c.bytes);
        auto listed = open_any(t / c.archive, Credentials{});
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(listed.error().detail_text(), c.error);
        auto through = open_to_read_through(t / c.archive, Credentials{});
        ASSERT_TRUE(through) << through.error().message();
        auto tested = test_archive(*through, 1, quiet, cancel);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(tested.error().detail_text(), c.error);
        auto report = extract_any(*through, t / "out" / c.archive, ExtractLimits{}, quiet, cancel);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().detail_text(), c.error);
    }
}

}  // namespace
}  // namespace varlo

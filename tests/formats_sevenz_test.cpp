/*
 * Checks the 7z reader against archives that the 7zz program packs while the test runs, so the
 * expected contents are known byte for byte. Each test writes files to a temporary folder, makes
 * it the working folder, runs 7zz there and opens the result with open_file. Most then pass the
 * reader to read_all, which gathers the entries into maps, and expect_sample compares these with
 * what was written. The working folder belongs to the whole process, so it must be set before 7zz
 * runs, and the tests end back at "/".
 */
#include "core/formats/sevenz.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/sevenz_aes.h"
#include "core/hashing.h"
#include "tests/cli/run_cli.h"
#include "tests/support/temp_dir.h"

namespace varlo::sevenz {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string SEVEN_ZIP = "/usr/bin/7zz";
const std::string PYTHON = "/usr/bin/python3";
const char* POLISH_NAME = "zażółć gęślą jaźń.txt";

test::CliRun run_tool(const std::string& program, const std::vector<std::string>& args) {
    // Names are handed to the tools as UTF-8 whatever this process's locale is.
    ::setenv("LC_ALL", "C.UTF-8", 1);
    test::CliRunOptions opt;
    opt.program = program;
    return test::run_cli(args, opt);
}

// The peer tools take the files' names relative to the working folder.
void cd(const fs::path& dir) {
    if (::chdir(dir.c_str()) != 0) std::abort();
}

SecretBuffer secret(std::string_view s) { return SecretBuffer::from_slice(s); }

// Text that compresses, with a varying part so runs differ.
std::string compressible(std::size_t n, unsigned seed) {
    std::string s;
    s.reserve(n);
    // Unsigned arithmetic wraps, so a given seed yields the same text on every run.
    std::uint32_t x = seed * 2654435761u + 1;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += "linia " + std::to_string(x % 1000) + " tekstu do spakowania; ";
    }
    // Pieces are 30 to 32 characters long, so the loop usually overshoots n and the last piece is
    // cut here. With n = 0 the loop is skipped and the text is empty.
    s.resize(n);
    return s;
}

// The files every archive of these tests holds, relative to its root.
std::map<std::string, std::string> sample_files() {
    return {
        {"a.txt", "hello 7z\n"},
        {"dir/b.txt", compressible(300000, 1)},
        {"dir/sub/c.bin", compressible(70000, 2)},
        {"empty.txt", ""},
        {POLISH_NAME, "Zażółć gęślą jaźń\n"},
    };
}

void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [name, data] : files) write_file(root / name, data);
    // The map names files only, so a folder with nothing in it has to be made separately;
    // expect_sample looks for it by this name.
    fs::create_directories(root / "emptydir");
}

// Both containers are sorted by name, so the order of entries in the archive plays no part in the
// comparison.
struct Read {
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
};

// Every entry through walk(), data read in odd-sized pieces.
Result<Read> read_all(Reader& reader) {
    Read out;
    // The callback can return only true or false, so a read error is kept here and handed on after
    // the walk.
    std::optional<CoreError> failure;
    Status st = reader.walk([&](std::size_t, const Entry& e, ByteReader& data) {
        if (e.is_dir) {
            out.dirs.insert(e.name);
            return true;
        }
        // Indexing creates the map entry before the first read, which is how a file without data
        // still gets counted. Two entries of the same name would be joined into one body and fail
        // the content check.
        std::string& body = out.files[e.name];
        // The size divides none of the larger samples: 300000 bytes need at least 39 reads, the
        // last one partial.
        std::array<std::uint8_t, 7777> buf;
        for (;;) {
            auto got = data.read(buf);
            if (!got) {
                failure = std::move(got).error();
                return false;
            }
            if (*got == 0) break;
            body.append(reinterpret_cast<const char*>(buf.data()), *got);
        }
        return true;
    });
    // An error of the walk itself takes precedence over one met while reading an entry's data.
    if (!st) return std::move(st).error();
    if (failure) return std::move(*failure);
    return out;
}

Result<Reader> open_file(const fs::path& p, std::optional<std::string_view> password = {}) {
    std::optional<SecretBuffer> pw;
    if (password) pw = secret(*password);
    // No password becomes a null pointer, while an empty one becomes a pointer to an empty secret,
    // so tests can tell the two apart.
    return open_7z(p, pw ? &*pw : nullptr, 1);
}

// Equal counts plus every expected name found means there are no extra files. The ASSERT leaves
// only this helper, so the calling test carries on after it. Contents are compared inside
// EXPECT_TRUE so that a mismatch prints a size, not hundreds of thousands of bytes.
void expect_sample(const Read& r, const std::map<std::string, std::string>& files) {
    EXPECT_EQ(r.files.size(), files.size());
    for (const auto& [name, data] : files) {
        auto it = r.files.find(name);
        ASSERT_NE(it, r.files.end()) << name;
        EXPECT_TRUE(it->second == data) << name << ": " << it->second.size() << " bytes";
    }
    EXPECT_TRUE(r.dirs.count("emptydir")) << "folder entry";
}

// ---------------------------------------------------------------------------
// Archives made by 7zz

struct PeerCase {
    const char* name;
    std::vector<std::string> switches;
    bool executable = false;  // add a program: 7zz then puts a branch filter in front
};

TEST(SevenZipReaderTest, ReadsArchivesOf7zzByteExact) {
    TempDir tmp;
    auto files = sample_files();
    write_tree(tmp / "src", files);
    std::string program = read_file("/usr/bin/ls");
    ASSERT_GT(program.size(), 50000u);
    const std::vector<PeerCase> cases = {
        {"lzma2_solid", {"-m0=lzma2", "-ms=on"}},
        {"lzma2_apart", {"-m0=lzma2", "-ms=off"}},
        {"lzma2_threads", {"-m0=lzma2", "-mx1", "-mmt=4", "-ms=on"}},
        {"lzma", {"-m0=lzma"}},
        {"copy", {"-m0=copy"}},
        {"deflate", {"-m0=deflate"}, true},
        {"bzip2", {"-m0=bzip2", "-mmt=2"}, true},
        {"header_plain", {"-mhc=off"}},
        {"bcj", {"-mf=BCJ"}, true},
        {"bcj2", {"-mf=BCJ2"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so prog.bin and big.txt are expected only where they are
        // added.
        auto expected = files;
        fs::path src = tmp / "src";
        if (c.executable) {
            expected["prog.bin"] = program;
            write_file(src / "prog.bin", program);
        } else {
            // All cases share one source folder. Without this, the program left by "bzip2" would
            // be packed into "header_plain" and break the file count. Removing a file that isn't
            // there is no error.
            fs::remove(src / "prog.bin");
        }
        // The peer's multi-threaded LZMA2 splits into blocks with dictionary resets.
        if (std::string(c.name) == "lzma2_threads") {
            expected["big.txt"] = compressible(3 << 20, 9);
            write_file(src / "big.txt", expected["big.txt"]);
        } else {
            fs::remove(src / "big.txt");
        }
        const fs::path archive = tmp / (std::string(c.name) + ".7z");
        std::vector<std::string> args = {"a", "-t7z", "-bd", "-y"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        args.push_back(archive.string());
        args.push_back("./*");
        cd(src);
        auto made = run_tool(SEVEN_ZIP, args);
        ASSERT_EQ(made.exit_code, 0) << made.err << made.out;

        auto reader = open_file(archive);
        ASSERT_TRUE(reader) << reader.error().message();
        EXPECT_FALSE(reader->content_encrypted());
        EXPECT_FALSE(reader->header_encrypted());
        auto got = read_all(*reader);
        ASSERT_TRUE(got) << got.error().message();
        expect_sample(*got, expected);
        for (const auto& e : reader->entries()) {
            if (e.name == "empty.txt") {
                EXPECT_TRUE(!e.has_stream && !e.is_dir && e.size == 0);
            }
        }

        // One entry on its own, from the middle of its folder.
        const auto& entries = reader->entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].name != "dir/sub/c.bin") continue;
            auto one = reader->open_entry(i);
            ASSERT_TRUE(one) << one.error().message();
            Bytes body;
            ASSERT_TRUE(read_to_end(**one, body));
            EXPECT_EQ(std::string(body.begin(), body.end()), files["dir/sub/c.bin"]);
        }
    }
    cd("/");
}

TEST(SevenZipReaderTest, EncryptedArchivesOf7zzNeedTheirPassword) {
    TempDir tmp;
    auto files = sample_files();
    write_tree(tmp / "src", files);
    cd((tmp / "src"));
    struct Case {
        const char* name;
        bool hide_names;
    };
    for (const Case c : {Case{"names_visible", false}, Case{"names_hidden", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path archive = tmp / (std::string(c.name) + ".7z");
        std::vector<std::string> args = {"a", "-t7z", "-bd", "-pTajne hasło", archive.string(), "./*"};
        // Index 3 is just after "a", "-t7z" and "-bd", which keeps the switch ahead of the archive
        // name and the file pattern.
        if (c.hide_names) args.insert(args.begin() + 3, "-mhe=on");
        auto made = run_tool(SEVEN_ZIP, args);
        ASSERT_EQ(made.exit_code, 0) << made.err << made.out;

        // Without a password: hidden names stop the opening; visible ones list
        // but their data asks for the password.
        auto bare = open_file(archive);
        // With hidden names an empty password must be reported as a missing one, not as a wrong
        // one.
        auto empty_pw = open_file(archive, "");
        if (c.hide_names) {
            ASSERT_FALSE(bare);
            EXPECT_EQ(bare.error().kind(), ErrorKind::password_required);
            ASSERT_FALSE(empty_pw);
            EXPECT_EQ(empty_pw.error().kind(), ErrorKind::password_required);
        } else {
            ASSERT_TRUE(bare) << bare.error().message();
            EXPECT_TRUE(bare->content_encrypted());
            EXPECT_FALSE(bare->header_encrypted());
            // Five files and three folders make eight entries.
            EXPECT_EQ(bare->entries().size(), files.size() + 3);  // with dir, dir/sub, emptydir
            auto data = read_all(*bare);
            ASSERT_FALSE(data);
            EXPECT_EQ(data.error().kind(), ErrorKind::password_required);
        }

        auto wrong = open_file(archive, "inne hasło");
        if (c.hide_names) {
            ASSERT_FALSE(wrong);
            EXPECT_EQ(wrong.error().kind(), ErrorKind::wrong_password);
        } else {
            // The list of names is not encrypted here, so a wrong password goes unnoticed until
            // data is read.
            ASSERT_TRUE(wrong);
            auto data = read_all(*wrong);
            ASSERT_FALSE(data);
            EXPECT_EQ(data.error().kind(), ErrorKind::wrong_password);
        }

        auto right = open_file(archive, "Tajne hasło");
        ASSERT_TRUE(right) << right.error().message();
        EXPECT_TRUE(right->content_encrypted());
        EXPECT_EQ(right->header_encrypted(), c.hide_names);
        auto data = read_all(*right);
        ASSERT_TRUE(data) << data.error().message();
        expect_sample(*data, files);
    }
    cd("/");
}

// Both flags must describe the archive itself, not whether the caller supplied a password.
TEST(SevenZipReaderTest, PlainArchiveWithAPasswordIsDescribedAsUnencrypted) {
    TempDir tmp;
    write_file(tmp / "a.txt", "abc");
    cd(tmp.path());
    auto made = run_tool(SEVEN_ZIP, {"a", "-t7z", "-bd", "plain.7z", "a.txt"});
    cd("/");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto reader = open_file(tmp / "plain.7z", "jakieś hasło");
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_FALSE(reader->content_encrypted());
    EXPECT_FALSE(reader->header_encrypted());
}

TEST(SevenZipReaderTest, SplitArchiveReadsAcrossItsParts) {
    TempDir tmp;
    auto files = sample_files();
    write_tree(tmp / "src", files);
    cd((tmp / "src"));
    // Copying without compression keeps the data above 370000 bytes, so parts of 40960 bytes
    // number at least ten and the larger files run across several of them.
    auto made = run_tool(SEVEN_ZIP, {"a", "-t7z", "-bd", "-v40k", "-m0=copy", (tmp / "split.7z").string(), "./*"});
    cd("/");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // Proves the archive really was split; only the first part's path is given to the reader
    // below.
    ASSERT_TRUE(fs::exists(tmp / "split.7z.002"));
    auto reader = open_file(tmp / "split.7z.001");
    ASSERT_TRUE(reader) << reader.error().message();
    auto got = read_all(*reader);
    ASSERT_TRUE(got) << got.error().message();
    expect_sample(*got, files);
}

}  // namespace
}  // namespace varlo::sevenz

// The tar family and ZIP through the one pack driver: what the report says,
// that the archive the driver puts in place opens in the peer tools with
// every file as it was, the hidden-names container, and that a failed or
// cancelled run leaves nothing beside the output.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/formats/mod.h"
#include "core/formats/table.h"
#include "core/formats/tar/write.h"
#include "core/formats/write.h"
#include "core/jobs/pack.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "tests/support/peer_tool.h"
#include "tests/support/random_data.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::polish_text;
using test::random_bytes;
using test::read_file;
using test::run_tool;
using test::TempDir;
using test::write_file;

// Packs small trees made under a TempDir and checks the outcome from three sides: the returned
// report, what is left in the folder, and the files that come back out. One test drives the format
// writers directly through a session; the others call pack_archive. sample_tree returns a map of
// names to contents, and that map is the reference for file counts, byte sums and the comparison
// after extraction. Peer tools are run as shell commands whose exit status, and sometimes output,
// is checked. q wraps a path in single quotes for that shell, so the path must hold no single
// quote itself.
std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

// A peer tool's command line, names read and written as UTF-8.
std::pair<int, std::string> peer(const std::string& command) {
    // The assignment in front applies to the one command that follows it, so pass a single command
    // and not a chain. The first of the pair is the status the tests compare with 0, the second
    // the text the tool printed.
    return run_tool("LC_ALL=C.UTF-8 " + command);
}

// The peer tools these tests need; a machine without one skips with its name.
#define REQUIRE_TOOLS(...)                                                                  \
    for (const char* tool : {__VA_ARGS__})                                                  \
        if (run_tool(std::string("command -v ") + tool).first != 0)                         \
            GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)";

// Names of exactly 100 and 101 bytes with the folder in front, a Polish
// name, an empty file, an empty folder and one file of more than one block.
std::map<std::string, std::string> sample_tree(const fs::path& root) {
    // The prefix takes 5 bytes, so the names get 95 and 96 letters and the stored paths come to
    // 100 and 101. The name field of a tar header holds 100 bytes, so the first just fits and the
    // second does not.
    const std::string prefix = "dane/";
    // Keys are relative to the folder dane and values are the exact contents. Callers use the map
    // both for the expected sizes and for comparing what was extracted, so a file added here is
    // checked everywhere.
    std::map<std::string, std::string> files = {
        {std::string(100 - prefix.size(), 'a'), "sto"},
        {std::string(101 - prefix.size(), 'b'), "sto jeden"},
        {"zażółć gęślą jaźń.txt", polish_text(5000)},
        {"pusty.txt", ""},
        {"pod/duży.bin", polish_text(4u << 20) + random_bytes(300000, 3)},
    };
    // Nothing creates dane or dane/pod beforehand, so this relies on write_file making the parent
    // folders.
    for (const auto& [name, data] : files) write_file(root / "dane" / name, data);
    // The empty folder is not in the returned map. Tests have to account for it on their own, as
    // the third folder in the count and with a check after extraction.
    fs::create_directories(root / "dane" / "pusty-folder");
    return files;
}

// Counts file contents only: folders, names and archive headers add nothing, and the empty file
// adds 0. This is the figure expected as bytes_in and as the final progress value.
std::uint64_t sum_sizes(const std::map<std::string, std::string>& files) {
    std::uint64_t total = 0;
    for (const auto& [name, data] : files) total += data.size();
    return total;
}

// Everything in `dir` but the entries named.
std::vector<std::string> others_in(const fs::path& dir, const std::vector<std::string>& known) {
    // Looks at the top level of the folder only. A known name that is missing is not reported, and
    // the order of the result follows the directory, so callers compare it with an empty list.
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (std::find(known.begin(), known.end(), name) == known.end()) found.push_back(name);
    }
    return found;
}

// The extension names both the archives and the extraction folder. The member_test text is the
// start of a command to which the quoted archive path is appended.
struct TarCase {
    ArchiveFormat format;
    const char* extension;
    const char* member_test;  // the compressor's own test, "" for plain tar
};

// A new row also needs its archives and extraction folder in the list of known names at the end of
// the test, and its tool in REQUIRE_TOOLS.
const TarCase TAR_CASES[] = {
    {ArchiveFormat::tar, "tar", ""},
    {ArchiveFormat::tar_gz, "tar.gz", "gzip -t"},
    {ArchiveFormat::tar_bz2, "tar.bz2", "bzip2 -t"},
    {ArchiveFormat::tar_xz, "tar.xz", "xz -t"},
    {ArchiveFormat::tar_zst, "tar.zst", "zstd -t"},
};

// Each format is packed with one thread and then with eight, and the two archives are compared
// byte for byte. The peers then read only the eight-thread archive, which stands for both.
TEST(ForeignPackTest, TarFamilyThroughTheDriverOpensInPeerToolsWithTheSameBytesForAnyThreadCount) {
    // GTEST_SKIP returns from the function it is written in, so this has to stand in the test body
    // itself, ahead of the work.
    REQUIRE_TOOLS("tar", "bsdtar", "7zz", "gzip", "bzip2", "xz", "zstd");
    TempDir tmp;
    const auto files = sample_tree(tmp.path());
    for (const TarCase& c : TAR_CASES) {
        SCOPED_TRACE(c.extension);
        // Kept outside the thread loop because the run with one thread fills it and the run with
        // eight reads it, so 1 must come first in the list.
        std::string bytes_one;
        for (const std::uint64_t threads : {1u, 8u}) {
            const fs::path out = tmp / fmt::format("wynik-{}.{}", threads, c.extension);
            PackOptions o;
            o.format = c.format;
            o.threads = threads;
            o.level = Level::fast;
            std::uint64_t last_done = 0, last_total = 0;
            bool beyond_total = false;
            const ProgressFn progress = [&](const Progress& p) {
                // Reports from other phases are left out, or they would overwrite the last packing
                // values checked below.
                if (p.phase != ProgressPhase::packing) return;
                // The |= keeps an overshoot from any single call, even if later calls are back
                // within the total.
                beyond_total |= p.done > p.total;
                last_done = p.done;
                last_total = p.total;
            };
            CancelFlag cancel{false};
            // The folder itself is the input, not its contents, so stored names start with dane/
            // and it counts as one of the three folders.
            auto report = pack_archive({tmp / "dane"}, out, o, progress, cancel);
            ASSERT_TRUE(report) << report.error().message();
            EXPECT_EQ(report->output, out);
            EXPECT_EQ(report->format, c.format);
            EXPECT_EQ(report->files, files.size());
            EXPECT_EQ(report->dirs, 3u);  // dane, dane/pod, dane/pusty-folder
            EXPECT_EQ(report->bytes_in, sum_sizes(files));
            EXPECT_EQ(report->bytes_out, fs::file_size(out));
            EXPECT_EQ(report->encryption, "bez szyfrowania");
            EXPECT_EQ(report->threads, threads);
            EXPECT_TRUE(report->changed.empty());
            // The stream's headers and fill count too, yet done stays within the total.
            EXPECT_FALSE(beyond_total);
            EXPECT_EQ(last_done, sum_sizes(files));
            EXPECT_EQ(last_total, sum_sizes(files));
            const std::string bytes = read_file(out);
            // The comparison is wrapped in EXPECT_TRUE because EXPECT_EQ would print megabytes of
            // binary data on a mismatch.
            if (threads == 1)
                bytes_one = bytes;
            else
                EXPECT_TRUE(bytes == bytes_one) << "threads 1 and 8 differ";
        }
        const fs::path out = tmp / fmt::format("wynik-8.{}", c.extension);
        EXPECT_EQ(peer("tar -tvf " + q(out)).first, 0) << "tar";
        EXPECT_EQ(peer("bsdtar -tvf " + q(out)).first, 0) << "bsdtar";
        EXPECT_EQ(peer("7zz t " + q(out)).first, 0) << "7zz";
        if (*c.member_test) {
            EXPECT_EQ(peer(std::string(c.member_test) + " " + q(out)).first, 0);
        }

        // Each format gets its own folder, so files extracted from an earlier format cannot
        // satisfy the checks. It is created first because tar -C needs an existing folder.
        const fs::path dest = tmp / fmt::format("x-{}", c.extension);
        fs::create_directories(dest);
        ASSERT_EQ(peer("tar -xf " + q(out) + " -C " + q(dest)).first, 0);
        for (const auto& [name, data] : files)
            EXPECT_TRUE(read_file(dest / "dane" / name) == data) << name;
        // The loop above covers files only, so the empty folder needs this check of its own.
        EXPECT_TRUE(fs::is_directory(dest / "dane" / "pusty-folder"));
    }
    // The source, ten archives and five extraction folders are expected. A temporary file left by
    // any of the ten runs would show up here by name.
    EXPECT_EQ(others_in(tmp.path(), {"dane", "wynik-1.tar", "wynik-8.tar", "wynik-1.tar.gz",
                                     "wynik-8.tar.gz", "wynik-1.tar.bz2", "wynik-8.tar.bz2",
                                     "wynik-1.tar.xz", "wynik-8.tar.xz", "wynik-1.tar.zst",
                                     "wynik-8.tar.zst", "x-tar", "x-tar.gz", "x-tar.bz2",
                                     "x-tar.xz", "x-tar.zst"}),
              std::vector<std::string>{});
}

// The three ZIP paths: plain, AES-256, and the hidden-names container, each
// with the report's encryption text, byte count and a peer's verdict.
TEST(ForeignPackTest, ZipPlainPasswordAndHiddenNamesThroughTheDriver) {
    REQUIRE_TOOLS("7zz", "unzip");
    TempDir tmp;
    const auto files = sample_tree(tmp.path());
    struct Case {
        const char* what;
        const char* password;  // nullptr: none
        bool hide_names;
        const char* encryption;
    } const cases[] = {
        {"plain", nullptr, false, "bez szyfrowania"},
        {"hide names without a password is a plain ZIP", nullptr, true, "bez szyfrowania"},
        {"AES-256", "Hasło-1234", false, "ZIP AES-256"},
        {"hidden names", "Hasło-1234", true, "ZIP AES-256 z ukrytymi nazwami (kontener)"},
    };
    // Numbers a separate folder for each case, so that the listing after packing can expect a.zip
    // and nothing else.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = tmp / fmt::format("wynik-{}", n++);
        fs::create_directories(folder);
        const fs::path out = folder / "a.zip";
        PackOptions o;
        o.format = ArchiveFormat::zip;
        o.hide_names = c.hide_names;
        o.threads = 8;
        // Without a password the option keeps its default. The second case shows that hide_names
        // alone then changes nothing: the report still says there is no encryption.
        if (c.password) o.password = SecretBuffer::from_slice(c.password);
        CancelFlag cancel{false};
        auto report = pack_archive({tmp / "dane"}, out, o, {}, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->format, ArchiveFormat::zip);
        EXPECT_EQ(report->encryption, c.encryption);
        EXPECT_EQ(report->files, files.size());
        EXPECT_EQ(report->dirs, 3u);
        EXPECT_EQ(report->bytes_in, sum_sizes(files));
        EXPECT_EQ(report->bytes_out, fs::file_size(out));
        EXPECT_EQ(report->threads, 8u);  // Deflate on eight workers
        // Only the archive: neither the temporary file nor an inner ZIP stays.
        EXPECT_EQ(others_in(folder, {"a.zip"}), std::vector<std::string>{});

        // With -slt 7zz prints one "Path = " line for each entry, and -ba drops the header, whose
        // own path line would be counted too. No password is given, so the listing has to work
        // without one even for the encrypted cases.
        const auto listed = peer("7zz l -ba -slt " + q(out));
        ASSERT_EQ(listed.first, 0);
        std::size_t entries = 0;
        // Moving one past each match keeps find from returning the same one again. The sample tree
        // gives 5 files and 3 folders, so 8 entries, while the container shows 1.
        for (std::size_t at = 0; (at = listed.second.find("Path = ", at)) != std::string::npos; ++at)
            ++entries;
        const bool hidden = c.password && c.hide_names;
        EXPECT_EQ(entries, hidden ? 1u : files.size() + 3) << listed.second;
        // Checks both directions: the Polish name must be absent when names are hidden and present
        // in the three other cases.
        EXPECT_EQ(listed.second.find("zażółć") == std::string::npos, hidden);

        const fs::path dest = folder / "x";
        // Info-ZIP's unzip does not decrypt AES entries, so the cases with a password go through
        // 7zz.
        if (!c.password) {
            EXPECT_EQ(peer("unzip -t " + q(out)).first, 0);
            ASSERT_EQ(peer("unzip -q " + q(out) + " -d " + q(dest)).first, 0);
        } else {
            // A wrong password must make the test fail, which shows that the data depends on the
            // password and the report's text is not the only sign of encryption.
            EXPECT_NE(peer("7zz t -pzle-haslo " + q(out)).first, 0);
            EXPECT_EQ(peer(std::string("7zz t -p") + c.password + " " + q(out)).first, 0);
            ASSERT_EQ(peer(std::string("7zz x -p") + c.password + " -o" + dest.string() + " " +
                               q(out))
                          .first,
                      0);
            if (hidden) {
                // The one entry is a ZIP without password holding the real names.
                EXPECT_EQ(peer("unzip -t " + q(dest / "zawartosc.zip")).first, 0);
                // The inner ZIP is unpacked into the same folder, so the comparison below finds
                // dane/ in one place for every case.
                ASSERT_EQ(peer("unzip -q " + q(dest / "zawartosc.zip") + " -d " + q(dest)).first, 0);
            }
        }
        for (const auto& [name, data] : files)
            EXPECT_TRUE(read_file(dest / "dane" / name) == data) << name;
    }
}

// No password is set because AES entries in a ZIP carry a salt, which is meant to differ between
// archives, so encrypted output is no subject for a byte comparison.
TEST(ForeignPackTest, ZipWithoutPasswordIsTheSameForAnyThreadCount) {
    TempDir tmp;
    sample_tree(tmp.path());
    std::string first;
    for (const std::uint64_t threads : {1u, 8u}) {
        PackOptions o;
        o.format = ArchiveFormat::zip;
        o.threads = threads;
        CancelFlag cancel{false};
        const fs::path out = tmp / fmt::format("{}.zip", threads);
        auto report = pack_archive({tmp / "dane"}, out, o, {}, cancel);
        ASSERT_TRUE(report) << report.error().message();
        if (threads == 1)
            first = read_file(out);
        else
            EXPECT_TRUE(read_file(out) == first);
    }
}

// Existing output, overwrite, cancellation: the output path is touched only
// by a complete archive and nothing is left beside it.
TEST(ForeignPackTest, ExistingOutputOverwriteAndCancelLeaveNothingBehind) {
    // The three runs for each format share the output path, the options and the cancel flag, so
    // their order matters: refused, cancelled, then replaced.
    TempDir tmp;
    write_file(tmp / "dane" / "a.txt", polish_text(3u << 20));
    write_file(tmp / "dane" / "b.txt", polish_text(3u << 20));
    for (const ArchiveFormat format : {ArchiveFormat::tar_zst, ArchiveFormat::zip}) {
        SCOPED_TRACE(std::string(display_name(format)));
        const fs::path out = tmp / "stary.arch";
        // A short known content that shows later whether the old file was touched.
        write_file(out, "stare");
        PackOptions o;
        o.format = format;
        CancelFlag cancel{false};

        // The overwrite option is still at its default here, and the run must refuse instead of
        // replacing the file.
        auto exists = pack_archive({tmp / "dane"}, out, o, {}, cancel);
        ASSERT_FALSE(exists);
        EXPECT_EQ(exists.error().detail_text(), "Plik " + out.string() + " już istnieje.");

        o.overwrite = true;
        // Raises the flag from inside the run, at the first packing report with done above 0.
        // Packing has then already begun, so there is unfinished output to clear away, unlike with
        // a flag raised before the call.
        const ProgressFn cancel_on_data = [&](const Progress& p) {
            if (p.phase == ProgressPhase::packing && p.done > 0) cancel = true;
        };
        auto cancelled = pack_archive({tmp / "dane"}, out, o, cancel_on_data, cancel);
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(cancelled.error().kind(), ErrorKind::cancelled);
        EXPECT_EQ(read_file(out), "stare");
        EXPECT_EQ(others_in(tmp.path(), {"dane", "stary.arch"}), std::vector<std::string>{});

        // The callback left the flag raised, and the next run would be cancelled as well without
        // this. Overwrite stays on from above.
        cancel = false;
        auto replaced = pack_archive({tmp / "dane"}, out, o, {}, cancel);
        ASSERT_TRUE(replaced) << replaced.error().message();
        EXPECT_EQ(replaced->bytes_out, fs::file_size(out));
        EXPECT_EQ(others_in(tmp.path(), {"dane", "stary.arch"}), std::vector<std::string>{});
        fs::remove(out);
    }
}

// Each writer hands back one packed item an item, read on the open file.
TEST(ForeignPackTest, WritersReportEveryItemAsPacked) {
    // Takes the steps one by one, without pack_archive: collect the items, begin a session for the
    // job, open the output and hand it to write.
    TempDir tmp;
    write_file(tmp / "dane" / "a.txt", "abc");
    write_file(tmp / "dane" / "pod" / "b.txt", "defgh");
    std::vector<std::string> notes;
    auto items = collect_inputs({tmp / "dane"}, tmp / "x", tmp / "x.varlo-tmp", notes);
    ASSERT_TRUE(items);
    for (const ArchiveFormat format : {ArchiveFormat::tar_gz, ArchiveFormat::zip}) {
        SCOPED_TRACE(std::string(display_name(format)));
        PackOptions o;
        o.format = format;
        const std::shared_ptr<const FormatWriter> writer = format_row(format).writer;
        ASSERT_TRUE(writer);
        CancelFlag cancel{false};
        // Left empty on purpose of the call: the writers have to work with no progress function
        // set.
        const ProgressFn progress;
        const fs::path out = tmp / "x";
        const WriteJob job{*items, o, 2, 8, out, progress, cancel, std::chrono::steady_clock::now()};
        auto session = writer->begin(job);
        ASSERT_TRUE(session);
        auto file = platform::create_truncate(out);
        ASSERT_TRUE(file);
        // The open file is moved into the session, so it must not be used here afterwards.
        auto written = (*session)->write(std::move(*file));
        ASSERT_TRUE(written) << written.error().message();
        // This has to be an ASSERT, since the loop indexes packed by the position of the item.
        // Entry i of the result must describe item i, folders included.
        ASSERT_EQ(written->packed.size(), items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            const PackedItem& p = written->packed[i];
            EXPECT_EQ(p.name, (*items)[i].name);
            EXPECT_EQ(p.is_dir, (*items)[i].is_dir);
            EXPECT_EQ(p.size, (*items)[i].size);
            if (!p.is_dir) {
                // Device and inode together identify a file, so equal values tie the packed item
                // to the source on disk. Folders are left out of this comparison.
                auto meta = platform::query_metadata((*items)[i].source);
                ASSERT_TRUE(meta);
                EXPECT_EQ(p.inode, meta->inode) << p.name;
                EXPECT_EQ(p.device, meta->device) << p.name;
            }
        }
    }
}

// The read, write and run bits of what is packed travel in tar (the mode
// field), ZIP (the mode of an entry made on Unix) and 7z (the Unix extension
// of the attributes): an executable script, a private file and an ordinary
// one come back with their modes from GNU tar, unzip, 7zz, bsdtar and this
// program's own extraction.
TEST(ForeignPackTest, ModesTravelInTarZipAnd7zToEveryReader) {
    REQUIRE_TOOLS("tar", "unzip", "7zz", "bsdtar");
    TempDir tmp;
    const std::map<std::string, mode_t> modes = {
        {"skrypt.sh", 0755}, {"prywatny.txt", 0600}, {"zwykły.txt", 0644}, {"grupa.sh", 0750}};
    for (const auto& [name, mode] : modes) {
        // Each file is a small script that prints its own name. That gives every file distinct
        // contents and lets the last check run one of them.
        write_file(tmp / "src" / name, "#!/bin/sh\necho " + name + "\n");
        // The mode is set explicitly because the one a new file gets depends on the process mask.
        ASSERT_EQ(::chmod((tmp / "src" / name).c_str(), mode), 0);
    }
    // Keeps the permission bits and drops the file type, so 0100755 becomes 0755. If stat fails
    // the result is 07777, which none of the expected modes equals, so a missing file fails the
    // comparison.
    const auto mode_of = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? static_cast<mode_t>(st.st_mode & 07777)
                                           : mode_t{07777};
    };
    // The peers extract under the mask too: one that takes nothing away.
    struct MaskGuard {
        // umask returns the previous mask while setting the new one. The mask belongs to the
        // process and child processes inherit it; under 077, for example, 0755 would come out as
        // 0700.
        mode_t before = ::umask(0);
        // Restores the mask even when an ASSERT leaves the test early, so later tests in the same
        // process are not affected.
        ~MaskGuard() { ::umask(before); }
    } mask;
    // Each extracts the archive {0} into the folder {1}.
    const char* const bsdtar = "bsdtar -xf {0} -C {1}";
    // The placeholders receive paths already quoted by q, so the templates add no quotes. In -o{1}
    // the shell joins the switch and the quoted path into one argument, as 7zz expects.
    const struct {
        ArchiveFormat format;
        const char* extension;
        std::vector<const char*> peers;
    } cases[] = {
        {ArchiveFormat::tar, "tar", {"tar -xf {0} -C {1}", bsdtar}},
        {ArchiveFormat::tar_gz, "tar.gz", {"tar -xzf {0} -C {1}"}},
        {ArchiveFormat::zip, "zip", {"unzip -q {0} -d {1}", bsdtar}},
        {ArchiveFormat::seven_z, "7z", {"7zz x -bd {0} -o{1} >/dev/null", bsdtar}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        const fs::path out = tmp / fmt::format("tryby.{}", c.extension);
        PackOptions o;
        o.format = c.format;
        CancelFlag cancel{false};
        auto packed = pack_archive({tmp / "src"}, out, o, {}, cancel);
        ASSERT_TRUE(packed) << packed.error().message();
        for (std::size_t i = 0; i < c.peers.size(); ++i) {
            SCOPED_TRACE(c.peers[i]);
            // One folder for each peer and format, so a mode set by one tool is not mistaken for
            // the work of another.
            const fs::path by_peer = tmp / fmt::format("peer{}-{}", i, c.extension);
            fs::create_directories(by_peer);
            // The template is picked at run time, so fmt::runtime is needed to pass it where fmt
            // otherwise checks the format string during compilation.
            ASSERT_EQ(peer(fmt::format(fmt::runtime(c.peers[i]), q(out), q(by_peer))).first, 0);
            for (const auto& [name, mode] : modes)
                EXPECT_EQ(mode_of(by_peer / "src" / name), mode) << name;
        }
        auto opened = open_any(out, {});
        ASSERT_TRUE(opened) << opened.error().message();
        const fs::path by_us = tmp / fmt::format("nasz-{}", c.extension);
        // Unlike the peers' folders, this one is not created beforehand, so extraction has to make
        // it.
        auto extracted = extract_any(*opened, by_us, {}, {}, cancel);
        ASSERT_TRUE(extracted) << extracted.error().message();
        for (const auto& [name, mode] : modes) {
            EXPECT_EQ(mode_of(by_us / "src" / name), mode) << name;
            // Contents are compared only for this program's own extraction; for the peers the loop
            // above looks at modes alone.
            EXPECT_EQ(read_file(by_us / "src" / name), "#!/bin/sh\necho " + name + "\n");
        }
    }
    // The script runs as it came out.
    EXPECT_EQ(run_tool(q(tmp / "nasz-7z" / "src" / "skrypt.sh")),
              std::make_pair(0, std::string("skrypt.sh\n")));
}

}  // namespace
}  // namespace varlo

// A pack job that does not run to its end, in every writer: cancelled in any
// phase (the flag raised from the progress callback at a chosen snapshot),
// an input that vanished after it was listed, a split that fails, and the
// errors that must say which file they are about.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/formats/mod.h"
#include "core/formats/table.h"
#include "core/formats/write.h"
#include "core/formats/zip/container.h"
#include "core/jobs/pack.h"
#include "core/platform/files.h"
#include "tests/support/random_data.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::random_bytes;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string PASSWORD = "hasło ąę";

// One way to pack, as a row of the tables below.
struct Job {
    std::string what;
    ArchiveFormat format;
    Level level = Level::fast;
    bool password = false;
    bool hide_names = false;
    std::uint64_t threads = 2;
    DeleteSources removal = DeleteSources::keep;
    std::uint64_t part_size = 0;
};

PackOptions options_of(const Job& j) {
    PackOptions o;
    o.format = j.format;
    o.level = j.level;
    o.block_size = 4096;
    o.kdf = KdfParams{8, 1, 1};
    if (j.password) o.password = SecretBuffer::from_slice(PASSWORD);
    o.suite = j.password ? Suite::aes256 : Suite::none;
    o.hide_names = j.hide_names;
    o.threads = j.threads;
    o.delete_sources = j.removal;
    o.volume_size = j.part_size;
    return o;
}

std::string extension_of(ArchiveFormat f) {
    switch (f) {
        case ArchiveFormat::varlo: return "varlo";
        case ArchiveFormat::zip: return "zip";
        case ArchiveFormat::seven_z: return "7z";
        case ArchiveFormat::tar: return "tar";
        case ArchiveFormat::tar_gz: return "tar.gz";
        case ArchiveFormat::tar_bz2: return "tar.bz2";
        case ArchiveFormat::tar_xz: return "tar.xz";
        case ArchiveFormat::tar_zst: return "tar.zst";
        default: return "bin";
    }
}

// Names in `dir` (not below it).
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs `body` in a child process of its own (what it changes of the
// process, a mount or a limit, ends with it) and gives its exit code.
int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The inputs: small files, a folder, and files of some hundred kilobytes
// that do not compress, so that the archive is split into several parts.
std::map<std::string, std::string> make_inputs(const fs::path& dir) {
    std::map<std::string, std::string> files = {
        {"a.txt", "alfa"},
        {"pod/b.bin", random_bytes(150000, 1)},
        {"pod/c.bin", random_bytes(90000, 2)},
        {"pod/głębiej/d.txt", std::string(20000, 'd')},
    };
    for (const auto& [name, data] : files) write_file(dir / name, data);
    return files;
}

const Job JOBS[] = {
    {"own format, password, sources deleted, split", ArchiveFormat::varlo, Level::fast, true, false,
     2, DeleteSources::del, 65536},
    {"own format, stored, one thread", ArchiveFormat::varlo, Level::store, false, false, 1},
    {"ZIP stored, sources deleted, split", ArchiveFormat::zip, Level::store, false, false, 2,
     DeleteSources::del, 65536},
    {"ZIP deflated with a password", ArchiveFormat::zip, Level::fast, true},
    {"ZIP with hidden names, sources deleted", ArchiveFormat::zip, Level::fast, true, true, 2,
     DeleteSources::del},
    {"7z with a password, sources deleted, split", ArchiveFormat::seven_z, Level::fast, true, false,
     2, DeleteSources::del, 65536},
    {"tar, sources deleted, split", ArchiveFormat::tar, Level::fast, false, false, 2,
     DeleteSources::del, 65536},
    {"tar.gz", ArchiveFormat::tar_gz},
    {"tar.bz2", ArchiveFormat::tar_bz2},
    {"tar.xz", ArchiveFormat::tar_xz},
    {"tar.zst, sources deleted", ArchiveFormat::tar_zst, Level::fast, false, false, 2,
     DeleteSources::del},
};

// Every writer, every phase it reports, the flag raised at the first and at
// the last snapshot of that phase (the last of the last phase comes when
// everything but removing the sources is done): the job ends cancelled,
// nothing of it is left beside the inputs, and the inputs are all there.
TEST(PackCancelTest, EveryWriterAtEveryPhaseEndsCancelledAndLeavesNothing) {
    for (const Job& job : JOBS) {
        SCOPED_TRACE(job.what);
        TempDir tmp;
        const std::map<std::string, std::string> files = make_inputs(tmp / "dane");
        const fs::path out = tmp / ("wynik." + extension_of(job.format));
        const PackOptions o = options_of(job);

        // The snapshots of a run to its end (the sources kept), counted by phase.
        std::vector<ProgressPhase> order;
        std::map<ProgressPhase, std::uint64_t> count;
        {
            PackOptions keep = options_of(job);
            keep.delete_sources = DeleteSources::keep;
            CancelFlag cancel{false};
            std::mutex m;
            auto r = pack_archive(
                {tmp / "dane"}, out, keep,
                [&](const Progress& p) {
                    std::lock_guard lock(m);
                    if (count[p.phase]++ == 0) order.push_back(p.phase);
                },
                cancel);
            ASSERT_TRUE(r) << r.error().message();
            for (const fs::path& p : r->parts.empty() ? std::vector<fs::path>{r->output} : r->parts)
                fs::remove(p);
        }
        // Verifying and splitting come only with what asks for them.
        if (job.removal != DeleteSources::keep) order.push_back(ProgressPhase::verifying);
        count[ProgressPhase::verifying] = std::max<std::uint64_t>(count[ProgressPhase::verifying], 1);

        for (const ProgressPhase phase : order) {
            for (const bool last : {false, true}) {
                SCOPED_TRACE(fmt::format("{} snapshot of {}", last ? "last" : "first", to_name(phase)));
                // Verifying reports its own snapshots only when it runs, so
                // its first one is the one to count on.
                const std::uint64_t at =
                    last && phase != ProgressPhase::verifying ? count[phase] : 1;
                CancelFlag cancel{false};
                std::atomic<std::uint64_t> seen{0};
                auto r = pack_archive(
                    {tmp / "dane"}, out, o,
                    [&](const Progress& p) {
                        if (p.phase == phase && ++seen == at) cancel = true;
                    },
                    cancel);
                ASSERT_TRUE(cancel.load()) << "snapshot " << at << " never came";
                ASSERT_FALSE(r) << "the job ran to its end";
                EXPECT_EQ(r.error().kind(), ErrorKind::cancelled) << r.error().message();
                EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"dane"});
                for (const auto& [name, data] : files)
                    ASSERT_EQ(read_file(tmp / "dane" / name), data) << name;
            }
        }
    }
}

// The own format tells one packing snapshot for each job it writes, also
// for the jobs that waited for a password's keys: with keys that take a
// while (more than the few blocks the reader may read meanwhile), the run
// tells as many snapshots as one without a password, which the test above
// counts on.
TEST(PackCancelTest, JobsThatWaitedForTheKeysAreEachTold) {
    TempDir tmp;
    make_inputs(tmp / "dane");
    std::vector<std::uint64_t> packing;
    for (const bool password : {false, true}) {
        Job job{"", ArchiveFormat::varlo, Level::fast, password};
        PackOptions o = options_of(job);
        o.kdf = KdfParams{16 * 1024, 1, 1};
        std::uint64_t count = 0;
        CancelFlag cancel{false};
        auto r = pack_archive(
            {tmp / "dane"}, tmp / (password ? "haslo.varlo" : "jawne.varlo"), o,
            [&](const Progress& p) { count += p.phase == ProgressPhase::packing; }, cancel);
        ASSERT_TRUE(r) << r.error().message();
        packing.push_back(count);
    }
    EXPECT_EQ(packing[1], packing[0]);
}

// The producer stopped inside a large file (the flag raised at the first
// block written, with several blocks of the file still to come): the job
// ends as cancelled, not as a file that changed while it was packed.
TEST(PackCancelTest, StoppedInsideALargeFileIsACancellation) {
    TempDir tmp;
    // Holes read as zeros: ten blocks of the largest kind cost no disk.
    write_file(tmp / "duzy.bin", "");
    fs::resize_file(tmp / "duzy.bin", 80u << 20);
    for (const ArchiveFormat format :
         {ArchiveFormat::tar, ArchiveFormat::tar_gz, ArchiveFormat::tar_bz2, ArchiveFormat::tar_xz,
          ArchiveFormat::tar_zst, ArchiveFormat::zip, ArchiveFormat::seven_z, ArchiveFormat::varlo}) {
        SCOPED_TRACE(std::string(display_name(format)));
        Job job{"", format};
        job.threads = 1;
        PackOptions o = options_of(job);
        o.block_size = 1u << 20;
        CancelFlag cancel{false};
        auto r = pack_archive(
            {tmp / "duzy.bin"}, tmp / ("wynik." + extension_of(format)), o,
            [&](const Progress& p) {
                if (p.phase == ProgressPhase::packing && p.done > 0) cancel = true;
            },
            cancel);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::cancelled) << r.error().message();
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"duzy.bin"});
    }
}

// A file removed after the listing, in every writer and at every way of
// reading it (small files are read ahead by the own format, large ones read
// block by block): it is left out with a note, everything else is packed,
// and the report counts what is in the archive.
TEST(PackVanishedTest, AFileGoneAfterTheListingIsLeftOutWithANoteInEveryWriter) {
    for (const Job& job : JOBS) {
        for (const char* gone : {"a.txt", "pod/b.bin", "pod/głębiej/d.txt"}) {
            SCOPED_TRACE(fmt::format("{}, {} gone", job.what, gone));
            TempDir tmp;
            std::map<std::string, std::string> files = make_inputs(tmp / "dane");
            const fs::path out = tmp / ("wynik." + extension_of(job.format));
            const PackOptions o = options_of(job);
            std::vector<std::string> notes;
            auto items = collect_inputs({tmp / "dane"}, out, tmp / "wynik.varlo-tmp", notes);
            ASSERT_TRUE(items);
            std::uint64_t total = 0;
            for (const InputItem& item : *items) total += item.size;
            fs::remove(tmp / "dane" / gone);

            const std::shared_ptr<const FormatWriter> writer = format_row(job.format).writer;
            CancelFlag cancel{false};
            const ProgressFn progress;
            const WriteJob write_job{*items, o,      job.threads, total, out, progress,
                                     cancel, std::chrono::steady_clock::now()};
            auto session = writer->begin(write_job);
            ASSERT_TRUE(session) << session.error().message();
            auto file = platform::create_truncate(out);
            ASSERT_TRUE(file);
            auto written = (*session)->write(std::move(*file));
            ASSERT_TRUE(written) << written.error().message();
            EXPECT_EQ(written->skipped, std::vector<std::string>{(tmp / "dane" / gone).string() +
                                                                 " (plik zniknal w trakcie pakowania)"});
            files.erase(gone);
            EXPECT_EQ(written->report.files, files.size());
            EXPECT_EQ(written->report.dirs, 3u);
            std::uint64_t bytes = 0;
            for (const auto& [name, data] : files) bytes += data.size();
            EXPECT_EQ(written->report.bytes_in, bytes);
            // What was not packed is never removed as a source.
            EXPECT_EQ(written->packed.size(), items->size() - 1);
            for (const PackedItem& p : written->packed) EXPECT_NE(p.source, tmp / "dane" / gone);

            // The archive holds exactly the rest, and checks (a hidden-names
            // ZIP through the entries of its inner ZIP).
            if (job.hide_names) {
                auto inner =
                    zipf::test_hidden_names_zip(out, SecretBuffer::from_slice(PASSWORD), cancel);
                ASSERT_TRUE(inner) << inner.error().message();
                EXPECT_EQ(inner->files, files.size());
                continue;
            }
            Credentials credentials;
            if (job.password) credentials.password = SecretBuffer::from_slice(PASSWORD);
            auto opened = open_any(out, credentials);
            ASSERT_TRUE(opened) << opened.error().message();
            auto tested = test_archive(*opened, 1, {}, cancel);
            ASSERT_TRUE(tested) << tested.error().message();
            EXPECT_EQ(tested->files, files.size());
            EXPECT_TRUE(tested->mismatched.empty());
        }
    }
}

// A split whose parts do not fit (a file system full after the archive):
// the error names the part, and neither the parts nor the whole archive
// stay. The file system is a small tmpfs of the test's own, mounted where
// only this test's process sees it; without the right to mount, the test
// cannot make a full disk and is skipped.
TEST(PackSplitTest, ASplitThatDoesNotFitLeavesNothing) {
    TempDir tmp;
    write_file(tmp / "dane.bin", random_bytes(150000, 9));
    fs::create_directory(tmp / "dysk");
    for (const ArchiveFormat format : {ArchiveFormat::varlo, ArchiveFormat::zip, ArchiveFormat::tar}) {
        SCOPED_TRACE(std::string(display_name(format)));
        const fs::path out = tmp / "dysk" / ("wynik." + extension_of(format));
        const int code = in_child([&] {
            // A mount of this process alone, gone with it.
            if (::unshare(CLONE_NEWNS) != 0) return 20;
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 20;
            if (::mount("tmpfs", (tmp / "dysk").c_str(), "tmpfs", 0, "size=256k") != 0) return 20;
            Job job{"", format, Level::store};
            job.part_size = 65536;
            CancelFlag cancel{false};
            auto r = pack_archive({tmp / "dane.bin"}, out, options_of(job), {}, cancel);
            if (r) return 11;
            const IoError* io = r.error().io_error();
            if (!io || io->code != ENOSPC) return 12;
            if (r.error().message().find(out.string() + ".00") == std::string::npos) return 13;
            return names_in(tmp / "dysk").empty() ? 0 : 14;
        });
        if (code == 20) GTEST_SKIP() << "no right to mount a tmpfs of its own";
        EXPECT_EQ(code, 0);
    }
}

// A split that fails for any other reason (a part's name is taken) leaves
// no archive either; the taken name stays as it was.
TEST(PackSplitTest, AFailedSplitRemovesTheArchive) {
    TempDir tmp;
    write_file(tmp / "dane.bin", random_bytes(150000, 9));
    write_file(tmp / "wynik.varlo.002", "cudzy");
    Job job{"", ArchiveFormat::varlo, Level::store};
    job.part_size = 65536;
    CancelFlag cancel{false};
    auto r = pack_archive({tmp / "dane.bin"}, tmp / "wynik.varlo", options_of(job), {}, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().detail_text(), "Plik " + (tmp / "wynik.varlo.002").string() + " już istnieje.");
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"dane.bin", "wynik.varlo.002"}));
    EXPECT_EQ(read_file(tmp / "wynik.varlo.002"), "cudzy");
}

// Writes that fail (the archive larger than the process may write, as a
// full disk fails) and an output folder that is missing: every writer's
// error names the archive, and nothing is left.
TEST(PackErrorTest, FailuresOfTheOutputNameTheArchive) {
    TempDir tmp;
    write_file(tmp / "szum.bin", random_bytes(300000, 7));
    for (const Job& job : JOBS) {
        SCOPED_TRACE(job.what);
        const fs::path out = tmp / "wyjscie" / ("wynik." + extension_of(job.format));
        PackOptions o = options_of(job);
        o.volume_size = 0;
        o.delete_sources = DeleteSources::keep;
        o.level = Level::store;
        CancelFlag cancel{false};
        auto missing = pack_archive({tmp / "szum.bin"}, out, o, {}, cancel);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(),
                  "Błąd odczytu/zapisu: " + out.string() + ": No such file or directory (os error 2)");

        fs::create_directory(tmp / "wyjscie");
        const int code = in_child([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const struct rlimit small { 100000, 100000 };
            if (::setrlimit(RLIMIT_FSIZE, &small) != 0) return 10;
            auto r = pack_archive({tmp / "szum.bin"}, out, o, {}, cancel);
            if (r) return 11;
            const IoError* io = r.error().io_error();
            if (!io || io->code != EFBIG) return 12;
            if (r.error().message().find(out.string() + ": ") == std::string::npos) return 13;
            return names_in(tmp / "wyjscie").empty() ? 0 : 14;
        });
        EXPECT_EQ(code, 0);
        fs::remove_all(tmp / "wyjscie");
    }
}

}  // namespace
}  // namespace varlo

// The seams of the engine, proved with a format that exists only here: a
// trivial stored format with its own writer and reader, plugged into the
// table of formats, is packed, listed, tested and extracted through the
// core's entry points unchanged, and its unsafe names, links and bombs are
// caught by the one extraction target.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/container/volumes.h"
#include "core/engine/sink.h"
#include "core/formats/mod.h"
#include "core/formats/table.h"
#include "core/formats/write.h"
#include "core/jobs/pack.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::TempDir;
using test::write_file;

// The format: 8 magic bytes, then entries of a kind byte, a 16-bit name
// length, the name, a 64-bit length and, for a file, that many bytes; a run
// of zeros stores only its length (the format's "compression"); 0xFF ends.
constexpr std::array<std::uint8_t, 8> MAGIC = {'T', 'E', 'S', 'T', 'S', 'T', 'O', 'R'};
// The fixed byte type lets a kind go into a byte vector without a cast, and lets the reader hold
// any byte it meets, named here or not. The value kEnd marks the end of the archive and does not
// describe an entry.
enum Kind : std::uint8_t { kFile = 0, kDir = 1, kLink = 2, kZeros = 3, kEnd = 0xFF };

// An entry as a test wants it written, with no check on its name or length, so that hostile
// archives can be built too.
struct RawEntry {
    Kind kind = kFile;
    std::string name;
    std::string data;         // kFile
    std::uint64_t zeros = 0;  // kZeros
};

// Writes the header in front of an entry's data: for a.txt that is 1 + 2 + 5 + 8 = 16 bytes. The
// name length is cut to 16 bits, so names must stay below 65536 bytes.
void put_entry(std::vector<std::uint8_t>& out, Kind kind, std::string_view name,
               std::uint64_t length) {
    out.push_back(kind);
    std::uint8_t n[8];
    put_u16(n, static_cast<std::uint16_t>(name.size()));
    out.insert(out.end(), n, n + 2);
    out.insert(out.end(), name.begin(), name.end());
    put_u64(n, length);
    out.insert(out.end(), n, n + 8);
}

// Lays out the same bytes as StoredSession, but from entries held in memory, without the
// collecting and name handling of a real pack.
std::vector<std::uint8_t> build_archive(const std::vector<RawEntry>& entries) {
    std::vector<std::uint8_t> out(MAGIC.begin(), MAGIC.end());
    for (const RawEntry& e : entries) {
        // A run of zeros puts its length in the header and leaves the data empty, so 64 MiB of
        // zeros takes no more room than an empty file.
        put_entry(out, e.kind, e.name, e.kind == kZeros ? e.zeros : e.data.size());
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    // Without the end mark read_entries would run into the end of the file and call the archive
    // damaged.
    out.push_back(kEnd);
    return out;
}

class StoredSession final : public WriteSession {
public:
    explicit StoredSession(const WriteJob& job) : job_(job) {}

    // Writes the magic, then a header and the content for each item in the job's order, then the
    // end mark.
    Result<WrittenArchive> write(platform::FileHandle file) override {
        WrittenArchive written;
        BufferedOutput out(file, job_.output, 4096);
        VARLO_CHECK(out.write(MAGIC));
        InputOpener opener;
        for (const InputItem& item : job_.items) {
            // Cancelling is looked at between items, so a file already begun is finished first.
            if (is_cancelled(job_.cancel)) return CoreError::cancelled();
            std::vector<std::uint8_t> head;
            // A folder is a header with length zero and nothing after it. It has no open file, so
            // no handle is passed to its packed item.
            if (item.is_dir) {
                put_entry(head, kDir, item.name, 0);
                VARLO_CHECK(out.write(head));
                written.packed.push_back(packed_item(item, nullptr, 0));
                ++written.report.dirs;
                continue;
            }
            VARLO_TRY(platform::FileHandle in, opener.open(item));
            // The header holds the length and comes before the data, so the whole file is read
            // first. The length is that of the bytes actually read and not the collected size, so
            // header and data agree even if the file changed in between.
            std::string data;
            std::vector<std::uint8_t> buf(4096);
            for (;;) {
                VARLO_TRY(const std::size_t got, in.read_some(buf.data(), buf.size()));
                // A read of zero bytes is the end of the file; a shorter read than asked for is
                // not, and the loop goes on.
                if (got == 0) break;
                data.append(reinterpret_cast<const char*>(buf.data()), got);
            }
            put_entry(head, kFile, item.name, data.size());
            VARLO_CHECK(out.write(head));
            VARLO_CHECK(out.write({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}));
            written.packed.push_back(packed_item(item, &in, data.size()));
            ++written.report.files;
            written.report.bytes_in += data.size();
        }
        // An enumerator has no address, so the mark is copied into a byte that a span can point
        // to.
        const std::uint8_t end = kEnd;
        VARLO_CHECK(out.write({&end, 1}));
        VARLO_CHECK(out.flush());
        // Taken after the end mark so that it covers the entire archive: a.txt with four bytes
        // gives 8 + 16 + 4 + 1 = 29. A test below compares this number with the size of the file
        // on disk.
        written.report.bytes_out = out.position();
        // Closed here, with the result checked, so that an error reported at closing fails the
        // write instead of being lost.
        VARLO_CHECK(file.close());
        written.report.encryption = "bez szyfrowania";
        written.report.threads = 1;
        return written;
    }

private:
    // Held by reference, so the job must outlive the session.
    const WriteJob& job_;
};

class StoredWriter final : public FormatWriter {
public:
    // The format has no place for encryption, so a password is refused instead of being silently
    // ignored and the data written in the open.
    Status check(const PackOptions& options) const override {
        if (options.password) return CoreError::invalid_input("Ten format nie obsluguje hasla.");
        return {};
    }
    std::uint64_t plan_threads(const PackOptions&, std::uint64_t) const override { return 1; }
    Result<std::unique_ptr<WriteSession>> begin(const WriteJob& job) const override {
        return std::unique_ptr<WriteSession>(std::make_unique<StoredSession>(job));
    }
};

// One entry as the reader found it, with where its data starts.
struct StoredEntry {
    // For a file the length counts stored bytes at the offset; for a run of zeros it is the length
    // to produce, and nothing is stored there.
    Kind kind = kFile;
    std::string name;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;
};

// Carries the entries from open to extract inside the OpenedArchive, so the headers are not read a
// second time.
struct StoredState final : ReaderState {
    std::vector<StoredEntry> entries;
};

// Walks from header to header and skips the data. With a.txt holding four bytes, the first header
// is at 8, its data at 24 and the next header at 28, where the end mark stands.
Result<std::vector<StoredEntry>> read_entries(const fs::path& path) {
    VARLO_TRY(VolumeReader reader, VolumeReader::open(path));
    std::vector<StoredEntry> out;
    std::uint64_t at = MAGIC.size();
    const auto damaged = [] { return CoreError::corrupted("TESTSTOR: uciete"); };
    for (;;) {
        reader.seek(at);
        std::array<std::uint8_t, 3> head{};
        // At the end of an archive one byte is left where a header asks for three, so a short read
        // is fine if it starts with the end mark and means damage otherwise.
        VARLO_TRY(std::size_t got, read_full(reader, head));
        if (got >= 1 && head[0] == kEnd) return out;
        if (got != head.size()) return damaged();
        StoredEntry e;
        // An unknown byte is kept as it is: it matches none of the named kinds, so no data is
        // skipped for it.
        e.kind = static_cast<Kind>(head[0]);
        e.name.resize(get_u16(head.data() + 1));
        VARLO_TRY(got, read_full(reader, {reinterpret_cast<std::uint8_t*>(e.name.data()), e.name.size()}));
        if (got != e.name.size()) return damaged();
        std::array<std::uint8_t, 8> len{};
        VARLO_TRY(got, read_full(reader, len));
        if (got != len.size()) return damaged();
        e.length = get_u64(len.data());
        // Worked out before the entry is moved into the list, since the length of the name is
        // needed here.
        e.offset = at + 3 + e.name.size() + 8;
        // Only a file has bytes behind its header; for a folder, a link or a run of zeros the next
        // header follows at once.
        at = e.offset + (e.kind == kFile ? e.length : 0);
        out.push_back(std::move(e));
    }
}

// The data of one entry: its stored bytes, or its run of zeros.
class EntryData final : public ByteReader {
public:
    // Places the shared volume reader at the entry's data, so one EntryData must be finished
    // before the next is made. Both arguments are kept as references and must outlive the object.
    EntryData(VolumeReader& reader, const StoredEntry& e) : reader_(reader), e_(e) {
        reader_.seek(e.offset);
    }
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        // The smaller of the buffer and what is left. An entry of 10000 bytes read with a
        // 4096-byte buffer gives 4096, 4096, 1808 and then 0, which tells the caller that the data
        // has ended.
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), e_.length - done_));
        if (n == 0) return std::size_t{0};
        // Zeros are made in the caller's buffer without touching the archive, which is how a tiny
        // file can unfold into a very large one.
        if (e_.kind == kZeros) {
            std::fill_n(buf.begin(), n, 0);
        } else {
            VARLO_TRY(const std::size_t got, read_full(reader_, buf.first(n)));
            // A file that ends before the length in its header is reported as damage, not passed
            // on as a shorter entry.
            if (got != n) return CoreError::corrupted("TESTSTOR: dane uciete");
        }
        done_ += n;
        return n;
    }

private:
    VolumeReader& reader_;
    const StoredEntry& e_;
    std::uint64_t done_ = 0;
};

// Left open for ReadOnceReader to derive from. It overrides neither the reading of a single entry
// nor the opening for a read through, so those calls get what FormatReader does by default, and
// two tests below rely on that.
class StoredReader : public FormatReader {
public:
    // Answers without looking at the file, since the format has no encrypted form.
    Result<EncryptionInfo> describe(const fs::path&, ArchiveFormat format) const override {
        EncryptionInfo info;
        info.text = "bez szyfrowania";
        info.format = format;
        return info;
    }

    // Reads all headers once, keeps them as the archive's state and makes a listing row from each.
    // The data stays in the file until extraction.
    Result<OpenedArchive> open(const fs::path& path, ArchiveFormat format, const Credentials&,
                               const ListLimits&) const override {
        auto state = std::make_shared<StoredState>();
        VARLO_TRY(state->entries, read_entries(path));
        ForeignArchive record = new_foreign_archive(path, format, nullptr);
        for (const StoredEntry& e : state->entries) {
            ListingRow row;
            // The row shows the normalized name, while extract passes the stored one to the
            // target, which therefore judges the name as the archive really has it.
            row.path = normalize_entry_name(e.name);
            row.kind = e.kind == kDir ? archive::EntryKind::dir : archive::EntryKind::file;
            // A run of zeros is listed with its full length, although extract does not announce
            // that size to the target.
            row.size = e.kind == kDir || e.kind == kLink ? 0 : e.length;
            row.link = e.kind == kLink;
            record.entries.push_back(std::move(row));
        }
        // Comes back as a note of the opened archive and as a warning in the extraction report.
        record.notes.push_back("format testowy");
        return OpenedArchive(std::move(record), std::move(state));
    }

    // Goes through the entries in the order they are stored and leaves to the target every
    // decision about names, links and limits. An error returned by the target ends the run.
    Status extract(const OpenedArchive& opened, ExtractTarget& target, const ExtractLimits&,
                   const ProgressFn&, const CancelFlag&) const override {
        const auto* state = opened.state<StoredState>();
        // An archive opened without this reader's entries, such as one from ReadOnceReader, has no
        // such state and is refused.
        if (!state) return CoreError::invalid_input("to nie jest archiwum testowe");
        // The archive is opened anew from its path, so the file must still be in place when
        // extraction starts.
        VARLO_TRY(VolumeReader reader, VolumeReader::open(opened.path()));
        for (const StoredEntry& e : state->entries) {
            TargetEntry t;
            t.name = e.name;
            if (e.kind == kDir) {
                t.kind = TargetEntry::Kind::dir;
                VARLO_CHECK(target.add_dir(t));
            } else if (e.kind == kLink) {
                t.kind = TargetEntry::Kind::link;
                VARLO_CHECK(target.add_link(t));
            } else {
                // A run of zeros says nothing of its size up front: only the
                // data held against the limits can stop it.
                if (e.kind == kFile) t.size = e.length;
                EntryData data(reader, e);
                // The target pulls the data through EntryData until it gives zero bytes. The
                // format stores no digest to compare with, so the computed one is dropped.
                VARLO_TRY(const std::string digest, target.write_file(t, data));
                (void)digest;
                ++target.report().verified;
            }
        }
        return {};
    }
};

// The same format opened for a read through without its rows, as a format
// whose rows cost a whole pass would be: only its own opening says so.
class ReadOnceReader final : public StoredReader {
public:
    // Overrides just the opening for a read through. The plain open is inherited, so open_any
    // still lists the entries.
    Result<OpenedArchive> open_to_read_through(const fs::path& path, ArchiveFormat format,
                                               const Credentials&,
                                               const ListLimits&) const override {
        ForeignArchive record = new_foreign_archive(path, format, nullptr);
        record.notes.push_back("bez listy");
        return OpenedArchive(std::move(record));
    }
};

// Plugs the format in under the code `lzh_cpio` for one test.
FormatRow stored_row() {
    FormatRow row;
    row.format = ArchiveFormat::lzh_cpio;
    row.words = {{"teststor"}};
    // The magic stands at offset 0. No extension is set in the row, so the .stor files of these
    // tests are recognized by their first bytes.
    row.magic = {{0, MAGIC}};
    row.reader = std::make_shared<StoredReader>();
    row.writer = std::make_shared<StoredWriter>();
    return row;
}

class SeamsTest : public ::testing::Test {
protected:
    // Writes the built bytes straight to disk, past the writer, and returns the path.
    fs::path archive(const std::string& name, const std::vector<RawEntry>& entries) {
        const std::vector<std::uint8_t> bytes = build_archive(entries);
        write_file(t / name, std::string(bytes.begin(), bytes.end()));
        return t / name;
    }

    // A member, so the format is in the table before a test's body starts and leaves it when the
    // fixture is destroyed.
    FormatRegistration registered{stored_row()};
    TempDir t;
    CancelFlag never{false};
};

// Verification and source removal work on what any writer reports it packed.
TEST_F(SeamsTest, ATestFormatIsVerifiedAndItsSourcesRemoved) {
    write_file(t / "src/drzewo/a.txt", "alfa");
    write_file(t / "src/drzewo/pod/b.bin", std::string(10000, 'b'));
    PackOptions o;
    o.format = ArchiveFormat::lzh_cpio;
    // The sources go only after packing, so the test opens the archive afterwards and looks for
    // the content there.
    o.delete_sources = DeleteSources::del;
    auto packed = pack_archive({t / "src/drzewo"}, t / "out.stor", o, {}, never);
    ASSERT_TRUE(packed) << packed.error().message();
    // Counts the two files; the folders that held them are gone as well but are not part of the
    // number.
    EXPECT_EQ(packed->deleted, 2u);
    EXPECT_TRUE(packed->warnings.empty());
    EXPECT_FALSE(fs::exists(t / "src/drzewo"));
    auto opened = open_any(t / "out.stor", {});
    ASSERT_TRUE(opened) << opened.error().message();
    auto extracted = extract_any(*opened, t / "dest", ExtractLimits{}, {}, never);
    ASSERT_TRUE(extracted) << extracted.error().message();
    EXPECT_EQ(test::read_file(t / "dest/drzewo/pod/b.bin"), std::string(10000, 'b'));
}

TEST_F(SeamsTest, ATestFormatRunsThroughTheEntryPointsUnchanged) {
    write_file(t / "src/drzewo/a.txt", "alfa");
    write_file(t / "src/drzewo/pod/b.bin", std::string(10000, 'b'));
    fs::create_directories(t / "src/drzewo/pusty");
    PackOptions o;
    o.format = ArchiveFormat::lzh_cpio;
    auto packed = pack_archive({t / "src/drzewo"}, t / "out.stor", o, {}, never);
    ASSERT_TRUE(packed) << packed.error().message();
    EXPECT_EQ(packed->format, ArchiveFormat::lzh_cpio);
    EXPECT_EQ(packed->files, 2u);
    // The given folder itself counts, along with pod and pusty.
    EXPECT_EQ(packed->dirs, 3u);
    EXPECT_EQ(packed->bytes_out, fs::file_size(t / "out.stor"));
    EXPECT_FALSE(fs::exists(t / "out.varlo-tmp"));

    // What the table says is what the entry points do.
    auto words = readable_format_words();
    EXPECT_NE(std::find(words.begin(), words.end(), "teststor"), words.end());
    auto detected = detect_format(t / "out.stor");
    ASSERT_TRUE(detected) << detected.error().message();
    EXPECT_EQ(*detected, ArchiveFormat::lzh_cpio);

    auto opened = open_any(t / "out.stor", {});
    ASSERT_TRUE(opened) << opened.error().message();
    std::vector<std::string> names;
    for (const ListingRow& r : opened->entries()) names.push_back(r.path);
    // The rows keep the order in which the writer got its items: the content of drzewo first, then
    // what lies in pod.
    EXPECT_EQ(names, (std::vector<std::string>{"drzewo", "drzewo/a.txt", "drzewo/pod",
                                               "drzewo/pusty", "drzewo/pod/b.bin"}));

    auto tested = test_archive(*opened, 1, {}, never);
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(tested->files, 2u);
    // The 4 bytes of a.txt and the 10000 of b.bin.
    EXPECT_EQ(tested->bytes, 10004u);
    // Testing runs the same extract of the reader but writes nothing, so there is no destination
    // to report.
    EXPECT_FALSE(tested->destination);
    EXPECT_FALSE(fs::exists(t / "drzewo"));

    auto extracted = extract_any(*opened, t / "dest", ExtractLimits{}, {}, never);
    ASSERT_TRUE(extracted) << extracted.error().message();
    EXPECT_EQ(test::read_file(t / "dest/drzewo/a.txt"), "alfa");
    EXPECT_EQ(test::read_file(t / "dest/drzewo/pod/b.bin"), std::string(10000, 'b'));
    EXPECT_TRUE(fs::is_directory(t / "dest/drzewo/pusty"));
    EXPECT_EQ(extracted->warnings, std::vector<std::string>{"format testowy"});

    // Again into the same place: the conflict rule renames.
    auto again = extract_any(*opened, t / "dest", ExtractLimits{}, {}, never);
    ASSERT_TRUE(again) << again.error().message();
    // Just the two files are renamed, in archive order; folders that already exist are used again.
    ASSERT_EQ(again->renamed.size(), 2u);
    EXPECT_EQ(again->renamed[0].first, "drzewo/a.txt");
    EXPECT_EQ(test::read_file(t / "dest/drzewo/a (2).txt"), "alfa");
}

// A reader that cannot read one entry alone refuses it as unsupported.
TEST_F(SeamsTest, AReaderWithoutSingleEntryReadingRefusesIt) {
    auto opened = open_any(archive("jeden.stor", {{kFile, "a.txt", "alfa"}}), {});
    ASSERT_TRUE(opened) << opened.error().message();
    std::size_t taken = 0;
    // StoredReader does not override read_entry, so this reaches the default of the base class.
    const Status read = format_row(ArchiveFormat::lzh_cpio)
                            .reader->read_entry(
                                *opened, opened->entries()[0],
                                [&](std::span<const std::uint8_t>) -> Status {
                                    ++taken;
                                    return {};
                                },
                                never);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::unsupported);
    // The refusal has to come before the receiver is given any data.
    EXPECT_EQ(taken, 0u);
}

TEST_F(SeamsTest, UnsafeNamesAndLinksAreCaughtByTheTarget) {
    // Three names that lead out of the destination, a link, a name with the right-to-left override
    // character, which can make an extension read differently on screen, and a harmless name with
    // a leading dot folder.
    const fs::path a = archive("zle.stor", {{kFile, "../uciekinier.txt", "x"},
                                            {kFile, "/etc/absolutny", "y"},
                                            {kFile, "C:\\win\\sys.dll", "z"},
                                            {kLink, "dowiazanie", ""},
                                            {kFile, "ok/\u202Egnp.exe", "w"},
                                            {kFile, "./ok/dobry.txt", "dobry"}});
    auto opened = open_any(a, {});
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->entries()[3].link);
    auto report = extract_any(*opened, t / "dest", ExtractLimits{}, {}, never);
    ASSERT_TRUE(report) << report.error().message();
    // The refused names are reported as they stand in the archive, and refusing them does not fail
    // the run.
    EXPECT_EQ(report->unsafe_paths, (std::vector<std::string>{"../uciekinier.txt", "/etc/absolutny",
                                                              "C:\\win\\sys.dll"}));
    EXPECT_EQ(report->links_skipped, std::vector<std::string>{"dowiazanie"});
    EXPECT_EQ(report->suspicious, std::vector<std::string>{"ok/\u202Egnp.exe"});
    // Only the files written count: the refused ones are listed as such.
    EXPECT_EQ(report->files, 2u);
    EXPECT_EQ(test::read_file(t / "dest/ok/dobry.txt"), "dobry");
    EXPECT_FALSE(fs::exists(t / "uciekinier.txt"));
    EXPECT_FALSE(fs::exists(t / "dest/dowiazanie"));

    // A link planted in the destination is not followed: the entry is refused.
    fs::create_directories(t / "gdzie indziej");
    fs::create_directories(t / "dest2");
    // Both remaining files lie below ok, so following this link would put them outside dest2.
    fs::create_directory_symlink(t / "gdzie indziej", t / "dest2/ok");
    auto planted = extract_any(*opened, t / "dest2", ExtractLimits{}, {}, never);
    ASSERT_TRUE(planted) << planted.error().message();
    EXPECT_TRUE(fs::is_empty(t / "gdzie indziej"));
    EXPECT_NE(std::find(planted->unsafe_paths.begin(), planted->unsafe_paths.end(), "ok/dobry.txt"),
              planted->unsafe_paths.end());
}

// Here, unlike with unsafe names, one bad entry fails the whole extraction with an error.
TEST_F(SeamsTest, BombsAndLyingSizesStopTheRun) {
    struct Case {
        std::string what;
        std::vector<RawEntry> entries;
        ExtractLimits limits;
        ErrorKind kind;
        std::string text;
    };
    ExtractLimits tight;
    // Lowers to 1 MiB the amount from which the ratio is judged. The archive with 64 MiB of zeros
    // is 29 bytes long, so the run passes both the floor and the ratio of 1000.
    tight.ratio_floor = 1 << 20;
    ExtractLimits capped;
    // Neither file of 60 bytes breaks this cap alone; together they make 120.
    capped.max_total = 100;
    ExtractLimits two_entries;
    // Folders and links count as entries too: the case has one of each, and the file after them is
    // the third.
    two_entries.max_entries = 2;
    const Case cases[] = {
        {"zeros without a size, past the ratio", {{kZeros, "bomba.bin", "", 64u << 20}}, tight,
         ErrorKind::limit, "stopien kompresji ponad 1000:1 - wyglada na bombe zip"},
        {"more than the total cap", {{kFile, "a", std::string(60, 'a')}, {kFile, "b", std::string(60, 'b')}},
         capped, ErrorKind::limit, "rozpakowane dane przekroczyly limit 100 B"},
        {"more entries than allowed", {{kDir, "d", ""}, {kLink, "l", ""}, {kFile, "f", "f"}},
         two_entries, ErrorKind::limit, "archiwum ma ponad 2 pozycji"},
        {"a file without a name", {{kFile, "./", "x"}}, ExtractLimits{}, ErrorKind::corrupted,
         "plik bez nazwy w archiwum"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same archive name is written anew for each case, so it must be opened again in each
        // round.
        const fs::path a = archive("b.stor", c.entries);
        auto opened = open_any(a, {});
        ASSERT_TRUE(opened) << opened.error().message();
        const fs::path dest = t / "dest";
        auto report = extract_any(*opened, dest, c.limits, {}, never);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().kind(), c.kind) << report.error().message();
        EXPECT_EQ(report.error().detail_text(), c.text);
        // Nothing half-written is left behind.
        if (fs::exists(dest)) {
            // The iterator throws on a folder that does not exist, and a run stopped early may not
            // have made one, hence the test around this loop.
            for (const auto& e : fs::recursive_directory_iterator(dest)) {
                EXPECT_FALSE(e.path().filename().native().starts_with(".varlo-")) << e.path();
            }
        }
        // Clears the destination, so that leftovers of one case cannot affect the next.
        fs::remove_all(dest);
    }
}

TEST_F(SeamsTest, TheTableIsWhatOpeningAndPackingUse) {
    // Without its row the format is neither detected nor written.
    {
        // The smallest valid archive: the magic and the end mark, with no entries between them.
        write_file(t / "x.stor", std::string(MAGIC.begin(), MAGIC.end()) + "\xFF");
        EXPECT_TRUE(open_any(t / "x.stor", {}));
    }
    // Keeps the code and the magic and drops the reader and the writer, so what fails below is the
    // lack of those and not the detection.
    FormatRow bare = stored_row();
    bare.reader.reset();
    bare.writer.reset();
    // Covers the fixture's row for the rest of the test. It is declared later and so destroyed
    // first, which leaves the table to the fixture's own registration again.
    FormatRegistration without(bare);
    auto opened = open_any(t / "x.stor", {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::unsupported);
    write_file(t / "in.txt", "x");
    PackOptions o;
    o.format = ArchiveFormat::lzh_cpio;
    auto packed = pack_archive({t / "in.txt"}, t / "y.stor", o, {}, never);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().kind(), ErrorKind::unsupported);
    // A refused pack must not leave even an empty output file.
    EXPECT_FALSE(fs::exists(t / "y.stor"));
    auto words = readable_format_words();
    EXPECT_EQ(std::find(words.begin(), words.end(), "teststor"), words.end());
}

// Opening to read an archive through asks the format's reader: one whose
// rows cost a pass of their own opens without them, any other opens as
// open_any does.
TEST_F(SeamsTest, AReadThroughOpensAsTheFormatsReaderSays) {
    // Called for the file it writes; the path is spelled out again below.
    archive("x.stor", {{kFile, "a.txt", "alfa"}});
    auto listed = open_to_read_through(t / "x.stor", {});
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(listed->entries().size(), 1u);
    EXPECT_EQ(listed->notes(), std::vector<std::string>{"format testowy"});

    // Differs from the fixture's row in the reader alone, so any change in the result comes from
    // it.
    FormatRow once = stored_row();
    once.reader = std::make_shared<ReadOnceReader>();
    FormatRegistration without_rows(once);
    auto bare = open_to_read_through(t / "x.stor", {});
    ASSERT_TRUE(bare) << bare.error().message();
    EXPECT_TRUE(bare->entries().empty());
    EXPECT_EQ(bare->notes(), std::vector<std::string>{"bez listy"});
    // The same reader, asked through the ordinary entry point, still gives its rows.
    auto opened = open_any(t / "x.stor", {});
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->entries().size(), 1u);
}

}  // namespace
}  // namespace varlo

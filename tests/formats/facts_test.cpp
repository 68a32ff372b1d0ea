// What the programs know of a format comes from its row in the table of
// formats: a format with a code no row has yet, plugged in with one row and
// its writer, is named, parsed, listed in the command line's usage and
// written like the built ones, and is gone with its row. (What the window
// makes of such a row: tests/gui/pack_page_test.cpp.)
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/commands.h"
#include "cli/pack.h"
#include "core/formats/mod.h"
#include "core/formats/table.h"
#include "core/formats/write.h"
#include "core/jobs/pack.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::TempDir;
using test::write_file;

// A code no built row uses.
constexpr auto NEW_FORMAT = static_cast<ArchiveFormat>(40);
// The check on out.lst further down spells this line out again, so the two must change together.
constexpr std::string_view HEADER = "LISTA\n";

// The new format: a header line, then the name and size of every file.
class ListSession final : public WriteSession {
public:
    explicit ListSession(const WriteJob& job) : job_(job) {}

    // Builds the whole listing in memory from the names and sizes the job already holds and hands
    // it to the output in one call. No input file is opened, so the listing tells what was
    // collected, not what a fresh read would find.
    Result<WrittenArchive> write(platform::FileHandle file) override {
        WrittenArchive written;
        BufferedOutput out(file, job_.output, 4096);
        std::string text(HEADER);
        for (const InputItem& item : job_.items) {
            // Folders get no line in the listing and are not reported as packed.
            if (item.is_dir) continue;
            text += item.name + " " + std::to_string(item.size) + "\n";
            // No file was opened, so there is no handle to pass on, and the stored size is given
            // as zero.
            written.packed.push_back(packed_item(item, nullptr, 0));
            ++written.report.files;
        }
        VARLO_CHECK(out.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
        // The flush must come before the close, or bytes still held in the buffer would have no
        // open file to go to.
        VARLO_CHECK(out.flush());
        written.report.bytes_out = out.position();
        VARLO_CHECK(file.close());
        written.report.encryption = "bez szyfrowania";
        written.report.threads = 1;
        return written;
    }

private:
    // A reference, not a copy: the job given to begin must outlive the session.
    const WriteJob& job_;
};

class ListWriter final : public FormatWriter {
public:
    // Accepts whatever options it is given, because the listing depends on none of them.
    Status check(const PackOptions&) const override { return {}; }
    // Plans one thread whatever number is asked for, which matches the count the session puts in
    // its report.
    std::uint64_t plan_threads(const PackOptions&, std::uint64_t) const override { return 1; }
    Result<std::unique_ptr<WriteSession>> begin(const WriteJob& job) const override {
        // The pointer is converted to its base type here, so that Result is built from exactly the
        // type it holds.
        return std::unique_ptr<WriteSession>(std::make_unique<ListSession>(job));
    }
};

// Fills in the names, the MIME type and the writer but no magic bytes and no reader, so the test
// below packs a file and reads it back as plain text instead of opening it as an archive.
FormatRow list_row() {
    FormatRow row;
    row.format = NEW_FORMAT;
    row.label = "LISTA";
    row.extension = "lst";
    // An alias is one more name for the parser; the usage line checked below shows the word lst
    // and not this one.
    row.aliases = {"spis"};
    row.words = {{"lst"}};
    row.mime = "text/x-varlo-lista";
    row.writer = std::make_shared<ListWriter>();
    return row;
}

// T is deduced from both arguments and must come out the same, which is why callers wrap a literal
// in std::string_view: a bare "lst" would not compile.
template <class T>
bool holds(const std::vector<T>& list, const T& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The inner block sets how long the row lives. All checks inside it see the format, and the checks
// after it see the table once the registration has been destroyed.
TEST(FormatFactsTest, ANewWritableFormatNeedsOnlyItsRowAndWriter) {
    TempDir t;
    {
        // The registration needs a name: an unnamed temporary would be destroyed at the end of
        // this statement and take the row with it.
        const FormatRegistration registered(list_row());
        EXPECT_EQ(display_name(NEW_FORMAT), "LISTA");
        EXPECT_EQ(extension(NEW_FORMAT), "lst");
        EXPECT_EQ(default_extension(NEW_FORMAT, false), "lst");
        EXPECT_TRUE(is_writable(NEW_FORMAT));
        // The command line's names: the label, the extension, the aliases.
        for (std::string_view name : {"lista", ".LST", "Spis"})
            EXPECT_EQ(parse_format_name(name), NEW_FORMAT) << name;
        // The path is just a name to be judged by its ending; the test creates nothing there.
        EXPECT_EQ(format_from_output_name("/d/raport.lst"), NEW_FORMAT);
        EXPECT_TRUE(holds(writable_format_words(), std::string_view("lst")));
        // The text runs from the line break before the option to the one after the default, so the
        // list must match whole: the new word comes last, after the built formats, and varlo stays
        // the default.
        EXPECT_NE(
            cli_usage().find(
                "\n  --format varlo|zip|7z|tar|tar.gz|tar.bz2|tar.xz|tar.zst|lst   (domyslnie "
                "varlo)\n"),
            std::string::npos);
        // What the window is given.
        EXPECT_TRUE(holds(written_format_extensions(), std::string_view("lst")));

        // Four bytes under src/a.txt become the line "a.txt 4": a file given directly is stored
        // under its own name, without the folder it came from.
        write_file(t / "src/a.txt", "alfa");
        PackOptions o;
        o.format = NEW_FORMAT;
        const CancelFlag never{false};
        auto packed = pack_archive({t / "src/a.txt"}, t / "out.lst", o, {}, never);
        // The lines below dereference the result, so a failure has to end the test here.
        ASSERT_TRUE(packed) << packed.error().message();
        EXPECT_EQ(packed->format, NEW_FORMAT);
        EXPECT_EQ(test::read_file(t / "out.lst"), "LISTA\na.txt 4\n");
    }
    // Without its row nothing knows it.
    EXPECT_FALSE(is_writable(NEW_FORMAT));
    EXPECT_EQ(parse_format_name("lista"), std::nullopt);
    // An unknown code still gets a general word to show instead of an error.
    EXPECT_EQ(display_name(NEW_FORMAT), "archiwum");
    EXPECT_FALSE(holds(written_format_extensions(), std::string_view("lst")));
    // The search covers the whole usage text and not just the line of formats, so these three
    // letters must not turn up anywhere else in it.
    EXPECT_EQ(cli_usage().find("lst"), std::string::npos);
}

// Compares rows of the table with abilities written out by hand. The suite is checked even for
// formats without a password, such as tar_gz, so its value alone does not mean that a format
// encrypts.
TEST(FormatFactsTest, TheBuiltTableSaysWhatEachFormatCanDo) {
    const struct {
        ArchiveFormat format;
        bool password, second_factors, self_extracting, suite_choice, preview;
        NameHiding names;
        Suite suite;
    } cases[] = {
        {ArchiveFormat::varlo, true, true, true, true, true, NameHiding::always, Suite::cascade},
        {ArchiveFormat::zip, true, false, false, false, true, NameHiding::on_request,
         Suite::aes256},
        {ArchiveFormat::seven_z, true, false, false, false, true, NameHiding::by_default,
         Suite::aes256},
        {ArchiveFormat::tar_gz, false, false, false, false, false, NameHiding::never,
         Suite::aes256},
        {ArchiveFormat::rar, false, false, false, false, false, NameHiding::never, Suite::aes256},
    };
    for (const auto& c : cases) {
        // Adds the format's name to each failure message, since all cases share the same check
        // lines.
        SCOPED_TRACE(std::string(display_name(c.format)));
        const FormatAbilities can = format_row(c.format).abilities;
        EXPECT_EQ(can.password, c.password);
        EXPECT_EQ(can.second_factors, c.second_factors);
        EXPECT_EQ(can.self_extracting, c.self_extracting);
        EXPECT_EQ(can.suite_choice, c.suite_choice);
        EXPECT_EQ(can.preview, c.preview);
        EXPECT_EQ(can.names, c.names);
        EXPECT_EQ(can.suite, c.suite);
    }
    // Whole vectors are compared, so the order of the words counts as well as their presence.
    EXPECT_EQ(system_tar_format_words(),
              (std::vector<std::string_view>{"RAR", "ISO", "CAB", "LZH", "CPIO"}));
    // The usage's list of what `pack` writes.
    EXPECT_NE(cli_usage().find("\n  --format varlo|zip|7z|tar|tar.gz|tar.bz2|tar.xz|tar.zst   "
                               "(domyslnie varlo)\n  --level "),
              std::string::npos);
}

}  // namespace
}  // namespace varlo

namespace varlo {
namespace {

// One entry of a ZIP or a 7z archive read alone through its reader: its
// bytes in order, its progress, a missing name and a refused piece.
TEST(FormatReadEntryTest, ZipAndSevenZipReadOneEntry) {
    TempDir t;
    // Files of different lengths and letters share the folder, so a reader that returned the wrong
    // entry, or several joined together, would be caught by comparing the content.
    write_file(t / "dane/a.txt", std::string(300000, 'a'));
    write_file(t / "dane/b.txt", "beta");
    write_file(t / "dane/c.txt", std::string(70000, 'c'));
    const struct {
        ArchiveFormat format;
        const char* name;
        const char* password;
    } cases[] = {
        {ArchiveFormat::zip, "a.zip", nullptr},
        {ArchiveFormat::zip, "tajne.zip", "haslo-do-zip"},
        {ArchiveFormat::seven_z, "a.7z", nullptr},
        {ArchiveFormat::seven_z, "tajne.7z", "haslo-do-7z"},
    };
    const CancelFlag never{false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackOptions o;
        o.format = c.format;
        // Switched off for all cases: 7z hides names by default, as the table test above shows,
        // and a hidden-names ZIP lists a single wrapped entry, where dane/c.txt could not be
        // found.
        o.hide_names = false;
        if (c.password) o.password = SecretBuffer::from_slice(std::string_view(c.password));
        ASSERT_TRUE(pack_archive({t / "dane"}, t / c.name, o, {}, never));
        Credentials credentials;
        if (c.password)
            credentials.password = SecretBuffer::from_slice(std::string_view(c.password));
        // The credentials are moved in, so each round of the loop builds its own.
        auto opened = open_any(t / c.name, std::move(credentials));
        ASSERT_TRUE(opened) << opened.error().message();
        // The reader comes from the table as the common interface, so the same calls below serve
        // both formats.
        const std::shared_ptr<const FormatReader> reader = format_row(c.format).reader;
        ListingRow row;
        // The row is found by its path, so the test does not depend on the order in which a format
        // lists its entries.
        for (const ListingRow& r : opened->entries())
            if (r.path == "dane/c.txt") row = r;
        std::string got;
        std::uint64_t done = 0, total = 0;
        // The pieces are joined in the order they arrive, whatever their sizes. The progress
        // callback overwrites its two numbers, so after the call they hold the last report.
        const Status read = reader->read_entry(
            *opened, row,
            [&](std::span<const std::uint8_t> piece) -> Status {
                got.append(piece.begin(), piece.end());
                return {};
            },
            [&](std::uint64_t d, std::uint64_t of) {
                done = d;
                total = of;
            },
            never);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(got, std::string(70000, 'c'));
        EXPECT_EQ(done, total);
        // A lower bound, not an equality: a reader may count more work than the 70000 bytes of
        // this one entry.
        EXPECT_GE(done, 70000u);

        // Filled in by hand with a path alone, which the reader has to look for and name in its
        // error.
        ListingRow missing;
        missing.path = "dane/brak.txt";
        const Status absent = reader->read_entry(
            *opened, missing, [](std::span<const std::uint8_t>) -> Status { return {}; }, never);
        ASSERT_FALSE(absent);
        EXPECT_EQ(absent.error().detail_text(), "Brak pliku dane/brak.txt w archiwum.");

        // The error returned by the receiver must come back with its own kind; turning it into a
        // damaged archive or a read fault would hide who stopped the reading.
        const Status refused = reader->read_entry(
            *opened, row,
            [](std::span<const std::uint8_t>) -> Status { return CoreError::limit("dosyc"); },
            never);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::limit);
    }
}

}  // namespace
}  // namespace varlo

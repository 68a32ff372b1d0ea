// What an extraction reports of the entries it met: a file whose data cannot
// be read fails naming that file, with the kind the failure deserves; files
// whose names were refused are listed as such, never counted as written or
// verified, whatever the format.
#include <atomic>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base/byte_reader.h"
#include "core/engine/sink.h"
#include "core/formats/mod.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/own_archive.h"
#include "tests/support/random_data.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using namespace test::fixture_names;

const ProgressFn quiet = [](const Progress&) {};

TEST(ClassifyReadErrorTest, NamesTheEntryWithTheKindItDeserves) {
    const struct Case {
        const char* what;
        CoreError error;
        ErrorKind kind;
        std::string detail;  // empty for kinds without a text
    } cases[] = {
        {"CRC", CoreError::corrupted("ZIP: suma kontrolna CRC-32 się nie zgadza"),
         ErrorKind::corrupted, "d/a.txt: suma kontrolna sie nie zgadza"},
        {"checksum in capitals", CoreError::corrupted("xz: CHECKSUM mismatch"),
         ErrorKind::corrupted, "d/a.txt: suma kontrolna sie nie zgadza"},
        {"other damage", CoreError::corrupted("gzip: dane są uszkodzone"), ErrorKind::corrupted,
         "d/a.txt: gzip: dane są uszkodzone"},
        {"authentication code",
         CoreError::tampered(
             "ZIP: kod uwierzytelniający AES się nie zgadza - dane uszkodzone lub zmienione"),
         ErrorKind::tampered,
         "d/a.txt: ZIP: kod uwierzytelniający AES się nie zgadza - dane uszkodzone lub zmienione"},
        {"password in the text", CoreError::corrupted("TAR: Incorrect password"),
         ErrorKind::wrong_password, ""},
        {"password kind", CoreError::wrong_password(), ErrorKind::wrong_password, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CoreError got = classify_read_error(c.error.clone(), "d/a.txt");
        EXPECT_EQ(got.kind(), c.kind);
        EXPECT_EQ(got.detail_text(), c.detail);
    }
    // A cancellation and a limit say nothing of the entry's data.
    for (const CoreError& passed :
         {CoreError::cancelled(), CoreError::limit("gzip: brak pamięci")}) {
        const CoreError got = classify_read_error(passed.clone(), "d/a.txt");
        EXPECT_EQ(got.kind(), passed.kind());
        EXPECT_EQ(got.message(), passed.message());
    }
    // A device fault stays one, naming the entry it met besides the file.
    const CoreError io = classify_read_error(CoreError::io_errno(EIO).in_file("io.zip"), "d/a.txt");
    EXPECT_EQ(io.kind(), ErrorKind::io);
    EXPECT_EQ(io.message(), "Błąd odczytu/zapisu: io.zip, pozycja d/a.txt: " +
                                CoreError::io_errno(EIO).io_error()->text());
}

// The disk fails three quarters into the archive, inside the data of
// sub/big.bin (6 MiB, past what any reader reads ahead), in an archive of
// every format our own readers read: a test on one thread or several fails
// as a device fault, naming the archive and the entry.
TEST(ClassifyReadErrorTest, ADeviceFaultNamesTheEntryBeingRead) {
    TempDir t;
    write_file(t / "src/sub/a.txt", "pierwszy");
    write_file(t / "src/sub/big.bin", test::random_bytes(6 << 20, 9));
    const struct Case {
        const char* archive;
        const char* command;  // run in src
    } cases[] = {
        {"a.zip", "zip -qr ../a.zip sub"},
        {"a.arj", "arj a -r ../a.arj sub >/dev/null"},
        {"a.tar", "tar -cf ../a.tar sub"},
        {"a.tar.gz", "tar -czf ../a.tar.gz sub"},
        {"a.tar.zst", "tar --zstd -cf ../a.tar.zst sub"},
        {"big.bin.xz", "xz -c sub/big.bin > ../big.bin.xz"},
        // One solid block, and a block a file, decoded side by side on several threads.
        {"a.7z", "7zz a -bd -bso0 ../a.7z sub"},
        {"blocks.7z", "7zz a -bd -bso0 -ms=off ../blocks.7z sub"},
        {"a.varlo", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const fs::path archive = t / c.archive;
        if (c.command) {
            ASSERT_EQ(sh(t / "src", c.command), 0);
        } else {
            auto packed = test::pack_own_archive({t / "src/sub"}, archive, "haslo");
            ASSERT_TRUE(packed) << packed.error().message();
        }
        Credentials credentials;
        if (!c.command) credentials.password = SecretBuffer::from_slice(std::string_view("haslo"));
        auto opened = open_any(archive, credentials);
        ASSERT_TRUE(opened) << opened.error().message();
        const std::string entry =
            c.command && c.archive == std::string("big.bin.xz") ? "big.bin" : "sub/big.bin";
        set_part_read_fault_for_tests(fs::file_size(archive) / 4 * 3);
        CancelFlag cancel{false};
        for (const std::uint64_t threads : {1, 4}) {
            SCOPED_TRACE(threads);
            auto tested = test_archive(*opened, threads, quiet, cancel);
            ASSERT_FALSE(tested);
            EXPECT_EQ(tested.error().kind(), ErrorKind::io) << tested.error().message();
            EXPECT_NE(tested.error().message().find(archive.native() + ", pozycja " + entry + ": "),
                      std::string::npos)
                << tested.error().message();
        }
        set_part_read_fault_for_tests(std::nullopt);
    }
}

// Data that fails after its first bytes, as a damaged entry does.
class FailingReader final : public ByteReader {
public:
    explicit FailingReader(CoreError error) : error_(std::move(error)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (!given_) {
            given_ = true;
            std::fill_n(buf.begin(), 10, std::uint8_t{'x'});
            return std::size_t{10};
        }
        return error_.clone();
    }

private:
    CoreError error_;
    bool given_ = false;
};

TEST(ClassifyReadErrorTest, AFileWhoseDataFailsIsNamedAndNotLeft) {
    TempDir t;
    CancelFlag cancel{false};
    ExtractTarget::Options options;
    options.archive = t / "a.zip";
    options.destination = t / "out";
    options.progress = &quiet;
    options.cancel = &cancel;
    auto target = ExtractTarget::create(options);
    ASSERT_TRUE(target) << target.error().message();
    FailingReader data(CoreError::corrupted("ZIP: Crc mismatch"));
    TargetEntry entry;
    entry.name = "./d/a.txt";
    entry.size = 100;
    auto written = target->write_file(entry, data);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::corrupted);
    EXPECT_EQ(written.error().detail_text(), "d/a.txt: suma kontrolna sie nie zgadza");
    target = CoreError::cancelled();  // the run ends: the target is dropped
    EXPECT_EQ(tree(t / "out"), (std::map<std::string, std::string>{{"d", "<dir>"}}));
}

// A damaged entry of a peer's ZIP or .gz fails the test and the extraction
// naming the entry; the entries before it were handled.
TEST(ClassifyReadErrorTest, DamagedZipEntryAndGzipMemberAreNamed) {
    TempDir t;
    write_file(t / "src/a.txt", "pierwszy");
    write_file(t / "src/b.txt", std::string(5000, 'b'));
    write_file(t / "src/dane.txt", "dane w pliku gzip\n");
    ASSERT_EQ(
        sh(t / "src", "zip -q -0 ../stored.zip a.txt b.txt && gzip -nc dane.txt > ../dane.txt.gz"),
        0);
    // A byte of b.txt's stored data changed: its CRC-32 fails.
    std::string zip = read_file(t / "stored.zip");
    const std::size_t at = zip.find(std::string(100, 'b'));
    ASSERT_NE(at, std::string::npos);
    zip[at + 50] = 'c';
    write_file(t / "bad.zip", zip);
    // The gzip member's stored CRC-32 changed: the data decodes, the check fails.
    std::string gz = read_file(t / "dane.txt.gz");
    gz[gz.size() - 8] ^= 0x01;
    write_file(t / "bad/dane.txt.gz", gz);
    // The first block header of the member's data names no block type.
    std::string cut = read_file(t / "dane.txt.gz");
    cut[10] = '\xFF';
    write_file(t / "broken/dane.txt.gz", cut);
    // A single stream's listing rests on its start, which it decodes as it
    // opens: a member that small fails already there, naming the same file.
    const struct Case {
        fs::path archive;
        std::string detail;
        bool fails_opening;
    } cases[] = {
        {t / "bad.zip", "b.txt: suma kontrolna sie nie zgadza", false},
        {t / "bad/dane.txt.gz", "dane.txt: suma kontrolna sie nie zgadza", true},
        {t / "broken/dane.txt.gz", "dane.txt: gzip: dane są uszkodzone", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive.native());
        auto opened = open_any(c.archive, Credentials{});
        if (c.fails_opening) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().kind(), ErrorKind::corrupted);
            EXPECT_EQ(opened.error().detail_text(), c.detail);
            continue;
        }
        ASSERT_TRUE(opened) << opened.error().message();
        CancelFlag cancel{false};
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_FALSE(tested);
        EXPECT_EQ(tested.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(tested.error().detail_text(), c.detail);
        const fs::path out = t / "out" / c.archive.filename();
        auto extracted = extract_any(*opened, out, ExtractLimits{}, quiet, cancel);
        ASSERT_FALSE(extracted);
        EXPECT_EQ(extracted.error().kind(), ErrorKind::corrupted);
        EXPECT_EQ(extracted.error().detail_text(), c.detail);
        // Nothing of the damaged file is left.
        const auto left = tree(out);
        EXPECT_EQ(left.count("b.txt") + left.count("dane.txt"), 0u);
    }
}

// Archives of every reader made by the peer tools: three files under names
// Windows reserves and one ordinary one. Only the ordinary one is written,
// and only it is counted and verified.
TEST(ExtractReportTest, RefusedFilesAreNeitherCountedNorVerified) {
    TempDir t;
    for (const char* name : {"con.txt", "aux", "LPT1.log"})
        write_file(t / "src" / name, "zastrzezona");
    write_file(t / "src/zwykly.txt", "zwykly plik");
    const struct Case {
        const char* name;
        const char* command;  // run in src
        std::uint64_t verified;
    } cases[] = {
        {"a.zip", "zip -q ../a.zip con.txt aux LPT1.log zwykly.txt", 1},
        {"a.7z", "7zz a -bd ../a.7z con.txt aux LPT1.log zwykly.txt >/dev/null", 1},
        {"a.arj", "arj a ../a.arj con.txt aux LPT1.log zwykly.txt >/dev/null", 1},
        {"a.tar", "tar -cf ../a.tar con.txt aux LPT1.log zwykly.txt", 0},
        {"a.tar.gz", "tar -czf ../a.tar.gz con.txt aux LPT1.log zwykly.txt", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sh(t / "src", c.command), 0);
        auto opened = open_any(t / c.name, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        CancelFlag cancel{false};
        const fs::path out = t / "out" / c.name;
        auto report = extract_any(*opened, out, ExtractLimits{}, quiet, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->files, 1u);
        EXPECT_EQ(report->bytes, 11u);
        EXPECT_EQ(report->verified, c.verified);
        EXPECT_EQ(report->unsafe_paths.size(), 3u);
        EXPECT_EQ(tree(out), (std::map<std::string, std::string>{{"zwykly.txt", "zwykly plik"}}));
        // A test writes nothing and refuses nothing: it reads and checks all four.
        auto tested = test_archive(*opened, 1, quiet, cancel);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->files, 4u);
        EXPECT_EQ(tested->verified, c.verified * 4);
    }
}

}  // namespace
}  // namespace varlo

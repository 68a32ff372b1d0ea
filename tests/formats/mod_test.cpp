// The format entry points over the own format: detection, the encryption
// description, opening, testing and extracting, and the round trip from the
// writer through every suite, level and thread count.
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/formats/mod.h"
#include "core/formats/table.h"
#include "core/jobs/pack.h"
#include "tests/support/container_builder.h"
#include "tests/support/fake_fido.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zero_bomb.h"

namespace varlo {
namespace {

using test::TempDir;
using test::write_file;

// Used both as the block size of the packed archives and as the unit of the generated file sizes,
// so the cases of exactly two blocks and of a part block stay true if it changes.
constexpr std::uint32_t BLOCK = 4096;
// The letters outside ASCII take two bytes each in UTF-8: six letters make ten bytes.
const std::string PASSWORD = "zażółć";

// Files (by archive name, content) and empty folders of a generated tree.
struct Tree {
    // Sorted by name, so two trees compare equal whatever order their files were found in.
    std::map<std::string, std::string> files;
    // Compared element by element, so both sides must hold the folders in the same sorted order.
    std::vector<std::string> empty_dirs;
};

// A tree under root/"drzewo": empty files, empty folders, files of 0 bytes,
// of one block, of exactly two and of several blocks, and Polish names.
Tree make_tree(const fs::path& root) {
    // A fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 gen(7);
    // Keeps the low byte of each generated number, which leaves data that compression can hardly
    // shrink, in contrast to the run of one letter below.
    const auto noise = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    };
    Tree tree;
    // With blocks of 4096 bytes, wiele.bin has 20603 bytes, five full blocks and 123 bytes more,
    // and dwa bloki.bin ends exactly on a block boundary. The braces are evaluated left to right,
    // so the order of the two noise calls, and with it their content, is fixed.
    tree.files = {
        {"drzewo/pusty.txt", ""},
        {"drzewo/mały.txt", "Zażółć gęślą jaźń"},
        {"drzewo/dwa bloki.bin", noise(2 * BLOCK)},
        {"drzewo/źródła/wiele.bin", noise(5 * BLOCK + 123)},
        {"drzewo/źródła/powtórki.txt", std::string(3 * BLOCK + 7, 'a')},
        {"drzewo/źródła/zero", ""},
    };
    // Written in byte order, as read_tree sorts its own list: p comes before the first byte of ź.
    // Of the nested folders just the innermost is named, because głęboki holds pusty and so is not
    // empty.
    tree.empty_dirs = {"drzewo/pusty folder", "drzewo/źródła/głęboki/pusty"};
    for (const auto& [name, content] : tree.files) write_file(root / name, content);
    for (const auto& d : tree.empty_dirs) fs::create_directories(root / d);
    return tree;
}

// What an extraction left below `dest`, in the same form.
Tree read_tree(const fs::path& dest) {
    Tree tree;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
        // Paths are taken relative to the destination, so they start with drzewo/ like the names
        // in make_tree.
        const std::string rel = e.path().lexically_relative(dest).native();
        // A folder that holds something is not recorded, since the names of its files already
        // imply it.
        if (e.is_regular_file())
            tree.files[rel] = test::read_file(e.path());
        else if (e.is_directory() && fs::is_empty(e.path()))
            tree.empty_dirs.push_back(rel);
    }
    // Directory iteration has no set order, so the list is sorted before it is compared.
    std::sort(tree.empty_dirs.begin(), tree.empty_dirs.end());
    return tree;
}

// Every archive of this fixture is packed with the same block size and key derivation settings;
// suite, level and thread count are what the callers vary.
PackOptions pack_options(Suite suite, Level level, std::uint64_t threads) {
    PackOptions o;
    o.block_size = BLOCK;
    o.kdf = KdfParams{8, 1, 1};
    o.level = level;
    o.threads = threads;
    // Without encryption neither the suite nor the password is touched, so the options stay as
    // they are by default.
    if (suite != Suite::none) {
        o.suite = suite;
        o.password = SecretBuffer::from_slice(PASSWORD);
    }
    return o;
}

// Passing false gives empty credentials, which is what opening an unencrypted archive is tried
// with.
Credentials credentials(bool password) {
    Credentials c;
    if (password) c.password = SecretBuffer::from_slice(PASSWORD);
    return c;
}

// GoogleTest builds a new fixture for each test, so each one has its own folder, its own source
// tree and its own cancel flag.
class FormatsTest : public ::testing::Test {
protected:
    void SetUp() override { tree = make_tree(t / "src"); }

    // Returns the path even when packing failed, since the fatal ASSERT macros cannot be used in a
    // function that returns a value. The failure is recorded here, and the caller then fails on
    // opening.
    fs::path pack(const PackOptions& o, const std::string& name) {
        const fs::path archive = t / name;
        auto r = pack_archive({t / "src/drzewo"}, archive, o, {}, never);
        EXPECT_TRUE(r) << r.error().message();
        return archive;
    }

    // Opens, lists, tests and extracts; the extracted tree must equal the source.
    void round_trip(const fs::path& archive, const Credentials& c, std::uint64_t threads) {
        auto opened = open_any(archive, c);
        // An ASSERT in a helper leaves just the helper; the test that called it goes on to its
        // next round.
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->format(), ArchiveFormat::varlo);
        // The name check catches entries that do not belong, and the count catches missing ones;
        // neither would be enough alone.
        std::size_t listed_files = 0;
        for (const auto& e : opened->entries()) {
            if (e.is_dir()) continue;
            ++listed_files;
            EXPECT_TRUE(tree.files.contains(e.path)) << e.path;
        }
        EXPECT_EQ(listed_files, tree.files.size());

        auto tested = test_archive(*opened, threads, {}, never);
        ASSERT_TRUE(tested) << tested.error().message();
        // Empty files count as verified too, so all six files of the tree are expected.
        EXPECT_EQ(tested->verified, tree.files.size());
        EXPECT_TRUE(tested->mismatched.empty());

        // The folder is named after the archive, for example out-none-store-1, so that each run
        // extracts into an empty place and the conflict rule has nothing to rename.
        const fs::path dest = t / ("out-" + archive.stem().native());
        ExtractLimits limits;
        limits.threads = threads;
        auto extracted = extract_any(*opened, dest, limits, {}, never);
        ASSERT_TRUE(extracted) << extracted.error().message();
        EXPECT_EQ(extracted->verified, tree.files.size());
        // The report must give the number asked for, which holds for eight threads because the
        // fixture sets the processor count to eight.
        EXPECT_EQ(extracted->threads, threads);
        const Tree got = read_tree(dest);
        EXPECT_EQ(got.files, tree.files);
        EXPECT_EQ(got.empty_dirs, tree.empty_dirs);
    }

    // The runs ask for up to eight threads and expect them all.
    const platform::ProcessorCount processors{8};
    TempDir t;
    Tree tree;
    CancelFlag never{false};
};

// Six suites, four levels and two thread counts make 48 archives, each described without
// credentials and then taken through the whole round trip.
TEST_F(FormatsTest, RoundTripUnderEverySuiteLevelAndThreadCount) {
    const Suite suites[] = {Suite::none,    Suite::aes256,  Suite::cascade,
                            Suite::twofish, Suite::serpent, Suite::cascade3};
    const Level levels[] = {Level::store, Level::fast, Level::normal, Level::max};
    for (Suite suite : suites) {
        for (Level level : levels) {
            for (std::uint64_t threads : {1u, 8u}) {
                // The name has to differ for each combination, as round_trip derives its output
                // folder from it.
                const std::string name =
                    fmt::format("{}-{}-{}.varlo", to_name(suite), to_name(level), threads);
                SCOPED_TRACE(name);
                const fs::path archive = pack(pack_options(suite, level, threads), name);
                auto info = describe_encryption(archive);
                ASSERT_TRUE(info) << info.error().message();
                EXPECT_EQ(info->text, description(suite));
                EXPECT_EQ(info->encrypted, suite != Suite::none);
                // In the own format the names are hidden whenever there is encryption, without a
                // separate option.
                EXPECT_EQ(info->names_hidden, suite != Suite::none);
                // The password is not listed as a factor; the list holds what is needed besides
                // it.
                EXPECT_TRUE(info->factors.empty());
                round_trip(archive, credentials(suite != Suite::none), threads);
            }
        }
    }
}

// Each case adds its factors to a password instead of replacing it, so the same archive is first
// tried with the password alone and then with everything.
TEST_F(FormatsTest, RoundTripWithKeyFileAndFido2) {
    write_file(t / "klucz.vrlkey", "zawartosc pliku-klucza");
    auto key = std::make_shared<test::FakeFidoBackend>();
    const struct Case {
        const char* name;
        bool key_file;
        bool fido;
        // Compared in order: the key file stands before the FIDO2 key.
        std::vector<std::string> factors;
    } cases[] = {
        {"keyfile", true, false, {"keyfile"}},
        {"fido", false, true, {"fido2"}},
        {"both", true, true, {"keyfile", "fido2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackOptions o = pack_options(Suite::cascade, Level::fast, 2);
        if (c.key_file) o.key_file = t / "klucz.vrlkey";
        o.fido = c.fido;
        if (c.fido) o.fido_backend = key;
        const fs::path archive = pack(o, std::string(c.name) + ".varlo");

        auto info = describe_encryption(archive);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->factors, c.factors);
        EXPECT_TRUE(info->encrypted);

        // Without the factor the archive does not open.
        EXPECT_FALSE(open_any(archive, credentials(true)));

        Credentials full = credentials(true);
        if (c.key_file) full.key_file = t / "klucz.vrlkey";
        full.fido = c.fido;
        // A new fake key, not the one used for packing, so opening cannot lean on anything the
        // first object remembered.
        if (c.fido) full.fido_backend = std::make_shared<test::FakeFidoBackend>();
        round_trip(archive, full, 2);
    }
}

TEST_F(FormatsTest, DetectionOfTheOwnFormat) {
    // The lambda is called on the spot so that the specification can be filled in field by field
    // and the result still be const. The content is stored uncompressed, so its 3000 bytes cannot
    // fit into one part of 1000.
    const test::BuiltContainer built = test::build_container([] {
        test::ContainerSpec spec;
        spec.suite = Suite::none;
        spec.compress = false;
        spec.items = {{"a.txt", std::string(3000, 'a')}};
        return spec;
    }());
    const fs::path single = test::write_single(t / "a.varlo", built.bytes);
    const fs::path program = test::write_embedded(t / "program", built.bytes);
    const auto parts = test::write_split(t / "split.varlo", built.bytes, 1000);
    // The loop below takes the second part by index, so the test must stop here if there is none.
    ASSERT_GE(parts.size(), 2u);
    // One container in three forms: a plain file, one embedded in a file without an extension, and
    // split parts. The second part is given by itself as well and must lead to the same archive as
    // the first.
    for (const fs::path& p : {single, program, parts[0], parts[1]}) {
        SCOPED_TRACE(p.native());
        auto format = detect_format(p);
        ASSERT_TRUE(format) << format.error().message();
        EXPECT_EQ(*format, ArchiveFormat::varlo);
        auto info = describe_encryption(p);
        ASSERT_TRUE(info) << info.error().message();
        EXPECT_EQ(info->text, "bez szyfrowania");
        EXPECT_FALSE(info->encrypted);
        auto opened = open_any(p, {});
        ASSERT_TRUE(opened) << opened.error().message();
        auto tested = test_archive(*opened, 1, {}, never);
        ASSERT_TRUE(tested) << tested.error().message();
        EXPECT_EQ(tested->verified, 1u);
    }

    // A file of no known format is refused, not mistaken for ours; a
    // damaged ZIP is a ZIP whose opening fails as damaged.
    write_file(t / "a.bin", std::string(100, '\x01'));
    auto unknown = detect_format(t / "a.bin");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ErrorKind::unsupported);
    EXPECT_EQ(open_any(t / "a.bin", {}).error().kind(), ErrorKind::unsupported);
    EXPECT_EQ(describe_encryption(t / "a.bin").error().kind(), ErrorKind::unsupported);
    // The signature of a ZIP local file header is enough for detection, but the zeros after it
    // hold no central directory, so opening must fail. The explicit length goes with binary text,
    // where a zero byte would otherwise end the string.
    write_file(t / "a.zip", std::string("PK\x03\x04", 4) + std::string(100, '\0'));
    auto zip = detect_format(t / "a.zip");
    ASSERT_TRUE(zip);
    EXPECT_EQ(*zip, ArchiveFormat::zip);
    EXPECT_EQ(open_any(t / "a.zip", {}).error().kind(), ErrorKind::corrupted);
    // A file that does not exist is an I/O error, not an unknown format, even though its name ends
    // like one of ours.
    auto missing = detect_format(t / "missing.varlo");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::io);
}

TEST_F(FormatsTest, WhatCannotBeReadIsNotCalledAnotherFormat) {
    // A read that fails is an I/O fault naming the file; a numbered part
    // without its series names the part that is missing.
    fs::create_directories(t / "folder.varlo");
    // The file can be read and its content is not the trouble: the first part, s.varlo.001, is not
    // there.
    write_file(t / "s.varlo.002", "VARLO\x1a\r\n the second part");
    // A FIFO named like an archive is refused at once: no reader waits for
    // a writer, the window thread least of all.
    ASSERT_EQ(::mkfifo((t / "x.zip").c_str(), 0600), 0);
    // All three entry points must give the same kind and the same message for a path, so one
    // expected pair serves them all.
    const struct Case {
        fs::path path;
        ErrorKind kind;
        std::string message;
    } cases[] = {
        {t / "folder.varlo", ErrorKind::io,
         fmt::format("Błąd odczytu/zapisu: {}: Is a directory (os error 21)",
                     (t / "folder.varlo").native())},
        {t / "s.varlo.002", ErrorKind::invalid_input,
         fmt::format("Brak pierwszej czesci archiwum ({}).", (t / "s.varlo.001").native())},
        {t / "x.zip", ErrorKind::io,
         fmt::format("Błąd odczytu/zapisu: {}: to nie jest zwykły plik", (t / "x.zip").native())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.native());
        // Each error belongs to a temporary result that does not last through the loop; the clones
        // are owned by the list and do.
        for (const auto& error :
             {detect_format(c.path).error().clone(), describe_encryption(c.path).error().clone(),
              open_any(c.path, {}).error().clone()}) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

TEST_F(FormatsTest, TestingChecksEveryDigestHoweverWellTheDataCompressed) {
    // 65 files of 16 MiB of zeros: above the 1 GiB floor and a ratio far
    // beyond 1000:1. A test writes nothing, so it checks them all.
    test::write_zero_bomb(t / "zera.varlo", {65, 4, 4194304, true});
    auto opened = open_any(t / "zera.varlo", {});
    ASSERT_TRUE(opened) << opened.error().message();
    auto tested = test_archive(*opened, 2, {}, never);
    ASSERT_TRUE(tested) << tested.error().message();
    EXPECT_EQ(tested->verified, 65u);
    // 65 times 16 MiB is 1040 MiB, or 1090519040 bytes, just over the 1 GiB floor and still within
    // the range of 32-bit unsigned arithmetic.
    EXPECT_EQ(tested->bytes, 65u * 16 * 1048576);
}

// A null pointer means no password at all, while an empty buffer is a password that happens to be
// empty. The two must stay apart in the record.
TEST(ForeignArchiveTest, PasswordCopy) {
    const ForeignArchive none = new_foreign_archive("a.zip", ArchiveFormat::zip, nullptr);
    EXPECT_FALSE(none.password);
    EXPECT_FALSE(none.encrypted);
    EXPECT_EQ(none.encryption, "bez szyfrowania");
    const SecretBuffer empty;
    const ForeignArchive with_empty = new_foreign_archive("a.zip", ArchiveFormat::zip, &empty);
    ASSERT_TRUE(with_empty.password);
    EXPECT_TRUE(with_empty.password->empty());
    const SecretBuffer pw = SecretBuffer::from_slice(std::string_view("haslo"));
    // The opened archive is made from a bare record: no file is read and no entries are added,
    // which is why its list is empty.
    const OpenedArchive opened(new_foreign_archive("a.7z", ArchiveFormat::seven_z, &pw));
    EXPECT_EQ(opened.format(), ArchiveFormat::seven_z);
    EXPECT_EQ(opened.password()->view(), "haslo");
    EXPECT_TRUE(opened.entries().empty());
    EXPECT_FALSE(opened.own());
    // A format whose row has no reader is refused before anything is read.
    FormatRow unread;
    unread.format = ArchiveFormat::seven_z;
    // Stands in for the built 7z row until the end of the test, so it has to come after the checks
    // that use the normal table.
    const FormatRegistration without_reader(std::move(unread));
    CancelFlag never{false};
    // The test creates no a.7z on disk, so an attempt to read it would end in a different kind of
    // error than the one expected.
    auto extracted = test_archive(opened, 1, {}, never);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().kind(), ErrorKind::unsupported);
}

}  // namespace
}  // namespace varlo

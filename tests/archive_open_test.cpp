/*
 * Checks what opening an own-format container records, accepts and refuses. The usual path builds
 * container bytes from a ContainerSpec, writes them into a TempDir, opens them through
 * Archive::open and compares the resulting record, or the error's kind and exact text, with what
 * the builder reports. Faults are planted through fields of the spec, or by altering the finished
 * bytes or part files. One test goes around the disk and hands Archive::open_reader a FlakySource
 * whose reads stop or fail at a chosen offset. Damage combined with a wrong or absent password
 * also pins the order of checks: unlocking is judged before the trailer.
 */
#include <dirent.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/container/factors.h"
#include "core/formats/mod.h"
#include "core/formats/own/archive.h"
#include "core/formats/own/reader.h"
#include "tests/support/container_builder.h"
#include "tests/support/fake_fido.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::Break;
using test::BuilderItem;
using test::ContainerSpec;
using test::TempDir;

// No spec here sets a password, so this has to equal the one the container builder uses by
// default; with another value the encrypted containers would not open.
const SecretBuffer PASSWORD = SecretBuffer::from_slice(std::string_view("haslo-testowe"));

// Bytes that zstd cannot shrink, so the container has a known size.
std::string noise(std::size_t n) {
    // The seed is fixed, so each run gets the same bytes and a failure can be repeated.
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (char& c : s) {
        // Unsigned 32-bit arithmetic wraps, and the generator relies on it. The top byte is taken
        // because the low bits of such a sequence repeat after short periods, which would give a
        // compressor a pattern to use.
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Tests reach into this list by position, so the order matters. With 64 KiB blocks, the 150000
// bytes of entry 1 fill frames 0 to 2 (65536 + 65536 + 18928) and B.txt takes frame 3; the folder
// and the empty file take none.
std::vector<BuilderItem> sample_items() {
    return {
        {"A", "", true},
        {"A/duzy.bin", noise(150000), false},
        {"A/pusty.txt", "", false},
        {"B.txt", "tresc pliku B", false},
    };
}

ContainerSpec sample_spec(Suite suite = Suite::aes256) {
    ContainerSpec spec;
    spec.suite = suite;
    spec.items = sample_items();
    return spec;
}

// Open descriptors of this process: opening must leave none behind.
std::size_t open_descriptors() {
    // The count includes "." and ".." and the descriptor opendir itself uses. These are the same
    // on each call, so only differences between two counts mean anything.
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (d && ::readdir(d)) ++n;
    if (d) ::closedir(d);
    return n;
}

// Passes empty Credentials, so containers that need a key file or a FIDO key have to call
// Archive::open directly. A null pw means that no password was given.
Result<Archive> open_file(const fs::path& p, const SecretBuffer* pw = &PASSWORD) {
    return Archive::open(p, pw, Credentials{});
}

// The detail text must match in full, not just contain the words. ASSERT_FALSE in a helper returns
// from the helper alone, so the calling test goes on after a failure here.
void expect_error(const Result<Archive>& r, ErrorKind kind, const std::string& text) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind) << r.error().message();
    EXPECT_EQ(r.error().detail_text(), text);
}

TEST(ArchiveOpenTest, EverySuiteOpensAndTheRecordMatchesWhatWasWritten) {
    TempDir dir;
    for (Suite suite : {Suite::none, Suite::aes256, Suite::cascade, Suite::twofish, Suite::serpent,
                        Suite::cascade3}) {
        SCOPED_TRACE(static_cast<int>(suite));
        ContainerSpec spec = sample_spec(suite);
        spec.compress = suite != Suite::twofish;  // stored frames as well
        const auto built = test::build_container(spec);
        const fs::path p = test::write_single(dir / "a.varlo", built.bytes);
        const std::size_t fds = open_descriptors();
        auto a = open_file(p, suite == Suite::none ? nullptr : &PASSWORD);
        // Counted while the result is still alive: an opened Archive itself must hold no
        // descriptor, not merely release one when destroyed.
        EXPECT_EQ(open_descriptors(), fds);
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(a->path, p);
        EXPECT_EQ(a->header, built.header);
        EXPECT_EQ(a->ciphers.suite(), suite);
        EXPECT_EQ(a->manifest, built.manifest);
        EXPECT_EQ(a->archive_id, built.archive_id);
        EXPECT_EQ(a->manifest_offset, built.manifest_offset);
        EXPECT_EQ(a->manifest.data_frames, 4u);  // 3 blocks of 64 KiB, one for B.txt
    }
}

// Listing rows carry no frame places: the own format's reader answers them
// for an opened container, row by row, and for no other format.
TEST(ArchiveOpenTest, OnlyTheOwnReaderTellsWhereTheFramesLie) {
    TempDir dir;
    const auto built = test::build_container(sample_spec());
    auto a = open_file(test::write_single(dir / "a.varlo", built.bytes));
    ASSERT_TRUE(a) << a.error().message();
    // The record is moved out of the result, so from here on the expected values come from the
    // builder's manifest and not from a.
    const OpenedArchive opened(std::move(*a));
    const auto& entries = built.manifest.entries;
    ASSERT_EQ(opened.entries().size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].path);
        const std::optional<FramePlace> place = frame_place(opened, i);
        ASSERT_TRUE(place);
        EXPECT_EQ(place->first_frame, entries[i].first_frame);
        EXPECT_EQ(place->frames, entries[i].frames);
        EXPECT_EQ(place->offset, entries[i].offset);
    }
    EXPECT_NE(frame_place(opened, 1)->offset, 0u);  // A/duzy.bin has data
    // One past the last row gives an empty optional instead of a place.
    EXPECT_FALSE(frame_place(opened, entries.size()));
    EXPECT_EQ(opened.record().created_unix, built.manifest.created_unix);

    // The record is put together in memory and b.zip is never written. Its one row makes index 0
    // valid, so the empty answer below comes from the format and not from a bad index.
    ForeignArchive record = new_foreign_archive(dir / "b.zip", ArchiveFormat::zip, nullptr);
    ListingRow row;
    row.path = "x.txt";
    row.size = 1;
    record.entries.push_back(row);
    const OpenedArchive foreign(std::move(record));
    EXPECT_FALSE(frame_place(foreign, 0));
    EXPECT_FALSE(foreign.record().created_unix);
}

TEST(ArchiveOpenTest, EmptyContainerAndEntriesWithoutFrames) {
    TempDir dir;
    ContainerSpec spec;
    auto a = open_file(test::write_single(dir / "e.varlo", test::build_container(spec).bytes));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->manifest.data_frames, 0u);
    EXPECT_TRUE(a->manifest.entries.empty());

    // Neither entry has bytes, so both claim zero frames. The folder at index 1 must also come
    // back without a digest, which files may not lack.
    spec.items = {{"pusty", "", false}, {"folder", "", true}};
    spec.version2 = true;
    a = open_file(test::write_single(dir / "f.varlo", test::build_container(spec).bytes));
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->manifest.entries.size(), 2u);
    EXPECT_FALSE(a->manifest.entries[1].sha256);
}

TEST(ArchiveOpenTest, SplitAndEmbeddedContainersOpen) {
    TempDir dir;
    const auto built = test::build_container(sample_spec(Suite::cascade));
    const auto parts = test::write_split(dir / "s.varlo", built.bytes, 50000);
    // The noise alone is 150000 bytes and cannot shrink, so with headers and list the container
    // passes three full parts of 50000 and spills into a fourth.
    ASSERT_EQ(parts.size(), 4u);
    const std::size_t fds = open_descriptors();
    // Opening may start from the first, a middle or the last part. The path stays the one that was
    // given, while manifest and offsets describe the joined container.
    for (const fs::path& p : {parts[0], parts[1], parts[3]}) {
        auto a = open_file(p);
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(a->path, p);
        EXPECT_EQ(a->manifest, built.manifest);
        EXPECT_EQ(a->manifest_offset, built.manifest_offset);
    }
    EXPECT_EQ(open_descriptors(), fds);

    const fs::path exe = test::write_embedded(dir / "samorozpakowujacy", built.bytes);
    auto a = open_file(exe);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->manifest, built.manifest);
    // Offsets stay relative to the container, not to the program.
    EXPECT_EQ(a->manifest_offset, built.manifest_offset);

    // Bytes in front of a container in a file that is no program: not found
    // as embedded, so the file is read from its start.
    std::vector<std::uint8_t> prefixed(10, 'Z');
    prefixed.insert(prefixed.end(), built.bytes.begin(), built.bytes.end());
    auto r = open_file(test::write_single(dir / "prefixed.varlo", prefixed));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::not_varlo);
    // When those bytes begin like a container, the length tells.
    prefixed.assign(built.bytes.begin(), built.bytes.begin() + 300);
    // The header is read from the 300-byte copy in front and the trailer from the true end. The
    // trailer records the length of one container, but the file is 300 bytes longer, and that
    // difference is what gives it away.
    prefixed.insert(prefixed.end(), built.bytes.begin(), built.bytes.end());
    r = open_file(test::write_single(dir / "prefixed.varlo", prefixed));
    expect_error(r, ErrorKind::corrupted,
                 "rozmiar pliku (" + std::to_string(prefixed.size()) +
                     " B) nie zgadza sie z zapisanym (" + std::to_string(built.bytes.size()) +
                     " B) - plik uciety albo dopisany");
}

TEST(ArchiveOpenTest, FailureTable) {
    TempDir dir;
    const std::string cut = "archiwum jest uciete";
    const std::string no_trailer = "brak lub uszkodzona stopka (plik uciety?)";
    const std::string list_damaged = "spis plikow jest uszkodzony";
    const std::string mismatch = "spis plikow nie pasuje do archiwum";
    struct Case {
        const char* name;
        // One planted fault per case, so the expected error can come from one check only.
        Break broken;
        ErrorKind kind;
        std::string text;  // "{len}" stands for the real length
        bool encrypted_only = false;
    };
    const Case cases[] = {
        {"too short", Break::too_short, ErrorKind::corrupted, cut},
        {"trailer magic", Break::trailer_magic, ErrorKind::corrupted, no_trailer},
        {"trailer length", Break::trailer_length, ErrorKind::corrupted,
         "rozmiar pliku ({len} B) nie zgadza sie z zapisanym ({len+1} B) - plik uciety albo "
         "dopisany"},
        {"list offset", Break::list_offset, ErrorKind::corrupted,
         "niedozwolone polozenie spisu plikow"},
        {"list kind", Break::list_kind, ErrorKind::corrupted, list_damaged},
        {"list before trailer", Break::list_not_at_trailer, ErrorKind::corrupted, list_damaged},
        {"list crc", Break::list_crc, ErrorKind::corrupted,
         "suma kontrolna spisu plikow sie nie zgadza"},
        {"list ciphertext", Break::list_ciphertext, ErrorKind::tampered,
         "ramka nie przeszla uwierzytelnienia (zmieniona zawartosc)", true},
        {"list not zstd", Break::list_not_zstd, ErrorKind::corrupted,
         "nie mozna rozpakowac spisu plikow"},
        {"list raw length", Break::list_raw_len, ErrorKind::corrupted,
         "spis plikow ma zla dlugosc"},
        {"list format", Break::list_format, ErrorKind::tampered, mismatch},
        {"list frame count", Break::list_data_frames, ErrorKind::tampered, mismatch},
        {"header check", Break::header_check, ErrorKind::wrong_password, ""},
    };
    for (Suite suite : {Suite::none, Suite::aes256}) {
        for (const Case& c : cases) {
            // Without encryption there is no authentication to fail, so changed list bytes cannot
            // give the tampered error this case expects.
            if (c.encrypted_only && suite == Suite::none) continue;
            SCOPED_TRACE(std::string(c.name) + (suite == Suite::none ? " (plain)" : " (aes)"));
            ContainerSpec spec = sample_spec(suite);
            spec.broken = c.broken;
            const auto built = test::build_container(spec);
            // The password is passed for plain containers too; it must not hide or change the
            // error.
            auto r = open_file(test::write_single(dir / "t.varlo", built.bytes));
            // Works on a copy because the same row serves both suites, whose containers differ in
            // length. For a container of L bytes, the trailer length case becomes "(L B) ... (L+1
            // B)".
            std::string text = c.text;
            const std::string len = std::to_string(built.bytes.size());
            if (auto i = text.find("{len+1}"); i != std::string::npos)
                text.replace(i, 7, std::to_string(built.bytes.size() + 1));
            if (auto i = text.find("{len}"); i != std::string::npos) text.replace(i, 5, len);
            // An encrypted header that fails its check cannot be told from a wrong password, so
            // the table says wrong_password. A plain container has no password to blame, and the
            // same fault is reported as damage.
            if (c.broken == Break::header_check && suite == Suite::none) {
                expect_error(r, ErrorKind::corrupted, "naglowek archiwum jest uszkodzony");
                continue;
            }
            expect_error(r, c.kind, text);
        }
    }

    // JSON that does not parse: the reader's description after the prefix.
    ContainerSpec spec = sample_spec();
    spec.broken = Break::list_json;
    auto r = open_file(test::write_single(dir / "j.varlo", test::build_container(spec).bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::corrupted);
    // rfind with position 0 tests for a prefix, leaving the JSON reader's own wording after it
    // open.
    EXPECT_EQ(r.error().detail_text().rfind("spis plikow: ", 0), 0u) << r.error().detail_text();
}

TEST(ArchiveOpenTest, EntriesMustAgreeWithTheFrames) {
    TempDir dir;
    const std::string bad_entry = "niespojny wpis w spisie: ";
    struct Case {
        const char* name;
        // Changes the manifest before the container is completed, so the list still authenticates
        // and the error has to come from the comparison with the frames.
        std::function<void(archive::Manifest&)> edit;
        std::string text;
    };
    // Entries: 0 "A" (folder), 1 "A/duzy.bin" (3 frames), 2 "A/pusty.txt", 3 "B.txt" (1 frame).
    const Case cases[] = {
        {"first frame", [](auto& m) { m.entries[3].first_frame = 2; }, bad_entry + "B.txt"},
        {"too big for its frames", [](auto& m) { m.entries[1].size = 3 * 65536 + 1; },
         bad_entry + "A/duzy.bin"},
        {"data without frames", [](auto& m) { m.entries[2].size = 1; }, bad_entry + "A/pusty.txt"},
        {"no digest", [](auto& m) { m.entries[2].sha256.reset(); }, bad_entry + "A/pusty.txt"},
        {"frames left over", [](auto& m) { m.entries.pop_back(); },
         "liczba ramek nie zgadza sie ze spisem"},
        {"frame count overflow",
         [](auto& m) { m.entries[3].frames = std::numeric_limits<std::uint64_t>::max(); },
         bad_entry + "B.txt"},
    };
    // The numbers sit right at the edges. B.txt should start at frame 3, so 2 overlaps A/duzy.bin;
    // three frames hold 196608 bytes and 196609 is one too many; without B.txt the entries cover 3
    // of 4 frames; and 3 plus the largest 64-bit value would wrap to 2, which must not pass as a
    // valid end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContainerSpec spec = sample_spec();
        spec.edit_manifest = c.edit;
        auto r = open_file(test::write_single(dir / "t.varlo", test::build_container(spec).bytes));
        expect_error(r, ErrorKind::tampered, c.text);
    }
}

TEST(ArchiveOpenTest, DamageAtTheEndIsATrailerFaultNeverAJsonOne) {
    TempDir dir;
    const auto built = test::build_container(sample_spec());
    // The trailer is looked for at the very end of the file, so a single byte lost or added moves
    // it out of place and the list is never parsed.
    auto shortened = built.bytes;
    shortened.pop_back();
    auto longer = built.bytes;
    longer.push_back(0);
    for (const auto& bytes : {shortened, longer}) {
        auto r = open_file(test::write_single(dir / "t.varlo", bytes));
        expect_error(r, ErrorKind::corrupted, "brak lub uszkodzona stopka (plik uciety?)");
    }

    // A middle part that lost bytes: the trailer is intact, the length is not.
    auto parts = test::write_split(dir / "s.varlo", built.bytes, 50000);
    // Shrinks a part from 50000 to 49000 bytes, hence the 1000 missing from the first number in
    // the message. The last part still carries the true trailer.
    fs::resize_file(parts[1], 49000);
    auto r = open_file(parts[0]);
    expect_error(r, ErrorKind::corrupted,
                 "rozmiar pliku (" + std::to_string(built.bytes.size() - 1000) +
                     " B) nie zgadza sie z zapisanym (" + std::to_string(built.bytes.size()) +
                     " B) - plik uciety albo dopisany");

    // Unlocking comes first: a wrong password is told as such even when cut short.
    const auto wrong = SecretBuffer::from_slice(std::string_view("zle"));
    r = open_file(test::write_single(dir / "t.varlo", shortened), &wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::wrong_password);
    r = open_file(test::write_single(dir / "t.varlo", shortened), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::password_required);
}

// A part that claims more bytes than it gives, or fails past a point.
class FlakySource final : public ByteSource {
public:
    FlakySource(std::vector<std::uint8_t> bytes, std::uint64_t fail_from, bool io_error)
        : bytes_(std::move(bytes)), fail_from_(fail_from), io_error_(io_error) {}
    // Reads that end at or before fail_from_ are served whole. With fail_from_ at 100, a read of
    // 16 bytes at 90 yields 10 bytes and one at 100 yields 0; in error mode both fail with EIO and
    // hand over nothing.
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
        if (offset + buf.size() > fail_from_) {
            if (io_error_) return CoreError::io_errno(EIO);
            // Must come before the subtraction below, which is unsigned and would wrap for an
            // offset past fail_from_.
            if (offset >= fail_from_) return std::size_t{0};
            buf = buf.first(fail_from_ - offset);
        }
        // The copy has no bounds check of its own. It stays inside bytes_ only while fail_from_ is
        // no larger than the vector, as with the len - 10 used below.
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), buf.size(), buf.begin());
        return buf.size();
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::uint64_t fail_from_;
    bool io_error_;
};

TEST(ArchiveOpenTest, TrailerThatEndsEarlyIsCutShortAndAReadErrorIsIo) {
    const auto built = test::build_container(sample_spec());
    const std::uint64_t len = built.bytes.size();
    for (bool io : {false, true}) {
        SCOPED_TRACE(io);
        std::vector<VolumeReader::Part> parts;
        // The part claims the full len although its source stops 10 bytes earlier, so the sizes
        // add up and the fault shows only when the trailer is read. The Part owns the source.
        parts.push_back({std::make_unique<FlakySource>(built.bytes, len - 10, io), len});
        auto reader = VolumeReader::from_parts(std::move(parts));
        auto r = Archive::open_reader(reader, "pamiec.varlo", &PASSWORD, Credentials{});
        ASSERT_FALSE(r);
        // A short read means the data is not there, so the archive is called cut; a failed read
        // says nothing about the archive and must stay an io error.
        if (io) {
            EXPECT_EQ(r.error().kind(), ErrorKind::io);
        } else {
            EXPECT_EQ(r.error().kind(), ErrorKind::corrupted);
            EXPECT_EQ(r.error().detail_text(), "archiwum jest uciete");
        }
    }
}

TEST(ArchiveOpenTest, TheFileListIsHeldAgainstItsLimitsAsItIsRead) {
    TempDir dir;
    constexpr std::uint64_t MAX_U64 = std::numeric_limits<std::uint64_t>::max();
    ListLimits three;
    three.max_entries = 3;
    const struct Case {
        const char* what;
        std::string json;
        // Overrides the uncompressed length the list frame claims. Rows without a value include
        // ones that open, so there the claim is true.
        std::optional<std::uint32_t> raw_len;
        ListLimits limits;
        std::optional<ErrorKind> kind;  // none: opens
        std::string text;
    } cases[] = {
        {"as many entries as allowed", test::folder_list_json(3), {}, three, {}, ""},
        {"one entry more",
         test::folder_list_json(4),
         {},
         three,
         ErrorKind::limit,
         "archiwum ma ponad 3 pozycji"},
        {"no limits", test::folder_list_json(4), {}, ListLimits::unlimited(), {}, ""},
        // Brackets in names could open entries as far as a first look can tell.
        {"brackets in a name", test::folder_list_json(3, 0, "{[{[{[{["), {}, three, {}, ""},
        {"inflating past 1000 times the archive",
         test::folder_list_json(1, 70 << 20),
         {},
         {},
         ErrorKind::limit,
         "stopień kompresji spisu plików ponad 1000:1 - wygląda na bombę zip"},
        {"a frame claiming 4 GiB",
         test::folder_list_json(1),
         0xFFFFFFFF,
         {},
         ErrorKind::corrupted,
         "spis plikow ma zla dlugosc"},
        {"a frame claiming less than there is",
         test::folder_list_json(5),
         40,
         {},
         ErrorKind::corrupted,
         "nie mozna rozpakowac spisu plikow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ContainerSpec spec;
        // Left plain so that no password or authentication step stands between the planted list
        // and the limits under test.
        spec.suite = Suite::none;
        spec.list_json = c.json;
        spec.list_raw_len = c.raw_len;
        const fs::path p =
            test::write_single(dir / "lista.varlo", test::build_container(spec).bytes);
        auto a = Archive::open(p, nullptr, Credentials{}, c.limits);
        if (!c.kind) {
            ASSERT_TRUE(a) << a.error().message();
            // Capped rows that open hold exactly as many entries as the cap, 3; the unlimited row
            // is recognised by its maximum value and holds 4. A new row that opens with fewer
            // entries than its cap would need its own expected count.
            EXPECT_EQ(a->manifest.entries.size(),
                      c.limits.max_entries == MAX_U64 ? 4u : c.limits.max_entries);
            continue;
        }
        expect_error(a, *c.kind, c.text);
    }
}

TEST(ArchiveOpenTest, SecondFactorsAndLimitsThroughOpen) {
    TempDir dir;
    // The same fake key is used to create the factor and to answer for it later, and it records
    // its calls, so the test can tell whether an open reached the key.
    auto key = std::make_shared<test::FakeFidoBackend>();
    ContainerSpec spec = sample_spec(Suite::cascade3);
    spec.key_file_content = "klucz";
    spec.fido = test::fake_fido_factor(*key);
    const fs::path p = test::write_single(dir / "f.varlo", test::build_container(spec).bytes);
    // Must hold the same content as spec.key_file_content, or the right credentials would be
    // refused.
    test::write_file(dir / "k.key", "klucz");

    Credentials c;
    c.key_file = dir / "k.key";
    c.fido_backend = key;
    auto a = Archive::open(p, &PASSWORD, c);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->ciphers.suite(), Suite::cascade3);
    EXPECT_EQ(key->calls().size(), 1u);

    Credentials no_key_file;
    no_key_file.fido_backend = key;
    expect_error(Archive::open(p, &PASSWORD, no_key_file), ErrorKind::factor_required,
                 "plik-klucz");

    // The header's memory demand is refused before any factor is asked.
    set_available_memory_for_tests(1024);
    auto r = Archive::open(p, &PASSWORD, c);
    // Reset before the assertions, since ASSERT_FALSE leaves the test on failure and the tiny
    // limit would otherwise stay in force for later tests.
    set_available_memory_for_tests(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::limit);
    // Still the single call of the successful open: neither the attempt without a key file nor the
    // one refused for memory reached the key.
    EXPECT_EQ(key->calls().size(), 1u);

    // A changed reserved byte of an encrypted header fails as the check does.
    spec.broken = Break::header_reserved;
    const fs::path q = test::write_single(dir / "g.varlo", test::build_container(spec).bytes);
    // With extra factors in use, a failed header check cannot say which secret was wrong, so the
    // kind is factor_required and the text names them all, unlike the password-only container
    // above.
    expect_error(Archive::open(q, &PASSWORD, c), ErrorKind::factor_required,
                 "nieprawidłowe hasło albo inny plik-klucz / klucz FIDO2");
}

}  // namespace
}  // namespace varlo

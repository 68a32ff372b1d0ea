/*
 * Checks that numbered part files read as one stream, that a container appended to a program is
 * found, and that splitting an archive gives parts which read back to the same bytes. In-memory
 * parts pin down what a single read or seek does at a boundary, while files in a TempDir cover the
 * search for parts, the errors and the file rights. Splitting and opening meet only in the part
 * names on disk, so the name rules are tested on their own as well.
 */
#include "core/container/volumes.h"

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/crc32c.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::read_file;
using test::TempDir;
using test::write_file;

const CancelFlag never{false};

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
std::string text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Builds a reader over strings in place of files, with each part's length taken from its string.
// start is the offset in the joined bytes where the reader's position 0 lies.
VolumeReader memory_parts(std::vector<std::string> parts, std::uint64_t start = 0) {
    std::vector<VolumeReader::Part> list;
    for (auto& p : parts) {
        const std::uint64_t len = p.size();
        list.push_back({std::make_unique<MemorySource>(bytes(p)), len});
    }
    return VolumeReader::from_parts(std::move(list), start);
}

// Makes a single read call and returns just what it delivered, so short reads stay visible; a
// helper that looped would hide the part boundaries. An empty string means the end of the data, or
// a failed read, which is also recorded.
std::string read_some(ByteReader& r, std::size_t n) {
    Bytes buf(n);
    auto got = r.read(buf);
    EXPECT_TRUE(got);
    buf.resize(got ? *got : 0);
    return text(buf);
}

// Zero bytes mean the end of the data, so the empty part must not produce a read of its own: a
// caller would stop after "abcde" and lose six bytes.
TEST(VolumeReaderTest, ReadsStopAtPartBoundaries) {
    auto r = memory_parts({"abcde", "", "fghij", "k"});
    EXPECT_EQ(r.length(), 11u);
    EXPECT_EQ(read_some(r, 10), "abcde");  // up to the boundary, not across it
    EXPECT_EQ(read_some(r, 10), "fghij");  // the empty part is passed over
    EXPECT_EQ(read_some(r, 10), "k");
    EXPECT_EQ(read_some(r, 10), "");
    EXPECT_EQ(r.position(), 11u);

    // Offset 3 is two bytes before the end of "abcde", so ten requested bytes yield "de". The next
    // read starts at 5, in "fghij".
    r.seek(3);
    EXPECT_EQ(read_some(r, 10), "de");
    EXPECT_EQ(read_some(r, 2), "fg");
    r.seek(1000);
    EXPECT_EQ(read_some(r, 10), "");

    Bytes all(11);
    r.seek(0);
    auto n = read_full(r, all);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 11u);
    EXPECT_EQ(text(all), "abcdefghijk");
}

TEST(VolumeReaderTest, PositionsCountFromTheArchiveStart) {
    auto r = memory_parts({"MZxx", "VAR", "LO"}, 4);
    EXPECT_EQ(r.length(), 5u);
    EXPECT_EQ(read_some(r, 10), "VAR");
    EXPECT_EQ(read_some(r, 10), "LO");
    // In 64 bits, 4 + (UINT64_MAX - 2) wraps round to 1. A reader using that sum would return
    // "Zxx" from the first part.
    r.seek(UINT64_MAX - 2);  // start + position beyond the u64 range
    EXPECT_EQ(read_some(r, 10), "");
    // A start beyond the data is clamped to its end.
    auto past = memory_parts({"abc"}, 99);
    EXPECT_EQ(past.length(), 0u);
    EXPECT_EQ(read_some(past, 10), "");
}

TEST(VolumeReaderTest, BoundedAndBufferedViews) {
    auto r = memory_parts({"abcde", "fghij"});
    Bytes out = bytes(">");
    auto n = read_to_end(r, out);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 10u);
    EXPECT_EQ(text(out), ">abcdefghij");

    r.seek(2);
    // Five bytes from position 2 cross the part boundary at 5. The reader underneath must not run
    // ahead of the limit: it ends at 2 + 5 = 7, ready to continue with "h".
    LimitedReader limited(r, 5);
    out.clear();
    ASSERT_TRUE(read_to_end(limited, out));
    EXPECT_EQ(text(out), "cdefg");
    EXPECT_EQ(r.position(), 7u);

    r.seek(0);
    BufferedReader buffered(r, 4);
    EXPECT_EQ(read_some(buffered, 1), "a");
    EXPECT_EQ(r.position(), 4u);  // the buffer took "abcd"
    out.clear();
    ASSERT_TRUE(read_to_end(buffered, out));  // hands out "bcd" before reading on
    EXPECT_EQ(text(out), "bcdefghij");
}

// Numbers are padded to three digits and grow wider from 1000 on. The way back is narrower:
// parse_part_suffix takes exactly three digits, so "x.1000" does not parse although part_name
// writes such names.
TEST(PartNamesTest, SuffixesAndNames) {
    EXPECT_EQ(part_name("d/a.varlo", 1), fs::path("d/a.varlo.001"));
    EXPECT_EQ(part_name("d/a.varlo", 999), fs::path("d/a.varlo.999"));
    EXPECT_EQ(part_name("d/a.varlo", 1000), fs::path("d/a.varlo.1000"));

    const struct {
        const char* path;
        const char* base;  // nullptr: not a part name
        std::uint32_t number;
    } cases[] = {
        {"d/a.varlo.001", "d/a.varlo", 1},
        {"d/a.varlo.002", "d/a.varlo", 2},
        {"x.999", "x", 999},
        {"x.000", "x", 0},
        {"d.001/x", nullptr, 0},
        {"x.12", nullptr, 0},
        {"x.1234", nullptr, 0},
        {"x.1000", nullptr, 0},
        {"x.12a", nullptr, 0},
        {"x.00\xD9", nullptr, 0},
        {"x", nullptr, 0},
        {"", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto s = parse_part_suffix(c.path);
        ASSERT_EQ(s.has_value(), c.base != nullptr);
        if (!s) continue;
        EXPECT_EQ(s->base, fs::path(c.base));
        EXPECT_EQ(s->number, c.number);
    }
}

std::string read_all(VolumeReader& r) {
    Bytes out;
    EXPECT_TRUE(read_to_end(r, out));
    return text(out);
}

// The length of 13 is 4 + 4 + 5 bytes from the three real parts. Had the folder counted as part 5,
// the open would fail over a missing part 4.
TEST(VolumeReaderTest, OpensEveryPartFromTheFirst) {
    TempDir t;
    write_file(t / "a.varlo.001", "one-");
    write_file(t / "a.varlo.002", "two-");
    write_file(t / "a.varlo.003", "three");
    write_file(t / "a.varlo.0004", "not a part name");
    fs::create_directory(t / "a.varlo.005");  // a folder is no part

    // Any part of the series opens all of it, from part 1.
    for (const char* name : {"a.varlo.001", "a.varlo.002", "a.varlo.003"}) {
        SCOPED_TRACE(name);
        auto r = VolumeReader::open(t / name);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->part_count(), 3u);
        EXPECT_EQ(r->length(), 13u);
        EXPECT_EQ(read_all(*r), "one-two-three");
    }
}

// The error names the lowest missing number, whichever part was opened: with 001 and 005 present
// it is 002. In the last row only the file numbered 1000 shows that 003 is missing, so four-digit
// parts count in the search for gaps.
TEST(VolumeReaderTest, AMissingPartIsNamed) {
    const struct Case {
        std::vector<const char*> present;
        const char* opened;
        std::string message;
    } cases[] = {
        {{"002", "003"}, "002", "Brak pierwszej czesci archiwum ({}/a.varlo.001)."},
        {{"001", "002", "004"}, "001", "Brak części archiwum ({}/a.varlo.003)."},
        {{"001", "002", "004"}, "004", "Brak części archiwum ({}/a.varlo.003)."},
        {{"001", "005"}, "001", "Brak części archiwum ({}/a.varlo.002)."},
        {{"001", "002", "1000"}, "002", "Brak części archiwum ({}/a.varlo.003)."},
    };
    for (const Case& c : cases) {
        TempDir t;
        for (const char* n : c.present) write_file(t / (std::string("a.varlo.") + n), n);
        const fs::path opened = t / (std::string("a.varlo.") + c.opened);
        SCOPED_TRACE(opened.filename().native());
        const std::string want = fmt::format(fmt::runtime(c.message), t.path().native());
        auto listed = list_parts(opened);
        auto reader = VolumeReader::open(opened);
        ASSERT_FALSE(listed);
        ASSERT_FALSE(reader);
        for (const CoreError* error : {&listed.error(), &reader.error()}) {
            EXPECT_EQ(error->kind(), ErrorKind::invalid_input);
            EXPECT_EQ(error->message(), want);
        }
    }
}

// Each file holds its own name as content, which proves that the file asked for was read, alone,
// and not the a.varlo.001 beside it.
TEST(VolumeReaderTest, NamesThatAreNoPartNamesOpenAlone) {
    TempDir t;
    write_file(t / "a.varlo.001", "part one");
    for (const char* name : {"a.varlo", "a.varlo.12", "a.varlo.1234", "a.varlo.12a"}) {
        SCOPED_TRACE(name);
        write_file(t / name, name);
        auto r = VolumeReader::open(t / name);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->part_count(), 1u);
        EXPECT_EQ(read_all(*r), name);
    }
}

// Part 1 counts as missing both when nothing has its name and when a folder has it. Names outside
// a series fail with the system's own error instead.
TEST(VolumeReaderTest, MissingFirstPartAndUnreadableFiles) {
    TempDir t;
    write_file(t / "a.varlo.123", "x");
    fs::create_directory(t / "b.varlo.001");  // a folder is no part
    write_file(t / "b.varlo.002", "x");
    for (const char* name : {"a.varlo.123", "b.varlo.002"}) {
        SCOPED_TRACE(name);
        const std::string base = std::string(name).substr(0, 7);
        auto r = VolumeReader::open(t / name);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(r.error().message(),
                  "Brak pierwszej czesci archiwum (" + (t / (base + ".001")).string() + ").");
    }

    auto missing = VolumeReader::open(t / "none.varlo");
    ASSERT_FALSE(missing);
    ASSERT_NE(missing.error().io_error(), nullptr);
    EXPECT_EQ(missing.error().io_error()->code, ENOENT);

    fs::create_directory(t / "folder.varlo");
    auto folder = VolumeReader::open(t / "folder.varlo");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), ErrorKind::io);
}

// A minimal container: a header's first bytes, a body and a trailer whose
// archive length covers all of it.
Bytes container(std::size_t body = 40) {
    Bytes c(HEADER_MAGIC.begin(), HEADER_MAGIC.end());
    c.resize(c.size() + body, 0x77);
    // The length counts the trailer too, so SIZE is added before the trailer is appended. File
    // size minus this length is the container's start: with 100 bytes in front, the difference is
    // 100.
    const Trailer t{8, c.size() + Trailer::SIZE};
    const auto tb = t.to_bytes();
    c.insert(c.end(), tb.begin(), tb.end());
    return c;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Finding no archive is a success with an empty optional, not an error, so the damaged rows must
// pass ASSERT_TRUE(r) as well.
TEST(EmbeddedArchiveTest, FoundBehindAProgramHead) {
    const Bytes pe = concat(bytes("MZ\x90\x00 stub code"), Bytes(100, 0xCC));
    // The literal is cut after \x7f because a hex escape takes in every hex digit that follows,
    // and the E of ELF is one.
    const Bytes elf = concat(bytes("\x7f"
                                   "ELF\x02\x01\x01"),
                             Bytes(100, 0xCC));
    // A length short by one moves the computed start one byte past the real one, where the magic
    // does not match.
    auto shifted = concat(pe, container());  // archive length one byte short
    put_u64(&shifted[shifted.size() - 16], container().size() - 1);
    // The checksum covers 24 bytes, starting 32 before the end. It is renewed to keep the trailer
    // valid; otherwise this row would fail on the checksum and never test the magic.
    put_u32(&shifted[shifted.size() - 8],
            crc32c(std::span(shifted).subspan(shifted.size() - 32, 24)));
    auto bad_trailer = concat(pe, container());
    // This byte lies within the 24 checksummed bytes, and the checksum is left as it was, so one
    // flipped bit spoils the trailer.
    bad_trailer[bad_trailer.size() - 20] ^= 1;
    auto whole = concat(bytes("MZ"), container());  // archive length = file size
    put_u64(&whole[whole.size() - 16], whole.size());
    put_u32(&whole[whole.size() - 8], crc32c(std::span(whole).subspan(whole.size() - 32, 24)));

    const struct {
        const char* name;
        Bytes file;
        std::optional<std::uint64_t> start;
    } cases[] = {
        {"PE head", concat(pe, container()), pe.size()},
        {"ELF head", concat(elf, container()), elf.size()},
        {"no program head", concat(bytes("XX"), container()), std::nullopt},
        {"ELF magic cut",
         concat(bytes("\x7f"
                      "EL"),
                container()),
         std::nullopt},
        {"a bare container", container(), std::nullopt},
        {"31 bytes after MZ", concat(bytes("MZ"), Bytes(29, 0)), std::nullopt},
        {"no valid trailer", bad_trailer, std::nullopt},
        {"start without the magic", shifted, std::nullopt},
        {"archive as long as the file", whole, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySource src(c.file);
        auto r = find_embedded_archive(src, c.file.size());
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, c.start);
    }
}

TEST(EmbeddedArchiveTest, ReaderStartsAtTheContainer) {
    TempDir t;
    const Bytes stub = concat(bytes("\x7f"
                                    "ELF"),
                              Bytes(5000, 0x90));
    const Bytes c = container(1000);
    const Bytes program = concat(stub, c);
    write_file(t / "setup", text(program));
    write_file(t / "plain.varlo", text(c));

    // The stub is 4 + 5000 bytes, so start is 5004 while position is 0: callers count from the
    // container and need no knowledge of the program.
    auto r = open_archive_reader(t / "setup");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->start(), stub.size());
    EXPECT_EQ(r->length(), c.size());
    EXPECT_EQ(r->position(), 0u);
    EXPECT_EQ(read_all(*r), text(c));

    auto plain = open_archive_reader(t / "plain.varlo");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->start(), 0u);
    EXPECT_EQ(plain->length(), c.size());

    auto missing = find_embedded_archive(t / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::io);
}

// Grows an empty file to the given size without writing data; the added bytes read as zeros. The
// file is created first because resize_file needs an existing one.
void make_sparse(const fs::path& p, std::uint64_t size) {
    write_file(p, "");
    fs::resize_file(p, size);
}

TEST(SplitTest, PartSizeBoundaries) {
    TempDir t;
    const fs::path a = t / "a.varlo";
    // One byte more than a 64 KiB part. The values step by 7, so neighbours differ and bytes
    // shifted at the cut would show in the comparison.
    std::string data(65537, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);

    write_file(a, data.substr(0, 65536));
    // One byte below the smallest part size. The refusal must leave the archive in place, as the
    // next split works on the same file.
    auto small = split_into_parts(a, 65535, never);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message(), "Część musi mieć co najmniej 64 KiB.");

    // Exactly one part's size: the file itself, untouched.
    auto exact = split_into_parts(a, 65536, never);
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(*exact, std::vector<fs::path>{a});
    EXPECT_EQ(read_file(a), data.substr(0, 65536));
    EXPECT_FALSE(fs::exists(t / "a.varlo.001"));

    // One byte more: two parts, and the archive is gone.
    write_file(a, data);
    auto two = split_into_parts(a, 65536, never);
    ASSERT_TRUE(two) << two.error().message();
    EXPECT_EQ(*two, (std::vector<fs::path>{t / "a.varlo.001", t / "a.varlo.002"}));
    EXPECT_EQ(fs::file_size(t / "a.varlo.001"), 65536u);
    EXPECT_EQ(fs::file_size(t / "a.varlo.002"), 1u);
    EXPECT_FALSE(fs::exists(a));
    auto r = VolumeReader::open(t / "a.varlo.002");
    ASSERT_TRUE(r);
    EXPECT_EQ(read_all(*r), data);
}

// Every part takes the archive's own rights, without a flag that would make
// a program run as its owner.
TEST(SplitTest, PartsTakeTheArchiveRights) {
    using P = fs::perms;
    const struct {
        P archive;
        P parts;
    } cases[] = {
        {P::owner_read | P::owner_write, P::owner_read | P::owner_write},
        {P::owner_read | P::owner_write | P::group_read, P::owner_read | P::owner_write | P::group_read},
        {P::owner_all | P::group_read | P::others_read | P::set_uid,
         P::owner_all | P::group_read | P::others_read},
    };
    for (const auto& c : cases) {
        TempDir t;
        const fs::path a = t / "a.varlo";
        make_sparse(a, 2 * 65536);
        fs::permissions(a, c.archive);
        auto parts = split_into_parts(a, 65536, never);
        ASSERT_TRUE(parts) << parts.error().message();
        ASSERT_EQ(parts->size(), 2u);
        // P::mask includes the set-user-ID, set-group-ID and sticky bits, so a set_uid passed on
        // to a part would fail the comparison.
        for (const fs::path& p : *parts)
            EXPECT_EQ(fs::status(p).permissions() & P::mask, c.parts) << p;
    }
}

TEST(SplitTest, AnExistingPartStopsTheSplit) {
    TempDir t;
    const fs::path a = t / "a.varlo";
    make_sparse(a, 3 * 65536);
    // Part 1 is free and part 2 is taken, so the split can fail after writing something. The
    // archive and the older file must survive that.
    write_file(t / "a.varlo.002", "older");
    auto r = split_into_parts(a, 65536, never);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(r.error().message(), "Plik " + (t / "a.varlo.002").string() + " już istnieje.");
    EXPECT_EQ(fs::file_size(a), 3 * 65536u);
    EXPECT_EQ(read_file(t / "a.varlo.002"), "older");
    EXPECT_FALSE(fs::exists(t / "a.varlo.001")) << "the part already written stays behind";
    EXPECT_FALSE(fs::exists(t / "a.varlo.003"));

    // A link in a part's place is not followed: creation and check are one step.
    const fs::path b = t / "b.varlo";
    make_sparse(b, 2 * 65536);
    // The link points to nothing. A check with fs::exists follows links and would find the place
    // free, and a create that followed it would make "elsewhere".
    fs::create_symlink(t / "elsewhere", t / "b.varlo.001");
    auto linked = split_into_parts(b, 65536, never);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "Plik " + (t / "b.varlo.001").string() + " już istnieje.");
    EXPECT_FALSE(fs::exists(t / "elsewhere"));
    EXPECT_TRUE(fs::is_symlink(t / "b.varlo.001")) << "only what the split wrote is removed";
    EXPECT_TRUE(fs::exists(b));
}

TEST(SplitTest, MoreThan999Parts) {
    TempDir t;
    const fs::path a = t / "big.varlo";
    const std::uint64_t part = 65536;
    make_sparse(a, 1000 * part + 1);
    auto parts = split_into_parts(a, part, never);
    ASSERT_TRUE(parts) << parts.error().message();
    ASSERT_EQ(parts->size(), 1001u);
    EXPECT_EQ((*parts)[998], t / "big.varlo.999");
    EXPECT_EQ((*parts)[999], t / "big.varlo.1000");
    EXPECT_EQ(parts->back(), t / "big.varlo.1001");
    EXPECT_EQ(fs::file_size(parts->back()), 1u);
    EXPECT_FALSE(parse_part_suffix((*parts)[999]));

    // Four-digit names do not parse, so the series is entered through a three-digit one; from
    // there the list runs past 999 to the last part.
    auto listed = list_parts(t / "big.varlo.500");
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, *parts);

    auto r = VolumeReader::open(t / "big.varlo.999");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->length(), 1000 * part + 1);
    // Reading every part in turn keeps working past any descriptor limit.
    Bytes buf(part);
    std::uint64_t total = 0;
    // A count of 0 ends the loop, and a reader that stopped early would end it the same way; only
    // the total tells the two apart.
    for (;;) {
        auto n = r->read(buf);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        total += *n;
    }
    EXPECT_EQ(total, 1000 * part + 1);
}

}  // namespace
}  // namespace varlo

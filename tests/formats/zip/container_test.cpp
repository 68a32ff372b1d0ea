/*
 * Checks the ZIP reader and writer three ways: against fixed header bytes, against each other, and
 * against outside tools (7zz, unzip, zip, zipinfo, bsdtar, Python). Writer tests mostly follow one
 * path: a map of names and contents goes to disk through write_tree, becomes input items through
 * items_of, is packed by write_zip, and is compared with the same map after open_zip and contents.
 * Reader tests take archives from the peer tools or from build_zip, which lays out bytes without
 * the writer, so an error shared by writer and reader cannot hide there. Expected error texts are
 * in Polish and some are compared in full, so rewording a message in the library breaks tests
 * here.
 */
#include "core/formats/zip/container.h"

#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/formats/mod.h"
#include "tests/cli/run_cli.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/temp_dir.h"

namespace varlo::zipf {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace test::fixture_names;

// Some tests run these by absolute path, while the command lines of the reader tests call plain
// 7zz, so that tool must be found by name as well.
const std::string SEVEN_ZIP = "/usr/bin/7zz";
const std::string PYTHON = "/usr/bin/python3";
// Each word holds letters outside ASCII, so an entry with this name needs the UTF-8 flag. A name
// decoded wrongly shows up as a missing key when maps of contents are compared.
const char* POLISH_NAME = "zażółć gęślą jaźń.txt";

// Passwords are written in the tests as plain literals; the UTF-8 bytes of the literal are what
// the archive code gets, Polish letters included.
SecretBuffer secret(std::string_view s) { return SecretBuffer::from_slice(s); }

// A new file for a writer to fill (the pack driver hands its writers the open file).
platform::FileHandle new_file(const fs::path& p) {
    // A failure is reported with ADD_FAILURE because the ASSERT macros return without a value and
    // so cannot stand in a function that returns one. The caller then gets a default handle, and
    // the test goes on with that.
    auto f = platform::create_truncate(p);
    if (!f) ADD_FAILURE() << f.error().message();
    return f ? std::move(*f) : platform::FileHandle();
}

// The span points into the string and copies nothing, so the string must outlive it. A temporary
// is fine as an argument of a call that is done with the span when it returns.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Text that compresses, varying enough that blocks differ.
std::string compressible(std::size_t n, unsigned seed) {
    // The result depends on n and seed alone, so two calls with the same arguments give equal text
    // and a failing run can be repeated. The extra 64 bytes of reserve cover the overshoot: a
    // phrase is at most 34 characters, so the loop ends at most 33 past n.
    std::string s;
    s.reserve(n + 64);
    std::uint32_t x = seed * 2654435761u + 1;
    while (s.size() < n) {
        // The multiplication wraps modulo 2^32, which is defined for unsigned types. With a signed
        // type this line would be undefined behaviour.
        x = x * 1103515245u + 12345u;
        s += "wiersz " + std::to_string(x % 5000) + " danych do spakowania; ";
    }
    // Cuts the last phrase wherever n falls, so the length is exactly n; tests that expect a byte
    // count or a block edge rely on that.
    s.resize(n);
    return s;
}

// Bytes that Deflate cannot shrink, from a xorshift generator. Like compressible, the result is
// fixed by its two arguments.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    // A xorshift state of zero would stay zero and give a file of zeros. The added constant keeps
    // the state non-zero, since a 32-bit seed is far too small to wrap the sum round to zero.
    std::uint64_t x = seed + 0x9E3779B97F4A7C15ull;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return s;
}

// The files of the interop archives, relative to their root: text over
// several Deflate blocks, incompressible bytes, an empty file, a Polish name.
std::map<std::string, std::string> sample_files() {
    // The peer test prints the length of tekst.txt and expects 2500000, so the size here and that
    // expected output must change together.
    return {{"tekst.txt", compressible(2500000, 1)},
            {"dane/losowe.bin", random_bytes(70000, 2)},
            {"dane/pusty.txt", ""},
            {std::string("dane/") + POLISH_NAME, "Żółta łódź\n"}};
}

// No folder is made here: names such as dane/pusty.txt count on write_file to make the missing
// parents.
void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [name, content] : files) write_file(root / name, content);
}

// Gives a FILETIME: steps of 100 ns since 1601-01-01 UTC. The fields are not checked, so callers
// must pass a real date, from 1601 on.
std::uint64_t filetime_of(int y, unsigned m, unsigned d, int h, int mi, int s) {
    using namespace std::chrono;
    // The days since 1970 divided by one second give a plain count of seconds, to which the time
    // of day is added. For 1970-01-01 00:00:00 this is 0.
    const auto secs = sys_days{year{y} / month{m} / day{d}}.time_since_epoch() / seconds{1} +
                      h * 3600 + mi * 60 + s;
    // Between 1601 and 1970 lie 11644473600 seconds, so the start of 1970 becomes
    // 116444736000000000. Adding the offset before the cast keeps dates from 1601 to 1970 from
    // turning negative.
    return static_cast<std::uint64_t>(secs + 11644473600) * 10000000ull;
}

// The items of a tree as input collection would list them (folders first
// below their parent, names '/'-separated).
std::vector<InputItem> items_of(const fs::path& root, const std::map<std::string, std::string>& files,
                                std::uint64_t modified) {
    // Folders are found through the paths of the files, so a folder without files cannot come out
    // of this helper. The map is sorted, which makes the order of the items, and so of the entries
    // in the archive, the same on each run.
    std::vector<InputItem> items;
    std::map<std::string, bool> dirs;
    for (const auto& [name, content] : files) {
        // Cuts the name at each slash from the left: a/b/c.txt gives a, then a/b, and the file
        // follows after the loop. That puts a parent before what it holds.
        for (auto pos = name.find('/'); pos != std::string::npos; pos = name.find('/', pos + 1)) {
            const std::string dir = name.substr(0, pos);
            // Indexing adds a missing folder as false, so the first file below it lists the folder
            // and later ones skip it.
            if (!dirs[dir]) {
                dirs[dir] = true;
                InputItem d;
                d.source = root / dir;
                d.name = dir;
                d.is_dir = true;
                d.modified = modified;
                items.push_back(d);
            }
        }
        InputItem f;
        f.source = root / name;
        f.name = name;
        // The size comes from the map and not from the disk, so the tree must have been written
        // from the same map; otherwise the packer would see a file that changed.
        f.size = content.size();
        f.modified = modified;
        items.push_back(f);
    }
    return items;
}

// Collects a reader's whole output. An error ends the call and drops what was read before it, so a
// fault that shows only at the end, such as a CRC mismatch, still gives no data.
Result<std::string> read_all(ByteReader& r) {
    std::string out;
    std::array<std::uint8_t, 65536> buf{};
    for (;;) {
        // A read may give fewer bytes than the buffer holds; just a count of 0 means the end, so a
        // short read must not stop the loop.
        VARLO_TRY(std::size_t n, r.read(buf));
        if (n == 0) return out;
        out.append(reinterpret_cast<const char*>(buf.data()), n);
    }
}

// Failures to open the entry and failures while reading it come back the same way. Tests of
// damaged entries can therefore check the error without knowing which of the two steps finds the
// damage.
Result<std::string> read_entry(ZipArchive& z, std::size_t i, const SecretBuffer* pw) {
    VARLO_TRY(auto r, z.open_entry(i, pw));
    return read_all(*r);
}

// For archives that must open. Tests that expect a refusal use open_bytes or ZipArchive::open,
// which hand the error back to them.
ZipArchive open_zip(const fs::path& p, const ReadOptions& o = {}) {
    auto v = VolumeReader::open(p);
    if (!v) ADD_FAILURE() << v.error().message();
    auto z = ZipArchive::open(std::move(*v), o);
    if (!z) {
        ADD_FAILURE() << p << ": " << z.error().message();
        // There is no archive to return here, so the whole test program ends. The message is
        // reported first so that the cause is on record.
        std::abort();
    }
    return std::move(*z);
}

// Copies the bytes into a reader in memory, so damaged variants need no file on disk and the
// string may go away afterwards.
Result<ZipArchive> open_bytes(const std::string& bytes) {
    return ZipArchive::open(VolumeReader::from_memory(Bytes(bytes.begin(), bytes.end())));
}

// Every file entry's content by name; folders are listed with "/" content.
std::map<std::string, std::string> contents(ZipArchive& z, const SecretBuffer* pw) {
    // The password may be passed for an archive that has unencrypted entries too: the header test
    // reads its plain archive with one.
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < z.entries().size(); ++i) {
        const Entry& e = z.entries()[i];
        // Folders are left out of the map, so that it can be compared directly with the map of
        // files the tree was written from.
        if (e.is_dir()) continue;
        auto data = read_entry(z, i, pw);
        if (!data) {
            ADD_FAILURE() << e.name << ": " << data.error().message();
            // A failed entry is reported and stays out of the map while the others are still read,
            // so one run shows all the entries that fail.
            continue;
        }
        // With two entries of one name the later content replaces the earlier. Tests with
        // duplicate names must go by index instead.
        out[e.name] = *data;
    }
    return out;
}

// ---------------------------------------------------------------------------
// A ZIP laid out byte by byte here, apart from the writer under test, for
// methods no tool writes and for hostile variants.

struct RawEntry {
    // The stored data and the plain text are given apart: the compressed size comes from data, the
    // CRC and the uncompressed size from plain. Handing over a plain text that does not match the
    // data makes headers that lie. The defaults stand for an unencrypted entry made on Unix,
    // without extra fields or attributes.
    RawEntry(std::string name_, std::uint16_t method_, std::string data_, std::string plain_,
             std::uint16_t flags_ = 0, std::string extra_ = {}, std::uint16_t made_by_ = 0x031E,
             std::uint32_t attributes_ = 0)
        : name(std::move(name_)), method(method_), data(std::move(data_)), plain(std::move(plain_)),
          flags(flags_), extra(std::move(extra_)), made_by(made_by_), attributes(attributes_) {}
    std::string name;
    std::uint16_t method;
    std::string data;   // as stored (compressed)
    std::string plain;  // for the CRC and the size
    std::uint16_t flags;
    std::string extra;
    // The high byte names the host system and the low byte the version of the format times ten:
    // 0x031E is Unix (3) and version 3.0 (30).
    std::uint16_t made_by;
    // The upper 16 bits hold the Unix mode, the low byte the DOS attributes: 0100644 shifted left
    // by 16 is an ordinary file with rw-r--r--.
    std::uint32_t attributes;
};

// Appends the low n bytes of v, lowest first; higher bytes are dropped without notice. The
// signature 0x04034B50 becomes 50 4B 03 04, which reads as PK followed by 3 and 4. n may be at
// most 8, the width of v.
void le(std::string& b, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
}

std::uint32_t crc_of(std::string_view s) { return crc32_update(0, bytes_of(s)); }

// Makes one pass over the entries: each local header with its data goes to out, while the matching
// central record gathers in cd. The directory can be appended only after the last entry, and its
// offset is the length of out at that moment. Counts are 16 bits and offsets 32 bits wide, so this
// serves small archives; the zip64 test lays out its own.
std::string build_zip(const std::vector<RawEntry>& entries) {
    std::string out, cd;
    for (const RawEntry& e : entries) {
        // Taken before the local header is appended, since the central record must point at the
        // header and not at the data.
        const auto offset = out.size();
        const std::uint32_t crc = crc_of(e.plain);
        // The two headers share a run of fields from the version needed to the extra length. One
        // lambda writes both, so the central record agrees with the local header unless a test
        // changes bytes afterwards.
        auto header = [&](std::string& b, bool central) {
            le(b, central ? 0x02014B50 : 0x04034B50, 4);
            // Only the central record tells who made the entry; in a local header these two bytes
            // would shift all the fields behind them.
            if (central) le(b, e.made_by, 2);
            le(b, 20, 2);
            le(b, e.flags, 2);
            le(b, e.method, 2);
            // Time and date in DOS form: 0x645C is 12:34:56 and 0x585D is 2024-02-29. The name
            // test expects this moment from the first entry.
            le(b, 0x645C, 2);
            le(b, 0x585D, 2);
            le(b, crc, 4);
            le(b, e.data.size(), 4);
            le(b, e.plain.size(), 4);
            le(b, e.name.size(), 2);
            le(b, e.extra.size(), 2);
            if (central) {
                // Three fields of 2 bytes: the comment length, the disk the entry starts on and
                // the internal attributes. The disk number lands at offset 34 of the record, where
                // the damage test changes it.
                le(b, 0, 2);
                le(b, 0, 2);
                le(b, 0, 2);
                le(b, e.attributes, 4);
                le(b, offset, 4);
            }
            b += e.name;
            b += e.extra;
        };
        header(out, false);
        out += e.data;
        header(cd, true);
    }
    const auto cd_offset = out.size();
    out += cd;
    // The end record has 22 bytes: the signature, two disk numbers, the count of entries on this
    // disk and in total, the directory's size and offset, and the comment length. With no comment
    // it ends the file, so tests can find it by counting back from the end.
    le(out, 0x06054B50, 4);
    le(out, 0, 4);
    le(out, entries.size(), 2);
    le(out, entries.size(), 2);
    le(out, cd.size(), 4);
    le(out, cd_offset, 4);
    le(out, 0, 2);
    return out;
}

// The buffer starts at the library's worst case and is cut to the real length. Compressing in one
// call puts the content size into the frame header; the test of claimed windows needs a frame
// without it and so uses the streaming calls.
std::string zstd_compress(const std::string& s) {
    std::string out(ZSTD_compressBound(s.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
    return out;
}

// Gives a complete .xz stream with its own headers and a CRC-64, which is what method 95 stores.
// pos starts at 0 and receives the number of bytes written.
std::string xz_compress(const std::string& s) {
    std::string out(lzma_stream_buffer_bound(s.size()), '\0');
    std::size_t pos = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(s.data()),
                            s.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
    out.resize(pos);
    return out;
}

// LZMA as ZIP stores it: version 2 bytes, property length 5, properties,
// then raw LZMA data with an end marker.
std::string zip_lzma_compress(const std::string& s) {
    lzma_options_lzma opt;
    lzma_lzma_preset(&opt, 6);
    // The second element ends the filter chain; without it the library would read past the array.
    lzma_filter f[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::uint8_t props[5];
    lzma_properties_encode(f, props);
    // This buffer is sized by hand: the input, half of it again and 1 KiB for small inputs.
    std::string out(s.size() + s.size() / 2 + 1024, '\0');
    std::size_t pos = 0;
    lzma_raw_buffer_encode(f, nullptr, reinterpret_cast<const std::uint8_t*>(s.data()), s.size(),
                           reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size());
    out.resize(pos);
    // The raw encoder writes no header of its own, so without these 4 bytes and the 5 property
    // bytes after them a decoder could not know the dictionary size or the model's parameters. 5,
    // 0 is the property length, low byte first.
    std::string head = {9, 20, 5, 0};
    head.append(reinterpret_cast<const char*>(props), 5);
    return head + out;
}

std::string raw_deflate(const std::string& s, int level = 6) {
    z_stream z{};
    // Negative window bits ask for bare Deflate with a 32 KiB window. ZIP stores it this way; a
    // zlib header and checksum around it would read as damaged data.
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound allows for the worst case, so the single call with Z_FINISH below can complete
    // the stream and no loop is needed.
    std::string out(deflateBound(&z, s.size()), '\0');
    // zlib declares its input pointer without const but does not write through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Decodes with zlib directly, so that a check of the writer's Deflate blocks does not lean on the
// reader under test.
std::string inflate_raw(std::span<const std::uint8_t> in) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::string out;
    std::array<char, 65536> buf{};
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    // The loop goes on only while zlib reports progress. Cut input ends it too: once the bytes run
    // out, inflate returns Z_BUF_ERROR instead of Z_OK, and the check below fails.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf.data());
        z.avail_out = buf.size();
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf.data(), buf.size() - z.avail_out);
    }
    inflateEnd(&z);
    // An EXPECT and not an ASSERT, as the function returns a value. The text decoded so far is
    // returned even after a failure.
    EXPECT_EQ(rc, Z_STREAM_END);
    return out;
}

// ===========================================================================
// DOS times, read and written as UTC.

TEST(ZipDosTime, WrittenTimesFollowTheDosRangeAndHalveSeconds) {
    struct Case {
        const char* what;
        std::uint64_t filetime;
        std::uint16_t date, time;
    };
    // The date packs the year since 1980, the month and the day as 7, 4 and 5 bits: 2024-02-29 is
    // 44 << 9 | 2 << 5 | 29 = 0x585D. The time packs hour, minute and half the seconds: 12:34:57
    // is 12 << 11 | 34 << 5 | 28 = 0x645C. Years outside 1980 to 2107 do not fit the 7 bits and
    // give 0x0021 with time 0, which is 1980-01-01 00:00:00.
    const Case cases[] = {
        {"leap day", filetime_of(2024, 2, 29, 12, 34, 57), 0x585D, 0x645C},
        {"second 58", filetime_of(2024, 2, 29, 12, 34, 58), 0x585D, 0x645D},
        {"second 59 rounds down", filetime_of(2024, 2, 29, 12, 34, 59), 0x585D, 0x645D},
        {"no time", 0, 0x0021, 0},
        {"1970-01-01 00:00:00", filetime_of(1970, 1, 1, 0, 0, 0), 0x0021, 0},
        {"1975", filetime_of(1975, 6, 1, 10, 0, 0), 0x0021, 0},
        {"first DOS second", filetime_of(1980, 1, 1, 0, 0, 0), 0x0021, 0},
        {"last DOS second", filetime_of(2107, 12, 31, 23, 59, 59), 0xFF9F, 0xBF7D},
        {"2108", filetime_of(2108, 1, 1, 0, 0, 0), 0x0021, 0},
        {"before 1601 wraps to huge", ~std::uint64_t{0}, 0x0021, 0},
    };
    for (const Case& c : cases) {
        const DosDateTime d = dos_from_filetime(c.filetime);
        EXPECT_EQ(d.date, c.date) << c.what;
        EXPECT_EQ(d.time, c.time) << c.what;
    }
}

TEST(ZipDosTime, ReadTimesAreUtcAndImpossibleFieldsGiveNoTime) {
    // The same field that 12:34:57 was written to reads back as 12:34:56: the odd second is lost
    // in the DOS form, and the exact time has to come from an extra field.
    EXPECT_EQ(filetime_from_dos(0x585D, 0x645C), filetime_of(2024, 2, 29, 12, 34, 56));
    EXPECT_EQ(filetime_from_dos(0x0021, 0), filetime_of(1980, 1, 1, 0, 0, 0));
    EXPECT_EQ(filetime_from_dos(0xFF9F, 0xBF7D), filetime_of(2107, 12, 31, 23, 59, 58));
    struct Bad {
        const char* what;
        std::uint16_t date, time;
    };
    // The bit fields can hold values no calendar or clock has: 4 bits reach month 15 and 5 bits
    // reach hour 31. 30 February needs the length of the month as well, not just a range for each
    // field. A time of 0 stands for none, so a bad date does not become a wrong one.
    const Bad bad[] = {
        {"month 0", 0x0001, 0}, {"month 13", 0x01A1, 0}, {"day 0", 0x0020, 0},
        {"30 February", (44 << 9) | (2 << 5) | 30, 0}, {"hour 24", 0x0021, 24 << 11},
        {"minute 60", 0x0021, 60 << 5}, {"second 60", 0x0021, 30},
    };
    for (const Bad& b : bad) EXPECT_EQ(filetime_from_dos(b.date, b.time), 0u) << b.what;
}

// ===========================================================================
// Exact times: the extended-timestamp field (0x5455), the NTFS field
// (0x000A) and Info-ZIP's first Unix field (0x5855), which other tools read
// in place of the DOS time they take as local time.

std::uint64_t unix_seconds(std::uint64_t filetime) {
    // For times from 1970 on: an earlier one would wrap round to a huge number, because the
    // arithmetic is unsigned.
    return filetime / 10000000 - 11644473600;
}

// Builds the expected fields from pairs of a value and its width in bytes, low byte first, so that
// a test can state an extra field as the format describes it.
Bytes le_bytes(std::initializer_list<std::pair<std::uint64_t, int>> fields) {
    Bytes b;
    for (const auto& [v, n] : fields)
        for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

TEST(ZipExactTime, WrittenFieldHoldsTheSecondsOrTheDosMoment) {
    struct Case {
        const char* what;
        std::uint64_t filetime;
        std::uint32_t seconds;
    };
    // Three outcomes are covered. A moment between 1970 and 2106-02-07 06:28:15 is stored as it
    // is; a later one that the DOS field still holds is capped at 0xFFFFFFFF; one outside the DOS
    // years gives 1980-01-01, so that the two fields of an entry do not contradict each other. The
    // value for 2040 is above 2147483647, so it counts on the field being written as unsigned.
    const Case cases[] = {
        // An odd second stays odd: the DOS field halves it, this one does not.
        {"leap day, second 57", filetime_of(2024, 2, 29, 12, 34, 57), 1709210097u},
        {"1975: before the DOS years", filetime_of(1975, 6, 1, 10, 0, 0), 170848800u},
        {"2040: past 31 bits", filetime_of(2040, 1, 2, 3, 4, 5), 2209086245u},
        {"last second of the field", filetime_of(2106, 2, 7, 6, 28, 15), 0xFFFFFFFFu},
        // Beyond the field, the DOS field's moment (2107-12-31 23:59:58),
        // itself beyond it: the field's last second.
        {"2107", filetime_of(2107, 12, 31, 23, 59, 59), 0xFFFFFFFFu},
        // No time, or none the DOS field holds: its 1980-01-01 00:00:00.
        {"no time", 0, 315532800u},
        {"1970-01-01 00:00:00", filetime_of(1970, 1, 1, 0, 0, 0), 315532800u},
        {"2108", filetime_of(2108, 1, 1, 0, 0, 0), 315532800u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Id, length 5, the flag of a modification time, the seconds.
        EXPECT_EQ(extended_time_field(c.filetime),
                  le_bytes({{EXTRA_EXTENDED_TIME, 2}, {5, 2}, {1, 1}, {c.seconds, 4}}));
    }
}

TEST(ZipExactTime, ReadFromTheNtfsOrExtendedFieldElseNone) {
    const std::uint64_t t2024 = filetime_of(2024, 7, 15, 12, 0, 1);
    const std::uint32_t s2024 = static_cast<std::uint32_t>(unix_seconds(t2024));
    // Just the dates matter here: the year decides whether seconds with the top bit set mean a
    // time after 2038 or one before 1970.
    const std::uint16_t dos1980 = 0x0021, dos2024 = (44 << 9) | (7 << 5) | 15,
                        dos2040 = (60 << 9) | (1 << 5) | 2;
    // The NTFS field: 4 reserved bytes, attribute 1 of 24 bytes (three times).
    const auto ntfs = [](std::uint64_t mtime) {
        // The length 32 is made of 4 reserved bytes, 4 for the attribute's id and size, and 24 for
        // three times. The second and third time differ from the first by 7 and 9 steps, so a
        // reader that takes the wrong one gives a wrong value.
        return le_bytes({{EXTRA_NTFS, 2},
                         {32, 2},
                         {0, 4},
                         {1, 2},
                         {24, 2},
                         {mtime, 8},
                         {mtime + 7, 8},
                         {mtime + 9, 8}});
    };
    const auto ut = [](std::uint8_t flags, std::uint32_t seconds, std::uint16_t len = 5) {
        // len counts the flag byte and the seconds that follow. With len 3 the field holds the
        // flags and just 2 of the 4 bytes: its length is true, but no whole time fits.
        Bytes b = le_bytes({{EXTRA_EXTENDED_TIME, 2}, {len, 2}, {flags, 1}});
        const Bytes t = le_bytes({{seconds, 4}});
        b.insert(b.end(), t.begin(), t.begin() + std::min<std::size_t>(4, len - 1));
        return b;
    };
    // Joins two fields into one extra area. The order of the arguments is the order of the bytes,
    // which lets the cases show that a field's rank and not its place decides.
    const auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The local header's form: modification and access time.
    Bytes local = le_bytes({{EXTRA_EXTENDED_TIME, 2}, {9, 2}, {3, 1}, {s2024, 4}, {s2024 + 60, 4}});
    // Info-ZIP's first Unix field: access, then modification time; the
    // local header's form goes on with the user and group ids.
    const auto ux = [](std::uint32_t modified, bool local_form = false) {
        // The access time comes first and is an hour earlier than the modification time, so taking
        // the first value by mistake fails the comparison.
        Bytes b = le_bytes({{EXTRA_INFOZIP_UNIX, 2},
                            {local_form ? 12u : 8u, 2},
                            {modified - 3600, 4},
                            {modified, 4}});
        // Two ids of 2 bytes each bring the length from 8 to 12.
        if (local_form) {
            const Bytes ids = le_bytes({{501, 2}, {20, 2}});
            b.insert(b.end(), ids.begin(), ids.end());
        }
        return b;
    };
    struct Case {
        const char* what;
        Bytes extra;
        std::uint16_t dos_date;
        std::optional<std::uint64_t> modified;
    };
    // The rows fix a ranking: the NTFS field, then the extended one, then Info-ZIP's, each used
    // only if it holds a whole modification time. A field that is empty, cut short or without that
    // time gives way to the next or to no time at all. The row for 1961 traces the sign rule:
    // 0xF0000000 less 2^32 is -268435456 seconds, which is 1961-06-30 02:35:44.
    const Case cases[] = {
        {"extended, central form", ut(3, s2024), dos2024, t2024},
        {"extended, local form with the access time", local, dos2024, t2024},
        {"extended behind another field", cat(le_bytes({{0x7875, 2}, {0, 2}}), ut(1, s2024)),
         dos2024, t2024},
        {"extended without a modification time", ut(2, s2024), dos2024, std::nullopt},
        {"extended cut short", ut(1, s2024, 3), dos2024, std::nullopt},
        {"top bit with a DOS date from 2038 on: after 2038", ut(1, 2209086245u), dos2040,
         filetime_of(2040, 1, 2, 3, 4, 5)},
        {"top bit with an earlier DOS date: before 1970", ut(1, 0xF0000000u), dos1980,
         filetime_of(1961, 6, 30, 2, 35, 44)},
        {"NTFS: 100 ns steps", ntfs(t2024 + 1234567), dos2024, t2024 + 1234567},
        {"NTFS before extended", cat(ut(1, s2024 + 3600), ntfs(t2024 + 5)), dos2024, t2024 + 5},
        {"NTFS without a time: extended", cat(ntfs(0), ut(1, s2024)), dos2024, t2024},
        {"NTFS with another attribute only",
         le_bytes({{EXTRA_NTFS, 2}, {12, 2}, {0, 4}, {2, 2}, {4, 2}, {7, 4}}), dos2024,
         std::nullopt},
        {"Info-ZIP Unix, central form", ux(s2024), dos2024, t2024},
        {"Info-ZIP Unix, local form with the ids", ux(s2024, true), dos2024, t2024},
        {"Info-ZIP Unix top bit before 2038: before 1970", ux(0xF0000000u), dos1980,
         filetime_of(1961, 6, 30, 2, 35, 44)},
        {"Info-ZIP Unix cut short", le_bytes({{EXTRA_INFOZIP_UNIX, 2}, {7, 2}, {0, 4}, {s2024, 3}}),
         dos2024, std::nullopt},
        {"extended before Info-ZIP Unix", cat(ux(s2024 + 60), ut(1, s2024)), dos2024, t2024},
        {"NTFS before Info-ZIP Unix", cat(ux(s2024 + 60), ntfs(t2024 + 5)), dos2024, t2024 + 5},
        {"no field", le_bytes({{EXTRA_AES, 2}, {0, 2}}), dos2024, std::nullopt},
        {"nothing", {}, dos2024, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The DOS date is passed along because the seconds alone do not tell 2040 from a moment
        // before 1970.
        EXPECT_EQ(extra_modified(c.extra, c.dos_date), c.modified);
        // Without an exact time the DOS date and time count, as UTC.
        Entry e;
        e.extra = c.extra;
        e.dos_date = c.dos_date;
        // Hour 12 in the top 5 bits is noon, so the fallback to the DOS fields gives a time that
        // differs from the exact one.
        e.dos_time = 12 << 11;
        EXPECT_EQ(e.modified(), c.modified ? *c.modified : filetime_from_dos(c.dos_date, 12 << 11));
    }
}

// ===========================================================================
// Writing.

TEST(ZipWriter, NoItemsGiveOnlyTheEndRecord) {
    TempDir tmp;
    CancelFlag cancel{false};
    // An empty list is no error: a caller gets a valid archive without entries.
    auto n = write_zip({}, new_file(tmp / "empty.zip"), Level::normal, nullptr, 0, nullptr, cancel);
    ASSERT_TRUE(n) << n.error().message();
    // Four bytes of signature and 18 zeros make the 22 bytes of the record: disk numbers, counts,
    // the directory's size and offset and the comment length are all 0.
    std::string expected = {'P', 'K', 5, 6};
    expected.append(18, '\0');
    EXPECT_EQ(read_file(tmp / "empty.zip"), expected);
    auto z = open_bytes(expected);
    ASSERT_TRUE(z);
    EXPECT_TRUE(z->entries().empty());
}

// An item's read, write and run bits become the mode of its entry (made on
// Unix), set-id and sticky bits left out; an item without them gets 0o644
// or 0o755. The reader gives the bits back for entries made on Unix only.
TEST(ZipWriter, EntriesCarryTheItemsPermissions) {
    TempDir tmp;
    const std::map<std::string, std::string> files = {
        {"d/run.sh", "#!/bin/sh\n"}, {"d/key", "k"}, {"d/plain", "p"}, {"e/f", "f"}};
    write_tree(tmp / "src", files);
    auto items = items_of(tmp / "src", files, 0);
    const std::map<std::string, std::uint32_t> given = {
        {"d", 0700u}, {"d/run.sh", 04755u}, {"d/key", 0600u}};
    for (InputItem& item : items)
        if (const auto it = given.find(item.name); it != given.end()) item.permissions = it->second;
    CancelFlag cancel{false};
    const fs::path out = tmp / "tryby.zip";
    auto n = write_zip(items, new_file(out), Level::fast, nullptr, 0, nullptr, cancel);
    ASSERT_TRUE(n) << n.error().message();
    // Each pair is the stored attribute word and the permissions read back from it. The upper half
    // holds the type and the permissions: run.sh goes in as 04755 and comes out as 0100755. A
    // folder has type 040000 and the DOS directory bit 0x10, and its stored name ends in a slash
    // although the item's name does not.
    const std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> expected = {
        {"d/", {(040700u << 16) | 0x10u, 0700u}}, {"d/run.sh", {0100755u << 16, 0755u}},
        {"d/key", {0100600u << 16, 0600u}},       {"d/plain", {0100644u << 16, 0644u}},
        {"e/", {(040755u << 16) | 0x10u, 0755u}}, {"e/f", {0100644u << 16, 0644u}},
    };
    ZipArchive z = open_zip(out);
    ASSERT_EQ(z.entries().size(), expected.size());
    for (const Entry& e : z.entries()) {
        SCOPED_TRACE(e.raw_name);
        ASSERT_TRUE(expected.count(e.raw_name));
        EXPECT_EQ(e.external_attributes, expected.at(e.raw_name).first);
        EXPECT_EQ(e.unix_permissions(), expected.at(e.raw_name).second);
    }
    // The same attributes from another host carry no mode.
    Entry dos;
    // The high byte 0 names MS-DOS as the host, where the upper half of the attributes says
    // nothing about a Unix mode.
    dos.version_made_by = 0x0014;
    dos.external_attributes = 0100755u << 16;
    EXPECT_EQ(dos.unix_permissions(), std::nullopt);
    Entry bare;
    bare.version_made_by = 0x031E;
    // Made on Unix but with nothing in the upper half: no permissions come back, rather than
    // permissions of 0 that would lock the file.
    bare.external_attributes = 0x20;
    EXPECT_EQ(bare.unix_permissions(), std::nullopt);
}

// The bytes the format fixes, read at their offsets: zip64 local headers,
// the extended-timestamp field in both headers, the AE-2 field with CRC 0,
// Unix attributes, the UTF-8 flag, DOS times.
TEST(ZipWriter, HeadersCarryTheFixedFields) {
    TempDir tmp;
    const std::map<std::string, std::string> files = {{"a.txt", compressible(5000, 3)},
                                                      {std::string("d/") + POLISH_NAME, "x"}};
    write_tree(tmp / "src", files);
    const auto items = items_of(tmp / "src", files, filetime_of(2024, 2, 29, 12, 34, 57));
    const auto pw = secret("Hasło-1234");
    CancelFlag cancel{false};
    // The same items are written with and without a password, so whatever differs between the two
    // rounds comes from the encryption.
    for (const bool with_password : {false, true}) {
        SCOPED_TRACE(with_password ? "AES" : "plain");
        const fs::path out = tmp / (with_password ? "aes.zip" : "plain.zip");
        auto n = write_zip(items, new_file(out), Level::normal, with_password ? &pw : nullptr, 0, nullptr, cancel);
        ASSERT_TRUE(n) << n.error().message();
        // 5000 bytes of a.txt and 1 byte of the other file; the folder adds nothing.
        EXPECT_EQ(n->bytes_in, 5001u);
        const std::string b = read_file(out);
        ZipArchive z = open_zip(out);
        ASSERT_EQ(z.entries().size(), 3u);
        for (const Entry& e : z.entries()) {
            SCOPED_TRACE(e.raw_name);
            const bool folder = e.is_dir();
            const bool encrypted = with_password && !folder;
            // 3 for Unix in the high byte and 63, for version 6.3 of the format, in the low one.
            EXPECT_EQ(e.version_made_by, 0x033F);
            // 0x41ED is 040755 and 0x81A4 is 0100644, each in the upper half; 0x10 marks a folder
            // for DOS.
            EXPECT_EQ(e.external_attributes, folder ? 0x41ED0010u : 0x81A40000u);
            EXPECT_EQ(e.dos_date, 0x585D);
            EXPECT_EQ(e.dos_time, 0x645C);
            // The flag is set just where the name needs it, so a plain ASCII name stays readable
            // for tools that do not know the flag.
            EXPECT_EQ((e.flags & FLAG_UTF8) != 0, e.raw_name.find("ż") != std::string::npos);
            EXPECT_EQ(e.encrypted(), encrypted);
            // Method 99 stands for AES, and the real method moves into the AES field. Folders are
            // not encrypted even with a password and are stored.
            EXPECT_EQ(e.method, encrypted ? 99 : folder ? 0 : 8);
            const std::size_t at = e.local_offset;
            const auto* h = reinterpret_cast<const std::uint8_t*>(b.data() + at);
            EXPECT_EQ(get_u32(h), SIG_LOCAL);
            // The version a reader needs: 4.5 for zip64 fields and 5.1 for AES.
            EXPECT_EQ(get_u16(h + 4), encrypted ? 51 : 45);
            EXPECT_EQ(get_u16(h + 6), e.flags);
            EXPECT_EQ(get_u16(h + 8), e.method);
            EXPECT_EQ(get_u32(h + 14), encrypted ? 0u : e.crc32);
            // Both sizes are all ones even for a file of one byte, which sends the reader to the
            // zip64 field for the real values.
            EXPECT_EQ(get_u32(h + 18), 0xFFFFFFFFu);
            EXPECT_EQ(get_u32(h + 22), 0xFFFFFFFFu);
            const std::size_t n_len = get_u16(h + 26);
            // The extra area starts after the 30 fixed bytes and the name. Its order here is zip64
            // (20 bytes), time (9), AES (11), and the offsets 20 and 29 below rest on that.
            const auto* x = h + 30 + n_len;
            EXPECT_EQ(get_u16(x), EXTRA_ZIP64);
            EXPECT_EQ(get_u16(x + 2), 16);
            // In the zip64 field the uncompressed size comes before the compressed one, the
            // reverse of their order in the fixed header.
            EXPECT_EQ(get_u64(x + 4), e.uncompressed_size);
            EXPECT_EQ(get_u64(x + 12), e.compressed_size);
            // The modification time in UTC, odd second kept, the same in
            // the local and the central header, ahead of the AES field.
            const Bytes time = {0x55, 0x54, 5, 0, 1, 0xF1, 0x79, 0xE0, 0x65};
            EXPECT_EQ(Bytes(x + 20, x + 29), time);
            EXPECT_EQ(Bytes(e.extra.begin(), e.extra.begin() + 9), time);
            EXPECT_EQ(e.modified(), filetime_of(2024, 2, 29, 12, 34, 57));
            // The local extra area is 20 + 9 bytes, and 11 more with AES. The central one has no
            // zip64 field here, since these small sizes and offsets fit their 32 bits: 9 bytes, or
            // 20 with AES.
            EXPECT_EQ(get_u16(h + 28), encrypted ? 40 : 29);
            EXPECT_EQ(e.extra.size(), encrypted ? 20u : 9u);
            if (encrypted) {
                EXPECT_EQ(e.crc32, 0u);
                // Id 0x9901, length 7, version 2, the letters AE, strength 3 for AES-256, and the
                // real method 8. With version 2 the CRC is stored as 0, and the code after the
                // data does its work.
                const Bytes aes = {0x01, 0x99, 7, 0, 2, 0, 'A', 'E', 3, 8, 0};
                EXPECT_EQ(Bytes(x + 29, x + 40), aes);
                EXPECT_EQ(Bytes(e.extra.begin() + 9, e.extra.end()), aes);
                EXPECT_EQ(e.aes_version, 2);
                EXPECT_EQ(e.aes_strength, 3);
                EXPECT_EQ(e.real_method, 8);
            }
        }
        EXPECT_EQ(contents(z, &pw), files);
    }
}

TEST(ZipWriter, StoreLevelKeepsBytesAndPasswordUsesMethod99WithRealMethod0) {
    TempDir tmp;
    const std::map<std::string, std::string> files = {{"a.txt", compressible(3000, 4)}, {"e.txt", ""}};
    write_tree(tmp / "src", files);
    const auto pw = secret("pw");
    CancelFlag cancel{false};
    ASSERT_TRUE(write_zip(items_of(tmp / "src", files, 0), new_file(tmp / "s.zip"), Level::store, &pw, 0, nullptr, cancel));
    ZipArchive z = open_zip(tmp / "s.zip");
    for (const Entry& e : z.entries()) {
        EXPECT_EQ(e.method, 99);
        EXPECT_EQ(e.real_method, 0);
        // Encryption adds 28 bytes: a salt of 16, a password verifier of 2 and an authentication
        // code of 10. The empty file carries them too, so its stored size is 28.
        EXPECT_EQ(e.compressed_size, e.uncompressed_size + 16 + 2 + 10);
    }
    EXPECT_EQ(contents(z, &pw), files);
}

// The Deflate blocks of a file do not depend on the order they are made
// in: made backwards apart and handed over in order, they give the very
// archive that writing the data gives. The parallel writer relies on this.
TEST(ZipWriter, BlockDeflateGivesTheSameArchiveWhateverMadeTheBlocks) {
    // Three full blocks and a short one, so first, middle and last blocks are all covered.
    const std::string data = compressible(3 * DEFLATE_BLOCK + 12345, 5);
    const auto in = bytes_of(data);
    // Rounds up: the 12345 bytes left over count as a fourth block.
    const std::size_t blocks = (data.size() + DEFLATE_BLOCK - 1) / DEFLATE_BLOCK;
    std::vector<Bytes> made(blocks);
    std::vector<std::uint32_t> crcs(blocks);
    // One deflater makes all the blocks. Nothing of an earlier block may stay in it, or going
    // backwards would give other bytes than going forwards.
    BlockDeflater deflater(6);
    for (std::size_t i = blocks; i-- > 0;) {
        const std::size_t start = i * DEFLATE_BLOCK;
        const auto block = in.subspan(start, std::min(DEFLATE_BLOCK, data.size() - start));
        // The dictionary is the plain text just before the block, at most DEFLATE_DICTIONARY bytes
        // of it. For block 0 both numbers are 0 and the span is empty. It is taken from the input
        // and not from the deflater's past, which is what makes a block independent of the one
        // before it.
        const auto dict = in.subspan(start - std::min(start, DEFLATE_DICTIONARY), std::min(start, DEFLATE_DICTIONARY));
        // The flag marks the last block. Were an earlier one to end the stream, a decoder would
        // stop there and miss the rest.
        ASSERT_TRUE(deflater.deflate_block(dict, block, i + 1 == blocks, made[i]));
        crcs[i] = crc32_update(0, block);
    }
    Bytes joined;
    std::uint32_t crc = 0;
    for (std::size_t i = 0; i < blocks; ++i) {
        // The blocks are joined byte by byte, which works only if a block that is not the last
        // ends on a whole byte.
        joined.insert(joined.end(), made[i].begin(), made[i].end());
        // The combination needs the plain length of the part being added, not its compressed
        // length; for the last block that is what remains, 12345 bytes. Starting from 0, the CRC
        // of no bytes, the first step gives the CRC of block 0.
        crc = crc32_combine(crc, crcs[i], std::min(DEFLATE_BLOCK, data.size() - i * DEFLATE_BLOCK));
    }
    EXPECT_EQ(inflate_raw(joined), data);
    EXPECT_EQ(crc, crc_of(data));

    // Keeps the archive in memory. It reports that it can go back, so the writer may patch a local
    // header once sizes and CRC are known.
    struct MemorySink final : ZipSink {
        std::string bytes;
        Status write(std::span<const std::uint8_t> b) override {
            bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
            return {};
        }
        std::uint64_t position() const override { return bytes.size(); }
        bool seekable() const override { return true; }
        Status patch(std::uint64_t off, std::span<const std::uint8_t> b) override {
            // Overwrites bytes already written and does not grow the string, so the range must lie
            // below position().
            std::memcpy(bytes.data() + off, b.data(), b.size());
            return {};
        }
    };
    MemorySink whole, parts;
    {
        ZipWriter w(whole);
        // Method 8 at level 6, the level given to the deflater above. With another level the two
        // archives could not be equal byte for byte.
        ASSERT_TRUE(w.begin_file("f", 0, {8, 6}, std::nullopt));
        // Pieces of odd sizes, as reads come.
        for (std::size_t off = 0; off < data.size(); off += 777777)
            ASSERT_TRUE(w.write(in.subspan(off, std::min<std::size_t>(777777, data.size() - off))));
        ASSERT_TRUE(w.end_file());
        ASSERT_TRUE(w.finish());
    }
    {
        ZipWriter w(parts);
        ASSERT_TRUE(w.begin_file("f", 0, {8, 6}, std::nullopt));
        // The writer sees compressed bytes alone on this path, so the plain length and the CRC of
        // each block must be passed in. It combines them as the loop above does.
        for (std::size_t i = 0; i < blocks; ++i)
            ASSERT_TRUE(w.write_deflated(made[i], std::min(DEFLATE_BLOCK, data.size() - i * DEFLATE_BLOCK), crcs[i]));
        ASSERT_TRUE(w.end_file());
        ASSERT_TRUE(w.finish());
    }
    EXPECT_EQ(whole.bytes, parts.bytes);
    auto z = open_bytes(whole.bytes);
    ASSERT_TRUE(z);
    auto got = read_entry(*z, 0, nullptr);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, data);
}

// write_zip deflates on the pipeline: for any worker count the archive is
// the one ZipWriter::write makes on one thread, for sizes at the block edges.
TEST(ZipWriter, PipelinedDeflateEqualsTheSingleThreadedWriter) {
    TempDir tmp;
    // The sizes sit at edges: nothing, one byte, exactly one block, two blocks with 5 bytes left
    // over, and incompressible data that ends one dictionary length into its second block. The
    // names have no folders, so a file's name is also its key in the map.
    const std::map<std::string, std::string> files = {
        {"a-empty", ""},
        {"b-one", "x"},
        {"c-short", compressible(40000, 1)},
        {"d-one-block", compressible(DEFLATE_BLOCK, 2)},
        {"e-blocks", compressible(2 * DEFLATE_BLOCK + 5, 3)},
        {"f-noise", random_bytes(DEFLATE_BLOCK + DEFLATE_DICTIONARY, 4)},
    };
    write_tree(tmp / "src", files);
    const auto items = items_of(tmp / "src", files, filetime_of(2021, 3, 4, 5, 6, 8));
    CancelFlag cancel{false};

    const fs::path reference = tmp / "ref.zip";
    {
        auto file = platform::create_truncate(reference);
        ASSERT_TRUE(file);
        FileSink sink(std::move(*file));
        ZipWriter w(sink);
        for (const InputItem& item : items) {
            if (item.is_dir) {
                ASSERT_TRUE(w.add_folder(item.name, item.modified));
                continue;
            }
            // Uses the settings that Level::max maps to, since the runs below pack with that level
            // and must match byte for byte.
            ASSERT_TRUE(w.begin_file(item.name, item.modified, compression_for(Level::max), std::nullopt));
            ASSERT_TRUE(w.write(bytes_of(files.at(item.source.filename().string()))));
            ASSERT_TRUE(w.end_file());
        }
        // The writer finishes first, because it still has the directory and the end record to send
        // to the sink; then the sink closes the file.
        ASSERT_TRUE(w.finish());
        ASSERT_TRUE(sink.finish());
    }
    for (const std::uint64_t threads : {1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        const fs::path out = tmp / fmt::format("{}.zip", threads);
        // The last argument is the number of workers, and the call reports back how many it used.
        // One worker is among the cases, so the pipeline must match the direct path even without
        // parallel work.
        auto written = write_zip(items, new_file(out), Level::max, nullptr, 0, nullptr, cancel,
                                 open_input_by_path, threads);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(written->workers, threads);
        EXPECT_TRUE(written->changed.empty());
        // The comparison stands inside EXPECT_TRUE, so a mismatch prints true or false and not two
        // archives of binary data.
        EXPECT_TRUE(read_file(out) == read_file(reference));
    }
}

TEST(ZipWriter, ReadsFilesToTheirEndAndStopsOnCancelOrMissingSource) {
    TempDir tmp;
    write_file(tmp / "grew.txt", "0123456789abcdefghij");
    InputItem grew;
    grew.source = tmp / "grew.txt";
    grew.name = "grew.txt";
    grew.size = 10;  // the listing saw it smaller
    CancelFlag cancel{false};
    // The file holds 20 bytes and the item says 10. Reading goes on to the real end of the file
    // instead of stopping at the listed size.
    auto g = write_zip({grew}, new_file(tmp / "g.zip"), Level::fast, nullptr, 10, nullptr, cancel);
    ASSERT_TRUE(g) << g.error().message();
    // The entry holds what was there, and the report says the file changed.
    EXPECT_EQ(g->changed, std::vector<std::string>{"grew.txt"});
    ASSERT_EQ(g->packed.size(), 1u);
    EXPECT_EQ(g->packed[0].size, 20u);
    ZipArchive z = open_zip(tmp / "g.zip");
    EXPECT_EQ(contents(z, nullptr).at("grew.txt"), "0123456789abcdefghij");

    // A file gone since the listing is left out with a note, in the stored
    // and in the deflated way; the archive holds the others.
    InputItem gone = grew;
    gone.source = tmp / "nie-ma.txt";
    gone.name = "nie-ma.txt";
    // Store and Deflate are tried apart, both with two workers. The missing file comes first in
    // the list, so the run has to get past it before it packs anything.
    for (const Level level : {Level::store, Level::fast}) {
        auto missing = write_zip({gone, grew}, new_file(tmp / "m.zip"), level, nullptr, 10, nullptr,
                                 cancel, open_input_by_path, 2);
        ASSERT_TRUE(missing) << missing.error().message();
        // The note is the source path and a fixed text, compared in full.
        EXPECT_EQ(missing->skipped, std::vector<std::string>{(tmp / "nie-ma.txt").string() +
                                                             " (plik zniknal w trakcie pakowania)"});
        ASSERT_EQ(missing->packed.size(), 1u);
        EXPECT_EQ(missing->packed[0].name, "grew.txt");
        ZipArchive m = open_zip(tmp / "m.zip");
        const auto files = contents(m, nullptr);
        EXPECT_EQ(files.size(), 1u);
        EXPECT_EQ(files.at("grew.txt"), "0123456789abcdefghij");
        fs::remove(tmp / "m.zip");
    }
    // Any other failure to open a file ends the run naming it.
    fs::create_symlink(tmp / "grew.txt", tmp / "link.txt");
    InputItem linked = grew;
    linked.source = tmp / "link.txt";
    auto refused = write_zip({linked}, new_file(tmp / "l.zip"), Level::fast, nullptr, 10, nullptr, cancel);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);
    // rfind with position 0 looks at the start alone: the text must begin with these words and the
    // path, and the system's reason may follow.
    EXPECT_EQ(refused.error().detail_text().rfind("Nie można otworzyć " + linked.source.string(), 0), 0u)
        << refused.error().detail_text();

    // Cancelled while a large file is copied: it stops after the piece in hand.
    write_file(tmp / "big.bin", std::string(5 * 1048576, 'x'));
    InputItem big = grew;
    big.source = tmp / "big.bin";
    big.name = "big.bin";
    std::vector<std::uint64_t> done;
    // The first report sets the cancel flag, so a second entry in done would mean that another
    // piece was copied after the request. The flag stays set, which is why this case has to come
    // last in the test.
    const ProgressFn progress = [&](const Progress& p) {
        done.push_back(p.done);
        cancel = true;
    };
    auto cancelled = write_zip({big}, new_file(tmp / "c.zip"), Level::store, nullptr, 0, progress, cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::cancelled);
    // One report of 1048576 bytes out of 5 MiB: the flag is looked at between pieces of 1 MiB.
    EXPECT_EQ(done, std::vector<std::uint64_t>{1048576});
}

TEST(ZipWriter, PasswordTextMustBeUtf8) {
    PackOptions o;
    // No password is a valid state and not an error: the result succeeds and holds nothing, which
    // callers must tell apart from a failure.
    auto none = password_text(o);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // 0xC3 opens a sequence of two bytes, but 0x28 is no continuation byte, so the text is not
    // UTF-8. The length is given because the view is meant as raw bytes.
    o.password = SecretBuffer::from_slice(std::string_view("\xC3\x28", 2));
    auto bad = password_text(o);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(bad.error().detail_text(), "Hasło musi być tekstem UTF-8.");
    o.password = secret("zażółć");
    auto good = password_text(o);
    ASSERT_TRUE(good);
    EXPECT_EQ((*good)->view(), "zażółć");
}

// Values past 32 bits go to the zip64 field of the central record, and
// more than 65535 entries or a directory beyond 4 GiB to the zip64 end records.
TEST(ZipWriter, CentralAndEndRecordsUseZip64OnlyWhereNeeded) {
    // The three values are picked so that the compressed size and the offset need 64 bits and the
    // size between them does not.
    Entry e;
    e.raw_name = "big";
    e.compressed_size = 0x1'0000'0005;
    e.uncompressed_size = 7;
    e.local_offset = 0x2'0000'0000;
    const Bytes c = central_record(e);
    EXPECT_EQ(get_u32(&c[20]), 0xFFFFFFFFu);  // compressed
    EXPECT_EQ(get_u32(&c[24]), 7u);           // uncompressed fits
    EXPECT_EQ(get_u32(&c[42]), 0xFFFFFFFFu);  // offset
    // The extra area follows the 46 fixed bytes and the 3 letters of the name.
    const std::size_t x = 46 + 3;
    EXPECT_EQ(get_u16(&c[x]), EXTRA_ZIP64);
    // Length 16 means two values of 8 bytes. The field holds just what did not fit, in the order
    // uncompressed, compressed, offset; as the uncompressed size fits here, the compressed one
    // comes first. Which values are present can be told only from the 32-bit fields that are all
    // ones.
    EXPECT_EQ(get_u16(&c[x + 2]), 16);
    EXPECT_EQ(get_u64(&c[x + 4]), e.compressed_size);
    EXPECT_EQ(get_u64(&c[x + 12]), e.local_offset);

    // 65534 is the largest count that the old record can state, because 65535 itself is the mark
    // that sends a reader to the zip64 record.
    EXPECT_EQ(end_records(65534, 100, 200).size(), END_SIZE);
    // One case goes over by its count, the other by its offset; either alone must bring in the
    // zip64 records. The arguments are count, directory offset and directory size.
    for (const auto& [n, off] : {std::pair<std::uint64_t, std::uint64_t>{65535, 100}, {3, 0xFFFFFFFF}}) {
        const Bytes r = end_records(n, off, 200);
        ASSERT_EQ(r.size(), END64_SIZE + END64_LOCATOR_SIZE + END_SIZE);
        EXPECT_EQ(get_u32(&r[0]), SIG_END64);
        EXPECT_EQ(get_u64(&r[32]), n);
        EXPECT_EQ(get_u64(&r[48]), off);
        EXPECT_EQ(get_u32(&r[56]), SIG_END64_LOCATOR);
        // The locator at byte 56 points to the zip64 end record, which starts right behind the
        // directory: its offset plus its size of 200.
        EXPECT_EQ(get_u64(&r[64]), off + 200);
        // The old record keeps a count that fits, 3 in the second case, and shows 0xFFFF for the
        // first.
        EXPECT_EQ(get_u16(&r[86]), std::min<std::uint64_t>(n, 0xFFFF));
    }
}

// ===========================================================================
// What we write, as the peer tools see it.

TEST(ZipInterop, OurArchivesPassSevenZipUnzipAndPython) {
    TempDir tmp;
    const auto files = sample_files();
    write_tree(tmp / "src", files);
    const auto items = items_of(tmp / "src", files, filetime_of(2024, 2, 29, 12, 34, 57));
    const auto pw = secret("Hasło-1234");
    CancelFlag cancel{false};
    // All four levels are run, each with and without a password. The file names carry the level,
    // and the checks after the loop open two of them by name.
    for (const Level level : {Level::store, Level::fast, Level::normal, Level::max}) {
        SCOPED_TRACE(std::string(to_name(level)));
        const fs::path plain = tmp / ("plain-" + std::string(to_name(level)) + ".zip");
        const fs::path aes = tmp / ("aes-" + std::string(to_name(level)) + ".zip");
        ASSERT_TRUE(write_zip(items, new_file(plain), level, nullptr, 0, nullptr, cancel));
        ASSERT_TRUE(write_zip(items, new_file(aes), level, &pw, 0, nullptr, cancel));

        auto unzip = test::run_peer("/usr/bin/unzip", {"-t", plain.string()});
        EXPECT_EQ(unzip.exit_code, 0) << unzip.out << unzip.err;
        EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;

        auto good = test::run_peer(SEVEN_ZIP, {"t", "-bd", "-pHasło-1234", aes.string()});
        EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
        EXPECT_NE(good.out.find("Everything is Ok"), std::string::npos);
        // Without this, the good result above would prove little: it shows that the peer really
        // checks the password.
        auto wrong = test::run_peer(SEVEN_ZIP, {"t", "-bd", "-pzłe-hasło", aes.string()});
        EXPECT_NE(wrong.exit_code, 0) << wrong.out;

        // Python's reader checks every CRC and compares local with central sizes.
        // It also shows the UTF-8 flag: set for the Polish name alone.
        auto py = test::run_peer(PYTHON, {"-c",
                                    "import sys, zipfile\n"
                                    "z = zipfile.ZipFile(sys.argv[1])\n"
                                    "assert z.testzip() is None\n"
                                    "print(len(z.read(sys.argv[2])))\n"
                                    "print(sorted(i.filename for i in z.infolist() if i.flag_bits & 0x800))\n",
                                    plain.string(), "tekst.txt"});
        EXPECT_EQ(py.exit_code, 0) << py.err;
        // The length of tekst.txt, then the names with flag bit 0x800, which is the UTF-8 flag. A
        // second name in the list would mean the flag is set where it is not needed.
        EXPECT_EQ(py.out, "2500000\n['dane/" + std::string(POLISH_NAME) + "']\n");
    }

    // zipinfo shows the attributes, the host, the UTC time and the UTF-8 name.
    auto info = test::run_peer("/usr/bin/zipinfo", {"-v", (tmp / "plain-normal.zip").string()});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_NE(info.out.find("Unix file attributes (100644 octal):            -rw-r--r--"), std::string::npos);
    EXPECT_NE(info.out.find("Unix file attributes (040755 octal):            drwxr-xr-x"), std::string::npos);
    EXPECT_NE(info.out.find("MS-DOS file attributes (10 hex):                dir"), std::string::npos);
    EXPECT_NE(info.out.find("file system or operating system of origin:      Unix"), std::string::npos);
    // This is the DOS time, so the odd second 57 that went in shows here as 56.
    EXPECT_NE(info.out.find("2024 Feb 29 12:34:56"), std::string::npos);
    EXPECT_NE(info.out.find(std::string("dane/") + POLISH_NAME), std::string::npos);
    // Its short listing: attributes, APPNOTE version 6.3, made on Unix.
    auto listing = test::run_peer("/usr/bin/zipinfo", {(tmp / "plain-normal.zip").string()});
    EXPECT_NE(listing.out.find("-rw-r--r--  6.3 unx"), std::string::npos) << listing.out;

    // unzip extracts what we packed, byte for byte, Polish name included.
    auto x = run_in(tmp.path(), "/usr/bin/unzip -q plain-max.zip -d out");
    ASSERT_EQ(x.exit_code, 0) << x.err;
    for (const auto& [name, content] : files) EXPECT_EQ(read_file(tmp / "out" / name), content) << name;
}

// The DOS time is local time to the peers: the exact moment travels in the
// extended-timestamp field both ways. Files from summer and winter (two
// offsets from UTC), one at an odd second, a folder: a ZIP that Info-ZIP
// makes in Warsaw unpacks here at the true time, and ours unpack there at
// the true time in every peer.
TEST(ZipInterop, TimesAreTrueInEveryTimeZone) {
    TempDir tmp;
    // The folder d is listed with a time of its own, so the test covers folder times as well as
    // those of files. The odd second of d/zima.txt cannot survive in a DOS field.
    const std::map<std::string, std::uint64_t> times = {
        {"lato.txt", filetime_of(2024, 7, 15, 12, 0, 0)},
        {"d", filetime_of(2023, 11, 30, 23, 30, 0)},
        {"d/zima.txt", filetime_of(2024, 1, 15, 12, 0, 1)},
    };
    const std::map<std::string, std::string> files = {{"lato.txt", "lato\n"},
                                                      {"d/zima.txt", "zima\n"}};
    write_tree(tmp / "src", files);
    // The map is sorted, so a folder comes before its content and walking it backwards sets the
    // folder's time last. An ASSERT inside the lambda leaves just the lambda; the comparison below
    // catches a time that was not set.
    const auto touch = [&](const fs::path& root) {
        // Deepest first: setting a file's time changes its folder's.
        for (auto it = times.rbegin(); it != times.rend(); ++it)
            ASSERT_EQ(test::shell_in(root, fmt::format("touch -d @{} '{}'",
                                                       unix_seconds(it->second), it->first)),
                      0);
    };
    touch(tmp / "src");
    // Reads times in whole seconds and turns them back into FILETIME. A path that does not exist
    // is skipped, so it shows as a missing key when the result is compared with times.
    const auto mtimes_below = [&](const fs::path& root) {
        std::map<std::string, std::uint64_t> out;
        for (const auto& [name, t] : times) {
            struct stat st {};
            if (::stat((root / name).c_str(), &st) != 0) continue;
            out[name] = filetime_of(1970, 1, 1, 0, 0, 0) +
                        static_cast<std::uint64_t>(st.st_mtime) * 10000000ull;
        }
        return out;
    };
    // Checks the starting point, so that a later difference comes from an archive and not from a
    // source tree with wrong times.
    ASSERT_EQ(mtimes_below(tmp / "src"), times);

    // Info-ZIP in Warsaw: the DOS field holds local time, two hours ahead in
    // summer; the reader takes the extended field's UTC.
    auto made = run_in(tmp / "src", "TZ=Europe/Warsaw /usr/bin/zip -q -r ../peer.zip d lato.txt");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ZipArchive peer = open_zip(tmp / "peer.zip");
    ASSERT_EQ(peer.entries().size(), 3u);
    for (const Entry& e : peer.entries()) {
        SCOPED_TRACE(e.name);
        // Folder entries end in a slash, which the keys of times do not have.
        const std::string name = e.is_dir() ? e.name.substr(0, e.name.size() - 1) : e.name;
        EXPECT_EQ(e.modified(), times.at(name));
        // Warsaw is one or two hours ahead of UTC, so the DOS field read as UTC must be wrong.
        // This proves that the right time above came from the extra field.
        EXPECT_NE(filetime_from_dos(e.dos_date, e.dos_time), times.at(name));
    }
    CancelFlag cancel{false};
    // Goes through the general open and extract calls rather than the ZIP reader, so the times are
    // checked where they reach the disk.
    auto opened = open_any(tmp / "peer.zip", Credentials{});
    ASSERT_TRUE(opened) << opened.error().message();
    auto unpacked = extract_any(
        *opened, tmp / "ours-from-peer", ExtractLimits{}, [](const Progress&) {}, cancel);
    ASSERT_TRUE(unpacked) << unpacked.error().message();
    EXPECT_EQ(mtimes_below(tmp / "ours-from-peer"), times);

    // Ours, unpacked in Warsaw by every peer.
    std::vector<InputItem> items = items_of(tmp / "src", files, 0);
    // The items start without a time and each gets its own here. at() throws on a name that times
    // does not know, so a new file cannot slip in without one.
    for (InputItem& item : items) item.modified = times.at(item.name);
    for (const Level level : {Level::store, Level::normal}) {
        const fs::path ours = tmp / fmt::format("ours-{}.zip", to_name(level));
        ASSERT_TRUE(write_zip(items, new_file(ours), level, nullptr, 0, nullptr, cancel));
        // The lines are format strings for the archive and the output folder. The last one numbers
        // its places because it needs the folder twice: bsdtar does not make the folder it unpacks
        // into.
        const struct Peer {
            const char* name;
            const char* line;
        } peers[] = {
            {"unzip", "/usr/bin/unzip -q '{}' -d '{}'"},
            {"7zz", "/usr/bin/7zz x -bd -bso0 '{}' -o'{}'"},
            {"bsdtar", "mkdir -p '{1}' && /usr/bin/bsdtar -xf '{0}' -C '{1}'"},
        };
        for (const Peer& p : peers) {
            SCOPED_TRACE(fmt::format("{} {}", p.name, to_name(level)));
            const fs::path out = tmp / fmt::format("{}-{}", p.name, to_name(level));
            // fmt checks format strings when compiling unless told otherwise; these are picked
            // from a table at run time, hence fmt::runtime.
            auto x =
                run_in(tmp.path(), "TZ=Europe/Warsaw " + fmt::format(fmt::runtime(p.line),
                                                                     ours.string(), out.string()));
            ASSERT_EQ(x.exit_code, 0) << x.out << x.err;
            EXPECT_EQ(mtimes_below(out), times);
        }
    }
}

TEST(ZipInterop, HiddenNamesListOneEntryWithoutThePassword) {
    TempDir tmp;
    const auto files = sample_files();
    write_tree(tmp / "src", files);
    const auto items = items_of(tmp / "src", files, filetime_of(2023, 5, 1, 8, 0, 0));
    const auto pw = secret("ukryte");
    CancelFlag cancel{false};
    // The archive gets a folder to itself, so that counting the files in it later shows whether
    // anything else was left there.
    const fs::path out = tmp / "wynik" / "hidden.zip";
    fs::create_directories(out.parent_path());
    std::uint64_t last_done = 0;
    auto n = write_hidden_names_zip(items, new_file(out), Level::normal, pw, 42, [&](const Progress& p) { last_done = p.done; },
                                    cancel);
    ASSERT_TRUE(n) << n.error().message();
    // The last progress report and the returned total must agree, or a progress bar would stop
    // short of its end or run past it.
    EXPECT_EQ(n->bytes_in, last_done);
    // Only the archive: no inner ZIP was ever put beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator()), 1);

    auto listed = test::run_peer(SEVEN_ZIP, {"l", "-ba", "-slt", out.string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    EXPECT_NE(listed.out.find("Path = zawartosc.zip"), std::string::npos);
    // Looks for a second path behind the first one. Finding none means that the listing shows a
    // single entry.
    EXPECT_EQ(listed.out.find("Path = ", listed.out.find("Path = ") + 1), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("tekst"), std::string::npos);

    ZipArchive outer = open_zip(out);
    ASSERT_EQ(outer.entries().size(), 1u);
    const Entry& e = outer.entries()[0];
    EXPECT_EQ(e.name, "zawartosc.zip");
    EXPECT_EQ(e.encryption, Encryption::aes);
    EXPECT_EQ(e.real_method, 0);
    // The source files are dated 2023, but the outer entry shows 1980-01-01, the value for no
    // time, so the listing does not give the date away.
    EXPECT_EQ(e.dos_date, 0x0021);
    EXPECT_EQ(e.external_attributes, 0x81A40000u);

    auto no_password = outer.open_entry(0, nullptr);
    ASSERT_FALSE(no_password);
    // A missing password is reported apart from a wrong one, so that a caller knows to ask for it.
    EXPECT_EQ(no_password.error().kind(), ErrorKind::password_required);

    // The inner ZIP, through the peer and through us, holds the real names.
    auto x = run_in(tmp.path(), "/usr/bin/7zz x -bd -pukryte -oinner wynik/hidden.zip");
    ASSERT_EQ(x.exit_code, 0) << x.out << x.err;
    auto test_inner = test::run_peer("/usr/bin/unzip", {"-t", (tmp / "inner" / "zawartosc.zip").string()});
    EXPECT_EQ(test_inner.exit_code, 0) << test_inner.out;
    auto inner_bytes = read_entry(outer, 0, &pw);
    ASSERT_TRUE(inner_bytes) << inner_bytes.error().message();
    // Compares our decryption with the peer's byte for byte, so an error that both writer and
    // reader made would show.
    EXPECT_EQ(*inner_bytes, read_file(tmp / "inner" / "zawartosc.zip"));
    auto inner = open_bytes(*inner_bytes);
    ASSERT_TRUE(inner) << inner.error().message();
    EXPECT_EQ(contents(*inner, nullptr), files);
    // The descriptor flag says that CRC and sizes follow the data, as a writer needs when it
    // cannot go back to patch the header. Inner files must have it; folders have no data and do
    // without.
    for (const Entry& ie : inner->entries())
        EXPECT_EQ((ie.flags & FLAG_DESCRIPTOR) != 0, !ie.is_dir()) << ie.name;
}

// ===========================================================================
// Reading what the peer tools write.

struct PeerCase {
    const char* what;
    std::string line;  // run in the source folder, writes ../x.zip
    // Null for archives without encryption; the test then reads with no password and skips the
    // checks for a wrong one.
    const char* password;
    Encryption encryption;
    // The method of the data itself. For AES archives the header says 99, so the test compares
    // this with real_method and not with method.
    std::uint16_t method;
};

TEST(ZipReader, ReadsArchivesOfSevenZipZipAndPython) {
    // The class of compression is the script's argument: the string ends in a space, and each
    // Python row appends a name such as ZIP_BZIP2. Cutting two characters drops the ./ that
    // os.walk puts before the paths.
    const char* py_write =
        "/usr/bin/python3 -c \"import sys, zipfile, os\n"
        "z = zipfile.ZipFile('../x.zip', 'w', getattr(zipfile, sys.argv[1]))\n"
        "for d, _, fs in sorted(os.walk('.')):\n"
        "    for f in sorted(fs): z.write(os.path.join(d, f)[2:])\n"
        "z.close()\" ";
    const PeerCase cases[] = {
        {"7zz Deflate", "7zz a -tzip -bd -mm=Deflate ../x.zip .", nullptr, Encryption::none, 8},
        {"7zz Deflate64", "7zz a -tzip -bd -mm=Deflate64 ../x.zip .", nullptr, Encryption::none, 9},
        {"7zz BZip2", "7zz a -tzip -bd -mm=BZip2 ../x.zip .", nullptr, Encryption::none, 12},
        {"7zz LZMA", "7zz a -tzip -bd -mm=LZMA ../x.zip .", nullptr, Encryption::none, 14},
        {"7zz XZ", "7zz a -tzip -bd -mm=XZ ../x.zip .", nullptr, Encryption::none, 95},
        {"7zz Copy", "7zz a -tzip -bd -mm=Copy ../x.zip .", nullptr, Encryption::none, 0},
        {"7zz PPMd", "7zz a -tzip -bd -mm=PPMd ../x.zip .", nullptr, Encryption::none, 98},
        {"7zz PPMd order 2, 1 MB", "7zz a -tzip -bd -mm=PPMd -mo=2 -mmem=1m ../x.zip .", nullptr,
         Encryption::none, 98},
        {"7zz PPMd order 16, 256 MB", "7zz a -tzip -bd -mm=PPMd -mo=16 -mmem=256m ../x.zip .", nullptr,
         Encryption::none, 98},
        {"7zz AES-256 PPMd", "7zz a -tzip -bd -pTajne-1 -mem=AES256 -mm=PPMd ../x.zip .", "Tajne-1",
         Encryption::aes, 98},
        {"7zz ZipCrypto PPMd", "7zz a -tzip -bd -pTajne-1 -mem=ZipCrypto -mm=PPMd -mx=9 ../x.zip .", "Tajne-1",
         Encryption::zip_crypto, 98},
        {"7zz AES-256", "7zz a -tzip -bd -pTajne-1 -mem=AES256 ../x.zip .", "Tajne-1", Encryption::aes, 8},
        {"7zz AES-128 LZMA", "7zz a -tzip -bd -pTajne-1 -mem=AES128 -mm=LZMA ../x.zip .", "Tajne-1", Encryption::aes,
         14},
        {"7zz ZipCrypto", "7zz a -tzip -bd -pTajne-1 -mem=ZipCrypto ../x.zip .", "Tajne-1", Encryption::zip_crypto, 8},
        {"zip", "/usr/bin/zip -q -r ../x.zip .", nullptr, Encryption::none, 8},
        {"zip -P", "/usr/bin/zip -q -r -P Tajne-1 ../x.zip .", "Tajne-1", Encryption::zip_crypto, 8},
        {"zip to a pipe (data descriptors)", "/usr/bin/zip -q -r - . > ../x.zip", nullptr, Encryption::none, 8},
        {"zip -P to a pipe", "/usr/bin/zip -q -r -P Tajne-1 - . > ../x.zip", "Tajne-1", Encryption::zip_crypto, 8},
        {"python stored", std::string(py_write) + "ZIP_STORED", nullptr, Encryption::none, 0},
        {"python bzip2", std::string(py_write) + "ZIP_BZIP2", nullptr, Encryption::none, 12},
        {"python lzma", std::string(py_write) + "ZIP_LZMA", nullptr, Encryption::none, 14},
    };
    // Info-ZIP stores UTF-8 names without the UTF-8 flag (and, in a UTF-8
    // locale, without a Unicode path field): well-formed UTF-8 reads as
    // UTF-8, not as code page 437.
    const auto files = sample_files();
    TempDir tmp;
    write_tree(tmp / "src", files);
    for (const PeerCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Both 7zz and zip add to an archive that exists, so a leftover file would carry entries
        // of the case before into this one.
        fs::remove(tmp / "x.zip");
        auto made = run_in(tmp / "src", c.line);
        ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
        ZipArchive z = open_zip(tmp / "x.zip");
        const auto summary = z.encryption();
        EXPECT_EQ(summary.encrypted, c.encryption != Encryption::none);
        EXPECT_EQ(summary.aes, c.encryption == Encryption::aes);
        EXPECT_EQ(summary.zip_crypto, c.encryption == Encryption::zip_crypto);
        bool method_seen = false;
        // One matching entry is enough: packers may store an empty or tiny file as it is, whatever
        // method was asked for.
        for (const Entry& e : z.entries()) method_seen |= e.real_method == c.method;
        EXPECT_TRUE(method_seen);
        const auto pw = secret(c.password ? c.password : "");
        EXPECT_EQ(contents(z, c.password ? &pw : nullptr), files);
        if (c.password) {
            // The first non-empty file: a wrong password fails (ZipCrypto's
            // one-byte check lets 1 in 256 wrong ones through to the CRC).
            const auto wrong = secret("zle-haslo");
            for (std::size_t i = 0; i < z.entries().size(); ++i) {
                // An empty entry has no content whose decoding could fail, so the first entry with
                // data is used. The break below ends the loop after that one.
                if (z.entries()[i].uncompressed_size == 0) continue;
                auto r = read_entry(z, i, &wrong);
                ASSERT_FALSE(r);
                if (c.encryption == Encryption::aes) {
                    EXPECT_EQ(r.error().kind(), ErrorKind::wrong_password);
                } else {
                    EXPECT_TRUE(r.error().kind() == ErrorKind::wrong_password ||
                                r.error().kind() == ErrorKind::corrupted);
                }
                auto none = z.open_entry(i, nullptr);
                ASSERT_FALSE(none);
                EXPECT_EQ(none.error().kind(), ErrorKind::password_required);
                break;
            }
        }
    }
}

// PPMd data that is damaged, cut, or lies about its length against what
// the headers say: each a corrupted entry, never a crash or more output
// than declared.
TEST(ZipReader, DamagedOrLyingPpmdIsCorrupted) {
    TempDir tmp;
    const std::string text = compressible(200000, 9);
    write_file(tmp / "src" / "a.txt", text);
    // A real PPMd stream comes from 7zz; the damaged variants are then cut and changed from it.
    ASSERT_EQ(run_in(tmp / "src", "7zz a -tzip -bd -mm=PPMd ../x.zip a.txt").exit_code, 0);
    std::string packed;
    {
        ZipArchive z = open_zip(tmp / "x.zip");
        ASSERT_EQ(z.entries()[0].real_method, 98);
        auto at = z.data_offset(0);
        ASSERT_TRUE(at);
        // Takes the bare compressed bytes: data_offset gives the place behind the local header,
        // and the directory gives the length.
        packed = read_file(tmp / "x.zip").substr(*at, z.entries()[0].compressed_size);
    }
    // XOR with a value other than 0 changes the byte whatever it held, so the variant cannot end
    // up equal to the original.
    const auto with_byte = [&](std::size_t at, std::uint8_t x) {
        std::string d = packed;
        d[at] = static_cast<char>(d[at] ^ x);
        return d;
    };
    // The parameter word leads the data: order - 1 in bits 0-3, memory in
    // MB - 1 in bits 4-11, the restore method in bits 12-15.
    const auto with_params = [&](std::uint16_t word) {
        // Writes the word low byte first and leaves the rest of the data as it was. 0x0FF5, for
        // instance, reads as order 6, 256 MB and restore method 0.
        std::string d = packed;
        d[0] = static_cast<char>(word);
        d[1] = static_cast<char>(word >> 8);
        return d;
    };
    // Each in our words: libarchive, which decodes PPMd, says it in English.
    const std::string SIZE =
        "ZIP: dane PPMd uszkodzone (rozmiar danych nie zgadza się z nagłówkiem)";
    const std::string CUT = "ZIP: dane PPMd uszkodzone (dane się urywają)";
    const std::string SHORT = "ZIP: dane PPMd krótsze niż deklaruje archiwum";
    const std::string PARAMS = "ZIP: dane PPMd uszkodzone (nieprawidłowe parametry modelu)";
    // Each row changes the data or the declared plain text, never both. For order 1 the low 4 bits
    // are cleared, since the field holds the order less one and PPMd starts at order 2. For
    // restore method 3 the top 4 bits are replaced, and order and memory stay. The 256 MB row has
    // valid parameters, so it fails later, while decoding.
    const struct {
        const char* what;
        std::string data;
        std::string plain;  // what the headers declare (size and CRC)
        std::string detail;
    } cases[] = {
        {"a byte flipped inside", with_byte(packed.size() / 2, 0x5A), text, SIZE},
        {"cut to half", packed.substr(0, packed.size() / 2), text, CUT},
        {"only the parameter word", packed.substr(0, 2), text, CUT},
        {"one byte", packed.substr(0, 1), text, CUT},
        {"no data", "", text, SHORT},
        {"declares a byte more", packed, text + "x", SIZE},
        {"declares a byte less", packed, text.substr(0, text.size() - 1), SIZE},
        {"declares nothing", packed, "", SIZE},
        {"order 1",
         with_params(static_cast<std::uint16_t>((packed[0] & 0xF0) | ((packed[1] & 0xFF) << 8))),
         text, PARAMS},
        {"restore method 3",
         with_params(
             static_cast<std::uint16_t>((packed[0] & 0xFF) | 0x3000 | ((packed[1] & 0x0F) << 8))),
         text, PARAMS},
        {"256 MB model, other order", with_params(0x0FF5), text, SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The archive opens in each case because its directory is sound; the fault must show when
        // the entry is read.
        auto z = open_bytes(build_zip({{"a.txt", 98, c.data, c.plain}}));
        ASSERT_TRUE(z) << z.error().message();
        auto r = read_entry(*z, 0, nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::corrupted) << r.error().message();
        EXPECT_EQ(r.error().detail_text(), c.detail);
    }
    // The same data laid out by this test reads back: the cases above fail
    // for what they change alone.
    auto z = open_bytes(build_zip({{"a.txt", 98, packed, text}}));
    ASSERT_TRUE(z) << z.error().message();
    auto r = read_entry(*z, 0, nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, text);
}

// Methods and name forms no tool here writes, laid out by the test.
TEST(ZipReader, ReadsZstdXzLzmaAndEveryNameForm) {
    const std::string text = compressible(300000, 7);
    const std::string polish = "zażółć.txt";
    // The content of a Unicode path field: version 1, the CRC-32 of the raw name it belongs to,
    // then the name in UTF-8. The CRC ties the field to the name, so a tool that renames an entry
    // without knowing the field makes it stale.
    std::string unicode_path = "\x01";
    le(unicode_path, crc_of("plik.txt"), 4);
    unicode_path += polish;
    // Puts the field's id and length in front. Length is taken from the finished content, so that
    // must be built first.
    std::string up_field;
    le(up_field, EXTRA_UNICODE_PATH, 2);
    le(up_field, unicode_path.size(), 2);
    up_field += unicode_path;
    std::string stale_field = up_field;
    // Bytes 0 to 3 are id and length and byte 4 the version, so byte 5 is the first of the CRC.
    // The entry stary.txt must then keep its raw name.
    stale_field[5] ^= 1;  // the CRC no longer matches the raw name
    // Where flag bit 11 marks the bytes as UTF-8 themselves, they name the
    // entry, whatever a field made for them says (as unzip and 7-Zip read
    // it): "ä.txt", not the field's "ö.txt".
    std::string flagged_field;
    {
        // The CRC here does match the raw name, so the flag alone is the reason for passing over
        // the field.
        std::string up = "\x01";
        le(up, crc_of("ä.txt"), 4);
        up += "ö.txt";
        le(flagged_field, EXTRA_UNICODE_PATH, 2);
        le(flagged_field, up.size(), 2);
        flagged_field += up;
    }

    // The first four rows cover methods, the others names. The LZMA row sets FLAG_LZMA_EOS because
    // its data ends with a marker. Two rows come out with the same Polish name, so the loop below
    // reads by index; the expected list of names follows this order.
    const std::vector<RawEntry> entries = {
        {"z.txt", 93, zstd_compress(text), text},
        {"x.txt", 95, xz_compress(text), text},
        {"l.txt", 14, zip_lzma_compress(text), text, FLAG_LZMA_EOS},
        {"deflate.txt", 8, raw_deflate(text), text},
        {"\x80\x9b\xe1.txt", 0, "c", "c"},  // code page 437: Ç¢ß
        {polish, 0, "u", "u", FLAG_UTF8},
        {"plik.txt", 0, "p", "p", 0, up_field},
        {"stary.txt", 0, "s", "s", 0, stale_field},
        // Well-formed UTF-8 without the flag, as Info-ZIP on Unix writes it.
        {"bez flagi/" + polish, 0, "b", "b"},
        {"ä.txt", 0, "f", "f", FLAG_UTF8, flagged_field},
        // Bytes that are no UTF-8 (a lone lead byte) stay code page 437.
        {"\xc5.txt", 0, "l", "l"},
    };
    TempDir tmp;
    write_file(tmp / "hand.zip", build_zip(entries));
    ZipArchive z = open_zip(tmp / "hand.zip");
    ASSERT_EQ(z.entries().size(), entries.size());
    std::vector<std::string> names;
    // Goes by index because contents would fold the two equal names into one.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        names.push_back(z.entries()[i].name);
        auto data = read_entry(z, i, nullptr);
        ASSERT_TRUE(data) << names.back() << ": " << data.error().message();
        EXPECT_EQ(*data, entries[i].plain) << names.back();
    }
    EXPECT_EQ(names, (std::vector<std::string>{"z.txt", "x.txt", "l.txt", "deflate.txt", "Ç¢ß.txt",
                                               polish, polish, "stary.txt", "bez flagi/" + polish,
                                               "ä.txt", "┼.txt"}));
    EXPECT_EQ(z.entries()[0].modified(), filetime_of(2024, 2, 29, 12, 34, 56));
    // The peer agrees on the methods our writer of this test laid out.
    auto t = test::run_peer(SEVEN_ZIP, {"t", "-bd", (tmp / "hand.zip").string()});
    EXPECT_EQ(t.exit_code, 0) << t.out;
}

// A header may not make an entry's decoder reserve more than the entry can
// use: an xz block whose LZMA2 dictionary says 256 MiB for 300 KB of output is
// refused as a limit, a zstd frame whose window says 256 MiB as unsupported.
// The headers are made small and then rewritten, so the test costs nothing.
TEST(ZipReader, HeadersClaimingHugeMemoryAreRefused) {
    const std::string text = compressible(300000, 5);
    // xz: the LZMA2 filter's property byte in the block header, then its CRC-32.
    std::string xz = xz_compress(text);
    // The stream header of .xz takes 12 bytes and the first block header follows. Its first byte
    // codes the length as a number of 4-byte units less one, so a value of 2 means 12 bytes.
    const std::size_t block = 12, header_size = (static_cast<std::uint8_t>(xz[block]) + 1) * 4;
    // 0x21 is the id of the LZMA2 filter and 0x01 the length of its properties; the single
    // property byte behind them is the dictionary size.
    const std::size_t filter = xz.find(std::string("\x21\x01", 2), block);
    // Fails as well if the pattern is not found, since npos is larger than the limit. The bytes to
    // change are then known to lie in the header and not in the data.
    ASSERT_LT(filter, block + header_size);
    // An even value n stands for 2^(n/2 + 12) bytes, so 32 gives 2^28.
    xz[filter + 2] = 32;  // 256 MiB
    // The checksum covers the block header without its own last 4 bytes. Left as it was, it would
    // make the decoder reject the header as damaged before the size of the dictionary is looked
    // at.
    const std::uint32_t crc = lzma_crc32(reinterpret_cast<const std::uint8_t*>(xz.data() + block),
                                         header_size - 4, 0);
    for (int i = 0; i < 4; ++i) xz[block + header_size - 4 + i] = static_cast<char>(crc >> (8 * i));
    // zstd: a frame of unknown size carries a window descriptor after its
    // header byte; exponent 18 means 2^28 bytes.
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    std::string zst(ZSTD_compressBound(text.size()) + 64, '\0');
    ZSTD_outBuffer zo{zst.data(), zst.size(), 0};
    ZSTD_inBuffer zi{text.data(), text.size(), 0};
    // The data goes in before the end is announced, so the encoder cannot know the total when it
    // writes the frame header. Given all at once with ZSTD_e_end, the frame would state its size
    // and could leave out the window byte.
    ZSTD_compressStream2(cctx, &zo, &zi, ZSTD_e_continue);
    ZSTD_inBuffer none{nullptr, 0, 0};
    // The call returns how much is still to be flushed; 0 means that the frame is complete.
    while (ZSTD_compressStream2(cctx, &zo, &none, ZSTD_e_end) != 0) {}
    ZSTD_freeCCtx(cctx);
    zst.resize(zo.pos);
    // Byte 4 follows the 4 bytes of the magic number. Its bit 5 marks a single segment, and with
    // that set byte 5 would not be the window descriptor.
    ASSERT_EQ(static_cast<std::uint8_t>(zst[4]) & 0x20, 0);  // not a single segment
    // The exponent sits in the upper 5 bits and counts from 2^10, so 18 gives 2^28; the low 3 bits
    // add fractions and are 0.
    zst[5] = static_cast<char>(18 << 3);

    const struct Case {
        RawEntry entry;
        ErrorKind kind;
    } cases[] = {
        {{"x.txt", 95, xz, text}, ErrorKind::limit},
        {{"z.txt", 93, zst, text}, ErrorKind::unsupported},
    };
    // Both archives open, as the claim is hidden in the data. Reading the entry must refuse it
    // with the kind given.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.name);
        auto z = open_bytes(build_zip({c.entry}));
        ASSERT_TRUE(z) << z.error().message();
        auto data = read_entry(*z, 0, nullptr);
        ASSERT_FALSE(data);
        EXPECT_EQ(data.error().kind(), c.kind) << data.error().message();
    }
}

TEST(ZipReader, UnixModesLinksAndFolders) {
    struct Case {
        const char* name;
        std::uint16_t made_by;
        std::uint32_t attributes;
        // An empty value means that nothing is known about the mode, which differs from a mode of
        // 0.
        std::optional<std::uint32_t> mode;
        bool link, dir;
    };
    // Made on Unix (high byte 3), the upper half of the attributes counts as it stands: 0120777 is
    // a link. From DOS (0) a mode is made up, 0664 for files and 0775 for folders, and the
    // read-only bit 0x01 takes the write bits away. Attributes of 0, or another host such as 10,
    // give no mode. One row has a folder whose name ends in a backslash.
    const Case cases[] = {
        {"link", 0x0314, 0120777u << 16, 0120777u, true, false},
        {"file", 0x0314, 0100644u << 16, 0100644u, false, false},
        {"unix-no-mode", 0x0314, 0x20, 0u, false, false},
        {"dos-file", 0x0014, 0x20, 0100664u, false, false},
        {"dos-readonly", 0x0014, 0x21, 0100444u, false, false},
        {"dos-dir/", 0x0014, 0x10, 040775u, false, true},
        {"back\\slash\\", 0x0014, 0x11, 040555u, false, true},
        {"ntfs", 0x0A14, 0x20, std::nullopt, false, false},
        {"no-attributes", 0x0314, 0, std::nullopt, false, false},
    };
    std::vector<RawEntry> raw;
    for (const Case& c : cases) raw.push_back({c.name, 0, "", "", 0, "", c.made_by, c.attributes});
    auto z = open_bytes(build_zip(raw));
    ASSERT_TRUE(z) << z.error().message();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Entry& e = z->entries()[i];
        EXPECT_EQ(e.unix_mode(), cases[i].mode) << cases[i].name;
        EXPECT_EQ(e.is_link(), cases[i].link) << cases[i].name;
        EXPECT_EQ(e.is_dir(), cases[i].dir) << cases[i].name;
    }
}

// A stored file of more than 4 GiB (a hole in a sparse file) and an entry
// behind it: sizes and the offset come from the zip64 fields, the end from
// the zip64 end record. Only the small entry and the big one's start are read.
TEST(ZipReader, Zip64SizesAndOffsetsPastFourGiB) {
    TempDir tmp;
    // Just over the limit of 32 bits: one page more than 4 GiB.
    const std::uint64_t big = (std::uint64_t{1} << 32) + 4096;
    // CRC-32 of 2^32 zero bytes by doubling 4 KiB, then 4 KiB more.
    const std::uint32_t page_crc = crc_of(std::string(4096, '\0'));
    std::uint32_t c = page_crc;
    // c is the CRC of n zero bytes, and joining it with itself gives that of 2n. From 4 KiB to 4
    // GiB takes 20 steps instead of a pass over 4 GiB of zeros.
    for (std::uint64_t n = 4096; n < (std::uint64_t{1} << 32); n *= 2) c = crc32_combine(c, c, n);
    const std::uint32_t zero_crc = crc32_combine(c, page_crc, 4096);

    std::string out;
    // Appends a local header to out with both 32-bit sizes all ones and a zip64 field of 20 bytes.
    // The sizes are the same number twice because both entries are stored.
    auto local = [&](const std::string& name, std::uint32_t crc, std::uint64_t size) {
        le(out, SIG_LOCAL, 4);
        le(out, 45, 2);
        le(out, 0, 2);
        le(out, 0, 2);
        le(out, 0, 2);
        le(out, 0x0021, 2);
        le(out, crc, 4);
        le(out, 0xFFFFFFFF, 4);
        le(out, 0xFFFFFFFF, 4);
        le(out, name.size(), 2);
        le(out, 20, 2);
        out += name;
        le(out, 1, 2);
        le(out, 16, 2);
        le(out, size, 8);
        le(out, size, 8);
    };
    local("big.bin", zero_crc, big);
    const std::uint64_t big_data = out.size();
    const std::uint64_t tail_offset = big_data + big;
    // Takes the first header out and leaves out empty, so the next call of local builds the second
    // header by itself.
    const std::string head = std::exchange(out, {});
    const std::string tail_text = "za czterema gigabajtami";
    local("tail.txt", crc_of(tail_text), tail_text.size());
    // Puts the first header back into out and takes the second one away, followed by its text. The
    // two pieces are kept apart because more than 4 GiB lie between them in the file.
    const std::string tail = std::exchange(out, head) + tail_text;
    std::string cd;
    // A value goes into the zip64 field only if it does not fit in 32 bits, and its place in the
    // fixed part is then all ones.
    auto central = [&](const std::string& name, std::uint32_t crc, std::uint64_t size, std::uint64_t offset) {
        le(cd, SIG_CENTRAL, 4);
        le(cd, 0x031E, 2);
        le(cd, 45, 2);
        le(cd, 0, 2);
        le(cd, 0, 2);
        le(cd, 0, 2);
        le(cd, 0x0021, 2);
        le(cd, crc, 4);
        const bool big_size = size >= 0xFFFFFFFF, big_off = offset >= 0xFFFFFFFF;
        le(cd, big_size ? 0xFFFFFFFF : size, 4);
        le(cd, big_size ? 0xFFFFFFFF : size, 4);
        le(cd, name.size(), 2);
        // 4 bytes of id and length, and 8 for each value moved: big.bin moves two sizes and has 20
        // bytes, tail.txt moves its offset and has 12.
        le(cd, 4 + 8 * ((big_size ? 2 : 0) + (big_off ? 1 : 0)), 2);
        le(cd, 0, 2);
        le(cd, 0, 2);
        le(cd, 0, 2);
        le(cd, 0100644u << 16, 4);
        le(cd, big_off ? 0xFFFFFFFF : offset, 4);
        cd += name;
        le(cd, 1, 2);
        le(cd, 8 * ((big_size ? 2 : 0) + (big_off ? 1 : 0)), 2);
        if (big_size) {
            le(cd, size, 8);
            le(cd, size, 8);
        }
        if (big_off) le(cd, offset, 8);
    };
    central("big.bin", zero_crc, big, 0);
    central("tail.txt", crc_of(tail_text), tail_text.size(), tail_offset);
    const std::uint64_t cd_offset = tail_offset + tail.size();
    std::string end;
    le(end, SIG_END64, 4);
    // The record's size without its first 12 bytes, the signature and this field itself: 56 - 12 =
    // 44.
    le(end, 44, 8);
    le(end, 0x031E, 2);
    le(end, 45, 2);
    le(end, 0, 4);
    le(end, 0, 4);
    le(end, 2, 8);
    le(end, 2, 8);
    le(end, cd.size(), 8);
    le(end, cd_offset, 8);
    le(end, SIG_END64_LOCATOR, 4);
    le(end, 0, 4);
    // Where the zip64 end record starts, right behind the directory. The reader goes from the last
    // record back to this locator and from there to the real offset.
    le(end, cd_offset + cd.size(), 8);
    le(end, 1, 4);
    le(end, SIG_END, 4);
    le(end, 0, 4);
    le(end, 2, 2);
    le(end, 2, 2);
    le(end, cd.size(), 4);
    // Counts and size fit and are given as they are; just the offset is all ones and sends the
    // reader to the zip64 record.
    le(end, 0xFFFFFFFF, 4);
    le(end, 0, 2);

    const fs::path path = tmp / "zip64.zip";
    {
        std::ofstream f(path, std::ios::binary);
        f.write(out.data(), static_cast<std::streamsize>(out.size()));
        // Seeking past the end and writing there leaves a gap that reads as zeros. Where the file
        // system supports sparse files it takes no space on disk.
        f.seekp(static_cast<std::streamoff>(tail_offset));  // the hole is the big file's zeros
        f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        f.write(cd.data(), static_cast<std::streamsize>(cd.size()));
        f.write(end.data(), static_cast<std::streamsize>(end.size()));
    }
    // Python's reader checks the zip64 records strictly; it agrees.
    auto listed = test::run_peer(PYTHON, {"-c",
                                    "import sys, zipfile\n"
                                    "z = zipfile.ZipFile(sys.argv[1])\n"
                                    "print([(i.filename, i.file_size, i.header_offset) for i in z.infolist()])\n"
                                    "print(z.read('tail.txt').decode())\n",
                                    path.string()});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_EQ(listed.out, "[('big.bin', " + std::to_string(big) + ", 0), ('tail.txt', 23, " +
                              std::to_string(tail_offset) + ")]\nza czterema gigabajtami\n");

    ZipArchive z = open_zip(path);
    ASSERT_EQ(z.entries().size(), 2u);
    EXPECT_EQ(z.entries()[0].uncompressed_size, big);
    EXPECT_EQ(z.entries()[1].local_offset, tail_offset);
    auto t = read_entry(z, 1, nullptr);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, tail_text);
    // The first read has to succeed on an entry longer than 32 bits can count. It stops well
    // before the end, so the CRC of 4 GiB is not worked out here.
    auto r = z.open_entry(0, nullptr);
    ASSERT_TRUE(r);
    std::array<std::uint8_t, 65536> buf{};
    auto n = (*r)->read(buf);
    ASSERT_TRUE(n);
    EXPECT_GT(*n, 0u);
}

// More than 65535 entries: the writer adds the zip64 end records, and the
// peers and we count them all.
TEST(ZipReader, Zip64EntryCount) {
    TempDir tmp;
    const fs::path path = tmp / "many.zip";
    {
        auto file = platform::create_truncate(path);
        ASSERT_TRUE(file);
        FileSink sink(std::move(*file));
        ZipWriter w(sink);
        // Empty stored entries keep the file small; the count of 70000 is what matters, as 16 bits
        // end at 65535.
        for (int i = 0; i < 70000; ++i) {
            ASSERT_TRUE(w.begin_file("f" + std::to_string(i), 0, {0, 0}, std::nullopt));
            ASSERT_TRUE(w.end_file());
        }
        ASSERT_TRUE(w.finish());
        // After the writer, which has sent the directory and end records to the sink by then. The
        // archive is opened again right below, so the file must be complete.
        ASSERT_TRUE(sink.finish());
    }
    auto py = test::run_peer(PYTHON, {"-c", "import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))",
                                path.string()});
    EXPECT_EQ(py.out, "70000\n") << py.err;
    ZipArchive z = open_zip(path);
    EXPECT_EQ(z.entries().size(), 70000u);
    EXPECT_EQ(z.entries().back().name, "f69999");

    ReadOptions capped;
    // The cap is given by the caller. An archive over it is sound but refused, so the kind is a
    // limit and not damage.
    capped.max_entries = 1000;
    auto v = VolumeReader::open(path);
    ASSERT_TRUE(v);
    auto refused = ZipArchive::open(std::move(*v), capped);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::limit);
}

TEST(ZipReader, ArchiveBehindOtherBytesAndSplitIntoParts) {
    TempDir tmp;
    const std::map<std::string, std::string> files = {{"a.txt", compressible(200000, 11)}};
    write_tree(tmp / "src", files);
    CancelFlag cancel{false};
    ASSERT_TRUE(write_zip(items_of(tmp / "src", files, 0), new_file(tmp / "a.zip"), Level::normal, nullptr, 0, nullptr, cancel));
    const std::string zip = read_file(tmp / "a.zip");
    // As a self-extracting program has it: the archive appended to code.
    write_file(tmp / "sfx.exe", "MZ" + std::string(5000, 'c') + zip);
    // The offsets inside the archive still count from its own start, so in this file they are 5002
    // too small: two letters and 5000 bytes of filler. The reader has to work out that shift.
    ZipArchive sfx = open_zip(tmp / "sfx.exe");
    EXPECT_EQ(contents(sfx, nullptr), files);
    // Numbered parts read as one archive.
    const std::size_t third = zip.size() / 3;
    // The cuts fall by length alone, with no regard to where a header or the data begins. The last
    // part takes the one or two bytes that the division leaves over.
    write_file(tmp / "p.zip.001", zip.substr(0, third));
    write_file(tmp / "p.zip.002", zip.substr(third, third));
    write_file(tmp / "p.zip.003", zip.substr(2 * third));
    // Just the first part is named; the volume reader finds the others.
    ZipArchive parts = open_zip(tmp / "p.zip.001");
    EXPECT_EQ(contents(parts, nullptr), files);
}

// ===========================================================================
// Damaged and hostile archives: each gives its error, nothing crashes and
// nothing is allocated for what is not there.

TEST(ZipReader, DamagedDirectoriesAreRefused) {
    const std::string good = build_zip({{"a.txt", 8, raw_deflate("abc abc abc"), "abc abc abc"}});
    // The archive has no comment, so the end record is exactly its last END_SIZE bytes.
    const std::size_t end = good.size() - END_SIZE;
    const std::size_t cd = good.find("PK\x01\x02");
    // Replaces as many bytes as it is given, so the length stays the same and no other offset
    // moves. A case thus has a single fault.
    auto with = [&](std::size_t at, std::string_view bytes) {
        std::string b = good;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    auto u32 = [](std::uint32_t v) {
        std::string s;
        le(s, v, 4);
        return s;
    };
    auto u16 = [](std::uint16_t v) {
        std::string s;
        le(s, v, 2);
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
        ErrorKind kind;
    };
    // Places in the end record: 4 is the disk number, 10 the total count, 12 the directory's size,
    // 16 its offset, 20 the comment length. In the central record: 24 is the uncompressed size, 28
    // the name length, 34 the disk. The last two rows insert a zip64 locator of 20 bytes before
    // the end record. Features of archives on several disks are unsupported, while fields that
    // contradict the file are corrupted.
    const Case cases[] = {
        {"empty", "", ErrorKind::corrupted},
        {"no end record", good.substr(0, end), ErrorKind::corrupted},
        {"comment past the end", with(end + 20, u16(100)), ErrorKind::corrupted},
        {"directory offset past it", with(end + 16, u32(0x7FFFFFFF)), ErrorKind::corrupted},
        {"directory size past the file", with(end + 12, u32(0x7FFFFFFF)), ErrorKind::corrupted},
        {"count larger than the directory holds", with(end + 10, u16(60000)), ErrorKind::corrupted},
        {"count lower than found", with(end + 10, u16(0)), ErrorKind::corrupted},
        {"name past the directory", with(cd + 28, u16(60000)), ErrorKind::corrupted},
        {"second disk", with(end + 4, u16(1)), ErrorKind::unsupported},
        {"entry on another disk", with(cd + 34, u16(2)), ErrorKind::unsupported},
        {"zip64 size without its field", with(cd + 24, u32(0xFFFFFFFF)), ErrorKind::corrupted},
        {"zip64 locator to nowhere",
         good.substr(0, end) + u32(SIG_END64_LOCATOR) + u32(0) + u32(0x7FFFFFF) + u32(0) + u32(1) + good.substr(end),
         ErrorKind::corrupted},
        {"zip64 locator for several disks",
         good.substr(0, end) + u32(SIG_END64_LOCATOR) + u32(0) + u32(0) + u32(0) + u32(3) + good.substr(end),
         ErrorKind::unsupported},
    };
    for (const Case& c : cases) {
        auto z = open_bytes(c.bytes);
        ASSERT_FALSE(z) << c.what;
        EXPECT_EQ(z.error().kind(), c.kind) << c.what << ": " << z.error().message();
        if (c.kind == ErrorKind::corrupted) {
            // Texts about damage begin with the name of the format, so a user can tell which
            // reader they come from.
            EXPECT_EQ(z.error().detail_text().rfind("ZIP: ", 0), 0u) << c.what;
        }
    }
}

TEST(ZipReader, DamagedEntriesFailWhileRead) {
    const std::string text = compressible(100000, 12);
    const std::string deflated = raw_deflate(text);
    const RawEntry good{"a.txt", 8, deflated, text};
    struct Case {
        const char* what;
        RawEntry entry;
        std::function<void(std::string&)> damage;
        ErrorKind kind;
        const char* says;
    };
    // The data starts after 30 header bytes and the 5 letters of the name; 100 bytes further on is
    // well inside the compressed stream.
    auto flip_data = [](std::string& b) { b[30 + 5 + 100] ^= 0x55; };
    RawEntry longer = good;
    longer.plain = text.substr(0, text.size() - 1);  // declares one byte less than it holds
    RawEntry shorter = good;
    shorter.plain = text + "x";
    // The last character is replaced and the length kept, so the stream decodes fully and the CRC
    // alone can tell. The text has no question mark in it, so the change is real.
    RawEntry wrong_crc = good;
    wrong_crc.data = raw_deflate(text.substr(0, text.size() - 1) + "?");
    // The headers give the true length of the cut data, so the container is consistent and the
    // Deflate stream itself ends too early.
    RawEntry cut = good;
    cut.data = deflated.substr(0, deflated.size() / 2);
    RawEntry implode = good;
    implode.method = 6;
    RawEntry strong = good;
    strong.flags = FLAG_ENCRYPTED | FLAG_STRONG_ENCRYPTION;
    const Case cases[] = {
        {"flipped data", good, flip_data, ErrorKind::corrupted, "ZIP"},
        {"data longer than declared", longer, nullptr, ErrorKind::corrupted, "dłuższe"},
        {"data shorter than declared", shorter, nullptr, ErrorKind::corrupted, "krótsze"},
        {"CRC mismatch", wrong_crc, nullptr, ErrorKind::corrupted, "CRC-32"},
        {"stream cut", cut, nullptr, ErrorKind::corrupted, "Deflate"},
        {"Implode", implode, nullptr, ErrorKind::unsupported, "Implode"},
        {"strong encryption", strong, nullptr, ErrorKind::unsupported, "silne"},
        {"no local header", good, [](std::string& b) { b[0] = 'X'; }, ErrorKind::corrupted, "nagłówka lokalnego"},
    };
    // A password is handed over in each case, so strong encryption is refused for what it is and
    // not because a password is missing.
    const auto pw = secret("x");
    for (const Case& c : cases) {
        std::string b = build_zip({c.entry});
        if (c.damage) c.damage(b);
        auto z = open_bytes(b);
        // The directory is sound in all the rows, even where the local header is broken, so
        // opening succeeds and the error belongs to the entry.
        ASSERT_TRUE(z) << c.what << ": " << z.error().message();
        auto data = read_entry(*z, 0, &pw);
        ASSERT_FALSE(data) << c.what;
        EXPECT_EQ(data.error().kind(), c.kind) << c.what << ": " << data.error().message();
        // Checks a word of the message as well as the kind, because most rows share the kind
        // corrupted and would otherwise not be told apart.
        EXPECT_NE(data.error().message().find(c.says), std::string::npos) << c.what << ": " << data.error().message();
    }
}

TEST(ZipReader, AesCodeAndVerifierGuardTheData) {
    TempDir tmp;
    const std::map<std::string, std::string> files = {{"a.txt", compressible(50000, 13)}};
    write_tree(tmp / "src", files);
    const auto pw = secret("Hasło-1234");
    CancelFlag cancel{false};
    ASSERT_TRUE(write_zip(items_of(tmp / "src", files, 0), new_file(tmp / "a.zip"), Level::normal, &pw, 0, nullptr, cancel));
    const std::string good = read_file(tmp / "a.zip");
    auto z = open_bytes(good);
    ASSERT_TRUE(z);
    const Entry e = z->entries()[0];
    const std::size_t data = 30 + e.raw_name.size() + 20 + 11;

    struct Case {
        const char* what;
        std::size_t at;  // byte flipped, from the data's start
        const SecretBuffer* password;
        ErrorKind kind;
    };
    const auto wrong = secret("Hasło-1235");
    // The password verifier and the authentication code fail differently: a mismatch at the
    // verifier counts as a wrong password, as the two cannot be told apart there, while data that
    // fails its code counts as tampered. That needs the right password, so those rows use it.
    const Case cases[] = {
        {"wrong password", SIZE_MAX, &wrong, ErrorKind::wrong_password},
        {"flipped verifier", 16, &pw, ErrorKind::wrong_password},
        {"flipped ciphertext", 18 + 1000, &pw, ErrorKind::tampered},
        {"flipped code", e.compressed_size - 1, &pw, ErrorKind::tampered},
    };
    for (const Case& c : cases) {
        std::string b = good;
        // SIZE_MAX marks the row that changes no byte and has to fail for its password alone.
        if (c.at != SIZE_MAX) b[data + c.at] ^= 0x01;
        auto damaged = open_bytes(b);
        ASSERT_TRUE(damaged) << c.what;
        auto r = read_entry(*damaged, 0, c.password);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind(), c.kind) << c.what << ": " << r.error().message();
    }
}

// Repair reads entries from their local headers alone: the directory cut
// off, every entry is still found and decoded, and so are the entries of a
// stored ZIP inside the ZIP.
TEST(ZipLocalHeaders, EntriesReadWithoutTheDirectory) {
    TempDir tmp;
    const std::string inner = build_zip({{"w-srodku.txt", 0, "wewnątrz", "wewnątrz"}});
    const std::string text = compressible(40000, 14);
    // The inner archive is stored, so its headers stand in the outer file as they are and a search
    // for signatures finds them. The encrypted entry has 12 bytes in front of its single
    // character, the room that the old ZIP encryption takes.
    std::string b = build_zip({{"a.txt", 8, raw_deflate(text), text}, {"inner.zip", 0, inner, inner},
                               {"tajny.txt", 0, "xxxxxxxxxxxx-", "-", FLAG_ENCRYPTED}});
    // The search starts at the last entry's name. From the beginning it would meet the directory
    // of the inner ZIP first and cut off what follows.
    b.resize(b.find("PK\x01\x02", b.find("tajny.txt")));  // the outer directory, not the inner one
    std::map<std::string, std::string> found;
    std::vector<std::string> encrypted;
    // Moves on by the 4 signature bytes and not past the entry's data. Skipping the data would
    // jump over the local header inside inner.zip.
    for (std::size_t pos = b.find("PK\x03\x04"); pos != std::string::npos; pos = b.find("PK\x03\x04", pos + 4)) {
        const auto rest = bytes_of(std::string_view(b).substr(pos));
        auto h = parse_local_header(rest);
        ASSERT_TRUE(h) << pos;
        // Recognised from the local header's flags alone; without a password such an entry can be
        // named but not read.
        if (h->entry.encrypted()) {
            encrypted.push_back(h->entry.name);
            continue;
        }
        // The size comes from the header, so it is checked against what is left before the span is
        // cut; a longer subspan would be undefined behaviour.
        ASSERT_LE(h->header_size + h->entry.compressed_size, rest.size());
        const auto data = rest.subspan(h->header_size, h->entry.compressed_size);
        // The reader looks at bytes of b without owning them, so b must stay unchanged until the
        // content is read.
        auto s = open_entry_stream(h->entry, std::make_unique<SpanReader>(data), nullptr);
        ASSERT_TRUE(s);
        auto content = read_all(**s);
        ASSERT_TRUE(content) << h->entry.name << ": " << content.error().message();
        found[h->entry.name] = *content;
    }
    EXPECT_EQ(found, (std::map<std::string, std::string>{{"a.txt", text}, {"inner.zip", inner},
                                                          {"w-srodku.txt", "wewnątrz"}}));
    EXPECT_EQ(encrypted, std::vector<std::string>{"tajny.txt"});

    struct Case {
        const char* what;
        std::string bytes;
    };
    // 29 bytes are one short of the fixed header; 33 hold the header and just 3 of the 5 letters
    // of a.txt; the last has the signature of a central record. Each must be refused without
    // reading past the bytes given.
    const Case bad[] = {{"29 bytes", b.substr(0, 29)},
                        {"name past the end", b.substr(0, 33)},
                        {"not a local header", "PK\x01\x02" + b.substr(4, 40)}};
    for (const Case& c : bad) EXPECT_FALSE(parse_local_header(bytes_of(c.bytes))) << c.what;
}

}  // namespace
}  // namespace varlo::zipf

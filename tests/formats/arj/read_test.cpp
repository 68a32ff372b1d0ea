// ARJ through varlo-cli: archives `arj` makes with every method read byte
// for byte as `arj x` extracts them; archives built here byte by byte (which
// `arj` would never write) with hostile names, damage, sizes that lie and
// bombs, each stopped with its error and exit code, nothing escaping.
#include <sys/stat.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/formats/mod.h"
#include "tests/cli/run_cli.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using test::run_cli;
using test::TempDir;
using test::write_file;
const auto tree = test::tree_below;
const auto sh = test::shell_in;

// ---------------------------------------------------------------------------
// An ARJ archive built field by field, its CRC-32s computed by zlib.

void put16(std::string& s, std::uint32_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}
std::uint32_t crc_of(std::string_view s) {
    return static_cast<std::uint32_t>(
        ::crc32_z(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

struct Item {
    Item(std::string n, std::string d, std::uint8_t t = 0, std::uint8_t m = 0, std::uint8_t f = 0,
         std::optional<std::string> p = {}, std::optional<std::uint32_t> size = {},
         std::optional<std::uint32_t> c = {})
        : name(std::move(n)), data(std::move(d)), type(t), method(m), flags(f), packed(std::move(p)),
          original_size(size), crc(c) {}
    std::string name;
    std::string data;  // the file's content; stored unless `packed` is given
    std::uint8_t type;
    std::uint8_t method;
    std::uint8_t flags;
    std::optional<std::string> packed;
    std::optional<std::uint32_t> original_size;  // default: data's size
    std::optional<std::uint32_t> crc;            // default: data's CRC-32
};

// A header: the mark, the basic header's length, the basic header, its
// CRC-32 and an empty list of extended headers.
std::string header(const std::string& basic) {
    std::string h = "\x60\xEA";
    put16(h, static_cast<std::uint32_t>(basic.size()));
    h += basic;
    put32(h, crc_of(basic));
    put16(h, 0);
    return h;
}

std::string basic_header(std::uint8_t flags, std::uint8_t method, std::uint8_t type,
                         std::uint32_t packed, std::uint32_t original, std::uint32_t crc,
                         const std::string& name) {
    std::string b;
    b.push_back(30);    // the fixed part's length
    b.push_back(11);    // made by
    b.push_back(1);     // needed to extract
    b.push_back(0);     // host: DOS
    b.push_back(static_cast<char>(flags));
    b.push_back(static_cast<char>(method));
    b.push_back(static_cast<char>(type));
    b.push_back(0);
    put32(b, ((2024u - 1980u) << 25) | (5u << 21) | (6u << 16) | (12u << 11) | (30u << 5));
    put32(b, packed);
    put32(b, original);
    put32(b, crc);
    put16(b, 0);     // where the file name starts in the path
    put16(b, 0x20);  // attributes: archive
    b.push_back(0);  // chapters
    b.push_back(0);
    b += name;
    b.push_back(0);
    b.push_back(0);  // no comment
    return b;
}

std::string archive_of(const std::vector<Item>& items, bool end_mark = true) {
    std::string a = header(basic_header(0x10, 0, 2, 0, 0, 0, "t.arj"));
    for (const Item& it : items) {
        const std::string& packed = it.packed ? *it.packed : it.data;
        a += header(basic_header(it.flags, it.method, it.type, static_cast<std::uint32_t>(packed.size()),
                                 it.original_size.value_or(static_cast<std::uint32_t>(it.data.size())),
                                 it.crc.value_or(crc_of(it.data)), it.name));
        a += packed;
    }
    if (end_mark) a += std::string("\x60\xEA\x00\x00", 4);
    return a;
}

// Bits, most significant first, as the compressed methods read them.
class Bits {
public:
    Bits& put(std::uint32_t value, unsigned count) {
        for (unsigned i = count; i-- > 0;) {
            acc_ = static_cast<std::uint8_t>((acc_ << 1) | ((value >> i) & 1));
            if (++n_ == 8) {
                out_.push_back(static_cast<char>(acc_));
                acc_ = 0;
                n_ = 0;
            }
        }
        return *this;
    }
    std::string done() {
        while (n_ != 0) put(0, 1);
        return out_;
    }

private:
    std::string out_;
    std::uint8_t acc_ = 0;
    unsigned n_ = 0;
};

// Method 4: a literal, and a match of `length` at `distance`.
void fast_literal(Bits& b, std::uint8_t c) { b.put(0, 1).put(c, 8); }
void fast_match(Bits& b, std::uint32_t length, std::uint32_t distance) {
    const std::uint32_t c = length - 2;
    unsigned w = 0;
    while (w < 7 && c >= (2u << w) - 1) ++w;
    for (unsigned i = 0; i < w; ++i) b.put(1, 1);
    if (w < 7) b.put(0, 1);
    b.put(c - ((1u << w) - 1), w);
    const std::uint32_t pos = distance - 1;
    unsigned k = 0;
    while (k < 4 && pos >= 512u * ((2u << k) - 1)) ++k;
    for (unsigned i = 0; i < k; ++i) b.put(1, 1);
    if (k < 4) b.put(0, 1);
    b.put(pos - 512u * ((1u << k) - 1), 9 + k);
}

// Methods 1-3: a block of `count` codes (0: 65,536) whose literal/length
// code and distance code each hold one symbol, so its codes take no bits.
void constant_block(Bits& b, std::uint32_t count, std::uint32_t symbol, std::uint32_t distance_bits) {
    b.put(count, 16).put(0, 5).put(0, 5);  // code-length code: one symbol
    b.put(0, 9).put(symbol, 9);            // literals and lengths: one symbol
    b.put(0, 5).put(distance_bits, 5);     // distances: one symbol
}

// ---------------------------------------------------------------------------

TEST(ArjReader, ArchivesOfEveryMethodReadAsArjExtractsThem) {
    TempDir t;
    std::string text, random, repeats;
    std::uint32_t x = 2024;
    const auto next = [&] {
        x = x * 1103515245 + 12345;
        return static_cast<char>(x >> 16);
    };
    const char* words[] = {"archiwum ", "plik ", "okno ", "kod ", "zażółć ", "dane\n", "ARJ "};
    while (text.size() < 300000) text += words[static_cast<std::uint8_t>(next()) % 7];
    for (int i = 0; i < 100000; ++i) random.push_back(next());
    // Repeats far back in the 26,624-byte window (26,000 bytes), and past it.
    const std::string block = random.substr(0, 26000);
    repeats = block + block + random.substr(30000, 5000) + block + random.substr(50000, 30000) + block;
    // Method 4 reaches 15,872 bytes back at most.
    const std::string near = random.substr(90000, 15000);
    const std::string near_repeats = near + near + near;
    const std::map<std::string, std::string> files = {
        {"d/tekst.txt", text},
        {"d/losowe.bin", random},
        {"d/powtórzenia.bin", repeats},
        {"d/bliskie.bin", near_repeats},
        {"d/pusty.txt", ""},
        {"d/zażółć gęślą.txt", "jaźń\n"},
        {"d/sub/głęboko/mały.txt", "x"},
    };
    for (const auto& [name, content] : files) write_file(t / "src" / name, content);
    fs::create_directories(t / "src" / "d" / "pusty folder");
    std::map<std::string, std::string> expected = files;
    for (const char* dir : {"d", "d/sub", "d/sub/głęboko", "d/pusty folder"}) expected[dir] = "<dir>";

    const struct Fixture {
        const char* name;
        const char* options;
    } fixtures[] = {
        {"m0.arj", "-m0"}, {"m1.arj", "-m1"}, {"m2.arj", "-m2"},
        {"m3.arj", "-m3"}, {"m4.arj", "-m4"}, {"m1-tekst.arj", "-m1 -t1"},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        ASSERT_EQ(sh(t / "src", fmt::format("arj a -y -r -a1 {} ../{} d >/dev/null", f.options, f.name)), 0);
        const std::string archive = (t / f.name).native();
        // What the peer makes of it, in a scratch folder of its own.
        const fs::path peer = t / "peer" / f.name;
        fs::create_directories(peer);
        ASSERT_EQ(sh(t.path(), fmt::format("arj x -y {} '{}/' >/dev/null", f.name, peer.native())), 0);
        ASSERT_EQ(tree(peer), expected);

        auto probe = run_cli({"probe", archive, "--json"});
        ASSERT_EQ(probe.exit_code, 0) << probe.err;
        EXPECT_EQ(nlohmann::json::parse(probe.out)["info"]["encrypted"], false);

        auto list = run_cli({"list", archive, "--json"});
        ASSERT_EQ(list.exit_code, 0) << list.err;
        const auto listed = nlohmann::json::parse(list.out);
        EXPECT_EQ(listed["format"], "arj");
        std::map<std::string, std::string> kinds;
        for (const auto& e : listed["entries"]) kinds[e["path"]] = e["kind"];
        EXPECT_EQ(kinds["d/zażółć gęślą.txt"], "file");
        EXPECT_EQ(kinds["d/pusty folder"], "dir");
        std::uint64_t total = 0;
        for (const auto& [name, content] : files) total += content.size();
        EXPECT_EQ(listed["total_size"], total);

        auto verify = run_cli({"verify", archive});
        EXPECT_EQ(verify.exit_code, 0) << verify.err << verify.out;

        const fs::path out = t / "out" / f.name;
        auto unpack = run_cli({"unpack", archive, "-d", out.native()});
        ASSERT_EQ(unpack.exit_code, 0) << unpack.err << unpack.out;
        EXPECT_EQ(tree(out), tree(peer));
    }
}

// `arj` on a Unix host stores a file's time as Unix seconds, on DOS and
// Windows as a DOS date and time: the host byte of each header tells which,
// so both come back as the time the file had, in the listing and on disk.
TEST(ArjReader, TimesFollowTheHostSystem) {
    TempDir t;
    write_file(t / "src" / "a.txt", "czas\n");
    // 2026-12-15 10:20:30 UTC.
    ASSERT_EQ(sh(t / "src", "touch -d @1797330030 a.txt && arj a -y ../unix.arj a.txt >/dev/null"),
              0);
    // 2024-05-06 12:30:00 in the DOS fields of a header from a DOS host.
    write_file(t / "dos.arj", archive_of({{"b.txt", "x"}}));
    const struct {
        const char* archive;
        const char* name;
        std::uint64_t filetime;
        std::int64_t unix_seconds;
    } cases[] = {
        {"unix.arj", "a.txt", 134418036300000000u, 1797330030},
        {"dos.arj", "b.txt", 133594722000000000u, 1714998600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.archive);
        const std::string archive = (t / c.archive).native();
        auto list = run_cli({"list", archive, "--json"});
        ASSERT_EQ(list.exit_code, 0) << list.err;
        const auto listed = nlohmann::json::parse(list.out);
        ASSERT_EQ(listed["entries"].size(), 1u);
        EXPECT_EQ(listed["entries"][0]["modified"], c.filetime);
        const fs::path out = t / "out" / c.archive;
        auto unpack = run_cli({"unpack", archive, "-d", out.native()});
        ASSERT_EQ(unpack.exit_code, 0) << unpack.err << unpack.out;
        struct stat st {};
        ASSERT_EQ(::stat((out / c.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, c.unix_seconds);
    }
    // The fixture really is from a Unix host (2): the first local header
    // follows the main header, its CRC-32 and an empty list of extended
    // headers; its host byte follows its own length and two versions.
    const std::string bytes = test::read_file(t / "unix.arj");
    const std::size_t main_size =
        static_cast<std::uint8_t>(bytes[2]) | (static_cast<std::uint8_t>(bytes[3]) << 8);
    const std::size_t local = 4 + main_size + 4 + 2;
    ASSERT_LT(local + 7, bytes.size());
    ASSERT_EQ(bytes.substr(local, 2), "\x60\xEA");
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[local + 4 + 3]), 2);
}

// Methods 1-3 and 4 as built here: a code of one symbol takes no bits, a
// block count of 0 stands for 65,536 codes, overlapping matches repeat.
TEST(ArjReader, HandBuiltStreamsDecode) {
    TempDir t;
    Bits fast;
    for (char c : std::string("abc")) fast_literal(fast, static_cast<std::uint8_t>(c));
    fast_match(fast, 9, 3);       // "abcabcabc"
    fast_match(fast, 256, 12);    // the longest match
    fast_match(fast, 40, 15872);  // not yet possible: only 268 bytes so far
    std::string fast_out = "abcabcabcabc";
    while (fast_out.size() < 268) fast_out += fast_out.substr(fast_out.size() - 12, 1);
    Bits huff;
    constant_block(huff, 1, 'A', 0);
    constant_block(huff, 0, 509, 0);  // 65,536 matches of 256 bytes at distance 1
    constant_block(huff, 2, 256, 0);  // two of 3 bytes
    const std::string huff_out(1 + 65536 * 256 + 6, 'A');

    Bits fast_ok;
    for (char c : std::string("abc")) fast_literal(fast_ok, static_cast<std::uint8_t>(c));
    fast_match(fast_ok, 9, 3);
    fast_match(fast_ok, 256, 12);
    write_file(t / "ok.arj",
               archive_of({{"fast.txt", fast_out, 0, 4, 0, fast_ok.done()},
                           {"huff.txt", huff_out, 0, 1, 0, huff.done()}}));
    const auto unpack = run_cli({"unpack", (t / "ok.arj").native(), "-d", (t / "out").native()});
    ASSERT_EQ(unpack.exit_code, 0) << unpack.err;
    EXPECT_EQ(test::read_file(t / "out" / "fast.txt"), fast_out);
    EXPECT_EQ(test::read_file(t / "out" / "huff.txt"), huff_out);

    // The far match of `fast` reaches before the file's start.
    write_file(t / "far.arj", archive_of({{"far.txt", std::string(308, 'a'), 0, 4, 0, fast.done()}}));
    const auto far = run_cli({"verify", (t / "far.arj").native()});
    EXPECT_EQ(far.exit_code, 4);
    EXPECT_NE(far.err.find("far.txt: ARJ: odwołanie poza okno historii"), std::string::npos)
        << far.err;
}

TEST(ArjReader, HostileNamesAreFlaggedAndNothingEscapes) {
    TempDir t;
    write_file(t / "evil.arj", archive_of({
                                   {"ok.txt", "dobry"},
                                   {"../outside.txt", "x"},
                                   {"/abs.txt", "x"},
                                   {"a\\..\\..\\back.txt", "x"},
                                   {"C:\\drive.txt", "x"},
                                   {"link", "", 6},
                                   {"evil\u202etxt.exe", "rlo"},
                               }));
    const fs::path dest = t / "box" / "out";
    auto unpack = run_cli({"unpack", (t / "evil.arj").native(), "-d", dest.native(), "--json"});
    EXPECT_EQ(unpack.exit_code, 3) << unpack.err << unpack.out;
    const auto report = nlohmann::json::parse(unpack.out.substr(unpack.out.rfind("{\"command\"")))["report"];
    EXPECT_EQ(report["unsafe_paths"].size(), 4u) << report.dump();
    EXPECT_EQ(report["links_skipped"].size(), 1u) << report.dump();
    EXPECT_EQ(report["suspicious"].size(), 1u) << report.dump();
    // The whole temporary tree: the archive, and the destination's safe files.
    std::map<std::string, std::string> all = tree(t.path());
    all.erase("evil.arj");
    EXPECT_EQ(all, (std::map<std::string, std::string>{{"box", "<dir>"},
                                                       {"box/out", "<dir>"},
                                                       {"box/out/ok.txt", "dobry"},
                                                       {"box/out/evil\u202etxt.exe", "rlo"}}));
}

// Damage, lies and refusals: each archive fails `verify` with its exit code
// and its text, and `unpack` leaves no file of it behind.
TEST(ArjReader, DamageLiesAndRefusalsFailWithTheirError) {
    TempDir t;
    const std::string good = archive_of({{"a.txt", "zawartość"}});
    std::string bad_header = good;
    bad_header[bad_header.find("a.txt")] = 'b';
    Bits short_data;
    for (char c : std::string("abc")) fast_literal(short_data, static_cast<std::uint8_t>(c));
    Bits long_data;
    fast_literal(long_data, 'a');
    fast_match(long_data, 10, 1);
    Bits bad_table;
    bad_table.put(1, 16).put(1, 5).put(1, 3);  // one code of length 1: incomplete
    const struct Case {
        const char* name;
        std::string bytes;
        int exit_code;
        const char* message;
    } cases[] = {
        {"naglowek", bad_header, 4, "suma kontrolna nagłówka w miejscu 47 się nie zgadza"},
        {"crc", archive_of({{"a.txt", "zawartość", 0, 0, 0, {}, {}, 1234}}), 4,
         "a.txt: suma kontrolna sie nie zgadza"},
        {"rozmiar", archive_of({{"a.txt", "zawartość", 0, 0, 0, {}, 4}}), 4,
         "a.txt: rozmiar zapisanych danych różni się od rozmiaru pliku"},
        {"krotszy", archive_of({{"a.txt", "abc", 0, 4, 0, short_data.done(), 100}}), 4,
         "a.txt: ARJ: dane skompresowane się urywają"},
        {"dluzszy", archive_of({{"a.txt", "aaaaa", 0, 4, 0, long_data.done()}}), 4,
         "a.txt: ARJ: dane dłuższe niż deklaruje nagłówek"},
        {"tablica", archive_of({{"a.txt", "a", 0, 1, 0, bad_table.done()}}), 4,
         "a.txt: ARJ: uszkodzona tablica kodów"},
        {"urwane", good.substr(0, good.size() - 6), 4, "a.txt: dane sięgają poza koniec archiwum"},
        {"bez-konca", archive_of({{"a.txt", "zawartość"}}, false), 4, "archiwum się urywa"},
        {"metoda", archive_of({{"a.txt", "abc", 0, 7, 0, std::string("abc")}}), 6,
         "metoda kompresji 7 (a.txt)"},
        {"typ", archive_of({{"a.txt", "abc", 9}}), 6, "pozycja typu 9 (a.txt)"},
        {"drugi", archive_of({{"../x2", "abc", 2}}), 4, "drugi nagłówek archiwum w miejscu 47"},
        {"haslo", archive_of({{"a.txt", "abc", 0, 0, 0x01}}), 6, "plik ARJ z hasłem (a.txt)"},
        {"wolumen", archive_of({{"a.txt", "abc", 0, 0, 0x08}}), 6,
         "dzielony między woluminy (a.txt)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = t / (std::string(c.name) + ".arj");
        write_file(archive, c.bytes);
        const auto verify = run_cli({"verify", archive.native()});
        EXPECT_EQ(verify.exit_code, c.exit_code) << verify.err;
        EXPECT_NE(verify.err.find(c.message), std::string::npos) << verify.err;
        const fs::path out = t / "out" / c.name;
        const auto unpack = run_cli({"unpack", archive.native(), "-d", out.native()});
        EXPECT_EQ(unpack.exit_code, c.exit_code) << unpack.err;
        EXPECT_TRUE(tree(out).empty());
    }

    // What `arj` writes with a password, and in volumes, is refused by name.
    write_file(t / "src" / "a.txt", std::string(100000, 'a'));
    std::string big;
    std::uint32_t x = 7;
    for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>((x = x * 69069 + 1) >> 24));
    write_file(t / "src" / "b.bin", big);
    ASSERT_EQ(sh(t / "src", "arj a -y -gTajne ../g.arj a.txt >/dev/null && arj a -y -v60k ../v.arj b.bin >/dev/null"),
              0);
    const struct Refused {
        const char* archive;
        const char* message;
    } refused[] = {{"g.arj", "archiwum ARJ z hasłem"}, {"v.arj", "archiwum ARJ w wielu woluminach"}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.archive);
        for (const char* command : {"probe", "list", "unpack"}) {
            std::vector<std::string> args = {command, (t / r.archive).native()};
            if (std::string(command) == "unpack") args.insert(args.end(), {"-d", (t / "refused").native()});
            const auto run = run_cli(args);
            EXPECT_EQ(run.exit_code, 6) << command << run.err;
            EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
        }
    }
    EXPECT_FALSE(fs::exists(t / "refused"));
}

// A ratio bomb (1.2 GiB from 700 bytes of codes that take no bits) and an
// entry-count bomb (2,000,001 folder headers) stop `unpack` with exit code
// 7 and the hint that lifts the limits, leaving nothing behind; a raised
// cancel flag stops listing, and extraction even with the limits lifted.
TEST(ArjReader, BombsAndCancelStop) {
    TempDir t;
    Bits bits;
    constant_block(bits, 1, 'A', 0);
    constexpr std::uint32_t BLOCKS = 77;
    for (std::uint32_t i = 0; i < BLOCKS; ++i) constant_block(bits, 0, 509, 0);
    const std::uint32_t declared = 1 + BLOCKS * 65536u * 256u;
    // The CRC is never reached: the limit stops the data first.
    write_file(t / "ratio.arj", archive_of({{"bomba.bin", "", 0, 1, 0, bits.done(), declared, 0}}));
    const std::string dir = header(basic_header(0, 0, 3, 0, 0, 0, "d"));
    std::string many = archive_of({}, false);
    many.reserve(many.size() + dir.size() * 2000001 + 4);
    for (int i = 0; i < 2000001; ++i) many += dir;
    many += std::string("\x60\xEA\x00\x00", 4);
    write_file(t / "many.arj", many);
    many.clear();
    many.shrink_to_fit();

    const struct Case {
        const char* archive;
        const char* message;
    } cases[] = {
        {"ratio.arj", "stopien kompresji ponad 1000:1 - wyglada na bombe zip (limity znosi --no-bomb-check)\n"},
        {"many.arj", "archiwum ma ponad 2000000 pozycji (limity znosi --no-bomb-check)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        const fs::path out = t / (std::string(c.archive) + ".out");
        const auto r = run_cli({"unpack", (t / c.archive).native(), "-d", out.native()});
        EXPECT_EQ(r.exit_code, 7) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out));
    }

    CancelFlag raised{true};
    ListLimits cancelled;
    cancelled.cancel = &raised;
    const auto stopped = open_any(t / "ratio.arj", Credentials{}, cancelled);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), ErrorKind::cancelled);
    const auto opened = open_any(t / "ratio.arj", Credentials{});
    ASSERT_TRUE(opened) << opened.error().message();
    const ProgressFn quiet = [](const Progress&) {};
    const auto report =
        extract_any(*opened, t / "cancelled", ExtractLimits::unlimited(1, ConflictPolicy::rename),
                    quiet, raised);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().kind(), ErrorKind::cancelled);
    EXPECT_TRUE(!fs::exists(t / "cancelled") || fs::is_empty(t / "cancelled"));
}

}  // namespace
}  // namespace varlo

// varlo-cli repair as a process: its refusals, its text and JSON output, and
// hostile archives that must finish within bounded memory.
#include "cli/repair.h"

#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/formats/own/archive.h"
#include "core/formats/zip/container.h"
#include "core/services/repair.h"
#include "tests/cli/run_cli.h"
#include "tests/support/container_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_bytes.h"

namespace varlo {
namespace {

using test::run_cli;
using test::TempDir;
using test::write_file;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string letters(std::size_t n, unsigned seed) {
    // The standard fixes the sequence of mt19937, so a given seed yields the same text on every
    // run.
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>('a' + gen() % 26);
    return s;
}

// The result line of a JSON run: the last one; every line before it is progress.
nlohmann::json result_line(const std::string& out) {
    const auto lines = test::lines_of(out);
    // Empty output, or a line other than progress before the last, gives null. Null holds none of
    // the fields the tests ask for, so the caller's checks fail.
    if (lines.empty()) return nullptr;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (nlohmann::json::parse(lines[i])["event"] != "progress") return nullptr;
    return nlohmann::json::parse(lines.back());
}

// The tests compare this with the whole of standard error, so a password prompt or any extra text
// would show up as a difference.
std::string blad(const std::string& message) {
    return "\nBlad: " + message + "\n";
}

TEST(RepairCommandTest, RefusalsComeBeforeAnyPrompt) {
    TempDir t;
    // The six signature bytes are all that marks this as 7z; the zeros after them hold no usable
    // archive. The refusal must therefore rest on the format alone.
    write_file(t / "x.7z", std::string("7z\xBC\xAF\x27\x1C", 6) + std::string(64, '\0'));
    const std::string out = (t / "out").native();
    const std::string seven = (t / "x.7z").native();
    const std::string refused =
        "Nieobsługiwane: naprawa archiwów 7z - obsługiwane są .varlo i ZIP; dla innych spróbuj "
        "zwykłego rozpakowania";
    // The order of checks shows in the cases: the 7z file without -d gets the usage error with
    // code 1, even with a prompt requested, and only with -d does it get the format refusal with
    // code 6.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {{"repair"}, 1, blad("Podaj archiwum.")},
        {{"repair", "a.varlo", "b.varlo", "-d", out}, 1, blad("Podaj dokladnie jedno archiwum.")},
        {{"repair", seven, "--password-prompt"}, 1,
         blad("Podaj folder na odzyskane dane: -d <folder>.")},
        {{"repair", seven, "-d", out}, 6, blad(refused)},
    };
    for (const auto& c : cases) {
        const auto run = run_cli(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
    const auto json = run_cli({"repair", seven, "-d", out, "--json"});
    EXPECT_EQ(json.exit_code, 6);
    EXPECT_EQ(json.err, "");
    // Parsing the whole output works only if it holds a single JSON value, so a progress line
    // before the refusal would make this throw.
    const auto line = nlohmann::json::parse(json.out);
    EXPECT_EQ(line["code"], "unsupported");
    EXPECT_EQ(line["exit_code"], 6);
    // None of the refused runs, in text or JSON mode, may have created the output folder.
    EXPECT_FALSE(fs::exists(out));
}

TEST(RepairCommandTest, PackedByTheProgramThenDamaged) {
    TempDir t;
    // Three frames of the default 4 MiB block for the big file.
    const std::string big = letters(9 * 1048576 + 5, 1);
    write_file(t / "src/d/duzy.txt", big);
    write_file(t / "src/d/maly.txt", "maly plik");
    write_file(t / "src/d/pusty.txt", "");
    const std::string archive = (t / "a.varlo").native();
    auto pack = run_cli({"pack", (t / "src/d").native(), "-o", archive, "--level", "store"});
    ASSERT_EQ(pack.exit_code, 0) << pack.err;

    auto whole = run_cli({"repair", archive, "-d", (t / "whole").native(), "--json"});
    ASSERT_EQ(whole.exit_code, 0) << whole.err;
    EXPECT_EQ(whole.err, "");
    const auto line = result_line(whole.out);
    EXPECT_EQ(line["event"], "result");
    EXPECT_EQ(line["ok"], true);
    EXPECT_EQ(line["command"], "repair");
    EXPECT_EQ(line["report"]["format"], "Varlo");
    EXPECT_EQ(line["report"]["recovered"].size(), 3u);
    // The 9 extra bytes are "maly plik"; the empty file adds none.
    EXPECT_EQ(line["report"]["bytes"], big.size() + 9);
    EXPECT_EQ(test::read_file(t / "whole/d/duzy.txt"), big);
    EXPECT_EQ(test::read_file(t / "whole/d/maly.txt"), "maly plik");
    EXPECT_TRUE(fs::exists(t / "whole/d/pusty.txt"));

    // One byte of the big file's third frame.
    auto opened = Archive::open(archive, nullptr, {});
    ASSERT_TRUE(opened) << opened.error().message();
    std::string bytes = test::read_file(archive);
    for (const auto& e : opened->manifest.entries) {
        if (e.path != "d/duzy.txt") continue;
        // The walk starts at the file's first frame and steps over two frames, each a header plus
        // the payload length read at byte 16 of that header. It ends on the header of the third
        // frame.
        std::uint64_t at = e.offset;
        for (int j = 0; j < 2; ++j)
            at += FrameHeader::SIZE +
                  get_u32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at + 16);
        // Adding the header size and 7 lands on the eighth payload byte, so the header stays
        // readable and the damage is confined to this frame.
        bytes[at + FrameHeader::SIZE + 7] ^= 0x40;
    }
    write_file(t / "damaged.varlo", bytes);
    auto partial = run_cli({"repair", (t / "damaged.varlo").native(), "-d", (t / "part").native()});
    EXPECT_EQ(partial.exit_code, 4) << partial.err;
    EXPECT_TRUE(partial.err.ends_with("\n")) << partial.err;
    // The size is that of the two whole files (9 bytes and an empty one),
    // not the damaged file's.
    EXPECT_TRUE(partial.out.starts_with("Odzyskano w calosci: 2 plikow (9 B)\n")) << partial.out;
    EXPECT_TRUE(contains(partial.out, "\nOdzyskano czesciowo: d/duzy.txt (uszkodzone ramki: 1)\n"))
        << partial.out;
    std::string want = big;
    // The first two frames cover 2 * 4194304 = 8388608 bytes and survive. The remaining 1048581
    // bytes are expected as zeros, so the file keeps its full length and later data would keep its
    // position.
    std::fill(want.begin() + 2 * 4194304, want.end(), '\0');
    EXPECT_EQ(test::read_file(t / "part/d/duzy.txt"), want);
    EXPECT_EQ(test::read_file(t / "part/d/maly.txt"), "maly plik");
}

// --- Hostile input --------------------------------------------------------

std::string stored_entry(std::string_view name, std::string_view content,
                         std::uint16_t flags = 0) {
    // Method 0 stores data as it is, so the same bytes serve as both the packed and the unpacked
    // content.
    return test::local_zip_entry(name, 0, content, content, flags);
}

// A Deflate entry of `chunks` times 64 MiB of zeros: one chunk deflated and
// sync-flushed, repeated (its matches only ever reach back into zeros), then
// the closing empty block. Written piece by piece, never held whole.
void write_deflate_bomb(const fs::path& path, std::uint32_t chunks) {
    constexpr std::size_t CHUNK = 67108864;
    const std::vector<std::uint8_t> zeros(CHUNK, 0);
    z_stream z{};
    // Window bits of -15 give raw Deflate without the zlib wrapper, as ZIP entries require. A
    // failure aborts, because this runs in the forked child, where the parent sees only the exit
    // status.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    // The spare 64 bytes leave room for the flush marker, so one deflate call can take the whole
    // chunk. The check after the call confirms that no input is left.
    std::string piece(deflateBound(&z, CHUNK) + 64, '\0');
    z.next_in = const_cast<Bytef*>(zeros.data());
    z.avail_in = CHUNK;
    z.next_out = reinterpret_cast<Bytef*>(piece.data());
    z.avail_out = static_cast<uInt>(piece.size());
    // A sync flush ends on a byte boundary without a final block, which is what lets copies of the
    // piece be joined end to end.
    if (deflate(&z, Z_SYNC_FLUSH) != Z_OK || z.avail_in != 0) std::abort();
    piece.resize(piece.size() - z.avail_out);
    deflateEnd(&z);
    const std::uint32_t chunk_crc = crc32_update(0, zeros);
    std::uint32_t crc = 0;
    // crc32_combine works out the CRC of joined data from the CRCs and the length, so the checksum
    // of 3 GiB is found without passing 3 GiB through it.
    for (std::uint32_t i = 0; i < chunks; ++i) crc = crc32_combine(crc, chunk_crc, CHUNK);
    // The byte 0x03 sets the final-block bit and the fixed-Huffman type, and the zero bits after
    // it are the end-of-block code. The explicit length keeps the zero byte in the string.
    const std::string end_block("\x03\x00", 2);
    // Both sizes must fit 32 bits in the header. With 48 chunks the unpacked size is 3221225472,
    // below 4294967296; 64 chunks would overflow it.
    const auto packed = static_cast<std::uint32_t>(piece.size() * chunks + end_block.size());
    std::ofstream f(path, std::ios::binary);
    f << test::local_zip_header("zera.bin", 8, crc, packed,
                                static_cast<std::uint32_t>(CHUNK * chunks));
    for (std::uint32_t i = 0; i < chunks; ++i) f << piece;
    f << end_block;
}

// The hostile archives, made in a child process: a child started from this
// one counts this one's peak memory as its own.
void make_hostile_fixtures(const TempDir& t) {
    const pid_t maker = ::fork();
    // The child leaves through _exit, so the destructor of its copied TempDir never runs and the
    // folder stays for the parent.
    if (maker == 0) {
        using test::ContainerSpec;
        // A container of a few hundred bytes whose list declares 1 TiB.
        {
            // 16777216 frames of 65536 bytes make 2^40 bytes, the 1 TiB that the list declares.
            constexpr std::uint64_t FRAMES = 16777216;  // of 64 KiB
            ContainerSpec s;
            s.suite = Suite::none;
            s.list_index = FRAMES;
            // The doubled braces are fmt's escape for literal ones; {0} is the frame count, {1}
            // the size and {2} a digest of 64 zero digits.
            s.list_json = fmt::format(
                R"({{"format":"varlo","version":1,"created_unix":0,"tool":"t","data_frames":{0},)"
                R"("total_size":{1},"entries":[{{"path":"duzy.bin","kind":"file","size":{1},)"
                R"("sha256":"{2}","first_frame":0,"frames":{0},"offset":148}}]}})",
                FRAMES, FRAMES * 65536, std::string(64, '0'));
            test::write_single(t / "tb.varlo", test::build_container(s).bytes);
        }
        // Frame counts that do not fit the sizes: 3 frames for 10 bytes, and
        // 2^40 frames for an empty file.
        {
            ContainerSpec s;
            s.suite = Suite::none;
            s.items = {{"a", std::string(3 * 65536, 'a')}, {"b", "bbb"}};
            constexpr std::uint64_t MANY = std::uint64_t{1} << 40;
            // File a takes frames 0 to 2 and b takes frame 3, so the added file c starts at frame
            // 4 and the list's index is 4 plus c's claimed count.
            s.list_index = 4 + MANY;
            // The edit changes only what the list claims. The three real frames of a stay in the
            // container while its size shrinks to 10, and c has no frames behind it at all.
            s.edit_manifest = [](archive::Manifest& m) {
                m.entries[0].size = 10;
                archive::Entry c = m.entries[1];
                c.path = "c";
                c.size = 0;
                c.first_frame = 4;
                c.frames = MANY;
                m.entries.push_back(c);
                m.data_frames = 4 + MANY;
            };
            test::write_single(t / "misfit.varlo", test::build_container(s).bytes);
        }
        // A destroyed file list, and after the data 64 MiB of frame-header
        // candidates whose payloads could never fit.
        {
            ContainerSpec s;
            s.suite = Suite::none;
            s.items = {{"a.txt", "dane przed smieciami"}};
            const auto built = test::build_container(s);
            std::ofstream f(t / "dense.varlo", std::ios::binary);
            // Writing stops at the manifest's offset, so the data frame is whole but no list
            // follows it.
            f.write(reinterpret_cast<const char*>(built.bytes.data()),
                    static_cast<std::streamsize>(built.manifest_offset));
            // A candidate is 1 + 3 + 8 + 4 + 4 + 4 + 1 = 25 bytes. The value at byte 16, where the
            // payload length sits, is 2147483647, far more than the 64 MiB that follow. 41943
            // candidates come to 1048575 bytes.
            std::string candidate;
            candidate += '\x01';
            candidate += std::string(3, '\0');
            candidate += std::string("\x05\0\0\0\0\0\0\0", 8);
            test::put_le32(candidate, 16);
            test::put_le32(candidate, 0x7FFFFFFF);
            test::put_le32(candidate, 0);
            candidate += '\xEE';
            std::string block;
            for (int i = 0; i < 41943; ++i) block += candidate;  // about 1 MiB
            for (int i = 0; i < 64; ++i) f << block;
        }
        // Twenty files whose data area is all zeros, the list intact.
        {
            ContainerSpec s;
            s.suite = Suite::none;
            s.compress = false;
            for (int i = 0; i < 20; ++i)
                s.items.push_back({fmt::format("plik{:02}", i), std::string(2 * 65536, 'z')});
            auto built = test::build_container(s);
            // The range runs from the end of the container's header to the start of the list. It
            // wipes frame headers as well as payloads, so only the list still tells what the files
            // were.
            std::fill(built.bytes.begin() + static_cast<std::ptrdiff_t>(built.header.length()),
                      built.bytes.begin() + static_cast<std::ptrdiff_t>(built.manifest_offset), 0);
            test::write_single(t / "zeroed.varlo", built.bytes);
        }
        {
            std::ofstream f(t / "pk.zip", std::ios::binary);
            // Read as a local header, the repeated signature puts the bytes 03 04 in the flags
            // field, whose lowest bit means encrypted. The same bytes in the name-length field
            // give 0x0403, a name of 1027 bytes. Hence the long, shortened names and the
            // "zaszyfrowany" reason expected later.
            const std::string sig = "PK\x03\x04";
            std::string mib;
            for (int i = 0; i < 262144; ++i) mib += sig;
            for (int i = 0; i < 10; ++i) f << mib;
        }
        write_deflate_bomb(t / "bomb.zip", 48);
        // Three names must be refused: one climbs out of the folder, one is a Windows device name,
        // and one holds a terminal colour sequence and a right-to-left override. The fourth shows
        // that a good entry after them is still recovered.
        write_file(t / "names.zip", stored_entry("../x", "poza") + stored_entry("CON.txt", "con") +
                                        stored_entry("zly\x1b[31m\u202Etxt.exe", "zly", zipf::FLAG_UTF8) +
                                        stored_entry("dobry.txt", "dobry"));
        ::_exit(0);
    }
    int made = -1;
    ASSERT_EQ(::waitpid(maker, &made, 0), maker);
    // A zero status means a normal exit with code 0, so an abort while making any fixture stops
    // here.
    ASSERT_EQ(made, 0);
}

TEST(RepairCommandTest, HostileArchivesFinishWithinBoundedMemory) {
    TempDir t;
    make_hostile_fixtures(t);
    // The bomb is useful only if it really exceeds the 1000:1 limit. Its 3 GiB must therefore come
    // from a file of less than about 3.2 MB, close to the best ratio Deflate can reach.
    ASSERT_GT(3ull * 1073741824 / fs::file_size(t / "bomb.zip"), 1000u);
    struct Case {
        std::string archive;
        int exit_code;
        std::function<void(const test::CliRun&, const fs::path& out)> check;
    };
    const auto json_report = [](const test::CliRun& r) {
        return result_line(r.out)["report"];
    };
    const std::string lift = "(limity znosi --no-bomb-check)\n";
    const Case cases[] = {
        {"tb.varlo", 7,
         [&](const test::CliRun& r, const fs::path& out) {
             EXPECT_EQ(result_line(r.out)["code"], "limit");
             // The declared size alone must stop the run, before the output folder is made.
             EXPECT_FALSE(fs::exists(out));
         }},
        {"misfit.varlo", 4,
         [&](const test::CliRun& r, const fs::path& out) {
             const auto rep = json_report(r);
             // Only b has a frame count that suits its size. For a and c every claimed frame
             // counts as damaged, and 1099511627776 is 2^40, far too many to visit one by one
             // here. Their files still get the listed sizes, 10 zero bytes and none.
             EXPECT_EQ(rep["recovered"], nlohmann::json::array({"b"}));
             EXPECT_EQ(rep["damaged"], nlohmann::json::array({"a (uszkodzone ramki: 3)",
                                                              "c (uszkodzone ramki: 1099511627776)"}));
             EXPECT_EQ(test::read_file(out / "a"), std::string(10, '\0'));
             EXPECT_EQ(fs::file_size(out / "c"), 0u);
         }},
        {"dense.varlo", 4,
         [&](const test::CliRun& r, const fs::path& out) {
             const auto rep = json_report(r);
             // The single fragment is the real data frame; none of the false candidates may yield
             // another.
             ASSERT_EQ(rep["fragments"].size(), 1u);
             EXPECT_EQ(test::read_file(out / "odzyskane/fragment_0001.bin"), "dane przed smieciami");
             ASSERT_EQ(rep["notes"].size(), 1u);
         }},
        {"zeroed.varlo", 4,
         [&](const test::CliRun& r, const fs::path& out) {
             const auto rep = json_report(r);
             EXPECT_TRUE(rep["recovered"].empty());
             ASSERT_EQ(rep["damaged"].size(), 20u);
             EXPECT_EQ(rep["damaged"][19], "plik19 (uszkodzone ramki: 2)");
             EXPECT_EQ(test::read_file(out / "plik07"), std::string(2 * 65536, '\0'));
         }},
        {"pk.zip", 4,
         [&](const test::CliRun& r, const fs::path&) {
             const auto rep = json_report(r);
             // The number of rows is capped, and the one note tells how many more were left out.
             // The 100 bytes allowed beyond the name limit in the check below cover the ellipsis
             // and the reason.
             ASSERT_EQ(rep["lost"].size(), REPAIR_LOST_ROWS);
             const std::string row = rep["lost"][0].get<std::string>();
             EXPECT_LE(row.size(), REPAIR_LOST_NAME_BYTES + 100);
             EXPECT_TRUE(contains(row, "… (zaszyfrowany - odczyt bez katalogu centralnego")) << row;
             ASSERT_EQ(rep["notes"].size(), 1u);
             EXPECT_TRUE(rep["notes"][0].get<std::string>().starts_with(
                 "Lista nieodzyskanych plików skrócona do 10000 pozycji; pominięto jeszcze "));
         }},
        {"bomb.zip", 7,
         [&](const test::CliRun& r, const fs::path& out) {
             EXPECT_EQ(result_line(r.out)["code"], "limit");
             EXPECT_TRUE(contains(result_line(r.out)["message"].get<std::string>(), "1000:1"));
             EXPECT_FALSE(fs::exists(out));
         }},
        {"names.zip", 4,
         [&](const test::CliRun& r, const fs::path& out) {
             const auto rep = json_report(r);
             EXPECT_EQ(rep["recovered"], nlohmann::json::array({"dobry.txt"}));
             EXPECT_EQ(rep["lost"].size(), 3u);
             EXPECT_EQ(test::read_file(out / "dobry.txt"), "dobry");
         }},
    };
    // The limit is 512 MiB in KiB, a sixth of what the bomb would unpack to, so holding that
    // output in memory would fail the test.
    constexpr long MAX_KIB = 512 * 1024;
    // The vector has its full size before any thread starts. Each thread writes only its own
    // element and nothing reallocates, so no lock is needed.
    std::vector<test::CliRun> runs(std::size(cases));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        threads.emplace_back([&, i] {
            test::CliRunOptions options;
            options.measure_peak = true;
            runs[i] = run_cli({"repair", (t / cases[i].archive).native(), "-d",
                               (t / ("out-" + cases[i].archive)).native(), "--json"},
                              options);
        });
    // All threads must be joined before the results are read. The checks then run on this thread,
    // one case after another.
    for (std::thread& th : threads) th.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.archive);
        const test::CliRun& r = runs[i];
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out;
        // In JSON mode failures are reported on standard output too, so standard error must stay
        // empty even for the refused archives.
        EXPECT_EQ(r.err, "");
        EXPECT_LT(r.peak_rss_kib, MAX_KIB);
        c.check(r, t / ("out-" + c.archive));
    }
    // Nothing of any repair lands beside its output folder.
    for (const auto& e : fs::directory_iterator(t.path())) {
        // The fixtures are plain files, so any folder here not named out- came from a repair. This
        // check has to precede the text runs below, which create a folder named text.
        const std::string name = e.path().filename().native();
        EXPECT_TRUE(!e.is_directory() || name.starts_with("out-")) << name;
    }

    // Text output: names that could drive the terminal are escaped.
    auto text = run_cli({"repair", (t / "names.zip").native(), "-d", (t / "text").native()});
    EXPECT_EQ(text.exit_code, 4);
    EXPECT_FALSE(contains(text.out, "\x1b")) << text.out;
    EXPECT_TRUE(contains(text.out,
                         "Nie odzyskano: zly\\u{001B}[31m\\u{202E}txt.exe (niebezpieczna nazwa - "
                         "nie zapisano)\n"))
        << text.out;
    EXPECT_TRUE(contains(text.out, "Nie odzyskano: ../x (niebezpieczna nazwa - nie zapisano)\n"));
    EXPECT_TRUE(contains(text.out, "Nie odzyskano: CON.txt (niebezpieczna nazwa - nie zapisano)\n"));
    // The text run of the oversized container must end with the hint on how to lift the limits.
    auto tb = run_cli({"repair", (t / "tb.varlo").native(), "-d", (t / "tb").native()});
    EXPECT_EQ(tb.exit_code, 7);
    EXPECT_TRUE(tb.err.ends_with(lift)) << tb.err;
}

}  // namespace
}  // namespace varlo

// Repair of damaged archives: own containers packed by the real writer and
// then damaged here, and ZIP archives made by zip, Python's zipfile, 7zz or
// byte by byte where no tool writes such entries.
#include "core/services/repair.h"

#include <zstd.h>
#include <lzma.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/container/container.h"
#include "core/formats/own/archive.h"
#include "core/formats/own/frame_codec.h"
#include "core/formats/table.h"
#include "core/formats/zip/container.h"
#include "core/jobs/pack.h"
#include "tests/support/cpio_bytes.h"
#include "tests/support/peer_tool.h"
#include "tests/support/random_data.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_bytes.h"

namespace varlo {
namespace {

using test::TempDir;
using test::write_file;

using Bytes = std::vector<std::uint8_t>;
using Tree = std::map<std::string, std::string>;

// Shared by pack_tree() and the repair calls that must open its encrypted archive.
const std::string PASSWORD = "haslo-do-naprawy";

Bytes read_bytes(const fs::path& p) {
    const std::string s = test::read_file(p);
    return Bytes(s.begin(), s.end());
}

// Goes through write_file() with an explicit length, so zero bytes inside a container are written
// like others.
void write_bytes(const fs::path& p, const Bytes& b) {
    write_file(p, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Every file below `dir` by its '/'-separated relative name.
Tree files_below(const fs::path& dir) {
    // A missing folder gives an empty tree, so a case that wants no output passes whether or not
    // repair made the folder. Folders themselves are not listed: an empty one goes unseen here.
    Tree out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = test::read_file(e.path());
    return out;
}

// Handed to packing and repair alike and never set, so no run here ends by cancellation.
const CancelFlag NEVER{false};

// Runs a repair as a caller would. Without a password the credentials stay empty, which is how the
// tests reach the password_required answer.
Result<RepairReport> repair(const fs::path& archive, const fs::path& out,
                            std::optional<std::string> password = std::nullopt) {
    Credentials c;
    if (password) c.password = SecretBuffer::from_slice(*password);
    return repair_archive(archive, c, out, {}, NEVER);
}

// ---------------------------------------------------------------------------
// Own format

constexpr std::uint32_t BLOCK = 4096;

// The tree every own-format case packs: b.bin has 30 frames of random data.
const Tree& source_tree() {
    // Built once, so what pack_tree() writes and what the tests later compare with are the same
    // bytes. b.bin holds 30 * 4096 - 100 = 122780 bytes, so its last frame is a short one of 3996;
    // pusty.txt covers a file that has no data at all.
    static const Tree tree = {
        {"a.txt", std::string(3000, 'a') + "koniec"},
        {"b.bin", test::random_bytes(30 * BLOCK - 100, 7)},
        {"pusty.txt", ""},
        {"sub/c.txt", "zawartość c"},
    };
    return tree;
}

// The file data in the order the container holds it.
std::string all_data_in_order(const Archive& a) {
    // Follows the manifest and not the map, because a fragment joins file data in the order it was
    // packed. Folders carry no data and are passed over; a manifest path that source_tree() lacks
    // makes at() throw.
    std::string out;
    for (const auto& e : a.manifest.entries)
        if (!e.is_dir()) out += source_tree().at(e.path);
    return out;
}

// Packs source_tree() and returns the path to open: a.varlo itself, or its first part,
// a.varlo.001, when volume_size is not zero. The block size is BLOCK, which the tests rely on when
// they turn a frame's number into a position in the file.
fs::path pack_tree(const TempDir& t, bool encrypted, std::uint64_t volume_size = 0) {
    for (const auto& [name, content] : source_tree()) write_file(t / "src" / name, content);
    PackOptions o;
    o.kdf = KdfParams{8, 1, 1};
    o.block_size = BLOCK;
    o.threads = 2;
    o.level = Level::fast;
    o.volume_size = volume_size;
    if (encrypted) {
        o.password = SecretBuffer::from_slice(PASSWORD);
        o.suite = Suite::cascade;
    }
    // The inputs are the files and the folder, so names carry no prefix.
    std::vector<fs::path> inputs;
    for (const char* n : {"a.txt", "b.bin", "pusty.txt", "sub"}) inputs.push_back(t / "src" / n);
    auto r = pack_archive(inputs, t / "a.varlo", o, {}, NEVER);
    // EXPECT and not ASSERT, since ASSERT may not be used in a function that returns a value.
    // After a failed pack the caller goes on with the returned path.
    EXPECT_TRUE(r) << r.error().message();
    return volume_size ? fs::path(t / "a.varlo.001") : t / "a.varlo";
}

// Where each frame of a file starts, from the stored frame headers.
std::vector<std::uint64_t> frame_offsets(const Bytes& b, const archive::Entry& e) {
    // Walks from the entry's first frame: the stored payload length is read at byte 16 of a
    // header, and the next frame starts FrameHeader::SIZE plus that length further on. `b` must be
    // the undamaged, unsplit container, as offsets index straight into it. The result has one more
    // item than the entry has frames, so frame j spans out[j] to out[j + 1]: b.bin's 30 frames
    // give 31 offsets.
    std::vector<std::uint64_t> out;
    std::uint64_t at = e.offset;
    for (std::uint64_t j = 0; j < e.frames; ++j) {
        out.push_back(at);
        at += FrameHeader::SIZE + get_u32(&b[at + 16]);
    }
    out.push_back(at);  // where the next frame starts
    return out;
}

// The reference points into `a`, which must outlive it. A name that was not packed is a mistake in
// the test itself, hence the abort.
const archive::Entry& entry_named(const Archive& a, const std::string& path) {
    for (const auto& e : a.manifest.entries)
        if (e.path == path) return e;
    std::abort();
}

// One good container is packed, and every case damages its own copy. Offsets for the damage come
// from opening the good one, so they hold for a copy until something is erased from it.
TEST(RepairOwnTest, DamagedContainers) {
    TempDir t;
    const fs::path packed = pack_tree(t, false);
    const Bytes good = read_bytes(packed);
    auto opened = Archive::open(packed, nullptr, {});
    ASSERT_TRUE(opened) << opened.error().message();
    const Archive& a = *opened;
    const archive::Entry& b = entry_named(a, "b.bin");
    const std::vector<std::uint64_t> bf = frame_offsets(good, b);
    const std::string data = all_data_in_order(a);
    const std::string b_text = source_tree().at("b.bin");
    // Where b.bin begins in the joined data; the expected fragments are cut relative to it.
    const std::size_t b_at = data.find(b_text);
    ASSERT_NE(b_at, std::string::npos);
    // Destroys the file list: its payload's first bytes.
    const auto kill_list = [&](Bytes& x) {
        // XOR with a value that is not zero changes the byte whatever it held, so the list cannot
        // stay readable by chance. The frame's header is left as it was.
        for (int i = 0; i < 8; ++i) x[a.manifest_offset + FrameHeader::SIZE + i] ^= 0x5A;
    };
    const std::string note_start = "Spis plików nieczytelny (";

    // One kind of damage and the whole report it must lead to. A file with some bad frames counts
    // as damaged and is still written, while fragments appear where the list that names the files
    // is gone.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        Tree want_files;  // below the output folder
        std::vector<std::string> recovered;
        std::vector<std::string> damaged;
        std::size_t fragments;
        bool note;
    };
    Tree intact = source_tree();
    Tree third_zeroed = intact;
    // Frame 2, counted from zero, covers bytes 8192 to 12287 of b.bin. A lost frame is filled with
    // zeros, so the file keeps its length and what follows keeps its place.
    std::fill_n(third_zeroed["b.bin"].begin() + 2 * BLOCK, BLOCK, '\0');
    // The gap is b.bin's second block. The first fragment runs through a.txt and b.bin's first
    // 4096 bytes; the second begins at byte 8192 of b.bin and takes in all that follows.
    const std::string before_gap = data.substr(0, b_at + BLOCK);
    const std::string after_gap = data.substr(b_at + 2 * BLOCK);
    const Case cases[] = {
        {"intact", [](Bytes&) {}, intact, {"a.txt", "b.bin", "pusty.txt", "sub/c.txt"}, {}, 0, false},
        {"a flipped byte in the third frame",
         [&](Bytes& x) { x[bf[2] + FrameHeader::SIZE + 100] ^= 0x01; },
         third_zeroed,
         {"a.txt", "pusty.txt", "sub/c.txt"},
         {"b.bin (uszkodzone ramki: 1)"},
         0,
         false},
        {"a frame header's kind byte",
         [&](Bytes& x) { x[bf[2]] = 7; },
         third_zeroed,
         {"a.txt", "pusty.txt", "sub/c.txt"},
         {"b.bin (uszkodzone ramki: 1)"},
         0,
         false},
        {"the file list destroyed", kill_list, {{"odzyskane/fragment_0001.bin", data}}, {}, {}, 1, true},
        {"the list destroyed and a middle frame missing",
         [&](Bytes& x) {
             // The list goes first: its offset is that of the whole container, and the erase below
             // moves everything behind the frame forward.
             kill_list(x);
             x.erase(x.begin() + static_cast<std::ptrdiff_t>(bf[1]),
                     x.begin() + static_cast<std::ptrdiff_t>(bf[2]));
         },
         {{"odzyskane/fragment_0001.bin", before_gap}, {"odzyskane/fragment_0002.bin", after_gap}},
         {},
         {},
         2,
         true},
        {"the list destroyed and a kind byte flipped",
         [&](Bytes& x) {
             // The frame is still there, but its header no longer reads as one. The result must
             // match that of the missing frame: the walk picks up again at the next frame and
             // starts a new fragment.
             kill_list(x);
             x[bf[1]] ^= 0x02;
         },
         {{"odzyskane/fragment_0001.bin", before_gap}, {"odzyskane/fragment_0002.bin", after_gap}},
         {},
         {},
         2,
         true},
        {"the list and the data area zeroed",
         [&](Bytes& x) {
             // The container's own header stays, so the file is still known as Varlo. With nothing
             // to find behind it, repair succeeds with no files and no fragments, and the note
             // alone tells what happened.
             std::fill(x.begin() + static_cast<std::ptrdiff_t>(a.header.length()), x.end(), 0);
         },
         {},
         {},
         {},
         0,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder for each case, since the whole output tree is compared and leftovers of
        // the case before would show up in it.
        TempDir w;
        Bytes x = good;
        c.damage(x);
        write_bytes(w / "x.varlo", x);
        auto r = repair(w / "x.varlo", w / "out");
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->format, "Varlo");
        EXPECT_EQ(r->recovered, c.recovered);
        EXPECT_EQ(r->damaged, c.damaged);
        // No case here loses a file outright: while the list is readable a bad frame makes its
        // file damaged, and without the list there are no names to report.
        EXPECT_TRUE(r->lost.empty());
        EXPECT_EQ(r->fragments.size(), c.fragments);
        for (std::size_t i = 0; i < r->fragments.size(); ++i)
            EXPECT_EQ(r->fragments[i], (w / fmt::format("out/odzyskane/fragment_{:04}.bin", i + 1)).native());
        ASSERT_EQ(r->notes.size(), c.note ? 1u : 0u);
        if (c.note) {
            EXPECT_TRUE(r->notes[0].starts_with(note_start)) << r->notes[0];
        }
        EXPECT_EQ(files_below(w / "out"), c.want_files);
        // Counts everything written, zeros that fill a lost frame included. With one bad frame in
        // b.bin that is 3006 + 122780 + 13 = 125799 bytes, against 3019 recovered ones, from a.txt
        // and sub/c.txt.
        std::uint64_t bytes = 0;
        for (const auto& [name, content] : c.want_files) bytes += content.size();
        EXPECT_EQ(r->bytes, bytes);
        // Only the files that came back whole count as recovered bytes.
        std::uint64_t whole = 0;
        for (const std::string& name : c.recovered) whole += intact.at(name).size();
        EXPECT_EQ(r->recovered_bytes, whole);
        // Damaged files, fragments or a note each make a repair incomplete. The last case has just
        // the note.
        EXPECT_EQ(r->complete(), c.damaged.empty() && c.fragments == 0 && !c.note);
    }
}

// A fragment whose name is taken is written under a numbered name, and the
// report gives the name really written.
TEST(RepairOwnTest, FragmentsNameThePathWritten) {
    TempDir t;
    const fs::path packed = pack_tree(t, false);
    Bytes x = read_bytes(packed);
    auto opened = Archive::open(packed, nullptr, {});
    ASSERT_TRUE(opened);
    // One changed byte in the list's payload is enough to send repair to fragments; the data
    // frames are untouched, so there is a single one.
    x[opened->manifest_offset + FrameHeader::SIZE] ^= 0xFF;
    write_bytes(t / "x.varlo", x);
    // Takes the name the first fragment would get, with contents that must survive the repair.
    write_file(t / "out/odzyskane/fragment_0001.bin", "było tu wcześniej");
    auto r = repair(t / "x.varlo", t / "out");
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->fragments.size(), 1u);
    EXPECT_EQ(r->fragments[0], (t / "out/odzyskane/fragment_0001 (2).bin").native());
    EXPECT_EQ(test::read_file(t / "out/odzyskane/fragment_0001.bin"), "było tu wcześniej");
    // `opened` comes from the undamaged container, so its manifest still gives the order of the
    // data.
    EXPECT_EQ(test::read_file(r->fragments[0]), all_data_in_order(*opened));
}

// Random data does not compress, so b.bin's 122780 bytes cannot fit in a part of 65536 and the
// archive must have a second one. Repair is given the first part and has to find the rest itself.
TEST(RepairOwnTest, EncryptedAndSplitArchives) {
    TempDir t;
    const fs::path first = pack_tree(t, true, 65536);
    ASSERT_TRUE(fs::exists(t / "a.varlo.002"));

    // A wrong password and a missing one are told apart, and both are refused before the output
    // folder is made.
    auto wrong = repair(first, t / "zle", "zle haslo");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind(), ErrorKind::wrong_password);
    auto none = repair(first, t / "bez");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind(), ErrorKind::password_required);
    EXPECT_FALSE(fs::exists(t / "zle"));
    EXPECT_FALSE(fs::exists(t / "bez"));

    auto r = repair(first, t / "out", PASSWORD);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->complete());
    EXPECT_EQ(r->recovered.size(), 4u);
    EXPECT_EQ(files_below(t / "out"), source_tree());

    // The second part damaged: the file list lies in it, so the data comes
    // back as fragments, decrypted.
    Bytes second = read_bytes(t / "a.varlo.002");
    // Counted from the end of the part, where the file list lies; the first part, with the
    // archive's header, is left alone, so the password still opens it.
    second[second.size() - 100] ^= 0x01;
    write_bytes(t / "a.varlo.002", second);
    auto walked = repair(first, t / "walk", PASSWORD);
    ASSERT_TRUE(walked) << walked.error().message();
    ASSERT_EQ(walked->fragments.size(), 1u);
    auto opened_again = test::read_file(walked->fragments[0]);
    // All the data in one piece, 3006 + 122780 + 13 = 125799 bytes with nothing for the empty
    // file. Equal length shows that no data frame was dropped and no frame header got into the
    // fragment.
    EXPECT_EQ(opened_again.size(), 3006u + (30 * BLOCK - 100) + std::string("zawartość c").size());
}

// Each by its own label, also the kinds that one row of the table reads
// (told by their first bytes, or by their name when those say nothing).
TEST(RepairOwnTest, OtherFormatsAreRefusedByName) {
    // The lengths given to std::string matter for the LZH start: without one the text would end at
    // its first zero byte and be empty. The last case holds no known signature, so its label can
    // come from nothing but the name.
    TempDir t;
    const struct Case {
        const char* name;
        std::string bytes;
        const char* label;
    } cases[] = {
        {"x.7z", std::string("7z\xBC\xAF\x27\x1C", 6) + std::string(64, '\0'), "7z"},
        {"x.bin", test::cpio_newc({{"a.txt", test::CPIO_FILE | 0644, "a"}}), "CPIO"},
        {"x.dat", std::string("\0\0-lh0-", 7) + std::string(64, '\0'), "LZH"},
        {"uszkodzone.cpio", std::string(64, 'x'), "CPIO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(t / c.name, c.bytes);
        auto r = repair(t / c.name, t / "out");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::unsupported);
        EXPECT_EQ(r.error().detail_text(),
                  fmt::format("naprawa archiwów {} - obsługiwane są .varlo i ZIP; dla innych "
                              "spróbuj zwykłego rozpakowania",
                              c.label));
        // The cases share this output path; a refusal must come before anything is created there.
        EXPECT_FALSE(fs::exists(t / "out"));
    }
}

// A stand-in salvage: what it was asked for, and a report naming that.
fs::path g_salvaged;
Result<RepairReport> stand_in_salvage(const SalvageJob& job) {
    g_salvaged = job.archive;
    RepairReport report;
    // The output folder's name is returned as a recovered file, which lets the test see that the
    // job carried the right output. The format is left unset, so the label the test finds in the
    // report must have been put there by repair.
    report.recovered.push_back(job.output.filename().string());
    return report;
}

// Repair holds no format of its own: it finds the archive's row and runs the
// salvage the row carries, by the file's start or, for a salvage that needs
// none of it, by the file's name; a row without one is refused.
TEST(RepairOwnTest, TheSalvageIsTheFormatRowsCapability) {
    TempDir t;
    const std::string cab_start = std::string("MSCF") + std::string(60, '\0');
    const struct Case {
        // The cases cross two questions: does the row have a salvage, and can it do without a
        // readable start. A destroyed start is fatal when the salvage depends on it, even though
        // the name ends in .cab.
        const char* what;
        const char* name;
        std::string bytes;
        bool salvage;
        bool by_name;
        bool salvaged;  // else refused as unsupported
    } cases[] = {
        {"by its start", "a.bin", cab_start, true, false, true},
        {"row without salvage", "b.bin", cab_start, false, false, false},
        {"start destroyed, salvage by name", "c.cab", std::string(64, 'x'), true, true, true},
        {"start destroyed, salvage needs it", "d.cab", std::string(64, 'x'), true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A changed copy of the real CAB row, whose new label proves that the report was named
        // from the registered row. The registration object lives for one pass of the loop, so the
        // next case brings its own.
        FormatRow row = format_row(ArchiveFormat::cab);
        row.label = "Próbny";
        row.extensions.clear();
        row.salvage = c.salvage ? stand_in_salvage : nullptr;
        row.salvage_by_name = c.by_name;
        const FormatRegistration registered(std::move(row));
        // Without this a refused case would still see the path left by the salvage before it.
        g_salvaged.clear();
        write_file(t / c.name, c.bytes);
        auto r = repair(t / c.name, t / "wynik");
        if (!c.salvaged) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::unsupported);
            EXPECT_TRUE(g_salvaged.empty());
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(g_salvaged, t / c.name);
        EXPECT_EQ(r->format, "Próbny");
        EXPECT_EQ(r->recovered, std::vector<std::string>{"wynik"});
    }
}

// ---------------------------------------------------------------------------
// ZIP

std::string zstd_of(const std::string& text) {
    // ZSTD_compressBound() gives the largest size the result can have, so the call cannot run out
    // of room; the string is then cut to what was written.
    std::string out(ZSTD_compressBound(text.size()), '\0');
    const std::size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
    if (ZSTD_isError(n)) std::abort();
    out.resize(n);
    return out;
}

std::string xz_of(const std::string& text) {
    // The extra 1024 bytes leave room for the stream's own headers when the text hardly shrinks.
    // The encoder moves `pos` to the end of what it wrote, which becomes the length.
    std::string out(text.size() + 1024, '\0');
    std::size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr,
                                reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                                reinterpret_cast<std::uint8_t*>(out.data()), &pos,
                                out.size()) != LZMA_OK)
        std::abort();
    out.resize(pos);
    return out;
}

// One ZIP archive and what repair must make of it. With `error` set the repair must fail, and
// want_files and lost are not looked at.
struct ZipCase {
    const char* what;
    // Makes the archive at the given path from the files in src/.
    std::function<void(const TempDir&, const fs::path&)> make;
    Tree want_files;
    std::vector<std::string> lost;
    std::optional<std::string> error;  // corrupted text
};

void sh(const std::string& command) {
    const auto [status, out] = test::run_tool(command);
    // ASSERT leaves this function alone, not the test: after a failed command the lambda that
    // called it still runs its next steps, and the failure stays recorded.
    ASSERT_EQ(status, 0) << command;
}

TEST(RepairZipTest, ArchivesOfEveryKind) {
    const std::string text = std::string(20000, 'x') + "koniec pliku";
    // Compressible by every method, unlike uniform random bytes.
    std::string other = test::random_bytes(5000, 3);
    // Keeps the low four bits of each byte, giving the letters a to p: 0xF3 becomes 3, then 'd'.
    // Half of every byte is then redundant, so a tool has no cause to store the file instead of
    // using the method asked for.
    for (char& ch : other) ch = static_cast<char>('a' + (static_cast<unsigned char>(ch) & 15));
    std::string third;
    for (int i = 0; i < 300; ++i) third += fmt::format("trzeci wiersz {}\n", i);
    const Tree src = {{"a.txt", text}, {"b.bin", other}, {"c.txt", third}};
    const std::string q = "'";
    // Tools run inside src/, so entries are named a.txt and not by a full path. The archive's own
    // path is absolute and does not depend on the folder.
    const auto cd = [&](const TempDir& t) { return "cd " + q + (t / "src").native() + q + " && "; };
    const auto cut_directory = [](const fs::path& p) {
        std::string b = test::read_file(p);
        // Cuts at the first central directory record, which takes the directory and the end record
        // with it and leaves local headers and data. An archive with no such record keeps its
        // length.
        b.resize(b.rfind("PK\x01\x02", std::string::npos) == std::string::npos ? b.size()
                                                                               : b.find("PK\x01\x02"));
        write_file(p, b);
    };
    const std::string enc = "zaszyfrowany - odczyt bez katalogu centralnego nieobsługiwany";
    const ZipCase cases[] = {
        {"zip, central directory cut off",
         [&](const TempDir& t, const fs::path& z) {
             sh(cd(t) + "zip -q -X " + q + z.native() + q + " a.txt b.bin c.txt");
             cut_directory(z);
         },
         src,
         {},
         std::nullopt},
        {"zipfile, second entry damaged",
         [&](const TempDir& t, const fs::path& z) {
             // The central directory stays in this archive, so damage to an entry's data is tested
             // apart from the loss of the directory.
             sh("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED); "
                "[z.write(sys.argv[2]+'/'+n,n) for n in ('a.txt','b.bin','c.txt')]; z.close()\" " +
                q + z.native() + q + " " + q + (t / "src").native() + q);
             std::string b = test::read_file(z);
             // The first "b.bin" is the name in the local header. Skipping its 5 letters and 200
             // bytes more lands inside the compressed data, so the header still reads and the
             // entry fails on its contents.
             const std::size_t at = b.find("b.bin") + 5 + 200;
             b[at] = static_cast<char>(b[at] ^ 0x10);
             write_file(z, b);
         },
         {{"a.txt", text}, {"c.txt", third}},
         {"b.bin (dane uszkodzone)"},
         std::nullopt},
        {"ZipCrypto",
         [&](const TempDir& t, const fs::path& z) {
             // Encrypted entries are found and named but not read, so the repair succeeds with
             // everything lost. That differs from finding no entry at all, which is an error.
             sh(cd(t) + "zip -q -P tajne " + q + z.native() + q + " a.txt c.txt");
         },
         {},
         {"a.txt (" + enc + ")", "c.txt (" + enc + ")"},
         std::nullopt},
        {"7zz AES-256",
         [&](const TempDir& t, const fs::path& z) {
             sh(cd(t) + "7zz a -bd -tzip -ptajne -mem=AES256 " + q + z.native() + q + " a.txt");
         },
         {},
         {"a.txt (" + enc + ")"},
         std::nullopt},
        {"data descriptors only",
         [&](const TempDir& t, const fs::path& z) {
             // The pipe is the point: zip cannot go back to fill in a header there, so sizes and
             // checksums follow the data and the local headers lack them.
             sh(cd(t) + "zip -q - a.txt c.txt | cat > " + q + z.native() + q);
         },
         {},
         {},
         "nie znaleziono żadnego pliku do odzyskania"},
        {"random bytes",
         [&](const TempDir&, const fs::path& z) { write_file(z, test::random_bytes(100000, 11)); },
         {},
         {},
         "nie znaleziono żadnego pliku do odzyskania"},
        {"a stored ZIP inside a ZIP",
         [&](const TempDir& t, const fs::path& z) {
             // Stored with -0, the inner archive lies byte for byte in the outer one, local
             // headers included. Its entries are therefore found as well as the file itself. It is
             // removed from src/ after use.
             sh(cd(t) + "zip -q -X inner.zip a.txt c.txt && zip -q -0 -X " + q + z.native() + q +
                " inner.zip b.bin && rm inner.zip");
         },
         {{"a.txt", text}, {"c.txt", third}, {"b.bin", other}, {"inner.zip", ""}},
         {},
         std::nullopt},
        {"7zz BZip2, LZMA and Deflate64",
         [&](const TempDir& t, const fs::path& z) {
             // Each call adds one file to the same archive with its own method. The directory is
             // cut after the last call, since 7zz needs it to add to an existing archive.
             sh(cd(t) + "7zz a -bd -tzip -mm=BZip2 " + q + z.native() + q + " a.txt");
             sh(cd(t) + "7zz a -bd -tzip -mm=LZMA " + q + z.native() + q + " b.bin");
             sh(cd(t) + "7zz a -bd -tzip -mm=Deflate64 " + q + z.native() + q + " c.txt");
             cut_directory(z);
         },
         src,
         {},
         std::nullopt},
        {"xz, zstd and a code page 437 name, written here",
         [&](const TempDir&, const fs::path& z) {
             // Methods 95, 93 and 0 are xz, zstd and stored. Byte 0x82 is é in code page 437, so
             // the name must come out as café.txt in UTF-8.
             write_file(z, test::local_zip_entry("a.txt", 95, xz_of(text), text) +
                               test::local_zip_entry("b.bin", 93, zstd_of(other), other) +
                               test::local_zip_entry("caf\x82.txt", 0, third, third));
         },
         {{"a.txt", text}, {"b.bin", other}, {"café.txt", third}},
         {},
         std::nullopt},
        {"names that may not be written",
         [&](const TempDir&, const fs::path& z) {
             // A leading "..", a Windows device name and a path that climbs out after going down
             // one folder are all refused. They are reported under the name as stored, and the
             // good entry behind them still comes back.
             write_file(z, test::local_zip_entry("../x", 0, "poza", "poza") +
                               test::local_zip_entry("CON.txt", 0, "urzadzenie", "urzadzenie") +
                               test::local_zip_entry("ok/../../y", 0, "poza", "poza") +
                               test::local_zip_entry("dobry.txt", 0, "dobry", "dobry"));
         },
         {{"dobry.txt", "dobry"}},
         {"../x (niebezpieczna nazwa - nie zapisano)",
          "CON.txt (niebezpieczna nazwa - nie zapisano)",
          "ok/../../y (niebezpieczna nazwa - nie zapisano)"},
         std::nullopt},
        // Old MS-DOS and Windows tools mark folders by their attributes
        // alone, which no local header carries: an entry without data is a
        // folder once entries below its name show up, else an empty file.
        {"folders without a trailing slash, read without the directory",
         [&](const TempDir&, const fs::path& z) {
             // "def" stands before its contents, so it cannot be judged until later entries are
             // known. "de" begins the same text as "def" but no path lies below it, so it stays an
             // empty file. Backslashes separate folders like slashes, and "pusty/" is a folder
             // that adds nothing to the recovered files.
             write_file(z, test::local_zip_entry("def", 0, "", "") +
                               test::local_zip_entry("pusty.txt", 0, "", "") +
                               test::local_zip_entry("def/abc.txt", 0, "abc", "abc") +
                               test::local_zip_entry("def\\sub", 0, "", "") +
                               test::local_zip_entry("def\\sub\\g.txt", 0, "g", "g") +
                               test::local_zip_entry("pusty/", 0, "", "") +
                               test::local_zip_entry("de", 0, "", ""));
         },
         {{"def/abc.txt", "abc"}, {"def/sub/g.txt", "g"}, {"pusty.txt", ""}, {"de", ""}},
         {},
         std::nullopt},
    };
    for (const ZipCase& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        for (const auto& [name, content] : src) write_file(t / "src" / name, content);
        const fs::path z = t / "x.zip";
        c.make(t, z);
        // Kept to show at the end that repair did not change the archive it read.
        const std::string archive_bytes = test::read_file(z);
        // The output goes one level down, into a folder holding nothing else, so a stray temporary
        // file beside it would be noticed.
        fs::create_directories(t / "box");
        auto r = repair(z, t / "box/out");
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::corrupted);
            EXPECT_EQ(r.error().detail_text(), *c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->format, "ZIP");
        Tree got = files_below(t / "box/out");
        // A stored inner archive comes back whole besides its entries.
        if (c.want_files.contains("inner.zip")) {
            ASSERT_TRUE(got.contains("inner.zip"));
            // The inner archive's bytes come from the tool, so its presence is checked and its
            // contents are blanked for the comparison.
            got["inner.zip"] = "";
        }
        EXPECT_EQ(got, c.want_files);
        EXPECT_EQ(r->lost, c.lost);
        EXPECT_EQ(r->recovered.size(), c.want_files.size());
        // Every file written is whole: a damaged entry is never written.
        EXPECT_EQ(r->recovered_bytes, r->bytes);
        EXPECT_TRUE(r->damaged.empty());
        EXPECT_TRUE(r->fragments.empty());
        EXPECT_TRUE(r->notes.empty());
        // Nothing lands beside the output folder.
        EXPECT_LE(std::distance(fs::directory_iterator(t / "box"), fs::directory_iterator()), 1);
        EXPECT_EQ(r->complete(), c.lost.empty());
        EXPECT_EQ(test::read_file(z), archive_bytes);
    }
}

// The local headers of 5,000 entries that all name f.txt: repair numbers
// them as unpacking would, counting on from the last number taken, one
// numbered name tried for each copy.
TEST(RepairZipTest, RepeatedNamesCostOneTryEach) {
    TempDir t;
    std::string zip;
    for (int i = 0; i < 5000; ++i) zip += test::local_zip_entry("f.txt", 0, "x", "x");
    write_file(t / "x.zip", zip);
    // The first copy takes f.txt itself and the other 4999 get f (2).txt to f (5000).txt, at one
    // try each. Starting again from 2 for every copy would take 1 + 2 + ... + 4999 = 12,497,500
    // tries.
    std::uint64_t tried = 0;
    set_numbered_name_trace_for_tests([&](const fs::path&) { ++tried; });
    auto r = repair(t / "x.zip", t / "out");
    // Removed before the first ASSERT, which may leave the test: the trace refers to the local
    // `tried` and must not outlive it.
    set_numbered_name_trace_for_tests({});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->recovered.size(), 5000u);
    EXPECT_EQ(tried, 4999u);
    EXPECT_EQ(test::read_file(t / "out/f (5000).txt"), "x");
    EXPECT_FALSE(fs::exists(t / "out/f (5001).txt"));
}

}  // namespace
}  // namespace varlo

// The entry preview on fakes: kinds and text decoding as tables, reading
// entries of archives made here (own format by the test container builder,
// ZIP and 7z by 7zz), the page it fills, its errors, and the private copy
// handed to the desktop.
#include <gtest/gtest.h>

#include <iconv.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <deque>

#include "core/base/digests.h"
#include "core/base/util.h"
#include "core/formats/mod.h"
#include "core/formats/sevenz/container.h"
#include "gui/flow.h"
#include "gui/preview.h"
#include "gui/task_worker.h"
#include "tests/gui/support/fakes.h"
#include "tests/support/container_builder.h"
#include "tests/support/peer_tool.h"
#include "tests/support/random_data.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::FakeWindow;
using test::TempDir;
using test::write_file;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t MiB = 1048576;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string decode(std::string_view s) { return decode_text_preview(bytes_of(s)); }

// ---- Kinds ----

TEST(PreviewKindTest, ChosenByTheLastExtensionOfTheLastComponent) {
    // Case does not matter, and the search for a dot stays inside the last path component. A dot
    // at its very start or end gives no extension.
    const struct {
        std::string_view name;
        PreviewKind kind;
    } cases[] = {
        {"zdjecie.png", PreviewKind::image},
        {"a/b/FOTO.JPEG", PreviewKind::image},
        {"x.webp", PreviewKind::image},
        {"NOTATKA.TXT", PreviewKind::text},
        {"kod/main.cpp", PreviewKind::text},
        {"a.c", PreviewKind::text},
        {"dane.json", PreviewKind::text},
        {"raport.pdf", PreviewKind::external},
        {"arkusz.xlsx", PreviewKind::external},
        {"kopia.tar.gz", PreviewKind::none},  // extension gz
        {"README", PreviewKind::none},
        {".bashrc", PreviewKind::none},       // the only dot is the first character
        {"..", PreviewKind::none},
        {"koniec.", PreviewKind::none},
        {"plik.markdown", PreviewKind::none},  // longer than four characters
        {"folder.txt/plik", PreviewKind::none},  // the folder's extension does not count
        {"a.txt/b.png", PreviewKind::image},
        {"\xff\xfe.txt", PreviewKind::text},  // bytes that are not UTF-8 before the dot
    };
    for (const auto& c : cases) EXPECT_EQ(preview_kind(c.name), c.kind) << c.name;
}

// ---- Text ----

TEST(PreviewTextTest, DecodingsLineEndsAndControls) {
    // The length is given because the zero byte would otherwise end the string after the first
    // letter.
    const std::string nul("a\0b", 3);
    // The explicit lengths count bytes, zeros included. In the emoji case 11 is the mark (2), z
    // (2), ż (2), a surrogate pair (4) and the odd byte (1). For line ends, a lone \n gains a \r,
    // while \r\n and a lone \r stay as they are.
    const struct {
        std::string input;
        std::string shown;
    } cases[] = {
        {"zwykły tekst", "zwykły tekst"},
        // Polish letters as Windows-1250 bytes.
        {"\xb9\xe6\xea\xb3\xf1\xf3\x9c\x9f\xbf \xa5\xc6\xca\xa3\xd1\xd3\x8c\x8f\xaf",
         "ąćęłńóśźż ĄĆĘŁŃÓŚŹŻ"},
        // The five bytes the code page leaves undefined.
        {"\x81\x83\x88\x90\x98", "\ufffd\ufffd\ufffd\ufffd\ufffd"},
        // A byte-order mark: invalid sequences become U+FFFD.
        {"\xef\xbb\xbfza\xc5\xbc\xff", "zaż\ufffd"},
        // UTF-16 little-endian with its mark: the same text as its UTF-8 twin;
        // an odd last byte is dropped, a lone surrogate replaced.
        {std::string("\xff\xfe" "z\0" "\x7c\x01" "\x3d\xd8\x00\xde" "x", 11), "zż😀"},
        {std::string("\xff\xfe" "\x00\xd8" "a\0", 6), "\ufffda"},
        // Big-endian UTF-16 is not detected: code page 1250 mojibake.
        {std::string("\xfe\xff\0z", 4), "ţ˙·z"},
        {"a\nb\r\nc\rd", "a\r\nb\r\nc\rd"},
        {nul, "a·b"},
        {"\t\x0b\x0c\x1f\x7f", "\t····"},
        {"\xc2\x85", "·"},  // U+0085, a C1 control
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.input), c.shown) << c.input;
}

TEST(PreviewTextTest, EveryHighByteAsTheSystemCodePageTableHasIt) {
    // glibc's converter is an independent copy of the published table; it
    // refuses the five undefined bytes.
    iconv_t cd = ::iconv_open("UTF-8", "CP1250");
    // iconv_open reports failure as -1 cast to the handle type, not as null.
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    for (int b = 0x80; b <= 0xFF; ++b) {
        // The leading x keeps the tested byte away from the start of the text, where a byte-order
        // mark would be.
        char in[3] = {'x', static_cast<char>(b), static_cast<char>(0xFF)};  // 0xFF keeps it invalid UTF-8
        char out[8] = {};
        // Starts at the second byte with a length of one, so iconv converts the tested byte alone.
        // It moves `op` past what it wrote, which makes out..op exactly the expected UTF-8.
        char* ip = in + 1;
        char* op = out;
        std::size_t il = 1, ol = sizeof out;
        const bool known = ::iconv(cd, &ip, &il, &op, &ol) != static_cast<std::size_t>(-1);
        // The closing ˙ is what the helper byte 0xFF stands for in code page 1250.
        const std::string expected = "x" + (known ? std::string(out, op) : "\ufffd") + "˙";
        EXPECT_EQ(decode(std::string(in, 3)), expected) << std::hex << b;
    }
    ::iconv_close(cd);
}

TEST(PreviewTextTest, OneMebibyteAndTheCut) {
    // The note follows the kept text after an empty line, with the same \r\n line ends that the
    // decoder produces.
    const std::string note = "\r\n\r\n[… pokazano pierwszy 1 MB pliku]";
    // Exactly 1 MiB: no note; one byte more: the note.
    EXPECT_EQ(decode(std::string(MiB, 'a')), std::string(MiB, 'a'));
    EXPECT_EQ(decode(std::string(MiB + 1, 'a')), std::string(MiB, 'a') + note);
    // A two-, three- and four-byte character torn by the cut: the UTF-8 text
    // stays UTF-8, the torn character is left out.
    for (const std::string ch : {"ż", "€", "😀"}) {
        // `inside` is how many bytes of the character fall before the cut. For the three-byte € it
        // is 1, then 2; with 2, the text is MiB - 2 letters and two bytes of €, and just the
        // letters may remain.
        for (std::size_t inside = 1; inside < ch.size(); ++inside) {
            std::string text(MiB - inside, 'a');
            text += ch;
            // Pushes the text well past the limit, and none of these letters may show up in the
            // result.
            text += std::string(MiB, 'b');
            EXPECT_EQ(decode(text), std::string(MiB - inside, 'a') + note) << ch << " " << inside;
        }
    }
    // A character that ends right at the cut stays.
    std::string whole(MiB - 2, 'a');
    // ż takes two bytes, so it fills the last two places of the first MiB exactly.
    whole += "ż";
    whole += "bbb";
    EXPECT_EQ(decode(whole), std::string(MiB - 2, 'a') + "ż" + note);
    // Invalid UTF-8 earlier in the first MiB still means code page 1250.
    std::string mixed(MiB + 10, 'a');
    // 0xB3 cannot start a UTF-8 character and is ł in code page 1250. ł takes two bytes in the
    // result, so the nine bytes compared are eight characters.
    mixed[5] = '\xb3';
    EXPECT_EQ(decode(mixed).substr(0, 9), "aaaaałaa");
}

// ---- Reading ----

Bytes file_bytes(const fs::path& p) {
    const std::string s = test::read_file(p);
    return bytes_of(s);
}

// A null password opens the archive with empty credentials. A failed opening is recorded and gives
// a null pointer, so callers must assert on the result before they use it.
std::shared_ptr<const OpenedArchive> open_path(const fs::path& path, const char* password = nullptr) {
    Credentials c;
    if (password) c.password = SecretBuffer::from_slice(std::string_view(password));
    auto opened = open_any(path, c);
    if (!opened) {
        ADD_FAILURE() << path << ": " << opened.error().message();
        return nullptr;
    }
    return std::make_shared<const OpenedArchive>(std::move(*opened));
}

// Forces Suite::none on its own copy of the spec, because the archive is then opened without a
// password. Specs passed here need not set the suite.
std::shared_ptr<const OpenedArchive> own_archive(const TempDir& t, std::string_view file, test::ContainerSpec spec) {
    spec.suite = Suite::none;
    const fs::path path = t / fs::path(std::string(file));
    test::write_single(path, test::build_container(spec).bytes);
    return open_path(path);
}

// The result starts as an empty success and means nothing until read_row() has replaced it.
struct Read {
    Result<Bytes> result = Bytes{};
    std::uint64_t most_done = 0;  // the largest byte count the progress reported
};

// Takes the file row with this name from the listing. When there is none, the row carries just the
// path, so that read_preview_bytes itself has to report the missing entry; the "Brak pliku" checks
// rely on this.
Read read_row(const OpenedArchive& opened, std::string_view name, const CancelFlag& cancel) {
    const Listing listing = opened.entries();
    ListingRow row;
    row.path = std::string(name);
    for (const ListingRow& r : listing)
        if (r.path == name && !r.is_dir()) row = r;
    Read out;
    out.result = read_preview_bytes(opened, row,
                                    [&out](const Progress& p) { out.most_done = std::max(out.most_done, p.done); },
                                    cancel);
    return out;
}

// The flag lives on this stack frame, which is enough because the read finishes before the
// function returns.
Read read_row(const OpenedArchive& opened, std::string_view name) {
    const CancelFlag never{false};
    return read_row(opened, name, never);
}

// Success becomes "(read)", so comparing with an expected error fails with a readable text instead
// of asking a successful result for its error.
std::string error_of(const Read& r) { return r.result ? std::string("(read)") : r.result.error().message(); }

TEST(PreviewReadTest, OwnFormatLimitsDigestsAndFrames) {
    TempDir t;
    // The limit is 67108864 bytes, 64 MiB, and is inclusive: this entry must still be read whole.
    const std::string exact(PREVIEW_ENTRY_LIMIT, 'a');
    {
        test::ContainerSpec spec;
        // With 4 MiB blocks the 64 MiB entry is spread over 16 frames, so the read also has to
        // join them in order.
        spec.block_size = 4 * MiB;
        spec.items = {{"katalog", "", true}, {"katalog/duzy.txt", exact}};
        auto opened = own_archive(t, "exact.varlo", spec);
        ASSERT_TRUE(opened);
        const Read r = read_row(*opened, "katalog/duzy.txt");
        ASSERT_TRUE(r.result) << error_of(r);
        EXPECT_EQ(r.result->size(), PREVIEW_ENTRY_LIMIT);
        EXPECT_TRUE(std::all_of(r.result->begin(), r.result->end(), [](std::uint8_t b) { return b == 'a'; }));
    }
    {
        // One byte more is refused before any frame is read: the frames
        // here are spoilt, and the error is still the size.
        test::ContainerSpec spec;
        // Built by hand rather than through own_archive(), because the bytes must be changed
        // between building and writing. The suite therefore has to be set here.
        spec.suite = Suite::none;
        spec.block_size = 4 * MiB;
        spec.items = {{"duzy.txt", exact + "a"}};
        test::BuiltContainer built = test::build_container(spec);
        // The manifest gives the place where the entry's first frame begins in the container; the
        // overwritten 24 bytes start there.
        const std::uint64_t first = built.manifest.entries[0].offset;
        std::fill_n(built.bytes.begin() + static_cast<std::ptrdiff_t>(first), 24, std::uint8_t{0xEE});
        test::write_single(t / "over.varlo", built.bytes);
        auto opened = open_path(t / "over.varlo");
        ASSERT_TRUE(opened);
        const Read r = read_row(*opened, "duzy.txt");
        EXPECT_EQ(error_of(r), "Przerwano ze względów bezpieczeństwa: plik ma 67108865 B - za duży do podglądu");
        // Nothing was ever reported as read, which confirms that the refusal came from the
        // declared size.
        EXPECT_EQ(r.most_done, 0u);
    }

    // Both edits change the file list and leave the frames intact. The first gives a digest that
    // the content cannot match; the second sends a.txt to the frame that belongs to b.txt.
    const struct {
        std::string_view label;
        std::function<void(archive::Manifest&)> edit;
        std::string_view error;
    } spoilt[] = {
        {"wrong digest", [](archive::Manifest& m) { m.entries[0].sha256 = std::string(64, '0'); },
         "Naruszona integralność archiwum: SHA-256 pliku a.txt się nie zgadza"},
        {"frame out of place", [](archive::Manifest& m) { m.entries[0].offset = m.entries[1].offset; },
         "Naruszona integralność archiwum: ramka jest nie na swoim miejscu"},
    };
    // The same file name is written again for each case, so the archive has to be opened anew
    // every time.
    for (const auto& c : spoilt) {
        test::ContainerSpec spec;
        spec.items = {{"a.txt", "pierwszy"}, {"b.txt", "drugi"}};
        spec.edit_manifest = c.edit;
        auto opened = own_archive(t, "spoilt.varlo", spec);
        ASSERT_TRUE(opened) << c.label;
        EXPECT_EQ(error_of(read_row(*opened, "a.txt")), c.error) << c.label;
    }

    // A file list that gives a 1 KiB entry 70 frames of 1 MiB: reading stops
    // past the limit, whatever the list says.
    test::ContainerSpec spec;
    spec.block_size = MiB;
    spec.items = {{"maly.txt", std::string(70 * MiB, '\0')}};
    // 1024 passes the check of the declared size, so only the count kept while reading can stop
    // the 70 MiB.
    spec.edit_manifest = [](archive::Manifest& m) { m.entries[0].size = 1024; };
    auto opened = own_archive(t, "frames.varlo", spec);
    ASSERT_TRUE(opened);
    const Read r = read_row(*opened, "maly.txt");
    // This message has no byte count, unlike the one for a declared size over the limit: the
    // refusal comes in the middle of reading.
    EXPECT_EQ(error_of(r), "Przerwano ze względów bezpieczeństwa: plik za duży do podglądu");
    EXPECT_LE(r.most_done, PREVIEW_ENTRY_LIMIT);
}

// Runs the tool's information command; a non-zero exit makes the tests that need it skip instead
// of fail.
bool have_7zz() { return test::run_tool("7zz i").first == 0; }

TEST(PreviewReadTest, ZipEntriesStoredDeflatedAndEncrypted) {
    if (!have_7zz()) GTEST_SKIP() << "7zz missing";
    TempDir t;
    const std::string text = test::polish_text(200000);
    write_file(t / "dane" / "tekst.txt", text);
    write_file(t / "dane" / "pod" / "b.txt", "drugi");
    // The tool is run from inside this folder, so the entries are named tekst.txt and pod/b.txt,
    // without a leading dane/.
    const std::string in = (t / "dane").string();
    const struct {
        std::string_view file;
        std::string options;
        const char* password;
    } kinds[] = {
        {"stored.zip", "-mm=Copy", nullptr},
        {"deflate.zip", "-mm=Deflate", nullptr},
        {"aes.zip", "-mem=AES256 -ptajne", "tajne"},
    };
    for (const auto& k : kinds) {
        const fs::path zip = t / fs::path(std::string(k.file));
        ASSERT_EQ(test::run_tool("cd " + in + " && 7zz a -tzip " + k.options + " " + zip.string() + " .").first, 0);
        auto opened = open_path(zip, k.password);
        ASSERT_TRUE(opened) << k.file;
        const Read r = read_row(*opened, "tekst.txt");
        ASSERT_TRUE(r.result) << k.file << ": " << error_of(r);
        EXPECT_EQ(std::string(r.result->begin(), r.result->end()), text) << k.file;
        EXPECT_EQ(error_of(read_row(*opened, "brak.txt")), "Brak pliku brak.txt w archiwum.") << k.file;
    }
    // The encrypted entry of an archive held without a password.
    ForeignArchive bare = new_foreign_archive(t / "aes.zip", ArchiveFormat::zip, nullptr);
    // Constructed directly with a null password instead of through open_path(), so the lack of a
    // password has to come up at the read.
    const OpenedArchive without(std::move(bare));
    EXPECT_EQ(error_of(read_row(without, "tekst.txt")), "Archiwum jest zaszyfrowane. Podaj hasło.");
}

// Sets the declared uncompressed size of every entry (local headers and the
// central directory) to `size`.
void understate_sizes(Bytes& zip, std::uint32_t size) {
    // ZIP numbers are little-endian, so the lowest byte goes first: 1000 becomes E8 03 00 00.
    const auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) zip[at + i] = static_cast<std::uint8_t>(size >> (8 * i));
    };
    // 46 is the length of a central directory header without its variable fields, so the writes
    // below stay inside the buffer. A shorter local header is not missed, since the directory
    // follows it. The scan goes by signature bytes and does not parse the file.
    for (std::size_t i = 0; i + 46 <= zip.size(); ++i) {
        if (zip[i] != 'P' || zip[i + 1] != 'K') continue;
        // The uncompressed size sits at offset 22 of a local header (PK 3 4) and at offset 24 of a
        // central directory header (PK 1 2). Both are changed so that they agree.
        if (zip[i + 2] == 3 && zip[i + 3] == 4) put(i + 22);
        if (zip[i + 2] == 1 && zip[i + 3] == 2) put(i + 24);
    }
}

TEST(PreviewReadTest, ZipHeaderThatUnderstatesItsSizeReadsNoMoreThanTheLimit) {
    if (!have_7zz()) GTEST_SKIP() << "7zz missing";
    TempDir t;
    write_file(t / "dane" / "zera.txt", std::string(70 * MiB, '\0'));
    ASSERT_EQ(test::run_tool("cd " + (t / "dane").string() + " && 7zz a -tzip -mm=Deflate -mx=1 " +
                             (t / "z.zip").string() + " zera.txt")
                  .first,
              0);
    Bytes zip = file_bytes(t / "z.zip");
    // The first size is far below the limit and the second equals it, so neither can be refused
    // for its declared size. The second pass patches the same buffer again, which works because
    // the signatures are untouched.
    for (const std::uint32_t declared : {1000u, 67108864u}) {
        understate_sizes(zip, declared);
        test::write_single(t / "lie.zip", zip);
        auto opened = open_path(t / "lie.zip");
        ASSERT_TRUE(opened);
        const Read r = read_row(*opened, "zera.txt");
        EXPECT_FALSE(r.result) << declared;
        // The bound lets one byte past the limit through. The real content is 73,400,320 bytes, so
        // a read that ran on to the end would fail here.
        EXPECT_LE(r.most_done, PREVIEW_ENTRY_LIMIT + 1) << declared;
    }
}

// A solid 7z: two large entries, then the wanted one last in the block.
struct SolidSeven {
    // Must stay the first member: members are initialised in order of declaration, and `path` is
    // built from it.
    TempDir t;
    fs::path path = t / "solid.7z";
    std::string wanted = test::polish_text(5000);

    SolidSeven() {
        // 5 MiB here and 3 MiB in a2.bin put 8 MiB in front of z.txt. The random part hardly
        // compresses, so the block keeps a real size on disk.
        write_file(t / "in" / "a1.bin", test::random_bytes(3 * MiB, 1) + std::string(2 * MiB, 'x'));
        write_file(t / "in" / "a2.bin", std::string(3 * MiB, 'y'));
        write_file(t / "in" / "z.txt", wanted);
        // -ms=1g allows one solid block to take all three files, and -mqs=off keeps them from
        // being sorted by type, so the order on the command line holds.
        const std::string cmd = "cd " + (t / "in").string() + " && 7zz a -t7z -ms=1g -mx=1 -mqs=off " +
                                path.string() + " a1.bin a2.bin z.txt";
        // Googletest's ASSERT macros cannot be used in a constructor, so the failure is only
        // recorded and the test goes on to its own checks.
        if (test::run_tool(cmd).first != 0) ADD_FAILURE() << cmd;
    }
};

TEST(PreviewReadTest, SevenZipEntryLastInItsSolidBlockAndCancelInTheWalk) {
    if (!have_7zz()) GTEST_SKIP() << "7zz missing";
    SolidSeven s;
    {
        // The fixture is what the test says: one block, the wanted entry last.
        auto reader = sevenz::open_7z(s.path, nullptr, 1);
        ASSERT_TRUE(reader);
        ASSERT_EQ(reader->folders().size(), 1u);
        ASSERT_EQ(reader->entries().back().name, "z.txt");
    }
    auto opened = open_path(s.path);
    ASSERT_TRUE(opened);
    // A solid block is one compressed stream, so the 8 MiB before z.txt have to be unpacked first
    // and must not appear in the result.
    const Read r = read_row(*opened, "z.txt");
    ASSERT_TRUE(r.result) << error_of(r);
    EXPECT_EQ(std::string(r.result->begin(), r.result->end()), s.wanted);
    EXPECT_EQ(error_of(read_row(*opened, "brak.txt")), "Brak pliku brak.txt w archiwum.");

    // Cancelled once the walk reported its first mebibyte: it stops there,
    // long before the wanted entry.
    CancelFlag cancel{false};
    std::uint64_t most = 0;
    const Listing listing = opened->entries();
    ListingRow row;
    for (const ListingRow& l : listing)
        if (l.path == "z.txt") row = l;
    auto cancelled = read_preview_bytes(*opened, row,
                                        [&](const Progress& p) {
                                            // Keeps the largest count seen, so that the final
                                            // check covers reports made after the flag was set
                                            // too.
                                            most = std::max(most, p.done);
                                            EXPECT_EQ(p.phase, ProgressPhase::unpacking);
                                            // The callback sets the flag from inside the read,
                                            // which has to notice it by itself. A report of zero
                                            // bytes does not trigger it, so the walk is under way
                                            // by then.
                                            if (p.done > 0) cancel.store(true);
                                        },
                                        cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::cancelled);
    // a1.bin alone is 5 MiB, so a count below 4 MiB means that the walk ended inside the first
    // entry.
    EXPECT_LT(most, 4 * MiB);
}

// ---- The window ----

struct PreviewWindow : FakeWindow {
    // The test's own hold on the archive the app was given; row_of() searches its listing.
    std::shared_ptr<const OpenedArchive> opened;

    // The first assignment copies the pointer and the second moves it, so the order matters: the
    // other way round `opened` would be left null.
    void hold(std::shared_ptr<const OpenedArchive> a) {
        opened = a;
        app.flow.write()->opened_archive = std::move(a);
    }
    // Sets the selection straight on the fake list control. The numbers are positions in the
    // archive's listing, as row_of() returns them.
    void select(std::vector<std::size_t> rows) {
        host.control(ctl::contents_list)->selection = std::move(rows);
    }
    std::size_t row_of(std::string_view name) {
        const Listing l = opened->entries();
        for (std::size_t i = 0; i < l.size(); ++i)
            if (l[i].path == name) return i;
        // After a missing name the function still has to return a row, so the failure is recorded
        // and 0 returned; later errors in that test may only follow from this.
        ADD_FAILURE() << name;
        return 0;
    }
    // Previews the row and runs the task it started here, as the worker would.
    void preview(std::string_view name) {
        select({row_of(name)});
        // Comparing with the count from before shows that this call started exactly one task,
        // however many ran earlier in the window.
        const std::size_t before = flows.requests.size();
        preview_entry(app);
        ASSERT_EQ(flows.requests.size(), before + 1) << name;
        ASSERT_EQ(flows.calls.back(), "start_task preview \"Podgląd\"");
        TaskState state;
        // Runs the request on the test's own thread, so the page can be checked as soon as
        // preview() returns.
        TaskOutcome outcome = run_request(flows.requests.back(), state);
        // The success and failure paths go through the same functions that fill the page or show
        // the box. Any outcome other than these two would make std::get throw and fail the test.
        if (auto* done = std::get_if<PreviewedOutcome>(&outcome))
            show_preview(app, std::move(*done));
        else
            show_task_error(app, std::get<FailedOutcome>(outcome).error, "preview");
    }
};

TEST(PreviewWindowTest, PagePerKind) {
    TempDir t;
    test::ContainerSpec spec;
    // list.txt holds code page 1250 bytes, one per letter: 17 characters and the line end make the
    // 18 B expected below. The size shown is thus the stored one, not that of the longer UTF-8
    // text.
    spec.items = {{"dok", "", true},
                  {"dok/list.txt", "Za\xbf\xf3\xb3\xe6 g\xea\x9cl\xb9 ja\x9f\xf1\n"},
                  {"dok/raport.pdf", "%PDF-1.4"},
                  {"dok/dane.bin", "\x01\x02"},
                  {"dok/obraz.png", "not really a picture"},
                  {"dok/zly.png", "garbage"},
                  {"dok/\u202eevil.txt", "x"}};
    PreviewWindow w;
    w.hold(own_archive(t, "a.varlo", spec));
    ASSERT_TRUE(w.opened);
    // A decoder that goes by content: "garbage" is refused and other bytes give the same picture.
    // The page is thus tested without Qt, and "not really a picture" can serve as an image.
    w.app.decode_image = [](std::span<const std::uint8_t> b) -> ImageDecoding {
        if (std::string_view(reinterpret_cast<const char*>(b.data()), b.size()) == "garbage")
            return std::string("Nieobsługiwany albo uszkodzony obraz.");
        PreviewImage img;
        img.width = 3000;
        img.height = 2000;
        img.scaled_width = 2400;
        img.scaled_height = 1600;
        // The number of pixels has to match the scaled size, one value per pixel.
        img.pixels.assign(std::size_t{2400} * 1600, 0xFF336699u);
        return img;
    };
    const std::string sep = "  \u00b7  ";
    // The digest remark appears for text and for the kinds without a preview. A picture shows its
    // dimensions in that place, and a refused one ends after its size. U+202E would reverse the
    // text after it, so title and info line must show it escaped.
    const struct {
        std::string_view name;
        std::string title;
        std::string info;
        std::string text;  // empty: not checked
        bool image;
    } cases[] = {
        {"dok/list.txt", "list.txt", "dok/list.txt" + sep + "18 B" + sep + "SHA-256 zgodne",
         "Zażółć gęślą jaźń\r\n", false},
        {"dok/raport.pdf", "raport.pdf", "dok/raport.pdf" + sep + "8 B" + sep + "SHA-256 zgodne",
         "Ten typ pliku otworzy domyślny program - kliknij „Otwórz w programie…”.\r\nPlik trafi do "
         "folderu tymczasowego, ze znacznikiem pochodzenia, jeśli ma go archiwum.",
         false},
        {"dok/dane.bin", "dane.bin", "dok/dane.bin" + sep + "2 B" + sep + "SHA-256 zgodne",
         "Brak podglądu tego typu pliku. Możesz zapisać go osobno („Zapisz jako…”).", false},
        {"dok/obraz.png", "obraz.png", "dok/obraz.png" + sep + "20 B" + sep + "3000×2000 px", "",
         true},
        {"dok/zly.png", "zly.png", "dok/zly.png" + sep + "7 B",
         "Nieobsługiwany albo uszkodzony obraz.", false},
        {"dok/\u202eevil.txt", "\\u{202E}evil.txt",
         "dok/\\u{202E}evil.txt" + sep + "1 B" + sep + "SHA-256 zgodne", "x", false},
    };
    // One window serves for the whole table, so the order counts: zly.png right after obraz.png
    // shows that a refused picture clears the one before it and brings the text field back.
    for (const auto& c : cases) {
        w.preview(c.name);
        EXPECT_EQ(w.app.page, Page::preview) << c.name;
        EXPECT_EQ(w.at(ctl::preview_title).text, c.title) << c.name;
        EXPECT_EQ(w.at(ctl::preview_info).text, c.info) << c.name;
        EXPECT_EQ(w.app.preview_is_image, c.image) << c.name;
        EXPECT_EQ(w.app.preview_image.read()->has_value(), c.image) << c.name;
        EXPECT_EQ(w.at(ctl::preview_text).visible, !c.image) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(w.at(ctl::preview_text).text, c.text) << c.name;
        }
        auto previewed = w.app.flow.read()->previewed;
        ASSERT_TRUE(previewed);
        // The kept name is the raw one from the archive; the escaping applies to the labels alone.
        EXPECT_EQ(previewed->name, c.name);
    }
    EXPECT_TRUE(w.dialogs.shown.empty());
}

TEST(PreviewWindowTest, NothingSelectedFolderRowsErrorsAndOtherFormats) {
    TempDir t;
    test::ContainerSpec spec;
    spec.items = {{"dok", "", true}, {"dok/a.txt", "abc"}};
    // Entry 1 is dok/a.txt, after the folder. With its digest changed the archive still opens and
    // lists, and the error comes when the file is read.
    spec.edit_manifest = [](archive::Manifest& m) { m.entries[1].sha256 = std::string(64, 'f'); };
    PreviewWindow w;

    preview_entry(w.app);  // no archive: nothing
    EXPECT_TRUE(w.dialogs.shown.empty());

    w.hold(own_archive(t, "a.varlo", spec));
    ASSERT_TRUE(w.opened);
    show_page(w.app, Page::contents);
    w.select({});
    preview_entry(w.app);
    EXPECT_EQ(w.dialogs.shown, std::vector<std::string>{"box 0 Podgląd: Zaznacz plik na liście."});
    w.select({w.row_of("dok")});
    preview_entry(w.app);
    // A selected folder does nothing at all: no task, and the count of boxes stays at the one from
    // the empty selection.
    EXPECT_TRUE(w.flows.requests.empty());
    EXPECT_EQ(w.dialogs.shown.size(), 1u);

    // A failed read: the box over the contents page, nothing previewed.
    w.preview("dok/a.txt");
    EXPECT_EQ(w.app.page, Page::contents);
    EXPECT_EQ(w.dialogs.shown.back(),
              "box 1 Podgląd: Naruszona integralność archiwum: SHA-256 pliku dok/a.txt się nie zgadza");
    EXPECT_FALSE(w.app.flow.read()->previewed);
    // A cancelled one: back to the contents page without a box.
    const std::size_t boxes = w.dialogs.shown.size();
    show_task_error(w.app, CoreError::cancelled(), "preview");
    EXPECT_EQ(w.app.page, Page::contents);
    EXPECT_EQ(w.dialogs.shown.size(), boxes);

    // While a task runs, the preview does not start.
    w.app.flow.write()->task = std::make_shared<TaskState>();
    w.select({w.row_of("dok/a.txt")});
    preview_entry(w.app);
    // The one request counted here is the earlier failed read. The task is reset right after,
    // otherwise it would also hold back the tar.gz case and hide its refusal.
    EXPECT_EQ(w.flows.requests.size(), 1u);
    w.app.flow.write()->task.reset();

    // tar.gz: refused with the format's name, no task.
    write_file(t / "in" / "a.txt", "abc");
    // -C leaves the folder out of the stored name, so the entry is plain a.txt.
    ASSERT_EQ(test::run_tool("tar czf " + (t / "a.tar.gz").string() + " -C " + (t / "in").string() + " a.txt").first,
              0);
    w.hold(open_path(t / "a.tar.gz"));
    ASSERT_TRUE(w.opened);
    w.select({w.row_of("a.txt")});
    preview_entry(w.app);
    EXPECT_EQ(w.flows.requests.size(), 1u);
    EXPECT_EQ(w.dialogs.shown.back(), "box 1 Podgląd: Nieobsługiwane: podglad pojedynczego pliku w formacie TAR.GZ");
}

// ---- Opening a private copy ----

mode_t mode_of(const fs::path& p) {
    // lstat describes a symbolic link itself instead of its target. A missing path gives 0, which
    // matches neither of the modes expected below.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Random bytes from a list: 00..01, 00..02, ...
struct CountingRandom {
    // Carries on across calls of fill(), so folder names in one test follow each other without
    // repeats.
    std::uint8_t next = 1;
    std::vector<std::string> drawn;
    RandomFill fill() {
        // The function captures `this`, so the CountingRandom must outlive it. A six-byte buffer
        // first gets 000000000001 in hex, and `drawn` keeps each value so that a test can rebuild
        // the folder's name.
        return [this](std::span<std::uint8_t> buf) -> Status {
            std::fill(buf.begin(), buf.end(), std::uint8_t{0});
            buf.back() = next++;
            drawn.push_back(hex_lower(buf));
            return {};
        };
    }
};

// Puts an entry straight into the flow, as if a preview had just finished, so no archive has to be
// read.
void hold_previewed(FakeWindow& w, std::string name, std::string_view bytes) {
    w.app.flow.write()->previewed = PreviewedEntry{std::move(name), bytes_of(bytes)};
}

TEST(PreviewOpenTest, PrivateFolderPrivateFileMarkAndRemoval) {
    TempDir t;
    const fs::path runtime = t / "run";
    fs::create_directories(runtime);
    // Sends the private folders into the test's own directory, where they can be counted and
    // compared.
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());
    // Planted under the first two names the random source gives.
    const fs::path other = t / "cudzy";
    // One name is taken by a real folder and the other by a link to a folder. Neither may be
    // reused or followed, so the first usable name is the third.
    fs::create_directories(other);
    fs::create_directories(runtime / "Varlo-podglad-000000000001");
    fs::create_directory_symlink(other, runtime / "Varlo-podglad-000000000002");

    write_file(t / "a.zip", "zip");
    const std::string origin = "https://example.org/a.zip";
    // Needs a file system that stores user extended attributes; without one the test stops here.
    ASSERT_EQ(::setxattr((t / "a.zip").c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0), 0);

    FakeWindow w;
    open_entry_externally(w.app);  // nothing previewed: nothing happens
    EXPECT_TRUE(w.dialogs.shown.empty());

    // The origin mark is read from the archive at this path, so it must be set before the entry is
    // opened.
    w.app.flow.write()->archive_path = t / "a.zip";
    hold_previewed(w, "dok/skrypt.sh", "#!/bin/sh\necho x\n");
    CountingRandom random;
    open_entry_externally(w.app, random.fill());
    const fs::path folder = runtime / "Varlo-podglad-000000000003";
    const fs::path file = folder / "skrypt.sh";
    ASSERT_EQ(w.dialogs.shown, std::vector<std::string>{"open " + file.string()});
    EXPECT_EQ(mode_of(folder), 0700u);
    // The script gets no execute bit, and group and others get no access to either the file or its
    // folder.
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(test::read_file(file), "#!/bin/sh\necho x\n");
    char value[64] = {};
    const ssize_t n = ::getxattr(file.c_str(), "user.xdg.origin.url", value, sizeof value);
    // getxattr returns -1 when the mark is missing and adds no terminating zero, so the string is
    // built from the returned length, or is empty.
    EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), origin);
    // The planted folder and the link's target got nothing.
    EXPECT_TRUE(fs::is_empty(runtime / "Varlo-podglad-000000000001"));
    EXPECT_TRUE(fs::is_empty(other));

    // An archive without a mark gives a copy without one.
    write_file(t / "b.zip", "zip");
    w.app.flow.write()->archive_path = t / "b.zip";
    open_entry_externally(w.app, random.fill());
    const fs::path second = runtime / "Varlo-podglad-000000000004" / "skrypt.sh";
    EXPECT_EQ(w.dialogs.shown.back(), "open " + second.string());
    // A negative result means that the attribute is not there.
    EXPECT_LT(::getxattr(second.c_str(), "user.xdg.origin.url", value, sizeof value), 0);

    // Ending the run removes the folders it made, and only those.
    remove_preview_folders(w.app);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(fs::exists(second.parent_path()));
    // The planted folder has the same name prefix as the app's own, so removal has to go by what
    // the app recorded and not by a name pattern.
    EXPECT_TRUE(fs::exists(runtime / "Varlo-podglad-000000000001"));
    EXPECT_TRUE(fs::is_directory(other));
}

TEST(PreviewOpenTest, NamesTheFolderJoinRefusesAndAFailingRandomSource) {
    TempDir t;
    test::ScopedEnv env("XDG_RUNTIME_DIR", t.path().string());
    FakeWindow w;
    // The folder part of a name is dropped before the check, which is why ../x opens as x while
    // a/.. is refused for the .. that remains. An empty last component, as in dok/, becomes plik.
    const struct {
        std::string name;
        std::string shown;  // the box, or the opened path below the folder
    } cases[] = {
        {"../x", "open x"},  // the last component alone is used
        {"dok/", "open plik"},
        {"..", "box 1 Podgląd: Niebezpieczna ścieżka w archiwum: .."},
        {"a/..", "box 1 Podgląd: Niebezpieczna ścieżka w archiwum: .."},
        // A backslash is a character of a name on this system: one file.
        {"..\\x", "open ..\\x"},
        {"a\\..", "box 1 Podgląd: Niebezpieczna ścieżka w archiwum: a\\.."},
    };
    CountingRandom random;
    for (const auto& c : cases) {
        hold_previewed(w, c.name, "abc");
        open_entry_externally(w.app, random.fill());
        std::string shown = w.dialogs.shown.back();
        // The last value drawn names the folder of this case. Cutting it out leaves "open x",
        // where 5 is the length of "open "; box texts do not start this way and stay whole.
        const std::string folder = (t / ("Varlo-podglad-" + random.drawn.back())).string() + "/";
        if (shown.rfind("open " + folder, 0) == 0) shown = "open " + shown.substr(5 + folder.size());
        EXPECT_EQ(shown, c.shown) << c.name;
    }
    // No random bytes: refused, no folder made.
    const auto before = std::distance(fs::directory_iterator(t.path()), fs::directory_iterator());
    // `before` is the reference because folders of the earlier cases are still there, so the
    // directory is not empty at this point.
    hold_previewed(w, "a.txt", "abc");
    open_entry_externally(w.app, [](std::span<std::uint8_t>) -> Status { return CoreError::io_errno(EIO); });
    // rfind with position 0 is a test for the beginning of the string; the rest of the message is
    // left open.
    EXPECT_EQ(w.dialogs.shown.back().rfind("box 1 Podgląd: ", 0), 0u);
    EXPECT_EQ(std::distance(fs::directory_iterator(t.path()), fs::directory_iterator()), before);
    remove_preview_folders(w.app);
    // The directory is empty again, so the cases that ended in a box left nothing behind either.
    EXPECT_TRUE(fs::is_empty(t.path()));
}

}  // namespace
}  // namespace varlo::gui

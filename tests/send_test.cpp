// Shipments: names, digests, the recipient instructions and the preparation
// of a whole shipment folder.
#include "core/services/send.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/base/digests.h"
#include "core/base/util.h"
#include "core/formats/mod.h"
#include "core/services/win.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/peer_tool.h"
#include "tests/support/random_data.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// These three texts are matched in full, both by the name rules and by prepare_shipment, so a
// reworded message in the service has to be changed here as well. The first one also covers an
// empty name, since zero characters is below the lower bound.
const char LENGTH[] = "Nazwa przesyłki musi mieć od 1 do 60 znaków.";
const char CHARS[] = "Nazwa przesyłki może zawierać tylko litery, cyfry, spację, '-' i '_'.";
const char RESERVED[] = "Ta nazwa jest zarezerwowana w Windows (np. CON, NUL). Wybierz inną.";

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Hashes a string held in memory in a single call, which gives the tests an expected value that
// does not depend on how the service splits its reads.
std::string sha256_hex(std::string_view bytes) {
    return hex_lower(sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// The search resumes one byte after the last hit, so overlapping matches would count separately:
// "aa" is found twice in "aaa". The line endings counted here cannot overlap.
std::size_t count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Trimming comes before the other rules: "   " is refused for its length, " CON " as a reserved
// name. A tab at the end is dropped, while one inside the name is a forbidden character. Reserved
// names match whatever their case, as "nul" and "Com1" show.
TEST(ShipmentNameTest, Rules) {
    // A null second member marks a name that must be accepted; otherwise it is the exact refusal
    // text.
    const std::pair<std::string, const char*> cases[] = {
        {"  Raport  ", nullptr},
        {"\u00A0\u3000Raport\t\n", nullptr},
        {repeat("a", 60), nullptr},
        {repeat("ż", 60), nullptr},  // 120 bytes, 60 characters
        {"Zażółć 2024", nullptr},
        {"Отчёт_1", nullptr},
        {"Rok-\u216B \u00BD", nullptr},  // a letter number and another number
        {"", LENGTH},
        {"   ", LENGTH},
        {repeat("a", 61), LENGTH},
        {repeat("ż", 61), LENGTH},
        {"Raport.2024", CHARS},
        {"a/b", CHARS},
        {"raport\tkoncowy", CHARS},
        {"x\xFF", CHARS},
        {"nul", RESERVED},
        {"Com1", RESERVED},
        {"LPT9", RESERVED},
        {" CON ", RESERVED},
    };
    for (const auto& [name, error] : cases) {
        const Status s = check_shipment_name(name);
        if (!error) {
            EXPECT_TRUE(s) << name << ": " << s.error().message();
            continue;
        }
        ASSERT_FALSE(s) << name;
        EXPECT_EQ(s.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(s.error().detail_text(), error) << name;
    }
    // Trimming also removes Unicode spaces such as U+3000 and U+00A0, and leaves the name's own
    // letters as they were.
    EXPECT_EQ(trim_shipment_name("  Raport  "), "Raport");
    EXPECT_EQ(trim_shipment_name("\u3000Zażółć\u00A0"), "Zażółć");
}

TEST(ShipmentLayoutTest, SizesAndNames) {
    TempDir dir;
    write_file(dir / "a.bin", std::string(100, 'a'));
    write_file(dir / "sub/b.bin", std::string(20, 'b'));
    write_file(dir / "sub/deeper/c.bin", std::string(3, 'c'));
    // A missing path adds nothing and is no error: 100 + 0 + 20 = 120.
    EXPECT_EQ(total_file_size({dir / "a.bin", dir / "missing", dir / "sub/b.bin"}), 120u);
    EXPECT_EQ(total_file_size({}), 0u);
    // Folders are walked to their full depth, unlike the plain file sum above: 20 + 3 from sub,
    // 100 from a.bin and 0 for the missing path give 123.
    EXPECT_EQ(shipment_input_size({dir / "sub", dir / "a.bin", dir / "missing"}), 123u);
    // A path that ends in a slash has no file name. It yields an empty string in its place, so the
    // result stays aligned with the input by index.
    EXPECT_EQ(file_name_list({"/", "x/Raport.varlo.001", "plik.txt", "folder/"}),
              (std::vector<std::string>{"", "Raport.varlo.001", "plik.txt", ""}));
}

// ---------------------------------------------------------------------------
// Digests.

TEST(ShipmentDigestTest, PartsEmptyFilesAndProgress) {
    TempDir dir;
    // The sizes fix the number of snapshots: 5,000,000 bytes need two reads of at most 4 MiB, the
    // empty file reports none and "koniec" needs one, which makes three. The total is 5,000,000 +
    // 0 + 6.
    const std::string parts[] = {std::string(5000000, 'x'), "", "koniec"};
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(dir / ("Raport.varlo.00" + std::to_string(i + 1)));
        write_file(files.back(), parts[i]);
    }
    std::vector<Progress> seen;
    const CancelFlag cancel{false};
    // The callback appends without a lock, so this test relies on progress calls that do not
    // overlap, although 3 is passed as the thread count.
    auto h = hash_shipment_files(files, [&](const Progress& p) { seen.push_back(p); }, cancel, 3);
    ASSERT_TRUE(h) << h.error().message();
    ASSERT_EQ(h->files.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(h->files[i].path, files[i]);
        EXPECT_EQ(h->files[i].sha256, sha256_hex(parts[i]));
        EXPECT_EQ(h->files[i].size, parts[i].size());
    }
    // The well-known SHA-256 of zero bytes: an empty part still gets a digest and a place in the
    // list.
    EXPECT_EQ(h->files[1].sha256,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // The package digest covers the contents joined in list order, not the digests of the files,
    // so changing the order of the parts would change it.
    EXPECT_EQ(h->package_sha256, sha256_hex(parts[0] + parts[1] + parts[2]));
    // One snapshot per read of at most 4 MiB; the last one reaches the total.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].done, 4194304u);
    EXPECT_EQ(seen.back().done, 5000006u);
    EXPECT_EQ(seen.back().total, 5000006u);
    EXPECT_EQ(seen.back().threads, 3u);
    EXPECT_EQ(seen.back().phase, ProgressPhase::hashing);

    // One file is its own package digest.
    auto one = hash_shipment_files({files[2]}, nullptr, cancel, 1);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->package_sha256, one->files[0].sha256);
}

TEST(ShipmentDigestTest, FailuresAndCancel) {
    TempDir dir;
    write_file(dir / "a", "abc");
    CancelFlag cancel{false};
    // The first file is readable and the second does not exist. One unreadable file fails the
    // whole call instead of giving a partial result.
    auto missing = hash_shipment_files({dir / "a", dir / "b"}, nullptr, cancel, 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::io);

    // The flag is already up when the call starts, so even a file of three bytes must not come
    // back as a success.
    cancel = true;
    auto before = hash_shipment_files({dir / "a"}, nullptr, cancel, 1);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().kind(), ErrorKind::cancelled);

    CancelFlag later{false};
    // The flag goes up in the first progress call. The same file is listed twice so that work is
    // still left at that moment and the cancellation has something to stop.
    auto after_read = hash_shipment_files(
        {dir / "a", dir / "a"}, [&](const Progress&) { later = true; }, later, 1);
    ASSERT_FALSE(after_read);
    EXPECT_EQ(after_read.error().kind(), ErrorKind::cancelled);
}

TEST(ShipmentDigestTest, ShortFormAndCheckErrors) {
    EXPECT_EQ(short_fingerprint("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
              "E3B0C442\u20267852B855");
    // With fewer than eight characters both halves are the whole text, so "abc" appears twice.
    EXPECT_EQ(short_fingerprint("abc"), "ABC\u2026ABC");
    // Halves are cut by characters, not bytes: the Polish letters take two bytes each in UTF-8,
    // and a cut by bytes would keep just four of them. Upper-casing has to handle them too.
    EXPECT_EQ(short_fingerprint("ąęółśżźćń0123456789"), "ĄĘÓŁŚŻŹĆ\u202623456789");

    // A cancellation passes through unchanged, so the caller can still tell it from a failure. A
    // wrong password at this stage becomes "tampered", with the original message kept in brackets.
    const CoreError cancelled = shipment_check_error(CoreError::cancelled());
    EXPECT_EQ(cancelled.kind(), ErrorKind::cancelled);
    const CoreError wrong = shipment_check_error(CoreError::wrong_password());
    EXPECT_EQ(wrong.kind(), ErrorKind::tampered);
    EXPECT_EQ(wrong.detail_text(), "przesyłka nie przeszła sprawdzenia (" +
                                       CoreError::wrong_password().message() + ")");
}

// ---------------------------------------------------------------------------
// Recipient instructions.

TEST(ShipmentReadmeTest, OneFileAndParts) {
    const std::string one = render_readme(
        readme_values("Raport", {"Raport.varlo"}, "2025-03-14 09:05:07", true));
    EXPECT_EQ(count(one, "\n"), 33u);
    EXPECT_NE(one.find("\nPliki przesyłki: Raport.varlo\n"), std::string::npos);
    EXPECT_NE(one.find("\n3. Kliknij dwukrotnie plik Raport.varlo.\n4. Wpisz hasło otrzymane od "
                       "nadawcy.\n"),
              std::string::npos);
    EXPECT_NE(one.find("\nPrzygotowano:    2025-03-14 09:05:07\n"), std::string::npos);
    EXPECT_NE(one.find("\n      " + std::string(PRODUCT_WEB_ADDRESS) + "\n"), std::string::npos);
    EXPECT_NE(one.find("\nHasło NIE jest w tej wiadomości."), std::string::npos);
    // No brace is left, which shows that no placeholder was missed. This works because none of the
    // values passed in contains one.
    EXPECT_EQ(one.find('{'), std::string::npos);
    // The template with its placeholders filled by themselves is the template:
    // 1431 bytes in 33 lines.
    ReadmeValues same{"{nazwa}", "{lista_plikow_archiwum}", "{data_czas}", "{akapit_haslo}",
                      "{adres}", "{pierwszy_plik}", "{uwaga_czesci}", "{krok_haslo}"};
    EXPECT_EQ(render_readme(same).size(), 1431u);

    const std::string parts = render_readme(readme_values(
        "Raport", {"Raport.varlo.001", "Raport.varlo.002", "Raport.varlo.003", "Raport.varlo.004"},
        "2025-03-14 09:05:07", false));
    // One line more than for a single file: step 3 gains the sentence about joining the parts. The
    // file list shows the first and last names with the count, so it stays on one line however
    // many parts there are.
    EXPECT_EQ(count(parts, "\n"), 34u);
    EXPECT_NE(parts.find("\nPliki przesyłki: Raport.varlo.001 ... Raport.varlo.004 - razem 4 "
                         "części\n"),
              std::string::npos);
    EXPECT_NE(parts.find("\n3. Kliknij dwukrotnie plik Raport.varlo.001 (ten z końcówką .001).\n"
                         "   Varlo sam połączy wszystkie części.\n4. Hasło nie jest potrzebne.\n"),
              std::string::npos);
    EXPECT_NE(parts.find("\nPrzesyłka NIE jest zaszyfrowana. Nie wymaga hasła.\n"),
              std::string::npos);

    // Each replacement works on the result of the ones before it.
    const std::string chained =
        render_readme(readme_values("{adres}", {"a.varlo"}, "{nazwa}", false));
    // The name is filled in before the address, so "{adres}" given as a name is itself replaced
    // later on.
    EXPECT_NE(chained.find("Nazwa przesyłki: " + std::string(PRODUCT_WEB_ADDRESS)),
              std::string::npos);
    // The date goes in after the name, so "{nazwa}" given as a date finds its replacement already
    // done and stays as text. Reordering the replacements would break one of these two checks.
    EXPECT_NE(chained.find("Przygotowano:    {nazwa}"), std::string::npos);
}

TEST(ShipmentReadmeTest, ALineSaysHowManyChosenItemsAreNotInThePackage) {
    const std::string text = render_readme(
        readme_values("Raport", {"Raport.varlo"}, "2025-03-14 09:05:07", true, 3));
    // The 33 lines of the one-file text plus the line on left-out items, which stands right after
    // the date and before the blank line.
    EXPECT_EQ(count(text, "\n"), 34u);
    EXPECT_NE(text.find("\nPrzygotowano:    2025-03-14 09:05:07\n"
                        "Pominięto:       3 (plików lub folderów nie dało się dołączyć - nie ma "
                        "ich w przesyłce)\n\n"),
              std::string::npos)
        << text;
    // None left out: no such line, the template as it is.
    const std::string whole = render_readme(
        readme_values("Raport", {"Raport.varlo"}, "2025-03-14 09:05:07", true, 0));
    EXPECT_EQ(whole.find("Pominięto"), std::string::npos);
    EXPECT_EQ(count(whole, "\n"), 33u);
}

TEST(ShipmentReadmeTest, WrittenWithByteOrderMarkAndCrLf) {
    TempDir dir;
    // A "\n" gains a "\r" unless one already precedes it, so text that has CR LF endings is not
    // doubled. A lone "\r" is kept. For empty text the file holds just the three bytes of the byte
    // order mark.
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb\n", "a\r\nb\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"a\rb", "a\rb"},
        {"a\r\r\nb", "a\r\r\nb"},
        {"", ""},
    };
    const fs::path file = dir / "INSTRUKCJA_DLA_ODBIORCY.txt";
    // The old content is longer than any text written below, so a write that did not truncate the
    // file would leave its tail behind and fail the comparison.
    write_file(file, "dluzsza stara tresc, ktora musi zniknac\n");
    for (const auto& [text, written] : cases) {
        ASSERT_TRUE(write_text_file(file, text));
        EXPECT_EQ(read_file(file), "\xEF\xBB\xBF" + written) << text;
    }
    // The link points to a file that does not exist. Following it would create that file outside
    // the chosen name, so the write must fail and the target must still be absent afterwards.
    fs::create_symlink(dir / "elsewhere.txt", dir / "link.txt");
    auto r = write_text_file(dir / "link.txt", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::io);
    EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
}

// ---------------------------------------------------------------------------
// Preparation.

SendOptions small_options(const fs::path& out, std::optional<std::string> password = "haslo") {
    SendOptions o;
    o.name = "Raport";
    o.output_folder = out;
    // Without a value the option stays unset and the shipment is made unencrypted. That differs
    // from a password that is set but empty, which prepare_shipment refuses.
    if (password) o.password = SecretBuffer::from_slice(*password);
    // The encrypted shipment test expects this same number in its last progress snapshot.
    o.threads = 2;
    o.kdf = KdfParams{64, 1, 1};
    o.channel = Channel::cloud;
    return o;
}

fs::path base_folder(const fs::path& out, std::string_view name = "Raport") {
    // The date is read at the time of this call, so the result matches a shipment folder made on
    // the same local day.
    return out / ("DoWysylki_" + std::string(name) + "_" + local_date_text());
}

std::vector<fs::path> listing(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(e.path(), dir));
    // Directory iteration has no guaranteed order, so the paths are sorted before they are
    // compared. Folders are listed as well as files.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> entry_names(const fs::path& archive, const char* password) {
    Credentials c;
    // A null password leaves the credentials empty, as needed for an unencrypted archive.
    if (password) c.password = SecretBuffer::from_slice(std::string_view(password));
    auto opened = open_any(archive, c);
    EXPECT_TRUE(opened) << opened.error().message();
    std::vector<std::string> names;
    // A failed opening is recorded as a test failure above and gives an empty list, so the caller
    // goes on without touching a missing result.
    if (opened)
        for (const auto& e : opened->entries()) names.push_back(e.path);
    return names;
}

TEST(PrepareShipmentTest, EncryptedShipmentWholeAndChecked) {
    TempDir dir;
    // Two names that differ only in case must both survive packing. The texts are 11 and 13 bytes
    // long, which the size check below relies on.
    write_file(dir / "docs/a.txt", "mala litera");
    write_file(dir / "docs/A.txt", "wielka litera");
    write_file(dir / "docs/sub/dane.bin", std::string(70000, 'q'));
    fs::create_directories(dir / "out");
    std::vector<Progress> seen;
    std::mutex m;
    const CancelFlag cancel{false};
    auto r = prepare_shipment({dir / "docs"}, small_options(dir / "out"),
                              [&](const Progress& p) {
                                  // The packing runs with two threads, so the list is guarded in
                                  // case progress calls arrive from more than one of them.
                                  std::lock_guard lock(m);
                                  seen.push_back(p);
                              },
                              cancel);
    ASSERT_TRUE(r) << r.error().message();

    const fs::path folder = base_folder(dir / "out");
    EXPECT_EQ(r->folder, folder);
    EXPECT_EQ(listing(folder),
              (std::vector<fs::path>{"do_wyslania", "do_wyslania/INSTRUKCJA_DLA_ODBIORCY.txt",
                                     "do_wyslania/Raport.varlo", "zostaje_u_nadawcy",
                                     "zostaje_u_nadawcy/RAPORT_PRZESYLKI.pdf"}));
    const fs::path archive = folder / "do_wyslania/Raport.varlo";
    // The order matters to callers: the archive comes first and the instructions last. The report
    // for the sender is returned separately and must not be among the files to send.
    EXPECT_EQ(r->to_send, (std::vector<fs::path>{
                              archive, folder / "do_wyslania/INSTRUKCJA_DLA_ODBIORCY.txt"}));
    EXPECT_EQ(r->receipt, folder / "zostaje_u_nadawcy/RAPORT_PRZESYLKI.pdf");
    const std::string bytes = read_file(archive);
    ASSERT_EQ(r->parts.size(), 1u);
    EXPECT_EQ(r->parts[0].path, archive);
    EXPECT_EQ(r->parts[0].size, bytes.size());
    EXPECT_EQ(r->parts[0].sha256, sha256_hex(bytes));
    // With a single part the digest of the whole archive equals the digest of that part.
    EXPECT_EQ(r->archive_sha256, sha256_hex(bytes));
    // The ellipsis is three bytes in UTF-8, and the pattern matches those bytes literally between
    // the two groups of eight hex digits.
    EXPECT_TRUE(std::regex_match(r->short_sum, std::regex("[0-9A-F]{8}\u2026[0-9A-F]{8}")));
    // The identifier is the 16 bytes at offset 68 of the archive, written as 32 lower-case hex
    // digits. A change of the header layout that moves them shows up here.
    EXPECT_EQ(r->archive_id, hex_lower(bytes.substr(68, 16)));
    EXPECT_EQ(r->encryption, "AES-256-GCM");
    EXPECT_EQ(r->files, 3u);  // a.txt and A.txt are two files here
    EXPECT_EQ(r->bytes_in, 70000u + 11 + 13);
    EXPECT_EQ(r->bytes_out, bytes.size());

    // The archive opens with the password only, names hidden, every file intact.
    auto names = entry_names(archive, "haslo");
    // Sorted by bytes, so "A.txt" comes before "a.txt" in the expected list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs/A.txt", "docs/a.txt", "docs/sub",
                                               "docs/sub/dane.bin"}));
    // Without a password the opening itself fails, so not even the file names can be listed.
    Credentials none;
    auto locked = open_any(archive, none);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind(), ErrorKind::password_required);

    const std::string readme = read_file(folder / "do_wyslania/INSTRUKCJA_DLA_ODBIORCY.txt");
    // A reverse search limited to position 0 tests for a prefix without scanning the rest of the
    // text.
    EXPECT_EQ(readme.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_EQ(count(readme, "\r\n"), 33u);
    // The same count as for "\r\n" above, so no line ends in a bare "\n".
    EXPECT_EQ(count(readme, "\n"), 33u);
    EXPECT_NE(readme.find("3. Kliknij dwukrotnie plik Raport.varlo.\r\n"), std::string::npos);
    EXPECT_EQ(read_file(r->receipt).rfind("%PDF-1.7", 0), 0u);

    // Phases: the pack driver's, then verifying, hashing and documents last.
    auto first_of = [&](ProgressPhase p) {
        return std::find_if(seen.begin(), seen.end(), [&](auto& s) { return s.phase == p; }) -
               seen.begin();
    };
    EXPECT_LT(first_of(ProgressPhase::packing), first_of(ProgressPhase::verifying));
    EXPECT_LT(first_of(ProgressPhase::verifying), first_of(ProgressPhase::hashing));
    EXPECT_EQ(seen.back().phase, ProgressPhase::documents);
    EXPECT_EQ(seen.back().threads, 2u);
}

TEST(PrepareShipmentTest, WithoutPassword) {
    TempDir dir;
    write_file(dir / "a.txt", "jawna tresc");
    write_file(dir / "A.txt", "inna jawna tresc");
    const CancelFlag cancel{false};
    // Two inputs whose names differ only in case are two files: both are sent.
    auto r = prepare_shipment({dir / "a.txt", dir / "A.txt", dir / "a.txt"},
                              small_options(dir.path(), std::nullopt), nullptr, cancel);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->encryption, "brak");
    EXPECT_EQ(r->files, 2u);
    // The repeated a.txt is counted once: 11 bytes from it and 16 from A.txt.
    EXPECT_EQ(r->bytes_in, 11u + 16);
    EXPECT_EQ(entry_names(r->to_send[0], nullptr).size(), 2u);
    const std::string readme = read_file(r->to_send[1]);
    EXPECT_NE(readme.find("Przesyłka NIE jest zaszyfrowana. Nie wymaga hasła."), std::string::npos);
    EXPECT_NE(readme.find("4. Hasło nie jest potrzebne."), std::string::npos);
}

// The instructions and the report say when the shipment was ready: the time
// is read when they are written, after packing, not when the run began. The
// test waits after packing until the clock has passed the second the run
// began in, so a time read before packing shows.
TEST(PrepareShipmentTest, DocumentsCarryTheTimeTheyWereWritten) {
    TempDir dir;
    write_file(dir / "a.txt", "tresc");
    std::mutex m;
    std::optional<std::string> began;
    bool waited = false;
    const CancelFlag cancel{false};
    auto r = prepare_shipment(
        {dir / "a.txt"}, small_options(dir.path()),
        [&](const Progress& p) {
            std::lock_guard lock(m);
            // Taken at the first progress call, so it is no earlier than the start of the run.
            if (!began) began = local_time_text().date_time;
            if (p.phase != ProgressPhase::verifying || waited) return;
            waited = true;
            // The text has a resolution of one second, so the loop ends when the clock shows the
            // next one. The callback blocks meanwhile, which holds the run at the verifying phase,
            // before the documents are written.
            while (local_time_text().date_time == *began)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        },
        cancel);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(began && waited);
    const std::string readme = read_file(r->to_send.back());
    // The match refers to characters inside readme, so readme has to stay alive and unchanged
    // while it is used.
    std::smatch found;
    ASSERT_TRUE(std::regex_search(
        readme, found, std::regex("Przygotowano: +([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8})")))
        << readme;
    // Year first and fixed-width fields make the order of the texts the order of the times.
    EXPECT_GT(found[1].str(), *began);
    // The time is compressed or encoded inside the PDF, so pdftotext extracts it; the test needs
    // that tool installed. Both documents must carry the same time.
    const auto [rc, text] =
        test::run_tool("pdftotext -enc UTF-8 " + test::shell_quote(r->receipt.native()) + " -");
    ASSERT_EQ(rc, 0);
    EXPECT_NE(text.find(found[1].str()), std::string::npos) << text;
}

TEST(PrepareShipmentTest, DuplicateInputsFolderNumbersAndOutputInsideInput) {
    TempDir dir;
    write_file(dir / "docs/x.txt", "x");
    const CancelFlag cancel{false};
    const fs::path out = dir / "docs";  // the shipments land inside what is sent

    // A folder of the first name exists and holds a file: it stays untouched.
    const fs::path taken = base_folder(out);
    write_file(taken / "cudzy.txt", "nie ruszac");
    std::vector<fs::path> folders;
    for (int run = 0; run < 2; ++run) {
        // The working directory belongs to the whole process. It is restored before the assertion
        // below, because a failed ASSERT leaves the test at once and would skip the restoring.
        const fs::path cwd = fs::current_path();
        fs::current_path(dir.path());
        // Three spellings of one folder: relative, absolute and with a "..". They must be
        // recognised as the same input, or x.txt would be packed more than once.
        auto r = prepare_shipment({"docs", dir / "docs", "docs/../docs"},
                                  small_options(out, std::nullopt), nullptr, cancel);
        fs::current_path(cwd);
        ASSERT_TRUE(r) << r.error().message();
        folders.push_back(r->folder);
        // Packed once, and never into itself (an older shipment is the user's data).
        const std::vector<std::string> names = entry_names(r->to_send[0], nullptr);
        EXPECT_EQ(std::count(names.begin(), names.end(), "docs/x.txt"), 1);
        // The folder of the current run must be absent from its own archive. On the second run the
        // folder ending in "(2)" may be packed, since the prefix tested then ends in "(3)".
        const std::string own = "docs/" + r->folder.filename().string();
        for (const std::string& n : names) EXPECT_NE(n.rfind(own, 0), 0u) << n;
        EXPECT_NE(std::find(names.begin(), names.end(),
                            "docs/" + taken.filename().string() + "/cudzy.txt"),
                  names.end());
    }
    // The plain name is taken, so numbering starts at 2, and the second run finds 2 taken as well.
    EXPECT_EQ(folders, (std::vector<fs::path>{taken.string() + " (2)", taken.string() + " (3)"}));
    EXPECT_EQ(listing(taken), std::vector<fs::path>{"cudzy.txt"});
    EXPECT_EQ(read_file(taken / "cudzy.txt"), "nie ruszac");

    // A run that fails after choosing its folder removes only its own.
    const fs::path text_font = dir / "font.ttf";
    // Plain text in place of a font makes the run fail while the PDF report is produced, when the
    // folder has already been chosen. Number 4 is the next free one, so that is the folder which
    // must be gone.
    write_file(text_font, "zwykly tekst\n");
    auto failed = prepare_shipment({dir / "docs/x.txt"}, small_options(out, std::nullopt), nullptr,
                                   cancel, text_font);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(failed.error().detail_text(), "PDF font: UnknownMagic");
    EXPECT_FALSE(fs::exists(taken.string() + " (4)"));
    EXPECT_EQ(listing(taken), std::vector<fs::path>{"cudzy.txt"});
}

TEST(PrepareShipmentTest, RefusedBeforeAnythingIsMade) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    write_file(dir / "plik", "nie folder");
    const CancelFlag cancel{false};
    // Each case starts from options that would be accepted and breaks one thing, so the expected
    // text points to a single cause.
    struct Case {
        std::vector<fs::path> inputs;
        SendOptions options;
        std::string text;
    };
    std::vector<Case> cases;
    auto add = [&](std::vector<fs::path> inputs, auto change, std::string text) {
        SendOptions o = small_options(dir / "out");
        change(o);
        cases.push_back({std::move(inputs), std::move(o), std::move(text)});
    };
    fs::create_directories(dir / "out");
    add(
        {dir / "a.txt"}, [](SendOptions& o) { o.name = " "; }, LENGTH);
    add(
        {dir / "a.txt"}, [](SendOptions& o) { o.name = "Raport.2024"; }, CHARS);
    add(
        {dir / "a.txt"}, [](SendOptions& o) { o.name = "nul"; }, RESERVED);
    add({}, [](SendOptions&) {}, "Dodaj pliki albo foldery do wysłania.");
    // A password that is present but empty is an error and does not fall back to an unencrypted
    // shipment.
    add({dir / "a.txt"}, [](SendOptions& o) { o.password = SecretBuffer(); },
        "Hasło nie może być puste.");
    add({dir / "a.txt"}, [&](SendOptions& o) { o.output_folder = dir / "brak"; },
        "Folder " + (dir / "brak").string() + " nie istnieje.");
    // An existing file where a folder is expected gives the same message as a missing path.
    add({dir / "a.txt"}, [&](SendOptions& o) { o.output_folder = dir / "plik"; },
        "Folder " + (dir / "plik").string() + " nie istnieje.");
    for (const Case& c : cases) {
        auto r = prepare_shipment(c.inputs, c.options, nullptr, cancel);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(r.error().detail_text(), c.text);
        // The refusal must come before the shipment folder is created, so that no clean-up is
        // needed.
        EXPECT_TRUE(fs::is_empty(dir / "out")) << c.text;
    }
}

TEST(PrepareShipmentTest, AShipmentFolderThatCannotBeMadeIsNamed) {
    TempDir dir;
    write_file(dir / "a.txt", "a");
    fs::create_directories(dir / "out");
    // Other users need the execute bit on the temporary folder to reach "out" at all; otherwise
    // the failure would come from the wrong place.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    // Readable and searchable but without write permission: "out" passes as an existing folder,
    // and creating the shipment folder inside it is what fails.
    fs::permissions(dir / "out", fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const CancelFlag cancel{false};
    // The result is declared outside the block so it can be checked after the user is switched
    // back. Its first value is a stand-by that the call overwrites.
    Result<SendReport> r = CoreError::cancelled();
    {
        // The superuser is not held back by permission bits, so the run has to happen as an
        // ordinary user for the creation to be denied.
        test::AsOrdinaryUser user;
        r = prepare_shipment({dir / "a.txt"}, small_options(dir / "out"), nullptr, cancel);
    }
    fs::permissions(dir / "out", fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Błąd odczytu/zapisu: " +
                                       (dir / "out" / ("DoWysylki_Raport_" + local_date_text())).string() +
                                       ": Permission denied (os error 13)");
}

TEST(PrepareShipmentTest, CancelledAtEachStageLeavesNoFolder) {
    TempDir dir;
    // Random bytes hardly compress, so the archive stays near 9,000,000 bytes. That takes more
    // than one read of 4 MiB, and work remains when the hashing phase is cancelled at its first
    // snapshot.
    write_file(dir / "in/dane.bin", test::random_bytes(9000000, 7));
    fs::create_directories(dir / "out");
    for (const ProgressPhase phase :
         {ProgressPhase::packing, ProgressPhase::verifying, ProgressPhase::hashing}) {
        CancelFlag cancel{false};
        auto r = prepare_shipment({dir / "in"}, small_options(dir / "out"),
                                  [&](const Progress& p) {
                                      // The flag stays up once set, so the run has to stop in this
                                      // phase or soon after it and then remove the folder it has
                                      // made.
                                      if (p.phase == phase) cancel = true;
                                  },
                                  cancel);
        ASSERT_FALSE(r) << to_name(phase);
        EXPECT_EQ(r.error().kind(), ErrorKind::cancelled) << to_name(phase);
        EXPECT_TRUE(fs::is_empty(dir / "out")) << to_name(phase);
    }
}

// Mail shipments are the container's parts of 20,000,000 bytes.
TEST(PrepareShipmentTest, MailShipmentInParts) {
    TempDir dir;
    // Incompressible data of 45,000,000 bytes fills two parts of 20,000,000 and leaves about
    // 5,000,000 for a third. Compressible content could shrink into fewer parts.
    write_file(dir / "in/losowe.bin", test::random_bytes(45000000, 11));
    fs::create_directories(dir / "out");
    SendOptions o = small_options(dir / "out");
    o.channel = Channel::mail;
    const CancelFlag cancel{false};
    auto r = prepare_shipment({dir / "in"}, o, nullptr, cancel);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->parts.size(), 3u);
    std::string joined;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r->parts[i].path.filename(), "Raport.varlo.00" + std::to_string(i + 1));
        // The last part holds the remainder, so just the first two have the full size.
        if (i < 2) {
            EXPECT_EQ(r->parts[i].size, SHIPMENT_MAIL_PART_SIZE);
        }
        // Appended in the order of the list, because the archive digest covers the parts joined
        // from first to last.
        joined += read_file(r->parts[i].path);
    }
    EXPECT_EQ(r->archive_sha256, sha256_hex(joined));
    // Three parts and the instructions, which come last at index 3.
    EXPECT_EQ(r->to_send.size(), 4u);
    const std::string readme = read_file(r->to_send[3]);
    EXPECT_EQ(count(readme, "\r\n"), 34u);
    EXPECT_NE(readme.find("Raport.varlo.001 ... Raport.varlo.003 - razem 3 części"),
              std::string::npos);
    EXPECT_NE(readme.find("plik Raport.varlo.001 (ten z końcówką .001)."), std::string::npos);
}

}  // namespace
}  // namespace varlo

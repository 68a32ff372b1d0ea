// varlo-cli send run as a process: the shipment folder, its checks, the
// password decisions, the refusals and cancellation.
#include "cli/send.h"

#include <sys/stat.h>

#include <cstring>
#include <random>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/digests.h"
#include "core/base/util.h"
#include "core/services/win.h"
#include "tests/cli/run_cli.h"
#include "tests/support/random_data.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using test::read_file;
using test::run_cli;
using test::TempDir;
using test::write_file;

// Hashes the bytes the test reads back from disk, so the sums that varlo-cli prints are compared
// with the file as it was written. The digits are lower case, as in the text line and the JSON
// report.
std::string sha256_hex(std::string_view bytes) {
    return hex_lower(sha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

// The name a shipment folder gets: prefix, shipment name, then today's local date. The date is
// taken at the moment of the call, so it matches a run of the same local day. A second shipment of
// that name adds " (2)" after the date.
std::string folder_name(std::string_view name) {
    return "DoWysylki_" + std::string(name) + "_" + local_date_text();
}

// Runs pdftotext and collects its standard output. The path stands in single quotes for the shell,
// so it must not contain one itself. Error output is dropped: if the tool or the PDF is missing
// the result is an empty string, and the searches of the callers then fail.
std::string pdf_text(const fs::path& pdf) {
    std::string out;
    FILE* p = ::popen(("pdftotext -enc UTF-8 '" + pdf.string() + "' - 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A small folder of documents to send.
fs::path docs(const TempDir& tmp) {
    // This text is 16 bytes in UTF-8, because the Polish letter in it takes two. With the 30000
    // bytes of the other file the input comes to 30016 bytes, a total that several tests rely on.
    write_file(tmp / "docs/umowa.txt", "Umowa o dzieło\n");
    write_file(tmp / "docs/zalaczniki/skan.bin", std::string(30000, 'z'));
    // The output folder has to exist before the run, since send refuses a missing one instead of
    // creating it.
    fs::create_directories(tmp / "out");
    return tmp / "docs";
}

// The one run at the default key derivation: the shipment opens with the
// password, and later runs of the same day are numbered.
TEST(SendCommandTest, CloudShipmentWithPassword) {
    TempDir tmp;
    const std::string in = docs(tmp).string(), out = (tmp / "out").string();
    const auto run = run_cli({"send", in, "-o", out, "--channel", "cloud", "--name", "Raport",
                              "--password-stdin"},
                             {.input = "pw\n"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const fs::path folder = tmp / "out" / folder_name("Raport");
    const fs::path archive = folder / "do_wyslania/Raport.varlo";
    const fs::path readme = folder / "do_wyslania/INSTRUKCJA_DLA_ODBIORCY.txt";
    const fs::path receipt = folder / "zostaje_u_nadawcy/RAPORT_PRZESYLKI.pdf";
    const std::string digest = sha256_hex(read_file(archive));
    const auto lines = lines_of(run.out);
    // Seven lines is the whole text report when nothing was skipped; each skipped item would add
    // one more line after these.
    ASSERT_EQ(lines.size(), 7u) << run.out;
    EXPECT_EQ(lines[0], "Przesylka gotowa i sprawdzona: " + folder.string());
    EXPECT_EQ(lines[1], "Do wyslania (do_wyslania):");
    EXPECT_EQ(lines[2], "   Raport.varlo");
    EXPECT_EQ(lines[3], "   INSTRUKCJA_DLA_ODBIORCY.txt");
    EXPECT_EQ(lines[4], "Suma przesylki (SHA-256): " + digest);
    // The short sum has two groups of eight upper-case digits with an ellipsis between them. The
    // pattern checks only the shape; the comparison below ties the first group to the digest.
    EXPECT_TRUE(std::regex_match(lines[5], std::regex("Do podania odbiorcy:      "
                                                      "[0-9A-F]{8}\u2026[0-9A-F]{8}")))
        << lines[5];
    // The label and its padding are 20 + 6 = 26 ASCII bytes, so the first group starts at offset
    // 26. It must equal the first eight digits of the full sum, in upper case.
    EXPECT_EQ(lines[5].substr(26, 8), [&] {
        std::string s = digest.substr(0, 8);
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }());
    EXPECT_EQ(lines[6], "Potwierdzenie (zostaje u Ciebie): " + receipt.string());
    EXPECT_TRUE(run.err.ends_with("\n"));

    const std::string text = read_file(readme);
    // A search from the right limited to position 0 succeeds only if the text starts with these
    // bytes, the UTF-8 byte order mark. It lets Windows editors recognise the encoding of the
    // Polish letters.
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
    // The instructions for a shipment in one file have 33 lines; the mail test below expects 34
    // when the archive is split.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 33);
    // Finds a line feed without a carriage return before it. None may occur, because the recipient
    // reads this file on Windows.
    EXPECT_EQ(std::regex_search(text, std::regex("[^\r]\n")), false);
    EXPECT_NE(text.find("3. Kliknij dwukrotnie plik Raport.varlo.\r\n"), std::string::npos);

    // The archive is opened again by a separate process, first with the right password and then
    // with a wrong one, which has an exit code of its own, 2.
    const auto verify = run_cli({"verify", archive.string(), "--password-stdin"}, {.input = "pw\n"});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    const auto wrong = run_cli({"verify", archive.string(), "--password-stdin"}, {.input = "zle\n"});
    EXPECT_EQ(wrong.exit_code, 2);
    const std::string report = pdf_text(receipt);
    // The last piece is the file count and the input size: 16 + 30000 = 30016 bytes, divided by
    // 1024 gives 29.31, shown with a decimal comma as 29,3 KB.
    for (const char* piece : {"Raport przesyłki", "Tak", "AES-256-GCM / Argon2id", "2 / 29,3 KB"})
        EXPECT_NE(report.find(piece), std::string::npos) << piece << "\n" << report;

    // The same name again the same day: the next free numbers.
    for (const char* k : {" (2)", " (3)"}) {
        // The channel and the encryption differ from the first run, yet the folder name still
        // collides, so the number depends on the name and date alone. The loop must go in this
        // order, as each run takes the number that the next one has to skip.
        const auto again = run_cli(
            {"send", in, "-o", out, "--channel", "media", "--name", "Raport", "--no-password"});
        ASSERT_EQ(again.exit_code, 0) << again.err;
        EXPECT_EQ(lines_of(again.out)[0], "Przesylka gotowa i sprawdzona: " + folder.string() + k);
    }
}

TEST(SendCommandTest, JsonReportWithoutPassword) {
    TempDir tmp;
    const std::string in = docs(tmp).string(), out = (tmp / "out").string();
    // --no-password wins over --generate-password: no phrase, no encryption.
    const auto run = run_cli({"send", in, "-o", out, "--channel", "cloud", "--no-password",
                              "--generate-password", "--json", "--name", "Zażółć 2024"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // A generated phrase would be announced on standard error, so an empty stream also shows that
    // none was made.
    EXPECT_EQ(run.err, "");
    const auto lines = lines_of(run.out);
    ASSERT_FALSE(lines.empty());
    // In JSON mode the result is the last line of output; other events may come before it, so only
    // that line is parsed.
    const auto result = nlohmann::json::parse(lines.back());
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["command"], "send");
    const auto& r = result["report"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    // The JSON library iterates over an object in key order, so the list is alphabetical whatever
    // order the program wrote. A key added to or removed from the report has to be changed here
    // too.
    EXPECT_EQ(keys, (std::vector<std::string>{"archive_id", "archive_sha256", "bytes_in",
                                              "bytes_out", "encryption", "files", "folder",
                                              "parts", "receipt", "seconds", "short_sum",
                                              "skipped", "to_send", "warnings"}));
    const fs::path folder = tmp / "out" / folder_name("Zażółć 2024");
    const fs::path archive = folder / "do_wyslania/Zażółć 2024.varlo";
    EXPECT_EQ(r["folder"], folder.string());
    EXPECT_EQ(r["encryption"], "brak");
    EXPECT_EQ(r["files"], 2);
    // 16 is the byte length of the contract text, not its number of characters.
    EXPECT_EQ(r["bytes_in"], 30000 + 16);
    EXPECT_EQ(r["archive_sha256"], sha256_hex(read_file(archive)));
    // An unsplit archive is still listed as one part, and the digest of that part is the digest of
    // the whole archive. The explicit array call keeps the braces from being read as a plain
    // object.
    EXPECT_EQ(r["parts"], nlohmann::json::array({{{"path", archive.string()},
                                                  {"sha256", r["archive_sha256"]},
                                                  {"size", fs::file_size(archive)}}}));
    EXPECT_EQ(r["bytes_out"], fs::file_size(archive));
    EXPECT_TRUE(std::regex_match(r["archive_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(r["seconds"].is_number());
    // The archive and the instructions. The PDF report is not among them, because it stays with
    // the sender.
    EXPECT_EQ(r["to_send"].size(), 2u);
    const std::string readme = read_file(folder / "do_wyslania/INSTRUKCJA_DLA_ODBIORCY.txt");
    EXPECT_NE(readme.find("Przesyłka NIE jest zaszyfrowana."), std::string::npos);
    const std::string report = pdf_text(r["receipt"].get<std::string>());
    EXPECT_NE(report.find("Brak"), std::string::npos) << report;
    EXPECT_NE(report.find("Nie"), std::string::npos) << report;
    const auto verify = run_cli({"verify", archive.string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
}

TEST(SendCommandTest, ItemsLeftOutAreNamedAndCountedForTheRecipient) {
    // A name with a control character, a FIFO and a link cannot travel: the
    // text output names each as pack does, and the instructions and the
    // report say how many the shipment lacks.
    TempDir tmp;
    const fs::path in = docs(tmp);
    // The hexadecimal escape ends before the letter z, which is not a hexadecimal digit, so the
    // name contains the single control byte 1.
    write_file(in / "zly\x01znak.txt", "x");
    ASSERT_EQ(::mkfifo((in / "kolejka").c_str(), 0600), 0);
    fs::create_symlink(in / "umowa.txt", in / "skrot");
    const auto run = run_cli({"send", in.string(), "-o", (tmp / "out").string(), "--channel",
                              "cloud", "--name", "Raport", "--no-password"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto lines = lines_of(run.out);
    // The seven usual lines and one for each of the three skipped items.
    ASSERT_EQ(lines.size(), 10u) << run.out;
    // The skipped items come in order of name, not in the order they were created above.
    EXPECT_EQ(lines[7], "Pominieto: " + (in / "kolejka").string() + " (plik specjalny)");
    EXPECT_EQ(lines[8], "Pominieto: " + (in / "skrot").string() + " (dowiazanie/punkt polaczenia)");
    // The control byte is printed as a visible escape, so a file name cannot send raw control
    // codes to the terminal.
    EXPECT_EQ(lines[9], "Pominieto: " + (in / "zly").string() +
                            "\\u{0001}znak.txt (nazwa niedozwolona w archiwum)");

    const fs::path folder = tmp / "out" / folder_name("Raport");
    const std::string readme = read_file(folder / "do_wyslania/INSTRUKCJA_DLA_ODBIORCY.txt");
    EXPECT_NE(readme.find("\r\nPominięto:       3 (plików lub folderów nie dało się dołączyć - "
                          "nie ma ich w przesyłce)\r\n"),
              std::string::npos)
        << readme;
    const std::string report = pdf_text(folder / "zostaje_u_nadawcy/RAPORT_PRZESYLKI.pdf");
    // The two documents and their size are counted as before; the skipped items appear only in the
    // brackets.
    EXPECT_NE(report.find("2 / 29,3 KB (pominięto 3)"), std::string::npos) << report;

    // JSON lists the same three, as it always did.
    const auto json = run_cli({"send", in.string(), "-o", (tmp / "out").string(), "--channel",
                               "cloud", "--name", "Raport", "--no-password", "--json"});
    ASSERT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(lines_of(json.out).back())["report"]["skipped"].size(), 3u);
}

TEST(SendCommandTest, GeneratedPassphrase) {
    TempDir tmp;
    const std::string in = docs(tmp).string(), out = (tmp / "out").string();
    const auto run = run_cli({"send", in, "-o", out, "--channel", "media", "--name", "Tajne",
                              "--generate-password", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Six lower-case words joined by hyphens: one, then five more. The whole of standard error
    // must match, so nothing besides the phrase may be written there in JSON mode. The outer group
    // is the phrase itself.
    const std::regex shown("Wygenerowane haslo \\(zapisz je teraz\\): ([a-z]+(-[a-z]+){5})\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(run.err, m, shown)) << run.err;
    const std::string phrase = m[1];
    const auto r = nlohmann::json::parse(lines_of(run.out).back())["report"];
    EXPECT_EQ(r["encryption"], "AES-256-GCM");
    // The archive comes first in the list, ahead of the instructions.
    const std::string archive = r["to_send"][0];
    // Proves that the phrase shown to the user is the one the archive was encrypted with.
    EXPECT_EQ(run_cli({"verify", archive, "--password-stdin"}, {.input = phrase + "\n"}).exit_code,
              0);
}

TEST(SendCommandTest, RefusalsInTheirOrder) {
    TempDir tmp;
    const std::string in = docs(tmp).string(), out = (tmp / "out").string();
    const std::string no_source =
        "Podaj zrodlo hasla (--password-stdin/-env/-prompt, --generate-password) albo "
        "--no-password.";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const std::vector<std::string> ok_tail = {"-o", out, "--channel", "cloud", "--no-password"};
    // Builds a command line that is valid except perhaps for the name, so a refusal can only be
    // about the name.
    auto named = [&](std::string name) {
        std::vector<std::string> a = {"send", in, "--name", std::move(name)};
        a.insert(a.end(), ok_tail.begin(), ok_tail.end());
        return a;
    };
    // The first row lacks the channel, the output folder and the password source all at once, and
    // the channel is what gets reported. Sixty-one letters are one more than the limit; the sixty
    // that are still accepted are tested below.
    const Case cases[] = {
        {{"send", in}, 1, "Podaj sposob wysylki: --channel mail|cloud|media."},
        {{"send", in, "-o", out}, 1, "Podaj sposob wysylki: --channel mail|cloud|media."},
        {{"send", in, "--channel", "cloud", "--password-stdin"}, 1,
         "Podaj folder na wynik: -o <folder>."},
        {{"send", in, "-o", out, "--channel", "cloud"}, 1, no_source},
        {{"send", "-o", out, "--channel", "cloud", "--no-password"}, 1,
         "Dodaj pliki albo foldery do wysłania."},
        {{"send", in, "-o", (tmp / "brak").string(), "--channel", "cloud", "--no-password"}, 1,
         "Folder " + (tmp / "brak").string() + " nie istnieje."},
        {named(""), 1, "Nazwa przesyłki musi mieć od 1 do 60 znaków."},
        {named(std::string(61, 'a')), 1, "Nazwa przesyłki musi mieć od 1 do 60 znaków."},
        {named("Raport.2024"), 1,
         "Nazwa przesyłki może zawierać tylko litery, cyfry, spację, '-' i '_'."},
        {named("nul"), 1, "Ta nazwa jest zarezerwowana w Windows (np. CON, NUL). Wybierz inną."},
        {named("Com1"), 1, "Ta nazwa jest zarezerwowana w Windows (np. CON, NUL). Wybierz inną."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        // Each row gets the same input, so the one with --password-stdin has a password waiting
        // and is still refused for the missing folder.
        const auto r = run_cli(c.args, {.input = "pw\n"});
        EXPECT_EQ(r.exit_code, c.code);
        EXPECT_EQ(r.err, "\nBlad: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
        // A refusal must come before the shipment folder is made, so that nothing is left behind
        // for the user to clean up.
        EXPECT_TRUE(fs::is_empty(tmp / "out"));
    }
}

TEST(SendCommandTest, AcceptedNamesAndDefaultName) {
    TempDir tmp;
    const std::string in = docs(tmp).string(), out = (tmp / "out").string();
    // Blanks around a name are trimmed, 60 characters is the longest name allowed, and letters
    // need not be Latin. With no name the default already holds the date, so the folder name
    // carries the date twice.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"  Raport  ", "Raport"},
        {std::string(60, 'a'), std::string(60, 'a')},
        {"Отчёт_1", "Отчёт_1"},
        {std::nullopt, "Przesylka_" + local_date_text()},
    };
    for (const auto& [name, trimmed] : cases) {
        std::vector<std::string> args = {"send", in, "-o", out, "--channel", "media",
                                         "--no-password"};
        if (name) args.insert(args.end(), {"--name", *name});
        const auto r = run_cli(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const fs::path folder = tmp / "out" / folder_name(trimmed);
        EXPECT_TRUE(fs::exists(folder / "do_wyslania" / (trimmed + ".varlo"))) << folder;
    }
}

// A mail shipment is sent in parts of 20,000,000 bytes.
TEST(SendCommandTest, MailShipmentInParts) {
    TempDir tmp;
    // Random bytes do not compress, so the archive stays at about 45,000,000 bytes and needs three
    // parts: two full ones and a remainder of about 5,000,000.
    write_file(tmp / "in/losowe.bin", test::random_bytes(45000000, 3));
    fs::create_directories(tmp / "out");
    const auto run = run_cli({"send", (tmp / "in").string(), "-o", (tmp / "out").string(),
                              "--channel", "mail", "--name", "Raport", "--no-password", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const auto r = nlohmann::json::parse(lines_of(run.out).back())["report"];
    ASSERT_EQ(r["parts"].size(), 3u);
    std::string joined;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string path = r["parts"][i]["path"];
        EXPECT_TRUE(path.ends_with("/Raport.varlo.00" + std::to_string(i + 1))) << path;
        // Only the last part may be shorter than the limit.
        if (i < 2) {
            EXPECT_EQ(fs::file_size(path), 20000000u);
        }
        joined += read_file(path);
    }
    // The sum covers the parts joined in order, so a recipient can check it after putting the file
    // together again.
    EXPECT_EQ(r["archive_sha256"], sha256_hex(joined));
    // The three parts occupy places 0 to 2 of the list, and the instructions follow them.
    const std::string readme = read_file(r["to_send"][3].get<std::string>());
    EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 34);
    EXPECT_NE(readme.find("Raport.varlo.001 ... Raport.varlo.003 - razem 3 części"),
              std::string::npos);
}

TEST(SendCommandTest, CancelLineLeavesNoShipmentFolder) {
    TempDir tmp;
    // The fixed seed gives the same files in each run. Random content cannot be compressed, and
    // 120 files of 256 KiB make 30 MiB, so that with a single thread both phases last long enough
    // to be interrupted.
    std::mt19937 gen(5);
    std::string block(256 * 1024, '\0');
    for (int i = 0; i < 120; ++i) {
        for (char& c : block) c = static_cast<char>(gen());
        write_file(tmp / "in" / ("plik-" + std::to_string(i) + ".bin"), block);
    }
    fs::create_directories(tmp / "out");
    // During packing, and during the test read (a cancelled check stays a
    // cancellation, never "tampered").
    for (const char* phase : {"packing", "verifying"}) {
        SCOPED_TRACE(phase);
        const auto run = test::run_and_cancel(
            {"send", (tmp / "in").string(), "-o", (tmp / "out").string(), "--channel", "cloud",
             "--no-password", "--json", "--threads", "1"},
            phase);
        EXPECT_EQ(run.exit_code, 8) << run.out;
        const auto last = nlohmann::json::parse(lines_of(run.out).back());
        EXPECT_EQ(last["code"], "cancelled");
        // This also prepares the next round, which has to start from an empty output folder for
        // its own check to mean anything.
        EXPECT_TRUE(fs::is_empty(tmp / "out"));
    }
}

}  // namespace
}  // namespace varlo

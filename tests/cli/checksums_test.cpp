// hash and check, run as varlo-cli processes beside the system's own
// checksum tools.
#include "cli/checksums.h"

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/cli_main.h"
#include "core/base/digests.h"
#include "core/base/util.h"
#include "tests/cli/capture.h"
#include "tests/cli/run_cli.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using test::CliRunOptions;
using test::lines_of;
using test::run_cli;

CliRunOptions in(const fs::path& dir, std::string program = VARLO_BINARY_DIR "/bin/varlo-cli") {
    CliRunOptions o;
    o.cwd = dir.string();
    o.program = std::move(program);
    return o;
}

std::string hex_of(HashAlgo algo, std::string_view data) {
    StreamDigest d(algo);
    d.update({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    return d.finish_hex();
}

std::string noise(std::size_t len) {
    std::string s(len, '\0');
    std::uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    return s;
}

TEST(HashCheckTest, WrittenFileChecksHereAndWithSha512sum) {
    test::TempDir dir;
    const std::string a = "alpha\n", b = noise(70000);
    test::write_file(dir / "a", a);
    test::write_file(dir / "b", b);
    const auto hash = run_cli({"hash", "a", "b", "--algo", "sha512", "--write", "SHA512SUMS"}, in(dir.path()));
    ASSERT_EQ(hash.exit_code, 0) << hash.err;
    EXPECT_EQ(hash.err, "");
    EXPECT_EQ(hash.out, "SHA-256   " + hex_of(HashAlgo::sha256, a) + "  a\n" +
                            "SHA-512   " + hex_of(HashAlgo::sha512, a) + "\n" +
                            "SHA-256   " + hex_of(HashAlgo::sha256, b) + "  b\n" +
                            "SHA-512   " + hex_of(HashAlgo::sha512, b) + "\n");
    EXPECT_EQ(test::read_file(dir / "SHA512SUMS"),
              hex_of(HashAlgo::sha512, a) + "  a\n" + hex_of(HashAlgo::sha512, b) + "  b\n");

    const auto peer = run_cli({"-c", "SHA512SUMS"}, in(dir.path(), "/usr/bin/sha512sum"));
    EXPECT_EQ(peer.exit_code, 0) << peer.err;
    EXPECT_EQ(peer.out, "a: OK\nb: OK\n");

    const std::string all_ok = "OK        a\nOK        b\nSHA-512: zgodnych 2, niezgodnych 0, brakujacych 0\n";
    const auto here = run_cli({"check", "SHA512SUMS"}, in(dir.path()));
    EXPECT_EQ(here.exit_code, 0) << here.err;
    EXPECT_EQ(here.out, all_ok);
    // Names are found beside the checksum file, wherever the check runs from.
    const auto elsewhere = run_cli({"check", (dir / "SHA512SUMS").string()}, in("/"));
    EXPECT_EQ(elsewhere.exit_code, 0) << elsewhere.err;
    EXPECT_EQ(elsewhere.out, all_ok);

    test::write_file(dir / "b", b + "!");
    const auto changed = run_cli({"check", "SHA512SUMS"}, in(dir.path()));
    EXPECT_EQ(changed.exit_code, 3);
    EXPECT_EQ(changed.out,
              "OK        a\nNIEZGODNY b\nSHA-512: zgodnych 1, niezgodnych 1, brakujacych 0\n");
    fs::remove(dir / "a");
    const auto json = run_cli({"check", "SHA512SUMS", "--json"}, in(dir.path()));
    EXPECT_EQ(json.exit_code, 3);
    EXPECT_EQ(json.out,
              "{\"command\":\"check\",\"event\":\"result\",\"ok\":false,\"report\":{\"algorithm\":"
              "\"sha512\",\"malformed\":0,\"mismatched\":[\"b\"],\"missing\":[\"a\"],\"ok\":[]}}\n");
    EXPECT_NE(run_cli({"-c", "SHA512SUMS"}, in(dir.path(), "/usr/bin/sha512sum")).exit_code, 0);
}

// Absolute inputs and a checksum file in their folder, written from anywhere:
// the names are relative to the checksum file, so sha256sum -c finds them too.
TEST(HashCheckTest, AbsoluteInputsRelativeNames) {
    test::TempDir dir;
    test::write_file(dir / "set" / "x.txt", "x");
    test::write_file(dir / "set" / "sub" / "y.txt", "y");
    const auto hash = run_cli({"hash", (dir / "set").string(), "--write", (dir / "set" / "SHA256SUMS").string()},
                              in("/"));
    ASSERT_EQ(hash.exit_code, 0) << hash.err;
    EXPECT_EQ(test::read_file(dir / "set" / "SHA256SUMS"),
              hex_of(HashAlgo::sha256, "y") + "  sub/y.txt\n" + hex_of(HashAlgo::sha256, "x") + "  x.txt\n");
    const auto peer = run_cli({"-c", "SHA256SUMS"}, in(dir / "set", "/usr/bin/sha256sum"));
    EXPECT_EQ(peer.exit_code, 0) << peer.out << peer.err;
    // Hashing the folder again passes over the checksum file's old content.
    const auto again = run_cli({"hash", ".", "--write", "SHA256SUMS"}, in(dir / "set"));
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(test::read_file(dir / "set" / "SHA256SUMS"),
              hex_of(HashAlgo::sha256, "y") + "  sub/y.txt\n" + hex_of(HashAlgo::sha256, "x") + "  x.txt\n");
    EXPECT_EQ(run_cli({"check", "SHA256SUMS"}, in(dir / "set")).exit_code, 0);
}

// Every algorithm gives what the system's own tool for it gives, on files
// around the reading piece and one large enough to spread its digests over
// threads.
TEST(HashCheckTest, DigestsEqualThePeerTools) {
    test::TempDir dir;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""}, {"one", "x"}, {"piece", noise((1u << 20) + 1)}, {"large", noise((17u << 20) + 3)}};
    std::vector<std::string> args = {"hash", "--algo", "sha512,sha3,blake3", "--json"};
    for (const auto& [name, data] : files) {
        test::write_file(dir / name, data);
        args.push_back(name);
    }
    const auto run = run_cli(args, in(dir.path()));
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto doc = nlohmann::json::parse(run.out);
    EXPECT_EQ(doc["ok"], true);
    ASSERT_EQ(doc["files"].size(), files.size());

    const struct {
        const char* program;
        std::vector<std::string> args;
        int column;  // -1: the digest field of our row
    } peers[] = {
        {"/usr/bin/sha256sum", {}, -1},
        {"/usr/bin/sha512sum", {}, 0},
        {"/usr/bin/openssl", {"dgst", "-sha3-256", "-r"}, 1},
        {"/usr/bin/b3sum", {}, 2},
    };
    for (const auto& peer : peers) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            auto peer_args = peer.args;
            peer_args.push_back(files[i].first);
            const auto p = run_cli(peer_args, in(dir.path(), peer.program));
            ASSERT_EQ(p.exit_code, 0) << peer.program << " " << p.err;
            const std::string want = p.out.substr(0, p.out.find(' '));
            const auto& row = doc["files"][i];
            const std::string got = peer.column < 0 ? row["sha256"].get<std::string>()
                                                    : row["others"][peer.column][1].get<std::string>();
            EXPECT_EQ(got, want) << peer.program << " " << files[i].first;
        }
    }
    EXPECT_EQ(doc["files"][1]["others"][2][0], "BLAKE3");
    EXPECT_EQ(doc["files"][1]["size"], 1);
    EXPECT_TRUE(doc["files"][1]["error"].is_null());
}

TEST(HashCheckTest, UnreadableRowsAndNamesWithControls) {
    test::TempDir dir;
    const std::string evil = "e\x1b[2Jx";
    test::write_file(dir / evil, "data");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    const std::string h = hex_of(HashAlgo::sha256, "data");

    const auto text = run_cli({"hash", evil, "dangling", "--write", "SHA256SUMS"}, in(dir.path()));
    EXPECT_EQ(text.exit_code, 5);
    EXPECT_EQ(text.err, "");  // a failed row is no error line
    EXPECT_EQ(text.out, "SHA-256   " + h + "  e\\u{001B}[2Jx\n" +
                            "BLAD  dangling: dowiązanie symboliczne (nie jest czytane)\n");
    EXPECT_EQ(test::read_file(dir / "SHA256SUMS"), h + "  " + evil + "\n");

    const auto json = run_cli({"hash", "dangling", "--json"}, in(dir.path()));
    EXPECT_EQ(json.exit_code, 5);
    EXPECT_EQ(json.out,
              "{\"command\":\"hash\",\"event\":\"result\",\"files\":[{\"error\":\"dowiązanie symboliczne "
              "(nie jest czytane)\",\"others\":[],\"path\":\"dangling\",\"sha256\":null,\"size\":0}],"
              "\"ok\":false}\n");

    // What was written checks, and names read from a checksum file are
    // shown escaped too.
    test::write_file(dir / "SHA256SUMS",
                     test::read_file(dir / "SHA256SUMS") + h + "  gone\x1b]0;t\x07\n");
    const auto check = run_cli({"check", "SHA256SUMS"}, in(dir.path()));
    EXPECT_EQ(check.exit_code, 3);
    EXPECT_EQ(check.out,
              "OK        e\\u{001B}[2Jx\nBRAK      gone\\u{001B}]0;t\\u{0007}\n"
              "SHA-256: zgodnych 1, niezgodnych 0, brakujacych 1\n");
}

// What hash --write writes, check passes, and so does sha256sum -c run in
// the checksum file's folder: with the checksum file inside the hashed
// folder and above it, and names that sha256sum escapes among the files. A
// checksum file in a folder beside the files could name none of them: it is
// refused before anything is read.
TEST(HashCheckTest, WrittenFilesCheckInBothLayoutsAlsoWithSha256sum) {
    test::TempDir dir;
    const fs::path work = dir / "work";
    const fs::path docs = work / "documents";
    const std::vector<std::pair<std::string, std::string>> files = {{"a.txt", "alpha"},
                                                                    {"sub/b c.txt", "beta"},
                                                                    {"we\\ird", "w"},
                                                                    {"nowa\nlinia", "n"},
                                                                    {"sub/po\rwrot", "r"}};
    for (const auto& [name, data] : files) test::write_file(docs / name, data);
    const auto h = [](std::string_view data) { return hex_of(HashAlgo::sha256, data); };

    const struct {
        const char* layout;
        fs::path cwd;
        std::vector<std::string> args;
        fs::path sums;
    } layouts[] = {
        {"inside", docs, {"hash", ".", "--write", "SHA256SUMS"}, docs / "SHA256SUMS"},
        {"inside, absolute",
         "/",
         {"hash", docs.string(), "--write", (docs / "SHA256SUMS").string()},
         docs / "SHA256SUMS"},
        {"above", work, {"hash", "documents", "--write", "SHA256SUMS"}, work / "SHA256SUMS"},
        {"two above, from inside",
         docs / "sub",
         {"hash", "..", "--write", "../../../SUMS.sha256"},
         dir / "SUMS.sha256"},
    };
    for (const auto& l : layouts) {
        SCOPED_TRACE(l.layout);
        const auto hash = run_cli(l.args, in(l.cwd));
        ASSERT_EQ(hash.exit_code, 0) << hash.err;
        if (std::string_view(l.layout) == "above") {
            EXPECT_EQ(test::read_file(l.sums),
                      h("alpha") + "  documents/a.txt\n\\" + h("n") + "  documents/nowa\\nlinia\n" +
                          h("beta") + "  documents/sub/b c.txt\n\\" + h("r") +
                          "  documents/sub/po\\rwrot\n\\" + h("w") + "  documents/we\\\\ird\n");
        }
        const auto peer = run_cli({"-c", l.sums.filename().string()},
                                  in(l.sums.parent_path(), "/usr/bin/sha256sum"));
        EXPECT_EQ(peer.exit_code, 0) << peer.out << peer.err;
        const auto check = run_cli({"check", l.sums.string()}, in("/"));
        EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
        EXPECT_TRUE(check.out.ends_with("SHA-256: zgodnych 5, niezgodnych 0, brakujacych 0\n"))
            << check.out;
        fs::remove(l.sums);
    }

    // The layout that cannot check: nothing is read, nothing written, and
    // the text says where the checksum file can go.
    const auto beside = run_cli({"hash", "documents", "--write", "sums/SHA256SUMS"}, in(work));
    EXPECT_EQ(beside.exit_code, 1);
    EXPECT_EQ(beside.out, "");
    EXPECT_EQ(beside.err,
              "\nBlad: Plik sum kontrolnych nazywa tylko pliki w swoim folderze i głębiej, a "
              "documents leży poza " +
                  (work / "sums").string() + "; zapisz go w folderze z plikami lub nad nim.\n");
    EXPECT_FALSE(fs::exists(work / "sums"));
}

// Lines that name no file usably (a digest too short or too long, an MD5
// digest in a SHA-256 file) would hide the files they stood for: text mode
// counts them in one warning after the summary, as sha256sum does, and the
// exit code stays what the files' outcomes make it.
TEST(HashCheckTest, MalformedLinesAreCountedAfterTheSummary) {
    test::TempDir dir;
    test::write_file(dir / "a", "a");
    const std::string ha = hex_of(HashAlgo::sha256, "a");
    const std::string md5_a = "0cc175b9c0f1b6a831c399e269772661";
    const struct {
        std::string text;
        int exit_code;
        std::string out;
    } cases[] = {
        {ha + "  a\n" + ha.substr(1) + "  b\n", 0,
         "OK        a\nSHA-256: zgodnych 1, niezgodnych 0, brakujacych 0\n"
         "UWAGA: pominieto 1 wiersz o nieprawidlowym formacie\n"},
        {ha + "  a\n" + ha + "00  b\n" + md5_a + "  c\n" + ha.substr(1) + "  d\n", 0,
         "OK        a\nSHA-256: zgodnych 1, niezgodnych 0, brakujacych 0\n"
         "UWAGA: pominieto 3 wiersze o nieprawidlowym formacie\n"},
        {std::string(5, '\n') + "x\ny\nz\n" + ha + "\n" + ha + "  gone\nSHA256 (q)\n" + md5_a +
             "  a\n",
         3,
         "BRAK      gone\nSHA-256: zgodnych 0, niezgodnych 0, brakujacych 1\n"
         "UWAGA: pominieto 6 wierszy o nieprawidlowym formacie\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test::write_file(dir / "SHA256SUMS", c.text);
        const auto run = run_cli({"check", "SHA256SUMS"}, in(dir.path()));
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, "");
        // JSON keeps its count and no more.
        const auto json = run_cli({"check", "SHA256SUMS", "--json"}, in(dir.path()));
        EXPECT_EQ(json.exit_code, c.exit_code);
        EXPECT_EQ(nlohmann::json::parse(json.out)["report"]["malformed"],
                  c.out[c.out.find("pominieto ") + 10] - '0');
    }
}

// One huge line costs memory for its text and little more, and no line of
// the report runs longer than a person can read: a name longer than any
// path is malformed, a long one is shown cut in its middle.
TEST(HashCheckTest, OneHugeLineStaysSmallAndShort) {
    test::TempDir dir;
    const std::string ha = hex_of(HashAlgo::sha256, "a");
    test::write_file(dir / "small" / "SHA256SUMS", ha + "  gone\n");
    const std::size_t huge = 24u << 20;
    test::write_file(dir / "huge" / "SHA256SUMS", ha + "  " + std::string(huge, 'n') + "\n");
    CliRunOptions small_opt = in(dir / "small"), big_opt = in(dir / "huge");
    small_opt.measure_peak = big_opt.measure_peak = true;
    const auto small = run_cli({"check", "SHA256SUMS"}, small_opt);
    const auto big = run_cli({"check", "SHA256SUMS"}, big_opt);
    EXPECT_EQ(big.exit_code, 3) << big.err;
    EXPECT_EQ(big.out,
              "SHA-256: zgodnych 0, niezgodnych 0, brakujacych 0\n"
              "UWAGA: pominieto 1 wiersz o nieprawidlowym formacie\n");
    // The text read whole, and nothing of its size beside it.
    EXPECT_LT(big.peak_rss_kib - small.peak_rss_kib, static_cast<long>(2 * huge / 1024))
        << small.peak_rss_kib << " KiB for one line, " << big.peak_rss_kib
        << " KiB for the huge one";

    // A name of 5,000 characters names no file here, yet is no malformed
    // line: its line shows its start and its end.
    const std::string head(600, 'h'), middle(3800, 'm'), tail(600, 't');
    test::write_file(dir / "small" / "SHA256SUMS", ha + "  " + head + middle + tail + "\n");
    const auto cut = run_cli({"check", "SHA256SUMS"}, in(dir / "small"));
    EXPECT_EQ(cut.exit_code, 3);
    const std::vector<std::string> got = lines_of(cut.out);
    ASSERT_EQ(got.size(), 2u) << cut.out;
    EXPECT_EQ(got[0], "BRAK      " + head.substr(0, 511) + "…" + tail.substr(600 - 512));
    EXPECT_EQ(got[1], "SHA-256: zgodnych 0, niezgodnych 0, brakujacych 1");
}

// A file of more names than a report keeps (16 MiB of them a list): the
// text lists the first ones and says how many more there are, the JSON
// report's lists are the first ones and its counts every entry's; a file
// within the bound prints no count, as before.
TEST(HashCheckTest, MoreNamesThanTheReportKeeps) {
    test::TempDir dir;
    const std::string digest = hex_of(HashAlgo::sha256, "a");
    std::string text;
    const std::size_t names = 530;  // 524 names of 32,000 characters fit 16 MiB
    for (std::size_t i = 0; i < names; ++i)
        text += digest + "  " + fmt::format("{:05}", i) + std::string(31995, 'n') + "\n";
    test::write_file(dir / "SHA256SUMS", text);
    const auto run = run_cli({"check", "SHA256SUMS"}, in(dir.path()));
    EXPECT_EQ(run.exit_code, 3) << run.err;
    const std::vector<std::string> got = lines_of(run.out);
    ASSERT_EQ(got.size(), 524u + 2) << run.out.substr(0, 2000);
    EXPECT_TRUE(got[523].starts_with("BRAK      00523")) << got[523].substr(0, 40);
    EXPECT_EQ(got[524], "          ... i 6 dalszych");
    EXPECT_EQ(got[525], "SHA-256: zgodnych 0, niezgodnych 0, brakujacych 530");
    const auto json = run_cli({"check", "SHA256SUMS", "--json"}, in(dir.path()));
    const nlohmann::json report = nlohmann::json::parse(json.out)["report"];
    EXPECT_EQ(report["missing"].size(), 524u);
    EXPECT_EQ(report["counts"], (nlohmann::json{{"ok", 0}, {"mismatched", 0}, {"missing", 530}}));
}

// A file named for MD5 whose digests have SHA-256's length is checked as
// SHA-256; one whose digests are MD5's is refused by name.
TEST(HashCheckTest, Md5NamedFileOfSha256Digests) {
    test::TempDir dir;
    test::write_file(dir / "a", "a");
    test::write_file(dir / "MD5SUMS", hex_of(HashAlgo::sha256, "a") + "  a\n");
    const auto run = run_cli({"check", "MD5SUMS"}, in(dir.path()));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "OK        a\nSHA-256: zgodnych 1, niezgodnych 0, brakujacych 0\n");
    test::write_file(dir / "MD5SUMS", "0cc175b9c0f1b6a831c399e269772661  a\n");
    const auto refused = run_cli({"check", "MD5SUMS"}, in(dir.path()));
    EXPECT_EQ(refused.exit_code, 6);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err,
              "\nBlad: Nieobsługiwane: algorytm md5 (z nazwy pliku MD5SUMS); obsługiwane: SHA-256, "
              "SHA-512, SHA3-256, BLAKE3\n");
}

TEST(HashCheckTest, CommandErrors) {
    test::TempDir dir;
    test::write_file(dir / "f", "f");
    test::write_file(dir / "SHA384SUMS", std::string(96, 'a') + "  f\n");
    fs::create_directory(dir / "folder");
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {{"hash"}, 1, "Podaj pliki lub foldery."},
        {{"check"}, 1, "Podaj archiwum."},
        {{"check", "a", "b"}, 1, "Podaj dokladnie jedno archiwum."},
        {{"check", "SHA384SUMS"}, 6,
         "Nieobsługiwane: algorytm sha384 (z nazwy pliku SHA384SUMS); obsługiwane: SHA-256, "
         "SHA-512, SHA3-256, BLAKE3"},
        {{"check", "nothing.sha256"}, 1,
         "Nie można odczytać nothing.sha256: No such file or directory (os error 2)"},
        // The checksum file cannot be written: nothing is printed, and the
        // error says which file.
        {{"hash", "f", "--write", "f/SUMS"}, 5,
         "Błąd odczytu/zapisu: f: Not a directory (os error 20)"},
        {{"hash", "f", "--write", "folder"}, 5,
         "Błąd odczytu/zapisu: folder: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        const auto run = run_cli(c.args, in(dir.path()));
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args.back();
        EXPECT_EQ(run.out, "") << c.args.back();
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, "\nBlad: " + c.err + "\n");
        }
    }
    EXPECT_EQ(test::read_file(dir / "f"), "f");
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    EXPECT_FALSE(fs::exists(dir / "folder.tmp")) << "a half-written checksum file stayed";
}

TEST(HashCheckTest, HashStopsWhenCancelled) {
    test::TempDir dir;
    test::write_file(dir / "f", "f");
    CliOptions options;
    options.command = "hash";
    options.positional = {(dir / "f").native()};
    options.write = dir / "SHA256SUMS";
    test::CapturedOutput captured(false);
    CancelFlag cancel{true};
    CommandContext ctx{options, captured.out, {}, cancel};
    auto status = cmd_hash(ctx);
    ASSERT_FALSE(status);
    EXPECT_EQ(exit_code_of(status.error().kind()), 8);
    EXPECT_EQ(captured.stdout_text(), "");
    EXPECT_FALSE(fs::exists(dir / "SHA256SUMS"));
}

}  // namespace
}  // namespace varlo

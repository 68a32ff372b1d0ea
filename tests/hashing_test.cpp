#include "core/jobs/checksums.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string stream_hex(HashAlgo algo, std::string_view data, std::size_t piece) {
    StreamDigest d(algo);
    for (std::size_t at = 0; at < data.size(); at += piece)
        d.update(bytes(data.substr(at, piece)));
    return d.finish_hex();
}

// The BLAKE3 team's inputs: bytes 0..250 repeating.
std::string blake3_vector_input(std::size_t len) {
    std::string s(len, '\0');
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

// Pseudo-random bytes that no digest implementation could special-case.
std::string noise(std::size_t len, std::uint32_t seed) {
    std::string s(len, '\0');
    std::uint32_t x = seed | 1;
    for (char& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

TEST(HashingTest, KnownDigestsAndStreaming) {
    EXPECT_EQ(hex_lower(sha256(bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_lower(sha512(bytes("abc"))),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
    StreamDigest d(StreamDigest::Algo::sha256);
    d.update(bytes("a"));
    d.update(bytes("bc"));
    Sha256Digest out;
    d.finish(out);
    EXPECT_EQ(out, sha256(bytes("abc")));
    d.update(bytes("abc"));  // reusable after finish
    d.finish(out);
    EXPECT_EQ(out, sha256(bytes("abc")));
}

TEST(HashingTest, ChecksumAlgorithmsKnownAnswersInAnyPieces) {
    const struct {
        HashAlgo algo;
        std::string input;
        std::string hex;
    } cases[] = {
        {HashAlgo::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {HashAlgo::sha512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        // FIPS 202 examples.
        {HashAlgo::sha3, "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {HashAlgo::sha3, "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {HashAlgo::sha3, std::string(1000000, 'a'),
         "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{135}, std::size_t{4096}}) {
            if (piece == 1 && c.input.size() > 10000) continue;
            EXPECT_EQ(stream_hex(c.algo, c.input, piece), c.hex)
                << hash_algo_label(c.algo) << " piece " << piece;
        }
    }
}

TEST(HashingTest, Blake3PublishedVectors) {
    std::ifstream in(std::string(VARLO_VECTORS_DIR) + "/blake3_test_vectors.json");
    ASSERT_TRUE(in) << "blake3_test_vectors.json";
    const auto doc = nlohmann::json::parse(in);
    std::size_t checked = 0;
    for (const auto& c : doc.at("cases")) {
        const std::string input = blake3_vector_input(c.at("input_len").get<std::size_t>());
        // The vectors give an extended output; the default is its first 32 bytes.
        const std::string want = c.at("hash").get<std::string>().substr(0, 64);
        // Pieces that cut blocks (64) and chunks (1024) anywhere.
        for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{1000}, input.size() + 1}) {
            if (piece == 1 && input.size() > 9000) continue;
            EXPECT_EQ(stream_hex(HashAlgo::blake3, input, std::max<std::size_t>(piece, 1)), want)
                << "length " << input.size() << " piece " << piece;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 35u);
}

// One file's digests computed directly, as the rows must show them.
std::string direct_hex(HashAlgo algo, const fs::path& p) {
    std::string data(fs::file_size(p), '\0');
    std::ifstream(p, std::ios::binary).read(data.data(), static_cast<std::streamsize>(data.size()));
    return stream_hex(algo, data, 1u << 20);
}

TEST(HashFilesTest, WorkingAlgorithmsAndLabels) {
    test::TempDir dir;
    const fs::path f = dir / "f.bin";
    test::write_file(f, noise(3000, 7));
    using V = std::vector<HashAlgo>;
    const struct {
        V algos;
        std::vector<std::string> labels;
    } cases[] = {
        {{}, {}},
        {{HashAlgo::sha256}, {}},
        {{HashAlgo::sha512, HashAlgo::blake3}, {"SHA-512", "BLAKE3"}},
        {{HashAlgo::blake3, HashAlgo::sha256, HashAlgo::sha3, HashAlgo::blake3},
         {"BLAKE3", "SHA3-256", "BLAKE3"}},
    };
    CancelFlag cancel{false};
    for (const auto& c : cases) {
        auto rows = hash_files({f}, c.algos, 1, cancel);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        const FileDigest& row = rows->front();
        EXPECT_EQ(row.size, 3000u);
        EXPECT_FALSE(row.error);
        EXPECT_EQ(row.sha256, direct_hex(HashAlgo::sha256, f));
        ASSERT_EQ(row.others.size(), c.labels.size());
        for (std::size_t k = 0; k < c.labels.size(); ++k) {
            EXPECT_EQ(row.others[k].first, c.labels[k]);
            const HashAlgo a = *parse_hash_algo(c.labels[k]);
            EXPECT_EQ(row.others[k].second, direct_hex(a, f)) << c.labels[k];
            EXPECT_EQ(row.others[k].second.size(), hash_algo_hex_len(a));
            ASSERT_NE(digest_of(row, a), nullptr);
        }
    }
}

// Rows in input order, folders walked in byte order; every file that is not
// a readable regular file gets its row with an error; any thread count gives
// the same rows.
TEST(HashFilesTest, RowsInOrderWithFailuresInPlace) {
    test::TempDir dir;
    test::write_file(dir / "d" / "b.txt", "bee");
    test::write_file(dir / "d" / "A.txt", "ay");
    test::write_file(dir / "d" / "sub" / "c.txt", "");
    fs::create_symlink(dir / "d" / "b.txt", dir / "d" / "inner-link");  // walked past
    test::write_file(dir / "top.txt", "top");
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    fs::create_symlink(dir / "top.txt", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    const std::vector<fs::path> inputs = {dir / "top.txt", dir / "missing", dir / "d",
                                          dir / "dangling", dir / "link", dir / "fifo"};
    const std::vector<fs::path> want_paths = {
        dir / "top.txt", dir / "missing",  dir / "d" / "A.txt", dir / "d" / "b.txt",
        dir / "d" / "sub" / "c.txt", dir / "dangling", dir / "link", dir / "fifo"};
    CancelFlag cancel{false};
    const std::array<HashAlgo, 1> algos{HashAlgo::sha512};
    auto one = hash_files(inputs, algos, 1, cancel);
    ASSERT_TRUE(one);
    std::vector<fs::path> paths;
    for (const auto& r : *one) paths.push_back(r.path);
    EXPECT_EQ(paths, want_paths);
    for (const auto& r : *one) {
        const bool readable = fs::is_regular_file(fs::symlink_status(r.path));
        EXPECT_EQ(r.error.has_value(), !readable) << r.path;
        EXPECT_EQ(r.sha256.has_value(), readable) << r.path;
        if (!readable) {
            EXPECT_EQ(r.size, 0u);
            EXPECT_TRUE(r.others.empty());
        }
    }
    EXPECT_EQ((*one)[4].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ((*one)[0].size, 3u);
    EXPECT_EQ((*one)[5].error, "dowiązanie symboliczne (nie jest czytane)");
    EXPECT_EQ((*one)[6].error, "dowiązanie symboliczne (nie jest czytane)");
    EXPECT_EQ((*one)[7].error, "to nie jest zwykły plik");

    auto eight = hash_files(inputs, algos, 8, cancel);
    ASSERT_TRUE(eight);
    ASSERT_EQ(eight->size(), one->size());
    for (std::size_t i = 0; i < one->size(); ++i) {
        EXPECT_EQ((*eight)[i].sha256, (*one)[i].sha256);
        EXPECT_EQ((*eight)[i].others, (*one)[i].others);
        EXPECT_EQ((*eight)[i].error, (*one)[i].error);
    }

    auto none = hash_files({}, algos, 0, cancel);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// Large files give every digest its own thread; the digests are those of
// one sequential pass, also when the size is a whole number of pieces.
TEST(HashFilesTest, LargeFilesWithSeveralDigests) {
    test::TempDir dir;
    const std::string data = noise((16u << 20) + 12345, 99);
    test::write_file(dir / "odd.bin", data);
    test::write_file(dir / "whole.bin", std::string_view(data).substr(0, 16u << 20));
    const std::array<HashAlgo, 3> algos{HashAlgo::blake3, HashAlgo::sha512, HashAlgo::sha3};
    CancelFlag cancel{false};
    auto rows = hash_files({dir / "odd.bin", dir / "whole.bin"}, algos, 2, cancel);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    for (const FileDigest& row : *rows) {
        EXPECT_EQ(row.size, fs::file_size(row.path));
        EXPECT_EQ(row.sha256, direct_hex(HashAlgo::sha256, row.path));
        ASSERT_EQ(row.others.size(), 3u);
        EXPECT_EQ(row.others[0].second, direct_hex(HashAlgo::blake3, row.path));
        EXPECT_EQ(row.others[1].second, direct_hex(HashAlgo::sha512, row.path));
        EXPECT_EQ(row.others[2].second, direct_hex(HashAlgo::sha3, row.path));
    }
}

TEST(HashFilesTest, CancelledRunFails) {
    test::TempDir dir;
    test::write_file(dir / "big.bin", std::string(20u << 20, 'x'));
    test::write_file(dir / "small.bin", "x");
    CancelFlag cancel{true};
    const std::array<HashAlgo, 1> algos{HashAlgo::blake3};
    for (const fs::path& p : {dir / "big.bin", dir / "small.bin"}) {
        auto rows = hash_files({p}, algos, 0, cancel);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().kind(), ErrorKind::cancelled);
    }
}

// Progress by bytes: every piece read counts, across the files of a run,
// against the sizes they had at its start, with the file being read named.
TEST(HashFilesTest, ProgressCountsTheBytesRead) {
    test::TempDir dir;
    test::write_file(dir / "a.bin", noise((3u << 20) + 5, 7));
    test::write_file(dir / "b.bin", "krótki");
    test::write_file(dir / "pusty", "");
    const std::uint64_t total = (3u << 20) + 5 + 7;
    for (const std::vector<HashAlgo>& algos :
         {std::vector<HashAlgo>{}, {HashAlgo::blake3, HashAlgo::sha512}}) {
        std::mutex m;
        std::vector<Progress> seen;
        const ProgressFn progress = [&](const Progress& p) {
            std::lock_guard lock(m);
            seen.push_back(p);
        };
        CancelFlag cancel{false};
        auto rows = hash_files({dir / "a.bin", dir / "b.bin", dir / "pusty", dir / "brak"}, algos,
                               2, cancel, progress);
        ASSERT_TRUE(rows);
        ASSERT_FALSE(seen.empty());
        std::uint64_t last = 0;
        for (const Progress& p : seen) {
            EXPECT_EQ(p.phase, ProgressPhase::hashing);
            EXPECT_EQ(p.total, total);
            EXPECT_EQ(p.threads, 2u);
            EXPECT_FALSE(p.current.empty());
            last = std::max(last, p.done);
        }
        EXPECT_EQ(seen.front().done, 0u);  // the page leaves its "getting ready" at once
        EXPECT_EQ(last, total);
    }
}

// One large file stops at the piece after Cancel, not at its end, whether
// its digests are fed in turn or fanned out to threads of their own.
TEST(HashFilesTest, CancelStopsOneLargeFileAtTheNextPiece) {
    test::TempDir dir;
    const fs::path big = dir / "duzy.bin";
    test::write_file(big, "");
    fs::resize_file(big, std::uint64_t{1} << 30);  // sparse: no disk used
    for (const std::vector<HashAlgo>& algos :
         {std::vector<HashAlgo>{}, {HashAlgo::blake3, HashAlgo::sha3}}) {
        CancelFlag cancel{false};
        std::atomic<std::uint64_t> furthest{0};
        // The user's Cancel arrives while the first piece is being reported.
        const ProgressFn progress = [&](const Progress& p) {
            std::uint64_t seen = furthest.load();
            while (p.done > seen && !furthest.compare_exchange_weak(seen, p.done)) {
            }
            if (p.done > 0) cancel.store(true);
        };
        auto rows = hash_files({big}, algos, 0, cancel, progress);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().kind(), ErrorKind::cancelled);
        EXPECT_LE(furthest.load(), std::uint64_t{2} << 20) << "read on after Cancel";
    }
}

TEST(ChecksumFileTest, AlgorithmFromWholeWordsOfTheName) {
    const struct {
        const char* name;
        std::optional<HashAlgo> algo;
        bool unsupported = false;
    } cases[] = {
        {"SHA256SUMS", HashAlgo::sha256},
        {"sha256sums.txt", HashAlgo::sha256},
        {"web3.sha256", HashAlgo::sha256},  // "b3" inside a word names nothing
        {"web3.txt", std::nullopt},
        {"photos-2024.sha256", HashAlgo::sha256},
        {"SHA256SUMS.1", HashAlgo::sha256},
        {"SHA512SUMS", HashAlgo::sha512},
        {"release.tar.gz.sha512", HashAlgo::sha512},
        {"sha-512.txt", HashAlgo::sha512},
        {"SHA3-256SUMS", HashAlgo::sha3},
        {"sums.sha3_256", HashAlgo::sha3},
        {"x.sha3", HashAlgo::sha3},
        {"B3SUMS", HashAlgo::blake3},
        {"x.b3", HashAlgo::blake3},
        {"Blake3Sums", HashAlgo::blake3},
        {"sha512-of.sha256", HashAlgo::sha256},  // the last naming word decides
        {"CHECKSUMS", std::nullopt},
        {"", std::nullopt},
        {"SHA384SUMS", std::nullopt, true},
        {"SHA3-512SUMS", std::nullopt, true},
        {"MD5SUMS", std::nullopt, true},
        {"file.sha1", std::nullopt, true},
        {"B2SUMS", std::nullopt, true},
    };
    for (const auto& c : cases) {
        auto got = checksum_algo_from_name(c.name);
        if (c.unsupported) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().kind(), ErrorKind::unsupported) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name;
        EXPECT_EQ(*got, c.algo) << c.name;
    }
}

TEST(ChecksumFileTest, LinesThatParse) {
    const std::string d64(64, 'a');
    const std::string D64(64, 'A');
    const struct {
        std::string text;
        std::vector<std::pair<std::string, std::string>> entries;  // digest, name
        std::uint64_t malformed;
        std::optional<HashAlgo> tag = std::nullopt;
        bool escaped = false;  // the entries came from escaped lines
    } cases[] = {
        {d64 + "  a.txt\n" + d64 + " *b.txt\n" + d64 + "\t \tc d.txt\r\n",
         {{d64, "a.txt"}, {d64, "b.txt"}, {d64, "c d.txt"}},
         0},
        {D64 + "  UP\n", {{d64, "UP"}}, 0},
        {"\n# comment\n   \n  " + d64 + "  spaced  \n", {{d64, "spaced"}}, 0},
        {d64 + "\n" + d64 + " *\n", {{d64, ""}}, 1},  // a digest alone; an empty name
        {"xyz  a.txt\n", {}, 1},
        {"SHA512 (a b.txt) = " + D64 + "\nSHA256 (c) = " + d64,
         {{d64, "a b.txt"}, {d64, "c"}},
         0,
         HashAlgo::sha512},
        // The last ") = " ends the name, the first " (" starts it.
        {"BLAKE3 (x (1)) = y) = " + d64, {{d64, "x (1)) = y"}}, 0, HashAlgo::blake3},
        // A line that starts with a digest is never the BSD form.
        {d64 + "  photo (1) = old.jpg\n", {{d64, "photo (1) = old.jpg"}}, 0},
        // sha256sum's escaped lines: a leading backslash, then a doubled
        // backslash, "\n" and "\r" in the name stand for what they escape.
        {"\\" + d64 + "  a\\nb\\\\c\\rd\n", {{d64, "a\nb\\c\rd"}}, 0, std::nullopt, true},
        {"\\SHA256 (x\\ny) = " + d64 + "\n", {{d64, "x\ny"}}, 0, HashAlgo::sha256, true},
        // Any other escape, a backslash at the end or a NUL is no line sha256sum reads.
        {"\\" + d64 + "  bad\\q\n\\" + d64 + "  end\\\n\\" + d64 + "  nul" + std::string(1, '\0') +
             "\n",
         {},
         3},
        // Without the leading backslash the name is taken as written.
        {d64 + "  a\\nb\n", {{d64, "a\\nb"}}, 0},
        {"", {}, 0},
    };
    for (const auto& c : cases) {
        auto list = parse_checksum_text(c.text, true);
        ASSERT_TRUE(list) << c.text;
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& e : list->entries) {
            got.emplace_back(e.digest, e.name);
            EXPECT_EQ(e.escaped, c.escaped) << c.text;
        }
        EXPECT_EQ(got, c.entries) << c.text;
        EXPECT_EQ(list->malformed, c.malformed) << c.text;
        EXPECT_EQ(list->tag_algo, c.tag) << c.text;
    }
    auto md5 = parse_checksum_text("MD5 (a) = " + std::string(32, 'a'), true);
    ASSERT_FALSE(md5);
    EXPECT_EQ(md5.error().kind(), ErrorKind::unsupported);
    // The file's name has decided: tags no longer count.
    auto decided = parse_checksum_text("MD5 (a) = " + std::string(32, 'a'), false);
    ASSERT_TRUE(decided);
    EXPECT_FALSE(decided->tag_algo);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST(ChecksumFileTest, NamesRelativeToTheChecksumFilesFolder) {
    test::TempDir dir;
    test::write_file(dir / "set" / "a.txt", "a");
    test::write_file(dir / "set" / "sub" / "b.txt", "b");
    test::write_file(dir / "outside.txt", "o");
    test::write_file(dir / "set" / "SUMS", "old content");
    CancelFlag cancel{false};
    // A relative input is taken against the current folder, like any path.
    const fs::path relative = fs::relative(dir / "set" / "sub" / "b.txt");
    auto rows = hash_files(
        {dir / "set" / "a.txt", relative, dir / "set" / "SUMS", dir / "set" / "." / "a.txt"}, {}, 2,
        cancel);
    ASSERT_TRUE(rows);
    auto text = checksum_file_text(*rows, HashAlgo::sha256, dir / "set" / "SUMS");
    ASSERT_TRUE(text);
    const std::string ha = hex_lower(sha256(bytes("a")));
    EXPECT_EQ(lines(*text), (std::vector<std::string>{
                                ha + "  a.txt",
                                hex_lower(sha256(bytes("b"))) + "  sub/b.txt",
                                ha + "  a.txt",
                            }));
    EXPECT_TRUE(text->ends_with('\n'));
    // No row carries the asked digest: nothing is written.
    auto sha3 = checksum_file_text(*rows, HashAlgo::sha3, dir / "set" / "SUMS");
    ASSERT_TRUE(sha3);
    EXPECT_EQ(*sha3, "");
    // A file outside the folder has no name that the check could follow:
    // no text at all, rather than a line that never checks.
    auto outside = hash_files({dir / "set" / "a.txt", dir / "outside.txt"}, {}, 1, cancel);
    ASSERT_TRUE(outside);
    auto refused = checksum_file_text(*outside, HashAlgo::sha256, dir / "set" / "SUMS");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::invalid_input);
}

TEST(ChecksumFileTest, TheLineForANameReadsBackAsThatName) {
    const std::string d(64, 'a');
    const struct {
        std::string name;
        std::optional<std::string> line;  // nothing: refused
    } cases[] = {
        {"dir/plain name.txt", d + "  dir/plain name.txt\n"},
        {"we\\ird", "\\" + d + "  we\\\\ird\n"},
        {"a\nb\rc\\", "\\" + d + "  a\\nb\\rc\\\\\n"},
        {"\x1b[2J:*?", d + "  \x1b[2J:*?\n"},
        {std::string("nul\0", 4), std::nullopt},
        {"*star", std::nullopt},
        {"end ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string_view why;
        const std::optional<std::string> line = checksum_line(d, c.name, why);
        EXPECT_EQ(line, c.line) << c.name;
        EXPECT_EQ(why.empty(), line.has_value()) << c.name;
        if (!line) continue;
        auto back = parse_checksum_text(*line, false);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->entries.size(), 1u) << *line;
        EXPECT_EQ(back->entries[0].name, c.name);
    }
}

TEST(ChecksumFileTest, InputsOutsideTheChecksumFilesFolderAreRefusedUpFront) {
    test::TempDir dir;
    const fs::path here = fs::current_path();
    const struct {
        std::vector<fs::path> inputs;
        fs::path checksum_file;
        bool refused;
    } cases[] = {
        {{dir / "docs"}, dir / "docs" / "SHA256SUMS", false},  // inside the hashed folder
        {{dir / "docs", dir / "more" / "x"}, dir / "SHA256SUMS", false},  // above it
        {{dir / "docs" / "sub" / ".." / "a"}, dir / "docs" / "SUMS", false},
        {{dir.path()}, dir / "SHA256SUMS", false},            // the folder itself
        {{"docs"}, "SHA256SUMS", false},                      // both relative to the current folder
        {{dir / "docs"}, dir / "sums" / "SHA256SUMS", true},  // a folder beside it
        {{dir / "docs", dir / "sums" / "a"}, dir / "sums" / "SHA256SUMS", true},
        {{dir.path()}, dir / "docs" / "SHA256SUMS", true},  // a folder above it
        {{dir / "docs" / ".." / "other"}, dir / "docs" / "SUMS", true},
        {{"docs"}, "sums/SHA256SUMS", true},
        {{here.parent_path()}, "SHA256SUMS", here.has_relative_path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.inputs) + " -> " + c.checksum_file.string());
        Status got = inputs_below_checksum_folder(c.inputs, c.checksum_file);
        EXPECT_EQ(!got, c.refused);
        if (!got) {
            EXPECT_EQ(got.error().kind(), ErrorKind::invalid_input);
            EXPECT_TRUE(got.error().detail_text().starts_with(
                "Plik sum kontrolnych nazywa tylko pliki w swoim folderze i głębiej"))
                << got.error().detail_text();
        }
    }
}

TEST(ChecksumFileTest, ARowTheCheckCouldNotFollowBackIsAFailedRow) {
    // A file reached through a linked folder: its name below the checksum
    // file's folder would lead the check through the link, which it never
    // follows. The row fails rather than a line that never checks.
    test::TempDir dir;
    test::write_file(dir / "real" / "a.txt", "a");
    test::write_file(dir / "elsewhere" / "deep" / "b.txt", "b");
    test::write_file(dir / "elsewhere" / "a.txt", "other");
    fs::create_directory_symlink(dir / "elsewhere" / "deep", dir / "real" / "linked");
    fs::create_directory_symlink(dir / "real", dir / "real" / "again");
    CancelFlag cancel{false};
    auto rows =
        hash_files({dir / "real" / "a.txt", dir / "real" / "linked" / "b.txt",
                    dir / "real" / "again" / "a.txt", dir / "real" / "linked" / ".." / "a.txt"},
                   {}, 1, cancel);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 4u);
    for (const FileDigest& r : *rows)
        ASSERT_TRUE(r.sha256) << r.path << ": " << r.error.value_or("");
    auto text = checksum_file_text(*rows, HashAlgo::sha256, dir / "real" / "SHA256SUMS");
    ASSERT_TRUE(text) << text.error().message();
    const std::string ha = hex_lower(sha256(bytes("a")));
    // The last one's text gives the name "a.txt", but ".." after the link
    // led the reading to elsewhere/a.txt, another file.
    EXPECT_EQ(*text, ha + "  a.txt\n");
    for (std::size_t i = 1; i < rows->size(); ++i) {
        const FileDigest& r = (*rows)[i];
        EXPECT_FALSE(r.sha256) << r.path;
        EXPECT_EQ(r.error.value_or(""),
                  "nie można zapisać w pliku sum kontrolnych: sprawdzenie nie dojdzie do niego "
                  "bez dowiązania symbolicznego")
            << r.path;
    }
}

TEST(ChecksumFileTest, NamesALineCannotCarryBackBecomeFailedRows) {
    test::TempDir dir;
    const std::vector<std::string> bad = {"trailing ", " leading", "*star",
                                          std::string("bad\xff") + "utf8"};
    std::vector<fs::path> inputs;
    for (const auto& n : bad) {
        test::write_file(dir / n, "x");
        inputs.push_back(dir / n);
    }
    // A backslash, a line feed and a carriage return are escaped as
    // sha256sum escapes them, also at either end of a name.
    const std::vector<std::pair<std::string, std::string>> fine = {
        {"fine \x1b[31m name", "  fine \x1b[31m name"},
        {"new\nline", "  new\\nline"},
        {"back\\slash", "  back\\\\slash"},
        {"\rends\n", "  \\rends\\n"},
    };
    for (const auto& [n, line] : fine) {
        test::write_file(dir / n, "x");
        inputs.push_back(dir / n);
    }
    CancelFlag cancel{false};
    auto rows = hash_files(inputs, {}, 1, cancel);
    ASSERT_TRUE(rows);
    auto text = checksum_file_text(*rows, HashAlgo::sha256, dir / "SHA256SUMS");
    ASSERT_TRUE(text);
    const std::string hx = hex_lower(sha256(bytes("x")));
    EXPECT_EQ(*text, hx + fine[0].second + "\n\\" + hx + fine[1].second + "\n\\" + hx +
                         fine[2].second + "\n\\" + hx + fine[3].second + "\n");
    for (std::size_t i = 0; i < bad.size(); ++i) {
        const FileDigest& r = (*rows)[i];
        EXPECT_FALSE(r.sha256) << bad[i];
        ASSERT_TRUE(r.error) << bad[i];
        EXPECT_TRUE(r.error->starts_with("nie można zapisać w pliku sum kontrolnych: ")) << *r.error;
    }
    for (std::size_t i = bad.size(); i < rows->size(); ++i) EXPECT_FALSE((*rows)[i].error);
}

// hash then check, through the files on disk: what was written checks, and
// every way a line can fail lands in its list.
TEST(CheckTest, RoundTripAndEveryOutcome) {
    test::TempDir dir;
    const fs::path set = dir / "set";
    test::write_file(set / "a.txt", "alpha");
    test::write_file(set / "sub" / "b.txt", "beta");
    test::write_file(set / "c.txt", "gamma");
    CancelFlag cancel{false};
    for (HashAlgo algo : {HashAlgo::sha256, HashAlgo::sha512, HashAlgo::sha3, HashAlgo::blake3}) {
        const std::string file_name = std::string(to_name(algo)) + "sums.txt";
        const std::array<HashAlgo, 1> algos{algo};
        auto rows = hash_files({set}, algos, 0, cancel);
        ASSERT_TRUE(rows);
        ASSERT_TRUE(write_checksum_file(dir / file_name, *rows, algo));
        auto report = check_checksum_file(dir / file_name, 0, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->algorithm, algo);
        EXPECT_EQ(report->ok, (std::vector<std::string>{"set/a.txt", "set/c.txt", "set/sub/b.txt"}));
        EXPECT_TRUE(report->mismatched.empty());
        EXPECT_TRUE(report->missing.empty());
        EXPECT_EQ(report->malformed, 0u);
    }

    const std::string ha = hex_lower(sha256(bytes("alpha")));
    const std::string hb = hex_lower(sha256(bytes("beta")));
    fs::create_directory(set / "folder");
    fs::create_symlink(set / "a.txt", set / "link");
    test::write_file(dir / "outside.txt", "alpha");
    std::string sums;
    for (const char* name : {"a.txt", "SUB\\B.TXT", "sub\\b.txt", "c.txt", "gone.txt", "../outside.txt",
                             "./a.txt", "folder", "link", "*", "sub//b.txt", "./../outside.txt",
                             "a.txt/."})
        sums += (std::string_view(name) == "sub\\b.txt" ? hb : ha) + "  " + name + "\n";
    sums += ha.substr(2) + "  short.txt\n";
    sums += "  \n# note\n";
    sums += (dir / "outside.txt").string().insert(0, ha + "  ") + "\n";
    test::write_file(set / "CHECKSUMS", sums);
    auto report = check_checksum_file(set / "CHECKSUMS", 1, cancel);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->algorithm, HashAlgo::sha256);  // 64 digits, no name, no tag
    // "./a.txt", as find . names it, is the same file as "a.txt".
    EXPECT_EQ(report->ok, (std::vector<std::string>{"a.txt", "sub\\b.txt", "./a.txt"}));
    // A doubled slash is passed over as the system passes over it: the
    // file is found, and alpha's digest is not beta's.
    EXPECT_EQ(report->mismatched, (std::vector<std::string>{"c.txt", "sub//b.txt"}));
    EXPECT_EQ(report->missing, (std::vector<std::string>{
                                   "SUB\\B.TXT", "gone.txt", "../outside.txt", "folder", "link", "",
                                   "./../outside.txt", "a.txt/.", (dir / "outside.txt").string()}));
    EXPECT_EQ(report->malformed, 1u);
}

TEST(CheckTest, ANameWhoseWayPassesThroughALinkIsMissing) {
    // Folders linked below the checksum file's folder, to a folder outside
    // it and to one inside it: no file is reached through either. The
    // checksum file's own folder may be reached through a link.
    test::TempDir dir;
    test::write_file(dir / "set" / "real" / "x.txt", "wewnatrz");
    test::write_file(dir / "outside" / "secret.txt", "tajne");
    fs::create_directory_symlink(dir / "outside", dir / "set" / "dirlink");
    fs::create_directory_symlink(dir / "set" / "real", dir / "set" / "inner");
    fs::create_directory_symlink(dir / "set" / "real", dir / "set" / "real" / "self");
    fs::create_directory_symlink(dir / "set", dir / "alias");
    const std::string hx = hex_lower(sha256(bytes("wewnatrz")));
    const std::string hs = hex_lower(sha256(bytes("tajne")));
    test::write_file(dir / "set" / "SHA256SUMS",
                     hx + "  real/x.txt\n" + hs + "  dirlink/secret.txt\n" + hx +
                         "  inner/x.txt\n" + hx + "  real/self/x.txt\n" + hx +
                         "  ./inner/x.txt\n");
    CancelFlag cancel{false};
    for (const fs::path& sums : {dir / "set" / "SHA256SUMS", dir / "alias" / "SHA256SUMS"}) {
        auto report = check_checksum_file(sums, 2, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->ok, std::vector<std::string>{"real/x.txt"}) << sums;
        EXPECT_TRUE(report->mismatched.empty()) << sums;
        EXPECT_EQ(report->missing,
                  (std::vector<std::string>{"dirlink/secret.txt", "inner/x.txt",
                                            "real/self/x.txt", "./inner/x.txt"}))
            << sums;
    }
}

// "." parts and doubled slashes name what they name for sha256sum -c,
// which opens the name as the system reads it; what climbs out, starts at
// the root, names a folder or passes through a link still finds nothing.
TEST(CheckTest, DotPartsAndDoubledSlashesNameTheFileSha256sumFinds) {
    test::TempDir dir;
    const fs::path set = dir / "set";
    test::write_file(set / "sub" / "f.txt", "f");
    test::write_file(dir / "outside" / "f.txt", "f");
    fs::create_directory_symlink(dir / "outside", set / "sub" / "out");
    const std::string hf = hex_lower(sha256(bytes("f")));
    const std::vector<std::string> found = {"sub/./f.txt",    "sub//f.txt",     "./sub/f.txt",
                                            ".//sub/f.txt",   "sub/.//./f.txt", "sub\\.\\f.txt",
                                            "././sub///f.txt"};
    const std::vector<std::string> refused = {"sub/../sub/f.txt",
                                              "/sub/f.txt",
                                              "//sub/f.txt",
                                              "sub/f.txt/",
                                              "sub/f.txt/.",
                                              "sub/.",
                                              "./",
                                              ".",
                                              "sub//out/f.txt",
                                              "sub/./out/./f.txt"};
    std::string sums;
    for (const auto& name : found) sums += hf + "  " + name + "\n";
    for (const auto& name : refused) sums += hf + "  " + name + "\n";
    test::write_file(set / "SHA256SUMS", sums);

    // The names that sha256sum -c finds (the others would reach outside or
    // nothing), and only they, are ok.
    std::string peer_sums;
    for (const auto& name : found)
        if (name.find('\\') == std::string::npos) peer_sums += hf + "  " + name + "\n";
    test::write_file(set / "peer.sha256", peer_sums);
    const std::string cmd =
        "cd '" + set.string() + "' && sha256sum -c peer.sha256 > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "sha256sum -c does not find these names";

    CancelFlag cancel{false};
    auto report = check_checksum_file(set / "SHA256SUMS", 2, cancel);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(report->ok, found);
    EXPECT_TRUE(report->mismatched.empty());
    EXPECT_EQ(report->missing, refused);
    EXPECT_EQ(report->malformed, 0u);
}

// A name longer than any path a file system takes is no file's: the line
// is malformed (escapes counted as the one character they stand for, a
// character as one however many bytes it takes); one at the bound is only
// missing. A digest longer than any algorithm's is malformed too.
TEST(CheckTest, NamesOverTheLongestPathAreMalformed) {
    test::TempDir dir;
    const std::string d64(64, 'a');
    const std::size_t bound = MAX_CHECKSUM_NAME_CHARS;
    std::string wide;  // two bytes a character
    for (std::size_t i = 0; i < bound; ++i) wide += "\xC5\xBC";
    std::string escaped_at_bound = "\\n" + std::string(bound - 1, 'e');  // one line feed
    const struct {
        std::string line;
        bool malformed;
    } cases[] = {
        {d64 + "  " + std::string(bound, 'x'), false},
        {d64 + "  " + std::string(bound + 1, 'x'), true},
        {d64 + "  " + wide, false},
        {d64 + "  " + wide + "x", true},
        {"\\" + d64 + "  " + escaped_at_bound, false},
        {"\\" + d64 + "  " + escaped_at_bound + "e", true},
        {"SHA256 (" + std::string(bound + 1, 'x') + ") = " + d64, true},
        {std::string(129, 'a') + "  x", true},
        {"SHA256 (x) = " + std::string(129, 'a'), true},
    };
    CancelFlag cancel{false};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 80));
        auto list = parse_checksum_text(c.line + "\n", true);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->malformed, c.malformed ? 1u : 0u);
        EXPECT_EQ(list->entries.size(), c.malformed ? 0u : 1u);
        test::write_file(dir / "SHA256SUMS", c.line + "\n");
        auto report = check_checksum_file(dir / "SHA256SUMS", 0, cancel);
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->malformed, c.malformed ? 1u : 0u);
        EXPECT_EQ(report->missing.size(), c.malformed ? 0u : 1u);
    }
    // Entries read elsewhere meet the same bound when they are checked.
    CheckReport report;
    const std::vector<ChecksumEntry> entries = {{d64, std::string(bound + 1, 'x'), false},
                                                {d64, std::string(bound, 'x'), false}};
    ASSERT_TRUE(check_checksum_entries(entries, dir.path(), report, 0, cancel));
    EXPECT_EQ(report.malformed, 1u);
    EXPECT_EQ(report.missing.size(), 1u);
}

TEST(CheckTest, LinesOfSha256sumCheckAsSha256sumChecksThem) {
    // The lines sha256sum writes for "find . -type f": every name starts
    // with "./", and a name with a line feed, a carriage return or a
    // backslash is escaped. What sha256sum -c passes, check passes too: an
    // escaped backslash is part of the name, as it is for sha256sum.
    test::TempDir dir;
    test::write_file(dir / "a.txt", "a");
    test::write_file(dir / "sub" / "b c.txt", "b");
    test::write_file(dir / "nowa\nlinia", "n");
    test::write_file(dir / "we\\ird", "w");
    test::write_file(dir / "sub" / "po\rwrot", "r");
    test::write_file(dir / "sub" / "x:y", "c");  // no name on Windows, one here
    const std::string cmd = "cd '" + dir.path().string() +
                            "' && find . -type f -exec sha256sum {} + > ../lista.txt && "
                            "sha256sum --tag ./a.txt >> ../lista.txt && "
                            "sha256sum -c ../lista.txt > /dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "sha256sum -c does not pass its own lines";
    fs::rename(dir.path().parent_path() / "lista.txt", dir / "SHA256SUMS");
    const std::string text = test::read_file(dir / "SHA256SUMS");
    ASSERT_NE(text.find("\\"), std::string::npos) << text;  // the escaped line is there

    auto list = parse_checksum_text(text, false);
    ASSERT_TRUE(list);
    std::set<std::string> names;
    for (const auto& e : list->entries) names.insert(e.name);
    const std::set<std::string> all = {"./a.txt",   "./sub/b c.txt",  "./nowa\nlinia",
                                       "./we\\ird", "./sub/po\rwrot", "./sub/x:y"};
    EXPECT_EQ(names, all);
    EXPECT_EQ(list->malformed, 0u);

    CancelFlag cancel{false};
    auto report = check_checksum_file(dir / "SHA256SUMS", 0, cancel);
    ASSERT_TRUE(report) << report.error().message();
    std::multiset<std::string> ok(report->ok.begin(), report->ok.end());
    std::multiset<std::string> want(all.begin(), all.end());
    want.insert("./a.txt");  // the BSD line
    EXPECT_EQ(ok, want);
    EXPECT_TRUE(report->mismatched.empty());
    EXPECT_TRUE(report->missing.empty());
    EXPECT_EQ(report->malformed, 0u);

    // An escaped backslash never parts folders: "we\ird" is not "we/ird".
    test::write_file(dir / "we" / "ird", "w");
    fs::remove(dir / "we\\ird");
    auto gone = check_checksum_file(dir / "SHA256SUMS", 0, cancel);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->missing, std::vector<std::string>{"./we\\ird"});
}

TEST(CheckTest, AlgorithmWhenTheNameSaysNothing) {
    test::TempDir dir;
    test::write_file(dir / "a", "a");
    const std::string h512 = hex_lower(sha512(bytes("a")));
    const struct {
        std::string text;
        HashAlgo algo;
        std::size_t ok;
    } cases[] = {
        {h512 + "  a\n", HashAlgo::sha512, 1},
        {"SHA512 (a) = " + h512 + "\n", HashAlgo::sha512, 1},
        {"", HashAlgo::sha256, 0},
        {"# only a comment\n", HashAlgo::sha256, 0},
    };
    CancelFlag cancel{false};
    for (const auto& c : cases) {
        test::write_file(dir / "CHECKSUMS", c.text);
        auto report = check_checksum_file(dir / "CHECKSUMS", 0, cancel);
        ASSERT_TRUE(report) << c.text;
        EXPECT_EQ(report->algorithm, c.algo) << c.text;
        EXPECT_EQ(report->ok.size(), c.ok) << c.text;
    }
}

// A file named for an algorithm this program does not compute, whose
// digests or tags show one it does, is checked with that one; when they
// show none, the name's refusal stands.
TEST(CheckTest, ANameForAnotherAlgorithmYieldsToTheDigests) {
    test::TempDir dir;
    test::write_file(dir / "a", "a");
    test::write_file(dir / "b", "b");
    const std::string a256 = hex_lower(sha256(bytes("a"))), b256 = hex_lower(sha256(bytes("b")));
    const std::string a512 = hex_lower(sha512(bytes("a")));
    const std::string md5_a = "0cc175b9c0f1b6a831c399e269772661";
    const struct {
        const char* name;
        std::string text;
        std::optional<HashAlgo> algo;  // none: refused
        std::size_t ok = 0;
        std::uint64_t malformed = 0;
    } cases[] = {
        {"MD5SUMS", a256 + "  a\n" + b256 + "  b\n", HashAlgo::sha256, 2},
        {"MD5SUMS", a256 + "  a\n" + md5_a + "  a\n", HashAlgo::sha256, 1, 1},
        {"SHA1SUMS", a512 + "  a\n", HashAlgo::sha512, 1},
        {"MD5SUMS", "SHA256 (a) = " + a256 + "\n", HashAlgo::sha256, 1},
        {"MD5SUMS", md5_a + "  a\n" + a256 + "  a\n", std::nullopt},
        {"MD5SUMS", "MD5 (a) = " + md5_a + "\n", std::nullopt},
        {"MD5SUMS", "", std::nullopt},
        {"SHA384SUMS", std::string(96, 'a') + "  a\n", std::nullopt},
    };
    CancelFlag cancel{false};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.text);
        test::write_file(dir / c.name, c.text);
        auto report = check_checksum_file(dir / c.name, 0, cancel);
        if (!c.algo) {
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error().kind(), ErrorKind::unsupported);
            EXPECT_NE(
                report.error().detail_text().find(std::string("(z nazwy pliku ") + c.name + ")"),
                std::string::npos)
                << report.error().detail_text();
            continue;
        }
        ASSERT_TRUE(report) << report.error().message();
        EXPECT_EQ(report->algorithm, *c.algo);
        EXPECT_EQ(report->ok.size(), c.ok);
        EXPECT_TRUE(report->mismatched.empty());
        EXPECT_TRUE(report->missing.empty());
        EXPECT_EQ(report->malformed, c.malformed);
    }
}

TEST(CheckTest, ChecksumFilesThatCannotBeRead) {
    test::TempDir dir;
    test::write_file(dir / "latin2.sha256", "\xb1\xe6  plik\n");
    ASSERT_EQ(::mkfifo((dir / "fifo.sha256").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.sha256");
    {
        // Sparse: one byte past the bound costs no disk.
        const int fd = ::open((dir / "huge.sha256").c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(MAX_CHECKSUM_FILE_SIZE + 1)), 0);
        ::close(fd);
    }
    test::write_file(dir / "SHA384SUMS", std::string(96, 'a') + "  x\n");
    const struct {
        const char* name;
        ErrorKind kind;
        const char* detail_end;
    } cases[] = {
        {"latin2.sha256", ErrorKind::invalid_input, ": plik nie jest poprawnym tekstem UTF-8"},
        {"fifo.sha256", ErrorKind::invalid_input, ": to nie jest zwykły plik"},
        {"folder.sha256", ErrorKind::invalid_input, ": to nie jest zwykły plik"},
        {"missing.sha256", ErrorKind::invalid_input, "(os error 2)"},
        {"huge.sha256", ErrorKind::limit, "ma ponad 256 MiB"},
        {"SHA384SUMS", ErrorKind::unsupported, "obsługiwane: SHA-256, SHA-512, SHA3-256, BLAKE3"},
    };
    CancelFlag cancel{false};
    for (const auto& c : cases) {
        auto report = check_checksum_file(dir / c.name, 0, cancel);
        ASSERT_FALSE(report) << c.name;
        EXPECT_EQ(report.error().kind(), c.kind) << c.name;
        EXPECT_TRUE(report.error().detail_text().ends_with(c.detail_end))
            << report.error().detail_text();
        if (c.kind == ErrorKind::invalid_input) {
            EXPECT_TRUE(report.error().detail_text().starts_with("Nie można odczytać " +
                                                                 (dir / c.name).string() + ": "));
        }
    }
}

// What the in-order caller does after the workers: adds every block of
// file 7 that no worker hashed, in order; the file's digest.
std::optional<Sha256Digest> finish_in_order(OrderedDigests& digests,
                                            const std::vector<std::string>& blocks) {
    for (std::uint64_t p = 0; p < blocks.size(); ++p) {
        if (digests.has(7, p)) continue;
        if (!digests.add(7, p, blocks.size(), p, bytes(blocks[p]))) return std::nullopt;
    }
    return digests.take(7);
}

TEST(OrderedDigestsTest, BlocksLeftByTheWorkersAreHashedInOrderByTheCaller) {
    // Workers offer their blocks in the order they finish (try_add never
    // waits); whatever a worker could not hash, the in-order caller adds.
    // Every block counts exactly once, in its place, whatever the order.
    const std::vector<std::string> blocks = {noise(1000, 1), noise(1000, 2), noise(1000, 3),
                                             noise(37, 4)};
    std::string whole;
    for (const std::string& b : blocks) whole += b;
    const struct {
        std::vector<std::uint64_t> offered;  // positions, in the order workers finish
        std::vector<bool> taken;             // what try_add answers to each
    } cases[] = {
        {{0, 1, 2, 3}, {true, true, true, true}},
        {{3, 2, 1, 0}, {false, false, false, true}},
        {{1, 0, 2, 3}, {false, true, false, false}},
        {{0, 2, 1, 3}, {true, false, true, false}},
        {{0, 1, 3}, {true, true, false}},
        {{}, {}},
    };
    const CancelFlag never{false};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.offered));
        OrderedDigests digests(never);
        std::vector<bool> taken;
        for (std::uint64_t p : c.offered)
            taken.push_back(digests.try_add(7, p, blocks.size(), bytes(blocks[p])));
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(finish_in_order(digests, blocks), sha256(bytes(whole)));
    }
    // A file of one block needs no order: any worker hashes it at once.
    OrderedDigests digests(never);
    EXPECT_TRUE(digests.try_add(3, 0, 1, bytes(blocks[3])));
    EXPECT_TRUE(digests.has(3, 0));
    EXPECT_EQ(digests.take(3), sha256(bytes(blocks[3])));
}

TEST(OrderedDigestsTest, ClaimedBlocksAreHashedInTurnByTheirWorkers) {
    // Workers claim their blocks before decoding them; a worker waits for
    // the blocks before its own only while other workers hold every one of
    // them, and otherwise leaves its block to the in-order caller. Whatever
    // the workers leave, the caller adds; every block counts exactly once.
    const std::vector<std::string> blocks = {noise(1000, 5), noise(1000, 6), noise(1000, 7),
                                             noise(37, 8)};
    std::string whole;
    for (const std::string& b : blocks) whole += b;
    const struct {
        std::set<std::uint64_t> claimed;
        std::set<std::uint64_t> released;      // let go of by their workers unhashed
        std::map<std::uint64_t, bool> hashed;  // what add_in_turn answers, by position
    } cases[] = {
        {{0, 1, 2, 3}, {}, {{0, true}, {1, true}, {2, true}, {3, true}}},
        {{1, 2, 3}, {}, {{1, false}, {2, false}, {3, false}}},
        {{0, 1, 2, 3}, {1}, {{0, true}, {2, false}, {3, false}}},
        {{0, 1, 3}, {}, {{0, true}, {1, true}, {3, false}}},
        {{0, 3}, {0}, {{3, false}}},
    };
    const CancelFlag never{false};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.claimed));
        OrderedDigests digests(never);
        for (std::uint64_t p : c.claimed) digests.claim(7, p);
        for (std::uint64_t p : c.released) digests.release(7, p);
        // The workers of the later blocks go first: they wait, or leave.
        std::map<std::uint64_t, bool> hashed;
        std::mutex m;
        std::vector<std::thread> workers;
        for (const auto& [p, expected] : c.hashed) {
            if (p == 0) continue;
            workers.emplace_back([&, p = p] {
                const bool done =
                    digests.add_in_turn(7, p, blocks.size(), 10 + p, bytes(blocks[p]));
                std::lock_guard lock(m);
                hashed[p] = done;
            });
        }
        if (c.hashed.contains(0)) {
            const bool done = digests.add_in_turn(7, 0, blocks.size(), 10, bytes(blocks[0]));
            std::lock_guard lock(m);
            hashed[0] = done;
        }
        for (auto& t : workers) t.join();
        EXPECT_EQ(hashed, c.hashed);
        EXPECT_EQ(finish_in_order(digests, blocks), sha256(bytes(whole)));
    }
}

TEST(OrderedDigestsTest, AWorkerWaitingForAClaimedBlockIsFreedWhenTheRunEnds) {
    // The block it waits for will never be hashed: an earlier block failed,
    // or the run is ending. The worker leaves its block unhashed.
    const std::string block = noise(100, 9);
    const std::function<void(OrderedDigests&)> endings[] = {
        [](OrderedDigests& d) { d.fail_from(10); },
        [](OrderedDigests& d) { d.abandon(); },
    };
    const CancelFlag never{false};
    for (const auto& end : endings) {
        OrderedDigests digests(never);
        digests.claim(7, 0);
        digests.claim(7, 1);
        EXPECT_TRUE(digests.claimed_after(7, 0));
        EXPECT_FALSE(digests.claimed_after(7, 1));
        std::atomic<bool> hashed{true};
        std::thread worker([&] { hashed = digests.add_in_turn(7, 1, 2, 11, bytes(block)); });
        end(digests);
        worker.join();
        EXPECT_FALSE(hashed);
        EXPECT_FALSE(digests.has(7, 1));
    }
}

}  // namespace
}  // namespace varlo

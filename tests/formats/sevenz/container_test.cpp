#include "core/formats/sevenz/container.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/base/digests.h"
#include "core/formats/sevenz/aes.h"
#include "tests/cli/run_cli.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/random_data.h"
#include "tests/support/temp_dir.h"

namespace varlo::sevenz {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using test::random_bytes;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string SEVEN_ZIP = "/usr/bin/7zz";
const std::string PYTHON = "/usr/bin/python3";
const std::string BSDTAR = "/usr/bin/bsdtar";
const char* POLISH_NAME = "zażółć gęślą jaźń.txt";

// The peer tools take the files' names relative to the working folder.
void cd(const fs::path& dir) {
    if (::chdir(dir.c_str()) != 0) std::abort();
}

SecretBuffer secret(std::string_view s) { return SecretBuffer::from_slice(s); }

// Text that compresses, with a varying part so runs differ.
std::string compressible(std::size_t n, unsigned seed) {
    std::string s;
    s.reserve(n);
    std::uint32_t x = seed * 2654435761u + 1;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += "linia " + std::to_string(x % 1000) + " tekstu do spakowania; ";
    }
    s.resize(n);
    return s;
}

// The files every archive of these tests holds, relative to its root.
std::map<std::string, std::string> sample_files() {
    return {
        {"a.txt", "hello 7z\n"},
        {"dir/b.txt", compressible(300000, 1)},
        {"dir/sub/c.bin", compressible(70000, 2)},
        {"empty.txt", ""},
        {POLISH_NAME, "Zażółć gęślą jaźń\n"},
    };
}

void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [name, data] : files) write_file(root / name, data);
    fs::create_directories(root / "emptydir");
}

struct Read {
    std::map<std::string, std::string> files;
    std::set<std::string> dirs;
};

// Every entry through walk(), data read in odd-sized pieces.
Result<Read> read_all(Reader& reader) {
    Read out;
    std::optional<CoreError> failure;
    Status st = reader.walk([&](std::size_t, const Entry& e, ByteReader& data) {
        if (e.is_dir) {
            out.dirs.insert(e.name);
            return true;
        }
        std::string& body = out.files[e.name];
        std::array<std::uint8_t, 7777> buf;
        for (;;) {
            auto got = data.read(buf);
            if (!got) {
                failure = std::move(got).error();
                return false;
            }
            if (*got == 0) break;
            body.append(reinterpret_cast<const char*>(buf.data()), *got);
        }
        return true;
    });
    if (!st) return std::move(st).error();
    if (failure) return std::move(*failure);
    return out;
}

Result<Reader> open_file(const fs::path& p, std::optional<std::string_view> password = {},
                         std::uint64_t threads = 1) {
    std::optional<SecretBuffer> pw;
    if (password) pw = secret(*password);
    return open_7z(p, pw ? &*pw : nullptr, threads);
}

void expect_sample(const Read& r, const std::map<std::string, std::string>& files) {
    EXPECT_EQ(r.files.size(), files.size());
    for (const auto& [name, data] : files) {
        auto it = r.files.find(name);
        ASSERT_NE(it, r.files.end()) << name;
        EXPECT_TRUE(it->second == data) << name << ": " << it->second.size() << " bytes";
    }
    EXPECT_TRUE(r.dirs.count("emptydir")) << "folder entry";
}

// ---------------------------------------------------------------------------
// Archives made by 7zz

struct PeerCase {
    const char* name;
    std::vector<std::string> switches;
    bool executable = false;  // add a program: 7zz then puts a branch filter in front
};

TEST(SevenZipReaderTest, ReadsArchivesOf7zzByteExact) {
    TempDir tmp;
    auto files = sample_files();
    write_tree(tmp / "src", files);
    std::string program = read_file("/usr/bin/ls");
    ASSERT_GT(program.size(), 50000u);
    const std::vector<PeerCase> cases = {
        {"lzma2_solid", {"-m0=lzma2", "-ms=on"}},
        {"lzma2_apart", {"-m0=lzma2", "-ms=off"}},
        {"lzma2_threads", {"-m0=lzma2", "-mx1", "-mmt=4", "-ms=on"}},
        {"lzma", {"-m0=lzma"}},
        {"copy", {"-m0=copy"}},
        {"deflate", {"-m0=deflate"}, true},
        {"bzip2", {"-m0=bzip2", "-mmt=2"}, true},
        {"header_plain", {"-mhc=off"}},
        {"bcj", {"-mf=BCJ"}, true},
        {"bcj2", {"-mf=BCJ2"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto expected = files;
        fs::path src = tmp / "src";
        if (c.executable) {
            expected["prog.bin"] = program;
            write_file(src / "prog.bin", program);
        } else {
            fs::remove(src / "prog.bin");
        }
        // The peer's multi-threaded LZMA2 splits into blocks with dictionary resets.
        if (std::string(c.name) == "lzma2_threads") {
            expected["big.txt"] = compressible(3 << 20, 9);
            write_file(src / "big.txt", expected["big.txt"]);
        } else {
            fs::remove(src / "big.txt");
        }
        const fs::path archive = tmp / (std::string(c.name) + ".7z");
        std::vector<std::string> args = {"a", "-t7z", "-bd", "-y"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        args.push_back(archive.string());
        args.push_back("./*");
        cd(src);
        auto made = test::run_peer(SEVEN_ZIP, args);
        ASSERT_EQ(made.exit_code, 0) << made.err << made.out;

        // Folders decoded one by one and side by side give the same.
        for (std::uint64_t threads : {4u, 1u}) {
            SCOPED_TRACE(threads);
            auto reader = open_file(archive, {}, threads);
            ASSERT_TRUE(reader) << reader.error().message();
            auto got = read_all(*reader);
            ASSERT_TRUE(got) << got.error().message();
            expect_sample(*got, expected);
        }
        auto reader = open_file(archive);
        ASSERT_TRUE(reader) << reader.error().message();
        EXPECT_FALSE(reader->content_encrypted());
        EXPECT_FALSE(reader->header_encrypted());
        for (const auto& e : reader->entries()) {
            if (e.name == "empty.txt") {
                EXPECT_TRUE(!e.has_stream && !e.is_dir && e.size == 0);
            }
        }

        // One entry on its own, from the middle of its folder.
        const auto& entries = reader->entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].name != "dir/sub/c.bin") continue;
            auto one = reader->open_entry(i);
            ASSERT_TRUE(one) << one.error().message();
            Bytes body;
            ASSERT_TRUE(read_to_end(**one, body));
            EXPECT_EQ(std::string(body.begin(), body.end()), files["dir/sub/c.bin"]);
        }
    }
    cd("/");
}

// 7zz's PPMd folders (orders and model sizes as given, one folder a file or
// solid, behind 7zAES with hidden names): every file byte for byte what
// 7zz x gives, on one thread and on several (small folders with a model of
// up to 64 MiB decode side by side, the rest in order), and one entry on its
// own from inside its folder. A model past the reader's memory limit is
// refused, and a damaged folder is corrupted on every path.
TEST(SevenZipReaderTest, ReadsPpmdArchivesOf7zzByteExact) {
    TempDir tmp;
    const std::map<std::string, std::string> files = {
        {"tekst.txt", compressible(700000, 3)},
        {"szum.bin", random_bytes(120000, 4)},
        {"pusty.txt", ""},
        {"dir/mały.txt", "zażółć\n"},
        {"dir/drugi.txt", compressible(50000, 5)},
    };
    write_tree(tmp / "src", files);
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        std::optional<std::string_view> password;
    };
    const std::vector<Case> cases = {
        {"o2_1m_solid", {"-m0=PPMd:o=2:mem=1m", "-ms=on"}, {}},
        {"default_apart", {"-m0=PPMd", "-ms=off"}, {}},
        {"o32_192m_solid", {"-m0=PPMd:o=32:mem=192m", "-ms=on"}, {}},
        {"aes_hidden", {"-m0=PPMd", "-mhe=on", "-pTajne-1"}, "Tajne-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path archive = tmp / (std::string(c.name) + ".7z");
        std::vector<std::string> args = {"a", "-t7z", "-bd", "-y"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        args.push_back(archive.string());
        args.push_back("./*");
        cd(tmp / "src");
        auto made = test::run_peer(SEVEN_ZIP, args);
        ASSERT_EQ(made.exit_code, 0) << made.err << made.out;
        cd("/");
        const fs::path peer_out = tmp / (std::string("x_") + c.name);
        auto extracted = test::run_peer(
            SEVEN_ZIP, {"x", "-bd", "-y", "-p" + std::string(c.password.value_or("")),
                        "-o" + peer_out.string(), archive.string()});
        ASSERT_EQ(extracted.exit_code, 0) << extracted.err << extracted.out;
        Read peer;
        for (const auto& [name, data] : test::tree_below(peer_out)) {
            if (data == "<dir>") {
                peer.dirs.insert(name);
            } else {
                peer.files[name] = data;
            }
        }
        ASSERT_EQ(peer.files, files);

        for (std::uint64_t threads : {1u, 4u}) {
            SCOPED_TRACE(threads);
            auto reader = open_file(archive, c.password, threads);
            ASSERT_TRUE(reader) << reader.error().message();
            EXPECT_TRUE(std::any_of(reader->folders().begin(), reader->folders().end(),
                                    [](const Folder& f) { return f.uses(method::ppmd); }));
            auto got = read_all(*reader);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_TRUE(got->files == peer.files);
            EXPECT_EQ(got->dirs, peer.dirs);
        }
        auto reader = open_file(archive, c.password);
        ASSERT_TRUE(reader) << reader.error().message();
        for (std::size_t i = 0; i < reader->entries().size(); ++i) {
            if (reader->entries()[i].name != "dir/drugi.txt") continue;
            auto one = reader->open_entry(i);
            ASSERT_TRUE(one) << one.error().message();
            Bytes body;
            ASSERT_TRUE(read_to_end(**one, body));
            EXPECT_EQ(std::string(body.begin(), body.end()), files.at("dir/drugi.txt"));
        }
    }

    // A model larger than the reader may take.
    ReadOptions small;
    small.memory_limit = std::uint64_t{8} << 20;
    auto parts = VolumeReader::open(tmp / "default_apart.7z");
    ASSERT_TRUE(parts);
    auto limited = Reader::open(std::move(*parts), nullptr, small);
    ASSERT_TRUE(limited) << limited.error().message();
    auto refused = read_all(*limited);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::limit);

    // A byte changed inside the text's PPMd data: a folder of its own and a
    // solid one, read on one thread and on several.
    for (const char* name : {"default_apart.7z", "o2_1m_solid.7z"}) {
        SCOPED_TRACE(name);
        std::string bytes = read_file(tmp / name);
        bytes[bytes.size() / 3] ^= 0x21;
        write_file(tmp / "damaged.7z", bytes);
        for (std::uint64_t threads : {1u, 4u}) {
            auto reader = open_file(tmp / "damaged.7z", {}, threads);
            ASSERT_TRUE(reader) << reader.error().message();
            auto got = read_all(*reader);
            ASSERT_FALSE(got) << threads;
            EXPECT_EQ(got.error().kind(), ErrorKind::corrupted) << got.error().message();
        }
    }
}

// 7zz a with `switches` over everything in `src`, named relative to it.
test::CliRun pack_with_7zz(const fs::path& src, const fs::path& archive,
                           const std::vector<std::string>& switches) {
    std::vector<std::string> args = {"a", "-t7z", "-bd", "-y"};
    args.insert(args.end(), switches.begin(), switches.end());
    args.push_back(archive.string());
    args.push_back("./*");
    cd(src);
    auto made = test::run_peer(SEVEN_ZIP, args);
    cd("/");
    return made;
}

// Code enough like RISC-V's for its branch filter to have work everywhere:
// calls (JAL with rd x1 or x5, and with others), AUIPC with an instruction
// after it whose rs1 is its rd (a pair) or not, AUIPC with rd x0 and with rd
// x2 (which the encoder must mark when it looks like a converted pair),
// compressed 2-byte instructions between them, and random words.
std::string riscv_like_code(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    const auto put = [&out](std::uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) out.push_back(static_cast<char>(v >> (8 * k)));
    };
    while (out.size() < size) {
        const std::uint32_t r = rng();
        const std::uint32_t rd = std::array<std::uint32_t, 6>{0, 1, 2, 5, 7, 10}[rng() % 6];
        switch (rng() % 8) {
            case 0:  // JAL
                put((r & 0xFFFFF000u) | (rd << 7) | 0x6Fu, 4);
                break;
            case 1:  // AUIPC and ADDI, JALR or LD from its rd
            case 2: {
                put((r & 0xFFFFF000u) | (rd << 7) | 0x17u, 4);
                const std::uint32_t opcode =
                    std::array<std::uint32_t, 3>{0x13, 0x67, 0x03}[rng() % 3];
                const std::uint32_t rs1 = rng() % 4 == 0 ? rng() % 32 : rd;
                put((rng() & 0xFFF00000u) | (rs1 << 15) | (rng() & 0x7000u) | ((rng() % 32) << 7) |
                        opcode,
                    4);
                break;
            }
            case 3:  // AUIPC with rd x2, the bits of a converted pair's opcode set or not
                put((r & 0xFFFFC000u) | (rng() % 2 == 0 ? 0x3000u : 0u) | (2u << 7) | 0x17u, 4);
                put(rng(), 4);
                break;
            case 4:  // compressed
                put((r & 0xFFFCu) | (rng() % 3), 2);
                break;
            default: put(r, 4); break;
        }
    }
    out.resize(size);
    return out;
}

// 7zz's filters in front of LZMA, LZMA2 and Deflate: Delta and the branch
// converters of every machine, liblzma's and our RISC-V one. Each archive
// unpacks byte for byte as 7zz x unpacks it, on one thread and on several,
// and through varlo-cli's verify and unpack.
TEST(SevenZipReaderTest, FilteredArchivesOf7zzReadByteExact) {
    TempDir tmp;
    // Random bytes hold, by chance, many instructions of every machine the
    // branch filters know but RISC-V, for which there is code of its kind.
    std::string samples;
    for (std::uint32_t x = 7, level = 30000; samples.size() < 150000;
         x = x * 1103515245u + 12345u) {
        level += (x >> 16) % 601 - 300;
        samples.push_back(static_cast<char>(level));
        samples.push_back(static_cast<char>(level >> 8));
    }
    const std::map<std::string, std::string> kinds = {
        {"random", random_bytes(200000, 31)},
        {"riscv", riscv_like_code(200000, 32)},
        {"samples", samples},
    };
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        const char* data;  // a kind above
        std::uint64_t method;
    };
    const std::vector<Case> cases = {
        {"delta_lzma2", {"-mf=Delta:4"}, "samples", method::delta},
        {"delta_deflate", {"-m0=Deflate", "-mf=Delta:2"}, "samples", method::delta},
        {"arm_lzma", {"-m0=LZMA", "-mf=ARM"}, "random", method::arm},
        {"armt_lzma2", {"-mf=ARMT"}, "random", method::armt},
        {"arm64_deflate", {"-m0=Deflate", "-mf=ARM64"}, "random", method::arm64},
        {"ppc_lzma2", {"-mf=PPC"}, "random", method::ppc},
        {"sparc_lzma", {"-m0=LZMA", "-mf=SPARC"}, "random", method::sparc},
        {"ia64_deflate", {"-m0=Deflate", "-mf=IA64"}, "random", method::ia64},
        {"riscv_lzma2", {"-mf=RISCV"}, "riscv", method::riscv},
        {"riscv_lzma", {"-m0=LZMA", "-mf=RISCV"}, "riscv", method::riscv},
        {"riscv_deflate", {"-m0=Deflate", "-mf=RISCV"}, "random", method::riscv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two files in one solid folder (7zz's default): the filter runs on across them.
        const std::map<std::string, std::string> files = {{"kod.bin", kinds.at(c.data)},
                                                          {"z.txt", compressible(30001, 7)}};
        const fs::path src = tmp / "src" / c.name;
        write_tree(src, files);
        const fs::path archive = tmp / (std::string(c.name) + ".7z");
        auto made = pack_with_7zz(src, archive, c.switches);
        ASSERT_EQ(made.exit_code, 0) << made.err << made.out;
        const fs::path peer_out = tmp / (std::string("x_") + c.name);
        auto extracted = test::run_peer(
            SEVEN_ZIP, {"x", "-bd", "-y", "-o" + peer_out.string(), archive.string()});
        ASSERT_EQ(extracted.exit_code, 0) << extracted.err << extracted.out;
        ASSERT_EQ(test::tree_below(peer_out).at("kod.bin"), files.at("kod.bin"));

        for (std::uint64_t threads : {1u, 4u}) {
            SCOPED_TRACE(threads);
            auto reader = open_file(archive, {}, threads);
            ASSERT_TRUE(reader) << reader.error().message();
            ASSERT_EQ(reader->folders().size(), 1u);
            EXPECT_TRUE(reader->folders()[0].uses(c.method)) << method_name(c.method);
            auto got = read_all(*reader);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_TRUE(got->files == files);
        }
        auto verified = test::run_cli({"verify", archive.string()});
        EXPECT_EQ(verified.exit_code, 0) << verified.err << verified.out;
        const fs::path out = tmp / (std::string("out_") + c.name);
        auto unpacked = test::run_cli({"unpack", archive.string(), "-d", out.string()});
        ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err << unpacked.out;
        EXPECT_EQ(test::tree_below(out).at("kod.bin"), files.at("kod.bin"));
    }
}

TEST(SevenZipReaderTest, EncryptedArchivesOf7zzNeedTheirPassword) {
    TempDir tmp;
    auto files = sample_files();
    write_tree(tmp / "src", files);
    cd((tmp / "src"));
    struct Case {
        const char* name;
        bool hide_names;
    };
    for (const Case c : {Case{"names_visible", false}, Case{"names_hidden", true}}) {
        SCOPED_TRACE(c.name);
        const fs::path archive = tmp / (std::string(c.name) + ".7z");
        std::vector<std::string> args = {"a", "-t7z", "-bd", "-pTajne hasło", archive.string(), "./*"};
        if (c.hide_names) args.insert(args.begin() + 3, "-mhe=on");
        auto made = test::run_peer(SEVEN_ZIP, args);
        ASSERT_EQ(made.exit_code, 0) << made.err << made.out;

        // Without a password: hidden names stop the opening; visible ones list
        // but their data asks for the password.
        auto bare = open_file(archive);
        auto empty_pw = open_file(archive, "");
        if (c.hide_names) {
            ASSERT_FALSE(bare);
            EXPECT_EQ(bare.error().kind(), ErrorKind::password_required);
            ASSERT_FALSE(empty_pw);
            EXPECT_EQ(empty_pw.error().kind(), ErrorKind::password_required);
        } else {
            ASSERT_TRUE(bare) << bare.error().message();
            EXPECT_TRUE(bare->content_encrypted());
            EXPECT_FALSE(bare->header_encrypted());
            EXPECT_EQ(bare->entries().size(), files.size() + 3);  // with dir, dir/sub, emptydir
            auto data = read_all(*bare);
            ASSERT_FALSE(data);
            EXPECT_EQ(data.error().kind(), ErrorKind::password_required);
        }

        auto wrong = open_file(archive, "inne hasło");
        if (c.hide_names) {
            ASSERT_FALSE(wrong);
            EXPECT_EQ(wrong.error().kind(), ErrorKind::wrong_password);
        } else {
            ASSERT_TRUE(wrong);
            auto data = read_all(*wrong);
            ASSERT_FALSE(data);
            EXPECT_EQ(data.error().kind(), ErrorKind::wrong_password);
        }

        auto right = open_file(archive, "Tajne hasło");
        ASSERT_TRUE(right) << right.error().message();
        EXPECT_TRUE(right->content_encrypted());
        EXPECT_EQ(right->header_encrypted(), c.hide_names);
        auto data = read_all(*right);
        ASSERT_TRUE(data) << data.error().message();
        expect_sample(*data, files);
    }
    cd("/");
}

TEST(SevenZipReaderTest, PlainArchiveWithAPasswordIsDescribedAsUnencrypted) {
    TempDir tmp;
    write_file(tmp / "a.txt", "abc");
    cd(tmp.path());
    auto made = test::run_peer(SEVEN_ZIP, {"a", "-t7z", "-bd", "plain.7z", "a.txt"});
    cd("/");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto reader = open_file(tmp / "plain.7z", "jakieś hasło");
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_FALSE(reader->content_encrypted());
    EXPECT_FALSE(reader->header_encrypted());
}

TEST(SevenZipReaderTest, SplitArchiveReadsAcrossItsParts) {
    TempDir tmp;
    auto files = sample_files();
    write_tree(tmp / "src", files);
    cd((tmp / "src"));
    auto made = test::run_peer(SEVEN_ZIP, {"a", "-t7z", "-bd", "-v40k", "-m0=copy", (tmp / "split.7z").string(), "./*"});
    cd("/");
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_TRUE(fs::exists(tmp / "split.7z.002"));
    auto reader = open_file(tmp / "split.7z.001");
    ASSERT_TRUE(reader) << reader.error().message();
    auto got = read_all(*reader);
    ASSERT_TRUE(got) << got.error().message();
    expect_sample(*got, files);
}

}  // namespace
}  // namespace varlo::sevenz

namespace varlo::sevenz {
namespace {

// ---------------------------------------------------------------------------
// Our writer

struct Item {
    std::string name;
    std::string data;
    bool is_dir = false;
};

std::vector<Item> writer_items() {
    return {
        {"a.txt", "hello 7z\n"},
        {"dir", "", true},
        {"dir/b.txt", compressible(300000, 3)},
        {"empty.txt", ""},
        {POLISH_NAME, "Zażółć gęślą jaźń\n"},
        // Stored in LZMA2's uncompressed chunks, the encoder not run over it.
        {"dir/random.bin", random_bytes(150000, 11)},
    };
}

std::vector<PackInput> pack_inputs(const std::vector<Item>& items) {
    std::vector<PackInput> inputs;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PackInput in;
        in.entry.name = items[i].name;
        in.entry.mtime = 133000000000000000ull + i * 10000000ull;
        in.is_dir = items[i].is_dir;
        in.size = items[i].data.size();
        const std::string data = items[i].data;
        in.open = [data]() -> Result<std::unique_ptr<ByteReader>> {
            return std::unique_ptr<ByteReader>(std::make_unique<VolumeReader>(
                VolumeReader::from_memory(Bytes(data.begin(), data.end()))));
        };
        inputs.push_back(std::move(in));
    }
    return inputs;
}

struct Written {
    Bytes bytes;
    std::uint64_t workers = 0;
};

Result<Written> write_memory(const std::vector<Item>& items, const WriteOptions& options,
                             std::uint64_t threads) {
    MemoryOutput out;
    VARLO_TRY(Writer writer, Writer::create(out, options));
    CancelFlag cancel{false};
    VARLO_TRY(std::uint64_t workers, pack_files(writer, pack_inputs(items), threads, cancel, {}));
    VARLO_CHECK(writer.finish());
    return Written{std::move(out.bytes), workers};
}

void save(const fs::path& p, const Bytes& b) { write_file(p, std::string(b.begin(), b.end())); }

// What py7zr (Debian's python3-py7zr) extracts into a folder: "name/" for a
// folder, "name<TAB>SHA-256" for a file, sorted.
const char* PY7ZR_EXTRACT = R"(
import hashlib, os, sys, py7zr
out, pw = sys.argv[2], (sys.argv[3] if len(sys.argv) > 3 else None)
with py7zr.SevenZipFile(sys.argv[1], mode='r', password=pw) as z:
    z.extractall(path=out)
lines = []
for root, dirs, files in os.walk(out):
    for d in dirs:
        lines.append(os.path.relpath(os.path.join(root, d), out) + '/')
    for f in files:
        with open(os.path.join(root, f), 'rb') as h:
            lines.append(os.path.relpath(os.path.join(root, f), out) + '\t' + hashlib.sha256(h.read()).hexdigest())
for l in sorted(lines):
    print(l)
)";

std::string sha_hex(const std::string& s) {
    const auto d = sha256({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
    static const char* HEX = "0123456789abcdef";
    std::string out;
    for (auto b : d) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 15]);
    }
    return out;
}

// A folder extracted by a peer, as PY7ZR_EXTRACT prints it.
std::string tree_lines(const fs::path& root) {
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).native();
        lines.push_back(e.is_directory() ? rel + "/"
                                         : rel + "\t" + sha_hex(test::read_file(e.path())));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(SevenZipWriterTest, PeersReadOurArchivesAtEveryLevel) {
    TempDir tmp;
    const auto items = writer_items();
    std::string py7zr_expected;
    for (const auto& it : items)
        py7zr_expected += it.is_dir ? it.name + "/\n" : it.name + "\t" + sha_hex(it.data) + "\n";
    // py7zr lists by name; sort as Python does (by code points).
    {
        std::vector<std::string> lines;
        std::string line;
        for (char ch : py7zr_expected) {
            if (ch == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line += ch;
            }
        }
        std::sort(lines.begin(), lines.end());
        py7zr_expected.clear();
        for (auto& l : lines) py7zr_expected += l + "\n";
    }
    const SecretBuffer password = secret("Hasło-1234");
    struct Mode {
        const char* name;
        bool password;
        bool hide;
    };
    for (std::uint32_t preset : {0u, 1u, 6u, 9u}) {
        for (const Mode m : {Mode{"plain", false, false}, Mode{"password", true, false},
                             Mode{"hidden", true, true}}) {
            SCOPED_TRACE(std::string(m.name) + " preset " + std::to_string(preset));
            WriteOptions options;
            options.preset = preset;
            options.password = m.password ? &password : nullptr;
            options.encrypt_header = m.hide;
            auto written = write_memory(items, options, 1);
            ASSERT_TRUE(written) << written.error().message();
            const fs::path archive = tmp / (std::string(m.name) + std::to_string(preset) + ".7z");
            save(archive, written->bytes);

            auto tested = test::run_peer(SEVEN_ZIP, {"t", "-bd", "-pHasło-1234", archive.string()});
            EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
            EXPECT_NE(tested.out.find("Everything is Ok"), std::string::npos) << tested.out;

            auto listed = test::run_peer(SEVEN_ZIP, {"l", "-bd", archive.string()});
            if (m.hide) {
                EXPECT_NE(listed.exit_code, 0) << listed.out;
                EXPECT_EQ(listed.out.find("a.txt"), std::string::npos) << listed.out;
            } else {
                EXPECT_EQ(listed.exit_code, 0) << listed.out << listed.err;
                EXPECT_NE(listed.out.find(POLISH_NAME), std::string::npos) << listed.out;
            }

            auto slt = test::run_peer(SEVEN_ZIP, {"l", "-slt", "-bd", "-pHasło-1234", archive.string()});
            EXPECT_EQ(slt.exit_code, 0) << slt.out << slt.err;
            EXPECT_NE(slt.out.find("LZMA2"), std::string::npos) << slt.out;
            EXPECT_EQ(slt.out.find("7zAES:19") != std::string::npos, m.password) << slt.out;

            const fs::path out = tmp / ("py-" + archive.stem().string());
            std::vector<std::string> py = {"-c", PY7ZR_EXTRACT, archive.string(), out.string()};
            if (m.password) py.push_back("Hasło-1234");
            auto read = test::run_peer(PYTHON, py);
            EXPECT_EQ(read.exit_code, 0) << read.err;
            EXPECT_EQ(read.out, py7zr_expected);

            // bsdtar (libarchive, as the desktop's archive tools use it)
            // refuses a header whose attributes cover only some entries; it
            // reads no encrypted 7z.
            if (!m.password) {
                const fs::path bsd = tmp / ("bsd-" + archive.stem().string());
                fs::create_directories(bsd);
                auto x = test::run_peer(BSDTAR, {"-xf", archive.string(), "-C", bsd.string()});
                EXPECT_EQ(x.exit_code, 0) << x.out << x.err;
                EXPECT_EQ(tree_lines(bsd), py7zr_expected);
            }

            if (m.password) {
                auto wrong = test::run_peer(SEVEN_ZIP, {"t", "-bd", "-pzłe-hasło", archive.string()});
                EXPECT_NE(wrong.exit_code, 0) << wrong.out;
                auto ours = open_file(archive, "złe-hasło");
                const ErrorKind kind = ours ? read_all(*ours).error().kind() : ours.error().kind();
                EXPECT_EQ(kind, ErrorKind::wrong_password);
            }

            auto ours = open_file(archive, m.password ? std::optional<std::string_view>("Hasło-1234")
                                                      : std::nullopt);
            ASSERT_TRUE(ours) << ours.error().message();
            EXPECT_EQ(ours->content_encrypted(), m.password);
            EXPECT_EQ(ours->header_encrypted(), m.hide);
            auto got = read_all(*ours);
            ASSERT_TRUE(got) << got.error().message();
            for (const auto& it : items) {
                if (it.is_dir) {
                    EXPECT_TRUE(got->dirs.count(it.name)) << it.name;
                } else {
                    EXPECT_TRUE(got->files[it.name] == it.data) << it.name;
                }
            }
        }
    }
}

TEST(SevenZipWriterTest, OutputDoesNotDependOnTheThreadCount) {
    TempDir tmp;
    // Preset 0 compresses in runs of 1 MiB: the large file spans four of them.
    auto items = writer_items();
    items.push_back({"big.txt", compressible((3 << 20) + 12345, 7)});
    items.push_back({"exact.txt", compressible(1 << 20, 8)});
    WriteOptions options;
    options.preset = 0;
    auto one = write_memory(items, options, 1);
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(one->workers, 1u);
    for (std::uint64_t threads : {2u, 3u, 8u}) {
        auto many = write_memory(items, options, threads);
        ASSERT_TRUE(many) << many.error().message();
        EXPECT_GT(many->workers, 1u);
        EXPECT_TRUE(many->bytes == one->bytes) << threads << " threads";
    }
    // Through a file (buffered, runs of 1 MiB written past the buffer) the same bytes.
    {
        auto file = platform::create_truncate(tmp / "runs.7z");
        ASSERT_TRUE(file);
        FileOutput out(*file);
        auto writer = Writer::create(out, options);
        ASSERT_TRUE(writer);
        CancelFlag cancel{false};
        ASSERT_TRUE(pack_files(*writer, pack_inputs(items), 2, cancel, {}));
        ASSERT_TRUE(writer->finish());
        ASSERT_TRUE(out.flush());
        ASSERT_TRUE(file->close());
        const std::string on_disk = read_file(tmp / "runs.7z");
        EXPECT_TRUE(Bytes(on_disk.begin(), on_disk.end()) == one->bytes);
    }
    // Runs of one file joined into one LZMA2 stream read back everywhere.
    auto tested = test::run_peer(SEVEN_ZIP, {"t", "-bd", (tmp / "runs.7z").string()});
    EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
    auto py = test::run_peer(PYTHON, {"-c", PY7ZR_EXTRACT, (tmp / "runs.7z").string(), (tmp / "py").string()});
    EXPECT_EQ(py.exit_code, 0) << py.err;
    const Item& big = items[items.size() - 2];
    const Item& exact = items.back();
    EXPECT_NE(py.out.find("big.txt\t" + sha_hex(big.data)), std::string::npos) << py.out;
    auto ours = open_file(tmp / "runs.7z");
    ASSERT_TRUE(ours);
    auto got = read_all(*ours);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->files["big.txt"] == big.data);
    EXPECT_TRUE(got->files["exact.txt"] == exact.data);
}

// At max one encoder alone may take hundreds of megabytes: the runs in
// flight share what one takes at the full dictionary, whatever the thread
// count, and the archive is the one a single thread writes. The lower
// levels' encoders are bounded by their dictionaries, and their runs by
// the worker count.
TEST(SevenZipWriterTest, AtMaxTheRunsShareOneEncodersMemory) {
    EXPECT_EQ(shared_run_memory(9), Lzma2RunEncoder(9).memory_usage());
    EXPECT_GT(shared_run_memory(9), std::uint64_t{600} << 20);
    for (const std::uint32_t preset : {0u, 1u, 6u})
        EXPECT_EQ(shared_run_memory(preset), 0u) << preset;

    auto items = writer_items();
    items.push_back({"more/c.txt", compressible(200000, 4)});
    items.push_back({"more/d.txt", compressible(90000, 5)});
    WriteOptions options;
    options.preset = 9;
    auto one = write_memory(items, options, 1);
    ASSERT_TRUE(one) << one.error().message();
    auto many = write_memory(items, options, 4);
    ASSERT_TRUE(many) << many.error().message();
    EXPECT_GT(many->workers, 1u);
    EXPECT_TRUE(many->bytes == one->bytes);
    TempDir tmp;
    save(tmp / "max.7z", many->bytes);
    auto ours = open_file(tmp / "max.7z");
    ASSERT_TRUE(ours);
    auto got = read_all(*ours);
    ASSERT_TRUE(got) << got.error().message();
    for (const Item& item : items) {
        if (item.is_dir) continue;
        EXPECT_TRUE(got->files[item.name] == item.data) << item.name;
    }
}

// What a walk showed the visitor: each entry's name and bytes in order (the
// bytes only up to a failure), and how it ended.
struct Visits {
    std::vector<std::pair<std::string, std::string>> seen;
    std::string outcome;  // "ok" or the error's message
};

Visits visits(const fs::path& archive, std::optional<std::string_view> password,
              std::uint64_t threads, std::size_t stop_after = SIZE_MAX) {
    Visits v;
    auto reader = open_file(archive, password, threads);
    if (!reader) return {{}, reader.error().message()};
    Status st = reader->walk([&](std::size_t, const Entry& e, ByteReader& data) {
        std::string body;
        std::array<std::uint8_t, 5000> buf;
        for (;;) {
            auto got = data.read(buf);
            if (!got) break;  // the walk returns the entry's error
            if (*got == 0) break;
            body.append(reinterpret_cast<const char*>(buf.data()), *got);
        }
        v.seen.emplace_back(e.name, std::move(body));
        return v.seen.size() < stop_after;
    });
    v.outcome = st ? "ok" : st.error().message();
    return v;
}

// Folders decoded on several threads show the visitor exactly what one
// thread shows: every entry in order with its bytes, small folders side by
// side and one larger than a worker takes whole, encrypted ones too; a
// damaged folder fails in its place after the entries before it; a visitor
// that stops is not shown more.
TEST(SevenZipReaderTest, ParallelWalkShowsWhatTheSerialWalkShows) {
    TempDir tmp;
    auto items = writer_items();
    for (int i = 0; i < 24; ++i)
        items.push_back({"many/" + std::to_string(i) + ".txt", compressible(20000 + 3000 * i, 20 + i)});
    items.push_back({"large.txt", compressible((9 << 20) + 777, 5)});  // past 8 MiB: decoded in order
    // Past 8 MiB too, in runs of uncompressed chunks, each starting with a
    // dictionary reset: cut into those runs.
    items.push_back({"large.bin", random_bytes((9 << 20) + 333, 12)});
    items.push_back({"after.txt", compressible(5000, 6)});
    WriteOptions plain;
    plain.preset = 0;
    WriteOptions aes = plain;
    const SecretBuffer password = secret("hasło");
    aes.password = &password;
    aes.encrypt_header = true;
    aes.kdf_power = 10;
    for (const auto& [name, options, pw] :
         {std::tuple{"plain.7z", plain, std::optional<std::string_view>()},
          std::tuple{"aes.7z", aes, std::optional<std::string_view>("hasło")}}) {
        SCOPED_TRACE(name);
        auto written = write_memory(items, options, 4);
        ASSERT_TRUE(written) << written.error().message();
        save(tmp / name, written->bytes);
        const Visits one = visits(tmp / name, pw, 1);
        EXPECT_EQ(one.outcome, "ok");
        ASSERT_EQ(one.seen.size(), items.size());
        for (std::uint64_t threads : {2u, 8u}) {
            const Visits many = visits(tmp / name, pw, threads);
            EXPECT_EQ(many.outcome, "ok") << threads;
            EXPECT_TRUE(many.seen == one.seen) << threads;
        }
        const Visits stopped = visits(tmp / name, pw, 8, 3);
        EXPECT_EQ(stopped.outcome, "ok");
        ASSERT_EQ(stopped.seen.size(), 3u);
        EXPECT_TRUE(std::equal(stopped.seen.begin(), stopped.seen.end(), one.seen.begin()));
    }

    // Archives of 7zz with a folder past 8 MiB: stored (decoded in order),
    // one LZMA2 run without resets (in order), and 7zz's own multi-threaded
    // LZMA2 (cut into its runs).
    write_tree(tmp / "src", sample_files());
    for (int i = 0; i < 6; ++i)
        write_file(tmp / "src" / ("f" + std::to_string(i) + ".dat"), compressible(40000, 40 + i));
    write_file(tmp / "src" / "big.txt", compressible((9 << 20) + 99, 50));
    const std::pair<const char*, std::vector<std::string>> peers[] = {
        {"stored.7z", {"-m0=copy", "-ms=off"}},
        {"one_run.7z", {"-m0=lzma2", "-mx1", "-mmt=1", "-ms=on"}},
        {"peer_runs.7z", {"-m0=lzma2", "-mx1", "-mmt=4", "-ms=on"}},
    };
    cd(tmp / "src");
    for (const auto& [name, switches] : peers) {
        std::vector<std::string> args = {"a", "-t7z", "-bd", "-y"};
        args.insert(args.end(), switches.begin(), switches.end());
        args.push_back((tmp / name).string());
        args.push_back("./*");
        auto made = test::run_peer(SEVEN_ZIP, args);
        ASSERT_EQ(made.exit_code, 0) << made.err << made.out;
    }
    // Folders small enough to go to a worker whole: one stored file each,
    // and all of them in one stored solid folder.
    for (const auto& [name, solid] : {std::pair{"small_apart.7z", "-ms=off"},
                                      std::pair{"small_solid.7z", "-ms=on"}}) {
        auto made = test::run_peer(SEVEN_ZIP, {"a", "-t7z", "-bd", "-y", "-m0=copy", solid,
                                               (tmp / name).string(), "./*.dat"});
        ASSERT_EQ(made.exit_code, 0) << made.err << made.out;
    }
    cd("/");
    for (const auto& [name, switches] : peers) {
        SCOPED_TRACE(name);
        const Visits one = visits(tmp / name, {}, 1);
        EXPECT_EQ(one.outcome, "ok");
        EXPECT_GE(one.seen.size(), 12u);
        const Visits many = visits(tmp / name, {}, 4);
        EXPECT_EQ(many.outcome, "ok");
        EXPECT_TRUE(many.seen == one.seen);
    }

    // A byte changed inside stored data, in a folder decoded in order and in
    // folders a worker decodes whole (which then leaves the CRCs to the
    // thread that hands the entries on): both walks fail at the same entry,
    // after the same entries before it.
    const std::string big_part = compressible((9 << 20) + 99, 50).substr(5000000, 400);
    const std::string small_part = compressible(40000, 42).substr(1000, 400);
    for (const auto& [name, victim, entry] : {std::tuple{"stored.7z", big_part, "big.txt"},
                                              std::tuple{"small_apart.7z", small_part, "f2.dat"},
                                              std::tuple{"small_solid.7z", small_part, "f2.dat"}}) {
        SCOPED_TRACE(name);
        std::string bytes = read_file(tmp / name);
        const std::size_t at = bytes.find(victim);
        ASSERT_NE(at, std::string::npos);
        bytes[at + 10] ^= 0x55;
        write_file(tmp / "damaged.7z", bytes);
        const Visits one = visits(tmp / "damaged.7z", {}, 1);
        EXPECT_NE(one.outcome.find("CRC"), std::string::npos) << one.outcome;
        ASSERT_FALSE(one.seen.empty());
        EXPECT_EQ(one.seen.back().first, entry);
        const Visits many = visits(tmp / "damaged.7z", {}, 4);
        EXPECT_EQ(many.outcome, one.outcome);
        ASSERT_EQ(many.seen.size(), one.seen.size());
        for (std::size_t i = 0; i + 1 < one.seen.size(); ++i) EXPECT_TRUE(many.seen[i] == one.seen[i]) << i;
        EXPECT_EQ(many.seen.back().first, one.seen.back().first);
    }
}

// A solid LZMA2 folder of 7zz's with a few bytes changed in its middle, one
// that a worker takes whole and one cut into runs: on every thread count the
// walk shows what one thread shows, the entries before the damage whole and
// the failure in the entry whose data was being decoded, however far a
// worker had decoded its block. varlo-cli's verify and unpack name that
// entry on every thread count, and unpack writes the ones before it.
TEST(SevenZipReaderTest, DamagedSolidFolderFailsInItsPlaceOnEveryThreadCount) {
    TempDir tmp;
    std::map<std::string, std::string> texts;
    // Three texts of 2.5 MB: one folder under 8 MiB, one LZMA2 run.
    for (int i = 0; i < 3; ++i)
        texts["file" + std::to_string(i) + ".txt"] = compressible(2500000, 60 + i);
    write_tree(tmp / "whole", texts);
    // Forty of 300 kB: past 8 MiB, packed by 7zz's threads in runs of about
    // 1 MiB that each start afresh, so the walk cuts the folder into them.
    std::map<std::string, std::string> parts;
    for (int i = 0; i < 40; ++i)
        parts["part" + std::to_string(100 + i) + ".txt"] = compressible(300000, 70 + i);
    write_tree(tmp / "runs", parts);
    const std::pair<const char*, std::vector<std::string>> archives[] = {
        {"whole", {"-ms=on"}},
        {"runs", {"-ms=on", "-mx1", "-mmt=4"}},
    };
    for (const auto& [name, switches] : archives) {
        SCOPED_TRACE(name);
        const std::map<std::string, std::string>& files =
            std::string(name) == "whole" ? texts : parts;
        const fs::path archive = tmp / (std::string(name) + ".7z");
        auto made = pack_with_7zz(tmp / name, archive, switches);
        ASSERT_EQ(made.exit_code, 0) << made.err << made.out;
        std::string bytes = read_file(archive);
        const std::size_t middle =
            SIGNATURE_HEADER_SIZE + (bytes.size() - SIGNATURE_HEADER_SIZE) / 2;
        for (std::size_t k = 0; k < 3; ++k) bytes[middle + 7 * k] ^= 0x5A;
        const fs::path damaged = tmp / (std::string("damaged_") + name + ".7z");
        write_file(damaged, bytes);

        const Visits one = visits(damaged, {}, 1);
        EXPECT_NE(one.outcome, "ok");
        ASSERT_GE(one.seen.size(), 2u);
        for (std::size_t i = 0; i + 1 < one.seen.size(); ++i)
            EXPECT_TRUE(one.seen[i].second == files.at(one.seen[i].first)) << one.seen[i].first;
        for (std::uint64_t threads : {2u, 4u, 8u}) {
            SCOPED_TRACE(threads);
            const Visits many = visits(damaged, {}, threads);
            EXPECT_EQ(many.outcome, one.outcome);
            ASSERT_EQ(many.seen.size(), one.seen.size());
            for (std::size_t i = 0; i + 1 < one.seen.size(); ++i)
                EXPECT_TRUE(many.seen[i] == one.seen[i]) << i;
            EXPECT_EQ(many.seen.back().first, one.seen.back().first);
        }
    }

    // As a user meets it: 7zz t names file1.txt and extracts file0.txt whole.
    const fs::path damaged = tmp / "damaged_whole.7z";
    for (const char* threads : {"1", "2", "8"}) {
        SCOPED_TRACE(threads);
        auto verified = test::run_cli({"verify", damaged.string(), "--threads", threads});
        EXPECT_EQ(verified.exit_code, 4) << verified.err << verified.out;
        EXPECT_NE(verified.err.find("file1.txt"), std::string::npos) << verified.err;
        EXPECT_EQ(verified.err.find("file0.txt"), std::string::npos) << verified.err;
        const fs::path out = tmp / (std::string("out") + threads);
        auto unpacked =
            test::run_cli({"unpack", damaged.string(), "-d", out.string(), "--threads", threads});
        EXPECT_EQ(unpacked.exit_code, 4) << unpacked.err << unpacked.out;
        EXPECT_NE(unpacked.err.find("file1.txt"), std::string::npos) << unpacked.err;
        EXPECT_EQ(test::tree_below(out),
                  (std::map<std::string, std::string>{{"file0.txt", texts["file0.txt"]}}));
    }
}

TEST(SevenZipWriterTest, EachFolderHasItsOwnIvUnderOneKey) {
    const SecretBuffer password = secret("pw");
    WriteOptions options;
    options.preset = 1;
    options.password = &password;
    const std::string same = compressible(5000, 4);
    const std::vector<Item> items = {{"one.txt", same}, {"two.txt", same}};
    auto first = write_memory(items, options, 2);
    auto second = write_memory(items, options, 2);
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->bytes == second->bytes) << "salt and IVs are random";

    auto reader = Reader::open(VolumeReader::from_memory(first->bytes), &password);
    ASSERT_TRUE(reader) << reader.error().message();
    ASSERT_EQ(reader->folders().size(), 2u);
    std::vector<AesProps> props;
    for (const auto& f : reader->folders()) {
        ASSERT_EQ(f.coders.size(), 2u);
        EXPECT_EQ(f.coders[0].method, method::aes);
        EXPECT_EQ(f.coders[1].method, method::lzma2);
        auto p = parse_aes_props(f.coders[0].props);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->power, 19u);
        EXPECT_EQ(p->salt.size(), 16u);
        EXPECT_EQ(p->iv_size, 16u);
        props.push_back(*p);
    }
    EXPECT_EQ(props[0].salt, props[1].salt);
    EXPECT_NE(props[0].iv, props[1].iv);
    // Equal files, equal compressed bytes, yet different ciphertext.
    const auto packed = [&](std::size_t folder) {
        std::uint64_t off = SIGNATURE_HEADER_SIZE;
        // One packed stream a folder, in order, each a whole number of AES blocks.
        Bytes all = first->bytes;
        std::uint64_t len = 0;
        for (std::size_t k = 0; k <= folder; ++k) {
            off += len;
            len = reader->folders()[k].unpack_sizes[0];
            len = (len + 15) / 16 * 16;
        }
        return Bytes(all.begin() + static_cast<std::ptrdiff_t>(off),
                     all.begin() + static_cast<std::ptrdiff_t>(off + len));
    };
    EXPECT_NE(packed(0), packed(1));
    auto got = read_all(*reader);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->files["two.txt"] == same);
}

TEST(SevenZipWriterTest, EntriesKeepTimesAttributesAndKinds) {
    MemoryOutput out;
    auto writer = Writer::create(out, {});
    ASSERT_TRUE(writer);
    NewEntry dir{"d", 1u, 2u, 3u, 0x10u};
    ASSERT_TRUE(writer->add_directory(dir));
    Lzma2RunEncoder encoder(6);
    NewEntry file{"d/f.txt", std::nullopt, std::nullopt, 555u, std::nullopt};
    auto data = VolumeReader::from_memory(Bytes{'x', 'y', 'z'});
    ASSERT_TRUE(writer->add_file(file, data, encoder));
    auto none = VolumeReader::from_memory({});
    NewEntry zero;
    zero.name = "zero";
    ASSERT_TRUE(writer->add_file(zero, none, encoder));
    ASSERT_TRUE(writer->finish());

    auto reader = Reader::open(VolumeReader::from_memory(out.bytes), nullptr);
    ASSERT_TRUE(reader) << reader.error().message();
    const auto& e = reader->entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_TRUE(e[0].is_dir && !e[0].has_stream);
    EXPECT_EQ(e[0].ctime, 1u);
    EXPECT_EQ(e[0].atime, 2u);
    EXPECT_EQ(e[0].mtime, 3u);
    EXPECT_EQ(e[0].attributes, 0x10u);
    EXPECT_TRUE(e[1].has_stream && e[1].size == 3 && e[1].crc.has_value());
    EXPECT_FALSE(e[1].ctime.has_value());
    EXPECT_EQ(e[1].mtime, 555u);
    // Every entry has attributes (libarchive refuses a header where only
    // some have them): a file given none gets the plain-file bit.
    EXPECT_EQ(e[1].attributes, 0x20u);
    EXPECT_TRUE(!e[2].has_stream && !e[2].is_dir && e[2].size == 0);
    EXPECT_EQ(e[2].attributes, 0x20u);
    EXPECT_EQ(reader->folders().size(), 1u);

    // An archive with nothing in it is the signature header alone.
    MemoryOutput empty_out;
    auto empty = Writer::create(empty_out, {});
    ASSERT_TRUE(empty && empty->finish());
    EXPECT_EQ(empty_out.bytes.size(), SIGNATURE_HEADER_SIZE);
    auto reopened = Reader::open(VolumeReader::from_memory(empty_out.bytes), nullptr);
    ASSERT_TRUE(reopened);
    EXPECT_TRUE(reopened->entries().empty());
}

// "/" parts folders in 7z names. A name made on Unix (the attributes carry
// the Unix extension) keeps a backslash as a character, as 7-Zip on Unix
// unpacks it; a name made on Windows cannot hold one, so there it parts
// folders too.
TEST(SevenZipReaderTest, ABackslashPartsFoldersOnlyInNamesMadeOnWindows) {
    MemoryOutput out;
    auto writer = Writer::create(out, {});
    ASSERT_TRUE(writer);
    Lzma2RunEncoder encoder(6);
    const std::uint32_t unix_file = entry_attributes(false, 0644u);
    const NewEntry entries[] = {
        {"win\\a.txt", std::nullopt, std::nullopt, 555u, 0x20u},
        {"unix\\b.txt", std::nullopt, std::nullopt, 555u, unix_file},
        {"none\\c.txt", std::nullopt, std::nullopt, 555u, std::nullopt},
    };
    for (const NewEntry& e : entries) {
        auto data = VolumeReader::from_memory(Bytes{'x'});
        ASSERT_TRUE(writer->add_file(e, data, encoder));
    }
    ASSERT_TRUE(writer->finish());
    auto reader = Reader::open(VolumeReader::from_memory(out.bytes), nullptr);
    ASSERT_TRUE(reader) << reader.error().message();
    ASSERT_EQ(reader->entries().size(), 3u);
    EXPECT_EQ(reader->entries()[0].name, "win/a.txt");
    EXPECT_EQ(reader->entries()[1].name, "unix\\b.txt");
    EXPECT_EQ(reader->entries()[2].name, "none/c.txt");
    // 7-Zip writes the Unix name as it stands and unpacks it so.
    TempDir t;
    write_file(t / "src/u\\v.txt", "v");
    ASSERT_EQ(pack_with_7zz(t / "src", t / "u.7z", {}).exit_code, 0);
    auto made = open_file(t / "u.7z");
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_EQ(made->entries().size(), 1u);
    EXPECT_EQ(made->entries()[0].name, "u\\v.txt");
}

TEST(SevenZipWriterTest, PackFilesStopsAtCancelAndOpenFailures) {
    auto inputs = pack_inputs(writer_items());
    std::vector<std::size_t> done;
    CancelFlag cancel{false};
    inputs[2].open = [&]() -> Result<std::unique_ptr<ByteReader>> {
        return CoreError::invalid_input("Nie można otworzyć dir/b.txt");
    };
    MemoryOutput out;
    auto writer = Writer::create(out, {});
    ASSERT_TRUE(writer);
    auto r = pack_files(*writer, inputs, 2, cancel, [&](std::size_t i) { done.push_back(i); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(r.error().detail_text(), "Nie można otworzyć dir/b.txt");
    for (std::size_t i : done) EXPECT_LT(i, 2u);  // nothing after the failed input

    // The flag is read before each input: the input being read when it is set
    // is read whole, the next one is never opened.
    auto inputs2 = pack_inputs(writer_items());
    inputs2[2].open = nullptr;  // calling it would end the test
    inputs2[0].open = [&, data = inputs2[0].open]() {
        cancel = true;
        return data();
    };
    MemoryOutput out2;
    auto writer2 = Writer::create(out2, {});
    ASSERT_TRUE(writer2);
    done.clear();
    auto c = pack_files(*writer2, inputs2, 1, cancel, [&](std::size_t i) { done.push_back(i); });
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ErrorKind::cancelled);
    for (std::size_t i : done) EXPECT_EQ(i, 0u);
}

}  // namespace
}  // namespace varlo::sevenz

#include "core/formats/sevenz/header.h"

namespace varlo::sevenz {
namespace {

// ---------------------------------------------------------------------------
// Hostile headers: a small archive of the Copy method built field by field,
// one field at a time made wrong.

std::uint32_t crc_of(std::span<const std::uint8_t> b) {
    return static_cast<std::uint32_t>(crc32_z(0, b.data(), b.size()));
}

struct Spec {
    std::string data = "hello";
    std::uint64_t pack_pos = 0;
    std::uint64_t num_pack = 1;
    std::uint64_t pack_size = 5;
    std::uint64_t num_folders = 1;
    std::uint64_t num_coders = 1;
    Bytes method = {0x00};
    Bytes props;
    std::uint64_t unpack = 5;
    std::optional<std::uint64_t> num_unpack_streams;
    std::optional<std::uint32_t> crc;  // of the file; default: right
    std::uint64_t num_files = 1;
    std::vector<std::string> names = {"f"};
    bool encoded = false;  // the header stored as a packed stream of its own
    std::optional<std::uint64_t> encoded_unpack;
    bool encoded_loop = false;  // an encoded header that decodes to itself
    std::uint8_t major = 0;
    bool bad_start_crc = false;
    bool bad_next_crc = false;
    std::optional<std::uint64_t> next_offset;
    std::optional<std::uint64_t> next_size;
};

using detail::put_number;

void put_copy_streams(Bytes& h, std::uint64_t pack_pos, std::uint64_t num_pack, std::uint64_t pack_size,
                      std::uint64_t num_folders, std::uint64_t num_coders, const Bytes& method,
                      const Bytes& props, std::uint64_t unpack) {
    h.push_back(detail::kPackInfo);
    put_number(h, pack_pos);
    put_number(h, num_pack);
    h.push_back(detail::SIZE);
    put_number(h, pack_size);
    h.push_back(detail::kEnd);
    h.push_back(detail::kUnPackInfo);
    h.push_back(detail::kFolder);
    put_number(h, num_folders);
    h.push_back(0);
    put_number(h, num_coders);
    h.push_back(static_cast<std::uint8_t>(method.size() | (props.empty() ? 0 : 0x20)));
    h.insert(h.end(), method.begin(), method.end());
    if (!props.empty()) {
        put_number(h, props.size());
        h.insert(h.end(), props.begin(), props.end());
    }
    h.push_back(detail::kCodersUnPackSize);
    put_number(h, unpack);
    h.push_back(detail::kEnd);
}

Bytes header_of(const Spec& s) {
    Bytes h = {detail::kHeader, detail::kMainStreamsInfo};
    put_copy_streams(h, s.pack_pos, s.num_pack, s.pack_size, s.num_folders, s.num_coders, s.method,
                     s.props, s.unpack);
    h.push_back(detail::kSubStreamsInfo);
    if (s.num_unpack_streams) {
        h.push_back(detail::kNumUnPackStream);
        put_number(h, *s.num_unpack_streams);
    }
    h.push_back(detail::kCRC);
    h.push_back(1);
    const std::uint32_t crc =
        s.crc.value_or(crc_of({reinterpret_cast<const std::uint8_t*>(s.data.data()), s.data.size()}));
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    h.push_back(detail::kEnd);
    h.push_back(detail::kEnd);
    h.push_back(detail::kFilesInfo);
    put_number(h, s.num_files);
    Bytes names = {0};
    for (const auto& n : s.names) {
        for (char ch : n) {
            names.push_back(static_cast<std::uint8_t>(ch));
            names.push_back(0);
        }
        names.push_back(0);
        names.push_back(0);
    }
    h.push_back(detail::kName);
    put_number(h, names.size());
    h.insert(h.end(), names.begin(), names.end());
    h.push_back(detail::kEnd);
    h.push_back(detail::kEnd);
    return h;
}

Bytes build(const Spec& s) {
    Bytes body(s.data.begin(), s.data.end());
    Bytes next = header_of(s);
    if (s.encoded || s.encoded_loop) {
        const std::uint64_t at = body.size();
        const auto record = [&](std::uint64_t size, std::uint64_t unpack) {
            Bytes e = {detail::kEncodedHeader};
            put_copy_streams(e, at, 1, size, 1, 1, {0x00}, {}, unpack);
            e.push_back(detail::kEnd);
            return e;
        };
        if (s.encoded_loop) {
            Bytes e = record(10, 10);
            e = record(e.size(), e.size());
            body.insert(body.end(), e.begin(), e.end());
            next = e;
        } else {
            body.insert(body.end(), next.begin(), next.end());
            next = record(next.size(), s.encoded_unpack.value_or(next.size()));
        }
    }
    Bytes out = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, s.major, 4};
    out.resize(SIGNATURE_HEADER_SIZE);
    put_u64(&out[12], s.next_offset.value_or(body.size()));
    put_u64(&out[20], s.next_size.value_or(next.size()));
    put_u32(&out[28], crc_of(next) ^ (s.bad_next_crc ? 1u : 0u));
    put_u32(&out[8], crc_of(std::span(out).subspan(12)) ^ (s.bad_start_crc ? 1u : 0u));
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), next.begin(), next.end());
    return out;
}

TEST(SevenZipReaderTest, HostileHeadersFailCleanly) {
    {  // The base archive is sound, in both header forms.
        for (bool encoded : {false, true}) {
            Spec s;
            s.encoded = encoded;
            auto r = Reader::open(VolumeReader::from_memory(build(s)), nullptr);
            ASSERT_TRUE(r) << r.error().message();
            auto got = read_all(*r);
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(got->files["f"], "hello");
        }
    }
    const std::uint64_t HUGE_COUNT = std::uint64_t{1} << 40;
    struct Case {
        const char* name;
        std::function<void(Spec&)> edit;
        bool at_open;  // else when the data is read
        ErrorKind kind;
        const char* detail;  // contained in the detail text
    };
    const std::vector<Case> cases = {
        {"bad signature", [](Spec&) {}, true, ErrorKind::unsupported,
         "to nie jest archiwum 7z"},  // its first byte changed below
        {"start header CRC", [](Spec& s) { s.bad_start_crc = true; }, true, ErrorKind::corrupted,
         "7z: suma CRC się nie zgadza"},
        {"next header CRC", [](Spec& s) { s.bad_next_crc = true; }, true, ErrorKind::corrupted,
         "7z: suma CRC się nie zgadza"},
        {"major version 1", [](Spec& s) { s.major = 1; }, true, ErrorKind::corrupted, "wersja"},
        {"next header past the end", [&](Spec& s) { s.next_size = HUGE_COUNT; }, true,
         ErrorKind::corrupted, "ucięte"},
        {"next header offset wraps", [](Spec& s) { s.next_offset = ~std::uint64_t{0} - 8; }, true,
         ErrorKind::corrupted, "ucięte"},
        {"file count", [&](Spec& s) { s.num_files = HUGE_COUNT; }, true, ErrorKind::corrupted,
         "liczba plików"},
        {"folder count", [&](Spec& s) { s.num_folders = HUGE_COUNT; }, true, ErrorKind::corrupted,
         "liczba bloków"},
        {"packed stream count", [&](Spec& s) { s.num_pack = HUGE_COUNT; }, true,
         ErrorKind::corrupted, "liczba strumieni"},
        {"packed stream past the end", [&](Spec& s) { s.pack_size = HUGE_COUNT; }, true,
         ErrorKind::corrupted, "ucięte"},
        {"pack position past the end", [&](Spec& s) { s.pack_pos = HUGE_COUNT; }, true,
         ErrorKind::corrupted, "ucięte"},
        {"no coders", [](Spec& s) { s.num_coders = 0; }, true, ErrorKind::corrupted, "koderów"},
        {"65 coders", [](Spec& s) { s.num_coders = 65; }, true, ErrorKind::corrupted, "koderów"},
        {"file count in a folder", [&](Spec& s) { s.num_unpack_streams = HUGE_COUNT; }, true,
         ErrorKind::corrupted, "plików"},
        {"two files, one name", [](Spec& s) { s.num_files = 2; }, true, ErrorKind::corrupted,
         ""},
        {"encoded header of 1 TiB", [&](Spec& s) { s.encoded = true; s.encoded_unpack = HUGE_COUNT; },
         true, ErrorKind::corrupted, "za duży"},
        {"encoded header decoding to itself", [](Spec& s) { s.encoded_loop = true; }, true,
         ErrorKind::corrupted, "zagnieżdżenie"},
        {"data shorter than its size", [](Spec& s) { s.unpack = 50; }, false, ErrorKind::corrupted,
         "urywają"},
        {"file CRC", [](Spec& s) { s.crc = 1; }, false, ErrorKind::corrupted,
         "7z: suma CRC się nie zgadza"},
        {"PPMd data that is none", [](Spec& s) { s.method = {0x03, 0x04, 0x01}; s.props = {6, 0, 0, 0, 1}; },
         false, ErrorKind::corrupted, "7z: PPMd: dane uszkodzone"},
        {"PPMd of order 1", [](Spec& s) { s.method = {0x03, 0x04, 0x01}; s.props = {1, 0, 0, 0, 1}; },
         false, ErrorKind::unsupported, "7z: parametry PPMd (rząd 1)"},
        {"PPMd model past the format's bound", [](Spec& s) {
             s.method = {0x03, 0x04, 0x01};
             s.props = {6, 0xFF, 0xFF, 0xFF, 0xFF};
         }, false, ErrorKind::unsupported, "7z: parametry PPMd (pamięć modelu 4294967295 B)"},
        {"PPMd model of 3 GiB", [](Spec& s) {
             s.method = {0x03, 0x04, 0x01};
             s.props = {6, 0, 0, 0, 0xC0};
         }, false, ErrorKind::limit, "7z: archiwum wymaga zbyt dużo pamięci do rozpakowania"},
        {"LZMA2 needing 3 GiB", [](Spec& s) {
             s.method = {0x21};
             s.props = {40};
             s.unpack = std::uint64_t{3} << 30;
         }, false, ErrorKind::limit, "7z: archiwum wymaga zbyt dużo pamięci do rozpakowania"},
        {"LZMA with a 4 GiB dictionary for 5 bytes", [](Spec& s) {
             s.method = {0x03, 0x01, 0x01};
             s.props = {0x5D, 0xFF, 0xFF, 0xFF, 0xFF};
         }, false, ErrorKind::corrupted, "LZMA"},  // allocates 4 KiB, then finds bad data
        {"AES key of 2^40 rounds", [](Spec& s) {
             s.method = {0x06, 0xF1, 0x07, 0x01};
             s.props = {40};
         }, false, ErrorKind::password_required, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Spec s;
        c.edit(s);
        Bytes archive = build(s);
        if (std::string(c.name) == "bad signature") archive[0] = '8';
        auto r = Reader::open(VolumeReader::from_memory(archive), nullptr);
        if (c.at_open) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
            EXPECT_NE(r.error().detail_text().find(c.detail), std::string::npos) << r.error().detail_text();
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        auto got = read_all(*r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), c.kind) << got.error().message();
        EXPECT_NE(got.error().detail_text().find(c.detail), std::string::npos) << got.error().detail_text();
    }

    // Properties a filter does not take: Delta's distance is one byte, a
    // branch filter's start none or four.
    for (const auto& [method, props, detail] :
         {std::tuple{Bytes{0x03}, Bytes{3, 0}, "7z: parametry Delta"},
          std::tuple{Bytes{0x0B}, Bytes{1, 0, 0}, "7z: parametry RISCV"}}) {
        SCOPED_TRACE(detail);
        Spec s;
        s.method = method;
        s.props = props;
        auto r = Reader::open(VolumeReader::from_memory(build(s)), nullptr);
        ASSERT_TRUE(r) << r.error().message();
        auto got = read_all(*r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), ErrorKind::unsupported);
        EXPECT_EQ(got.error().detail_text(), detail);
    }
    // A signature alone, cut short, and a file too short for one.
    for (Bytes cut : {Bytes{'7', 'z', 0xBC}, Bytes{'7', 'z', 0xBC, 0xAF, 0x27, 0x1C, 0, 4, 1, 2}}) {
        auto r = Reader::open(VolumeReader::from_memory(cut), nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), cut.size() < 6 ? ErrorKind::unsupported : ErrorKind::corrupted);
    }
    // Too many key rounds are refused, not spent.
    Spec aes;
    aes.method = {0x06, 0xF1, 0x07, 0x01};
    aes.props = {40};
    const SecretBuffer pw = secret("x");
    auto r = Reader::open(VolumeReader::from_memory(build(aes)), &pw);
    ASSERT_TRUE(r);
    auto got = read_all(*r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::unsupported);
    EXPECT_NE(got.error().detail_text().find("2^40"), std::string::npos) << got.error().detail_text();
}

TEST(SevenZipReaderTest, ErrorsMapToTheirKinds) {
    using C = SevenZipError::Code;
    struct Case {
        C code;
        const char* text;
        ErrorKind kind;
        const char* detail;
    };
    const Case cases[] = {
        {C::bad_signature, "", ErrorKind::unsupported, "to nie jest archiwum 7z"},
        {C::crc_mismatch, "", ErrorKind::corrupted, "7z: suma CRC się nie zgadza"},
        {C::unsupported_method, "PPMD", ErrorKind::unsupported, "7z: metoda kompresji PPMD"},
        {C::memory_limit, "", ErrorKind::limit, "7z: archiwum wymaga zbyt dużo pamięci do rozpakowania"},
        {C::password_required, "", ErrorKind::password_required, ""},
        {C::unsupported_feature, "dodatkowe strumienie", ErrorKind::unsupported, "7z: dodatkowe strumienie"},
        {C::wrong_password, "", ErrorKind::wrong_password, ""},
        {C::other, "archiwum jest ucięte", ErrorKind::corrupted, "7z: archiwum jest ucięte"},
    };
    for (const auto& c : cases) {
        const CoreError e = map_7z_error({c.code, c.text});
        EXPECT_EQ(e.kind(), c.kind) << c.detail;
        EXPECT_EQ(e.detail_text(), c.detail);
    }
    EXPECT_EQ(method_name(method::aes), "7zAES");
    EXPECT_EQ(method_name(0x030401), "PPMD");
    EXPECT_EQ(method_name(0x7F0102), "7F0102");
}

TEST(SevenZipReaderTest, LinkAttributes) {
    struct Case {
        std::uint32_t attributes;
        bool link;
    };
    const Case cases[] = {
        {0x20, false},
        {0x21, false},                       // read-only file
        {0x400, true},                       // reparse point
        {0x8000 | (0120777u << 16), true},   // Unix symbolic link
        {0x8000 | (0100644u << 16), false},  // Unix regular file
        {0120777u << 16, false},             // a mode without the Unix-extension bit
    };
    for (const auto& c : cases) EXPECT_EQ(is_link(c.attributes), c.link) << std::hex << c.attributes;
}

// The attributes 7-Zip writes on Unix, and the read, write and run bits read
// back from them: only with the Unix-extension bit, never set-id or sticky.
TEST(SevenZipReaderTest, UnixPermissionsInAttributes) {
    EXPECT_EQ(entry_attributes(false, std::nullopt), 0x20u);
    EXPECT_EQ(entry_attributes(true, std::nullopt), 0x10u);
    EXPECT_EQ(entry_attributes(false, 0755u), 0x8000u | 0x20u | (0100755u << 16));
    EXPECT_EQ(entry_attributes(true, 0700u), 0x8000u | 0x10u | (040700u << 16));
    EXPECT_EQ(entry_attributes(false, 04755u), entry_attributes(false, 0755u));
    const struct {
        std::uint32_t attributes;
        std::optional<std::uint32_t> permissions;
    } cases[] = {
        {0x20, std::nullopt},
        {0100755u << 16, std::nullopt},  // a mode without the Unix-extension bit
        {0x8020 | (0100755u << 16), 0755u},
        {0x8020 | (0106755u << 16), 0755u},  // set-id bits dropped
        {0x8020 | (0101600u << 16), 0600u},  // sticky bit dropped
        {0x8000, 0u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unix_permissions(c.attributes), c.permissions) << std::hex << c.attributes;
}

}  // namespace
}  // namespace varlo::sevenz

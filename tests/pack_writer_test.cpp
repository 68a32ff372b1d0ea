// The own-format writer and the pack driver: round trips under every suite,
// level and thread count, the container's layout rules, the option checks,
// and what is left on disk after a failure or a cancellation.
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/container/factors.h"
#include "core/formats/mod.h"
#include "core/formats/own/archive.h"
#include "core/formats/own/frame_codec.h"
#include "core/formats/own/writer.h"
#include "core/jobs/pack.h"
#include "tests/support/container_reader.h"
#include "tests/support/fake_fido.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/random_data.h"
#include "tests/support/seams.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::polish_text;
using test::read_container;
using test::TempDir;
using test::write_file;

// Small enough that a few kilobytes already fill several frames, so block borders can be tested
// with tiny files. A file of 3 * BLOCK + 17 = 12305 bytes, for example, takes three full frames
// and a fourth of 17 bytes.
constexpr std::uint32_t BLOCK = 4096;
// Holds letters outside ASCII, so the password's UTF-8 bytes outnumber its characters, and a path
// that handled it as plain ASCII would fail the round trips.
const std::string PASSWORD = "hasło ąę";

// Pseudo-random bytes that hardly compress, the opposite of polish_text. The standard fixes the
// sequence mt19937 gives for a seed, so the same size and seed give the same content on each run,
// and callers pass different seeds where files must not be alike. Only the low byte of each 32-bit
// number is kept.
std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

// A tree with empty files (first, between two others, last), an empty
// folder, files of one, exactly two and several blocks, and Polish names.
// Returns the files by archive name.
std::map<std::string, std::string> make_tree(const fs::path& root) {
    // Archive names begin with the packed folder's own name, not with the path leading to it, so
    // the expected map is keyed by "źródło/a-pierwszy.txt" and the like.
    const std::string top = root.filename().native();
    // The order of the names matters as much as the sizes. In the map's byte order the last name
    // starts with ż (C5 BC), after ś (C5 9B) and ź (C5 BA), so an empty file really comes last,
    // where no frame follows it.
    std::map<std::string, std::string> files = {
        {"a-pierwszy.txt", polish_text(100)},
        {"b-pusty.txt", ""},
        {"c-żółw.bin", noise(3 * BLOCK + 17, 1)},
        {"d-łąka.txt", polish_text(2 * BLOCK)},
        {"podfolder/środek.bin", noise(BLOCK, 2)},
        {"podfolder/źdźbło.txt", polish_text(5 * BLOCK + 1)},
        {"podfolder/żżż-pusty-ostatni", ""},
    };
    std::map<std::string, std::string> named;
    for (const auto& [name, content] : files) {
        write_file(root / name, content);
        named[top + "/" + name] = content;
    }
    // Folders are not in the returned map, so the tests count them apart. With the top folder and
    // "podfolder", these two calls bring the number to five: "pusty folder", "głęboki" and "pusty"
    // are the other three.
    fs::create_directories(root / "pusty folder");
    fs::create_directories(root / "podfolder" / "głęboki" / "pusty");
    return named;
}

// The base on which the tests build their options: small blocks and the lightest key derivation
// used here, since dozens of archives are packed with a password. Overwriting is left at its
// default, so each run in the same folder needs an output name of its own.
PackOptions small_options() {
    PackOptions o;
    o.block_size = BLOCK;
    o.kdf = KdfParams{8, 1, 1};
    return o;
}

// Looks below the folder at any depth and under any stem, so a temporary file is found even when
// its name was not the expected one. It stops at the first hit; temp_files returns the whole set
// for tests that must compare it.
bool temp_files_in(const fs::path& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".varlo-tmp") return true;
    return false;
}

// Packs the same tree 6 * 4 * 2 = 48 times. Each archive is read back twice, by the test reader
// and by Archive::open, and the report, the header, the frames and the progress reports are
// checked against what the tree is known to hold.
TEST(PackWriterTest, RoundTripUnderEverySuiteLevelAndThreadCount) {
    TempDir tmp;
    const auto files = make_tree(tmp / "źródło");
    std::uint64_t raw_total = 0;
    for (const auto& f : files) raw_total += f.second.size();

    const Suite suites[] = {Suite::none,    Suite::aes256,  Suite::cascade,
                            Suite::twofish, Suite::serpent, Suite::cascade3};
    const Level levels[] = {Level::store, Level::fast, Level::normal, Level::max};
    int n = 0;
    for (Suite suite : suites) {
        for (Level level : levels) {
            for (std::uint64_t threads : {1u, 8u}) {
                SCOPED_TRACE(fmt::format("{} {} {}", to_name(suite), to_name(level), threads));
                PackOptions o = small_options();
                o.level = level;
                o.threads = threads;
                // Without a password the chosen suite is ignored.
                o.suite = suite == Suite::none ? Suite::aes256 : suite;
                // The password alone decides whether the archive is encrypted. In the runs for
                // Suite::none the options still name aes256, so the checks on the report and the
                // header below show that the leftover choice has no effect.
                if (suite != Suite::none) o.password = SecretBuffer::from_slice(PASSWORD);
                // The counter gives each run a new name, because an output that exists is refused
                // without the overwrite option. The archives lie beside the packed folder, not in
                // it, so they do not become inputs of later runs.
                const fs::path out = tmp / fmt::format("wynik-{}.varlo", n++);

                std::vector<Progress> seen;
                // Guards the list in case progress is reported from more than one thread. The
                // checks below read it without the lock, which is fine once pack_archive has
                // returned.
                std::mutex m;
                CancelFlag cancel{false};
                auto report = pack_archive(
                    {tmp / "źródło"}, out, o,
                    [&](const Progress& p) {
                        std::lock_guard lock(m);
                        seen.push_back(p);
                    },
                    cancel);
                ASSERT_TRUE(report.ok()) << report.error().message();
                EXPECT_EQ(report->output, out);
                EXPECT_EQ(report->format, ArchiveFormat::varlo);
                EXPECT_EQ(report->files, files.size());
                EXPECT_EQ(report->dirs, 5u);  // the top folder and four below it
                EXPECT_EQ(report->bytes_in, raw_total);
                EXPECT_EQ(report->bytes_out, fs::file_size(out));
                // Compared with the suite of the loop, not with o.suite: for a run without a
                // password the report must describe no encryption, although the options name
                // aes256.
                EXPECT_EQ(report->encryption, description(suite));
                EXPECT_EQ(report->threads, threads);
                EXPECT_TRUE(report->changed.empty());
                EXPECT_TRUE(report->parts.empty());
                EXPECT_FALSE(temp_files_in(tmp.path()));

                // An absent password and an empty one are different things here: a plain archive
                // is read with nullopt. The whole map is compared, so a missing file, an extra one
                // or a wrong byte fails the check.
                const auto back = read_container(
                    out, suite == Suite::none ? std::nullopt : std::optional(PASSWORD));
                EXPECT_EQ(back.files, files);
                // The opening code reads the same list.
                const auto opened = Archive::open(out, o.password ? &*o.password : nullptr, {});
                ASSERT_TRUE(opened.ok()) << opened.error().message();
                EXPECT_EQ(opened->manifest, back.manifest);
                EXPECT_EQ(opened->manifest_offset, back.trailer.manifest_offset);
                EXPECT_EQ(back.dirs.size(), 5u);
                const Header& h = back.header;
                // Version 1 is expected because no extra factor is used;
                // RoundTripWithKeyFileAndFido expects version 2 once a key file or a FIDO2 key is
                // added.
                EXPECT_EQ(h.version, 1);
                EXPECT_EQ(h.suite, static_cast<std::uint8_t>(suite));
                EXPECT_EQ(h.encrypted(), suite != Suite::none);
                EXPECT_EQ(h.zstd_level, zstd_level(level));
                EXPECT_EQ(h.compression, level == Level::store ? 0 : 1);
                EXPECT_EQ(h.block_size, BLOCK);
                // Passes silently when the header has no key derivation parameters. When they are
                // present they must be the ones asked for, since a reader has to repeat the
                // derivation with the same cost.
                if (h.kdf) {
                    EXPECT_EQ(*h.kdf, (KdfParams{8, 1, 1}));
                }
                // 1 + 4 + 2 + 1 + 6 frames; the empty files own none.
                EXPECT_EQ(back.data_frames.size(), 14u);
                // Only the store level fixes the flag. At the other levels the first half of the
                // condition is already true, so a frame may be stored or compressed; the tree
                // holds noise, which gains nothing from compression.
                for (const FrameHeader& f : back.data_frames)
                    EXPECT_TRUE(level != Level::store || f.flags == FRAME_STORED);
                EXPECT_EQ(back.list_frame.flags, 0) << "the file list is always compressed";

                ASSERT_FALSE(seen.empty());
                // Only the two ends of the list are pinned to a phase: it starts with scanning and
                // ends with finishing. The last report must also have done equal to total, so a
                // progress bar reaches its end even though two of the files are empty.
                EXPECT_EQ(seen.front().phase, ProgressPhase::scanning);
                EXPECT_EQ(seen.back().phase, ProgressPhase::finishing);
                EXPECT_EQ(seen.back().done, raw_total);
                EXPECT_EQ(seen.back().total, raw_total);
                for (const Progress& p : seen) EXPECT_EQ(p.threads, threads);
                // Searches the whole list because only the presence of the phase matters, not its
                // place. It must appear for encrypted runs and be absent from plain ones, where
                // there is no key to derive.
                const bool derived = std::any_of(seen.begin(), seen.end(), [](const Progress& p) {
                    return p.phase == ProgressPhase::deriving_key;
                });
                EXPECT_EQ(derived, suite != Suite::none);
            }
        }
    }
}

// Builds the factor blob the test reader needs: for each part one tag byte, then the raw bytes,
// with no length between them. A 64-byte digest thus adds 65 bytes. The parts keep the order they
// are given in, so the caller must list them in the header's order or the keys come out different.
std::vector<std::uint8_t> blob_of(const std::vector<std::pair<std::uint8_t, std::string>>& parts) {
    std::vector<std::uint8_t> blob;
    for (const auto& [tag, bytes] : parts) {
        blob.push_back(tag);
        blob.insert(blob.end(), bytes.begin(), bytes.end());
    }
    return blob;
}

// Fixes the salts and the creation time of every archive packed while it lives.
struct FixedSeeds {
    // The two salts get different patterns, 1, 6, 11, ... and 200, 199, 198, ..., so swapping them
    // would change the archive instead of going unnoticed.
    FixedSeeds() {
        FixedPackSeeds seeds;
        for (std::size_t i = 0; i < seeds.argon2_salt.size(); ++i)
            seeds.argon2_salt[i] = static_cast<std::uint8_t>(i * 5 + 1);
        for (std::size_t i = 0; i < seeds.hkdf_salt.size(); ++i)
            seeds.hkdf_salt[i] = static_cast<std::uint8_t>(200 - i);
        // The creation time is stored in the file list, so without a fixed value two packs made in
        // different seconds would differ even with the same salts.
        seeds.created_unix = 1765000000;
        set_pack_seeds_for_tests(seeds);
    }
    // Puts the random salts and the real clock back. As a destructor it also runs when an ASSERT
    // leaves the test early, so the fixed seeds do not leak into the tests that follow. The
    // setting is shared by the process, so it must not overlap with a test that needs fresh salts.
    ~FixedSeeds() { set_pack_seeds_for_tests(std::nullopt); }
};

TEST(PackWriterTest, SameSaltsGiveTheSameArchiveForAnyWorkerCountAndKeyTiming) {
    // With a password the keys are derived while the first blocks are read
    // and compressed. Neither that nor the worker count may change a byte:
    // at the same salts the archive is the same for 1, 2 and 8 workers, and
    // the same as the container written with the keys in hand from the
    // start (the path the golden vectors hold to the archives of earlier
    // builds).
    TempDir tmp;
    make_tree(tmp / "drzewo");
    // The odd 7 bytes push the text off the block borders, so some blocks hold both noise and
    // text. The file has 36871 + 49152 + 4096 = 90119 bytes, which is 22 full blocks and a last
    // one of 7 bytes.
    write_file(tmp / "drzewo" / "wiele-blokow.bin",
               noise(9 * BLOCK + 7, 11) + polish_text(12 * BLOCK) + noise(BLOCK, 12));
    // Has to outlive each pack in this test. A single archive made with random salts would differ
    // from the others for that reason alone.
    const FixedSeeds seeds;
    const struct {
        Suite suite;
        Level level;
        bool password;
        // Keys that take a while: stored and compressed blocks wait for them
        // in the writer (by their bytes) while later blocks are compressed.
        bool slow_keys = false;
    } cases[] = {
        {Suite::none, Level::normal, false},
        {Suite::cascade, Level::normal, true},
        {Suite::aes256, Level::fast, true},
        {Suite::cascade3, Level::store, true},
        {Suite::cascade, Level::fast, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("suite {} level {}", static_cast<int>(c.suite),
                                 static_cast<int>(c.level)));
        PackOptions o = small_options();
        o.suite = c.suite;
        o.level = c.level;
        if (c.password) o.password = SecretBuffer::from_slice(PASSWORD);
        // Replaces the light derivation with one that costs far more, so blocks are ready long
        // before the keys. The header records the parameters, so they stay the same for the three
        // worker counts of a case.
        if (c.slow_keys) o.kdf = KdfParams{65536, 2, 1};
        // Holds the archive of the first worker count as the reference for the others. An empty
        // string can stand for "none yet" because a finished archive has at least a header.
        std::string first;
        fs::path first_path;
        for (std::uint64_t threads : {1u, 2u, 8u}) {
            o.threads = threads;
            CancelFlag cancel{false};
            const fs::path out = tmp / fmt::format("{}-{}.varlo", ++n, threads);
            auto r = pack_archive({tmp / "drzewo"}, out, o, {}, cancel);
            ASSERT_TRUE(r.ok()) << r.error().message();
            const std::string bytes = test::read_file(out);
            if (first.empty()) {
                first = bytes;
                first_path = out;
            } else {
                // The comparison is made inside EXPECT_TRUE so that a mismatch prints this short
                // message; EXPECT_EQ would dump two binary archives into the log.
                EXPECT_TRUE(bytes == first) << threads << " workers wrote another archive";
            }
        }

        // The same files written with the keys known from the start.
        std::optional<SecretBuffer> password;
        if (c.password) password = SecretBuffer::from_slice(PASSWORD);
        // Opening the reference archive yields what the direct write below needs: the header with
        // its salts, the finished ciphers, the archive id and the creation time. Reusing them is
        // what makes an equal result possible.
        auto opened = Archive::open(first_path, password ? &*password : nullptr, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        std::vector<std::string> notes;
        // Neither of the two x.varlo paths exists. They stand in for the output and temporary
        // paths of a real run, so the listing has nothing to leave out and gives the same items as
        // the packs above.
        auto items = collect_inputs({tmp / "drzewo"}, tmp / "x.varlo", tmp / "x.varlo-tmp", notes);
        ASSERT_TRUE(items) << items.error().message();
        // write_container is called here without the driver around it, so the test adds up the
        // size of the inputs itself.
        std::uint64_t total = 0;
        for (const InputItem& item : *items) total += item.size;
        const fs::path again = tmp / fmt::format("{}-ready.varlo", n);
        auto file = platform::create_truncate(again);
        ASSERT_TRUE(file);
        CancelFlag never{false};
        const ProgressFn progress;
        // Enters below pack_archive, with ciphers that are ready before the first block is read.
        // The suite is passed beside the options, and the creation time comes from the reference
        // archive's file list because it becomes part of the new one. The file handle is moved in,
        // so the test must not use it afterwards.
        auto written = write_container(
            ContainerJob{opened->header, o, 3, *items, never, opened->ciphers, opened->archive_id,
                         progress, total, again, c.suite, std::chrono::steady_clock::now(),
                         opened->manifest.created_unix},
            std::move(*file));
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_TRUE(test::read_file(again) == first)
            << "the keys' timing changed the archive";
    }
}

TEST(PackWriterTest, SmallFilesHandedOverTogetherKeepAFrameEachInTheirOrder) {
    // Small files read ahead go to the workers many to a job. Each still
    // gets a frame of its own, numbered in the files' order, whatever
    // shares a job with it: runs longer than a job takes, runs cut by the
    // job's bytes, runs broken by a file of many blocks, by empty files and
    // by folders; with keys at hand or still being derived, at any worker
    // count the same archive.
    const struct {
        const char* what;
        // The position in this list is also the number in the file's name, so the sizes come up in
        // archive order. The files of BLOCK / 3 + 1 have 1366 bytes: two fit in one block, while
        // three take 4098 bytes, two more than a block.
        std::vector<std::size_t> sizes;  // 0: empty; above BLOCK: read block by block
        // Puts seven files in each folder, so 70 files are spread over f000 to f009 and a folder
        // entry interrupts the run of small files again and again.
        bool folders = false;
    } cases[] = {
        {"more files than a job takes", std::vector<std::size_t>(150, 40)},
        {"files that fill a job's bytes", std::vector<std::size_t>(11, BLOCK / 3 + 1)},
        {"a large file between small ones",
         {10, 200, 3 * BLOCK + 5, 30, 0, 70, BLOCK, 1, BLOCK - 1, 0}},
        {"folders between small files", std::vector<std::size_t>(70, 99), true},
    };
    const FixedSeeds seeds;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        std::map<std::string, std::string> files;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            // The numbers are padded with zeros so that sorting by name is the same as sorting by
            // index; without the padding, file 10 would come before file 2.
            const std::string folder = c.folders ? fmt::format("f{:03}/", i / 7) : "";
            const std::string name = fmt::format("zrodlo/{}{:03}.bin", folder, i);
            // Odd files are text and even ones noise, so neighbours that may share a job differ in
            // how well they compress. A result written to the wrong file would then show in both
            // the content and the size.
            const std::string content =
                i % 2 ? polish_text(c.sizes[i]) : noise(c.sizes[i], static_cast<unsigned>(i));
            write_file(tmp / name, content);
            files[name] = content;
        }
        // Without a password the suite set below is ignored, so the two rounds give a plain
        // archive, with no keys to wait for, and an encrypted one. The reference archive is taken
        // anew in each round because these two can never be equal.
        for (const bool password : {false, true}) {
            SCOPED_TRACE(password);
            std::string first;
            for (std::uint64_t threads : {1u, 3u, 8u}) {
                PackOptions o = small_options();
                o.level = Level::fast;
                o.threads = threads;
                o.suite = Suite::cascade;
                if (password) {
                    o.password = SecretBuffer::from_slice(PASSWORD);
                    // Keys that take a while: the first jobs wait for them.
                    o.kdf = KdfParams{65536, 2, 1};
                }
                CancelFlag cancel{false};
                const fs::path out = tmp / fmt::format("{}.varlo", ++n);
                auto r = pack_archive({tmp / "zrodlo"}, out, o, {}, cancel);
                ASSERT_TRUE(r.ok()) << r.error().message();
                const std::string bytes = test::read_file(out);
                if (first.empty()) first = bytes;
                EXPECT_TRUE(bytes == first) << threads << " workers wrote another archive";

                const auto back =
                    read_container(out, password ? std::optional(PASSWORD) : std::nullopt);
                EXPECT_EQ(back.files, files);
                // Walks the file list and counts what the first frame of the next file must be.
                // For the case with the large file the frames are 1, 1, 4, 1, 0, 1, 1, 1, 1, 0:
                // the file after the large one starts at frame 6, the empty one is given 7 without
                // using it, and the total is 11.
                std::uint64_t frame = 0;
                for (const archive::Entry& e : back.manifest.entries) {
                    if (e.is_dir()) continue;
                    EXPECT_EQ(e.first_frame, frame) << e.path;
                    // Division rounded up: 1 byte gives (1 + 4095) / 4096 = 1 frame, 4096 bytes
                    // also give 1, and an empty file gives 4095 / 4096 = 0.
                    EXPECT_EQ(e.frames, (e.size + BLOCK - 1) / BLOCK) << e.path;
                    frame += e.frames;
                }
                // Ties the sum over the files to the total kept in the list, so there can be no
                // frame that belongs to no file.
                EXPECT_EQ(back.manifest.data_frames, frame);
            }
        }
    }
}

TEST(PackWriterTest, RoundTripWithKeyFileAndFido) {
    TempDir tmp;
    const auto files = make_tree(tmp / "źródło");
    const std::string key_content = noise(64, 99);
    write_file(tmp / "klucz.vrlkey", key_content);
    // What goes into the key derivation is the SHA-512 digest of the key file, not its content.
    // The test computes it independently, so the reader below opens the archive only if the writer
    // hashed the same bytes.
    const auto key_digest =
        sha512({reinterpret_cast<const std::uint8_t*>(key_content.data()), key_content.size()});
    const std::string key_digest_bytes(key_digest.begin(), key_digest.end());

    const Suite suites[] = {Suite::aes256, Suite::cascade, Suite::twofish, Suite::serpent,
                            Suite::cascade3};
    const Level levels[] = {Level::store, Level::fast, Level::normal, Level::max};
    int n = 0;
    for (Suite suite : suites) {
        for (std::uint64_t threads : {1u, 8u}) {
            // The counter n runs from 0 to 9 and picks the factors by n % 3: 0 is the key file
            // alone, 1 the FIDO2 key alone, 2 both. At least one is therefore in use in each run,
            // which the refusal at the end relies on.
            const bool use_key = n % 3 != 1;  // key file, FIDO2, both, ...
            const bool use_fido = n % 3 != 0;
            // Cycling the four levels against the three factor choices repeats a pair only after
            // 12 runs. With ten runs each one tests a new pair, without the cost of a full grid.
            const Level level = levels[n % 4];
            SCOPED_TRACE(fmt::format("{} {} threads {} key {} fido {}", to_name(suite),
                                     to_name(level), threads, use_key, use_fido));
            // A new fake for each run, so its list of calls starts empty and the count of two
            // below covers this pack alone.
            auto key = std::make_shared<test::FakeFidoBackend>();
            PackOptions o = small_options();
            o.suite = suite;
            o.level = level;
            o.threads = threads;
            o.password = SecretBuffer::from_slice(PASSWORD);
            if (use_key) o.key_file = tmp / "klucz.vrlkey";
            if (use_fido) {
                o.fido = true;
                o.fido_backend = key;
            }
            // The counter moves on only here, after the factors and the level have been chosen
            // from it. Raising it earlier would pair the trace text with the wrong run.
            const fs::path out = tmp / fmt::format("f{}.varlo", n++);
            CancelFlag cancel{false};
            auto r = pack_archive({tmp / "źródło"}, out, o, {}, cancel);
            ASSERT_TRUE(r.ok()) << r.error().message();

            // The key file's entry comes before the FIDO2 one, in the header and in the blob.
            auto header_bytes = test::read_file(out);
            // Reads the header straight from the file's bytes, before any key is involved: a
            // reader has to learn from it which factors to ask for.
            test::StringByteReader hr(header_bytes);
            auto header = Header::read(hr);
            ASSERT_TRUE(header.ok());
            EXPECT_EQ(header->version, 2);
            auto ext = parse_extensions(*header);
            ASSERT_TRUE(ext.ok());
            EXPECT_EQ(ext->key_file_required, use_key);
            EXPECT_EQ(ext->fido.has_value(), use_fido);
            std::vector<std::pair<std::uint8_t, std::string>> parts;
            if (use_key) parts.push_back({FACTOR_TAG_KEY_FILE, key_digest_bytes});
            if (use_fido) {
                EXPECT_EQ(ext->fido->credential_id, key->credential_id());
                EXPECT_EQ(ext->fido->rp_id, FIDO_RP_ID);
                // Asks the fake for its output at the salt stored in the header, as an opening
                // program would. If the writer had used one salt and recorded another, the blob
                // would differ and the read below would fail.
                const SecretBuffer output = key->output_for(ext->fido->salt);
                parts.push_back({FACTOR_TAG_FIDO2, std::string(output.view())});
                // Enrolment: one new credential and its first output.
                ASSERT_EQ(key->calls().size(), 2u);
                EXPECT_EQ(key->calls()[0].op, test::FakeFidoBackend::Op::make_credential);
                EXPECT_EQ(key->calls()[1].op, test::FakeFidoBackend::Op::hmac_secret);
            }
            const auto back = read_container(out, PASSWORD, blob_of(parts));
            EXPECT_EQ(back.files, files);

            Credentials creds;
            if (use_key) creds.key_file = tmp / "klucz.vrlkey";
            // A separate object with the default identity, so nothing remembered from the
            // enrolment can help. The archive must open from the header's data and the key's
            // identity alone.
            creds.fido_backend = std::make_shared<test::FakeFidoBackend>();  // the same key again
            const auto opened = Archive::open(out, &*o.password, creds);
            ASSERT_TRUE(opened.ok()) << opened.error().message();
            EXPECT_EQ(opened->manifest, back.manifest);
            // Without the key file, or with another security key, it stays shut.
            Credentials other;
            // Wrong in both ways at once: no key file is set and the security key has another
            // identity. Whichever factors this run used, at least one is now unmet, and the right
            // password is not enough. The error kind must say that a factor is needed, not that
            // the password is wrong.
            other.fido_backend = std::make_shared<test::FakeFidoBackend>("inny klucz");
            const auto without = Archive::open(out, &*o.password, other);
            ASSERT_FALSE(without.ok());
            EXPECT_EQ(without.error().kind(), ErrorKind::factor_required);
        }
    }
}

TEST(PackWriterTest, LayoutOfEmptyFilesAndFolderOnlyArchives) {
    TempDir tmp;
    CancelFlag cancel{false};
    // Only folders: no data frame, the list frame right after a version 1 header.
    fs::create_directories(tmp / "same foldery" / "puste");
    auto r = pack_archive({tmp / "same foldery"}, tmp / "a.varlo", small_options(), {}, cancel);
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto back = read_container(tmp / "a.varlo", std::nullopt);
    EXPECT_EQ(back.manifest.data_frames, 0u);
    EXPECT_EQ(back.manifest.total_size, 0u);
    EXPECT_EQ(back.list_frame.index, 0u);
    // With no data frame the list begins where the header ends, so the offset equals the header's
    // length, 148 bytes. A change in the version 1 layout would show up here.
    EXPECT_EQ(back.trailer.manifest_offset, 148u);

    // An empty file takes the offset of the next frame, or 0 when none follows.
    write_file(tmp / "t" / "1.txt", "raz");
    write_file(tmp / "t" / "2.txt", "");
    write_file(tmp / "t" / "3.txt", "trzy");
    write_file(tmp / "t" / "4.txt", "");
    r = pack_archive({tmp / "t"}, tmp / "b.varlo", small_options(), {}, cancel);
    ASSERT_TRUE(r.ok()) << r.error().message();
    back = read_container(tmp / "b.varlo", std::nullopt);
    // One folder and four files. The entries come in path order with the folder first, so e[1] to
    // e[4] are 1.txt to 4.txt, which the indexes below depend on.
    ASSERT_EQ(back.manifest.entries.size(), 5u);
    const auto& e = back.manifest.entries;
    EXPECT_EQ(e[2].path, "t/2.txt");
    EXPECT_EQ(e[2].frames, 0u);
    // 1.txt owns frame 0, so the empty file is given number 1, the frame that 3.txt really starts
    // with. Sharing both the number and the offset costs nothing, because its frame count is 0.
    EXPECT_EQ(e[2].first_frame, 1u);
    EXPECT_EQ(e[2].offset, e[3].offset);
    EXPECT_NE(e[2].offset, 0u);
    // The SHA-256 of zero bytes. An empty file still carries a digest, so a reader can check it
    // like any other file; only the folder entry has none.
    EXPECT_EQ(e[2].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(e[4].offset, 0u);
    EXPECT_EQ(e[0].kind, archive::EntryKind::dir);
    EXPECT_FALSE(e[0].sha256.has_value());
}

TEST(PackWriterTest, ExtraEntropyAndDefaultBlocks) {
    TempDir tmp;
    write_file(tmp / "plik.txt", polish_text(5000));
    PackOptions o;  // the front ends' 4 MiB blocks
    o.kdf = KdfParams{16, 1, 1};
    o.password = SecretBuffer::from_slice(PASSWORD);
    o.suite = Suite::cascade;
    // The optional has to be given a value before fill can write to it. The reader below gets
    // nothing but the password, so the added entropy must not become something that is needed to
    // open the archive.
    o.extra_entropy.emplace();
    o.extra_entropy->fill(0x5A);
    CancelFlag cancel{false};
    auto r = pack_archive({tmp / "plik.txt"}, tmp / "e.varlo", o, {}, cancel);
    ASSERT_TRUE(r.ok()) << r.error().message();
    const auto back = read_container(tmp / "e.varlo", PASSWORD);
    // A file chosen directly is listed under its bare name, with no folder in front of it.
    EXPECT_EQ(back.files.at("plik.txt"), polish_text(5000));
    EXPECT_EQ(back.header.kdf, (KdfParams{16, 1, 1}));
    EXPECT_EQ(back.header.block_size, DEFAULT_BLOCK_SIZE);
}

struct OptionCase {
    std::string what;
    // Applied on top of small_options, which are valid as they stand, so the refusal can only come
    // from what the case sets.
    std::function<void(PackOptions&)> set;
    ErrorKind kind;
    std::string text;            // the error's detail; empty: only the kind is checked
    // Shows the order of the checks: when the input is missing too, the expected text is still the
    // one about the options, so that check must run before the disk is read.
    bool missing_input = false;  // the input does not exist
};

TEST(PackDriverTest, OptionChecksComeFirstAndWriteNothing) {
    // No such file exists. The expected texts speak of the format or the part size, so the options
    // must be refused before the stub is opened.
    const fs::path stub = "/nie/ma/varlo-sfx.exe";
    // Several cases break more than one rule at once to fix which message wins. The first asks for
    // a self-extracting ZIP in parts with a missing input, and the complaint about the format must
    // come first. Reordering the driver's checks therefore changes what these cases see.
    const OptionCase cases[] = {
        {"sfx in another format, also with a part size",
         [&](PackOptions& o) {
             o.sfx_stub = stub;
             o.format = ArchiveFormat::zip;
             o.volume_size = 1000;
         },
         ErrorKind::invalid_input,
         "Archiwum samorozpakowujące się można utworzyć tylko w formacie .varlo.", true},
        {"sfx with a part size",
         [&](PackOptions& o) {
             o.sfx_stub = stub;
             o.volume_size = 1000;
         },
         ErrorKind::invalid_input,
         "Archiwum samorozpakowującego się nie da się podzielić na części.", true},
        {"key file in 7z, before the disk is read",
         [](PackOptions& o) {
             // The key file does not exist either, so a check that opened it first would give a
             // different error.
             o.key_file = "k.vrlkey";
             o.format = ArchiveFormat::seven_z;
         },
         ErrorKind::invalid_input, "Plik-klucz i klucz FIDO2 działają tylko w formacie .varlo.",
         true},
        {"fido in zip",
         [](PackOptions& o) {
             o.fido = true;
             o.format = ArchiveFormat::zip;
         },
         ErrorKind::invalid_input, "Plik-klucz i klucz FIDO2 działają tylko w formacie .varlo."},
        {"key file without a password, after collecting the inputs",
         [](PackOptions& o) { o.key_file = "k.vrlkey"; }, ErrorKind::invalid_input,
         "Plik-klucz i klucz FIDO2 są dodatkiem do hasła - podaj też hasło."},
        {"key file without a password, but the input is missing",
         [](PackOptions& o) { o.key_file = "k.vrlkey"; }, ErrorKind::invalid_input, "", true},
        {"password with suite none",
         [](PackOptions& o) {
             // Without a password Suite::none is allowed. It is the pair that contradicts itself,
             // and it must be refused instead of quietly writing a plain archive.
             o.password = SecretBuffer::from_slice("x");
             o.suite = Suite::none;
         },
         ErrorKind::invalid_input, "Haslo podane, ale wybrano tryb bez szyfrowania."},
        {"empty password", [](PackOptions& o) { o.password = SecretBuffer(); },
         ErrorKind::invalid_input, "Haslo jest puste."},
        {"block size 0", [](PackOptions& o) { o.block_size = 0; }, ErrorKind::invalid_input,
         "Niedozwolony rozmiar bloku."},
        {"block size over 64 MiB", [](PackOptions& o) { o.block_size = 67108865; },
         ErrorKind::invalid_input, "Niedozwolony rozmiar bloku."},
        {"a single-stream format is never written",
         [](PackOptions& o) { o.format = ArchiveFormat::gz; }, ErrorKind::unsupported,
         "tworzenie archiwów GZIP", true},
        {"a read-only format is never written",
         [](PackOptions& o) { o.format = ArchiveFormat::lzh_cpio; }, ErrorKind::unsupported,
         "tworzenie archiwów archiwum", true},
        {"a password for the tar family, before the disk is read",
         [](PackOptions& o) {
             o.format = ArchiveFormat::tar_gz;
             o.password = SecretBuffer::from_slice("x");
         },
         ErrorKind::invalid_input,
         "Format TAR.GZ nie obsługuje hasła. Wybierz .varlo, ZIP albo 7z.", true},
        {"a ZIP password that is not text, before the disk is read",
         [](PackOptions& o) {
             o.format = ArchiveFormat::zip;
             // The bytes FF and FE never occur in valid UTF-8, so this password cannot be read as
             // text. Only the ZIP format makes that demand in this table.
             o.password = SecretBuffer::from_slice("\xff\xfe");
         },
         ErrorKind::invalid_input, "Hasło musi być tekstem UTF-8.", true},
        {"a part under 64 KiB, before the disk is read",
         [](PackOptions& o) { o.volume_size = 65535; }, ErrorKind::invalid_input,
         "Część musi mieć co najmniej 64 KiB.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_file(tmp / "dane" / "a.txt", "a");
        PackOptions o = small_options();
        c.set(o);
        CancelFlag cancel{false};
        const fs::path input = c.missing_input ? tmp / "brak" : tmp / "dane";
        auto r = pack_archive({input}, tmp / "x.varlo", o, {}, cancel);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
        // An empty text means the case promises only the kind of error, not its wording.
        if (!c.text.empty()) {
            EXPECT_EQ(r.error().detail_text(), c.text);
        }
        // The input folder itself is not checked here; what counts is that neither the archive nor
        // its temporary neighbour was created, even for a moment that left a trace.
        EXPECT_FALSE(fs::exists(tmp / "x.varlo"));
        EXPECT_FALSE(fs::exists(tmp / "x.varlo-tmp"));
    }
}

TEST(PackDriverTest, BlockSizeBoundsAndOutputPaths) {
    TempDir tmp;
    write_file(tmp / "dane" / "a.txt", "abc");
    CancelFlag cancel{false};
    // The two ends of the allowed range, both accepted: one byte, where "abc" becomes three
    // frames, and exactly 64 MiB. One step beyond either end is refused in the option table above.
    for (std::uint32_t block : {1u, 67108864u}) {
        PackOptions o = small_options();
        o.block_size = block;
        auto r = pack_archive({tmp / "dane"}, tmp / fmt::format("b{}.varlo", block), o, {}, cancel);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(read_container(r->output, std::nullopt).files.at("dane/a.txt"), "abc");
    }

    // An empty output path passes the option checks and fails as an I/O error, unlike the bad
    // options, which are reported as invalid input.
    auto r = pack_archive({tmp / "dane"}, "", small_options(), {}, cancel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::io);

    // An existing output stays unless overwriting was asked for.
    write_file(tmp / "stare.varlo", "stare");
    r = pack_archive({tmp / "dane"}, tmp / "stare.varlo", small_options(), {}, cancel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail_text(), "Plik " + (tmp / "stare.varlo").string() + " juz istnieje.");
    EXPECT_EQ(test::read_file(tmp / "stare.varlo"), "stare");
    // The same call with a single option changed, so the success can only be due to the overwrite
    // flag. The old content was not an archive, so reading one back shows that it was replaced.
    PackOptions o = small_options();
    o.overwrite = true;
    r = pack_archive({tmp / "dane"}, tmp / "stare.varlo", o, {}, cancel);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(read_container(tmp / "stare.varlo", std::nullopt).files.size(), 1u);

    // An output inside the packed folder, given relative to the current folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    r = pack_archive({"dane"}, "dane/w-srodku.varlo", small_options(), {}, cancel);
    fs::current_path(cwd);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The output was given as a relative path but is reported as an absolute one, so the caller
    // can still find the archive after the current folder has changed.
    EXPECT_EQ(r->output, tmp / "dane" / "w-srodku.varlo");
    // Only a.txt is counted: the archive being written lies in the packed folder but must not pack
    // itself.
    EXPECT_EQ(r->files, 1u);
}

// The set form of temp_files_in, for tests where temporary files may exist beforehand and the
// question is whether the same ones are there afterwards.
std::set<fs::path> temp_files(const fs::path& dir) {
    std::set<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".varlo-tmp") out.insert(e.path());
    return out;
}

TEST(PackDriverTest, TemporaryNameNeverTakesAnExistingFileOrTheOutput) {
    // A leftover temporary file may hold a finished archive of an earlier
    // run: it stays as it is, and it does not stop this run. The temporary
    // name is never the output's or an input's either.
    const struct {
        std::string what;
        std::vector<std::string> leftovers;  // present before the run, untouched after it
        std::string input;                   // below the folder; "dane" holds a.txt
        std::string output;
        std::string listed;  // the archive name of the packed file
    } cases[] = {
        {"a leftover", {"nowe.varlo-tmp"}, "dane", "nowe.varlo", "dane/a.txt"},
        {"two leftovers",
         {"nowe.varlo-tmp", "nowe (2).varlo-tmp"},
         "dane",
         "nowe.varlo",
         "dane/a.txt"},
        {"output with the temporary extension", {}, "dane", "x.varlo-tmp", "dane/a.txt"},
        {"input with the temporary name",
         {"we.varlo-tmp"},
         "we.varlo-tmp",
         "we.varlo",
         "we.varlo-tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        write_file(tmp / "dane" / "a.txt", "abc");
        std::set<fs::path> before;
        for (const std::string& name : c.leftovers) {
            // The content includes the file's own name, so two leftovers that were swapped or
            // written over each other would be noticed.
            write_file(tmp / name, "pozostalosc " + name);
            before.insert(tmp / name);
        }
        CancelFlag cancel{false};
        auto r = pack_archive({tmp / c.input}, tmp / c.output, small_options(), {}, cancel);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->output, tmp / c.output);
        EXPECT_EQ(read_container(tmp / c.output, std::nullopt).files.size(), 1u);
        // The packed file is the last entry in both kinds of case: after its folder when "dane" is
        // packed, or as the only entry when a single file is.
        EXPECT_EQ(read_container(tmp / c.output, std::nullopt).manifest.entries.back().path,
                  c.listed);
        for (const std::string& name : c.leftovers)
            EXPECT_EQ(test::read_file(tmp / name), "pozostalosc " + name);
        std::set<fs::path> after = temp_files(tmp.path());
        // In one case the finished archive itself ends in .varlo-tmp and would be counted as a
        // leftover. In the other cases the output is not in the set and the call does nothing.
        after.erase(tmp / c.output);
        EXPECT_EQ(after, before);
    }
}

TEST(PackDriverTest, OverwritingAFolderIsRefusedBeforeAnythingIsRead) {
    TempDir tmp;
    write_file(tmp / "dane" / "a.txt", "abc");
    // The folder is not empty, so the check at the end can tell whether overwriting removed or
    // emptied it.
    write_file(tmp / "folder.varlo" / "w-srodku.txt", "zostaje");
    PackOptions o = small_options();
    o.overwrite = true;
    CancelFlag cancel{false};
    // Scanning is the first phase reported, so a flag that stays false means the run ended before
    // it looked at the inputs.
    bool progressed = false;
    auto r = pack_archive(
        {tmp / "dane"}, tmp / "folder.varlo", o, [&](const Progress&) { progressed = true; },
        cancel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
    EXPECT_EQ(r.error().detail_text(),
              (tmp / "folder.varlo").string() + " jest folderem - archiwum nie może go zastąpić.");
    EXPECT_FALSE(progressed) << "the inputs were not even scanned";
    EXPECT_TRUE(temp_files(tmp.path()).empty());
    EXPECT_EQ(test::read_file(tmp / "folder.varlo" / "w-srodku.txt"), "zostaje");

    // Without overwriting it is simply taken, as any existing output is.
    r = pack_archive({tmp / "dane"}, tmp / "folder.varlo", small_options(), {}, cancel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail_text(),
              "Plik " + (tmp / "folder.varlo").string() + " juz istnieje.");
}

// Runs one pack whose progress callback interferes at a chosen phase.
struct Interfering {
    TempDir tmp;
    CancelFlag cancel{false};
    // Makes the interference happen once. Progress of the same phase is reported many times,
    // perhaps from several threads, and the atomic exchange lets only the first of those calls
    // through.
    std::atomic<bool> done{false};

    Interfering() {
        // Forty files of three blocks make 120 frames, so plenty of work remains when the callback
        // steps in. The seed is the file's number, so no two files are alike.
        for (int i = 0; i < 40; ++i)
            write_file(tmp / "dane" / fmt::format("{:02}.bin", i), noise(3 * BLOCK, i));
    }
    // The password is set so that the deriving_key phase takes place. The tests use that phase as
    // the moment when the inputs have been listed but their content has not yet been packed. The
    // action runs inside the progress callback, on whatever thread makes the report.
    Result<PackReport> run(ProgressPhase at, const std::function<void()>& act,
                           std::uint64_t threads = 2) {
        PackOptions o = small_options();
        o.password = SecretBuffer::from_slice(PASSWORD);
        o.threads = threads;
        return pack_archive(
            {tmp / "dane"}, tmp / "wynik.varlo", o,
            [&](const Progress& p) {
                // The phase is compared first. With the two halves swapped, a report of some other
                // phase would use up the flag and the action would never run.
                if (p.phase == at && !done.exchange(true)) act();
            },
            cancel);
    }
    // Checks the two names this run would use first, the output and the temporary file beside it.
    bool nothing_left() const {
        return !fs::exists(tmp / "wynik.varlo") && !fs::exists(tmp / "wynik.varlo-tmp");
    }
};

TEST(PackDriverTest, FailuresAndCancellationLeaveNoTemporaryFile) {
    {
        SCOPED_TRACE("cancelled while packing");
        Interfering t;
        // The flag rises in the middle of the writing, when a temporary file with finished blocks
        // already exists and has to be removed.
        auto r = t.run(ProgressPhase::packing, [&] { t.cancel = true; });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
        EXPECT_TRUE(t.nothing_left());
    }
    {
        SCOPED_TRACE("cancelled before the first item");
        Interfering t;
        auto r = t.run(ProgressPhase::deriving_key, [&] { t.cancel = true; });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
        EXPECT_TRUE(t.nothing_left());
    }
    {
        SCOPED_TRACE("an input deleted after it was listed: left out, the rest packed");
        Interfering t;
        const fs::path gone = t.tmp / "dane" / "17.bin";
        // A vanished input does not end the run. The file is named in the skipped list with its
        // full path, and the counts drop from 40 to 39 in both the report and the archive.
        auto r = t.run(ProgressPhase::deriving_key, [&] { fs::remove(gone); });
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->skipped,
                  std::vector<std::string>{gone.string() + " (plik zniknal w trakcie pakowania)"});
        EXPECT_EQ(r->files, 39u);
        const auto back = read_container(t.tmp / "wynik.varlo", PASSWORD);
        EXPECT_EQ(back.files.size(), 39u);
        EXPECT_EQ(back.files.count("dane/17.bin"), 0u);
    }
    {
        SCOPED_TRACE("an input that can no longer be opened otherwise ends the run naming it");
        Interfering t;
        const fs::path changed = t.tmp / "dane" / "17.bin";
        auto r = t.run(ProgressPhase::deriving_key, [&] {
            fs::remove(changed);
            // The link points to a readable file of the same size, so following it would succeed
            // and store the content of 16.bin under the name 17.bin. The run has to stop with the
            // system's error for a link that may not be followed.
            fs::create_symlink(t.tmp / "dane" / "16.bin", changed);
        });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        EXPECT_EQ(r.error().detail_text(), "Nie można otworzyć " + changed.string() +
                                               ": Too many levels of symbolic links (os error 40)");
        EXPECT_TRUE(t.nothing_left());
    }
    {
        SCOPED_TRACE("the random generator fails");
        Interfering t;
        // The failure is a setting of the whole process, so it is cleared straight after the run
        // and before the first ASSERT. Otherwise a failed check would leave each later test
        // without random numbers.
        set_random_failure_for_tests(0xC0000001u);
        auto r = t.run(ProgressPhase::packing, [] {});
        set_random_failure_for_tests(std::nullopt);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().detail_text(), "Systemowy generator losowy zwrocil blad 0xC0000001.");
        EXPECT_TRUE(t.nothing_left());
    }
}

TEST(PackDriverTest, FileThatGrowsWhileListedIsStoredWholeAndReported) {
    Interfering t;
    const fs::path grows = t.tmp / "dane" / "05.bin";
    std::string content = test::read_file(grows);
    auto r = t.run(ProgressPhase::deriving_key, [&] {
        // The file grows by one byte, from 12288 to 12289, just past its third block. The size
        // noted at listing is then wrong by the least possible amount, and the extra byte needs a
        // frame of its own.
        content += "+";
        write_file(grows, content);
    });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->changed, std::vector<std::string>{"dane/05.bin"});
    // The bytes really read, not the bytes listed: 40 * 12288 + 1 = 491521.
    EXPECT_EQ(r->bytes_in, 40u * 3 * BLOCK + 1);
    const auto back = read_container(t.tmp / "wynik.varlo", PASSWORD);
    EXPECT_EQ(back.files.at("dane/05.bin"), content);
    EXPECT_EQ(back.data_frames.size(), 40u * 3 + 1);  // one short extra frame
}

TEST(PackDriverTest, SmallFilesChangedAfterTheListingArePackedAsTheyAreRead) {
    // Small files are opened and read ahead of the files before them, on
    // other threads; one that changed after the listing still ends as it
    // would have read in turn: gone is left out with a note, grown or shrunk
    // is stored as read and reported, even when it grew past one block.
    const struct {
        std::string what;
        std::string file;
        std::optional<std::string> content;  // none: removed
    } cases[] = {
        {"removed", "male/013.txt", std::nullopt},
        {"grown within the block", "male/000.txt", std::string(1500, 'x')},
        {"grown past a block", "male/029.txt", noise(3 * BLOCK + 5, 7)},
        {"shrunk to nothing", "male/030.txt", ""},
    };
    for (const auto& c : cases) {
        for (std::uint64_t threads : {1u, 8u}) {
            SCOPED_TRACE(fmt::format("{}, {} threads", c.what, threads));
            // Built anew for each thread count, because the run changes the tree. Its forty larger
            // files stay beside the small ones, so both kinds of reading take place in one pack.
            Interfering t;
            std::map<std::string, std::string> files;
            for (int i = 0; i < 60; ++i) {
                // Up to one byte short of a block: the largest still read ahead.
                const std::size_t size = i == 0 ? 1000 : (i * 997) % BLOCK;
                // The map is keyed without the leading "dane/", as in the cases above, so the
                // comparisons with the archive add it.
                const std::string name = fmt::format("male/{:03}.txt", i);
                files[name] = noise(size, 100 + i);
                write_file(t.tmp / "dane" / name, files[name]);
            }
            const fs::path changed = t.tmp / "dane" / c.file;
            auto r = t.run(
                ProgressPhase::deriving_key,
                [&] {
                    if (c.content)
                        write_file(changed, *c.content);
                    else
                        fs::remove(changed);
                },
                threads);
            ASSERT_TRUE(r.ok()) << r.error().message();
            if (!c.content) {
                EXPECT_EQ(r->skipped, std::vector<std::string>{changed.string() +
                                                               " (plik zniknal w trakcie pakowania)"});
                EXPECT_TRUE(r->changed.empty());
                // Taking the removed file out of the expected map lets the loop below require each
                // of the others, which shows that the gap did not shift content from one file to
                // the next.
                files.erase(c.file);
                const auto back = read_container(t.tmp / "wynik.varlo", PASSWORD);
                EXPECT_EQ(back.files.count("dane/" + c.file), 0u);
                for (const auto& [name, content] : files)
                    EXPECT_TRUE(back.files.at("dane/" + name) == content) << name;
                continue;
            }
            EXPECT_EQ(r->changed, std::vector<std::string>{"dane/" + c.file});
            // From here on the expected content is what was on disk when the file was read, not
            // what was listed. For the case that shrinks this is an empty file, which still has to
            // be in the archive.
            files[c.file] = *c.content;
            const auto back = read_container(t.tmp / "wynik.varlo", PASSWORD);
            for (const auto& [name, content] : files)
                EXPECT_TRUE(back.files.at("dane/" + name) == content) << name;
        }
    }
}

TEST(PackDriverTest, WhatIsPackedAlwaysUnpacks) {
    // A folder with names that extraction refuses: they are left out and
    // reported, everything else packs and then unpacks.
    TempDir tmp;
    // Each name breaks a different rule: a forbidden character, a backslash, a colon, a dot or a
    // space at the end, a reserved device name, a line break. They are ordinary names on Linux, so
    // the files can be created here, and the seven of them give the seven notes counted below.
    for (const char* name :
         {"what?.txt", "a\\b.txt", "c:d.txt", "kropka.", "spacja ", "CON.txt", "nowa\nlinia.txt"})
        write_file(tmp / "dane" / name, "odrzucony");
    write_file(tmp / "dane" / "dobry.txt", "dobry");
    write_file(tmp / "dane" / "pod" / "też dobry.txt", "też");
    CancelFlag cancel{false};
    auto r = pack_archive({tmp / "dane"}, tmp / "a.varlo", small_options(), {}, cancel);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->files, 2u);
    EXPECT_EQ(r->skipped.size(), 7u);
    for (const std::string& note : r->skipped)
        EXPECT_TRUE(note.ends_with(" (nazwa niedozwolona w archiwum)")) << note;

    auto archive = open_any(tmp / "a.varlo", {});
    ASSERT_TRUE(archive.ok()) << archive.error().message();
    // Extraction is the real test of the packer's name rules. If the packer let through a name
    // that extraction refuses, it would turn up in unsafe_paths or lower the number of verified
    // files.
    auto extracted = extract_any(*archive, tmp / "wynik", ExtractLimits{}, {}, cancel);
    ASSERT_TRUE(extracted.ok()) << extracted.error().message();
    EXPECT_EQ(extracted->verified, 2u);
    EXPECT_TRUE(extracted->unsafe_paths.empty());
    EXPECT_EQ(test::read_file(tmp / "wynik/dane/dobry.txt"), "dobry");
    EXPECT_EQ(test::read_file(tmp / "wynik/dane/pod/też dobry.txt"), "też");
    // The sources left out are still there.
    EXPECT_EQ(test::read_file(tmp / "dane" / "what?.txt"), "odrzucony");
}

TEST(PackWriterTest, SparseFilesPackByteForByte) {
    // Data and holes in every relation to the blocks: a hole inside a block,
    // one across block boundaries, data across a boundary, a hole at the
    // start or at the end. Holes are taken as zeros without reading them.
    const std::uint64_t SIZE = 40 * BLOCK + 100;
    const struct {
        std::string what;
        // In the first case the second piece starts at 12283, five bytes before a border, and ends
        // at 17283, so it touches three blocks. The last long piece runs from 81921 to 94209 and
        // puts a single byte into its final block. Errors of one byte at a border would show in
        // either.
        std::vector<std::pair<std::uint64_t, std::size_t>> data;  // offset, length
    } cases[] = {
        {"data at the edges and across a block boundary",
         {{0, 10}, {3 * BLOCK - 5, 5000}, {20 * BLOCK + 1, 3 * BLOCK}, {SIZE - 50, 50}}},
        {"a hole at the start and at the end", {{12 * BLOCK, 7}}},
        {"nothing but a hole", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path file = tmp / "rzadki.bin";
        // Starts as all zeros and receives the same pieces as the file, so the holes are already
        // right in the expected content.
        std::string content(SIZE, '\0');
        write_file(file, "");
        // Growing an empty file by setting its size writes no data, so on a file system with
        // sparse files the whole length is a hole. Elsewhere the test still checks the content.
        fs::resize_file(file, SIZE);
        {
            // Opened for reading and writing together, because opening for writing alone would cut
            // the file to zero and lose the size just set. The surrounding braces close the
            // stream, which flushes the data before the pack reads the file.
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            for (const auto& [offset, len] : c.data) {
                const std::string bytes = noise(len, ++n);
                content.replace(offset, len, bytes);
                f.seekp(static_cast<std::streamoff>(offset));
                f.write(bytes.data(), static_cast<std::streamsize>(len));
            }
        }
        for (std::uint64_t threads : {1u, 3u}) {
            PackOptions o = small_options();
            o.threads = threads;
            CancelFlag cancel{false};
            const fs::path out = tmp / fmt::format("r{}.varlo", threads);
            auto r = pack_archive({file}, out, o, {}, cancel);
            ASSERT_TRUE(r.ok()) << r.error().message();
            // Holes count as bytes read, although they need no reading, so progress and totals
            // still match the file's size.
            EXPECT_EQ(r->bytes_in, SIZE);
            EXPECT_TRUE(r->changed.empty());
            EXPECT_EQ(read_container(out, std::nullopt).files.at("rzadki.bin"), content);
        }
    }
}

TEST(PackDriverTest, ALinkSwappedInAboveAFileIsNotFollowed) {
    // Between listing and reading, a folder of the tree (or the chosen folder
    // itself) is replaced by a link to a folder outside that holds files of
    // the same names. The files are reached from the chosen folder one name
    // at a time, so the link stops the run instead of putting an outside
    // file into the archive.
    const struct {
        std::string swapped;
        std::string outside;  // what the link points to
        std::string failing;  // the first file that could not be read
    } cases[] = {
        {"dane/pod", "obcy/pod", "dane/pod/glebiej/tajne.txt"},
        {"dane/pod/glebiej", "obcy/pod/glebiej", "dane/pod/glebiej/tajne.txt"},
        {"dane", "obcy", "dane/00.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.swapped);
        Interfering t;
        write_file(t.tmp / "dane/pod/glebiej/tajne.txt", "wewnatrz");
        write_file(t.tmp / "obcy/pod/glebiej/tajne.txt", "NA ZEWNATRZ");
        // These are for the case where the top folder itself is swapped: the link then leads to a
        // folder with the same 40 names, and only refusing the link keeps their content out of the
        // archive.
        for (int i = 0; i < 40; ++i)
            write_file(t.tmp / "obcy" / fmt::format("{:02}.bin", i), "NA ZEWNATRZ");
        auto r = t.run(ProgressPhase::deriving_key, [&] {
            // The original folder is moved aside and stays whole, so the files listed earlier
            // still exist. What changes is only where their path leads, which is the thing under
            // test.
            fs::rename(t.tmp / c.swapped, t.tmp / "odsuniety");
            fs::create_directory_symlink(t.tmp / c.outside, t.tmp / c.swapped);
        });
        ASSERT_FALSE(r.ok()) << "an outside file was packed";
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        // The message names the file that could not be reached, not the link itself. When a
        // subfolder is swapped, the files directly in "dane" can still be read, so the error comes
        // only at the file below it.
        EXPECT_EQ(r.error().detail_text(), "Nie można otworzyć " + (t.tmp / c.failing).string() +
                                               ": Too many levels of symbolic links (os error 40)");
        EXPECT_TRUE(t.nothing_left());
    }
}

// Packs `input` with the flag raised at the first block written: the pack
// ends cancelled, nothing is written after the flag and no file is left.
void expect_cancel_within_a_block(const TempDir& tmp, const fs::path& input,
                                  std::initializer_list<std::uint64_t> thread_counts) {
    for (std::uint64_t threads : thread_counts) {
        SCOPED_TRACE(threads);
        PackOptions o = small_options();
        o.threads = threads;
        CancelFlag cancel{false};
        std::atomic<std::uint64_t> after{0};
        // The name can be used again for each thread count, because a cancelled run must leave
        // nothing behind; a file that stayed would also make the next run fail with another error.
        const fs::path out = tmp / "przerwany.varlo";
        auto r = pack_archive(
            {input}, out, o,
            [&](const Progress& p) {
                if (p.phase != ProgressPhase::packing) return;
                // Exchange both raises the flag and tells what it was before. The first packing
                // report finds false and only raises it. A later one finds true and is counted, so
                // the counter holds the blocks reported after the cancellation and must stay at 0.
                if (cancel.exchange(true)) ++after;
            },
            cancel);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
        EXPECT_EQ(after.load(), 0u) << "blocks were written after the flag rose";
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(temp_files_in(tmp.path()));
    }
}

TEST(PackDriverTest, CancelStopsAPackOfOneLargeFileWithinABlock) {
    // One file of many blocks: the flag rises at the first block written.
    // Without a check at every block the file would be packed to its end.
    TempDir tmp;
    constexpr std::uint64_t BLOCKS = 400;
    // 400 blocks make 1638400 bytes in a single file. A check for cancellation made only between
    // files would come too late here, since there is no second file.
    write_file(tmp / "duzy.bin", noise(BLOCKS * BLOCK, 3));
    expect_cancel_within_a_block(tmp, tmp / "duzy.bin", {1u, 4u});
}

TEST(PackDriverTest, CancelStopsAPackOfManySmallFilesWithinABlock) {
    // Files of less than a block, opened and read ahead on other threads:
    // none of those read ahead is written after the flag rose.
    TempDir tmp;
    // Sizes run from 100 to 499 bytes, so each file is a single short block and many of them can
    // be read ahead before the first one is written.
    for (int i = 0; i < 400; ++i)
        write_file(tmp / "male" / fmt::format("{:03}.txt", i), noise(100 + i, i));
    expect_cancel_within_a_block(tmp, tmp / "male", {1u, 8u});
}

TEST(PackDriverTest, AFailedFolderFlushAfterTheRenameIsOnlyAWarning) {
    // The output folder may be written and entered but not read, so the
    // flush of its entries cannot open it; the archive is complete and in
    // place all the same.
    TempDir tmp;
    write_file(tmp / "dane" / "a.txt", "abc");
    fs::create_directory(tmp / "wyjscie");
    // Lets another user enter the temporary folder and read the inputs. Without it the pack could
    // fail for a reason that has nothing to do with the flush.
    const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(tmp.path(), open);
    // Write and execute without read: files can be created and renamed in the folder, but the
    // folder itself cannot be opened for reading, which flushing its entries needs.
    fs::permissions(tmp / "wyjscie", fs::perms::owner_write | fs::perms::owner_exec |
                                         fs::perms::group_write | fs::perms::group_exec |
                                         fs::perms::others_write | fs::perms::others_exec);
    CancelFlag cancel{false};
    // The result has to be declared outside the block to be checked after the user is switched
    // back. It starts as an error, so it cannot pass for a success before the pack has assigned
    // it.
    Result<PackReport> r = CoreError::cancelled();
    {
        // Root is not bound by permission bits and would open the folder anyway. The block ends
        // the switch before the permissions are put back.
        test::AsOrdinaryUser user;
        r = pack_archive({tmp / "dane"}, tmp / "wyjscie" / "a.varlo", small_options(), {}, cancel);
    }
    // Restored before the first check, so that the archive can be read back and the temporary
    // folder removed even when an ASSERT ends the test early.
    fs::permissions(tmp / "wyjscie", fs::perms::owner_all);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Exactly one warning, with the folder and the system's reason. The result as a whole stays a
    // success, because the rename has already put the finished archive in place.
    EXPECT_EQ(r->warnings, std::vector<std::string>{
                               "Nie udało się zapisać na dysk wpisu archiwum w folderze " +
                               (tmp / "wyjscie").string() + ": Permission denied (os error 13)"});
    EXPECT_EQ(read_container(tmp / "wyjscie" / "a.varlo", std::nullopt).files.at("dane/a.txt"),
              "abc");
}

}  // namespace
}  // namespace varlo

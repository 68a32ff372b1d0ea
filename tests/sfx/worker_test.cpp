// The stub's probe and worker on self-extracting programs assembled by
// build_sfx from the built varlo-sfx, and on what varlo-cli pack --sfx makes.
#include <sys/xattr.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/base/digests.h"
#include "core/jobs/pack.h"
#include "sfx/main.h"
#include "tests/cli/run_cli.h"
#include "tests/sfx/fake_view.h"
#include "tests/support/container_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zero_bomb.h"

namespace varlo::sfx {
namespace {

using test::BuilderItem;
using test::ContainerSpec;
using test::TempDir;

// The extended attribute used as the web mark here: one test sets it on the program and looks for
// it on the extracted files. Attributes in the "user." namespace depend on the file system, so
// setting it can fail on some temporary folders.
constexpr const char* ORIGIN = "user.xdg.origin.url";

// A file that cannot be opened reads as an empty string and nothing is thrown, so a comparison
// with "" does not prove that the file exists.
std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// A test builds container bytes from a spec(), assemble() turns them into a program below tmp, and
// run() extracts that program on the test's own thread. googletest makes a new fixture object for
// every test, so no files carry over from one test to the next.
class SfxWorkerTest : public testing::Test {
protected:
    // The built stub followed by the container, as the pack driver assembles it.
    fs::path assemble(const std::vector<std::uint8_t>& container, const std::string& name = "Umowa") {
        const fs::path c = tmp / (name + ".container");
        test::write_single(c, container);
        const fs::path program = tmp / name;
        // build_sfx takes the container as a path, so the bytes go to a side file first; that file
        // is removed afterwards and the program stays.
        auto built = build_sfx(VARLO_SFX_STUB, c, program);
        // ADD_FAILURE and not ASSERT: a fatal assertion returns without a value, which does not
        // compile in a function that returns a path. After a failed build the path is still
        // returned and the test goes on.
        if (!built) ADD_FAILURE() << built.error().message();
        fs::remove(c);
        return program;
    }

    // What one worker run left: the outcome stays empty when the worker recorded none, and
    // notified counts the calls of the notify callback.
    struct Run {
        std::optional<SfxOutcome> outcome;
        int notified = 0;
    };
    Run run(const fs::path& program, const fs::path& target, std::optional<std::string> password) {
        Run r;
        StartRecord record;
        record.own_path = program;
        record.target_folder = target;
        if (password) record.password = SecretBuffer::from_slice(*password);
        // The callback refers to the local r, so it must not be called once run() has returned.
        // That holds as long as extract_worker does its work before returning.
        record.notify = [&r] { ++r.notified; };
        extract_worker(std::move(record));
        // The outcome does not come back through the record, which was moved away, but through
        // state that take_outcome() reads without arguments. It has to be taken before another
        // worker runs.
        r.outcome = take_outcome();
        return r;
    }

    static ContainerSpec spec(Suite suite, std::vector<BuilderItem> items) {
        ContainerSpec s;
        s.suite = suite;
        s.items = std::move(items);
        return s;
    }

    TempDir tmp;
};

TEST_F(SfxWorkerTest, ProbeFindsTheHeaderOnlyBehindTheProgram) {
    const auto plain = test::build_container(spec(Suite::none, {{"a.txt", "a"}}));
    const auto aes = test::build_container(spec(Suite::aes256, {{"a.txt", "a"}}));
    const fs::path p = assemble(plain.bytes, "jawny");
    const fs::path e = assemble(aes.bytes, "szyfr");
    auto pp = probe_archive(p);
    ASSERT_TRUE(pp) << pp.error().message();
    EXPECT_FALSE(pp->needs_password);
    EXPECT_EQ(pp->suite, 0);
    auto pe = probe_archive(e);
    ASSERT_TRUE(pe) << pe.error().message();
    EXPECT_TRUE(pe->needs_password);
    EXPECT_EQ(pe->suite, 1);

    // The stub alone, a program cut short, an empty path: no archive.
    std::string cut = read_file(e);
    // The stub stays whole and the container loses its last 10 bytes, so finding the program's
    // start intact is not enough for the probe.
    cut.resize(cut.size() - 10);
    test::write_file(tmp / "uciety", cut);
    for (const fs::path& bad : {fs::path(VARLO_SFX_STUB), tmp / "uciety", fs::path()})
        EXPECT_FALSE(probe_archive(bad)) << bad;
}

TEST_F(SfxWorkerTest, OutcomesOfAssembledPrograms) {
    // Three entries, but the second is a folder: the summary checked below therefore counts 2
    // files, not 3.
    const std::vector<BuilderItem> items = {{"a.txt", "pierwszy"}, {"d", "", true}, {"d/b.bin", std::string(200000, 'b')}};
    ContainerSpec keyed = spec(Suite::aes256, items);
    // This container needs a key file as well, and run() passes none. Both keyed cases thus end as
    // factor_required, whether the password is right or wrong.
    keyed.key_file_content = "klucz";
    struct Case {
        std::string name;
        ContainerSpec spec;
        std::optional<std::string> password;
        std::optional<ErrorKind> error;  // none: success
        // Compared with the failure's detail text when it is not empty; an empty one means the
        // text is not checked.
        std::string detail;
    };
    const Case cases[] = {
        {"jawne", spec(Suite::none, items), std::nullopt, std::nullopt, ""},
        {"dobre-haslo", spec(Suite::aes256, items), "haslo-testowe", std::nullopt, ""},
        {"kaskada", spec(Suite::cascade3, items), "haslo-testowe", std::nullopt, ""},
        {"zle-haslo", spec(Suite::aes256, items), "inne", ErrorKind::wrong_password, ""},
        {"klucz-zle", keyed, "inne", ErrorKind::factor_required, "plik-klucz"},
        {"klucz-dobre", keyed, "haslo-testowe", ErrorKind::factor_required, "plik-klucz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path program = assemble(test::build_container(c.spec).bytes, c.name);
        // Every case has its own target folder, so files from an earlier case cannot cause
        // numbered names or change the summary.
        const fs::path target = tmp / ("cel-" + c.name);
        const Run r = run(program, target, c.password);
        // One notification is expected for failures as well as for successes.
        EXPECT_EQ(r.notified, 1);
        ASSERT_TRUE(r.outcome);
        if (c.error) {
            ASSERT_TRUE(r.outcome->failure);
            EXPECT_FALSE(r.outcome->success);
            EXPECT_EQ(r.outcome->failure->kind(), *c.error) << r.outcome->failure->message();
            if (!c.detail.empty()) {
                EXPECT_EQ(r.outcome->failure->detail_text(), c.detail);
            }
            continue;
        }
        ASSERT_TRUE(r.outcome->success) << r.outcome->failure->message();
        EXPECT_EQ(r.outcome->success->target_folder, target);
        EXPECT_EQ(r.outcome->success->summary,
                  "Rozpakowano 2 plików do:\n" + target.native() +
                      "\n\nIntegralność potwierdzona: SHA-256 zgodne dla 2 plików.");
        EXPECT_EQ(read_file(target / "a.txt"), "pierwszy");
        EXPECT_EQ(read_file(target / "d/b.bin"), std::string(200000, 'b'));
    }
}

TEST_F(SfxWorkerTest, ExistingFileKeptAndMarkCarriedOver) {
    const fs::path program =
        assemble(test::build_container(spec(Suite::aes256, {{"a.txt", "nowy"}, {"b.txt", "b"}})).bytes);
    const fs::path target = tmp / "cel";
    // Placed before the run, this file takes the name a.txt, so the archive's entry has to go to
    // "a (2).txt".
    test::write_file(target / "a.txt", "stary");
    const std::string url = "https://example.org/Umowa";
    const bool marked = ::setxattr(program.c_str(), ORIGIN, url.data(), url.size(), 0) == 0;

    const Run r = run(program, target, "haslo-testowe");
    ASSERT_TRUE(r.outcome && r.outcome->success) << r.outcome->failure->message();
    EXPECT_EQ(read_file(target / "a.txt"), "stary");
    EXPECT_EQ(read_file(target / "a (2).txt"), "nowy");
    // The summary says that one file went under a new name.
    EXPECT_NE(r.outcome->success->summary.find(
                  "\nNazwy były już zajęte - zapisano pod nową nazwą, z numerem: 1 plików."),
              std::string::npos)
        << r.outcome->success->summary;
    // GTEST_SKIP leaves the test at once. It stands after the checks on names and contents, so
    // those run on any file system and just the mark checks are dropped.
    if (!marked) GTEST_SKIP() << "the temporary folder's file system refuses user extended attributes";
    EXPECT_NE(r.outcome->success->summary.find("\nPliki oznaczono jako pochodzące z internetu (Mark-of-the-Web)."),
              std::string::npos);
    for (const char* f : {"a (2).txt", "b.txt"}) {
        char buf[128] = {};
        const ssize_t n = ::getxattr((target / f).c_str(), ORIGIN, buf, sizeof buf);
        // getxattr returns -1 on failure and adds no closing zero, so the string is built from the
        // returned length, with a failure counted as 0 and not cast to a huge size.
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), url) << f;
    }
    // The file that was there keeps what it had: no mark.
    EXPECT_LT(::getxattr((target / "a.txt").c_str(), ORIGIN, nullptr, 0), 0);
}

TEST_F(SfxWorkerTest, ChangedDataByteIsTampered) {
    const auto built = test::build_container(spec(Suite::aes256, {{"a.txt", std::string(5000, 'a')}}));
    const fs::path program = assemble(built.bytes);
    std::string bytes = read_file(program);
    // The first data frame sits at the container's start plus its offset; its
    // CRC is made again, as one who changes the content on purpose would.
    const std::size_t start = bytes.size() - built.bytes.size();
    const std::size_t frame = start + built.manifest.entries[0].offset;
    std::array<std::uint8_t, FrameHeader::SIZE> raw{};
    std::memcpy(raw.data(), bytes.data() + frame, raw.size());
    FrameHeader h = FrameHeader::parse(raw);
    // One bit of the fourth payload byte changes and no length does, so the offsets and
    // payload_len still hold.
    bytes[frame + FrameHeader::SIZE + 3] ^= 0x01;
    // The checksum must be taken after the flip. With the old CRC the frame could be refused for a
    // plain mismatch, and the test would not show that the change is found by something other than
    // the CRC.
    h.crc = h.checksum({reinterpret_cast<const std::uint8_t*>(bytes.data()) + frame + FrameHeader::SIZE, h.payload_len});
    const auto header = h.to_bytes();
    std::memcpy(bytes.data() + frame, header.data(), header.size());
    test::write_file(program, bytes);

    const Run r = run(program, tmp / "cel", "haslo-testowe");
    ASSERT_TRUE(r.outcome && r.outcome->failure);
    EXPECT_EQ(r.outcome->failure->kind(), ErrorKind::tampered) << r.outcome->failure->message();
}

TEST_F(SfxWorkerTest, RatioBombEndsAsLimitBeforeWriting) {
    // 1100 blocks of 1 MiB of zeros: above the 1 GiB floor, in some 80 KB.
    const fs::path c = tmp / "bomba.container";
    // 1100 * 1048576 is 1153433600 bytes, above the floor of 1073741824; out of some 80 KB that is
    // a ratio of about 14000:1. The container is written straight to disk, so assemble() is not
    // used.
    test::write_zero_bomb(c, {1, 1100, 1048576, true});
    const fs::path program = tmp / "bomba";
    ASSERT_TRUE(build_sfx(VARLO_SFX_STUB, c, program));
    const Run r = run(program, tmp / "cel", std::nullopt);
    ASSERT_TRUE(r.outcome && r.outcome->failure);
    EXPECT_EQ(r.outcome->failure->kind(), ErrorKind::limit) << r.outcome->failure->message();
    // The file's absence shows that the limit struck before anything stood under its final name.
    EXPECT_FALSE(fs::exists(tmp / "cel" / "zera-0000.bin"));
}

TEST_F(SfxWorkerTest, PackSfxOutputExtractsTheTree) {
    const fs::path src = tmp / "drzewo";
    test::write_file(src / "umowa.txt", "Treść umowy");
    test::write_file(src / "zał/skan.bin", std::string(300000, '\x5a'));
    test::write_file(src / "pusty", "");
    fs::create_directories(tmp / "out");
    const fs::path out = tmp / "out/umowa";
    // The password is piped in with a line end, while the worker below gets "tajne" without one:
    // the line end must not become part of the password.
    auto packed = test::run_cli({"pack", src.native(), "--sfx", "--encrypt", "aes", "--password-stdin", "-o",
                                 out.native()},
                                {.input = std::string("tajne\n")});
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    // The program is the built stub followed by the container.
    const std::string stub = read_file(VARLO_SFX_STUB);
    EXPECT_EQ(read_file(out).substr(0, stub.size()), stub);
    auto probe = probe_archive(out);
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->needs_password);
    // The program itself holds the name "umowa" in that folder, so the proposed target takes the
    // next number.
    EXPECT_EQ(default_target(out), (tmp / "out/umowa (2)").native());

    const fs::path target = tmp / "cel";
    const Run r = run(out, target, "tajne");
    ASSERT_TRUE(r.outcome && r.outcome->success) << r.outcome->failure->message();
    EXPECT_EQ(read_file(target / "drzewo/umowa.txt"), "Treść umowy");
    EXPECT_EQ(read_file(target / "drzewo/zał/skan.bin"), std::string(300000, '\x5a'));
    // Checked by existence, since read_file would give "" for a missing file too.
    EXPECT_TRUE(fs::exists(target / "drzewo/pusty"));
}

TEST_F(SfxWorkerTest, WindowRunsTheWorkerOnItsOwnThread) {
    const fs::path program = assemble(test::build_container(spec(Suite::none, {{"a.txt", "a"}})).bytes);
    FakeView view;
    // The probe result is filled in by hand to match the unencrypted container: no password, suite
    // 0.
    SfxWindow window(view, program, program, Probe{false, 0});
    // The program's own name is taken, so the next free one is proposed.
    EXPECT_EQ(view.texts[IDC_SFX_TARGET], (tmp / "Umowa (2)").native());
    window.command(IDC_SFX_EXTRACT);
    EXPECT_TRUE(window.busy());
    // The worker's message has to arrive before run_posted() can handle it on this thread. The
    // window counts as busy until then, however quickly the worker ends.
    view.wait_posted();
    view.run_posted();
    EXPECT_FALSE(window.busy());
    // A fatal check, because the next line reads boxes[0].
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(view.boxes[0].icon, BoxIcon::information) << view.boxes[0].text;
    EXPECT_EQ(read_file(tmp / "Umowa (2)/a.txt"), "a");
    EXPECT_EQ(view.opened, std::vector<fs::path>{tmp / "Umowa (2)"});
    EXPECT_TRUE(view.closed);
}

}  // namespace
}  // namespace varlo::sfx

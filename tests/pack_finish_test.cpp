// The steps after the archive is written: verification before the sources
// go, deleting and wiping exactly what was packed, splitting into parts and
// the self-extracting program.
#include <sys/stat.h>

#include <chrono>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/container/volumes.h"
#include "core/engine/sink.h"
#include "core/formats/mod.h"
#include "core/formats/table.h"
#include "core/formats/zip/container.h"
#include "core/jobs/pack.h"
#include "core/jobs/wipe.h"
#include "core/platform/storage.h"
#include "tests/support/random_data.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::TempDir;
using test::write_file;

// Common settings for the jobs in these tests; a test changes the returned copy for format,
// password, stub or part size.
PackOptions options_with(DeleteSources mode) {
    PackOptions o;
    // Small enough that the files of 300000 bytes used below do not fit into one block.
    o.block_size = 65536;
    o.kdf = KdfParams{8, 1, 1};
    o.threads = 2;
    o.delete_sources = mode;
    return o;
}

// Maps the path below root to the content, so one comparison checks names, number and data of the
// files. Symbolic links are left out, because symlink_status does not follow them, and empty
// folders do not show up either.
std::map<std::string, std::string> files_below(const fs::path& root) {
    std::map<std::string, std::string> out;
    // A missing root counts as holding no files; the directory iterator would throw here.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (fs::is_regular_file(fs::symlink_status(e.path())))
            out[e.path().lexically_relative(root).native()] = test::read_file(e.path());
    return out;
}

// Opens the archive (any part of it, or a program carrying it), tests it and
// unpacks it below `into`; returns what was unpacked.
std::map<std::string, std::string> unpacked(const fs::path& archive, const fs::path& into) {
    const CancelFlag never{false};
    // No credentials are given, so this helper suits archives without a password only.
    auto opened = open_any(archive, {});
    EXPECT_TRUE(opened) << archive << ": " << opened.error().message();
    // A plain return, because the ASSERT macros cannot be used in a function that returns a value.
    // The caller then sees an empty map and its own comparison fails too.
    if (!opened) return {};
    // Tests the archive before unpacking. A failure is recorded but does not stop the extraction,
    // so both results appear in the log.
    auto tested = test_archive(*opened, 2, {}, never);
    EXPECT_TRUE(tested && tested->mismatched.empty()) << archive;
    auto done = extract_any(*opened, into, ExtractLimits{}, {}, never);
    EXPECT_TRUE(done) << done.error().message();
    return files_below(into);
}

// Builds the exact warning for a source that was left in place, with its path and the reason in
// brackets.
std::string not_removed(const fs::path& p, const std::string& why) {
    return fmt::format("Nie usunięto: {} ({})", p.native(), why);
}

// Runs once for deleting and once for wiping, which must remove the same files and differ only in
// the warning about solid state storage. Files are altered from within the progress callback, at
// points where the job has reached a known phase.
TEST(PackRemovalTest, RemovesExactlyWhatWasPackedAndTheFoldersItEmptied) {
    for (const DeleteSources mode : {DeleteSources::del, DeleteSources::wipe}) {
        SCOPED_TRACE(mode == DeleteSources::wipe ? "wipe" : "delete");
        TempDir tmp;
        const fs::path in = tmp / "dane";
        write_file(in / "a.txt", "alfa");
        write_file(in / "zmienny.txt", "przed");
        write_file(in / "sub/deep/duzy.bin", test::random_bytes(300000, 1));
        write_file(in / "sub/b.txt", "beta");
        write_file(in / "zlinkiem/c.txt", "gamma");
        // The link is not removed, so its folder does not become empty and has to stay, although
        // c.txt beside it goes.
        fs::create_symlink(in / "a.txt", in / "zlinkiem/link");
        write_file(tmp / "solo.txt", "solo");
        // Taken before the job starts, as the sources are gone when the archive is compared with
        // them.
        const std::map<std::string, std::string> before = files_below(in);

        // While the pack runs: one file changes, two appear (one named like a
        // packed file but for its case). Once everything was read, another
        // changes keeping its size: only its time tells.
        bool touched = false;
        bool touched_after = false;
        // The callback can be called many times in one phase; the two flags make each set of
        // changes happen once.
        const ProgressFn during = [&](const Progress& p) {
            if (p.phase == ProgressPhase::packing && !touched) {
                touched = true;
                write_file(in / "zmienny.txt", "po zmianie, dłuższy");
                write_file(in / "A.txt", "nowy");
                write_file(in / "sub/deep/nowy.txt", "nowy");
            }
            // By this phase the sources have been read but not yet removed, so the change misses
            // the archive and must still be noticed before the removal.
            if (p.phase == ProgressPhase::verifying && !touched_after) {
                touched_after = true;
                write_file(in / "sub/b.txt", "BETA");
                // "BETA" is as long as "beta", so the size tells nothing. Setting the time an hour
                // before that of a.txt makes it differ for certain, where a quick rewrite might
                // fall within the resolution of the file clock.
                fs::last_write_time(in / "sub/b.txt",
                                    fs::last_write_time(in / "a.txt") - std::chrono::hours(1));
            }
        };
        const CancelFlag never{false};
        auto r = pack_archive({in, tmp / "solo.txt"}, tmp / "out.varlo", options_with(mode), during,
                              never);
        ASSERT_TRUE(r) << r.error().message();
        // If either phase had not been reported, the changes would not have been made and the
        // checks below would mean nothing.
        ASSERT_TRUE(touched && touched_after);
        // Six files were there at the start, five in dane and solo.txt beside it. The two changed
        // ones stay, which leaves four.
        EXPECT_EQ(r->deleted, 4u);  // a.txt, duzy.bin, c.txt, solo.txt
        // A.txt must outlive a.txt, so packed files are told apart by case as well. The new file
        // in sub/deep keeps that folder and sub in place.
        EXPECT_EQ(files_below(in), (std::map<std::string, std::string>{
                                       {"A.txt", "nowy"},
                                       {"sub/b.txt", "BETA"},
                                       {"sub/deep/nowy.txt", "nowy"},
                                       {"zmienny.txt", "po zmianie, dłuższy"},
                                   }));
        EXPECT_TRUE(fs::is_symlink(in / "zlinkiem/link"));  // its folder stays with it
        EXPECT_FALSE(fs::exists(tmp / "solo.txt"));
        std::vector<std::string> expected;
        // Expected from wiping only, and only where the disk is not known to be a rotating one, so
        // the test follows the machine it runs on. It comes before the warnings about single
        // files.
        if (mode == DeleteSources::wipe && !platform::lies_on_rotating_disk(tmp.path()))
            expected.emplace_back(SOLID_STATE_WARNING);
        // In the order the files were packed (a folder's files before its subfolders).
        expected.push_back(
            not_removed(in / "zmienny.txt", "zmienił się w trakcie pakowania - zostawiony"));
        expected.push_back(
            not_removed(in / "sub/b.txt", "zmienił się w trakcie pakowania - zostawiony"));
        EXPECT_EQ(r->warnings, expected);

        // Everything removed is in the archive as it was.
        const auto back = unpacked(tmp / "out.varlo", tmp / "x");
        for (const auto& [name, data] : before) {
            // zmienny.txt was changed while packing, so which of its two contents was stored is
            // left open. sub/b.txt is compared below with its text from before the change.
            if (name != "zmienny.txt" && name != "sub/b.txt") {
                EXPECT_EQ(back.at("dane/" + name), data) << name;
            }
        }
        EXPECT_EQ(back.at("dane/sub/b.txt"), "beta");
        EXPECT_EQ(back.at("solo.txt"), "solo");
    }
}

// A reader that fails the test in a chosen way, in front of the own one.
class SabotagedReader final : public FormatReader {
public:
    // Two ways for a verification to go wrong: extract reports an error, or it claims success
    // without having handed over an entry. The second is noticed only if the job compares what
    // came back with what it packed.
    enum class How { error, nothing };
    SabotagedReader(std::shared_ptr<const FormatReader> inner, How how)
        : inner_(std::move(inner)), how_(how) {}
    // Describing and opening go to the real reader, so the archive opens normally and the trouble
    // starts when its content is read.
    Result<EncryptionInfo> describe(const fs::path& p, ArchiveFormat f) const override {
        return inner_->describe(p, f);
    }
    Result<OpenedArchive> open(const fs::path& p, ArchiveFormat f, const Credentials& c,
                               const ListLimits& l) const override {
        return inner_->open(p, f, c, l);
    }
    Status extract(const OpenedArchive&, ExtractTarget&, const ExtractLimits&, const ProgressFn&,
                   const CancelFlag&) const override {
        if (how_ == How::error) return CoreError::corrupted("uszkodzona ramka");
        return {};  // hands over no entry: fewer files than were packed
    }

private:
    // Shared ownership keeps the real reader alive after the wrapper has taken its place in the
    // row.
    std::shared_ptr<const FormatReader> inner_;
    How how_;
};

// When the verification fails, wiping must not have begun: the job reports the failure and every
// source keeps its content. An error from the reader is passed on with its own kind and text,
// while missing files are reported as tampered by the job.
TEST(PackRemovalTest, AFailedVerificationKeepsEverything) {
    const struct {
        std::string what;
        SabotagedReader::How how;
        ErrorKind kind;
        std::string text;
        // Whether the job builds a self-extracting program, which decides if the finished
        // container stays after the failure.
        bool sfx;
    } cases[] = {
        {"test error", SabotagedReader::How::error, ErrorKind::corrupted, "uszkodzona ramka", false},
        {"files missing", SabotagedReader::How::nothing, ErrorKind::tampered,
         "archiwum nie przeszło sprawdzenia - pliki źródłowe NIE zostały usunięte", false},
        {"files missing, self-extracting", SabotagedReader::How::nothing, ErrorKind::tampered,
         "archiwum nie przeszło sprawdzenia - pliki źródłowe NIE zostały usunięte", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of the row, so the next line changes this copy and not the registered one.
        FormatRow row = format_row(ArchiveFormat::varlo);
        // The old reader is passed to the wrapper before the assignment replaces it, so the
        // wrapper holds the real one.
        row.reader = std::make_shared<SabotagedReader>(row.reader, c.how);
        // Must stand before pack_archive runs, so that the verification gets its reader from the
        // altered row.
        FormatRegistration sabotaged(row);
        TempDir tmp;
        write_file(tmp / "dane/a.txt", "alfa");
        write_file(tmp / "dane/b/c.txt", "gamma");
        write_file(tmp / "stub", "MZ" + std::string(100, 'x'));
        PackOptions o = options_with(DeleteSources::wipe);
        if (c.sfx) o.sfx_stub = tmp / "stub";
        const CancelFlag never{false};
        auto r = pack_archive({tmp / "dane"}, tmp / "out", o, {}, never);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().detail_text(), c.text);
        EXPECT_EQ(files_below(tmp / "dane"),
                  (std::map<std::string, std::string>{{"a.txt", "alfa"}, {"b/c.txt", "gamma"}}));
        // The archive stays; a self-extracting job's container does not.
        EXPECT_EQ(fs::exists(tmp / "out"), !c.sfx);
        // Neither temporary name may be left behind, whichever way the verification failed.
        EXPECT_FALSE(fs::exists(tmp / "out.varlo-sfxtmp"));
        EXPECT_FALSE(fs::exists(tmp / "out.varlo-tmp"));
    }
}

// A hidden-names ZIP holds one entry, the encrypted inner ZIP: verification
// reads the inner one's entries in place, so deleting and wiping remove
// exactly the packed files. Once verification saw only the outer entry and
// kept every source.
TEST(PackRemovalTest, HiddenNamesZipIsVerifiedThroughItsInnerEntries) {
    for (const DeleteSources mode : {DeleteSources::del, DeleteSources::wipe}) {
        SCOPED_TRACE(mode == DeleteSources::wipe ? "wipe" : "delete");
        TempDir tmp;
        const fs::path in = tmp / "dane";
        write_file(in / "a.txt", "alfa");
        // Large enough for many key-stream refills and jumps between them.
        write_file(in / "sub/duzy.bin", test::random_bytes(300000, 7));
        write_file(in / "sub/deep/b.txt", "beta");
        write_file(tmp / "obok.txt", "zostaje");
        const std::map<std::string, std::string> before = files_below(in);
        // The password belongs to the case: the names are hidden by encrypting the inner ZIP as a
        // whole.
        PackOptions o = options_with(mode);
        o.format = ArchiveFormat::zip;
        o.hide_names = true;
        o.password = SecretBuffer::from_slice(std::string_view("tajne hasło"));
        const CancelFlag never{false};
        auto r = pack_archive({in}, tmp / "out.zip", o, {}, never);
        ASSERT_TRUE(r) << r.error().message();
        // The folder itself is gone, which needs each packed file removed and the emptied
        // subfolders after them.
        EXPECT_FALSE(fs::exists(in));
        EXPECT_EQ(test::read_file(tmp / "obok.txt"), "zostaje");

        // Everything that went is in the inner ZIP, read back through the
        // decrypting source.
        const SecretBuffer pw = SecretBuffer::from_slice(std::string_view("tajne hasło"));
        auto inner = zipf::open_hidden_names_inner(tmp / "out.zip", pw);
        ASSERT_TRUE(inner) << inner.error().message();
        std::map<std::string, std::string> packed;
        for (std::size_t i = 0; i < inner->entries().size(); ++i) {
            // files_below lists files only, so folder entries must be left out of the comparison.
            if (inner->entries()[i].is_dir()) continue;
            auto stream = inner->open_entry(i, nullptr);
            ASSERT_TRUE(stream);
            std::string text;
            std::uint8_t buf[4096];
            for (;;) {
                auto got = (*stream)->read(buf);
                ASSERT_TRUE(got) << got.error().message();
                // A read of zero bytes is the end of the entry; a shorter read than the buffer is
                // not, and the loop goes on.
                if (*got == 0) break;
                text.append(reinterpret_cast<const char*>(buf), *got);
            }
            const std::string& name = inner->entries()[i].name;
            // Cuts the name of the input folder: "dane/sub/deep/b.txt" becomes "sub/deep/b.txt",
            // the form of the keys in before.
            packed[name.substr(name.find('/') + 1)] = text;
        }
        EXPECT_EQ(packed, before);

        // A wrong password, and one byte changed inside the encrypted entry:
        // refused before anything is decrypted.
        const SecretBuffer wrong = SecretBuffer::from_slice(std::string_view("inne"));
        auto refused = zipf::test_hidden_names_zip(tmp / "out.zip", wrong, never);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), ErrorKind::wrong_password);
        std::string bytes = test::read_file(tmp / "out.zip");
        // Flips one bit in the middle of the file. The 300000 random bytes do not compress and
        // make up nearly all of it, so the middle falls inside the encrypted entry.
        bytes[bytes.size() / 2] ^= 0x01;
        write_file(tmp / "out.zip", bytes);
        auto tampered = zipf::test_hidden_names_zip(tmp / "out.zip", pw, never);
        ASSERT_FALSE(tampered);
        // With the right password the damage is reported as tampering, so the two causes can be
        // told apart.
        EXPECT_EQ(tampered.error().kind(), ErrorKind::tampered);
    }
}

// The job's own outputs lying inside an input folder: earlier parts, a
// leftover temporary file, the program of an earlier self-extracting run.
// None is packed, and none is removed as a source.
TEST(PackRemovalTest, TheJobsOwnOutputsAreNeverPackedNorRemoved) {
    TempDir tmp;
    const fs::path in = tmp / "dane";
    write_file(in / "a.txt", "alfa");
    write_file(in / "out.varlo.001", "stara czesc 1");
    write_file(in / "out.varlo.002", "stara czesc 2");
    write_file(in / "out (2).varlo-tmp", "zostawione archiwum");
    // The literal is split because a hex escape takes as many hex digits as follow, and the E of
    // ELF is one.
    write_file(tmp / "stub", "\x7f" "ELF" + std::string(200, 'e'));
    const CancelFlag never{false};

    // The archive is written into the folder being packed, so the job has to leave out its own
    // output as well as the older files named after it.
    auto r = pack_archive({in}, in / "out.varlo", options_with(DeleteSources::del), {}, never);
    ASSERT_TRUE(r) << r.error().message();
    // Only a.txt counts: five files lie in the folder at the end of the job's writing, but four of
    // them are outputs or leftovers.
    EXPECT_EQ(r->files, 1u);
    EXPECT_EQ(r->deleted, 1u);
    EXPECT_EQ(unpacked(in / "out.varlo", tmp / "x1"),
              (std::map<std::string, std::string>{{"dane/a.txt", "alfa"}}));
    EXPECT_EQ(test::read_file(in / "out.varlo.002"), "stara czesc 2");
    EXPECT_EQ(test::read_file(in / "out (2).varlo-tmp"), "zostawione archiwum");

    // A self-extracting program replaced by the next run of the same job.
    TempDir t2;
    write_file(t2 / "dane/b.txt", "beta");
    PackOptions o = options_with(DeleteSources::keep);
    o.sfx_stub = tmp / "stub";
    // The first run puts the program inside the input folder and keeps the sources, which sets the
    // scene for the second.
    ASSERT_TRUE(pack_archive({t2 / "dane"}, t2 / "dane/program", o, {}, never));
    write_file(t2 / "dane/c.txt", "gamma");
    // Without this the second run would be refused, because the program exists already.
    o.overwrite = true;
    o.delete_sources = DeleteSources::del;
    r = pack_archive({t2 / "dane"}, t2 / "dane/program", o, {}, never);
    ASSERT_TRUE(r) << r.error().message();
    // b.txt and c.txt; the program of the first run lies in the same folder and is not counted.
    EXPECT_EQ(r->files, 2u);
    EXPECT_EQ(r->deleted, 2u);
    EXPECT_EQ(unpacked(t2 / "dane/program", t2 / "x"),
              (std::map<std::string, std::string>{{"dane/b.txt", "beta"}, {"dane/c.txt", "gamma"}}));
    EXPECT_EQ(files_below(t2 / "dane").size(), 1u);  // the program alone
}

// Random data does not compress, so 2,500,000 bytes fill two parts of 1,048,576 and leave at least
// 402,848 for a third.
TEST(PackSplitTest, PartsOfTheExactSizeReadBackFromAnyPart) {
    TempDir tmp;
    const std::string data = test::random_bytes(2500000, 7);
    write_file(tmp / "dane/losowe.bin", data);
    write_file(tmp / "maly/a.txt", "alfa");
    PackOptions o = options_with(DeleteSources::keep);
    o.volume_size = 1048576;
    const CancelFlag never{false};
    std::vector<ProgressPhase> phases;
    auto r = pack_archive({tmp / "dane"}, tmp / "out.varlo", o,
                          [&](const Progress& p) {
                              // Records a phase only when it changes, so the last element is the
                              // phase the job ended in.
                              if (phases.empty() || phases.back() != p.phase)
                                  phases.push_back(p.phase);
                          },
                          never);
    ASSERT_TRUE(r) << r.error().message();
    // The loop below reads three parts by index, so any other number has to end the test here.
    ASSERT_EQ(r->parts.size(), 3u);
    EXPECT_EQ(r->output, tmp / "out.varlo.001");
    EXPECT_EQ(phases.back(), ProgressPhase::splitting);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        // Parts are numbered from 1, while the loop counts from 0.
        EXPECT_EQ(r->parts[i], part_name(tmp / "out.varlo", static_cast<std::uint32_t>(i + 1)));
        // Only the first two have the full size; the last holds whatever remains.
        if (i < 2) {
            EXPECT_EQ(fs::file_size(r->parts[i]), 1048576u);
        }
        total += fs::file_size(r->parts[i]);
    }
    // The parts together hold exactly the bytes the job reports, so splitting adds nothing of its
    // own.
    EXPECT_EQ(total, r->bytes_out);
    EXPECT_FALSE(fs::exists(tmp / "out.varlo"));
    EXPECT_EQ(unpacked(r->parts[0], tmp / "z1").at("dane/losowe.bin"), data);
    // Opened through the second part, which requires the others to be found from its name.
    EXPECT_EQ(unpacked(r->parts[1], tmp / "z2").at("dane/losowe.bin"), data);

    // A job that fits into one part keeps its one file.
    r = pack_archive({tmp / "maly"}, tmp / "maly.varlo", o, {}, never);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->parts.empty());
    EXPECT_EQ(r->output, tmp / "maly.varlo");
    EXPECT_FALSE(fs::exists(tmp / "maly.varlo.001"));
}

// The program is the stub with the container right behind it. It must start with the unchanged
// stub, be executable by its owner, and open with the same calls as a plain archive, here with a
// password.
TEST(PackSfxTest, TheProgramCarriesTheContainerAndOpensLikeAnArchive) {
    for (const std::string& head : {std::string("MZ"), std::string("\x7f" "ELF")}) {
        SCOPED_TRACE(head);
        TempDir tmp;
        // 5002 bytes with the first head and 5004 with the second; the container is expected to
        // start at exactly that offset.
        const std::string stub = head + std::string(5000, 's');
        write_file(tmp / "varlo-sfx", stub);
        write_file(tmp / "dane/a.txt", "alfa");
        PackOptions o = options_with(DeleteSources::keep);
        o.sfx_stub = tmp / "varlo-sfx";
        o.password = SecretBuffer::from_slice("haslo");
        o.suite = Suite::aes256;
        const CancelFlag never{false};
        auto r = pack_archive({tmp / "dane"}, tmp / "program", o, {}, never);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->output, tmp / "program");
        EXPECT_EQ(r->bytes_out, fs::file_size(tmp / "program"));
        EXPECT_EQ(test::read_file(tmp / "program").substr(0, stub.size()), stub);
        auto start = find_embedded_archive(tmp / "program");
        // Two layers are checked: the search itself succeeded, and it found something. The value
        // is read through both on the next line.
        ASSERT_TRUE(start && *start);
        EXPECT_EQ(**start, stub.size());
        // The word struct is needed because the function of the same name hides the type.
        struct stat st {};
        ASSERT_EQ(::stat((tmp / "program").c_str(), &st), 0);
        EXPECT_NE(st.st_mode & S_IXUSR, 0u);
        EXPECT_EQ(files_below(tmp.path()).size(), 3u);  // stub, program, a.txt: nothing left over
        Credentials c;
        c.password = SecretBuffer::from_slice("haslo");
        // Opened here and not through unpacked(), which passes no password.
        auto opened = open_any(tmp / "program", c);
        ASSERT_TRUE(opened) << opened.error().message();
        auto done = extract_any(*opened, tmp / "x", ExtractLimits{}, {}, never);
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(test::read_file(tmp / "x/dane/a.txt"), "alfa");

        // An existing program is refused before anything is read.
        r = pack_archive({tmp / "brak"}, tmp / "program", o, {}, never);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().detail_text(),
                  fmt::format("Plik {} już istnieje.", (tmp / "program").native()));
    }
}

TEST(PackSfxTest, StubsThatAreNoProgramAreRefusedAndNothingStays) {
    TempDir tmp;
    write_file(tmp / "dane/a.txt", "alfa");
    PackOptions plain = options_with(DeleteSources::keep);
    plain.sfx_stub = tmp / "dobry";
    write_file(tmp / "dobry", "MZ" + std::string(300, 'p'));
    const CancelFlag never{false};
    // Makes a real self-extracting program, which one case then offers as a stub. It begins like a
    // program but carries a container already, so it must be refused.
    ASSERT_TRUE(pack_archive({tmp / "dane"}, tmp / "gotowy", plain, {}, never));
    const struct {
        std::string what;
        std::optional<std::string> stub;  // none: no stub file
        // May hold a place for the path of the stub. Texts without one ignore the argument given
        // to the formatter.
        std::string text;
    } cases[] = {
        {"one byte", "M", "Niepoprawny modul SFX."},
        {"not a program", "ZM" + std::string(100, 'x'), "Niepoprawny modul SFX."},
        {"a finished program", test::read_file(tmp / "gotowy"), "Niepoprawny modul SFX."},
        {"missing", std::nullopt, "Brak modulu SFX {}: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder apart from the sources, so counting its files shows what the refused job left
        // there.
        TempDir out;
        if (c.stub) write_file(out / "stub", *c.stub);
        PackOptions o = options_with(DeleteSources::keep);
        o.sfx_stub = out / "stub";
        auto r = pack_archive({tmp / "dane"}, out / "program", o, {}, never);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        // fmt::runtime is needed because the text comes from the table and cannot be checked at
        // compile time.
        EXPECT_EQ(r.error().detail_text(), fmt::format(fmt::runtime(c.text), (out / "stub").native()));
        EXPECT_EQ(files_below(out.path()).size(), c.stub ? 1u : 0u);  // only the stub
    }
}

// On a file system without a block device (tmpfs) wiping warns once, however
// many inputs there are; deleting never warns.
TEST(PackRemovalTest, SolidStateWarningOnceOnTmpfsAndNeverWhenDeleting) {
    // Skips where the folder is missing or is reported to lie on a rotating disk, since no warning
    // would be due there.
    if (!fs::is_directory("/dev/shm") || platform::lies_on_rotating_disk("/dev/shm"))
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    for (const DeleteSources mode : {DeleteSources::wipe, DeleteSources::del}) {
        TempDir tmp("/dev/shm");
        write_file(tmp / "a.txt", "a");
        write_file(tmp / "b/c.txt", "c");
        const CancelFlag never{false};
        // Two inputs, a file and a folder, so a warning given for each input would show up twice.
        auto r = pack_archive({tmp / "a.txt", tmp / "b"}, tmp / "out.varlo", options_with(mode), {},
                              never);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->deleted, 2u);
        if (mode == DeleteSources::wipe) {
            // Comparing the whole list checks both that the warning is there and that it is the
            // only one.
            EXPECT_EQ(r->warnings, std::vector<std::string>{std::string(SOLID_STATE_WARNING)});
        } else {
            EXPECT_TRUE(r->warnings.empty());
        }
    }
}

}  // namespace
}  // namespace varlo

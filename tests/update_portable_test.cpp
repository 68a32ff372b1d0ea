// The portable update: a package in the own format copied over a program
// folder, old files kept under their old names, the data folder untouched,
// and a failure part-way undone.
#include <sys/stat.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/jobs/pack.h"
#include "core/platform/system.h"
#include "core/services/update.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace varlo::update {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

struct FileState {
    std::string content;  // a folder: "<folder>"
    unsigned mode = 0;
    bool operator==(const FileState&) const = default;
};

// Every entry below the folder: its contents (or that it is a folder) and its permissions.
std::map<std::string, FileState> snapshot(const fs::path& root) {
    std::map<std::string, FileState> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        out[e.path().lexically_relative(root).string()] = {
            e.is_directory() ? "<folder>" : read_file(e.path()),
            static_cast<unsigned>(st.st_mode & 07777)};
    }
    return out;
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

void make_executable(const fs::path& p) {
    fs::permissions(p, fs::perms(0755));
}

// An own-format package without a password of the given inputs.
fs::path pack(const std::vector<fs::path>& inputs, const fs::path& out,
              std::optional<std::string> password = std::nullopt) {
    PackOptions o;
    o.level = Level::fast;
    o.threads = 2;
    o.block_size = 65536;
    o.kdf = KdfParams{8, 1, 1};
    if (password) {
        o.password = SecretBuffer::from_slice(*password);
        o.suite = Suite::aes256;
    }
    const CancelFlag never{false};
    auto r = pack_archive(inputs, out, o, {}, never);
    EXPECT_TRUE(r) << r.error().message();
    return out;
}

const std::string ELF_HEAD = std::string(
                                 "\x7f"
                                 "ELF\x02\x01\x01",
                                 7) +
                             "nowy program";

class PortableUpdateTest : public ::testing::Test {
protected:
    TempDir t;
    TempDir cache;
    test::ScopedEnv cache_env{"XDG_CACHE_HOME", cache.path().string()};
    fs::path program = t / "program";

    void SetUp() override {
        write_file(program / "LICENSE", "stara licencja");
        write_file(program / "varlo", "stary program");
        make_executable(program / "varlo");
        write_file(program / "lib/dane.txt", "stare dane");
        write_file(program / "zostaje.txt", "plik spoza paczki");
        write_file(program / "Varlo-dane/ustawienia.json", "{\"moje\":1}");
        fs::permissions(program / "lib/dane.txt", fs::perms(0640));
    }

    // The package: its program folder "Varlo" and whatever else lies beside it.
    fs::path package_dir() const { return t / "pakiet"; }
    void fill_package() const {
        const fs::path v = package_dir() / "Varlo";
        write_file(v / "LICENSE", "nowa licencja");
        write_file(v / "varlo", "#!/bin/sh\necho nowy\n");
        write_file(v / "lib/dane.txt", "nowe dane");
        write_file(v / "lib/nowy.txt", "nowy plik");
        write_file(v / "narzedzie", ELF_HEAD);
        write_file(v / "Varlo-dane/ustawienia.json", "{\"obce\":1}");
        write_file(v / "VARLO-DANE/skarbiec.bin", "obcy skarbiec");
        write_file(v / "varlo-dane/x", "obce");
        write_file(v / "lib/Varlo-dane/gleboko.txt", "kopiowany");
        write_file(package_dir() / "Zzz/inny.txt", "drugi folder");
    }
    fs::path build_package(const std::string& name = "p.varlo") const {
        return pack({package_dir() / "Varlo", package_dir() / "Zzz"}, t / name);
    }
};

TEST_F(PortableUpdateTest, CopiesTheProgramFolderOverTheOldOne) {
    fill_package();
    const auto count = apply_portable_update(build_package(), program);
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(*count, 6u);

    EXPECT_EQ(read_file(program / "LICENSE"), "nowa licencja");
    EXPECT_EQ(read_file(program / "LICENSE..old"), "stara licencja");
    EXPECT_EQ(read_file(program / "varlo..old"), "stary program");
    EXPECT_EQ(read_file(program / "lib/dane.txt.old"), "stare dane");
    EXPECT_EQ(read_file(program / "lib/nowy.txt"), "nowy plik");
    EXPECT_EQ(read_file(program / "lib/Varlo-dane/gleboko.txt"), "kopiowany");
    EXPECT_EQ(read_file(program / "zostaje.txt"), "plik spoza paczki");
    // A replaced file keeps its permissions; a new program becomes executable.
    EXPECT_EQ(mode_of(program / "varlo"), 0755u);
    EXPECT_EQ(mode_of(program / "lib/dane.txt"), 0640u);
    EXPECT_NE(mode_of(program / "narzedzie") & 0100, 0u);
    EXPECT_EQ(mode_of(program / "lib/nowy.txt") & 0111, 0u);
    // The data folder, in no spelling, comes from a package.
    EXPECT_EQ(read_file(program / "Varlo-dane/ustawienia.json"), "{\"moje\":1}");
    EXPECT_FALSE(fs::exists(program / "Varlo-dane/skarbiec.bin"));
    EXPECT_FALSE(fs::exists(program / "VARLO-DANE"));
    EXPECT_FALSE(fs::exists(program / "varlo-dane"));
    // Only the first top-level folder counts.
    EXPECT_FALSE(fs::exists(program / "inny.txt"));
    // The work folder is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(cache.path()), fs::directory_iterator()), 0);

    // A second update: the earlier old version gives way to the next one.
    write_file(package_dir() / "Varlo/LICENSE", "trzecia licencja");
    ASSERT_TRUE(apply_portable_update(build_package("p2.varlo"), program));
    EXPECT_EQ(read_file(program / "LICENSE"), "trzecia licencja");
    EXPECT_EQ(read_file(program / "LICENSE..old"), "nowa licencja");
}

TEST_F(PortableUpdateTest, AFailurePartWayPutsEverythingBack) {
    fill_package();
    // "zz" is a file here and a folder in the package: creating it fails after
    // the files of the top folder were already replaced.
    write_file(package_dir() / "Varlo/zz/w.txt", "w");
    write_file(program / "zz", "plik, nie folder");
    write_file(program / "LICENSE..old", "jeszcze starsza licencja");
    const auto before = snapshot(program);
    const fs::path package = build_package();

    const auto count = apply_portable_update(package, program);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().kind(), ErrorKind::io);
    EXPECT_EQ(snapshot(program), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(cache.path()), fs::directory_iterator()), 0);
}

TEST_F(PortableUpdateTest, PackagesThatCannotBeApplied) {
    write_file(package_dir() / "a.txt", "a");
    write_file(package_dir() / "b.txt", "b");
    write_file(package_dir() / "Varlo/LICENSE", "nowa licencja");
    const auto before = snapshot(program);

    const fs::path files_only = pack({package_dir() / "a.txt", package_dir() / "b.txt"}, t / "f.varlo");
    const fs::path encrypted = pack({package_dir() / "Varlo"}, t / "e.varlo", "haslo");
    const struct {
        fs::path package;
        fs::path folder;
        ErrorKind kind;
    } cases[] = {
        {files_only, program, ErrorKind::corrupted},
        {encrypted, program, ErrorKind::password_required},
        // A program folder that could not be found is never the working folder.
        {files_only, ".", ErrorKind::io},
        {files_only, "", ErrorKind::io},
    };
    for (const auto& c : cases) {
        const auto count = apply_portable_update(c.package, c.folder);
        ASSERT_FALSE(count) << c.package;
        EXPECT_EQ(count.error().kind(), c.kind) << c.package << ": " << count.error().message();
        EXPECT_EQ(snapshot(program), before);
    }
    EXPECT_EQ(apply_portable_update(files_only, program).error().detail_text(),
              "paczka Portable nie ma folderu programu");
}

}  // namespace
}  // namespace varlo::update

// What our own writers produce reads back through the readers: ZIP (plain,
// AES-256, the hidden-names container) and every member of the tar family,
// detected, listed and extracted byte for byte.
#include <atomic>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/mod.h"
#include "core/formats/table.h"
#include "core/formats/tar/write.h"
#include "core/formats/zip/container.h"
#include "core/jobs/pack.h"
#include "core/platform/files.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

const ProgressFn quiet = [](const Progress&) {};

// What the writers are given, next to what every extraction has to give back.
struct Source {
    std::vector<InputItem> items;
    std::map<std::string, std::string> tree;
};

// Writes a small tree with an empty file, an empty folder, names outside ASCII and one large file,
// then collects it the way the writers take their input.
Source make_source(const fs::path& root) {
    std::string big;
    // The numbers repeat after 1009 steps, so the text, about 1.5 MB long, compresses well without
    // being one plain run. The largest product, 399999 * 31, stays well within int.
    for (int i = 0; i < 400000; ++i) big += std::to_string(i * 31 % 1009) + ' ';
    const std::map<std::string, std::string> files = {
        {"d/a.txt", "jaźń"}, {"d/pusty", ""}, {"d/sub/duży.txt", big}};
    for (const auto& [name, content] : files) write_file(root / name, content);
    fs::create_directories(root / "d/pusty folder");
    Source s;
    std::vector<std::string> notes;
    auto items = collect_inputs({root / "d"}, root / "none", root / "none.tmp", notes);
    // A function that returns a value cannot use ASSERT, and without the items no test here would
    // mean anything.
    if (!items) std::abort();
    s.items = std::move(*items);
    // Read from disk by the same function that reads the extracted folders, so both sides have the
    // same form.
    s.tree = test::tree_below(root);
    return s;
}

// Gives back whatever is on disk even when extraction failed; the caller's comparison then shows
// what is missing.
std::map<std::string, std::string> extracted(const OpenedArchive& opened, const fs::path& out) {
    CancelFlag cancel{false};
    auto report = extract_any(opened, out, ExtractLimits{}, quiet, cancel);
    EXPECT_TRUE(report) << report.error().message();
    return test::tree_below(out);
}

// The five formats differ just in the value handed to one writer, so detection has to tell each
// from the others and not merely see a tar.
TEST(ReadBack, OurTarFamilyArchives) {
    TempDir t;
    const Source src = make_source(t / "src");
    const OpenInputFn open = [](const InputItem& item) { return platform::open_read_sequential(item.source); };
    for (ArchiveFormat f : {ArchiveFormat::tar, ArchiveFormat::tar_gz, ArchiveFormat::tar_bz2,
                            ArchiveFormat::tar_xz, ArchiveFormat::tar_zst}) {
        SCOPED_TRACE(to_name(f));
        const fs::path archive = t / ("a." + std::string(extension(f)));
        {
            // The stream lives in this inner block so that it is flushed and closed before the
            // archive is read; otherwise the last bytes could still be in its buffer.
            std::ofstream out(archive, std::ios::binary);
            CancelFlag cancel{false};
            std::uint64_t total = 0;
            for (const InputItem& i : src.items) total += i.size;
            const TarJob job{src.items, f, Level::normal, 4, total, open, quiet, cancel};
            // The tar writer hands its output over in pieces to a callback, so unlike the ZIP
            // writers it needs no file handle.
            auto written = write_tar_family(job, [&](std::span<const std::uint8_t> b) -> Status {
                out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
                return {};
            });
            ASSERT_TRUE(written) << written.error().message();
        }
        auto detected = detect_format(archive);
        ASSERT_TRUE(detected) << detected.error().message();
        EXPECT_EQ(*detected, f);
        auto opened = open_any(archive, Credentials{});
        ASSERT_TRUE(opened) << opened.error().message();
        // Each format extracts into a folder of its own, which must hold nothing but that format's
        // files when it is compared.
        EXPECT_EQ(extracted(*opened, t / "out" / to_name(f)), src.tree);
    }
}

TEST(ReadBack, OurZipArchivesPlainAesAndHiddenNames) {
    TempDir t;
    const Source src = make_source(t / "src");
    const auto pw = SecretBuffer::from_slice(std::string_view("Hasło-1234"));
    Credentials with_pw;
    with_pw.password = SecretBuffer::from_slice(std::string_view("Hasło-1234"));
    CancelFlag cancel{false};
    // The writers fill a file the caller opened, as the pack driver hands it over.
    const auto file = [&](const char* name) {
        // A file that could not be created is recorded as a failure, and the writer gets an empty
        // handle.
        auto f = platform::create_truncate(t / name);
        EXPECT_TRUE(f);
        return f ? std::move(*f) : platform::FileHandle();
    };
    // A null password asks for a plain archive, and the address of one for AES. The hidden-names
    // writer takes the password itself, since it has no plain form.
    ASSERT_TRUE(zipf::write_zip(src.items, file("plain.zip"), Level::normal, nullptr, 0, quiet, cancel));
    ASSERT_TRUE(zipf::write_zip(src.items, file("aes.zip"), Level::max, &pw, 0, quiet, cancel));
    ASSERT_TRUE(zipf::write_hidden_names_zip(src.items, file("hidden.zip"), Level::fast, pw, 0, quiet, cancel));

    auto plain = open_any(t / "plain.zip", Credentials{});
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(extracted(*plain, t / "out/plain"), src.tree);
    auto aes = open_any(t / "aes.zip", with_pw);
    ASSERT_TRUE(aes) << aes.error().message();
    // The description names the encryption found in the file, which shows that the password was
    // really used.
    EXPECT_EQ(aes->encryption(), "ZIP AES");
    EXPECT_EQ(extracted(*aes, t / "out/aes"), src.tree);

    // The hidden-names container: one AES entry, whose content is a plain
    // ZIP of everything.
    auto hidden = open_any(t / "hidden.zip", with_pw);
    ASSERT_TRUE(hidden) << hidden.error().message();
    ASSERT_EQ(hidden->entries().size(), 1u);
    EXPECT_EQ(hidden->entries()[0].path, "zawartosc.zip");
    // The returned tree is not needed; the call is made for the file it leaves on disk, which is
    // opened next.
    extracted(*hidden, t / "out/hidden");
    // The inner ZIP opens without a password, because the encryption belongs to the outer entry.
    auto inner = open_any(t / "out/hidden/zawartosc.zip", Credentials{});
    ASSERT_TRUE(inner) << inner.error().message();
    EXPECT_EQ(extracted(*inner, t / "out/inner"), src.tree);
}

}  // namespace
}  // namespace varlo

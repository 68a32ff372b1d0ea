// The own format's bytes do not move: archives written by an earlier build
// (tests/vectors/own_format) are written again, from the same files, salts,
// keys and creation time, and must come out byte for byte the same, at
// another thread count than they were made with.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/formats/mod.h"
#include "core/formats/own/archive.h"
#include "core/formats/own/writer.h"
#include "tests/support/temp_dir.h"

namespace varlo {
namespace {

using test::TempDir;

Level level_of(const Header& h) {
    if (h.compression == 0) return Level::store;
    for (Level l : {Level::fast, Level::normal, Level::max})
        if (zstd_level(l) == h.zstd_level) return l;
    ADD_FAILURE() << "no level for zstd level " << int{h.zstd_level};
    return Level::normal;
}

TEST(PackGoldenTest, TheOwnFormatIsWrittenByteForByteAsBefore) {
    const struct Vector {
        const char* file;
        const char* password;  // null: none
        Suite suite;
    } vectors[] = {
        {"plain-normal.varlo", nullptr, Suite::none},
        {"cascade3-max.varlo", "złote hasło", Suite::cascade3},
        {"aes-store.varlo", "złote hasło", Suite::aes256},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.file);
        TempDir t;
        const fs::path golden = fs::path(VARLO_VECTORS_DIR) / "own_format" / v.file;
        Credentials c;
        if (v.password) c.password = SecretBuffer::from_slice(std::string_view(v.password));
        auto opened = open_any(golden, c);
        ASSERT_TRUE(opened) << opened.error().message();
        const Archive& a = *opened->own();

        // The files as they were packed, from the archive itself.
        CancelFlag never{false};
        auto extracted = extract_any(*opened, t / "src", ExtractLimits{}, {}, never);
        ASSERT_TRUE(extracted) << extracted.error().message();
        std::vector<InputItem> items;
        std::uint64_t total = 0;
        for (const archive::Entry& e : a.manifest.entries) {
            items.push_back(InputItem{t / "src" / e.path, e.path, e.size, e.created, e.modified,
                                      e.attributes, e.is_dir(), fs::path(), std::nullopt});
            total += e.size;
        }

        PackOptions o;
        o.block_size = a.header.block_size;
        o.level = level_of(a.header);
        const fs::path again = t / "again.varlo";
        auto file = platform::create_truncate(again);
        ASSERT_TRUE(file);
        const ProgressFn progress;
        auto written = write_container(
            ContainerJob{a.header, o, 2, items, never, a.ciphers, a.archive_id, progress, total,
                         again, v.suite, std::chrono::steady_clock::now(),
                         a.manifest.created_unix},
            std::move(*file));
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(written->packed.size(), items.size());
        EXPECT_TRUE(test::read_file(again) == test::read_file(golden))
            << "the archive written now differs from the one written before";
    }
}

}  // namespace
}  // namespace varlo

/*
 * Tests the file list of an own-format archive apart from any container: writing it as JSON,
 * reading it back, turning reader errors into archive errors, and holding it against the frame
 * count. sample() supplies one consistent manifest that the writing, round-trip and agreement
 * tests share. The agreement test changes a fresh copy of it per case, so each row shows the
 * effect of its own edit alone.
 */
#include "core/formats/own/archive.h"
#include "core/formats/own/frames.h"

#include <string>

#include <gtest/gtest.h>

namespace varlo::archive {
namespace {

// Has the length of a SHA-256 in hex, though parsing does not insist on that: the array form below
// is read with "ab".
const std::string DIGEST(64, 'a');

Entry file_entry(std::string path, std::uint64_t size, std::uint64_t first, std::uint64_t frames) {
    Entry e;
    e.path = std::move(path);
    e.size = size;
    e.sha256 = DIGEST;
    e.first_frame = first;
    e.frames = frames;
    return e;
}

// Sets no digest, and the writer then leaves the sha256 key out instead of writing null.
Entry dir_entry(std::string path) {
    Entry e;
    e.path = std::move(path);
    e.kind = EntryKind::dir;
    e.attributes = 0x10;
    return e;
}

// The frames form an unbroken chain: A/x.txt takes 0 to 2, A/empty starts at 3 and takes none,
// which adds up to data_frames. Changing one of these numbers alone makes the manifest
// inconsistent and breaks the agreement test.
Manifest sample() {
    Manifest m;
    m.format = "varlo";
    m.version = 1;
    m.created_unix = 1700000000;
    m.tool = "Varlo 0.4.0";
    m.data_frames = 3;
    m.total_size = 9000;
    m.entries = {dir_entry("A"), file_entry("A/x.txt", 9000, 0, 3), file_entry("A/empty", 0, 3, 0)};
    m.entries[1].attributes = 1;
    m.entries[1].created = 133000000000000000;
    // One more than created, and far above 2^53: passing through a double would round both to the
    // same value, so the exact JSON below also proves that integers are kept whole.
    m.entries[1].modified = 133000000000000001;
    m.entries[1].offset = 148;
    return m;
}

// Compares the whole string, so a reordered key, an added space or a newly written field fails
// here.
TEST(ManifestTest, WrittenCompactInKeyOrder) {
    EXPECT_EQ(manifest_to_json(sample()),
              R"({"format":"varlo","version":1,"created_unix":1700000000,"tool":"Varlo 0.4.0",)"
              R"("data_frames":3,"total_size":9000,"entries":[)"
              R"({"path":"A","kind":"dir","size":0,"attributes":16,"created":0,"modified":0,)"
              R"("first_frame":0,"frames":0,"offset":0},)"
              R"({"path":"A/x.txt","kind":"file","size":9000,"attributes":1,)"
              R"("created":133000000000000000,"modified":133000000000000001,"sha256":")" +
                  DIGEST +
                  R"(","first_frame":0,"frames":3,"offset":148},)"
                  R"({"path":"A/empty","kind":"file","size":0,"attributes":0,"created":0,)"
                  R"("modified":0,"sha256":")" +
                  DIGEST + R"(","first_frame":3,"frames":0,"offset":0}]})");
}

TEST(ManifestTest, ReadsWhatItWritesAndTheArrayForm) {
    auto back = parse_manifest(manifest_to_json(sample()));
    ASSERT_TRUE(back) << back.error().detail_text();
    EXPECT_EQ(*back, sample());

    // Values are taken by position, in the order the object form writes its keys. Trailing ones
    // may be missing: the first entry stops before offset, the second right after kind.
    // created_unix is signed and may be negative.
    auto arr =
        parse_manifest(R"(["varlo",1,-3,"t",1,5,[["a","file",5,0,0,0,"ab",0,1],["d","dir"]]])");
    ASSERT_TRUE(arr) << arr.error().detail_text();
    EXPECT_EQ(arr->created_unix, -3);
    ASSERT_EQ(arr->entries.size(), 2u);
    EXPECT_EQ(arr->entries[0].sha256, "ab");
    EXPECT_EQ(arr->entries[0].frames, 1u);
    EXPECT_TRUE(arr->entries[1].is_dir());

    // Unknown keys are skipped; null means no digest.
    auto extra = parse_manifest(
        R"({"format":"varlo","version":1,"created_unix":0,"tool":"t","data_frames":0,)"
        R"("total_size":0,"future":{"a":[1,2]},"entries":[{"path":"d","kind":"dir","sha256":null,"x":1}]})");
    ASSERT_TRUE(extra) << extra.error().detail_text();
    EXPECT_FALSE(extra->entries[0].sha256);
}

TEST(ManifestTest, ReaderErrorsBecomeCorrupted) {
    // Ends in a comma so that each case continues the same object. It is 89 characters long, and
    // the expected columns count from its start: 118 is the closing quote of the second "path",
    // 124 that of "zip". Editing it moves both.
    const std::string head =
        R"({"format":"varlo","version":1,"created_unix":0,"tool":"t","data_frames":0,"total_size":0,)";
    const struct {
        std::string json;
        const char* text;
    } cases[] = {
        {head + R"("entries":[{"path":"a","path":"b","kind":"file"}]})",
         "spis plikow: duplicate field `path` at line 1 column 118"},
        {head + R"("entries":[{"path":"a","kind":"zip"}]})",
         "spis plikow: unknown variant, expected `file` or `dir` at line 1 column 124"},
        {head + R"("entries":[{"kind":"file"}]})", "spis plikow: missing field `path`"},
        {R"({"format":"varlo"})", "spis plikow: missing field `version`"},
        {head + R"("entries":[7]})", "spis plikow: invalid type: integer, expected struct Entry"},
        {"7", "spis plikow: invalid type: integer, expected struct Manifest at line 1 column 1"},
        {R"({"format":"varlo","version":70000})",
         "spis plikow: invalid value: integer out of range, expected u16"},
        {head + R"("entries":[{"path":"a","kind":"file","attributes":-1}]})",
         "spis plikow: invalid value: negative integer, expected u32"},
        {head + R"("entries":[]} x)", "spis plikow: trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = parse_manifest(c.json);
        ASSERT_FALSE(r);
        // parse_manifest returns the JSON reader's error; this call turns it into a CoreError and
        // puts the "spis plikow: " prefix in front.
        const CoreError e = manifest_json_error(r.error());
        EXPECT_EQ(e.kind(), ErrorKind::corrupted);
        // Only the beginning is compared, which lets rows leave out the line and column.
        EXPECT_EQ(e.detail_text().rfind(c.text, 0), 0u) << e.detail_text();
    }
    EXPECT_EQ(list_inflate_error().kind(), ErrorKind::corrupted);
    EXPECT_EQ(list_inflate_error().detail_text(), "nie mozna rozpakowac spisu plikow");
}

TEST(ManifestTest, AgreementWithTheFrames) {
    // At this block size the 9000 bytes of A/x.txt need 3 frames, which hold up to 12288 bytes: a
    // size of 12288 passes and 12289 does not.
    constexpr std::uint32_t BLOCK = 4096;
    const char* MISMATCH = "spis plikow nie pasuje do archiwum";
    const char* COUNT = "liczba ramek nie zgadza sie ze spisem";
    const struct {
        const char* what;
        std::function<void(Manifest&)> change;
        // Frame index of the list itself. Data frames count from 0, so it has to equal
        // data_frames.
        std::uint64_t index;
        const char* error;  // nullptr: consistent
    } cases[] = {
        {"as written", [](Manifest&) {}, 3, nullptr},
        {"no files",
         [](Manifest& m) {
             // total_size keeps its 9000 and the manifest still passes, so the check does not
             // compare it with the entries.
             m.entries.clear();
             m.data_frames = 0;
         },
         0, nullptr},
        {"folders need no digest", [](Manifest& m) { m.entries[0].sha256.reset(); }, 3, nullptr},
        {"exactly full frames", [](Manifest& m) { m.entries[1].size = 3 * BLOCK; }, 3, nullptr},
        {"format zip", [](Manifest& m) { m.format = "zip"; }, 3, MISMATCH},
        {"data_frames differs from the list's index", [](Manifest&) {}, 4, MISMATCH},
        {"gap before a file", [](Manifest& m) { m.entries[1].first_frame = 1; }, 3,
         "niespojny wpis w spisie: A/x.txt"},
        {"more bytes than its frames hold", [](Manifest& m) { m.entries[1].size = 3 * BLOCK + 1; },
         3, "niespojny wpis w spisie: A/x.txt"},
        {"bytes without frames", [](Manifest& m) { m.entries[2].size = 1; }, 3,
         "niespojny wpis w spisie: A/empty"},
        {"file without digest", [](Manifest& m) { m.entries[2].sha256.reset(); }, 3,
         "niespojny wpis w spisie: A/empty"},
        {"frame count overflows",
         [](Manifest& m) {
             // Starting at frame 3, this count would wrap the running total to 2. The size is
             // raised with it and would fit into that many frames, so the overflow is what has to
             // be caught.
             m.entries[2].frames = UINT64_MAX;
             m.entries[2].size = UINT64_MAX;
         },
         3, "niespojny wpis w spisie: A/empty"},
        {"frames do not add up",
         [](Manifest& m) {
             // Each entry is sound by itself: 8192 bytes fill 2 frames exactly and A/empty moves
             // up to 2 to leave no gap. Only the sum, 2 against 3 data frames, is wrong, which is
             // why the error names no entry.
             m.entries[1].size = 2 * BLOCK;
             m.entries[1].frames = 2;
             m.entries[2].first_frame = 2;
         },
         3, COUNT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Manifest m = sample();
        c.change(m);
        Status st = check_manifest(m, c.index, BLOCK);
        if (!c.error) {
            EXPECT_TRUE(st) << st.error().message();
            continue;
        }
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), ErrorKind::tampered);
        EXPECT_EQ(st.error().detail_text(), c.error);
    }
}

}  // namespace
}  // namespace varlo::archive

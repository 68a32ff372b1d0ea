// The collector's names, frames and order, without any socket.
#include <gtest/gtest.h>

#include "gui/collector.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using State = FrameReader::State;

// Builds a header by hand, the tag followed by the length with its lowest byte first, so that a
// case can declare a length its bytes do not match. A length of 300 (0x012C) becomes 2C 01 00 00.
std::string header(std::string_view tag, std::uint32_t length) {
    std::string h(tag);
    for (int shift = 0; shift < 32; shift += 8) h += static_cast<char>((length >> shift) & 0xFF);
    return h;
}

TEST(CollectorNameTest, ShortSafeNameForAnyVerb) {
    // SHA-256("pack") begins 4862f447f2c7f272fa2f4aaf89dadb3b...
    EXPECT_EQ(collector_name("pack"), "varlo-ctx-4862f447f2c7f272fa2f4aaf89dadb3b");
    EXPECT_EQ(collector_name("pack-here"), "varlo-ctx-dcdd2571275d7a79c37866ceb2287021");
    // A verb that would climb out of the folder, or that is longer than any
    // file name may be, still names one plain entry of the folder.
    for (const std::string& verb :
         {std::string("../../x"), std::string(5000, 'v'), std::string("a\0b/c", 5)}) {
        const std::string name = collector_name(verb);
        // The prefix "varlo-ctx-" takes 10 characters and the 32 hex digits make 42, whether the
        // verb has 5 bytes or 5000.
        EXPECT_EQ(name.size(), 42u);
        // The allowed set holds neither '/', '.' nor NUL, so nothing of the odd verbs can get
        // through. It checks the characters only, not their order.
        EXPECT_EQ(name.find_first_not_of("varlo-ctx0123456789abcdef"), std::string::npos) << name;
    }
    // Letter case counts, so these two verbs get separate sockets and locks.
    EXPECT_NE(collector_name("pack"), collector_name("Pack"));
}

TEST(CollectorFrameTest, EncodedBytes) {
    // The explicit count of 12 (tag 4, length 4, path 4) is needed because a string built from the
    // bare literal would end at its first zero byte.
    EXPECT_EQ(encode_collector_frame("/a b"), std::string("VRLP\x04\x00\x00\x00/a b", 12));
    EXPECT_EQ(encode_collector_frame(""), std::string("VRLP\0\0\0\0", 8));
    const std::string path(300, 'x');
    // 300 needs two length bytes, which shows that the low one, 2C, goes before 01.
    EXPECT_EQ(encode_collector_frame(path), std::string("VRLP\x2C\x01\x00\x00", 8) + path);
}

TEST(CollectorFrameTest, ReaderTable) {
    const std::string latin1("/home/\xE9t\xE9", 9);  // a name that is no UTF-8 stays as it is
    const struct {
        const char* name;
        std::string bytes;
        // The state once all bytes are in; the path below is compared only when this is taken.
        State want;
        std::string path;
    } cases[] = {
        {"plain", encode_collector_frame("/home/ala/a.txt"), State::taken, "/home/ala/a.txt"},
        {"not utf-8", encode_collector_frame(latin1), State::taken, latin1},
        {"length 0", header("VRLP", 0), State::taken, ""},
        {"odd length", header("VRLP", 3) + "abc", State::taken, "abc"},
        {"largest", header("VRLP", COLLECTOR_MAX_PATH) + std::string(COLLECTOR_MAX_PATH, 'p'),
         State::taken, std::string(COLLECTOR_MAX_PATH, 'p')},
        {"bytes after the frame are not the path's", header("VRLP", 2) + "abcd", State::taken,
         "ab"},
        {"wrong tag", header("PLRV", 3) + "abc", State::refused, ""},
        {"wrong tag shows at once", "VRLQ", State::refused, ""},
        {"NUL in the path", header("VRLP", 3) + std::string("a\0b", 3), State::refused, ""},
        {"oversize", header("VRLP", COLLECTOR_MAX_PATH + 1), State::overlong, ""},
        {"oversize at most", header("VRLP", 0xFFFFFFFF), State::overlong, ""},
        {"header cut short", "VRLP\x03", State::incomplete, ""},
        {"path cut short", header("VRLP", 4) + "abc", State::incomplete, ""},
        {"nothing", "", State::incomplete, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and one byte at a time: a frame may arrive in any pieces.
        FrameReader whole;
        EXPECT_EQ(whole.feed(c.bytes), c.want);
        FrameReader bytewise;
        // The case without bytes never enters the loop, so this starting value is its result.
        State last = State::incomplete;
        // Feeding goes on after the reader has decided. With length 2 and "abcd" the frame is
        // complete at byte 10, and the last two bytes must change neither the state nor the path.
        for (char b : c.bytes) last = bytewise.feed(std::string_view(&b, 1));
        EXPECT_EQ(last, c.want);
        if (c.want == State::taken) {
            EXPECT_EQ(whole.path(), c.path);
            EXPECT_EQ(bytewise.path(), c.path);
        }
    }
}

TEST(CollectorOrderTest, ComponentOrderAndRepeats) {
    const struct {
        const char* name;
        std::vector<fs::path> in;
        std::vector<fs::path> want;
    } cases[] = {
        // Bytewise, ' ' and '-' sort before '/'; component by component "a" ends first.
        {"components", {"/x/a-b", "/x/a b", "/x/a/b"}, {"/x/a/b", "/x/a b", "/x/a-b"}},
        {"letter case matters", {"/d/b", "/d/B", "/d/a"}, {"/d/B", "/d/a", "/d/b"}},
        {"repeats once", {"/p/2", "/p/1", "/p/2", "/p/1", "/p/2"}, {"/p/1", "/p/2"}},
        {"bytes above ASCII after it", {"/p/\xC5\xBC", "/p/z"}, {"/p/z", "/p/\xC5\xBC"}},
        {"one", {"/only"}, {"/only"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sort works in place and drops repeats, so it gets a copy and the table stays as
        // written.
        std::vector<fs::path> paths = c.in;
        sort_collected_paths(paths);
        EXPECT_EQ(paths, c.want);
    }
}

TEST(CollectorFolderTest, RuntimeFolderElsePrivateTemporaryFolder) {
    test::TempDir runtime;
    {
        test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
        EXPECT_EQ(collector_folder(), runtime.path());
    }
    test::TempDir temp;
    test::ScopedEnv tmpdir("TMPDIR", temp.path().string());
    // Four values that must lead to the fallback: unset, empty, relative, and absolute but
    // missing.
    for (const std::optional<std::string>& unusable :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>("relative/run"),
          std::optional<std::string>((temp / "missing").string())}) {
        test::ScopedEnv env("XDG_RUNTIME_DIR", unusable);
        const auto folder = collector_folder();
        // Stops the test here on failure, since the next lines dereference the result.
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->parent_path(), temp.path());
        EXPECT_EQ(fs::status(*folder).permissions(), fs::perms::owner_all);
    }
    // A name another user took first (here: anything that is no folder of
    // ours) is not used.
    test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
    // The steps below rely on the folder having the same name at each call: the link must sit
    // exactly where the next call looks.
    const fs::path taken = *collector_folder();
    fs::remove_all(taken);
    // The link leads to a real folder of the same user, so a check that followed it would accept
    // it. The old folder has to go first, as a link cannot be created over an existing name.
    fs::create_symlink(temp.path(), taken);
    EXPECT_FALSE(collector_folder());
}

}  // namespace
}  // namespace varlo::gui

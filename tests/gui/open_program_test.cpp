// The opening road of the real program on the offscreen platform, with its
// own flows, tasks and event loop: archives made by 7zz and by the packer
// open from the command line, a password is typed where one is needed,
// Enter on the contents page extracts, and the tree equals what 7zz
// extracts; a batch goes from archive to archive through the event loop.
#include <algorithm>
#include <map>

#include <QApplication>
#include <QLineEdit>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include "gui/program_flows.h"
#include "gui/qt/program.h"
#include "tests/gui/support/fakes.h"
#include "tests/support/own_archive.h"
#include "tests/support/peer_tool.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::FakeDialogs;
using testing::FixedColourScheme;
using testing::ScopedDataDir;

// Processes events until the condition holds (at most 2 minutes: far above
// what a busy machine needs, only to end a test that would wait for ever).
template <class F>
bool wait_for(F condition) {
    for (int i = 0; i < 12000 && !condition(); ++i) QTest::qWait(10);
    return condition();
}

// Every entry below `root`: its relative path, and its content ("/" for a folder).
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        out[rel] = e.is_directory() ? "/" : test::read_file(e.path());
    }
    return out;
}

struct Running {
    ScopedDataDir data;
    ProgramFlows flows;
    FakeDialogs dialogs;
    FixedColourScheme scheme{false};
    std::unique_ptr<qt::Program> program;

    explicit Running(StartAction action) {
        qt::ProgramOptions options;
        options.colour_scheme = &scheme;
        options.dialogs = &dialogs;
        program = std::make_unique<qt::Program>(std::move(action), flows, options);
        QApplication::setActiveWindow(&program->window());
    }
    AppState& app() { return program->app(); }
    QWidget* widget(ControlId id) { return program->window().host().widget(find_control(app(), id)); }
    void key(Qt::Key k) { QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &program->window(), k); }
};

TEST(ProgramOpenTest, ArchivesOpenListAndExtractAsThePeerDoes) {
    test::TempDir tmp;
    const fs::path src = tmp / "src";
    test::write_file(src / "a.txt", "pierwszy");
    test::write_file(src / "zażółć" / "głęboko" / "plik ąę.txt", "treść pliku");
    test::write_file(src / "zażółć" / "b.bin", std::string(70000, 'x'));
    fs::create_directories(src / "pusty");
    ASSERT_EQ(test::run_tool("cd '" + src.string() + "' && 7zz a -tzip -bd ../tree.zip .").first, 0);
    ASSERT_EQ(test::run_tool("cd '" + src.string() + "' && 7zz a -tzip -bd -mem=AES256 -ptajne ../aes.zip .").first, 0);
    ASSERT_EQ(test::run_tool("7zz x -bd -o'" + (tmp / "peer").string() + "' '" + (tmp / "tree.zip").string() + "'").first, 0);
    {
        auto r = test::pack_own_archive({src / "a.txt", src / "zażółć", src / "pusty"}, tmp / "own.varlo", "tajne");
        ASSERT_TRUE(r) << r.error().message();
    }
    const auto peer = tree_of(tmp / "peer");
    ASSERT_EQ(peer.size(), 6u);

    struct Case {
        std::string archive;
        std::string password;  // typed on the password page; empty: none asked
        std::string folder;
    };
    const Case cases[] = {{"tree.zip", "", "tree"}, {"aes.zip", "tajne", "aes"}, {"own.varlo", "tajne", "own"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.archive);
        Running r({StartKind::open, {tmp / c.archive}});
        if (!c.password.empty()) {
            ASSERT_TRUE(wait_for([&] { return r.app().page == Page::password; }));
            ASSERT_EQ(QApplication::focusWidget(), r.widget(ctl::password_field));
            QTest::keyClicks(r.widget(ctl::password_field), QString::fromStdString(c.password));
            r.key(Qt::Key_Return);
        }
        ASSERT_TRUE(wait_for([&] { return r.app().page == Page::contents; })) << static_cast<int>(r.app().page);
        auto* list = static_cast<QTableView*>(r.widget(ctl::contents_list));
        EXPECT_GE(list->model()->rowCount(), 5);
        EXPECT_EQ(get_text(r.app(), ctl::contents_target), (tmp / c.folder).string());
        r.key(Qt::Key_Return);
        ASSERT_TRUE(wait_for([&] { return r.app().page == Page::result; }));
        EXPECT_EQ(get_text(r.app(), ctl::result_title), "Rozpakowano")
            << get_text(r.app(), ctl::result_text);
        EXPECT_EQ(tree_of(tmp / c.folder), peer);
    }
}

TEST(ProgramOpenTest, ABatchGoesOnThroughTheEventLoop) {
    test::TempDir tmp;
    test::write_file(tmp / "src" / "a.txt", "a");
    ASSERT_EQ(test::run_tool("cd '" + (tmp / "src").string() + "' && 7zz a -tzip -bd ../a.zip .").first, 0);
    Running r({StartKind::verify, {tmp / "a.zip", tmp / "brak.zip", tmp / "a.zip"}});
    ASSERT_TRUE(wait_for([&] { return r.app().page == Page::result; }));
    EXPECT_EQ(get_text(r.app(), ctl::result_title), "Zakończono z problemami");
    const std::string text = get_text(r.app(), ctl::result_text);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_TRUE(text.starts_with("✓ a.zip")) << text;
    EXPECT_NE(text.find("✗ brak.zip: "), std::string::npos) << text;
}

}  // namespace
}  // namespace varlo::gui

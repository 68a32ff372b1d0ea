// The window program's command line and start actions against recording
// flows, the files a portable update leaves, and the silent update check.
#include <gtest/gtest.h>

#include "core/services/i18n.h"
#include "core/services/settings.h"
#include "gui/startup.h"
#include "tests/gui/support/fakes.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using testing::FakeWindow;

// What the process does with a command line: its exit code, or the calls the
// start action makes once the window is up.
struct Outcome {
    std::optional<int> exit_code;
    std::string message;
    std::vector<std::string> calls;
    Page page = Page::home;
};

Outcome run(const std::vector<std::string>& args) {
    FakeWindow w;
    Outcome r;
    const Startup s = decide_startup(args, w.flows);
    r.exit_code = s.exit_code;
    r.message = s.message;
    if (!s.exit_code) {
        show_page(w.app, Page::pack);  // so that "back to home" shows
        perform_start_action(w.app, s.action);
        r.page = w.app.page;
    }
    r.calls = w.flows.calls;
    return r;
}

using Calls = std::vector<std::string>;

TEST(StartupTest, CommandLineForms) {
    const struct {
        std::vector<std::string> args;
        std::optional<int> exit_code;
        Calls calls;
    } cases[] = {
        // The worker: alone it has no file and ends with 2; a file runs the worker.
        {{"--inspect-links-worker"}, 2, {}},
        {{"--inspect-links-worker", "/tmp/a.pdf", "extra"}, 7, {"run_links_worker /tmp/a.pdf"}},
        // Switches count only in the first place: here both words are paths.
        {{"/tmp/a.txt", "--inspect-links-worker"}, std::nullopt,
         {"open_pack_page [/tmp/a.txt,--inspect-links-worker]"}},
        {{"--ctx", "open"}, std::nullopt, {"open_pack_page [--ctx,open]"}},
        {{"--ctx"}, std::nullopt, {"open_pack_page [--ctx]"}},
        // No arguments, and a verb that no row names (case matters): the home page.
        {{}, std::nullopt, {}},
        {{"--ctx", "Pack", "/tmp/a.txt"}, std::nullopt, {}},
        {{"--ctx", "pack\xFF", "/tmp/a.txt"}, std::nullopt, {}},
        // Plain paths: one archive or numbered part opens, anything else packs.
        {{"/tmp/raport.zip"}, std::nullopt, {"open_archive /tmp/raport.zip 0"}},
        {{"/tmp/RAPORT.ZIP"}, std::nullopt, {"open_archive /tmp/RAPORT.ZIP 0"}},
        {{"/tmp/dane.001"}, std::nullopt, {"open_archive /tmp/dane.001 0"}},
        {{"/tmp/dane.002"}, std::nullopt, {"open_archive /tmp/dane.002 0"}},
        {{"/tmp/zdjecie.jpg"}, std::nullopt, {"open_pack_page [/tmp/zdjecie.jpg]"}},
        {{"/tmp/a.zip", "/tmp/b.zip"}, std::nullopt, {"open_pack_page [/tmp/a.zip,/tmp/b.zip]"}},
        // A path that is not UTF-8 stays as its bytes.
        {{"/tmp/\xFF.txt"}, std::nullopt, {"open_pack_page [/tmp/\xFF.txt]"}},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.exit_code, c.exit_code) << line;
        EXPECT_EQ(r.calls, c.calls) << line;
        if (!c.exit_code && c.calls.empty()) {
            EXPECT_EQ(r.page, Page::home) << line;
        }
    }
}

TEST(StartupTest, RegistrationSwitchesRegisterAndRemoveForTheUser) {
    test::TempDir dir;
    test::ScopedEnv data("XDG_DATA_HOME", (dir / "share").string());
    test::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
    const fs::path entry = dir / "share/applications/varlo.desktop";
    const fs::path menu = dir / "share/kio/servicemenus/varlo-pliki.desktop";
    FakeWindow w;

    // Further arguments are ignored; the menus name this very program.
    const Startup registered = decide_startup(std::vector<std::string>{"--register", "x"}, w.flows);
    EXPECT_EQ(registered.exit_code, 0);
    EXPECT_TRUE(registered.registration);
    EXPECT_EQ(registered.message, "");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(test::read_file(entry).find("Exec=\"" + self + "\" --ctx open %f"), std::string::npos);
    EXPECT_TRUE(fs::exists(menu));

    const Startup removed = decide_startup(std::vector<std::string>{"--unregister"}, w.flows);
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_TRUE(removed.registration);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(fs::exists(menu));

    // A data folder that cannot be made: the text names the file and the code.
    test::write_file(dir / "blocked", "a file");
    test::ScopedEnv blocked("XDG_DATA_HOME", (dir / "blocked").string());
    const Startup failed = decide_startup(std::vector<std::string>{"--register"}, w.flows);
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_TRUE(failed.registration);
    EXPECT_EQ(failed.message, "Nie można utworzyć " +
                                  (dir / "blocked/kio/servicemenus/varlo-pliki.desktop").string() +
                                  " (kod 20).");

    // Only the exact switch: anything else is a path.
    EXPECT_EQ(run({"--Register"}).calls, Calls{"open_pack_page [--Register]"});
    EXPECT_FALSE(decide_startup(std::vector<std::string>{"--Register"}, w.flows).registration);
}

TEST(StartupTest, ContextMenuRunsGoThroughTheCollector) {
    // The collector is asked with the verb as text and every path after it;
    // what it gives is what the window acts on, and nothing means another
    // copy took them all.
    std::vector<std::string> asked;
    std::optional<std::vector<fs::path>> gives;
    const ContextCollection collect = [&](std::string_view verb, std::vector<fs::path> own) {
        asked.push_back(std::string(verb) + " " + testing::joined(own));
        return gives;
    };
    FakeWindow w;
    gives = std::vector<fs::path>{"/a", "/b", "/x"};
    const Startup first =
        decide_startup(std::vector<std::string>{"--ctx", "verify", "/b", "/x"}, w.flows, collect);
    EXPECT_FALSE(first.exit_code);
    EXPECT_EQ(first.action, (StartAction{StartKind::verify, {"/a", "/b", "/x"}, false}));

    gives = std::nullopt;
    const Startup handed = decide_startup(std::vector<std::string>{"--ctx", "pack\xFF", "/c"}, w.flows, collect);
    EXPECT_EQ(handed.exit_code, 0);
    EXPECT_EQ(handed.message, "");
    EXPECT_FALSE(handed.registration);

    // Without a path there is no context-menu run to collect.
    EXPECT_FALSE(decide_startup(std::vector<std::string>{"--ctx", "pack"}, w.flows, collect).exit_code);
    EXPECT_EQ(asked, (std::vector<std::string>{"verify [/b,/x]", "pack\xEF\xBF\xBD [/c]"}));
    EXPECT_TRUE(w.flows.calls.empty());
}

TEST(StartupTest, EachVerbsStartAction) {
    const std::string a = "/tmp/a.txt";
    const struct {
        std::string verb;
        Calls calls;
        Page page;
    } cases[] = {
        {"pack-here", {"open_pack_page [/tmp/a.txt]"}, Page::pack_options},
        {"inspect-links", {"start_link_analysis [/tmp/a.txt]"}, Page::pack},
        {"pack",
         {"default_pack_output [/tmp/a.txt] varlo",
          "start_pack /out/archiwum.varlo inputs=[/tmp/a.txt] password=no suite=0 level=2 hide=1 block=4194304 "
          "kdf=262144/3/4 threads=0 volume=0 overwrite=0 format=0 sources=0 fido=0 key=0 sfx=0 entropy=0"},
         Page::pack},
        {"pack-options", {"open_pack_page [/tmp/a.txt]"}, Page::pack},
        {"pack-password", {"open_pack_page [/tmp/a.txt] password"}, Page::pack},
        {"open", {"open_archive /tmp/a.txt 0"}, Page::pack},
        {"unpack-here", {"run_next_batch_item kind=0 total=1 [/tmp/a.txt]"}, Page::pack},
        {"unpack-folder", {"run_next_batch_item kind=1 total=1 [/tmp/a.txt]"}, Page::pack},
        {"verify", {"run_next_batch_item kind=2 total=1 [/tmp/a.txt]"}, Page::pack},
        {"hash", {"start_task hash \"Obliczanie SHA-256\" [/tmp/a.txt] extra=0"}, Page::pack},
        {"send", {"open_send_page [/tmp/a.txt]"}, Page::pack},
        {"repair", {"start_repair /tmp/a.txt"}, Page::pack},
    };
    for (const auto& c : cases) {
        const Outcome r = run({"--ctx", c.verb, a});
        EXPECT_FALSE(r.exit_code) << c.verb;
        EXPECT_EQ(r.calls, c.calls) << c.verb;
        EXPECT_EQ(r.page, c.page) << c.verb;
    }
}

// `varlo --ctx VERB A B C`, with nothing else collected: every path after
// the verb is acted on, in the collector's order and each once, as paths
// handed over by other copies are.
TEST(StartupTest, EveryPathAfterTheVerbJoinsTheSelection) {
    const struct {
        std::string verb;
        Calls calls;
    } cases[] = {
        {"pack-options", {"open_pack_page [/t/a,/t/b,/t/c]"}},
        {"verify", {"run_next_batch_item kind=2 total=3 [/t/a,/t/b,/t/c]"}},
        {"unpack-here", {"run_next_batch_item kind=0 total=3 [/t/a,/t/b,/t/c]"}},
        {"hash", {"start_task hash \"Obliczanie SHA-256\" [/t/a,/t/b,/t/c] extra=0"}},
        {"send", {"open_send_page [/t/a,/t/b,/t/c]"}},
        {"inspect-links", {"start_link_analysis [/t/a,/t/b,/t/c]"}},
    };
    for (const auto& c : cases) {
        const Outcome r = run({"--ctx", c.verb, "/t/c", "/t/a", "/t/b", "/t/a"});
        EXPECT_FALSE(r.exit_code) << c.verb;
        EXPECT_EQ(r.calls, c.calls) << c.verb;
    }
}

// Open and repair act on one archive: the others given are named in a box,
// never dropped unseen.
TEST(StartupTest, OneArchiveVerbsNameThePathsTheyPassOver) {
    for (const auto& [verb, call] :
         {std::pair<std::string, std::string>{"open", "open_archive /t/a.zip 0"},
          {"repair", "start_repair /t/a.zip"}}) {
        FakeWindow w;
        const Startup s = decide_startup(
            std::vector<std::string>{"--ctx", verb, "/t/c.zip", "/t/a.zip", "/t/b.zip"}, w.flows);
        perform_start_action(w.app, s.action);
        EXPECT_EQ(w.flows.calls, Calls{call}) << verb;
        ASSERT_EQ(w.dialogs.shown.size(), 1u) << verb;
        EXPECT_EQ(w.dialogs.shown[0],
                  "box 0 Varlo: To polecenie działa na jednym archiwum naraz: /t/a.zip.\nPominięto "
                  "pozostałe "
                  "zaznaczone:\n/t/b.zip\n/t/c.zip")
            << verb;
    }
    // One path alone asks nothing; a long selection names ten and counts the rest.
    FakeWindow one;
    perform_start_action(one.app, start_action_for_verb("open", {"/t/a.zip"}));
    EXPECT_TRUE(one.dialogs.shown.empty());
    std::vector<fs::path> many;
    for (int i = 0; i < 14; ++i) many.push_back("/m/" + std::to_string(10 + i) + ".zip");
    FakeWindow w;
    perform_start_action(w.app, start_action_for_verb("open", many));
    ASSERT_EQ(w.dialogs.shown.size(), 1u);
    EXPECT_NE(w.dialogs.shown[0].find("/m/20.zip\n…i 3 więcej"), std::string::npos)
        << w.dialogs.shown[0];
    EXPECT_EQ(w.dialogs.shown[0].find("/m/21.zip"), std::string::npos) << w.dialogs.shown[0];
}

TEST(StartupTest, StartActionsOverSeveralPaths) {
    const std::vector<fs::path> two = {"/b.zip", "/a.zip"};
    // Every verb keeps the paths in the order given.
    EXPECT_EQ(start_action_for_verb("open", two), (StartAction{StartKind::open, two, false}));
    EXPECT_EQ(start_action_for_verb("repair", two), (StartAction{StartKind::repair, two, false}));
    EXPECT_EQ(start_action_for_verb("verify", two), (StartAction{StartKind::verify, two, false}));
    EXPECT_EQ(start_action_for_verb("nope", two), StartAction{});

    // A new batch replaces the one before it; the pack inputs are replaced too.
    FakeWindow w;
    w.app.flow.write()->batch.emplace(BatchKind::verify, std::vector<fs::path>{"/old.zip"});
    w.app.flow.write()->inputs = {"/old"};
    perform_start_action(w.app, {StartKind::unpack_folder, two, false});
    {
        auto flow = w.app.flow.read();
        ASSERT_TRUE(flow->batch);
        EXPECT_EQ(flow->batch->kind, BatchKind::unpack_folder);
        EXPECT_EQ(std::vector<fs::path>(flow->batch->queue.begin(), flow->batch->queue.end()), two);
        EXPECT_EQ(flow->batch->total, 2u);
        EXPECT_TRUE(flow->batch->lines.empty());
        EXPECT_FALSE(flow->batch->problems);
    }
    perform_start_action(w.app, {StartKind::pack, two, false});
    EXPECT_EQ(w.app.flow.read()->inputs, two);
}

TEST(StartupTest, HashTitleInTheWindowsLanguage) {
    set_language("en");
    const Outcome r = run({"--ctx", "hash", "/x"});
    set_language("pl");
    EXPECT_EQ(r.calls, Calls{"start_task hash \"Calculating SHA-256\" [/x] extra=0"});
}

TEST(UpdateLeftoversTest, OnlyTheUpdatesOwnOldCopiesGo) {
    test::TempDir dir;
    for (const char* name : {"tool.exe", "tool.exe.old", "LICENSE", "LICENSE..old", "notes.old", "X.OLD", "X",
                             "a.b", "a.b.OLD", ".bashrc", ".bashrc..old", "data", "data.old"})
        test::write_file(dir / name, "x");
    fs::create_directory(dir / "folder.txt");
    fs::create_directory(dir / "folder.txt.old");  // a folder is never removed
    fs::create_symlink(dir / "tool.exe", dir / "link.exe");
    fs::create_symlink(dir / "tool.exe", dir / "link.exe.old");  // nor a link
    remove_update_leftovers(dir.path());
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"tool.exe", "LICENSE", "notes.old", "X.OLD", "X", "a.b", "a.b.OLD",
                                           ".bashrc", "data", "data.old", "folder.txt", "folder.txt.old",
                                           "link.exe", "link.exe.old"}));
}

TEST(SilentUpdateCheckTest, RunsOnlyWhenAskedAndPossible) {
    testing::ScopedDataDir data;
    const struct {
        bool check_updates;
        std::string url;
        bool key;
        bool starts;
    } cases[] = {
        {true, "https://update.varlo-test.invalid/manifest.json", true, true},
        {false, "https://update.varlo-test.invalid/manifest.json", true, false},
        {true, "https://update.varlo-test.invalid/manifest.json", false, false},  // no release key in this build
        {true, " \t", true, false},
    };
    for (const auto& c : cases) {
        FakeWindow w;
        w.flows.release_key = c.key;
        {
            auto flow = w.app.flow.write();
            flow->settings.check_updates = c.check_updates;
            flow->settings.update_url = c.url;
            flow->settings.last_update_check = 5;
        }
        fs::remove_all(data.folder());
        silent_update_check(w.app, 1700000000);
        EXPECT_EQ(w.flows.calls, c.starts ? Calls{"start_update_check silent"} : Calls{}) << c.url;
        // The time of the check is recorded and saved only when it starts.
        EXPECT_EQ(w.app.flow.read()->settings.last_update_check, c.starts ? 1700000000 : 5);
        EXPECT_EQ(fs::exists(settings_path()), c.starts);
        if (c.starts) {
            EXPECT_EQ(load_settings().last_update_check, 1700000000);
        }
    }
}

// A settings file that failed to load survives a start: the start-up check
// records its time in memory alone. The first setting the user changes
// keeps the file beside the new one as ustawienia.json.bak.
TEST(SilentUpdateCheckTest, ADamagedSettingsFileSurvivesTheStart) {
    testing::ScopedDataDir data;
    const std::string damaged = R"({"language": "en", "theme": 5, "profiles": []})";
    test::write_file(settings_path(), damaged);
    FakeWindow w;
    w.app.flow.write()->settings = load_settings();  // as the program starts
    w.flows.release_key = true;
    silent_update_check(w.app, 1700000000);
    EXPECT_EQ(w.flows.calls, Calls{"start_update_check silent"});
    EXPECT_EQ(w.app.flow.read()->settings.last_update_check, 1700000000);
    EXPECT_EQ(test::read_file(settings_path()), damaged);
    EXPECT_FALSE(fs::exists(data.folder() / "ustawienia.json.bak"));

    set_theme_choice(w.app, ThemeChoice::light);
    EXPECT_EQ(test::read_file(data.folder() / "ustawienia.json.bak"), damaged);
    EXPECT_EQ(load_settings().theme, "light");
}

}  // namespace
}  // namespace varlo::gui

// The collector over real sockets and processes, the type database after a
// registration, and the end of a registration run. No display is needed.
#include <signal.h>

#include <algorithm>
#include <thread>

#include <QCoreApplication>
#include <QFile>
#include <QLocalSocket>
#include <QMimeDatabase>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QThread>

#include <gtest/gtest.h>

#include "gui/collector.h"
#include "gui/qt/collector.h"
#include "gui/qt/registration.h"
#include "gui/ui_integration.h"
#include "gui/ui_integration_xdg.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui {
namespace {

using qt::ContextCollector;
using test::ScopedEnv;
using test::TempDir;

// A client of the collector that sends raw bytes and reads what comes back.
struct RawClient {
    std::unique_ptr<QLocalSocket> socket = std::make_unique<QLocalSocket>();

    // Connects, retrying while the collector is not listening yet.
    void connect(const fs::path& server) {
        for (int i = 0; i < 200; ++i) {
            socket->connectToServer(QFile::decodeName(server.c_str()));
            if (socket->waitForConnected(FORWARD_TIMEOUT_MS)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "no collector at " << server;
    }
    void send(const std::string& bytes) {
        socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
        while (socket->bytesToWrite() > 0 && socket->waitForBytesWritten(FORWARD_TIMEOUT_MS)) {
        }
    }
    // The answer byte, or nothing when the collector closed without one.
    std::optional<char> answer() {
        while (socket->bytesAvailable() < 1) {
            if (socket->state() != QLocalSocket::ConnectedState || !socket->waitForReadyRead(5000))
                break;
        }
        char c = 0;
        if (socket->read(&c, 1) == 1) return c;
        return std::nullopt;
    }
};

std::string frame_header(std::string_view tag, std::uint32_t length) {
    std::string h(tag);
    for (int shift = 0; shift < 32; shift += 8) h += static_cast<char>((length >> shift) & 0xFF);
    return h;
}

TEST(CollectorSocketTest, FrameTable) {
    TempDir runtime;
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    const fs::path server = runtime / collector_name("pack-here");

    ContextCollector collector("pack-here");
    ASSERT_EQ(collector.role(), ContextCollector::Role::first);
    std::vector<fs::path> collected;
    // A thread of the toolkit's own, as the program's main thread is one.
    std::unique_ptr<QThread> collecting(
        QThread::create([&] { collected = collector.collect({"/own/path"}); }));
    collecting->start();

    // The silent client comes first: the others must not wait behind it.
    RawClient silent;
    silent.connect(server);
    const struct {
        const char* name;
        std::string bytes;
        std::optional<char> answer;
    } cases[] = {
        {"wrong tag", frame_header("XRLP", 3) + "abc", COLLECTOR_REFUSED},
        {"length 0", frame_header("VRLP", 0), COLLECTOR_TAKEN},
        {"odd length", frame_header("VRLP", 3) + "odd", COLLECTOR_TAKEN},
        {"oversize", frame_header("VRLP", COLLECTOR_MAX_PATH + 1) + "x", std::nullopt},
        {"a path", encode_collector_frame("/own/a"), COLLECTOR_TAKEN},
        {"the same path again", encode_collector_frame("/own/a"), COLLECTOR_TAKEN},
    };
    std::vector<RawClient> clients(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        clients[i].connect(server);
        clients[i].send(cases[i].bytes);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(clients[i].answer(), cases[i].answer) << cases[i].name;
    // Everyone else was served while the silent client still holds its connection.
    silent.socket->waitForReadyRead(0);
    EXPECT_EQ(silent.socket->state(), QLocalSocket::ConnectedState);

    ASSERT_TRUE(collecting->wait());
    EXPECT_EQ(collected, (std::vector<fs::path>{"", "odd", "/own/a", "/own/path"}));
    // Its frame never came: closed without an answer once the collection ended.
    EXPECT_EQ(silent.answer(), std::nullopt);
    // The collector no longer listens, and the verb is free for the next selection.
    EXPECT_FALSE(fs::exists(server));
    ContextCollector next("pack-here");
    EXPECT_EQ(next.role(), ContextCollector::Role::first);
}

// ---- copies of the probe program around the collector ----

struct ProbeRun {
    int code = -1;
    std::vector<std::string> lines;
};

// The probes' collecting copy waits this long for a new path, far above the
// program's own quiet time: copies started together on a busy machine may
// reach it seconds apart, and all of them must still join one selection.
constexpr int PROBE_QUIET_MS = 10000;

class ProbeTest : public testing::Test {
protected:
    TempDir runtime;

    std::unique_ptr<QProcess> probe(const QStringList& args) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string()));
        p->setProcessEnvironment(env);
        p->setProgram(VARLO_COLLECTOR_PROBE);
        p->setArguments(args);
        return p;
    }

    // Starts one copy per (verb, path), lets them all go at once, and waits for each.
    std::vector<ProbeRun> run_together(
        const std::vector<std::pair<std::string, std::string>>& starts) {
        std::vector<std::vector<std::string>> lines;
        for (const auto& [verb, path] : starts) lines.push_back({verb, path});
        return run_lines_together(lines);
    }
    // The same with a whole command line per copy: the verb, then its paths.
    std::vector<ProbeRun> run_lines_together(const std::vector<std::vector<std::string>>& starts) {
        std::vector<std::unique_ptr<QProcess>> copies;
        for (const std::vector<std::string>& line : starts) {
            QStringList args{QStringLiteral("--quiet-ms"), QString::number(PROBE_QUIET_MS)};
            for (const std::string& a : line) args << QString::fromStdString(a);
            copies.push_back(probe(args));
            copies.back()->start();
        }
        for (auto& c : copies) EXPECT_TRUE(c->waitForStarted(10000));
        // Without an event loop the byte leaves only while we wait for it.
        for (auto& c : copies) c->write("g", 1);
        for (auto& c : copies) EXPECT_TRUE(c->waitForBytesWritten(10000));
        std::vector<ProbeRun> runs;
        for (auto& c : copies) {
            EXPECT_TRUE(c->waitForFinished(PROBE_QUIET_MS + 60000));
            ProbeRun r;
            r.code = c->exitStatus() == QProcess::NormalExit ? c->exitCode() : -1;
            for (const QByteArray& line : c->readAllStandardOutput().split('\n'))
                if (!line.isEmpty()) r.lines.push_back(line.toStdString());
            runs.push_back(std::move(r));
        }
        return runs;
    }
};

// The copies of one verb: which one collected (code 3) and what; the others
// must all have handed over (code 0).
std::vector<std::string> collected_by_one(const std::vector<ProbeRun>& runs) {
    std::vector<std::string> got;
    int collectors = 0;
    for (const ProbeRun& r : runs) {
        if (r.code == 3) {
            ++collectors;
            got = r.lines;
        } else {
            EXPECT_EQ(r.code, 0);
            EXPECT_TRUE(r.lines.empty());
        }
    }
    EXPECT_EQ(collectors, 1);
    return got;
}

TEST_F(ProbeTest, FiveCopiesOneWindowOfDistinctSortedPaths) {
    const std::vector<ProbeRun> runs = run_together({{"pack-here", "/srv/d/b.txt"},
                                                     {"pack-here", "/srv/d/a b.txt"},
                                                     {"pack-here", "/srv/d/c"},
                                                     {"pack-here", "/srv/d/b.txt"},
                                                     {"pack-here", "/srv/d/a/z.txt"}});
    EXPECT_EQ(collected_by_one(runs), (std::vector<std::string>{"/srv/d/a/z.txt", "/srv/d/a b.txt",
                                                                "/srv/d/b.txt", "/srv/d/c"}));
}

// A copy given several paths after the verb hands each of them over, and
// the collecting copy's own further paths join its selection: one window,
// every path once, in the collector's order.
TEST_F(ProbeTest, CopiesGivenSeveralPathsJoinTheSelection) {
    const std::vector<ProbeRun> runs =
        run_lines_together({{"verify", "/v/c.zip", "/v/a.zip"},
                            {"verify", "/v/b.zip", "/v/a.zip", "/v/d.zip"},
                            {"verify", "/v/e.zip"}});
    EXPECT_EQ(collected_by_one(runs), (std::vector<std::string>{"/v/a.zip", "/v/b.zip", "/v/c.zip",
                                                                "/v/d.zip", "/v/e.zip"}));
}

TEST_F(ProbeTest, VerbsNeverMix) {
    const std::vector<ProbeRun> runs = run_together({{"pack", "/p/1"},
                                                     {"send", "/s/1"},
                                                     {"pack", "/p/2"},
                                                     {"send", "/s/2"},
                                                     {"pack", "/p/3"},
                                                     {"send", "/s/3"}});
    const std::vector<ProbeRun> pack = {runs[0], runs[2], runs[4]};
    const std::vector<ProbeRun> send = {runs[1], runs[3], runs[5]};
    EXPECT_EQ(collected_by_one(pack), (std::vector<std::string>{"/p/1", "/p/2", "/p/3"}));
    EXPECT_EQ(collected_by_one(send), (std::vector<std::string>{"/s/1", "/s/2", "/s/3"}));
}

TEST_F(ProbeTest, KilledFirstCopyLeavesNothingInTheWay) {
    auto holder = probe({"--hold", "pack"});
    holder->start();
    ASSERT_TRUE(holder->waitForReadyRead(30000));
    ASSERT_EQ(holder->readLine().trimmed(), "ready");
    ::kill(static_cast<pid_t>(holder->processId()), SIGKILL);
    ASSERT_TRUE(holder->waitForFinished(10000));
    // What the killed copy left: its lock file and its socket.
    EXPECT_TRUE(fs::exists(runtime / (collector_name("pack") + ".lock")));
    EXPECT_TRUE(fs::exists(runtime / collector_name("pack")));

    const std::vector<ProbeRun> runs =
        run_together({{"pack", "/k/2"}, {"pack", "/k/1"}, {"pack", "/k/3"}});
    EXPECT_EQ(collected_by_one(runs), (std::vector<std::string>{"/k/1", "/k/2", "/k/3"}));
}

TEST_F(ProbeTest, TheProgramCollectsForItsWindow) {
    // The program as the first copy, on a platform that draws nowhere.
    TempDir data;
    QProcess first;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(runtime.path().string()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("APPDATA", QString::fromStdString(data.path().string()));
    first.setProcessEnvironment(env);
    auto later = probe({"pack-here", "/k/2"});
    later->start();
    ASSERT_TRUE(later->waitForStarted(10000));
    first.start(VARLO_PROGRAM, {"--ctx", "pack-here", "/k/1"});
    const auto stop = qScopeGuard([&] {
        first.kill();
        first.waitForFinished(10000);
    });
    // The other copy goes once the program holds the verb's lock.
    const fs::path lock = runtime / (collector_name("pack-here") + ".lock");
    while (!fs::exists(lock) && first.state() != QProcess::NotRunning)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_NE(first.state(), QProcess::NotRunning) << first.readAllStandardError().toStdString();
    later->write("g", 1);
    ASSERT_TRUE(later->waitForBytesWritten(10000));
    ASSERT_TRUE(later->waitForFinished(30000));
    // Handed over: the program took the path and goes on to its window.
    EXPECT_EQ(later->exitCode(), 0);
    EXPECT_EQ(later->readAllStandardOutput().toStdString(), "");
    EXPECT_NE(first.state(), QProcess::NotRunning) << first.readAllStandardError().toStdString();
}

// ---- the type database after a registration ----

TEST(XdgMimeTest, RegisteredTypeIsKnownToTheDatabase) {
    TempDir dir;
    // Before the first use of the database in this process: it reads the
    // data folders once.
    ScopedEnv data("XDG_DATA_HOME", (dir / "share").string());
    XdgIntegrationWriter writer({dir / "share", dir / "config", std::nullopt});
    ASSERT_EQ(register_shell(IntegrationScope::user, fs::path("/opt/Varlo/varlo"), writer),
              std::nullopt);
    QMimeDatabase db;
    const QMimeType type = db.mimeTypeForFile("a.varlo", QMimeDatabase::MatchExtension);
    EXPECT_EQ(type.name().toStdString(), "application/x-varlo");
    EXPECT_EQ(type.comment().toStdString(), "Archiwum Varlo");
    EXPECT_EQ(type.iconName().toStdString(), "varlo");
    // Numbered parts get the type the archive menu is shown on.
    for (const char* name : {"a.001", "a.zip.001", "a.varlo.001"}) {
        const QMimeType part = db.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
        EXPECT_EQ(part.name().toStdString(), PART_CONTENT_TYPE) << name;
        EXPECT_EQ(part.comment().toStdString(), "Część archiwum") << name;
    }
}

TEST(XdgMimeTest, ExtensionTypesAreTheDatabasesOwn) {
    QMimeDatabase db;
    for (std::string_view ext : ASSOCIATED_EXTENSIONS) {
        const QMimeType type = db.mimeTypeForFile(QString::fromStdString("a." + std::string(ext)),
                                                  QMimeDatabase::MatchExtension);
        const std::optional<std::string_view> ours = mime_type_of_extension(ext);
        ASSERT_TRUE(ours) << ext;
        if (ext != "001") {
            EXPECT_EQ(type.name().toStdString(), *ours) << ext;
        }
    }
    // Numbered parts have none in the system's database (this process's
    // database may hold the one an earlier test registered).
    QFile globs(QStringLiteral("/usr/share/mime/globs2"));
    ASSERT_TRUE(globs.open(QIODevice::ReadOnly));
    const QByteArray all = globs.readAll();
    EXPECT_TRUE(all.contains(":*.zip\n"));
    EXPECT_FALSE(all.contains(":*.001\n"));
}

// ---- the end of a registration run ----

TEST(RegistrationExitTest, RefusedMachineWriteEndsWithItsTextAndCode1) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    // Machine folders an ordinary user may not write; no display to show a
    // box on, or one that draws nowhere (a box there would never be closed).
    for (const std::optional<std::string>& platform :
         {std::optional<std::string>(), std::optional<std::string>("offscreen")}) {
        SCOPED_TRACE(platform.value_or("(none)"));
        EXPECT_EXIT(
            {
                ScopedEnv qpa("QT_QPA_PLATFORM", platform);
                ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
                ScopedEnv x11("DISPLAY", std::nullopt);
                if (::geteuid() != 0)
                    fs::permissions(dir.path(), fs::perms::owner_write, fs::perm_options::remove);
                test::AsOrdinaryUser ordinary;
                XdgIntegrationWriter writer({dir / "share", dir / "etc", std::nullopt});
                qt::exit_after_registration(
                    register_shell(IntegrationScope::machine, fs::path("/usr/bin/env"), writer));
            },
            testing::ExitedWithCode(1),
            "Nie można utworzyć .*/share/kio/servicemenus/varlo-pliki\\.desktop \\(kod "
            "13\\)\\.");
    }
    EXPECT_EXIT(qt::exit_after_registration(std::nullopt), testing::ExitedWithCode(0), "^$");
}

// ---- the program's own runs ----

// The program with the test's folders and no display.
std::unique_ptr<QProcess> program(const TempDir& dir, const QStringList& args,
                                  const fs::path& data_home) {
    auto p = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(v));
    env.insert("XDG_DATA_HOME", QString::fromStdString(data_home.string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir / "config").string()));
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.path().string()));
    p->setProcessEnvironment(env);
    p->setProgram(VARLO_PROGRAM);
    p->setArguments(args);
    return p;
}

// Every file below `root` whose name or content mentions the program.
std::vector<std::string> files_naming_varlo(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        QFile file(QString::fromStdString(it->path().string()));
        const bool named = it->path().filename().string().find("arlo") != std::string::npos;
        if (named || (file.open(QIODevice::ReadOnly) && file.readAll().toLower().contains("varlo")))
            found.push_back(fs::relative(it->path(), root).string());
    }
    return found;
}

// The program's own registration writes every piece for the user (KDE's,
// Nemo's and Nautilus's menus, the types, the icons) and its removal leaves
// nothing that names the program, the desktop's refreshed caches included.
TEST(ProgramRunTest, RegistrationAndRemovalOfEveryPiece) {
    TempDir dir;
    auto run = [&](const QString& sw) {
        auto p = program(dir, {sw}, dir / "share");
        p->start();
        EXPECT_TRUE(p->waitForFinished(60000));
        EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();
    };
    run("--register");
    for (const char* piece :
         {"kio/servicemenus/varlo-pliki.desktop", "kio/servicemenus/varlo-archiwa.desktop",
          "nemo/actions/varlo-pliki-01pack.nemo_action", "nemo/actions/varlo-archiwa-01here.nemo_action",
          "nemo/actions/varlo-unpack-here", "nautilus/scripts/Varlo/Wypakuj tutaj…", "mime/packages/varlo.xml",
          "applications/varlo.desktop", "icons/hicolor/16x16/apps/varlo.png", "icons/hicolor/256x256/apps/varlo.png"})
        EXPECT_TRUE(fs::is_regular_file(dir / "share" / piece)) << piece;
    // The script names the program that registered.
    EXPECT_NE(test::read_file(dir / "share/nemo/actions/varlo-unpack-here").find(VARLO_PROGRAM), std::string::npos);
    run("--unregister");
    EXPECT_EQ(files_naming_varlo(dir / "share"), std::vector<std::string>());
    EXPECT_EQ(files_naming_varlo(dir / "config"), std::vector<std::string>());
}

TEST(ProgramRunTest, RegistrationSwitchesNeedNoDisplay) {
    TempDir dir;
    test::write_file(dir / "blocked", "a file");
    const std::string entry = "applications/varlo.desktop";
    const struct {
        QStringList args;
        fs::path data_home;
        int code;
        std::string err;
        bool entry_after;
    } cases[] = {
        // Anything after the switch is ignored.
        {{"--register", "x"}, dir / "share", 0, "", true},
        {{"--register"}, dir / "share", 0, "", true},
        {{"--unregister"}, dir / "share", 0, "", false},
        {{"--unregister", "x"}, dir / "share", 0, "", false},
        {{"--register"},
         dir / "blocked",
         1,
         "Nie można utworzyć " + (dir / "blocked/kio/servicemenus/varlo-pliki.desktop").string() +
             " (kod 20).\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        auto p = program(dir, c.args, c.data_home);
        p->start();
        ASSERT_TRUE(p->waitForFinished(60000));
        EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p->exitCode(), c.code);
        EXPECT_EQ(p->readAllStandardError().toStdString(), c.err);
        EXPECT_EQ(fs::exists(dir / "share" / entry), c.entry_after);
    }
}

TEST(ProgramRunTest, ContextMenuRunHandsItsPathOverWithoutADisplay) {
    TempDir dir;
    QProcess first;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", QString::fromStdString(dir.path().string()));
    first.setProcessEnvironment(env);
    first.start(VARLO_COLLECTOR_PROBE, {"--serve", "pack"});
    ASSERT_TRUE(first.waitForReadyRead(30000));
    ASSERT_EQ(first.readLine().trimmed(), "ready");

    const std::string path = "/srv/d/a b \xC5\xBC.txt";
    auto later = program(dir, {"--ctx", "pack", QString::fromStdString(path)}, dir / "share");
    later->start();
    ASSERT_TRUE(later->waitForFinished(60000));
    EXPECT_EQ(later->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(later->exitCode(), 0) << later->readAllStandardError().toStdString();
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitCode(), 0);
    EXPECT_EQ(first.readAllStandardOutput().toStdString(), path + "\n");
}

}  // namespace
}  // namespace varlo::gui

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The death tests' children start afresh rather than fork a process with threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

// A small program around the context-menu collector, started several times at
// once by the collector tests.
//
//   varlo_collector_probe [--quiet-ms N] VERB PATH...   waits for one byte on
//       standard input (so that all copies start together), then runs the
//       collection as the program does (collect_context_paths): a copy that
//       handed its paths over ends with 0; the collecting copy prints its
//       paths, one a line, and ends with 3; a copy left alone prints its own
//       paths and ends with 4. The collecting copy waits N ms for a new path
//       (the program's own quiet time without the option).
//   varlo_collector_probe --hold VERB  takes the verb's lock, listens on its
//       socket, prints "ready" and waits to be killed.
//   varlo_collector_probe --serve VERB  takes the verb's lock, listens on its
//       socket, prints "ready", takes the first frame that comes, prints its
//       path and ends with 0: a first copy that waits as long as needed for
//       another program to hand its path over.
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include "gui/collector.h"
#include "gui/qt/collector.h"

using varlo::gui::qt::ContextCollector;

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--hold") {
        ContextCollector collector(argv[2]);
        if (collector.role() != ContextCollector::Role::first) return 5;
        QLocalServer server;
        const auto socket = *varlo::gui::collector_folder() / varlo::gui::collector_name(argv[2]);
        if (!server.listen(QFile::decodeName(socket.c_str()))) return 6;
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (argc == 3 && std::string(argv[1]) == "--serve") {
        ContextCollector collector(argv[2]);
        if (collector.role() != ContextCollector::Role::first) return 5;
        int qt_argc = 1;
        QCoreApplication app(qt_argc, argv);
        QLocalServer server;
        const auto socket = *varlo::gui::collector_folder() / varlo::gui::collector_name(argv[2]);
        if (!server.listen(QFile::decodeName(socket.c_str()))) return 6;
        std::printf("ready\n");
        std::fflush(stdout);
        if (!server.waitForNewConnection(30000)) return 7;
        QLocalSocket* client = server.nextPendingConnection();
        varlo::gui::FrameReader reader;
        while (reader.state() == varlo::gui::FrameReader::State::incomplete) {
            if (client->bytesAvailable() == 0 && !client->waitForReadyRead(30000)) return 8;
            const QByteArray bytes = client->readAll();
            reader.feed(
                std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
        }
        if (reader.state() != varlo::gui::FrameReader::State::taken) return 9;
        client->write(&varlo::gui::COLLECTOR_TAKEN, 1);
        client->waitForBytesWritten(30000);
        std::printf("%s\n", reader.path().c_str());
        return 0;
    }
    int quiet_ms = varlo::gui::COLLECTOR_QUIET_MS;
    int verb = 1;  // where the verb stands, the paths after it
    if (argc >= 3 && std::string(argv[1]) == "--quiet-ms") {
        const std::string_view n(argv[2]);
        if (std::from_chars(n.data(), n.data() + n.size(), quiet_ms).ptr != n.data() + n.size() ||
            quiet_ms < 0)
            return 2;
        verb = 3;
    }
    if (argc < verb + 2) return 2;
    char go = 0;
    if (::read(0, &go, 1) != 1) return 2;
    // As the program does it: the application only for the copy that collects.
    int qt_argc = 1;
    std::unique_ptr<QCoreApplication> app;
    const auto paths = varlo::gui::qt::collect_context_paths(
        argv[verb], std::vector<std::filesystem::path>(argv + verb + 1, argv + argc),
        [&] { app = std::make_unique<QCoreApplication>(qt_argc, argv); }, quiet_ms);
    if (!paths) return 0;
    for (const auto& path : *paths) std::printf("%s\n", path.c_str());
    return app ? 3 : 4;
}

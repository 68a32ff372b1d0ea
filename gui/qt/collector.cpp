#include "gui/qt/collector.h"

#include <chrono>
#include <string>
#include <thread>

#include <QByteArray>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QString>

#include "gui/collector.h"

namespace varlo::gui::qt {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

QString native_name(const fs::path& path) {
    return QFile::decodeName(QByteArray(path.c_str()));
}

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<std::int64_t>(left, 0));
}

// One connection of a later process, served while the others wait: a client
// that sends nothing must not hold the collection up.
struct Client {
    std::unique_ptr<QLocalSocket> socket;
    FrameReader reader;
    Clock::time_point deadline;
};

void answer(QLocalSocket& socket, char reply) {
    socket.write(&reply, 1);
    socket.flush();
    socket.disconnectFromServer();
}

// Takes what arrived on the connection; true once the connection is done with.
bool serve(Client& client, std::vector<fs::path>& paths) {
    QLocalSocket& socket = *client.socket;
    socket.waitForReadyRead(0);
    const QByteArray bytes = socket.readAll();
    switch (client.reader.feed(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
        case FrameReader::State::taken:
            paths.emplace_back(client.reader.path());
            answer(socket, COLLECTOR_TAKEN);
            return true;
        case FrameReader::State::refused:
            answer(socket, COLLECTOR_REFUSED);
            return true;
        case FrameReader::State::overlong:
            socket.abort();
            return true;
        case FrameReader::State::incomplete:
            break;
    }
    if (socket.state() != QLocalSocket::ConnectedState) return true;
    if (Clock::now() >= client.deadline) {
        socket.abort();
        return true;
    }
    return false;
}

// One attempt: connect, send the frame, read the answer, each step within
// FORWARD_TIMEOUT_MS. True when the answer was "taken".
bool try_hand_over(const QString& server, const std::string& frame) {
    QLocalSocket socket;
    socket.connectToServer(server);
    if (!socket.waitForConnected(FORWARD_TIMEOUT_MS)) return false;
    socket.write(frame.data(), static_cast<qint64>(frame.size()));
    const auto write_deadline = Clock::now() + milliseconds(FORWARD_TIMEOUT_MS);
    while (socket.bytesToWrite() > 0) {
        if (Clock::now() >= write_deadline ||
            !socket.waitForBytesWritten(remaining_ms(write_deadline)))
            return false;
    }
    if (socket.bytesAvailable() < 1 && !socket.waitForReadyRead(FORWARD_TIMEOUT_MS)) return false;
    char reply = COLLECTOR_REFUSED;
    return socket.read(&reply, 1) == 1 && reply == COLLECTOR_TAKEN;
}

}  // namespace

ContextCollector::ContextCollector(std::string_view verb) {
    const std::optional<fs::path> folder = collector_folder();
    if (!folder) return;
    const std::string name = collector_name(verb);
    lock_ = std::make_unique<QLockFile>(native_name(*folder / (name + ".lock")));
    // Only a holder that is gone leaves a stale lock; a slow one keeps it.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) {
        socket_ = *folder / name;
        return;
    }
    if (lock_->error() == QLockFile::LockFailedError) {
        socket_ = *folder / name;
        role_ = Role::later;
        return;
    }
    // The lock cannot be made at all: this process collects nothing, since
    // only the holder of the lock may clear the verb's socket.
    lock_.reset();
}

ContextCollector::~ContextCollector() = default;

bool ContextCollector::hand_over(const fs::path& path) {
    if (role_ != Role::later || !socket_) return false;
    const QString server = native_name(*socket_);
    const std::string frame = encode_collector_frame(path.native());
    const auto start = Clock::now();
    for (;;) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
        if (seconds > FORWARD_GIVE_UP_SECONDS) return false;
        if (try_hand_over(server, frame)) return true;
        std::this_thread::sleep_for(milliseconds(FORWARD_RETRY_MS));
    }
}

std::vector<fs::path> ContextCollector::collect(std::vector<fs::path> own_paths, int quiet_ms) {
    std::vector<fs::path> paths = std::move(own_paths);
    if (role_ != Role::first || !lock_ || !socket_) {
        sort_collected_paths(paths);
        return paths;
    }
    {
        const QString name = native_name(*socket_);
        QLocalServer server;
        server.setSocketOptions(QLocalServer::UserAccessOption);
        // A socket left by a first process that was killed; the lock makes
        // this process the only one that may clear it.
        QLocalServer::removeServer(name);
        if (server.listen(name)) {
            std::vector<Client> clients;
            auto last_change = Clock::now();
            for (;;) {
                server.waitForNewConnection(COLLECTOR_POLL_MS);
                while (server.hasPendingConnections()) {
                    std::unique_ptr<QLocalSocket> socket(server.nextPendingConnection());
                    if (socket)
                        clients.push_back({std::move(socket),
                                           {},
                                           Clock::now() + milliseconds(FORWARD_TIMEOUT_MS)});
                }
                const std::size_t before = paths.size();
                std::erase_if(clients, [&paths](Client& client) { return serve(client, paths); });
                if (paths.size() != before)
                    last_change = Clock::now();
                else if (Clock::now() - last_change >= milliseconds(quiet_ms))
                    break;
            }
            // Frames still on their way get no answer: their senders retry,
            // find no one listening and handle their paths themselves.
            for (Client& client : clients) client.socket->abort();
            clients.clear();
            server.close();
        }
    }
    lock_->unlock();
    sort_collected_paths(paths);
    return paths;
}

std::optional<std::vector<fs::path>> collect_context_paths(
    std::string_view verb, std::vector<fs::path> own, const std::function<void()>& start_toolkit,
    int quiet_ms) {
    ContextCollector collector(verb);
    if (collector.role() == ContextCollector::Role::later) {
        // Each path as a copy of its own would hand it over; what the first
        // copy did not take this one handles itself.
        std::erase_if(own, [&collector](const fs::path& p) { return collector.hand_over(p); });
        if (own.empty()) return std::nullopt;
        sort_collected_paths(own);
        return own;
    }
    start_toolkit();
    return collector.collect(std::move(own), quiet_ms);
}

}  // namespace varlo::gui::qt

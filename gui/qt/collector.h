// The context-menu collector over Qt: the verb's lock (QLockFile) decides
// which process collects; the collecting process listens on the verb's local
// socket, the others hand their path over through it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "gui/collector.h"

class QLockFile;

namespace varlo::gui::qt {

namespace fs = std::filesystem;

class ContextCollector {
public:
    enum class Role : std::uint8_t {
        first,  // collects the paths of the verb
        later,  // hands its path to the first
    };

    // Decides the role by taking the verb's lock: free (or left by a process
    // that is gone) makes this process the first. Without a private folder
    // for the lock the process is first too; it then collects nothing but
    // its own path.
    explicit ContextCollector(std::string_view verb);
    ~ContextCollector();
    ContextCollector(const ContextCollector&) = delete;
    ContextCollector& operator=(const ContextCollector&) = delete;

    Role role() const { return role_; }

    // Later process: hands the path over, retrying every FORWARD_RETRY_MS
    // until more than FORWARD_GIVE_UP_SECONDS whole seconds have passed. True
    // once the first process answered that it took the path (this process
    // then ends with code 0); false when it must handle the path alone.
    bool hand_over(const fs::path& path);

    // First process: listens and gathers paths until `quiet_ms` pass without
    // a new one, then stops listening and gives the lock up. Gives the own
    // paths with the gathered ones, sorted, each once. Where the socket
    // cannot be set up, only the own paths.
    std::vector<fs::path> collect(std::vector<fs::path> own_paths,
                                  int quiet_ms = COLLECTOR_QUIET_MS);

private:
    std::optional<fs::path> socket_;
    std::unique_ptr<QLockFile> lock_;
    Role role_ = Role::first;
};

// The program's context-menu run over the collector: a later copy hands its
// paths over one by one and gives nothing when all were taken (the process
// then ends with code 0), else the ones not taken, sorted; the first copy
// calls `start_toolkit` (the application its socket needs, and its window
// later) and gives what it collected, once `quiet_ms` passed without a new
// path.
std::optional<std::vector<fs::path>> collect_context_paths(
    std::string_view verb, std::vector<fs::path> own, const std::function<void()>& start_toolkit,
    int quiet_ms = COLLECTOR_QUIET_MS);

}  // namespace varlo::gui::qt

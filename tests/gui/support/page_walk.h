// Every page of the window in the states that change what it shows, reached
// through the program's own flows on any host: the pages a user clicks to,
// the messages of their checks, the progress page in every phase, previews,
// the result page of every report and failure, the boxes of the menus. Real
// tasks run on their worker threads; what they post is delivered here, as
// the event loop would deliver it. Reports with every part filled stand in
// for tasks whose real run is slow (packing, shipments).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "gui/program_flows.h"
#include "gui/ui.h"
#include "tests/gui/support/fakes.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace varlo::gui::testing {

// What the window's threads post, taken by the test thread in order.
class QueuedPoster final : public WindowPoster {
public:
    void post(WindowMessage m) override;
    // Waits for the next message.
    WindowMessage next();
    std::optional<WindowMessage> try_next();

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<WindowMessage> queue_;
};

struct WalkHooks {
    // Selects rows of a list view as a user would (the fake host's record,
    // the real view's selection).
    std::function<void(ControlId list, std::vector<std::size_t> rows)> select_rows;
    // Called at every stop with its name: the page as shown, the boxes
    // opened since the last stop.
    std::function<void(std::string_view step)> visit;
};

class PageWalk {
public:
    // The window's flows, poster and dialogs become the walk's; the data,
    // configuration and runtime folders are the walk's own while it lives.
    PageWalk(AppState& app, FakeDialogs& dialogs);
    ~PageWalk();
    PageWalk(const PageWalk&) = delete;
    PageWalk& operator=(const PageWalk&) = delete;

    void run(const WalkHooks& hooks);

    const fs::path& folder() const { return dir_.path(); }

private:
    // Registration answers without touching the desktop's folders.
    class Handlers final : public ProgramHandlers {
    public:
        std::optional<std::string> register_shell(AppState&) override { return std::nullopt; }
        std::optional<std::string> unregister_shell(AppState&) override { return std::nullopt; }
    };

    void click(ControlId id);
    void type(ControlId id, std::string_view text);
    // Delivers what the threads post until no task runs and nothing waits.
    void settle();
    void deliver(WindowMessage m);
    void stop(std::string_view step);
    void make_fixtures();

    void home_and_menus();
    void pack_pages();
    void entropy_page();
    void progress_page();
    void password_page();
    void contents_and_preview();
    void batches();
    void result_pages();
    void send_pages();
    void vault_page();
    void boxes();

    AppState& app_;
    FakeDialogs& dialogs_;
    const WalkHooks* hooks_ = nullptr;
    test::TempDir dir_;
    test::ScopedEnv appdata_;
    test::ScopedEnv config_;
    test::ScopedEnv runtime_;
    test::ScopedEnv data_home_;
    std::shared_ptr<QueuedPoster> poster_ = std::make_shared<QueuedPoster>();
    Handlers handlers_;
    ProgramFlows flows_;
    Flows* saved_flows_ = nullptr;
    std::shared_ptr<WindowPoster> saved_poster_;
    Dialogs* saved_dialogs_ = nullptr;

    // Fixtures.
    fs::path inputs_;      // a folder of a few files
    fs::path text_file_;   // one of them
    fs::path plain_own_;   // plain .varlo: a text, a picture, a PDF, data, a large text
    fs::path locked_own_;  // .varlo with a password
    fs::path keyed_own_;   // .varlo with a password and a key file
    fs::path plain_zip_;   // unencrypted ZIP
    fs::path locked_zip_;  // ZIP with a password
    fs::path missing_;     // no file at all
    fs::path key_file_;
};

}  // namespace varlo::gui::testing

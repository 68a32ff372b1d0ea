// A window for the stub's logic that records what it is asked to do.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sfx/main.h"

namespace varlo::sfx {

// One message box that was asked for. The text is an owned string because box() gets a view, which
// need not outlive the call.
struct Box {
    BoxIcon icon;
    std::string text;
};

// A test reads the recorded calls from the public fields, and sets some of them as the user's
// input: texts for what is typed, folder_choice for the picker's answer. Only posted is guarded by
// mutex, so the other fields belong to the test's own thread.
class FakeView final : public SfxView {
public:
    std::uint32_t screen_dpi = 96;
    std::string title;
    int width = 0, height = 0;
    std::vector<Control> controls;
    std::map<int, std::string> texts;
    std::map<int, bool> enabled;
    int focused = -1;
    bool shown = false;
    std::vector<Box> boxes;
    std::optional<fs::path> folder_choice;
    std::vector<fs::path> opened;
    std::deque<std::function<void()>> posted;
    bool closed = false;
    bool quit = false;
    std::mutex mutex;
    std::condition_variable arrived;

    std::uint32_t dpi() override { return screen_dpi; }
    void create_window(std::string_view t, int w, int h) override {
        title = t;
        width = w;
        height = h;
    }
    void create(const Control& c) override {
        controls.push_back(c);
        // Several labels share id 0, so they get no entry here and can be checked only through
        // controls.
        if (c.id) {
            texts[c.id] = c.text;
            enabled[c.id] = true;
        }
    }
    void show() override { shown = true; }
    std::string text(int id) override { return texts[id]; }
    SecretBuffer take_secret(int id) override {
        // Empties the field after taking it, so a second call gives an empty secret until
        // something is typed again.
        SecretBuffer s = SecretBuffer::from_slice(texts[id]);
        texts[id].clear();
        return s;
    }
    void set_text(int id, std::string_view t) override { texts[id] = t; }
    void enable(int id, bool e) override { enabled[id] = e; }
    void focus(int id) override { focused = id; }
    void box(BoxIcon icon, std::string_view text) override { boxes.push_back({icon, std::string(text)}); }
    std::optional<fs::path> pick_folder() override { return folder_choice; }
    void open_folder(const fs::path& f) override { opened.push_back(f); }
    // Each request for a PIN ends as if the user had cancelled it.
    Result<SecretBuffer> ask_pin(bool) override { return CoreError::cancelled(); }
    // From any thread, as the worker posts its message.
    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(fn));
        arrived.notify_all();
    }
    void close() override { closed = true; }
    void quit_now() override { quit = true; }

    // As if new (the windows of a table of cases share one view).
    void reset() {
        // posted is cleared without the lock, so no other thread may be posting at this time.
        // screen_dpi keeps its value.
        title.clear();
        width = height = 0;
        controls.clear();
        texts.clear();
        enabled.clear();
        focused = -1;
        shown = false;
        boxes.clear();
        folder_choice.reset();
        opened.clear();
        posted.clear();
        closed = quit = false;
    }

    // Runs what was posted, as the window thread's loop would.
    void run_posted() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(mutex);
                if (posted.empty()) return;
                fn = std::move(posted.front());
                posted.pop_front();
            }
            // Runs with the lock released, because fn may call post(), which takes the same mutex.
            // What it posts is run by this loop as well.
            fn();
        }
    }
    // Waits until something is posted.
    void wait_posted() {
        std::unique_lock lock(mutex);
        // The condition is tested before sleeping, so an earlier post is not missed. There is no
        // time limit: if nothing is ever posted, the test hangs.
        arrived.wait(lock, [this] { return !posted.empty(); });
    }
};

}  // namespace varlo::sfx

/*
 * Holds the longer bodies of the fakes: finding and creating recorded controls, writing flow calls
 * as text lines, and firing the clipboard's timers. The flow recorders read the window state as it
 * stands at the call and append their line before a hook runs, so nested calls appear after the
 * call that caused them.
 */
#include "tests/gui/support/fakes.h"

namespace varlo::gui::testing {

// Destroyed controls stay in the vector, so they are skipped here and an id made again finds its
// live control.
FakeControl* FakeHost::control(ControlId id) {
    for (FakeControl& c : controls)
        if (c.id == id && !c.destroyed) return &c;
    return nullptr;
}

ControlHandle FakeHost::create(ControlId id, ControlKind kind, std::string_view caption,
                               std::span<const ListColumn> columns, bool) {
    if (failing.count(id)) return 0;
    FakeControl c;
    c.id = id;
    c.kind = kind;
    c.text = std::string(caption);
    c.masked = kind == ControlKind::password;
    c.columns.assign(columns.begin(), columns.end());
    controls.push_back(std::move(c));
    // The handle is the position plus one: the first control gets 1, and 0 stays free to mean a
    // failed creation.
    return controls.size();
}

std::string joined(const std::vector<fs::path>& paths) {
    std::string out = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) out += (i ? "," : "") + paths[i].string();
    return out + "]";
}

void FakeFlows::run_next_batch_item(AppState& app) {
    std::string line = "run_next_batch_item";
    // The read access ends with this if statement, before the hook below, which may want to write
    // the same state.
    if (auto flow = app.flow.read(); flow->batch) {
        line += " kind=" + std::to_string(static_cast<int>(flow->batch->kind)) + " total=" +
                std::to_string(flow->batch->total) + " " +
                joined({flow->batch->queue.begin(), flow->batch->queue.end()});
    }
    calls.push_back(line);
    if (batch_hook) batch_hook(app);
}

void FakeFlows::start_pack(AppState& app, const fs::path& output, PackOptions o) {
    calls.push_back("start_pack " + output.string() + " inputs=" + joined(app.flow.read()->inputs) +
                    " password=" + (o.password ? "yes" : "no") + " suite=" + std::to_string(static_cast<int>(o.suite)) +
                    " level=" + std::to_string(static_cast<int>(o.level)) + " hide=" + std::to_string(o.hide_names) +
                    " block=" + std::to_string(o.block_size) + " kdf=" + std::to_string(o.kdf.m_cost_kib) + "/" +
                    std::to_string(o.kdf.t_cost) + "/" + std::to_string(o.kdf.parallelism) +
                    " threads=" + std::to_string(o.threads) + " volume=" + std::to_string(o.volume_size) +
                    " overwrite=" + std::to_string(o.overwrite) +
                    " format=" + std::to_string(static_cast<int>(o.format)) +
                    " sources=" + std::to_string(static_cast<int>(o.delete_sources)) +
                    " fido=" + std::to_string(o.fido) + " key=" + std::to_string(o.key_file.has_value()) +
                    " sfx=" + std::to_string(o.sfx_stub.has_value()) +
                    " entropy=" + std::to_string(o.extra_entropy.has_value()));
}

void FakeFlows::start_task(AppState&, TaskRequest request, std::string name, std::string title) {
    std::string line = "start_task " + name + " \"" + title + "\"";
    // get_if gives null for the other request types; their line ends after the title.
    if (const auto* hash = std::get_if<HashRequest>(&request))
        line += " " + joined(hash->files) + " extra=" + std::to_string(hash->algorithms.size());
    if (const auto* links = std::get_if<LinksRequest>(&request))
        line += " files=" + std::to_string(links->files.size());
    calls.push_back(line);
    // Moved last, because hash and links point into the request.
    requests.push_back(std::move(request));
}

void FakeClipboard::advance(std::chrono::milliseconds by) {
    const std::chrono::milliseconds until = now + by;
    for (;;) {
        auto next = timers.end();
        for (auto it = timers.begin(); it != timers.end(); ++it)
            if (it->due <= until && (next == timers.end() || it->due < next->due)) next = it;
        if (next == timers.end()) break;
        now = next->due;
        // The callback may call after() and grow the vector, so the timer is moved out and erased
        // before it runs. With advance(100), a timer due at 30 that sets another 50 later fires at
        // 30 and 80.
        std::function<void()> f = std::move(next->f);
        timers.erase(next);
        f();
    }
    now = until;
}

}  // namespace varlo::gui::testing

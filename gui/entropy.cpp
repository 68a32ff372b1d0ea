/*
 * Holds a job's request in the session in app.entropy, hashes pointer positions into that
 * session's digest, and hands the request on to be started. start_with_entropy fills the session
 * or starts the job directly; on_entropy_mouse_move then tests each position against the rectangle
 * set_sampling_field stored. finish_entropy takes the session out and starts its job, with or
 * without the digest, while drop_pending_entropy discards it. Where a page, the host or a task
 * start follows, the write access to the session has already ended.
 */
#include "gui/entropy.h"

#include <algorithm>
#include <utility>

#include "gui/flow.h"

namespace varlo::gui {

namespace {

void enable_continue(AppState& app, bool enabled) {
    if (ControlHandle h = find_control(app, ctl::entropy_continue); h && app.host)
        app.host->enable(h, enabled);
}

bool thresholds_met(const EntropySession& e, Instant now) {
    if (now < e.started) return false;
    // The cast drops fractions: 200 samples after 2.9 seconds count as 2 whole seconds and are not
    // enough.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - e.started).count();
    return e.samples >= ENTROPY_SAMPLES && whole >= ENTROPY_SECONDS;
}

bool wants_entropy(const TaskRequest& request) {
    // An empty password still counts as one here, since only its presence is tested.
    if (const auto* pack = std::get_if<PackRequest>(&request))
        return pack->options.password.has_value() &&
               format_row(pack->options.format).abilities.extra_entropy;
    if (const auto* send = std::get_if<SendRequest>(&request)) return send->options.password.has_value();
    return false;
}

void start_now(AppState& app, TaskRequest request, std::string task_name, std::string title) {
    if (app.flows)
        app.flows->start_task(app, std::move(request), std::move(task_name), std::move(title));
    else
        start_task(app, std::move(request), std::move(task_name), std::move(title));
}

}  // namespace

std::array<std::uint8_t, 24> entropy_sample(int x, int y, std::chrono::nanoseconds elapsed) {
    std::array<std::uint8_t, 24> out{};
    const auto put = [&out](std::size_t at, std::uint64_t v, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    // The cast keeps a negative coordinate's two's complement bits: -1 becomes FF FF FF FF, and
    // 258 becomes 02 01 00 00.
    put(0, static_cast<std::uint32_t>(x), 4);
    put(4, static_cast<std::uint32_t>(y), 4);
    // 128 bits little-endian: the count fits the low half, the high half stays 0.
    put(8, elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0, 8);
    return out;
}

void start_with_entropy(AppState& app, TaskRequest request, std::string task_name, std::string title,
                        Instant now) {
    if (!app.mouse_entropy || !wants_entropy(request)) {
        start_now(app, std::move(request), std::move(task_name), std::move(title));
        return;
    }
    {
        auto session = app.entropy.write();
        session->reset();  // a request parked before is dropped with its password
        EntropySession& e = session->emplace();
        e.request = std::move(request);
        e.task_name = std::move(task_name);
        e.title = std::move(title);
        e.started = now;
    }
    // A new session has no samples, so a button left enabled by an earlier one must be disabled.
    enable_continue(app, false);
    show_page(app, Page::entropy);
}

void set_sampling_field(AppState& app, const Rect& field) {
    auto session = app.entropy.write();
    if (*session) (*session)->field = field;
}

void on_entropy_mouse_move(AppState& app, int x, int y, Instant now) {
    bool enough = false;
    {
        auto session = app.entropy.write();
        if (!*session) return;
        EntropySession& e = **session;
        const Rect& f = e.field;
        // Right and bottom edges lie outside, so a field of zero width or height accepts nothing.
        if (x < f.left || x >= f.right || y < f.top || y >= f.bottom) return;
        // A pointer resting on the last accepted point adds no samples.
        if (!e.trail.empty() && e.trail.back().x == x && e.trail.back().y == y) return;
        const auto elapsed = now < e.started ? std::chrono::nanoseconds{0}
                                             : std::chrono::duration_cast<std::chrono::nanoseconds>(now - e.started);
        const auto sample = entropy_sample(x, y, elapsed);
        e.digest.update(sample);
        ++e.samples;
        e.trail.push_back(Point{x, y});
        // The digest has already taken in the oldest point, so trimming the trail loses no input.
        if (e.trail.size() > ENTROPY_TRAIL) e.trail.erase(e.trail.begin());
        enough = thresholds_met(e, now);
    }
    // Time alone does not enable the button: after the last whole second passes, one more accepted
    // move is needed.
    enable_continue(app, enough);
    if (app.host) app.host->invalidate_surface();
}

void finish_entropy(AppState& app, bool use_samples, Instant now) {
    std::optional<EntropySession> taken;
    {
        auto session = app.entropy.write();
        if (!*session) return;
        if (use_samples && !thresholds_met(**session, now)) return;
        taken = std::move(*session);
        // Moving from an optional leaves it engaged, so without the reset a second call would find
        // a hollow session and start it.
        session->reset();
    }
    EntropySession& e = *taken;
    if (use_samples) {
        std::array<std::uint8_t, 32> digest{};
        e.digest.finish(digest);
        if (auto* pack = std::get_if<PackRequest>(&e.request)) pack->options.extra_entropy = digest;
        if (auto* send = std::get_if<SendRequest>(&e.request)) send->options.extra_entropy = digest;
    }
    start_now(app, std::move(e.request), std::move(e.task_name), std::move(e.title));
}

void drop_pending_entropy(AppState& app) {
    // Declared before the write access, so it is destroyed after it: the request is released once
    // that access has ended.
    std::optional<EntropySession> dropped;
    auto session = app.entropy.write();
    dropped = std::move(*session);
    session->reset();
}

}  // namespace varlo::gui

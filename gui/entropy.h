// Extra randomness from mouse movement: an encrypted own-format pack or a
// shipment with a password waits on the entropy page while the user moves
// the mouse; the SHA-256 of the accepted points joins the job's randomness.
// Every function takes the monotonic time it is called at, so that tests
// drive the clock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "gui/tasks.h"
#include "gui/ui.h"

namespace varlo::gui {

using Instant = std::chrono::steady_clock::time_point;

// Accepted samples and whole seconds after which the job may go on.
inline constexpr std::uint32_t ENTROPY_SAMPLES = 200;
inline constexpr std::int64_t ENTROPY_SECONDS = 3;
inline constexpr std::size_t ENTROPY_TRAIL = 40;

// The gate of every pack and shipment start: parks the request on the
// entropy page when mouse randomness is on and the job is encrypted (a pack
// only in the own format), else starts it at once.
void start_with_entropy(AppState& app, TaskRequest request, std::string task_name, std::string title,
                        Instant now);
// The layout placed the sampling field.
void set_sampling_field(AppState& app, const Rect& field);
// A pointer position over the surface while the entropy page is shown.
void on_entropy_mouse_move(AppState& app, int x, int y, Instant now);
// ctl::entropy_continue (with the samples, only once both thresholds are met) and
// ctl::entropy_skip (without).
void finish_entropy(AppState& app, bool use_samples, Instant now);
// The parked request is dropped (its password released); nothing else.
void drop_pending_entropy(AppState& app);

// The 24 bytes one accepted point feeds into the digest.
std::array<std::uint8_t, 24> entropy_sample(int x, int y, std::chrono::nanoseconds elapsed);

}  // namespace varlo::gui

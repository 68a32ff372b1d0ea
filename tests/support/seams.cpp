/*
 * Puts test behaviour into the core's seams. A seam such as the random source holds a bare
 * function pointer, which can carry no state, so the setter keeps the test's value here and the
 * function it installs reads that value back when the core calls it. Null in the seam withdraws
 * the override. The two refusal flags and the processor count need no function and go straight
 * into their seams.
 */
#include "tests/support/seams.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "core/base/secret_seam.h"
#include "core/container/volumes_seam.h"
#include "core/engine/sink_seam.h"
#include "core/platform/memory_seam.h"
#include "core/platform/process_seam.h"
#include "core/platform/system_seam.h"
#include "core/services/vault_seam.h"

namespace varlo {

namespace {

std::atomic<std::uint32_t> g_random_failure{0};

std::uint32_t failing_random(void*, std::size_t) {
    return g_random_failure.load();
}

std::mutex g_seeds_mutex;
std::optional<FixedPackSeeds> g_seeds;

// Hands out a copy made under the lock, so a pack on another thread never sees seeds half written.
// Empty if they were withdrawn after the caller had fetched the pointer.
std::optional<FixedPackSeeds> fixed_seeds() {
    std::lock_guard lock(g_seeds_mutex);
    return g_seeds;
}

std::mutex g_kdf_mutex;
KdfParams g_kdf;

KdfParams fixed_kdf() {
    std::lock_guard lock(g_kdf_mutex);
    return g_kdf;
}

std::atomic<std::uint64_t> g_available_memory{0};

std::uint64_t fixed_available_memory() {
    return g_available_memory.load();
}

std::function<void(UnlockStep)> g_unlock_trace;

void traced(UnlockStep step) {
    if (g_unlock_trace) g_unlock_trace(step);
}

std::atomic<platform::LockProbe*> g_lock_probe{nullptr};

// The attempt is counted before the answer, so refused locks show in the count too. With no probe
// left the lock goes ahead.
bool probed_lock() {
    platform::LockProbe* probe = g_lock_probe.load();
    if (!probe) return true;
    ++probe->locks;
    return !probe->fail_locks;
}

void probed_unlock() {
    if (platform::LockProbe* probe = g_lock_probe.load()) ++probe->unlocks;
}

std::function<void(const std::filesystem::path&)> g_numbered_name_trace;

void traced_numbered_name(const std::filesystem::path& candidate) {
    if (g_numbered_name_trace) g_numbered_name_trace(candidate);
}

std::function<void(std::size_t)> g_folder_walk_trace;

void traced_folder_walk(std::size_t names) {
    if (g_folder_walk_trace) g_folder_walk_trace(names);
}

std::atomic<std::uint64_t> g_part_read_fault{0};

// With the fault at 100, a read of 8 bytes from 96 fails (4 < 8) and one from 92 does not (8 < 8
// is false). The first comparison keeps the unsigned subtraction from wrapping, and subtracting
// avoids an overflow in offset + len.
bool faulty_part_read(std::uint64_t offset, std::size_t len) {
    const std::uint64_t at = g_part_read_fault.load();
    return at >= offset && at - offset < len;
}

std::mutex g_stand_in_mutex;
std::optional<seam::ReaderStandIn> g_stand_in;

}  // namespace

void set_random_failure_for_tests(std::optional<std::uint32_t> status) {
    g_random_failure.store(status.value_or(0));
    seam::random_source.store(status ? &failing_random : nullptr);
}

void set_pack_seeds_for_tests(std::optional<FixedPackSeeds> seeds) {
    {
        std::lock_guard lock(g_seeds_mutex);
        g_seeds = seeds;
    }
    seam::pack_seeds.store(seeds ? &fixed_seeds : nullptr);
}

void set_vault_kdf_for_tests(std::optional<KdfParams> params) {
    // Withdrawing leaves the last parameters in place, so a derivation that already holds the
    // pointer still reads usable ones.
    if (params) {
        std::lock_guard lock(g_kdf_mutex);
        g_kdf = *params;
    }
    seam::vault_kdf.store(params ? &fixed_kdf : nullptr);
}

void set_available_memory_for_tests(std::optional<std::uint64_t> bytes) {
    g_available_memory.store(bytes.value_or(0));
    seam::available_memory.store(bytes ? &fixed_available_memory : nullptr);
}

void set_unlock_trace_for_tests(std::function<void(UnlockStep)> trace) {
    // Out of the seam before the function changes, so no unlock calls one
    // half replaced.
    seam::unlock_trace.store(nullptr);
    g_unlock_trace = std::move(trace);
    if (g_unlock_trace) seam::unlock_trace.store(&traced);
}

void set_numbered_name_trace_for_tests(std::function<void(const std::filesystem::path&)> trace) {
    seam::numbered_name_trace.store(nullptr);
    g_numbered_name_trace = std::move(trace);
    if (g_numbered_name_trace) seam::numbered_name_trace.store(&traced_numbered_name);
}

void set_folder_walk_trace_for_tests(std::function<void(std::size_t)> trace) {
    seam::folder_walk_trace.store(nullptr);
    g_folder_walk_trace = std::move(trace);
    if (g_folder_walk_trace) seam::folder_walk_trace.store(&traced_folder_walk);
}

void set_part_read_fault_for_tests(std::optional<std::uint64_t> offset) {
    // Offset 0 is a real position, so the null pointer, not the number, means no fault.
    g_part_read_fault.store(offset.value_or(0));
    seam::part_read_fault.store(offset ? &faulty_part_read : nullptr);
}

void set_reader_stand_in_for_tests(std::optional<seam::ReaderStandIn> stand_in) {
    // Out of the seam before the program changes, so no run starts one half
    // replaced.
    seam::reader_stand_in.store(nullptr);
    std::lock_guard lock(g_stand_in_mutex);
    g_stand_in = std::move(stand_in);
    if (g_stand_in) seam::reader_stand_in.store(&*g_stand_in);
}

namespace platform {

// The probe stays the test's own: it must live until this is called with null.
void set_lock_probe_for_tests(LockProbe* probe) {
    g_lock_probe.store(probe);
    seam::lock_watch.store(probe ? &probed_lock : nullptr);
    seam::unlock_watch.store(probe ? &probed_unlock : nullptr);
}

void set_confinement_withheld_for_tests(bool withheld) {
    seam::confinement_withheld.store(withheld);
}

void set_user_switch_refused_for_tests(bool refused) {
    seam::user_switch_refused.store(refused);
}

void set_processor_count_for_tests(std::optional<std::uint64_t> count) {
    // Zero in the seam stands for no override, so a count of 0 is raised to 1.
    seam::processors.store(count ? std::max<std::uint64_t>(*count, 1) : 0);
}

}  // namespace platform

}  // namespace varlo

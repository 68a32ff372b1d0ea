// What tests put into the core's seams (core/**/*_seam.h) in place of its own
// behaviour. Only test programs link these (the library varlo_test_seams):
// the programs carry none, which scripts/check-hooks checks by the names'
// `_for_tests` ending. Each setter takes effect until it is called again
// with nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/container/container.h"
#include "core/container/factors_seam.h"
#include "core/formats/own/writer_seam.h"
#include "core/formats/system/reader_seam.h"

namespace varlo {

// While set, fill_random fails with this status (not 0).
void set_random_failure_for_tests(std::optional<std::uint32_t> status);

// While set, every own-format archive takes these salts and this file-list
// creation time instead of fresh ones.
void set_pack_seeds_for_tests(std::optional<FixedPackSeeds> seeds);

// While set, the master-password key is derived with these parameters
// instead of `VAULT_KDF`.
void set_vault_kdf_for_tests(std::optional<KdfParams> params);

// While set, check_kdf_memory uses this in place of the machine's available
// memory.
void set_available_memory_for_tests(std::optional<std::uint64_t> bytes);

// While set, Header::unlock reports each of its long steps as it starts.
void set_unlock_trace_for_tests(std::function<void(UnlockStep)> trace);

// While set, told every numbered name the extraction target's conflict rule
// tries for a name that is taken, on the thread that tries it.
void set_numbered_name_trace_for_tests(std::function<void(const std::filesystem::path&)> trace);

// While set, told how many names the extraction target opens one after
// another each time it opens a folder below the destination.
void set_folder_walk_trace_for_tests(std::function<void(std::size_t)> trace);

// While set, every read of an archive part's file that takes in the byte at
// this offset of the file fails as a device fault does (an io error, EIO).
void set_part_read_fault_for_tests(std::optional<std::uint64_t> offset);

// While set, the system reader starts this program in place of its own
// child: a stand-in that writes the stream the test needs.
void set_reader_stand_in_for_tests(std::optional<seam::ReaderStandIn> stand_in);

namespace platform {

// While set, lock_memory fails as if the system had refused, and the counts
// of lock and unlock calls let tests see what a buffer asked for.
struct LockProbe {
    bool fail_locks = false;
    std::size_t locks = 0;
    std::size_t unlocks = 0;
};
void set_lock_probe_for_tests(LockProbe* probe);

// While set, the system is taken to offer no confinement of a started
// program's view of the files: the program runs without it.
void set_confinement_withheld_for_tests(bool withheld);

// While set, a program that is to run as the unprivileged user fails its
// switch as if the system refused, whoever started it.
void set_user_switch_refused_for_tests(bool refused);

// While set, processor_count answers this (at least 1) in place of the
// processors this process may run on.
void set_processor_count_for_tests(std::optional<std::uint64_t> count);

// The processor count for as long as it lives: a test that asks for
// several threads and expects them all sees the same on a machine of two
// processors as on one of many.
class ProcessorCount {
public:
    explicit ProcessorCount(std::uint64_t count) { set_processor_count_for_tests(count); }
    ~ProcessorCount() { set_processor_count_for_tests(std::nullopt); }
    ProcessorCount(const ProcessorCount&) = delete;
    ProcessorCount& operator=(const ProcessorCount&) = delete;
};

}  // namespace platform

}  // namespace varlo

// The producer of the own writer's pipeline: every input item in order,
// read into blocks of the block size (small files whole, on helpers ahead
// of the producer, handed over in batches), each block's place noted for
// its file's digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/engine/pack_options.h"
#include "core/engine/pipeline.h"
#include "core/formats/own/write_sync.h"
#include "core/formats/write.h"

namespace varlo {

// What the reader learned of one item, in item order.
struct InputRecord {
    std::optional<std::string> sha256;  // none for a folder
    std::uint64_t first_frame = 0;
    std::uint64_t frames = 0;
    std::uint64_t size = 0;  // bytes actually read
    PackedItem packed;
    // A file gone since the listing: left out of the archive, with this note.
    std::optional<std::string> vanished = std::nullopt;
};

// The pipeline's producer: every item in order, the cancel flag read before
// each and before every block; each block becomes one data frame. Small
// files are opened and read ahead by `helpers` helpers of the run and go to
// the workers in batches, a frame each (the job's frames are noted in
// `places`); the producer reads the others itself, a job per block.
// Folders get a record without frames.
Result<std::vector<InputRecord>> read_inputs_stage(const std::vector<InputItem>& items,
                                                   std::uint32_t block_size, BlockPlaces& places,
                                                   HeldBlocks& held, std::uint64_t helpers,
                                                   BlockSender& sender);

}  // namespace varlo

// The own writer's run: the data frames read, compressed, sealed and written
// in order on the block pipeline, then the file-list frame and the trailer.
// For the writer (writer.cpp) alone.
#pragma once

#include "core/base/error.h"
#include "core/formats/own/write_sync.h"
#include "core/formats/own/writer.h"
#include "core/formats/write.h"
#include "core/platform/files.h"

namespace varlo {

// write_container with keys that may still be on their way: the job's
// header check, cipher set and archive id are read only once `gate` has
// opened; everything else is final from the start.
Result<WrittenArchive> write_frames(const ContainerJob& job, KeyGate& gate,
                                    platform::FileHandle file);

}  // namespace varlo

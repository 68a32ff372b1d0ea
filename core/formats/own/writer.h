// The own format's writer, for the table of formats: the header sealed with
// its salts, second factors and keys, then the container (header, data
// frames, file-list frame, trailer). write_container
// (core/formats/own/container_writer.h) is its last step, callable on its
// own with a header whose keys are known.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/container/container.h"
#include "core/container/crypto.h"
#include "core/engine/pack_options.h"
#include "core/engine/pipeline.h"
#include "core/formats/own/container_writer.h"
#include "core/formats/write.h"
#include "core/platform/files.h"

namespace varlo {

// The 27 bytes that mix extra entropy into the Argon2id salt:
// SHA-256(ENTROPY_LABEL || 32 random bytes || 32 bytes of extra entropy).
// Readers never need it: the salt itself is stored in the header.
inline constexpr std::string_view ENTROPY_LABEL = "Varlo-v1-extra-entropy-salt";
static_assert(ENTROPY_LABEL.size() == 27);

std::shared_ptr<const FormatWriter> own_format_writer();

}  // namespace varlo

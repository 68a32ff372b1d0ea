/*
 * Fills one FormatRow with the own container's magic, abilities and handlers, the search inside a
 * program being a local helper stored as a callback.
 */
#include "core/formats/own/row.h"

#include <optional>

#include "core/container/container.h"
#include "core/container/volumes.h"
#include "core/formats/own/reader.h"
#include "core/formats/own/salvage.h"
#include "core/formats/own/writer.h"

namespace varlo {

namespace {

Result<bool> own_format_in_program(const fs::path& path) {
    // A failed search returns its error here, so false means the search ran and found no
    // container.
    VARLO_TRY(const auto found, find_embedded_archive(path));
    return found.has_value();
}

}  // namespace

FormatRow own_format_row() {
    FormatRow own = basic_row(ArchiveFormat::varlo, "varlo", {"varlo"}, {{0, HEADER_MAGIC}});
    own.mime = "application/x-varlo";
    own.abilities = {.password = true,
                     .names = NameHiding::always,
                     .second_factors = true,
                     .self_extracting = true,
                     .suite_choice = true,
                     .extra_entropy = true,
                     .suite = Suite::cascade,
                     .preview = true};
    own.in_program = own_format_in_program;
    // Each call hands out the same static reader, so building the row again makes no second one.
    own.reader = own_format_reader();
    own.writer = own_format_writer();
    own.salvage = salvage_own;
    return own;
}

}  // namespace varlo

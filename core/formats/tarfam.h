// The tar family (tar, tar.gz, tar.bz2, tar.xz, tar.zst) and single
// compressed files (.gz, .bz2, .xz, .zst) as readers: the decompressing
// stream over every part of the archive, the tar walk through libarchive's
// tar reader, and the rows of the table of formats that use them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/container/container.h"
#include "core/engine/pipeline.h"

namespace varlo {

class FormatReader;
class OpenedArchive;
class ExtractTarget;
struct ForeignArchive;
struct ListLimits;

// The decompressed content of a tar-family archive or single compressed
// stream, read over all its parts: every gzip member, bzip2 stream, xz
// stream and zstd frame to the end of the file. `threads` above 1 lets xz
// decode blocks in parallel. Errors: those of opening the parts;
// unsupported "{} nie jest formatem tar" for any other format. Damaged data
// fails the stream's reads.
Result<std::unique_ptr<ByteReader>> open_tar_stream(const std::filesystem::path& path,
                                                    ArchiveFormat format, std::uint64_t threads);

// The compressed tar format of a compressed file whose content starts with a
// tar header, else the single-stream format itself (a file too short or
// damaged to tell is a single stream: its reading reports the damage).
std::optional<ArchiveFormat> refine_compressed(const std::filesystem::path& path);

// An archive stream that another program wrote: a tar (pax) stream, or a
// cpio stream, whose hard links may carry their file's data on the last of
// its names ("newc" keeps it there) rather than on the first.
enum class StreamFormat : std::uint8_t { tar, cpio };

// The listing rows of an archive stream read to its end, added to the
// record: folders, files with their sizes (a cpio file whose data comes with
// a later link to it with that size), and links, devices and pipes as the
// rows of skipped links. The entry limit and cancel flag of `limits` hold.
// On a failure `reading` names the entry whose data was being read (empty
// when the failure came between entries).
Status list_archive_stream(std::unique_ptr<ByteReader> stream, StreamFormat format,
                           const ListLimits& limits, ForeignArchive& record, std::string& reading);

// Hands every entry of an archive stream to the target in its order; links,
// devices and pipes are skipped links, and a cpio file whose data comes with
// a later link to it is written with that data under its own name. A file is
// finished only once the stream went on past it, the last one only after
// `at_end` succeeded: a file in which the stream's writer broke off never
// stays. On a failure `reading` names the file whose data was being read
// (empty when the failure came between entries).
Status extract_archive_stream(std::unique_ptr<ByteReader> stream, StreamFormat format,
                              ExtractTarget& target, const CancelFlag& cancel,
                              const std::function<Status()>& at_end, std::string& reading);

// The readers of the tar-family rows and of the single-stream rows.
std::shared_ptr<const FormatReader> tar_family_reader();
std::shared_ptr<const FormatReader> single_stream_reader();

}  // namespace varlo

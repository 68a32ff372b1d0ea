// The writer seam: what a format implements to be written by the pack
// driver, and the pieces every writer shares (reaching the inputs the way the
// walk found them, the buffered output, the temporary file beside the output
// and its guard, the thread count).
//
// A format plugs in with one FormatWriter in its row of the table of formats
// (core/formats/table.h). The driver (pack_archive) runs the fixed sequence:
// option checks, input collection, FormatWriter::begin (everything that must
// come before a file exists: keys, second factors), the temporary file,
// WriteSession::write into it, the rename into place, then the steps after
// writing (verification, self-extracting form, parts, source removal).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/engine/pack_options.h"
#include "core/engine/pipeline.h"
#include "core/platform/files.h"

namespace varlo {

namespace fs = std::filesystem;

// One item as a writer really packed it: read on the open file, so source
// removal can tell that the file it would remove is the one that was packed.
struct PackedItem {
    fs::path source;
    std::string name;  // archive name
    std::uint64_t size = 0;      // bytes packed
    std::uint64_t modified = 0;  // FILETIME ticks, of the open file
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool is_dir = false;
};

// Opens the items for reading. A file found inside a chosen folder is reached
// from that folder one name at a time, never through a link, as the walk
// found it; the folders of the last file stay open for the next.
class InputOpener {
public:
    Result<platform::FileHandle> open(const InputItem& item);
    // The open folder that holds the item, reached the same way (a chosen
    // path's own folder as the user named it); valid until the next call.
    Result<const platform::FileHandle*> folder_of(const InputItem& item);

private:
    fs::path root_;
    platform::FileHandle root_handle_;
    fs::path folder_;
    platform::FileHandle folder_handle_;
};

// The item as packed from its open file (size: the bytes read).
PackedItem packed_item(const InputItem& item, const platform::FileHandle* file,
                       std::uint64_t size);

// Whole pieces appended to a file through one buffer; every write that
// leaves the buffer starts the disk write at once, so the final flush to
// disk waits only for the tail.
class BufferedOutput {
public:
    // A failed write names `name`, the archive being written.
    BufferedOutput(platform::FileHandle& file, const fs::path& name,
                   std::size_t capacity = 8u << 20);
    Status write(std::span<const std::uint8_t> bytes);
    Status flush();
    // Bytes taken so far.
    std::uint64_t position() const { return written_ + buffer_.size(); }

private:
    Status write_through(std::span<const std::uint8_t> bytes);
    platform::FileHandle& file_;
    const fs::path& name_;
    std::size_t capacity_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t written_ = 0;
};

// Removes a temporary file on every way out unless it was kept.
class TempFileGuard {
public:
    explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
    ~TempFileGuard();
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    void keep() { path_.clear(); }

private:
    fs::path path_;
};

// Extension of an archive while it is being written (beside the output).
inline constexpr std::string_view TEMP_ARCHIVE_EXTENSION = "varlo-tmp";

struct TempArchive {
    fs::path path;
    platform::FileHandle file;
};

// Creates a new file beside `output` named as `output` with the extension
// `extension`, or the first free "<name> (n).<extension>" when that name is
// taken or is the output itself; never replaces anything.
Result<TempArchive> create_temp_beside(const fs::path& output, std::string_view extension,
                                       platform::FileAccess access);

// Creates the file an archive is written into, beside `output`:
// "<output>.varlo-tmp", or the first free "<name> (n).varlo-tmp" when that
// name is taken or is the output itself. Never replaces anything: a leftover
// of an earlier run may hold a finished archive and stays untouched.
Result<TempArchive> create_temp_archive(const fs::path& output);

// The finished temporary file takes the output's name: over an existing
// file only with `overwrite`, otherwise only while the name is free. The
// folder entry is then flushed; a failure there is returned as a warning.
Result<std::optional<std::string>> put_in_place(const fs::path& temp, const fs::path& output,
                                                bool overwrite);

// `threads`, or every logical processor for 0; at least 1.
std::uint64_t resolve_threads(std::uint64_t threads);

// What a writer is given for one job; everything is borrowed for the call.
// Work a writer started from the options alone before the inputs were
// collected (a password's key derivation), taken up again by its begin().
class EarlyWrite {
public:
    virtual ~EarlyWrite() = default;
};

struct WriteJob {
    const std::vector<InputItem>& items;
    const PackOptions& options;
    std::uint64_t threads;   // resolved, at least 1
    std::uint64_t total;     // sum of the items' sizes, the total of every snapshot
    const fs::path& output;  // the final output path, for the report and messages
    const ProgressFn& progress;
    const CancelFlag& cancel;
    std::chrono::steady_clock::time_point start;
    // What this writer's start_early began, if anything.
    EarlyWrite* early = nullptr;
};

// What a writer made: its report (the driver sets output, seconds, skipped
// and what the steps after writing change) and what it packed.
struct WrittenArchive {
    PackReport report;
    std::vector<PackedItem> packed;
    // Notes on the files the writer found gone and left out (vanished_note);
    // the report's counts leave them out already.
    std::vector<std::string> skipped;
};

// A write prepared by FormatWriter::begin.
class WriteSession {
public:
    virtual ~WriteSession() = default;
    // Writes the whole archive into `file` (open for writing at position 0),
    // flushes it to the disk and closes it. On failure the file keeps what
    // was written and the driver removes it.
    virtual Result<WrittenArchive> write(platform::FileHandle file) = 0;
};

class FormatWriter {
public:
    virtual ~FormatWriter() = default;
    // Checks that need nothing but the options, before anything is read
    // (a password the format cannot take, ...).
    virtual Status check(const PackOptions& options) const = 0;
    // The worker count this format will really use for `threads` (resolved)
    // with these options: what the progress of every phase shows.
    virtual std::uint64_t plan_threads(const PackOptions& options, std::uint64_t threads) const = 0;
    // Work that needs nothing but the options, started before the inputs
    // are collected so that it runs while they are; nothing when there is
    // none or it could not start (begin() then does it as it always does).
    virtual std::unique_ptr<EarlyWrite> start_early(const PackOptions& options) const {
        (void)options;
        return nullptr;
    }
    // Everything that comes after the inputs are collected and before the
    // temporary file exists (keys, second factors, the checks that need the
    // items). Nothing is written to the disk here.
    virtual Result<std::unique_ptr<WriteSession>> begin(const WriteJob& job) const = 0;
    // Reads back the archive just written, before any source is removed,
    // where the format reads it back in a way of its own: it must hold every
    // file the report counts, each intact. Nothing (the default): the pack
    // driver opens it with the options' credentials and tests it like any
    // other archive (every entry and digest; no ratio or total limit, as a
    // test writes nothing).
    virtual std::optional<Status> verify_written(const fs::path& written,
                                                 const PackOptions& options,
                                                 const PackReport& report,
                                                 const CancelFlag& cancel) const {
        (void)written, (void)options, (void)report, (void)cancel;
        return std::nullopt;
    }
};

// What verify_written says when the archive read back is not what was packed.
CoreError verification_failed();

}  // namespace varlo

/*
 * Gives format writers their shared steps: opening inputs, buffering output, and moving a finished
 * temporary file to its final name. InputOpener hands out read handles and caches the last folder,
 * so items that arrive folder by folder reuse it. Archive bytes pass through BufferedOutput, whose
 * position counts what was written plus what still waits, so flush() has to run before the file is
 * closed. create_temp_archive and put_in_place bracket the writing, with TempFileGuard deleting
 * the temporary path unless keep() was called.
 */
#include "core/formats/write.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/engine/sink.h"
#include "core/platform/beneath.h"
#include "core/platform/metadata.h"
#include "core/platform/system.h"

namespace varlo {

// An item with an empty relative path is opened straight by its source path and leaves the cached
// handles alone. For the others just the last name is opened inside the cached folder.
Result<platform::FileHandle> InputOpener::open(const InputItem& item) {
    if (item.relative.empty()) return platform::open_read_sequential(item.source);
    VARLO_TRY(const platform::FileHandle* folder, folder_of(item));
    return platform::open_read_in(*folder, item.relative.filename().native());
}

Result<const platform::FileHandle*> InputOpener::folder_of(const InputItem& item) {
    if (item.relative.empty()) {
        // A chosen path: its folder as named, links on the way included.
        const fs::path parent = item.source.parent_path();
        // folder_ holds a full parent path here but a path relative to root_ in the other branch.
        // A non-empty root_ tells that the cache belongs to the other kind, so it is not matched
        // by text alone.
        if (!folder_handle_.valid() || !root_.empty() || folder_ != parent) {
            root_handle_ = platform::FileHandle();
            root_.clear();
            VARLO_TRY(folder_handle_, platform::open_base_folder(parent));
            folder_ = parent;
        }
        return &folder_handle_;
    }
    // One parent step per relative component leads back to the chosen folder: source
    // /data/in/a/b.txt with relative a/b.txt takes two steps and gives /data/in, and the folder
    // below is then a.
    fs::path root = item.source;
    for (auto it = item.relative.begin(); it != item.relative.end(); ++it)
        root = root.parent_path();
    if (!root_handle_.valid() || root != root_) {
        // The cached folder hangs off the old root. Dropping it forces the reopening below even
        // when the new root has a subfolder with the same relative name.
        folder_handle_ = platform::FileHandle();
        VARLO_TRY(root_handle_, platform::open_base_folder_no_link(root));
        root_ = std::move(root);
    }
    const fs::path folder = item.relative.parent_path();
    if (!folder_handle_.valid() || folder != folder_) {
        VARLO_TRY(folder_handle_, platform::open_folder_beneath(root_handle_, folder, false));
        folder_ = folder;
    }
    return &folder_handle_;
}

PackedItem packed_item(const InputItem& item, const platform::FileHandle* file,
                       std::uint64_t size) {
    PackedItem p{item.source, item.name, size, item.modified, 0, 0, item.is_dir};
    // Without a file, or when its metadata cannot be read, the item keeps the modification time
    // found by the walk, with device and inode left at 0.
    if (file) {
        if (auto meta = platform::query_metadata(*file)) {
            p.modified = meta->modified;
            p.device = meta->device;
            p.inode = meta->inode;
        }
    }
    return p;
}

// Both the file and the name are held by reference and have to outlive this object. The reserve
// covers the largest content write() lets the buffer reach, so appending does not reallocate.
BufferedOutput::BufferedOutput(platform::FileHandle& file, const fs::path& name,
                               std::size_t capacity)
    : file_(file), name_(name), capacity_(capacity) {
    buffer_.reserve(capacity_);
}

Status BufferedOutput::write(std::span<const std::uint8_t> bytes) {
    // With the default 8 MiB, a buffer holding 6 MiB and a piece of 3 MiB flushes first and then
    // buffers the 3 MiB. A 5 MiB piece is past the half mark and goes to the file directly.
    if (buffer_.size() + bytes.size() > capacity_) VARLO_CHECK(flush());
    // A piece of half the buffer or more (a whole frame, a whole member)
    // goes out as it is: copying it first would only cost the writing
    // thread a pass over every byte.
    if (bytes.size() >= capacity_ / 2) {
        // Earlier bytes must leave before the large piece does, or the file would hold them in the
        // wrong order.
        VARLO_CHECK(flush());
        return write_through(bytes);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
}

Status BufferedOutput::flush() {
    return write_through(buffer_);
}

Status BufferedOutput::write_through(std::span<const std::uint8_t> bytes) {
    Status st = file_.write_all(bytes);
    // written_ is still the offset at which these bytes begin, so it is advanced afterwards. It
    // counts from 0, which matches the file when writing began at its start.
    if (st && !bytes.empty()) file_.start_writeback(written_, bytes.size());
    written_ += bytes.size();
    // `bytes` may be a view of buffer_ itself, so the buffer is emptied after the last use of its
    // content.
    buffer_.clear();
    return in_file(std::move(st), name_);
}

TempFileGuard::~TempFileGuard() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);  // nothing more can be done about a failure here
}

Result<TempArchive> create_temp_beside(const fs::path& output, std::string_view extension,
                                       platform::FileAccess access) {
    const fs::path plain = platform::with_extension(output, std::string(extension));
    constexpr std::uint32_t NAMES_TRIED = 1000;
    for (std::uint32_t n = 1; n <= NAMES_TRIED; ++n) {
        fs::path candidate = n == 1 ? plain : numbered_name(plain, n);
        // Exclusive creation never takes an existing file, so never an input either.
        if (candidate == output) continue;
        auto file = platform::create_exclusive(candidate, access);
        if (file) return TempArchive{std::move(candidate), std::move(*file)};
        // A taken name moves on to the next number, up to 1000 names. Another error ends the
        // search at once.
        if (!platform::is_condition(file.error(), platform::IoCondition::exists))
            return std::move(file).error();
    }
    return CoreError::invalid_input(
        fmt::format("Plik {} juz istnieje.", utf8_lossy(plain.native())));
}

Result<TempArchive> create_temp_archive(const fs::path& output) {
    return create_temp_beside(output, TEMP_ARCHIVE_EXTENSION, platform::FileAccess::shared);
}

Result<std::optional<std::string>> put_in_place(const fs::path& temp, const fs::path& output,
                                                bool overwrite) {
    VARLO_CHECK(overwrite ? platform::rename_replace(temp, output)
                          : platform::rename_no_replace(temp, output));
    // The archive is complete and in place; only its folder entry may not
    // have reached the disk yet. That is worth a warning, not a failure.
    const fs::path folder = output.parent_path();
    // A failed sync becomes a text inside a successful result; an empty optional means that
    // nothing needs telling. Errors of the rename itself are returned as failures above.
    if (Status synced = platform::sync_dir(folder); !synced) {
        const IoError* io = synced.error().io_error();
        return std::optional<std::string>(
            fmt::format("Nie udało się zapisać na dysk wpisu archiwum w folderze {}: {}",
                        utf8_lossy(folder.native()), io ? io->text() : synced.error().message()));
    }
    return std::optional<std::string>();
}

std::uint64_t resolve_threads(std::uint64_t threads) {
    return threads != 0 ? threads : std::max<std::uint64_t>(platform::processor_count(), 1);
}

// The message tells the user that the source files were NOT removed, so it may be returned only
// while they are still there.
CoreError verification_failed() {
    return CoreError::tampered(
        "archiwum nie przeszło sprawdzenia - pliki źródłowe NIE zostały usunięte");
}

}  // namespace varlo

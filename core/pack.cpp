#include "core/pack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/archive.h"
#include "core/factors.h"
#include "core/formats/table.h"
#include "core/formats/zipf.h"
#include "core/formats/write.h"
#include "core/hashing.h"
#include "core/platform/beneath.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/system.h"
#include "core/platform/thread.h"
#include "core/sink.h"
#include "core/util.h"
#include "core/volumes.h"
#include "core/wipe.h"

namespace varlo {

namespace {

using platform::NodeType;

std::string display(const fs::path& p) {
    return utf8_lossy(p.native());
}

std::string io_text(const CoreError& e) {
    const IoError* io = e.io_error();
    return io ? io->text() : e.message();
}

// A path without a final component (the root) is named after its drive; a
// root without a drive letter takes X.
std::string top_level_name(const fs::path& abs) {
    if (abs.has_filename()) return utf8_lossy(abs.filename().native());
    const std::string drive = utf8_lossy(abs.root_name().native());
    return "dysk_" + (drive.empty() ? std::string("X") : drive.substr(0, 1));
}

std::string special_note(const fs::path& p) {
    return display(p) + " (plik specjalny)";
}

// Every archive this program writes must also unpack with it: a name that
// extraction would refuse is not packed at all.
bool extractable_name(std::string_view name) {
    return safe_join(fs::path(), name).ok();
}

std::string refused_name_note(const fs::path& p) {
    return display(p) + " (nazwa niedozwolona w archiwum)";
}

struct PendingFolder {
    fs::path dir;
    std::string name;
    fs::path relative;  // below the chosen folder
};

// Walks the chosen folder `root` from one open handle of it: every folder
// below is opened from there one name at a time, never through a link, so a
// link swapped in during the walk is not entered.
void walk_folder(const fs::path& root, const std::string& root_name,
                 const std::vector<fs::path>& leave_out, std::vector<InputItem>& items,
                 std::vector<std::string>& notes) {
    // A chosen link is never packed, so one swapped in later is not entered either.
    auto base = platform::open_base_folder_no_link(root);
    if (!base) {
        notes.push_back(fmt::format("{} ({})", display(root), io_text(base.error())));
        return;
    }
    std::vector<PendingFolder> stack{{root, root_name, fs::path()}};
    while (!stack.empty()) {
        PendingFolder folder = std::move(stack.back());
        stack.pop_back();
        auto opened = platform::open_folder_beneath(*base, folder.relative, false);
        auto listing = opened ? platform::list_directory(*opened)
                              : Result<std::vector<platform::DirEntry>>(std::move(opened).error());
        if (!listing) {
            notes.push_back(fmt::format("{} ({})", display(folder.dir), io_text(listing.error())));
            continue;
        }
        std::vector<platform::DirEntry>& entries = *listing;
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
        std::vector<PendingFolder> subfolders;
        for (const platform::DirEntry& e : entries) {
            fs::path source = folder.dir / e.name;
            // File names are case-sensitive here, so the archive being
            // written is recognised by its exact path.
            if (std::find(leave_out.begin(), leave_out.end(), source) != leave_out.end()) continue;
            if (e.meta.type == NodeType::link) {
                notes.push_back(display(source) + " (dowiazanie/punkt polaczenia)");
                continue;
            }
            if (e.meta.type == NodeType::special) {
                notes.push_back(special_note(source));
                continue;
            }
            std::string name = folder.name + "/" + utf8_lossy(e.name);
            if (!extractable_name(name)) {
                notes.push_back(refused_name_note(source));  // a folder: nothing below it either
                continue;
            }
            const bool is_dir = e.meta.type == NodeType::dir;
            fs::path relative = folder.relative / e.name;
            items.push_back(InputItem{source, name, is_dir ? 0 : e.meta.size, e.meta.created,
                                      e.meta.modified, e.meta.attributes, is_dir, relative,
                                      e.meta.permissions});
            if (is_dir)
                subfolders.push_back(
                    PendingFolder{std::move(source), std::move(name), std::move(relative)});
        }
        std::move(subfolders.rbegin(), subfolders.rend(), std::back_inserter(stack));
    }
}

}  // namespace

Result<fs::path> absolute_path(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return platform::io_error(ec);
    abs = abs.lexically_normal();
    if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
    return abs;
}

Result<std::vector<InputItem>> collect_inputs(const std::vector<fs::path>& paths,
                                              const fs::path& output, const fs::path& temp_output,
                                              std::vector<std::string>& notes,
                                              const std::vector<fs::path>& also_leave_out) {
    std::vector<fs::path> leave_out;
    std::vector<fs::path> left_out = {output, temp_output};
    left_out.insert(left_out.end(), also_leave_out.begin(), also_leave_out.end());
    for (const fs::path& p : left_out) {
        if (p.empty()) continue;
        VARLO_TRY(fs::path abs, absolute_path(p));
        leave_out.push_back(std::move(abs));
    }

    std::vector<InputItem> items;
    // Top-level names clash regardless of case: the archive must also
    // extract onto file systems that ignore case.
    std::unordered_set<std::string> used;
    for (const fs::path& chosen : paths) {
        if (chosen.empty()) return CoreError::io_condition("cannot make an empty path absolute");
        VARLO_TRY(const fs::path abs, absolute_path(chosen));
        auto meta = platform::query_metadata(abs);
        if (!meta) {
            return CoreError::invalid_input(
                fmt::format("Nie mozna odczytac {}: {}", display(abs), io_text(meta.error())));
        }
        if (meta->type == NodeType::link) {
            notes.push_back(display(abs) + " (dowiazanie symboliczne)");
            continue;
        }
        if (meta->type == NodeType::special) {
            notes.push_back(special_note(abs));
            continue;
        }

        const std::string base = top_level_name(abs);
        std::string name = base;
        for (std::uint32_t n = 2; used.contains(lower_text(name)); ++n)
            name = numbered_name(fs::path(base), n).native();
        if (!extractable_name(name)) {
            notes.push_back(refused_name_note(abs));
            continue;
        }
        used.insert(lower_text(name));

        const bool is_dir = meta->type == NodeType::dir;
        items.push_back(InputItem{abs, name, is_dir ? 0 : meta->size, meta->created, meta->modified,
                                  meta->attributes, is_dir, fs::path(), meta->permissions});
        if (is_dir) walk_folder(abs, name, leave_out, items, notes);
    }
    if (items.empty()) return CoreError::invalid_input("Brak plikow do spakowania.");
    return items;
}

std::vector<fs::path> expand_inputs(const std::vector<fs::path>& paths) {
    std::vector<fs::path> out;
    std::vector<fs::path> stack(paths.rbegin(), paths.rend());
    while (!stack.empty()) {
        fs::path p = std::move(stack.back());
        stack.pop_back();
        auto meta = platform::query_metadata(p);
        if (!meta) {
            out.push_back(std::move(p));  // whoever reads it reports the error
            continue;
        }
        if (meta->type == NodeType::link || meta->type == NodeType::special) continue;
        if (meta->type != NodeType::dir) {
            out.push_back(std::move(p));
            continue;
        }
        auto names = platform::list_directory_names(p);
        if (!names) continue;
        std::sort(names->begin(), names->end());
        for (auto it = names->rbegin(); it != names->rend(); ++it) stack.push_back(p / *it);
    }
    return out;
}

std::uint64_t count_input_files(const std::vector<InputItem>& items) {
    return static_cast<std::uint64_t>(
        std::count_if(items.begin(), items.end(), [](const InputItem& i) { return !i.is_dir; }));
}

CoreError changed_file_error(const fs::path& path, const IoError& error) {
    return CoreError::invalid_input(
        fmt::format("Nie można otworzyć {}: {}", display(path), error.text()));
}

std::optional<std::string> vanished_note(const InputItem& item, const CoreError& error) {
    if (!platform::is_condition(error, platform::IoCondition::not_found) &&
        !platform::is_condition(error, platform::IoCondition::not_folder))
        return std::nullopt;
    return display(item.source) + " (plik zniknal w trakcie pakowania)";
}

CoreError open_input_error(const InputItem& item, const CoreError& error) {
    if (const IoError* io = error.io_error()) return changed_file_error(item.source, *io);
    return CoreError::invalid_input(
        fmt::format("Nie można otworzyć {}: {}", display(item.source), error.message()));
}

// ---------------------------------------------------------------------------
// Own-format writer

namespace {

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

// The record of a file that is gone since the listing, or the failure to
// open it otherwise.
Result<InputRecord> unopened(const InputItem& item, const CoreError& error) {
    std::optional<std::string> note = vanished_note(item, error);
    if (!note) return open_input_error(item, error);
    InputRecord record;
    record.vanished = std::move(note);
    return record;
}

// Reads up to `len` bytes at `offset` (fewer only at the end of the file).
// The holes of a sparse file are not read but filled with zeros (a recycled
// block holds whatever it held before), so a file that is mostly holes packs
// at the speed of its digest.
Result<std::size_t> read_sparse(platform::FileHandle& file, platform::FileHandle::Extent& extent,
                                std::uint64_t offset, std::uint8_t* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        const std::uint64_t at = offset + got;
        if (at >= extent.end) extent = file.extent_at(at);
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(len - got, extent.end - at));
        if (extent.hole) {
            std::memset(buf + got, 0, n);
            got += n;
            continue;
        }
        VARLO_TRY(const std::size_t r, file.pread_some(buf + got, n, at));
        got += r;
        if (r < n) break;  // the end of the file
    }
    return got;
}

// The files' digests, made on the reader or the workers (OrderedDigests),
// and which file each block in flight belongs to: the reader notes a
// block's place before handing it over, the worker that takes the block
// looks it up and hashes it unless the reader did.
class BlockPlaces {
public:
    struct Place {
        std::uint64_t file = 0;  // the item's number
        std::uint64_t position = 0;
        std::optional<std::uint64_t> blocks;  // known when the block ended the file
        bool hashed = false;  // by the reader already
    };

    explicit BlockPlaces(const CancelFlag& cancel) : digests_(cancel) {}

    void note(std::uint64_t index, Place place) {
        std::lock_guard lock(m_);
        places_[index] = place;
    }
    // Hashes the block `index` into its file's digest.
    Status hash(std::uint64_t index, std::span<const std::uint8_t> data) {
        Place place;
        {
            std::lock_guard lock(m_);
            const auto it = places_.find(index);
            if (it == places_.end()) internal_error("blok bez pliku");
            place = it->second;
            places_.erase(it);
        }
        if (place.hashed) return {};
        return digests_.add(place.file, place.position, place.blocks, index, data);
    }
    OrderedDigests& digests() { return digests_; }

private:
    std::mutex m_;
    std::unordered_map<std::uint64_t, Place> places_;
    OrderedDigests digests_;
};

// What encrypting a frame needs: the archive's layers and its id.
struct FrameKeys {
    const CipherSet* ciphers = nullptr;
    const std::array<std::uint8_t, ARCHIVE_ID_LEN>* archive_id = nullptr;
};

// The keys of an archive being written, derived on a thread of their own
// while the first blocks are read and compressed: the workers wait here only
// to encrypt, so the frames and their order are those of a run that had the
// keys first.
class KeyGate {
public:
    KeyGate() = default;
    explicit KeyGate(FrameKeys ready) : ready_(true), keys_(ready) {}
    KeyGate(const KeyGate&) = delete;
    KeyGate& operator=(const KeyGate&) = delete;

    void open(FrameKeys keys) {
        std::lock_guard lock(m_);
        keys_ = keys;
        ready_ = true;
        cv_.notify_all();
    }
    void fail(CoreError error) {
        std::lock_guard lock(m_);
        error_ = std::move(error);
        ready_ = true;
        cv_.notify_all();
    }
    // Whether the keys (or the failure to derive them) are there.
    bool is_open() {
        std::lock_guard lock(m_);
        return ready_;
    }
    // Waits a few milliseconds at most for the keys.
    void wait_briefly() {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return ready_; });
    }
    // The keys once they are there; cancelled as soon as the flag rises
    // (it is looked at every few milliseconds while waiting).
    Result<FrameKeys> wait(const CancelFlag& cancel) {
        std::unique_lock lock(m_);
        while (!ready_) {
            if (is_cancelled(cancel)) return CoreError::cancelled();
            cv_.wait_for(lock, std::chrono::milliseconds(10));
        }
        if (error_) return error_->clone();
        return keys_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool ready_ = false;
    FrameKeys keys_;
    std::optional<CoreError> error_;
};

// What the blocks read but not yet in the archive hold. While the keys are
// derived nothing can be written and Argon2id's memory is in use: the
// reader then goes on only while the blocks on their way (each counted as a
// whole block: its buffer may be) and the drafts the writer keeps for the
// keys (by what they really hold, so a compressed one counts for its
// compressed size) stay within `budget`. Compressed blocks thus let more of
// the input through while the key is derived than whole blocks would, in
// the same memory. Once the keys are there, the pipeline's tokens alone
// bound the blocks.
class HeldBlocks {
public:
    HeldBlocks(KeyGate& gate, std::uint64_t block_size, std::uint64_t budget,
               const CancelFlag& cancel)
        : gate_(gate), block_size_(block_size), budget_(budget), cancel_(cancel) {}

    // Before a block is read.
    Status room_for() {
        while (!gate_.is_open()) {
            const std::uint64_t on_the_way = on_the_way_.load(std::memory_order_relaxed);
            if (kept_.load(std::memory_order_relaxed) + (on_the_way + 1) * block_size_ <= budget_)
                return {};
            if (is_cancelled(cancel_)) return CoreError::cancelled();
            gate_.wait_briefly();
        }
        return {};
    }
    // A block handed to the workers; its output taken by the writer.
    void sent() { on_the_way_.fetch_add(1, std::memory_order_relaxed); }
    void taken() { on_the_way_.fetch_sub(1, std::memory_order_relaxed); }
    // Bytes the writer keeps for the keys; put out.
    void keep(std::uint64_t n) { kept_.fetch_add(n, std::memory_order_relaxed); }
    void put_out(std::uint64_t n) { kept_.fetch_sub(n, std::memory_order_relaxed); }

private:
    KeyGate& gate_;
    const std::uint64_t block_size_;
    const std::uint64_t budget_;
    const CancelFlag& cancel_;
    std::atomic<std::uint64_t> on_the_way_{0};
    std::atomic<std::uint64_t> kept_{0};
};

// Reads one file into blocks of `block_size` bytes and hands them over; the
// file's frames are consecutive and only its last one may be short. A block
// is filled until it is full or the file ends; its buffer starts at the size
// the listing promises (plus one byte to see the end) and grows only for a
// file that grew. The cancel flag is read and `held` asked before every block.
Result<InputRecord> read_one_file(const InputItem& item, std::uint64_t number, InputOpener& opener,
                                  std::uint32_t block_size, BlockPlaces& places, HeldBlocks& held,
                                  BlockSender& sender) {
    auto file = opener.open(item);
    if (!file) return unopened(item, file.error());
    // Holes are looked for only in files of more than one block; smaller
    // ones are read at once.
    platform::FileHandle::Extent extent{
        false, item.size > block_size ? 0 : std::numeric_limits<std::uint64_t>::max()};
    InputRecord record;
    record.first_frame = sender.next_index();
    // The reader hashes the file's blocks itself while the workers have
    // work waiting (it would only wait for room meanwhile); from the first
    // block the workers are left waiting for, the rest of the file is
    // hashed on the workers.
    bool reader_hashes = true;
    for (bool more = true; more;) {
        if (sender.cancel_requested()) return CoreError::cancelled();
        VARLO_CHECK(held.room_for());
        const std::uint64_t expected = item.size > record.size ? item.size - record.size : 0;
        // A whole block's room from the run's buffers (recycled, never
        // zero-filled); only what the file gives is read into it.
        BlockBuffer block = sender.buffer(block_size);
        block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(expected + 1, block_size)));
        std::size_t filled = 0;
        for (;;) {
            const std::size_t want = block.size() - filled;
            VARLO_TRY(const std::size_t got,
                      in_file(read_sparse(*file, extent, record.size + filled,
                                          block.data() + filled, want),
                              item.source));
            filled += got;
            if (got < want) {
                more = false;  // the end of the file
                break;
            }
            if (block.size() == block_size) break;  // a full block; the file may go on
            block.resize(std::min<std::size_t>(block_size, 2 * block.size()));
        }
        if (filled == 0) break;
        block.resize(filled);
        record.size += filled;
        // A block that reached the end of the file tells the file's block count.
        const std::uint64_t position = sender.next_index() - record.first_frame;
        const BlockPlaces::Place place{
            number, position,
            more ? std::optional<std::uint64_t>() : std::optional<std::uint64_t>(position + 1),
            reader_hashes && sender.jobs_waiting() > 0};
        reader_hashes = place.hashed;
        if (place.hashed)
            VARLO_CHECK(places.digests().add(number, position, place.blocks, sender.next_index(),
                                             block));
        places.note(sender.next_index(), place);
        held.sent();
        VARLO_CHECK(sender.send_block(std::move(block), static_cast<std::uint8_t>(FrameKind::data)));
    }
    record.packed = packed_item(item, &*file, record.size);
    (void)file->close();
    record.frames = sender.next_index() - record.first_frame;
    if (record.frames == 0)
        record.sha256 = hex_lower(sha256({}));
    else
        places.digests().end(number, record.frames);
    return record;
}

// Files up to this size are read whole by the helpers ahead of the
// producer: for them the system calls cost more than the bytes. Larger ones
// are read by the producer block by block into the run's buffers.
constexpr std::uint64_t READ_AHEAD_MAX = 256 * 1024;

// A small file read whole on a helper thread: its one block (none when it
// is empty), its digest and what it was on the open file.
struct FileAhead {
    std::optional<CoreError> unopened;  // why it could not be opened, as the opener said
    std::optional<CoreError> error;     // it could not be read
    bool whole = false;  // false: it grew past its listed size; the producer reads it itself
    BlockBuffer bytes;
    std::string sha256;
    PackedItem packed;
};

// Whether `item` is read ahead, and then the bytes it holds until it is
// handed over. It must fit one block with room to see its end, as
// read_one_file would read it: then the blocks are the same.
std::optional<std::uint64_t> read_ahead_cost(const InputItem& item, std::uint32_t block_size) {
    if (item.is_dir || item.size > READ_AHEAD_MAX || item.size + 1 > block_size)
        return std::nullopt;
    return item.size + 1;
}

// Reads a small file as read_one_file reads its first block: the listed size
// and one byte more, so that a file that grew is seen (and left to the producer).
FileAhead read_file_ahead(const InputItem& item, InputOpener& opener) {
    FileAhead ahead;
    auto file = opener.open(item);
    if (!file) {
        ahead.unopened = std::move(file).error();
        return ahead;
    }
    // Fresh memory of the file's size: a run's buffers are a block large each.
    ahead.bytes = BlockBuffer(static_cast<std::size_t>(item.size + 1));
    platform::FileHandle::Extent whole_file{false, std::numeric_limits<std::uint64_t>::max()};
    auto got = in_file(read_sparse(*file, whole_file, 0, ahead.bytes.data(), ahead.bytes.size()),
                       item.source);
    if (!got) {
        ahead.error = std::move(got).error();
        return ahead;
    }
    if (*got == ahead.bytes.size()) return ahead;
    ahead.whole = true;
    ahead.bytes.resize(*got);
    ahead.sha256 = hex_lower(sha256(ahead.bytes));
    ahead.packed = packed_item(item, &*file, *got);
    (void)file->close();
    return ahead;
}

// Hands over a file read ahead: its one block, hashed already.
Result<InputRecord> send_file_ahead(FileAhead& ahead, std::uint64_t number, BlockPlaces& places,
                                    HeldBlocks& held, BlockSender& sender) {
    InputRecord record;
    record.first_frame = sender.next_index();
    record.size = ahead.bytes.size();
    if (!ahead.bytes.empty()) {
        if (sender.cancel_requested()) return CoreError::cancelled();
        VARLO_CHECK(held.room_for());
        places.note(sender.next_index(), BlockPlaces::Place{number, 0, 1, true});
        held.sent();
        VARLO_CHECK(sender.send_block(std::move(ahead.bytes),
                                      static_cast<std::uint8_t>(FrameKind::data)));
    }
    record.frames = sender.next_index() - record.first_frame;
    record.sha256 = std::move(ahead.sha256);
    record.packed = std::move(ahead.packed);
    return record;
}

// The pipeline's producer: every item in order, the cancel flag read before
// each and before every block. Small files are opened and read ahead by
// helpers of the run; the producer reads the others itself.
Result<std::vector<InputRecord>> read_inputs_stage(const std::vector<InputItem>& items,
                                                   std::uint32_t block_size, BlockPlaces& places,
                                                   HeldBlocks& held, std::uint64_t helpers,
                                                   BlockSender& sender) {
    std::vector<InputRecord> records;
    records.reserve(items.size());
    InputOpener opener;
    std::vector<FileAhead> read_ahead(items.size());
    std::vector<InputOpener> helper_openers(helpers);
    // The files read ahead hold at most one block's worth together: for
    // files of a few kilobytes that is hundreds of them.
    ItemsAhead ahead(
        sender, helpers, items.size(), block_size,
        [&](std::size_t i) { return read_ahead_cost(items[i], block_size); },
        [&](std::size_t helper, std::size_t i) {
            read_ahead[i] = read_file_ahead(items[i], helper_openers[helper]);
        });
    for (std::size_t i = 0; i < items.size(); ++i) {
        const InputItem& item = items[i];
        if (sender.cancel_requested()) return CoreError::cancelled();
        if (item.is_dir) {
            records.push_back(InputRecord{std::nullopt, 0, 0, 0, packed_item(item, nullptr, 0)});
            continue;
        }
        VARLO_TRY(const bool was_read_ahead, ahead.take(i));
        if (was_read_ahead) {
            FileAhead file = std::move(read_ahead[i]);
            if (file.unopened) {
                VARLO_TRY(InputRecord record, unopened(item, *file.unopened));
                records.push_back(std::move(record));
                continue;
            }
            if (file.error) return std::move(*file.error);
            if (file.whole) {
                VARLO_TRY(InputRecord record, send_file_ahead(file, i, places, held, sender));
                records.push_back(std::move(record));
                continue;
            }
        }
        // A failure raises the run's stop flag as the producer returns.
        VARLO_TRY(InputRecord record,
                  read_one_file(item, i, opener, block_size, places, held, sender));
        records.push_back(std::move(record));
    }
    return records;
}

// Compressed blocks the workers leave to the writing thread to encrypt.
// Sealing a frame is cheap next to compressing it, and the writer, which
// only writes, is idle much of the time: every frame it seals is one a
// worker does not, so the workers only compress while the writer keeps up.
// A worker leaves its draft here when no other output is waiting for the
// writer (it would wait for this one) or while the keys are still being
// derived (nobody can seal yet, and a worker had better compress the next
// block than wait); else it seals the frame itself. Who sealed a frame
// never changes its bytes.
class UnsealedDrafts {
public:
    // Counts an output on its way to the writer; takes `draft` for the
    // writer to seal when nothing else waits for the writer.
    bool leave(std::uint64_t index, FrameDraft& draft, bool keys_ready) {
        std::lock_guard lock(m_);
        const bool writer_idle = on_the_way_ == 0;
        ++on_the_way_;
        if (keys_ready && !writer_idle) return false;
        drafts_.emplace(index, std::move(draft));
        return true;
    }
    // The writer takes the output of block `index`: its draft if its
    // worker left it unsealed.
    std::optional<FrameDraft> take(std::uint64_t index) {
        std::lock_guard lock(m_);
        if (on_the_way_ > 0) --on_the_way_;
        const auto it = drafts_.find(index);
        if (it == drafts_.end()) return std::nullopt;
        std::optional<FrameDraft> d(std::move(it->second));
        drafts_.erase(it);
        return d;
    }

private:
    std::mutex m_;
    std::unordered_map<std::uint64_t, FrameDraft> drafts_;
    std::uint64_t on_the_way_ = 0;  // outputs the writer has not taken yet
};

// A draft kept for the keys holds only its bytes: a compressed one its
// frame, a stored one its block (it gets its frame when it is sealed). A
// buffer mostly unused (a short block, a well compressed one: the run's
// buffers are a whole block large) is copied into memory of its own size.
void keep_compact(FrameDraft& draft) {
    const auto compact = [](BlockBuffer& b) {
        if (b.size() <= b.capacity() / 2) b = BlockBuffer(std::span<const std::uint8_t>(b));
    };
    if (draft.flags == FRAME_STORED) {
        draft.frame = BlockBuffer();
        compact(draft.block);
    } else {
        compact(draft.frame);
    }
}

// The pipeline's workers: each compresses with its own context (none for
// store), then either leaves the draft to the writer or, once the keys are
// there, encrypts the block into a complete frame itself.
BlockWorkerFactory encode_worker(KeyGate& gate, BlockPlaces& places, UnsealedDrafts& unsealed,
                                 std::uint64_t overhead, int level, const CancelFlag& cancel) {
    return [&gate, &places, &unsealed, overhead, level, &cancel]() -> Result<BlockWorker> {
        std::shared_ptr<ZstdCompressor> compressor;
        if (level > 0) compressor = std::make_shared<ZstdCompressor>(level);
        return BlockWorker([&gate, &places, &unsealed, overhead, &cancel,
                            compressor](BlockJob& job) -> Result<BlockOutput> {
            const std::uint64_t raw_len = job.data.size();
            Result<BlockBuffer> frame = [&]() -> Result<BlockBuffer> {
                VARLO_CHECK(places.hash(job.index, job.data));
                BlockBuffer room = job.buffer(frame_room(job.data.size(), overhead));
                VARLO_TRY(FrameDraft draft,
                          compress_frame(compressor.get(), job.index,
                                         static_cast<FrameKind>(job.tag), std::move(job.data),
                                         overhead, std::move(room)));
                // Left to the writer: the output is empty, the writer seals it.
                if (unsealed.leave(job.index, draft, gate.is_open())) return BlockBuffer();
                VARLO_TRY(const FrameKeys keys, gate.wait(cancel));
                return seal_frame(*keys.ciphers, *keys.archive_id, std::move(draft));
            }();
            if (!frame) {
                // The blocks after this one may wait for a digest that stops here.
                places.digests().fail_from(job.index);
                return std::move(frame).error();
            }
            return BlockOutput{std::move(*frame), raw_len};
        });
    };
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

namespace {
std::mutex g_seeds_mutex;
std::optional<FixedPackSeeds> g_seeds;

std::optional<FixedPackSeeds> fixed_seeds() {
    std::lock_guard lock(g_seeds_mutex);
    return g_seeds;
}

std::int64_t unix_now() {
    if (const auto seeds = fixed_seeds()) return seeds->created_unix;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return secs > 0 ? static_cast<std::int64_t>(secs) : 0;
}
}  // namespace

namespace {

// write_container with keys that may still be on their way: the job's
// header check, cipher set and archive id are read only once the gate has
// opened; everything else is final from the start.
Result<WrittenArchive> write_frames(const ContainerJob& job, KeyGate& gate,
                                    platform::FileHandle file) {
    BufferedOutput out(file, job.output);
    const Header& header = job.header;
    std::uint64_t position = header.length();
    // The header goes out before the first frame, when its check is known.
    bool header_written = false;
    auto write_header = [&]() -> Status {
        if (header_written) return {};
        VARLO_CHECK(gate.wait(job.cancel));
        VARLO_CHECK(out.write(header.to_bytes()));
        VARLO_CHECK(out.write(header.check));
        header_written = true;
        return {};
    };

    const std::uint64_t threads = std::max<std::uint64_t>(job.threads, 1);
    const std::uint32_t block_size = job.options.block_size;
    auto report_progress = [&](std::uint64_t done, ProgressPhase phase) {
        if (job.progress) job.progress(Progress{{}, done, job.total, threads, phase});
    };

    std::vector<std::uint64_t> offsets;
    std::uint64_t raw_bytes = 0;
    const PipelinePlan plan{threads, block_size};
    // Files are hashed on the workers, not by the one thread that reads them.
    BlockPlaces places(job.cancel);
    // Whatever ends the run early frees the workers waiting for a block
    // before theirs to be hashed.
    const auto abandoning = [&places](auto result) {
        if (!result) places.digests().abandon();
        return result;
    };
    // While the keys are derived, the blocks read meanwhile hold what one
    // block per worker (and one more) would: as many blocks as that when
    // they do not compress, more when they do.
    HeldBlocks held(gate, block_size, (threads + 1) * std::uint64_t{block_size}, job.cancel);
    UnsealedDrafts unsealed;
    // Drafts the writer keeps, in block order, until the keys are there.
    std::deque<FrameDraft> waiting;
    const auto put_frame = [&](std::span<const std::uint8_t> bytes, std::uint64_t raw_len) -> Status {
        VARLO_CHECK(out.write(bytes));
        offsets.push_back(position);
        position += bytes.size();
        raw_bytes += raw_len;
        report_progress(raw_bytes, ProgressPhase::packing);
        return {};
    };
    const auto seal_and_put = [&](FrameDraft draft) -> Status {
        VARLO_TRY(const FrameKeys keys, gate.wait(job.cancel));
        const std::uint64_t raw_len = draft.raw_len;
        const BlockBuffer frame = seal_frame(*keys.ciphers, *keys.archive_id, std::move(draft));
        return put_frame(frame, raw_len);
    };
    // The header, then whatever waited for the keys (nothing once it is out).
    const auto put_waiting = [&]() -> Status {
        VARLO_CHECK(write_header());
        while (!waiting.empty()) {
            FrameDraft draft = std::move(waiting.front());
            waiting.pop_front();
            const std::uint64_t kept = draft.frame.size() + draft.block.size();
            VARLO_CHECK(seal_and_put(std::move(draft)));
            held.put_out(kept);
        }
        return {};
    };
    auto records = run_pipeline(
        plan, job.cancel,
        [&](BlockSender& sender) {
            return abandoning(read_inputs_stage(job.items, block_size, places, held,
                                                helpers_ahead(threads), sender));
        },
        encode_worker(gate, places, unsealed, SUITE_OVERHEAD[static_cast<std::size_t>(job.suite)],
                      zstd_level(job.options.level), job.cancel),
        [&](std::uint64_t index, BlockOutput& frame) -> Status {
            return abandoning([&]() -> Status {
                held.taken();
                std::optional<FrameDraft> draft = unsealed.take(index);
                // Without the keys the draft waits here, by what it holds,
                // and its place in the pipeline goes to the next block.
                if (draft && !gate.is_open()) {
                    keep_compact(*draft);
                    held.keep(draft->frame.size() + draft->block.size());
                    waiting.push_back(std::move(*draft));
                    return {};
                }
                VARLO_CHECK(put_waiting());
                if (draft) return seal_and_put(std::move(*draft));
                return put_frame(frame.bytes, frame.raw_len);
            }());
        });
    if (!records) {
        (void)out.flush();
        return std::move(records).error();
    }
    for (std::size_t i = 0; i < records->size(); ++i) {
        InputRecord& rec = (*records)[i];
        if (job.items[i].is_dir || rec.sha256 || rec.vanished) continue;
        const std::optional<Sha256Digest> sum = places.digests().take(i);
        if (!sum) internal_error("plik bez skrótu");
        rec.sha256 = hex_lower(*sum);
    }
    VARLO_CHECK(put_waiting());
    report_progress(raw_bytes, ProgressPhase::finishing);

    WrittenArchive written;
    PackReport& report = written.report;
    archive::Manifest manifest;
    manifest.format = "varlo";
    manifest.version = 1;
    manifest.created_unix = job.created_unix;
    manifest.tool = fmt::format("Varlo {}", PRODUCT_VERSION);
    manifest.data_frames = offsets.size();
    manifest.total_size = raw_bytes;
    manifest.entries.reserve(job.items.size());
    for (std::size_t i = 0; i < job.items.size(); ++i) {
        const InputItem& item = job.items[i];
        InputRecord& rec = (*records)[i];
        if (rec.vanished) {
            written.skipped.push_back(std::move(*rec.vanished));
            continue;
        }
        archive::Entry e;
        e.path = item.name;
        e.attributes = item.attributes;
        e.created = item.created;
        e.modified = item.modified;
        if (item.is_dir) {
            e.kind = archive::EntryKind::dir;
            ++report.dirs;
        } else {
            e.kind = archive::EntryKind::file;
            e.size = rec.size;
            e.sha256 = std::move(rec.sha256);
            e.first_frame = rec.first_frame;
            e.frames = rec.frames;
            e.offset = rec.first_frame < offsets.size() ? offsets[rec.first_frame] : 0;
            if (rec.size != item.size) report.changed.push_back(item.name);
            ++report.files;
        }
        manifest.entries.push_back(std::move(e));
        written.packed.push_back(std::move(rec.packed));
    }
    std::string json = archive::manifest_to_json(manifest);
    if (json.size() > archive::MAX_MANIFEST_SIZE)
        return CoreError::invalid_input("Za duzo plikow w jednym archiwum.");

    ZstdCompressor list_compressor(job.options.level == Level::max ? 19 : 6);
    VARLO_TRY(
        const std::vector<std::uint8_t> list_frame,
        encode_frame(job.ciphers, job.archive_id, &list_compressor, manifest.data_frames,
                     FrameKind::file_list, std::vector<std::uint8_t>(json.begin(), json.end())));
    const std::uint64_t manifest_offset = position;
    VARLO_CHECK(out.write(list_frame));
    position += list_frame.size();
    const Trailer trailer{manifest_offset, position + Trailer::SIZE};
    VARLO_CHECK(out.write(trailer.to_bytes()));
    VARLO_CHECK(out.flush());
    VARLO_CHECK(in_file(file.sync(), job.output));
    VARLO_CHECK(in_file(file.close(), job.output));

    report.output = job.output;
    report.format = ArchiveFormat::varlo;
    report.bytes_in = raw_bytes;
    report.bytes_out = trailer.archive_len;
    report.encryption = std::string(description(job.suite));
    report.threads = threads;
    report.seconds = seconds_since(job.start);
    return written;
}

}  // namespace

Result<WrittenArchive> write_container(const ContainerJob& job, platform::FileHandle file) {
    const std::array<std::uint8_t, ARCHIVE_ID_LEN> id = [&] {
        std::array<std::uint8_t, ARCHIVE_ID_LEN> a{};
        std::copy(job.archive_id.begin(), job.archive_id.end(), a.begin());
        return a;
    }();
    KeyGate gate(FrameKeys{&job.ciphers, &id});
    return write_frames(job, gate, std::move(file));
}

// ---------------------------------------------------------------------------
// Pack driver

namespace {

CoreError exists_error(const fs::path& path) {
    return CoreError::invalid_input(fmt::format("Plik {} juz istnieje.", display(path)));
}

// What this build cannot write yet is refused before anything is read.
Status refuse_unbuilt(const PackOptions& options) {
    // The single-stream and read-only formats are never written (unless a
    // row of the table brings a writer for one).
    const bool has_writer = format_row(options.format).writer != nullptr;
    if (!has_writer && !is_writable(options.format))
        return CoreError::unsupported(
            fmt::format("tworzenie archiwów {}", display_name(options.format)));
    if (!has_writer)
        return CoreError::unsupported(
            fmt::format("zapis formatu {} nie jest jeszcze dostępny w tej wersji programu",
                        display_name(options.format)));
    return {};
}

// The option checks that need nothing but the options, in their fixed order.
Status check_pack_options(const PackOptions& options) {
    if (options.sfx_stub) {
        if (options.format != ArchiveFormat::varlo)
            return CoreError::invalid_input(
                "Archiwum samorozpakowujące się można utworzyć tylko w formacie .varlo.");
        if (options.volume_size != 0)
            return CoreError::invalid_input(
                "Archiwum samorozpakowującego się nie da się podzielić na części.");
    } else if ((options.key_file || options.fido) && options.format != ArchiveFormat::varlo) {
        return CoreError::invalid_input(
            "Plik-klucz i klucz FIDO2 działają tylko w formacie .varlo.");
    }
    // Splitting refuses parts this small; asked now, before anything is written.
    if (options.volume_size != 0 && options.volume_size < MIN_PART_SIZE)
        return CoreError::invalid_input("Część musi mieć co najmniej 64 KiB.");
    return refuse_unbuilt(options);
}

// The Argon2id salt: 32 random bytes, hashed together with the extra
// entropy when there is some.
Result<std::array<std::uint8_t, ARGON2_SALT_LEN>> argon2_salt(
    const std::optional<std::array<std::uint8_t, 32>>& extra) {
    std::array<std::uint8_t, ARGON2_SALT_LEN> salt{};
    VARLO_CHECK(fill_random(salt));
    if (extra) {
        StreamDigest mix(StreamDigest::Algo::sha256);
        mix.update(
            {reinterpret_cast<const std::uint8_t*>(ENTROPY_LABEL.data()), ENTROPY_LABEL.size()});
        mix.update(salt);
        mix.update(*extra);
        mix.finish(salt);
    }
    return salt;
}

struct SealedHeader {
    Header header;
    CipherSet ciphers;
    std::array<std::uint8_t, ARCHIVE_ID_LEN> id{};
};

// Builds the header with its salts; without a password also its check and
// the archive id (a password's keys come from derive_header_keys).
Result<SealedHeader> build_header(const PackOptions& options, Suite suite,
                                  std::vector<std::uint8_t> extensions) {
    SealedHeader out;
    Header& h = out.header;
    h.version = extensions.empty() ? 1 : 2;
    h.flags = options.password ? HEADER_ENCRYPTED : 0;
    h.suite = static_cast<std::uint8_t>(suite);
    h.compression = compression_byte(options.level);
    h.zstd_level = zstd_level(options.level);
    h.block_size = options.block_size;
    if (options.password) h.kdf = options.kdf;
    VARLO_TRY(h.argon2_salt, argon2_salt(options.extra_entropy));
    VARLO_CHECK(fill_random(h.hkdf_salt));
    if (const auto seeds = fixed_seeds()) {
        h.argon2_salt = seeds->argon2_salt;
        h.hkdf_salt = seeds->hkdf_salt;
    }
    h.extensions = std::move(extensions);
    VARLO_CHECK(h.validate());
    if (!options.password) {
        h.check = plain_header_check(h);
        out.id = archive_id(h);
    }
    return out;
}

// The keys of a password's archive: the header's check, the cipher layers
// and the archive id.
Status derive_header_keys(SealedHeader& sealed, const PackOptions& options, Suite suite,
                          std::span<const std::uint8_t> factor_blob) {
    Header& h = sealed.header;
    VARLO_TRY(KeySet keys, derive_keys(options.password->span(), h.argon2_salt, h.hkdf_salt,
                                       options.kdf, factor_blob));
    hmac_sha512(keys.header_mac_key.span(), {h.to_bytes()}, h.check);
    sealed.ciphers = CipherSet(suite, keys);
    keys.release();
    sealed.id = archive_id(h);
    return {};
}

// Derives a password's keys into `sealed` on a thread of its own and opens
// `gate` with them, or fails it with why; the factor blob, when there is
// one, is released as soon as it has served.
platform::Thread start_deriving(KeyGate& gate, SealedHeader& sealed, const PackOptions& options,
                                Suite suite, SecretBuffer* factor_blob) {
    return platform::Thread::start("klucze", [&gate, &sealed, &options, suite, factor_blob] {
        Status derived =
            derive_header_keys(sealed, options, suite,
                               factor_blob ? factor_blob->span() : std::span<const std::uint8_t>());
        if (factor_blob) factor_blob->release();
        if (derived)
            gate.open(FrameKeys{&sealed.ciphers, &sealed.id});
        else
            gate.fail(std::move(derived).error());
    });
}

// A password's keys derived from the moment the options are known: the
// header with its salts is made at once and Argon2id runs on a thread of
// its own while the inputs are collected. Only for a password alone: a key
// file or a FIDO2 key is enrolled after the inputs are collected, as the
// user expects to be asked then.
class EarlyKeys final : public EarlyWrite {
public:
    // Nothing when the job has no such keys or the header cannot be made
    // now (begin() then makes it and tells why it failed).
    static std::unique_ptr<EarlyWrite> start(const PackOptions& options) {
        if (!options.password || options.password->empty() || options.suite == Suite::none ||
            options.key_file || options.fido)
            return nullptr;
        Result<SealedHeader> sealed = build_header(options, options.suite, {});
        if (!sealed) return nullptr;
        auto early = std::unique_ptr<EarlyKeys>(new EarlyKeys(std::move(*sealed)));
        EarlyKeys* e = early.get();
        e->deriving_ = start_deriving(e->gate_, e->sealed_, options, options.suite, nullptr);
        return early;
    }
    ~EarlyKeys() override { deriving_.join(); }

    SealedHeader& sealed() { return sealed_; }
    KeyGate& gate() { return gate_; }
    void join() { deriving_.join(); }

private:
    explicit EarlyKeys(SealedHeader sealed) : sealed_(std::move(sealed)) {}
    SealedHeader sealed_;
    KeyGate gate_;
    platform::Thread deriving_;
};

// The own format's writer: the header sealed with its salts, second
// factors and keys, then the container. The keys of a password are derived
// on their own thread while the first blocks are read and compressed (from
// before the inputs were collected when they came early).
class OwnWriteSession final : public WriteSession {
public:
    OwnWriteSession(const WriteJob& job, Suite suite, SealedHeader sealed, SecretBuffer factor_blob,
                    EarlyKeys* early = nullptr)
        : job_(job),
          suite_(suite),
          sealed_(std::move(sealed)),
          factor_blob_(std::move(factor_blob)),
          early_(early) {}

    Result<WrittenArchive> write(platform::FileHandle file) override {
        SealedHeader& sealed = early_ ? early_->sealed() : sealed_;
        const ContainerJob container{sealed.header, job_.options, job_.threads, job_.items,
                                     job_.cancel,   sealed.ciphers, sealed.id,  job_.progress,
                                     job_.total,    job_.output,  suite_,     job_.start,
                                     unix_now()};
        // Told before any file is read: what a front end does on it (a
        // cancel) comes before the first block.
        const auto deriving_key = [&] {
            if (job_.progress)
                job_.progress(
                    Progress{{}, 0, job_.total, job_.threads, ProgressPhase::deriving_key});
        };
        Result<WrittenArchive> written = CoreError::cancelled();
        if (!job_.options.password) {
            KeyGate gate(FrameKeys{&sealed_.ciphers, &sealed_.id});
            written = write_frames(container, gate, std::move(file));
        } else if (early_) {
            deriving_key();
            written = write_frames(container, early_->gate(), std::move(file));
            early_->join();
        } else {
            deriving_key();
            KeyGate gate;
            platform::Thread deriving =
                start_deriving(gate, sealed_, job_.options, suite_, &factor_blob_);
            written = write_frames(container, gate, std::move(file));
            deriving.join();
        }
        sealed.ciphers = CipherSet();
        return written;
    }

private:
    const WriteJob& job_;
    Suite suite_;
    SealedHeader sealed_;
    SecretBuffer factor_blob_;  // released as soon as the keys are derived
    EarlyKeys* early_;          // the job's, when its keys came early
};

class OwnFormatWriter final : public FormatWriter {
public:
    Status check(const PackOptions& options) const override {
        if (options.block_size < 1 || options.block_size > MAX_BLOCK_SIZE)
            return CoreError::invalid_input("Niedozwolony rozmiar bloku.");
        return {};
    }

    // The plan may lower the count to what memory allows; every snapshot and
    // the report show the count that really works.
    std::uint64_t plan_threads(const PackOptions& options, std::uint64_t threads) const override {
        const PipelineCost cost{options.block_size,
                                frame_encoder_memory(zstd_level(options.level), options.block_size)};
        return plan_pipeline(threads, cost).workers;
    }

    std::unique_ptr<EarlyWrite> start_early(const PackOptions& options) const override {
        return EarlyKeys::start(options);
    }

    Result<std::unique_ptr<WriteSession>> begin(const WriteJob& job) const override {
        const PackOptions& options = job.options;
        const Suite suite = options.password ? options.suite : Suite::none;
        if (options.password && suite == Suite::none)
            return CoreError::invalid_input("Haslo podane, ale wybrano tryb bez szyfrowania.");
        // An empty password would write an archive that no one can open.
        if (options.password && options.password->empty())
            return CoreError::invalid_input("Haslo jest puste.");

        std::vector<std::uint8_t> extensions;
        SecretBuffer factor_blob;  // released as soon as the keys are derived
        if (options.key_file || options.fido) {
            if (!options.password)
                return CoreError::invalid_input(
                    "Plik-klucz i klucz FIDO2 są dodatkiem do hasła - podaj też hasło.");
            VARLO_TRY(FactorEnrolment enrolled, enroll_factors(options));
            VARLO_TRY(extensions, encode_extensions(enrolled.extensions));
            factor_blob = std::move(enrolled.blob);
        }
        // Keys that came early serve a password alone.
        auto* early = dynamic_cast<EarlyKeys*>(job.early);
        if (early && !options.key_file && !options.fido)
            return std::unique_ptr<WriteSession>(std::make_unique<OwnWriteSession>(
                job, suite, SealedHeader{}, SecretBuffer(), early));
        VARLO_TRY(SealedHeader sealed, build_header(options, suite, std::move(extensions)));
        return std::unique_ptr<WriteSession>(std::make_unique<OwnWriteSession>(
            job, suite, std::move(sealed), std::move(factor_blob)));
    }
};

// The absolute output path.
Result<fs::path> output_path(const fs::path& output) {
    if (output.empty()) return CoreError::io_condition("cannot make an empty path absolute");
    VARLO_TRY(fs::path container, absolute_path(output));
    return container;
}

// An existing output is replaced only with `overwrite`; never a folder.
// The foreign formats' writer has always said it with its Polish letters.
Status check_existing_output(const fs::path& container, bool overwrite, ArchiveFormat format) {
    if (auto existing = platform::query_metadata(container)) {
        if (!overwrite && format != ArchiveFormat::varlo)
            return CoreError::invalid_input(
                fmt::format("Plik {} już istnieje.", display(container)));
        if (!overwrite) return exists_error(container);
        // An archive cannot take a folder's place: refused now rather than
        // after the whole archive was written.
        if (existing->type == NodeType::dir)
            return CoreError::invalid_input(fmt::format(
                "{} jest folderem - archiwum nie może go zastąpić.", display(container)));
    }
    return {};
}

// The files this job makes or may have made beside its output: the
// output, the container of a self-extracting job, the temporary names (also
// numbered ones an earlier run left) and the parts of a split. None of them
// is ever an input: packed, then replaced or split, it would be removed as a
// source, archive and sources gone together.
std::vector<fs::path> job_outputs(const fs::path& output, const fs::path& container) {
    std::vector<fs::path> out{output, container};
    std::vector<fs::path> temporary{
        platform::with_extension(container, std::string(TEMP_ARCHIVE_EXTENSION))};
    if (container != output)
        temporary.push_back(platform::with_extension(output, std::string(SFX_TEMP_EXTENSION)));
    out.insert(out.end(), temporary.begin(), temporary.end());
    auto names = platform::list_directory_names(output.parent_path());
    if (!names) return out;
    for (const std::string& name : *names) {
        const fs::path path = output.parent_path() / name;
        if (const auto part = parse_part_suffix(path); part && part->base == container) {
            out.push_back(path);
            continue;
        }
        // "<stem> (n).<ext>": the free name an earlier run took for its temporary file.
        const auto open = name.rfind(" (");
        const auto close = name.rfind(")");
        if (open == std::string::npos || close == std::string::npos || close < open + 3) continue;
        const std::string digits = name.substr(open + 2, close - open - 2);
        if (digits.size() > 4 || !std::all_of(digits.begin(), digits.end(), [](char c) {
                return c >= '0' && c <= '9';
            }))
            continue;
        for (const fs::path& plain : temporary)
            if (numbered_name(plain, static_cast<std::uint32_t>(std::stoul(digits))) == path)
                out.push_back(path);
    }
    return out;
}

CoreError verification_failed() {
    return CoreError::tampered(
        "archiwum nie przeszło sprawdzenia - pliki źródłowe NIE zostały usunięte");
}

// Before any source is removed, the archive just written is opened and
// tested like any other (every frame and digest; no ratio or total limit,
// as a test writes nothing) and must hold every file that was packed.
Status verify_before_removal(const PackReport& report, const PackOptions& options,
                             const fs::path& written, const ProgressFn& progress,
                             const CancelFlag& cancel) {
    if (options.delete_sources == DeleteSources::keep) return {};
    if (progress)
        progress(Progress{{}, 0, report.bytes_in, report.threads, ProgressPhase::verifying});
    // A hidden-names ZIP holds one entry, the inner ZIP: that one's entries
    // are what was packed, read through the decrypting source in place.
    if (options.format == ArchiveFormat::zip && options.hide_names && options.password) {
        VARLO_TRY(const zipf::HiddenNamesTest tested,
                  zipf::test_hidden_names_zip(written, *options.password, cancel));
        if (tested.files != report.files) return verification_failed();
        return {};
    }
    Result<OpenedArchive> opened = [&] {
        // Released as soon as the archive is open.
        Credentials credentials;
        credentials.key_file = options.key_file;
        credentials.window = options.parent_window;
        credentials.fido = options.fido;
        credentials.fido_backend = options.fido_backend;
        if (options.password) credentials.password = SecretBuffer::from_slice(options.password->span());
        return open_any(written, credentials);
    }();
    if (!opened) return std::move(opened).error();
    VARLO_TRY(const ExtractReport tested, test_archive(*opened, options.threads, progress, cancel));
    if (!tested.mismatched.empty() || !tested.unsafe_paths.empty() || tested.files != report.files)
        return verification_failed();
    return {};
}

// The program takes the output's place; the container it was made from goes.
Status make_self_extracting(PackReport& report, const PackOptions& options,
                            const fs::path& container, const fs::path& output) {
    if (options.overwrite && platform::path_exists(output)) {
        std::error_code ec;
        fs::remove(output, ec);
        if (ec) return platform::io_error(ec);
    }
    VARLO_CHECK(build_sfx(*options.sfx_stub, container, output));
    std::error_code ec;
    fs::remove(container, ec);
    if (ec) return platform::io_error(ec);
    VARLO_TRY(const platform::FileMeta meta, platform::query_metadata(output));
    report.output = output;
    report.bytes_out = meta.size;
    return {};
}

Status split_into_parts_step(PackReport& report, const PackOptions& options,
                             const fs::path& archive_path, const ProgressFn& progress,
                             const CancelFlag& cancel) {
    if (options.volume_size == 0) return {};
    if (progress)
        progress(Progress{{}, 0, report.bytes_out, report.threads, ProgressPhase::splitting});
    VARLO_TRY(std::vector<fs::path> parts,
              split_into_parts(archive_path, options.volume_size, cancel));
    if (parts.size() >= 2) {
        report.output = parts.front();
        report.parts = std::move(parts);
    }
    return {};
}

void remove_sources_step(PackReport& report, const PackOptions& options,
                         const std::vector<fs::path>& inputs, const std::vector<InputItem>& items,
                         const std::vector<PackedItem>& packed) {
    if (options.delete_sources == DeleteSources::keep) return;
    RemovalResult removed =
        remove_sources(inputs, options.delete_sources, report.changed, items, packed);
    report.deleted = removed.removed;
    report.warnings.insert(report.warnings.end(), removed.warnings.begin(), removed.warnings.end());
    not_removed_notes(report.warnings, removed.notes);
}

bool has_program_head(std::span<const std::uint8_t> bytes) {
    const bool pe = bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z';
    const bool elf = bytes.size() >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
                     bytes[3] == 'F';
    return pe || elf;
}

Result<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
    // A FIFO or device in the stub's place must not hang the job.
    VARLO_TRY(platform::FileHandle file, platform::open_read_nowait(path));
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> piece(1u << 16);
    for (;;) {
        VARLO_TRY(const std::size_t got, file.read_some(piece.data(), piece.size()));
        if (got == 0) break;
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    }
    return bytes;
}

// Copies the stub and then the container into the new file, flushed to disk.
Status write_program(platform::FileHandle& out, std::span<const std::uint8_t> stub,
                     const fs::path& container, const fs::path& written) {
    VARLO_CHECK(in_file(out.write_all(stub), written));
    VARLO_TRY(platform::FileHandle in, in_file(platform::open_read_sequential(container), container));
    std::vector<std::uint8_t> buf(COPY_PIECE);
    for (;;) {
        VARLO_TRY(const std::size_t got,
                  in_file(in.read_some(buf.data(), buf.size()), container));
        if (got == 0) break;
        VARLO_CHECK(in_file(out.write_all(std::span(buf).first(got)), written));
    }
    VARLO_CHECK(in_file(out.sync(), written));
    VARLO_CHECK(in.close());
    return in_file(out.close(), written);
}

}  // namespace

void set_pack_seeds_for_tests(std::optional<FixedPackSeeds> seeds) {
    std::lock_guard lock(g_seeds_mutex);
    g_seeds = seeds;
}

std::shared_ptr<const FormatWriter> own_format_writer() {
    static const auto writer = std::make_shared<const OwnFormatWriter>();
    return writer;
}

Status build_sfx(const fs::path& stub, const fs::path& container, const fs::path& output) {
    if (platform::path_exists(output)) return exists_error(output);
    auto bytes = read_whole(stub);
    if (!bytes)
        return CoreError::invalid_input(
            fmt::format("Brak modulu SFX {}: {}", display(stub), io_text(bytes.error())));
    if (!has_program_head(*bytes)) return CoreError::invalid_input("Niepoprawny modul SFX.");
    // A finished self-extracting program is no stub: it would carry two archives.
    MemorySource stub_source(*bytes);
    VARLO_TRY(const auto carried, find_embedded_archive(stub_source, bytes->size()));
    if (carried) return CoreError::invalid_input("Niepoprawny modul SFX.");

    // Created new and executable; removed on every failure up to the rename.
    VARLO_TRY(TempArchive temp, create_temp_beside(output, SFX_TEMP_EXTENSION, platform::FileAccess::program));
    TempFileGuard guard(temp.path);
    VARLO_CHECK(write_program(temp.file, *bytes, container, temp.path));
    guard.keep();
    VARLO_CHECK(platform::rename_no_replace(temp.path, output));
    (void)platform::sync_dir(output.parent_path());

    VARLO_TRY(const auto found, find_embedded_archive(output));
    if (!found) {
        std::error_code ignored;
        fs::remove(output, ignored);
        return CoreError::corrupted("utworzony SFX nie zawiera poprawnego archiwum");
    }
    return {};
}

Result<PackReport> pack_archive(const std::vector<fs::path>& inputs, const fs::path& output,
                                const PackOptions& options, const ProgressFn& progress,
                                const CancelFlag& cancel) {
    const auto start = std::chrono::steady_clock::now();
    VARLO_TRY(const fs::path target, output_path(output));
    VARLO_CHECK(check_pack_options(options));
    const std::shared_ptr<const FormatWriter> writer = format_row(options.format).writer;
    // A self-extracting job writes its container beside the program first.
    const bool sfx = options.sfx_stub.has_value();
    if (sfx) {
        if (!options.overwrite && platform::path_exists(target))
            return CoreError::invalid_input(
                fmt::format("Plik {} już istnieje.", display(target)));
        VARLO_CHECK(check_existing_output(target, true, options.format));
    }
    const fs::path container =
        sfx ? platform::with_extension(target, std::string(SFX_CONTAINER_EXTENSION)) : target;
    VARLO_CHECK(check_existing_output(container, options.overwrite, options.format));
    VARLO_CHECK(writer->check(options));
    const std::uint64_t threads = writer->plan_threads(options, resolve_threads(options.threads));
    // The walk leaves out this job's own temporary name; the file itself is
    // made only once the writer has begun (create_temp_archive).
    const fs::path temp = platform::with_extension(container, std::string(TEMP_ARCHIVE_EXTENSION));

    // What the writer can do before the inputs are known (a password's
    // key derivation) runs while they are collected.
    const std::unique_ptr<EarlyWrite> early = writer->start_early(options);
    if (progress) progress(Progress{{}, 0, 0, threads, ProgressPhase::scanning});
    std::vector<std::string> skipped;
    std::vector<fs::path> leave_out = options.leave_out;
    for (fs::path& p : job_outputs(target, container)) leave_out.push_back(std::move(p));
    VARLO_TRY(const std::vector<InputItem> items,
              collect_inputs(inputs, container, temp, skipped, leave_out));
    std::uint64_t total = 0;
    for (const InputItem& item : items) total += item.size;

    const WriteJob job{items,    options, threads, total,      container,
                       progress, cancel,  start,   early.get()};
    VARLO_TRY(std::unique_ptr<WriteSession> session, writer->begin(job));
    // A folder that is missing or closed to writing: the error names the archive asked for.
    VARLO_TRY(TempArchive created, in_file(create_temp_archive(container), container));
    TempFileGuard guard(created.path);
    VARLO_TRY(WrittenArchive written, session->write(std::move(created.file)));
    session.reset();
    // Asked while the writer finished the archive (its closing structures,
    // the flush to the disk), where it no longer looks: still a cancellation,
    // and the archive never takes the output's place.
    if (is_cancelled(cancel)) return CoreError::cancelled();
    PackReport& report = written.report;
    report.output = container;
    report.format = options.format;
    report.skipped = std::move(skipped);
    report.skipped.insert(report.skipped.end(), written.skipped.begin(), written.skipped.end());

    // From here on the temporary file holds a complete archive: a failed
    // rename leaves it for the user.
    guard.keep();
    VARLO_TRY(const std::optional<std::string> warning,
              put_in_place(created.path, container, options.overwrite));
    if (warning) report.warnings.push_back(*warning);

    // The archive stands at the output path now. A job cancelled in a step
    // after it (or while a step did not look at the flag) still leaves
    // nothing: what it made is removed, as is the archive of a split that
    // failed. A verification that fails keeps the archive for a look.
    const auto finish_step = [&](Status done, bool undo_any_failure) -> Status {
        if (done && !is_cancelled(cancel)) return {};
        CoreError error = done ? CoreError::cancelled() : std::move(done).error();
        if (undo_any_failure || error.kind() == ErrorKind::cancelled) {
            std::error_code ignored;  // nothing more can be done about a failure here
            for (const fs::path& part : report.parts) fs::remove(part, ignored);
            fs::remove(report.output, ignored);
        }
        return error;
    };
    // The container of a self-extracting job never outlives the job.
    TempFileGuard sfx_container(sfx ? container : fs::path());
    VARLO_CHECK(finish_step(verify_before_removal(report, options, container, progress, cancel),
                            false));
    if (sfx) {
        VARLO_CHECK(finish_step(make_self_extracting(report, options, container, target), false));
        sfx_container.keep();
    } else {
        VARLO_CHECK(finish_step(
            split_into_parts_step(report, options, container, progress, cancel), true));
    }
    // Sources once removed are not brought back: no cancellation is looked at after this.
    remove_sources_step(report, options, inputs, items, written.packed);

    report.seconds = seconds_since(start);
    return report;
}

}  // namespace varlo

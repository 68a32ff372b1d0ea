// The own format's extraction: one frame reader thread, decode workers that
// also hash each file's data, and the calling thread, which hands the files'
// data in order to the extraction target's writers on the run's lanes and
// checks each file against its SHA-256.
#include "core/formats/own/extraction.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/digests.h"
#include "core/base/util.h"
#include "core/container/volumes.h"
#include "core/formats/own/frames.h"

namespace varlo {

namespace {

using archive::Entry;

// The frame reader's buffer: small frames (and headers) come through it
// many at a time, while the rest of a larger payload than this is read
// straight into its block (the buffer passes such reads through), so that
// the data of large files is not copied twice on the reader's thread.
constexpr std::size_t READ_BUFFER_SIZE = 262144;

// The file whose frames arrive now.
struct CurrentFile {
    std::size_t entry = 0;
    std::uint64_t frames_left = 0;
};

// Orders names so that everything below a folder follows the folder's own
// name directly: '/' sorts before every other byte.
bool folder_order(std::string_view a, std::string_view b) {
    const auto rank = [](char c) {
        return c == '/' ? 0 : static_cast<int>(static_cast<unsigned char>(c)) + 1;
    };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [&](char x, char y) { return rank(x) < rank(y); });
}

// A name that one entry gives a file and another a folder (the same name
// twice with both kinds, or a file "a" beside "a/b") comes from no tree: the
// list is damaged, and extracting it would fail part-way.
Status check_kinds_agree(const std::vector<Entry>& entries) {
    std::vector<std::pair<std::string_view, bool>> names;  // path, is a folder
    names.reserve(entries.size());
    for (const Entry& e : entries) names.emplace_back(e.path, e.is_dir());
    std::sort(names.begin(), names.end(),
              [](const auto& a, const auto& b) { return folder_order(a.first, b.first); });
    for (std::size_t i = 1; i < names.size(); ++i) {
        const auto& [prev, prev_dir] = names[i - 1];
        const auto& [name, is_dir] = names[i];
        const bool below =
            name.size() > prev.size() && name.starts_with(prev) && name[prev.size()] == '/';
        if ((name == prev && is_dir != prev_dir) || (below && !prev_dir))
            return CoreError::corrupted(
                fmt::format("spis plików ma plik i folder o tej samej nazwie: {}", prev));
    }
    return {};
}

// The target entry of a file-list record.
TargetEntry target_entry(const Entry& e) {
    TargetEntry t;
    t.name = e.path;
    t.kind = e.is_dir() ? TargetEntry::Kind::dir : TargetEntry::Kind::file;
    t.modified = e.modified;
    t.attributes = e.attributes;
    return t;
}

// Where each data frame belongs: the files with frames, by their first
// frame (the file list keeps every file's frames together and in order).
class FrameOwners {
public:
    struct Owner {
        std::uint64_t file = 0;  // among the files with frames, in frame order
        std::uint64_t position = 0;
        std::uint64_t frames = 0;
    };
    void add(std::uint64_t first_frame, std::uint64_t frames) {
        first_frames_.push_back(first_frame);
        frame_counts_.push_back(frames);
    }
    std::optional<Owner> of(std::uint64_t index) const {
        const auto it = std::upper_bound(first_frames_.begin(), first_frames_.end(), index);
        if (it == first_frames_.begin()) return std::nullopt;
        const auto file = static_cast<std::size_t>(it - first_frames_.begin()) - 1;
        const std::uint64_t position = index - first_frames_[file];
        if (position >= frame_counts_[file]) return std::nullopt;
        return Owner{file, position, frame_counts_[file]};
    }

private:
    std::vector<std::uint64_t> first_frames_;
    std::vector<std::uint64_t> frame_counts_;
};

// A worker's claim on the block of a file of several blocks (see
// OrderedDigests::claim): let go of when the block is not hashed by the
// worker, whichever way the work ends.
class ClaimHold {
public:
    ClaimHold(OrderedDigests* digests, std::uint64_t file, std::uint64_t position)
        : digests_(digests), file_(file), position_(position) {
        if (digests_) digests_->claim(file_, position_);
    }
    ~ClaimHold() {
        if (digests_) digests_->release(file_, position_);
    }
    ClaimHold(const ClaimHold&) = delete;
    ClaimHold& operator=(const ClaimHold&) = delete;

    bool held() const { return digests_ != nullptr; }
    // Hashes the block in its turn; the claim is settled either way.
    void hash(std::uint64_t index, std::uint64_t blocks, std::span<const std::uint8_t> data) {
        OrderedDigests* d = std::exchange(digests_, nullptr);
        (void)d->add_in_turn(file_, position_, blocks, index, data);
    }

private:
    OrderedDigests* digests_;
    std::uint64_t file_;
    std::uint64_t position_;
};

class Extraction {
public:
    Extraction(const Archive& archive, ExtractTarget& target, const ExtractLimits& limits,
               bool testing, const ProgressFn& progress)
        : archive_(archive),
          entries_(archive.manifest.entries),
          target_(target),
          limits_(limits),
          testing_(testing),
          progress_(progress) {}

    Status run(const CancelFlag& cancel) {
        const PipelinePlan plan =
            plan_pipeline(decoding_threads(limits_.threads),
                          PipelineCost{archive_.header.block_size, frame_decoder_memory()});
        target_.report().threads = plan.workers;

        // Nothing is written before the file list has been held against the limits.
        VARLO_TRY(const std::uint64_t archive_size, own_archive_length(archive_.path));
        VARLO_CHECK(check_entry_count(limits_, entries_.size()));
        VARLO_CHECK(check_unpacked_bytes(limits_, listed_files_size(entries_), archive_size));

        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].is_dir()) continue;
            file_order_.push_back(i);
            if (entries_[i].frames == 0) continue;
            owners_.add(entries_[i].first_frame, entries_[i].frames);
            framed_.push_back(i);
        }
        // Files are hashed on the decode workers, each file's frames in
        // order and files beside each other; a frame that would have to wait
        // for the one before it, or that this thread is idle waiting for, is
        // hashed by this thread, which takes the frames in order anyway.
        OrderedDigests hashes(cancel);
        hashes_ = &hashes;

        // Whatever ends the run early frees the workers waiting for a frame
        // that will not be hashed any more.
        const auto abandoning = [&hashes](Status st) {
            if (!st) hashes.abandon();
            return st;
        };
        // Files are made, written and named on lanes of the run, as many as
        // there are decode workers: this thread's per-file system calls were
        // the run's serial path. A test writes nothing and needs none.
        const std::uint64_t lanes = testing_ ? 0 : plan.workers;
        Status ran = run_pipeline_with_lanes(
            plan, cancel,
            [this, &abandoning](BlockSender& sender) { return abandoning(read_frames(sender)); },
            [this]() -> Result<BlockWorker> { return decode_worker(); }, lanes,
            target_.lane_writer(),
            [this, &abandoning](PipelineLanes& on) -> Status {
                // The first frames are read and decoded while the names are
                // checked and planned here; nothing is written before.
                VARLO_CHECK(abandoning(plan_names()));
                target_.write_on(&on);
                return abandoning(next_output_file());
            },
            [this, &abandoning](std::uint64_t, BlockOutput& out) {
                return abandoning(write_output(out));
            });
        target_.write_on(nullptr);
        hashes_ = nullptr;
        VARLO_CHECK(std::move(ran));

        if (current_ || cursor_ < file_order_.size())
            return CoreError::tampered("spis plikow nie zgadza sie z danymi");
        return {};
    }

private:
    // Every name is checked and every folder made before any file is written.
    Status plan_names() {
        VARLO_CHECK(check_kinds_agree(entries_));
        std::vector<TargetEntry> planned;
        planned.reserve(entries_.size());
        for (const Entry& e : entries_) planned.push_back(target_entry(e));
        return target_.plan(planned);
    }

    // Takes the next file of the list; files without frames are finished at once.
    Status next_output_file() {
        while (!current_ && cursor_ < file_order_.size()) {
            const std::size_t i = file_order_[cursor_++];
            VARLO_CHECK(target_.begin_planned(i));
            if (entries_[i].frames == 0) {
                VARLO_TRY(const std::string digest,
                          target_.finish_file(entries_[i].sha256.value_or("")));
                (void)digest;
                continue;
            }
            current_.emplace(CurrentFile{i, entries_[i].frames});
        }
        return {};
    }

    // The calling thread's share: each job's output in order, a single
    // frame's block or the blocks of a batch one after the other; a batch
    // that failed part-way gives its error after its good frames.
    Status write_output(BlockOutput& out) {
        if (out.parts.empty()) {
            VARLO_CHECK(write_frame(out.bytes, &out.bytes));
        } else {
            std::size_t at = 0;
            for (const std::uint64_t n : out.parts) {
                VARLO_CHECK(
                    write_frame(std::span<const std::uint8_t>(out.bytes).subspan(at, n), nullptr));
                at += n;
            }
            if (out.failed_after) return std::move(*out.failed_after);
        }
        consumed_.fetch_add(1, std::memory_order_relaxed);
        if (progress_)
            progress_(Progress{std::string(), target_.bytes_seen(), archive_.manifest.total_size,
                               target_.report().threads,
                               testing_ ? ProgressPhase::verifying : ProgressPhase::unpacking});
        return {};
    }

    // One frame's block in order (`whole`: its own buffer, which the target
    // may keep; none: a piece of a batch, copied where it is kept). The
    // file's digest, made by the workers and this thread, is compared with
    // the list's: a file that fails it is listed as mismatched and never
    // replaces one that was there before.
    Status write_frame(std::span<const std::uint8_t> bytes, BlockBuffer* whole) {
        if (!current_) return CoreError::tampered("ramka bez pliku");
        const std::uint64_t index = next_frame_++;
        // A frame its worker could not hash without waiting is hashed here,
        // in order: every frame of the file before it is in by now.
        const std::uint64_t frames = entries_[current_->entry].frames;
        const std::uint64_t position = frames - current_->frames_left;
        if (!hashes_->has(hashed_files_, position))
            VARLO_CHECK(hashes_->add(hashed_files_, position, frames, index, bytes));
        if (whole)
            VARLO_CHECK(target_.write_digested_block(std::move(*whole)));
        else
            VARLO_CHECK(target_.write_digested(bytes));
        --current_->frames_left;
        if (current_->frames_left == 0) {
            const std::size_t done = current_->entry;
            current_.reset();
            const std::optional<Sha256Digest> sum = hashes_->take(hashed_files_++);
            if (!sum) internal_error("plik bez skrótu");
            VARLO_TRY(const std::string digest,
                      target_.finish_digested(hex_lower(*sum), entries_[done].sha256.value_or("")));
            (void)digest;
            VARLO_CHECK(next_output_file());
        }
        return {};
    }

    // The producer: every data frame in order, checked for its place and
    // size; runs of small frames go in batches.
    Status read_frames(BlockSender& sender) const {
        VARLO_TRY(VolumeReader volumes, open_archive_reader(archive_.path));
        volumes.seek(archive_.header.length());
        BufferedReader reader(volumes, READ_BUFFER_SIZE);
        DataFrameReader frames(reader, archive_.header, archive_.ciphers,
                               archive_.manifest.data_frames, archive_.manifest_offset);
        Status sent = frames.send_all(sender);
        // A fault of the device names the file whose frame it met.
        if (!sent && sent.error().kind() == ErrorKind::io)
            if (const auto owner = owners_.of(frames.index()))
                return std::move(sent).error().in_entry(
                    normalize_entry_name(entries_[framed_[owner->file]].path));
        return sent;
    }

    BlockWorker decode_worker() {
        auto decompressor = std::make_shared<ZstdDecompressor>();
        return [this, decompressor](BlockJob& job) -> Result<BlockOutput> {
            if (is_frame_batch(job)) return decode_batch(job, *decompressor);
            const std::uint64_t index = first_frame_index(job);
            // A frame of a file of several is claimed before it is decoded:
            // the workers of the frames after it may then wait for its hash.
            const auto owner = owners_.of(index);
            ClaimHold claim(owner && owner->frames > 1 ? hashes_ : nullptr, owner ? owner->file : 0,
                            owner ? owner->position : 0);
            auto bytes =
                decode_data_frame(archive_.ciphers, archive_.archive_id, *decompressor,
                                  std::move(job.data), job.buffer(archive_.header.block_size));
            Status hashed = [&]() -> Status {
                if (!bytes) return bytes.error().clone();
                if (!owner) return CoreError::tampered("ramka bez pliku");
                // A frame finished while the calling thread is done with
                // every job finished before it but one goes on unhashed:
                // that thread keeps up and hashes it in order, sparing the
                // workers (with few workers they are the run's bound),
                // unless a worker holding a later frame of the file may be
                // waiting for it. Otherwise the worker hashes it in its
                // turn: the frames of a large file, decoded side by side,
                // are hashed one after the other by their workers, which
                // wait only for frames other workers hold, never for this
                // thread (a frame before it that no worker holds leaves it
                // unhashed, for this thread).
                const std::uint64_t before = decoded_.fetch_add(1, std::memory_order_relaxed);
                const bool consumer_keeps_up =
                    before <= consumed_.load(std::memory_order_relaxed) + 1;
                if (claim.held()) {
                    if (!consumer_keeps_up || hashes_->claimed_after(owner->file, owner->position))
                        claim.hash(index, owner->frames, *bytes);
                } else if (!consumer_keeps_up) {
                    (void)hashes_->try_add(owner->file, owner->position, owner->frames, *bytes);
                }
                return {};
            }();
            if (!hashed) {
                hashes_->fail_from(index);
                return std::move(hashed).error();
            }
            const std::uint64_t raw_len = bytes->size();
            return BlockOutput{std::move(*bytes), raw_len};
        };
    }

    // A batch of small frames: each decoded and, when it is next in its
    // file, hashed here (its many files are what the calling thread cannot
    // keep up with). A frame that fails ends the batch: the frames before it
    // go on, followed by its error.
    Result<BlockOutput> decode_batch(BlockJob& job, ZstdDecompressor& decompressor) {
        const std::uint64_t first = first_frame_index(job);
        BlockOutput out{job.buffer(archive_.header.block_size), 0};
        out.bytes.clear();
        Status decoded = decode_data_frames(archive_.ciphers, archive_.archive_id, decompressor,
                                            job.data, job.pool, out.bytes, out.parts);
        job.data = BlockBuffer();
        std::size_t at = 0;
        for (std::size_t k = 0; k < out.parts.size(); ++k) {
            const std::uint64_t n = out.parts[k];
            const auto owner = owners_.of(first + k);
            if (!owner) {
                // Neither this frame nor those after it count.
                out.parts.resize(k);
                out.bytes.resize(at);
                decoded = CoreError::tampered("ramka bez pliku");
                break;
            }
            (void)hashes_->try_add(owner->file, owner->position, owner->frames,
                                   std::span<const std::uint8_t>(out.bytes).subspan(at, n));
            at += n;
        }
        decoded_.fetch_add(1, std::memory_order_relaxed);
        if (!decoded) {
            hashes_->fail_from(first + out.parts.size());
            if (out.parts.empty()) return std::move(decoded).error();
            out.failed_after = std::move(decoded).error();
        }
        out.raw_len = out.bytes.size();
        return out;
    }

    const Archive& archive_;
    const std::vector<Entry>& entries_;
    ExtractTarget& target_;
    const ExtractLimits& limits_;
    const bool testing_;
    const ProgressFn& progress_;

    std::vector<std::size_t> file_order_;
    std::size_t cursor_ = 0;
    std::optional<CurrentFile> current_;
    FrameOwners owners_;
    // The entries of the files with frames, in the owners' order.
    std::vector<std::size_t> framed_;
    OrderedDigests* hashes_ = nullptr;  // while the pipeline runs
    std::size_t hashed_files_ = 0;      // files with frames finished so far
    std::uint64_t next_frame_ = 0;      // the frame the calling thread takes next
    // Jobs the workers have decoded, and jobs the calling thread is done
    // with: who hashes a frame follows from them (see decode_worker), never
    // what the digest is.
    std::atomic<std::uint64_t> decoded_{0};
    std::atomic<std::uint64_t> consumed_{0};
};

}  // namespace

Result<std::uint64_t> own_archive_length(const fs::path& path) {
    VARLO_TRY(const VolumeReader reader, open_archive_reader(path));
    return reader.length();
}

Status extract_own(const Archive& archive, ExtractTarget& target, const ExtractLimits& limits,
                   const ProgressFn& progress, const CancelFlag& cancel) {
    return Extraction(archive, target, limits, !target.report().destination, progress).run(cancel);
}

}  // namespace varlo

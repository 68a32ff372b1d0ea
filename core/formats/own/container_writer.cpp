#include "core/formats/own/container_writer.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/util.h"
#include "core/formats/own/archive.h"
#include "core/formats/own/frame_codec.h"
#include "core/formats/own/input_stage.h"

namespace varlo {

namespace {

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
    // Counts a job's output on its way to the writer; takes the job's
    // `drafts` (one, or a batch's) for the writer to seal when nothing
    // else waits for the writer.
    bool leave(std::uint64_t job, std::vector<FrameDraft>& drafts, bool keys_ready) {
        std::lock_guard lock(m_);
        const bool writer_idle = on_the_way_ == 0;
        ++on_the_way_;
        if (keys_ready && !writer_idle) return false;
        drafts_.emplace(job, std::move(drafts));
        return true;
    }
    // The writer takes the output of job `job`: its drafts if its worker
    // left them unsealed.
    std::optional<std::vector<FrameDraft>> take(std::uint64_t job) {
        std::lock_guard lock(m_);
        if (on_the_way_ > 0) --on_the_way_;
        const auto it = drafts_.find(job);
        if (it == drafts_.end()) return std::nullopt;
        std::optional<std::vector<FrameDraft>> d(std::move(it->second));
        drafts_.erase(it);
        return d;
    }

private:
    std::mutex m_;
    std::unordered_map<std::uint64_t, std::vector<FrameDraft>> drafts_;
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
    if (draft.stored()) {
        draft.frame = BlockBuffer();
        compact(draft.block);
    } else {
        compact(draft.frame);
    }
}

// The pipeline's workers: each compresses with its own context (none for
// store), then either leaves the drafts to the writer or, once the keys are
// there, encrypts them into complete frames itself. A job is one block, or
// a batch of small files whose frames come out one after the other (their
// lengths in the output's parts); the frames are those of one block a job.
BlockWorkerFactory encode_worker(KeyGate& gate, BlockPlaces& places, UnsealedDrafts& unsealed,
                                 std::uint64_t overhead, int level, const CancelFlag& cancel) {
    return [&gate, &places, &unsealed, overhead, level, &cancel]() -> Result<BlockWorker> {
        std::shared_ptr<ZstdCompressor> compressor;
        if (level > 0) compressor = std::make_shared<ZstdCompressor>(level);
        return BlockWorker([&gate, &places, &unsealed, overhead, &cancel,
                            compressor](BlockJob& job) -> Result<BlockOutput> {
            const BlockPlaces::JobFrames frames = places.take_job(job.index);
            const std::uint64_t raw_len = job.data.size();
            std::vector<FrameDraft> drafts;
            Result<BlockOutput> out = [&]() -> Result<BlockOutput> {
                if (frames.parts.empty()) {
                    VARLO_CHECK(places.hash(frames.first_frame, job.data));
                    BlockBuffer room = job.buffer(frame_room(job.data.size(), overhead));
                    VARLO_TRY(FrameDraft draft,
                              compress_frame(compressor.get(), frames.first_frame, FrameKind::data,
                                             std::move(job.data), overhead, std::move(room)));
                    drafts.push_back(std::move(draft));
                } else {
                    // The files of a batch were hashed as they were read.
                    drafts.reserve(frames.parts.size());
                    std::span<const std::uint8_t> rest(job.data);
                    for (std::size_t k = 0; k < frames.parts.size(); ++k) {
                        const auto part = rest.first(frames.parts[k]);
                        rest = rest.subspan(part.size());
                        VARLO_TRY(FrameDraft draft,
                                  compress_frame(compressor.get(), frames.first_frame + k,
                                                 FrameKind::data, part, overhead,
                                                 BlockBuffer(frame_room(part.size(), overhead))));
                        drafts.push_back(std::move(draft));
                    }
                    job.data = BlockBuffer();
                }
                // Left to the writer: the output is empty, the writer seals it.
                if (unsealed.leave(job.index, drafts, gate.is_open()))
                    return BlockOutput(BlockBuffer(), raw_len);
                VARLO_TRY(const FrameKeys keys, gate.wait(cancel));
                if (frames.parts.empty())
                    return BlockOutput(
                        seal_frame(*keys.ciphers, *keys.archive_id, std::move(drafts.front())),
                        raw_len);
                std::size_t room = 0;
                for (const FrameDraft& d : drafts) room += d.frame.capacity();
                BlockOutput batch(job.buffer(room), raw_len);
                batch.bytes.clear();
                for (FrameDraft& d : drafts) {
                    const BlockBuffer frame =
                        seal_frame(*keys.ciphers, *keys.archive_id, std::move(d));
                    batch.bytes.append(frame);
                    batch.parts.push_back(frame.size());
                }
                return batch;
            }();
            if (!out) {
                // The blocks after this one may wait for a digest that stops here.
                places.digests().fail_from(frames.first_frame);
                return std::move(out).error();
            }
            return out;
        });
    };
}

// One container written: the header once the keys are there, the frames in
// block order as the pipeline's in-order consumer takes them (sealing the
// drafts the workers left, keeping them while the keys are derived), then
// the file list and the trailer.
class ContainerWriter {
public:
    ContainerWriter(const ContainerJob& job, KeyGate& gate, platform::FileHandle file)
        : job_(job),
          gate_(gate),
          file_(std::move(file)),
          out_(file_, job.output),
          position_(job.header.length()),
          threads_(std::max<std::uint64_t>(job.threads, 1)),
          block_size_(job.options.block_size),
          places_(job.cancel),
          // While the keys are derived, the blocks read meanwhile hold what
          // one block per worker (and one more) would: as many blocks as
          // that when they do not compress, more when they do.
          held_(gate, block_size_, (threads_ + 1) * std::uint64_t{block_size_}, job.cancel) {}

    Result<WrittenArchive> run() {
        auto records = write_data_frames();
        if (!records) {
            (void)out_.flush();
            return std::move(records).error();
        }
        take_digests(*records);
        VARLO_CHECK(put_waiting());
        report_progress(ProgressPhase::finishing);

        WrittenArchive written;
        archive::Manifest manifest = file_list(*records, written);
        VARLO_TRY(const std::uint64_t archive_len, write_tail(manifest));
        PackReport& report = written.report;
        report.output = job_.output;
        report.format = ArchiveFormat::varlo;
        report.bytes_in = raw_bytes_;
        report.bytes_out = archive_len;
        report.encryption = std::string(description(job_.suite));
        report.threads = threads_;
        report.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - job_.start).count();
        return written;
    }

private:
    // The pipeline: the inputs read into blocks, compressed (and sealed) by
    // the workers, the frames written here in block order. Files are hashed
    // on the workers, not by the one thread that reads them.
    Result<std::vector<InputRecord>> write_data_frames() {
        // Whatever ends the run early frees the workers waiting for a block
        // before theirs to be hashed.
        const auto abandoning = [this](auto result) {
            if (!result) places_.digests().abandon();
            return result;
        };
        const PipelinePlan plan{threads_, block_size_};
        return run_pipeline(
            plan, job_.cancel,
            [&](BlockSender& sender) {
                return abandoning(read_inputs_stage(job_.items, block_size_, places_, held_,
                                                    helpers_ahead(threads_), sender));
            },
            encode_worker(gate_, places_, unsealed_,
                          SUITE_OVERHEAD[static_cast<std::size_t>(job_.suite)],
                          zstd_level(job_.options.level), job_.cancel),
            [&](std::uint64_t index, BlockOutput& frame) -> Status {
                return abandoning(take_output(index, frame));
            });
    }

    // The in-order consumer: sealed frames are written; drafts their worker
    // left are sealed and written, or, without the keys, wait here by what
    // they hold while the job's place in the pipeline goes to the next one.
    Status take_output(std::uint64_t index, BlockOutput& output) {
        held_.taken();
        std::optional<std::vector<FrameDraft>> drafts = unsealed_.take(index);
        if (drafts && !gate_.is_open()) {
            for (FrameDraft& draft : *drafts) {
                keep_compact(draft);
                held_.keep(draft.frame.size() + draft.block.size());
                waiting_.push_back(std::move(draft));
            }
            waiting_jobs_.push_back(drafts->size());
            return {};
        }
        VARLO_CHECK(put_waiting());
        if (drafts) {
            for (FrameDraft& draft : *drafts) VARLO_CHECK(seal_and_put(std::move(draft)));
        } else {
            VARLO_CHECK(put_frames(output.bytes, output.parts, output.raw_len));
        }
        // Once a job: nothing of a later job is written after a cancel
        // asked for on it.
        report_progress(ProgressPhase::packing);
        return {};
    }

    // The header goes out before the first frame, when its check is known.
    Status write_header() {
        if (header_written_) return {};
        VARLO_CHECK(gate_.wait(job_.cancel));
        VARLO_CHECK(out_.write(job_.header.to_bytes()));
        VARLO_CHECK(out_.write(job_.header.check));
        header_written_ = true;
        return {};
    }

    // The header, then whatever waited for the keys (nothing once it is out).
    // Each job that waited is told once it is written, as any other job is:
    // a run tells the same snapshots however early its keys came.
    Status put_waiting() {
        VARLO_CHECK(write_header());
        while (!waiting_jobs_.empty()) {
            for (std::size_t n = waiting_jobs_.front(); n > 0; --n) {
                FrameDraft draft = std::move(waiting_.front());
                waiting_.pop_front();
                const std::uint64_t kept = draft.frame.size() + draft.block.size();
                VARLO_CHECK(seal_and_put(std::move(draft)));
                held_.put_out(kept);
            }
            waiting_jobs_.pop_front();
            report_progress(ProgressPhase::packing);
            if (is_cancelled(job_.cancel)) return CoreError::cancelled();
        }
        return {};
    }

    Status seal_and_put(FrameDraft draft) {
        VARLO_TRY(const FrameKeys keys, gate_.wait(job_.cancel));
        const std::uint64_t raw_len = draft.raw_len;
        const BlockBuffer frame = seal_frame(*keys.ciphers, *keys.archive_id, std::move(draft));
        return put_frames(frame, {}, raw_len);
    }

    // Sealed frames in one write: one frame, or a batch's frames of the
    // lengths `parts`; `raw_len` is what they hold unpacked.
    Status put_frames(std::span<const std::uint8_t> bytes, std::span<const std::uint64_t> parts,
                      std::uint64_t raw_len) {
        VARLO_CHECK(out_.write(bytes));
        if (parts.empty()) {
            offsets_.push_back(position_);
            position_ += bytes.size();
        }
        for (const std::uint64_t n : parts) {
            offsets_.push_back(position_);
            position_ += n;
        }
        raw_bytes_ += raw_len;
        return {};
    }

    void report_progress(ProgressPhase phase) {
        if (job_.progress) job_.progress(Progress{{}, raw_bytes_, job_.total, threads_, phase});
    }

    // The digests the workers made, for the files whose reader did not.
    void take_digests(std::vector<InputRecord>& records) {
        for (std::size_t i = 0; i < records.size(); ++i) {
            InputRecord& rec = records[i];
            if (job_.items[i].is_dir || rec.sha256 || rec.vanished) continue;
            const std::optional<Sha256Digest> sum = places_.digests().take(i);
            if (!sum) internal_error("plik bez skrótu");
            rec.sha256 = hex_lower(*sum);
        }
    }

    // The file list of what was packed, in item order; a file gone since
    // the listing is left out with its note, and a file whose size changed
    // is named in the report.
    archive::Manifest file_list(std::vector<InputRecord>& records, WrittenArchive& written) {
        PackReport& report = written.report;
        archive::Manifest manifest;
        manifest.format = "varlo";
        manifest.version = 1;
        manifest.created_unix = job_.created_unix;
        manifest.tool = fmt::format("Varlo {}", PRODUCT_VERSION);
        manifest.data_frames = offsets_.size();
        manifest.total_size = raw_bytes_;
        manifest.entries.reserve(job_.items.size());
        written.packed.reserve(job_.items.size());
        for (std::size_t i = 0; i < job_.items.size(); ++i) {
            const InputItem& item = job_.items[i];
            InputRecord& rec = records[i];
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
                e.offset = rec.first_frame < offsets_.size() ? offsets_[rec.first_frame] : 0;
                if (rec.size != item.size) report.changed.push_back(item.name);
                ++report.files;
            }
            manifest.entries.push_back(std::move(e));
            written.packed.push_back(std::move(rec.packed));
        }
        return manifest;
    }

    // The file-list frame and the trailer after the data frames; the file
    // flushed to the disk and closed. The archive's length.
    Result<std::uint64_t> write_tail(const archive::Manifest& manifest) {
        std::string json = archive::manifest_to_json(manifest);
        if (json.size() > archive::MAX_MANIFEST_SIZE)
            return CoreError::invalid_input("Za duzo plikow w jednym archiwum.");
        ZstdCompressor list_compressor(job_.options.level == Level::max ? 19 : 6);
        VARLO_TRY(const std::vector<std::uint8_t> list_frame,
                  encode_frame(job_.ciphers, job_.archive_id, &list_compressor,
                               manifest.data_frames, FrameKind::file_list,
                               std::vector<std::uint8_t>(json.begin(), json.end())));
        const std::uint64_t manifest_offset = position_;
        VARLO_CHECK(out_.write(list_frame));
        position_ += list_frame.size();
        const Trailer trailer{manifest_offset, position_ + Trailer::SIZE};
        VARLO_CHECK(out_.write(trailer.to_bytes()));
        VARLO_CHECK(out_.flush());
        VARLO_CHECK(in_file(file_.sync(), job_.output));
        VARLO_CHECK(in_file(file_.close(), job_.output));
        return trailer.archive_len;
    }

    const ContainerJob& job_;
    KeyGate& gate_;
    platform::FileHandle file_;
    BufferedOutput out_;
    std::uint64_t position_;
    bool header_written_ = false;
    const std::uint64_t threads_;
    const std::uint32_t block_size_;
    std::vector<std::uint64_t> offsets_;  // of each data frame, in block order
    std::uint64_t raw_bytes_ = 0;
    BlockPlaces places_;
    HeldBlocks held_;
    UnsealedDrafts unsealed_;
    // Drafts the writer keeps, in block order, until the keys are there.
    std::deque<FrameDraft> waiting_;
    std::deque<std::size_t> waiting_jobs_;  // how many of them each job left
};

}  // namespace

Result<WrittenArchive> write_frames(const ContainerJob& job, KeyGate& gate,
                                    platform::FileHandle file) {
    return ContainerWriter(job, gate, std::move(file)).run();
}

Result<WrittenArchive> write_container(const ContainerJob& job, platform::FileHandle file) {
    const std::array<std::uint8_t, ARCHIVE_ID_LEN> id = [&] {
        std::array<std::uint8_t, ARCHIVE_ID_LEN> a{};
        std::copy(job.archive_id.begin(), job.archive_id.end(), a.begin());
        return a;
    }();
    KeyGate gate(FrameKeys{&job.ciphers, &id});
    return write_frames(job, gate, std::move(file));
}

}  // namespace varlo

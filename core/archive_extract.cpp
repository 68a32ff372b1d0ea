// Extraction and verification of an opened own-format container: one frame
// reader thread, decode workers and the calling thread, which writes the
// files in order and checks each one against its SHA-256.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/archive.h"
#include "core/hashing.h"
#include "core/platform/beneath.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/motw.h"
#include "core/platform/system.h"
#include "core/util.h"
#include "core/volumes.h"

namespace varlo {

namespace {

using archive::Entry;

// The frame reader's buffer.
constexpr std::size_t READ_BUFFER_SIZE = 8388608;

// Where one entry of the file list goes below the destination.
struct Target {
    fs::path folder;   // the folder itself for a folder entry, else the file's folder
    std::string name;  // the file's own name; empty for a folder
    bool replaces = false;
};

// The file whose frames arrive now.
struct CurrentFile {
    std::size_t entry = 0;
    std::uint64_t frames_left = 0;
    StreamDigest digest{StreamDigest::Algo::sha256};
    std::optional<PendingFile> output;  // none: only hashed
};

std::uint64_t worker_count(std::uint64_t threads) {
    return threads != 0 ? threads : std::max<std::uint64_t>(platform::processor_count(), 1);
}

// The mark of the archive's first part (the only file, or part .001).
std::optional<std::vector<std::uint8_t>> archive_mark(const fs::path& path) {
    auto parts = list_parts(path);
    return read_zone_identifier(parts && !parts->empty() ? parts->front() : path);
}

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
                fmt::format("spis plikow ma plik i folder o tej samej nazwie: {}", prev));
    }
    return {};
}

// The archive's length over all its parts, from the container's start.
Result<std::uint64_t> archive_length(const fs::path& path) {
    VARLO_TRY(const VolumeReader reader, open_archive_reader(path));
    return reader.length();
}

class Extraction {
public:
    Extraction(const Archive& archive, const std::optional<fs::path>& destination,
               const ExtractLimits& limits, const ProgressFn& progress)
        : archive_(archive),
          entries_(archive.manifest.entries),
          destination_(destination),
          limits_(limits),
          progress_(progress),
          names_(limits.conflict) {}

    Result<ExtractReport> run(const CancelFlag& cancel) {
        const auto started = std::chrono::steady_clock::now();
        const PipelinePlan plan =
            plan_pipeline(worker_count(limits_.threads), archive_.header.block_size);
        report_.threads = plan.workers;
        report_.destination = destination_;

        // Nothing is written before the file list has been held against the limits.
        VARLO_TRY(archive_size_, archive_length(archive_.path));
        VARLO_CHECK(check_entry_count(limits_, entries_.size()));
        VARLO_CHECK(check_unpacked_bytes(limits_, listed_files_size(entries_), archive_size_));
        VARLO_CHECK(check_kinds_agree(entries_));

        mark_ = archive_mark(archive_.path);
        if (destination_) VARLO_CHECK(plan_targets());
        for (std::size_t i = 0; i < entries_.size(); ++i)
            if (!entries_[i].is_dir()) file_order_.push_back(i);
        VARLO_CHECK(next_output_file());

        VARLO_CHECK(run_pipeline(
            plan, cancel, [this](BlockSender& sender) { return read_frames(sender); },
            [this]() -> Result<BlockWorker> { return decode_worker(); },
            [this](std::uint64_t, BlockOutput& out) { return write_frame(out); }));

        if (current_ || cursor_ < file_order_.size())
            return CoreError::tampered("spis plikow nie zgadza sie z danymi");
        report_.bytes = bytes_;
        finish_folders();
        report_.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return std::move(report_);
    }

private:
    // Chooses every target and creates every folder before any file is written.
    Status plan_targets() {
        VARLO_CHECK(in_file(platform::create_dirs(*destination_), *destination_));
        VARLO_TRY(root_, in_file(platform::open_base_folder(*destination_), *destination_));
        targets_.resize(entries_.size());
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            VARLO_TRY(const fs::path rel, safe_join(fs::path(), e.path));
            const fs::path joined = *destination_ / rel;
            if (has_hidden_controls(e.path)) report_.suspicious.push_back(e.path);
            if (e.is_dir()) {
                names_.place_dir(joined);
                targets_[i] = Target{rel, std::string(), false};
                continue;
            }
            auto placed = names_.place_file(joined, e.path, report_);
            if (placed)
                targets_[i] =
                    Target{rel.parent_path(), placed->path.filename().native(), placed->replaces};
        }
        const fs::path* made = nullptr;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (!targets_[i]) continue;
            const fs::path& folder = targets_[i]->folder;
            if (made && *made == folder) continue;
            auto opened = platform::open_folder_beneath(root_, folder, true);
            if (!opened)
                return in_file(link_in_path_error(std::move(opened).error(), entries_[i].path),
                               *destination_ / folder);
            made = &folder;
        }
        return {};
    }

    // Takes the next file of the list; files without frames are finished at once.
    Status next_output_file() {
        while (!current_ && cursor_ < file_order_.size()) {
            const std::size_t i = file_order_[cursor_++];
            CurrentFile file;
            file.entry = i;
            file.frames_left = entries_[i].frames;
            if (destination_ && targets_[i]) {
                auto folder = platform::open_folder_beneath(root_, targets_[i]->folder, false);
                if (!folder)
                    return in_file(link_in_path_error(std::move(folder).error(), entries_[i].path),
                                   *destination_ / targets_[i]->folder);
                VARLO_TRY(PendingFile out,
                          in_file(PendingFile::create(std::move(*folder)), target_path(i)));
                file.output.emplace(std::move(out));
            }
            if (file.frames_left == 0) {
                VARLO_CHECK(finish_output_file(file));
                continue;
            }
            current_.emplace(std::move(file));
        }
        return {};
    }

    Status finish_output_file(CurrentFile& file) {
        const Entry& e = entries_[file.entry];
        Sha256Digest digest{};
        file.digest.finish(digest);
        const bool matches = e.sha256 && *e.sha256 == hex_lower(digest);
        if (file.output) {
            const platform::FileHandle& f = file.output->file();
            if (e.modified != 0) (void)platform::set_modified_time(f, e.modified);
            if (mark_) {
                if (platform::write_mark(f, *mark_))
                    ++report_.motw_applied;
                else
                    ++report_.motw_failed;
            }
            // The mark goes first: a file without write permission takes no mark.
            if (e.attributes & platform::FILE_ATTR_READONLY)
                (void)platform::remove_write_permission(f);
            // A file that fails its check never takes the place of one that
            // was there before; otherwise it stays, listed as mismatched.
            if (!matches && targets_[file.entry]->replaces)
                file.output->discard();
            else
                VARLO_CHECK(commit_file(*file.output, file.entry));
        }
        if (matches)
            ++report_.verified;
        else
            report_.mismatched.push_back(e.path);
        ++report_.files;
        return {};
    }

    // Where entry i is written (its name as planned so far).
    fs::path target_path(std::size_t i) const {
        return *destination_ / targets_[i]->folder / targets_[i]->name;
    }

    // Gives a finished file its planned name. Only a placement that replaces
    // may replace: a name that something took after planning is planned
    // again (a numbered name, or nothing under skip) and never overwritten.
    Status commit_file(PendingFile& output, std::size_t i) {
        Target& target = *targets_[i];
        for (;;) {
            auto done = output.commit(target.name, target.replaces);
            if (done) return {};
            const IoError* io = done.error().io_error();
            if (target.replaces || !io || io->code != EEXIST)
                return in_file(std::move(done).error(), target_path(i));
            VARLO_TRY(const fs::path rel, safe_join(fs::path(), entries_[i].path));
            auto placed =
                names_.replan_file(*destination_ / rel, *destination_ / target.folder / target.name,
                                   entries_[i].path, report_);
            if (!placed) {
                output.discard();
                return {};
            }
            target.name = placed->path.filename().native();
        }
    }

    // The calling thread's share: each decoded frame in order.
    Status write_frame(BlockOutput& out) {
        if (!current_) return CoreError::tampered("ramka bez pliku");
        current_->digest.update(out.bytes);
        if (current_->output)
            VARLO_CHECK(in_file(current_->output->write(out.bytes), target_path(current_->entry)));
        --current_->frames_left;
        bytes_ += out.bytes.size();
        // The listed sizes are not trusted: the data itself is held against the limits.
        VARLO_CHECK(check_unpacked_bytes(limits_, bytes_, archive_size_));
        if (current_->frames_left == 0) {
            CurrentFile done = std::move(*current_);
            current_.reset();
            VARLO_CHECK(finish_output_file(done));
            VARLO_CHECK(next_output_file());
        }
        if (progress_)
            progress_(Progress{std::string(), bytes_, archive_.manifest.total_size, report_.threads,
                               destination_ ? ProgressPhase::unpacking : ProgressPhase::verifying});
        return {};
    }

    // Folder times, deepest last-listed first, once every file is in place.
    void finish_folders() {
        if (!destination_) {
            report_.dirs = static_cast<std::uint64_t>(std::count_if(
                entries_.begin(), entries_.end(), [](const Entry& e) { return e.is_dir(); }));
            return;
        }
        for (std::size_t i = entries_.size(); i-- > 0;) {
            if (!entries_[i].is_dir() || !targets_[i]) continue;
            ++report_.dirs;
            if (entries_[i].modified == 0) continue;
            auto folder = platform::open_folder_beneath(root_, targets_[i]->folder, false);
            if (folder) (void)platform::set_modified_time(*folder, entries_[i].modified);
        }
    }

    // The producer: every data frame in order, checked for its place and size.
    Status read_frames(BlockSender& sender) const {
        VARLO_TRY(VolumeReader volumes, open_archive_reader(archive_.path));
        std::uint64_t position = archive_.header.length();
        volumes.seek(position);
        BufferedReader reader(volumes, READ_BUFFER_SIZE);
        const std::uint64_t block_size = archive_.header.block_size;
        const std::uint64_t payload_cap = block_size + archive_.ciphers.overhead();
        // Data that ends early is damage; a read that fails stays an I/O fault.
        const auto truncated = [] { return CoreError::corrupted("archiwum jest uciete"); };
        const auto stray_bytes = [] {
            return CoreError::tampered("miedzy danymi a spisem plikow sa obce bajty");
        };
        for (std::uint64_t s = 0; s < archive_.manifest.data_frames; ++s) {
            if (sender.cancel_requested()) return CoreError::cancelled();
            std::array<std::uint8_t, FrameHeader::SIZE> head{};
            VARLO_TRY(std::size_t got, read_full(reader, head));
            if (got != head.size()) return truncated();
            const FrameHeader h = FrameHeader::parse(head);
            if (h.kind != static_cast<std::uint8_t>(FrameKind::data) || h.index != s)
                return CoreError::tampered(fmt::format("ramka {} jest nie na swoim miejscu", s));
            if (h.payload_len > payload_cap || h.raw_len > block_size)
                return CoreError::corrupted(fmt::format("ramka {} ma niedozwolony rozmiar", s));
            // The job carries the payload followed by the frame header.
            std::vector<std::uint8_t> job;
            job.reserve(std::size_t{h.payload_len} + head.size());
            job.resize(h.payload_len);
            VARLO_TRY(got, read_full(reader, job));
            if (got != job.size()) return truncated();
            job.insert(job.end(), head.begin(), head.end());
            position += FrameHeader::SIZE + h.payload_len;
            // Stray bytes are known once the last frame is read: say so before
            // handing it over, so the last file is never committed first.
            if (s + 1 == archive_.manifest.data_frames && position != archive_.manifest_offset)
                return stray_bytes();
            VARLO_CHECK(sender.send_block(std::move(job)));
        }
        if (position != archive_.manifest_offset) return stray_bytes();
        return {};
    }

    BlockWorker decode_worker() const {
        auto decompressor = std::make_shared<ZstdDecompressor>();
        return [this, decompressor](BlockJob& job) -> Result<BlockOutput> {
            std::vector<std::uint8_t>& data = job.data;
            std::array<std::uint8_t, FrameHeader::SIZE> head{};
            std::copy(data.end() - FrameHeader::SIZE, data.end(), head.begin());
            data.resize(data.size() - FrameHeader::SIZE);
            const FrameHeader h = FrameHeader::parse(head);
            VARLO_TRY(std::vector<std::uint8_t> bytes,
                      decode_frame(archive_.ciphers, archive_.archive_id, *decompressor, h,
                                   std::move(data)));
            return BlockOutput{std::move(bytes), h.raw_len};
        };
    }

    const Archive& archive_;
    const std::vector<Entry>& entries_;
    const std::optional<fs::path>& destination_;
    const ExtractLimits& limits_;
    const ProgressFn& progress_;

    ExtractReport report_;
    TargetNames names_;
    platform::FileHandle root_;
    std::vector<std::optional<Target>> targets_;
    std::optional<std::vector<std::uint8_t>> mark_;
    std::uint64_t archive_size_ = 0;
    std::vector<std::size_t> file_order_;
    std::size_t cursor_ = 0;
    std::optional<CurrentFile> current_;
    std::uint64_t bytes_ = 0;
};

}  // namespace

std::uint64_t listed_files_size(const std::vector<archive::Entry>& entries) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const Entry& e : entries)
        if (!e.is_dir()) total = e.size > kMax - total ? kMax : total + e.size;
    return total;
}

Result<ExtractReport> extract_archive(const Archive& archive,
                                      const std::optional<fs::path>& destination,
                                      const ExtractLimits& limits, const ProgressFn& progress,
                                      const CancelFlag& cancel) {
    return Extraction(archive, destination, limits, progress).run(cancel);
}

}  // namespace varlo

#include "core/engine/sink.h"
#include "core/engine/sink_seam.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/base/digests.h"
#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/container/volumes.h"
#include "core/platform/beneath.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/motw.h"

namespace varlo {

namespace {

// Device names Windows reserves in every folder, with any extension. The
// superscript-digit forms are reserved too.
constexpr std::array<std::string_view, 28> RESERVED_NAMES = {
    "CON",  "PRN",       "AUX",       "NUL",       "COM1",      "COM2",      "COM3",
    "COM4", "COM5",      "COM6",      "COM7",      "COM8",      "COM9",      "LPT1",
    "LPT2", "LPT3",      "LPT4",      "LPT5",      "LPT6",      "LPT7",      "LPT8",
    "LPT9", "COM\u00B9", "COM\u00B2", "COM\u00B3", "LPT\u00B9", "LPT\u00B2", "LPT\u00B3",
};

bool is_hidden_mark(UChar32 c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || c == 0x061C;
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_upper(x) == ascii_upper(y);
           });
}

// The text without the White_Space code points at its end (valid UTF-8 in).
std::string_view trim_end_white_space(std::string_view s) {
    std::size_t keep = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        UChar32 c;
        U8_NEXT(s.data(), i, s.size(), c);
        if (c < 0 || !u_isUWhiteSpace(c)) keep = i;
    }
    return s.substr(0, keep);
}

// `backslash`: whether a backslash may stand in a name (a host that parts
// no folders at it).
bool part_is_safe(std::string_view part, bool backslash) {
    if (part.empty() || part == "." || part == "..") return false;
    if (part.back() == ' ' || part.back() == '.') return false;
    for (char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || std::string_view("\"*:<>?|").find(ch) != std::string_view::npos)
            return false;
        if (ch == '\\' && !backslash) return false;
    }
    // The stem is what precedes the first dot; a leading dot leaves it empty.
    const std::string_view stem = trim_end_white_space(part.substr(0, part.find('.')));
    return std::none_of(RESERVED_NAMES.begin(), RESERVED_NAMES.end(),
                        [&](std::string_view r) { return equals_ascii_nocase(stem, r); });
}

// safe_join's walk over the parts.
bool safe_parts(std::string_view name, bool backslash) {
    if (name.empty() || name.size() > MAX_NAME_BYTES || name.front() == '/') return false;
    // Archive names are text: bytes that are no UTF-8 could not be created
    // alike on every system.
    if (utf8_lossy(name) != name) return false;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = name.find('/', from);
        const std::string_view part = name.substr(from, slash - from);
        if (!part_is_safe(part, backslash)) return false;
        if (slash == std::string_view::npos) return true;
        from = slash + 1;
    }
}

}  // namespace

Result<fs::path> safe_join(const fs::path& base, std::string_view name) {
    if (!safe_parts(name, !platform::backslash_separates_names()))
        return CoreError::unsafe_path(std::string(name));
    // Parts of one '/' each, none empty: the path of the whole text has
    // them all, made in one pass (a part at a time costs far more in a
    // name of thousands of parts).
    return base / fs::path(std::string(name));
}

bool safe_everywhere(std::string_view name) {
    return safe_parts(name, false);
}

bool has_hidden_controls(std::string_view name) {
    std::size_t i = 0;
    while (i < name.size()) {
        UChar32 c;
        U8_NEXT(name.data(), i, name.size(), c);
        if (c >= 0 && is_hidden_mark(c)) return true;
    }
    return false;
}

fs::path numbered_name(const fs::path& path, std::uint32_t n) {
    const std::string name = path.filename().native();
    std::string stem = name;
    std::optional<std::string> ext;
    // A leading dot (".bashrc") starts no extension; a trailing one gives an empty one.
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
    std::string numbered = utf8_lossy(stem) + " (" + std::to_string(n) + ")";
    if (ext) numbered += "." + utf8_lossy(*ext);
    fs::path out = path;
    out.replace_filename(numbered);
    return out;
}

std::optional<std::vector<std::uint8_t>> read_zone_identifier(const fs::path& path) {
    return platform::read_mark(path, MAX_MARK_BYTES);
}

Status write_zone_identifier(const fs::path& path, std::span<const std::uint8_t> mark) {
    return platform::write_mark(path, mark);
}

ExtractLimits ExtractLimits::unlimited(std::uint64_t threads, ConflictPolicy conflict) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    return ExtractLimits{threads, MAX, MAX, MAX, 0, conflict};
}

ExtractLimits ExtractLimits::for_verify(std::uint64_t threads) {
    ExtractLimits limits = unlimited(threads, ConflictPolicy::rename);
    limits.max_entries = ExtractLimits().max_entries;
    return limits;
}

namespace seam {
std::atomic<NumberedNameTrace> numbered_name_trace{nullptr};
std::atomic<FolderWalkTrace> folder_walk_trace{nullptr};
}  // namespace seam

namespace {
// The beginnings of the texts of the limits against bombs.
constexpr std::array<std::string_view, 4> BOMB_LIMIT_TEXTS = {
    "archiwum ma ponad ",
    "rozpakowane dane przekroczyly limit ",
    "stopien kompresji ",
    "stopień kompresji spisu plików ",
};
}  // namespace

CoreError list_ratio_limit(std::uint64_t max_ratio) {
    return CoreError::limit(
        fmt::format("stopień kompresji spisu plików ponad {}:1 - wygląda na bombę zip", max_ratio));
}

bool is_bomb_limit(const CoreError& error) {
    if (error.kind() != ErrorKind::limit) return false;
    const std::string& text = error.detail_text();
    return std::any_of(BOMB_LIMIT_TEXTS.begin(), BOMB_LIMIT_TEXTS.end(),
                       [&](std::string_view start) { return text.starts_with(start); });
}

Status check_entry_count(const ExtractLimits& limits, std::uint64_t entries) {
    if (entries > limits.max_entries)
        return CoreError::limit(fmt::format("archiwum ma ponad {} pozycji", limits.max_entries));
    return {};
}

Status check_unpacked_bytes(const ExtractLimits& limits, std::uint64_t bytes,
                            std::uint64_t archive_size) {
    if (limits.max_total != 0 && bytes > limits.max_total)
        return CoreError::limit(
            fmt::format("rozpakowane dane przekroczyly limit {} B", limits.max_total));
    if (bytes > limits.ratio_floor &&
        bytes / std::max<std::uint64_t>(archive_size, 1) > limits.max_ratio)
        return CoreError::limit(
            fmt::format("stopien kompresji ponad {}:1 - wyglada na bombe zip", limits.max_ratio));
    return {};
}

CoreError classify_read_error(CoreError error, std::string_view name) {
    const ErrorKind kind = error.kind();
    if (kind == ErrorKind::wrong_password || kind == ErrorKind::password_required) return error;
    // A fault of the device stays one, with the entry it met.
    if (kind == ErrorKind::io) return std::move(error).in_entry(std::string(name));
    if (kind != ErrorKind::corrupted && kind != ErrorKind::tampered) return error;
    const std::string& text = error.detail_text();
    const std::string lower = lower_text(text);
    const auto says = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
    if (says("password") || says("haslo") || says("hasło")) return CoreError::wrong_password();
    if (says("checksum") || says("crc") || (says("suma kontrolna") && says("nie zgadza")))
        return CoreError::corrupted(fmt::format("{}: suma kontrolna sie nie zgadza", name));
    return CoreError::with_text(kind, fmt::format("{}: {}", name, text));
}

std::string target_key(const fs::path& path) {
    std::string text = utf8_lossy(path.native());
    return platform::names_are_case_sensitive() ? text : lower_text(text);
}

std::string TargetNames::key(std::size_t folder, const fs::path& path) {
    return std::to_string(folder) + '/' + target_key(path.filename());
}

bool TargetNames::taken(std::size_t folder, const fs::path& path) const {
    return platform::path_exists(path) || used_.contains(key(folder, path));
}

std::optional<TargetNames::Placement> TargetNames::place_file(std::size_t folder,
                                                              const fs::path& joined,
                                                              std::string_view name,
                                                              ExtractReport& report,
                                                              bool made_in_run) {
    Placement out{joined, false};
    const bool claimed = used_.contains(key(folder, joined));
    if (claimed || (!made_in_run && platform::path_exists(joined))) {
        bool rename = policy_ == ConflictPolicy::rename;
        if (policy_ == ConflictPolicy::skip) {
            report.skipped.emplace_back(name);
            return std::nullopt;
        }
        if (policy_ == ConflictPolicy::overwrite) {
            // Only a file from before the run is replaced, never a folder.
            auto meta = platform::query_metadata(joined);
            rename = claimed || (meta && meta->type == platform::NodeType::dir);
            out.replaces = !rename;
        }
        if (rename) {
            out.path = free_numbered(folder, joined);
            report.renamed.emplace_back(std::string(name), utf8_lossy(out.path.native()));
        }
    }
    used_.insert_or_assign(key(folder, out.path), true);
    return out;
}

std::optional<fs::path> TargetNames::place_folder(std::size_t folder, const fs::path& joined,
                                                  std::string_view name, ExtractReport& report,
                                                  bool made_in_run) {
    fs::path out = joined;
    std::string placed_key = key(folder, joined);
    const auto claimed = used_.find(placed_key);
    bool held = claimed != used_.end() && claimed->second;
    if (claimed == used_.end() && !made_in_run) {
        // A link stays where it is: the way through it is refused when the
        // folder is opened.
        const auto meta = platform::query_metadata(joined);
        held =
            meta && meta->type != platform::NodeType::dir && meta->type != platform::NodeType::link;
    }
    if (held) {
        if (policy_ == ConflictPolicy::skip) return std::nullopt;
        out = free_numbered(folder, joined);
        report.renamed.emplace_back(std::string(name), utf8_lossy(out.native()));
        placed_key = key(folder, out);
    }
    used_.try_emplace(std::move(placed_key), false);
    return out;
}

fs::path TargetNames::free_numbered(std::size_t folder, const fs::path& joined) {
    std::uint32_t& last = last_number_[key(folder, joined)];
    for (std::uint32_t n = std::max<std::uint32_t>(last + 1, 2);; ++n) {
        fs::path candidate = numbered_name(joined, n);
        if (const seam::NumberedNameTrace trace = seam::numbered_name_trace.load())
            trace(candidate);
        if (!taken(folder, candidate)) {
            last = n;
            return candidate;
        }
    }
}

std::optional<TargetNames::Placement> TargetNames::replan_file(std::size_t folder,
                                                               const fs::path& joined,
                                                               const fs::path& taken,
                                                               std::string_view name,
                                                               ExtractReport& report) {
    const std::string taken_text = utf8_lossy(taken.native());
    const auto earlier = std::find_if(report.renamed.begin(), report.renamed.end(), [&](auto& r) {
        return r.first == name && r.second == taken_text;
    });
    if (policy_ == ConflictPolicy::skip) {
        report.skipped.emplace_back(name);
        return std::nullopt;
    }
    Placement out{free_numbered(folder, joined), false};
    used_.insert_or_assign(key(folder, out.path), true);
    std::string text = utf8_lossy(out.path.native());
    if (earlier != report.renamed.end())
        earlier->second = std::move(text);
    else
        report.renamed.emplace_back(std::string(name), std::move(text));
    return out;
}

namespace {
// Tries at a free temporary name before giving up.
constexpr int TEMP_NAME_TRIES = 16;
}  // namespace

Result<PendingFile> PendingFile::create(platform::FileHandle folder) {
    return create(std::make_shared<const platform::FileHandle>(std::move(folder)));
}

Result<PendingFile> PendingFile::create(std::shared_ptr<const platform::FileHandle> folder,
                                        std::uint32_t mode) {
    for (int attempt = 0; attempt < TEMP_NAME_TRIES; ++attempt) {
        std::array<std::uint8_t, 8> random{};
        VARLO_CHECK(fill_random(random));
        std::string name = ".varlo-" + hex_lower(random) + ".tmp";
        auto file = platform::create_new_in(*folder, name, mode);
        if (file) return PendingFile(std::move(folder), std::move(name), std::move(*file), false);
        if (!platform::is_condition(file.error(), platform::IoCondition::exists))
            return std::move(file).error();
    }
    return platform::condition_error(platform::IoCondition::exists);
}

Result<PendingFile> PendingFile::create_named(std::shared_ptr<const platform::FileHandle> folder,
                                              std::string name, std::uint32_t mode) {
    VARLO_TRY(platform::FileHandle file, platform::create_new_in(*folder, name, mode));
    return PendingFile(std::move(folder), std::move(name), std::move(file), true);
}

PendingFile::PendingFile(std::shared_ptr<const platform::FileHandle> folder, std::string temp_name,
                         platform::FileHandle file, bool named)
    : folder_(std::move(folder)),
      temp_name_(std::move(temp_name)),
      file_(std::move(file)),
      named_(named) {}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : folder_(std::move(o.folder_)),
      temp_name_(std::exchange(o.temp_name_, std::string())),
      file_(std::move(o.file_)),
      named_(o.named_),
      end_(o.end_),
      holes_(o.holes_),
      sized_(o.sized_) {}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
    if (this != &o) {
        discard();
        folder_ = std::move(o.folder_);
        temp_name_ = std::exchange(o.temp_name_, std::string());
        file_ = std::move(o.file_);
        named_ = o.named_;
        end_ = o.end_;
        holes_ = o.holes_;
        sized_ = o.sized_;
    }
    return *this;
}

Status PendingFile::write(std::span<const std::uint8_t> bytes) {
    VARLO_CHECK(holes_ ? file_.pwrite_all(bytes, end_) : file_.write_all(bytes));
    end_ += bytes.size();
    sized_ = false;
    return {};
}

Status PendingFile::set_length() {
    // A hole at the end is only a length.
    if (holes_ && !sized_ && file_.valid()) VARLO_CHECK(file_.set_size(end_));
    sized_ = true;
    return {};
}

Status PendingFile::close() {
    VARLO_CHECK(set_length());
    return file_.close();
}

Status PendingFile::commit(const std::string& name, bool replace) {
    if (named_ && (replace || name != temp_name_))
        internal_error("plik pod ostateczną nazwą przemianowany");
    VARLO_CHECK(close());
    if (named_) {
        temp_name_.clear();
        return {};
    }
    VARLO_CHECK(replace ? platform::rename_in(*folder_, temp_name_, name)
                        : platform::rename_in_no_replace(*folder_, temp_name_, name));
    temp_name_.clear();
    return {};
}

Result<std::string> PendingFile::leave() {
    VARLO_CHECK(close());
    return std::exchange(temp_name_, std::string());
}

void PendingFile::discard() {
    if (temp_name_.empty()) return;
    (void)file_.close();
    (void)platform::remove_in(*folder_, temp_name_);
    temp_name_.clear();
}

CoreError link_in_path_error(CoreError error, std::string_view name) {
    if (platform::is_condition(error, platform::IoCondition::is_link))
        return CoreError::unsafe_path(std::string(name));
    return error;
}

}  // namespace varlo

// ---------------------------------------------------------------------------
// The extraction target

namespace varlo {

namespace {

// Pieces in which the pull form reads an entry's data.
constexpr std::size_t PULL_CHUNK = 1048576;
// Progress of a long file is sent each time this much more has been read.
constexpr std::uint64_t PROGRESS_STEP = 16777216;

}  // namespace

CoreError nameless_entry() {
    return CoreError::corrupted("plik bez nazwy w archiwum");
}

std::string backslashes_to_slashes(std::string_view name) {
    std::string out(name);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string normalize_entry_name(std::string_view name) {
    std::string out =
        platform::backslash_separates_names() ? backslashes_to_slashes(name) : std::string(name);
    std::size_t from = 0;
    while (out.compare(from, 2, "./") == 0) from += 2;
    if (out.size() - from == 1 && out[from] == '.') from = out.size();
    out.erase(0, from);
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

std::uint64_t archive_parts_length(const fs::path& path) {
    auto reader = VolumeReader::open(path);
    return reader ? reader->length() : 0;
}

struct ExtractTarget::State {
    // Where one entry goes below the destination.
    struct Place {
        fs::path folder;   // relative; the folder itself for a folder entry
        std::size_t real = 0;  // that folder's record (real_folders)
        std::string name;  // the file's own name; empty for a folder
        bool replaces = false;
    };
    // The file entry being written.
    struct Open {
        std::string name;  // normalised
        std::optional<std::uint64_t> declared;
        std::uint64_t read = 0;
        std::uint64_t modified = 0;
        std::uint32_t attributes = 0;
        std::optional<std::uint32_t> permissions;
        std::optional<Place> place;  // none: only read through
        // None with a place: the conflict rule skipped it when it was made.
        std::optional<PendingFile> output;
        // It was made with its permissions and read-only attribute already.
        bool mode_given = false;
        // write() hashes its data (the reader reads the digest).
        bool hashed = false;
        std::uint64_t next_progress = PROGRESS_STEP;
        std::optional<std::size_t> lane;  // the lane that makes it (write_on)
        // Its name was refused: read through and checked, but neither
        // written nor counted among the files of the run.
        bool refused = false;
        // Handed to a lane in the archive's order (no plan): the folder the
        // calling thread made and opened for it, and whether the run made
        // that folder, as they were when its name was placed.
        std::shared_ptr<const platform::FileHandle> dir;
        bool in_made_folder = false;
        // What it was written to, opened for reading (allow_copies()).
        std::optional<platform::FileHandle> reader;
        // Its name refused where copies may follow (allow_copies()): its
        // data, which its copies are made from, under a temporary name in
        // the destination, never named.
        std::optional<PendingFile> scratch;
        // Where its data ends in the reader's stream, whose checks after it
        // it waits for (data_ends_at); once finished, the number of its
        // record among those waiting.
        std::optional<std::uint64_t> data_end;
        std::optional<std::uint64_t> waits;
        bool unchecked = false;  // no check of the stream covers its data (data_unchecked)
    };
    // The file entry finished last, for the names that share its data.
    struct LastFile {
        std::optional<platform::FileHandle> reader;  // none: written nowhere
        std::optional<PendingFile> scratch;          // a refused name's data, removed with it
        std::uint64_t size = 0;
        bool verified = false;
        bool refused = false;
        std::optional<std::uint64_t> data_end;  // its copies wait for the same checks
    };
    // A finished file whose data checks of the archive still to come
    // cover (data_ends_at), until they pass or the run stops.
    struct Waiting {
        std::uint64_t end = 0;  // where its data ends in the reader's stream
        fs::path folder;        // relative
        std::string name;       // the name it took; empty while it has none
        std::string temp;       // its temporary name while it waits to replace a file
        bool unchecked = false;  // once the checks passed, it stands unconfirmed
        // Named, or left waiting under its temporary name, by whoever wrote
        // it (a lane may not have yet, or never will: then nothing stays).
        bool settled() const { return !name.empty(); }
    };

    // What a lane writer keeps from step to step, on its lane's thread: the
    // file being written and the folder it is in, kept open for the next
    // file of the same folder.
    struct LaneState {
        std::optional<Open> current;
        fs::path folder_rel;
        std::shared_ptr<const platform::FileHandle> folder;
    };
    // The steps a lane writer takes: a planned file, or one placed in the
    // archive's order (its record handed over), its data, its end.
    // lane_end_waiting: the end of a file that waits for checks, its
    // record's number twice over and whether it matched (data_ends_at).
    enum LaneTag : std::uint8_t {
        lane_begin,
        lane_begin_placed,
        lane_data,
        lane_end,
        lane_end_waiting,
        lane_hole,
        lane_drop
    };

    Options options;
    ExtractReport report;
    TargetNames names;
    platform::FileHandle root;
    std::optional<std::vector<std::uint8_t>> mark;
    // What the process's mask for new files takes away: the archive's
    // read, write and run bits are given under it, as to any new file.
    std::uint32_t new_file_mask = 0;
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    // Entries done with (folders, links, finished files), and whether
    // progress counts them: while the listing declares entries but no
    // bytes, and no file of unknown size came.
    std::uint64_t handled = 0;
    bool by_entries = false;
    // One record per folder below the destination that the run met (the
    // destination itself first), with its name in its folder and its
    // folder's record: an entry at any depth costs one record of its own
    // folder, never a copy of the whole way to it.
    struct RealFolder {
        std::size_t parent = 0;
        std::string name;
        // This run made it: nothing is in it but what the run put there, so
        // a file there is made under its final name. Changed only by the
        // calling thread, and never while lanes write.
        bool made = false;
        // The time the archive gives it (its first listing), set at the
        // end; 0 = none.
        std::uint64_t modified = 0;
    };
    std::vector<RealFolder> real_folders{RealFolder{}};
    // The records by their folder's record and the key of their name.
    std::unordered_map<std::string, std::size_t> real_children;
    // Where each folder of the archive's names went, by the number of its
    // archive folder and the key of its name: its own number and its real
    // folder (its own place or a numbered one), none when skipped.
    struct ArchiveFolder {
        std::size_t number = 0;
        std::optional<std::size_t> real;
    };
    std::unordered_map<std::string, ArchiveFolder> archive_folders;
    // Strict plan: the entries and their places, by index.
    std::vector<TargetEntry> planned;
    std::vector<std::optional<Place>> planned_places;
    bool strict = false;
    // The folders the calling thread opened last (by record, the latest at
    // the end), kept open so that the next entry is reached from its own
    // folder or one near it rather than from the destination down, one
    // name at a time, which in a deep tree costs the square of its depth.
    // Few, so that a wide tree holds no more descriptors.
    std::vector<std::pair<std::size_t, std::shared_ptr<const platform::FileHandle>>> held;
    // Planning's answers of absent(), by record.
    std::unordered_map<std::size_t, bool> absent_folders;
    std::optional<Open> open;
    // Whether the file entry finished last counts among the run's files.
    bool last_counted = false;
    // Files this run wrote and named below the destination (on lanes too):
    // what a failed run leaves.
    std::atomic<std::uint64_t> kept{0};
    // The files that wait for checks, by number from the first one still
    // kept here (a lane fills in how it wrote its file), and what a stopped
    // run made of those that checks never confirmed: left unconfirmed,
    // removed under a failed check, or not put in place of an old file.
    std::deque<Waiting> waiting;
    std::uint64_t waiting_first = 0;
    std::uint64_t left_unconfirmed = 0;
    std::uint64_t removed = 0;
    std::uint64_t not_replaced = 0;
    // The run came through: the gauge's stream was read whole.
    bool gauge_finished = false;
    StreamDigest digest{StreamDigest::Algo::sha256};
    // The pull form's piece, kept from file to file: an archive of many
    // small files would otherwise take and clear a fresh mebibyte for each.
    std::vector<std::uint8_t> pull_buffer;
    // allow_copies(): files are kept readable for copies of them.
    bool copies = false;
    std::optional<LastFile> last_file;

    // The lanes that make the files (write_on); none: the calling thread
    // does it all.
    PipelineLanes* lanes = nullptr;
    // What a writer may change beside the calling thread: the names of the
    // run and the report's lists (a name taken after planning), the mark
    // counts, the files placed in the archive's order on their way to a
    // lane (by their number).
    std::mutex shared_m;
    std::unordered_map<std::uint64_t, Open> placed_for_lanes;
    std::uint64_t next_placed = 0;

    explicit State(Options o)
        : options(std::move(o)),
          names(options.limits.conflict),
          by_entries(options.declared_total == 0 && options.declared_entries != 0) {}
    // A file still waiting to replace one from before never does.
    ~State() {
        for (Waiting& w : waiting)
            if (w.settled() && !w.temp.empty()) (void)remove_waiting(w);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // The record of the folder `name` in the folder of record `parent`,
    // made when new.
    std::size_t real_child(std::size_t parent, const std::string& name) {
        std::string key = std::to_string(parent) + '/' + target_key(fs::path(name));
        const auto [it, added] = real_children.try_emplace(std::move(key), real_folders.size());
        if (added) real_folders.push_back(RealFolder{parent, name, false, 0});
        return it->second;
    }

    // The folder of a record, relative to the destination (its text made
    // first and parsed once).
    fs::path real_path(std::size_t id) const {
        std::vector<std::size_t> way;
        for (; id != 0; id = real_folders[id].parent) way.push_back(id);
        std::string text;
        for (auto it = way.rbegin(); it != way.rend(); ++it) {
            if (!text.empty()) text += fs::path::preferred_separator;
            text += real_folders[*it].name;
        }
        return fs::path(std::move(text));
    }

    bool testing() const { return !options.destination.has_value(); }
    const fs::path& dest() const { return *options.destination; }

    Status check_cancel() const {
        if (options.cancel && is_cancelled(*options.cancel)) return CoreError::cancelled();
        return {};
    }

    // The entry limit: the entry past max_entries stops the run.
    Status count_entry() {
        const std::uint64_t before = entries++;
        if (before >= options.limits.max_entries)
            return check_entry_count(options.limits, options.limits.max_entries + 1);
        return {};
    }

    Status check_bytes(std::uint64_t total) const {
        return check_unpacked_bytes(options.limits, total, options.archive_length);
    }

    // The place of a folder or file entry, or nothing when it may not be
    // written (refused, skipped). `strict` turns a refused name into the error.
    // With `make`, a file's folder is made (and opened for it) before its
    // name is placed; a link on the way refuses the entry.
    Result<std::optional<Place>> resolve(const std::string& name, bool is_file, bool fail_unsafe,
                                         bool make = false) {
        auto rel = safe_join(fs::path(), name);
        if (!rel) {
            if (fail_unsafe) return std::move(rel).error();
            report.unsafe_paths.push_back(name);
            return std::optional<Place>();
        }
        if (has_hidden_controls(name)) report.suspicious.push_back(name);
        std::unique_lock names_lock(shared_m);  // lanes may rename a file meanwhile
        const std::optional<std::size_t> real = real_folder(is_file ? rel->parent_path() : *rel);
        if (!real) {
            report.skipped.push_back(name);
            return std::optional<Place>();
        }
        const fs::path folder = real_path(*real);
        names_lock.unlock();
        if (!is_file) return std::optional<Place>(Place{folder, *real, std::string(), false});
        if (make) {
            auto dir = near(*real, true, name);
            if (!dir) {
                if (dir.error().kind() != ErrorKind::unsafe_path) return std::move(dir).error();
                report.unsafe_paths.push_back(name);
                return std::optional<Place>();
            }
        }
        names_lock.lock();
        auto placed = names.place_file(*real, dest() / folder / rel->filename(), name, report,
                                       made_in_run(*real) || (!make && absent(*real)));
        names_lock.unlock();
        if (!placed) return std::optional<Place>();
        return std::optional<Place>(
            Place{folder, *real, placed->path.filename().native(), placed->replaces});
    }

    // Where the archive's folder `rel` (relative, safe) really is below the
    // destination: its own path, or a numbered one where a file held it or
    // a folder on its way (an archive may give a name to a file and then
    // put files below it, and the destination may hold a file of that
    // name); none when the conflict policy skips it: its record. Each
    // folder is placed once and then remembered, so everything below it
    // follows it. Each name of the way is looked up below the one before
    // it, so the cost grows with the name's length, not with its square.
    std::optional<std::size_t> real_folder(const fs::path& rel) {
        std::size_t archive = 0;
        std::size_t real = 0;
        // Where the part ends in rel's text (safe_join's: one '/' between
        // parts), for the archive name of a folder placed here.
        std::size_t end = 0;
        for (const fs::path& part : rel) {
            end += (end == 0 ? 0 : 1) + part.native().size();
            std::string key = std::to_string(archive) + '/' + target_key(part);
            if (const auto known = archive_folders.find(key); known != archive_folders.end()) {
                if (!known->second.real) return std::nullopt;
                archive = known->second.number;
                real = *known->second.real;
                continue;
            }
            const std::size_t number = archive_folders.size() + 1;
            const auto placed = names.place_folder(real, dest() / real_path(real) / part,
                                                   utf8_lossy(rel.native().substr(0, end)), report,
                                                   made_in_run(real));
            if (!placed) {
                archive_folders.emplace(std::move(key), ArchiveFolder{number, std::nullopt});
                return std::nullopt;
            }
            real = real_child(real, placed->filename().native());
            archive_folders.emplace(std::move(key), ArchiveFolder{number, real});
            archive = number;
        }
        return real;
    }

    // The folders above an entry that is itself not made (a link, a
    // device): GNU tar and bsdtar make them, so a folder that holds only
    // links in the archive is there after the run too. A name that is not
    // safe, or a way through a link, makes nothing: the entry is listed as
    // skipped either way.
    Status folders_above(const std::string& name) {
        const auto rel = safe_join(fs::path(), name);
        if (!rel || rel->parent_path().empty()) return {};
        std::unique_lock names_lock(shared_m);  // lanes may rename a file meanwhile
        const std::optional<std::size_t> real = real_folder(rel->parent_path());
        names_lock.unlock();
        if (!real) return {};
        auto made = near(*real, true, name);
        if (!made && made.error().kind() != ErrorKind::unsafe_path) return std::move(made).error();
        return {};
    }

    // The destination is made only when the first entry needs it, so a run
    // that the limits stop up front leaves nothing behind.
    Status ensure_root() {
        if (root.valid()) return {};
        const fs::path leaf = dest().filename();
        if (!platform::path_exists(dest()) && !leaf.empty() && leaf != "." && leaf != "..") {
            // Made here, the destination is known to hold only this run's files.
            const fs::path above = dest().has_parent_path() ? dest().parent_path() : fs::path(".");
            VARLO_CHECK(in_file(platform::create_dirs(above), above));
            VARLO_TRY(platform::FileHandle parent,
                      in_file(platform::open_base_folder(above), above));
            VARLO_TRY(platform::MadeFolder made,
                      in_file(platform::make_folder_beneath(parent, leaf), dest()));
            root = std::move(made.folder);
            if (made.made == 1) real_folders[0].made = true;
            return {};
        }
        VARLO_CHECK(in_file(platform::create_dirs(dest()), dest()));
        VARLO_TRY(root, in_file(platform::open_base_folder(dest()), dest()));
        return {};
    }

    // Opens the existing folder below the destination from the
    // destination down, never through a link: a link on the way refuses
    // the entry. For any thread.
    Result<platform::FileHandle> folder(const fs::path& rel, std::string_view name) {
        VARLO_CHECK(ensure_root());
        if (const seam::FolderWalkTrace trace = seam::folder_walk_trace.load())
            trace(static_cast<std::size_t>(std::distance(rel.begin(), rel.end())));
        auto opened = platform::open_folder_beneath(root, rel, false);
        if (!opened)
            return in_file(link_in_path_error(std::move(opened).error(), name), dest() / rel);
        return std::move(*opened);
    }

    // How many folders the calling thread keeps open (held).
    static constexpr std::size_t HELD_FOLDERS = 16;

    // Opens (and, when `create`, makes) the folder of a record for the
    // calling thread, from the nearest folder it holds open on the way to
    // it (or the destination), never through a link: a link on the way
    // refuses the entry. The folder is then held for the entries after it.
    Result<std::shared_ptr<const platform::FileHandle>> near(std::size_t id, bool create,
                                                             std::string_view name) {
        VARLO_CHECK(ensure_root());
        std::vector<std::size_t> way;  // the folders to open, deepest first
        std::shared_ptr<const platform::FileHandle> from;
        for (std::size_t at = id;; at = real_folders[at].parent) {
            const auto it = std::find_if(held.begin(), held.end(),
                                         [&](const auto& h) { return h.first == at; });
            if (it != held.end()) {
                from = it->second;
                // The latest used stays held longest.
                std::rotate(it, it + 1, held.end());
                break;
            }
            if (at == 0) break;
            way.push_back(at);
        }
        if (from && way.empty()) return from;
        fs::path rel;
        for (auto it = way.rbegin(); it != way.rend(); ++it) rel /= real_folders[*it].name;
        const platform::FileHandle& base = from ? *from : root;
        if (const seam::FolderWalkTrace trace = seam::folder_walk_trace.load()) trace(way.size());
        platform::FileHandle dir;
        if (create) {
            auto made = platform::make_folder_beneath(base, rel);
            if (!made)
                return in_file(link_in_path_error(std::move(made).error(), name),
                               dest() / real_path(id));
            // The folders made are the last ones of the way.
            for (std::size_t n = 0; n < made->made && n < way.size(); ++n)
                real_folders[way[n]].made = true;
            dir = std::move(made->folder);
        } else {
            auto opened = platform::open_folder_beneath(base, rel, false);
            if (!opened)
                return in_file(link_in_path_error(std::move(opened).error(), name),
                               dest() / real_path(id));
            dir = std::move(*opened);
        }
        auto shared = std::make_shared<const platform::FileHandle>(std::move(dir));
        if (held.size() == HELD_FOLDERS) held.erase(held.begin());
        held.emplace_back(id, shared);
        return shared;
    }

    bool made_in_run(std::size_t id) const { return real_folders[id].made; }

    // A folder entry's time, given at the end: a folder listed twice takes
    // the time of its first listing.
    void folder_time(std::size_t id, std::uint64_t modified) {
        if (modified != 0 && real_folders[id].modified == 0) real_folders[id].modified = modified;
    }

    // Whether the folder `rel` is not on the disk (asked once a folder):
    // while planning, before any folder is made, no file can be in it but
    // the run's own. Something made there since is met when the file is
    // created exclusively, and never replaced.
    bool absent(std::size_t id) {
        auto known = absent_folders.find(id);
        if (known == absent_folders.end())
            known =
                absent_folders.emplace(id, !platform::path_exists(dest() / real_path(id))).first;
        return known->second;
    }

    fs::path target_path(const Place& p) const { return dest() / p.folder / p.name; }

    // Gives a finished file its planned name; false when it took none.
    // Only a placement that replaces may replace: a name that something
    // took after planning is planned again (a numbered name, or nothing
    // under skip) and never overwritten.
    Result<bool> commit(Open& file) {
        Place& place = *file.place;
        for (;;) {
            auto done = file.output->commit(place.name, place.replaces);
            if (done) {
                kept.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
            if (place.replaces || !platform::is_condition(done.error(), platform::IoCondition::exists))
                return in_file(std::move(done).error(), target_path(place));
            VARLO_TRY(const bool placed, replan(file));
            if (!placed) {
                file.output->discard();
                return false;
            }
        }
    }

    // ---- the files that wait for checks ----

    // A record for the finished file whose data ends at `end`: its number.
    std::uint64_t wait_for(std::uint64_t end, const Open& file) {
        std::lock_guard lock(shared_m);
        waiting.push_back(Waiting{end, file.place->folder, {}, {}, file.unchecked});
        return waiting_first + waiting.size() - 1;
    }

    // The record of number `n` while it waits; null once checks confirmed
    // it (shared_m held).
    Waiting* waiting_at(std::uint64_t n) {
        if (n < waiting_first || n - waiting_first >= waiting.size()) return nullptr;
        return &waiting[static_cast<std::size_t>(n - waiting_first)];
    }

    // A confirmed file that waited under its temporary name takes the place
    // of the file from before; should that fail, it goes.
    Status put_in_place(const Waiting& w) {
        VARLO_TRY(platform::FileHandle dir, folder(w.folder, w.name));
        if (Status moved = platform::rename_in(dir, w.temp, w.name); !moved) {
            (void)platform::remove_in(dir, w.temp);
            return in_file(std::move(moved).error(), dest() / w.folder / w.name);
        }
        kept.fetch_add(1, std::memory_order_relaxed);
        return {};
    }

    // A confirmed file takes its place where it waited under its temporary
    // name, unless one before it failed to (`done`): then it goes.
    void confirm(const Waiting& w, Status& done) {
        if (w.temp.empty()) return;
        if (done)
            done = put_in_place(w);
        else
            (void)remove_waiting(w);
    }

    // Removes what a waiting file left: its temporary file, or the file
    // under the name it took. True when it is gone.
    bool remove_waiting(const Waiting& w) {
        auto dir = folder(w.folder, w.name);
        if (!dir) return false;
        const bool gone =
            static_cast<bool>(platform::remove_in(*dir, w.temp.empty() ? w.name : w.temp));
        if (gone && w.temp.empty()) kept.fetch_sub(1, std::memory_order_relaxed);
        return gone;
    }

    // A new place for a file whose planned name something took after
    // planning: a numbered name, or false when the conflict rule skips it.
    // Nothing found after planning is ever replaced.
    Result<bool> replan(Open& file) {
        Place& place = *file.place;
        VARLO_TRY(const fs::path rel, safe_join(fs::path(), file.name));
        std::optional<TargetNames::Placement> placed;
        {
            std::lock_guard lock(shared_m);
            placed = names.replan_file(place.real, dest() / place.folder / rel.filename(),
                                       target_path(place), file.name, report);
        }
        if (!placed) return false;
        place.name = placed->path.filename().native();
        return true;
    }

    // The Unix bits a new file is made with: its archived ones under the
    // mask, less every write bit for the read-only attribute; none when the
    // mark has yet to be written to a file without its owner's write bit
    // (such a file takes no mark), which then takes them after the mark.
    std::optional<std::uint32_t> creation_mode(const Open& file) const {
        std::uint32_t mode =
            file.permissions ? (*file.permissions & 0777u & ~new_file_mask) : 0666u;
        if (file.attributes & platform::FILE_ATTRIBUTE_READONLY) mode &= ~0222u;
        if (mark && (mode & 0200u) == 0) return std::nullopt;
        // A file that copies may be read back from stays readable until then.
        if (copies && (mode & 0400u) == 0) return std::nullopt;
        return mode;
    }

    // The file of a placed entry, in its open folder: in a folder this run
    // made, created exclusively under its final name (a name taken since
    // planning is planned again); elsewhere, and wherever a file is to be
    // replaced, under a temporary name. None when the conflict rule skips it.
    Status make_output(std::shared_ptr<const platform::FileHandle> dir, Open& file,
                       bool in_made_folder) {
        Place& place = *file.place;
        const std::optional<std::uint32_t> mode = creation_mode(file);
        file.mode_given = mode.has_value();
        const std::uint32_t bits = mode.value_or(0666u);
        if (place.replaces || !in_made_folder) {
            VARLO_TRY(PendingFile out,
                      in_file(PendingFile::create(std::move(dir), bits), target_path(place)));
            file.output.emplace(std::move(out));
            return {};
        }
        for (;;) {
            auto made = PendingFile::create_named(dir, place.name, bits);
            if (made) {
                file.output.emplace(std::move(*made));
                return {};
            }
            if (!platform::is_condition(made.error(), platform::IoCondition::exists))
                return in_file(std::move(made).error(), target_path(place));
            VARLO_TRY(const bool placed, replan(file));
            if (!placed) return {};
        }
    }

    Status start(Open file) {
        if (file.place) {
            VARLO_TRY(std::shared_ptr<const platform::FileHandle> dir,
                      near(file.place->real, !strict, file.name));
            // Copies read the file back: such runs write on this thread.
            if (lanes && !strict && !copies) return start_on_lane(std::move(dir), std::move(file));
            VARLO_CHECK(make_output(dir, file, made_in_run(file.place->real)));
            if (copies && file.output) {
                auto reader = platform::open_read_in(*dir, file.output->name());
                VARLO_TRY(file.reader, in_file(std::move(reader), target_path(*file.place)));
            }
        } else if (copies && file.refused && !testing()) {
            // The other names of a file whose own name is refused still
            // take its data.
            VARLO_TRY(std::shared_ptr<const platform::FileHandle> dir, near(0, false, file.name));
            VARLO_TRY(PendingFile scratch, in_file(PendingFile::create(dir, 0600), dest()));
            auto reader = platform::open_read_in(*dir, scratch.name());
            VARLO_TRY(file.reader, in_file(std::move(reader), dest()));
            file.scratch.emplace(std::move(scratch));
        }
        open.emplace(std::move(file));
        return {};
    }

    // A file placed in the archive's order goes to a lane, which makes and
    // writes it, with the folder made for it here; this thread keeps count.
    Status start_on_lane(std::shared_ptr<const platform::FileHandle> dir, Open file) {
        Open handed;
        handed.name = file.name;
        handed.modified = file.modified;
        handed.attributes = file.attributes;
        handed.permissions = file.permissions;
        handed.place = file.place;
        handed.dir = std::move(dir);
        handed.in_made_folder = made_in_run(file.place->real);
        file.lane = lanes->least_loaded();
        std::uint64_t number = 0;
        {
            std::lock_guard lock(shared_m);
            number = next_placed++;
            placed_for_lanes.emplace(number, std::move(handed));
        }
        VARLO_CHECK(hand(file, LaneStep{lane_begin_placed, number, {}}));
        open.emplace(std::move(file));
        return {};
    }

    // A complete file takes its time, the archive's mark and its read-only
    // attribute, then its name. A file that failed its check never takes the
    // place of one that was there before; otherwise it stays, listed as
    // mismatched by the caller.
    Status settle(Open& file, bool matches) {
        const platform::FileHandle& f = file.output->file();
        VARLO_CHECK(in_file(file.output->set_length(), target_path(*file.place)));
        if (file.modified != 0) (void)platform::set_modified_time(f, file.modified);
        if (mark) {
            const bool marked = static_cast<bool>(platform::write_mark(f, *mark));
            std::lock_guard lock(shared_m);
            ++(marked ? report.motw_applied : report.motw_failed);
        }
        // The mark goes first: a file without write permission takes no mark.
        if (file.permissions && !file.mode_given)
            (void)platform::set_unix_permissions(f, *file.permissions & ~new_file_mask);
        if ((file.attributes & platform::FILE_ATTRIBUTE_READONLY) && !file.mode_given)
            (void)platform::remove_write_permission(f);
        if (!matches && file.place->replaces) {
            file.output->discard();
            return {};
        }
        // A file to replace one from before waits for the checks over its
        // data under its temporary name, unless they passed meanwhile.
        if (file.waits && file.place->replaces) {
            std::lock_guard lock(shared_m);
            if (Waiting* w = waiting_at(*file.waits)) {
                VARLO_TRY(std::string temp, file.output->leave());
                w->temp = std::move(temp);
                w->name = file.place->name;
                return {};
            }
        }
        VARLO_TRY(const bool named, commit(file));
        if (file.waits && named) {
            std::lock_guard lock(shared_m);
            if (Waiting* w = waiting_at(*file.waits)) w->name = file.place->name;
        }
        return {};
    }

    // Bookkeeping of `n` more bytes of the open file: held against what the
    // archive declares and against the limits.
    Status account(Open& file, std::uint64_t n) {
        file.read += n;
        if (file.declared && file.read > *file.declared)
            return CoreError::corrupted(
                fmt::format("{}: dane dluzsze niz deklaruje archiwum", file.name));
        bytes += n;
        // The declared sizes are not trusted: the data itself is held against the limits.
        return check_bytes(bytes);
    }

    // ---- the lane writers ----

    // The folder of a file to be made, kept open while files of the same
    // folder follow (the planned folders exist already; none is made here).
    Result<std::shared_ptr<const platform::FileHandle>> lane_folder(LaneState& lane,
                                                                    const Open& file) {
        if (!lane.folder || lane.folder_rel != file.place->folder) {
            lane.folder.reset();
            VARLO_TRY(platform::FileHandle dir, folder(file.place->folder, file.name));
            lane.folder = std::make_shared<const platform::FileHandle>(std::move(dir));
            lane.folder_rel = file.place->folder;
        }
        return lane.folder;
    }

    // One step of a lane writer. The plan is not changed while lanes run,
    // so a lane reads the planned entry itself.
    Status lane_step(LaneState& lane, LaneStep& step) {
        switch (step.tag) {
            case lane_begin: {
                const TargetEntry& e = planned.at(step.value);
                Open file;
                file.name = e.name;
                file.modified = e.modified;
                file.attributes = e.attributes;
                file.permissions = e.permissions;
                file.place = planned_places.at(step.value);
                if (!file.place) internal_error("cel rozpakowania: plik bez miejsca na torze");
                VARLO_TRY(std::shared_ptr<const platform::FileHandle> dir, lane_folder(lane, file));
                // The plan is not changed while lanes run: neither are the
                // folders it made.
                VARLO_CHECK(make_output(std::move(dir), file, made_in_run(file.place->real)));
                lane.current.emplace(std::move(file));
                return {};
            }
            case lane_begin_placed: {
                Open file;
                {
                    std::lock_guard lock(shared_m);
                    auto handed = placed_for_lanes.extract(step.value);
                    if (handed.empty())
                        internal_error("cel rozpakowania: plik bez miejsca na torze");
                    file = std::move(handed.mapped());
                }
                std::shared_ptr<const platform::FileHandle> dir = std::move(file.dir);
                const std::string name = file.name;
                lane.current.emplace(std::move(file));
                return in_entry(
                    make_output(std::move(dir), *lane.current, lane.current->in_made_folder), name);
            }
            case lane_data:
                if (!lane.current) internal_error("cel rozpakowania: dane bez pliku na torze");
                if (!lane.current->output) return {};  // skipped when it was to be made
                return in_entry(in_file(lane.current->output->write(step.bytes),
                                        target_path(*lane.current->place)),
                                lane.current->name);
            case lane_hole:
                if (!lane.current) internal_error("cel rozpakowania: dane bez pliku na torze");
                if (lane.current->output) lane.current->output->skip(step.value);
                return {};
            case lane_end:
            case lane_end_waiting: {
                if (!lane.current) internal_error("cel rozpakowania: koniec bez pliku na torze");
                Open file = std::move(*lane.current);
                lane.current.reset();
                if (!file.output) return {};
                bool matches = step.value != 0;
                if (step.tag == lane_end_waiting) {
                    file.waits = step.value / 2;
                    matches = (step.value & 1) != 0;
                }
                return in_entry(settle(file, matches), file.name);
            }
            case lane_drop:
                lane.current.reset();  // the temporary file goes
                return {};
        }
        internal_error("cel rozpakowania: nieznany krok toru");
    }

    Status hand(const Open& file, LaneStep step) {
        if (!lanes || !file.lane) internal_error("cel rozpakowania: plik bez toru");
        return lanes->hand(*file.lane, std::move(step));
    }

    // A lane's failure in a file placed in the archive's order names its
    // entry, as it would when the calling thread wrote it: by the time it
    // is seen there, the calling thread may be reading another one. A
    // planned file's failure names its file only, as on the calling thread.
    Status in_entry(Status st, const std::string& name) const {
        if (st || strict) return st;
        return std::move(st).error().in_entry(name);
    }
};

ExtractTarget::ExtractTarget(std::unique_ptr<State> state) : s_(std::move(state)) {}
ExtractTarget::ExtractTarget(ExtractTarget&&) noexcept = default;
ExtractTarget& ExtractTarget::operator=(ExtractTarget&&) noexcept = default;
ExtractTarget::~ExtractTarget() = default;

Result<ExtractTarget> ExtractTarget::create(Options options) {
    auto s = std::make_unique<State>(std::move(options));
    s->report.destination = s->options.destination;
    s->report.threads = s->options.threads;
    if (!s->testing()) {
        // The mark of the archive's first part (the only file, or part .001).
        auto parts = list_parts(s->options.archive);
        s->mark = read_zone_identifier(parts && !parts->empty() ? parts->front()
                                                                : s->options.archive);
        s->new_file_mask = platform::new_file_mask();
    }
    return ExtractTarget(std::move(s));
}

Status ExtractTarget::plan(const std::vector<TargetEntry>& entries) {
    State& s = *s_;
    s.strict = true;
    if (!s.testing()) VARLO_CHECK(s.ensure_root());
    s.planned = entries;
    s.planned_places.assign(entries.size(), std::nullopt);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        VARLO_CHECK(s.count_entry());
        const TargetEntry& e = entries[i];
        if (e.kind == TargetEntry::Kind::dir) ++s.report.dirs;
        if (e.kind != TargetEntry::Kind::file) ++s.handled;
        if (s.testing() || e.kind == TargetEntry::Kind::link ||
            e.kind == TargetEntry::Kind::special)
            continue;
        VARLO_TRY(s.planned_places[i], s.resolve(e.name, e.kind == TargetEntry::Kind::file, true));
    }
    if (s.testing()) return {};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!s.planned_places[i]) continue;
        VARLO_CHECK(s.near(s.planned_places[i]->real, true, entries[i].name));
    }
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (s.planned_places[i] && entries[i].kind == TargetEntry::Kind::dir)
            s.folder_time(s.planned_places[i]->real, entries[i].modified);
    return {};
}

Status ExtractTarget::add_dir(const TargetEntry& entry) {
    State& s = *s_;
    VARLO_CHECK(s.check_cancel());
    VARLO_CHECK(s.count_entry());
    ++s.handled;
    const std::string name = normalize_entry_name(entry.name);
    if (name.empty()) return {};
    ++s.report.dirs;
    if (s.by_entries) emit_progress(name);
    if (s.testing()) return {};
    VARLO_TRY(const std::optional<State::Place> place, s.resolve(name, false, false));
    if (!place) return {};
    auto made = s.near(place->real, true, name);
    if (!made) {
        if (made.error().kind() != ErrorKind::unsafe_path) return std::move(made).error();
        s.report.unsafe_paths.push_back(name);
        return {};
    }
    s.folder_time(place->real, entry.modified);
    return {};
}

Status ExtractTarget::add_link(const TargetEntry& entry) {
    State& s = *s_;
    VARLO_CHECK(s.count_entry());
    ++s.handled;
    // Callers read every entry that was not created from one list; which of
    // them are devices or pipes is told beside it.
    std::string name = normalize_entry_name(entry.name);
    if (!s.testing()) VARLO_CHECK(s.folders_above(name));
    if (entry.kind == TargetEntry::Kind::special) s.report.specials_skipped.push_back(name);
    s.report.links_skipped.push_back(std::move(name));
    return {};
}

Status ExtractTarget::begin_file(const TargetEntry& entry) {
    State& s = *s_;
    if (s.open) internal_error("cel rozpakowania: plik bez zakończenia");
    VARLO_CHECK(s.check_cancel());
    VARLO_CHECK(s.count_entry());
    State::Open file;
    file.name = normalize_entry_name(entry.name);
    if (file.name.empty()) return nameless_entry();
    file.declared = entry.size;
    file.modified = entry.modified;
    file.attributes = entry.attributes;
    file.permissions = entry.permissions;
    file.hashed = entry.want_sha256;
    // A file of unknown size may hold bytes that the listing did not count.
    if (!entry.size) s.by_entries = false;
    if (entry.size) {
        constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
        VARLO_CHECK(s.check_bytes(*entry.size > MAX - s.bytes ? MAX : s.bytes + *entry.size));
    }
    emit_progress(file.name);
    if (!s.testing()) {
        // Every refusal lists the name among the unsafe paths.
        const std::size_t refused_before = s.report.unsafe_paths.size();
        VARLO_TRY(file.place, s.resolve(file.name, true, false, true));
        file.refused = s.report.unsafe_paths.size() != refused_before;
    }
    return s.start(std::move(file));
}

Status ExtractTarget::begin_planned(std::size_t index) {
    State& s = *s_;
    if (s.open) internal_error("cel rozpakowania: plik bez zakończenia");
    const TargetEntry& e = s.planned.at(index);
    State::Open file;
    file.name = e.name;
    file.modified = e.modified;
    file.attributes = e.attributes;
    file.permissions = e.permissions;
    file.hashed = e.want_sha256;
    file.place = s.planned_places[index];
    if (!s.lanes || !file.place) return s.start(std::move(file));
    // A lane makes the file; this thread only keeps count.
    file.lane = s.lanes->least_loaded();
    VARLO_CHECK(s.hand(file, LaneStep{State::lane_begin, index, {}}));
    s.open.emplace(std::move(file));
    return {};
}

LaneWorkerFactory ExtractTarget::lane_writer() {
    State* s = s_.get();
    return [s]() -> LaneWorker {
        auto lane = std::make_shared<State::LaneState>();
        return [s, lane](LaneStep& step) { return s->lane_step(*lane, step); };
    };
}

bool ExtractTarget::writes_on_lanes() const {
    return s_->lanes != nullptr;
}

void ExtractTarget::write_on(PipelineLanes* lanes) {
    State& s = *s_;
    if (!lanes) {
        // The run has ended: a file still open on a lane went with its lane,
        // and files that a failed lane never took up go unmade.
        if (s.open && s.open->lane) s.open.reset();
        s.placed_for_lanes.clear();
        s.lanes = nullptr;
        return;
    }
    if (s.open) internal_error("cel rozpakowania: plik bez zakończenia");
    if (s.testing() || lanes->count() == 0) return;
    s.lanes = lanes;
}

Status ExtractTarget::write(std::span<const std::uint8_t> bytes) {
    VARLO_CHECK(write_digested(bytes));
    if (s_->open->hashed) s_->digest.update(bytes);
    return {};
}

Status ExtractTarget::write_hole(std::uint64_t n) {
    State& s = *s_;
    State::Open& file = *s.open;
    VARLO_CHECK(s.account(file, n));
    if (file.hashed) {
        static const std::array<std::uint8_t, 65536> zeros{};
        for (std::uint64_t left = n; left > 0;) {
            const auto piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
            s.digest.update({zeros.data(), piece});
            left -= piece;
        }
    }
    if (file.lane) {
        VARLO_CHECK(s.hand(file, LaneStep{State::lane_hole, n, {}}));
    } else if (file.output) {
        file.output->skip(n);
    } else if (file.scratch) {
        file.scratch->skip(n);
    }
    if (!s.strict && file.read >= file.next_progress) {
        file.next_progress = file.read + PROGRESS_STEP;
        emit_progress(file.name);
    }
    return {};
}

Status ExtractTarget::write_digested_block(BlockBuffer block) {
    if (!s_->open->lane) return write_digested(block);
    return put_data(block, &block);
}

Status ExtractTarget::write_digested(std::span<const std::uint8_t> bytes) {
    return put_data(bytes, nullptr);
}

Status ExtractTarget::put_data(std::span<const std::uint8_t> bytes, BlockBuffer* whole) {
    State& s = *s_;
    State::Open& file = *s.open;
    VARLO_CHECK(s.account(file, bytes.size()));
    if (file.lane) {
        // A lane writes it: the block itself, or a copy of bytes the
        // caller keeps no longer than this call.
        BlockBuffer block = whole ? std::move(*whole) : BlockBuffer(bytes);
        VARLO_CHECK(s.hand(file, LaneStep{State::lane_data, 0, std::move(block)}));
    } else if (file.output) {
        VARLO_CHECK(in_file(file.output->write(bytes), s.target_path(*file.place)));
    } else if (file.scratch) {
        VARLO_CHECK(in_file(file.scratch->write(bytes), s.dest()));
    }
    if (!s.strict && file.read >= file.next_progress) {
        file.next_progress = file.read + PROGRESS_STEP;
        emit_progress(file.name);
    }
    return {};
}

Result<std::string> ExtractTarget::finish_file(const std::optional<std::string>& expected) {
    if (s_->open && !s_->open->hashed && s_->open->read != 0) {
        if (expected) internal_error("cel rozpakowania: skrót danych, których nie liczono");
        return finish_digested(std::string(), std::nullopt);
    }
    Sha256Digest digest{};
    s_->digest.finish(digest);
    return finish_digested(hex_lower(digest), expected);
}

Result<std::string> ExtractTarget::finish_digested(std::string hex,
                                                   const std::optional<std::string>& expected) {
    State& s = *s_;
    State::Open file = std::move(*s.open);
    s.open.reset();
    ++s.handled;
    if (s.by_entries) emit_progress(file.name);
    if (file.declared && file.read != *file.declared)
        return CoreError::corrupted(
            fmt::format("{}: plik krotszy niz deklaruje archiwum", file.name));
    const bool matches = !expected || *expected == hex;
    if (file.data_end && (file.lane || file.output)) file.waits = s.wait_for(*file.data_end, file);
    if (file.lane) {
        LaneStep end{State::lane_end, matches ? 1u : 0u, {}};
        if (file.waits) end = LaneStep{State::lane_end_waiting, *file.waits * 2 + end.value, {}};
        VARLO_CHECK(s.hand(file, std::move(end)));
    } else if (file.output) {
        VARLO_CHECK(s.settle(file, matches));
    }
    if (s.copies) {
        State::LastFile last;
        last.reader = std::move(file.reader);
        last.scratch = std::move(file.scratch);
        last.size = file.read;
        last.refused = file.refused;
        last.data_end = file.data_end;
        s.last_file = std::move(last);
    }
    // The run's counts speak of what was written (or, in a test, read and
    // checked): a file whose name was refused is only listed as such.
    s.last_counted = !file.refused;
    if (!s.last_counted) return hex;
    if (expected) {
        if (matches)
            ++s.report.verified;
        else
            s.report.mismatched.push_back(file.name);
    }
    ++s.report.files;
    s.report.bytes += file.read;
    return hex;
}

void ExtractTarget::count_verified() {
    if (s_->last_file) s_->last_file->verified = true;
    if (s_->last_counted) ++s_->report.verified;
}

void ExtractTarget::abandon_file() {
    State& s = *s_;
    s.last_counted = false;
    if (!s.open) return;
    ++s.handled;
    if (s.open->output) s.open->output->discard();
    // A lane's failure shows at the next step or as the run's.
    if (s.open->lane && s.lanes) (void)s.hand(*s.open, LaneStep{State::lane_drop, 0, {}});
    s.open.reset();
    // The digest of the abandoned data must not run into the next file's.
    Sha256Digest dropped{};
    s.digest.finish(dropped);
}

bool ExtractTarget::file_has_place() const {
    return s_->open && s_->open->place.has_value();
}

void ExtractTarget::allow_copies() {
    s_->copies = true;
}

Status ExtractTarget::copy_last_file(const TargetEntry& entry) {
    State& s = *s_;
    if (!s.copies || !s.last_file) internal_error("cel rozpakowania: kopia bez pliku");
    // The file stays the one copied, also once this copy is finished.
    struct Keep {
        std::optional<State::LastFile>& slot;
        State::LastFile source;
        ~Keep() { slot = std::move(source); }
    } keep{s.last_file, std::move(*s.last_file)};
    State::LastFile& source = keep.source;
    if (!s.testing() && !source.reader) {
        if (source.refused) {
            TargetEntry link = entry;
            link.kind = TargetEntry::Kind::link;
            return add_link(link);
        }
        VARLO_CHECK(s.check_cancel());
        VARLO_CHECK(s.count_entry());
        // Counted as every file the conflict rule skips is: its data was read
        // (as that file's), so a second run into the same folder reports what
        // a test of the archive does.
        constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
        s.bytes = source.size > MAX - s.bytes ? MAX : s.bytes + source.size;
        VARLO_CHECK(s.check_bytes(s.bytes));
        ++s.handled;
        s.report.skipped.push_back(normalize_entry_name(entry.name));
        s.last_counted = true;
        ++s.report.files;
        s.report.bytes += source.size;
        if (source.verified) ++s.report.verified;
        return {};
    }
    TargetEntry copy = entry;
    copy.kind = TargetEntry::Kind::file;
    copy.size = source.size;
    copy.want_sha256 = false;
    VARLO_CHECK(begin_file(copy));
    s.open->data_end = source.data_end;
    if (s.open->output && source.reader) {
        std::vector<std::uint8_t>& buf = s.pull_buffer;
        if (buf.size() != PULL_CHUNK) buf.resize(PULL_CHUNK);
        for (std::uint64_t at = 0; at < source.size;) {
            VARLO_CHECK(s.check_cancel());
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(source.size - at, buf.size()));
            auto read = source.reader->pread_some(buf.data(), n, at);
            VARLO_TRY(const std::size_t got,
                      in_file(std::move(read), s.target_path(*s.open->place)));
            if (got == 0) break;  // the declared size tells it came short
            VARLO_CHECK(write({buf.data(), got}));
            at += got;
        }
    } else {
        // Read already as the file's data: only counted.
        VARLO_CHECK(s.account(*s.open, source.size));
    }
    VARLO_TRY(const std::string digest, finish_file());
    (void)digest;
    if (source.verified && s.last_counted) ++s.report.verified;
    return {};
}

Result<std::string> ExtractTarget::write_file(const TargetEntry& entry, ByteReader& data) {
    VARLO_CHECK(begin_file(entry));
    std::vector<std::uint8_t>& buf = s_->pull_buffer;
    if (buf.size() != PULL_CHUNK) buf.resize(PULL_CHUNK);
    for (;;) {
        VARLO_CHECK(s_->check_cancel());
        auto got = data.read(buf);
        if (!got) return classify_read_error(std::move(got).error(), s_->open->name);
        if (*got == 0) break;
        VARLO_CHECK(write({buf.data(), *got}));
    }
    return finish_file();
}

void ExtractTarget::emit_progress(std::string_view name) {
    const State& s = *s_;
    if (!s.options.progress || !*s.options.progress) return;
    const ProgressPhase phase = s.testing() ? ProgressPhase::verifying : ProgressPhase::unpacking;
    if (const std::shared_ptr<ProgressGauge>& gauge = s.options.gauge) {
        // The stream measures itself: how far its reading got against what
        // the file told, never past it; all of it once the run came through.
        const std::uint64_t total = gauge->total;
        Progress p{std::string(name), s.gauge_finished ? total : gauge->shown(), total,
                   std::max(s.report.threads, gauge->threads.load(std::memory_order_relaxed)),
                   phase};
        p.counts_archive = gauge->counts_archive;
        (*s.options.progress)(p);
        return;
    }
    // Entries that hold no bytes are counted one by one, or progress would
    // stand still at nothing of nothing.
    if (s.by_entries && s.bytes == 0) {
        (*s.options.progress)(Progress{std::string(name), s.handled,
                                       std::max(s.options.declared_entries, s.handled),
                                       s.report.threads, phase, true});
        return;
    }
    // Without a declared total (an archive read through without a listing)
    // the total is unknown, never the bytes seen so far: a front end would
    // take every snapshot for the last one.
    const std::uint64_t total =
        s.options.declared_total == 0 ? 0 : std::max(s.options.declared_total, s.bytes);
    (*s.options.progress)(Progress{std::string(name), s.bytes, total, s.report.threads, phase});
}

void ExtractTarget::measure_by(std::shared_ptr<ProgressGauge> gauge) {
    s_->options.gauge = std::move(gauge);
}

void ExtractTarget::data_ends_at(std::uint64_t end) {
    if (s_->open) s_->open->data_end = end;
}

void ExtractTarget::data_unchecked() {
    if (s_->open) s_->open->unchecked = true;
}

Status ExtractTarget::checks_passed(std::uint64_t at) {
    State& s = *s_;
    // Taken out under the lock: a lane that settles one of them later finds
    // it confirmed and names it itself.
    std::vector<State::Waiting> confirmed;
    {
        std::lock_guard lock(s.shared_m);
        while (!s.waiting.empty() && s.waiting.front().end <= at) {
            if (s.waiting.front().unchecked) ++s.left_unconfirmed;
            if (s.waiting.front().settled() && !s.waiting.front().temp.empty())
                confirmed.push_back(std::move(s.waiting.front()));
            s.waiting.pop_front();
            ++s.waiting_first;
        }
    }
    Status done;
    for (const State::Waiting& w : confirmed) s.confirm(w, done);
    return done;
}

Status ExtractTarget::checks_stopped(std::uint64_t passed, bool failed, std::uint64_t covered) {
    State& s = *s_;
    if (s.lanes) internal_error("cel rozpakowania: tory jeszcze pracują");
    Status done = checks_passed(passed);
    std::deque<State::Waiting> rest = std::exchange(s.waiting, {});
    s.waiting_first += rest.size();
    for (const State::Waiting& w : rest) {
        if (!w.settled()) continue;  // never written whole
        if (w.end <= passed) {
            s.confirm(w, done);  // behind one that ends later, yet confirmed
            if (w.unchecked) ++s.left_unconfirmed;
        } else if (!w.temp.empty()) {
            (void)s.remove_waiting(w);
            ++s.not_replaced;
        } else if (failed && w.end <= covered && s.remove_waiting(w)) {
            ++s.removed;
        } else {
            // Never reached by a check (or, failing its removal, under one
            // that failed): it stands unconfirmed.
            ++s.left_unconfirmed;
        }
    }
    return done;
}

std::uint64_t ExtractTarget::kept_files() const {
    return s_->kept.load(std::memory_order_relaxed);
}


CoreError ExtractTarget::with_kept_note(CoreError error) const {
    State& s = *s_;
    if (s.testing()) return error;
    const std::uint64_t kept = s.kept.load(std::memory_order_relaxed);
    // Files still waiting when a reader did not stop the checks: those
    // named stand unconfirmed, the others go with the target.
    std::uint64_t waiting_named = 0;
    std::uint64_t waiting_old = 0;
    {
        std::lock_guard lock(s.shared_m);
        for (const State::Waiting& w : s.waiting) {
            if (!w.settled()) continue;
            ++(w.temp.empty() ? waiting_named : waiting_old);
        }
    }
    std::vector<std::string> sentences;
    if (kept > 0) {
        std::string kept_text = fmt::format(
            "Pliki rozpakowane przed przerwaniem zostały w folderze docelowym: {}", kept);
        const std::uint64_t unconfirmed = std::min(s.left_unconfirmed + waiting_named, kept);
        if (unconfirmed > 0)
            kept_text += fmt::format(
                ", w tym niepotwierdzone: {} (nie obejmuje ich żadna sprawdzona suma kontrolna)",
                unconfirmed);
        sentences.push_back(std::move(kept_text));
    }
    if (s.removed > 0)
        sentences.push_back(fmt::format(
            "Usunięto pliki objęte sprawdzeniem, które się nie powiodło: {}", s.removed));
    if (const std::uint64_t old = s.not_replaced + waiting_old; old > 0)
        sentences.push_back(fmt::format(
            "Nie zastąpiono plików, których nowych danych nie potwierdziła suma kontrolna "
            "archiwum: {}",
            old));
    if (sentences.empty()) return error;
    std::string note;
    for (const std::string& sentence : sentences)
        note += (note.empty() ? "" : " ") + sentence + ".";
    return std::move(error).with_note(note);
}

ExtractReport& ExtractTarget::report() {
    return s_->report;
}

std::uint64_t ExtractTarget::bytes_seen() const {
    return s_->bytes;
}

Result<ExtractReport> ExtractTarget::finish() {
    State& s = *s_;
    if (s.open) internal_error("cel rozpakowania: plik bez zakończenia");
    // The folders' times come after the last file was made in them (a run
    // with lanes has waited for them).
    if (s.lanes) internal_error("cel rozpakowania: tory jeszcze pracują");
    // The run came through: every check over the data passed.
    VARLO_CHECK(checks_passed(std::numeric_limits<std::uint64_t>::max()));
    // Parents before their folders, each reached from its parent held
    // open; a time set changes no other folder's.
    for (std::size_t id = 0; s.root.valid() && id < s.real_folders.size(); ++id) {
        const std::uint64_t modified = s.real_folders[id].modified;
        if (modified == 0) continue;
        auto folder = s.near(id, false, {});
        if (folder) (void)platform::set_modified_time(**folder, modified);
    }
    if (s.options.gauge) {
        // The run came through: the stream was read to its end.
        s.report.threads = std::max(s.report.threads, s.options.gauge->threads.load());
        s.gauge_finished = true;
        emit_progress({});
    }
    return std::move(s.report);
}

Result<std::optional<TargetEntry>> add_entry(ExtractTarget& target, std::string name,
                                             std::uint64_t modified, TargetEntry::Kind kind) {
    TargetEntry entry;
    entry.name = std::move(name);
    entry.modified = modified;
    entry.kind = kind;
    if (kind == TargetEntry::Kind::dir) {
        VARLO_CHECK(target.add_dir(entry));
        return std::optional<TargetEntry>();
    }
    if (kind != TargetEntry::Kind::file) {
        VARLO_CHECK(target.add_link(entry));
        return std::optional<TargetEntry>();
    }
    return std::optional<TargetEntry>(std::move(entry));
}

}  // namespace varlo

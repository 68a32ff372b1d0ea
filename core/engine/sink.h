// Name safety shared by every extraction: joining an archive name under a
// folder or refusing it, spotting hidden direction and zero-width marks,
// numbered names for conflicts, and carrying a downloaded archive's
// Mark-of-the-Web over to what is extracted from it. Also the report, the
// limits and the conflict rules that every extraction shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/engine/pipeline.h"
#include "core/platform/files.h"

namespace varlo {

namespace fs = std::filesystem;

// The longest archive name accepted, in bytes of UTF-8.
inline constexpr std::size_t MAX_NAME_BYTES = 32000;
// The largest Mark-of-the-Web carried over, in bytes.
inline constexpr std::size_t MAX_MARK_BYTES = 65536;

// `base` followed by the '/'-separated parts of `name`, or unsafe_path with the
// whole name. The same names are refused on every system (reserved device
// names, trailing dots and spaces, ...), so an archive extracts alike
// everywhere; only a backslash follows the host: a character of the name
// where it parts no folders (platform::backslash_separates_names), refused
// where it does. Reads no file system; the base is used as given.
Result<fs::path> safe_join(const fs::path& base, std::string_view name);

// Whether safe_join would accept `name` on every system, Windows included (a
// backslash refused): what the names of an archive this program writes are
// held to, so that it unpacks alike everywhere.
bool safe_everywhere(std::string_view name);

// Whether the name holds an invisible direction or zero-width mark.
bool has_hidden_controls(std::string_view name);

// The same folder with the final name turned into "stem (n).ext".
fs::path numbered_name(const fs::path& path, std::uint32_t n);

// The file's Mark-of-the-Web when it holds 1 to 65536 bytes; otherwise, and
// on any error, nothing.
std::optional<std::vector<std::uint8_t>> read_zone_identifier(const fs::path& path);

// Gives an extracted file the mark read_zone_identifier returned, replacing its own.
Status write_zone_identifier(const fs::path& path, std::span<const std::uint8_t> mark);

// The result of every extraction or verification, of any format; field order
// and names are those of its printed form.
struct ExtractReport {
    std::optional<fs::path> destination;  // none when verifying
    std::uint64_t files = 0;              // written, skipped or only verified
    std::uint64_t dirs = 0;
    std::uint64_t bytes = 0;     // decoded file data handled
    std::uint64_t verified = 0;  // files whose SHA-256 matched
    // Files under a check of the archive the run never reached (it stopped
    // reading before it): neither confirmed nor found damaged.
    std::uint64_t unconfirmed = 0;
    std::vector<std::string> mismatched;
    std::vector<std::string> skipped;
    std::vector<std::pair<std::string, std::string>> renamed;  // archive name, path written
    std::vector<std::string> suspicious;
    std::vector<std::string> unsafe_paths;
    std::vector<std::string> links_skipped;     // links, devices, pipes, sockets: never created
    std::vector<std::string> specials_skipped;  // those of links_skipped that are special files
    std::uint64_t motw_applied = 0;
    std::uint64_t motw_failed = 0;
    std::vector<std::string> warnings;
    std::uint64_t threads = 0;
    double seconds = 0;
};

// The options of one extraction or test run, and the limits that stop
// decompression bombs.
struct ExtractLimits {
    std::uint64_t threads = 0;  // 0 = every logical processor
    std::uint64_t max_ratio = 1000;
    std::uint64_t ratio_floor = 1073741824;  // the ratio counts only above 1 GiB
    std::uint64_t max_entries = 2000000;
    std::uint64_t max_total = 0;  // 0 = no cap
    ConflictPolicy conflict = ConflictPolicy::rename;

    // No limit at all (the command line's --no-bomb-check).
    static ExtractLimits unlimited(std::uint64_t threads, ConflictPolicy conflict);
    // The limits of `verify` (test_archive): it writes nothing, so the limits
    // that protect the disk (ratio and total) are off; the entry limit stays.
    static ExtractLimits for_verify(std::uint64_t threads);
};

// limit "archiwum ma ponad {} pozycji" when `entries` is above the limit.
Status check_entry_count(const ExtractLimits& limits, std::uint64_t entries);
// The byte limits for `bytes` unpacked from an archive of `archive_size`
// bytes (0 counts as 1): the total cap, then the ratio above the floor.
Status check_unpacked_bytes(const ExtractLimits& limits, std::uint64_t bytes,
                            std::uint64_t archive_size);

// limit for a file list that inflates to more than `max_ratio` times the
// archive's length.
CoreError list_ratio_limit(std::uint64_t max_ratio);

// Whether the error is one of the limits above (entries, total, ratio, also
// those of a file list), which a user may lift, as opposed to other limits
// such as the memory for a key.
bool is_bomb_limit(const CoreError& error);

// The error of a file entry whose data could not be read, naming the entry
// (its normalised name): a password failure is wrong_password (without
// text), a failed checksum or CRC "{name}: suma kontrolna sie nie zgadza",
// any other damage "{name}: {reader's text}" of its own kind (corrupted, or
// tampered when an authentication code failed). A fault of the device (io)
// stays one, naming the entry besides the file; a cancellation, a limit and
// the other kinds pass unchanged: they say nothing about the entry's data.
CoreError classify_read_error(CoreError error, std::string_view name);

// The key under which a target path is remembered: its text, lower-cased
// where the file system folds letter case (so two names that meet in one
// file there are seen to clash), exact where it tells them apart.
std::string target_key(const fs::path& path);

// Where the entries of one run go when their names are taken: rename takes
// the first free numbered name, skip writes nothing, overwrite replaces only
// files that existed before the run (a clash within the run, or with a
// folder, is renamed). Every name handed out is remembered for the run.
class TargetNames {
public:
    explicit TargetNames(ConflictPolicy policy) : policy_(policy) {}

    struct Placement {
        fs::path path;
        bool replaces = false;  // an existing file will be replaced
    };
    // `folder` numbers the folder a name is joined in, one number for each
    // folder of the run, as the caller keeps them.
    //
    // The place of a file entry joined as `joined`, or nothing when it is
    // skipped; `skipped` and `renamed` of the report get the archive name.
    // In a folder made in this run (`made_in_run`) only the run's own names
    // can be taken, so the disk is not asked.
    std::optional<Placement> place_file(std::size_t folder, const fs::path& joined,
                                        std::string_view name, ExtractReport& report,
                                        bool made_in_run = false);
    // The place of a folder joined as `joined` (its own folder's place
    // settled): its joined path, also where a folder already is, unless a
    // file holds it (one placed in this run, or anything on the disk but a
    // folder or a link). Then skip gives nothing (the caller lists what it
    // leaves out), and rename and overwrite alike take the first free
    // numbered name, as no file is ever replaced by a folder; `renamed` of
    // the report gets the folder's archive name `name`. In a folder made in
    // this run (`made_in_run`) only the run's own names can be taken, so the
    // disk is not asked.
    std::optional<fs::path> place_folder(std::size_t folder, const fs::path& joined,
                                         std::string_view name, ExtractReport& report,
                                         bool made_in_run = false);
    // A new place for a file whose planned place `taken` was found occupied
    // when it was to be written (something appeared there after planning):
    // skip leaves it out, the other policies take the next free numbered
    // name, as nothing found after planning is ever replaced. The report's
    // entry for the name is updated.
    std::optional<Placement> replan_file(std::size_t folder, const fs::path& joined,
                                         const fs::path& taken, std::string_view name,
                                         ExtractReport& report);

private:
    // A name's key: the number of its folder's record and its own name,
    // never the whole way to it, which in a deep tree of long names would
    // hold the square of a name's length.
    static std::string key(std::size_t folder, const fs::path& path);
    bool taken(std::size_t folder, const fs::path& path) const;
    fs::path free_numbered(std::size_t folder, const fs::path& joined);
    ConflictPolicy policy_;
    // The key of every name handed out, and whether a file took it.
    std::unordered_map<std::string, bool> used_;
    // The last number given to each name (by its key). Every numbered name
    // up to it is taken for good (the names of the run only grow, and what
    // the disk held stays), so the next search goes on after it: a name
    // that comes many times costs a try or so each time, not one try per
    // earlier copy.
    std::unordered_map<std::string, std::uint32_t> last_number_;
};

// A file being extracted. It is written under a hidden temporary name in its
// target's folder and renamed onto the target only once complete and
// checked, so a failure never leaves a partial file under the final name and
// never destroys the file it was to replace. Dropped before commit(), the
// temporary file is removed.
//
// In a folder made in this run, where nothing of anyone else's can be
// replaced or shown half-written, a file may instead be created exclusively
// under its final name (create_named): commit() then only closes it, and
// dropped before that it is removed the same way.
class PendingFile {
public:
    // A new temporary file in the open folder.
    static Result<PendingFile> create(platform::FileHandle folder);
    // The same in a folder that several pending files share: a writer that
    // makes many files in one folder opens it once. `mode`: the Unix bits it
    // is made with (less the mask for new files).
    static Result<PendingFile> create(std::shared_ptr<const platform::FileHandle> folder,
                                      std::uint32_t mode = 0666);
    // A new file under its final name `name`, which must be free (io EEXIST
    // otherwise; never through a link).
    static Result<PendingFile> create_named(std::shared_ptr<const platform::FileHandle> folder,
                                            std::string name, std::uint32_t mode = 0666);

    PendingFile(PendingFile&& o) noexcept;
    PendingFile& operator=(PendingFile&& o) noexcept;
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() { discard(); }

    const platform::FileHandle& file() const { return file_; }
    // Data after what was written so far (and after any hole).
    Status write(std::span<const std::uint8_t> bytes);
    // `n` bytes of zeros left as a hole: nothing is written, the file only
    // grows by them (a sparse file's holes stay holes).
    void skip(std::uint64_t n) {
        end_ += n;
        holes_ = true;
        sized_ = false;
    }
    // Gives the file its whole length, the hole at its end included: done
    // before its times are set, which a change of length would undo (the
    // close after it leaves the length as it is).
    Status set_length();
    // Closes the file and renames it onto `name` in its folder: over a file
    // there when `replace`, else only while the name is free (io EEXIST
    // otherwise, and the file stays pending for another name). A file made
    // under its final name is only closed (`name` must be that name).
    Status commit(const std::string& name, bool replace);
    // Closes the file early, leaving it pending under its name until
    // commit() or discard().
    Status close();
    // Closes and removes the file not yet committed.
    void discard();
    // Closes the file and leaves it under its temporary name, no longer
    // this object's to commit or remove: its name in the folder, which the
    // caller renames or removes later.
    Result<std::string> leave();
    // Whether it was made under its final name.
    bool named() const { return named_; }
    // Its name in its folder until commit() or discard(): the temporary one,
    // or the final one for a file made under it.
    const std::string& name() const { return temp_name_; }

private:
    PendingFile(std::shared_ptr<const platform::FileHandle> folder, std::string temp_name,
                platform::FileHandle file, bool named);

    std::shared_ptr<const platform::FileHandle> folder_;
    std::string temp_name_;  // its name in the folder; empty once committed or removed
    platform::FileHandle file_;
    bool named_ = false;
    std::uint64_t end_ = 0;  // its length so far, holes included
    bool holes_ = false;     // it was skipped ahead: it is written by position
    bool sized_ = false;     // set_length() came after the last write or hole
};

// The error for an entry whose way below the destination met a link (io
// ELOOP from open_folder_beneath): unsafe_path with the entry's name. Other
// errors are passed on.
CoreError link_in_path_error(CoreError error, std::string_view name);

// ---------------------------------------------------------------------------
// The extraction target: the one place where the entries of an archive of
// any format become files and folders below a destination, or are only read
// through when the archive is tested. A reader hands it one entry at a time,
// in the archive's order: folders and links whole, files as begin_file,
// write for every piece of data, finish_file (push), or write_file with a
// stream of the data (pull). The target decides where each entry may go,
// applies the conflict policy, holds the data against the limits that stop
// bombs, writes each file under a temporary name beside its target and
// commits it only once complete, then gives it its time, the archive's mark
// and its read-only attribute, and fills the report the same way for every
// format.

// One entry as a reader describes it to the target.
struct TargetEntry {
    enum class Kind : std::uint8_t { file, dir, link, special };
    std::string name;  // the archive's name; the target normalises it
    Kind kind = Kind::file;
    std::optional<std::uint64_t> size;  // declared data length, when the format says
    std::uint64_t modified = 0;          // FILETIME ticks; 0 = none
    std::uint32_t attributes = 0;        // platform::FILE_ATTRIBUTE_*; only read-only counts
    // A file's Unix read, write and run bits as the archive keeps them (tar,
    // ZIP made on Unix, 7z with the Unix extension): a written file takes
    // them under the system's mask for new files, never a set-id or sticky
    // bit. None: the file keeps what new files get.
    std::optional<std::uint32_t> permissions;
    // The reader wants the data's SHA-256 back from finish_file without
    // holding it against an `expected` one (it compares it itself): only
    // then, or with `expected`, does the target compute it.
    bool want_sha256 = false;
};

// The form of an archive name the target works with: leading "./" and
// trailing "/" go; anything else (a leading "/", "..") is left for safe_join
// to refuse. A backslash becomes a slash only where the host parts folders
// at it (platform::backslash_separates_names); a reader whose format or
// writing host parts folders at it turns it into "/" first
// (backslashes_to_slashes).
std::string normalize_entry_name(std::string_view name);

// What a file entry whose name is empty (once normalised) fails with.
CoreError nameless_entry();

// The name with every backslash turned into "/": how a reader hands on the
// names of a format, or of a writing host (MS-DOS, Windows), whose names
// part folders at a backslash, on every system alike.
std::string backslashes_to_slashes(std::string_view name);

// The archive's length over all its parts (what the ratio limit is held
// against); 0 when it cannot be read.
std::uint64_t archive_parts_length(const fs::path& path);

class ExtractTarget {
public:
    struct Options {
        fs::path archive;                    // whose mark the written files take
        std::optional<fs::path> destination;  // none: test, nothing is written
        ExtractLimits limits;
        std::uint64_t archive_length = 0;   // over all parts; 0 counts as 1 byte
        std::uint64_t declared_total = 0;   // sum of the listed sizes, for progress
        // The listed entries (files, folders, links): progress counts them
        // while the listing holds no bytes at all (empty files, folders).
        std::uint64_t declared_entries = 0;
        std::uint64_t threads = 1;          // shown in progress and the report
        // A run read through without a listing measures progress by its
        // stream: snapshots show the gauge (and at least its threads), and
        // the report the most threads that decoded.
        std::shared_ptr<ProgressGauge> gauge;
        const ProgressFn* progress = nullptr;
        const CancelFlag* cancel = nullptr;
    };

    // Reads the archive's mark. The destination folder (with its parents)
    // is made when the first entry needs it.
    static Result<ExtractTarget> create(Options options);

    ExtractTarget(ExtractTarget&&) noexcept;
    ExtractTarget& operator=(ExtractTarget&&) noexcept;
    ~ExtractTarget();

    // Strict planning, for formats that know their whole listing before any
    // data: every name is checked, placed by the conflict policy and every
    // folder made before anything is written; an unsafe name, or a link on
    // the way to an entry, ends the run (unsafe_path) before any file is
    // written. The entries are then extracted by their index in this list
    // (begin_planned); folders need no further call.
    Status plan(const std::vector<TargetEntry>& entries);

    // A folder entry; a name that may not be used is reported, not an error.
    Status add_dir(const TargetEntry& entry);
    // A link entry, or a special file (a device, pipe or socket, kind
    // special): counted against the entry limit and reported as skipped,
    // never created.
    Status add_link(const TargetEntry& entry);

    // Starts a file entry (push form). A name that may not be used is
    // reported in the report's unsafe paths and its data is still read
    // through, counted and hashed, but written nowhere.
    Status begin_file(const TargetEntry& entry);
    // Starts the planned file entry `index` of plan().
    Status begin_planned(std::size_t index);
    // Data of the open file entry.
    Status write(std::span<const std::uint8_t> bytes);
    // `n` bytes of zeros of the open file entry that the archive keeps as a
    // hole (a sparse file): counted as its data, written as a hole.
    Status write_hole(std::uint64_t n);
    // Ends the open file entry and returns its data's SHA-256 (lower-case
    // hex), computed only for an entry begun with want_sha256 or one without
    // data (otherwise an empty text: nobody reads the digest, so the data is
    // not hashed; `expected` for data written unhashed is a caller's fault).
    // With `expected`, the digest is compared: a match counts as
    // verified, a mismatch is listed as mismatched and never replaces a file
    // that was there before. The file takes its name, time, mark and
    // read-only attribute only here.
    Result<std::string> finish_file(const std::optional<std::string>& expected = std::nullopt);

    // The same two steps for a reader that hashes the data itself (the own
    // format does it on its decode workers, so that files are hashed in
    // parallel and apart from writing): write_digested takes data without
    // hashing it, and finish_digested ends the file with the reader's
    // SHA-256 of all of it (lower-case hex), held against `expected` as
    // finish_file does. A file begun this way is ended only this way.
    Status write_digested(std::span<const std::uint8_t> bytes);
    Result<std::string> finish_digested(std::string actual,
                                        const std::optional<std::string>& expected);

    // The lane worker for a run with lanes (run_pipeline_with_lanes) that
    // writes this target's planned files: on its lane it makes a file under
    // its temporary name, writes its blocks, gives it its time, mark and
    // read-only attribute, and names it (or, when its digest failed over an
    // existing file, removes it). A file it has not named when it is dropped
    // (a write failed, the run ended) is removed.
    LaneWorkerFactory lane_writer();
    // From now on the files are made, written and named on the lanes of a
    // run made with lane_writer() (or of a LaneRun), one file to a lane,
    // files of different lanes at the same time, while the calling thread
    // only counts, checks the limits and hands the data over: the planned
    // files (begin_planned, then write_digested and finish_digested), or,
    // without plan(), every file begun with begin_file, whose name is
    // placed and whose folder is made by the calling thread in the
    // archive's order as before. A file still takes its name only after its
    // digest was held against the list's, and one that failed it never
    // replaces a file. A lane's failure is the error of the next hand-over,
    // or the run's; for a file begun with begin_file it names the entry. A
    // file counts as written (kept) only once its lane has named it. Nothing happens when testing;
    // nullptr (after the run: it has waited for its lanes) ends it.
    void write_on(PipelineLanes* lanes);
    // Whether files are being written on lanes: a file finished here is
    // kept (or not) only once its lane named it.
    bool writes_on_lanes() const;
    // write_digested for a block the target may keep until a lane has
    // written it (no copy).
    Status write_digested_block(BlockBuffer block);

    // The file entry just finished passed the reader's own check of its data
    // (a CRC-32, an authentication code): it counts as verified, unless its
    // name was refused, as such a file is neither written nor counted.
    void count_verified();

    // Ends the open file entry without keeping it (its data failed a check
    // of the reader's own): the temporary file is removed and the entry is
    // not reported; the bytes it took stay counted against the limits.
    void abandon_file();
    // Whether the open file entry is written somewhere: false when its name
    // was refused (listed in the report's unsafe paths) or skipped.
    bool file_has_place() const;

    // From now on a file entry may be followed by names that share its data
    // (copy_last_file): each file is kept readable, whatever its mode, until
    // the next one is finished.
    void allow_copies();
    // A file entry whose data is that of the file entry finished last (a
    // hard link in a format that keeps one copy of a file's data for all its
    // names; the entry's size is that file's): placed by the conflict rule
    // as any file and filled from what this run wrote for that file, never
    // from anything else on the disk; it counts as verified where that file
    // did. In a test, and where its own name is refused or skipped, its data
    // is counted, not read again. A file whose name was refused kept its
    // data apart for its copies (never named); where that file's data was
    // written nowhere (its name skipped), it stays out with it: a skipped
    // name.
    Status copy_last_file(const TargetEntry& entry);

    // Pull form: begin_file, the stream read to its end in pieces of at most
    // 1 MiB, finish_file. Read errors end the entry with the reader's error.
    Result<std::string> write_file(const TargetEntry& entry, ByteReader& data);

    // Sends one progress snapshot naming the entry.
    void emit_progress(std::string_view name);

    // The report being built: readers add what only they know (verified
    // files of formats with their own checks, warnings, thread count).
    ExtractReport& report();
    // Bytes of file data seen so far, counted in test mode too.
    std::uint64_t bytes_seen() const;

    // Measures progress by the gauge of the stream the run reads (as
    // Options::gauge), from the next snapshot on.
    void measure_by(std::shared_ptr<ProgressGauge> gauge);

    // A reader whose checks come after the data they cover (the xz blocks,
    // zstd frames, gzip members and bzip2 blocks of a compressed tar) tells,
    // before each finish_file, where in its decoded stream that file's data
    // ends: the file then waits for the checks up to there. One that is to
    // replace a file from before waits under its temporary name, the old
    // file untouched; a new one takes its name at once. Files of a reader
    // that never calls this are confirmed as they finish.
    void data_ends_at(std::uint64_t end);
    // No check of the reader's stream covers the open file's data (it lies
    // in an xz stream or zstd frame that carries none): it waits as
    // data_ends_at says, as the files beside it do, but the checks after
    // it do not confirm it: a failed run counts it among the files it
    // kept unconfirmed.
    void data_unchecked();
    // Every check over the reader's stream before `at` passed: the files
    // whose data ends there or before are confirmed, and those that wait to
    // replace a file replace it now.
    Status checks_passed(std::uint64_t at);
    // The run stops before the checks after `passed` came through (the ones
    // before it passed). With `failed`, the check after them failed (or the
    // data it covers was damaged): every waiting file whose data ends past
    // `passed` and up to `covered`, where that check's data ends, lay under
    // it and is removed, also one finished and named. The checks after them
    // were never reached (the stream was cut, the run stopped): a new file
    // stays, unconfirmed, and one that was to replace a file goes, the old
    // file left as it was. Lanes have ended.
    Status checks_stopped(std::uint64_t passed, bool failed,
                          std::uint64_t covered = std::numeric_limits<std::uint64_t>::max());

    // A run that fails keeps what it wrote: every file named so far stays
    // (a file being written, under its temporary name, goes with the target;
    // one that was to replace a file from before never did), but those a
    // failed check covered. The files this run named below the destination:
    std::uint64_t kept_files() const;
    // The error of a failed extraction with a note of the files it kept
    // (and of those still unconfirmed), the files a failed check made it
    // remove, and the files it did not replace for want of a check; unchanged
    // in a test, or with none of these.
    CoreError with_kept_note(CoreError error) const;

    // Gives the folders their times (a folder listed twice takes the time of
    // its first listing), sends the last progress snapshot of a run
    // measured by its stream (all of it) and hands out the report. The
    // target is spent.
    Result<ExtractReport> finish();

private:
    struct State;
    explicit ExtractTarget(std::unique_ptr<State> state);
    // Data of the open file: counted and held against the limits, then
    // written or handed to its lane (`whole`, when given, is the buffer
    // `bytes` lie in, which the lane may keep).
    Status put_data(std::span<const std::uint8_t> bytes, BlockBuffer* whole);
    std::unique_ptr<State> s_;
};

// An archive's entry of `kind` with its name and time, as a reader that
// walks its entries hands it to the target: a folder or a link (whose data,
// its target, is never written) is added at once and nothing comes back; a
// file comes back for the reader to give its size, attributes and data.
Result<std::optional<TargetEntry>> add_entry(ExtractTarget& target, std::string name,
                                             std::uint64_t modified, TargetEntry::Kind kind);

}  // namespace varlo

#include "core/jobs/checksums.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/base/util.h"
#include "core/jobs/inputs.h"
#include "core/platform/beneath.h"
#include "core/platform/file_write.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/system.h"
#include "core/platform/thread.h"

namespace varlo {

const std::string* digest_of(const FileDigest& row, HashAlgo algo) {
    if (algo == HashAlgo::sha256) return row.sha256 ? &*row.sha256 : nullptr;
    const std::string_view label = hash_algo_label(algo);
    for (const auto& [l, hex] : row.others)
        if (l == label) return &hex;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Hashing many files

namespace {

// Every file is read in pieces of this size into one reused buffer.
constexpr std::size_t PIECE_SIZE = 1u << 20;
// From this size on, a file with more than one digest gives each digest a
// thread of its own: one large file then takes as long as its slowest
// digest rather than the sum of them.
constexpr std::uint64_t FAN_OUT_MIN_SIZE = 16u << 20;
// Pieces in flight between the reader and the digest threads of one file.
constexpr std::size_t FAN_OUT_RING = 8;

// The bytes a run's workers have read, reported as progress by bytes (phase
// hashing, the file being read as the current item). Without a receiver it
// counts nothing.
class ReadTally {
public:
    ReadTally(const ProgressFn& progress, std::uint64_t total, std::uint64_t threads)
        : progress_(progress ? &progress : nullptr), total_(total), threads_(threads) {}

    bool wanted() const { return progress_ != nullptr; }
    void add(std::uint64_t bytes, const std::string& current) {
        if (!progress_) return;
        const std::uint64_t done = done_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        Progress p;
        p.current = current;
        p.done = done;
        p.total = total_;
        p.threads = threads_;
        p.phase = ProgressPhase::hashing;
        (*progress_)(p);
    }

private:
    const ProgressFn* progress_ = nullptr;
    std::uint64_t total_ = 0;
    std::uint64_t threads_ = 1;
    std::atomic<std::uint64_t> done_{0};
};

// What one file's reading reports each piece to: the run's tally under the
// file's name.
struct PieceReport {
    ReadTally& tally;
    const std::string& current;
    void operator()(std::uint64_t bytes) const { tally.add(bytes, current); }
};

std::string error_text(const CoreError& e) {
    const IoError* io = e.io_error();
    return io ? io->text() : e.message();
}

// The file read once, piece by piece, every piece fed to every digest in turn.
Status feed_in_turn(platform::FileHandle& file, std::vector<StreamDigest>& digests,
                    std::vector<std::uint8_t>& buffer, std::uint64_t& size,
                    const CancelFlag& cancel, const PieceReport& report) {
    buffer.resize(PIECE_SIZE);
    for (;;) {
        if (is_cancelled(cancel)) return CoreError::cancelled();
        VARLO_TRY(const std::size_t got, file.read_some(buffer.data(), buffer.size()));
        const std::span<const std::uint8_t> piece(buffer.data(), got);
        for (StreamDigest& d : digests) d.update(piece);
        size += got;
        report(got);
        if (got < buffer.size()) return {};  // fewer bytes come only at the end
    }
}

// The file read once, in order, by this thread, which also feeds the first
// digest; every further digest takes the pieces on a thread of its own. A
// ring slot is refilled only after every helper has taken the piece it held.
// The reading thread never waits for data, and a helper waits only when it
// is ahead: a large file takes as long as its slowest digest.
Status feed_fanned_out(platform::FileHandle& file, std::vector<StreamDigest>& digests,
                       std::uint64_t& size, const CancelFlag& cancel, const PieceReport& report) {
    struct Ring {
        std::mutex m;
        std::condition_variable changed;
        std::array<std::vector<std::uint8_t>, FAN_OUT_RING> pieces;
        std::array<std::size_t, FAN_OUT_RING> lengths{};
        std::uint64_t published = 0;       // pieces ready to be taken
        std::vector<std::uint64_t> taken;  // per helper: pieces it has finished
        bool ended = false;
        std::uint64_t slowest() const { return *std::min_element(taken.begin(), taken.end()); }
    } ring;
    for (auto& p : ring.pieces) p.resize(PIECE_SIZE);
    ring.taken.assign(digests.size() - 1, 0);

    std::vector<platform::Thread> helpers;
    helpers.reserve(digests.size() - 1);
    for (std::size_t k = 1; k < digests.size(); ++k) {
        helpers.push_back(platform::Thread::start("skrot", [&ring, &digests, k] {
            for (std::uint64_t i = 0;; ++i) {
                std::size_t slot = 0, len = 0;
                {
                    std::unique_lock lock(ring.m);
                    ring.changed.wait(lock, [&] { return ring.published > i || ring.ended; });
                    if (ring.ended) return;
                    slot = static_cast<std::size_t>(i % FAN_OUT_RING);
                    len = ring.lengths[slot];
                }
                digests[k].update({ring.pieces[slot].data(), len});
                {
                    std::lock_guard lock(ring.m);
                    ring.taken[k - 1] = i + 1;
                }
                ring.changed.notify_all();
            }
        }));
    }

    Status status;
    for (std::uint64_t i = 0;; ++i) {
        const auto slot = static_cast<std::size_t>(i % FAN_OUT_RING);
        {
            std::unique_lock lock(ring.m);
            ring.changed.wait(lock, [&] { return ring.slowest() + FAN_OUT_RING > i; });
        }
        if (is_cancelled(cancel)) {
            status = CoreError::cancelled();
            break;
        }
        auto got = file.read_some(ring.pieces[slot].data(), PIECE_SIZE);
        if (!got) {
            status = std::move(got).error();
            break;
        }
        const std::span<const std::uint8_t> piece(ring.pieces[slot].data(), *got);
        size += *got;
        if (*got > 0) {
            {
                std::lock_guard lock(ring.m);
                ring.lengths[slot] = *got;
                ring.published = i + 1;
            }
            ring.changed.notify_all();
            digests.front().update(piece);
        }
        report(*got);
        if (*got < PIECE_SIZE) {
            // The end: wait until every helper has taken the last piece.
            std::unique_lock lock(ring.m);
            ring.changed.wait(lock, [&] { return ring.slowest() == ring.published; });
            break;
        }
    }
    {
        std::lock_guard lock(ring.m);
        ring.ended = true;
    }
    ring.changed.notify_all();
    helpers.clear();  // joins
    return status;
}

// One file's row from the file as it was opened; only cancellation fails.
// `digests` holds one state per algorithm of `working`, in that order; every
// piece read counts in `tally`.
Result<FileDigest> hash_one(const fs::path& path, Result<platform::FileHandle> file,
                            std::span<const HashAlgo> working, std::vector<StreamDigest>& digests,
                            std::vector<std::uint8_t>& buffer, const CancelFlag& cancel,
                            ReadTally& tally) {
    FileDigest row;
    row.path = path;
    auto failed = [&](const CoreError& e) {
        row.size = 0;
        row.error = error_text(e);
        // A state that saw part of the file starts afresh for the next one.
        for (StreamDigest& d : digests) (void)d.finish_hex();
        return row;
    };
    if (!file) return failed(file.error());
    auto meta = platform::query_metadata(*file);
    if (!meta) return failed(meta.error());

    std::uint64_t size = 0;
    const std::string current = tally.wanted() ? utf8_lossy(path.native()) : std::string();
    const PieceReport report{tally, current};
    Status read = digests.size() > 1 && meta->size >= FAN_OUT_MIN_SIZE
                      ? feed_fanned_out(*file, digests, size, cancel, report)
                      : feed_in_turn(*file, digests, buffer, size, cancel, report);
    if (!read) {
        if (read.error().kind() == ErrorKind::cancelled) return std::move(read).error();
        return failed(read.error());
    }
    row.size = size;
    row.sha256 = digests.front().finish_hex();
    for (std::size_t k = 1; k < digests.size(); ++k)
        row.others.emplace_back(hash_algo_label(working[k]), digests[k].finish_hex());
    return row;
}

// The files to hash: each input walked as expand_inputs walks it, except that
// a link or special file named as an input stays in the list, so that its
// row says why it is not read instead of the file silently missing.
std::vector<fs::path> files_of(const std::vector<fs::path>& inputs) {
    std::vector<fs::path> files;
    for (const fs::path& input : inputs) {
        auto meta = platform::query_metadata(input);
        if (meta && (meta->type == platform::NodeType::link ||
                     meta->type == platform::NodeType::special)) {
            files.push_back(input);
            continue;
        }
        for (fs::path& p : expand_inputs({input})) files.push_back(std::move(p));
    }
    return files;
}

// Opens the listed file of that index for reading (on any worker thread).
using OpenListed = std::function<Result<platform::FileHandle>(std::size_t index)>;

// Exactly one row per listed file, in list order; `open` reaches each file.
Result<std::vector<FileDigest>> hash_listed(const std::vector<fs::path>& files,
                                            const OpenListed& open, std::span<const HashAlgo> algos,
                                            std::uint64_t threads, const CancelFlag& cancel,
                                            const ProgressFn& progress = ProgressFn()) {
    // SHA-256 always comes first; a requested SHA-256 adds nothing.
    std::vector<HashAlgo> working{HashAlgo::sha256};
    for (HashAlgo a : algos)
        if (a != HashAlgo::sha256) working.push_back(a);

    const std::uint64_t wanted = threads != 0 ? threads : platform::processor_count();
    const std::uint64_t count = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>(wanted, static_cast<std::uint64_t>(files.size())));

    // The bytes to read, as the files measure now: what a file gains or
    // loses meanwhile only moves the end of the bar.
    std::uint64_t total = 0;
    if (progress)
        for (const fs::path& f : files)
            if (auto meta = platform::query_metadata(f);
                meta && meta->type == platform::NodeType::file)
                total += meta->size;
    ReadTally tally(progress, total, count);
    if (progress) tally.add(0, files.empty() ? std::string() : utf8_lossy(files.front().native()));

    // Each slot is written by the one worker that took its index and read
    // only after every worker has been joined.
    std::vector<FileDigest> rows(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    auto worker = [&] {
        std::vector<StreamDigest> digests;
        for (HashAlgo a : working) digests.emplace_back(a);
        std::vector<std::uint8_t> buffer;
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= files.size() || stopped.load(std::memory_order_relaxed)) return;
            auto row = hash_one(files[i], open(i), working, digests, buffer, cancel, tally);
            if (!row) {
                stopped.store(true, std::memory_order_relaxed);
                return;
            }
            rows[i] = std::move(*row);
        }
    };
    {
        std::vector<platform::Thread> pool;
        pool.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t t = 0; t < count; ++t) pool.push_back(platform::Thread::start("skroty", worker));
    }
    if (stopped.load() || is_cancelled(cancel)) return CoreError::cancelled();
    return rows;
}

}  // namespace

Result<std::vector<FileDigest>> hash_files(const std::vector<fs::path>& inputs,
                                           std::span<const HashAlgo> algos, std::uint64_t threads,
                                           const CancelFlag& cancel, const ProgressFn& progress) {
    const std::vector<fs::path> files = files_of(inputs);
    return hash_listed(
        files, [&](std::size_t i) { return platform::open_regular_sequential(files[i]); }, algos,
        threads, cancel, progress);
}

// ---------------------------------------------------------------------------
// Checksum files

namespace {

bool is_white(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// The text without White_Space code points at either end (valid UTF-8 in).
std::string_view trim_white(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t i = begin;
        UChar32 c;
        U8_NEXT(s.data(), i, s.size(), c);
        if (!is_white(c)) break;
        begin = i;
    }
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < s.size()) {
        UChar32 c;
        U8_NEXT(s.data(), i, s.size(), c);
        if (!is_white(c)) end = i;
    }
    return s.substr(begin, end - begin);
}

// Position of the first White_Space code point, or npos.
std::size_t find_white(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        UChar32 c;
        U8_NEXT(s.data(), i, s.size(), c);
        if (is_white(c)) return at;
    }
    return std::string_view::npos;
}

bool is_hex_text(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// Whether a line's name is longer than any file system allows a path to be:
// over MAX_CHECKSUM_NAME_CHARS characters, an escape counted as the one
// character it stands for. Such a line names no file, and is never copied.
bool name_too_long(std::string_view name, bool escaped) {
    if (name.size() <= MAX_CHECKSUM_NAME_CHARS) return false;
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < name.size()) {
        UChar32 c;
        U8_NEXT(name.data(), i, name.size(), c);
        if (escaped && c == '\\' && i < name.size()) ++i;
        if (++chars > MAX_CHECKSUM_NAME_CHARS) return true;
    }
    return false;
}

// No algorithm has a longer digest than SHA-512's: a longer one is never
// right, and is never copied.
bool digest_too_long(std::string_view digest) {
    return digest.size() > hash_algo_hex_len(HashAlgo::sha512);
}

// Names of algorithms that other checksum programs write and this one does
// not compute, in the folded form of algo_word.
constexpr std::array<std::string_view, 17> OTHER_ALGOS = {
    "md5",     "sha1",    "sha224",  "sha384", "sha512224", "sha512256",
    "sha3224", "sha3384", "sha3512", "b2",     "blake2",    "blake2b",
    "blake2s", "crc32",   "xxh64",   "xxh128", "sm3",
};

bool names_other_algo(std::string_view word) {
    return std::find(OTHER_ALGOS.begin(), OTHER_ALGOS.end(), word) != OTHER_ALGOS.end();
}

bool names_any_algo(std::string_view word) {
    return parse_hash_algo(word).has_value() || names_other_algo(word);
}

// The algorithm named by a text's words: runs of ASCII letters and digits,
// folded to lower case, each without a trailing "sum" or "sums"; a run of
// digits joins the word before it when together they name an algorithm
// ("sha-256", "SHA3_512"). The last word that names an algorithm decides;
// `word` receives it.
std::optional<HashAlgo> algo_of_words(std::string_view text, std::string& word, bool& other) {
    auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    };
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!alnum(text[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < text.size() && alnum(text[j])) ++j;
        std::string w = ascii_lower(text.substr(i, j - i));
        for (std::string_view suffix : {"sums", "sum"}) {
            if (w.size() > suffix.size() && w.ends_with(suffix)) {
                w.resize(w.size() - suffix.size());
                break;
            }
        }
        const bool digits = std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits && !words.empty() && names_any_algo(words.back() + w))
            words.back() += w;
        else
            words.push_back(std::move(w));
        i = j;
    }
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
        if (auto algo = parse_hash_algo(*it)) {
            word = *it;
            other = false;
            return algo;
        }
        if (names_other_algo(*it)) {
            word = *it;
            other = true;
            return std::nullopt;
        }
    }
    other = false;
    return std::nullopt;
}

CoreError other_algo_error(std::string_view word, std::string_view where) {
    return CoreError::unsupported(
        fmt::format("algorytm {} ({}); obsługiwane: SHA-256, SHA-512, SHA3-256, BLAKE3", word, where));
}

// A name as a line carries it: as it is, or escaped as sha256sum escapes a
// name that holds a backslash, a line feed or a carriage return (the line
// then starts with a backslash, so the name is read back exactly).
struct LineName {
    bool escaped = false;
    std::string text;
};

LineName line_name(std::string_view name) {
    if (name.find_first_of("\\\n\r") == std::string_view::npos) return {false, std::string(name)};
    LineName out{true, {}};
    out.text.reserve(name.size() + 8);
    for (char c : name) {
        switch (c) {
            case '\\': out.text += "\\\\"; break;
            case '\n': out.text += "\\n"; break;
            case '\r': out.text += "\\r"; break;
            default: out.text += c;
        }
    }
    return out;
}

// Why a name, as a line carries it, would not be read back as the same
// name, or nothing when it would.
std::optional<std::string_view> unwritable_name(std::string_view text) {
    if (text.empty()) return "pusta nazwa";
    if (!is_valid_utf8(text)) return "nazwa nie jest tekstem UTF-8";
    if (text.find('\0') != std::string_view::npos) return "znak NUL w nazwie";
    // Lines are read trimmed, and stars before a name mark binary mode.
    if (trim_white(text).size() != text.size()) return "biały znak na początku lub końcu nazwy";
    if (text.front() == '*') return "gwiazdka na początku nazwy";
    return std::nullopt;
}

// The path below the checksum file's folder that a line's name gives, as
// its '/'-joined parts, read as the system reads a relative path: a "."
// part and an empty one (a doubled slash) stay where they are, so "./a",
// "sub/./a" and "sub//a" name "sub/a" as they do for sha256sum. Refused: a
// leading slash (an absolute name), any ".." (nothing climbs out), and a
// name that ends in a slash or "." or holds nothing else (it names a
// folder, never a file). Every other byte is part of a name, as the file
// system keeps it, but for NUL, which no name holds.
std::optional<std::string> path_below(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = name.find('/', from);
        const std::string_view part = name.substr(from, slash - from);
        const bool last = slash == std::string_view::npos;
        if (part == ".." || (last && (part.empty() || part == "."))) return std::nullopt;
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        if (last) return out;
        from = slash + 1;
    }
}

// The regular file that the '/'-joined parts `rel` name below the open
// folder, every part of the way reached without following a link; nothing
// for anything else. The way is walked one folder at a time and given up at
// the first part that is not there: a name of thousands of parts that leads
// nowhere costs what the parts it passes cost, and none is made a path.
std::optional<platform::FileMeta> regular_below(const platform::FileHandle& folder,
                                                std::string_view rel) {
    std::optional<platform::FileHandle> current;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', from);
        const std::string part(rel.substr(from, slash - from));
        const platform::FileHandle& at = current ? *current : folder;
        if (slash == std::string_view::npos) {
            auto meta = platform::metadata_in(at, part);
            if (!meta || meta->type != platform::NodeType::file) return std::nullopt;
            return *meta;
        }
        auto next = platform::open_folder_beneath(at, fs::path(part), false);
        if (!next) return std::nullopt;
        current = std::move(*next);
        from = slash + 1;
    }
}

// The path below `base` as '/'-joined parts, or nothing when it is not below it.
std::optional<std::string> relative_below(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;  // a trailing separator of the base
        if (p == path.end() || *p != *b) return std::nullopt;
    }
    std::string out;
    for (; p != path.end(); ++p) {
        if (p->empty()) continue;
        if (!out.empty()) out += '/';
        out += p->native();
    }
    if (out.empty()) return std::nullopt;
    return out;
}

CoreError outside_checksum_folder(const fs::path& input, const fs::path& base) {
    return CoreError::invalid_input(
        fmt::format("Plik sum kontrolnych nazywa tylko pliki w swoim folderze i głębiej, a {} leży "
                    "poza {}; zapisz go w folderze z plikami lub nad nim.",
                    utf8_lossy(input.native()), utf8_lossy(base.native())));
}

}  // namespace

Result<std::optional<HashAlgo>> checksum_algo_from_name(std::string_view file_name) {
    std::string word;
    bool other = false;
    auto algo = algo_of_words(file_name, word, other);
    if (other) return other_algo_error(word, fmt::format("z nazwy pliku {}", utf8_lossy(file_name)));
    return algo;
}

std::optional<std::string> unescape_checksum_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\0') return std::nullopt;
        if (name[i] != '\\') {
            out += name[i];
            continue;
        }
        if (++i == name.size()) return std::nullopt;
        switch (name[i]) {
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

std::optional<std::string> checksum_line(std::string_view digest, std::string_view name,
                                         std::string_view& why) {
    const LineName written = line_name(name);
    if (auto refused = unwritable_name(written.text)) {
        why = *refused;
        return std::nullopt;
    }
    return fmt::format("{}{}  {}\n", written.escaped ? "\\" : "", digest, written.text);
}

Status inputs_below_checksum_folder(const std::vector<fs::path>& inputs,
                                    const fs::path& checksum_file) {
    VARLO_TRY(const fs::path target, absolute_path(checksum_file));
    const fs::path base = target.parent_path();
    for (const fs::path& input : inputs) {
        VARLO_TRY(const fs::path path, absolute_path(input));
        if (path != base && !relative_below(path, base))
            return outside_checksum_folder(input, base);
    }
    return {};
}

Result<std::string> checksum_file_text(std::vector<FileDigest>& rows, HashAlgo algo,
                                       const fs::path& checksum_file) {
    VARLO_TRY(const fs::path target, absolute_path(checksum_file));
    const fs::path base = target.parent_path();
    // Opened when the first line is due: every name is followed from it as
    // the check follows it.
    std::optional<platform::FileHandle> folder;
    std::string text;
    for (FileDigest& row : rows) {
        const std::string* digest = digest_of(row, algo);
        if (!digest) continue;
        VARLO_TRY(const fs::path path, absolute_path(row.path));
        // The checksum file's old content would never check again.
        if (path == target) continue;
        if (!folder) {
            const fs::path shown =
                checksum_file.has_parent_path() ? checksum_file.parent_path() : ".";
            VARLO_TRY(platform::FileHandle opened,
                      in_file(platform::open_base_folder(base), shown));
            folder = std::move(opened);
        }
        const std::optional<std::string> name = relative_below(path, base);
        if (!name) return outside_checksum_folder(row.path, base);
        const auto fail = [&](std::string_view why) {
            row.size = 0;
            row.sha256.reset();
            row.others.clear();
            row.error = fmt::format("nie można zapisać w pliku sum kontrolnych: {}", why);
        };
        std::string_view why;
        std::optional<std::string> line = checksum_line(*digest, *name, why);
        if (!line) {
            fail(why);
            continue;
        }
        // The name must lead the check to this very file: a folder on the way
        // that is a link (or a ".." that the text resolved across one) would
        // send it elsewhere or nowhere.
        const std::optional<std::string> rel = path_below(*name);
        const std::optional<platform::FileMeta> found =
            rel ? regular_below(*folder, *rel) : std::nullopt;
        const auto hashed = platform::query_metadata(row.path);
        if (!found || !hashed || found->device != hashed->device || found->inode != hashed->inode) {
            fail("sprawdzenie nie dojdzie do niego bez dowiązania symbolicznego");
            continue;
        }
        text += *line;
    }
    return text;
}

Status write_checksum_file(const fs::path& checksum_file, std::vector<FileDigest>& rows,
                           HashAlgo algo) {
    VARLO_TRY(const std::string text, checksum_file_text(rows, algo, checksum_file));
    return platform::write_atomic(checksum_file, text);
}

namespace {

// Splits text handed in pieces into lines (without the line feed), each
// held no further than MAX_CHECKSUM_LINE_BYTES: a longer one comes to
// `take` as its head, marked as cut. The last line needs no line feed.
class LineSplitter {
public:
    using Take = std::function<Status(std::string_view line, bool cut)>;
    explicit LineSplitter(Take take) : take_(std::move(take)) {}

    Status feed(std::string_view bytes) {
        while (!bytes.empty()) {
            const std::size_t nl = bytes.find('\n');
            const std::string_view part = bytes.substr(0, nl);
            if (!cut_) {
                const std::size_t room = MAX_CHECKSUM_LINE_BYTES - line_.size();
                cut_ = part.size() > room;
                line_.append(part.substr(0, room));
            }
            if (nl == std::string_view::npos) return {};
            VARLO_CHECK(flush());
            bytes.remove_prefix(nl + 1);
        }
        return {};
    }

    Status finish() { return line_.empty() && !cut_ ? Status{} : flush(); }

private:
    Status flush() {
        Status taken = take_(line_, cut_);
        line_.clear();
        cut_ = false;
        return taken;
    }

    Take take_;
    std::string line_;
    bool cut_ = false;
};

// What one line of a checksum file holds.
enum class LineKind : std::uint8_t { blank, entry, malformed };

// Reads one line (valid UTF-8, no line feed) into `entry`. While
// `tag_decides` and no tag has named an algorithm yet, a BSD tag is read for
// one (`tag_algo`), and one naming an algorithm this program does not
// compute fails the line. A cut line is malformed unless it is a comment.
Result<LineKind> read_line(std::string_view line, bool cut, bool tag_decides,
                           std::optional<HashAlgo>& tag_algo, ChecksumEntry& entry) {
    if (line.ends_with('\r') && !cut) line.remove_suffix(1);
    line = trim_white(line);
    if (cut) return line.starts_with('#') ? LineKind::blank : LineKind::malformed;
    if (line.empty() || line.front() == '#') return LineKind::blank;
    // sha256sum marks a line whose name it had to escape with a leading backslash.
    const bool escaped = line.front() == '\\';
    if (escaped) line.remove_prefix(1);
    const auto keep = [&](std::string_view digest, std::string_view name) {
        if (digest_too_long(digest) || name_too_long(name, escaped)) return LineKind::malformed;
        std::optional<std::string> unescaped =
            escaped ? unescape_checksum_name(name) : std::optional<std::string>(name);
        if (!unescaped) return LineKind::malformed;
        entry = {ascii_lower(digest), std::move(*unescaped), escaped};
        return LineKind::entry;
    };

    const std::size_t gap = find_white(line);
    const std::string_view first = line.substr(0, gap);
    // A line that starts with a digest is the plain form, whatever its
    // name holds: a name may contain " (" and ") = " too.
    if (!is_hex_text(first)) {
        const std::size_t close = line.rfind(") = ");
        const std::size_t open =
            close == std::string_view::npos ? close : line.substr(0, close).find(" (");
        if (open == std::string_view::npos) return LineKind::malformed;
        const std::string_view tag = line.substr(0, open);
        if (tag_decides && !tag_algo) {
            std::string word;
            bool other = false;
            tag_algo = algo_of_words(tag, word, other);
            if (other) return other_algo_error(word, "ze znacznika w pliku sum");
        }
        return keep(trim_white(line.substr(close + 4)), line.substr(open + 2, close - open - 2));
    }
    if (gap == std::string_view::npos) return LineKind::malformed;
    std::string_view name = trim_white(line.substr(gap));
    while (name.starts_with('*')) name.remove_prefix(1);
    return keep(first, name);
}

// The length of the UTF-8 sequence that a byte leads, by its high bits
// alone (1 for a byte that leads none: validation refuses it later).
std::size_t lead_length(char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
}

// Where the UTF-8 sequence that the bytes end inside begins, or their end
// when they end between sequences.
std::size_t incomplete_tail(std::string_view bytes) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, bytes.size()); ++back) {
        const char c = bytes[bytes.size() - back];
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80)
            continue;  // a continuation: look further back
        return lead_length(c) > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();
}

// Tells, piece by piece, whether bytes read in order are UTF-8 text: a
// sequence that a piece ends inside is carried on to the next.
class Utf8Pieces {
public:
    bool valid(std::string_view bytes) {
        if (!carry_.empty()) {
            const std::size_t need = lead_length(carry_.front());
            const std::size_t take = std::min(need - carry_.size(), bytes.size());
            carry_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (carry_.size() < need) return true;
            if (!is_valid_utf8(carry_)) return false;
            carry_.clear();
        }
        const std::size_t tail = incomplete_tail(bytes);
        if (!is_valid_utf8(bytes.substr(0, tail))) return false;
        carry_.assign(bytes.substr(tail));
        return true;
    }
    // The text ended: a sequence left unfinished is not UTF-8.
    bool whole() const { return carry_.empty(); }

private:
    std::string carry_;
};

}  // namespace

Result<ChecksumList> parse_checksum_text(std::string_view text, bool tag_decides) {
    ChecksumList list;
    ChecksumEntry entry;
    LineSplitter lines([&](std::string_view line, bool cut) -> Status {
        VARLO_TRY(const LineKind kind, read_line(line, cut, tag_decides, list.tag_algo, entry));
        if (kind == LineKind::entry) list.entries.push_back(std::move(entry));
        if (kind == LineKind::malformed) ++list.malformed;
        return {};
    });
    VARLO_CHECK(lines.feed(text));
    VARLO_CHECK(lines.finish());
    return list;
}

void CheckReport::add(CheckOutcome outcome, std::string name) {
    const auto at = static_cast<std::size_t>(outcome);
    std::vector<std::string>* lists[] = {&ok, &mismatched, &missing};
    std::uint64_t* unlisted_counts[] = {&ok_unlisted, &mismatched_unlisted, &missing_unlisted};
    // Once a name found no room, no later one is listed either: a list is
    // always the first names of its kind.
    if (*unlisted_counts[at] == 0 &&
        listed_bytes[at] + name.size() <= MAX_CHECK_REPORT_NAME_BYTES) {
        listed_bytes[at] += name.size();
        lists[at]->push_back(std::move(name));
    } else {
        ++*unlisted_counts[at];
    }
}

std::uint64_t CheckReport::unlisted(CheckOutcome outcome) const {
    switch (outcome) {
        case CheckOutcome::ok: return ok_unlisted;
        case CheckOutcome::mismatched: return mismatched_unlisted;
        case CheckOutcome::missing: return missing_unlisted;
    }
    return 0;
}

std::uint64_t CheckReport::count(CheckOutcome outcome) const {
    const std::vector<std::string>& list = outcome == CheckOutcome::ok           ? ok
                                           : outcome == CheckOutcome::mismatched ? mismatched
                                                                                 : missing;
    return list.size() + unlisted(outcome);
}

bool CheckReport::all_ok() const {
    return count(CheckOutcome::ok) > 0 && count(CheckOutcome::mismatched) == 0 &&
           count(CheckOutcome::missing) == 0;
}

namespace {

// Pieces of this size are read of a checksum file.
constexpr std::size_t SUMS_PIECE = 1u << 20;
// Entries are checked in batches of at most this many, or of names of at
// most SUMS_BATCH_BYTES: a batch is hashed on all threads at once, and only
// a batch is held.
constexpr std::size_t SUMS_BATCH_ENTRIES = 4096;
constexpr std::size_t SUMS_BATCH_BYTES = 4u << 20;

// An open checksum file, read line by line from its start as often as needed.
class SumsFile {
public:
    static Result<SumsFile> open(const fs::path& path) {
        SumsFile f(path);
        auto file = platform::open_read_nowait(path);
        if (!file) return f.unreadable(error_text(file.error()));
        auto meta = platform::query_metadata(*file);
        if (!meta) return f.unreadable(error_text(meta.error()));
        if (meta->type != platform::NodeType::file) return f.unreadable("to nie jest zwykły plik");
        f.file_ = std::move(*file);
        return f;
    }

    // Hands every line to `take` in order; fails, as soon as it shows, on
    // text that is not UTF-8.
    Status each_line(const LineSplitter::Take& take) {
        std::vector<char> piece(SUMS_PIECE);
        Utf8Pieces utf8;
        LineSplitter lines(take);
        for (std::uint64_t offset = 0;;) {
            auto got = file_.pread_some(piece.data(), piece.size(), offset);
            if (!got) return unreadable(error_text(got.error()));
            if (*got == 0) break;
            offset += *got;
            const std::string_view bytes(piece.data(), *got);
            if (!utf8.valid(bytes)) return not_text();
            VARLO_CHECK(lines.feed(bytes));
        }
        if (!utf8.whole()) return not_text();
        return lines.finish();
    }

private:
    explicit SumsFile(const fs::path& path) : path_(path) {}

    CoreError unreadable(std::string_view why) const {
        return CoreError::invalid_input(
            fmt::format("Nie można odczytać {}: {}", utf8_lossy(path_.native()), why));
    }
    CoreError not_text() const { return unreadable("plik nie jest poprawnym tekstem UTF-8"); }

    fs::path path_;
    platform::FileHandle file_;
};

// Checks batches of entries against the files below one folder, into one report.
class EntryChecker {
public:
    EntryChecker(const fs::path& base, CheckReport& report, std::uint64_t threads,
                 const CancelFlag& cancel)
        // Every name is reached from this one open folder, one part at a
        // time, never through a link: a linked folder below it cannot make a
        // file outside it look like one of the listed files.
        : base_(base),
          folder_(platform::open_base_folder(base)),
          report_(report),
          threads_(threads),
          cancel_(cancel) {}

    Status check(std::vector<ChecksumEntry>& entries) {
        if (entries.empty()) return {};
        std::vector<fs::path> paths;
        std::vector<fs::path> below;  // the same, relative to the folder
        std::vector<ChecksumEntry*> pending;
        // What is found missing is told in the file's order along with the
        // rest of its batch: the lists keep the file's order for each outcome.
        for (ChecksumEntry& e : entries) {
            if (e.digest.size() != hash_algo_hex_len(report_.algorithm) ||
                name_too_long(e.name, false)) {
                ++report_.malformed;
                continue;
            }
            std::string name = e.name;
            if (!e.escaped) std::replace(name.begin(), name.end(), '\\', '/');
            // "find . -type f" names every file "./name": the same file below the folder.
            auto rel = path_below(name);
            // Only regular files below the folder count: no absolute names, no
            // "..", no links on the way or at the end, no folders.
            if (!rel || !folder_ || !regular_below(*folder_, *rel)) {
                report_.add(CheckOutcome::missing, std::move(e.name));
                continue;
            }
            below.emplace_back(std::move(*rel));
            paths.push_back(base_ / below.back());
            pending.push_back(&e);
        }

        const std::array<HashAlgo, 1> algos{report_.algorithm};
        VARLO_TRY(
            const std::vector<FileDigest> rows,
            hash_listed(
                paths,
                [&](std::size_t i) { return platform::open_regular_beneath(*folder_, below[i]); },
                algos, threads_, cancel_));
        // Names move from the entries to the report: a name is held once.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string* got = digest_of(rows[i], report_.algorithm);
            report_.add(
                got && *got == pending[i]->digest ? CheckOutcome::ok : CheckOutcome::mismatched,
                std::move(pending[i]->name));
        }
        entries.clear();
        return {};
    }

private:
    fs::path base_;
    Result<platform::FileHandle> folder_;
    CheckReport& report_;
    std::uint64_t threads_;
    const CancelFlag& cancel_;
};

}  // namespace

Status check_checksum_entries(std::vector<ChecksumEntry> entries, const fs::path& base,
                              CheckReport& report, std::uint64_t threads,
                              const CancelFlag& cancel) {
    return EntryChecker(base, report, threads, cancel).check(entries);
}

Result<CheckReport> check_checksum_file(const fs::path& checksum_file, std::uint64_t threads,
                                        const CancelFlag& cancel) {
    VARLO_TRY(SumsFile file, SumsFile::open(checksum_file));
    const fs::path base = checksum_file.has_parent_path() ? checksum_file.parent_path() : ".";
    // A name that names an algorithm this program does not compute
    // ("MD5SUMS") decides nothing: the tags and digests may still show one
    // it does, as many a file is named after the tool that listed it. When
    // they show none, that algorithm is what the file holds, and the name's
    // refusal says so.
    auto by_name = checksum_algo_from_name(checksum_file.filename().native());
    // Kept apart from the optional: a plain value reads as set on every path.
    bool named = false;
    HashAlgo named_algo{};
    if (by_name && *by_name) {
        named = true;
        named_algo = **by_name;
    }

    // The first reading decides, before any file is hashed: the file is
    // text throughout, its first tag that names an algorithm, its first
    // entry's digest length.
    std::optional<HashAlgo> tag_algo;
    std::size_t first_len = 0;
    bool any_entry = false;
    ChecksumEntry entry;
    Status decided = file.each_line([&](std::string_view line, bool cut) -> Status {
        VARLO_TRY(const LineKind kind, read_line(line, cut, !named, tag_algo, entry));
        if (kind == LineKind::entry && !any_entry) {
            any_entry = true;
            first_len = entry.digest.size();
        }
        return {};
    });
    if (!decided && (by_name || decided.error().kind() != ErrorKind::unsupported))
        return std::move(decided).error();
    if (!by_name && !decided) return std::move(by_name).error();

    CheckReport report;
    if (named) {
        report.algorithm = named_algo;
    } else if (tag_algo) {
        report.algorithm = *tag_algo;
    } else if (first_len == hash_algo_hex_len(HashAlgo::sha512)) {
        report.algorithm = HashAlgo::sha512;
    } else if (by_name || first_len == hash_algo_hex_len(HashAlgo::sha256)) {
        report.algorithm = HashAlgo::sha256;
    } else {
        return std::move(by_name).error();
    }

    // The second reading checks the entries a batch at a time.
    EntryChecker checker(base, report, threads, cancel);
    std::vector<ChecksumEntry> batch;
    std::size_t batch_bytes = 0;
    std::optional<HashAlgo> decided_tag = tag_algo;
    VARLO_CHECK(file.each_line([&](std::string_view line, bool cut) -> Status {
        VARLO_TRY(const LineKind kind, read_line(line, cut, false, decided_tag, entry));
        if (kind == LineKind::malformed) ++report.malformed;
        if (kind != LineKind::entry) return {};
        batch_bytes += entry.name.size();
        batch.push_back(std::move(entry));
        if (batch.size() < SUMS_BATCH_ENTRIES && batch_bytes < SUMS_BATCH_BYTES) return {};
        batch_bytes = 0;
        return checker.check(batch);
    }));
    VARLO_CHECK(checker.check(batch));
    return report;
}

}  // namespace varlo

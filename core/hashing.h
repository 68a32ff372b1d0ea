// Digests and checksums: one-shot and streaming SHA-256 and SHA-512 (used by
// the container and the key derivation), the streaming SHA3-256 and BLAKE3 of
// the checksum commands, hashing many files in parallel, and the checksum
// files that the hash command writes and the check command reads.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/enums.h"
#include "core/error.h"
#include "core/pipeline.h"

namespace varlo {

namespace fs = std::filesystem;

using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha512Digest sha512(std::span<const std::uint8_t> data);

// Streaming digest: SHA-2 and SHA3-256 through OpenSSL's EVP interface,
// BLAKE3 (hash mode, 32-byte output) through the official C code.
class StreamDigest {
public:
    enum class Algo { sha256, sha512, sha3_256, blake3 };
    explicit StreamDigest(Algo algo);
    // The digest of a checksum algorithm.
    explicit StreamDigest(HashAlgo algo);
    ~StreamDigest();
    StreamDigest(StreamDigest&&) noexcept;
    StreamDigest& operator=(StreamDigest&&) noexcept;

    void update(std::span<const std::uint8_t> data);
    // Writes the digest (size() bytes) and resets for another use.
    void finish(std::span<std::uint8_t> out);
    // The digest as lower-case hexadecimal text; resets as finish() does.
    std::string finish_hex();
    std::size_t size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// SHA-256 of files whose blocks are hashed on a block pipeline's workers,
// so that no single thread hashes everything: one file's blocks are hashed
// in their order by whichever workers hold them, different files at the same
// time. A worker whose block is not next in its file waits for the blocks
// before it. The job queue hands blocks out in order, so those are already
// with other workers, unless the run is ending: then abandon(), a failed
// earlier block (fail_from) or the cancel flag frees the waiter with
// cancelled. A block before the failed one keeps waiting, as its outcome
// comes first and must not be a cancellation that hides the failure.
class OrderedDigests {
public:
    explicit OrderedDigests(const CancelFlag& cancel);
    ~OrderedDigests();
    OrderedDigests(const OrderedDigests&) = delete;
    OrderedDigests& operator=(const OrderedDigests&) = delete;

    // Hashes `data` as block `position` (0, 1, ...) of file `file`; `index`
    // is the block's place in the run. `blocks` is the file's block count
    // when the caller knows it: the file's digest is final after its last
    // block; otherwise end() tells the count later.
    Status add(std::uint64_t file, std::uint64_t position, std::optional<std::uint64_t> blocks,
               std::uint64_t index, std::span<const std::uint8_t> data);
    // add() without waiting: hashes the block and answers true when it is
    // next in its file; false, leaving it, while a block before it is not in.
    bool try_add(std::uint64_t file, std::uint64_t position, std::optional<std::uint64_t> blocks,
                 std::span<const std::uint8_t> data);
    // Whether block `position` of `file` is in its file's digest already.
    bool has(std::uint64_t file, std::uint64_t position);
    // File `file` has `blocks` blocks in all (at least 1).
    void end(std::uint64_t file, std::uint64_t blocks);
    // The final digest of a file, handed out once; nothing while blocks of
    // it are still to come. Reading it after the outcome of the file's last
    // block (or after the run) is safe from any thread.
    std::optional<Sha256Digest> take(std::uint64_t file);

    // Block `index` failed: the blocks after it will not all be hashed.
    void fail_from(std::uint64_t index);
    // The run is ending: every waiter is freed.
    void abandon();

private:
    struct State;
    std::unique_ptr<State> s_;
};

// "SHA-256", "SHA-512", "SHA3-256", "BLAKE3": the label that rows and the
// check summary carry.
std::string_view hash_algo_label(HashAlgo algo);
// Hexadecimal digits of the algorithm's digest: 128 for SHA-512, 64 for the others.
std::size_t hash_algo_hex_len(HashAlgo algo);

// One file of a checksum run.
struct FileDigest {
    fs::path path;                      // as the walk of the inputs formed it
    std::uint64_t size = 0;             // bytes read; 0 when the file failed
    std::optional<std::string> sha256;  // absent when the file failed
    // One (label, hex) pair per further requested algorithm, in request order.
    std::vector<std::pair<std::string, std::string>> others;
    std::optional<std::string> error;  // why the file could not be read
};

// The row's digest for `algo`, or null when the row has none.
const std::string* digest_of(const FileDigest& row, HashAlgo algo);

// Hashes every file below the inputs (folders walked as expand_inputs walks
// them) with SHA-256 and each further algorithm in `algos` (a requested
// SHA-256 adds nothing), on up to `threads` threads (0 = every logical
// processor), one row per file in input order. Only regular files are read:
// a link or special file named among the inputs gets a row with an error, as
// does any file that cannot be opened or read. Fails only when cancelled;
// the flag is looked at before every piece of 1 MiB that is read. With a
// `progress` receiver, every piece read is reported by bytes (phase hashing,
// done of the sizes the files had at the start, the file as current item).
Result<std::vector<FileDigest>> hash_files(const std::vector<fs::path>& inputs,
                                           std::span<const HashAlgo> algos, std::uint64_t threads,
                                           const CancelFlag& cancel,
                                           const ProgressFn& progress = ProgressFn());

// ---------------------------------------------------------------------------
// Checksum files: one line per file, the lower-case hexadecimal digest, two
// spaces, the name relative to the checksum file's folder with '/' between
// its parts, a line feed. The algorithm is not written: it comes from the
// checksum file's name.

// The largest checksum file that is read, in bytes.
inline constexpr std::uint64_t MAX_CHECKSUM_FILE_SIZE = 256u << 20;

// The algorithm that a checksum file's name (its last part) names, judged by
// whole words: "SHA256SUMS", "web3.sha256", "sha3-256.txt", "x.b3". Nothing
// when no word names an algorithm; unsupported when one names an algorithm
// this program does not compute ("SHA384SUMS", "MD5SUMS").
Result<std::optional<HashAlgo>> checksum_algo_from_name(std::string_view file_name);

// The text of the checksum file `checksum_file` for the rows, with `algo`'s
// digests; rows without that digest are left out, and so is the checksum
// file itself (its old content would never check). Names are relative to the
// checksum file's folder when the file lies below it, else absolute. A row
// whose name a checksum line could not carry back unchanged (line breaks,
// backslashes, white space at either end, a leading '*', bytes that are not
// UTF-8) is left out too and turned into a failed row saying why.
Result<std::string> checksum_file_text(std::vector<FileDigest>& rows, HashAlgo algo,
                                       const fs::path& checksum_file);

// Writes that text whole or not at all (never truncated in place).
Status write_checksum_file(const fs::path& checksum_file, std::vector<FileDigest>& rows,
                           HashAlgo algo);

// One usable line of a checksum file: the digest in lower case and the name
// as written (after the prefix rules, before any change of separators).
struct ChecksumEntry {
    std::string digest;
    std::string name;
};

struct ChecksumList {
    std::vector<ChecksumEntry> entries;
    std::uint64_t malformed = 0;
    // The algorithm named by the first BSD-form line whose tag names one.
    std::optional<HashAlgo> tag_algo;
};

// Reads the lines of a checksum file (UTF-8 text): "digest  name" with a
// star before the name, any white space between, comments starting with '#',
// and the BSD form "TAG (name) = digest". A line that begins with a
// backslash has its name escaped as sha256sum writes it (a doubled
// backslash, "\n" and "\r" inside it stand for a backslash, a line feed and
// a carriage return). Unusable lines are counted as malformed; a BSD tag
// naming an algorithm this program does not compute is unsupported (only
// while `tag_decides`: the file's name has not decided).
Result<ChecksumList> parse_checksum_text(std::string_view text, bool tag_decides);

// The result of checking one checksum file.
struct CheckReport {
    HashAlgo algorithm = HashAlgo::sha256;
    std::vector<std::string> ok;          // names whose digest matched, as written
    std::vector<std::string> mismatched;  // digest differed or the file could not be read
    std::vector<std::string> missing;     // not a regular file below the checksum file's folder
    std::uint64_t malformed = 0;          // unusable lines and entries
};

// Checks entries against the files below `base` with report.algorithm: an
// entry whose digest has the wrong length counts as malformed, one that names
// no regular file below `base` (a name whose way passes through a link
// included) as missing; a leading "./" names the file below `base` as it
// would without. The others are hashed and go to ok or mismatched. Fails
// only when cancelled.
Status check_checksum_entries(const std::vector<ChecksumEntry>& entries, const fs::path& base,
                              CheckReport& report, std::uint64_t threads, const CancelFlag& cancel);

// Reads the checksum file (at most MAX_CHECKSUM_FILE_SIZE bytes of UTF-8),
// finds the files that it names below its own folder and hashes them with
// its algorithm. Fails on an unreadable file, an unsupported algorithm or
// cancellation; mismatches and missing files are the report's.
Result<CheckReport> check_checksum_file(const fs::path& checksum_file, std::uint64_t threads,
                                        const CancelFlag& cancel);

}  // namespace varlo

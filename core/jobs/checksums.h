// Checksums: hashing many files in parallel (the digests are
// core/base/digests.h's), and the checksum files that the hash command
// writes and the check command reads.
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

#include "core/base/digests.h"
#include "core/base/enums.h"
#include "core/base/error.h"
#include "core/base/progress.h"

namespace varlo {

namespace fs = std::filesystem;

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
// its parts, a line feed. A name holding a backslash, a line feed or a
// carriage return is written as sha256sum writes it: the line starts with a
// backslash and those three are escaped. The algorithm is not written: it
// comes from the checksum file's name.

// The largest checksum file that is read, in bytes.
inline constexpr std::uint64_t MAX_CHECKSUM_FILE_SIZE = 256u << 20;

// The longest name a line may carry, in characters: no file system takes a
// longer path (Windows's long paths end here), so a longer name is no file's.
inline constexpr std::size_t MAX_CHECKSUM_NAME_CHARS = 32767;

// The algorithm that a checksum file's name (its last part) names, judged by
// whole words: "SHA256SUMS", "web3.sha256", "sha3-256.txt", "x.b3". Nothing
// when no word names an algorithm; unsupported when one names an algorithm
// this program does not compute ("SHA384SUMS", "MD5SUMS").
Result<std::optional<HashAlgo>> checksum_algo_from_name(std::string_view file_name);

// The line of a checksum file for `name` (relative, '/' between its parts)
// with the digest, escaped when the name needs it; nothing when no line
// could carry the name back unchanged (white space at either end, a leading
// '*', bytes that are not UTF-8, a NUL), and `why` then says so.
std::optional<std::string> checksum_line(std::string_view digest, std::string_view name,
                                         std::string_view& why);

// Refuses (invalid_input) to write the checksum file `checksum_file` for
// these inputs when one of them lies neither in its folder nor below it:
// a line names only files below the checksum file's folder, so no name could
// lead the check to such a file. Looks at the paths only, before anything
// is hashed.
Status inputs_below_checksum_folder(const std::vector<fs::path>& inputs,
                                    const fs::path& checksum_file);

// The text of the checksum file `checksum_file` for the rows, with `algo`'s
// digests; rows without that digest are left out, and so is the checksum
// file itself (its old content would never check). Names are relative to the
// checksum file's folder; a row outside it fails the whole text as
// inputs_below_checksum_folder does. A row that a line could not lead the
// check back to (white space at either end of its name, a leading '*', bytes
// that are not UTF-8, a way from the folder that passes through a link) is
// left out too and turned into a failed row saying why.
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
    // sha256sum escaped the line: the name comes from a system where a
    // backslash is part of a name, and stays one. In any other line a
    // backslash parts folders, as Windows programs write names.
    bool escaped = false;
};

// The name of a line that sha256sum escaped, unescaped as sha256sum -c does
// it: a doubled backslash stands for one, a backslash and "n" for a line
// feed, a backslash and "r" for a carriage return. Any other backslash, or a
// NUL, makes the name unusable (nothing).
std::optional<std::string> unescape_checksum_name(std::string_view name);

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
// a carriage return). Unusable lines are counted as malformed, among them a
// name over MAX_CHECKSUM_NAME_CHARS characters and a digest longer than any
// algorithm's (neither is copied, so one huge line costs no more memory than
// its text); a BSD tag naming an algorithm this program does not compute is unsupported (only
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
// entry whose digest has the wrong length or whose name is over
// MAX_CHECKSUM_NAME_CHARS characters counts as malformed, one that names no
// regular file below `base` (an absolute name, a ".." part, a name ending in
// a slash or ".", a way that passes through a link) as missing. A "." part
// and a doubled slash are passed over as the system passes over them:
// "./sub/a", "sub/./a" and "sub//a" all name "sub/a". Any other byte is part
// of a name, as the file system keeps it. The others are hashed and go to ok
// or mismatched. Fails only when cancelled.
Status check_checksum_entries(std::vector<ChecksumEntry> entries, const fs::path& base,
                              CheckReport& report, std::uint64_t threads, const CancelFlag& cancel);

// Reads the checksum file (at most MAX_CHECKSUM_FILE_SIZE bytes of UTF-8),
// finds the files that it names below its own folder and hashes them with
// its algorithm: the one its name names, else the first BSD tag's, else the
// first digest's length decides (128 digits SHA-512, else SHA-256). A name
// naming an algorithm this program does not compute ("MD5SUMS") counts as
// naming none when a tag or a 64- or 128-digit first digest shows one it
// does; otherwise the file is refused as unsupported. Fails on an unreadable
// file, an unsupported algorithm or cancellation; mismatches and missing
// files are the report's.
Result<CheckReport> check_checksum_file(const fs::path& checksum_file, std::uint64_t threads,
                                        const CancelFlag& cancel);

}  // namespace varlo

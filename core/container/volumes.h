// The volume reader: one logical byte stream over the numbered parts of an
// archive, or over a container appended to a self-extracting program; the
// naming and discovery of parts, the search for an appended container, and
// the splitting of a finished archive into parts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.h"
#include "core/base/progress.h"
#include "core/container/container.h"
#include "core/platform/files.h"

namespace varlo {

namespace fs = std::filesystem;

// Random-access bytes of one part: a file, or memory in tests.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to buf.size() bytes at offset; fewer only at the end of the source.
    virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) = 0;
    // Lets go of anything held open; the next read opens it again.
    virtual void release() {}
};

// A file opened on its first read (open read-only, read with pread).
class FileSource final : public ByteSource {
public:
    explicit FileSource(fs::path path) : path_(std::move(path)) {}
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
    void release() override { file_ = platform::FileHandle(); }
    // Opens the file now, so that a file that cannot be opened is reported early.
    Status ensure_open();

private:
    fs::path path_;
    platform::FileHandle file_;
};

class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override;
    std::uint64_t size() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

class VolumeReader final : public ByteReader {
public:
    struct Part {
        std::unique_ptr<ByteSource> source;
        std::uint64_t length = 0;
    };

    // Every part of the archive at `path` (see list_parts), start 0, position 0.
    static Result<VolumeReader> open(const fs::path& path);
    // A reader over given parts (memory in tests); start is clamped to the total.
    static VolumeReader from_parts(std::vector<Part> parts, std::uint64_t start = 0);
    static VolumeReader from_memory(std::vector<std::uint8_t> bytes, std::uint64_t start = 0);

    // Reads from the position, never across a part boundary; 0 at the end.
    Result<std::size_t> read(std::span<std::uint8_t> buf) override;
    // Any offset from the archive start; reads at or past the end return 0.
    void seek(std::uint64_t position) { position_ = position; }
    std::uint64_t position() const { return position_; }
    std::uint64_t start() const { return start_; }
    std::uint64_t total() const { return total_; }
    // The archive's logical length: total − start.
    std::uint64_t length() const { return total_ - start_; }
    std::size_t part_count() const { return parts_.size(); }
    // From now on every read raises the gauge's `done` to where it ended:
    // how far into the archive a decoding that reads it in order got.
    void report_reach(std::shared_ptr<ProgressGauge> gauge) { reach_ = std::move(gauge); }

private:
    friend Result<VolumeReader> open_archive_reader(const fs::path& path);
    std::vector<Part> parts_;
    std::vector<std::uint64_t> ends_;  // end offset of each part in the concatenation
    std::uint64_t start_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t position_ = 0;
    std::size_t current_ = SIZE_MAX;  // the part read last, the only one kept open
    std::shared_ptr<ProgressGauge> reach_;
};

// Appends everything from the reader's position to its end; returns the count.
Result<std::size_t> read_to_end(ByteReader& reader, std::vector<std::uint8_t>& out);

// A view of a reader that ends after `limit` bytes.
class LimitedReader final : public ByteReader {
public:
    LimitedReader(ByteReader& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    ByteReader& inner_;
    std::uint64_t left_;
};

// A window [offset, offset + length) of the archive, read at its own
// position, so several views over one VolumeReader (a directory walk, an
// entry, a packed stream) never disturb one another. A read that finds no
// bytes inside the window returns `truncated`.
class RangeReader final : public ByteReader {
public:
    RangeReader(VolumeReader& src, std::uint64_t offset, std::uint64_t length, CoreError truncated)
        : src_(src), pos_(offset), left_(length), truncated_(std::move(truncated)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    VolumeReader& src_;
    std::uint64_t pos_;
    std::uint64_t left_;
    CoreError truncated_;
};

// A view of a reader that fills a buffer of its own and hands that out first.
class BufferedReader final : public ByteReader {
public:
    BufferedReader(ByteReader& inner, std::size_t capacity) : inner_(inner), buf_(capacity) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override;

private:
    ByteReader& inner_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// "<base>.001"; at least three digits, so part 1000 is "<base>.1000".
fs::path part_name(const fs::path& base, std::uint32_t n);

struct PartSuffix {
    fs::path base;
    std::uint32_t number = 0;
};
// Whether the file name ends in a dot and exactly three ASCII digits.
std::optional<PartSuffix> parse_part_suffix(const fs::path& path);

// The path alone when it has no part suffix; else every existing part from
// .001 upward until the first missing one.
Result<std::vector<fs::path>> list_parts(const fs::path& path);

// Where a container appended to a program (PE "MZ" or ELF head) starts, or
// nothing when there is none.
Result<std::optional<std::uint64_t>> find_embedded_archive(const fs::path& path);
Result<std::optional<std::uint64_t>> find_embedded_archive(ByteSource& source, std::uint64_t size);

// The reader every own-format reader uses: all parts, starting at the
// container (after the program code of a self-extracting archive).
Result<VolumeReader> open_archive_reader(const fs::path& path);

// The smallest part a split makes.
inline constexpr std::uint64_t MIN_PART_SIZE = 65536;
// The piece in which a whole file is copied through memory (split parts, the
// self-extracting program): small enough to stay in the processor's cache
// between the read and the write; a piece of megabytes goes through main
// memory twice and copies several times slower.
inline constexpr std::size_t COPY_PIECE = 128 * 1024;

// Splits a finished archive into parts of `part_size` bytes and removes it;
// returns the part paths, or the path itself when it is not larger than one
// part. `cancel` is read between pieces of at most COPY_PIECE bytes. On
// failure or cancellation no part it wrote is left and the archive stays; a
// failure of a part names that part.
Result<std::vector<fs::path>> split_into_parts(const fs::path& path, std::uint64_t part_size,
                                               const CancelFlag& cancel);

}  // namespace varlo

/*
 * Presents an archive, whether one file or a numbered series, as a single stream of bytes, and
 * cuts a finished archive into such a series. Opening lists and measures the parts and records
 * where each ends in the joined stream; a read looks its offset up in that table and asks one
 * part's source for the bytes. For a container appended to a program, the stream's start is moved
 * past the program code. The limiting, window and buffering readers stack on top, and since a read
 * may return fewer bytes than asked, callers repeat it until they have enough or get 0.
 */
#include "core/container/volumes.h"
#include "core/container/volumes_seam.h"
#include "core/platform/files.h"
#include "core/platform/modes.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "core/base/util.h"

namespace varlo {

namespace {

// The length of a regular file; folders, pipes and devices are refused
// rather than opened (opening a pipe would block).
Result<std::uint64_t> regular_file_size(const fs::path& path) {
    std::error_code ec;
    const std::uint64_t size = fs::file_size(path, ec);
    if (ec) return in_file(platform::io_error(ec), path);
    return size;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether a part of the series numbered above `number` is in its folder
// (names "<base>.<three or more digits>", as part_name makes them).
bool part_after_exists(const fs::path& base, std::uint32_t number) {
    const std::string prefix = base.filename().native() + ".";
    // A bare file name has an empty parent path, which cannot be iterated, so the current folder
    // is named explicitly.
    const fs::path folder = base.has_parent_path() ? base.parent_path() : fs::path(".");
    std::error_code ec;
    // A folder that cannot be listed ends the loop and counts as having no later part.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(prefix)) continue;
        const std::string_view digits = std::string_view(name).substr(prefix.size());
        // Nine digits at most keep n below 10^9, so the sum cannot overflow 32 bits.
        if (digits.size() < 3 || digits.size() > 9 ||
            !std::all_of(digits.begin(), digits.end(), is_digit))
            continue;
        std::uint32_t n = 0;
        for (char c : digits) n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Only the names the splitter writes ("a.0005" is none).
        if (n <= number || fmt::format("{:03}", n) != digits) continue;
        std::error_code type_ec;
        // A folder with a part's name does not count, just as list_parts stops at one.
        if (!it->is_directory(type_ec)) return true;
    }
    return false;
}

}  // namespace

namespace seam {
// Null unless a fault is installed; FileSource asks it before each read, and a true answer turns
// that read into an EIO error.
std::atomic<PartReadFault> part_read_fault{nullptr};
}  // namespace seam

Status FileSource::ensure_open() {
    // A handle stays in use until release() replaces it with an empty one; the next read then
    // opens the file again.
    if (file_.valid()) return {};
    VARLO_TRY(file_, in_file(platform::open_read(path_), path_));
    return {};
}

Result<std::size_t> FileSource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    VARLO_CHECK(ensure_open());
    // Loaded once into a local, so the pointer tested is the one called even if another thread
    // changes the hook in between.
    if (const seam::PartReadFault fault = seam::part_read_fault.load();
        fault && fault(offset, buf.size()))
        return in_file(CoreError::io_errno(EIO), path_);
    return in_file(file_.pread_some(buf.data(), buf.size(), offset), path_);
}

Result<std::size_t> MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> buf) {
    // Must come before the subtraction below, which would wrap for an offset past the end.
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(buf.size(), bytes_.size() - offset);
    std::memcpy(buf.data(), bytes_.data() + offset, n);
    return n;
}

Result<VolumeReader> VolumeReader::open(const fs::path& path) {
    VARLO_TRY(auto paths, list_parts(path));
    std::vector<Part> parts;
    parts.reserve(paths.size());
    for (const auto& p : paths) {
        // The length measured here fixes the part's place in the stream; later reads do not
        // measure again.
        VARLO_TRY(std::uint64_t len, regular_file_size(p));
        parts.push_back({std::make_unique<FileSource>(p), len});
    }
    // The first part is opened now; the others when a read reaches them, and
    // only one is kept open at a time, so a series of thousands of parts
    // needs no more than one descriptor.
    VARLO_CHECK(static_cast<FileSource&>(*parts.front().source).ensure_open());
    VolumeReader r = from_parts(std::move(parts));
    // Records that part 0 is already open, so that the first read in another part releases it.
    r.current_ = 0;
    return r;
}

VolumeReader VolumeReader::from_parts(std::vector<Part> parts, std::uint64_t start) {
    VolumeReader r;
    r.parts_ = std::move(parts);
    r.ends_.reserve(r.parts_.size());
    for (const auto& p : r.parts_) {
        // The sum saturates instead of wrapping, which keeps ends_ in ascending order as the
        // binary search in read() requires.
        r.total_ = r.total_ > UINT64_MAX - p.length ? UINT64_MAX : r.total_ + p.length;
        r.ends_.push_back(r.total_);
    }
    // With start_ never above total_, length() cannot wrap.
    r.start_ = std::min(start, r.total_);
    return r;
}

VolumeReader VolumeReader::from_memory(std::vector<std::uint8_t> bytes, std::uint64_t start) {
    std::vector<Part> parts;
    // Taken before the move below, which leaves the vector without its bytes.
    const std::uint64_t len = bytes.size();
    parts.push_back({std::make_unique<MemorySource>(std::move(bytes)), len});
    return from_parts(std::move(parts), start);
}

Result<std::size_t> VolumeReader::read(std::span<std::uint8_t> buf) {
    // seek() accepts any offset, so the second test keeps start_ + position_ from wrapping round
    // to a valid place.
    if (buf.empty() || position_ > UINT64_MAX - start_) return std::size_t{0};
    const std::uint64_t abs = start_ + position_;
    if (abs >= total_) return std::size_t{0};
    // The first part that ends after the offset (empty parts are passed over).
    const auto it = std::upper_bound(ends_.begin(), ends_.end(), abs);
    const auto idx = static_cast<std::size_t>(it - ends_.begin());
    // Parts of 100, 0 and 50 bytes have ends 100, 100 and 150: offset 100 selects index 2 with
    // part_start 100, so inside is 0. The search always finds a part, because abs is below total_,
    // the last end.
    const std::uint64_t part_start = idx == 0 ? 0 : ends_[idx - 1];
    const std::uint64_t inside = abs - part_start;
    // Stops at the end of this part; the caller's next read continues in the following one.
    const std::size_t n = std::min<std::uint64_t>(buf.size(), parts_[idx].length - inside);
    if (current_ != idx) {
        // Before the first read of a reader made by from_parts, current_ is SIZE_MAX and there is
        // nothing to release.
        if (current_ < parts_.size()) parts_[current_].source->release();
        current_ = idx;
    }
    VARLO_TRY(std::size_t got, parts_[idx].source->read_at(inside, buf.first(n)));
    // Moved only after a successful read, so a failed one can be repeated from the same position.
    position_ += got;
    if (reach_) reach_->reach(position_);
    return got;
}

Result<std::size_t> read_to_end(ByteReader& reader, std::vector<std::uint8_t>& out) {
    constexpr std::size_t CHUNK = 64 * 1024;
    std::size_t total = 0;
    for (;;) {
        const std::size_t old = out.size();
        // Each round grows the vector by one chunk, reads into the new tail and trims it to what
        // arrived. Bytes already in `out` are kept, and after an error it still holds everything
        // the earlier rounds read.
        out.resize(old + CHUNK);
        auto got = reader.read(std::span(out).subspan(old));
        if (!got) {
            out.resize(old);
            return std::move(got).error();
        }
        out.resize(old + *got);
        if (*got == 0) return total;
        total += *got;
    }
}

Result<std::size_t> LimitedReader::read(std::span<std::uint8_t> buf) {
    const std::size_t n = std::min<std::uint64_t>(buf.size(), left_);
    if (n == 0) return std::size_t{0};
    VARLO_TRY(std::size_t got, inner_.read(buf.first(n)));
    // Counts the bytes received, not those asked for, so a short read does not use up the limit.
    left_ -= got;
    return got;
}

Result<std::size_t> RangeReader::read(std::span<std::uint8_t> buf) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    if (n == 0) return std::size_t{0};
    // Other views may have moved the shared reader since the last call, so each read first returns
    // to this window's own position.
    src_.seek(pos_);
    VARLO_TRY(std::size_t got, src_.read(buf.first(n)));
    // Bytes of the window are still due here, so 0 means the archive ended too early. The error is
    // cloned because a later read may have to return it again.
    if (got == 0) return truncated_.clone();
    pos_ += got;
    left_ -= got;
    return got;
}

Result<std::size_t> BufferedReader::read(std::span<std::uint8_t> buf) {
    if (buf.empty()) return std::size_t{0};
    if (pos_ == end_) {
        // A request at least as large as the buffer goes straight through.
        if (buf.size() >= buf_.size()) return inner_.read(buf);
        // Refilled only once drained, so bytes keep their order. A failed read leaves pos_ equal
        // to end_, and the next call tries to fill again.
        VARLO_TRY(std::size_t got, inner_.read(buf_));
        pos_ = 0;
        end_ = got;
        if (got == 0) return std::size_t{0};
    }
    // With 10 bytes left in the buffer, a request for 64 returns 10; the refill waits for the next
    // call.
    const std::size_t n = std::min(buf.size(), end_ - pos_);
    std::memcpy(buf.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
}

fs::path part_name(const fs::path& base, std::uint32_t n) {
    // Appended to the full name, so the archive's own extension stays: "a.x" gives "a.x.001".
    return fs::path(base.native() + fmt::format(".{:03}", n));
}

std::optional<PartSuffix> parse_part_suffix(const fs::path& path) {
    // Byte-wise on the file name: the suffix is ASCII, and the base keeps the
    // name's bytes exactly as they are.
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    if (name.empty() || dot == std::string::npos) return std::nullopt;
    const std::string_view digits = std::string_view(name).substr(dot + 1);
    // Part 1000 and later have four digits and do not match, so such a path given to list_parts is
    // taken as a single file.
    if (digits.size() != 3 || !std::all_of(digits.begin(), digits.end(), is_digit))
        return std::nullopt;
    fs::path base = path;
    base.replace_filename(name.substr(0, dot));
    const auto number = static_cast<std::uint32_t>((digits[0] - '0') * 100 +
                                                   (digits[1] - '0') * 10 + (digits[2] - '0'));
    return PartSuffix{std::move(base), number};
}

Result<std::vector<fs::path>> list_parts(const fs::path& path) {
    const auto suffix = parse_part_suffix(path);
    if (!suffix) return std::vector<fs::path>{path};
    std::vector<fs::path> parts;
    // Counting starts at 1 whichever part was named, so opening "a.003" still begins with "a.001".
    // The condition ends the loop should the counter wrap to 0.
    for (std::uint32_t n = 1; n != 0; ++n) {
        fs::path p = part_name(suffix->base, n);
        std::error_code ec;
        const auto st = fs::status(p, ec);
        if (ec || !fs::exists(st) || fs::is_directory(st)) break;
        parts.push_back(std::move(p));
    }
    if (parts.empty())
        return CoreError::invalid_input(fmt::format("Brak pierwszej czesci archiwum ({}).",
                                                    part_name(suffix->base, 1).string()));
    // A part beyond the first missing one means the series has a hole, not an
    // end: reading on would only fail at the trailer without saying why.
    const auto missing = static_cast<std::uint32_t>(parts.size() + 1);
    if (part_after_exists(suffix->base, missing))
        return CoreError::invalid_input(
            fmt::format("Brak części archiwum ({}).", part_name(suffix->base, missing).string()));
    return parts;
}

Result<std::optional<std::uint64_t>> find_embedded_archive(ByteSource& source, std::uint64_t size) {
    using Found = std::optional<std::uint64_t>;
    // Self-extracting programs are PE files on Windows and ELF files here;
    // both are recognised, so such an archive opens on either system.
    std::array<std::uint8_t, 4> head{};
    auto got = source.read_at(0, head);
    // A failed first read counts as "no container" rather than an error. The size test also keeps
    // size - Trailer::SIZE below from wrapping.
    if (!got || size < Trailer::SIZE) return Found{};
    const bool pe = *got >= 2 && head[0] == 'M' && head[1] == 'Z';
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the \x7f escape.
    const bool elf = *got >= 4 && std::memcmp(head.data(),
                                              "\x7f"
                                              "ELF",
                                              4) == 0;
    if (!pe && !elf) return Found{};

    std::array<std::uint8_t, Trailer::SIZE> tail{};
    VARLO_TRY(std::size_t n, source.read_at(size - Trailer::SIZE, tail));
    if (n != tail.size()) return Found{};
    const auto trailer = Trailer::parse(tail);
    // The program comes first, so the container must be shorter than the file: a size of 1000 and
    // an archive_len of 300 give start 700. This also keeps the subtraction from wrapping.
    if (!trailer || trailer->archive_len >= size) return Found{};
    const std::uint64_t start = size - trailer->archive_len;

    std::array<std::uint8_t, HEADER_MAGIC.size()> magic{};
    // A tail that parses as a trailer is not enough; the header magic must also stand at the
    // computed start.
    VARLO_TRY(n, source.read_at(start, magic));
    if (n == magic.size() && magic == HEADER_MAGIC) return Found{start};
    return Found{};
}

Result<std::optional<std::uint64_t>> find_embedded_archive(const fs::path& path) {
    VARLO_TRY(std::uint64_t size, regular_file_size(path));
    FileSource source(path);
    VARLO_CHECK(source.ensure_open());
    return find_embedded_archive(source, size);
}

Result<VolumeReader> open_archive_reader(const fs::path& path) {
    VARLO_TRY(VolumeReader reader, VolumeReader::open(path));
    VARLO_TRY(auto found, find_embedded_archive(path));
    // The search measured the file separately from the reader, so the start is clamped again to
    // keep length() from wrapping.
    reader.start_ = found ? std::min(*found, reader.total_) : 0;
    reader.position_ = 0;
    return reader;
}

Result<std::vector<fs::path>> split_into_parts(const fs::path& path, std::uint64_t part_size,
                                               const CancelFlag& cancel) {
    if (part_size < MIN_PART_SIZE) return CoreError::invalid_input("Część musi mieć co najmniej 64 KiB.");
    VARLO_TRY(platform::FileHandle in, in_file(platform::open_read(path), path));
    VARLO_TRY(std::uint64_t size, in_file(in.size(), path));
    if (size <= part_size) return std::vector<fs::path>{path};

    // The parts get the archive's own rights; each is its owner's alone until then.
    const auto archive_rights = platform::file_rights(in);
    // If the archive's rights cannot be obtained, the parts get those of FileAccess::shared.
    const platform::FileRights rights =
        archive_rights ? archive_rights->plain()
                       : platform::FileRights::of(platform::FileAccess::shared);

    std::vector<std::uint8_t> buf(COPY_PIECE);
    // Every part this run created, the one being written included. A failure
    // removes them all and keeps the archive as it was.
    std::vector<fs::path> parts;
    struct RemoveOnFailure {
        // A reference, so the destructor sees parts added after this object was made; the vector
        // is declared first and therefore outlives it.
        std::vector<fs::path>& parts;
        bool done = false;
        ~RemoveOnFailure() {
            if (done) return;
            std::error_code ignored;  // nothing more can be done about a failure here
            for (const fs::path& p : parts) fs::remove(p, ignored);
        }
    } cleanup{parts};
    std::uint64_t offset = 0;
    // offset runs through the whole archive across parts: 150000 bytes in parts of 65536 give
    // 65536, 65536 and 18928.
    for (std::uint32_t n = 1; offset < size; ++n) {
        fs::path part = part_name(path, n);
        // Exclusive creation: the existence check and the creation are one step.
        auto out = platform::create_exclusive(part, platform::FileAccess::owner_only);
        if (!out) {
            if (platform::is_condition(out.error(), platform::IoCondition::exists))
                return CoreError::invalid_input(
                    fmt::format("Plik {} już istnieje.", part.string()));
            return in_file(std::move(out).error(), part);
        }
        // Listed only after its creation succeeded, so the cleanup never deletes a file that was
        // there before.
        parts.push_back(part);
        std::uint64_t left = std::min(size - offset, part_size);
        while (left > 0) {
            if (is_cancelled(cancel)) return CoreError::cancelled();
            const std::size_t chunk = std::min<std::uint64_t>(left, buf.size());
            VARLO_TRY(std::size_t got, in_file(in.pread_some(buf.data(), chunk, offset), path));
            // chunk never reaches past the size measured at the start, so fewer bytes are taken to
            // mean that the archive ended early.
            if (got != chunk)
                return in_file(CoreError::io_condition("nieoczekiwany koniec pliku"), path);
            VARLO_CHECK(in_file(out->write_all(std::span(buf).first(chunk)), part));
            offset += chunk;
            left -= chunk;
        }
        // The rights are set only once the content is complete. Sync and close are checked for
        // every part before the archive is removed, so a failure in either still finds it in
        // place.
        VARLO_CHECK(in_file(platform::set_rights(*out, rights), part));
        VARLO_CHECK(in_file(out->sync(), part));
        VARLO_CHECK(in_file(out->close(), part));
    }
    VARLO_CHECK(in.close());
    std::error_code ec;
    // The last step that can fail: `done` is set only after it, so if the archive cannot be
    // removed the parts are deleted instead and the two never remain side by side as a success.
    fs::remove(path, ec);
    if (ec) return in_file(platform::io_error(ec), path);
    cleanup.done = true;
    return parts;
}

}  // namespace varlo

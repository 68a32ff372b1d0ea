#include "core/formats/system/headers/iso.h"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/base/bytes.h"
#include "core/base/times.h"
#include "core/base/util.h"
#include "core/engine/sink.h"
#include "core/formats/codecs/stream_codecs.h"
#include "core/formats/system/headers/bytes.h"
#include "core/formats/system/headers/fields.h"

namespace varlo::iso {

namespace {

// Volume descriptors: 2048-byte sectors from sector 16 on, each starting
// with its type and DESCRIPTOR_MAGIC.
constexpr std::uint64_t DESCRIPTORS_AT = SYSTEM_AREA;
constexpr std::size_t DESCRIPTOR = 2048;
constexpr std::size_t MAX_DESCRIPTORS = 64;
constexpr std::uint8_t PRIMARY = 1;
constexpr std::uint8_t SUPPLEMENTARY = 2;
constexpr std::uint8_t TERMINATOR = 255;
constexpr std::size_t VOLUME_BLOCKS = 80;  // 32-bit, little-endian first
constexpr std::size_t JOLIET_ESCAPE = 88;
constexpr std::size_t BLOCK_SIZE = 128;  // 16-bit, little-endian first
constexpr std::size_t ROOT_RECORD = 156;

// A directory record.
constexpr std::size_t RECORD_LENGTH = 0;
constexpr std::size_t RECORD_ATTRIBUTE_BLOCKS = 1;
constexpr std::size_t RECORD_EXTENT = 2;
constexpr std::size_t RECORD_SIZE = 10;
constexpr std::size_t RECORD_DATE = 18;
constexpr std::size_t RECORD_FLAGS = 25;
// An interleaved file's unit size and gap: its data lies in pieces.
constexpr std::size_t RECORD_UNIT = 26;
constexpr std::size_t RECORD_GAP = 27;
constexpr std::size_t RECORD_NAME_LENGTH = 32;
constexpr std::size_t RECORD_NAME = 33;
constexpr std::uint8_t FLAG_DIRECTORY = 0x02;
// More sections of the same file follow in the next record.
constexpr std::uint8_t FLAG_MORE_SECTIONS = 0x80;

// System use entries (Rock Ridge): a signature, a length, a version.
constexpr std::size_t SUSP_HEADER = 4;
constexpr std::uint8_t NM_SPECIAL = 0x06;  // "." or ".."
// A continuation area: its block, offset and length, each both-endian.
constexpr std::size_t CE_BLOCK = 4;
constexpr std::size_t CE_OFFSET = 12;
constexpr std::size_t CE_LENGTH = 20;
constexpr std::size_t CE_ENTRY = 28;
constexpr std::size_t MAX_CONTINUATIONS = 16;
// "TF": which times follow (creation, modification, ...), each in 7 bytes
// or, with the long-form bit, in 17.
constexpr std::uint8_t TF_CREATION = 0x01;
constexpr std::uint8_t TF_MODIFY = 0x02;
constexpr std::uint8_t TF_LONG_FORM = 0x80;
// "ZF": zisofs, the file's block size (a power of two) at byte 7 and its
// size before compression at byte 8.
constexpr std::size_t ZF_ENTRY = 16;
constexpr std::size_t ZF_BLOCK = 7;
constexpr std::size_t ZF_SIZE = 8;
// A zisofs file's data: a header of 16 bytes (its magic, its size, the
// header's length in words, the block size), then a pointer to where each
// block's bytes begin and one to where the last ends, 32 bits each.
constexpr std::array<std::uint8_t, 8> ZISOFS_MAGIC = {0x37, 0xE4, 0x53, 0x96,
                                                      0xC9, 0xDB, 0xD6, 0x07};
constexpr std::size_t ZISOFS_HEADER = 16;
constexpr std::uint8_t ZISOFS_HEADER_WORDS = 4;
constexpr std::uint8_t ZISOFS_SMALLEST_BLOCK = 15;
constexpr std::uint8_t ZISOFS_LARGEST_BLOCK = 17;

// What a hostile image may make us read.
constexpr std::uint64_t MAX_RECORDS = 4000000;
constexpr std::uint64_t MAX_DIRECTORY = 64u << 20;
// An entry's path is held to the longest name an extraction takes
// (MAX_NAME_BYTES), folders to the depth libarchive's reader builds a path
// for (its child would fail there, saying no more than that a header is
// damaged), and the paths of all entries together to a few times the
// image, at least PATHS_FLOOR: each entry keeps its own name alone
// (HeaderFacts::folders), but the pairing makes every entry's path, and an
// image whose records name deep folders (or folders of long Rock Ridge
// names) could otherwise make that take the square of its size.
constexpr std::size_t MAX_DEPTH = 1000;
constexpr std::uint64_t PATHS_PER_IMAGE_BYTE = 16;
constexpr std::uint64_t PATHS_FLOOR = 64u << 20;
// The place a path names, shown in a message: the whole of a short one, the
// beginning and end of a long one.
constexpr std::size_t SHOWN_PATH_END = 100;

// Where Rock Ridge keeps directories nested too deep for the plain tree,
// each marked "RE" and reached from its place by a "CL" record.
constexpr std::string_view RELOCATED = "rr_moved";

enum class Names : std::uint8_t { plain, joliet, rock_ridge };

// Where a directory's records lie and where it stands in the tree: its
// path is made from its entry's only where a message names it.
struct Directory {
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    std::uint64_t path_size = 0;       // its path's bytes with the trailing "/"; 0 for the root
    std::size_t depth = 0;             // the folders it lies in; 0 for the root
    bool relocated = false;            // the root's "rr_moved"
    std::optional<std::size_t> entry;  // its own entry in the tree; none for the root
};

// A directory record's extent: where its data begins and ends.
struct Extent {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

Extent extent_of(std::span<const std::uint8_t> record, std::uint64_t block) {
    const std::uint64_t first = static_cast<std::uint64_t>(get_u32(record, RECORD_EXTENT)) +
                                record[RECORD_ATTRIBUTE_BLOCKS];
    return {first * block, first * block + get_u32(record, RECORD_SIZE)};
}

std::string shown_place(std::string_view path) {
    if (path.size() <= 2 * SHOWN_PATH_END) return utf8_lossy(path);
    return utf8_lossy(path.substr(0, SHOWN_PATH_END)) + "…" +
           utf8_lossy(path.substr(path.size() - SHOWN_PATH_END));
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A recording time of 7 bytes (years since 1900, month, day, hour, minute,
// second, offset from UTC in quarter hours) as FILETIME ticks; 0 when the
// fields name no moment.
std::uint64_t filetime_of_record_date(std::span<const std::uint8_t> t) {
    if (t.size() < 7 || t[1] < 1 || t[1] > 12 || t[2] < 1 || t[2] > 31 || t[3] > 23 || t[4] > 59 ||
        t[5] > 60)
        return 0;
    const std::int64_t days = days_from_civil(1900 + t[0], t[1], t[2]);
    const auto offset = static_cast<std::int8_t>(t[6]);
    const std::int64_t seconds =
        days * 86400 + t[3] * 3600 + t[4] * 60 + t[5] - std::int64_t{offset} * 15 * 60;
    return filetime_from_unix(seconds);
}

// A time of 17 digits and an offset ("YYYYMMDDhhmmsscc" and quarter hours).
std::uint64_t filetime_of_digits(std::span<const std::uint8_t> t) {
    if (t.size() < 17) return 0;
    const auto number = [&](std::size_t at, std::size_t n) -> int {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return -1;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    const int year = number(0, 4);
    const std::uint8_t seven[7] = {
        static_cast<std::uint8_t>(year < 1900 || year > 2155 ? 0 : year - 1900),
        static_cast<std::uint8_t>(std::max(number(4, 2), 0)),
        static_cast<std::uint8_t>(std::max(number(6, 2), 0)),
        static_cast<std::uint8_t>(std::max(number(8, 2), 0)),
        static_cast<std::uint8_t>(std::max(number(10, 2), 0)),
        static_cast<std::uint8_t>(std::max(number(12, 2), 0)),
        t[16]};
    if (year < 1900 || year > 2155) return 0;
    return filetime_of_record_date(seven);
}

// What the Rock Ridge entries of a record's system use area tell.
struct RockRidge {
    std::optional<std::string> name;
    std::optional<std::uint32_t> mode;
    bool symlink = false;
    std::optional<std::uint64_t> child;     // "CL": the directory's block
    bool relocated = false;                 // "RE": shown where its "CL" is
    std::optional<std::uint64_t> unpacked;  // "ZF": the size before zisofs
    std::uint8_t block_bits = 0;            // "ZF": log2 of its block size
    std::uint64_t modified = 0;
};

// One record as our walk takes it.
struct Record {
    std::string name;  // as libarchive gives it; never empty
    std::uint8_t flags = 0;
    bool directory = false;  // by its flags, or by the "CL" that places one here
    bool interleaved = false;
    // A file's data; a directory's records (where its "CL" points).
    Extent extent;
    std::uint64_t modified = 0;
    RockRidge rr;
};

// What a zisofs file's block pointers tell of its data.
struct ZisofsBlocks {
    // Where the zeros it ends in begin: its blocks from there on are empty.
    std::optional<std::uint64_t> zero_tail;
    // Its extent holds data past where its pointers end, while they mark
    // some block empty (facts::Entry::skips_data).
    bool skips_data = false;
    // Its pointers cannot mean its data: a reader that follows them never
    // ends.
    bool impossible = false;
};

// What a visit of a record asks of the walk.
struct Step {
    bool descend = false;              // read the directory's records
    std::optional<std::size_t> entry;  // the facts' entry it became
};

class Look {
public:
    Look(ByteSource& source, std::uint64_t length) : in_(source, length), length_(length) {
        tree_.format = facts::Format::iso;
    }

    Result<std::optional<Shortfall>> shortfall() {
        using Found = std::optional<Shortfall>;
        VARLO_TRY(const bool found, read_descriptors());
        if (!found) return Found();
        if (!volume_) return Found(Shortfall{});
        if (*volume_ <= length_) return Found();
        // Only the trailing padding may be missing: every directory and
        // every entry's data must still be there.
        // The tree holds the folders alone, for the path of the entry found.
        const auto past = [&](Directory& dir, const Record& r) -> Result<Step> {
            const Extent e = r.extent;
            if (e.end > length_ && (e.end > e.begin || r.directory)) {
                if (!first_ || e.begin < first_->at) first_ = Past{e.begin, dir.entry, r.name};
                return Step{};
            }
            if (!r.directory) return Step{};
            facts::Entry folder;
            folder.name = r.name;
            folder.kind = facts::Kind::dir;
            return Step{true, add(dir, std::move(folder))};
        };
        VARLO_TRY(const bool root_inside, walk(past));
        if (!first_ && root_inside) return Found();
        Shortfall s;
        s.volume = volume_;
        if (first_)
            s.entry = facts::name_from(spelled_folder(first_->folder) + first_->name, false);
        return Found(std::move(s));
    }

    Result<std::optional<facts::HeaderFacts>> facts(std::uint64_t max_entries) {
        using Found = std::optional<facts::HeaderFacts>;
        VARLO_TRY(const bool found, read_descriptors());
        if (!found || !volume_) return Found();
        facts::HeaderFacts& f = tree_;
        // Nothing checks an ISO file's data.
        f.checks_files = false;
        std::optional<std::size_t> sections;  // the entry whose sections go on
        // The record's path as libarchive names it, made only where it is
        // compared or named (never for every record: a deep tree's paths
        // together take the square of its depth).
        const auto path_of = [&](const Directory& dir, const Record& r) {
            return facts::name_from(spelled_folder(dir.entry) + r.name, false);
        };
        const auto take = [&](Directory& dir, const Record& r) -> Result<Step> {
            if (r.rr.relocated) return Step{};  // it stands where its "CL" is
            // A further section of the file before it: one entry.
            if (sections && !r.directory && f.path_of(*sections) == path_of(dir, r)) {
                facts::Entry& e = f.entries[*sections];
                const std::uint64_t size = r.extent.end - r.extent.begin;
                if (e.data_offset + e.packed != r.extent.begin) e.stored = false;
                f.zero_tails.erase(*sections);
                e.packed += size;
                e.size += size;
                if (!(r.flags & FLAG_MORE_SECTIONS)) sections.reset();
                return Step{};
            }
            sections.reset();
            if (f.entries.size() >= max_entries) {
                stop_ = true;
                return Step{};
            }
            facts::Entry e;
            e.name = r.name;
            e.modified = r.rr.modified != 0 ? r.rr.modified : r.modified;
            e.kind = r.directory    ? facts::Kind::dir
                     : r.rr.mode    ? facts::kind_of_mode(*r.rr.mode)
                     : r.rr.symlink ? facts::Kind::link
                                    : facts::Kind::file;
            if (e.kind == facts::Kind::file) {
                e.data_offset = r.extent.begin;
                e.packed = r.extent.end - r.extent.begin;
                e.size = r.rr.unpacked.value_or(e.packed);
                // zisofs data only libarchive unpacks, and only it puts
                // an interleaved file's pieces together.
                e.stored = !r.rr.unpacked && !r.interleaved;
                if (r.flags & FLAG_MORE_SECTIONS) {
                    sections = f.entries.size();
                } else if (r.rr.unpacked && !r.interleaved) {
                    VARLO_TRY(const ZisofsBlocks blocks,
                              zisofs_blocks(r.extent, e.size, r.rr.block_bits));
                    if (blocks.zero_tail) f.zero_tails[f.entries.size()] = *blocks.zero_tail;
                    // Refused before any reader is set on it.
                    if (blocks.impossible)
                        return CoreError::corrupted(fmt::format(
                            "ISO: {}: wskaźniki bloków zisofs nie zgadzają się z danymi pliku",
                            path_of(dir, r)));
                    e.skips_data = blocks.skips_data;
                }
            }
            return Step{r.directory, add(dir, std::move(e))};
        };
        VARLO_TRY(const bool root_inside, walk(take));
        // Whatever it passed over leaves the tree short of what the image
        // holds.
        f.complete = root_inside && !stop_ && !passed_over_;
        // A directory of relocated ones alone is not shown (nor does any
        // entry lie in it: those it holds stand where their "CL" is).
        const auto moved_place = [&](std::size_t index) {
            const auto before = std::lower_bound(hidden_.begin(), hidden_.end(), index);
            return index - static_cast<std::size_t>(before - hidden_.begin());
        };
        for (auto it = hidden_.rbegin(); it != hidden_.rend(); ++it) {
            f.entries.erase(f.entries.begin() + static_cast<std::ptrdiff_t>(*it));
            f.folders.erase(f.folders.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        if (!hidden_.empty()) {
            for (std::uint32_t& folder : f.folders)
                if (folder != facts::HeaderFacts::NO_FOLDER)
                    folder = static_cast<std::uint32_t>(moved_place(folder));
            std::unordered_map<std::size_t, std::uint64_t> moved;
            for (const auto& [index, zeros] : f.zero_tails) moved[moved_place(index)] = zeros;
            f.zero_tails = std::move(moved);
        }
        return Found(std::move(f));
    }

private:
    using Visit = std::function<Result<Step>(Directory&, const Record&)>;

    // The primary descriptor (and a Joliet one), until the terminator.
    // False when there is no primary descriptor.
    Result<bool> read_descriptors() {
        bool primary = false;
        for (std::size_t i = 0; i < MAX_DESCRIPTORS; ++i) {
            const std::uint64_t at = DESCRIPTORS_AT + i * DESCRIPTOR;
            VARLO_TRY(const auto d, in_.at(at, DESCRIPTOR));
            if (!d) {
                // The file ends inside the descriptors: a volume whose size,
                // when its own descriptor was cut, is not known.
                if (!primary && at < length_) {
                    VARLO_TRY(const auto head, in_.at(at, 6));
                    return head && (*head)[0] == PRIMARY;
                }
                return primary;
            }
            if (!std::equal(DESCRIPTOR_MAGIC.begin(), DESCRIPTOR_MAGIC.end(), d->begin() + 1))
                return primary;
            const std::uint8_t type = (*d)[0];
            if (type == TERMINATOR) return primary;
            if (type == PRIMARY && !primary) {
                primary = true;
                std::uint64_t block = get_u16(*d, BLOCK_SIZE);
                if (block != 512 && block != 1024 && block != 2048) block = 2048;
                block_ = block;
                volume_ = static_cast<std::uint64_t>(get_u32(*d, VOLUME_BLOCKS)) * block;
                primary_root_.assign(d->begin() + ROOT_RECORD, d->begin() + ROOT_RECORD + 34);
            } else if (type == SUPPLEMENTARY && joliet_root_.empty()) {
                const std::span<const std::uint8_t> escape = d->subspan(JOLIET_ESCAPE, 3);
                if (escape[0] == '%' && escape[1] == '/' &&
                    (escape[2] == '@' || escape[2] == 'C' || escape[2] == 'E'))
                    joliet_root_.assign(d->begin() + ROOT_RECORD, d->begin() + ROOT_RECORD + 34);
            }
        }
        return primary;
    }

    // Which names libarchive gives, and the root they are read from: Rock Ridge
    // when the primary root says so, else Joliet when there is such a tree.
    Result<std::vector<std::uint8_t>> choose_root() {
        const Extent root = extent_of(primary_root_, block_);
        VARLO_TRY(const auto first, in_.at(root.begin, 34));
        if (first && (*first)[RECORD_LENGTH] >= 34) {
            const std::size_t length = (*first)[RECORD_LENGTH];
            VARLO_TRY(const auto dot, in_.at(root.begin, length));
            if (dot) {
                // The system use area of the root's "." record begins with
                // "SP" and its check bytes when Rock Ridge is there.
                const std::span<const std::uint8_t> use = dot->subspan(34);
                if (use.size() >= 7 && use[0] == 'S' && use[1] == 'P' && use[4] == 0xBE &&
                    use[5] == 0xEF) {
                    names_ = Names::rock_ridge;
                    skip_ = use[6];
                    return primary_root_;
                }
            }
        }
        if (!joliet_root_.empty()) {
            names_ = Names::joliet;
            return joliet_root_;
        }
        names_ = Names::plain;
        return primary_root_;
    }

    // Every directory read from the root, in the order met, each at most
    // once. False when the root's records lie past the file's end.
    Result<bool> walk(const Visit& visit) {
        VARLO_TRY(const std::vector<std::uint8_t> root, choose_root());
        const Extent extent = extent_of(root, block_);
        if (extent.end > length_) return false;
        std::deque<Directory> queue;
        queue.push_back({extent.begin, extent.end - extent.begin, 0, 0, false, std::nullopt});
        std::unordered_set<std::uint64_t> seen{extent.begin};
        std::uint64_t records = 0;
        while (!queue.empty() && !stop_) {
            Directory dir = std::move(queue.front());
            queue.pop_front();
            VARLO_CHECK(read_directory(dir, queue, seen, records, visit));
            if (dir.relocated && dir.entry) hidden_.push_back(*dir.entry);
        }
        std::sort(hidden_.begin(), hidden_.end());
        return true;
    }

    Status read_directory(Directory& dir, std::deque<Directory>& queue,
                          std::unordered_set<std::uint64_t>& seen, std::uint64_t& records,
                          const Visit& visit) {
        const std::uint64_t size = std::min(dir.size, MAX_DIRECTORY);
        if (size < dir.size) passed_over_ = true;
        std::uint64_t at = 0;
        while (at < size && !stop_) {
            if (++records > MAX_RECORDS) {
                stop_ = true;
                return {};
            }
            VARLO_TRY(const auto head, in_.at(dir.at + at, 1));
            if (!head) return passed_over();
            const std::size_t length = (*head)[RECORD_LENGTH];
            // Every directory begins with its own "." record.
            if (at == 0 && length < RECORD_NAME + 1) return passed_over();
            // No record crosses a block: a zero length leads to the next one.
            if (length == 0) {
                at = (at / block_ + 1) * block_;
                continue;
            }
            if (length < RECORD_NAME + 1) return passed_over();
            VARLO_TRY(const auto bytes, in_.at(dir.at + at, length));
            if (!bytes) return passed_over();
            const std::vector<std::uint8_t> raw(bytes->begin(), bytes->end());
            at += length;
            const std::size_t name_length = raw[RECORD_NAME_LENGTH];
            if (RECORD_NAME + name_length > raw.size() ||
                (at == length && (name_length != 1 || raw[RECORD_NAME] != 0))) {
                passed_over_ = true;
                continue;
            }
            // "." and "..".
            if (name_length == 1 && raw[RECORD_NAME] <= 1) continue;
            Record r;
            VARLO_TRY(r.rr, rock_ridge(raw, dir));
            r.name = name_of(raw, r.rr);
            if (r.name.empty()) continue;
            VARLO_CHECK(hold_path(dir, r.name));
            r.flags = raw[RECORD_FLAGS];
            r.interleaved = raw[RECORD_UNIT] != 0 || raw[RECORD_GAP] != 0;
            r.directory = (r.flags & FLAG_DIRECTORY) != 0 || r.rr.child;
            if (r.directory && dir.depth + 1 > MAX_DEPTH)
                return CoreError::limit(
                    fmt::format("ISO: {}: folder zagnieżdżony głębiej niż {} poziomów",
                                shown_place(spelled_folder(dir.entry) + r.name), MAX_DEPTH));
            r.extent = extent_of(raw, block_);
            if (r.rr.child) {
                VARLO_TRY(r.extent, child_extent(*r.rr.child));
            }
            r.modified = filetime_of_record_date(std::span(raw).subspan(RECORD_DATE, 7));
            // Rock Ridge's own directory shows only what is not relocated.
            if (!r.rr.relocated) dir.relocated = false;
            VARLO_TRY(const Step step, visit(dir, r));
            if (step.descend && r.extent.end > length_) passed_over_ = true;
            if (!step.descend || r.extent.end > length_ || !seen.insert(r.extent.begin).second)
                continue;
            Directory sub{r.extent.begin,
                          r.extent.end - r.extent.begin,
                          dir.path_size + r.name.size() + 1,
                          dir.depth + 1,
                          false,
                          step.entry};
            sub.relocated = names_ == Names::rock_ridge && dir.depth == 0 && r.name == RELOCATED;
            queue.push_back(std::move(sub));
        }
        return {};
    }

    Status passed_over() {
        passed_over_ = true;
        return {};
    }

    // The path of `name` in the directory `dir` counted against the bounds
    // on one path and on all of them.
    Status hold_path(const Directory& dir, const std::string& name) {
        const std::uint64_t size = dir.path_size + name.size();
        if (size > MAX_NAME_BYTES)
            return CoreError::limit(fmt::format("ISO: {}: ścieżka dłuższa niż {} bajtów",
                                                shown_place(spelled_folder(dir.entry) + name),
                                                MAX_NAME_BYTES));
        paths_ += size;
        const std::uint64_t bound = std::max(PATHS_FLOOR, length_ * PATHS_PER_IMAGE_BYTE);
        if (paths_ > bound)
            return CoreError::limit(
                fmt::format("ISO: {}: ścieżki pozycji razem dłuższe niż {} bajtów",
                            shown_place(spelled_folder(dir.entry) + name), bound));
        return {};
    }

    // The entry `e` of a record in `dir` added to the tree; its place.
    std::size_t add(const Directory& dir, facts::Entry e) {
        tree_.entries.push_back(std::move(e));
        tree_.folders.push_back(dir.entry ? static_cast<std::uint32_t>(*dir.entry)
                                          : facts::HeaderFacts::NO_FOLDER);
        return tree_.entries.size() - 1;
    }

    // The path of the folder whose entry is `entry` as the records spell
    // it, with its trailing "/"; empty for the root.
    std::string spelled_folder(std::optional<std::size_t> entry) const {
        return entry ? tree_.spelled_path(*entry) + "/" : std::string();
    }

    // What the block pointers of a zisofs file of `size` bytes in blocks of
    // 2^`bits`, its data at `data`, tell: nothing unless its header and
    // its first pointer are as libarchive reads them (the first pointer
    // right after the last). Where the last pointer is where the data ends
    // and an empty block ends the file, where its zeros begin; where the
    // last pointer ends short of the data and some block is empty, that the
    // file skips data. Pointers that go back, or past the extent, or a block
    // whose compressed stream ends before the next pointer (which leaves
    // libarchive's reader turning on the bytes left over, never to end),
    // make it impossible. The pointers are read as the file holds them, a
    // few at a time; the blocks are inflated one at a time.
    Result<ZisofsBlocks> zisofs_blocks(const Extent& data, std::uint64_t size, std::uint8_t bits) {
        ZisofsBlocks found;
        if (bits < ZISOFS_SMALLEST_BLOCK || bits > ZISOFS_LARGEST_BLOCK) return found;
        const std::uint64_t blocks = (size + (std::uint64_t{1} << bits) - 1) >> bits;
        const std::uint64_t packed = data.end - data.begin;
        const std::uint64_t first = ZISOFS_HEADER + (blocks + 1) * 4;
        if (packed < first) return found;
        VARLO_TRY(const auto header, in_.at(data.begin, ZISOFS_HEADER));
        if (!header || !std::equal(ZISOFS_MAGIC.begin(), ZISOFS_MAGIC.end(), header->begin()) ||
            get_u32(*header, 8) != size || (*header)[12] != ZISOFS_HEADER_WORDS ||
            (*header)[13] != bits)
            return found;
        std::vector<std::uint32_t> pointers;  // fewer than the extent's bytes / 4
        pointers.reserve(static_cast<std::size_t>(blocks + 1));
        std::uint64_t end = first;  // where the blocks so far end
        std::uint64_t filled = 0;   // the blocks up to the last one that holds bytes
        bool empty = false;         // some block holds no bytes
        for (std::uint64_t i = 0; i <= blocks; ++i) {
            VARLO_TRY(const auto pointer, in_.at(data.begin + ZISOFS_HEADER + i * 4, 4));
            if (!pointer) return found;
            const std::uint32_t at = get_u32(*pointer, 0);
            if (i == 0 && at != first) return found;
            if (at < end || at > packed) {
                found.impossible = true;
                return found;
            }
            if (at > end) filled = i;
            if (i > 0 && at == end) empty = true;
            end = at;
            pointers.push_back(at);
        }
        for (std::size_t i = 0; i + 1 < pointers.size(); ++i) {
            if (pointers[i] == pointers[i + 1]) continue;
            VARLO_TRY(const bool whole,
                      block_fills_span(data.begin + pointers[i], data.begin + pointers[i + 1],
                                       std::size_t{1} << bits));
            if (!whole) {
                found.impossible = true;
                return found;
            }
        }
        // The blocks libarchive gives as zeros, while the bytes after the
        // last pointer (theirs, by all that the extent holds) go unread.
        if (end < packed) {
            found.skips_data = empty;
            return found;
        }
        if (end != packed) return found;
        const std::uint64_t zeros = filled << bits;
        if (zeros < size) found.zero_tail = zeros;
        return found;
    }

    // False when the zlib stream of a zisofs block, its bytes from `begin`
    // to `end`, ends with bytes of the span left over. Whatever else is
    // wrong with it (no zlib header, data that does not inflate, more than
    // a block of `block` bytes) is left to the reader, which tells it.
    Result<bool> block_fills_span(std::uint64_t begin, std::uint64_t end, std::size_t block) {
        constexpr std::size_t ZLIB_HEADER = 2;
        constexpr std::size_t ADLER = 4;  // the check after the stream
        constexpr std::size_t PIECE = 16384;
        VARLO_TRY(const auto head,
                  in_.at(begin, std::min<std::uint64_t>(ZLIB_HEADER, end - begin)));
        if (!head || head->size() < ZLIB_HEADER || ((*head)[0] & 0x0F) != 8 ||
            ((*head)[1] & 0x20) != 0 || (((*head)[0] << 8) | (*head)[1]) % 31 != 0)
            return true;
        VARLO_TRY(InflateDecoder inflate, InflateDecoder::create());
        std::vector<std::uint8_t> scratch(std::min<std::size_t>(block, PIECE * 4));
        std::uint64_t made = 0;
        std::uint64_t at = begin + ZLIB_HEADER;
        while (at < end) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, end - at));
            VARLO_TRY(const auto bytes, in_.at(at, n));
            if (!bytes) return true;
            std::span<const std::uint8_t> in = *bytes;
            while (!in.empty()) {
                std::span<std::uint8_t> out(scratch);
                const std::size_t before = in.size();
                auto ended = inflate.code(in, out, at + n == end);
                if (!ended) return true;
                made += scratch.size() - out.size();
                if (made > block) return true;
                if (*ended) {
                    const std::uint64_t used = at + (before - in.size());
                    return end - used <= ADLER;
                }
                if (in.size() == before && out.size() == scratch.size()) return true;
            }
            at += n;
        }
        return true;
    }

    // The records of a directory placed by "CL": its own "." record, the
    // first at `block`, tells their size.
    Result<Extent> child_extent(std::uint64_t block) {
        const std::uint64_t at = block * block_;
        VARLO_TRY(const auto dot, in_.at(at, RECORD_NAME + 1));
        if (!dot) return Extent{at, at + 1};  // past the end
        return Extent{at, at + get_u32(*dot, RECORD_SIZE)};
    }

    // The entry's name as libarchive gives it.
    std::string name_of(const std::vector<std::uint8_t>& record, const RockRidge& rr) const {
        const std::size_t name_length = record[RECORD_NAME_LENGTH];
        const std::span<const std::uint8_t> raw(record.data() + RECORD_NAME, name_length);
        if (names_ == Names::rock_ridge && rr.name) return *rr.name;
        if (names_ == Names::joliet) {
            std::vector<std::uint16_t> units;
            for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
                units.push_back(static_cast<std::uint16_t>((raw[i] << 8) | raw[i + 1]));
            return without_version(utf8_of_utf16(units));
        }
        return without_version(
            utf8_lossy(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())));
    }

    // A plain or Joliet name without its ";1", and without the "." left
    // when it has no extension.
    static std::string without_version(std::string name) {
        if (const std::size_t semicolon = name.find(';'); semicolon != std::string::npos)
            name.resize(semicolon);
        if (name.size() > 1 && name.back() == '.') name.pop_back();
        return name;
    }

    // The Rock Ridge entries of a record's system use area (and its
    // continuation areas); nothing of them on a volume without Rock Ridge.
    // The continuation areas of all records (each may name the same one)
    // are read up to as many bytes as the image holds: past that, the
    // record in the directory `dir` fails.
    Result<RockRidge> rock_ridge(const std::vector<std::uint8_t>& record, const Directory& dir) {
        RockRidge rr;
        if (names_ != Names::rock_ridge) return rr;
        const std::size_t name_length = record[RECORD_NAME_LENGTH];
        const std::size_t use = RECORD_NAME + name_length + (name_length % 2 == 0 ? 1 : 0) + skip_;
        if (use >= record.size()) return rr;
        std::span<const std::uint8_t> area = std::span(record).subspan(use);
        std::string name;
        bool named = false;
        std::vector<std::uint8_t> continued;
        for (std::size_t round = 0; round <= MAX_CONTINUATIONS; ++round) {
            std::optional<std::pair<std::uint64_t, std::uint64_t>> next;
            std::size_t at = 0;
            while (at + SUSP_HEADER <= area.size()) {
                const std::size_t length = area[at + 2];
                if (length < SUSP_HEADER || at + length > area.size()) break;
                const std::span<const std::uint8_t> entry = area.subspan(at, length);
                at += length;
                const auto is = [&](char a, char b) { return entry[0] == a && entry[1] == b; };
                if (is('S', 'T')) break;
                if (is('N', 'M') && length >= 5) {
                    if (entry[4] & NM_SPECIAL) continue;
                    name.append(reinterpret_cast<const char*>(entry.data() + 5), length - 5);
                    named = true;
                } else if (is('P', 'X') && length >= 12) {
                    rr.mode = get_u32(entry, 4);
                } else if (is('S', 'L')) {
                    rr.symlink = true;
                } else if (is('C', 'L') && length >= 12) {
                    rr.child = get_u32(entry, 4);
                } else if (is('R', 'E')) {
                    rr.relocated = true;
                } else if (is('Z', 'F') && length >= ZF_ENTRY) {
                    rr.unpacked = get_u32(entry, ZF_SIZE);
                    rr.block_bits = entry[ZF_BLOCK];
                } else if (is('T', 'F') && length >= 5) {
                    rr.modified = modify_time(entry);
                } else if (is('C', 'E') && length >= CE_ENTRY) {
                    next.emplace(static_cast<std::uint64_t>(get_u32(entry, CE_BLOCK)) * block_ +
                                     get_u32(entry, CE_OFFSET),
                                 get_u32(entry, CE_LENGTH));
                }
            }
            if (!next || next->second > DESCRIPTOR) break;
            continued_ += next->second;
            if (continued_ > length_)
                return CoreError::limit(fmt::format(
                    "ISO: {}: obszary kontynuacji Rock Ridge czytane ponad rozmiar obrazu",
                    shown_place(dir.depth == 0 ? "/" : spelled_folder(dir.entry))));
            VARLO_TRY(const auto more, in_.at(next->first, static_cast<std::size_t>(next->second)));
            if (!more) break;
            continued.assign(more->begin(), more->end());
            area = continued;
        }
        if (named) rr.name = utf8_lossy(name);
        return rr;
    }

    // The modification time a "TF" entry holds, 0 when it holds none.
    static std::uint64_t modify_time(std::span<const std::uint8_t> entry) {
        const std::uint8_t flags = entry[4];
        if (!(flags & TF_MODIFY)) return 0;
        const std::size_t width = (flags & TF_LONG_FORM) ? 17 : 7;
        const std::size_t at = 5 + ((flags & TF_CREATION) ? width : 0);
        if (at + width > entry.size()) return 0;
        const auto t = entry.subspan(at, width);
        return width == 7 ? filetime_of_record_date(t) : filetime_of_digits(t);
    }

    facts::Bytes in_;
    std::uint64_t length_;
    std::uint64_t block_ = 2048;
    std::optional<std::uint64_t> volume_;
    std::vector<std::uint8_t> primary_root_;
    std::vector<std::uint8_t> joliet_root_;
    Names names_ = Names::plain;
    std::size_t skip_ = 0;         // bytes before each record's system use entries
    bool stop_ = false;            // a bound was reached
    std::uint64_t paths_ = 0;      // the bytes of the paths met (hold_path)
    std::uint64_t continued_ = 0;  // the bytes of continuation areas read
    // A directory or record the file does not hold whole was passed over.
    bool passed_over_ = false;
    // The entries met, each by its own name and the folder it lies in: all
    // of them for the facts, the folders alone for a shortfall.
    facts::HeaderFacts tree_;
    // Where the first entry past the end begins, its folder and its name.
    struct Past {
        std::uint64_t at = 0;
        std::optional<std::size_t> folder;
        std::string name;
    };
    std::optional<Past> first_;
    // The facts' entries of directories that held relocated ones alone.
    std::vector<std::size_t> hidden_;
};

}  // namespace

Result<std::optional<Shortfall>> find_shortfall(ByteSource& source, std::uint64_t length) {
    Look look(source, length);
    return look.shortfall();
}

Status whole_volume(ByteSource& source, std::uint64_t length) {
    VARLO_TRY(const std::optional<Shortfall> shortfall, find_shortfall(source, length));
    if (!shortfall) return {};
    if (shortfall->entry)
        return CoreError::corrupted(fmt::format("ISO: {}: dane się urywają", *shortfall->entry));
    if (!shortfall->volume) return CoreError::corrupted("ISO: obraz urywa się w opisie woluminu");
    return CoreError::corrupted(fmt::format(
        "ISO: obraz krótszy niż deklaruje wolumin ({} z {} bajtów)", length, *shortfall->volume));
}

Status primary_found(std::span<const std::uint8_t> head) {
    const std::uint64_t at = DESCRIPTORS_AT + 1;
    if (head.size() >= at + DESCRIPTOR_MAGIC.size() &&
        std::equal(DESCRIPTOR_MAGIC.begin(), DESCRIPTOR_MAGIC.end(),
                   head.begin() + static_cast<std::ptrdiff_t>(at)))
        return CoreError::corrupted("ISO: obraz nie ma głównego opisu woluminu");
    return {};
}

Result<std::optional<facts::HeaderFacts>> read_facts(ByteSource& source, std::uint64_t length,
                                                     std::uint64_t max_entries) {
    Look look(source, length);
    return look.facts(max_entries);
}

StreamRules stream_rules() {
    StreamRules rules;
    rules.hard_links_are_files = true;
    rules.modes = true;
    rules.no_mode = 0400;
    return rules;
}

bool readable_as_walked(const facts::HeaderFacts& facts) {
    return facts.format == facts::Format::iso && facts.complete;
}

CoreError skipped_data_error(std::string_view label, std::string_view name) {
    return CoreError::corrupted(fmt::format(
        "{}: {}: wskaźniki bloków zisofs pomijają część danych pliku zapisanych w obrazie", label,
        name));
}

}  // namespace varlo::iso

#include "core/formats/iso_volume.h"

#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/util.h"
#include "core/engine/sink.h"
#include "core/formats/header_bytes.h"

namespace varlo::iso {

namespace {

// Volume descriptors: 2048-byte sectors from sector 16 on, each starting
// with its type and "CD001".
constexpr std::uint64_t DESCRIPTORS_AT = 16 * 2048;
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
constexpr std::size_t RECORD_FLAGS = 25;
constexpr std::size_t RECORD_NAME_LENGTH = 32;
constexpr std::size_t RECORD_NAME = 33;
constexpr std::uint8_t FLAG_DIRECTORY = 0x02;

// System use entries (Rock Ridge): a signature, a length, a version.
constexpr std::size_t SUSP_HEADER = 4;
constexpr std::uint8_t NM_SPECIAL = 0x06;  // "." or ".."
// A continuation area: its block, offset and length, each both-endian.
constexpr std::size_t CE_BLOCK = 4;
constexpr std::size_t CE_OFFSET = 12;
constexpr std::size_t CE_LENGTH = 20;
constexpr std::size_t CE_ENTRY = 28;
constexpr std::size_t MAX_CONTINUATIONS = 16;

// What a hostile image may make us read.
constexpr std::uint64_t MAX_RECORDS = 4000000;
constexpr std::uint64_t MAX_DIRECTORY = 64u << 20;

enum class Names : std::uint8_t { plain, joliet, rock_ridge };

// Where a directory's records lie and how its entries' paths begin.
struct Directory {
    std::uint64_t at = 0;
    std::uint64_t size = 0;
    std::string path;  // with its trailing "/"; empty for the root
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

class Look {
public:
    Look(ByteSource& source, std::uint64_t length) : in_(source, length), length_(length) {}

    Result<std::optional<Shortfall>> run() {
        using Found = std::optional<Shortfall>;
        VARLO_TRY(const bool found, read_descriptors());
        if (!found) return Found();
        if (!volume_) return Found(Shortfall{});
        if (*volume_ <= length_) return Found();
        Shortfall shortfall;
        shortfall.volume = volume_;
        VARLO_CHECK(walk());
        if (first_) shortfall.entry = first_->second;
        return Found(std::move(shortfall));
    }

private:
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
            if (std::string_view(reinterpret_cast<const char*>(d->data() + 1), 5) != "CD001")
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

    // Which names bsdtar gives, and the root they are read from: Rock Ridge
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

    // Every directory read from the root, in the order met; the records of
    // each held against the file's end.
    Status walk() {
        VARLO_TRY(const std::vector<std::uint8_t> root, choose_root());
        const Extent extent = extent_of(root, block_);
        if (extent.end > length_) return {};  // the root itself: nothing named
        std::deque<Directory> queue;
        queue.push_back({extent.begin, extent.end - extent.begin, {}});
        std::unordered_set<std::uint64_t> seen{extent.begin};
        std::uint64_t records = 0;
        while (!queue.empty()) {
            const Directory dir = std::move(queue.front());
            queue.pop_front();
            VARLO_CHECK(read_directory(dir, queue, seen, records));
        }
        return {};
    }

    Status read_directory(const Directory& dir, std::deque<Directory>& queue,
                          std::unordered_set<std::uint64_t>& seen, std::uint64_t& records) {
        const std::uint64_t size = std::min(dir.size, MAX_DIRECTORY);
        std::uint64_t at = 0;
        while (at < size) {
            if (++records > MAX_RECORDS) return {};
            VARLO_TRY(const auto head, in_.at(dir.at + at, 1));
            if (!head) return {};
            const std::size_t length = (*head)[RECORD_LENGTH];
            // No record crosses a block: a zero length leads to the next one.
            if (length == 0) {
                at = (at / block_ + 1) * block_;
                continue;
            }
            if (length < RECORD_NAME + 1) return {};
            VARLO_TRY(const auto bytes, in_.at(dir.at + at, length));
            if (!bytes) return {};
            const std::vector<std::uint8_t> record(bytes->begin(), bytes->end());
            at += length;
            const std::size_t name_length = record[RECORD_NAME_LENGTH];
            if (RECORD_NAME + name_length > record.size()) continue;
            // "." and "..".
            if (name_length == 1 && record[RECORD_NAME] <= 1) continue;
            VARLO_TRY(const std::string name, name_of(record));
            if (name.empty()) continue;
            const Extent extent = extent_of(record, block_);
            const bool directory = (record[RECORD_FLAGS] & FLAG_DIRECTORY) != 0;
            const std::string path = dir.path + name;
            if (extent.end > length_ && extent.end > extent.begin) {
                if (!first_ || extent.begin < first_->first)
                    first_.emplace(extent.begin, normalize_entry_name(path));
                continue;
            }
            if (directory && seen.insert(extent.begin).second)
                queue.push_back({extent.begin, extent.end - extent.begin, path + "/"});
        }
        return {};
    }

    // The entry's name as bsdtar gives it.
    Result<std::string> name_of(const std::vector<std::uint8_t>& record) {
        const std::size_t name_length = record[RECORD_NAME_LENGTH];
        const std::span<const std::uint8_t> raw(record.data() + RECORD_NAME, name_length);
        if (names_ == Names::rock_ridge) {
            std::size_t use = RECORD_NAME + name_length + (name_length % 2 == 0 ? 1 : 0) + skip_;
            if (use < record.size()) {
                VARLO_TRY(const std::optional<std::string> nm,
                          rock_ridge_name(std::span(record).subspan(use)));
                if (nm) return *nm;
            }
        }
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

    // The name the "NM" entries of a system use area (and its continuation
    // areas) spell; nothing when they spell none.
    Result<std::optional<std::string>> rock_ridge_name(std::span<const std::uint8_t> area) {
        std::string name;
        bool any = false;
        std::vector<std::uint8_t> continued;
        for (std::size_t round = 0; round <= MAX_CONTINUATIONS; ++round) {
            std::optional<std::pair<std::uint64_t, std::uint64_t>> next;
            std::size_t at = 0;
            while (at + SUSP_HEADER <= area.size()) {
                const std::size_t length = area[at + 2];
                if (length < SUSP_HEADER || at + length > area.size()) break;
                const std::span<const std::uint8_t> entry = area.subspan(at, length);
                at += length;
                if (entry[0] == 'S' && entry[1] == 'T') break;
                if (entry[0] == 'N' && entry[1] == 'M' && length >= 5) {
                    if (entry[4] & NM_SPECIAL) continue;
                    name.append(reinterpret_cast<const char*>(entry.data() + 5), length - 5);
                    any = true;
                } else if (entry[0] == 'C' && entry[1] == 'E' && length >= CE_ENTRY) {
                    next.emplace(static_cast<std::uint64_t>(get_u32(entry, CE_BLOCK)) * block_ +
                                     get_u32(entry, CE_OFFSET),
                                 get_u32(entry, CE_LENGTH));
                }
            }
            if (!next || next->second > DESCRIPTOR) break;
            VARLO_TRY(const auto more, in_.at(next->first, static_cast<std::size_t>(next->second)));
            if (!more) break;
            continued.assign(more->begin(), more->end());
            area = continued;
        }
        if (!any) return std::optional<std::string>();
        return std::optional<std::string>(utf8_lossy(name));
    }

    facts::Bytes in_;
    std::uint64_t length_;
    std::uint64_t block_ = 2048;
    std::optional<std::uint64_t> volume_;
    std::vector<std::uint8_t> primary_root_;
    std::vector<std::uint8_t> joliet_root_;
    Names names_ = Names::plain;
    std::size_t skip_ = 0;  // bytes before each record's system use entries
    // Where the first entry past the end begins, and its path.
    std::optional<std::pair<std::uint64_t, std::string>> first_;
};

}  // namespace

Result<std::optional<Shortfall>> find_shortfall(ByteSource& source, std::uint64_t length) {
    Look look(source, length);
    return look.run();
}

}  // namespace varlo::iso


#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/util.h"
#include "core/formats/salvage.h"
#include "core/formats/zip/container.h"
#include "core/platform/mapping.h"
#include "core/platform/metadata.h"

namespace varlo::zipf {

namespace {

using platform::FILE_ATTRIBUTE_ARCHIVE;
constexpr std::size_t COPY_PIECE = 1048576;

constexpr std::array<std::uint8_t, 4> LOCAL_SIGNATURE = {'P', 'K', 3, 4};

// The offset of the next local-header signature at or after `from`.
std::optional<std::size_t> next_signature(std::span<const std::uint8_t> bytes, std::size_t from) {
    while (from < bytes.size() && bytes.size() - from >= LOCAL_SIGNATURE.size()) {
        const void* p = std::memchr(bytes.data() + from, 'P', bytes.size() - from - 3);
        if (!p) return std::nullopt;
        const std::size_t i =
            static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - bytes.data());
        if (std::memcmp(bytes.data() + i, LOCAL_SIGNATURE.data(), LOCAL_SIGNATURE.size()) == 0)
            return i;
        from = i + 1;
    }
    return std::nullopt;
}

bool method_readable(std::uint16_t method) {
    for (const Method m : {Method::stored, Method::deflate, Method::deflate64, Method::bzip2,
                           Method::lzma, Method::zstd, Method::xz})
        if (method == static_cast<std::uint16_t>(m)) return true;
    return false;
}

// The name of an encrypted entry, converted only as far as a row shows it
// (a character more, so a longer name is seen to be cut).
std::string encrypted_name(std::span<const std::uint8_t> raw, std::uint16_t flags) {
    const auto head = raw.first(std::min(raw.size(), REPAIR_LOST_NAME_BYTES + 4));
    const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
    return stored_name_text(text, flags, head.size() < raw.size());
}

class ZipSalvage {
public:
    ZipSalvage(std::span<const std::uint8_t> bytes, ExtractTarget& target, RepairReport& report,
               SalvageRows& rows, const ExtractLimits& limits, const CancelFlag& cancel)
        : bytes_(bytes),
          target_(target),
          report_(report),
          rows_(rows),
          limits_(limits),
          cancel_(cancel) {}

    Status run() {
        std::size_t pos = 0;
        while (const std::optional<std::size_t> h = next_signature(bytes_, pos)) {
            // Right after the signature, never after the entry's data: a
            // header inside another entry's data is tried as well.
            pos = *h + LOCAL_SIGNATURE.size();
            VARLO_CHECK(check_cancel(cancel_));
            VARLO_CHECK(entry_at(bytes_.subspan(*h)));
        }
        return write_waiting();
    }

private:
    // An entry without data whose name lacks the trailing '/' may be a folder
    // that only its attributes mark (as old MS-DOS and Windows tools write
    // them), and a local header carries no attributes: it waits, and becomes
    // a folder when an entry below its name shows up, else, once the scan is
    // over, the empty file it says it is.
    struct Waiting {
        std::string key;  // the normalised name
        Entry entry;
        bool folder = false;
    };

    // FNV-1a, taken over a name a byte at a time, so that every folder on
    // an entry's path is looked up in one pass over its name.
    static constexpr std::uint64_t HASH_START = 14695981039346656037ull;
    static std::uint64_t hash_step(std::uint64_t h, char c) {
        return (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }

    static bool may_be_folder(const Entry& e) {
        return e.uncompressed_size == 0 && e.compressed_size == 0;
    }

    void wait(const Entry& e, std::string key) {
        std::uint64_t h = HASH_START;
        for (const char c : key) h = hash_step(h, c);
        Waiting w{std::move(key), e};
        // What writing it as a file needs: its name, method and checks.
        w.entry.raw_name.clear();
        w.entry.extra.clear();
        waiting_by_hash_.emplace(h, waiting_.size());
        waiting_.push_back(std::move(w));
    }

    // The waiting entries on the way to `key` are folders.
    Status settle_parents(std::string_view key) {
        if (waiting_.empty()) return {};
        std::uint64_t h = HASH_START;
        for (std::size_t i = 0; i < key.size(); h = hash_step(h, key[i++])) {
            if (key[i] != '/' || i == 0) continue;
            const auto [from, to] = waiting_by_hash_.equal_range(h);
            for (auto it = from; it != to; ++it) {
                Waiting& w = waiting_[it->second];
                if (w.folder || w.key != key.substr(0, i)) continue;
                w.folder = true;
                TargetEntry t;
                t.name = w.entry.name;
                t.kind = TargetEntry::Kind::dir;
                VARLO_CHECK(target_.add_dir(t));
            }
        }
        return {};
    }

    Status write_waiting() {
        for (const Waiting& w : waiting_) {
            if (w.folder) continue;
            VARLO_CHECK(check_cancel(cancel_));
            VARLO_CHECK(file(w.entry, {}));
        }
        return {};
    }

    Status entry_at(std::span<const std::uint8_t> rest) {
        if (rest.size() < LOCAL_HEADER_SIZE) return {};
        const std::uint16_t flags = get_u16(&rest[6]);
        const std::uint16_t method = get_u16(&rest[8]);
        const std::size_t name_len = get_u16(&rest[26]);
        const std::size_t extra_len = get_u16(&rest[28]);
        const std::size_t room = rest.size() - LOCAL_HEADER_SIZE;
        if (flags & FLAG_ENCRYPTED) {
            if (name_len > room) return {};
            if (!rows_.lost_has_room()) {
                rows_.count_dropped();
                return {};
            }
            rows_.lost(encrypted_name(rest.subspan(LOCAL_HEADER_SIZE, name_len), flags),
                       "zaszyfrowany - odczyt bez katalogu centralnego nieobsługiwany");
            return {};
        }
        if ((flags & FLAG_DESCRIPTOR) || !method_readable(method) || name_len + extra_len > room)
            return {};
        // Headers overlap at will; the bytes of names and extra fields read
        // count toward the ratio limit with the data, so the scan's work
        // stays within what the archive's size allows.
        header_bytes_ += name_len + extra_len;
        VARLO_CHECK(
            check_unpacked_bytes(limits_, target_.bytes_seen() + header_bytes_, bytes_.size()));
        auto header = parse_local_header(rest);
        if (!header || !header->extra_valid) return {};
        const Entry& e = header->entry;
        std::string key = normalize_entry_name(e.name);
        VARLO_CHECK(settle_parents(key));
        if (e.is_dir()) {
            TargetEntry t;
            t.name = e.name;
            t.kind = TargetEntry::Kind::dir;
            return target_.add_dir(t);
        }
        if (may_be_folder(e) && !key.empty()) {
            wait(e, std::move(key));
            return {};
        }
        const std::span<const std::uint8_t> after = rest.subspan(header->header_size);
        const auto data = after.first(
            static_cast<std::size_t>(std::min<std::uint64_t>(e.compressed_size, after.size())));
        return file(e, data);
    }

    Status file(const Entry& e, std::span<const std::uint8_t> data) {
        TargetEntry t;
        t.name = e.name;
        t.size = e.uncompressed_size;
        t.attributes = FILE_ATTRIBUTE_ARCHIVE;
        VARLO_TRY(const bool placed, begin_placed_file(target_, t, rows_));
        if (!placed) return {};
        const auto damaged = [&] {
            target_.abandon_file();
            rows_.lost(e.name, "dane uszkodzone");
            return Status();
        };
        auto stream = open_entry_stream(e, std::make_unique<SpanReader>(data), nullptr);
        if (!stream) return damaged();
        if (buffer_.empty()) buffer_.resize(COPY_PIECE);
        std::uint64_t length = 0;
        for (;;) {
            VARLO_CHECK(check_cancel(cancel_));
            auto got = (*stream)->read(buffer_);
            if (!got) return damaged();
            if (*got == 0) break;
            length += *got;
            VARLO_CHECK(target_.write({buffer_.data(), *got}));
        }
        VARLO_CHECK(target_.finish_file());
        report_.bytes += length;
        report_.recovered_bytes += length;
        report_.recovered.push_back(e.name);
        return {};
    }

    std::span<const std::uint8_t> bytes_;
    ExtractTarget& target_;
    RepairReport& report_;
    SalvageRows& rows_;
    const ExtractLimits& limits_;
    const CancelFlag& cancel_;
    std::uint64_t header_bytes_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::vector<Waiting> waiting_;
    std::unordered_multimap<std::uint64_t, std::size_t> waiting_by_hash_;
};

}  // namespace

Result<RepairReport> salvage_zip(const SalvageJob& job) {
    RepairReport report;
    SalvageRows rows(report);
    VARLO_TRY(const platform::MappedFile mapped,
              in_file(platform::MappedFile::map(job.archive), job.archive));
    const std::span<const std::uint8_t> bytes = mapped.bytes();
    VARLO_TRY(ExtractTarget target, salvage_target(job, bytes.size(), 0));
    ZipSalvage salvage(bytes, target, report, rows, job.limits, job.cancel);
    VARLO_CHECK(salvage.run());
    VARLO_CHECK(target.finish());
    if (report.recovered.empty() && report.lost.empty())
        return CoreError::corrupted("nie znaleziono żadnego pliku do odzyskania");
    rows.finish();
    return report;
}

}  // namespace varlo::zipf

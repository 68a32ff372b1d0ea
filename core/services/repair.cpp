#include "core/services/repair.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "core/base/enums.h"
#include "core/base/util.h"
#include "core/container/container.h"
#include "core/container/volumes.h"
#include "core/engine/archive.h"
#include "core/formats/mod.h"
#include "core/formats/own/frame_scan.h"
#include "core/formats/table.h"
#include "core/formats/zipf.h"
#include "core/platform/mapping.h"
#include "core/platform/metadata.h"

namespace varlo {

namespace {

using platform::FILE_ATTRIBUTE_ARCHIVE;
constexpr std::size_t ZERO_PIECE = 1048576;
constexpr std::size_t COPY_PIECE = 1048576;

bool unlimited(const ExtractLimits& limits) {
    return limits.max_ratio == std::numeric_limits<std::uint64_t>::max();
}

Status check_cancel(const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return CoreError::cancelled();
    return {};
}

// The report's rows: "lost" is capped in rows and in the length of the name
// each row shows, so hostile input cannot make the report huge.
class Rows {
public:
    explicit Rows(RepairReport& report) : report_(report) {}

    // A name as a row shows it: at most REPAIR_LOST_NAME_BYTES bytes, cut on
    // a character boundary and marked with an ellipsis.
    static std::string shown(std::string_view name) {
        if (name.size() <= REPAIR_LOST_NAME_BYTES) return std::string(name);
        std::size_t keep = REPAIR_LOST_NAME_BYTES;
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        return std::string(name.substr(0, keep)) + "…";
    }

    // False once the list is full: the caller need not build the row.
    bool lost_has_room() const { return report_.lost.size() < REPAIR_LOST_ROWS; }

    void count_dropped() { ++dropped_; }

    void lost(std::string_view name, std::string_view reason) {
        if (!lost_has_room()) {
            count_dropped();
            return;
        }
        report_.lost.push_back(fmt::format("{} ({})", shown(name), reason));
    }
    void lost_unsafe(std::string_view name) { lost(name, "niebezpieczna nazwa - nie zapisano"); }

    // The note on rows left out, once at the end.
    void finish() {
        if (dropped_ > 0)
            report_.notes.push_back(fmt::format(
                "Lista nieodzyskanych plików skrócona do {} pozycji; pominięto jeszcze {}.",
                REPAIR_LOST_ROWS, dropped_));
    }

private:
    RepairReport& report_;
    std::uint64_t dropped_ = 0;
};

// Starts a file in the target. False (nothing to write) when the target
// refused its name: the entry is listed lost and never counted as recovered.
Result<bool> begin_placed_file(ExtractTarget& target, const TargetEntry& entry, Rows& rows) {
    if (normalize_entry_name(entry.name).empty()) {
        rows.lost_unsafe(entry.name);
        return false;
    }
    VARLO_CHECK(target.begin_file(entry));
    if (target.file_has_place()) return true;
    target.abandon_file();
    rows.lost_unsafe(entry.name);
    return false;
}

Result<ExtractTarget> make_target(const fs::path& archive, const fs::path& output,
                                  const ExtractLimits& limits, std::uint64_t archive_length,
                                  std::uint64_t declared_total, const ProgressFn& progress,
                                  const CancelFlag& cancel) {
    ExtractTarget::Options options;
    options.archive = archive;
    options.destination = output;
    options.limits = limits;
    options.limits.conflict = ConflictPolicy::rename;
    options.archive_length = archive_length;
    options.declared_total = declared_total;
    options.threads = 1;
    options.progress = &progress;
    options.cancel = &cancel;
    return ExtractTarget::create(std::move(options));
}

// The path a finished file was written under: the numbered name the
// conflict rule gave it, or its planned place.
std::string written_path(ExtractTarget& target, const fs::path& output, const std::string& name) {
    const auto& renamed = target.report().renamed;
    if (!renamed.empty() && renamed.back().first == name) return renamed.back().second;
    auto joined = safe_join(output, name);
    return utf8_lossy(joined ? joined->native() : (output / name).native());
}

// ---------------------------------------------------------------------------
// Own format

// What both ways of the own format share: the container's frames as the
// scan reads them, and the target the salvage goes to.
struct OwnSalvage {
    OwnSalvage(VolumeReader& r, const Header& h, const CipherSet& c,
               std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id, ExtractTarget& t,
               RepairReport& rep, Rows& rw, const CancelFlag& cf)
        : reader(r), header(h), target(t), report(rep), rows(rw), cancel(cf), scan(r, h, c, archive_id) {}

    VolumeReader& reader;
    const Header& header;
    ExtractTarget& target;
    RepairReport& report;
    Rows& rows;
    const CancelFlag& cancel;
    FrameScan scan;
    std::vector<std::uint8_t> zeros;

    Status write_zeros(std::uint64_t n) {
        if (zeros.empty()) zeros.assign(ZERO_PIECE, 0);
        while (n > 0) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, ZERO_PIECE));
            VARLO_CHECK(target.write({zeros.data(), piece}));
            n -= piece;
        }
        return {};
    }

    // A file of the list rebuilt from its frames, zeros in place of lost ones.
    Status file(const archive::Entry& e) {
        TargetEntry t;
        t.name = e.path;
        t.size = e.size;
        t.modified = e.modified;
        t.attributes = e.attributes;
        // The rebuilt data's digest tells a whole file from a patched one.
        t.want_sha256 = true;
        VARLO_TRY(const bool placed, begin_placed_file(target, t, rows));
        if (!placed) return {};

        const std::uint64_t block = header.block_size;
        const std::uint64_t needed = e.size == 0 ? 0 : (e.size - 1) / block + 1;
        // Frames the size has no room for are counted bad and add nothing:
        // no zeros are invented beyond the size the list gives.
        std::uint64_t bad = e.frames > needed ? e.frames - needed : 0;
        reader.seek(e.offset);
        bool lost_track = false;
        for (std::uint64_t j = 0; j < needed; ++j) {
            VARLO_CHECK(check_cancel(cancel));
            const std::uint64_t expected = std::min(block, e.size - j * block);
            if (lost_track || j >= e.frames) {
                // Nothing further can be found: the rest is zeros at once.
                bad += needed - j;
                VARLO_CHECK(write_zeros(e.size - j * block));
                break;
            }
            std::optional<std::vector<std::uint8_t>> plain;
            VARLO_TRY(std::optional<FrameScan::Found> frame, scan.read());
            if (frame && frame->index() == e.first_frame + j && frame->raw_len() == expected)
                plain = scan.decode(std::move(*frame));
            if (plain && plain->size() == expected) {
                VARLO_CHECK(target.write(*plain));
                continue;
            }
            ++bad;
            VARLO_CHECK(write_zeros(expected));
            if (j + 1 < needed) {
                VARLO_TRY(const bool found, scan.find(e.first_frame + j + 1));
                lost_track = !found;
            }
        }
        VARLO_TRY(const std::string digest, target.finish_file());
        report.bytes += e.size;
        if (bad == 0 && e.sha256 && *e.sha256 == digest) {
            report.recovered.push_back(e.path);
            report.recovered_bytes += e.size;
        } else
            report.damaged.push_back(fmt::format("{} (uszkodzone ramki: {})", e.path, bad));
        return {};
    }
};

// The nameless fragments of the walk, each streamed into the target as its
// frames come.
class Fragments {
public:
    Fragments(ExtractTarget& target, RepairReport& report, Rows& rows, const fs::path& output)
        : target_(target), report_(report), rows_(rows), output_(output) {}

    Status append(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return {};
        if (!open_) {
            name_ = fmt::format("odzyskane/fragment_{:04}.bin", counter_++);
            TargetEntry t;
            t.name = name_;
            t.attributes = FILE_ATTRIBUTE_ARCHIVE;
            VARLO_TRY(const bool placed, begin_placed_file(target_, t, rows_));
            open_ = true;
            placed_ = placed;
            length_ = 0;
        }
        if (!placed_) return {};
        length_ += bytes.size();
        return target_.write(bytes);
    }

    // Ends the fragment being written, if any.
    Status flush() {
        if (!open_) return {};
        open_ = false;
        if (!placed_) return {};
        VARLO_CHECK(target_.finish_file());
        report_.fragments.push_back(written_path(target_, output_, name_));
        report_.bytes += length_;
        return {};
    }

private:
    ExtractTarget& target_;
    RepairReport& report_;
    Rows& rows_;
    const fs::path& output_;
    std::uint64_t counter_ = 1;
    std::string name_;
    bool open_ = false;
    bool placed_ = false;
    std::uint64_t length_ = 0;
};

Status walk_frames(OwnSalvage& s, Fragments& fragments) {
    VolumeReader& reader = s.reader;
    std::uint64_t expected = 0;
    for (;;) {
        VARLO_CHECK(check_cancel(s.cancel));
        const std::uint64_t p0 = reader.position();
        VARLO_TRY(std::optional<FrameScan::Found> frame, s.scan.read());
        // A frame that cannot be read whole, or one that is no data frame
        // and fails its CRC (a damaged kind byte, zeroed bytes): the next
        // frame is searched for from the byte after its start.
        const bool unreadable = !frame || (!frame->is_data() && !frame->intact());
        if (unreadable) {
            VARLO_CHECK(fragments.flush());
            reader.seek(p0 + 1);
            VARLO_TRY(const bool found, s.scan.find(expected + 1));
            if (!found) return {};
            continue;
        }
        // An intact frame of another kind is the file list: the data ends.
        if (!frame->is_data()) return {};
        const std::uint64_t index = frame->index();
        if (index != expected) VARLO_CHECK(fragments.flush());
        std::optional<std::vector<std::uint8_t>> plain = s.scan.decode(std::move(*frame));
        if (plain)
            VARLO_CHECK(fragments.append(*plain));
        else
            VARLO_CHECK(fragments.flush());
        expected = index + 1;
    }
}

ListLimits list_limits(const ExtractLimits& limits, const CancelFlag& cancel) {
    ListLimits l = unlimited(limits) ? ListLimits::unlimited() : ListLimits{};
    l.max_entries = limits.max_entries;
    l.cancel = &cancel;
    return l;
}

// Opening errors the user must answer (a password, a second factor), and
// those a repair must not walk past (the limits, a cancel).
bool ends_repair(const CoreError& e) {
    switch (e.kind()) {
        case ErrorKind::password_required:
        case ErrorKind::wrong_password:
        case ErrorKind::factor_required:
        case ErrorKind::limit:
        case ErrorKind::cancelled:
            return true;
        default:
            return false;
    }
}

Result<RepairReport> repair_own(const fs::path& path, const Credentials& credentials,
                                const fs::path& output, const ProgressFn& progress,
                                const CancelFlag& cancel, const ExtractLimits& limits) {
    RepairReport report;
    report.format = std::string(display_name(ArchiveFormat::varlo));
    Rows rows(report);
    const SecretBuffer* password = credentials.password ? &*credentials.password : nullptr;
    auto opened = Archive::open(path, password, credentials, list_limits(limits, cancel));
    if (!opened && ends_repair(opened.error())) return std::move(opened).error();

    VARLO_TRY(VolumeReader reader, open_archive_reader(path));
    const std::uint64_t length = reader.length();

    if (opened) {
        const Archive& a = *opened;
        const auto& entries = a.manifest.entries;
        // The list is held against the limits before anything is written: a
        // small container whose list declares terabytes stops here.
        const std::uint64_t listed = listed_files_size(entries);
        VARLO_CHECK(check_entry_count(limits, entries.size()));
        VARLO_CHECK(check_unpacked_bytes(limits, listed, length));
        VARLO_TRY(ExtractTarget target,
                  make_target(path, output, limits, length, listed, progress, cancel));
        OwnSalvage s(reader, a.header, a.ciphers, a.archive_id, target, report, rows, cancel);
        for (const archive::Entry& e : entries) {
            if (e.is_dir()) {
                TargetEntry t;
                t.name = e.path;
                t.kind = TargetEntry::Kind::dir;
                t.modified = e.modified;
                VARLO_CHECK(target.add_dir(t));
                continue;
            }
            VARLO_CHECK(s.file(e));
        }
        VARLO_CHECK(target.finish());
        rows.finish();
        return report;
    }

    report.notes.push_back(fmt::format(
        "Spis plików nieczytelny ({}) - odzyskano fragmenty danych bez nazw.",
        opened.error().message()));
    reader.seek(0);
    VARLO_TRY(const Header header, Header::read(reader));
    VARLO_TRY(const CipherSet ciphers, header.unlock(password, credentials));
    VARLO_TRY(ExtractTarget target, make_target(path, output, limits, length, 0, progress, cancel));
    const auto id = archive_id(header);
    OwnSalvage s(reader, header, ciphers, id, target, report, rows, cancel);
    reader.seek(header.length());
    Fragments fragments(target, report, rows, output);
    VARLO_CHECK(walk_frames(s, fragments));
    VARLO_CHECK(fragments.flush());
    VARLO_CHECK(target.finish());
    rows.finish();
    return report;
}

// ---------------------------------------------------------------------------
// ZIP

constexpr std::array<std::uint8_t, 4> LOCAL_SIGNATURE = {'P', 'K', 3, 4};

// The offset of the next local-header signature at or after `from`.
std::optional<std::size_t> next_signature(std::span<const std::uint8_t> bytes, std::size_t from) {
    while (from < bytes.size() && bytes.size() - from >= LOCAL_SIGNATURE.size()) {
        const void* p = std::memchr(bytes.data() + from, 'P', bytes.size() - from - 3);
        if (!p) return std::nullopt;
        const std::size_t i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(p) - bytes.data());
        if (std::memcmp(bytes.data() + i, LOCAL_SIGNATURE.data(), LOCAL_SIGNATURE.size()) == 0)
            return i;
        from = i + 1;
    }
    return std::nullopt;
}

bool method_readable(std::uint16_t method) {
    using zipf::Method;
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
    return zipf::stored_name_text(text, flags, head.size() < raw.size());
}

class ZipSalvage {
public:
    ZipSalvage(std::span<const std::uint8_t> bytes, ExtractTarget& target, RepairReport& report,
               Rows& rows, const ExtractLimits& limits, const CancelFlag& cancel)
        : bytes_(bytes), target_(target), report_(report), rows_(rows), limits_(limits),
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
        zipf::Entry entry;
        bool folder = false;
    };

    // FNV-1a, taken over a name a byte at a time, so that every folder on
    // an entry's path is looked up in one pass over its name.
    static constexpr std::uint64_t HASH_START = 14695981039346656037ull;
    static std::uint64_t hash_step(std::uint64_t h, char c) {
        return (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    }

    static bool may_be_folder(const zipf::Entry& e) {
        return e.uncompressed_size == 0 && e.compressed_size == 0;
    }

    void wait(const zipf::Entry& e, std::string key) {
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
        if (rest.size() < zipf::LOCAL_HEADER_SIZE) return {};
        const std::uint16_t flags = get_u16(&rest[6]);
        const std::uint16_t method = get_u16(&rest[8]);
        const std::size_t name_len = get_u16(&rest[26]);
        const std::size_t extra_len = get_u16(&rest[28]);
        const std::size_t room = rest.size() - zipf::LOCAL_HEADER_SIZE;
        if (flags & zipf::FLAG_ENCRYPTED) {
            if (name_len > room) return {};
            if (!rows_.lost_has_room()) {
                rows_.count_dropped();
                return {};
            }
            rows_.lost(encrypted_name(rest.subspan(zipf::LOCAL_HEADER_SIZE, name_len), flags),
                       "zaszyfrowany - odczyt bez katalogu centralnego nieobsługiwany");
            return {};
        }
        if ((flags & zipf::FLAG_DESCRIPTOR) || !method_readable(method) ||
            name_len + extra_len > room)
            return {};
        // Headers overlap at will; the bytes of names and extra fields read
        // count toward the ratio limit with the data, so the scan's work
        // stays within what the archive's size allows.
        header_bytes_ += name_len + extra_len;
        VARLO_CHECK(check_unpacked_bytes(limits_, target_.bytes_seen() + header_bytes_,
                                         bytes_.size()));
        auto header = zipf::parse_local_header(rest);
        if (!header || !header->extra_valid) return {};
        const zipf::Entry& e = header->entry;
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
        const auto data = after.first(static_cast<std::size_t>(
            std::min<std::uint64_t>(e.compressed_size, after.size())));
        return file(e, data);
    }

    Status file(const zipf::Entry& e, std::span<const std::uint8_t> data) {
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
        auto stream = zipf::open_entry_stream(e, std::make_unique<zipf::SpanReader>(data), nullptr);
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
    Rows& rows_;
    const ExtractLimits& limits_;
    const CancelFlag& cancel_;
    std::uint64_t header_bytes_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::vector<Waiting> waiting_;
    std::unordered_multimap<std::uint64_t, std::size_t> waiting_by_hash_;
};

Result<RepairReport> repair_zip(const fs::path& path, const fs::path& output,
                                const ProgressFn& progress, const CancelFlag& cancel,
                                const ExtractLimits& limits) {
    RepairReport report;
    report.format = std::string(display_name(ArchiveFormat::zip));
    Rows rows(report);
    VARLO_TRY(const platform::MappedFile mapped, in_file(platform::MappedFile::map(path), path));
    const std::span<const std::uint8_t> bytes = mapped.bytes();
    VARLO_TRY(ExtractTarget target,
              make_target(path, output, limits, bytes.size(), 0, progress, cancel));
    ZipSalvage salvage(bytes, target, report, rows, limits, cancel);
    VARLO_CHECK(salvage.run());
    VARLO_CHECK(target.finish());
    if (report.recovered.empty() && report.lost.empty())
        return CoreError::corrupted("nie znaleziono żadnego pliku do odzyskania");
    rows.finish();
    return report;
}

}  // namespace

Result<RepairReport> repair_archive(const fs::path& archive, const Credentials& credentials,
                                    const fs::path& output, const ProgressFn& progress,
                                    const CancelFlag& cancel, const ExtractLimits& limits) {
    auto detected = detect_format(archive);
    // A ZIP whose first bytes are destroyed is still worth a scan for the
    // local headers after them: its name says what it was.
    if (!detected && detected.error().kind() == ErrorKind::unsupported &&
        ascii_lower(archive.extension().native()) == ".zip")
        detected = ArchiveFormat::zip;
    VARLO_TRY(const ArchiveFormat format, std::move(detected));
    switch (format) {
        case ArchiveFormat::varlo:
            return repair_own(archive, credentials, output, progress, cancel, limits);
        case ArchiveFormat::zip:
            return repair_zip(archive, output, progress, cancel, limits);
        default:
            return CoreError::unsupported(fmt::format(
                "naprawa archiwów {} - obsługiwane są .varlo i ZIP; dla innych spróbuj zwykłego "
                "rozpakowania",
                archive_label(archive, format)));
    }
}

}  // namespace varlo

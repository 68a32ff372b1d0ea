#include "core/formats/own/salvage.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/container/container.h"
#include "core/container/volumes.h"
#include "core/formats/own/archive.h"
#include "core/formats/own/frame_scan.h"
#include "core/platform/metadata.h"

namespace varlo {

namespace {

namespace fs = std::filesystem;

using platform::FILE_ATTRIBUTE_ARCHIVE;
constexpr std::size_t ZERO_PIECE = 1048576;

bool unlimited(const ExtractLimits& limits) {
    return limits.max_ratio == std::numeric_limits<std::uint64_t>::max();
}

// What both ways of the own format share: the container's frames as the
// scan reads them, and the target the salvage goes to.
struct OwnSalvage {
    OwnSalvage(VolumeReader& r, const Header& h, const CipherSet& c,
               std::span<const std::uint8_t, ARCHIVE_ID_LEN> archive_id, ExtractTarget& t,
               RepairReport& rep, SalvageRows& rw, const CancelFlag& cf)
        : reader(r),
          header(h),
          target(t),
          report(rep),
          rows(rw),
          cancel(cf),
          scan(r, h, c, archive_id) {}

    VolumeReader& reader;
    const Header& header;
    ExtractTarget& target;
    RepairReport& report;
    SalvageRows& rows;
    const CancelFlag& cancel;
    FrameScan scan;
    std::vector<std::uint8_t> zeros;

    Status write_zeros(std::uint64_t n) {
        if (zeros.empty()) zeros.assign(ZERO_PIECE, 0);
        while (n > 0) {
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, ZERO_PIECE));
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
    Fragments(ExtractTarget& target, RepairReport& report, SalvageRows& rows,
              const fs::path& output)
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
    SalvageRows& rows_;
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
        case ErrorKind::cancelled: return true;
        default: return false;
    }
}

}  // namespace

Result<RepairReport> salvage_own(const SalvageJob& job) {
    const fs::path& path = job.archive;
    const Credentials& credentials = job.credentials;
    const CancelFlag& cancel = job.cancel;
    const ExtractLimits& limits = job.limits;
    RepairReport report;
    SalvageRows rows(report);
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
        VARLO_TRY(ExtractTarget target, salvage_target(job, length, listed));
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

    report.notes.push_back(
        fmt::format("Spis plików nieczytelny ({}) - odzyskano fragmenty danych bez nazw.",
                    opened.error().message()));
    reader.seek(0);
    VARLO_TRY(const Header header, Header::read(reader));
    VARLO_TRY(const CipherSet ciphers, header.unlock(password, credentials));
    VARLO_TRY(ExtractTarget target, salvage_target(job, length, 0));
    const auto id = archive_id(header);
    OwnSalvage s(reader, header, ciphers, id, target, report, rows, cancel);
    reader.seek(header.length());
    Fragments fragments(target, report, rows, job.output);
    VARLO_CHECK(walk_frames(s, fragments));
    VARLO_CHECK(fragments.flush());
    VARLO_CHECK(target.finish());
    rows.finish();
    return report;
}

}  // namespace varlo

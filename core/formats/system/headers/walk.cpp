#include "core/formats/system/headers/walk.h"

#include <algorithm>

#include "core/base/util.h"
#include "core/formats/system/headers/cab.h"
#include "core/formats/system/headers/cpio.h"
#include "core/formats/system/headers/fields.h"
#include "core/formats/system/headers/iso.h"
#include "core/formats/system/headers/lzh.h"
#include "core/formats/system/headers/rar.h"
#include "core/formats/system/signatures.h"

namespace varlo::facts {

namespace {

// ---------------------------------------------------------------------------
// cpio

Status walk_cpio(Bytes& in, HeaderFacts& facts, std::uint64_t max_entries) {
    // Each header becomes an entry as it is read: the facts alone hold the
    // archive's entries.
    const auto take = [&](cpio::Header&& h) {
        Entry e;
        e.name = std::move(h.name);
        e.kind = kind_of_mode(h.mode);
        // libarchive takes nothing of such an entry, not even as a file.
        e.untyped = e.kind == Kind::file && (h.mode & 0170000) != 0100000;
        e.modified = filetime_from_unix(h.mtime, 0);
        e.size = h.size;
        e.packed = h.size;
        e.stored = true;
        e.data_offset = h.data_offset;
        e.damaged = h.damaged;
        e.data_with_another_name = e.kind == Kind::file && h.may_leave_data_to_another_name();
        if (h.sum && e.kind == Kind::file && !e.untyped) {
            e.check = Check::sum32;
            e.crc = *h.sum;
        }
        facts.entries.push_back(std::move(e));
    };
    VARLO_TRY(const cpio::Walk walk, cpio::walk(in, max_entries, take));
    facts.complete = walk.complete;
    facts.truncated = walk.truncated;
    facts.checks_files = walk.sums;
    return {};
}

// A walk that ended short of the archive's end, at bytes it could not read
// as a header (neither cut short nor at the entry bound), leaves whatever
// lies there unknown: it stands as one more entry, damaged and without a
// name, so that no run takes the archive for sound on the strength of
// what another reader makes of those bytes, and a failure names its place.
void mark_unwalked(HeaderFacts& facts, std::uint64_t max_entries) {
    if (facts.complete || facts.truncated || facts.entries.size() >= max_entries) return;
    if (!facts.entries.empty() && facts.entries.back().damaged) return;
    Entry e;
    e.damaged = true;
    facts.entries.push_back(std::move(e));
}

}  // namespace

Result<std::optional<HeaderFacts>> read_header_facts(ByteSource& source, std::uint64_t length,
                                                     std::uint64_t max_entries) {
    Bytes in(source, length);
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(signatures::LONGEST_HEAD, length));
    VARLO_TRY(const auto head, in.at(0, n));
    if (!head) return std::optional<HeaderFacts>();
    const std::optional<signatures::Kind> kind = signatures::kind_of(*head);
    if (!kind) return iso::read_facts(source, length, max_entries);
    HeaderFacts facts;
    switch (*kind) {
        case signatures::Kind::rar4:
            facts.format = Format::rar4;
            VARLO_CHECK(walk_rar4(in, facts, max_entries));
            break;
        case signatures::Kind::rar5:
            facts.format = Format::rar5;
            VARLO_CHECK(walk_rar5(in, facts, max_entries));
            break;
        case signatures::Kind::cab:
            facts.format = Format::cab;
            VARLO_CHECK(walk_cab(in, facts, max_entries));
            break;
        case signatures::Kind::lzh:
            facts.format = Format::lzh;
            VARLO_CHECK(walk_lzh(in, facts, max_entries));
            break;
        case signatures::Kind::cpio_newc:
        case signatures::Kind::cpio_crc:
        case signatures::Kind::cpio_odc:
        case signatures::Kind::cpio_bin_le:
        case signatures::Kind::cpio_bin_be:
            facts.format = Format::cpio;
            VARLO_CHECK(walk_cpio(in, facts, max_entries));
            break;
    }
    mark_unwalked(facts, max_entries);
    return std::optional<HeaderFacts>(std::move(facts));
}

}  // namespace varlo::facts

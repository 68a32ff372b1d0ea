// The ZIP central directory and local headers on any bytes: opening (end
// records, zip64, the directory walk), every entry's time (the NTFS and
// extended-timestamp fields) and folder test, its local header and a
// bounded read of its content, and the local-header scan that repair makes
// without the directory. Errors must be of the kinds promised, an opened
// archive's entries must lie inside it, and a decoded entry never yields
// more than it declares.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/formats/zip/container.h"
#include "tests/fuzz/bounded_drain.h"

using namespace varlo;
using namespace varlo::zipf;

namespace {

bool read_error_kind(ErrorKind k) {
    return k == ErrorKind::corrupted || k == ErrorKind::unsupported || k == ErrorKind::tampered ||
           k == ErrorKind::wrong_password || k == ErrorKind::password_required || k == ErrorKind::limit;
}

// Reads at most 256 KiB of an entry, checking it never exceeds its declared size.
void drain(ByteReader& r, std::uint64_t declared) {
    fuzz::drain_within(r, declared, 4, read_error_kind);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    const auto password_bytes = SecretBuffer::from_slice(std::string_view("fuzz"));
    // Key derivation costs a millisecond an entry: a few encrypted entries
    // a run are tried with the password, the rest without.
    int keyed = 0;
    auto password = [&](const Entry& e) -> const SecretBuffer* {
        if (!e.encrypted()) return nullptr;
        return keyed++ < 4 ? &password_bytes : nullptr;
    };

    ReadOptions options;
    options.max_entries = 100000;
    auto z = ZipArchive::open(VolumeReader::from_memory(std::vector<std::uint8_t>(data, data + size)), options);
    if (!z) {
        if (!read_error_kind(z.error().kind())) std::abort();
    } else {
        for (std::size_t i = 0; i < z->entries().size() && i < 64; ++i) {
            const Entry& e = z->entries()[i];
            // Any extra field gives a time or none, and a folder holds no data.
            (void)e.modified();
            if (e.is_dir() && !e.raw_name.ends_with('/') && !e.raw_name.ends_with('\\') &&
                e.uncompressed_size != 0)
                std::abort();
            auto at = z->data_offset(i);
            if (!at) {
                if (!read_error_kind(at.error().kind())) std::abort();
                continue;
            }
            if (*at > size || size - *at < e.compressed_size) std::abort();
            auto r = z->open_entry(i, password(e));
            if (!r) {
                if (!read_error_kind(r.error().kind())) std::abort();
                continue;
            }
            drain(**r, e.uncompressed_size);
        }
    }

    // The scan of repair: every local-header signature, its entry decoded
    // from the bytes after it.
    int seen = 0;
    for (std::size_t pos = 0; pos + 4 <= size && seen < 64; ++pos) {
        if (data[pos] != 'P' || data[pos + 1] != 'K' || data[pos + 2] != 3 || data[pos + 3] != 4) continue;
        ++seen;
        auto h = parse_local_header(bytes.subspan(pos));
        if (!h) continue;
        (void)h->entry.modified();
        const auto rest = bytes.subspan(pos);
        if (h->header_size > rest.size() || h->entry.compressed_size > rest.size() - h->header_size) continue;
        auto r = open_entry_stream(h->entry,
                                   std::make_unique<SpanReader>(rest.subspan(h->header_size, h->entry.compressed_size)),
                                   password(h->entry));
        if (!r) {
            if (!read_error_kind(r.error().kind())) std::abort();
            continue;
        }
        drain(**r, h->entry.uncompressed_size);
    }
    return 0;
}

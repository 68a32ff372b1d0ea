#include "core/formats/zip/ppmd.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.h"
#include "core/base/util.h"
#include "core/container/container.h"

namespace varlo::zipf {

namespace {

CoreError ppmd_damaged(std::string_view what) {
    return CoreError::corrupted(fmt::format("ZIP: dane PPMd uszkodzone ({})", what));
}

// The local header libarchive reads before the data: method 98, nothing
// encrypted, no data descriptor, both sizes in the zip64 field so that any
// length fits. Its CRC is left 0 and libarchive told not to check it: the
// container layer checks the real one (an AE-2 entry has none to give).
constexpr std::size_t HEADER_SIZE = 30 + 1 + 20;

std::array<std::uint8_t, HEADER_SIZE> local_header(std::uint64_t packed_size, std::uint64_t unpacked_size) {
    std::array<std::uint8_t, HEADER_SIZE> h{};
    std::uint8_t* p = h.data();
    put_u32(p, 0x04034B50);
    put_u16(p + 4, 63);  // version needed: PPMd
    put_u16(p + 8, 98);
    put_u16(p + 12, 0x0021);  // 1980-01-01
    put_u32(p + 18, 0xFFFFFFFF);
    put_u32(p + 22, 0xFFFFFFFF);
    put_u16(p + 26, 1);
    put_u16(p + 28, 20);
    p[30] = 'x';
    put_u16(p + 31, 0x0001);
    put_u16(p + 33, 16);
    put_u64(p + 35, unpacked_size);
    put_u64(p + 43, packed_size);
    return h;
}

struct ArchiveDeleter {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

// What libarchive's read callback hands out: the header, then the entry's
// compressed bytes, with the first failure of those kept so that it is
// reported as itself rather than as damaged data.
struct PpmdSource {
    std::array<std::uint8_t, HEADER_SIZE> header{};
    bool header_given = false;
    std::unique_ptr<ByteReader> input;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65536);
    std::optional<CoreError> error;
};

la_ssize_t ppmd_source_read(struct archive* a, void* client, const void** out) {
    auto& src = *static_cast<PpmdSource*>(client);
    if (!src.header_given) {
        src.header_given = true;
        *out = src.header.data();
        return static_cast<la_ssize_t>(src.header.size());
    }
    auto got = src.input->read(src.buf);
    if (!got) {
        src.error = std::move(got).error();
        archive_set_error(a, ARCHIVE_FATAL, "%s", src.error->message().c_str());
        return -1;
    }
    *out = src.buf.data();
    return static_cast<la_ssize_t>(*got);
}

class PpmdReader final : public ByteReader {
public:
    PpmdReader(std::unique_ptr<ByteReader> input, std::uint64_t packed_size, std::uint64_t unpacked_size)
        : source_(std::make_unique<PpmdSource>()) {
        source_->header = local_header(packed_size, unpacked_size);
        source_->input = std::move(input);
    }

    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        if (!a_) VARLO_CHECK(start());
        const la_ssize_t n = archive_read_data(a_.get(), buf.data(), buf.size());
        if (n < 0) return failure();
        return static_cast<std::size_t>(n);
    }

private:
    Status start() {
        a_.reset(archive_read_new());
        if (!a_) return CoreError::limit("ZIP: brak pamięci na dekoder PPMd");
        // Only the streaming reader: it takes the local header as it comes
        // and never looks for a central directory.
        if (archive_read_support_format_zip_streamable(a_.get()) != ARCHIVE_OK ||
            archive_read_set_format_option(a_.get(), "zip", "ignorecrc32", "1") != ARCHIVE_OK ||
            archive_read_open(a_.get(), source_.get(), nullptr, ppmd_source_read, nullptr) != ARCHIVE_OK)
            return failure();
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a_.get(), &entry);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return failure();
        return {};
    }

    // libarchive's failure in our words (its own texts are English).
    CoreError failure() const {
        if (source_->error) return source_->error->clone();
        const char* text = a_ ? archive_error_string(a_.get()) : nullptr;
        const std::string lower = ascii_lower(text ? text : "");
        const auto says = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
        if ((a_ && archive_errno(a_.get()) == ENOMEM) || says("memory"))
            return CoreError::limit("ZIP: brak pamięci na dekoder PPMd");
        if (says("truncated")) return ppmd_damaged("dane się urywają");
        if (says("wrong size")) return ppmd_damaged("rozmiar danych nie zgadza się z nagłówkiem");
        if (says("parameter")) return ppmd_damaged("nieprawidłowe parametry modelu");
        return ppmd_damaged("błąd dekodowania");
    }

    std::unique_ptr<PpmdSource> source_;
    std::unique_ptr<struct archive, ArchiveDeleter> a_;
};

}  // namespace

std::unique_ptr<ByteReader> make_ppmd_reader(std::unique_ptr<ByteReader> input, std::uint64_t packed_size,
                                             std::uint64_t unpacked_size) {
    return std::make_unique<PpmdReader>(std::move(input), packed_size, unpacked_size);
}

}  // namespace varlo::zipf

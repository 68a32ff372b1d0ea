#include "core/formats/mod.h"

#include <algorithm>
#include <array>

#include "core/container.h"
#include "core/platform/files.h"
#include "core/util.h"
#include "core/volumes.h"

namespace varlo {

namespace {

// Readers of the foreign formats come later; until then they are refused
// with a word on what this version opens.
CoreError foreign_unsupported() {
    return CoreError::unsupported(
        "nierozpoznany format pliku - ta wersja programu otwiera tylko archiwa .varlo");
}

// The file the series begins with: part .001 for a numbered part, else the
// path. A series with a part missing is told as such.
Result<fs::path> first_part(const fs::path& path) {
    if (!parse_part_suffix(path)) return path;
    VARLO_TRY(const std::vector<fs::path> parts, list_parts(path));
    return parts.front();
}

bool starts_with(std::span<const std::uint8_t> head, std::span<const std::uint8_t> magic) {
    return head.size() >= magic.size() && std::equal(magic.begin(), magic.end(), head.begin());
}

}  // namespace

Result<ArchiveFormat> detect_format(const fs::path& path) {
    VARLO_TRY(const fs::path first, first_part(path));
    VARLO_TRY(platform::FileHandle file, in_file(platform::open_read(first), first));
    std::array<std::uint8_t, HEADER_MAGIC.size()> head{};
    // A failing read is an I/O fault, not a sign of another format.
    VARLO_TRY(const std::size_t got, in_file(file.pread_some(head.data(), head.size(), 0), first));
    const std::span<const std::uint8_t> read(head.data(), got);
    if (starts_with(read, HEADER_MAGIC)) return ArchiveFormat::varlo;

    static constexpr std::array<std::uint8_t, 2> kPe = {'M', 'Z'};
    static constexpr std::array<std::uint8_t, 4> kElf = {0x7F, 'E', 'L', 'F'};
    if (starts_with(read, kPe) || starts_with(read, kElf)) {
        file = platform::FileHandle();
        VARLO_TRY(const auto found, find_embedded_archive(first));
        if (found) return ArchiveFormat::varlo;
    }
    return foreign_unsupported();
}

Result<EncryptionInfo> describe_encryption(const fs::path& path) {
    VARLO_TRY(const ArchiveFormat format, detect_format(path));
    if (format != ArchiveFormat::varlo) return foreign_unsupported();
    Header header;
    {
        VARLO_TRY(VolumeReader reader, open_archive_reader(path));
        VARLO_TRY(header, Header::read(reader));
    }
    EncryptionInfo info;
    const auto suite = suite_from_code(header.suite);
    info.text = std::string(description(suite.value_or(Suite::none)));
    if (auto ext = parse_extensions(header)) {
        if (ext->key_file_required) info.factors.emplace_back("keyfile");
        if (ext->fido) info.factors.emplace_back("fido2");
    }
    info.encrypted = header.encrypted();
    info.names_hidden = header.encrypted();
    info.format = ArchiveFormat::varlo;
    return info;
}

ForeignArchive new_foreign_archive(const fs::path& path, ArchiveFormat format,
                                   const SecretBuffer* password) {
    ForeignArchive a;
    a.path = path;
    a.format = format;
    if (password) a.password = SecretBuffer::from_slice(password->span());
    return a;
}

ArchiveFormat OpenedArchive::format() const {
    if (const ForeignArchive* f = foreign()) return f->format;
    return ArchiveFormat::varlo;
}

const std::vector<archive::Entry>& OpenedArchive::entries() const {
    if (const ForeignArchive* f = foreign()) return f->entries;
    return own()->manifest.entries;
}

Result<OpenedArchive> open_any(const fs::path& path, const Credentials& credentials,
                               const ListLimits& limits) {
    VARLO_TRY(const ArchiveFormat format, detect_format(path));
    if (format != ArchiveFormat::varlo) return foreign_unsupported();
    const SecretBuffer* password = credentials.password ? &*credentials.password : nullptr;
    VARLO_TRY(Archive own, Archive::open(path, password, credentials, limits));
    return OpenedArchive(std::move(own));
}

Result<ExtractReport> extract_any(const OpenedArchive& opened,
                                  const std::optional<fs::path>& destination,
                                  const ExtractLimits& limits, const ProgressFn& progress,
                                  const CancelFlag& cancel) {
    const Archive* own = opened.own();
    if (!own) return foreign_unsupported();
    ExtractLimits used = limits;
    if (!destination) used.conflict = ConflictPolicy::rename;
    return extract_archive(*own, destination, used, progress, cancel);
}

Result<ExtractReport> test_archive(const OpenedArchive& opened, std::uint64_t threads,
                                   const ProgressFn& progress, const CancelFlag& cancel) {
    return extract_any(opened, std::nullopt, ExtractLimits::for_testing(threads), progress, cancel);
}

}  // namespace varlo

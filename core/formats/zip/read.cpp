// The ZIP row's reader: opening with its listing and password probe, the
// encryption description and extraction, all over the ZIP container layer
// (core/formats/zip/container.h) reading every part of the archive as one stream;
// and the ZIP row itself.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/container/volumes.h"
#include "core/engine/sink.h"
#include "core/formats/format.h"
#include "core/formats/zip/container.h"
#include "core/platform/metadata.h"

namespace varlo::zipf {

namespace {

using platform::FILE_ATTRIBUTE_ARCHIVE;
using platform::FILE_ATTRIBUTE_DIRECTORY;

std::string encryption_text(const EncryptionSummary& s) {
    if (s.aes && s.zip_crypto) return "ZIP AES + ZipCrypto (przestarzałe)";
    if (s.aes) return "ZIP AES";
    if (s.zip_crypto) return "ZipCrypto (przestarzałe, łamliwe)";
    return "bez szyfrowania";
}

Result<ZipArchive> open_zip(const fs::path& path, const ReadOptions& options = {}) {
    VARLO_TRY(VolumeReader parts, VolumeReader::open(path));
    return ZipArchive::open(std::move(parts), options);
}

const SecretBuffer* usable_password(const SecretBuffer* password) {
    return password && !password->empty() ? password : nullptr;
}

// The first encrypted file with data is opened with the password and one
// byte of it read: a wrong AES password shows at opening already, a wrong
// ZipCrypto one in its check byte or, rarely, only in the data.
Status probe_password(ZipArchive& zip, const SecretBuffer& password) {
    const auto& entries = zip.entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        if (!e.encrypted() || e.is_dir() || e.uncompressed_size == 0) continue;
        VARLO_TRY(auto stream, zip.open_entry(i, &password));
        std::uint8_t byte = 0;
        VARLO_TRY(const std::size_t got, stream->read(std::span(&byte, 1)));
        (void)got;
        return {};
    }
    return {};
}

class ZipFormatReader final : public FormatReader {
public:
    Result<EncryptionInfo> describe(const fs::path& path, ArchiveFormat) const override {
        VARLO_TRY(ZipArchive zip, open_zip(path));
        const EncryptionSummary s = zip.encryption();
        EncryptionInfo info;
        info.text = encryption_text(s);
        info.encrypted = s.encrypted;
        info.format = ArchiveFormat::zip;
        return info;
    }

    Result<OpenedArchive> open(const fs::path& path, ArchiveFormat, const Credentials& credentials,
                               const ListLimits& limits) const override {
        ReadOptions options;
        options.max_entries = limits.max_entries;
        options.cancel = limits.cancel;
        VARLO_TRY(ZipArchive zip, open_zip(path, options));
        const SecretBuffer* given = credentials.password ? &*credentials.password : nullptr;
        ForeignArchive record = new_foreign_archive(path, ArchiveFormat::zip, given);
        record.length = zip.length();
        const auto& entries = zip.entries();
        record.entries.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (limits.cancel && is_cancelled(*limits.cancel)) return CoreError::cancelled();
            const Entry& e = entries[i];
            VARLO_CHECK(zip.data_offset(i));
            ListingRow row;
            row.modified = e.modified();
            if (e.is_dir()) {
                row.path = normalize_entry_name(e.name);
                row.kind = archive::EntryKind::dir;
                row.attributes = FILE_ATTRIBUTE_DIRECTORY;
            } else if (e.is_link()) {
                row = link_listing_row(e.name, e.modified());
            } else {
                row.path = normalize_entry_name(e.name);
                row.size = e.uncompressed_size;
                row.attributes = FILE_ATTRIBUTE_ARCHIVE;
            }
            record.entries.push_back(std::move(row));
        }
        const EncryptionSummary s = zip.encryption();
        record.encryption = encryption_text(s);
        record.encrypted = s.encrypted;
        if (s.zip_crypto)
            record.notes.emplace_back(
                "Archiwum używa przestarzałego szyfrowania ZipCrypto, które da się złamać bez hasła. "
                "Nie przechowuj w nim poufnych danych - przepakuj je do .varlo albo ZIP AES-256.");
        if (s.encrypted) {
            const SecretBuffer* password = usable_password(given);
            if (!password) return CoreError::password_required();
            VARLO_CHECK(probe_password(zip, *password));
        }
        return OpenedArchive(std::move(record));
    }

    using FormatReader::read_entry;
    // The file read through its own stream: its CRC-32 or AES code is
    // checked when the stream reaches its end.
    Status read_entry(const OpenedArchive& opened, const ListingRow& row, const EntryBytesFn& take,
                      const EntryProgressFn& progress, const CancelFlag& cancel) const override {
        ReadOptions options;
        options.cancel = &cancel;
        VARLO_TRY(ZipArchive zip, open_zip(opened.path(), options));
        const auto& entries = zip.entries();
        std::size_t index = entries.size();
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (!entries[i].is_dir() && normalize_entry_name(entries[i].name) == row.path) {
                index = i;
                break;
            }
        if (index == entries.size()) return entry_missing(row.path);
        const Entry& entry = entries[index];
        const SecretBuffer* password = usable_password(opened.password());
        if (entry.encrypted() && !password) return CoreError::password_required();
        VARLO_TRY(auto stream, zip.open_entry(index, entry.encrypted() ? password : nullptr));
        std::uint64_t done = 0;
        return hand_over(*stream, take, cancel, [&](std::size_t got) {
            done += got;
            if (progress) progress(done, entry.uncompressed_size);
        });
    }

    Status extract(const OpenedArchive& opened, ExtractTarget& target, const ExtractLimits&,
                   const ProgressFn&, const CancelFlag& cancel) const override {
        ReadOptions options;
        options.cancel = &cancel;
        VARLO_TRY(ZipArchive zip, open_zip(opened.path(), options));
        const SecretBuffer* password = usable_password(opened.password());
        const auto& entries = zip.entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const Entry& e = entries[i];
            const TargetEntry::Kind kind = e.is_dir()    ? TargetEntry::Kind::dir
                                           : e.is_link() ? TargetEntry::Kind::link
                                                         : TargetEntry::Kind::file;
            VARLO_TRY(std::optional<TargetEntry> entry,
                      add_entry(target, e.name, e.modified(), kind));
            if (!entry) continue;
            if (e.encrypted() && !password) return CoreError::password_required();
            entry->size = e.uncompressed_size;
            entry->attributes = FILE_ATTRIBUTE_ARCHIVE;
            entry->permissions = e.unix_permissions();
            // A local header or password that fails is this entry's failure.
            auto stream = zip.open_entry(i, e.encrypted() ? password : nullptr);
            if (!stream)
                return classify_read_error(std::move(stream).error(), normalize_entry_name(e.name));
            VARLO_CHECK(target.write_file(*entry, **stream));
            // Every entry read to its end passed its CRC-32 or AES code.
            target.count_verified();
        }
        return {};
    }
};

}  // namespace

Result<bool> zip_in_program(const fs::path& path) {
    return open_zip(path).ok();
}

std::shared_ptr<const FormatReader> zip_format_reader() {
    static const auto reader = std::make_shared<const ZipFormatReader>();
    return reader;
}

namespace {

// A signature as it starts a file.
constexpr std::array<std::uint8_t, 4> stored_bytes(std::uint32_t signature) {
    return {static_cast<std::uint8_t>(signature), static_cast<std::uint8_t>(signature >> 8),
            static_cast<std::uint8_t>(signature >> 16), static_cast<std::uint8_t>(signature >> 24)};
}

// What a ZIP starts with: a local header, the end record of an empty
// archive, or the mark of a spanned archive's first part.
constexpr std::array<std::uint8_t, 4> LOCAL_SIGNATURE = stored_bytes(SIG_LOCAL);
constexpr std::array<std::uint8_t, 4> EMPTY_SIGNATURE = stored_bytes(SIG_END);
constexpr std::array<std::uint8_t, 4> SPANNED_SIGNATURE = stored_bytes(SIG_DESCRIPTOR);

}  // namespace

FormatRow zip_format_row() {
    FormatRow row = basic_row(ArchiveFormat::zip, "zip", {"zip"},
                              {{0, LOCAL_SIGNATURE}, {0, EMPTY_SIGNATURE}, {0, SPANNED_SIGNATURE}});
    row.mime = "application/zip";
    row.abilities = {.password = true, .names = NameHiding::on_request, .preview = true};
    // A self-extracting ZIP: a program with the archive after it.
    row.in_program = zip_in_program;
    // Behind other bytes than a program's (zeros, padding), found by its end.
    row.at_end = zip_by_trailer;
    row.reader = zip_format_reader();
    // Its local headers are found anywhere in the file, its start not needed.
    row.salvage = salvage_zip;
    row.salvage_by_name = true;
    row.writer = zip_format_writer();
    return row;
}

}  // namespace varlo::zipf

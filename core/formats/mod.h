// The entry points through which the front ends reach an archive of any
// format: detection, the encryption description, opening with its listing,
// and extraction or testing. The own format is handled here; the foreign
// formats are refused as unsupported until their readers exist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/archive.h"
#include "core/enums.h"
#include "core/error.h"
#include "core/pipeline.h"
#include "core/secret.h"
#include "core/sink.h"

namespace varlo {

namespace fs = std::filesystem;

// The format of the file at `path`. A numbered part is judged by the
// series' first part; a program with a container appended is the own format.
Result<ArchiveFormat> detect_format(const fs::path& path);

// What an archive's protection looks like before it is opened.
struct EncryptionInfo {
    std::string text;
    std::vector<std::string> factors;  // "keyfile", then "fido2"
    bool encrypted = false;
    bool names_hidden = false;
    ArchiveFormat format = ArchiveFormat::varlo;
};

// Reads only headers: no password is needed and nothing is decrypted.
Result<EncryptionInfo> describe_encryption(const fs::path& path);

// A foreign archive as opening leaves it: its listing, its protection and a
// locked copy of the password for the later extraction.
struct ForeignArchive {
    fs::path path;
    std::vector<archive::Entry> entries;
    std::string encryption = "bez szyfrowania";
    std::vector<std::string> notes;
    std::optional<SecretBuffer> password;
    bool encrypted = false;
    ArchiveFormat format = ArchiveFormat::other;
};

// An empty record with a copy of the password when one is given.
ForeignArchive new_foreign_archive(const fs::path& path, ArchiveFormat format,
                                   const SecretBuffer* password);

// An archive of any format, opened for listing and extraction.
class OpenedArchive {
public:
    explicit OpenedArchive(Archive own) : value_(std::move(own)) {}
    explicit OpenedArchive(ForeignArchive foreign) : value_(std::move(foreign)) {}

    // The own container, or null for a foreign archive.
    const Archive* own() const { return std::get_if<Archive>(&value_); }
    const ForeignArchive* foreign() const { return std::get_if<ForeignArchive>(&value_); }
    ArchiveFormat format() const;
    // The listing: the file list of the own format, the rows of a foreign one.
    const std::vector<archive::Entry>& entries() const;

private:
    std::variant<Archive, ForeignArchive> value_;
};

// Detects the format and opens the archive with the credentials; the own
// format's file list is held against `limits` as it is read.
Result<OpenedArchive> open_any(const fs::path& path, const Credentials& credentials,
                               const ListLimits& limits = {});

// Extracts below `destination`, or tests without one (nothing is written).
Result<ExtractReport> extract_any(const OpenedArchive& opened,
                                  const std::optional<fs::path>& destination,
                                  const ExtractLimits& limits, const ProgressFn& progress,
                                  const CancelFlag& cancel);

// A test of every frame and digest (what the pack driver runs before it
// removes sources): the entry limit holds, the ratio and total limits do not,
// as nothing is written.
Result<ExtractReport> test_archive(const OpenedArchive& opened, std::uint64_t threads,
                                   const ProgressFn& progress, const CancelFlag& cancel);

}  // namespace varlo

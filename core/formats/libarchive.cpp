#include "core/formats/libarchive.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/secret.h"
#include "core/base/util.h"
#include "core/engine/sink.h"
#include "core/formats/mod.h"
#include "core/formats/table.h"
#include "core/formats/tarfam.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/process.h"

namespace varlo {

namespace {

// By absolute path: never looked up through PATH.
constexpr const char* SYSTEM_TAR = "/usr/bin/bsdtar";
constexpr std::uint64_t TAR_MEMORY = 2147483648ull;

Result<fs::path> find_system_tar() {
    auto file = platform::open_read(SYSTEM_TAR);
    if (file) {
        auto meta = platform::query_metadata(*file);
        if (meta && meta->type == platform::NodeType::file) return fs::path(SYSTEM_TAR);
    }
    return CoreError::unsupported(
        "brak systemowego bsdtar (pakiet libarchive-tools) - potrzebny do RAR/ISO/CAB");
}

// The first bytes of the archive (fewer when it is shorter).
std::vector<std::uint8_t> head_of(platform::FileHandle& archive) {
    std::vector<std::uint8_t> head(8);
    auto got = archive.pread_some(head.data(), head.size(), 0);
    head.resize(got ? *got : 0);
    return head;
}

bool starts_with(const std::vector<std::uint8_t>& head, std::size_t at, std::string_view bytes) {
    if (head.size() < at + bytes.size()) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (head[at + i] != static_cast<unsigned char>(bytes[i])) return false;
    return true;
}

// What bsdtar turns the archive into. A cpio stays cpio, in the form that
// holds all its sizes and keeps each hard link's data where the archive had
// it ("newc" for newc and crc, "odc" for the older forms): a pax stream would
// drop the data that newc stores with a file's last link. Anything else
// becomes a pax stream, which holds any size; its names are passed on as the
// bytes they are, never converted.
struct Conversion {
    std::vector<std::string> options;
    StreamFormat stream = StreamFormat::tar;
};

Conversion conversion_of(const std::vector<std::uint8_t>& head) {
    if (starts_with(head, 0, "070701") || starts_with(head, 0, "070702"))
        return {{"--format", "newc"}, StreamFormat::cpio};
    if (starts_with(head, 0, "070707") || starts_with(head, 0, "\xC7\x71") ||
        starts_with(head, 0, "\x71\xC7"))
        return {{"--format", "odc"}, StreamFormat::cpio};
    return {{"--format", "pax", "--options", "pax:hdrcharset=BINARY"}, StreamFormat::tar};
}

// Whether reading the archive checked its files' data: libarchive checks
// RAR's CRC-32, CAB's block checksums and LZH's CRC-16 as it reads them; an
// ISO image or a cpio carries nothing to check against.
bool data_checked(ArchiveFormat format, const std::vector<std::uint8_t>& head) {
    switch (format) {
        case ArchiveFormat::rar:
        case ArchiveFormat::cab: return true;
        case ArchiveFormat::other:
            return starts_with(head, 2, "-lh") || starts_with(head, 2, "-lz");
        default: return false;
    }
}

// A line of bsdtar's standard error with its empty parts gone: libarchive
// gives some failures no text, which bsdtar prints as "(null)", and the
// closing "Error exit delayed" says nothing of its own. Empty when nothing
// is left but the program's name.
std::string meaningful(std::string line) {
    const auto erase_all = [](std::string& text, std::string_view part) {
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part))
            text.erase(at, part.size());
    };
    erase_all(line, ": (null)");
    erase_all(line, "(null)");
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    line.erase(line.begin(), std::find_if(line.begin(), line.end(), not_space));
    line.erase(std::find_if(line.rbegin(), line.rend(), not_space).base(), line.end());
    while (!line.empty() && line.back() == ':') line.pop_back();
    if (line.find("Error exit delayed from previous errors") != std::string::npos) return {};
    std::string rest = line;
    erase_all(rest, "bsdtar");
    const bool says = std::any_of(rest.begin(), rest.end(), [](unsigned char c) {
        return !std::isspace(c) && c != ':';
    });
    return says ? line : std::string();
}

// Every line of bsdtar's standard error that says something.
std::vector<std::string> meaningful_lines(std::string_view err) {
    const std::string text = utf8_lossy(err);
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = meaningful(text.substr(start, end - start));
        if (!line.empty()) lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// Whether bsdtar met an entry it cannot read without a password.
bool says_password(std::string_view err) {
    const std::string lower = ascii_lower(utf8_lossy(err));
    return lower.find("encrypt") != std::string::npos || lower.find("passphrase") != std::string::npos;
}

// map_tar_error, with the entry whose data failed named after the format.
CoreError tar_error(std::string_view err, ArchiveFormat format, std::string_view entry) {
    const std::string lower = ascii_lower(utf8_lossy(err));
    if (says_password(err))
        return CoreError::unsupported(fmt::format(
            "{}; z hasłem nie jest obsługiwany przez systemowy libarchive", display_name(format)));
    if (lower.find("unrecognized archive format") != std::string::npos)
        return CoreError::unsupported("nierozpoznany format pliku");
    const std::vector<std::string> lines = meaningful_lines(err);
    const std::string first = lines.empty() ? "błąd odczytu" : lines.front();
    if (entry.empty()) return CoreError::corrupted(fmt::format("{}: {}", display_name(format), first));
    return CoreError::corrupted(fmt::format("{}: {}: {}", display_name(format), entry, first));
}

// One run of bsdtar over the archive. It reads the archive from its standard
// input (opened here, so it needs no rights of its own to the file and no
// name of it can be taken for an option), writes the converted stream to its
// standard output and nothing anywhere else, and runs as "nobody" when we
// are the administrator: no device node, pipe or owner can come of it.
class TarRun {
public:
    static Result<TarRun> start(const fs::path& path, const CancelFlag* cancel) {
        VARLO_TRY(const fs::path tar, find_system_tar());
        TarRun run;
        VARLO_TRY(run.archive_, in_file(platform::open_read(path), path));
        run.head_ = head_of(run.archive_);
        const Conversion conversion = conversion_of(run.head_);
        run.stream_ = conversion.stream;
        platform::ChildProgram p;
        p.program = tar;
        p.args = {"-c", "-f", "-"};
        p.args.insert(p.args.end(), conversion.options.begin(), conversion.options.end());
        // Names exactly as the archive has them: no leading "/" or "../"
        // taken off, so that the extraction target sees and refuses them.
        p.args.insert(p.args.end(), {"-P", "@-"});
        // Names as UTF-8, and nothing to find another program by.
        p.environment = {"LC_ALL=C.UTF-8", "PATH="};
        p.address_space_limit = TAR_MEMORY;
        p.input = &run.archive_;
        p.unprivileged = true;
        std::function<Status()> watch = [cancel]() -> Status {
            if (cancel && is_cancelled(*cancel)) return CoreError::cancelled();
            return {};
        };
        VARLO_TRY(run.child_, platform::ChildStream::start(p, std::move(watch)));
        return run;
    }

    StreamFormat stream_format() const { return stream_; }
    const std::vector<std::uint8_t>& head() const { return head_; }

    // Its standard output, for the walk (the run must outlive it).
    std::unique_ptr<ByteReader> output() { return std::make_unique<Output>(child_); }

    // Once the walk reached the stream's end: bsdtar's failure, or its
    // remarks (a success may still have left something out, such as a
    // socket, which no stream form holds). An entry it passed over for want
    // of a password fails the run as a failure would.
    Result<std::vector<std::string>> end(ArchiveFormat format) {
        VARLO_TRY(const platform::ChildEnd end, child_.finish());
        if (end.exit_code != 0 || says_password(end.err)) return tar_error(end.err, format, {});
        return meaningful_lines(end.err);
    }

    // The run's error when the walk failed. A limit or cancellation of ours
    // stands (bsdtar is stopped); otherwise, when bsdtar failed by itself,
    // its own message tells why the stream broke off, after the name of the
    // entry it was reading when that is known.
    CoreError failure(CoreError ours, ArchiveFormat format, std::string_view entry = {}) {
        if (ours.kind() == ErrorKind::cancelled || ours.kind() == ErrorKind::limit) return ours;
        child_.close_output();
        auto end = child_.finish();
        if (end && end->exit_code != 0 && !end->pipe_closed) return tar_error(end->err, format, entry);
        return ours;
    }

private:
    class Output final : public ByteReader {
    public:
        explicit Output(platform::ChildStream& child) : child_(child) {}
        Result<std::size_t> read(std::span<std::uint8_t> buf) override { return child_.read(buf); }

    private:
        platform::ChildStream& child_;
    };

    platform::FileHandle archive_;
    std::vector<std::uint8_t> head_;
    StreamFormat stream_ = StreamFormat::tar;
    platform::ChildStream child_;
};

class SystemTarReader final : public FormatReader {
public:
    Result<EncryptionInfo> describe(const fs::path&, ArchiveFormat format) const override {
        return unencrypted_info(format);
    }

    Result<OpenedArchive> open(const fs::path& path, ArchiveFormat format, const Credentials& credentials,
                               const ListLimits& limits) const override {
        VARLO_TRY(TarRun run, TarRun::start(path, limits.cancel));
        const SecretBuffer* password = credentials.password ? &*credentials.password : nullptr;
        ForeignArchive record = new_foreign_archive(path, format, password);
        std::string reading;
        if (auto listed = list_archive_stream(run.output(), run.stream_format(), limits, record, reading);
            !listed)
            return run.failure(std::move(listed).error(), format, reading);
        VARLO_TRY(std::vector<std::string> remarks, run.end(format));
        for (std::string& r : remarks) record.notes.push_back(std::move(r));
        return OpenedArchive(std::move(record));
    }

    Status extract(const OpenedArchive& opened, ExtractTarget& target, const ExtractLimits&,
                   const ProgressFn&, const CancelFlag& cancel) const override {
        VARLO_TRY(TarRun run, TarRun::start(opened.path(), &cancel));
        // bsdtar's remarks on a success are those of the listing, which the
        // report takes from the opened archive's notes.
        const auto at_end = [&]() -> Status {
            VARLO_TRY(const std::vector<std::string> remarks, run.end(opened.format()));
            (void)remarks;
            return {};
        };
        std::string reading;
        if (auto done = extract_archive_stream(run.output(), run.stream_format(), target, cancel,
                                               at_end, reading);
            !done)
            return run.failure(std::move(done).error(), opened.format(), reading);
        ExtractReport& report = target.report();
        // Only a format that checks its data has had its files checked.
        if (data_checked(opened.format(), run.head())) report.verified = report.files;
        return {};
    }
};

}  // namespace

CoreError map_tar_error(std::string_view stderr_text, ArchiveFormat format) {
    return tar_error(stderr_text, format, {});
}

std::shared_ptr<const FormatReader> system_tar_reader() {
    static const auto reader = std::make_shared<const SystemTarReader>();
    return reader;
}

}  // namespace varlo

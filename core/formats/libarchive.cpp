#include "core/formats/libarchive.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/formats/mod.h"
#include "core/formats/table.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/process.h"
#include "core/secret.h"
#include "core/sink.h"
#include "core/util.h"

namespace varlo {

namespace {

// By absolute path: never looked up through PATH.
constexpr const char* SYSTEM_TAR = "/usr/bin/bsdtar";
constexpr std::uint64_t TAR_MEMORY = 2147483648ull;
// The most a listing keeps of tar's output.
constexpr std::size_t LISTING_BYTES = 256u << 20;
using platform::FILE_ATTRIBUTE_ARCHIVE;
using platform::FILE_ATTRIBUTE_DIRECTORY;

Result<fs::path> find_system_tar() {
    auto file = platform::open_read(SYSTEM_TAR);
    if (file) {
        auto meta = platform::query_metadata(*file);
        if (meta && meta->type == platform::NodeType::file) return fs::path(SYSTEM_TAR);
    }
    return CoreError::unsupported(
        "brak systemowego bsdtar (pakiet libarchive-tools) - potrzebny do RAR/ISO/CAB");
}

// The archive as tar gets it: an absolute path, so that no name can be taken
// for an option or for standard input ("-").
Result<std::string> archive_argument(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return platform::io_error(ec);
    return absolute.native();
}

platform::ChildProgram tar_program(const fs::path& tar, std::vector<std::string> args) {
    platform::ChildProgram p;
    p.program = tar;
    p.args = std::move(args);
    // Names as UTF-8, and nothing to find another program by.
    p.environment = {"LC_ALL=C.UTF-8", "PATH="};
    p.address_space_limit = TAR_MEMORY;
    return p;
}

std::function<Status()> cancel_watch(const CancelFlag* cancel) {
    return [cancel]() -> Status {
        if (cancel && is_cancelled(*cancel)) return CoreError::cancelled();
        return {};
    };
}

// The summed size of every file below `dir`; links are counted, never followed.
std::uint64_t directory_size(const fs::path& dir) {
    std::uint64_t total = 0;
    std::vector<fs::path> todo{dir};
    while (!todo.empty()) {
        const fs::path d = std::move(todo.back());
        todo.pop_back();
        auto entries = platform::list_directory(d);
        if (!entries) continue;
        for (const auto& e : *entries) {
            if (e.meta.type == platform::NodeType::dir) todo.push_back(d / e.name);
            else total += e.meta.size;
        }
    }
    return total;
}

// An extracted file read through.
class FileReader final : public ByteReader {
public:
    explicit FileReader(platform::FileHandle f) : f_(std::move(f)) {}
    Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        return f_.read_some(buf.data(), buf.size());
    }

private:
    platform::FileHandle f_;
};

// Moves what tar extracted below `root` into the target, folders before what
// they hold, names in byte order; links, devices and pipes are reported and
// left, only regular files and folders come in.
Status import_tree(const fs::path& root, const std::string& prefix, ExtractTarget& target) {
    VARLO_TRY(std::vector<platform::DirEntry> entries, in_file(platform::list_directory(root), root));
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& e : entries) {
        TargetEntry entry;
        entry.name = prefix + utf8_lossy(e.name);
        const fs::path path = root / e.name;
        switch (e.meta.type) {
            case platform::NodeType::dir:
                entry.kind = TargetEntry::Kind::dir;
                VARLO_CHECK(target.add_dir(entry));
                VARLO_CHECK(import_tree(path, entry.name + "/", target));
                break;
            case platform::NodeType::file: {
                entry.size = e.meta.size;
                entry.modified = e.meta.modified;
                entry.attributes = FILE_ATTRIBUTE_ARCHIVE;
                VARLO_TRY(platform::FileHandle f, in_file(platform::open_read(path), path));
                FileReader data(std::move(f));
                VARLO_CHECK(target.write_file(entry, data));
                break;
            }
            default:
                entry.kind = TargetEntry::Kind::link;
                VARLO_CHECK(target.add_link(entry));
        }
    }
    return {};
}

// Removes the temporary folder with everything in it, whatever happened.
struct TempTree {
    fs::path path;
    ~TempTree() {
        std::error_code ec;
        fs::remove_all(path, ec);  // a leftover cannot be helped here
    }
};

class SystemTarReader final : public FormatReader {
public:
    Result<EncryptionInfo> describe(const fs::path&, ArchiveFormat format) const override {
        return unencrypted_info(format);
    }

    Result<OpenedArchive> open(const fs::path& path, ArchiveFormat format, const Credentials& credentials,
                               const ListLimits& limits) const override {
        VARLO_TRY(const fs::path tar, find_system_tar());
        VARLO_TRY(const std::string archive, archive_argument(path));
        platform::ChildProgram p = tar_program(tar, {"-tf", archive});
        p.keep_output = LISTING_BYTES;
        VARLO_TRY(const platform::ChildResult run, platform::run_child(p, cancel_watch(limits.cancel)));
        if (run.exit_code != 0) return map_tar_error(run.err, format);
        if (run.out_bytes > run.out.size())
            return CoreError::limit(fmt::format("lista archiwum przekracza {} B", LISTING_BYTES));
        const SecretBuffer* password = credentials.password ? &*credentials.password : nullptr;
        ForeignArchive record = new_foreign_archive(path, format, password);
        ExtractLimits entry_limit;
        entry_limit.max_entries = limits.max_entries;
        std::size_t start = 0;
        while (start < run.out.size()) {
            std::size_t end = run.out.find('\n', start);
            if (end == std::string::npos) end = run.out.size();
            std::string line = run.out.substr(start, end - start);
            start = end + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty()) continue;
            ListingRow row;
            const bool dir = line.back() == '/' || line.back() == '\\';
            row.path = normalize_entry_name(utf8_lossy(line));
            // The archive's own root ("." of an ISO image) names nothing.
            if (row.path.empty() || row.path == ".") continue;
            VARLO_CHECK(check_entry_count(entry_limit, record.entries.size() + 1));
            row.kind = dir ? archive::EntryKind::dir : archive::EntryKind::file;
            row.attributes = dir ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
            record.entries.push_back(std::move(row));
        }
        record.notes.emplace_back(
            "Format obsługiwany przez systemowy libarchive: rozmiary plików są znane dopiero po "
            "rozpakowaniu.");
        return OpenedArchive(std::move(record));
    }

    Status extract(const OpenedArchive& opened, ExtractTarget& target, const ExtractLimits& limits,
                   const ProgressFn&, const CancelFlag& cancel) const override {
        VARLO_TRY(const fs::path tar, find_system_tar());
        VARLO_TRY(const std::string archive, archive_argument(opened.path()));
        const std::optional<fs::path> destination = target.report().destination;
        if (!destination) return test(opened, target, tar, archive, cancel);

        VARLO_TRY(const platform::FileMeta meta, in_file(platform::query_metadata(opened.path()), opened.path()));
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t size = std::max<std::uint64_t>(meta.size, 1);
        std::uint64_t limit = size > kMax / std::max<std::uint64_t>(limits.max_ratio, 1)
                                  ? kMax
                                  : size * limits.max_ratio;
        limit = std::max(limit, limits.ratio_floor);

        VARLO_CHECK(in_file(platform::create_dirs(*destination), *destination));
        std::array<std::uint8_t, 8> random{};
        VARLO_CHECK(fill_random(random));
        TempTree temp{*destination / (".varlo-tmp-" + hex_lower(random))};
        if (platform::path_exists(temp.path))
            return CoreError::io_condition(fmt::format("{} już istnieje", utf8_lossy(temp.path.native())));
        VARLO_CHECK(in_file(platform::create_dirs(temp.path), temp.path));

        platform::ChildProgram p =
            tar_program(tar, {"-xf", archive, "-C", temp.path.native(), "--no-same-owner",
                              "--no-same-permissions", "--no-acls", "--no-xattrs", "--no-fflags"});
        p.keep_output = 0;
        int cycle = 0;
        const auto watch = [&]() -> Status {
            if (is_cancelled(cancel)) return CoreError::cancelled();
            if (++cycle % 10 == 0 && directory_size(temp.path) > limit)
                return CoreError::limit("rozpakowane dane przekroczyły limit - wygląda na bombę");
            return {};
        };
        VARLO_TRY(const platform::ChildResult run, platform::run_child(p, watch));
        if (run.exit_code != 0) return map_tar_error(run.err, opened.format());
        return import_tree(temp.path, "", target);
    }

private:
    // A test: tar extracts to its standard output, only counted.
    static Status test(const OpenedArchive& opened, ExtractTarget& target, const fs::path& tar,
                       const std::string& archive, const CancelFlag& cancel) {
        platform::ChildProgram p = tar_program(tar, {"-xOf", archive});
        p.keep_output = 0;
        VARLO_TRY(const platform::ChildResult run, platform::run_child(p, cancel_watch(&cancel)));
        if (run.exit_code != 0) return map_tar_error(run.err, opened.format());
        std::uint64_t files = 0;
        for (const ListingRow& r : opened.entries())
            if (!r.is_dir()) ++files;
        ExtractReport& report = target.report();
        report.files = files;
        report.verified = files;
        report.bytes = run.out_bytes;
        return {};
    }
};

}  // namespace

CoreError map_tar_error(std::string_view stderr_text, ArchiveFormat format) {
    std::string text = utf8_lossy(stderr_text);
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    const std::string lower = ascii_lower(text);
    if (lower.find("encrypt") != std::string::npos || lower.find("passphrase") != std::string::npos)
        return CoreError::unsupported(fmt::format(
            "{}; z hasłem nie jest obsługiwany przez systemowy libarchive", display_name(format)));
    if (lower.find("unrecognized archive format") != std::string::npos)
        return CoreError::unsupported("nierozpoznany format pliku");
    std::string first = text.substr(0, text.find('\n'));
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (first.empty()) first = "błąd odczytu";
    return CoreError::corrupted(fmt::format("{}: {}", display_name(format), first));
}

std::shared_ptr<const FormatReader> system_tar_reader() {
    static const auto reader = std::make_shared<const SystemTarReader>();
    return reader;
}

}  // namespace varlo

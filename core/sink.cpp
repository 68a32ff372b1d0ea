#include "core/sink.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/platform/beneath.h"
#include "core/platform/files.h"
#include "core/platform/metadata.h"
#include "core/platform/motw.h"
#include "core/secret.h"
#include "core/util.h"

namespace varlo {

namespace {

// Device names Windows reserves in every folder, with any extension. The
// superscript-digit forms are reserved too.
constexpr std::array<std::string_view, 28> RESERVED_NAMES = {
    "CON",  "PRN",       "AUX",       "NUL",       "COM1",      "COM2",      "COM3",
    "COM4", "COM5",      "COM6",      "COM7",      "COM8",      "COM9",      "LPT1",
    "LPT2", "LPT3",      "LPT4",      "LPT5",      "LPT6",      "LPT7",      "LPT8",
    "LPT9", "COM\u00B9", "COM\u00B2", "COM\u00B3", "LPT\u00B9", "LPT\u00B2", "LPT\u00B3",
};

bool is_hidden_mark(UChar32 c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF || c == 0x061C;
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_upper(x) == ascii_upper(y);
           });
}

// The text without the White_Space code points at its end (valid UTF-8 in).
std::string_view trim_end_white_space(std::string_view s) {
    std::size_t keep = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        UChar32 c;
        U8_NEXT(s.data(), i, s.size(), c);
        if (c < 0 || !u_isUWhiteSpace(c)) keep = i;
    }
    return s.substr(0, keep);
}

bool part_is_safe(std::string_view part) {
    if (part.empty() || part == "." || part == "..") return false;
    if (part.back() == ' ' || part.back() == '.') return false;
    for (char ch : part) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || std::string_view("\"*:<>?\\|").find(ch) != std::string_view::npos)
            return false;
    }
    // The stem is what precedes the first dot; a leading dot leaves it empty.
    const std::string_view stem = trim_end_white_space(part.substr(0, part.find('.')));
    return std::none_of(RESERVED_NAMES.begin(), RESERVED_NAMES.end(),
                        [&](std::string_view r) { return equals_ascii_nocase(stem, r); });
}

}  // namespace

Result<fs::path> safe_join(const fs::path& base, std::string_view name) {
    auto refuse = [&] { return CoreError::unsafe_path(std::string(name)); };
    if (name.empty() || name.size() > MAX_NAME_BYTES || name.front() == '/') return refuse();
    // Archive names are text: bytes that are no UTF-8 could not be created
    // alike on every system.
    if (utf8_lossy(name) != name) return refuse();
    fs::path out = base;
    std::size_t from = 0;
    for (;;) {
        const std::size_t slash = name.find('/', from);
        const std::string_view part = name.substr(from, slash - from);
        if (!part_is_safe(part)) return refuse();
        out /= fs::path(std::string(part));
        if (slash == std::string_view::npos) break;
        from = slash + 1;
    }
    return out;
}

bool has_hidden_controls(std::string_view name) {
    std::size_t i = 0;
    while (i < name.size()) {
        UChar32 c;
        U8_NEXT(name.data(), i, name.size(), c);
        if (c >= 0 && is_hidden_mark(c)) return true;
    }
    return false;
}

fs::path numbered_name(const fs::path& path, std::uint32_t n) {
    const std::string name = path.filename().native();
    std::string stem = name;
    std::optional<std::string> ext;
    // A leading dot (".bashrc") starts no extension; a trailing one gives an empty one.
    if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) {
        stem = name.substr(0, dot);
        ext = name.substr(dot + 1);
    }
    std::string numbered = utf8_lossy(stem) + " (" + std::to_string(n) + ")";
    if (ext) numbered += "." + utf8_lossy(*ext);
    fs::path out = path;
    out.replace_filename(numbered);
    return out;
}

std::optional<std::vector<std::uint8_t>> read_zone_identifier(const fs::path& path) {
    return platform::read_mark(path, MAX_MARK_BYTES);
}

Status write_zone_identifier(const fs::path& path, std::span<const std::uint8_t> mark) {
    return platform::write_mark(path, mark);
}

ExtractLimits ExtractLimits::unlimited(std::uint64_t threads, ConflictPolicy conflict) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    return ExtractLimits{threads, kMax, kMax, kMax, 0, conflict};
}

ExtractLimits ExtractLimits::for_testing(std::uint64_t threads) {
    ExtractLimits limits = unlimited(threads, ConflictPolicy::rename);
    limits.max_entries = ExtractLimits().max_entries;
    return limits;
}

namespace {
// The beginnings of the texts of the limits against bombs.
constexpr std::array<std::string_view, 3> BOMB_LIMIT_TEXTS = {
    "archiwum ma ponad ",
    "rozpakowane dane przekroczyly limit ",
    "stopien kompresji ",
};
}  // namespace

CoreError list_ratio_limit(std::uint64_t max_ratio) {
    return CoreError::limit(
        fmt::format("stopien kompresji spisu plikow ponad {}:1 - wyglada na bombe zip", max_ratio));
}

bool is_bomb_limit(const CoreError& error) {
    if (error.kind() != ErrorKind::limit) return false;
    const std::string& text = error.detail_text();
    return std::any_of(BOMB_LIMIT_TEXTS.begin(), BOMB_LIMIT_TEXTS.end(),
                       [&](std::string_view start) { return text.starts_with(start); });
}

Status check_entry_count(const ExtractLimits& limits, std::uint64_t entries) {
    if (entries > limits.max_entries)
        return CoreError::limit(fmt::format("archiwum ma ponad {} pozycji", limits.max_entries));
    return {};
}

Status check_unpacked_bytes(const ExtractLimits& limits, std::uint64_t bytes,
                            std::uint64_t archive_size) {
    if (limits.max_total != 0 && bytes > limits.max_total)
        return CoreError::limit(
            fmt::format("rozpakowane dane przekroczyly limit {} B", limits.max_total));
    if (bytes > limits.ratio_floor &&
        bytes / std::max<std::uint64_t>(archive_size, 1) > limits.max_ratio)
        return CoreError::limit(
            fmt::format("stopien kompresji ponad {}:1 - wyglada na bombe zip", limits.max_ratio));
    return {};
}

std::string target_key(const fs::path& path) {
    return lower_text(utf8_lossy(path.native()));
}

bool TargetNames::taken(const fs::path& path) const {
    return platform::path_exists(path) || used_.contains(target_key(path));
}

std::optional<TargetNames::Placement> TargetNames::place_file(const fs::path& joined,
                                                              std::string_view name,
                                                              ExtractReport& report) {
    Placement out{joined, false};
    if (taken(joined)) {
        const bool claimed = used_.contains(target_key(joined));
        bool rename = policy_ == ConflictPolicy::rename;
        if (policy_ == ConflictPolicy::skip) {
            report.skipped.emplace_back(name);
            return std::nullopt;
        }
        if (policy_ == ConflictPolicy::overwrite) {
            // Only a file from before the run is replaced, never a folder.
            auto meta = platform::query_metadata(joined);
            rename = claimed || (meta && meta->type == platform::NodeType::dir);
            out.replaces = !rename;
        }
        if (rename) {
            out.path = free_numbered(joined);
            report.renamed.emplace_back(std::string(name), utf8_lossy(out.path.native()));
        }
    }
    used_.insert(target_key(out.path));
    return out;
}

fs::path TargetNames::free_numbered(const fs::path& joined) const {
    for (std::uint32_t n = 2;; ++n) {
        fs::path candidate = numbered_name(joined, n);
        if (!taken(candidate)) return candidate;
    }
}

std::optional<TargetNames::Placement> TargetNames::replan_file(const fs::path& joined,
                                                               const fs::path& taken,
                                                               std::string_view name,
                                                               ExtractReport& report) {
    const std::string taken_text = utf8_lossy(taken.native());
    const auto earlier = std::find_if(report.renamed.begin(), report.renamed.end(), [&](auto& r) {
        return r.first == name && r.second == taken_text;
    });
    if (policy_ == ConflictPolicy::skip) {
        report.skipped.emplace_back(name);
        return std::nullopt;
    }
    Placement out{free_numbered(joined), false};
    used_.insert(target_key(out.path));
    std::string text = utf8_lossy(out.path.native());
    if (earlier != report.renamed.end())
        earlier->second = std::move(text);
    else
        report.renamed.emplace_back(std::string(name), std::move(text));
    return out;
}

void TargetNames::place_dir(const fs::path& joined) {
    used_.insert(target_key(joined));
}

namespace {
// Tries at a free temporary name before giving up.
constexpr int TEMP_NAME_TRIES = 16;
}  // namespace

Result<PendingFile> PendingFile::create(platform::FileHandle folder) {
    for (int attempt = 0; attempt < TEMP_NAME_TRIES; ++attempt) {
        std::array<std::uint8_t, 8> random{};
        VARLO_CHECK(fill_random(random));
        std::string name = ".varlo-" + hex_lower(random) + ".tmp";
        auto file = platform::create_new_in(folder, name);
        if (file) return PendingFile(std::move(folder), std::move(name), std::move(*file));
        const IoError* io = file.error().io_error();
        if (!io || io->code != EEXIST) return std::move(file).error();
    }
    return CoreError::io_errno(EEXIST);
}

PendingFile::PendingFile(platform::FileHandle folder, std::string temp_name,
                         platform::FileHandle file)
    : folder_(std::move(folder)), temp_name_(std::move(temp_name)), file_(std::move(file)) {}

PendingFile::PendingFile(PendingFile&& o) noexcept
    : folder_(std::move(o.folder_)),
      temp_name_(std::exchange(o.temp_name_, std::string())),
      file_(std::move(o.file_)) {}

PendingFile& PendingFile::operator=(PendingFile&& o) noexcept {
    if (this != &o) {
        discard();
        folder_ = std::move(o.folder_);
        temp_name_ = std::exchange(o.temp_name_, std::string());
        file_ = std::move(o.file_);
    }
    return *this;
}

Status PendingFile::commit(const std::string& name, bool replace) {
    VARLO_CHECK(file_.close());
    VARLO_CHECK(replace ? platform::rename_in(folder_, temp_name_, name)
                        : platform::rename_in_no_replace(folder_, temp_name_, name));
    temp_name_.clear();
    return {};
}

void PendingFile::discard() {
    if (temp_name_.empty()) return;
    (void)file_.close();
    (void)platform::remove_in(folder_, temp_name_);
    temp_name_.clear();
}

CoreError link_in_path_error(CoreError error, std::string_view name) {
    const IoError* io = error.io_error();
    if (io && io->code == ELOOP) return CoreError::unsafe_path(std::string(name));
    return error;
}

}  // namespace varlo

#include "core/platform/motw.h"

#include "core/platform/native_posix.h"

#include <sys/xattr.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace varlo::platform {

namespace {

// The attributes that make up the mark, in the order they are serialised:
// each present one as its name, a 0 byte, a u32 length and the value.
constexpr std::array<const char*, 2> MARK_ATTRIBUTES = {"user.xdg.origin.url",
                                                        "user.xdg.referrer.url"};

CoreError bad_mark() {
    return CoreError::io_condition("niepoprawny znacznik pochodzenia pliku");
}

}  // namespace

std::optional<std::vector<std::uint8_t>> read_mark(const std::filesystem::path& file,
                                                   std::size_t max_bytes) {
    std::vector<std::uint8_t> mark;
    for (const char* name : MARK_ATTRIBUTES) {
        // The size is asked first, so a value too large is never read at all.
        const ssize_t len = ::getxattr(file.c_str(), name, nullptr, 0);
        if (len < 0) {
            if (errno == ENODATA) continue;
            return std::nullopt;  // no file, no permission, no attribute support
        }
        if (len == 0) continue;
        const std::size_t name_len = std::strlen(name);
        const std::size_t need = name_len + 1 + 4 + static_cast<std::size_t>(len);
        if (mark.size() + need > max_bytes) return std::nullopt;
        std::vector<std::uint8_t> value(static_cast<std::size_t>(len));
        // A value that grew since the size was asked fails with ERANGE: no mark.
        const ssize_t got = ::getxattr(file.c_str(), name, value.data(), value.size());
        if (got < 0) return std::nullopt;
        if (got == 0) continue;
        mark.insert(mark.end(), name, name + name_len + 1);
        for (int k = 0; k < 4; ++k) mark.push_back(static_cast<std::uint8_t>(got >> (8 * k)));
        mark.insert(mark.end(), value.begin(), value.begin() + got);
    }
    if (mark.empty()) return std::nullopt;
    return mark;
}

namespace {

// The attribute values a mark holds, by their place in MARK_ATTRIBUTES.
struct ParsedMark {
    std::array<std::span<const std::uint8_t>, MARK_ATTRIBUTES.size()> values{};
    std::array<bool, MARK_ATTRIBUTES.size()> present{};
};

Result<ParsedMark> parse_mark(std::span<const std::uint8_t> value) {
    ParsedMark m;
    while (!value.empty()) {
        const auto* nul =
            static_cast<const std::uint8_t*>(std::memchr(value.data(), 0, value.size()));
        if (!nul) return bad_mark();
        const std::string_view name(reinterpret_cast<const char*>(value.data()),
                                    static_cast<std::size_t>(nul - value.data()));
        value = value.subspan(name.size() + 1);
        if (value.size() < 4) return bad_mark();
        std::uint32_t len = 0;
        for (int k = 3; k >= 0; --k) len = (len << 8) | value[static_cast<std::size_t>(k)];
        value = value.subspan(4);
        if (value.size() < len) return bad_mark();
        // Only the two origin attributes are ever written, whatever the value holds.
        std::size_t i = 0;
        while (i < MARK_ATTRIBUTES.size() && name != MARK_ATTRIBUTES[i]) ++i;
        if (i == MARK_ATTRIBUTES.size() || m.present[i]) return bad_mark();
        m.present[i] = true;
        m.values[i] = value.first(len);
        value = value.subspan(len);
    }
    return m;
}

// Sets the present attributes and removes the others, through `set` and `remove`.
template <class Set, class Remove>
Status apply_mark(std::span<const std::uint8_t> value, Set set, Remove remove) {
    VARLO_TRY(const ParsedMark m, parse_mark(value));
    for (std::size_t i = 0; i < MARK_ATTRIBUTES.size(); ++i) {
        if (m.present[i]) {
            if (set(MARK_ATTRIBUTES[i], m.values[i]) != 0) return CoreError::io_errno(errno);
        } else if (remove(MARK_ATTRIBUTES[i]) != 0 && errno != ENODATA) {
            return CoreError::io_errno(errno);
        }
    }
    return {};
}

}  // namespace

Status write_mark(const std::filesystem::path& file, std::span<const std::uint8_t> value) {
    return apply_mark(
        value,
        [&](const char* name, std::span<const std::uint8_t> v) {
            return ::lsetxattr(file.c_str(), name, v.data(), v.size(), 0);
        },
        [&](const char* name) { return ::lremovexattr(file.c_str(), name); });
}

Status write_mark(const FileHandle& file, std::span<const std::uint8_t> value) {
    return apply_mark(
        value,
        [&](const char* name, std::span<const std::uint8_t> v) {
            return ::fsetxattr(fd_of(file), name, v.data(), v.size(), 0);
        },
        [&](const char* name) { return ::fremovexattr(fd_of(file), name); });
}

}  // namespace varlo::platform

#include "core/formats/system/headers/cpio.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "core/base/util.h"
#include "core/engine/sink.h"
#include "core/formats/system/headers/fields.h"
#include "core/formats/system/signatures.h"

namespace varlo::cpio {

namespace {

enum class Form : std::uint8_t { odc, newc, crc, binary };

// The fixed part of each form's header.
constexpr std::size_t ODC_HEADER = 76;
constexpr std::size_t NEWC_HEADER = 110;
constexpr std::size_t BINARY_HEADER = 26;

// A name longer than this is no name a file system could take.
constexpr std::uint64_t MAX_NAME = 1u << 20;
constexpr std::string_view TRAILER = "TRAILER!!!";

// The form whose magic `head` starts with, by the one list of signatures
// (their bytes only: a damaged header of a known form is still its form).
std::optional<Form> form_of(std::span<const std::uint8_t> head) {
    for (const signatures::Signature& s : signatures::all()) {
        if (!signatures::is_cpio(s.kind) || head.size() < s.offset + s.bytes.size()) continue;
        if (!std::equal(s.bytes.begin(), s.bytes.end(), head.begin() + s.offset)) continue;
        switch (s.kind) {
            case signatures::Kind::cpio_odc: return Form::odc;
            case signatures::Kind::cpio_newc: return Form::newc;
            case signatures::Kind::cpio_crc: return Form::crc;
            case signatures::Kind::cpio_bin_le:
            case signatures::Kind::cpio_bin_be: return Form::binary;
            default: break;
        }
    }
    return std::nullopt;
}

std::size_t header_size(Form form) {
    switch (form) {
        case Form::odc: return ODC_HEADER;
        case Form::newc:
        case Form::crc: return NEWC_HEADER;
        case Form::binary: return BINARY_HEADER;
    }
    return NEWC_HEADER;
}

// Names and data start on a boundary of this many bytes.
std::uint64_t alignment(Form form) {
    switch (form) {
        case Form::odc: return 1;
        case Form::newc:
        case Form::crc: return 4;
        case Form::binary: return 2;
    }
    return 1;
}

std::uint64_t aligned(std::uint64_t at, std::uint64_t to) {
    const std::uint64_t over = at % to;
    return over == 0 ? at : at + (to - over);
}

// One header's fields. Each is empty when its bytes are not what the form
// allows there.
struct Fields {
    std::optional<std::uint64_t> mode;
    std::optional<std::uint64_t> mtime;
    std::optional<std::uint64_t> name_size;
    std::optional<std::uint64_t> file_size;
    std::optional<std::uint64_t> check;

    bool sound() const { return mode && mtime && name_size && file_size && check; }
};

// A number written as `field.size()` digits of `base` (8 or 16).
std::optional<std::uint64_t> ascii_number(std::span<const std::uint8_t> field, unsigned base) {
    std::uint64_t value = 0;
    for (const std::uint8_t c : field) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

// The portable ASCII header: six-digit octal fields after the magic (dev,
// ino, mode, uid, gid, nlink, rdev), an eleven-digit mtime, a six-digit
// name size and an eleven-digit file size.
Fields odc_fields(std::span<const std::uint8_t> h) {
    const auto octal = [&](std::size_t at, std::size_t width) {
        return ascii_number(h.subspan(at, width), 8);
    };
    Fields f;
    f.mode = octal(18, 6);
    f.mtime = octal(48, 11);
    f.name_size = octal(59, 6);
    f.file_size = octal(65, 11);
    f.check = 0;
    // The fields nothing here uses must be digits all the same.
    for (std::size_t at = 6; at < 48; at += 6)
        if (!octal(at, 6)) f.mode.reset();
    return f;
}

// The new ASCII header: thirteen eight-digit hexadecimal fields after the
// magic (ino, mode, uid, gid, nlink, mtime, file size, dev major and minor,
// rdev major and minor, name size, check).
Fields newc_fields(std::span<const std::uint8_t> h) {
    const auto hex = [&](std::size_t index) {
        return ascii_number(h.subspan(6 + 8 * index, 8), 16);
    };
    Fields f;
    f.mode = hex(1);
    f.mtime = hex(5);
    f.file_size = hex(6);
    f.name_size = hex(11);
    f.check = hex(12);
    for (const std::size_t index : {0, 2, 3, 4, 7, 8, 9, 10})
        if (!hex(index)) f.mode.reset();
    return f;
}

// The old binary header: 16-bit words in the byte order of its magic (dev,
// ino, mode, uid, gid, nlink, rdev), then the mtime in two words, the name
// size, the file size in two words; a 32-bit value's high word first.
Fields binary_fields(std::span<const std::uint8_t> h) {
    bool little = false;
    for (const signatures::Signature& s : signatures::all())
        if (s.kind == signatures::Kind::cpio_bin_le)
            little = std::equal(s.bytes.begin(), s.bytes.end(), h.begin());
    const auto word = [&](std::size_t i) -> std::uint64_t {
        const std::uint8_t a = h[2 * i], b = h[2 * i + 1];
        return little ? (a | (b << 8)) : ((a << 8) | b);
    };
    Fields f;
    f.mode = word(3);
    f.mtime = (word(8) << 16) | word(9);
    f.name_size = word(10);
    f.file_size = (word(11) << 16) | word(12);
    f.check = 0;
    return f;
}

Fields fields_of(Form form, std::span<const std::uint8_t> h) {
    switch (form) {
        case Form::odc: return odc_fields(h);
        case Form::newc:
        case Form::crc: return newc_fields(h);
        case Form::binary: return binary_fields(h);
    }
    return {};
}

// A header of the archive's own form at the start of `h`.
bool same_form(Form form, std::span<const std::uint8_t> h) {
    const std::optional<Form> found = form_of(h);
    return found && *found == form;
}

}  // namespace

bool starts_as_cpio(std::span<const std::uint8_t> head) {
    return form_of(head).has_value();
}

Result<Walk> walk(facts::Bytes& in, std::uint64_t max_entries,
                  const std::function<void(Header&&)>& take) {
    Walk found;
    std::uint64_t count = 0;
    const auto keep = [&](Header&& e) {
        ++count;
        if (take)
            take(std::move(e));
        else
            found.headers.push_back(std::move(e));
    };
    std::array<std::uint8_t, NEWC_HEADER> fixed{};
    VARLO_TRY(const auto first, in.at(0, std::min<std::uint64_t>(6, in.length())));
    if (!first) return found;
    const std::optional<Form> form = form_of(*first);
    if (!form) return found;
    found.sums = *form == Form::crc;
    const std::size_t size = header_size(*form);
    const std::uint64_t align = alignment(*form);
    std::uint64_t pos = 0;
    while (true) {
        if (count >= max_entries) return found;
        VARLO_TRY(const auto header, in.at(pos, size));
        if (!header) {
            // The archive ends without its trailer.
            found.truncated = true;
            return found;
        }
        std::copy(header->begin(), header->end(), fixed.begin());
        const std::span<const std::uint8_t> h(fixed.data(), size);
        Header e;
        Fields f;
        if (same_form(*form, h)) f = fields_of(*form, h);
        // A header's name is read where its size can be: damage elsewhere in
        // the header is then told under the entry's own name.
        if (f.name_size && *f.name_size > 0 && *f.name_size <= MAX_NAME) {
            VARLO_TRY(const auto name, in.at(pos + size, static_cast<std::size_t>(*f.name_size)));
            if (!name) {
                found.truncated = true;
                return found;
            }
            // libarchive reads the name as a C string: up to its first zero,
            // which must come.
            const auto zero = std::find(name->begin(), name->end(), std::uint8_t{0});
            if (zero == name->end()) {
                f.name_size.reset();
            } else {
                const std::string_view bytes(reinterpret_cast<const char*>(name->data()),
                                             static_cast<std::size_t>(zero - name->begin()));
                if (f.sound() && bytes == TRAILER) {
                    found.complete = true;
                    return found;
                }
                e.name = facts::name_from(bytes, false);
            }
        } else {
            f.name_size.reset();
        }
        if (!f.sound()) {
            e.damaged = true;
            keep(std::move(e));
            return found;
        }
        e.mode = static_cast<std::uint32_t>(*f.mode);
        e.mtime = static_cast<std::int64_t>(*f.mtime);
        e.size = *f.file_size;
        e.data_offset = aligned(pos + size + *f.name_size, align);
        if (found.sums) e.sum = static_cast<std::uint32_t>(*f.check);
        const std::uint64_t data = e.data_offset;
        // The padding after the name runs past the end: the archive breaks
        // off in this header, and none of its data lies within the file.
        if (data > in.length()) {
            found.truncated = true;
            return found;
        }
        keep(std::move(e));
        if (*f.file_size > in.length() - data) {
            found.truncated = true;
            return found;
        }
        pos = aligned(data + *f.file_size, align);
    }
}

}  // namespace varlo::cpio

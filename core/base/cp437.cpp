#include "core/base/cp437.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/util.h"

namespace varlo {

std::string cp437_to_utf8(std::string_view raw) {
    if (std::all_of(raw.begin(), raw.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::string(raw);
    // One converter per thread: opening one costs more than a name.
    struct Converter {
        UConverter* c = nullptr;
        ~Converter() {
            if (c) ucnv_close(c);
        }
    };
    thread_local Converter conv;
    UErrorCode err = U_ZERO_ERROR;
    if (!conv.c) conv.c = ucnv_open("ibm-437", &err);
    if (!conv.c || U_FAILURE(err)) return utf8_lossy(raw);
    err = U_ZERO_ERROR;
    // Code page 437 assigns every byte, so each becomes one character of at
    // most three UTF-8 bytes.
    std::vector<UChar> wide(raw.size() + 1);
    const int32_t nw = ucnv_toUChars(conv.c, wide.data(), static_cast<int32_t>(wide.size()),
                                     raw.data(), static_cast<int32_t>(raw.size()), &err);
    if (U_FAILURE(err)) return utf8_lossy(raw);
    std::string out(static_cast<std::size_t>(nw) * 3, '\0');
    std::size_t o = 0;
    for (int32_t i = 0; i < nw; ++i) {
        const char16_t u = wide[static_cast<std::size_t>(i)];
        if (u < 0x80) {
            out[o++] = static_cast<char>(u);
        } else if (u < 0x800) {
            out[o++] = static_cast<char>(0xC0 | (u >> 6));
            out[o++] = static_cast<char>(0x80 | (u & 0x3F));
        } else {
            out[o++] = static_cast<char>(0xE0 | (u >> 12));
            out[o++] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out[o++] = static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    out.resize(o);
    return out;
}

std::optional<std::string> code_page_to_utf8(std::string_view raw, std::uint32_t code_page) {
    if (code_page == 65001) {
        if (!is_valid_utf8(raw)) return std::nullopt;
        return std::string(raw);
    }
    // One converter per thread, kept for the next name of the same code
    // page: an archive declares one for each of its names.
    struct Converter {
        std::uint32_t code_page = 0;
        UConverter* c = nullptr;
        ~Converter() {
            if (c) ucnv_close(c);
        }
    };
    thread_local Converter conv;
    UErrorCode err = U_ZERO_ERROR;
    if (!conv.c || conv.code_page != code_page) {
        if (conv.c) ucnv_close(conv.c);
        conv.c = nullptr;
        const std::string name = "cp" + std::to_string(code_page);
        UConverter* c = ucnv_open(name.c_str(), &err);
        if (!c || U_FAILURE(err)) {
            if (c) ucnv_close(c);
            return std::nullopt;
        }
        // Bytes that are no text in the code page fail it, as they fail iconv.
        err = U_ZERO_ERROR;
        ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
        if (U_FAILURE(err)) {
            ucnv_close(c);
            return std::nullopt;
        }
        conv.c = c;
        conv.code_page = code_page;
    }
    // A name starts afresh, whatever the last one left in the converter.
    ucnv_reset(conv.c);
    // A byte is at most one UTF-16 unit.
    std::vector<std::uint16_t> wide(raw.size() + 1);
    const int32_t nw = ucnv_toUChars(conv.c, reinterpret_cast<UChar*>(wide.data()),
                                     static_cast<int32_t>(wide.size()), raw.data(),
                                     static_cast<int32_t>(raw.size()), &err);
    if (U_FAILURE(err)) return std::nullopt;
    return utf8_of_utf16(std::span<const std::uint16_t>(wide.data(), static_cast<std::size_t>(nw)));
}

}  // namespace varlo

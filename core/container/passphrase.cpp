/*
 * Draws a random passphrase from the word list built into the program and joins the words with
 * hyphens in a SecretBuffer. The list is split once into views over the embedded bytes, and the
 * generator picks among those views, so no word is copied until the exact length is known and the
 * output buffer exists.
 */
#include "core/container/passphrase.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/base/memory.h"
#include "core/container/container.h"

namespace varlo {

namespace resources {
extern const unsigned char wordlist[];
extern const std::size_t wordlist_size;
}  // namespace resources

namespace {
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

std::vector<std::string_view> split_word_list(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        // A last line without LF gives npos: substr then takes the whole rest and text becomes
        // empty, which ends the loop.
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
        while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
        if (!line.empty()) words.push_back(line);
    }
    return words;
}

const std::vector<std::string_view>& passphrase_words() {
    // Built on the first call and kept; the views stay valid because the resource array lives as
    // long as the program.
    static const std::vector<std::string_view> words = split_word_list(
        {reinterpret_cast<const char*>(resources::wordlist), resources::wordlist_size});
    return words;
}

Result<SecretBuffer> generate_passphrase(std::size_t count) {
    count = std::clamp(count, PASSPHRASE_MIN_WORDS, PASSPHRASE_MAX_WORDS);
    const auto& list = passphrase_words();
    // The list must hold 1 to 65536 words: zero would divide by zero below, and a longer list
    // would make limit 0, so that no draw is ever accepted.
    const auto n = static_cast<std::uint32_t>(list.size());
    // Draws at or above the largest multiple of n below 2^16 are redrawn, so
    // every word is equally likely (none are redrawn with 2048 words).
    const std::uint32_t limit = 65536u / n * n;

    // The views say which words were drawn: wiped on every way out.
    struct Chosen {
        std::array<std::string_view, PASSPHRASE_MAX_WORDS> words;
        ~Chosen() { platform::secure_zero(words.data(), sizeof(words)); }
    } picked;
    auto& chosen = picked.words;
    // Starts with the hyphens, one fewer than the words; the clamp keeps count at 3 or more, so
    // this cannot wrap.
    std::size_t total = count - 1;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t r = 0;
        do {
            std::array<std::uint8_t, 2> b{};
            VARLO_CHECK(fill_random(b));
            r = get_u16(b.data());
        } while (r >= limit);
        chosen[i] = list[r % n];
        total += chosen[i].size();
    }

    SecretBuffer out = SecretBuffer::zeroed(total);
    std::uint8_t* p = out.data();
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) *p++ = '-';
        std::memcpy(p, chosen[i].data(), chosen[i].size());
        p += chosen[i].size();
    }
    return out;
}

}  // namespace varlo

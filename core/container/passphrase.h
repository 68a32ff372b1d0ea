// Word passphrases drawn from the built-in list of 2048 Polish words.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"

namespace varlo {

// The fewest and most words a passphrase has; counts outside are clamped.
inline constexpr std::size_t PASSPHRASE_MIN_WORDS = 3;
inline constexpr std::size_t PASSPHRASE_MAX_WORDS = 12;

// The built-in word list, in resource order (views into the built-in data).
const std::vector<std::string_view>& passphrase_words();

// The words of a word-list text: lines split at LF (a CR before it belongs to
// the line end), trimmed of white space, empty lines skipped.
std::vector<std::string_view> split_word_list(std::string_view text);

// Draws `words` words (clamped to 3..12) independently and uniformly and
// writes them, joined by "-", straight into a locked buffer.
Result<SecretBuffer> generate_passphrase(std::size_t words);

}  // namespace varlo

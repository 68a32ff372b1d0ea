/*
 * Looks texts up by their Polish form and fills numbered placeholders. A lookup takes the
 * process-wide language or a given one, finds the row in the built-in table, which is parsed when
 * first needed, and falls back to the text itself. For templates the lookup comes before the
 * filling, since the keys contain the placeholders.
 */
#include "core/services/i18n.h"

#include <charconv>
#include <vector>

#include "core/base/error.h"
#include "core/base/json.h"

namespace varlo {

namespace {

// Written by the UI thread, read by every thread that formats a text.
std::atomic<std::uint8_t> g_language{0};

// Arguments go straight to the result and are not scanned again, so braces inside them stay as
// text. In "{{0}" with the argument "a", the first group reads "{0", which is no number; its brace
// is copied, then "{0}" is filled, giving "{a".
std::string fill_placeholders(std::string_view t, std::span<const std::string_view> args) {
    std::string out;
    out.reserve(t.size());
    while (true) {
        const std::size_t open = t.find('{');
        if (open == std::string_view::npos) {
            out += t;
            return out;
        }
        out += t.substr(0, open);
        t.remove_prefix(open);
        const std::size_t close = t.find('}', 1);
        if (close != std::string_view::npos) {
            std::string_view digits = t.substr(1, close - 1);
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            std::uint64_t n = 0;
            const char* end = digits.data() + digits.size();
            // from_chars takes no sign; digits only, the whole group, within 64 bits.
            const auto r = std::from_chars(digits.data(), end, n);
            // r.ptr == end rejects trailing text, as in "{1x}"; the last test keeps the index
            // within the arguments.
            if (!digits.empty() && r.ec == std::errc() && r.ptr == end && n < args.size()) {
                out += args[static_cast<std::size_t>(n)];
                t.remove_prefix(close + 1);
                continue;
            }
        }
        // Not a placeholder: the brace is text, and the rest of the group is read on.
        out += '{';
        t.remove_prefix(1);
    }
}

std::string translate_and_fill(std::string_view tmpl, std::span<const std::string_view> args) {
    return fill_placeholders(translate(tmpl), args);
}

}  // namespace

const TranslationTable::Map& TranslationTable::rows() {
    // rows_ does not change after this call, so threads may read the returned map without a lock.
    std::call_once(once_, [this] {
        auto parsed = json::read<Map>(json_);
        if (!parsed) internal_error("valid embedded translations");
        rows_ = std::move(parsed).value();
        parses_.fetch_add(1);
    });
    return rows_;
}

void set_language(std::string_view code) {
    Language l = Language::pl;
    if (code == "en")
        l = Language::en;
    else if (code == "de")
        l = Language::de;
    else if (code == "fr")
        l = Language::fr;
    else if (code == "cs")
        l = Language::cs;
    // Relaxed order is enough, as no other data is published through this value.
    g_language.store(static_cast<std::uint8_t>(l), std::memory_order_relaxed);
}

Language current_language() {
    return static_cast<Language>(g_language.load(std::memory_order_relaxed));
}

std::string_view translate(std::string_view text) { return translate_to(text, current_language()); }

std::string_view translate_to(std::string_view text, Language language) {
    const auto index = static_cast<std::size_t>(language);
    // Polish is the source language: the table is not even parsed for it.
    if (index == 0 || index > 4) return text;
    TranslationTable* table = builtin_translations();
    if (!table) return text;
    const auto& rows = table->rows();
    const auto it = rows.find(text);
    if (it == rows.end()) return text;
    // Polish has no column, so English (1) reads column 0 and Czech (4) column 3.
    return it->second[index - 1];
}

std::string translate_menu_label(std::string_view label) {
    const std::size_t tab = label.find('\t');
    if (tab == std::string_view::npos) return std::string(translate(label));
    std::string out(translate(label.substr(0, tab)));
    // Begins at the tab itself, so the separator is kept.
    out += label.substr(tab);
    return out;
}

std::string translate_fmt(std::string_view template_text,
                          std::initializer_list<std::string_view> args) {
    return translate_and_fill(template_text, {args.begin(), args.size()});
}

std::string translate_fmt(std::string_view template_text, std::span<const std::string> args) {
    // The views borrow the strings of args, which outlive this call.
    const std::vector<std::string_view> views(args.begin(), args.end());
    return translate_and_fill(template_text, views);
}

}  // namespace varlo

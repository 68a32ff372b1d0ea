/*
 * Turns JSON text into typed C++ values without building a document tree, and supplies the string,
 * indentation and error helpers for writing and type checks. read_into runs the nlohmann SAX
 * parser over the input; each event reaches Handler, which keeps a stack of open containers and
 * passes every value to the Target it belongs to. Any step that returns an error text stops the
 * parse, and positioned adds the line and column. Input is counted outside the parser, so the
 * position survives the parser's wiping.
 */
#include "core/json.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <new>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/platform/memory.h"
#include "core/util.h"

namespace varlo::json {
namespace detail {

// The base answer for a container that takes no keys: a non-empty Fail, which Handler::ok turns
// into a stopped parse. element below does the same for arrays.
Fail Container::key(std::string_view, Target&) {
    return "invalid type: map";
}
Fail Container::element(Target&) {
    return "invalid type: sequence";
}

namespace {

std::string_view unexpected_name(const Scalar& s) {
    switch (s.type) {
        case Scalar::Type::null:
            return "null";
        case Scalar::Type::boolean:
            return "boolean";
        case Scalar::Type::negative:
        case Scalar::Type::unsigned_int:
            return "integer";
        case Scalar::Type::floating:
            return "floating point";
        case Scalar::Type::string:
            return "string";
    }
    // Reached for a type the switch does not list, so the message still has a noun.
    return "value";
}

}  // namespace

std::string invalid_type(const Scalar& got, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected_name(got), expected);
}

std::string invalid_container(bool array, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", array ? "sequence" : "map", expected);
}

void append_string(std::string& out, std::string_view text) {
    // Invalid UTF-8 would make the whole document unreadable; it cannot come
    // from the readers, but a caller's bytes are mended as they are written
    // (a byte that begins no well-formed sequence becomes U+FFFD). No copy of
    // the text is made: passwords pass through here.
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // The loop has no step of its own: a multi-byte sequence moves i by its whole length, the
    // other paths by one.
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence_length(text, i);
            if (len == 0) {
                out += "\xEF\xBF\xBD";
                // Only the bad byte is skipped. What follows is looked at afresh, so a quote after
                // a lone lead byte is still escaped.
                ++i;
            } else {
                out.append(text.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void new_line(std::string& out, std::size_t depth) {
    out += '\n';
    out.append(2 * depth, ' ');
}

// RecordBase keeps one bit per field in a 64-bit word, so the highest usable index is 63. A larger
// record would shift by 64 or more, which is undefined in C++.
void check_field_count(std::size_t n) {
    if (n > 64) internal_error("rekord JSON ma wiecej niz 64 pola");
}

// Field i owns bit i of seen_: field 3 sets 8, and a second arrival finds that bit set and reports
// the duplicate. i must be below 64.
Fail RecordBase::mark_seen(std::size_t i, std::string_view name) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen_ & bit) return "duplicate field `" + std::string(name) + "`";
    seen_ |= bit;
    return {};
}

// Unknown keys are accepted once each. They have no field index, so their names are kept in a set
// to catch a repeat.
Fail RecordBase::unknown_key(std::string_view key) {
    if (!unknown_.emplace(key).second) return std::string("duplicate key");
    return {};
}

Fail RecordBase::too_long(std::string_view expected) const {
    return fmt::format("invalid length, expected {} with {} elements", expected, fields_);
}

namespace {

// Records read here may hold passwords (the vault's list), so nothing the
// parsing library keeps of the text outlives the parse readable: its string
// buffer comes from a zeroing allocator, every byte of its raw token record
// zeroes itself when it is taken out (cleared, moved on growth, destroyed),
// and the parser object, which holds short strings inline, is wiped after it
// ends.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    // Containers rebind the allocator to their own internal types, which needs this conversion.
    // There is no state to carry over.
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        // Wipes the full allocated capacity, not just the characters in use, and must come before
        // the memory is given back. Strings short enough to sit inline do not pass through here.
        platform::secure_zero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        // Without state, memory taken through one instance may be freed through another, so
        // containers can hand over buffers on a move.
        return true;
    }
};

}  // namespace

// One input byte as the library records it for its error messages.
class WipedChar {
public:
    WipedChar() = default;
    explicit WipedChar(char c) : c_(c) {}
    WipedChar(const WipedChar&) = default;
    WipedChar& operator=(const WipedChar&) = default;
    ~WipedChar() {
        // The volatile write keeps the compiler from dropping a store to an object whose life is
        // ending.
        volatile char* p = &c_;
        *p = 0;
    }
    explicit operator char() const { return c_; }
    explicit operator unsigned char() const { return static_cast<unsigned char>(c_); }
    bool operator==(const WipedChar&) const = default;

private:
    char c_ = 0;
};

}  // namespace detail
}  // namespace varlo::json

template <>
struct std::char_traits<varlo::json::detail::WipedChar> {
    using char_type = varlo::json::detail::WipedChar;
    using int_type = int;
    static constexpr int_type eof() noexcept { return -1; }
    static char_type to_char_type(int_type c) noexcept { return char_type(static_cast<char>(c)); }
    // Going through unsigned char keeps bytes within 0 to 255, so 0xFF becomes 255 and cannot be
    // mistaken for eof, which is -1.
    static int_type to_int_type(char_type c) noexcept { return static_cast<unsigned char>(c); }
    static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
};

namespace varlo::json {
namespace detail {
namespace {

using ReaderString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using ReaderJson = nlohmann::basic_json<std::map, std::vector, ReaderString>;

// Hands the input to the parser byte by byte and records how far it has read,
// so that errors found by the handler can name their position.
class CountingInput {
public:
    using char_type = WipedChar;

    // The counter belongs to the caller because this object is moved into the parser and destroyed
    // with it. It must outlive the parser.
    CountingInput(std::string_view text, std::size_t* consumed)
        : text_(text), consumed_(consumed) {}
    std::char_traits<char_type>::int_type get_character() noexcept {
        // The end does not advance the counter, so it stays at most text.size() however often the
        // parser asks.
        if (*consumed_ >= text_.size()) return std::char_traits<char_type>::eof();
        return static_cast<unsigned char>(text_[(*consumed_)++]);
    }

private:
    std::string_view text_;
    std::size_t* consumed_;
};

using Parser = nlohmann::detail::parser<ReaderJson, CountingInput>;

// Storage of one parser, wiped once the parser has ended.
class ParserSlot {
public:
    ParserSlot() = default;
    ParserSlot(const ParserSlot&) = delete;
    ParserSlot& operator=(const ParserSlot&) = delete;
    ~ParserSlot() {
        // The destructor must run before the wipe, since it still needs the parser's members to
        // free their buffers. parser_ is null if construction threw; the storage is wiped even
        // then.
        if (parser_) parser_->~Parser();
        platform::secure_zero(storage_, sizeof storage_);
    }
    // Call once per slot: a second call would overwrite a live parser without destroying it.
    Parser& emplace(CountingInput input) {
        parser_ = new (storage_) Parser(std::move(input), nullptr, true, false);
        return *parser_;
    }

private:
    alignas(Parser) unsigned char storage_[sizeof(Parser)];
    Parser* parser_ = nullptr;
};

// Receives the parser's events. Returning false from any of them ends the parse, with the reason
// in error_. A Target without ops marks a value to be skipped: it is still parsed and its keys
// checked for duplicates, but nothing is stored.
class Handler {
public:
    using json = ReaderJson;

    Handler(Target root, std::size_t input_size) : root_(root), input_size_(input_size) {}

    bool null() {
        Scalar s;
        return scalar(s);
    }
    bool boolean(bool v) {
        Scalar s;
        s.type = Scalar::Type::boolean;
        s.boolean = v;
        return scalar(s);
    }
    // The library sends integers written with a minus sign here and the others to number_unsigned,
    // so -0 arrives here as 0.
    bool number_integer(json::number_integer_t v) {
        Scalar s;
        s.type = Scalar::Type::negative;
        s.negative = v;
        return scalar(s);
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Scalar s;
        s.type = Scalar::Type::unsigned_int;
        s.unsigned_int = v;
        return scalar(s);
    }
    bool number_float(json::number_float_t, const json::string_t& lexeme) {
        Scalar s;
        s.type = Scalar::Type::floating;
        // Integers too large for 64 bits also arrive as floats. 18446744073709551616 has no point
        // or exponent, so integral_text is true; 1e3 gives false. The float value itself is not
        // passed on.
        s.integral_text = lexeme.find_first_of(".eE") == json::string_t::npos;
        return scalar(s);
    }
    bool string(json::string_t& v) {
        Scalar s;
        s.type = Scalar::Type::string;
        // A view into the parser's own buffer, valid only during this call; whoever keeps the text
        // must copy it.
        s.text = std::string_view(v.data(), v.size());
        return scalar(s);
    }
    bool binary(json::binary_t&) { return fail("invalid type: binary"); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        const std::string_view name(k.data(), k.size());
        Frame& f = stack_.back();
        // The container chooses where the coming value goes and leaves it in pending, which
        // next_target reads when that value starts.
        if (f.container) return ok(f.container->key(name, f.pending));
        f.pending = Target{};
        if (!f.skipped_keys->emplace(name).second) return fail("duplicate key");
        return true;
    }

    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception&) {
        // The library's own message quotes the input; only the position is
        // kept, and the quoted token (possibly part of a password) is wiped.
        platform::secure_zero(const_cast<char*>(last_token.data()), last_token.size());
        // The library counts the attempt to read past the end as a character, so for the one-byte
        // input "[" position is 2 and the text counts as cut short. The stored position is clamped
        // to the input.
        parser_position_ = std::min(position, input_size_);
        if (root_done_ && stack_.empty())
            error_ = "trailing characters";
        else if (position > input_size_)
            error_ = "EOF while parsing a value";  // read past the end
        else
            error_ = "syntax error";
        return false;
    }

    const std::optional<std::string>& error() const { return error_; }
    std::optional<std::size_t> parser_position() const { return parser_position_; }

private:
    struct Frame {
        std::unique_ptr<Container> container;  // none: a skipped value
        bool array = false;
        Target pending;
        std::unique_ptr<std::unordered_set<std::string>> skipped_keys;
    };

    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }
    bool ok(Fail f) { return f ? fail(std::move(*f)) : true; }

    // Where the value that starts now belongs.
    bool next_target(Target& t) {
        // An empty stack means the root value. root_done_ is set as it starts, so parse_error also
        // needs the stack empty before it speaks of trailing characters.
        if (stack_.empty()) {
            t = root_;
            root_done_ = true;
            return true;
        }
        Frame& f = stack_.back();
        if (!f.array) {
            t = f.pending;
            return true;
        }
        if (!f.container) {
            t = Target{};
            return true;
        }
        return ok(f.container->element(t));
    }

    bool scalar(const Scalar& s) {
        Target t;
        if (!next_target(t)) return false;
        if (!t.ops) return true;
        return ok(t.ops->scalar(t.object, s));
    }

    bool open(bool array) {
        // MAX_DEPTH nested containers are accepted and the next is refused, before its parent is
        // asked for a target.
        if (stack_.size() >= MAX_DEPTH) return fail("recursion limit exceeded");
        Target t;
        if (!next_target(t)) return false;
        Frame f;
        f.array = array;
        if (t.ops) {
            if (!ok(t.ops->open(t.object, array, f.container))) return false;
        } else if (!array) {
            // Only skipped objects need a key set; skipped arrays have no keys to compare.
            f.skipped_keys = std::make_unique<std::unordered_set<std::string>>();
        }
        // Pushed only after the target agreed to open, so a refused container leaves no frame
        // behind.
        stack_.push_back(std::move(f));
        return true;
    }

    bool close() {
        // The container is taken out first because pop_back destroys the frame; finish then gets
        // the last word on whether the value is complete.
        std::unique_ptr<Container> c = std::move(stack_.back().container);
        stack_.pop_back();
        return c ? ok(c->finish()) : true;
    }

    Target root_;
    std::size_t input_size_;
    bool root_done_ = false;
    std::vector<Frame> stack_;
    std::optional<std::string> error_;
    std::optional<std::size_t> parser_position_;
};

CoreError positioned(std::string_view text, std::string_view what, std::size_t offset) {
    offset = std::min(offset, text.size());
    const std::string_view before = text.substr(0, offset);
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t nl = before.rfind('\n');
    const std::size_t column = nl == std::string_view::npos ? offset : offset - nl - 1;
    return CoreError::invalid_input(fmt::format("{} at line {} column {}", what, line, column));
}

}  // namespace

Status read_into(std::string_view text, Target root) {
    // Checked here because the library would skip the mark silently.
    if (text.starts_with("\xEF\xBB\xBF")) return positioned(text, "unexpected byte-order mark", 1);
    Handler handler(root, text.size());
    std::size_t consumed = 0;
    bool parsed = false;
    try {
        // The slot ends with the try block, so the parser is destroyed and wiped before an error
        // text is built.
        ParserSlot slot;
        // The true asks for strict parsing: anything but white space after the root value is an
        // error.
        parsed = slot.emplace(CountingInput(text, &consumed)).sax_parse(&handler, true);
    } catch (const nlohmann::json::exception&) {
        return positioned(text, "syntax error", consumed);
    }
    if (parsed) return {};
    const std::string what = handler.error().value_or("syntax error");
    // Syntax errors carry the parser's position. When the handler refused a value there is none,
    // and the count of bytes read so far stands in.
    return positioned(text, what, handler.parser_position().value_or(consumed));
}

}  // namespace detail
}  // namespace varlo::json

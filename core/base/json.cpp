#include "core/base/json.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/memory.h"
#include "core/base/util.h"

namespace varlo::json {
namespace detail {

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
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence_length(text, i);
            if (len == 0) {
                out += "\xEF\xBF\xBD";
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
                    out += HEX[c >> 4];
                    out += HEX[c & 15];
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

void check_field_count(std::size_t n) {
    if (n > 64) internal_error("rekord JSON ma więcej niż 64 pola");
}

Fail RecordBase::mark_seen(std::size_t i, std::string_view name) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen_ & bit) return "duplicate field `" + std::string(name) + "`";
    seen_ |= bit;
    return {};
}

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
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        platform::secure_zero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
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
    static int_type to_int_type(char_type c) noexcept { return static_cast<unsigned char>(c); }
    static constexpr bool eq_int_type(int_type a, int_type b) noexcept { return a == b; }
};

namespace varlo::json {
namespace detail {
namespace {

using ReaderString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using ReaderJson = nlohmann::basic_json<std::map, std::vector, ReaderString>;

// The text as the parser reads it, from the pieces of a source: characters
// come straight from the current piece, and only between pieces does a
// source get asked. It keeps what error messages need (how far the parser
// has read, where lines begin) and refuses a leading byte-order mark before
// the parser, which would skip one, sees all of it.
class Cursor {
public:
    explicit Cursor(TextSource& source) : source_(source) {}

    std::char_traits<WipedChar>::int_type get() {
        if (at_ < end_) return static_cast<unsigned char>(piece_[at_++]);
        return next_piece();
    }

    // Characters the parser has taken.
    std::size_t consumed() const { return before_ + at_; }
    bool byte_order_mark() const { return bom_; }
    std::optional<CoreError>& error() { return error_; }

    // "at line L column C" of an offset; the parser reports at most one
    // character behind what it has taken.
    std::string position_text(std::size_t offset) const {
        Lines lines = lines_;
        lines.add(piece_.substr(0, at_), before_);
        offset = std::min(offset, consumed());
        std::size_t count = lines.newlines;
        std::optional<std::size_t> newline = lines.last;
        if (newline && *newline >= offset) {
            --count;
            newline = lines.before_last;
        }
        const std::size_t column = newline ? offset - *newline - 1 : offset;
        return fmt::format("at line {} column {}", count + 1, column);
    }

private:
    // The line feeds among the characters taken.
    struct Lines {
        std::size_t newlines = 0;
        std::optional<std::size_t> last;
        std::optional<std::size_t> before_last;
        // Adds `text`, which begins at offset `start` of the whole text.
        void add(std::string_view text, std::size_t start) {
            for (std::size_t i = 0; (i = text.find('\n', i)) != std::string_view::npos; ++i) {
                before_last = last;
                last = start + i;
                ++newlines;
            }
        }
    };

    std::char_traits<WipedChar>::int_type next_piece() {
        // What the last piece held has all been taken.
        lines_.add(piece_.substr(0, at_), before_);
        before_ += at_;
        piece_ = {};
        at_ = end_ = 0;
        if (ended_) return std::char_traits<WipedChar>::eof();
        if (rest_.empty()) {
            auto next = source_.next();
            if (!next) error_ = std::move(next).error();
            if (!next || next->empty()) {
                ended_ = true;
                return std::char_traits<WipedChar>::eof();
            }
            rest_ = *next;
        }
        // The first bytes one at a time, to see a byte-order mark coming.
        std::size_t n = rest_.size();
        if (before_ < 3) {
            head_is_mark_ = head_is_mark_ && rest_[0] == "\xEF\xBB\xBF"[before_];
            if (before_ == 2 && head_is_mark_) {
                bom_ = ended_ = true;
                return std::char_traits<WipedChar>::eof();
            }
            n = 1;
        }
        piece_ = rest_.substr(0, n);
        rest_.remove_prefix(n);
        end_ = n;
        return static_cast<unsigned char>(piece_[at_++]);
    }

    TextSource& source_;
    std::string_view piece_;  // what the parser reads from now
    std::string_view rest_;   // of the source's piece, what follows
    std::size_t at_ = 0;
    std::size_t end_ = 0;
    std::size_t before_ = 0;  // characters of the pieces before this one
    bool ended_ = false;
    bool head_is_mark_ = true;
    bool bom_ = false;
    Lines lines_;
    std::optional<CoreError> error_;
};

// The input the parser holds: a handle on the cursor.
class CursorInput {
public:
    using char_type = WipedChar;
    explicit CursorInput(Cursor* cursor) : cursor_(cursor) {}
    std::char_traits<char_type>::int_type get_character() { return cursor_->get(); }

private:
    Cursor* cursor_;
};

// The whole text as a source of one piece.
class WholeText final : public TextSource {
public:
    explicit WholeText(std::string_view text) : text_(text) {}
    Result<std::string_view> next() override { return std::exchange(text_, std::string_view()); }

private:
    std::string_view text_;
};

using Parser = nlohmann::detail::parser<ReaderJson, CursorInput>;

// Storage of one parser, wiped once the parser has ended.
class ParserSlot {
public:
    ParserSlot() = default;
    ParserSlot(const ParserSlot&) = delete;
    ParserSlot& operator=(const ParserSlot&) = delete;
    ~ParserSlot() {
        if (parser_) parser_->~Parser();
        platform::secure_zero(storage_, sizeof storage_);
    }
    Parser& emplace(CursorInput input) {
        parser_ = new (storage_) Parser(std::move(input), nullptr, true, false);
        return *parser_;
    }

private:
    alignas(Parser) unsigned char storage_[sizeof(Parser)];
    Parser* parser_ = nullptr;
};

class Handler {
public:
    using json = ReaderJson;

    Handler(Target root, const Cursor& cursor) : root_(root), cursor_(cursor) {}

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
        s.integral_text = lexeme.find_first_of(".eE") == json::string_t::npos;
        return scalar(s);
    }
    bool string(json::string_t& v) {
        Scalar s;
        s.type = Scalar::Type::string;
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
        parser_position_ = std::min(position, cursor_.consumed());
        if (root_done_ && stack_.empty())
            error_ = "trailing characters";
        else if (position > cursor_.consumed())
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
        if (stack_.size() >= MAX_DEPTH) return fail("recursion limit exceeded");
        Target t;
        if (!next_target(t)) return false;
        Frame f;
        f.array = array;
        if (t.ops) {
            if (!ok(t.ops->open(t.object, array, f.container))) return false;
        } else if (!array) {
            f.skipped_keys = std::make_unique<std::unordered_set<std::string>>();
        }
        stack_.push_back(std::move(f));
        return true;
    }

    bool close() {
        std::unique_ptr<Container> c = std::move(stack_.back().container);
        stack_.pop_back();
        return c ? ok(c->finish()) : true;
    }

    Target root_;
    const Cursor& cursor_;
    bool root_done_ = false;
    std::vector<Frame> stack_;
    std::optional<std::string> error_;
    std::optional<std::size_t> parser_position_;
};

// Counts the elements of one list of the top-level value and nothing else.
class ListCounter {
public:
    using json = ReaderJson;

    ListCounter(std::string_view name, std::size_t index, std::uint64_t stop_after)
        : name_(name), index_(index), stop_after_(stop_after) {}

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(json::number_integer_t) { return value(); }
    bool number_unsigned(json::number_unsigned_t) { return value(); }
    bool number_float(json::number_float_t, const json::string_t&) { return value(); }
    bool string(json::string_t&) { return value(); }
    bool binary(json::binary_t&) { return value(); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        if (depth_ == 1) key_matches_ = std::string_view(k.data(), k.size()) == name_;
        return true;
    }
    bool parse_error(std::size_t, const std::string& last_token,
                     const nlohmann::detail::exception&) {
        platform::secure_zero(const_cast<char*>(last_token.data()), last_token.size());
        return false;
    }

    std::uint64_t count() const { return count_; }

private:
    // A value starts: an element of the list, or (one level up) the list itself.
    bool value() {
        if (depth_ == 1) target_ = top_is_array_ ? top_position_++ == index_ : key_matches_;
        if (in_list_ && depth_ == 2) return ++count_ < stop_after_;
        return true;
    }
    bool open(bool array) {
        if (depth_ == 0) top_is_array_ = array;
        if (!value()) return false;
        if (depth_ == 1 && target_ && array) in_list_ = true;
        // Deeper text is not counted; the reader refuses it.
        return ++depth_ <= MAX_DEPTH;
    }
    bool close() {
        if (--depth_ == 1) in_list_ = false;
        return true;
    }

    std::string_view name_;
    std::size_t index_;
    std::uint64_t stop_after_;
    std::uint64_t count_ = 0;
    std::size_t depth_ = 0;
    bool top_is_array_ = false;
    std::size_t top_position_ = 0;
    bool key_matches_ = false;
    bool target_ = false;
    bool in_list_ = false;
};

}  // namespace

Status read_into(TextSource& source, Target root) {
    Cursor cursor(source);
    Handler handler(root, cursor);
    bool parsed = false;
    bool thrown = false;
    try {
        ParserSlot slot;
        parsed = slot.emplace(CursorInput(&cursor)).sax_parse(&handler, true);
    } catch (const nlohmann::json::exception&) {
        thrown = true;
    }
    // What the source could not give is the first fault, whatever the parser made of its end.
    if (cursor.error()) return std::move(*cursor.error());
    const auto fail = [&](std::string_view what, std::size_t offset) -> Status {
        return CoreError::invalid_input(fmt::format("{} {}", what, cursor.position_text(offset)));
    };
    if (cursor.byte_order_mark()) return fail("unexpected byte-order mark", 1);
    if (thrown) return fail("syntax error", cursor.consumed());
    if (parsed) return {};
    return fail(handler.error().value_or("syntax error"),
                handler.parser_position().value_or(cursor.consumed()));
}

Status read_into(std::string_view text, Target root) {
    WholeText source(text);
    return read_into(source, root);
}

Result<std::uint64_t> count_elements(TextSource& source, std::string_view name, std::size_t index,
                                     std::uint64_t stop_after) {
    Cursor cursor(source);
    ListCounter counter(name, index, stop_after);
    try {
        ParserSlot slot;
        (void)slot.emplace(CursorInput(&cursor)).sax_parse(&counter, true);
    } catch (const nlohmann::json::exception&) {
        // Broken text ends the count; the reader names the fault.
    }
    if (cursor.error()) return std::move(*cursor.error());
    return counter.count();
}

}  // namespace detail
}  // namespace varlo::json

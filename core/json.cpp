#include "core/json.h"

#include <algorithm>
#include <cstring>
#include <istream>
#include <streambuf>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/util.h"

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
    // from the readers, but a caller's bytes are mended rather than trusted.
    std::string mended;
    if (!is_valid_utf8(text)) {
        mended = utf8_lossy(text);
        text = mended;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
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
                    out += ch;
                }
        }
    }
    out += '"';
}

void check_field_count(std::size_t n) {
    if (n > 64) internal_error("rekord JSON ma wiecej niz 64 pola");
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

// The text as the parser reads it: a stream buffer over the pieces of a
// source, so the parser takes characters straight from the current piece and
// this is called only between pieces. It keeps what error messages need (how
// far the parser has read, where lines begin) and refuses a leading
// byte-order mark before the parser, which would skip one, sees all of it.
class Cursor final : public std::streambuf {
public:
    explicit Cursor(TextSource& source) : source_(source) {}

    // Characters the parser has taken.
    std::size_t consumed() const { return before_ + static_cast<std::size_t>(gptr() - eback()); }
    bool byte_order_mark() const { return bom_; }
    std::optional<CoreError>& error() { return error_; }

    // "at line L column C" of an offset; the parser reports at most one
    // character behind what it has taken.
    std::string position_text(std::size_t offset) const {
        Lines lines = lines_;
        lines.add(eback(), gptr(), before_);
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

protected:
    int_type underflow() override {
        // What the last window held has all been taken.
        lines_.add(eback(), egptr(), before_);
        before_ += static_cast<std::size_t>(egptr() - eback());
        setg(nullptr, nullptr, nullptr);
        if (ended_) return traits_type::eof();
        while (at_ == piece_.size()) {
            auto next = source_.next();
            if (!next) error_ = std::move(next).error();
            if (!next || next->empty()) {
                ended_ = true;
                return traits_type::eof();
            }
            piece_ = *next;
            at_ = 0;
        }
        std::size_t n = piece_.size() - at_;
        if (before_ < 3) {
            // The first bytes one at a time, to see a byte-order mark coming.
            head_is_mark_ = head_is_mark_ && piece_[at_] == "\xEF\xBB\xBF"[before_];
            if (before_ == 2 && head_is_mark_) {
                bom_ = ended_ = true;
                return traits_type::eof();
            }
            n = 1;
        }
        char* p = const_cast<char*>(piece_.data() + at_);
        at_ += n;
        setg(p, p, p + n);
        return traits_type::to_int_type(*p);
    }

private:
    // The line feeds among the characters taken.
    struct Lines {
        std::size_t newlines = 0;
        std::optional<std::size_t> last;
        std::optional<std::size_t> before_last;
        // Adds [from, to), which begins at offset `start` of the text.
        void add(const char* from, const char* to, std::size_t start) {
            for (const char* p = from; p && p < to;) {
                const auto* nl = static_cast<const char*>(
                    std::memchr(p, '\n', static_cast<std::size_t>(to - p)));
                if (!nl) break;
                before_last = last;
                last = start + static_cast<std::size_t>(nl - from);
                ++newlines;
                p = nl + 1;
            }
        }
    };

    TextSource& source_;
    std::string_view piece_;
    std::size_t at_ = 0;      // how much of the piece was handed out
    std::size_t before_ = 0;  // characters of the windows before the current one
    bool ended_ = false;
    bool head_is_mark_ = true;
    bool bom_ = false;
    Lines lines_;
    std::optional<CoreError> error_;
};

// The whole text as a source of one piece.
class WholeText final : public TextSource {
public:
    explicit WholeText(std::string_view text) : text_(text) {}
    Result<std::string_view> next() override { return std::exchange(text_, std::string_view()); }

private:
    std::string_view text_;
};

class Handler {
public:
    using json = nlohmann::json;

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
        s.integral_text = lexeme.find_first_of(".eE") == std::string::npos;
        return scalar(s);
    }
    bool string(json::string_t& v) {
        Scalar s;
        s.type = Scalar::Type::string;
        s.text = v;
        return scalar(s);
    }
    bool binary(json::binary_t&) { return fail("invalid type: binary"); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k) {
        Frame& f = stack_.back();
        if (f.container) return ok(f.container->key(k, f.pending));
        f.pending = Target{};
        if (!f.skipped_keys->insert(k).second) return fail("duplicate key");
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
        // The library's own message quotes the input; only the position is kept.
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
    using json = nlohmann::json;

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
        if (depth_ == 1) key_matches_ = k == name_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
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
    std::istream in(&cursor);
    Handler handler(root, cursor);
    bool parsed = false;
    bool thrown = false;
    try {
        parsed = nlohmann::json::sax_parse(in, &handler);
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
    std::istream in(&cursor);
    ListCounter counter(name, index, stop_after);
    try {
        (void)nlohmann::json::sax_parse(in, &counter);
    } catch (const nlohmann::json::exception&) {
        // Broken text ends the count; the reader names the fault.
    }
    if (cursor.error()) return std::move(*cursor.error());
    return counter.count();
}

}  // namespace detail
}  // namespace varlo::json

// The one strict JSON reader and the compact writer for the records the
// system keeps in its own files.
//
// A record type describes its fields once, in field order:
//
//     struct Point {
//         static constexpr std::string_view json_name = "Point";
//         template <class V, class Self>
//         static void json_fields(V& v, Self& self) {
//             v.field("x", self.x, json::Presence::required);
//             v.field("label", self.label, json::Presence::optional);
//         }
//         std::uint32_t x = 0;
//         std::optional<std::string> label;
//     };
//
// Reading (`json::read<Point>`): keys are matched exactly, unknown keys are
// skipped with their values, a key given twice, a missing required field, a
// value of the wrong type or range, nesting deeper than MAX_DEPTH, a
// byte-order mark and anything but white space after the value are errors. A
// record may also be given as an array of its values in field order (trailing
// optional ones left out). Error texts carry the line and column and never
// quote the input, so secrets read through it never reach a message. A record
// marked `json_closed` refuses unknown keys instead of skipping them.
//
// Writing (`json::write`): one compact object, keys in field order; an empty
// std::optional field is left out. `json::write_pretty` writes the same value
// laid out for people: each member on its own line, indented by two spaces per
// level, "key": value with one space, no line end after the last brace; empty
// objects and arrays stay "{}" and "[]".
//
// A field whose JSON form is not its type's usual one names its own codec:
//     v.field("level", self.level, json::Presence::required, json::via<LevelCodec>);
// A codec is a struct with the static members of the detail::Codec
// specialisations below (expected, read, open, present, write; write_pretty
// optionally). `json::NullWhenEmpty<T>` writes an empty std::optional<T> as
// null instead of leaving the field out.
//
// A `SecretBuffer` field reads a string straight into locked memory and writes
// it back as a string; the reader wipes every buffer of its own that held the
// text before freeing it.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/base/secret.h"

namespace varlo::json {

inline constexpr std::size_t MAX_DEPTH = 128;

enum class Presence : std::uint8_t { required, optional };

// Names of an enumeration as written: specialise with
//     static constexpr std::array<std::pair<std::string_view, E>, N> values
template <class E>
struct EnumNames;

// JSON text that arrives piece by piece (a file list as it is decompressed),
// so that the whole text never has to be held at once.
class TextSource {
public:
    virtual ~TextSource() = default;
    // The next piece, valid until the following call; empty at the end. An
    // error ends the reading and becomes its result.
    virtual Result<std::string_view> next() = 0;
};

// Reads a record from JSON text; the error is invalid_input with a description
// ending in "at line L column C".
template <class T>
Result<T> read(std::string_view text);
// The same from text in pieces; an error of the source is returned as it is.
template <class T>
Result<T> read(TextSource& source);
// The same into a value the caller prepared (a list field already reserved,
// say); lists are appended to, fields the text leaves out keep their value.
template <class T>
Status read_into(TextSource& source, T& value);

// How many elements the list in the record field `name` of a `T` holds,
// counted without building anything: what a caller needs to know before it
// lets a list of untrusted length take memory. Counting stops at
// `stop_after`. Text that is not valid JSON ends the count where it goes
// wrong (read() then reports the fault); an error of the source is returned.
template <class T>
Result<std::uint64_t> count_list_elements(TextSource& source, std::string_view name,
                                          std::uint64_t stop_after);

// Writes a record (or any supported value) as compact JSON.
template <class T>
std::string write(const T& value);
// Writes it laid out for people (see the top of this file).
template <class T>
std::string write_pretty(const T& value);
// Appends the compact form to `out` (whose reserved room a caller may size).
template <class T>
void write_to(std::string& out, const T& value);

// Selects the codec of one field.
template <class C>
struct Via {};
template <class C>
inline constexpr Via<C> via{};

// ---------------------------------------------------------------------------
// Machinery behind read and write.
namespace detail {

// An error description without its position; empty optional = success.
using Fail = std::optional<std::string>;

// One scalar value as the parser delivers it.
struct Scalar {
    enum class Type : std::uint8_t { null, boolean, negative, unsigned_int, floating, string };
    Type type = Type::null;
    bool boolean = false;
    std::int64_t negative = 0;       // Type::negative (also "-0")
    std::uint64_t unsigned_int = 0;  // Type::unsigned_int
    bool integral_text = false;      // Type::floating written without fraction or exponent
    std::string_view text;           // Type::string
};

class Container;

// How one target type takes a scalar or opens a container.
struct Ops {
    Fail (*scalar)(void* target, const Scalar& value);
    Fail (*open)(void* target, bool array, std::unique_ptr<Container>& out);
};

// Where the next value goes; no ops = the value is skipped.
struct Target {
    void* object = nullptr;
    const Ops* ops = nullptr;
};

// An object or array being filled.
class Container {
public:
    virtual ~Container() = default;
    virtual Fail key(std::string_view key, Target& target);
    virtual Fail element(Target& target);
    virtual Fail finish() { return {}; }
};

std::string invalid_type(const Scalar& got, std::string_view expected);
std::string invalid_container(bool array, std::string_view expected);
void append_string(std::string& out, std::string_view text);
// A line end and the indentation of `depth` levels.
void new_line(std::string& out, std::size_t depth);

Status read_into(std::string_view text, Target root);
Status read_into(TextSource& source, Target root);
// The elements of the list at field `name` (record form) or position `index`
// (array form) of the top-level value.
Result<std::uint64_t> count_elements(TextSource& source, std::string_view name, std::size_t index,
                                     std::uint64_t stop_after);

template <class T>
struct Codec;

template <class T, class C>
Fail scalar_thunk(void* target, const Scalar& value) {
    return C::read(*static_cast<T*>(target), value);
}
template <class T, class C>
Fail open_thunk(void* target, bool array, std::unique_ptr<Container>& out) {
    return C::open(*static_cast<T*>(target), array, out);
}
template <class T, class C>
inline constexpr Ops OPS = {&scalar_thunk<T, C>, &open_thunk<T, C>};

template <class T, class C = Codec<T>>
Target target_of(T& value) {
    return Target{&value, &OPS<T, C>};
}

// Pretty form through codec C: its own when it has one, else the compact form
// (scalars look the same either way).
template <class C, class T>
void write_pretty_via(std::string& out, const T& value, std::size_t depth) {
    if constexpr (requires { C::write_pretty(out, value, depth); })
        C::write_pretty(out, value, depth);
    else
        C::write(out, value);
}

// Default behaviour of a scalar type: containers are the wrong type.
template <class T>
struct ScalarCodec {
    static Fail open(T&, bool array, std::unique_ptr<Container>&) {
        return invalid_container(array, Codec<T>::expected());
    }
    static bool present(const T&) { return true; }
};

template <>
struct Codec<std::string> : ScalarCodec<std::string> {
    static std::string expected() { return "a string"; }
    static Fail read(std::string& t, const Scalar& s) {
        if (s.type != Scalar::Type::string) return invalid_type(s, expected());
        t.assign(s.text);
        return {};
    }
    static void write(std::string& out, const std::string& t) { append_string(out, t); }
};

// Only string values; the text goes straight into locked memory.
template <>
struct Codec<SecretBuffer> : ScalarCodec<SecretBuffer> {
    static std::string expected() { return "a string"; }
    static Fail read(SecretBuffer& t, const Scalar& s) {
        if (s.type != Scalar::Type::string) return invalid_type(s, expected());
        t = SecretBuffer::from_slice(s.text);
        return {};
    }
    static void write(std::string& out, const SecretBuffer& t) { append_string(out, t.view()); }
};

template <>
struct Codec<bool> : ScalarCodec<bool> {
    static std::string expected() { return "a boolean"; }
    static Fail read(bool& t, const Scalar& s) {
        if (s.type != Scalar::Type::boolean) return invalid_type(s, expected());
        t = s.boolean;
        return {};
    }
    static void write(std::string& out, bool t) { out += t ? "true" : "false"; }
};

template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) struct Codec<T> : ScalarCodec<T> {
    static std::string expected() {
        return (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    }
    static Fail read(T& t, const Scalar& s) {
        using L = std::numeric_limits<T>;
        switch (s.type) {
            case Scalar::Type::unsigned_int:
                if (s.unsigned_int > static_cast<std::uint64_t>(L::max())) return out_of_range();
                t = static_cast<T>(s.unsigned_int);
                return {};
            case Scalar::Type::negative:
                if constexpr (std::is_unsigned_v<T>) {
                    if (s.negative != 0)
                        return "invalid value: negative integer, expected " + expected();
                } else {
                    if (s.negative < static_cast<std::int64_t>(L::min())) return out_of_range();
                }
                t = static_cast<T>(s.negative);
                return {};
            case Scalar::Type::floating:
                if (s.integral_text) return out_of_range();
                return invalid_type(s, expected());
            default:
                return invalid_type(s, expected());
        }
    }
    static void write(std::string& out, T t) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, t);
        out.append(buf, r.ptr);
    }

private:
    static std::string out_of_range() {
        return "invalid value: integer out of range, expected " + expected();
    }
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires {
    EnumNames<E>::values;
};

template <NamedEnum E>
struct Codec<E> : ScalarCodec<E> {
    static std::string expected() {
        const auto& v = EnumNames<E>::values;
        std::string out = v.size() > 2 ? "one of " : "";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += v.size() == 2 ? " or " : ", ";
            out += '`';
            out += v[i].first;
            out += '`';
        }
        return out;
    }
    static Fail read(E& t, const Scalar& s) {
        if (s.type != Scalar::Type::string) return invalid_type(s, expected());
        for (const auto& [name, value] : EnumNames<E>::values) {
            if (name == s.text) {
                t = value;
                return {};
            }
        }
        return "unknown variant, expected " + expected();
    }
    static void write(std::string& out, E t) {
        for (const auto& [name, value] : EnumNames<E>::values)
            if (value == t) return append_string(out, name);
        append_string(out, "");
    }
};

// Visitors over a record's fields.
struct FieldCount {
    std::size_t n = 0;
    template <class M, class C = Codec<M>>
    void field(std::string_view, M&, Presence, Via<C> = {}) {
        ++n;
    }
};

struct FindByName {
    explicit FindByName(std::string_view k) : key(k) {}
    std::string_view key;
    std::size_t i = 0;
    std::optional<std::size_t> found;
    std::string_view name;
    Target target;
    template <class M, class C = Codec<M>>
    void field(std::string_view n, M& m, Presence, Via<C> = {}) {
        if (!found && n == key) {
            found = i;
            name = n;
            target = target_of<M, C>(m);
        }
        ++i;
    }
};

// The keys of a record, for the message of a key a closed record refuses.
struct FieldNames {
    std::string out;
    template <class M, class C = Codec<M>>
    void field(std::string_view n, M&, Presence, Via<C> = {}) {
        out += out.empty() ? "`" : ", `";
        out += n;
        out += '`';
    }
};

// A record whose type says `static constexpr bool json_closed = true`
// refuses keys it does not name instead of skipping them.
template <class T>
concept ClosedRecord = requires { requires T::json_closed; };

struct FindByIndex {
    explicit FindByIndex(std::size_t w) : want(w) {}
    std::size_t want;
    std::size_t i = 0;
    Target target;
    template <class M, class C = Codec<M>>
    void field(std::string_view, M& m, Presence, Via<C> = {}) {
        if (i++ == want) target = target_of<M, C>(m);
    }
};

struct FirstMissing {
    explicit FirstMissing(std::uint64_t s) : seen(s) {}
    std::uint64_t seen;
    std::size_t i = 0;
    std::optional<std::string_view> missing;
    template <class M, class C = Codec<M>>
    void field(std::string_view n, M&, Presence p, Via<C> = {}) {
        if (!missing && p == Presence::required && !((seen >> i) & 1)) missing = n;
        ++i;
    }
};

// How a value is written: compact, or laid out at a nesting depth.
struct Layout {
    bool pretty = false;
    std::size_t depth = 0;
};

// Separates the members of an object or array as the layout wants them.
class Members {
public:
    Members(std::string& out, Layout layout) : out_(out), layout_(layout) {}
    // Before each member.
    void next() {
        if (!first_) out_ += ',';
        first_ = false;
        if (layout_.pretty) new_line(out_, layout_.depth + 1);
    }
    void key(std::string_view name) {
        next();
        append_string(out_, name);
        out_ += layout_.pretty ? ": " : ":";
    }
    template <class C, class M>
    void value(const M& m) {
        if (layout_.pretty)
            write_pretty_via<C>(out_, m, layout_.depth + 1);
        else
            C::write(out_, m);
    }
    // Before the closing bracket: empty containers stay "{}" and "[]".
    void close() {
        if (layout_.pretty && !first_) new_line(out_, layout_.depth);
    }

private:
    std::string& out_;
    Layout layout_;
    bool first_ = true;
};

struct FieldWriter {
    Members& members;
    template <class M, class C = Codec<M>>
    void field(std::string_view name, const M& m, Presence, Via<C> = {}) {
        if (!C::present(m)) return;
        members.key(name);
        members.value<C>(m);
    }
};

template <class T>
concept Record = requires(T& t, FieldCount& v) {
    { T::json_name } -> std::convertible_to<std::string_view>;
    T::json_fields(v, t);
};

// Record fields are tracked in one 64-bit mask.
void check_field_count(std::size_t n);
// Shared texts and duplicate tracking of record containers.
class RecordBase : public Container {
protected:
    RecordBase(bool array, std::size_t fields) : array_(array), fields_(fields) {
        check_field_count(fields);
    }
    Fail mark_seen(std::size_t i, std::string_view name);
    Fail unknown_key(std::string_view key);
    Fail too_long(std::string_view expected) const;
    bool array_;
    std::size_t fields_;
    std::size_t position_ = 0;
    std::uint64_t seen_ = 0;
    std::unordered_set<std::string> unknown_;
};

template <Record T>
class RecordContainer final : public RecordBase {
public:
    RecordContainer(T& obj, bool array) : RecordBase(array, count()), obj_(obj) {}

    Fail key(std::string_view key, Target& target) override {
        FindByName f(key);
        T::json_fields(f, obj_);
        if (!f.found) {
            target = Target{};
            if constexpr (ClosedRecord<T>) {
                FieldNames names;
                T::json_fields(names, obj_);
                return "unknown field, expected one of " + names.out;
            }
            return unknown_key(key);
        }
        target = f.target;
        return mark_seen(*f.found, f.name);
    }
    Fail element(Target& target) override {
        if (position_ >= fields_) return too_long(Codec<T>::expected());
        FindByIndex f(position_);
        T::json_fields(f, obj_);
        target = f.target;
        seen_ |= std::uint64_t{1} << position_++;
        return {};
    }
    Fail finish() override {
        FirstMissing f(seen_);
        T::json_fields(f, obj_);
        if (f.missing) return "missing field `" + std::string(*f.missing) + "`";
        return {};
    }

private:
    static std::size_t count() {
        static const std::size_t n = [] {
            T probe{};
            FieldCount c;
            T::json_fields(c, probe);
            return c.n;
        }();
        return n;
    }
    T& obj_;
};

template <Record T>
struct Codec<T> {
    static std::string expected() { return "struct " + std::string(T::json_name); }
    static Fail read(T&, const Scalar& s) { return invalid_type(s, expected()); }
    static Fail open(T& t, bool array, std::unique_ptr<Container>& out) {
        out = std::make_unique<RecordContainer<T>>(t, array);
        return {};
    }
    static bool present(const T&) { return true; }
    static void write(std::string& out, const T& t) { write_in(out, t, {}); }
    static void write_pretty(std::string& out, const T& t, std::size_t depth) {
        write_in(out, t, {true, depth});
    }

private:
    static void write_in(std::string& out, const T& t, Layout layout) {
        out += '{';
        Members members(out, layout);
        FieldWriter w{members};
        T::json_fields(w, t);
        members.close();
        out += '}';
    }
};

template <class Seq>
void write_sequence(std::string& out, const Seq& t, Layout layout) {
    out += '[';
    Members members(out, layout);
    for (const auto& e : t) {
        members.next();
        members.value<Codec<std::remove_cvref_t<decltype(e)>>>(e);
    }
    members.close();
    out += ']';
}

template <class T>
class ListContainer final : public Container {
public:
    explicit ListContainer(std::vector<T>& list) : list_(list) {}
    Fail element(Target& target) override {
        target = target_of(list_.emplace_back());
        return {};
    }

private:
    std::vector<T>& list_;
};

template <class T>
struct Codec<std::vector<T>> {
    static std::string expected() { return "a sequence"; }
    static Fail read(std::vector<T>&, const Scalar& s) { return invalid_type(s, expected()); }
    static Fail open(std::vector<T>& t, bool array, std::unique_ptr<Container>& out) {
        if (!array) return invalid_container(false, expected());
        out = std::make_unique<ListContainer<T>>(t);
        return {};
    }
    static bool present(const std::vector<T>&) { return true; }
    static void write(std::string& out, const std::vector<T>& t) { write_sequence(out, t, {}); }
    static void write_pretty(std::string& out, const std::vector<T>& t, std::size_t depth) {
        write_sequence(out, t, {true, depth});
    }
};

// Exactly N elements.
template <class T, std::size_t N>
class FixedArrayContainer final : public Container {
public:
    explicit FixedArrayContainer(std::array<T, N>& a) : a_(a) {}
    Fail element(Target& target) override {
        if (n_ == N) return length_error();
        target = target_of(a_[n_++]);
        return {};
    }
    Fail finish() override { return n_ == N ? Fail{} : length_error(); }

private:
    static std::string length_error() {
        return "invalid length, expected an array of " + std::to_string(N) + " elements";
    }
    std::array<T, N>& a_;
    std::size_t n_ = 0;
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static std::string expected() { return "an array of " + std::to_string(N) + " elements"; }
    static Fail read(std::array<T, N>&, const Scalar& s) { return invalid_type(s, expected()); }
    static Fail open(std::array<T, N>& t, bool array, std::unique_ptr<Container>& out) {
        if (!array) return invalid_container(false, expected());
        out = std::make_unique<FixedArrayContainer<T, N>>(t);
        return {};
    }
    static bool present(const std::array<T, N>&) { return true; }
    static void write(std::string& out, const std::array<T, N>& t) { write_sequence(out, t, {}); }
    static void write_pretty(std::string& out, const std::array<T, N>& t, std::size_t depth) {
        write_sequence(out, t, {true, depth});
    }
};

// An object of any keys, each given once.
template <class T, class Cmp>
class MapContainer final : public Container {
public:
    explicit MapContainer(std::map<std::string, T, Cmp>& m) : m_(m) {}
    Fail key(std::string_view key, Target& target) override {
        auto [it, inserted] = m_.try_emplace(std::string(key));
        if (!inserted) return std::string("duplicate key");
        target = target_of(it->second);
        return {};
    }

private:
    std::map<std::string, T, Cmp>& m_;
};

template <class T, class Cmp>
struct Codec<std::map<std::string, T, Cmp>> {
    using Map = std::map<std::string, T, Cmp>;
    static std::string expected() { return "a map"; }
    static Fail read(Map&, const Scalar& s) { return invalid_type(s, expected()); }
    static Fail open(Map& t, bool array, std::unique_ptr<Container>& out) {
        if (array) return invalid_container(true, expected());
        out = std::make_unique<MapContainer<T, Cmp>>(t);
        return {};
    }
    static bool present(const Map&) { return true; }
    static void write(std::string& out, const Map& t) { write_in(out, t, {}); }
    static void write_pretty(std::string& out, const Map& t, std::size_t depth) {
        write_in(out, t, {true, depth});
    }

private:
    static void write_in(std::string& out, const Map& t, Layout layout) {
        out += '{';
        Members members(out, layout);
        for (const auto& [k, v] : t) {
            members.key(k);
            members.value<Codec<T>>(v);
        }
        members.close();
        out += '}';
    }
};

// Absent and null both read as nothing; nothing is left out when writing.
template <class T>
struct Codec<std::optional<T>> {
    static std::string expected() { return Codec<T>::expected(); }
    static Fail read(std::optional<T>& t, const Scalar& s) {
        if (s.type == Scalar::Type::null) {
            t.reset();
            return {};
        }
        return Codec<T>::read(t.emplace(), s);
    }
    static Fail open(std::optional<T>& t, bool array, std::unique_ptr<Container>& out) {
        return Codec<T>::open(t.emplace(), array, out);
    }
    static bool present(const std::optional<T>& t) { return t.has_value(); }
    static void write(std::string& out, const std::optional<T>& t) {
        if (t)
            Codec<T>::write(out, *t);
        else
            out += "null";
    }
    static void write_pretty(std::string& out, const std::optional<T>& t, std::size_t depth) {
        if (t)
            write_pretty_via<Codec<T>>(out, *t, depth);
        else
            out += "null";
    }
};

}  // namespace detail

template <class T>
struct NullWhenEmpty : detail::Codec<std::optional<T>> {
    static bool present(const std::optional<T>&) { return true; }
};

template <class T>
Result<T> read(std::string_view text) {
    T value{};
    VARLO_CHECK(detail::read_into(text, detail::target_of(value)));
    return value;
}

template <class T>
Result<T> read(TextSource& source) {
    T value{};
    VARLO_CHECK(detail::read_into(source, detail::target_of(value)));
    return value;
}

template <class T>
Status read_into(TextSource& source, T& value) {
    return detail::read_into(source, detail::target_of(value));
}

template <class T>
Result<std::uint64_t> count_list_elements(TextSource& source, std::string_view name,
                                          std::uint64_t stop_after) {
    T probe{};
    detail::FindByName f(name);
    T::json_fields(f, probe);
    if (!f.found) internal_error("pole listy nie należy do rekordu");
    return detail::count_elements(source, name, *f.found, stop_after);
}

template <class T>
std::string write(const T& value) {
    std::string out;
    detail::Codec<T>::write(out, value);
    return out;
}

template <class T>
void write_to(std::string& out, const T& value) {
    detail::Codec<T>::write(out, value);
}

template <class T>
std::string write_pretty(const T& value) {
    std::string out;
    detail::write_pretty_via<detail::Codec<T>>(out, value, 0);
    return out;
}

}  // namespace varlo::json

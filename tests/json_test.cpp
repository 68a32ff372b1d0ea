/*
 * Checks the JSON reader and writer on a small record, Probe, whose json_fields listing names its
 * fields for both directions. strictness_cases() is a shared table: one test reads its inputs
 * whole, another reads them again through Pieces and wants equal values or equal error texts.
 * Further tests count a list's elements, compare the object form with the array form, pin the
 * compact and the indented output byte for byte, and read maps with fixed arrays. A field's place
 * in json_fields matters throughout, being both its place in the output and its position in the
 * array form.
 */
#include "core/base/json.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace varlo {
namespace {

// Travels as text, not as a number: the names come from the EnumNames specialisation below, which
// has to grow together with this list.
enum class Color : std::uint8_t { red, green, blue };

// The element type of Probe::items, there to test nested records. `name` must be given; `n` may be
// left out and then keeps its default, so `["y"]` reads as {"y", 0}.
struct Item {
    std::string name;
    std::uint32_t n = 0;
    bool operator==(const Item&) const = default;

    // Ends up in error texts: a string in the place of this record gives "expected struct Item".
    static constexpr std::string_view json_name = "Item";
    // Self is deduced with or without const, so one listing can take both a record being filled
    // and one that is only read.
    template <class V, class Self>
    static void json_fields(V& v, Self& s) {
        v.field("name", s.name, json::Presence::required);
        v.field("n", s.n, json::Presence::optional);
    }
};

// Has members of several widths and kinds so that each reader rule has something to fail on:
// `small` accepts 65535 and refuses 65536, `mid` refuses 4294967296. Only `name` is required,
// hence `["tajne"]` is a full record while `[]` is not.
struct Probe {
    std::string name;
    std::uint16_t small = 0;
    std::uint32_t mid = 0;
    std::uint64_t big = 0;
    std::int64_t offset = 0;
    bool flag = false;
    Color color = Color::red;
    // Unset and empty are different values: null or a missing key reads as unset, and unset is
    // left out of the output, while "" has to survive a round trip.
    std::optional<std::string> note;
    std::vector<Item> items;
    bool operator==(const Probe&) const = default;

    static constexpr std::string_view json_name = "Probe";
    template <class V, class Self>
    static void json_fields(V& v, Self& s) {
        using json::Presence;
        // The order is part of what the tests expect. `items` comes ninth, so in the array form
        // its list is the ninth value and a tenth is refused with "expected struct Probe with 9
        // elements". A field added in the middle would shift each later value of the array inputs.
        v.field("name", s.name, Presence::required);
        v.field("small", s.small, Presence::optional);
        v.field("mid", s.mid, Presence::optional);
        v.field("big", s.big, Presence::optional);
        v.field("offset", s.offset, Presence::optional);
        v.field("flag", s.flag, Presence::optional);
        v.field("color", s.color, Presence::optional);
        v.field("note", s.note, Presence::optional);
        v.field("items", s.items, Presence::optional);
    }
};

}  // namespace

// A specialisation has to stand in a namespace that encloses the template's own, which the unnamed
// one does not; that is why it is closed above and opened again below.
template <>
struct json::EnumNames<Color> {
    // The order shows in the error text, "expected one of `red`, `green`, `blue`". The length is
    // fixed, so a new colour needs both a new entry and a larger count.
    static constexpr std::array<std::pair<std::string_view, Color>, 3> values{{
        {"red", Color::red},
        {"green", Color::green},
        {"blue", Color::blue},
    }};
};

namespace {

// Gives valid JSON of exactly `depth` levels: 2 makes `[[]]`. Inside a record the total is one
// more, so 127 reaches level 128 and is accepted, while 128 reaches 129 and is refused.
std::string nested_arrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// `error` is a fragment to be found in the message, not the whole message, so a row can name the
// position or leave it open.
struct StrictCase {
    std::string input;
    const char* error;  // nullptr: accepted
};

// Every input carries the word "tajne" somewhere; no error text may show it.
std::vector<StrictCase> strictness_cases() {
    // The columns count from 1 and stand at the last character of the offending token: in the
    // first duplicate case the second `name` key fills columns 17 to 22, so 22 is reported. Empty
    // input has nothing to point at and gives column 0.
    return {
        {R"({"name":"tajne"})", nullptr},
        {" \t\r\n{\"name\":\"tajne\"}\n\t ", nullptr},
        {R"({"name":"tajne","name":"tajne"})", "duplicate field `name` at line 1 column 22"},
        {"{\"name\":\"tajne\",\n\"x\":1,\n\"x\":2}", "duplicate key at line 3 column 3"},
        {R"({"name":"tajne","x":{"a":1,"a":2}})", "duplicate key at line 1 column 30"},
        {R"({"tajne":1,"tajne":2,"name":"a"})", "duplicate key"},
        // Depth: the record itself is level 1.
        {R"({"name":"tajne","x":)" + nested_arrays(127) + "}", nullptr},
        {R"({"name":"tajne","x":)" + nested_arrays(128) + "}", "recursion limit exceeded"},
        {"\xEF\xBB\xBF{\"name\":\"tajne\"}", "unexpected byte-order mark at line 1 column 1"},
        {R"({"name":"tajne","mid":1.0})", "invalid type: floating point, expected u32"},
        {R"({"name":"tajne","mid":1e3})", "invalid type: floating point, expected u32"},
        {R"({"name":"tajne","big":-1})", "invalid value: negative integer, expected u64"},
        {R"({"name":"tajne","big":-0})", nullptr},
        {R"({"name":"tajne","small":65535})", nullptr},
        {R"({"name":"tajne","small":65536})", "integer out of range, expected u16"},
        {R"({"name":"tajne","mid":4294967296})", "integer out of range, expected u32"},
        {R"({"name":"tajne","big":18446744073709551615})", nullptr},
        {R"({"name":"tajne","big":18446744073709551616})", "integer out of range, expected u64"},
        {R"({"name":"tajne","offset":-9223372036854775808})", nullptr},
        {R"({"name":"tajne","offset":9223372036854775808})", "integer out of range, expected i64"},
        {R"({"name":"tajne","mid":"7"})", "invalid type: string, expected u32"},
        {R"({"name":"tajne","flag":1})", "invalid type: integer, expected a boolean"},
        {R"({"name":7})", "invalid type: integer, expected a string"},
        {R"({"name":"tajne"} tajne)", "trailing characters at line 1 column"},
        {R"({"name":"tajne"}{})", "trailing characters"},
        {R"({"name":"tajne"} // tajne)", "trailing characters"},
        {R"({"name":"tajne","x":{"deep":[1,{"y":null}],"z":"tajne"},"more":true})", nullptr},
        {R"({"mid":3})", "missing field `name` at line 1 column 9"},
        {R"("tajne")", "invalid type: string, expected struct Probe at line 1 column 7"},
        {R"({"name":"tajne","color":"tajne"})",
         "unknown variant, expected one of `red`, `green`, `blue`"},
        {R"({"name":"tajne","items":{"name":"tajne"}})", "invalid type: map, expected a sequence"},
        {R"({"name":"tajne","items":[{"n":1}]})", "missing field `name`"},
        {R"({"name":"tajne","items":["tajne"]})", "invalid type: string, expected struct Item"},
        {R"({"name":"tajne","note":null})", nullptr},
        // The array form: values in field order, trailing optional ones left out.
        {R"(["tajne",1,2,3,-4,true,"blue","n",[["a",5]]])", nullptr},
        {R"(["tajne"])", nullptr},
        {R"([])", "missing field `name`"},
        {R"(["tajne",1,2,3,-4,true,"blue","n",[],"tajne"])",
         "invalid length, expected struct Probe with 9 elements"},
        {R"(["tajne",1.5])", "invalid type: floating point, expected u16"},
        // Plain JSON syntax, nothing lenient.
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"name":"tajne")", "EOF while parsing a value"},
        {R"({"name":'tajne'})", "syntax error at line 1 column 9"},
        {R"({"name":"tajne",})", "syntax error at line 1 column 17"},
        {R"({"name":"tajne","mid":NaN})", "syntax error"},
        {"{\"name\":\"tajne\x01\"}", "syntax error"},
        {"{\"name\":\"tajne\xff\"}", "syntax error"},
        {R"(/*tajne*/{"name":"tajne"})", "syntax error"},
    };
}

// Text handed out `size` bytes at a time, then, if set, an error instead of the end.
class Pieces final : public json::TextSource {
public:
    // `size` has to be at least 1, since a size of 0 would hand out an empty piece at once, which
    // is also how the end looks.
    Pieces(std::string text, std::size_t size, std::optional<CoreError> error = std::nullopt)
        : text_(std::move(text)), size_(size), error_(std::move(error)) {}
    Result<std::string_view> next() override {
        // Checked only once all the text is out, so the reader gets each byte before the failure.
        // The stored error is cloned, which lets a further call return it again.
        if (pos_ == text_.size() && error_) return error_->clone();
        // At the end `pos_` equals the length, which substr allows, and the empty view marks the
        // end. "abcde" with size 2 comes out as "ab", "cd", "e", "". The views point into `text_`,
        // so they last no longer than this object.
        const std::string_view piece = std::string_view(text_).substr(pos_, size_);
        pos_ += piece.size();
        return piece;
    }

private:
    std::string text_;
    std::size_t size_;
    std::size_t pos_ = 0;
    std::optional<CoreError> error_;
};

TEST(JsonReadTest, Strictness) {
    for (const auto& c : strictness_cases()) {
        SCOPED_TRACE(c.input);
        Result<Probe> r = json::read<Probe>(c.input);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().detail_text();
            continue;
        }
        // ends the whole test at the first input wrongly accepted, as there is then no error to
        // look at below.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
        const std::string& text = r.error().detail_text();
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        // Holds for each refused input, also for rows whose fragment names no position.
        EXPECT_NE(text.find(" at line "), std::string::npos) << text;
        // The input's own text must not leak into the message, which is why unknown keys and
        // variants are reported without being quoted.
        EXPECT_EQ(text.find("tajne"), std::string::npos) << text;
    }
}

TEST(JsonReadTest, TextInPiecesReadsAsTheWholeText) {
    // The same values and the same errors at the same places, whatever the
    // pieces (a line feed at a piece's edge included).
    for (const auto& c : strictness_cases()) {
        SCOPED_TRACE(c.input);
        const Result<Probe> whole = json::read<Probe>(c.input);
        // Size 1 cuts inside each token, escape and multi-byte character; the three-byte mark at
        // the start, for one, arrives split at sizes 1 and 2 and must still be reported at column
        // 1.
        for (std::size_t size : {1, 2, 7}) {
            Pieces pieces(c.input, size);
            const Result<Probe> r = json::read<Probe>(pieces);
            // Both results have to agree before the lines below may take a value or an error from
            // each of them.
            ASSERT_EQ(r.ok(), whole.ok()) << size;
            if (r)
                EXPECT_EQ(*r, *whole);
            else
                EXPECT_EQ(r.error().detail_text(), whole.error().detail_text()) << size;
        }
    }
    // What the source cannot give is its own error, not a JSON one.
    Pieces failing(R"({"name":"x","items":[)", 4, CoreError::limit("za duzo"));
    // The text breaks off inside the list, which would otherwise be an EOF error; the source's
    // limit error has to win, with its kind and text unchanged.
    const Result<Probe> r = json::read<Probe>(failing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::limit);
    EXPECT_EQ(r.error().detail_text(), "za duzo");
}

// Elements are not checked against Item: in the first row `"n":[1,2]` would fail a normal read,
// yet the element counts. Missing required fields do not matter either.
TEST(JsonReadTest, CountingTheElementsOfAListBuildsNothing) {
    const struct Case {
        std::string input;
        std::uint64_t stop_after;
        std::uint64_t want;
    } cases[] = {
        {R"({"name":"a","items":[{"name":"x"},["y"],{"name":"z","n":[1,2]}]})", 100, 3},
        {R"({"items":[],"name":"a"})", 100, 0},
        // Lists elsewhere do not count: nested, under other keys, or in a skipped value.
        {R"({"name":"a","x":{"items":[1,2,3]},"note":[4,5],"items":[{}]})", 100, 1},
        // The array form: the list is the record's ninth value.
        {R"(["a",1,2,3,4,true,"red","n",[["x"],["y"]]])", 100, 2},
        {R"(["a",[1,2,3],2])", 100, 0},
        // Counting stops where asked, and where the text goes wrong.
        {R"({"items":[{},{},{},{},{}]})", 3, 3},
        {R"({"items":[{},{},)", 100, 2},
        {R"({"items":[{},{} tajne {}]})", 100, 2},
        {"", 100, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Pieces pieces(c.input, 3);
        // Broken or cut-off JSON is no failure here: the count reached so far is returned, so
        // `{"items":[{},{},` gives 2. With `stop_after` 3, a list of five gives 3.
        auto n = json::count_list_elements<Probe>(pieces, "items", c.stop_after);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, c.want);
    }
    // Nearly the same cut-off text as in the table, but here the source itself reports an error,
    // and that must come back instead of a count of 1.
    Pieces failing(R"({"items":[{},)", 5, CoreError::corrupted("uciete"));
    auto failed = json::count_list_elements<Probe>(failing, "items", 100);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::corrupted);
}

TEST(JsonReadTest, ValuesOfBothForms) {
    Probe want;
    want.name = "a\"b\\c\n\u00f3";
    want.small = 65535;
    want.mid = 7;
    want.big = UINT64_MAX;
    want.offset = -5;
    want.flag = true;
    want.color = Color::blue;
    want.note = "n";
    want.items = {{"x", 1}, {"y", 0}};

    auto obj = json::read<Probe>(
        R"({"items":[{"name":"x","n":1},["y"]],"note":"n","color":"blue","flag":true,)"
        R"("offset":-5,"big":18446744073709551615,"mid":7,"small":65535,"name":"a\"b\\c\n\u00f3"})");
    ASSERT_TRUE(obj) << obj.error().detail_text();
    EXPECT_EQ(*obj, want);

    auto arr = json::read<Probe>(
        R"(["a\"b\\c\nó",65535,7,18446744073709551615,-5,true,"blue","n",[["x",1],{"name":"y"}]])");
    ASSERT_TRUE(arr) << arr.error().detail_text();
    EXPECT_EQ(*arr, want);

    // `name` is required but may be empty, and a null note counts as unset, so the result equals a
    // fresh Probe.
    auto defaults = json::read<Probe>(R"({"name":"","note":null})");
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults, Probe{});
}

TEST(JsonWriteTest, CompactInFieldOrder) {
    Probe p;
    p.name = "q\"\\\b\f\n\r\t\x01\x7f\u0142";
    p.items = {{"i", 2}};
    EXPECT_EQ(json::write(p),
              "{\"name\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\x7f\u0142\",\"small\":0,\"mid\":0,"
              "\"big\":0,\"offset\":0,\"flag\":false,\"color\":\"red\","
              "\"items\":[{\"name\":\"i\",\"n\":2}]}");

    // Invalid UTF-8 from a caller is mended so the document stays readable.
    Item bad{"a\xff", 0};
    // The stray 0xff becomes U+FFFD, the bytes EF BF BD. Written as it is, the reader would refuse
    // it, as the strictness table shows.
    EXPECT_EQ(json::write(bad), "{\"name\":\"a\xEF\xBF\xBD\",\"n\":0}");

    // An empty note must be written, or it would come back as unset. UINT64_MAX has no exact
    // double, so the round trip also shows that numbers keep to integers.
    p.note = "";
    p.offset = INT64_MIN;
    p.big = UINT64_MAX;
    auto back = json::read<Probe>(json::write(p));
    ASSERT_TRUE(back) << back.error().detail_text();
    EXPECT_EQ(*back, p);
}

TEST(JsonWriteTest, PrettyLayout) {
    Probe p;
    p.name = "\x1f\"/ł";
    p.note = "n";
    p.items = {{"i", 2}, {"", 0}};
    EXPECT_EQ(json::write_pretty(p),
              "{\n"
              "  \"name\": \"\\u001f\\\"/ł\",\n"
              "  \"small\": 0,\n"
              "  \"mid\": 0,\n"
              "  \"big\": 0,\n"
              "  \"offset\": 0,\n"
              "  \"flag\": false,\n"
              "  \"color\": \"red\",\n"
              "  \"note\": \"n\",\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"name\": \"i\",\n"
              "      \"n\": 2\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"\",\n"
              "      \"n\": 0\n"
              "    }\n"
              "  ]\n"
              "}");
    // Empty containers stay on their line; an absent optional is left out.
    Probe empty;
    // The default record has an empty list and no note, the two cases the full layout above does
    // not show.
    const std::string text = json::write_pretty(empty);
    EXPECT_NE(text.find("\n  \"items\": []\n}"), std::string::npos) << text;
    EXPECT_EQ(text.find("note"), std::string::npos) << text;
    auto back = json::read<Probe>(json::write_pretty(p));
    ASSERT_TRUE(back) << back.error().detail_text();
    EXPECT_EQ(*back, p);
}

// Objects of any keys and arrays of a fixed length (the translation table's form).
TEST(JsonReadTest, MapsAndFixedArrays) {
    using Table = std::map<std::string, std::array<std::string, 2>, std::less<>>;
    const struct {
        const char* input;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {R"({"b":["1","2"],"a":["3","4"]})", nullptr},
        {R"({})", nullptr},
        {R"({"a":["1","2"],"a":["1","2"]})", "duplicate key"},
        {R"({"a":["1"]})", "invalid length, expected an array of 2 elements"},
        {R"({"a":["1","2","3"]})", "invalid length, expected an array of 2 elements"},
        {R"({"a":["1",2]})", "invalid type: integer, expected a string"},
        {R"({"a":{"x":"1"}})", "invalid type: map, expected an array of 2 elements"},
        {R"([["1","2"]])", "invalid type: sequence, expected a map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // Here the keys are data, not field names, so the only rule on them is that none repeats,
        // even with an equal value. Each value must have exactly two strings.
        auto r = json::read<Table>(c.input);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().detail_text();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().detail_text().find(c.error), std::string::npos)
            << r.error().detail_text();
    }
    auto t = json::read<Table>(R"({"b":["1","2"],"a":["3","4"]})");
    ASSERT_TRUE(t);
    // `b` was read first but `a` is written first: the order comes from std::map, not from the
    // input.
    EXPECT_EQ(json::write(*t), R"({"a":["3","4"],"b":["1","2"]})");
}

}  // namespace
}  // namespace varlo

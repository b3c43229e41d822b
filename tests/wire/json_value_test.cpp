/*
 * Checks the JSON value tree on its own: parse turns text into nested Value nodes or an error
 * message, describe words a value for messages, and write turns a tree back into text. The kind of
 * a node decides which of its other fields holds the content. The writing test builds its trees by
 * hand and compares the output with nlohmann's or with fixed text.
 */
#include "wire/json_value.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::wire::json {
namespace {

// Members behave as a list, not a map: b, a, b stays three entries, so a caller can still detect
// the repeated key.
TEST(JsonValue, KeepsEveryMemberInTextOrderIncludingRepeats) {
    const auto value = parse(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(value) << value.error();
    ASSERT_EQ(value->kind, Value::Kind::object);
    ASSERT_EQ(value->members.size(), 3u);
    EXPECT_EQ(value->members[0].key, "b");
    EXPECT_EQ(value->members[1].key, "a");
    EXPECT_EQ(value->members[2].key, "b");
    EXPECT_EQ(value->members[2].value.unsigned_integer, 3u);
}

TEST(JsonValue, BuildsNestedContainers) {
    const auto value = parse(R"([1, {"k": [true, null]}, "s"])");
    ASSERT_TRUE(value) << value.error();
    ASSERT_EQ(value->elements.size(), 3u);
    const Value& inner = value->elements[1].members.at(0).value;
    ASSERT_EQ(inner.kind, Value::Kind::array);
    EXPECT_EQ(inner.elements[0].kind, Value::Kind::boolean);
    EXPECT_EQ(inner.elements[1].kind, Value::Kind::null);
    EXPECT_EQ(value->elements[2].text, "s");
}

// Integers are sorted by range: 18446744073709551615 still fits 64 unsigned bits, and one more
// becomes a big integer. Numbers are described in their source spelling, so 1e2 is not turned into
// 100, and strings are escaped again.
TEST(JsonValue, DescribesEachKindOfValue) {
    const struct {
        const char* text;
        Value::Kind kind;
        const char* description;
    } cases[] = {
        {"null", Value::Kind::null, "null"},
        {"true", Value::Kind::boolean, "boolean true"},
        {"false", Value::Kind::boolean, "boolean false"},
        {"0", Value::Kind::unsigned_integer, "integer 0"},
        {"-1", Value::Kind::negative_integer, "integer -1"},
        {"-9223372036854775808", Value::Kind::negative_integer, "integer -9223372036854775808"},
        {"18446744073709551615", Value::Kind::unsigned_integer, "integer 18446744073709551615"},
        {"18446744073709551616", Value::Kind::big_integer, "integer 18446744073709551616"},
        {"-99999999999999999999", Value::Kind::big_integer, "integer -99999999999999999999"},
        {"4.0", Value::Kind::floating, "floating point 4.0"},
        {"1e2", Value::Kind::floating, "floating point 1e2"},
        {R"("4")", Value::Kind::string, R"(string "4")"},
        {R"("a\"b\n")", Value::Kind::string, R"(string "a\"b\n")"},
        {"[]", Value::Kind::array, "array"},
        {"{}", Value::Kind::object, "object"},
    };
    for (const auto& c : cases) {
        const auto value = parse(c.text);
        ASSERT_TRUE(value) << c.text << ": " << value.error();
        EXPECT_EQ(value->kind, c.kind) << c.text;
        EXPECT_EQ(describe(*value), c.description) << c.text;
    }
}

TEST(JsonValue, BrokenTextFailsWithTheReadersMessage) {
    for (const char* text : {"", "{", "{bad}", "[1,]", "1 2", R"({"a" 1})", "\"\xff\""}) {
        const auto value = parse(text);
        ASSERT_FALSE(value) << text;
        EXPECT_NE(value.error().find("parse error"), std::string::npos) << value.error();
    }
}

TEST(JsonValue, RefusesNestingBeyondTheLimit) {
    // Depth 2 gives [[]]. The limit itself must pass and one level more must fail.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse(nested(max_depth)));
    const auto too_deep = parse(nested(max_depth + 1));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error(), "JSON text nested deeper than 256 levels");
    // A million open brackets must come back as an error instead of exhausting the stack.
    EXPECT_FALSE(parse(std::string(1'000'000, '[')));
}

}  // namespace
}  // namespace velmora::wire::json

namespace velmora::wire::json {
namespace {

// What we write is what nlohmann's writer writes for the same value, byte for byte.
TEST(JsonValue, WritesAsTheReadersLibraryWould) {
    using nlohmann::ordered_json;
    // The explicit length 5 keeps the zero byte inside the string. The last five entries are
    // malformed UTF-8: a stray byte, a cut-off sequence, an overlong start, a surrogate and a code
    // point above U+10FFFF.
    const std::string texts[] = {
        "",          "plain",        "\"\\/\b\f\n\r\t", std::string("\x01\x1f\x7f\0z", 5), "ä€😀", "\xff", "a\xe2\x82",
        "\xe0\x80x", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const std::string& text : texts) {
        // The replace handler is needed because dump throws on invalid UTF-8 by default; -1 asks
        // for compact output, and false leaves non-ASCII text unescaped.
        EXPECT_EQ(write(Value(text)), ordered_json(text).dump(-1, ' ', false, ordered_json::error_handler_t::replace))
            << ::testing::PrintToString(text);
    }
    for (const double d : {0.0, 1.0, 0.5, 0.1234, 1e-5, 12345678.9, -2.5}) {
        EXPECT_EQ(write(Value(d)), ordered_json(d).dump()) << d;
    }
    Value object = Value::object();
    // Adding appends without replacing an existing key, so z is written twice.
    object.add("z", std::uint64_t{18446744073709551615u})
        .add("a", Value::array().push(true).push(nullptr))
        .add("z", "dup");
    // Keys get the same replacement of invalid bytes as string values.
    object.add("\xff", Value::object());
    EXPECT_EQ(write(object), "{\"z\":18446744073709551615,\"a\":[true,null],\"z\":\"dup\",\"\xEF\xBF\xBD\":{}}");
    EXPECT_EQ(write(Value::array()), "[]");
}

}  // namespace
}  // namespace velmora::wire::json

#pragma once
// The one JSON model of the commands, read and written: every member of an object in text order
// (a member given twice stays twice, as the argument decoders must see) and the exact kind of
// each number.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmora::wire::json {

struct Member;

struct Value {
    enum class Kind {
        null,
        boolean,
        negative_integer,  // `integer`
        unsigned_integer,  // `unsigned_integer`
        big_integer,       // an integer beyond 64 bits; `text` holds its digits
        floating,          // `floating`; `text` holds the number as written
        string,            // `text`
        array,             // `elements`
        object,            // `members`
    };
    Kind kind = Kind::null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    double floating = 0.0;
    std::string text;
    std::vector<Value> elements;
    std::vector<Member> members;

    Value() = default;
    Value(std::nullptr_t);
    Value(bool b);
    Value(std::uint64_t n);
    Value(std::uint32_t n);
    Value(std::uint8_t n);
    Value(double d);
    Value(std::string s);
    Value(const char* s);
    static Value array();
    static Value object();

    // Appends a member (objects) or an element (arrays); returns *this for chaining.
    Value& add(std::string key, Value value);
    Value& push(Value value);
};

struct Member {
    std::string key;
    Value value;
};

// Defined here, where Member is complete.
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : kind(Kind::boolean), boolean(b) {}
inline Value::Value(std::uint64_t n) : kind(Kind::unsigned_integer), unsigned_integer(n) {}
inline Value::Value(std::uint32_t n) : Value(std::uint64_t{n}) {}
inline Value::Value(std::uint8_t n) : Value(std::uint64_t{n}) {}
inline Value::Value(double d) : kind(Kind::floating), floating(d) {}
inline Value::Value(std::string s) : kind(Kind::string), text(std::move(s)) {}
inline Value::Value(const char* s) : Value(std::string(s)) {}
inline Value Value::array() {
    Value v;
    v.kind = Kind::array;
    return v;
}
inline Value Value::object() {
    Value v;
    v.kind = Kind::object;
    return v;
}

// Deeper nesting than this is refused while parsing, so no later walk over the tree can
// exhaust the stack.
inline constexpr std::size_t max_depth = 256;

// Parses one complete JSON text; fails with the reader's own message.
Result<Value> parse(std::string_view text);

// Compact JSON text. Text that is not valid UTF-8 is written with U+FFFD in its place; a number
// that is not finite is written as null.
std::string write(const Value& value);

// What a value is, for error messages: `null`, `boolean true`, `integer -1`,
// `floating point 4.0`, `string "4"`, `array`, `object`.
std::string describe(const Value& value);

}  // namespace velmora::wire::json

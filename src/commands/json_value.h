#pragma once
// A JSON value tree that keeps what the argument decoders must see: every member of an
// object in text order (a member given twice stays twice) and the exact kind of each number.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::commands::json {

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
};

struct Member {
    std::string key;
    Value value;
};

// Deeper nesting than this is refused while parsing, so no later walk over the tree can
// exhaust the stack.
inline constexpr std::size_t max_depth = 256;

// Parses one complete JSON text; fails with the reader's own message.
Result<Value> parse(std::string_view text);

// What a value is, for error messages: `null`, `boolean true`, `integer -1`,
// `floating point 4.0`, `string "4"`, `array`, `object`.
std::string describe(const Value& value);

}  // namespace velmora::commands::json

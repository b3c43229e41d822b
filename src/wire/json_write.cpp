// Writing json::Value, kept apart from the reader so that neither shapes the other's code.
#include <string>

#include <nlohmann/json.hpp>

#include "wire/json_value.h"

namespace velmora::wire::json {

// Neither looks for an existing key nor sets `kind`. Start from Value::object(), because write()
// goes by `kind` and would leave the members out for any other kind.
Value& Value::add(std::string key, Value value) {
    members.push_back(Member{std::move(key), std::move(value)});
    return *this;
}

// As with add(), `kind` stays as it is, so the value has to come from Value::array() for its
// elements to be written.
Value& Value::push(Value value) {
    elements.push_back(std::move(value));
    return *this;
}

namespace {

// Scalars are spelled by the reader's own library, so written text is what it would write.
void write_scalar(std::string& out, const nlohmann::json& scalar) {
    out += scalar.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends to one shared string while it recurses, so nested values need no temporary strings. A
// parsed tree is at most max_depth containers deep, which bounds the recursion.
void write_to(std::string& out, const Value& value) {
    switch (value.kind) {
        case Value::Kind::null: out += "null"; return;
        case Value::Kind::boolean: out += value.boolean ? "true" : "false"; return;
        case Value::Kind::negative_integer: out += std::to_string(value.integer); return;
        case Value::Kind::unsigned_integer: out += std::to_string(value.unsigned_integer); return;
        // The digits go out as they were read; the double in `floating` could have rounded them.
        case Value::Kind::big_integer: out += value.text; return;
        // Written from the double, not from `text`, so a number read as 1e2 comes out as 100.0.
        case Value::Kind::floating: write_scalar(out, nlohmann::json(value.floating)); return;
        case Value::Kind::string: write_scalar(out, nlohmann::json(value.text)); return;
        case Value::Kind::array:
            out += '[';
            for (std::size_t i = 0; i < value.elements.size(); ++i) {
                if (i > 0) out += ',';
                write_to(out, value.elements[i]);
            }
            out += ']';
            return;
        case Value::Kind::object:
            out += '{';
            for (std::size_t i = 0; i < value.members.size(); ++i) {
                if (i > 0) out += ',';
                // Keys go through the same escaping as string values, since a key may hold quotes
                // or control characters too.
                write_scalar(out, nlohmann::json(value.members[i].key));
                out += ':';
                write_to(out, value.members[i].value);
            }
            out += '}';
            return;
    }
}

}  // namespace

std::string write(const Value& value) {
    std::string out;
    write_to(out, value);
    return out;
}

}  // namespace velmora::wire::json

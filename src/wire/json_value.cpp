/*
 * Builds a Value tree from JSON text and words a Value for error messages. The nlohmann SAX reader
 * calls one TreeBuilder handler per token, and a handler that returns false stops the parse.
 * Scalars and closed containers both end in add(), which puts them into the innermost open
 * container or, when none is open, makes them the root. finish() then hands out the root or the
 * stored error text.
 */
#include "wire/json_value.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

namespace velmora::wire::json {
namespace {

// One leading minus is allowed: "-12" passes, while "-", "4.0" and "1e3" do not.
bool is_integer_text(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Builds a Value from the reader's events; containers under construction live on a stack.
class TreeBuilder {
public:
    using json_t = nlohmann::json;

    bool null() { return add(Value{}); }
    bool boolean(bool b) {
        Value v;
        v.kind = Value::Kind::boolean;
        v.boolean = b;
        return add(std::move(v));
    }
    bool number_integer(json_t::number_integer_t n) {
        Value v;
        // "-0" arrives here as a signed zero and becomes unsigned 0, so negative_integer holds
        // only values below zero.
        if (n >= 0) {
            v.kind = Value::Kind::unsigned_integer;
            v.unsigned_integer = static_cast<std::uint64_t>(n);
        } else {
            v.kind = Value::Kind::negative_integer;
            v.integer = n;
        }
        return add(std::move(v));
    }
    bool number_unsigned(json_t::number_unsigned_t n) {
        Value v;
        v.kind = Value::Kind::unsigned_integer;
        v.unsigned_integer = n;
        return add(std::move(v));
    }
    bool number_float(json_t::number_float_t n, const json_t::string_t& text) {
        Value v;
        // The reader hands integers too long for 64 bits over as floating point; they are
        // still integers as written.
        v.kind = is_integer_text(text) ? Value::Kind::big_integer : Value::Kind::floating;
        v.floating = n;
        // The spelling is kept because the double may not hold it: 18446744073709551616 is one
        // past the 64-bit range and stays exact only as text.
        v.text = text;
        return add(std::move(v));
    }
    bool string(json_t::string_t& s) {
        Value v;
        v.kind = Value::Kind::string;
        v.text = std::move(s);
        return add(std::move(v));
    }
    bool binary(json_t::binary_t&) { return false; }  // not produced by the JSON text reader
    bool start_object(std::size_t) { return open(Value::Kind::object); }
    bool key(json_t::string_t& k) {
        // The key waits in its own object's frame until the value is complete; a nested object
        // pushes another frame and so cannot overwrite it.
        stack_.back().key = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Value::Kind::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    Result<Value> finish(bool ok) {
        if (!ok || !root_) return fail(error_.empty() ? std::string("invalid JSON text") : error_);
        return std::move(*root_);
    }

private:
    struct Frame {
        Value value;
        std::string key;  // the key of the member being read, for objects
    };

    bool open(Value::Kind kind) {
        // The check runs before the push, so 256 open containers are accepted and the 257th is
        // refused. The reader does not call parse_error when a handler returns false, so the
        // message has to be set here.
        if (stack_.size() >= max_depth) {
            error_ = "JSON text nested deeper than " + std::to_string(max_depth) + " levels";
            return false;
        }
        Frame frame;
        frame.value.kind = kind;
        stack_.push_back(std::move(frame));
        return true;
    }
    bool close() {
        Value done = std::move(stack_.back().value);
        // The frame must be gone before add() runs, or the container would be added to itself
        // instead of its parent.
        stack_.pop_back();
        return add(std::move(done));
    }
    // For {"a":[1]}, the 1 goes into the array's elements, the closed array becomes member "a" of
    // the object, and the closed object finds the stack empty and becomes the root.
    bool add(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
        } else if (Frame& top = stack_.back(); top.value.kind == Value::Kind::array) {
            top.value.elements.push_back(std::move(v));
        } else {
            top.value.members.push_back(Member{std::move(top.key), std::move(v)});
        }
        return true;
    }

    std::vector<Frame> stack_;
    std::optional<Value> root_;
    std::string error_;
};

}  // namespace

Result<Value> parse(std::string_view text) {
    TreeBuilder builder;
    // sax_parse is strict by default, so anything but whitespace after the first value is an
    // error, as in "1 2".
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    return builder.finish(ok);
}

std::string describe(const Value& value) {
    switch (value.kind) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return value.boolean ? "boolean true" : "boolean false";
        case Value::Kind::negative_integer: return "integer " + std::to_string(value.integer);
        case Value::Kind::unsigned_integer: return "integer " + std::to_string(value.unsigned_integer);
        case Value::Kind::big_integer: return "integer " + value.text;
        // Uses the spelling from the text, so 4.0 is not shortened to 4.
        case Value::Kind::floating: return "floating point " + value.text;
        case Value::Kind::string:
            // dump() adds the quotes and escapes control characters; the replace handler keeps it
            // from throwing on invalid UTF-8.
            return "string " +
                   nlohmann::json(value.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        case Value::Kind::array: return "array";
        case Value::Kind::object: return "object";
    }
    return "value";
}

}  // namespace velmora::wire::json

/*
 * Converts parsed JSON values into typed values and request records, and records back into ordered
 * JSON, with decoding failures returned as text. A request's decode names its leading fields,
 * decode_request appends the shared job options, and decode_record passes each member to the
 * decode for its type. The first failure ends the decoding and travels up unchanged. Reading and
 * writing take the job options from the same job_option_fields list, so their names and order
 * agree in both directions.
 */
#include "commands/json_codec.h"

#include <array>
#include <limits>
#include <tuple>
#include <type_traits>

namespace velmora::commands {
namespace {

using json::Value;
using Kind = Value::Kind;
using upscale::FitMode;

// Each name's position is the numeric value of its FitMode, since both directions cast between the
// two: "crop_center" at index 1 is FitMode 1. Reordering either side alone would silently swap
// modes.
constexpr std::array<std::string_view, 4> fit_mode_names = {"fill_black", "crop_center", "stretch", "none"};

// For a value of the wrong JSON kind; invalid_value is for one of a fitting kind whose content is
// not acceptable.
std::unexpected<std::string> invalid_type(const Value& found, std::string_view expected) {
    return fail("invalid type: " + json::describe(found) + ", expected " + std::string(expected));
}

std::unexpected<std::string> invalid_value(const Value& found, std::string_view expected) {
    return fail("invalid value: " + json::describe(found) + ", expected " + std::string(expected));
}

std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected) {
    return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// The range is checked before the cast, which would otherwise wrap: 256 read as std::uint8_t fails
// instead of becoming 0. Negative and oversized integers are invalid values, while a floating
// number is an invalid type even when it is whole, such as 4.0.
template <class U>
Result<U> decode_unsigned(const Value& value, std::string_view expected) {
    switch (value.kind) {
        case Kind::unsigned_integer:
            if (value.unsigned_integer > std::numeric_limits<U>::max()) return invalid_value(value, expected);
            return static_cast<U>(value.unsigned_integer);
        case Kind::negative_integer:
        case Kind::big_integer: return invalid_value(value, expected);
        default: return invalid_type(value, expected);
    }
}

// Tells at compile time whether a member is a std::optional, which decides how it is decoded,
// whether it may be missing from an object and how it is written.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class M>
Result<M> decode_member(const Value& value) {
    if constexpr (is_optional<M>::value) {
        return decode_optional<typename M::value_type>(value);
    } else {
        return decode<M>(value);
    }
}

// Ties a wire name to a pointer to member, so that decode_record can fill any record through in()
// without knowing its layout.
template <class Record, class M>
struct Field {
    using type = M;
    std::string_view name;
    M Record::*member;
    M& in(Record& record) const { return record.*member; }
};

template <class Record, class M>
constexpr Field<Record, M> field(std::string_view name, M Record::*member) {
    return {name, member};
}

// A field of a part that Record holds as one member; on the wire it stands beside Record's own.
template <class Record, class Part, class M>
struct PartField {
    using type = M;
    std::string_view name;
    Part Record::*part;
    M Part::*member;
    M& in(Record& record) const { return record.*part.*member; }
};

// Lifts a field of the part to a field of the whole record: the name stays, and in() goes through
// the part first.
template <class Record, class Part, class M>
constexpr PartField<Record, Part, M> within(Part Record::*part, const Field<Part, M>& f) {
    return {f.name, part, f.member};
}

// A record is read from an object (members by name, unknown names skipped, each known name at
// most once, required members checked at the end) or from an array of all its values in
// member order.
template <class Record, class... F>
Result<Record> decode_record(const Value& value, std::string_view struct_name, const F&... fields) {
    constexpr std::size_t count = sizeof...(F);
    // Value-initialised, so an optional member that the object leaves out keeps its initial value.
    Record record{};
    std::optional<std::string> error;

    if (value.kind == Kind::object) {
        // One flag per field in parameter order; it serves both the duplicate check and the later
        // check for missing fields.
        std::array<bool, count> seen{};
        for (const json::Member& member : value.members) {
            std::size_t index = 0;
            bool matched = false;
            // Runs for every field against one object member. The index must advance even without
            // a match, because it is what pairs a field with its flag in seen; a key that matches
            // no field changes nothing.
            auto try_field = [&](const auto& f) {
                if (!matched && member.key == f.name) {
                    matched = true;
                    if (seen[index]) {
                        error = "duplicate field `" + std::string(f.name) + "`";
                    } else {
                        seen[index] = true;
                        auto decoded = decode_member<typename std::remove_cvref_t<decltype(f)>::type>(member.value);
                        if (decoded) f.in(record) = std::move(*decoded);
                        else error = std::move(decoded.error());
                    }
                }
                ++index;
            };
            (try_field(fields), ...);
            // Checked after each member, so the error reported is the first one in text order, and
            // it comes before any missing field.
            if (error) return fail(std::move(*error));
        }
        std::size_t index = 0;
        auto check_present = [&](const auto& f) {
            using M_ = typename std::remove_cvref_t<decltype(f)>::type;
            // The test on error keeps the first missing field in member order; later ones would
            // overwrite it.
            if (!error && !seen[index] && !is_optional<M_>::value) error = "missing field `" + std::string(f.name) + "`";
            ++index;
        };
        (check_present(fields), ...);
        if (error) return fail(std::move(*error));
        return record;
    }

    if (value.kind == Kind::array) {
        const std::size_t length = value.elements.size();
        std::size_t index = 0;
        // Elements are matched by position alone. Those present are decoded before the length is
        // judged, so a bad element is reported ahead of a wrong length.
        auto take_element = [&](const auto& f) {
            if (!error && index < length) {
                auto decoded = decode_member<typename std::remove_cvref_t<decltype(f)>::type>(value.elements[index]);
                if (decoded) f.in(record) = std::move(*decoded);
                else error = std::move(decoded.error());
            }
            ++index;
        };
        (take_element(fields), ...);
        if (error) return fail(std::move(*error));
        // Optional members count too, as an array has no names to show which one was left out.
        // UpscaleRequest has 2 leading fields and 7 options, so 8 good elements fail with "invalid
        // length 8" and 10 fail below.
        if (length < count)
            return invalid_length(length, "struct " + std::string(struct_name) + " with " + std::to_string(count) + " elements");
        if (length > count) return invalid_length(length, "fewer elements in array");
        return record;
    }

    return invalid_type(value, "struct " + std::string(struct_name));
}

constexpr std::string_view expected_fit_modes = "one of `fill_black`, `crop_center`, `stretch`, `none`";

// The match is exact, including case; the index found becomes the enum value.
Result<FitMode> fit_mode_by_name(const std::string& name) {
    for (std::size_t i = 0; i < fit_mode_names.size(); ++i)
        if (name == fit_mode_names[i]) return static_cast<FitMode>(i);
    return fail("unknown variant `" + name + "`, expected " + std::string(expected_fit_modes));
}

// at() throws std::out_of_range for a mode that has no name in the table.
OrderedJson to_json_value(FitMode mode) { return std::string(fit_mode_names.at(static_cast<std::size_t>(mode))); }

// An empty optional becomes an explicit null, so its key still appears in the output. FitMode
// takes its own branch in order to be written by name.
template <class T>
OrderedJson optional_json(const std::optional<T>& value) {
    if (!value) return nullptr;
    if constexpr (std::is_same_v<T, FitMode>) return to_json_value(*value);
    else return OrderedJson(*value);
}

template <class M>
OrderedJson member_json(const M& value) {
    if constexpr (is_optional<M>::value) return optional_json(value);
    else return OrderedJson(value);
}

using upscale::JobOptions;

// The options both requests carry, by name in member order; read and written from this list.
constexpr auto job_option_fields = std::tuple{
    field("model", &JobOptions::model),
    field("scale", &JobOptions::scale),
    field("target_size", &JobOptions::target_size),
    field("fit_mode", &JobOptions::fit_mode),
    field("output_format", &JobOptions::output_format),
    field("jpg_quality", &JobOptions::jpg_quality),
    field("force_cpu", &JobOptions::force_cpu),
};

// A request: its own leading fields, then the job options (its member `options`).
template <class Request, class... Lead>
Result<Request> decode_request(const Value& value, std::string_view struct_name, const Lead&... lead) {
    // Unpacks the option list into separate arguments. The leading fields come first, so in the
    // array form the paths are elements 0 and 1 and "model" is element 2.
    return std::apply(
        [&](const auto&... option) {
            return decode_record<Request>(value, struct_name, lead..., within(&Request::options, option)...);
        },
        job_option_fields);
}

// Writes the options beside the request's own keys, not in a nested object, which is the flat
// shape decode_request reads. Call it after the leading keys are set to keep the member order.
void put_job_options(OrderedJson& j, const JobOptions& options) {
    std::apply([&](const auto&... f) { ((j[std::string(f.name)] = member_json(options.*f.member)), ...); },
               job_option_fields);
}

}  // namespace

template <>
Result<std::string> decode(const Value& value) {
    if (value.kind != Kind::string) return invalid_type(value, "a string");
    return value.text;
}

template <>
Result<bool> decode(const Value& value) {
    if (value.kind != Kind::boolean) return invalid_type(value, "a boolean");
    return value.boolean;
}

template <>
Result<std::uint8_t> decode(const Value& value) {
    return decode_unsigned<std::uint8_t>(value, "u8");
}

template <>
Result<std::uint32_t> decode(const Value& value) {
    return decode_unsigned<std::uint32_t>(value, "u32");
}

template <>
Result<std::uint64_t> decode(const Value& value) {
    return decode_unsigned<std::uint64_t>(value, "u64");
}

// One element that is not a string fails the whole list; an empty array gives an empty list.
template <>
Result<std::vector<std::string>> decode(const Value& value) {
    if (value.kind != Kind::array) return invalid_type(value, "a list of strings");
    std::vector<std::string> list;
    list.reserve(value.elements.size());
    for (const Value& element : value.elements) {
        auto text = decode<std::string>(element);
        if (!text) return fail(std::move(text.error()));
        list.push_back(std::move(*text));
    }
    return list;
}

// Accepts the bare name or an object with the name as its only key.
template <>
Result<FitMode> decode(const Value& value) {
    if (value.kind == Kind::string) return fit_mode_by_name(value.text);
    if (value.kind == Kind::object) {
        // {"stretch": null}: the name as the only key, no value.
        if (value.members.size() != 1) return invalid_length(value.members.size(), "an object with one member");
        // The size check above guarantees that there is a first member.
        const json::Member& only = value.members.front();
        // The name is judged before the value, so an unknown name with a non-null value is
        // reported as an unknown variant.
        auto mode = fit_mode_by_name(only.key);
        if (!mode) return mode;
        if (only.value.kind != Kind::null) return invalid_type(only.value, "null");
        return mode;
    }
    return invalid_type(value, "enum FitMode");
}

template <>
Result<upscale::UpscaleRequest> decode(const Value& value) {
    using R = upscale::UpscaleRequest;
    // The order of these fields is part of the array form, so swapping them would exchange the two
    // paths there.
    return decode_request<R>(value, "UpscaleRequest", field("input_path", &R::input_path),
                             field("output_path", &R::output_path));
}

template <>
Result<upscale::BatchRequest> decode(const Value& value) {
    using R = upscale::BatchRequest;
    return decode_request<R>(value, "BatchRequest", field("input_paths", &R::input_paths),
                             field("output_dir", &R::output_dir));
}

OrderedJson to_json(FitMode mode) { return to_json_value(mode); }

OrderedJson to_json(const upscale::UpscaleRequest& r) {
    OrderedJson j = OrderedJson::object();
    j["input_path"] = r.input_path;
    j["output_path"] = r.output_path;
    put_job_options(j, r.options);
    return j;
}

OrderedJson to_json(const upscale::UpscaleResult& r) {
    OrderedJson j = OrderedJson::object();
    j["success"] = r.success;
    j["output_path"] = r.output_path;
    j["width"] = r.width;
    j["height"] = r.height;
    // Both keys are present in every result, null when there is nothing to tell.
    j["error"] = optional_json(r.error);
    j["mode"] = optional_json(r.mode);
    return j;
}

OrderedJson to_json(const upscale::BatchRequest& r) {
    OrderedJson j = OrderedJson::object();
    j["input_paths"] = r.input_paths;
    j["output_dir"] = r.output_dir;
    put_job_options(j, r.options);
    return j;
}

OrderedJson to_json(const upscale::BatchResult& r) {
    OrderedJson j = OrderedJson::object();
    j["total"] = r.total;
    j["success"] = r.success;
    j["failed"] = r.failed;
    OrderedJson results = OrderedJson::array();
    // Keeps the order of r.results, each entry in the same form as a single result.
    for (const auto& result : r.results) results.push_back(to_json(result));
    j["results"] = std::move(results);
    return j;
}

OrderedJson to_json(const upscale::EngineStatus& s) {
    OrderedJson j = OrderedJson::object();
    j["available"] = s.available;
    j["name"] = s.name;
    j["mode"] = s.mode;
    return j;
}

OrderedJson to_json(const upscale::GpuInfo& g) {
    OrderedJson j = OrderedJson::object();
    j["has_cuda"] = g.has_cuda;
    j["has_vulkan"] = g.has_vulkan;
    j["gpu_name"] = optional_json(g.gpu_name);
    j["vram_mb"] = optional_json(g.vram_mb);
    j["recommended_engine"] = g.recommended_engine;
    return j;
}

// Compact output on one line, with non-ASCII characters left unescaped. Invalid UTF-8 is replaced
// by U+FFFD; the library's default handler would throw on it.
std::string to_json_text(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace velmora::commands

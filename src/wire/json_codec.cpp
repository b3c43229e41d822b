/*
 * Turns JSON values into request records and argument types, and records back into JSON. Each
 * record has one constexpr tuple of fields, pairing a wire name with a member pointer. Its order
 * fixes the order of written members, the positions in array form and which missing field is named
 * first. Decoding a request runs through decode_fields and decode_record to decode_member, which
 * calls decode again for the field's type; to_json runs through encode_value and encode_record.
 * Failures travel up as message texts, and the first one ends the decoding. NUL characters in
 * paths are a separate step, check_paths.
 */
#include "wire/json_codec.h"

#include <array>
#include <limits>
#include <tuple>
#include <type_traits>

#include "base/name_table.h"
#include "platform/path_text.h"

namespace velmora::wire {
namespace {

using json::Value;
using Kind = Value::Kind;
using wire::FitMode;
namespace fs = std::filesystem;

std::unexpected<std::string> invalid_type(const Value& found, std::string_view expected) {
    return fail("invalid type: " + json::describe(found) + ", expected " + std::string(expected));
}

std::unexpected<std::string> invalid_value(const Value& found, std::string_view expected) {
    return fail("invalid value: " + json::describe(found) + ", expected " + std::string(expected));
}

std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected) {
    return fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

template <class U>
Result<U> decode_unsigned(const Value& value, std::string_view expected) {
    // Numbers of the wrong size and of the wrong kind fail with different texts. For u8, 255
    // passes, 256 and -1 are an invalid value, while 4.0 or "4" is an invalid type: a floating
    // number is refused even when it is whole.
    switch (value.kind) {
        case Kind::unsigned_integer:
            if (value.unsigned_integer > std::numeric_limits<U>::max()) return invalid_value(value, expected);
            return static_cast<U>(value.unsigned_integer);
        case Kind::negative_integer:
        case Kind::big_integer: return invalid_value(value, expected);
        default: return invalid_type(value, expected);
    }
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// An optional member goes to decode_optional with its inner type, so null means none; for a plain
// member null reaches decode<M> and fails as a wrong type.
template <class M>
Result<M> decode_member(const Value& value) {
    if constexpr (is_optional<M>::value) {
        return decode_optional<typename M::value_type>(value);
    } else {
        return decode<M>(value);
    }
}

// A wire name tied to a member pointer. decode_record and encode_record use just `type`, `name`
// and `in()`, so PartField, which offers the same three, can stand in the same list.
template <class Record, class M>
struct Field {
    using type = M;
    std::string_view name;
    M Record::*member;
    M& in(Record& record) const { return record.*member; }
    const M& in(const Record& record) const { return record.*member; }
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
    const M& in(const Record& record) const { return record.*part.*member; }
};

// Lifts a field of the part to a field of the whole record: within(&UpscaleRequest::options,
// field("scale", &JobOptions::scale)) keeps the name `scale` and reaches record.options.scale.
template <class Record, class Part, class M>
constexpr PartField<Record, Part, M> within(Part Record::*part, const Field<Part, M>& f) {
    return {f.name, part, f.member};
}

// Decodes `value` into field `f` of `record`.
template <class Record, class F>
Status decode_field(Record& record, const F& f, const Value& value) {
    VELMORA_ASSIGN_OR_RETURN(f.in(record), decode_member<typename F::type>(value));
    return {};
}

// A record is read from an object (members by name, unknown names skipped, each known name at
// most once, required members checked at the end) or from an array of all its values in
// member order.
template <class Record, class... F>
Result<Record> decode_record(const Value& value, std::string_view struct_name, const F&... fields) {
    constexpr std::size_t count = sizeof...(F);
    // Value-initialised, so whatever the field list leaves out keeps its default: a decoded
    // request has strip_metadata false, and a batch request also has no output_subdirs and
    // skip_existing false.
    Record record{};

    if (value.kind == Kind::object) {
        std::array<bool, count> seen{};
        for (const json::Member& member : value.members) {
            Status decoded;
            std::size_t index = 0;
            // True once the member is the field's (the fold stops there).
            auto try_field = [&](const auto& f) {
                // Counted before the name is compared, so that fields passed over move the index
                // too and `i` stays this field's place in `seen`.
                const std::size_t i = index++;
                if (member.key != f.name) return false;
                // A repeated name fails without its second value being decoded, so
                // {"scale":2,"scale":"x"} reports the duplicate and not the wrong type.
                if (seen[i]) {
                    decoded = fail("duplicate field `" + std::string(f.name) + "`");
                } else {
                    seen[i] = true;
                    decoded = decode_field(record, f, member.value);
                }
                return true;
            };
            (try_field(fields) || ...);
            // Still a success when no field matched, which is how unknown names are skipped.
            // Otherwise the first bad member in text order ends the decoding, before missing
            // fields are looked for.
            VELMORA_TRY(decoded);
        }
        Status present;
        std::size_t index = 0;
        // False at the first required field left out (the fold stops there).
        auto check_present = [&](const auto& f) {
            using M = typename std::remove_cvref_t<decltype(f)>::type;
            // The index moves on whether or not the field was seen, as the left operand is
            // evaluated in each call. An optional field left out passes and stays empty. For an
            // empty object the first required field is named, which for a request is `input_path`
            // or `input_paths`.
            if (seen[index++] || is_optional<M>::value) return true;
            present = fail("missing field `" + std::string(f.name) + "`");
            return false;
        };
        (check_present(fields) && ...);
        VELMORA_TRY(present);
        return record;
    }

    if (value.kind == Kind::array) {
        const std::size_t length = value.elements.size();
        Status decoded;
        std::size_t index = 0;
        // False after the last element or at the first that fails (the fold stops there).
        auto take_element = [&](const auto& f) {
            // Stopping here leaves `decoded` a success, so a short array is reported by the length
            // check below.
            if (index >= length) return false;
            decoded = decode_field(record, f, value.elements[index++]);
            return decoded.has_value();
        };
        (take_element(fields) && ...);
        VELMORA_TRY(decoded);
        // Lengths are compared after the elements, so a wrong element is reported ahead of a wrong
        // length. Optional fields count here as well: an UpscaleRequest array needs all 9 values,
        // with null for none, and one of 2 valid paths fails with "invalid length 2, expected
        // struct UpscaleRequest with 9 elements".
        if (length < count)
            return invalid_length(
                length, "struct " + std::string(struct_name) + " with " + std::to_string(count) + " elements");
        if (length > count) return invalid_length(length, "fewer elements in array");
        return record;
    }

    return invalid_type(value, "struct " + std::string(struct_name));
}

Result<FitMode> fit_mode_by_name(const std::string& name) {
    if (auto mode = enum_by_name(wire::kFitModeNames, name)) return *mode;
    return fail("unknown variant `" + name + "`, expected one of " + quoted_names(wire::kFitModeNames));
}

// The JSON of one member value; records by their own field lists.
Value encode_value(bool value) { return value; }
Value encode_value(std::uint8_t value) { return value; }
Value encode_value(std::uint32_t value) { return value; }
Value encode_value(std::uint64_t value) { return value; }
Value encode_value(const std::string& value) { return value; }
Value encode_value(const fs::path& value) { return platform::path_to_utf8(value); }
Value encode_value(FitMode value) { return std::string(enum_name(wire::kFitModeNames, value)); }
Value encode_value(image::OutputFormat value) { return std::string(image::output_extension(value)); }
// Declared ahead of the list template, whose call for BatchResult::results must find it there:
// argument-dependent lookup does not reach into the unnamed namespace. The body has to wait for
// upscale_result_fields.
Value encode_value(const wire::UpscaleResult& value);
template <class T>
Value encode_value(const std::optional<T>& value) {
    // None is written as null and the key stays, so a record's object has the same members
    // whatever its optionals hold.
    if (!value) return Value();
    return encode_value(*value);
}
template <class T>
Value encode_value(const std::vector<T>& list) {
    Value out = Value::array();
    for (const T& element : list) out.push(encode_value(element));
    return out;
}

// An object with the fields in list order.
template <class Record, class Fields>
Value encode_record(const Record& record, const Fields& fields) {
    Value j = Value::object();
    std::apply([&](const auto&... f) { (j.add(std::string(f.name), encode_value(f.in(record))), ...); }, fields);
    return j;
}

using wire::JobOptions;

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

using wire::BatchRequest;
using wire::BatchResult;
using wire::EngineStatus;
using wire::GpuInfo;
using wire::UpscaleRequest;
using wire::UpscaleResult;

// A request: its own leading fields, then the job options (its member `options`).
template <class Request, class... Lead>
constexpr auto request_fields(const Lead&... lead) {
    // Unpacks job_option_fields and wraps each option for Request, behind the leading fields. Both
    // requests end up with 2 leading fields and 7 options, so in array form `model` has index 2
    // and `force_cpu` index 8.
    return std::apply(
        [&](const auto&... option) {
            return std::tuple{lead..., within(&Request::options, option)...};
        },
        job_option_fields);
}

// Each record's members by name in wire order; read and written from these lists.
constexpr auto upscale_request_fields = request_fields<UpscaleRequest>(
    field("input_path", &UpscaleRequest::input_path), field("output_path", &UpscaleRequest::output_path));
// output_subdirs and skip_existing have no entry, so they are neither read nor written here. A new
// entry anywhere but at the end would shift the positions of the array form.
constexpr auto batch_request_fields = request_fields<BatchRequest>(field("input_paths", &BatchRequest::input_paths),
                                                                   field("output_dir", &BatchRequest::output_dir));
// This list and the three after it are used for encoding alone: decode has record specialisations
// just for the two requests. Renaming or moving an entry changes what readers of the results get,
// not what is accepted here.
constexpr auto upscale_result_fields = std::tuple{
    field("success", &UpscaleResult::success), field("output_path", &UpscaleResult::output_path),
    field("width", &UpscaleResult::width),     field("height", &UpscaleResult::height),
    field("error", &UpscaleResult::error),     field("mode", &UpscaleResult::mode),
};
constexpr auto batch_result_fields = std::tuple{
    field("total", &BatchResult::total),
    field("success", &BatchResult::success),
    field("failed", &BatchResult::failed),
    field("results", &BatchResult::results),
    field("skipped", &BatchResult::skipped),
};
constexpr auto engine_status_fields = std::tuple{
    field("available", &EngineStatus::available),
    field("name", &EngineStatus::name),
    field("mode", &EngineStatus::mode),
};
constexpr auto gpu_info_fields = std::tuple{
    field("has_cuda", &GpuInfo::has_cuda),
    field("has_vulkan", &GpuInfo::has_vulkan),
    field("gpu_name", &GpuInfo::gpu_name),
    field("vram_mb", &GpuInfo::vram_mb),
    field("recommended_engine", &GpuInfo::recommended_engine),
    field("vulkan_device", &GpuInfo::vulkan_device),
    field("vulkan_device_type", &GpuInfo::vulkan_device_type),
};

template <class Record, class Fields>
Result<Record> decode_fields(const Value& value, std::string_view struct_name, const Fields& fields) {
    return std::apply([&](const auto&... f) { return decode_record<Record>(value, struct_name, f...); }, fields);
}

Value encode_value(const UpscaleResult& value) { return encode_record(value, upscale_result_fields); }

// The text of a string value, not copied.
Result<std::string_view> string_text(const Value& value) {
    // The kind decides, not `text`: big integers and floating numbers keep their digits in `text`
    // too. The view returned points into `value` and is valid just as long as that is.
    if (value.kind != Kind::string) return invalid_type(value, "a string");
    return std::string_view(value.text);
}

}  // namespace

template <>
Result<std::string> decode(const Value& value) {
    VELMORA_ASSIGN_OR_RETURN(const std::string_view text, string_text(value));
    return std::string(text);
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

template <>
Result<fs::path> decode(const Value& value) {
    VELMORA_ASSIGN_OR_RETURN(const std::string_view text, string_text(value));
    return platform::path_from_utf8(text);
}

template <>
Result<std::vector<fs::path>> decode(const Value& value) {
    if (value.kind != Kind::array) return invalid_type(value, "a list of strings");
    std::vector<fs::path> list;
    list.reserve(value.elements.size());
    // The first element that fails ends the loop, and its text stands for the entire list without
    // naming the position. An empty array gives an empty list.
    for (const Value& element : value.elements) {
        VELMORA_ASSIGN_OR_RETURN(fs::path path, decode<fs::path>(element));
        list.push_back(std::move(path));
    }
    return list;
}

template <>
Result<image::OutputFormat> decode(const Value& value) {
    VELMORA_ASSIGN_OR_RETURN(const std::string text, decode<std::string>(value));
    return image::output_format_from_text(text);
}

template <>
Result<FitMode> decode(const Value& value) {
    // Two forms name a mode: "stretch" and {"stretch": null}. Both end in fit_mode_by_name, so an
    // unknown name gives the same text in either.
    if (value.kind == Kind::string) return fit_mode_by_name(value.text);
    if (value.kind == Kind::object) {
        // {"stretch": null}: the name as the only key, no value.
        if (value.members.size() != 1) return invalid_length(value.members.size(), "an object with one member");
        const json::Member& only = value.members.front();
        // The key is looked up before the value is looked at: {"x": 1} fails for the unknown
        // variant, {"stretch": 1} for not being null. The size check above makes front() valid.
        VELMORA_ASSIGN_OR_RETURN(const FitMode mode, fit_mode_by_name(only.key));
        if (only.value.kind != Kind::null) return invalid_type(only.value, "null");
        return mode;
    }
    return invalid_type(value, "enum FitMode");
}

template <>
Result<UpscaleRequest> decode(const Value& value) {
    return decode_fields<UpscaleRequest>(value, "UpscaleRequest", upscale_request_fields);
}

template <>
Result<BatchRequest> decode(const Value& value) {
    return decode_fields<BatchRequest>(value, "BatchRequest", batch_request_fields);
}

Status check_paths(const fs::path& path) { return platform::check_path(path); }

Status check_paths(const std::vector<fs::path>& paths) {
    for (const fs::path& path : paths) VELMORA_TRY(platform::check_path(path));
    return {};
}

Status check_paths(const UpscaleRequest& request) {
    VELMORA_TRY(platform::check_path(request.input_path));
    return platform::check_path(request.output_path);
}

Status check_paths(const BatchRequest& request) {
    VELMORA_TRY(platform::check_path(request.output_dir));
    return check_paths(request.input_paths);
}

json::Value to_json(const fs::path& path) { return encode_value(path); }
json::Value to_json(const std::optional<fs::path>& path) { return encode_value(path); }
json::Value to_json(const std::vector<fs::path>& paths) { return encode_value(paths); }
json::Value to_json(FitMode mode) { return encode_value(mode); }
// strip_metadata is not written, so a request encoded and decoded again comes back with it false.
json::Value to_json(const UpscaleRequest& r) { return encode_record(r, upscale_request_fields); }
json::Value to_json(const UpscaleResult& r) { return encode_record(r, upscale_result_fields); }
json::Value to_json(const BatchRequest& r) { return encode_record(r, batch_request_fields); }
json::Value to_json(const BatchResult& r) { return encode_record(r, batch_result_fields); }
json::Value to_json(const EngineStatus& s) { return encode_record(s, engine_status_fields); }
json::Value to_json(const GpuInfo& g) { return encode_record(g, gpu_info_fields); }

}  // namespace velmora::wire

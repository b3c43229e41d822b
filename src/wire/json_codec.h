#pragma once
// JSON form of the job and hardware records: encoding of every record, decoding of the two
// requests and of the plain argument types, with the reader's message texts on failure. Both
// directions work on json::Value.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "wire/json_value.h"
#include "wire/records.h"

namespace velmora::wire {

// Objects keep the members in the order the records list them. Paths are UTF-8 text (see
// platform::path_to_utf8), none is null.
json::Value to_json(const std::filesystem::path& path);
json::Value to_json(const std::optional<std::filesystem::path>& path);
json::Value to_json(const std::vector<std::filesystem::path>& paths);
json::Value to_json(wire::FitMode mode);
json::Value to_json(const wire::UpscaleRequest& request);
json::Value to_json(const wire::UpscaleResult& result);
json::Value to_json(const wire::BatchRequest& request);
json::Value to_json(const wire::BatchResult& result);
json::Value to_json(const wire::EngineStatus& status);
json::Value to_json(const wire::GpuInfo& info);

// Compact JSON text; text that is not valid UTF-8 is written with U+FFFD in its place.
inline std::string to_json_text(const json::Value& value) { return json::write(value); }

// Decoding of one JSON value into T. Supported: std::string, bool, std::uint8_t,
// std::uint32_t, std::uint64_t, std::filesystem::path (UTF-8 text) and a list of them,
// wire::FitMode, image::OutputFormat, wire::UpscaleRequest, wire::BatchRequest, and
// std::optional of these (null = none).
template <class T>
Result<T> decode(const json::Value& value);

template <>
Result<std::string> decode(const json::Value& value);
template <>
Result<bool> decode(const json::Value& value);
template <>
Result<std::uint8_t> decode(const json::Value& value);
template <>
Result<std::uint32_t> decode(const json::Value& value);
template <>
Result<std::uint64_t> decode(const json::Value& value);
template <>
Result<std::filesystem::path> decode(const json::Value& value);
template <>
Result<std::vector<std::filesystem::path>> decode(const json::Value& value);
template <>
Result<image::OutputFormat> decode(const json::Value& value);
template <>
Result<wire::FitMode> decode(const json::Value& value);
template <>
Result<wire::UpscaleRequest> decode(const json::Value& value);
template <>
Result<wire::BatchRequest> decode(const json::Value& value);

template <class T>
Result<std::optional<T>> decode_optional(const json::Value& value) {
    if (value.kind == json::Value::Kind::null) return std::optional<T>{};
    VELMORA_ASSIGN_OR_RETURN(T inner, decode<T>(value));
    return std::optional<T>(std::move(inner));
}

// Decoded paths hold no NUL: the system would stop reading such a name at the NUL and open
// another file than the one its text names. A path that holds one is refused with
// "Pfad enthält ein NUL-Zeichen: {}" (platform::check_path). This is no decoding failure: a call
// answers every decoding failure of its arguments first, and this refusal with its text alone.
// Empty text stays a path; the jobs refuse it with the texts of the step that needs it.
Status check_paths(const std::filesystem::path& path);
Status check_paths(const std::vector<std::filesystem::path>& paths);
// input_path, then output_path.
Status check_paths(const wire::UpscaleRequest& request);
// output_dir, then input_paths: the folder is the first thing a batch touches.
Status check_paths(const wire::BatchRequest& request);
inline Status check_paths(const std::string&) { return {}; }
inline Status check_paths(bool) { return {}; }
template <class T>
Status check_paths(const std::optional<T>& value) {
    return value ? check_paths(*value) : Status{};
}

// Parses `text` and decodes it in one step.
template <class T>
Result<T> decode_text(std::string_view text) {
    VELMORA_ASSIGN_OR_RETURN(const json::Value value, json::parse(text));
    return decode<T>(value);
}

}  // namespace velmora::wire

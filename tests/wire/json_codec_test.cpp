/*
 * Pins down the exact text contract between JSON and the request and result records, in both
 * directions. Decoding tests feed literal JSON to decode_text and compare either the whole record
 * or the whole error message, so rewording a message breaks them. Encoding tests go through
 * to_json and then to_json_text, and the round-trip test joins the two directions. The last test
 * runs check_paths on requests that have already been decoded, because a path can be valid JSON
 * and still be refused. Most tests are tables walked by one loop, with expected values built from
 * the shared fragments and helper at the top.
 */
#include "wire/json_codec.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmora::wire {
namespace {

using wire::BatchRequest;
using wire::BatchResult;
using wire::EngineStatus;
using wire::FitMode;
using wire::GpuInfo;
using wire::UpscaleRequest;
using wire::UpscaleResult;

// An object body without its braces, so a case can wrap it in "{" and "}" and append members, each
// starting with a comma. It leaves out scale because a second scale would be a duplicate; cases
// that vary scale build on this one.
const std::string no_scale = R"("input_path":"in.png","output_path":"out.png","model":"realesrgan-x4plus")";
// Built from no_scale during static initialisation, which follows definition order within one
// source file, so it has to stay below it.
const std::string required = no_scale + R"(,"scale":4)";

// The record that the text in `required` decodes to. The two must change together, because many
// accepted cases compare against this value. Optional members are left at the record's own
// defaults.
UpscaleRequest minimal_request() {
    UpscaleRequest r;
    r.input_path = "in.png";
    r.output_path = "out.png";
    r.options.model = "realesrgan-x4plus";
    r.options.scale = 4;
    return r;
}

TEST(UpscaleRequestJson, AcceptedForms) {
    // Each case edits its own fresh minimal request, so a row states just its difference and
    // cannot affect another row.
    const auto with = [](auto change) {
        UpscaleRequest r = minimal_request();
        change(r);
        return r;
    };
    // The rows cover member order, unknown keys and null. Keys match by exact case, so "Model":5
    // is merely unknown: it is skipped, its number never clashes with the string type of model,
    // and repeating "unknown" is no duplicate error. A null option decodes the same as one left
    // out. fit_mode may be a plain string or an object with one member whose value is null.
    const struct {
        std::string json;
        UpscaleRequest expected;
    } cases[] = {
        {"{" + required + "}", minimal_request()},
        {R"({"scale":4,"model":"realesrgan-x4plus","output_path":"out.png","input_path":"in.png"})", minimal_request()},
        {"{" + required + R"(,"unknown":[1,{"x":2}],"Model":5,"unknown":0})", minimal_request()},
        {"{" + required +
             R"(,"target_size":null,"fit_mode":null,"output_format":null,"jpg_quality":null,"force_cpu":null})",
         minimal_request()},
        {"{" + required +
             R"(,"target_size":3000,"fit_mode":"crop_center","output_format":"png","jpg_quality":80,"force_cpu":true})",
         with([](UpscaleRequest& r) {
             r.options.target_size = 3000;
             r.options.fit_mode = FitMode::crop_center;
             r.options.output_format = image::OutputFormat::png;
             r.options.jpg_quality = 80;
             r.options.force_cpu = true;
         })},
        {"{" + required + R"(,"force_cpu":false})", with([](UpscaleRequest& r) { r.options.force_cpu = false; })},
        {"{" + required + R"(,"fit_mode":"fill_black"})",
         with([](UpscaleRequest& r) { r.options.fit_mode = FitMode::fill_black; })},
        {"{" + required + R"(,"fit_mode":"stretch"})",
         with([](UpscaleRequest& r) { r.options.fit_mode = FitMode::stretch; })},
        {"{" + required + R"(,"fit_mode":"none"})",
         with([](UpscaleRequest& r) { r.options.fit_mode = FitMode::none; })},
        {"{" + required + R"(,"fit_mode":{"stretch":null}})",
         with([](UpscaleRequest& r) { r.options.fit_mode = FitMode::stretch; })},
        {"{" + no_scale + R"(,"scale":0})", with([](UpscaleRequest& r) { r.options.scale = 0; })},
        {"{" + required + R"(,"jpg_quality":255,"target_size":4294967295,"target_size_":1})",
         with([](UpscaleRequest& r) {
             // 255 and 4294967295 are the largest values a u8 and a u32 hold; one more of either
             // is refused in the rejection table. The key "target_size_" also shows that names are
             // matched whole, not by prefix.
             r.options.jpg_quality = 255;
             r.options.target_size = 4294967295u;
         })},
        {R"({"input_path":"","output_path":"","model":"","scale":255})", with([](UpscaleRequest& r) {
             // Empty strings and a scale of 0 or 255 decode without complaint: decoding checks
             // type and integer range, not whether the values make sense for an upscale.
             r.input_path = r.output_path = r.options.model = "";
             r.options.scale = 255;
         })},
        {R"(["in.png","out.png","realesrgan-x4plus",4,null,null,null,null,null])", minimal_request()},
        {R"(["in.png","out.png","realesrgan-x4plus",4,7000,"none","jpg",100,false])", with([](UpscaleRequest& r) {
             // In the array form position replaces the key: input_path, output_path, model, scale,
             // target_size, fit_mode, output_format, jpg_quality, force_cpu. Reordering the
             // record's members therefore changes what existing arrays mean.
             r.options.target_size = 7000;
             r.options.fit_mode = FitMode::none;
             r.options.output_format = image::OutputFormat::jpg;
             r.options.jpg_quality = 100;
             r.options.force_cpu = false;
         })},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_text<UpscaleRequest>(c.json);
        // ASSERT leaves the test at the first failure, which keeps the next line from
        // dereferencing a result that holds no value. The streamed error() is evaluated only when
        // the assertion has failed.
        ASSERT_TRUE(decoded) << c.json << "\n" << decoded.error();
        EXPECT_EQ(*decoded, c.expected) << c.json;
    }
}

TEST(UpscaleRequestJson, OnlyTheExactTextPngIsPng) {
    using image::OutputFormat;
    // Unlike fit_mode, which rejects an unknown name, output_format maps any other string to jpg.
    // The match is on the exact text, so "PNG" and "png " with a trailing space both give jpg, as
    // does the empty string.
    const std::pair<const char*, OutputFormat> cases[] = {
        {"png", OutputFormat::png},  {"jpg", OutputFormat::jpg},      {"jpeg", OutputFormat::jpg},
        {"webp", OutputFormat::jpg}, {"PNG", OutputFormat::jpg},      {"", OutputFormat::jpg},
        {"png ", OutputFormat::jpg}, {"a/../png", OutputFormat::jpg},
    };
    for (const auto& [text, format] : cases) {
        // The text is pasted between quotes as it stands, so a new row containing a quote or
        // backslash must already be escaped for JSON.
        const auto decoded = decode_text<UpscaleRequest>("{" + required + R"(,"output_format":")" + text + "\"}");
        ASSERT_TRUE(decoded) << text << "\n" << decoded.error();
        EXPECT_EQ(decoded->options.output_format, format) << text;
    }
}

// The comparison with minimal_request() cannot notice a changed default, since both sides would
// pick it up. Checking the members directly does: a default jpg_quality of 80, for instance, would
// fail here.
TEST(UpscaleRequestJson, MinimalRequestLeavesEveryOptionAbsent) {
    const auto decoded = decode_text<UpscaleRequest>("{" + required + "}");
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->options.target_size);
    EXPECT_FALSE(decoded->options.fit_mode);
    EXPECT_FALSE(decoded->options.output_format);
    EXPECT_FALSE(decoded->options.jpg_quality);
    EXPECT_FALSE(decoded->options.force_cpu);
}

TEST(UpscaleRequestJson, RejectedWithTheReadersMessage) {
    // Missing fields are looked for only after the members are read, and in record order:
    // {"scale":4} names input_path, while {"model":"m","model":"n"} reports the duplicate although
    // three fields are missing. A repeated known key is an error even when its first value was
    // null.
    const struct {
        // Numbers are judged by how they are written. 4.0 and 3e3 are floating point and so the
        // wrong type, even though their values are whole, while 256 is an integer of the right
        // type but out of range for u8. Integers beyond 64 bits, such as 18446744073709551616,
        // still count as integers and are quoted digit for digit.
        std::string json;
        // Array faults also follow reading order: ["in.png","out.png","m",4.0] reports the float
        // before the short length is noticed. Too few elements and too many have different
        // wording, as the rows with 8 and 10 elements show.
        std::string error;
    } cases[] = {
        {R"({"input_path":"a","output_path":"b","model":"m"})", "missing field `scale`"},
        {R"({"scale":4})", "missing field `input_path`"},
        {R"({"input_path":"a","scale":4})", "missing field `output_path`"},
        {R"({"input_path":"a","output_path":"b","scale":4})", "missing field `model`"},
        {"{}", "missing field `input_path`"},
        {"{" + required + R"(,"model":"other"})", "duplicate field `model`"},
        {"{" + required + R"(,"target_size":null,"target_size":5})", "duplicate field `target_size`"},
        // The first fault in text order wins.
        {R"({"model":"m","model":"n","scale":"x"})", "duplicate field `model`"},
        {R"({"scale":"x","model":"m","model":"n"})", R"(invalid type: string "x", expected u8)"},
        {R"({"model":"m","model":"n"})", "duplicate field `model`"},
        {"{" + no_scale + R"(,"scale":4.0})", "invalid type: floating point 4.0, expected u8"},
        {"{" + no_scale + R"(,"scale":"4"})", R"(invalid type: string "4", expected u8)"},
        {"{" + no_scale + R"(,"scale":true})", "invalid type: boolean true, expected u8"},
        {"{" + no_scale + R"(,"scale":null})", "invalid type: null, expected u8"},
        {"{" + no_scale + R"(,"scale":[4]})", "invalid type: array, expected u8"},
        {"{" + no_scale + R"(,"scale":256})", "invalid value: integer 256, expected u8"},
        {"{" + no_scale + R"(,"scale":-1})", "invalid value: integer -1, expected u8"},
        {"{" + no_scale + R"(,"scale":18446744073709551616})",
         "invalid value: integer 18446744073709551616, expected u8"},
        {"{" + required + R"(,"jpg_quality":256})", "invalid value: integer 256, expected u8"},
        {"{" + required + R"(,"jpg_quality":95.5})", "invalid type: floating point 95.5, expected u8"},
        {"{" + required + R"(,"target_size":4294967296})", "invalid value: integer 4294967296, expected u32"},
        {"{" + required + R"(,"target_size":-3000})", "invalid value: integer -3000, expected u32"},
        {"{" + required + R"(,"target_size":3e3})", "invalid type: floating point 3e3, expected u32"},
        {"{" + required + R"(,"target_size":"3000"})", R"(invalid type: string "3000", expected u32)"},
        {"{" + required + R"(,"force_cpu":1})", "invalid type: integer 1, expected a boolean"},
        {"{" + required + R"(,"force_cpu":"true"})", R"(invalid type: string "true", expected a boolean)"},
        {"{" + required + R"(,"output_format":5})", "invalid type: integer 5, expected a string"},
        {R"({"input_path":null,"output_path":"b","model":"m","scale":4})", "invalid type: null, expected a string"},
        {R"({"input_path":"a","output_path":{},"model":"m","scale":4})", "invalid type: object, expected a string"},
        {"{" + required + R"(,"fit_mode":"FILL_BLACK"})",
         "unknown variant `FILL_BLACK`, expected one of `fill_black`, `crop_center`, `stretch`, `none`"},
        {"{" + required + R"(,"fit_mode":""})",
         "unknown variant ``, expected one of `fill_black`, `crop_center`, `stretch`, `none`"},
        {"{" + required + R"(,"fit_mode":{"Stretch":null}})",
         "unknown variant `Stretch`, expected one of `fill_black`, `crop_center`, `stretch`, `none`"},
        {"{" + required + R"(,"fit_mode":{"stretch":1}})", "invalid type: integer 1, expected null"},
        {"{" + required + R"(,"fit_mode":{}})", "invalid length 0, expected an object with one member"},
        {"{" + required + R"(,"fit_mode":{"stretch":null,"none":null}})",
         "invalid length 2, expected an object with one member"},
        {"{" + required + R"(,"fit_mode":2})", "invalid type: integer 2, expected enum FitMode"},
        {"{" + required + R"(,"fit_mode":["stretch"]})", "invalid type: array, expected enum FitMode"},
        {R"(["in.png","out.png","m",4])", "invalid length 4, expected struct UpscaleRequest with 9 elements"},
        {R"([])", "invalid length 0, expected struct UpscaleRequest with 9 elements"},
        {R"(["in.png","out.png","m",4,null,null,null,null])",
         "invalid length 8, expected struct UpscaleRequest with 9 elements"},
        {R"(["in.png","out.png","m",4,null,null,null,null,null,null])",
         "invalid length 10, expected fewer elements in array"},
        {R"(["in.png","out.png","m",4.0])", "invalid type: floating point 4.0, expected u8"},
        {R"(["in.png",null,"m",4,null,null,null,null,null])", "invalid type: null, expected a string"},
        {R"("in.png")", R"(invalid type: string "in.png", expected struct UpscaleRequest)"},
        {"null", "invalid type: null, expected struct UpscaleRequest"},
        {"4", "invalid type: integer 4, expected struct UpscaleRequest"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_text<UpscaleRequest>(c.json);
        // error() may be read only on a failed decode, so this assertion has to come before the
        // comparison.
        ASSERT_FALSE(decoded) << c.json;
        EXPECT_EQ(decoded.error(), c.error) << c.json;
    }
}

TEST(BatchRequestJson, DecodesBothFormsAndReportsFaults) {
    BatchRequest expected;
    expected.input_paths = {"a.png", "b.jpg"};
    expected.output_dir = "out";
    expected.options.model = "realesrgan-x4plus";
    expected.options.scale = 2;
    // Zero is a present value and must not be confused with an absent target_size. The three
    // options not set here are omitted in the object text and null in the array text.
    expected.options.target_size = 0;
    expected.options.fit_mode = FitMode::fill_black;

    // The object text spells fit_mode as {"fill_black":null} and the array text below as a plain
    // string, yet both must equal the same expected record.
    const auto object = decode_text<BatchRequest>(
        R"({"input_paths":["a.png","b.jpg"],"output_dir":"out","model":"realesrgan-x4plus","scale":2,"target_size":0,"fit_mode":{"fill_black":null}})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(*object, expected);
    const auto array =
        decode_text<BatchRequest>(R"([["a.png","b.jpg"],"out","realesrgan-x4plus",2,0,"fill_black",null,null,null])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, expected);
    // An empty input list is accepted, whereas leaving input_paths out altogether is a missing
    // field, as the table below shows.
    const auto empty = decode_text<BatchRequest>(R"({"input_paths":[],"output_dir":"o","model":"m","scale":4})");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->input_paths.empty());

    // A lone string is not promoted to a list of one, and a bad element is reported by its own
    // type: 7 in the list gives "expected a string", not "expected a list of strings".
    const struct {
        std::string json;
        std::string error;
    } cases[] = {
        {R"({"input_paths":[],"output_dir":"o","model":"m"})", "missing field `scale`"},
        {R"({"output_dir":"o","model":"m","scale":4})", "missing field `input_paths`"},
        {R"({"input_paths":[],"output_dir":"o","output_dir":"p","model":"m","scale":4})",
         "duplicate field `output_dir`"},
        {R"({"input_paths":"a.png","output_dir":"o","model":"m","scale":4})",
         R"(invalid type: string "a.png", expected a list of strings)"},
        {R"({"input_paths":["a.png",7],"output_dir":"o","model":"m","scale":4})",
         "invalid type: integer 7, expected a string"},
        {R"({"input_paths":[],"output_dir":"o","model":"m","scale":4,"target_size":-1})",
         "invalid value: integer -1, expected u32"},
        {R"({"input_paths":[],"output_dir":"o","model":"m","scale":4,"fit_mode":"Stretch"})",
         "unknown variant `Stretch`, expected one of `fill_black`, `crop_center`, `stretch`, `none`"},
        {R"([[],"o","m",4])", "invalid length 4, expected struct BatchRequest with 9 elements"},
        {R"([[],"o","m",4,null,null,null,null,null,1])", "invalid length 10, expected fewer elements in array"},
        {"true", "invalid type: boolean true, expected struct BatchRequest"},
    };
    for (const auto& c : cases) {
        const auto decoded = decode_text<BatchRequest>(c.json);
        ASSERT_FALSE(decoded) << c.json;
        EXPECT_EQ(decoded.error(), c.error) << c.json;
    }
}

TEST(RecordJson, EncodesMembersInRecordOrderWithNullForAbsent) {
    // These initialisers are positional: success, output_path, width, height, error, mode. An
    // absent optional is written as null, but an empty output_path stays "".
    UpscaleResult done{true, "/out/cat.png", 3000, 2000, std::nullopt, "gpu"};
    UpscaleResult no_output{false, "", 0, 0, "Kein Output", "cpu"};
    UpscaleResult failed{false, "", 0, 0, "Bild laden fehlgeschlagen: x", std::nullopt};
    const struct {
        // Holding the encoded value rather than the record lets rows for different record types
        // share one table; the loop then turns them all into text.
        json::Value json;
        // Compared character by character, so member order and the lack of spaces matter. The
        // options sit beside the paths instead of in a nested "options" object. In the raw strings
        // \n is a backslash and an n, which shows the real line break in the name being escaped.
        // 18446744073709551615 must appear exactly; passing it through a double would round it up
        // by one.
        std::string text;
    } cases[] = {
        {to_json(done),
         R"({"success":true,"output_path":"/out/cat.png","width":3000,"height":2000,"error":null,"mode":"gpu"})"},
        {to_json(no_output),
         R"({"success":false,"output_path":"","width":0,"height":0,"error":"Kein Output","mode":"cpu"})"},
        {to_json(BatchResult{2, 1, 1, {done, failed}, 3}),
         R"({"total":2,"success":1,"failed":1,"results":[{"success":true,"output_path":"/out/cat.png","width":3000,"height":2000,"error":null,"mode":"gpu"},)"
         R"({"success":false,"output_path":"","width":0,"height":0,"error":"Bild laden fehlgeschlagen: x","mode":null}],"skipped":3})"},
        {to_json(BatchResult{}), R"({"total":0,"success":0,"failed":0,"results":[],"skipped":0})"},
        {to_json(EngineStatus{true, "GPU A\nGPU B", "cuda"}),
         R"({"available":true,"name":"GPU A\nGPU B","mode":"cuda"})"},
        {to_json(EngineStatus{false, "CPU only", "cpu"}), R"({"available":false,"name":"CPU only","mode":"cpu"})"},
        {to_json(GpuInfo{true, false, "NVIDIA GeForce RTX 3080", 10240, "cuda"}),
         R"({"has_cuda":true,"has_vulkan":false,"gpu_name":"NVIDIA GeForce RTX 3080","vram_mb":10240,"recommended_engine":"cuda","vulkan_device":null,"vulkan_device_type":null})"},
        {to_json(GpuInfo{true, true, "", 18446744073709551615u, "cuda"}),
         R"({"has_cuda":true,"has_vulkan":true,"gpu_name":"","vram_mb":18446744073709551615,"recommended_engine":"cuda","vulkan_device":null,"vulkan_device_type":null})"},
        {to_json(GpuInfo{false, false, std::nullopt, std::nullopt, "cpu"}),
         R"({"has_cuda":false,"has_vulkan":false,"gpu_name":null,"vram_mb":null,"recommended_engine":"cpu","vulkan_device":null,"vulkan_device_type":null})"},
        {to_json(FitMode::crop_center), R"("crop_center")"},
        {to_json(
             UpscaleRequest{"in.png", "out.png", {"m", 4, std::nullopt, FitMode::stretch, std::nullopt, 80, false}}),
         R"({"input_path":"in.png","output_path":"out.png","model":"m","scale":4,"target_size":null,"fit_mode":"stretch",)"
         R"("output_format":null,"jpg_quality":80,"force_cpu":false})"},
        {to_json(
             BatchRequest{{"a.png"}, "o", {"m", 2, 3000, std::nullopt, image::OutputFormat::png, std::nullopt, true}}),
         R"({"input_paths":["a.png"],"output_dir":"o","model":"m","scale":2,"target_size":3000,"fit_mode":null,)"
         R"("output_format":"png","jpg_quality":null,"force_cpu":true})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.json), c.text);
}

TEST(RecordJson, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    // A name no UTF-8 text can spell: a stray byte on POSIX, an unpaired surrogate on Windows.
#ifdef _WIN32
    const std::filesystem::path name(L"/out/\xD800.png");
#else
    // The byte 0xFF never occurs in valid UTF-8. The dot ends the hex escape, which would
    // otherwise take in any hex digits that followed.
    const std::filesystem::path name("/out/\xff.png");
#endif
    const UpscaleResult result{true, name, 1, 1, std::nullopt, "cpu"};
    // EF BF BD is the UTF-8 form of U+FFFD. The single bad unit becomes one replacement character
    // on either platform, so one expected text serves both, and encoding still yields a complete
    // record.
    EXPECT_EQ(to_json_text(to_json(result)),
              "{\"success\":true,\"output_path\":\"/out/"
              "\xEF\xBF\xBD.png\",\"width\":1,\"height\":1,\"error\":null,\"mode\":\"cpu\"}");
}

TEST(RecordJson, RequestsSurviveEncodeAndDecode) {
    UpscaleRequest full = minimal_request();
    full.options.target_size = 9500;
    full.options.fit_mode = FitMode::none;
    full.options.output_format = image::OutputFormat::jpg;
    // Zero, and false on the next line, catch an encoder that tests the value instead of its
    // presence: it would write null, and the option would come back absent.
    full.options.jpg_quality = 0;
    full.options.force_cpu = false;
    for (const UpscaleRequest& r : {minimal_request(), full}) {
        const auto back = decode_text<UpscaleRequest>(to_json_text(to_json(r)));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, r);
    }
    // Here every option is set, so a member that is dropped or swapped on either side shows up as
    // a difference.
    BatchRequest batch{{"a", "b"}, "o", {"m", 2, 1, FitMode::stretch, image::OutputFormat::png, 80, true}};
    const auto back = decode_text<BatchRequest>(to_json_text(to_json(batch)));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, batch);
}

// A NUL in a path decodes (the call's other arguments still answer first) and is then refused,
// the request's paths in a fixed order, each NUL shown as \0.
TEST(RequestPaths, HoldingANulAreRefusedInOrder) {
    // Returns a callable rather than a result, so decoding and checking happen inside the loop
    // under that case's trace. The inner lambda captures by copy because in and out are gone once
    // the outer one returns.
    const auto upscale = [](std::string in, std::string out) {
        return [=] {
            const auto r = decode_text<UpscaleRequest>(R"({"input_path":")" + in + R"(","output_path":")" + out +
                                                       R"(","model":"m","scale":2})");
            // A failed decode becomes an error with its own prefix, so it matches neither an
            // accepted case nor a refused one. The explicit Status gives both branches of the
            // conditional a common type.
            return r ? check_paths(*r) : Status(fail("not decoded: " + r.error()));
        };
    };
    // inputs is the inside of a JSON list, with the quotes and commas already in it, while dir is
    // bare text that gets its quotes here.
    const auto batch = [](std::string inputs, std::string dir) {
        return [=] {
            const auto r = decode_text<BatchRequest>(R"({"input_paths":[)" + inputs + R"(],"output_dir":")" + dir +
                                                     R"(","model":"m","scale":2})");
            return r ? check_paths(*r) : Status(fail("not decoded: " + r.error()));
        };
    };
    const std::string refused = "Pfad enthält ein NUL-Zeichen: ";
    const struct {
        const char* name;
        std::function<Status()> check;
        // The order differs by request: an upscale names its input before its output, a batch its
        // output folder before its inputs. Text after a NUL is kept in the message, so a.png, NUL,
        // /../b.png is shown as a.png\0/../b.png.
        std::string error;  // empty: accepted
    } cases[] = {
        {"plain request", upscale("in.png", "out.png"), ""},
        {"empty paths", upscale("", ""), ""},
        {"input", upscale(R"(a.png\u0000/../b.png)", "out.png"), refused + "a.png\\0/../b.png"},
        {"output", upscale("in.png", R"(out\u0000.png)"), refused + "out\\0.png"},
        {"input before output", upscale(R"(i\u0000)", R"(o\u0000)"), refused + "i\\0"},
        {"plain batch", batch(R"("a.png","b.png")", "out"), ""},
        {"later input", batch(R"("a.png","b\u0000\u0000")", "out"), refused + "b\\0\\0"},
        {"output folder", batch(R"("a.png")", R"(o\u0000ut)"), refused + "o\\0ut"},
        {"output folder before inputs", batch(R"("a\u0000")", R"(o\u0000)"), refused + "o\\0"},
    };
    for (const auto& c : cases) {
        // Adds the case name to any failure below, since the compared messages do not say which
        // row they came from.
        SCOPED_TRACE(c.name);
        const Status checked = c.check();
        // Success is mapped to an empty string, so one comparison covers both outcomes: a path
        // wrongly accepted shows up as "" against the expected message.
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error);
    }
}

}  // namespace
}  // namespace velmora::wire

// Reading a call's arguments: our reader (SAX events into a tree that keeps repeated members,
// then the record decoder) against nlohmann's own DOM parse of the same text.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "wire/json_codec.h"

namespace {

using velmora::wire::decode;
using velmora::wire::json::parse;

// Adjacent raw string literals are joined by the compiler, so the JSON reaches the parsers as one
// unbroken line with no stray newlines.
std::string image_args() {
    return R"({"request":{"input_path":"/home/user/Bilder/Urlaub/strand_2026_07_14.jpg",)"
           R"("output_path":"/home/user/.vm_upscaler_tmp_1765000000000","model":"realesrgan-x4plus",)"
           R"("scale":4,"target_size":3000,"fit_mode":"fill_black","output_format":"jpg","jpg_quality":95,"force_cpu":false}})";
}

std::string batch_args(int inputs) {
    nlohmann::json paths = nlohmann::json::array();
    for (int i = 0; i < inputs; ++i) paths.push_back("/home/user/Bilder/Sammlung/bild_" + std::to_string(i) + ".png");
    // nlohmann reads a braced list of pairs that start with a string as an object, so this becomes
    // an object with the single member "request". Its default object type sorts keys, so dump()
    // writes input_paths first, whatever the order here.
    return nlohmann::json{{"request",
                           {{"input_paths", paths},
                            {"output_dir", "/home/user/out"},
                            {"model", "realesrgan-x4plus"},
                            {"scale", 4},
                            {"target_size", 4000}}}}
        .dump();
}

// The text is built by the caller before the timed loop, so just parsing and decoding are
// measured.
template <class Record>
void ours(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto args = parse(text);
        // The outer object holds one member, "request", and the record is decoded from that
        // member's value. A text with an empty outer object would leave front() with nothing to
        // return.
        auto record = decode<Record>(args->members.front().value);
        benchmark::DoNotOptimize(record);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Stops at the DOM tree, while ours() goes on to fill a typed record, so our figure includes one
// more step.
void peer_dom(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto dom = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(dom);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void image_ours(benchmark::State& s) { ours<velmora::wire::UpscaleRequest>(s, image_args()); }
void image_nlohmann_dom(benchmark::State& s) { peer_dom(s, image_args()); }
void batch1000_ours(benchmark::State& s) { ours<velmora::wire::BatchRequest>(s, batch_args(1000)); }
void batch1000_nlohmann_dom(benchmark::State& s) { peer_dom(s, batch_args(1000)); }

BENCHMARK(image_ours);
BENCHMARK(image_nlohmann_dom);
BENCHMARK(batch1000_ours);
BENCHMARK(batch1000_nlohmann_dom);

}  // namespace

BENCHMARK_MAIN();

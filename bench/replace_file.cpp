// Writing a small file through ReplacingFile into an empty folder and into one of 10,000 other
// files: every new file first sweeps its folder for what killed processes left, so the second
// shows what that listing costs.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/file_io.h"

namespace {

namespace fs = std::filesystem;

fs::path folder_of(std::size_t files) {
    const fs::path dir = fs::temp_directory_path() / ("velmora_bench_replace_" + std::to_string(files));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (std::size_t i = 0; i < files; ++i) std::ofstream(dir / ("photo_" + std::to_string(i) + ".png")) << "png";
    return dir;
}

void replace_small_file(benchmark::State& state) {
    const fs::path dir = folder_of(static_cast<std::size_t>(state.range(0)));
    const std::vector<std::uint8_t> bytes(64 << 10, 7);
    for (auto _ : state) {
        auto file = velmora::platform::ReplacingFile::create(dir / "out.png", false);
        if (!file || !file->write(bytes) || !file->commit()) state.SkipWithError("writing failed");
    }
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(replace_small_file)->Arg(0)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

// What progress reporting costs a job: the processor upscaler of a 1000 x 1000 RGB picture x4
// without a control, with a control and no sink, and with a sink that writes each report as a
// JSON event (the window's path). The three should not differ beyond noise.
#include <atomic>
#include <string>

#include <benchmark/benchmark.h>

#include "engine/job_control.h"
#include "image/raster_image.h"
#include "upscale/cpu_upscale.h"

namespace {

using velmora::engine::JobControl;
using velmora::engine::ProgressReport;
using velmora::image::PixelLayout;
using velmora::image::RasterImage;

const RasterImage& source() {
    static const RasterImage image = [] {
        RasterImage img(1000, 1000, PixelLayout::Rgb8);
        for (std::uint32_t y = 0; y < img.height(); ++y) {
            std::uint8_t* row = img.row(y);
            for (std::uint32_t i = 0; i < img.row_bytes(); ++i) row[i] = static_cast<std::uint8_t>(i * 7 + y * 13);
        }
        return img;
    }();
    return image;
}

void run(benchmark::State& state, JobControl* control) {
    for (auto _ : state) {
        auto canvas = velmora::upscale::upscale_on_cpu(source(), 4, 0, velmora::upscale::CanvasAlpha::drop, control);
        if (!canvas) state.SkipWithError(canvas.error().c_str());
        benchmark::DoNotOptimize(canvas);
    }
}

void no_control(benchmark::State& state) { run(state, nullptr); }

void control_without_sink(benchmark::State& state) {
    JobControl control;
    run(state, &control);
}

void control_with_events(benchmark::State& state) {
    std::atomic<std::size_t> bytes{0};
    JobControl control([&](const ProgressReport& r) {
        const std::string event = "{\"job_id\":\"j\",\"stage\":\"" + r.stage + "\",\"done\":" + std::to_string(r.done) +
                                  ",\"total\":" + std::to_string(r.total) +
                                  ",\"fraction\":" + std::to_string(r.fraction) + "}";
        bytes += event.size();
    });
    run(state, &control);
    benchmark::DoNotOptimize(bytes.load());
}

}  // namespace

BENCHMARK(no_control)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(control_without_sink)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK(control_with_events)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
BENCHMARK_MAIN();

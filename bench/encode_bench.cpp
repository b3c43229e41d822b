// PNG and JPEG encode speed: our writers against libpng (level 1 + adaptive filters, and its
// defaults) and against TurboJPEG at the same settings. Prints MB/s of raw pixels, output sizes
// and the ratios ours / peer at the end.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <png.h>
#include <turbojpeg.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include "image/image_write.h"
#include "image/image_write_detail.h"
#include "platform/scheduler.h"

namespace {

using velmora::image::PixelLayout;
using velmora::image::RasterImage;

// Smooth shapes with fine noise, like a photo enlarged four times; `grain` adds texture
// of the kind a camera photo has at full size.
RasterImage photo_like(std::uint32_t w, std::uint32_t h, PixelLayout layout, int grain = 0) {
    // The pixels can start uninitialized because the loops below write each channel of each pixel.
    RasterImage img(w, h, layout, RasterImage::Init::uninitialized);
    const unsigned ch = velmora::image::channel_count(layout);
    (void)velmora::platform::parallel_for(h, [&](std::size_t y, unsigned) {
        // Each row seeds its own generator from y alone, so the picture is the same however
        // parallel_for shares out the rows. Arithmetic is modulo 2^32: row 0 starts at 1, row 1 at
        // 2654435762, row 2 at 1013904227. One state carried across rows would tie the pixels to
        // the thread schedule.
        std::uint32_t state = static_cast<std::uint32_t>(y) * 2654435761u + 1;
        std::uint8_t* row = img.row(static_cast<std::uint32_t>(y));
        for (std::uint32_t x = 0; x < w; ++x) {
            const double fx = x / double(w), fy = y / double(h);
            for (unsigned c = 0; c < ch; ++c) {
                state = state * 1664525u + 1013904223u;
                double v;
                if (c == 3) {
                    v = fx + fy < 1.6 ? 255 : 0;  // an opaque subject on a cut-out corner
                } else {
                    v = 128 + 90 * std::sin(fx * (6 + c) + std::cos(fy * 5 + c)) * std::cos(fy * (4 + c));
                    v += 40 * std::sin((fx * fx + fy) * 40);
                    v += static_cast<int>(state >> 30) - 2;  // -2..1
                    // Bits 8 to 11 of the state give 0..15, which becomes -1..0.875, and the sine
                    // product adds -1..1. With a grain of 12 the texture therefore moves a sample
                    // by about -24 to 22.5.
                    if (grain != 0)
                        v += grain * (std::sin(x * 0.9 + c) * std::cos(y * 1.3) + ((state >> 8) & 15) / 8.0 - 1);
                }
                // The clamp is needed even without grain: 128 with swings of 90 and 40 spans
                // -2..258 before noise, and converting a double outside 0..255 to a byte is
                // undefined.
                row[x * ch + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        }
    });
    return img;
}

const RasterImage& png_input() {
    // Made on the first call and then shared, so the PNG benchmarks, ours and libpng's, encode the
    // same pixels. They ask for it before their loop, which keeps the generation out of the
    // timing.
    static const RasterImage img = photo_like(4000, 4000, PixelLayout::Rgba8);
    return img;
}

const RasterImage& jpeg_input() {
    static const RasterImage img = photo_like(3000, 3000, PixelLayout::Rgb8, 12);
    return img;
}

void report(benchmark::State& state, const RasterImage& img, std::size_t out_bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * img.size_bytes()));
    // RatioReporter looks this counter up by the name "out_MB", so the two must change together.
    state.counters["out_MB"] = static_cast<double>(out_bytes) / 1e6;
}

// The encoder the file writers use, into memory, so that the disk takes no part.
template <class Encode>
std::size_t encode_to_memory(benchmark::State& state, const Encode& encode) {
    // A new vector for each encode, so its growth is part of the measured time. libpng_encode()
    // collects its output in the same way, which keeps the two PNG timings comparable.
    std::vector<std::uint8_t> out;
    const velmora::image::detail::ByteSink sink = [&out](std::span<const std::uint8_t> b) -> velmora::Status {
        out.insert(out.end(), b.begin(), b.end());
        return {};
    };
    if (const auto done = encode(sink); !done) state.SkipWithError(done.error().c_str());
    return out.size();
}

void BM_png_ours(benchmark::State& state) {
    const RasterImage& img = png_input();
    std::size_t size = 0;
    for (auto _ : state) {
        size = encode_to_memory(state, [&](const auto& sink) { return velmora::image::detail::encode_png_to(img, sink); });
    }
    report(state, img, size);
}

#if defined(__linux__)
// The same on a single core: what one job gets on a busy or small machine.
void BM_png_ours_one_core(benchmark::State& state) {
    cpu_set_t saved, one;
    sched_getaffinity(0, sizeof(saved), &saved);
    CPU_ZERO(&one);
    // Takes the first core the process may already use, not simply core 0, which a container or
    // taskset can have excluded. With cores 2 and 3 allowed, core 2 is chosen.
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &saved)) {
            CPU_SET(i, &one);
            break;
        }
    }
    sched_setaffinity(0, sizeof(one), &one);
    BM_png_ours(state);
    // The benchmarks share one process, so without putting the saved mask back the ones that run
    // later would stay on the single core too.
    sched_setaffinity(0, sizeof(saved), &saved);
}
#endif

std::size_t libpng_encode(const RasterImage& img, bool level1_all_filters) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, where setjmp then returns non-zero. The
    // structures are released and the size comes back as 0, which shows up as an out_MB of 0.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return 0;
    }
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    // When the flag is false neither setting is touched, so libpng works with its own default
    // level and filter choice.
    if (level1_all_filters) {
        png_set_compression_level(png, 1);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    }
    png_set_IHDR(png, info, img.width(), img.height(), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < img.height(); ++y) png_write_row(png, img.row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out.size();
}

void BM_png_libpng_level1_all_filters(benchmark::State& state) {
    const RasterImage& img = png_input();
    std::size_t size = 0;
    for (auto _ : state) size = libpng_encode(img, true);
    report(state, img, size);
}

void BM_png_libpng_defaults(benchmark::State& state) {
    const RasterImage& img = png_input();
    std::size_t size = 0;
    for (auto _ : state) size = libpng_encode(img, false);
    report(state, img, size);
}

void BM_jpeg_ours_q95(benchmark::State& state) {
    const RasterImage& img = jpeg_input();
    std::size_t size = 0;
    for (auto _ : state) {
        size = encode_to_memory(state,
                                [&](const auto& sink) { return velmora::image::detail::encode_jpeg_to(img, 95, sink); });
    }
    report(state, img, size);
}

// The same encode in one piece by libjpeg-turbo alone (the bytes are the same), and in bands on two threads.
void jpeg_ours_with(benchmark::State& state, bool serial, unsigned threads) {
    const RasterImage& img = jpeg_input();
    std::size_t size = 0;
    for (auto _ : state) {
        // The sink adds to `size`, so it must restart with each pass; otherwise three passes of 2
        // MB would be reported as 6 MB.
        size = 0;
        const velmora::image::detail::ByteSink sink = [&size](std::span<const std::uint8_t> b) -> velmora::Status {
            // Only counts the bytes and stores none, so these timings leave out the buffer growth
            // that BM_jpeg_ours_q95 includes through encode_to_memory().
            size += b.size();
            return {};
        };
        const auto done = serial ? velmora::image::detail::encode_jpeg_serial_to(img, 95, sink)
                                 : velmora::image::detail::encode_jpeg_to(img, 95, sink, threads);
        if (!done) state.SkipWithError(done.error().c_str());
    }
    report(state, img, size);
}
void BM_jpeg_ours_q95_serial(benchmark::State& state) { jpeg_ours_with(state, true, 1); }
void BM_jpeg_ours_q95_two_threads(benchmark::State& state) { jpeg_ours_with(state, false, 2); }

void BM_jpeg_turbojpeg_q95(benchmark::State& state) {
    const RasterImage& img = jpeg_input();
    tjhandle h = tjInitCompress();
    std::size_t size = 0;
    for (auto _ : state) {
        unsigned char* buf = nullptr;
        unsigned long len = 0;
        // The pitch of 0 means tightly packed rows, here 3000 x 3 = 9000 bytes. With a null buffer
        // and no flags TurboJPEG allocates the output itself, so each pass has to hand it back
        // with tjFree, and both costs are timed.
        tjCompress2(h, img.data(), static_cast<int>(img.width()), 0, static_cast<int>(img.height()), TJPF_RGB, &buf,
                    &len, TJSAMP_444, 95, 0);
        size = len;
        tjFree(buf);
    }
    tjDestroy(h);
    report(state, img, size);
}

BENCHMARK(BM_png_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
#if defined(__linux__)
BENCHMARK(BM_png_ours_one_core)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
BENCHMARK(BM_png_libpng_level1_all_filters)->Unit(benchmark::kMillisecond)->UseRealTime();
// Fixed at two passes instead of letting the library repeat until its minimum time is reached.
BENCHMARK(BM_png_libpng_defaults)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_jpeg_ours_q95)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_jpeg_ours_q95_two_threads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_jpeg_ours_q95_serial)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_jpeg_turbojpeg_q95)->Unit(benchmark::kMillisecond)->UseRealTime();

// Console output as usual, plus the ratios once every run is in.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Skips the aggregate rows, such as mean and median, that repetitions add; they would
            // overwrite the measured time under the same name. With several repetitions the last
            // one counts.
            if (r.run_type != Run::RT_Iteration) continue;
            std::string name = r.benchmark_name();
            // UseRealTime and Iterations add suffixes to the name, so "BM_png_ours/real_time" is
            // cut to "BM_png_ours", the form print_ratios() looks up. A name without a slash stays
            // whole, since find then returns npos.
            name = name.substr(0, name.find('/'));
            // The value is the time of one pass in the unit the benchmark was registered with,
            // which is milliseconds throughout this file. The ratios hold only while both sides of
            // a pair use the same unit.
            seconds_[name] = r.GetAdjustedRealTime();
            const auto out = r.counters.find("out_MB");
            if (out != r.counters.end()) size_[name] = out->second;
        }
    }

    void print_ratios() const {
        std::printf("\nratios (time: peer / ours = how many times faster ours is; size: ours / peer)\n");
        const std::pair<const char*, const char*> pairs[] = {
            {"BM_png_ours", "BM_png_libpng_level1_all_filters"},
            {"BM_png_ours", "BM_png_libpng_defaults"},
            {"BM_png_ours_one_core", "BM_png_libpng_level1_all_filters"},
            {"BM_jpeg_ours_q95", "BM_jpeg_turbojpeg_q95"},
        };
        for (const auto& [ours, peer] : pairs) {
            // A pair is left out when either side did not run, because of a --benchmark_filter or,
            // for the one-core run, because the platform is not Linux.
            if (!seconds_.contains(ours) || !seconds_.contains(peer)) continue;
            // Time and size are divided in opposite directions: 300 ms for the peer against 100 ms
            // for ours prints x3.00, while 18 MB of ours against 20 MB prints 0.900. Above 1 is
            // good for speed, below 1 for size.
            std::printf("  %-22s vs %-34s speed x%.2f  size %.3f\n", ours, peer, seconds_.at(peer) / seconds_.at(ours),
                        size_.at(ours) / size_.at(peer));
        }
    }

private:
    std::map<std::string, double> seconds_;
    std::map<std::string, double> size_;
};

}  // namespace

int main(int argc, char** argv) {
    // Initialize takes the library's own flags out of argv, so whatever the next check still finds
    // is a mistyped or unknown argument.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Must wait until RunSpecifiedBenchmarks returns, as the reporter's maps fill up run by run.
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}

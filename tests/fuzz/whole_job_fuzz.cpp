// libFuzzer target: a whole job on the processor path, from any bytes as the input picture to
// the final file: decoding (a JPEG while it is upscaled), the upscale into our temporary PNG,
// reading that back, the fit and the encoding, on the shared scheduler with progress reports. The
// last byte picks the output format, the scale and the fit. Must never crash, hang, leak or
// fail without a text. Inputs whose header claims more than a small picture are skipped:
// upscaling large pictures proves nothing new and would slow the search a hundredfold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "engine/job_control.h"
#include "image/image_read.h"
#include "upscale/pipeline.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

constexpr std::uint64_t kSmallPixels = 96 * 96;

const fs::path& folder() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("velmora-fuzz-job-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::span<const std::uint8_t> picture(data, size - 1);
    const auto dims = image::image_bytes_dimensions(picture);
    if (dims && std::uint64_t{dims->width} * dims->height > kSmallPixels) return 0;
    const std::uint8_t pick = data[size - 1];
    const fs::path input = folder() / "input";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
    }
    wire::UpscaleRequest request;
    request.input_path = input;
    request.output_path = folder() / "output";
    request.options.model = "realesrgan-x4plus";
    request.options.scale = (pick & 1) ? 4 : 2;
    request.options.output_format = (pick & 2) ? image::OutputFormat::png : image::OutputFormat::jpg;
    request.options.force_cpu = true;
    if (const unsigned fit = pick >> 2 & 3; fit != 3) {
        request.options.target_size = 8 + (pick >> 4) * 16;
        request.options.fit_mode = static_cast<wire::FitMode>(fit);
    }
    engine::JobControl control([](const engine::ProgressReport&) {}, std::chrono::milliseconds(0));
    const auto result = upscale::run_upscale(engine::AppContext{}, request, &control);
    if (!result && result.error().empty()) std::abort();  // every failure says why
    if (result && result->success && (result->width == 0) != (result->height == 0)) std::abort();
    std::error_code ignored;
    for (const char* name : {"output.png", "output.jpg"}) fs::remove(folder() / name, ignored);
    return 0;
}

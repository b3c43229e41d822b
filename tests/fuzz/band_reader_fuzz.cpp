// libFuzzer target: any bytes as the temporary PNG an engine or the processor left, through
// everything that reads our band files from the file as it goes: the whole picture band by
// band, the streamed fit, and the copy without the band index. Must never crash, hang or take
// memory the file cannot back (a few bytes claiming a huge chunk). Headers that claim a large
// picture are read only by the copy: decoding hundreds of megabytes proves nothing new.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "image/png/png_stream.h"
#include "upscale/fit_to_target.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;

constexpr std::uint64_t kSmallPixels = 1u << 20;

const fs::path& folder() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("velmora-fuzz-band-" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

template <class T>
void check(const std::expected<T, std::string>& result) {
    if (!result && result.error().empty()) std::abort();  // every failure says why
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = folder() / "band.png";
    const fs::path copy = folder() / "copy.png";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    check(image::copy_png_without_index(file, copy));
    std::error_code ignored;
    fs::remove(copy, ignored);
    auto reader = image::PngBandReader::open(file);
    check(reader);
    if (!reader) return 0;
    if (std::uint64_t{(*reader)->width()} * (*reader)->height() > kSmallPixels) return 0;
    auto whole = image::read_band_png(**reader);
    if (whole && (whole->width() != (*reader)->width() || whole->height() != (*reader)->height())) std::abort();
    check(whole);
    // The streamed fit, into a square of a size the file's last byte picks, written as a PNG
    // or a JPEG by the byte before.
    if (auto again = image::PngBandReader::open(file)) {
        const std::uint32_t target = 1 + data[size - 1] % 64;
        const auto mode = static_cast<wire::FitMode>(data[size - 1] / 64 % 3);
        const auto format = size > 1 && data[size - 2] % 2 ? image::OutputFormat::jpg : image::OutputFormat::png;
        const fs::path fitted_path = folder() / "fitted";
        auto fitted = upscale::fit_png_file_to(**again, target, mode, fitted_path, format, 90);
        if (!fitted && fitted.error().text.empty() &&
            (fitted.error().kind == upscale::FitFailure::writing || fitted.error().kind == upscale::FitFailure::reading))
            std::abort();
        if (fitted) check((*fitted)->close());
        fs::remove(fitted_path, ignored);
    }
    return 0;
}

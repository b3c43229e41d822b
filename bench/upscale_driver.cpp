// Driver for bench/upscale.sh: the processor upscaler and the fit on binary PPM/PAM files, so that
// codec work stays out of the comparison.
//   upscale_driver upscale IN.ppm OUT.pam SCALE [REPEAT]  - canvas as RGBA PAM; with REPEAT, also prints
//                                                         the median time of upscale_on_cpu alone
//   upscale_driver fit IN.ppm OUT.ppm TARGET [REPEAT]     - fill_black into TARGET x TARGET; with REPEAT,
//                                                         prints the median time of fit_to_target alone
//   upscale_driver decode IN - - REPEAT                   - the median time of decoding IN (any format)
//   upscale_driver fit_png IN.ppm TEMP.png TARGET REPEAT  - IN written as the job's temporary PNG, then the
//                                                         median time of the fit read from it band by band
//                                                         into the PNG TEMP.png.fit.png
//   upscale_driver fit_jpeg IN.ppm TEMP.png TARGET REPEAT - the same, then JPEG 95 into TEMP.png.jpg: the
//                                                         median times of the fit straight into the file
//                                                         and of the picture read whole, fitted, then encoded
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/image_read.h"
#include "image/image_write.h"
#include "image/png/png_stream.h"
#include "image/raster_image.h"
#include "upscale/cpu_upscale.h"
#include "upscale/fit_to_target.h"

using velmora::image::PixelLayout;
using velmora::image::RasterImage;

namespace {

// Returns true only when the header and all pixels were read. A bad header leaves `out` as it was;
// a short file has already replaced it with a partly filled picture, so callers must not use it
// after false.
bool read_ppm(const char* path, RasterImage& out) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    unsigned w = 0, h = 0, maxval = 0;
    // Exactly one whitespace byte separates the maximum from the pixels, and fgetc takes it. A
    // trailing space in the scanf format would also swallow first pixels that happen to be 10 or
    // 32. The maximum must be 255 so that a sample is one byte. Header comments starting with #
    // are not accepted, since %u stops at them.
    const bool ok = std::fscanf(f, "P6 %u %u %u", &w, &h, &maxval) == 3 && maxval == 255 && std::fgetc(f) != EOF;
    if (ok) {
        out = RasterImage(w, h, PixelLayout::Rgb8, RasterImage::Init::uninitialized);
        const bool full = std::fread(out.data(), 1, out.size_bytes(), f) == out.size_bytes();
        std::fclose(f);
        return full;
    }
    std::fclose(f);
    return false;
}

bool write_file(const char* path, const std::string& header, const RasterImage& image) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
                    std::fwrite(image.data(), 1, image.size_bytes(), f) == image.size_bytes();
    // fclose comes first in the expression so that the file is closed even after a failed write.
    // Its result counts as well, because buffered bytes may reach the disk only then and a full
    // disk can show up here.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s upscale|fit|fit_png|decode IN OUT N [REPEAT]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    // Stands before read_ppm() because IN may be in any format the decoder knows, while the other
    // modes need a binary PPM.
    if (mode == "decode" && argc > 5) {
        std::FILE* f = std::fopen(argv[2], "rb");
        if (!f) return 1;
        std::vector<std::uint8_t> bytes;
        // The file is brought into memory before the clock starts, so disk time stays out. `c` is
        // an int so that the byte 255 is not mistaken for EOF.
        for (int c; (c = std::fgetc(f)) != EOF;) bytes.push_back(static_cast<std::uint8_t>(c));
        std::fclose(f);
        std::vector<double> ms;
        for (int i = 0; i < std::atoi(argv[5]); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!velmora::image::decode_image_bytes(bytes)) return 1;
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        // The median is the middle element after sorting; for an even count it is the upper of the
        // middle two, so 10, 12, 15 and 40 print 15.00. One slow pass does not shift it the way it
        // would shift a mean.
        std::printf("%.2f\n", ms[ms.size() / 2]);
        return 0;
    }
    RasterImage source;
    if (!read_ppm(argv[2], source)) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 1;
    }
    // The fourth argument is TARGET for the fit modes and SCALE for the upscaler; text that is not
    // a number becomes 0.
    const unsigned n = static_cast<unsigned>(std::atoi(argv[4]));
    if (mode == "fit_png" && argc > 5) {
        // Written once, before the loop: the passes measure reading this PNG back and fitting it,
        // not producing it.
        if (!velmora::image::write_image_file(source, argv[3], velmora::image::FileFormat::Png,
                                              velmora::image::FileRole::intermediate)) {
            return 1;
        }
        std::vector<double> ms;
        for (int i = 0; i < std::atoi(argv[5]); ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            auto reader = velmora::image::PngBandReader::open(argv[3]);
            if (!reader) return 1;
            auto writer = velmora::upscale::fit_png_file_to(**reader, n, velmora::wire::FitMode::fill_black,
                                                            std::string(argv[3]) + ".fit.png",
                                                            velmora::image::OutputFormat::png, 95);
            // close() belongs inside the timing, and its result is checked, because the output is
            // not complete until it succeeds.
            if (!writer || !(*writer)->close()) return 1;
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%.2f\n", ms[ms.size() / 2]);
        return 0;
    }
    if (mode == "fit_jpeg" && argc > 5) {
        if (!velmora::image::write_image_file(source, argv[3], velmora::image::FileFormat::Png,
                                              velmora::image::FileRole::intermediate)) {
            return 1;
        }
        const std::string out = std::string(argv[3]) + ".jpg";
        std::vector<double> streamed, whole;
        for (int i = 0; i < std::atoi(argv[5]); ++i) {
            auto t0 = std::chrono::steady_clock::now();
            {
                // The block ends before the clock is read, so destroying the reader and the writer
                // counts towards the streamed time. The other route has a block of its own for the
                // same reason, which releases its pictures before its time is taken.
                auto reader = velmora::image::PngBandReader::open(argv[3]);
                if (!reader) return 1;
                auto writer = velmora::upscale::fit_png_file_to(**reader, n, velmora::wire::FitMode::fill_black, out,
                                                                velmora::image::OutputFormat::jpg, 95);
                if (!writer || !(*writer)->close()) return 1;
            }
            streamed.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            // The picture read whole, fitted, then encoded: the job's route for a file not of ours.
            t0 = std::chrono::steady_clock::now();
            {
                auto rgb8 = velmora::image::load_image_file_rgb8(argv[3]);
                if (!rgb8) return 1;
                const auto fitted =
                    velmora::upscale::fit_to_target(std::move(*rgb8), n, velmora::wire::FitMode::fill_black);
                if (!fitted ||
                    !velmora::image::save_output_image(*fitted, out, velmora::image::OutputFormat::jpg, 95)) {
                    return 1;
                }
            }
            whole.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(streamed.begin(), streamed.end());
        std::sort(whole.begin(), whole.end());
        std::printf("streamed %.2f ms, fit then encode %.2f ms\n", streamed[streamed.size() / 2], whole[whole.size() / 2]);
        return 0;
    }
    if (mode == "fit" && argc > 5) {
        std::vector<double> ms;
        for (int i = 0; i < std::atoi(argv[5]); ++i) {
            // fit_to_target() is given its picture by move, so each pass needs a fresh copy of the
            // source. The copy is made before the clock starts and is not part of the result.
            RasterImage copy = source.clone();
            const auto t0 = std::chrono::steady_clock::now();
            const auto fitted = velmora::upscale::fit_to_target(std::move(copy), n, velmora::wire::FitMode::fill_black);
            if (!fitted) return 1;
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%.2f\n", ms[ms.size() / 2]);
        return 0;
    }
    if (mode == "fit") {
        // Without REPEAT there is a single fit, so the source itself can be moved in; nothing
        // after this point in the branch reads it.
        const auto fitted = velmora::upscale::fit_to_target(std::move(source), n, velmora::wire::FitMode::fill_black);
        if (!fitted) return 1;
        // P6 promises three bytes a pixel, so this header matches only an RGB result. The pixels
        // follow directly after the line feed behind 255.
        const std::string header =
            "P6\n" + std::to_string(fitted->width()) + " " + std::to_string(fitted->height()) + "\n255\n";
        return write_file(argv[3], header, *fitted) ? 0 : 1;
    }
    const int repeat = argc > 5 ? std::atoi(argv[5]) : 0;
    // Timing runs print the median and return without writing OUT. A REPEAT that is missing, 0 or
    // not a number gives 0 and goes on to the single run that writes the canvas.
    if (repeat > 0) {
        std::vector<double> ms;
        for (int i = 0; i < repeat; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            auto canvas = velmora::upscale::upscale_on_cpu(source, static_cast<std::uint8_t>(n));
            // The time is taken before the result is checked and before the canvas is released at
            // the end of the pass, so it covers the upscaler call alone.
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            if (!canvas) return 1;
        }
        std::sort(ms.begin(), ms.end());
        std::printf("%.2f\n", ms[ms.size() / 2]);
        return 0;
    }
    auto canvas = velmora::upscale::upscale_on_cpu(source, static_cast<std::uint8_t>(n));
    if (!canvas) {
        std::fprintf(stderr, "%s\n", canvas.error().c_str());
        return 1;
    }
    // Frees the input pixels, which are no longer needed once the canvas exists, before the much
    // larger canvas is written.
    source = RasterImage();
    // PAM names its fields instead of relying on their order. DEPTH 4 with RGB_ALPHA requires a
    // canvas of four bytes a pixel, and the raw bytes begin right after the line feed of ENDHDR.
    const std::string header = "P7\nWIDTH " + std::to_string(canvas->width()) + "\nHEIGHT " +
                               std::to_string(canvas->height()) + "\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    return write_file(argv[3], header, *canvas) ? 0 : 1;
}

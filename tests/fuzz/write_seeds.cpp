// Writes the seed inputs of the fuzz targets: every decoder fixture of the tests (one file per
// kind, written by the codec libraries), the BMP fixtures and the inputs fuzzing once found into
// DIR/decode_image; calls of every command into DIR/dispatch_request; photos with metadata into
// DIR/read_metadata; our band PNGs (one band and several, RGB and RGBA, compressed and stored) and
// the inputs fuzzing once found into DIR/band_reader; and the small decoder fixtures, each with a
// last byte that picks the job's options, into DIR/whole_job.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "image/decode_fixtures.h"
#include "image/encode_test_util.h"
#include "image/image_write.h"
#include "support/metadata_fixtures.h"
#include "support/test_support.h"
#include "support/written_bytes.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: fuzz_seeds DIR\n", stderr);
        return 2;
    }
    const fs::path dir = argv[1];
    fs::create_directories(dir / "decode_image");
    fs::create_directories(dir / "dispatch_request");
    fs::create_directories(dir / "band_reader");
    fs::create_directories(dir / "whole_job");
    int n = 0;
    for (const auto& f : velmora::test::image_fixtures()) {
        velmora::test::write_bytes(dir / "decode_image" / ("fixture_" + std::to_string(n) + "." + f.extension),
                                   f.bytes);
        if (std::uint64_t{f.width} * f.height <= 96 * 96) {
            auto job = f.bytes;
            job.push_back(static_cast<std::uint8_t>(n * 37));  // output format, scale and fit vary
            velmora::test::write_bytes(dir / "whole_job" / ("fixture_" + std::to_string(n)), job);
        }
        ++n;
    }
    namespace image = velmora::image;
    struct Band {
        std::uint32_t w, h;
        image::PixelLayout layout;
        image::FileRole role;
    };
    // A flat picture compresses to little even over several bands of about 1 MiB of pixels.
    const Band bands[] = {{7, 5, image::PixelLayout::Rgb8, image::FileRole::temporary},
                          {6, 9, image::PixelLayout::Rgba8, image::FileRole::temporary},
                          {9, 4, image::PixelLayout::Rgb8, image::FileRole::intermediate},
                          {600, 1900, image::PixelLayout::Rgb8, image::FileRole::temporary},
                          {500, 1200, image::PixelLayout::Rgba8, image::FileRole::temporary}};
    for (const auto& entry : fs::directory_iterator(velmora::test::fixtures_dir() / "fuzz_band_reader")) {
        fs::copy_file(entry.path(), dir / "band_reader" / entry.path().filename(), fs::copy_options::overwrite_existing);
    }
    n = 0;
    for (const Band& b : bands) {
        image::RasterImage picture = b.w * b.h < 1000 ? image::testing_util::photo_like(b.w, b.h, b.layout)
                                                      : image::RasterImage(b.w, b.h, b.layout);
        const fs::path path = dir / "band_reader" / ("band_" + std::to_string(n++) + ".png");
        if (auto written = image::write_image_file(picture, path, image::FileFormat::Png, b.role); !written) {
            std::fprintf(stderr, "fuzz_seeds: %s\n", written.error().c_str());
            return 1;
        }
    }
    for (const char* folder : {"bmp", "fuzz"}) {
        for (const auto& entry : fs::directory_iterator(velmora::test::fixtures_dir() / folder)) {
            fs::copy_file(entry.path(), dir / "decode_image" / entry.path().filename(),
                          fs::copy_options::overwrite_existing);
        }
    }
    const std::vector<std::string> calls{
        "upscale_image\n{\"request\":{\"input_path\":\"a.png\",\"output_path\":\"b.png\",\"model\":\"realesrgan-"
        "x4plus\","
        "\"scale\":4,\"target_size\":3000,\"fit_mode\":\"crop_center\",\"output_format\":\"png\",\"jpg_quality\":90,"
        "\"force_cpu\":true}}",
        "upscale_image\n{\"request\":[\"a.png\",\"b.jpg\",\"m\",2,null,null,null,null,null]}",
        "upscale_batch\n{\"request\":{\"input_paths\":[\"a.png\",\"b.webp\"],\"output_dir\":\"out\",\"model\":\"m\","
        "\"scale\":2,\"target_size\":null,\"fit_mode\":\"fill_black\",\"output_format\":\"jpg\"}}",
        "upscale_batch\n{\"request\":[[\"a.png\"],\"out\",\"m\",4,2048,\"stretch\",\"png\",95,false]}",
        "copy_file\n{\"src\":\"a.png\",\"dst\":\"b.jpeg\"}",
        "save_file_dialog\n{\"filename\":\"x.png\"}",
        "open_files_dialog\n{}",
        "detect_gpu\n",
        "get_gpu_info",
    };
    n = 0;
    for (const auto& call : calls) {
        velmora::test::write_text(dir / "dispatch_request" / ("call_" + std::to_string(n++)), call);
    }

    namespace t = velmora::test;
    fs::create_directories(dir / "read_metadata");
    const velmora::image::RasterImage tiny(4, 2, velmora::image::PixelLayout::Rgb8);
    const t::MetaBytes exif = t::camera_exif(6, 4, 2);
    t::MetaBytes segments = t::app1_exif(exif);
    for (const t::MetaBytes& s : {t::app1_xmp("<x:xmpmeta tiff:Orientation=\"6\"/>"), t::app2_icc(t::icc_profile(400), 150)})
        segments.insert(segments.end(), s.begin(), s.end());
    t::MetaBytes chunks = t::png_chunk("eXIf", exif);
    const t::MetaBytes srgb = t::png_chunk("sRGB", {0});
    chunks.insert(chunks.end(), srgb.begin(), srgb.end());
    t::write_bytes(dir / "read_metadata" / "photo.jpg", t::splice_jpeg(velmora::test::jpeg_file_bytes(tiny, 90).value(), segments));
    t::write_bytes(dir / "read_metadata" / "photo.png", t::splice_png(velmora::test::png_file_bytes(tiny).value(), chunks));
    t::write_bytes(dir / "read_metadata" / "exif.tif", exif);
    return 0;
}

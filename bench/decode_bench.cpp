// PNG decode throughput on the kind of file every job reads back: a 4000 x 4000 RGBA
// photo-like image written by libpng at zlib level 1 with adaptive filters. Compares
// load through velmora's decoder with a plain libpng read of the same bytes, and also
// reads the same pixels as written by velmora's own encoder, once as written (with its band
// index, so the bands decode in parallel) and once with the index chunk taken out (serial path).
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <png.h>

#include "image/image_read.h"
#include "image/image_write_detail.h"

namespace {

constexpr std::uint32_t kSize = 4000;

// The generator has a fixed seed and the pixels are drawn in row order by one thread, so two calls
// with the same size give the same picture. sample_file() and own_encoder_file() each call it and
// depend on this: otherwise the decoders would be timed on different pixels.
std::vector<std::uint8_t> photo_like(std::uint32_t w, std::uint32_t h) {
    // The size is widened before multiplying because w * h * 4 in 32 bits would wrap for large
    // pictures: 32768 x 32768 x 4 is exactly 2^32 and would come out as 0.
    std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
    std::mt19937 rng(7);
    std::normal_distribution<float> grain(0.0f, 3.0f);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const float fx = static_cast<float>(x) / w, fy = static_cast<float>(y) / h;
            const float base[3] = {
                128 + 90 * std::sin(6.1f * fx + 2.3f * std::sin(9.0f * fy)),
                128 + 80 * std::cos(4.7f * fy - 3.1f * fx * fy),
                128 + 70 * std::sin(11.0f * (fx + fy) + std::cos(17.0f * fx)),
            };
            std::uint8_t* p = rgba.data() + (std::size_t{y} * w + x) * 4;
            for (int c = 0; c < 3; ++c)
                p[c] = static_cast<std::uint8_t>(std::clamp(base[c] + grain(rng), 0.0f, 255.0f));
            p[3] = 255;
        }
    }
    return rgba;
}

void write_to(png_structp png, png_bytep data, png_size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + n);
}
// A real function rather than null: given null, libpng uses its own flush, which treats the io
// pointer as a FILE*, and here that pointer is a vector.
void flush(png_structp) {}

std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png encode failed");
    png_set_write_fn(png, &out, write_to, flush);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    // With all filters allowed libpng chooses one for each row, so the decoders have to undo a mix
    // of filters and not a single kind. Like the level, this has to be set before the first row is
    // written.
    png_set_filter(png, 0, PNG_ALL_FILTERS);
    png_write_info(png, info);
    for (std::uint32_t y = 0; y < h; ++y) png_write_row(png, rgba.data() + std::size_t{y} * w * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

const std::vector<std::uint8_t>& sample_file() {
    // Built on the first call and kept until exit. The benchmarks fetch the reference before their
    // timing loop, so generating and encoding the picture is not measured.
    static const std::vector<std::uint8_t> file = encode_png(photo_like(kSize, kSize), kSize, kSize);
    return file;
}

struct Source {
    const std::vector<std::uint8_t>* bytes;
    std::size_t pos;
};

void read_from(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<Source*>(png_get_io_ptr(png));
    // Comparing what is left, rather than pos + n with the size, cannot overflow, and pos never
    // passes the size, so the subtraction cannot wrap. With 100 bytes, pos 96 and n 8, 4 < 8 ends
    // in png_error, which does not return but jumps to the setjmp in libpng_decode().
    if (src->bytes->size() - src->pos < n) png_error(png, "truncated");
    std::memcpy(out, src->bytes->data() + src->pos, n);
    src->pos += n;
}

// Expects an 8-bit RGBA file such as encode_png() makes: no libpng transforms are requested, and
// the row pointers are spaced for four bytes a pixel.
bool libpng_decode(const std::vector<std::uint8_t>& file, std::vector<std::uint8_t>& pixels) {
    Source src{&file, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, read_from);
    png_read_info(png, info);
    const std::uint32_t w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    // The caller keeps `pixels` between passes, so after the first pass this resize changes
    // nothing and the allocation is not paid again. It must come before the row pointers are
    // taken, since they point into this buffer.
    pixels.resize(std::size_t{w} * h * 4);
    std::vector<png_bytep> rows(h);
    for (std::uint32_t y = 0; y < h; ++y) rows[y] = pixels.data() + std::size_t{y} * w * 4;
    png_read_image(png, rows.data());
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

void report(benchmark::State& state) {
    const auto decoded = static_cast<std::int64_t>(std::size_t{kSize} * kSize * 4);
    // Counts decoded bytes, 4000 x 4000 x 4 = 64,000,000 a pass, not file bytes, so the rates stay
    // comparable between files that compressed differently.
    state.SetBytesProcessed(state.iterations() * decoded);
    state.counters["file_MB"] = static_cast<double>(sample_file().size()) / 1e6;
}

void BM_PngDecode_Velmora(benchmark::State& state) {
    const auto& file = sample_file();
    for (auto _ : state) {
        auto image = velmora::image::decode_image_bytes(file);
        if (!image) state.SkipWithError(image.error().c_str());
        benchmark::DoNotOptimize(image->data());
    }
    report(state);
}

// The same pixels as written by velmora's own PNG encoder (the job's temporary file).
const std::vector<std::uint8_t>& own_encoder_file() {
    static const std::vector<std::uint8_t> file = [] {
        const auto pixels = photo_like(kSize, kSize);
        velmora::image::RasterImage image(kSize, kSize, velmora::image::PixelLayout::Rgba8);
        std::memcpy(image.data(), pixels.data(), pixels.size());
        std::vector<std::uint8_t> out;
        const auto ok = velmora::image::detail::encode_png_to(
            image,
            [&](std::span<const std::uint8_t> bytes) {
                out.insert(out.end(), bytes.begin(), bytes.end());
                return velmora::Status{};
            },
            velmora::image::PngIndex::bands);
        // Throwing out of the initializer leaves the static unset, so a half-written file is never
        // handed to a benchmark.
        if (!ok) throw std::runtime_error(ok.error());
        return out;
    }();
    return file;
}

// The own encoder's file without its "vmIX" band index.
const std::vector<std::uint8_t>& own_encoder_file_without_index() {
    static const std::vector<std::uint8_t> file = [] {
        const auto& png = own_encoder_file();
        std::vector<std::uint8_t> out(png.begin(), png.begin() + 8);
        // After the 8-byte signature each chunk is a 4-byte length, a 4-byte type, the data and a
        // 4-byte CRC, hence the 12. The length is big-endian: 00 00 00 0D at pos 8 is 13, so the
        // next chunk starts at 8 + 12 + 13 = 33. Chunks are copied whole, and as a CRC covers just
        // its own chunk, none needs recomputing.
        for (std::size_t pos = 8; pos + 12 <= png.size();) {
            const std::size_t length = std::size_t{png[pos]} << 24 | std::size_t{png[pos + 1]} << 16 |
                                       std::size_t{png[pos + 2]} << 8 | png[pos + 3];
            const std::size_t next = pos + 12 + length;
            if (std::memcmp(png.data() + pos + 4, "vmIX", 4) != 0)
                out.insert(out.end(), png.begin() + pos, png.begin() + next);
            pos = next;
        }
        return out;
    }();
    return file;
}

void load_own_file(benchmark::State& state, const std::vector<std::uint8_t>& file) {
    for (auto _ : state) {
        auto image = velmora::image::decode_image_bytes(file);
        if (!image) state.SkipWithError(image.error().c_str());
        benchmark::DoNotOptimize(image->data());
    }
    report(state);
    // Has to follow report(), which stores the size of sample_file() under the same name; this
    // replaces it with the size of the file really decoded.
    state.counters["file_MB"] = static_cast<double>(file.size()) / 1e6;
}

void BM_PngDecode_Velmora_OwnEncoderFile(benchmark::State& state) { load_own_file(state, own_encoder_file()); }
void BM_PngDecode_Velmora_OwnEncoderFile_NoIndex(benchmark::State& state) {
    load_own_file(state, own_encoder_file_without_index());
}

void BM_PngDecode_Libpng(benchmark::State& state) {
    const auto& file = sample_file();
    std::vector<std::uint8_t> pixels;
    for (auto _ : state) {
        if (!libpng_decode(file, pixels)) state.SkipWithError("libpng failed");
        benchmark::DoNotOptimize(pixels.data());
    }
    report(state);
}

// Wall time is the measure because decoding may spread over several threads, whose work the main
// thread's CPU time would not show.
BENCHMARK(BM_PngDecode_Velmora)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PngDecode_Velmora_OwnEncoderFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PngDecode_Velmora_OwnEncoderFile_NoIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PngDecode_Libpng)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();

// Our band PNGs read back as they go: bands found on one thread while others decode them, files
// whose chunks claim more than the file holds, and what the reader keeps after it is done.
#include "image/png/png_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "image/encode_test_util.h"
#include "image/image_write.h"
#include "image/png/png_format.h"
#include "platform/scheduler.h"
#include "support/memory_use.h"
#include "support/test_support.h"

namespace velmora::image {
namespace {

namespace fs = std::filesystem;
namespace png = detail::png;

fs::path write_band_file(const fs::path& path, const RasterImage& picture) {
    const auto written = write_image_file(picture, path, FileFormat::Png, FileRole::temporary);
    EXPECT_TRUE(written.has_value()) << written.error();
    return path;
}

std::unique_ptr<PngBandReader> open_reader(const fs::path& path) {
    auto reader = PngBandReader::open(path);
    EXPECT_TRUE(reader.has_value()) << reader.error();
    return reader ? std::move(*reader) : nullptr;
}

// As the streamed fit reads: one thread at a time finds bands (under a lock), while every thread
// decodes bands found so far, each as soon as it is there.
TEST(PngBandReader, DecodesBandsWhileLaterOnesAreFound) {
    test::ScratchDir dir;
    const RasterImage picture = testing_util::photo_like(600, 2400, PixelLayout::Rgb8);
    const auto reader = open_reader(write_band_file(dir / "band.png", picture));
    ASSERT_TRUE(reader);
    ASSERT_GE(reader->band_count(), 4u);
    RasterImage got(picture.width(), picture.height(), PixelLayout::Rgb8);
    std::mutex finding;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> bad{false};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < reader->band_count();) {
            {
                const std::lock_guard lock(finding);
                if (!reader->next_band()) bad = true;
            }
            // Another thread may have found band i already, or not yet.
            while (!reader->decode_band(i, got.row(reader->band_first_row(i)), got.row_bytes())) {
                if (bad) return;
                std::this_thread::yield();
            }
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    ASSERT_FALSE(bad);
    const auto finished = reader->finish();
    ASSERT_TRUE(finished.has_value()) << finished.error();
    EXPECT_EQ(std::memcmp(got.data(), picture.data(), picture.size_bytes()), 0);
}

std::vector<std::uint8_t> chunk(png::ChunkType type, const std::vector<std::uint8_t>& data, std::uint32_t length) {
    std::vector<std::uint8_t> out(8 + data.size() + 4);
    png::store_be32(out.data(), length);
    png::store_be32(out.data() + 4, type);
    std::copy(data.begin(), data.end(), out.begin() + 8);
    std::uint32_t crc = png::crc32(0, {out.data() + 4, 4});
    if (!data.empty()) crc = png::crc32(crc, data);
    png::store_be32(out.data() + out.size() - 4, crc);
    return out;
}

// A small RGB band file whose first chunk after the header declares `length` bytes of `type`.
std::vector<std::uint8_t> file_claiming(png::ChunkType type, std::uint32_t length, std::size_t size) {
    std::vector<std::uint8_t> ihdr(13, 0);
    png::store_be32(ihdr.data(), 4);
    png::store_be32(ihdr.data() + 4, 4);
    ihdr[8] = 8;  // bit depth
    ihdr[9] = 2;  // RGB
    std::vector<std::uint8_t> file(png::kSignature.begin(), png::kSignature.end());
    const auto head = chunk(png::kIhdr, ihdr, 13);
    file.insert(file.end(), head.begin(), head.end());
    const auto claimed = chunk(type, {0x78, 0x01}, length);
    file.insert(file.end(), claimed.begin(), claimed.end() - 4);
    file.resize(size, 0x55);
    return file;
}

// Files a few bytes long whose chunk heads claim gigabytes: refused without the memory ever
// being taken, by every reader of band files.
TEST(PngBandReader, RefusesChunksLongerThanTheFileWithoutTakingTheirMemory) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"image data of 2 GiB", file_claiming(png::kIdat, png::kMaxChunkLength, 84)},
        {"image data of 1 GiB", file_claiming(png::kIdat, 1u << 30, 200)},
        {"image data one byte past the end", file_claiming(png::kIdat, 200 - 33 - 8 - 4 + 1, 200)},
        {"band index of 2 GiB", file_claiming(png::kBandIndex, png::kMaxChunkLength, 84)},
    };
    test::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "claim.png";
        test::write_bytes(path, c.bytes);
        const auto before = test::peak_memory_bytes();
        if (auto reader = PngBandReader::open(path)) {
            EXPECT_FALSE(read_band_png(**reader).has_value());
        }
        EXPECT_FALSE(copy_png_without_index(path, dir / "copy.png").has_value());
        EXPECT_FALSE(fs::exists(dir / "copy.png"));
        if (before) {
            EXPECT_LT(*test::peak_memory_bytes() - *before, std::uint64_t{64} << 20);
        }
    }
}

// Whatever the decoding of the bands took is given back with the reader: threads of the scheduler
// keep none of it for the rest of the process.
TEST(PngBandReader, KeepsNothingOnTheSchedulersThreadsAfterwards) {
    test::ScratchDir dir;
    const RasterImage picture = testing_util::photo_like(1000, 4000, PixelLayout::Rgba8);
    const fs::path path = write_band_file(dir / "band.png", picture);
    // The scheduler's threads are there, each with its allocator's arena, before anything is counted.
    static std::atomic<char*> seen{nullptr};
    ASSERT_TRUE(platform::parallel_for(64, [](std::size_t, unsigned) {
                    auto bytes = std::make_unique<char[]>(1000);
                    seen.store(bytes.get());
                }).has_value());
    const auto before = test::allocated_bytes();
    if (!before) GTEST_SKIP() << "the allocator does not tell what it has handed out";
    {
        const auto reader = open_reader(path);
        ASSERT_TRUE(reader);
        const auto whole = read_band_png(*reader);
        ASSERT_TRUE(whole.has_value()) << whole.error();
    }
    const std::uint64_t after = *test::allocated_bytes();
    EXPECT_LT(after > *before ? after - *before : 0, std::uint64_t{256} << 10);
}

}  // namespace
}  // namespace velmora::image

#pragma once
// Running jobs through the real command dispatch, with real files and stand-in tools.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "commands/dispatch.h"
#include "image/image_read.h"
#include "image/image_write.h"
#include "image/raster_image.h"
#include "support/standin_setup.h"
#include "support/test_support.h"

namespace velmora::test {

using nlohmann::json;

// Background commands run on a thread of their own, as in the window. The threads are
// joined when the test program ends, never detached: with MinGW's threads under Wine, a thread
// started while a detached one ends now and then never runs.
inline commands::Host make_host(engine::AppContext context) {
    commands::Host host;
    host.context = std::move(context);
    host.background = [](std::function<void()> task) {
        static std::mutex lock;
        static std::vector<std::jthread> threads;
        const std::lock_guard held(lock);
        threads.emplace_back(std::move(task));
    };
    return host;
}

// One command call, waited for: the parsed success value or the error text.
inline Result<json> call(const commands::Host& host, std::string_view name, const json& args) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    auto future = promise->get_future();
    commands::dispatch(host, name, args.dump(), [promise](Result<std::string> reply) { promise->set_value(reply); });
    Result<std::string> reply = future.get();
    if (!reply) return fail(reply.error());
    return json::parse(*reply);
}

// A picture with distinct colours (and alpha, when the layout has it) everywhere.
inline image::RasterImage pattern(std::uint32_t w, std::uint32_t h, image::PixelLayout layout) {
    image::RasterImage img(w, h, layout);
    const unsigned ch = img.channels();
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* row = img.row(y);
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* px = row + std::size_t{x} * ch;
            px[0] = static_cast<std::uint8_t>(x * 37 + y * 11);
            if (ch >= 3) {
                px[1] = static_cast<std::uint8_t>(y * 53 + 20);
                px[2] = static_cast<std::uint8_t>((x ^ y) * 29);
            }
            if (image::has_alpha(layout)) px[ch - 1] = static_cast<std::uint8_t>(x % 2 ? 255 : 90);
        }
    }
    return img;
}

inline void write_png(const std::filesystem::path& path, const image::RasterImage& img) {
    const auto written = image::write_image_file(img, path, image::FileFormat::Png);
    ASSERT_TRUE(written.has_value()) << written.error();
}

}  // namespace velmora::test

/*
 * Compares filter_png_row with a scalar reference, once per SIMD target that Highway can run on
 * the machine. Both get the same current and previous row and give the filter type byte followed
 * by the filtered row, so the choice of type and the residuals are compared together. The random
 * seed is fixed, so a failure repeats with the same data. A set gathers the types chosen during
 * the run, and the test ends by requiring all five.
 */
#include "image/png/png_filter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include <hwy/tests/hwy_gtest.h>

namespace velmora::image::detail {
namespace {

// The filter rule written out byte by byte.
std::vector<std::uint8_t> reference(const std::vector<std::uint8_t>& cur, const std::vector<std::uint8_t>& prev,
                                    unsigned bpp, bool standalone) {
    const std::size_t n = cur.size();
    // Bytes before the start of a row count as 0, so the first bpp bytes have no left or
    // upper-left neighbour.
    auto at = [](const std::vector<std::uint8_t>& row, std::size_t x, std::size_t back) -> int {
        return x >= back ? row[x - back] : 0;
    };
    std::vector<std::vector<std::uint8_t>> rows(5, std::vector<std::uint8_t>(n));
    for (std::size_t x = 0; x < n; ++x) {
        const int a = at(cur, x, bpp), b = prev[x], c = at(prev, x, bpp);
        const int p = a + b - c;
        const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        // Ties go to a, then b. With a = 10, b = 20 and c = 15, p is 15, so pa = pb = 5, pc = 0
        // and c is taken.
        const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
        const int predictions[5] = {0, a, b, (a + b) / 2, paeth};
        for (int f = 0; f < 5; ++f) rows[f][x] = static_cast<std::uint8_t>(cur[x] - predictions[f]);
    }
    int best = 0;
    std::uint32_t best_cost = UINT32_MAX;
    // A standalone row may use only None and Sub, the two types that do not read prev.
    for (int f = 0; f < (standalone ? 2 : 5); ++f) {
        std::uint32_t cost = 0;
        // Residuals cost their distance from 0 as signed bytes: 255 is -1 and costs 1, 128 costs
        // 128.
        for (const std::uint8_t v : rows[f]) cost += static_cast<std::uint32_t>(std::abs(static_cast<std::int8_t>(v)));
        // Strictly less keeps the lowest type on a tie, and filter_png_row must break ties the
        // same way.
        if (cost < best_cost) best_cost = cost, best = f;
    }
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(best)};
    out.insert(out.end(), rows[best].begin(), rows[best].end());
    return out;
}

class PngFilterOnEachTarget : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(PngFilterOnEachTarget);

TEST_P(PngFilterOnEachTarget, MatchesTheRuleByteForByte) {
    std::mt19937 random(5);
    std::set<int> chosen;
    // Row lengths around the vector widths, every pixel size, and rows of noise, of gradients
    // (down, across, both) and of extremes, so that every filter wins somewhere.
    for (const std::size_t pixels : {1u, 2u, 5u, 15u, 16u, 17u, 33u, 64u, 129u, 700u}) {
        for (const unsigned bpp : {1u, 2u, 3u, 4u, 6u, 8u}) {
            for (int pattern = 0; pattern < 5; ++pattern) {
                const std::size_t n = pixels * bpp;
                std::vector<std::uint8_t> prev(n), cur(n);
                for (std::size_t x = 0; x < n; ++x) {
                    const auto noise = static_cast<std::uint8_t>(random());
                    const auto i = static_cast<unsigned>(x / bpp);
                    switch (pattern) {
                        case 0: prev[x] = noise, cur[x] = static_cast<std::uint8_t>(random()); break;
                        case 1: prev[x] = noise, cur[x] = static_cast<std::uint8_t>(noise + random() % 3); break;
                        case 2: prev[x] = noise, cur[x] = static_cast<std::uint8_t>(i * 7 + random() % 2); break;
                        // A single pixel leaves 9 under all five types, so None wins the tie. In
                        // longer rows Sub leaves 9 and then 5s, Up only 9s.
                        case 3:
                            prev[x] = static_cast<std::uint8_t>(i * 5), cur[x] = static_cast<std::uint8_t>(i * 5 + 9);
                            break;
                        default: prev[x] = random() % 2 ? 255 : 0, cur[x] = random() % 2 ? 255 : 0; break;
                    }
                }
                for (const bool standalone : {false, true}) {
                    std::vector<std::uint8_t> out(n + 1);
                    filter_png_row(cur.data(), prev.data(), n, bpp, standalone, out.data());
                    const auto expected = reference(cur, prev, bpp, standalone);
                    ASSERT_EQ(out, expected) << pixels << " pixels of " << bpp << " bytes, pattern " << pattern
                                             << (standalone ? ", standalone" : "");
                    chosen.insert(out[0]);
                }
            }
        }
    }
    // Without this, a change to the patterns could leave a type untested while the comparisons
    // still pass.
    EXPECT_EQ(chosen, (std::set<int>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace velmora::image::detail

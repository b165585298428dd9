#include "game/noise/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "tests/game/noise/world_generation_reference.h"

namespace tamrik {
namespace {

TEST(NoisePermutation, IsTheReferenceTableWrittenTwice) {
    std::array<int, 256> seen{};
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(noise_permutation[i], reference::perlin_table[i]) << "entry " << i;
        EXPECT_EQ(noise_permutation[i + 256], noise_permutation[i]) << "entry " << i + 256;
        ++seen[noise_permutation[i]];
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }))
        << "the first half is not a permutation of 0..255";
}

TEST(Noise3, MatchesThePublishedReferenceValue) {
    // The published improved-noise implementation gives 0.13691995878400012
    // (in double) at (3.14, 42, 7); a wrong table entry, gradient or fade
    // moves it far beyond f32 rounding.
    EXPECT_NEAR(noise(3.14f, 42.0f, 7.0f), 0.13691995878400012, 2e-6);
}

TEST(Noise2, EqualsTheThreeDimensionalNoiseAtZeroDepth) {
    // Also pins noise2 to the published construction (lattice points give 0).
    for (f32 y = -3.3f; y < 3.3f; y += 0.37f) {
        for (f32 x = -5.1f; x < 5.1f; x += 0.29f) {
            EXPECT_EQ(noise2(x, y), noise(x, y, 0.0f)) << "at (" << x << ", " << y << ")";
        }
    }
    EXPECT_EQ(noise2(7.0f, -2.0f), 0.0f);
    EXPECT_EQ(noise2(0.0f, 0.0f), 0.0f);
}

TEST(Noise2, MatchesThePlainTranscription) {
    const f32 points[][2] = {{0.0f, 0.0f},       {0.5f, 0.5f},        {-0.25f, 3.75f},
                             {255.5f, 256.25f},  {-1000.3f, 77.7f},   {12.000001f, -0.999999f},
                             {0.0001220703125f, 0.0001220703125f}};
    for (const auto& p : points) {
        EXPECT_EQ(std::bit_cast<u32>(noise2(p[0], p[1])), std::bit_cast<u32>(reference::noise2<float>(p[0], p[1])))
            << "at (" << p[0] << ", " << p[1] << ")";
    }
}

// Lanes straddling lattice cells, the 255/256 wrap, negative cells and signed
// zeros must still match the scalar call bit for bit.
TEST(Noise2x4, AgreesWithScalarOnAwkwardLanes) {
    const Lanes4 lane_sets[] = {
        {0.0f, -0.0f, 1.0f, -1.0f},
        {255.75f, 256.0f, 256.25f, 511.9f},
        {-0.5f, -1e-7f, 1e-7f, 0.5f},
        {3.999999f, 4.0f, 4.000001f, -4.000001f},
    };
    const f32 ys[] = {0.0f, -0.0f, 0.5f, -3.25f, 255.999f};
    for (const Lanes4& xs : lane_sets) {
        for (const f32 y : ys) {
            const Lanes4 lanes = noise2x4(xs, y);
            for (int i = 0; i < 4; ++i) {
                EXPECT_EQ(std::bit_cast<u32>(lanes[i]), std::bit_cast<u32>(noise2(xs[i], y)))
                    << "lane " << i << " x " << xs[i] << " y " << y;
            }
        }
    }
}

// Every octave sample of a million world tiles (1024 chunks around the
// origin, negative keys included), exactly as chunk generation forms them.
TEST(Noise2x4, AgreesWithScalarBitForBitOverAMillionTiles) {
    constexpr s64 chunk_span = 16;  // chunks -16..15 on each axis
    constexpr f32 scale = 0.000244140625f;
    const f32 factors[] = {1.0f, 2.0f, 4.0f, 8.0f, 16.0f};
    s64 mismatches = 0;
    s64 first_bad_x = 0, first_bad_y = 0;
    for (s64 ty = -chunk_span * 32; ty < chunk_span * 32; ++ty) {
        const f32 py = (static_cast<f32>(ty * 32) + 0.5f) * scale;
        for (s64 tx = -chunk_span * 32; tx < chunk_span * 32; tx += 4) {
            Lanes4 px;
            for (int i = 0; i < 4; ++i) px[i] = (static_cast<f32>((tx + i) * 32) + 0.5f) * scale;
            for (const f32 f : factors) {
                const Lanes4 lanes = noise2x4(lanes4_scale(px, f), py * f);
                for (int i = 0; i < 4; ++i) {
                    if (std::bit_cast<u32>(lanes[i]) != std::bit_cast<u32>(noise2(px[i] * f, py * f))) {
                        if (mismatches++ == 0) first_bad_x = tx + i, first_bad_y = ty;
                    }
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << "first at tile (" << first_bad_x << ", " << first_bad_y << ")";
}

}  // namespace
}  // namespace tamrik

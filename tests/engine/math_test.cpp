/*
 * Checks the engine's vector and integer-key helpers: component arithmetic and its operator forms,
 * IEEE equality, length and normalisation, the folded FNV-1a hash that vec2l, world_tile and
 * chunk_key share, and their text forms through tprint. Each test stands alone and uses only
 * values it builds itself.
 */
#include "engine/math.h"

#include "engine/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

namespace tamrik {
namespace {

// These inputs are halves and quarters, so every component result is exact in binary floating
// point and plain equality works without a tolerance.
TEST(VectorMath, ArithmeticMatchesComponentDefinitions) {
    const vec2 a = make_vec2(1.5f, -2.0f);
    const vec2 b = make_vec2(0.25f, 4.0f);
    EXPECT_TRUE(vec2_equal(vec2_add(a, b), make_vec2(1.75f, 2.0f)));
    EXPECT_TRUE(vec2_equal(vec2_sub(a, b), make_vec2(1.25f, -6.0f)));
    EXPECT_TRUE(vec2_equal(vec2_scale(a, 2.0f), make_vec2(3.0f, -4.0f)));
    EXPECT_TRUE(vec2_equal(vec2_div(a, 2.0f), make_vec2(0.75f, -1.0f)));
    EXPECT_TRUE(vec2_equal(vec2_splat(3.0f), make_vec2(3.0f, 3.0f)));
    // Operators are the same operations.
    EXPECT_TRUE(a + b == vec2_add(a, b));
    EXPECT_TRUE(a - b == vec2_sub(a, b));
    EXPECT_TRUE(a * 2.0f == vec2_scale(a, 2.0f));
    EXPECT_TRUE(a / 2.0f == vec2_div(a, 2.0f));
    // Division by zero is not checked: IEEE infinities come out.
    const vec2 inf = vec2_div(make_vec2(1.0f, -1.0f), 0.0f);
    EXPECT_TRUE(std::isinf(inf.x) && inf.x > 0);
    EXPECT_TRUE(std::isinf(inf.y) && inf.y < 0);
}

TEST(VectorMath, EqualityFollowsIeee) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const vec2 with_nan = make_vec2(nan, 0.0f);
    // NaN compares unequal to itself, so a vector holding one is not equal even to itself, while 0
    // and -0 compare equal.
    EXPECT_FALSE(vec2_equal(with_nan, with_nan));
    EXPECT_TRUE(vec2_equal(make_vec2(0.0f, -0.0f), make_vec2(-0.0f, 0.0f)));
    EXPECT_FALSE(vec2l_equals(vec2l{1, 2}, vec2l{1, 3}));
    EXPECT_TRUE(vec2l_equals(vec2l{1, 2}, vec2l{1, 2}));
    EXPECT_TRUE(world_tile_equals(world_tile{-5, 7}, world_tile{-5, 7}));
    // Swapping the components of a key gives a different key.
    EXPECT_FALSE(world_tile_equals(chunk_key{-5, 7}, chunk_key{7, -5}));
}

TEST(VectorMath, LengthDistanceAndNormalize) {
    // From (1,1) to (4,5) the offsets are 3 and 4, so the result is exactly 5.
    EXPECT_EQ(distance(make_vec2(1, 1), make_vec2(4, 5)), 5.0f);
    EXPECT_EQ(length(make_vec2(-3, 4)), 5.0f);

    const vec2 fallback = make_vec2(7, 8);
    // Zero length with zero epsilon: 0 <= 0 takes the fallback.
    EXPECT_TRUE(vec2_equal(tamrik_normalize(make_vec2(0, 0), 0.0f, fallback), fallback));
    // Length exactly at epsilon still takes the fallback.
    EXPECT_TRUE(vec2_equal(tamrik_normalize(make_vec2(3, 4), 5.0f, fallback), fallback));

    // Length 5 is above the epsilon 0.0001, so the vector is scaled: (3,4) times 1/5 gives (0.6,
    // 0.8).
    const vec2 unit = tamrik_normalize(make_vec2(3, 4), 0.0001f, fallback);
    EXPECT_FLOAT_EQ(unit.x, 0.6f);
    EXPECT_FLOAT_EQ(unit.y, 0.8f);
    // Multiplied by the reciprocal, bit for bit.
    const f32 r = 1.0f / 5.0f;
    EXPECT_EQ(unit.x, 3.0f * r);
    EXPECT_EQ(unit.y, 4.0f * r);
}

// Reference FNV-1a 64 over the in-memory image, folded the same way: on this
// little-endian machine the image is the byte order the hash is defined on.
u32 reference_hash(s64 x, s64 y) {
    // Copies x then y into a 16-byte image, XORs each byte into h and multiplies by the prime,
    // then folds 64 bits to 32 by XORing the high half into the low half and truncating.
    unsigned char bytes[16];
    std::memcpy(bytes, &x, 8);
    std::memcpy(bytes + 8, &y, 8);
    u64 h = 0xCBF29CE484222325ull;
    for (unsigned char b : bytes) h = (h ^ b) * 0x100000001B3ull;
    return static_cast<u32>((h >> 32) ^ h);
}

TEST(VectorMath, HashIsFoldedFnv1aOfTheByteImage) {
    // Sixteen zero bytes, computed independently of the loop above.
    u64 zero = 0xCBF29CE484222325ull;
    // XOR with a zero byte leaves h unchanged, so each of the 16 steps is only a multiply.
    for (int i = 0; i < 16; ++i) zero *= 0x100000001B3ull;
    EXPECT_EQ(hash_vec2l(vec2l{0, 0}), static_cast<u32>((zero >> 32) ^ zero));

    // Zero, single-axis, negative and extreme values cover sign-extended and full-width bytes in
    // both fields.
    const vec2l cases[] = {{0, 0}, {1, 0}, {0, 1}, {-1, -1}, {123456789012345, -987654321},
                           {std::numeric_limits<s64>::min(), std::numeric_limits<s64>::max()}};
    for (const vec2l& v : cases) {
        EXPECT_EQ(hash_vec2l(v), reference_hash(v.x, v.y)) << v.x << "," << v.y;
        // world_tile and chunk_key hash exactly like a vec2l with the same components, and
        // std::hash<chunk_key> returns that same value.
        EXPECT_EQ(hash_vec2l(world_tile{v.x, v.y}), hash_vec2l(v));
        EXPECT_EQ(hash_vec2l(chunk_key{v.x, v.y}), hash_vec2l(v));
        EXPECT_EQ(std::hash<chunk_key>{}(chunk_key{v.x, v.y}), hash_vec2l(v));
    }
    // x and y are not interchangeable.
    EXPECT_NE(hash_vec2l(vec2l{1, 2}), hash_vec2l(vec2l{2, 1}));
    // hash_vec2l can be evaluated in a constant expression.
    static_assert(hash_vec2l(vec2l{3, 4}) == hash_vec2l(world_tile{3, 4}));
}

TEST(VectorMath, KeysWorkInHashTables) {
    // 40 x values (-20..19) by 40 y values make 1600 distinct tiles; 20 is outside the range, so
    // (20, 0) is absent.
    std::unordered_set<world_tile> tiles;
    for (s64 x = -20; x < 20; ++x)
        for (s64 y = -20; y < 20; ++y) tiles.insert(world_tile{x, y});
    EXPECT_EQ(tiles.size(), 1600u);
    EXPECT_EQ(tiles.count(world_tile{-20, 19}), 1u);
    EXPECT_EQ(tiles.count(world_tile{20, 0}), 0u);
}

TEST(VectorMath, TextForms) {
    // tprint replaces each % with the next argument; vectors print as parenthesised,
    // comma-separated components with no trailing zeros on floats.
    EXPECT_EQ(tprint("at %", make_vec2(1.5f, -2.0f)), "at (1.5, -2)");
    // A component beyond 32 bits prints in full.
    EXPECT_EQ(tprint("%", vec2l{-3, 40000000000}), "(-3, 40000000000)");
    EXPECT_EQ(tprint("tile % chunk %", world_tile{-33, 0}, chunk_key{-2, 0}), "tile (-33, 0) chunk (-2, 0)");
    EXPECT_EQ(tprint("%", vec3{0.25f, 1.0f, 0.0f}), "(0.25, 1, 0)");
}

}  // namespace
}  // namespace tamrik

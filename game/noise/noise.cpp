/*
 * Computes gradient noise in two and three dimensions. Each coordinate is split by lattice_axis
 * into a wrapped lattice cell and an offset inside it. The doubled permutation table hashes the
 * cell corners, noise_grad2 or noise_grad3 turns each corner hash into a signed combination of the
 * offsets, and noise_fade and noise_lerp blend the corners. noise2 and the non-SSE2 noise2x4 both
 * go through noise2_corners. The SSE2 noise2x4 repeats the same f32 steps per lane with
 * intrinsics. The only shared data is the constant noise_permutation.
 */
#include "game/noise/noise.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tamrik {

namespace {

constexpr std::array<u8, 256> reference_permutation = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225,
    140, 36,  103, 30,  69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148,
    247, 120, 234, 75,  0,   26,  197, 62,  94,  252, 219, 203, 117, 35,  11,  32,
    57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136, 171, 168, 68,  175,
    74,  165, 71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122,
    60,  211, 133, 230, 220, 105, 92,  41,  55,  46,  245, 40,  244, 102, 143, 54,
    65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187, 208, 89,  18,  169,
    200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186, 3,   64,
    52,  217, 226, 250, 124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212,
    207, 206, 59,  227, 47,  16,  58,  17,  182, 189, 28,  42,  223, 183, 170, 213,
    119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,
    129, 22,  39,  253, 19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104,
    218, 246, 97,  228, 251, 34,  242, 193, 238, 210, 144, 12,  191, 179, 162, 241,
    81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,  181, 199, 106, 157,
    184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,
    222, 114, 67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180,
};

constexpr std::array<u8, noise_permutation_size> doubled_permutation() {
    std::array<u8, noise_permutation_size> table{};
    // i & 255 makes entries i and i + 256 equal, so the indices used by the hash chains reach at
    // most 511: for example X = 255, Y = 255 gives A up to 510 and then A + 1 up to 511.
    for (int i = 0; i < noise_permutation_size; ++i) table[i] = reference_permutation[i & 255];
    return table;
}

// The lattice cell of one axis: the wrapped integer part and the offset
// inside the cell.
struct LatticeAxis {
    // Always in 0..255 after the mask.
    int cell;
    f32 offset;
};

// A negative floor wraps through two's complement: x = -0.25 floors to -1, giving cell 255 and
// offset 0.75.
inline LatticeAxis lattice_axis(f32 x) {
    const f32 floored = std::floor(x);
    return {static_cast<int>(floored) & 255, x - floored};
}

// The two-dimensional corner blend shared by the scalar and the lane form.
// Both call exactly this, so they cannot drift apart.
inline f32 noise2_corners(int X, f32 xf, f32 u, int Y, f32 yf, f32 v) {
    const auto& P = noise_permutation;
    // The y cell is added after the first lookup and the sum is hashed again, so corners with the
    // same X but different Y get unrelated hashes.
    const int A = P[X] + Y;
    const int B = P[X + 1] + Y;
    const int AA = P[A];
    const int AB = P[A + 1];
    const int BA = P[B];
    const int BB = P[B + 1];
    // Offsets from the far corners; together with xf and yf they give the point relative to each
    // of the four corners.
    const f32 xm = xf - 1.0f;
    const f32 ym = yf - 1.0f;
    // Blends along x with u on the lower and upper rows first, then between the rows with v; AA,
    // BA, AB and BB are the corners (0,0), (1,0), (0,1) and (1,1).
    return noise_lerp(v, noise_lerp(u, noise_grad2(P[AA], xf, yf), noise_grad2(P[BA], xm, yf)),
                      noise_lerp(u, noise_grad2(P[AB], xf, ym), noise_grad2(P[BB], xm, ym)));
}

}  // namespace

const std::array<u8, noise_permutation_size> noise_permutation = doubled_permutation();

// Maps 0 to 0 and 1 to 1. For t = 0.5: t*t*t = 0.125 and 0.5*(3 - 15) + 10 = 4, so the result is
// 0.5.
f32 noise_fade(f32 t) { return (t * t * t) * (t * (t * 6.0f - 15.0f) + 10.0f); }

f32 noise_lerp(f32 t, f32 a, f32 b) { return a + t * (b - a); }

// Only the low four bits choose the gradient. For example h = 13: a = y, b = 0.0f, bit 0 negates a
// and bit 1 is clear, so the result is -y + 0.0f.
f32 noise_grad2(u32 h, f32 x, f32 y) {
    h &= 15;
    const f32 a = h < 8 ? x : y;
    const f32 b = h < 4 ? y : (h == 12 || h == 14) ? x : 0.0f;
    return ((h & 1) ? -a : a) + ((h & 2) ? -b : b);
}

// The same selection as noise_grad2, except that z takes the place of the zero term.
f32 noise_grad3(u32 h, f32 x, f32 y, f32 z) {
    h &= 15;
    const f32 a = h < 8 ? x : y;
    const f32 b = h < 4 ? y : (h == 12 || h == 14) ? x : z;
    return ((h & 1) ? -a : a) + ((h & 2) ? -b : b);
}

Lanes4 lanes4_scale(const Lanes4& lanes, f32 scale) {
    Lanes4 out;
    for (int i = 0; i < 4; ++i) out[i] = lanes[i] * scale;
    return out;
}

f32 noise2(f32 x, f32 y) {
    const LatticeAxis ax = lattice_axis(x);
    const LatticeAxis ay = lattice_axis(y);
    return noise2_corners(ax.cell, ax.offset, noise_fade(ax.offset), ay.cell, ay.offset,
                          noise_fade(ay.offset));
}

#if defined(__SSE2__)

namespace {

// SSE2 forms of the scalar steps. Each performs the same IEEE f32 operation
// per lane as its scalar counterpart, in the same order; selections and sign
// flips are bit operations, so signed zeros come out as in the scalar code.

inline __m128 fade4(__m128 t) {
    // Keeps the scalar association, (t*t)*t and t*(t*6 - 15) + 10, so each lane rounds exactly
    // like noise_fade.
    const __m128 t3 = _mm_mul_ps(_mm_mul_ps(t, t), t);
    const __m128 inner = _mm_add_ps(
        _mm_mul_ps(t, _mm_sub_ps(_mm_mul_ps(t, _mm_set1_ps(6.0f)), _mm_set1_ps(15.0f))), _mm_set1_ps(10.0f));
    return _mm_mul_ps(t3, inner);
}

inline __m128 lerp4(__m128 t, __m128 a, __m128 b) { return _mm_add_ps(a, _mm_mul_ps(t, _mm_sub_ps(b, a))); }

// The mask lanes must be all ones or all zeros, as compare results are.
inline __m128 select4(__m128 mask, __m128 if_set, __m128 if_clear) {
    return _mm_or_ps(_mm_and_ps(mask, if_set), _mm_andnot_ps(mask, if_clear));
}

inline __m128 grad4(__m128i h, __m128 x, __m128 y) {
    h = _mm_and_si128(h, _mm_set1_epi32(15));
    // A signed compare is sufficient here because h was masked to 0..15.
    const __m128 below8 = _mm_castsi128_ps(_mm_cmplt_epi32(h, _mm_set1_epi32(8)));
    const __m128 below4 = _mm_castsi128_ps(_mm_cmplt_epi32(h, _mm_set1_epi32(4)));
    const __m128 is12or14 = _mm_castsi128_ps(_mm_or_si128(_mm_cmpeq_epi32(h, _mm_set1_epi32(12)),
                                                          _mm_cmpeq_epi32(h, _mm_set1_epi32(14))));
    const __m128 a = select4(below8, x, y);
    // When neither bit pattern matches, the AND yields all-zero bits, which is +0.0f, the same
    // value the scalar code uses.
    const __m128 b = select4(below4, y, _mm_and_ps(is12or14, x));  // 0.0f when neither
    // Bit 0 shifted to bit 31 becomes the sign mask, and bit 1 is shifted by 30 to land in the
    // same place. The XOR flips the sign just as negation does, including turning +0.0 into -0.0.
    const __m128 flip_a = _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(1)), 31));
    const __m128 flip_b = _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(h, _mm_set1_epi32(2)), 30));
    return _mm_add_ps(_mm_xor_ps(a, flip_a), _mm_xor_ps(b, flip_b));
}

}  // namespace

Lanes4 noise2x4(const Lanes4& xs, f32 y) {
    const auto& P = noise_permutation;
    const LatticeAxis ay = lattice_axis(y);
    const int Y = ay.cell;

    // floor without SSE4.1: truncate, step down where truncation rounded up,
    // and keep the sign of x so floor(-0.0) is -0.0 as in std::floor.
    const __m128 x = _mm_loadu_ps(xs.data());
    // Worked lane x = -1.5: truncation gives -1, and -1.0 > -1.5 sets the mask. floored becomes
    // -2.0, and the cell is (-1 + -1) & 255 = 254, as the scalar lattice_axis gives.
    const __m128i truncated = _mm_cvttps_epi32(x);
    const __m128 truncated_f = _mm_cvtepi32_ps(truncated);
    const __m128 rounded_up = _mm_cmpgt_ps(truncated_f, x);
    const __m128 sign_of_x = _mm_and_ps(x, _mm_set1_ps(-0.0f));
    const __m128 floored =
        _mm_or_ps(_mm_sub_ps(truncated_f, _mm_and_ps(rounded_up, _mm_set1_ps(1.0f))), sign_of_x);
    // Adding the all-ones mask as an integer subtracts 1 exactly where the float result was
    // stepped down.
    const __m128i cell = _mm_and_si128(_mm_add_epi32(truncated, _mm_castps_si128(rounded_up)), _mm_set1_epi32(255));
    const __m128 xf = _mm_sub_ps(x, floored);
    const __m128 u = fade4(xf);

    // The hash lookups are per lane; the gathered hashes go straight into
    // registers (a store-then-vector-load would stall on store forwarding).
    alignas(16) s32 X[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(X), cell);
    s32 hash_aa[4], hash_ba[4], hash_ab[4], hash_bb[4];
    for (int i = 0; i < 4; ++i) {
        // Follows the same chain as noise2_corners; P[P[A]] is the corner hash P[AA] used there.
        const int A = P[X[i]] + Y;
        const int B = P[X[i] + 1] + Y;
        hash_aa[i] = P[P[A]];
        hash_ab[i] = P[P[A + 1]];
        hash_ba[i] = P[P[B]];
        hash_bb[i] = P[P[B + 1]];
    }
    // _mm_setr_epi32 puts h[0] in lane 0, so the lane order matches xs.
    const auto load = [](const s32* h) { return _mm_setr_epi32(h[0], h[1], h[2], h[3]); };

    const __m128 xm = _mm_sub_ps(xf, _mm_set1_ps(1.0f));
    const __m128 yf = _mm_set1_ps(ay.offset);
    // Computed as ay.offset - 1.0f in scalar f32, the same operation noise2_corners performs.
    const __m128 ym = _mm_set1_ps(ay.offset - 1.0f);
    const __m128 v = _mm_set1_ps(noise_fade(ay.offset));
    const __m128 result = lerp4(v, lerp4(u, grad4(load(hash_aa), xf, yf), grad4(load(hash_ba), xm, yf)),
                                lerp4(u, grad4(load(hash_ab), xf, ym), grad4(load(hash_bb), xm, ym)));
    Lanes4 out;
    _mm_storeu_ps(out.data(), result);
    return out;
}

#else

// Loops over noise2_corners per lane, so the bits equal four noise2 calls; only the y split and
// its fade are taken once.
Lanes4 noise2x4(const Lanes4& xs, f32 y) {
    const LatticeAxis ay = lattice_axis(y);
    const f32 v = noise_fade(ay.offset);
    Lanes4 out;
    for (int i = 0; i < 4; ++i) {
        const LatticeAxis ax = lattice_axis(xs[i]);
        out[i] = noise2_corners(ax.cell, ax.offset, noise_fade(ax.offset), ay.cell, ay.offset, v);
    }
    return out;
}

#endif

f32 noise(f32 x, f32 y, f32 z) {
    const auto& P = noise_permutation;
    const LatticeAxis ax = lattice_axis(x);
    const LatticeAxis ay = lattice_axis(y);
    const LatticeAxis az = lattice_axis(z);
    const f32 xf = ax.offset, yf = ay.offset, zf = az.offset;
    const f32 u = noise_fade(xf), v = noise_fade(yf), w = noise_fade(zf);
    // Z is added after the second lookup, and the +1 indices below reach the z + 1 corners; the
    // largest index, BB + 1, stays within 511.
    const int A = P[ax.cell] + ay.cell;
    const int AA = P[A] + az.cell;
    const int AB = P[A + 1] + az.cell;
    const int B = P[ax.cell + 1] + ay.cell;
    const int BA = P[B] + az.cell;
    const int BB = P[B + 1] + az.cell;
    const f32 xm = xf - 1.0f, ym = yf - 1.0f, zm = zf - 1.0f;
    // Blends along x first, then y, then z with w last, so the four z-low corners and the four
    // z-high corners are each reduced before the final lerp.
    return noise_lerp(
        w,
        noise_lerp(v, noise_lerp(u, noise_grad3(P[AA], xf, yf, zf), noise_grad3(P[BA], xm, yf, zf)),
                   noise_lerp(u, noise_grad3(P[AB], xf, ym, zf), noise_grad3(P[BB], xm, ym, zf))),
        noise_lerp(v,
                   noise_lerp(u, noise_grad3(P[AA + 1], xf, yf, zm),
                              noise_grad3(P[BA + 1], xm, yf, zm)),
                   noise_lerp(u, noise_grad3(P[AB + 1], xf, ym, zm),
                              noise_grad3(P[BB + 1], xm, ym, zm))));
}

}  // namespace tamrik

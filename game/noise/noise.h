// Improved gradient noise (Perlin 2002) over the reference permutation table,
// in 32-bit floats, plus a four-lane form of the two-dimensional variant.
//
// Contract:
// - Every function here is pure: it reads only the constant permutation table
//   and its arguments, so any thread may call any of them at any time.
// - The four-lane functions perform, per lane, exactly the f32 operations of
//   the scalar ones in the same order, so `noise2x4` and four `noise2` calls
//   give identical bits (including the sign of zero). World generation relies
//   on that: terrain computed four tiles at a time must equal terrain computed
//   for one tile alone.
// - Lattice coordinates are taken as floor(x) & 255 through a 32-bit integer;
//   arguments must therefore satisfy |x| < 2^31 (world generation stays far
//   inside that: a lattice cell spans 128 tiles).
// - The build keeps floating-point contraction off (no FMA) and fast-math off;
//   both would change the bits.
#pragma once

#include <array>

#include "engine/types.h"

namespace tamrik {

// Four f32 lanes evaluated side by side.
using Lanes4 = std::array<f32, 4>;

// The reference permutation of 0..255 written twice, so P[i + 1] and
// P[P[i] + j] never need wrapping.
inline constexpr int noise_permutation_size = 512;
extern const std::array<u8, noise_permutation_size> noise_permutation;

// 6t^5 - 15t^4 + 10t^3, evaluated as (t*t*t) * (t*(t*6 - 15) + 10).
f32 noise_fade(f32 t);

// a + t*(b - a).
f32 noise_lerp(f32 t, f32 a, f32 b);

// Gradient of the hash h at (x, y, 0): one of the twelve edge directions of
// the cube, with the z component contributing a signed zero.
f32 noise_grad2(u32 h, f32 x, f32 y);

// Gradient of the hash h at (x, y, z).
f32 noise_grad3(u32 h, f32 x, f32 y, f32 z);

// Each lane times the scalar.
Lanes4 lanes4_scale(const Lanes4& lanes, f32 scale);

// Improved noise at (x, y, 0).
f32 noise2(f32 x, f32 y);

// noise2(xs[i], y) for the four lanes; the y lattice row and its fade value
// are computed once.
Lanes4 noise2x4(const Lanes4& xs, f32 y);

// Full three-dimensional improved noise.
f32 noise(f32 x, f32 y, f32 z);

}  // namespace tamrik

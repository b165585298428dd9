// Small vector types for positions, tiles, chunk coordinates and colours.
//
// All types are plain values with no invariants; copy them freely. Every
// function here is pure and may be called from any thread.
//
// `world_tile` and `chunk_key` are distinct types with the layout of `vec2l`
// so a tile cannot be passed where a chunk is meant; both hash and compare
// exactly like the `vec2l` with the same fields. `hash_vec2l` is the hash of
// every table keyed by these types (std::hash is specialised to it).
//
// Text form (for "%" placeholders): "(x, y)", and "(x, y, z)" for vec3.
//
// Float results are computed in float32 throughout; the build forbids
// contraction, so results are identical across builds.
#pragma once

#include <functional>

#include "engine/types.h"

namespace tamrik {

class Text_Builder;

struct vec2 {
    f32 x = 0;
    f32 y = 0;
};

struct vec2l {
    s64 x = 0;
    s64 y = 0;
};

struct world_tile {
    s64 x = 0;
    s64 y = 0;
};

struct chunk_key {
    s64 x = 0;
    s64 y = 0;
};

// A player's colour (components 0 to 1): carried as data, no operations.
struct vec3 {
    f32 x = 0;
    f32 y = 0;
    f32 z = 0;
};

static_assert(sizeof(vec2l) == 16 && sizeof(world_tile) == 16 && sizeof(chunk_key) == 16);

constexpr vec2 make_vec2(f32 x, f32 y) { return vec2{x, y}; }
constexpr vec2 vec2_splat(f32 s) { return vec2{s, s}; }
constexpr vec2 vec2_add(vec2 a, vec2 b) { return vec2{a.x + b.x, a.y + b.y}; }
constexpr vec2 vec2_sub(vec2 a, vec2 b) { return vec2{a.x - b.x, a.y - b.y}; }
constexpr vec2 vec2_scale(vec2 v, f32 s) { return vec2{v.x * s, v.y * s}; }
// No check for s == 0: the result follows IEEE rules (inf or NaN).
constexpr vec2 vec2_div(vec2 v, f32 s) { return vec2{v.x / s, v.y / s}; }
// IEEE comparison: a NaN component is never equal, not even to itself.
constexpr bool vec2_equal(vec2 a, vec2 b) { return a.x == b.x && a.y == b.y; }

constexpr vec2 operator+(vec2 a, vec2 b) { return vec2_add(a, b); }
constexpr vec2 operator-(vec2 a, vec2 b) { return vec2_sub(a, b); }
constexpr vec2 operator*(vec2 v, f32 s) { return vec2_scale(v, s); }
constexpr vec2 operator/(vec2 v, f32 s) { return vec2_div(v, s); }
constexpr bool operator==(vec2 a, vec2 b) { return vec2_equal(a, b); }

f32 length(vec2 v);
f32 distance(vec2 a, vec2 b);

// The unit vector of v, or fallback when length(v) <= epsilon. The components
// are multiplied by the reciprocal of the length, not divided by it.
vec2 tamrik_normalize(vec2 v, f32 epsilon, vec2 fallback);

constexpr vec2l to_vec2l(world_tile t) { return vec2l{t.x, t.y}; }
constexpr vec2l to_vec2l(chunk_key k) { return vec2l{k.x, k.y}; }

constexpr bool vec2l_equals(vec2l a, vec2l b) { return a.x == b.x && a.y == b.y; }
constexpr bool world_tile_equals(world_tile a, world_tile b) { return vec2l_equals(to_vec2l(a), to_vec2l(b)); }
constexpr bool world_tile_equals(chunk_key a, chunk_key b) { return vec2l_equals(to_vec2l(a), to_vec2l(b)); }

constexpr bool operator==(vec2l a, vec2l b) { return vec2l_equals(a, b); }
constexpr bool operator==(world_tile a, world_tile b) { return world_tile_equals(a, b); }
constexpr bool operator==(chunk_key a, chunk_key b) { return world_tile_equals(a, b); }

// FNV-1a 64 over the little-endian byte image (x then y), folded to 32 bits.
constexpr u32 hash_vec2l(vec2l v) {
    u64 h = 0xCBF29CE484222325ull;
    const u64 parts[2] = {static_cast<u64>(v.x), static_cast<u64>(v.y)};
    for (u64 part : parts) {
        for (int byte = 0; byte < 8; ++byte) {
            h = (h ^ ((part >> (8 * byte)) & 0xFF)) * 0x100000001B3ull;
        }
    }
    return static_cast<u32>((h >> 32) ^ h);
}
constexpr u32 hash_vec2l(world_tile t) { return hash_vec2l(to_vec2l(t)); }
constexpr u32 hash_vec2l(chunk_key k) { return hash_vec2l(to_vec2l(k)); }

void append_text(Text_Builder& builder, vec2 value);
void append_text(Text_Builder& builder, vec2l value);
void append_text(Text_Builder& builder, world_tile value);
void append_text(Text_Builder& builder, chunk_key value);
void append_text(Text_Builder& builder, vec3 value);

}  // namespace tamrik

template <>
struct std::hash<tamrik::vec2l> {
    size_t operator()(tamrik::vec2l v) const noexcept { return tamrik::hash_vec2l(v); }
};
template <>
struct std::hash<tamrik::world_tile> {
    size_t operator()(tamrik::world_tile t) const noexcept { return tamrik::hash_vec2l(t); }
};
template <>
struct std::hash<tamrik::chunk_key> {
    size_t operator()(tamrik::chunk_key k) const noexcept { return tamrik::hash_vec2l(k); }
};

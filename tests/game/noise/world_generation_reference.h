// An independent, deliberately plain transcription of the world-generation
// formulas, used as the expected side of the generation tests. It shares no
// code with game/noise: its own table, its own noise, its own hashing over
// byte buffers. The float type is a parameter so a test can show which
// results depend on f32 rounding by running the same formulas in f64.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tamrik::reference {

// The hashes below copy each 64-bit integer into the byte buffer with memcpy, so the bytes fed to
// fnv1a depend on byte order; the check makes those buffers fixed.
static_assert(std::endian::native == std::endian::little, "byte images below assume little-endian");

inline const int perlin_table[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,
    69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,
    94,  252, 219, 203, 117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136,
    171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122,
    60,  211, 133, 230, 220, 105, 92,  41,  55,  46,  245, 40,  244, 102, 143, 54,  65,  25,  63,  161,
    1,   216, 80,  73,  209, 76,  132, 187, 208, 89,  18,  169, 200, 196, 135, 130, 116, 188, 159, 86,
    164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250, 124, 123, 5,   202, 38,  147, 118, 126,
    255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,  182, 189, 28,  42,  223, 183, 170, 213,
    119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,   129, 22,  39,  253,
    19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,  242, 193,
    238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,
    181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,
    222, 114, 67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180,
};

// Every index is reduced modulo 256, so the index sums built in noise2, up to 511, stay inside the
// 256-entry table without a doubled copy.
inline int P(int i) { return perlin_table[i % 256]; }

template <typename F>
F fade(F t) { return (t * t * t) * (t * (t * F(6) - F(15)) + F(10)); }

template <typename F>
F lerp(F t, F a, F b) { return a + t * (b - a); }

template <typename F>
F grad(int h, F x, F y) {
    // Only the low four bits choose the gradient. For example, h = 12 gives a = y and b = x with
    // no sign bits set, so the result is y + x; h = 14 has bit 1 set, so it gives y - x.
    h &= 15;
    F a = h < 8 ? x : y;
    F b = h < 4 ? y : ((h == 12 || h == 14) ? x : F(0));
    return ((h & 1) ? -a : a) + ((h & 2) ? -b : b);
}

template <typename F>
F noise2(F x, F y) {
    // The mask wraps negative cells as well. floor(-0.25) = -1, and -1 & 255 = 255, so the cell
    // column is 255 and the column to its right is P(256) = P(0).
    int X = static_cast<int>(std::floor(x)) & 255;
    int Y = static_cast<int>(std::floor(y)) & 255;
    F xf = x - std::floor(x);
    F yf = y - std::floor(y);
    F u = fade(xf);
    F v = fade(yf);
    int A = P(X) + Y, B = P(X + 1) + Y;
    int AA = P(A), AB = P(A + 1), BA = P(B), BB = P(B + 1);
    return lerp(v, lerp(u, grad(P(AA), xf, yf), grad(P(BA), xf - F(1), yf)),
                lerp(u, grad(P(AB), xf, yf - F(1)), grad(P(BB), xf - F(1), yf - F(1))));
}

template <typename F>
F sample(std::int64_t tile_axis) {
    // The tile coordinate is multiplied by 32 in int64 before the cast. Tile 1 gives (32 + 0.5) *
    // 2^-12 = 0.0079345703125, exactly, since 1/4096 is a power of two.
    F p = static_cast<F>(tile_axis * 32) + F(0.5);
    return p * F(1.0 / 4096.0);
}

template <typename F>
F octave_value(std::int64_t tx, std::int64_t ty) {
    F px = sample<F>(tx), py = sample<F>(ty);
    F value = noise2(px, py);
    // The octaves are added one at a time, in the order 2, 4, 8, 16, each divided by its factor.
    // Summing in another order could round differently.
    for (F f : {F(2), F(4), F(8), F(16)}) value = value + noise2(px * f, py * f) / f;
    return value;
}

template <typename F>
F bump(std::int64_t tx, std::int64_t ty) {
    F dx = static_cast<F>(tx), dy = static_cast<F>(ty);
    F d2 = dx * dx + dy * dy;
    F two_sigma2 = F(2) * F(29127.111328125);
    F e = -d2 / two_sigma2;
    // exp runs in double and is rounded back to F. At the origin e = 0, so the bump is exactly
    // 0.75; far away, for example at tile (100000, 0), it underflows to 0.
    return F(0.75) * static_cast<F>(std::exp(static_cast<double>(e)));
}

// 1 WATER, 2 GRASS.
template <typename F>
int terrain(std::int64_t tx, std::int64_t ty) {
    // A sum of exactly zero, or negative zero, counts as grass because the comparison is >=.
    return octave_value<F>(tx, ty) + bump<F>(tx, ty) >= F(0) ? 2 : 1;
}

inline std::uint64_t fnv1a(std::uint64_t h, const unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= bytes[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

// The hash covers the eight seed bytes and then the eight channel bytes. chance then continues
// hashing from this value over the tile bytes.
inline std::uint64_t chance_seed(std::int64_t world_seed, std::int64_t channel) {
    unsigned char bytes[16];
    std::memcpy(bytes, &world_seed, 8);
    std::memcpy(bytes + 8, &channel, 8);
    return fnv1a(0xCBF29CE484222325ull, bytes, 16);
}

inline float chance(std::int64_t world_seed, std::int64_t tx, std::int64_t ty, std::int64_t channel) {
    unsigned char bytes[16];
    std::memcpy(bytes, &tx, 8);
    std::memcpy(bytes + 8, &ty, 8);
    std::uint64_t h = fnv1a(chance_seed(world_seed, channel), bytes, 16);
    // Only the low 24 bits are kept, and dividing by 2^24 gives a multiple of 2^-24 that is below
    // 1. The largest is 16777215/16777216, which a float holds exactly.
    return static_cast<float>(h & 0xFFFFFF) / 16777216.0f;
}

inline std::uint64_t generated_id(std::int64_t world_seed, std::uint8_t kind, std::int64_t tx, std::int64_t ty) {
    // The layout is: version at bytes 0–7, seed at 8–15, kind at byte 16, bytes 17–23 left zero,
    // tx at 24–31 and ty at 32–39.
    unsigned char bytes[40] = {};
    std::uint64_t version = 1;
    std::memcpy(bytes, &version, 8);
    std::memcpy(bytes + 8, &world_seed, 8);
    bytes[16] = kind;
    std::memcpy(bytes + 24, &tx, 8);
    std::memcpy(bytes + 32, &ty, 8);
    std::uint64_t h = fnv1a(0xCBF29CE484222325ull, bytes, 40);
    // Clearing the top two bits and then setting bit 62 makes every id satisfy id >> 62 == 1.
    return (h & 0x3FFFFFFFFFFFFFFFull) | 0x4000000000000000ull;
}

struct Block {
    int kind;  // BLOCK_TYPE code
    std::int64_t x, y;
    std::uint64_t id;
    // The defaulted equality lets tests compare whole vectors of expected and generated records.
    bool operator==(const Block&) const = default;
};

struct Animal {
    int kind;  // ENTITY_TYPE code
    float px, py;
    std::uint64_t id;
    bool operator==(const Animal&) const = default;
};

struct Chunk {
    int tiles[1024];
    std::vector<Block> blocks;
    std::vector<Animal> animals;
};

// The chunk, step by step as the formulas read: every neighbour test is done
// for every GRASS tile, placement checks a per-tile occupancy.
inline Chunk chunk(std::int64_t world_seed, std::int64_t kx, std::int64_t ky) {
    Chunk c{};
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) c.tiles[y * 32 + x] = terrain<float>(kx * 32 + x, ky * 32 + y);
    bool occupied[1024] = {};
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            if (c.tiles[y * 32 + x] != 2) continue;
            std::int64_t tx = kx * 32 + x, ty = ky * 32 + y;
            float c1 = chance(world_seed, tx, ty, 1);
            bool water = false;
            // Neighbours are tested with terrain directly, so a water tile in another chunk counts
            // even though that chunk is never built. The loops stop at the first water tile found.
            for (int dy = -1; dy <= 1 && !water; ++dy)
                for (int dx = -1; dx <= 1 && !water; ++dx)
                    if ((dx || dy) && terrain<float>(tx + dx, ty + dy) == 1) water = true;
            bool& occ = occupied[y * 32 + x];
            // The first add on a tile sets occ, and any later add on that tile does nothing. This
            // makes the order of the three checks below decide which block wins.
            auto add = [&](int kind) {
                if (occ) return;
                occ = true;
                c.blocks.push_back({kind, tx, ty, generated_id(world_seed, std::uint8_t(kind), tx, ty)});
            };
            if (c1 > 0.9f && !water) add(5);
            if (chance(world_seed, tx, ty, 5) > 0.9f) add(9);
            if (chance(world_seed, tx, ty, 2) > 0.999f) add(2);
            // The animal checks only read occ and never set it, so one tile can receive both kinds
            // of animal.
            float cx = float(tx) * 32.0f + 16.0f, cy = float(ty) * 32.0f + 16.0f;
            // The tile is recovered from the centre in float arithmetic. For example, tx = -338
            // gives cx = -10800, cx/32 = -337.5, and the floor is -338.
            std::int64_t itx = std::int64_t(std::floor(cx / 32.0f)), ity = std::int64_t(std::floor(cy / 32.0f));
            if (chance(world_seed, tx, ty, 3) > 0.999f && !occ)
                c.animals.push_back({1, cx, cy, generated_id(world_seed, 1, itx, ity)});
            if (chance(world_seed, tx, ty, 4) > 0.9995f && !occ)
                c.animals.push_back({3, cx, cy, generated_id(world_seed, 3, itx, ity)});
        }
    }
    return c;
}

}  // namespace tamrik::reference

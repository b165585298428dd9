#include "game/noise/world_generation.h"

#include <cmath>

#include "engine/assert.h"
#include "game/noise/noise.h"

namespace tamrik {

std::array<u64, WORLD_CHANCE_CHANNEL_COUNT> world_tile_chance_seeds = {};

namespace {

// The chance is the low 24 bits of the hash scaled into [0, 1).
constexpr u64 WORLD_CHANCE_MASK = 0xFFFFFF;
constexpr f32 WORLD_CHANCE_SCALE = 16777216.0f;

constexpr int LANES = 4;

u64 fnv1a64_bytes(u64 h, const u8* bytes, int count) {
    for (int i = 0; i < count; ++i) h = (h ^ bytes[i]) * FNV1A64_PRIME;
    return h;
}

u64 fnv1a64_u64(u64 h, u64 value) {
    for (int byte = 0; byte < 8; ++byte) h = (h ^ ((value >> (8 * byte)) & 0xFF)) * FNV1A64_PRIME;
    return h;
}

u64 fnv1a64_s64s(u64 basis, const s64* values, int count) {
    u64 h = basis;
    for (int i = 0; i < count; ++i) h = fnv1a64_u64(h, static_cast<u64>(values[i]));
    return h;
}

// First sample coordinate of a tile axis: the tile's corner in world units,
// converted to f32, plus half a world unit, scaled onto the noise lattice.
f32 world_noise_sample(s64 tile_axis) {
    return (static_cast<f32>(tile_axis * WORLD_TILE_SIZE) + WORLD_NOISE_SAMPLE_OFFSET) *
           WORLD_NOISE_SAMPLE_SCALE;
}

// The five-octave noise value of one tile with scalar noise2 calls; the
// four-lane chunk path performs the same operations per lane.
f32 world_tile_noise_value(world_tile tile) {
    const f32 px = world_noise_sample(tile.x);
    const f32 py = world_noise_sample(tile.y);
    f32 value = noise2(px, py);
    for (const f32 f : WORLD_NOISE_OCTAVE_FACTORS) value = value + noise2(px * f, py * f) / f;
    return value;
}

world_tile chunk_local_to_world_tile(chunk_key key, int local_x, int local_y) {
    return world_tile{key.x * CHUNK_SIDE_TILES + local_x, key.y * CHUNK_SIDE_TILES + local_y};
}

// The water test of a tile of the chunk being generated. Neighbours inside
// the chunk are read from its terrain, which the four-lane path computed with
// the same bits as the single-tile formula; neighbours outside it are always
// computed from the formula, so whether the neighbouring chunk is loaded never
// matters.
bool any_neighbour_is_water(const GeneratedChunk& chunk, int local_x, int local_y) {
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (dx == 0 && dy == 0) continue;
            const int x = local_x + dx;
            const int y = local_y + dy;
            TILE_TYPE kind;
            if (x >= 0 && x < CHUNK_SIDE_TILES && y >= 0 && y < CHUNK_SIDE_TILES) {
                kind = chunk.tiles[y * CHUNK_SIDE_TILES + x];
            } else {
                kind = procedural_terrain_type(chunk_local_to_world_tile(chunk.key, x, y));
            }
            if (kind == TILE_TYPE::WATER) return true;
        }
    }
    return false;
}

// world_tile_chance of channels 1 to 5 at once (index = channel). The five
// hash chains are independent, so running them side by side costs little
// more than one.
void world_tile_chances(world_tile tile, std::array<f32, WORLD_CHANCE_CHANNEL_COUNT>& out) {
    std::array<u64, WORLD_CHANCE_CHANNEL_COUNT> h = world_tile_chance_seeds;
    const u64 parts[2] = {static_cast<u64>(tile.x), static_cast<u64>(tile.y)};
    for (const u64 part : parts) {
        for (int byte = 0; byte < 8; ++byte) {
            const u64 b = (part >> (8 * byte)) & 0xFF;
            for (int c = 1; c < WORLD_CHANCE_CHANNEL_COUNT; ++c) h[c] = (h[c] ^ b) * FNV1A64_PRIME;
        }
    }
    out[0] = 0.0f;
    for (int c = 1; c < WORLD_CHANCE_CHANNEL_COUNT; ++c) {
        out[c] = static_cast<f32>(h[c] & WORLD_CHANCE_MASK) / WORLD_CHANCE_SCALE;
    }
}

}  // namespace

void init_world_tile_chance(s64 world_seed) {
    world_tile_chance_seeds[0] = 0;
    for (s64 channel = 1; channel < WORLD_CHANCE_CHANNEL_COUNT; ++channel) {
        const s64 input[2] = {world_seed, channel};
        world_tile_chance_seeds[channel] = fnv1a64_s64s(FNV1A64_OFFSET_BASIS, input, 2);
    }
}

f32 world_tile_chance(world_tile tile, s64 channel) {
    // The server only asks for channels 1 to 5; anything past the table is a
    // programming error, not a value to clamp.
    tamrik_assert(channel >= 0 && channel < WORLD_CHANCE_CHANNEL_COUNT);
    const s64 input[2] = {tile.x, tile.y};
    const u64 h = fnv1a64_s64s(world_tile_chance_seeds[channel], input, 2);
    return static_cast<f32>(h & WORLD_CHANCE_MASK) / WORLD_CHANCE_SCALE;
}

f32 central_mountain_bump(world_tile tile) {
    const f32 dx = static_cast<f32>(tile.x - 0);
    const f32 dy = static_cast<f32>(tile.y - 0);
    const f32 d2 = dx * dx + dy * dy;
    const f32 two_sigma_squared = 2.0f * CENTRAL_MOUNTAIN_SIGMA_SQUARED;
    const f32 e = -d2 / two_sigma_squared;
    return CENTRAL_MOUNTAIN_HEIGHT * static_cast<f32>(std::exp(static_cast<f64>(e)));
}

TILE_TYPE terrain_type_from_noise(world_tile tile, f32 value) {
    const f32 raised = value + central_mountain_bump(tile);
    return raised >= 0.0f ? TILE_TYPE::GRASS : TILE_TYPE::WATER;
}

TILE_TYPE procedural_terrain_type(world_tile tile) {
    return terrain_type_from_noise(tile, world_tile_noise_value(tile));
}

u64 make_generated_id(s64 world_seed, u8 kind, world_tile tile) {
    // version u64, seed s64, kind u8 + 7 zero bytes, tile x s64, tile y s64;
    // all little-endian.
    u64 h = FNV1A64_OFFSET_BASIS;
    h = fnv1a64_u64(h, GENERATED_ID_VERSION);
    h = fnv1a64_u64(h, static_cast<u64>(world_seed));
    const u8 kind_field[8] = {kind, 0, 0, 0, 0, 0, 0, 0};
    h = fnv1a64_bytes(h, kind_field, 8);
    h = fnv1a64_u64(h, static_cast<u64>(tile.x));
    h = fnv1a64_u64(h, static_cast<u64>(tile.y));
    return (h & GENERATED_ID_HASH_MASK) | GENERATED_ID_MARK;
}

block_id make_generated_block_id(s64 world_seed, BLOCK_TYPE kind, world_tile tile) {
    return block_id{make_generated_id(world_seed, static_cast<u8>(kind), tile)};
}

entity_id make_generated_entity_id(s64 world_seed, ENTITY_TYPE kind, world_tile tile) {
    return entity_id{make_generated_id(world_seed, static_cast<u8>(kind), tile)};
}

void generate_world_chunk_tiles(chunk_key key, std::array<TILE_TYPE, CHUNK_TILE_COUNT>& tiles) {
    for (int y = 0; y < CHUNK_SIDE_TILES; ++y) {
        const s64 tile_y = key.y * CHUNK_SIDE_TILES + y;
        const f32 py = world_noise_sample(tile_y);
        for (int x0 = 0; x0 < CHUNK_SIDE_TILES; x0 += LANES) {
            Lanes4 px;
            for (int i = 0; i < LANES; ++i) px[i] = world_noise_sample(key.x * CHUNK_SIDE_TILES + x0 + i);
            Lanes4 value = noise2x4(px, py);
            for (const f32 f : WORLD_NOISE_OCTAVE_FACTORS) {
                // Scaled from the unscaled lanes every octave, as the scalar
                // path does, so both round identically.
                const Lanes4 sample = noise2x4(lanes4_scale(px, f), py * f);
                for (int i = 0; i < LANES; ++i) value[i] = value[i] + sample[i] / f;
            }
            for (int i = 0; i < LANES; ++i) {
                const world_tile tile = chunk_local_to_world_tile(key, x0 + i, y);
                tiles[y * CHUNK_SIDE_TILES + x0 + i] = terrain_type_from_noise(tile, value[i]);
            }
        }
    }
}

void populate_world_chunk(s64 world_seed, GeneratedChunk& out) {
    out.blocks.clear();
    out.animals.clear();
    std::array<bool, CHUNK_TILE_COUNT> occupied{};

    for (int y = 0; y < CHUNK_SIDE_TILES; ++y) {
        for (int x = 0; x < CHUNK_SIDE_TILES; ++x) {
            const int index = y * CHUNK_SIDE_TILES + x;
            if (out.tiles[index] != TILE_TYPE::GRASS) continue;
            const world_tile t = chunk_local_to_world_tile(out.key, x, y);

            const auto place = [&](BLOCK_TYPE kind) {
                if (occupied[index]) return;
                occupied[index] = true;
                out.blocks.push_back({kind, t, make_generated_block_id(world_seed, kind, t)});
            };

            std::array<f32, WORLD_CHANCE_CHANNEL_COUNT> chance;
            world_tile_chances(t, chance);
            // The neighbour test only matters for a tree, so it runs only
            // when the tree chance passes.
            if (chance[WORLD_CHANCE_CHANNEL_TREE] > WORLD_TREE_CHANCE_THRESHOLD &&
                !any_neighbour_is_water(out, x, y)) {
                place(BLOCK_TYPE::TREE);
            }
            if (chance[WORLD_CHANCE_CHANNEL_IRONORE] > WORLD_IRONORE_CHANCE_THRESHOLD) {
                place(BLOCK_TYPE::IRONORE);
            }
            if (chance[WORLD_CHANCE_CHANNEL_BUSH] > WORLD_BUSH_CHANCE_THRESHOLD) {
                place(BLOCK_TYPE::BUSH);
            }

            if (occupied[index]) continue;
            const world_pos centre = tile_to_world_center(t);
            const world_tile id_tile = world_to_tile(centre);
            if (chance[WORLD_CHANCE_CHANNEL_COW] > WORLD_COW_CHANCE_THRESHOLD) {
                out.animals.push_back({ENTITY_TYPE::COW, centre,
                                       make_generated_entity_id(world_seed, ENTITY_TYPE::COW, id_tile)});
            }
            if (chance[WORLD_CHANCE_CHANNEL_PIG] > WORLD_PIG_CHANCE_THRESHOLD) {
                out.animals.push_back({ENTITY_TYPE::PIG, centre,
                                       make_generated_entity_id(world_seed, ENTITY_TYPE::PIG, id_tile)});
            }
        }
    }
}

void generate_world_chunk(s64 world_seed, chunk_key key, GeneratedChunk& out) {
    out.key = key;
    generate_world_chunk_tiles(key, out.tiles);
    populate_world_chunk(world_seed, out);
}

}  // namespace tamrik

// World generation math: terrain from five octaves of noise plus the central
// mountain bump, per-tile chances from the world seed, the natural blocks and
// wild animals of a chunk, and the deterministic ids of generated objects.
//
// Contract:
// - Everything is a pure function of the world seed and the tile, so a chunk
//   always comes out the same, whatever order chunks are generated in and
//   whichever thread generates them. The only state is the chance-seed table
//   `world_tile_chance_seeds`, written once by `init_world_tile_chance` at
//   start-up before any generation worker starts, and read-only afterwards.
// - All terrain arithmetic is 32-bit float in a fixed order; the chunk path
//   (four tiles at a time) and the single-tile path give the same bits.
// - `generate_world_chunk` fills a caller-owned `GeneratedChunk`; it touches
//   nothing shared, so any thread may run it on its own record. The record's
//   vectors are cleared, not shrunk: reusing one record per worker allocates
//   nothing once it has grown.
// - Generated ids have bit 62 set and bit 63 clear; id counters ignore them.
// - world_seed arguments take the server state's world seed, the same value
//   that was given to init_world_tile_chance.
#pragma once

#include <array>
#include <vector>

#include "engine/math.h"
#include "engine/types.h"
#include "game/world/chunk.h"
#include "game/object/object.h"

namespace tamrik {

constexpr s64 WORLD_SEED_DEFAULT = 1337;

// World units per tile side.
constexpr s64 WORLD_TILE_SIZE = TILE_WORLD_UNITS;

// Sample position of a tile: f32(tile * WORLD_TILE_SIZE) + offset, times the
// scale (1/4096: one noise lattice cell spans 128 tiles).
constexpr f32 WORLD_NOISE_SAMPLE_OFFSET = 0.5f;
constexpr f32 WORLD_NOISE_SAMPLE_SCALE = 0.000244140625f;
// Frequency factors of the octaves after the first; octave f adds noise / f.
constexpr std::array<f32, 4> WORLD_NOISE_OCTAVE_FACTORS = {2.0f, 4.0f, 8.0f, 16.0f};

// Gaussian raise of the land around tile (0, 0): height * exp(-d2 / (2 sigma^2)).
// sigma^2 is the f32 nearest (512/3)^2.
constexpr f32 CENTRAL_MOUNTAIN_SIGMA_SQUARED = 29127.111328125f;
constexpr f32 CENTRAL_MOUNTAIN_HEIGHT = 0.75f;

// Chance channels: index into world_tile_chance_seeds.
constexpr s64 WORLD_CHANCE_CHANNEL_TREE = 1;
constexpr s64 WORLD_CHANCE_CHANNEL_BUSH = 2;
constexpr s64 WORLD_CHANCE_CHANNEL_COW = 3;
constexpr s64 WORLD_CHANCE_CHANNEL_PIG = 4;
constexpr s64 WORLD_CHANCE_CHANNEL_IRONORE = 5;
constexpr int WORLD_CHANCE_CHANNEL_COUNT = 6;  // channel 0 is unused

// A chance must exceed its threshold (strictly, compared as f32).
constexpr f32 WORLD_TREE_CHANCE_THRESHOLD = 0.9f;
constexpr f32 WORLD_IRONORE_CHANCE_THRESHOLD = 0.9f;
constexpr f32 WORLD_BUSH_CHANCE_THRESHOLD = 0.999f;
constexpr f32 WORLD_COW_CHANCE_THRESHOLD = 0.999f;
constexpr f32 WORLD_PIG_CHANCE_THRESHOLD = 0.9995f;

// FNV-1a 64.
constexpr u64 FNV1A64_OFFSET_BASIS = 0xCBF29CE484222325ull;
constexpr u64 FNV1A64_PRIME = 0x100000001B3ull;

// Generated ids: version of the hashed input, and the id bits.
constexpr u64 GENERATED_ID_VERSION = 1;
constexpr u64 GENERATED_ID_MARK = 0x4000000000000000ull;       // bit 62
constexpr u64 GENERATED_ID_HASH_MASK = 0x3FFFFFFFFFFFFFFFull;  // bits 0 to 61

// Seeds of the chance channels, derived from the world seed. Entry 0 stays 0.
extern std::array<u64, WORLD_CHANCE_CHANNEL_COUNT> world_tile_chance_seeds;

// Fills world_tile_chance_seeds[1..5] from the world seed. Call once at
// start-up, before any generation worker starts.
void init_world_tile_chance(s64 world_seed);

// A value in [0, 1), a multiple of 2^-24, fixed by the tile and the channel's
// seed. A channel outside 0..5 is an invariant failure.
f32 world_tile_chance(world_tile tile, s64 channel);

// The land raise at the tile: 0.75 at (0, 0), fading over a few chunks.
f32 central_mountain_bump(world_tile tile);

// GRASS when value + bump >= 0 (f32 sum), else WATER.
TILE_TYPE terrain_type_from_noise(world_tile tile, f32 value);

// The terrain of one tile, independent of any chunk.
TILE_TYPE procedural_terrain_type(world_tile tile);

// Deterministic ids of world-generated objects. kind is the object's
// BLOCK_TYPE or ENTITY_TYPE code (block_type_of / entity_type_of of its
// class); blocks and entities are separate id spaces, so the same number may
// name a block and an entity.
u64 make_generated_id(s64 world_seed, u8 kind, world_tile tile);
block_id make_generated_block_id(s64 world_seed, BLOCK_TYPE kind, world_tile tile);
entity_id make_generated_entity_id(s64 world_seed, ENTITY_TYPE kind, world_tile tile);

// A natural block: BUSH, TREE or IRONORE.
struct GeneratedNaturalBlock {
    BLOCK_TYPE kind;
    world_tile pos;
    block_id id;  // make_generated_block_id of kind and pos
};

// A wild animal: COW or PIG.
struct GeneratedWildAnimal {
    ENTITY_TYPE kind;
    vec2 p;        // the centre of its tile, in world units
    entity_id id;  // make_generated_entity_id of kind and the tile under p
};

// Everything world generation decides for one chunk.
struct GeneratedChunk {
    chunk_key key;
    // Terrain, index y * 32 + x.
    std::array<TILE_TYPE, CHUNK_TILE_COUNT> tiles{};
    // Natural blocks in tile scan order (rows y = 0..31, columns x = 0..31);
    // at most one per tile.
    std::vector<GeneratedNaturalBlock> blocks;
    // Wild animals in tile scan order; on a tile with both, the cow first.
    std::vector<GeneratedWildAnimal> animals;
};

// The terrain of a chunk, four tiles at a time with noise2x4.
void generate_world_chunk_tiles(chunk_key key, std::array<TILE_TYPE, CHUNK_TILE_COUNT>& tiles);

// Natural blocks and wild animals of the chunk out.key. out.tiles must hold
// that chunk's terrain as generate_world_chunk_tiles gives it: the water test
// reads neighbours inside the chunk from there.
void populate_world_chunk(s64 world_seed, GeneratedChunk& out);

// The whole chunk: key, terrain, blocks and animals.
void generate_world_chunk(s64 world_seed, chunk_key key, GeneratedChunk& out);

}  // namespace tamrik

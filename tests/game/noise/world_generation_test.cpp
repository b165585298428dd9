/*
 * Checks chunk generation, terrain, tile chances and generated ids against the independent
 * formulas in the reference header. The terrain checks include cases where the same formulas in
 * f64 come out differently. GeneratedChunk records are converted into the reference Block and
 * Animal structs so that whole vectors can be compared and printed. The chance seeds are shared
 * state that init_world_tile_chance sets. The fixture resets them to SEED before and after each
 * test, because one test switches to another seed. The tiles and thresholds used here were found
 * by running the formulas, and ASSERTs re-check those preconditions before anything depends on
 * them.
 */
#include "game/noise/world_generation.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <ostream>
#include <vector>

#include "tests/game/noise/world_generation_reference.h"

namespace tamrik {

namespace reference {
// These are declared in namespace reference so that gtest finds them through argument-dependent
// lookup when it prints mismatching vectors.
std::ostream& operator<<(std::ostream& out, const Block& b) {
    return out << "{kind " << b.kind << " tile (" << b.x << ", " << b.y << ") id " << b.id << "}";
}
std::ostream& operator<<(std::ostream& out, const Animal& a) {
    return out << "{kind " << a.kind << " at (" << a.px << ", " << a.py << ") id " << a.id << "}";
}
}  // namespace reference

namespace {

constexpr s64 SEED = WORLD_SEED_DEFAULT;

class WorldGeneration : public ::testing::Test {
protected:
    void SetUp() override { init_world_tile_chance(SEED); }
    // ChanceSeedsAndChancesFollowTheWorldSeed leaves the seeds at -42. Resetting here keeps later
    // tests on SEED.
    void TearDown() override { init_world_tile_chance(SEED); }
};

std::vector<reference::Block> blocks_of(const GeneratedChunk& chunk) {
    std::vector<reference::Block> out;
    for (const GeneratedNaturalBlock& b : chunk.blocks) out.push_back({static_cast<int>(b.kind), b.pos.x, b.pos.y, b.id.value});
    return out;
}

std::vector<reference::Animal> animals_of(const GeneratedChunk& chunk) {
    std::vector<reference::Animal> out;
    for (const GeneratedWildAnimal& a : chunk.animals) out.push_back({static_cast<int>(a.kind), a.p.x, a.p.y, a.id.value});
    return out;
}

void expect_same_chunk(const GeneratedChunk& a, const GeneratedChunk& b) {
    EXPECT_EQ(a.key, b.key);
    // The tiles are compared as whole arrays; the block and animal vectors are compared element by
    // element and in order.
    EXPECT_TRUE(a.tiles == b.tiles);
    EXPECT_EQ(blocks_of(a), blocks_of(b));
    EXPECT_EQ(animals_of(a), animals_of(b));
}

TEST_F(WorldGeneration, ChunksMatchTheFormulasComputedIndependently) {
    // Each chunk is here for what it contains (found with the formulas):
    const chunk_key keys[] = {
        {0, 0},      // the raised land around the origin
        {-9, -10},   // tile (-272, -316), whose sign depends on f32 rounding
        {-10, -11},  // edge tile (-307, -352) next to water only in chunk (-10, -12);
                     // a bush chance and a cow chance on occupied tiles
        {-11, -12},  // cow and pig on tile (-338, -380); tree and ore chances together
        {4, -12},    // two edge tiles next to water in the chunk above
    };
    // A single record is reused for all keys, so any data left over from the previous chunk would
    // show up as a mismatch.
    GeneratedChunk generated;
    for (const chunk_key key : keys) {
        SCOPED_TRACE(::testing::Message() << "chunk (" << key.x << ", " << key.y << ")");
        generate_world_chunk(SEED, key, generated);
        const reference::Chunk expected = reference::chunk(SEED, key.x, key.y);
        EXPECT_EQ(generated.key, key);
        int tile_mismatches = 0;
        // Counting mismatches gives one failure per chunk instead of up to 1024 separate ones.
        for (int i = 0; i < CHUNK_TILE_COUNT; ++i) {
            if (static_cast<int>(generated.tiles[i]) != expected.tiles[i]) ++tile_mismatches;
        }
        EXPECT_EQ(tile_mismatches, 0);
        EXPECT_EQ(blocks_of(generated), expected.blocks);
        EXPECT_EQ(animals_of(generated), expected.animals);
    }
}

TEST_F(WorldGeneration, TheSpecialTilesComeOutAsTheFormulasSay) {
    // f32 gives a tiny positive sum here, the same formulas in f64 a negative
    // one: computing any step in higher precision turns this tile to water.
    EXPECT_EQ(reference::terrain<float>(-272, -316), 2);
    EXPECT_EQ(reference::terrain<double>(-272, -316), 1);
    EXPECT_EQ(procedural_terrain_type({-272, -316}), TILE_TYPE::GRASS);
    GeneratedChunk chunk;
    generate_world_chunk(SEED, {-9, -10}, chunk);
    // Chunk (-9, -10) starts at tile (-288, -320). Tile (-272, -316) is therefore local (16, 4),
    // which is index 4*32 + 16 = 144.
    EXPECT_EQ(chunk.tiles[(-316 + 320) * 32 + (-272 + 288)], TILE_TYPE::GRASS);

    auto blocks_at = [](const GeneratedChunk& c, world_tile t) {
        std::vector<BLOCK_TYPE> kinds;
        for (const auto& b : c.blocks)
            if (b.pos == t) kinds.push_back(b.kind);
        return kinds;
    };
    auto animals_at = [](const GeneratedChunk& c, world_tile t) {
        std::vector<ENTITY_TYPE> kinds;
        for (const auto& a : c.animals)
            if (a.p.x == static_cast<f32>(t.x) * 32 + 16 && a.p.y == static_cast<f32>(t.y) * 32 + 16)
                kinds.push_back(a.kind);
        return kinds;
    };

    // A tree chance on the chunk's top row whose only water neighbour lies in
    // the chunk above: no tree, although that chunk was never generated.
    generate_world_chunk(SEED, {-10, -11}, chunk);
    // The ASSERTs confirm that this tile would otherwise take a tree: its chance passes the
    // threshold and it is grass. This way the empty result below can only be caused by the water
    // next to it.
    ASSERT_GT(world_tile_chance({-307, -352}, WORLD_CHANCE_CHANNEL_TREE), WORLD_TREE_CHANCE_THRESHOLD);
    ASSERT_EQ(procedural_terrain_type({-307, -352}), TILE_TYPE::GRASS);
    EXPECT_EQ(blocks_at(chunk, {-307, -352}), std::vector<BLOCK_TYPE>{});
    // A tree wins over ore and bush on its tile; no animal stands on a block.
    ASSERT_GT(world_tile_chance({-319, -334}, WORLD_CHANCE_CHANNEL_BUSH), WORLD_BUSH_CHANCE_THRESHOLD);
    EXPECT_EQ(blocks_at(chunk, {-319, -334}), std::vector<BLOCK_TYPE>{BLOCK_TYPE::TREE});
    ASSERT_GT(world_tile_chance({-291, -326}, WORLD_CHANCE_CHANNEL_COW), WORLD_COW_CHANCE_THRESHOLD);
    EXPECT_EQ(blocks_at(chunk, {-291, -326}).size(), 1u);
    EXPECT_EQ(animals_at(chunk, {-291, -326}), std::vector<ENTITY_TYPE>{});

    generate_world_chunk(SEED, {-11, -12}, chunk);
    // Cow comes before pig, the order in which the reference checks them.
    EXPECT_EQ(animals_at(chunk, {-338, -380}), (std::vector<ENTITY_TYPE>{ENTITY_TYPE::COW, ENTITY_TYPE::PIG}));
    ASSERT_GT(world_tile_chance({-338, -382}, WORLD_CHANCE_CHANNEL_IRONORE), WORLD_IRONORE_CHANCE_THRESHOLD);
    EXPECT_EQ(blocks_at(chunk, {-338, -382}), std::vector<BLOCK_TYPE>{BLOCK_TYPE::TREE});
}

TEST_F(WorldGeneration, ChancesExactlyAtTheirThresholdPlaceNothing) {
    // Free GRASS tiles whose chance equals the threshold: the tests are strict.
    struct Case {
        world_tile tile;
        s64 channel;
        f32 threshold;
    };
    const Case cases[] = {
        {{-552, -3539}, WORLD_CHANCE_CHANNEL_IRONORE, WORLD_IRONORE_CHANCE_THRESHOLD},
        {{-408, 604}, WORLD_CHANCE_CHANNEL_BUSH, WORLD_BUSH_CHANCE_THRESHOLD},
        {{542, 316}, WORLD_CHANCE_CHANNEL_COW, WORLD_COW_CHANCE_THRESHOLD},
        {{-22, 2032}, WORLD_CHANCE_CHANNEL_PIG, WORLD_PIG_CHANCE_THRESHOLD},
    };
    GeneratedChunk chunk;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "tile (" << c.tile.x << ", " << c.tile.y << ")");
        ASSERT_EQ(world_tile_chance(c.tile, c.channel), c.threshold);
        ASSERT_EQ(procedural_terrain_type(c.tile), TILE_TYPE::GRASS);
        // The arithmetic shift floors negative values. For example, -552 >> 5 is -18, because
        // -552/32 = -17.25.
        const chunk_key key{c.tile.x >> 5, c.tile.y >> 5};  // floor division by 32
        generate_world_chunk(SEED, key, chunk);
        for (const auto& b : chunk.blocks) EXPECT_FALSE(b.pos == c.tile);
        const vec2 centre{static_cast<f32>(c.tile.x) * 32 + 16, static_cast<f32>(c.tile.y) * 32 + 16};
        for (const auto& a : chunk.animals) EXPECT_FALSE(a.p == centre);
    }
}

TEST_F(WorldGeneration, GenerationOrderAndRecordReuseDoNotChangeAChunk) {
    const std::vector<chunk_key> keys = {{-11, -12}, {0, 0}, {4, -12}, {-10, -11}, {-1, -1}, {7, 3}};
    std::vector<GeneratedChunk> forward;
    GeneratedChunk reused;
    for (const chunk_key key : keys) {
        generate_world_chunk(SEED, key, reused);
        forward.push_back(reused);
    }
    // The loop i-- > 0 visits i = size-1 down to 0. This regenerates the chunks in reverse order,
    // each into a fresh record.
    for (std::size_t i = keys.size(); i-- > 0;) {
        SCOPED_TRACE(::testing::Message() << "chunk (" << keys[i].x << ", " << keys[i].y << ")");
        GeneratedChunk fresh;
        generate_world_chunk(SEED, keys[i], fresh);
        expect_same_chunk(forward[i], fresh);
    }
}

TEST_F(WorldGeneration, ChunkTerrainEqualsSingleTileTerrainAlongCoasts) {
    // A band of chunks with much coastline: the four-lane chunk path and the
    // scalar single-tile path must decide every tile alike.
    std::array<TILE_TYPE, CHUNK_TILE_COUNT> tiles;
    // This covers 4 × 25 = 100 chunks, with every tile decided both ways.
    for (s64 ky = -12; ky <= -9; ++ky) {
        for (s64 kx = -12; kx <= 12; ++kx) {
            generate_world_chunk_tiles({kx, ky}, tiles);
            for (int y = 0; y < 32; ++y) {
                for (int x = 0; x < 32; ++x) {
                    const world_tile t{kx * 32 + x, ky * 32 + y};
                    ASSERT_EQ(tiles[y * 32 + x], procedural_terrain_type(t)) << "tile (" << t.x << ", " << t.y << ")";
                }
            }
        }
    }
}

TEST_F(WorldGeneration, ChanceSeedsAndChancesFollowTheWorldSeed) {
    // Slot 0 is not a channel and stays 0; channels 1 to 5 hold the hashed seeds.
    EXPECT_EQ(world_tile_chance_seeds[0], 0u);
    for (s64 channel = 1; channel <= 5; ++channel) {
        EXPECT_EQ(world_tile_chance_seeds[channel], reference::chance_seed(SEED, channel)) << "channel " << channel;
    }
    const world_tile tiles[] = {{0, 0}, {1, 0}, {0, 1}, {-1, -1}, {123456789, -987654321}, {-32, 31}};
    for (const s64 seed : {SEED, s64{-42}}) {
        init_world_tile_chance(seed);
        for (const world_tile t : tiles) {
            for (s64 channel = 1; channel <= 5; ++channel) {
                const f32 c = world_tile_chance(t, channel);
                EXPECT_EQ(c, reference::chance(seed, t.x, t.y, channel))
                    << "seed " << seed << " tile (" << t.x << ", " << t.y << ") channel " << channel;
                // A multiple of 2^-24 below 1.
                EXPECT_LT(c, 1.0f);
                // Multiplying by 2^24 is exact here, so the product has no fractional part only if
                // c is a multiple of 2^-24.
                EXPECT_EQ(c * 16777216.0f, std::floor(c * 16777216.0f));
            }
        }
    }
}

using WorldGenerationDeathTest = WorldGeneration;

TEST_F(WorldGenerationDeathTest, ChannelPastTheTableStopsTheProcess) {
    // The empty pattern accepts any death message; only the process ending counts.
    EXPECT_DEATH(world_tile_chance({0, 0}, 6), "");
}

TEST_F(WorldGeneration, MountainBumpAndTheGrassBoundary) {
    EXPECT_EQ(central_mountain_bump({0, 0}), 0.75f);
    for (const world_tile t : {world_tile{1, 0}, world_tile{-170, 3}, world_tile{300, -400}, world_tile{100000, 0}}) {
        EXPECT_EQ(central_mountain_bump(t), reference::bump<float>(t.x, t.y)) << "tile (" << t.x << ", " << t.y << ")";
    }
    EXPECT_EQ(central_mountain_bump({100000, 0}), 0.0f);

    // A sum of exactly zero is grass; the next float below is water.
    struct Case {
        world_tile tile;
        f32 value;
        TILE_TYPE expected;
    };
    // The bump at (0, 0) is 0.75, so a noise of -0.75 sums to exactly 0 and gives grass. The next
    // float below -0.75 gives a negative sum and water.
    const f32 below = std::nextafter(-0.75f, -1.0f);
    const Case cases[] = {
        {{0, 0}, -0.75f, TILE_TYPE::GRASS},
        {{0, 0}, below, TILE_TYPE::WATER},
        {{100000, 0}, 0.0f, TILE_TYPE::GRASS},
        {{100000, 0}, -0.0f, TILE_TYPE::GRASS},
        {{100000, 0}, -1e-30f, TILE_TYPE::WATER},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terrain_type_from_noise(c.tile, c.value), c.expected)
            << "tile (" << c.tile.x << ", " << c.tile.y << ") value " << c.value;
    }
}

TEST_F(WorldGeneration, GeneratedIdsAreTheHashOfSeedKindAndTile) {
    struct Case {
        s64 seed;
        u8 kind;
        world_tile tile;
    };
    const Case base{SEED, 5, {-307, -352}};
    const Case cases[] = {
        base,
        {SEED + 1, 5, {-307, -352}},   // seed
        {SEED, 9, {-307, -352}},       // kind
        {SEED, 5, {-306, -352}},       // x
        {SEED, 5, {-307, -351}},       // y
        {SEED, 5, {-352, -307}},       // x and y swapped
        {-1, 1, {INT64_MIN, INT64_MAX}},
    };
    const u64 base_id = make_generated_id(base.seed, base.kind, base.tile);
    for (const Case& c : cases) {
        const u64 id = make_generated_id(c.seed, c.kind, c.tile);
        SCOPED_TRACE(::testing::Message() << "seed " << c.seed << " kind " << int(c.kind) << " tile (" << c.tile.x
                                          << ", " << c.tile.y << ")");
        EXPECT_EQ(id, reference::generated_id(c.seed, c.kind, c.tile.x, c.tile.y));
        EXPECT_EQ(id >> 62, 1u) << "bit 62 set, bit 63 clear";
        // Every case except the base itself must give an id different from the base.
        if (&c != &cases[0]) {
            EXPECT_NE(id, base_id);
        }
    }
    // The block and entity wrappers pass their kind as the byte: BUSH as 2 and PIG as 3.
    EXPECT_EQ(make_generated_block_id(SEED, BLOCK_TYPE::BUSH, {3, 4}).value, make_generated_id(SEED, 2, {3, 4}));
    EXPECT_EQ(make_generated_entity_id(SEED, ENTITY_TYPE::PIG, {3, 4}).value, make_generated_id(SEED, 3, {3, 4}));
}

}  // namespace
}  // namespace tamrik

/*
 * Checks the conversions between world positions, world tiles, chunk keys and chunk-local tiles;
 * negative coordinates floor toward minus infinity rather than truncating toward zero. In the
 * default calls a tile is 32 world units and a chunk is 32 tiles, so a chunk spans 1024 units.
 * Other levels change both sizes but keep that span. Tile distance, tile addition and the hash
 * used by chunk-keyed tables are checked as well.
 */
#include <gtest/gtest.h>

#include "world_test_support.h"

namespace tamrik {
namespace {

TEST(WorldGeometry, TileToChunkKeyFloorsOnEachAxis) {
    struct Case {
        s64 tile;
        s64 chunk;
    };
    // Tiles -1 to -32 land in chunk -1 and tile -33 starts chunk -2, so tile t lies in chunk
    // floor(t / 32).
    const Case cases[] = {{0, 0}, {31, 0}, {32, 1}, {-1, -1}, {-32, -1}, {-33, -2}, {-64, -2}, {-65, -3}};
    for (const Case& c : cases) {
        EXPECT_EQ(world_tile_to_chunk_key(world_tile{c.tile, 5}), (chunk_key{c.chunk, 0})) << c.tile;
        EXPECT_EQ(world_tile_to_chunk_key(world_tile{5, c.tile}), (chunk_key{0, c.chunk})) << c.tile;
    }
}

TEST(WorldGeometry, TileToChunkTileAndBack) {
    // Tile -1 is the last column (31) of chunk -1, and tile 33 is row 1 of chunk 1.
    EXPECT_EQ(world_tile_to_chunk_tile(world_tile{-1, 33}), (local_tile{31, 1}));
    EXPECT_EQ(world_tile_to_chunk_tile(world_tile{-32, -32}), (local_tile{0, 0}));
    for (const world_tile tile : {world_tile{-1, 33}, world_tile{-33, 64}, world_tile{1000, -1000}}) {
        EXPECT_EQ(chunk_tile_to_world_tile(world_tile_to_chunk_key(tile), world_tile_to_chunk_tile(tile)), tile);
    }
    // Tile (-1, -1) is local (31, 31), the last of the chunk's 1024 cells.
    EXPECT_EQ(chunk_local_index(world_tile{-1, -1}), 1023);
}

TEST(WorldGeometry, PositionToTileFloorsInWorldUnits) {
    struct Case {
        f32 pos;
        s64 tile;
    };
    // Positions are divided by 32 and floored: -0.5 gives tile -1 and -32.5 gives tile -2.
    const Case cases[] = {{-0.5f, -1}, {31.99f, 0}, {32.0f, 1}, {0.0f, 0}, {-32.0f, -1}, {-32.5f, -2}};
    for (const Case& c : cases) {
        EXPECT_EQ(world_to_tile(world_pos{c.pos, c.pos}), (world_tile{c.tile, c.tile})) << c.pos;
    }
    // 1024 is the first unit of chunk 1, and -0.5 already lies in chunk -1.
    EXPECT_EQ(world_to_chunk(world_pos{-0.5f, 1024.0f}), (chunk_key{-1, 1}));
}

TEST(WorldGeometry, TileCornersCentresAndChunkOrigins) {
    EXPECT_EQ(tile_to_world(world_tile{0, 0}), (world_pos{0, 0}));
    EXPECT_EQ(tile_to_world_center(world_tile{0, 0}), (world_pos{16, 16}));
    EXPECT_EQ(tile_to_world_bottom_middle(world_tile{0, 0}), (world_pos{16, 32}));
    // Tile (-1, 2) starts at (-32, 64), and its centre is half a tile further on each axis.
    EXPECT_EQ(tile_to_world_center(world_tile{-1, 2}), (world_pos{-16, 80}));
    EXPECT_EQ(chunk_key_world_origin(chunk_key{-1, 2}), (world_pos{-1024, 2048}));
    // Local (31, 1) in chunk (-1, 0) is world tile (-1, 1), whose corner is at (-32, 32).
    EXPECT_EQ(chunk_tile_to_world(chunk_key{-1, 0}, local_tile{31, 1}), (world_pos{-32, 32}));
}

TEST(WorldGeometry, LevelsKeepAChunkAt1024WorldUnits) {
    for (s32 level = 0; level <= WORLD_MAX_LEVEL; ++level) {
        EXPECT_EQ(level_tile_size(level) * level_chunk_side(level), 1024) << level;
        // The last tile of chunk 0 and the first of chunk 1 at every level.
        const s64 side = level_chunk_side(level);
        // Tile side - 1 is the last of chunk 0 and -side is the first of chunk -1, whatever the
        // side length at that level.
        EXPECT_EQ(world_tile_to_chunk_key(world_tile{side - 1, -side}, level), (chunk_key{0, -1})) << level;
        EXPECT_EQ(world_tile_to_chunk_key(world_tile{side, -side - 1}, level), (chunk_key{1, -2})) << level;
        EXPECT_EQ(world_to_tile(world_pos{1023.5f, 1024.0f}, level), (world_tile{side - 1, side})) << level;
    }
    // Asking for a level above WORLD_MAX_LEVEL trips an assertion.
    EXPECT_NE(assertion_text([] { (void)level_tile_size(WORLD_MAX_LEVEL + 1); }), "");
}

TEST(WorldGeometry, LocalTileOutsideItsRangeIsAnInvariantFailure) {
    EXPECT_NE(assertion_text([] { (void)chunk_tile_to_world_tile(chunk_key{0, 0}, local_tile{32, 0}); }), "");
    EXPECT_NE(assertion_text([] { (void)chunk_tile_to_world_tile(chunk_key{0, 0}, local_tile{0, -1}); }), "");
}

TEST(WorldGeometry, DistanceInTiles) {
    EXPECT_EQ(distance(world_tile{0, 0}, world_tile{3, 4}), 5.0f);
    EXPECT_EQ(distance(world_tile{-3, -4}, world_tile{0, 0}), 5.0f);
    EXPECT_EQ(world_tile_add(world_tile{-3, 4}, world_tile{1, -10}), (world_tile{-2, -6}));
}

TEST(WorldGeometry, ChunkKeyHashIsFoldedFnv1a) {
    EXPECT_EQ(hash_chunk_key(chunk_key{0, 0}), 0xE8DF7BDCu);
    EXPECT_EQ(hash_world_tile(world_tile{0, 0}), 0xE8DF7BDCu);
    EXPECT_EQ(hash_local_tile(local_tile{0, 0}), 0xE8DF7BDCu);
    // The tables keyed by chunk keys use the same function.
    EXPECT_EQ(std::hash<chunk_key>{}(chunk_key{-7, 12}), hash_chunk_key(chunk_key{-7, 12}));
    // Swapping x and y changes the hash, so mirrored keys do not collide.
    EXPECT_NE(hash_chunk_key(chunk_key{1, 0}), hash_chunk_key(chunk_key{0, 1}));
}

}  // namespace
}  // namespace tamrik

/*
 * Checks how blocks are found in the tilemap: by tile, by chunk plus id, and globally through the
 * block index. Each lookup comes per kind and in a raw form that still sees destroyed blocks.
 * WorldFixture places blocks the way the world map does: it writes chunk storage, the occupancy
 * cell and, for nonzero ids, the index, so each lookup can be checked against those three records.
 * Further tests cover removing blocks, releasing occupancy cells, the tile-to-chunk mapping with
 * negative coordinates, and the chunk limit of init_chunk.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine/context.h"

#include "game/world/chunk.h"
#include "game/object/object.h"

namespace tamrik {
namespace {

// A small world: chunks created on demand, blocks placed the way the world
// map places them (storage, occupancy cell, block index for nonzero ids).
class WorldFixture : public ::testing::Test {
protected:
    // Each test starts and ends with an empty tilemap, so chunks and index entries never leak
    // between tests.
    void SetUp() override { reset_tilemap_chunks(); }
    void TearDown() override { reset_tilemap_chunks(); }

    template <typename T>
    T* place(world_tile tile, u64 id, BLOCK_STATE state = BLOCK_STATE::NONE) {
        // The chunk is created on demand; init_chunk returns the existing record when the key is
        // already loaded.
        Chunk* chunk = init_chunk(world_tile_to_chunk_key(tile));
        T block;
        block.id = block_id{id};
        block.pos = tile;
        block.state = state;
        EXPECT_TRUE(block_storage_add(&chunk->blocks, block));
        // Id 0 marks the cell with BLOCK_OCCUPANT_WITHOUT_ID and never enters the index. Such
        // blocks can then only be found by tile.
        chunk->block_occupants[static_cast<std::size_t>(chunk_local_index(tile))] =
            id == 0 ? BLOCK_OCCUPANT_WITHOUT_ID : block_id{id};
        if (id != 0) world_tilemap().block_index[block_id{id}] = chunk->key;
        // The returned pointer is the copy inside chunk storage, not the local block. It is found
        // by id or, for id 0, by position.
        return id != 0 ? static_cast<T*>(find_block_by_id(&chunk->blocks, block_id{id}))
                       : static_cast<T*>(find_block_in_storage_by_pos(&chunk->blocks, tile));
    }
};

using BlockLookups = WorldFixture;

TEST_F(BlockLookups, KindLookupsIgnoreBlocksOfOtherKinds) {
    Tree* tree = place<Tree>(world_tile{3, 4}, 10);
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(get_wall_from_chunk_raw(world_tile{3, 4}, block_id{10}), nullptr);
    EXPECT_EQ(find_block_by_id(&get_chunk(world_tile{3, 4})->blocks, block_id{10}), tree);
    // Chunk lookups use the tile only to pick the chunk, so any tile of chunk (0, 0) finds the
    // tree. Tile (32, 0) already belongs to chunk (1, 0).
    EXPECT_EQ(get_tree_from_chunk_raw(world_tile{0, 0}, block_id{10}), tree) << "any tile of the chunk";
    EXPECT_EQ(get_wall_from_pos_raw(world_tile{3, 4}), nullptr);
    EXPECT_EQ(get_tree_from_pos_raw(world_tile{3, 4}), tree);
    EXPECT_EQ(get_tree_from_pos_raw(world_tile{3, 5}), nullptr) << "empty tile";
    EXPECT_EQ(get_tree_globally_raw(block_id{10}), tree);
    EXPECT_EQ(get_bush_globally_raw(block_id{10}), nullptr);
    EXPECT_EQ(get_block_raw(block_id{10}), tree);
    EXPECT_EQ(get_block_from_chunk_raw(world_tile{31, 31}, block_id{10}), tree);
    EXPECT_EQ(get_block_from_chunk_raw(world_tile{32, 0}, block_id{10}), nullptr) << "another chunk";
}

// Raw lookups see destroyed blocks; plain ones drop them; BUILDING does not matter.
TEST_F(BlockLookups, RawAndLiveLookupsDifferOnlyForDestroyedBlocks) {
    struct Case {
        BLOCK_STATE state;
        bool live_visible;
    };
    const Case cases[] = {
        {BLOCK_STATE::NONE, true},
        {BLOCK_STATE::BUILDING, true},
        {BLOCK_STATE::DESTROYED, false},
        {BLOCK_STATE::DESTROYED | BLOCK_STATE::BUILDING, false},
    };
    u64 id = 100;
    for (const Case& c : cases) {
        // Each case gets its own tile, with x = id - 100 running from 0 to 3, all in chunk (0, 0).
        const world_tile tile{static_cast<s64>(id - 100), 7};
        Workshop* workshop = place<Workshop>(tile, id, c.state);
        Workshop* live = c.live_visible ? workshop : nullptr;
        EXPECT_EQ(get_workshop_from_pos_raw(tile), workshop);
        EXPECT_EQ(get_workshop_from_chunk_raw(tile, block_id{id}), workshop);
        EXPECT_EQ(get_workshop_globally_raw(block_id{id}), workshop);
        // Plain lookups return null exactly when DESTROYED is set. BUILDING, alone or together
        // with DESTROYED, does not change the result.
        EXPECT_EQ(get_workshop_from_pos(tile), live);
        EXPECT_EQ(get_workshop_from_chunk(tile, block_id{id}), live);
        EXPECT_EQ(get_workshop_globally(block_id{id}), live);
        EXPECT_EQ(find_block_by_id(&get_chunk(tile)->blocks, block_id{id}), workshop);
        ++id;
    }
}

TEST_F(BlockLookups, BlocksWithoutIdAreFoundByTileOnly) {
    Bush* first = place<Bush>(world_tile{1, 1}, 0);
    Bush* second = place<Bush>(world_tile{2, 1}, 0);
    ASSERT_NE(first, second);
    // Occupancy cells are indexed y * 32 + x, so tile (2, 1) is cell 34.
    EXPECT_EQ(get_chunk(world_tile{2, 1})->block_occupants[1 * 32 + 2], BLOCK_OCCUPANT_WITHOUT_ID);
    EXPECT_EQ(get_bush_from_pos_raw(world_tile{2, 1}), second);
    EXPECT_EQ(get_bush_from_pos(world_tile{1, 1}), first);
    EXPECT_EQ(get_bush_globally_raw(block_id{0}), nullptr) << "never in the block index";
    // With id 0 the chunk lookup scans for the first idless bush; tile (5, 5) only names chunk (0,
    // 0).
    EXPECT_EQ(get_bush_from_chunk_raw(world_tile{5, 5}, block_id{0}), first) << "first id-0 bush in scan order";
}

TEST_F(BlockLookups, MissingChunksGiveNull) {
    place<Wheat>(world_tile{0, 0}, 5);
    // Tile (-1, 0) lies in chunk (-1, 0), which was never created, so the answer is null rather
    // than a failure.
    EXPECT_EQ(get_wheat_from_pos_raw(world_tile{-1, 0}), nullptr);
    EXPECT_EQ(get_wheat_from_chunk_raw(world_tile{100, 100}, block_id{5}), nullptr);
    EXPECT_EQ(get_block_from_pos_raw(world_tile{-40, -40}), nullptr);
    // An index entry naming a chunk that no longer exists.
    world_tilemap().block_index[block_id{77}] = chunk_key{9, 9};
    EXPECT_EQ(get_wheat_globally_raw(block_id{77}), nullptr);
    EXPECT_EQ(get_block_raw(block_id{77}), nullptr);
}

TEST_F(BlockLookups, DuplicateIdsResolveToTheEarlierBlockTypeClass) {
    // IronOre is scanned last although its array is declared before Tree.
    IronOre* ore = place<IronOre>(world_tile{1, 2}, 8);
    Tree* tree = place<Tree>(world_tile{2, 2}, 8);
    Bed* bed = place<Bed>(world_tile{3, 2}, 8);
    Chunk* chunk = get_chunk(world_tile{0, 0});
    // Three kinds share id 8 and storage accepts all three. The generic search returns the Bed,
    // while each per-kind search finds its own block.
    EXPECT_EQ(find_block_by_id(&chunk->blocks, block_id{8}), bed);
    EXPECT_EQ(find_ironore_by_id(&chunk->blocks, block_id{8}), ore);
    EXPECT_EQ(find_tree_by_id(&chunk->blocks, block_id{8}), tree);
    EXPECT_EQ(chunk->blocks.count, 3);
}

TEST_F(BlockLookups, ScanByPositionFollowsBlockTypeOrder) {
    Chunk* chunk = init_chunk(chunk_key{0, 0});
    IronOre ore;
    ore.pos = world_tile{4, 4};
    Wall wall;
    wall.pos = world_tile{4, 4};
    block_storage_add(&chunk->blocks, ore);
    block_storage_add(&chunk->blocks, wall);
    // Neither block has an id or an occupancy mark, so only the storage scan order decides, and
    // Wall is checked before IronOre.
    Block* found = find_block_in_storage_by_pos(&chunk->blocks, world_tile{4, 4});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->block_type, &type::Wall);
    EXPECT_EQ(find_block_in_storage_by_pos(&chunk->blocks, world_tile{4, 5}), nullptr);
}

using RemoveBlockFromWorld = WorldFixture;

TEST_F(RemoveBlockFromWorld, ReleasesTileSlotAndIndexEntry) {
    place<Wall>(world_tile{-3, 5}, 21);
    Wall* other = place<Wall>(world_tile{-4, 5}, 22);
    Chunk* chunk = get_chunk(world_tile{-3, 5});
    ASSERT_EQ(chunk->key, (chunk_key{-1, 0}));
    ASSERT_EQ(chunk->blocks.count, 2);

    // Tile (-30, 0) lies in chunk (-1, 0) like both walls. The removal therefore succeeds although
    // the tile differs from the block's own.
    EXPECT_TRUE(remove_block_from_world(world_tile{-30, 0}, block_id{21})) << "pos only selects the chunk";
    EXPECT_EQ(get_block_occupant_id(chunk, world_tile{-3, 5}), block_id{});
    EXPECT_EQ(world_tilemap().block_index.count(block_id{21}), 0u);
    EXPECT_EQ(chunk->blocks.count, 1);
    // Removing one wall must not relocate the other; the pointer taken before the removal is still
    // what the lookup returns.
    EXPECT_EQ(get_wall_from_chunk_raw(world_tile{-3, 5}, block_id{22}), other) << "the other wall did not move";
    // A second removal of the same id finds nothing and reports false.
    EXPECT_FALSE(remove_block_from_world(world_tile{-3, 5}, block_id{21}));
}

TEST_F(RemoveBlockFromWorld, NeedsTheChunkThatHoldsTheBlock) {
    place<Door>(world_tile{5, 5}, 31);
    init_chunk(chunk_key{1, 0});
    // Chunk (1, 0) exists but holds no block 31; chunk (0, 1) was never created.
    EXPECT_FALSE(remove_block_from_world(world_tile{40, 5}, block_id{31})) << "block lives in another chunk";
    EXPECT_FALSE(remove_block_from_world(world_tile{5, 40}, block_id{31})) << "no chunk at that tile";
    EXPECT_NE(get_block_raw(block_id{31}), nullptr);
}

TEST_F(RemoveBlockFromWorld, IdZeroRemovesTheFirstIdlessBlockAndLeavesTheIndexAlone) {
    place<Tree>(world_tile{9, 9}, 0);
    place<Bush>(world_tile{8, 9}, 0);
    place<Tree>(world_tile{7, 9}, 40);
    Chunk* chunk = get_chunk(world_tile{0, 0});
    // With id 0 the first idless block in scan order is removed. The id-40 tree and its index
    // entry stay.
    EXPECT_TRUE(remove_block_from_world(world_tile{0, 0}, block_id{0}));
    // Bush comes before Tree in scan order.
    EXPECT_EQ(get_block_occupant_id(chunk, world_tile{8, 9}), block_id{});
    EXPECT_EQ(get_block_occupant_id(chunk, world_tile{9, 9}), BLOCK_OCCUPANT_WITHOUT_ID);
    EXPECT_EQ(world_tilemap().block_index.size(), 1u);
    EXPECT_EQ(chunk->blocks.count, 2);
    // The second id-0 call takes the remaining idless tree and frees its cell.
    destroy_block_from_chunk(world_tile{0, 0}, block_id{0});
    EXPECT_EQ(get_block_occupant_id(chunk, world_tile{9, 9}), block_id{});
}

TEST_F(RemoveBlockFromWorld, FailsAnAssertionWhenTheOccupancyGridDisagrees) {
    Bed* bed = place<Bed>(world_tile{2, 2}, 50);
    Chunk* chunk = get_chunk(world_tile{2, 2});
    // The cell now names a different id, so the grid disagrees with storage.
    chunk->block_occupants[2 * 32 + 2] = block_id{51};

    Assertion_Handler previous = context().assertion_handler;
    // A throwing handler turns the assertion into an exception the test can catch. The previous
    // handler is restored before any expectation runs.
    context().assertion_handler = [](std::string_view message, const Source_Code_Location&) {
        throw std::runtime_error(std::string(message));
    };
    std::string message;
    try {
        remove_block_from_world(world_tile{2, 2}, block_id{50});
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    context().assertion_handler = previous;
    EXPECT_NE(message.find("missing occupancy while removing block"), std::string::npos) << message;
    // The removal stops at the assertion, leaving the bed in storage and the count at 1.
    EXPECT_EQ(find_bed_by_id(&chunk->blocks, block_id{50}), bed) << "the block stays in the storage";
    EXPECT_EQ(chunk->blocks.count, 1);
}

TEST(ReleaseBlockTile, ClearsOnlyTheMatchingCell) {
    // There is no fixture here, so the tilemap is reset by hand at both ends.
    reset_tilemap_chunks();
    Chunk* chunk = init_chunk(chunk_key{0, 0});
    chunk->block_occupants[3] = block_id{12};
    // A cell is cleared only when it holds the given id; id 0 matches BLOCK_OCCUPANT_WITHOUT_ID.
    EXPECT_FALSE(release_block_tile(chunk, world_tile{3, 0}, block_id{13}));
    EXPECT_FALSE(release_block_tile(chunk, world_tile{35, 0}, block_id{12})) << "tile outside the chunk";
    EXPECT_FALSE(release_block_tile(nullptr, world_tile{3, 0}, block_id{12}));
    EXPECT_EQ(chunk->block_occupants[3], block_id{12});
    EXPECT_TRUE(release_block_tile(chunk, world_tile{3, 0}, block_id{12}));
    EXPECT_EQ(chunk->block_occupants[3], block_id{});
    chunk->block_occupants[4] = BLOCK_OCCUPANT_WITHOUT_ID;
    EXPECT_TRUE(release_block_tile(chunk, world_tile{4, 0}, block_id{0}));
    reset_tilemap_chunks();
}

TEST(ChunkGeometry, NegativeTilesMapToTheLowerChunk) {
    struct Case {
        world_tile tile;
        chunk_key key;
        s64 local;
    };
    // Chunk keys use floor division by 32, and the local index is local y * 32 + local x. For
    // example, -33 = -2 * 32 + 31 gives chunk -2 and local x 31, and with y 5 the index is 5 * 32
    // + 31 = 191.
    const Case cases[] = {
        {{0, 0}, {0, 0}, 0},         {{31, 31}, {0, 0}, 1023}, {{32, 0}, {1, 0}, 0},
        {{-1, -1}, {-1, -1}, 1023},  {{-32, 0}, {-1, 0}, 0},   {{-33, 5}, {-2, 0}, 5 * 32 + 31},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(world_tile_to_chunk_key(c.tile), c.key) << c.tile.x << "," << c.tile.y;
        EXPECT_EQ(chunk_local_index(c.tile), c.local) << c.tile.x << "," << c.tile.y;
    }
}

TEST(Tilemap, InitChunkCreatesOnceAndStopsAtTheLimit) {
    reset_tilemap_chunks();
    Chunk* first = init_chunk(chunk_key{2, 3});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(init_chunk(chunk_key{2, 3}), first);
    EXPECT_EQ(first->generation_state, ChunkGenerationState::EMPTY);
    EXPECT_EQ(first->terrain_revision, 1u);
    // Serials count from 1, one per created chunk; asking again for a loaded key reuses the record
    // and its serial.
    EXPECT_EQ(first->generation_serial, 1u);
    EXPECT_EQ(init_chunk(chunk_key{2, 4})->generation_serial, 2u);
    // Two chunks already exist, so this loop fills the table to exactly TILEMAP_MAX_CHUNKS with
    // the distinct keys (100, i).
    for (s64 i = 2; i < TILEMAP_MAX_CHUNKS; ++i) ASSERT_NE(init_chunk(chunk_key{100, i}), nullptr);
    // Once the table is full, any new key gets null.
    EXPECT_EQ(init_chunk(chunk_key{-5, -5}), nullptr);
    EXPECT_EQ(get_chunk(chunk_key{2, 3}), first) << "chunks keep their address";
    reset_tilemap_chunks();
}

}  // namespace
}  // namespace tamrik

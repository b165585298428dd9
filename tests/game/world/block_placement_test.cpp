/*
 * Tests the block layer of the world. Each chunk keeps an occupancy grid that maps tiles to block
 * ids, and the world keeps an index that maps block ids to chunk keys. Spawning builds a block
 * from a spec, takes an id, reserves the tile and inserts the block into chunk storage and that
 * index. Each test checks which step refuses which input and what it leaves behind. A final test
 * requires the chunk storage's id lookup to answer exactly like a linear scan after adds, ids
 * given in place, destroys, removals and a reset.
 */
#include <gtest/gtest.h>

#include "world_test_support.h"

namespace tamrik {
namespace {

using Occupancy = WorldTest;
using Placement = WorldTest;
using Spawn = WorldTest;
using BlockIndex = WorldTest;

TEST_F(Occupancy, ReserveReplaceReleaseFollowTheMinusOneEncoding) {
    Chunk* chunk = make_chunk(chunk_key{0, 0});
    const world_tile t{4, 5};
    // Reserving with an empty id stores the placeholder BLOCK_OCCUPANT_WITHOUT_ID. The tile then
    // counts as occupied and refuses any further reservation.
    EXPECT_TRUE(reserve_block_tile(chunk, t, block_id{}));
    EXPECT_EQ(get_block_occupant_id(chunk, t), BLOCK_OCCUPANT_WITHOUT_ID);
    EXPECT_TRUE(block_tile_is_occupied(chunk, t));
    EXPECT_FALSE(reserve_block_tile(chunk, t, block_id{9})) << "held by -1";
    EXPECT_EQ(get_block_occupant_id(chunk, t), BLOCK_OCCUPANT_WITHOUT_ID);
    // Releasing needs the exact occupant: 7 does not match the placeholder, and later an empty id
    // does not match 42.
    EXPECT_FALSE(release_block_tile(chunk, t, block_id{7}));
    // The replacement moves the placeholder reservation over to id 42.
    EXPECT_TRUE(replace_block_tile_reservation(chunk, t, block_id{}, block_id{42}));
    EXPECT_EQ(get_block_occupant_id(chunk, t), block_id{42});
    EXPECT_FALSE(release_block_tile(chunk, t, block_id{}));
    EXPECT_TRUE(release_block_tile(chunk, t, block_id{42}));
    EXPECT_FALSE(block_tile_is_occupied(chunk, t));
    // Replacing needs the old occupant to match. An empty old id on a free tile is refused rather
    // than taken as a reservation.
    EXPECT_FALSE(replace_block_tile_reservation(chunk, t, block_id{}, block_id{42})) << "a free tile stays free";
    EXPECT_EQ(get_block_occupant_id(chunk, t), block_id{});

    ASSERT_TRUE(reserve_block_tile(chunk, t, block_id{8}));
    EXPECT_FALSE(release_block_tile(chunk, t, block_id{7})) << "another block's tile";
    EXPECT_EQ(get_block_occupant_id(chunk, t), block_id{8});
}

TEST_F(Occupancy, EveryOperationRefusesANullChunkOrATileOfAnotherChunk) {
    Chunk* chunk = make_chunk(chunk_key{0, 0});
    // None of these tiles lies in chunk (0, 0): x = 32 belongs to the next chunk, and a negative
    // coordinate belongs to a chunk with negative keys.
    for (const world_tile outside : {world_tile{32, 0}, world_tile{0, -1}, world_tile{-1, -1}}) {
        EXPECT_FALSE(reserve_block_tile(chunk, outside, block_id{1}));
        EXPECT_FALSE(replace_block_tile_reservation(chunk, outside, block_id{}, block_id{1}));
        EXPECT_FALSE(release_block_tile(chunk, outside, block_id{}));
        EXPECT_FALSE(block_tile_is_occupied(chunk, outside));
        EXPECT_EQ(get_block_occupant_id(chunk, outside), block_id{});
        EXPECT_FALSE(can_place_block(chunk, outside));
    }
    EXPECT_FALSE(reserve_block_tile(nullptr, world_tile{0, 0}, block_id{1}));
    EXPECT_EQ(get_block_occupant_id(nullptr, world_tile{0, 0}), block_id{});
    // The refusals leave every cell of the grid empty.
    for (const block_id cell : chunk->block_occupants) EXPECT_EQ(cell, block_id{});

    Chunk* negative = make_chunk(chunk_key{-1, -1});
    // Tile (-1, -1) falls into chunk (-1, -1), where it takes index 1023, the last of that chunk's
    // cells.
    EXPECT_EQ(block_occupancy_index(world_tile{-1, -1}), 1023);
    EXPECT_TRUE(reserve_block_tile(negative, world_tile{-1, -1}, block_id{3}));
    EXPECT_EQ(negative->block_occupants[1023], block_id{3});
}

// can_place_block checks only that the tile belongs to the chunk and is free. can_place_block_at
// also refuses water, chunks that are not READY and missing chunks.
TEST_F(Placement, PlaceTestsDifferOnReadinessAndTerrain) {
    Chunk* ready = make_chunk(chunk_key{0, 0});
    // Tile index 0 is tile (0, 0), which the first case uses.
    ready->tiles[0] = TILE_TYPE::WATER;
    Chunk* finalizing = make_chunk(chunk_key{1, 0}, ChunkGenerationState::FINALIZING);
    ASSERT_TRUE(spawn_wall(player_id{1}, world_tile{5, 5}).ok);
    const struct {
        world_tile tile;
        bool can_place;
        bool can_place_at;
        const char* what;
    } cases[] = {
        {{0, 0}, true, false, "free water"},
        {{40, 0}, true, false, "free grass of a finalizing chunk"},
        {{5, 5}, false, false, "occupied grass"},
        {{6, 5}, true, true, "free grass of a ready chunk"},
        {{-3, 0}, false, false, "no chunk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(can_place_block(get_chunk(c.tile), c.tile), c.can_place) << c.what;
        EXPECT_EQ(can_place_block_at(c.tile), c.can_place_at) << c.what;
    }
    // When a chunk is given explicitly, a tile outside it is refused even though that tile is free
    // grass.
    EXPECT_FALSE(can_place_block_at(finalizing, world_tile{6, 5})) << "a tile of another chunk";
}

TEST_F(Spawn, IdRulesOfTheSpawnPipeline) {
    make_chunk(chunk_key{0, 0});
    const block_id before{object_id_counters().block.load()};

    // Chunk (-1, 0) was never made, so the spawn fails before any id is taken.
    const BlockSpawnResult missing = spawn_wall(player_id{1}, world_tile{-1, 0});
    EXPECT_EQ(missing.error, BlockSpawnError::MISSING_CHUNK);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.id, block_id{});
    EXPECT_EQ(object_id_counters().block.load(), before.value) << "a missing chunk takes no id";

    // A Bed spec given to the Wall spawner is refused before an id is taken.
    const BlockSpawnResult wrong_kind = spawn_block_in_world_from_spec<Wall>(
        make_block_spawn_spec<Bed>(player_id{1}, world_tile{1, 1}, block_id{}));
    EXPECT_EQ(wrong_kind.error, BlockSpawnError::INVALID_BLOCK_TYPE);
    EXPECT_EQ(object_id_counters().block.load(), before.value);

    const BlockSpawnResult first = spawn_wall(player_id{1}, world_tile{1, 1});
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(first.id, before);
    EXPECT_EQ(first.pos, (world_tile{1, 1}));
    // The tile is already held, so attaching fails. That id is still used up, so the counter is
    // two past the start, and the result's pos is left at (0, 0).
    const BlockSpawnResult held = spawn_wall(player_id{1}, world_tile{1, 1});
    EXPECT_EQ(held.error, BlockSpawnError::CANNOT_PLACE);
    EXPECT_EQ(held.pos, (world_tile{0, 0}));
    EXPECT_EQ(object_id_counters().block.load(), before.value + 2) << "a failed attach keeps its id";

    // A given id above the counter raises the counter past it: 500 sets the counter to 501.
    object_id_counters().block.store(10);
    const BlockSpawnResult given = spawn_block_in_world_from_spec<Wall>(
        make_block_spawn_spec<Wall>(player_id{1}, world_tile{2, 2}, block_id{500}));
    ASSERT_TRUE(given.ok);
    EXPECT_EQ(given.id, block_id{500});
    EXPECT_EQ(object_id_counters().block.load(), 501u);

    // Ids with GENERATED_OBJECT_ID_BIT set are used as given and do not move the counter.
    const block_id generated{GENERATED_OBJECT_ID_BIT | 77};
    const BlockSpawnResult natural_id = spawn_block_in_world_from_spec<Bed>(
        make_block_spawn_spec<Bed>(player_id{1}, world_tile{3, 3}, generated));
    ASSERT_TRUE(natural_id.ok);
    EXPECT_EQ(natural_id.id, generated);
    EXPECT_EQ(object_id_counters().block.load(), 501u);

    const BlockSpawnResult taken = spawn_block_in_world_from_spec<Wall>(
        make_block_spawn_spec<Wall>(player_id{1}, world_tile{4, 4}, block_id{500}));
    // Id 500 is already in the index, so insertion fails and the tile reserved for it is released
    // again.
    EXPECT_EQ(taken.error, BlockSpawnError::STORAGE_INSERT_FAILED) << "an id already indexed";
    EXPECT_EQ(get_block_occupant_id(get_chunk(world_tile{4, 4}), world_tile{4, 4}), block_id{});
}

TEST_F(Spawn, AttachRefusesAMissingChunkAMissingIdAndAForeignTile) {
    Chunk* chunk = make_chunk(chunk_key{0, 0});
    // The spec carries an empty id, so this wall has none yet.
    Wall wall = create_block_from_spawn_spec<Wall>(make_block_spawn_spec<Wall>(player_id{1}, world_tile{1, 1}, block_id{}));
    EXPECT_EQ(attach_block_to_world(nullptr, wall).error, BlockSpawnError::MISSING_CHUNK);
    // The checks run in order: a null chunk first, then an empty id, then a tile outside the chunk
    // (x = 33).
    EXPECT_EQ(attach_block_to_world(chunk, wall).error, BlockSpawnError::INVALID_ID);
    wall.pos = world_tile{33, 1};
    wall.id = block_id{4};
    EXPECT_EQ(attach_block_to_world(chunk, wall).error, BlockSpawnError::CANNOT_PLACE);
    EXPECT_EQ(chunk->blocks.count, 0);
}

TEST_F(Spawn, SpawnedBlocksCarryOwnerBuildingAndCost) {
    make_chunk(chunk_key{0, 0});
    const BlockSpawnResult result = spawn_wall(player_id{6}, world_tile{9, 9});
    ASSERT_TRUE(result.ok);
    Wall* wall = get_wall_from_chunk(world_tile{9, 9}, result.id);
    ASSERT_NE(wall, nullptr);
    EXPECT_EQ(wall->owner_id, player_id{6});
    EXPECT_TRUE(has_flag(wall->state, BLOCK_STATE::BUILDING));
    EXPECT_EQ(wall->build_progress, 0.0f);
    EXPECT_EQ(wall->revision, 1u);
    EXPECT_EQ(wall->needed_materials[0].material, &type::Log);
    // A wall costs 16 logs in row 0, and row 1 is empty.
    EXPECT_EQ(wall->needed_materials[0].amount, 16);
    EXPECT_EQ(wall->needed_materials[1].material, nullptr);

    Wheat* wheat = get_wheat_from_chunk(world_tile{1, 9}, spawn_wheat(player_id{6}, world_tile{1, 9}).id);
    ASSERT_NE(wheat, nullptr);
    EXPECT_EQ(wheat->needed_materials[0].material, nullptr) << "wheat costs nothing";
    EXPECT_TRUE(has_flag(wheat->state, BLOCK_STATE::BUILDING));

    Chunk* chunk = get_chunk(world_tile{0, 0});
    // A generated block gets no flags, no owner and no id, and starts with health 100.
    ASSERT_TRUE(add_generated_block_to_chunk<Tree>(chunk, world_tile{2, 2}));
    const Block* tree = get_block_from_pos_raw(world_tile{2, 2});
    EXPECT_EQ(tree->state, BLOCK_STATE::NONE);
    EXPECT_EQ(tree->owner_id, player_id{});
    EXPECT_EQ(tree->id, block_id{});
    EXPECT_EQ(tree->health, 100);
    EXPECT_FALSE(add_generated_block_to_chunk<Bush>(chunk, world_tile{2, 2})) << "one block per tile";
    EXPECT_FALSE(add_generated_block_to_chunk<Bush>(chunk, world_tile{40, 2})) << "outside the chunk";
    // The two ids come from the wall and the wheat; the generated tree has no id and so is not
    // indexed.
    EXPECT_TRUE(world_tilemap().block_index.size() == 2u) << "blocks without id stay out of the index";
}

TEST(BuildCost, WorkshopCostFollowsItsType) {
    const struct {
        WORKSHOP_TYPE type;
        s32 logs;
    } cases[] = {{WORKSHOP_TYPE::MILL, 12}, {WORKSHOP_TYPE::BAKERY, 20}, {WORKSHOP_TYPE::WOODWORK, 16},
                 {WORKSHOP_TYPE::NONE, 16}};
    for (const auto& c : cases) {
        Workshop workshop;
        workshop.type = c.type;
        // Row 3 is filled in beforehand to show that only row 0 is written.
        workshop.needed_materials[3] = NeededMaterial{&type::Berry, 2};
        set_workshop_needed_materials(workshop);
        EXPECT_EQ(workshop.needed_materials[0].material, &type::Log);
        EXPECT_EQ(workshop.needed_materials[0].amount, c.logs);
        EXPECT_EQ(workshop.needed_materials[3].amount, 2) << "rows 1 to 7 are left as they are";
    }
    Bed bed;
    set_bed_needed_materials(bed);
    Exchange exchange;
    set_exchange_needed_materials(exchange);
    EXPECT_EQ(bed.needed_materials[0].amount, 16);
    EXPECT_EQ(exchange.needed_materials[0].amount, 16);
}

TEST_F(Spawn, InsertRefusesAnIndexedIdTheAllOnesIdAndAHeldTile) {
    Chunk* a = make_chunk(chunk_key{0, 0});
    Chunk* b = make_chunk(chunk_key{1, 0});
    Door door;
    door.id = block_id{70};
    door.pos = world_tile{1, 1};
    ASSERT_TRUE(insert_block_into_world_storage(a, door));
    // After insertion the world index maps id 70 to chunk (0, 0).
    EXPECT_EQ(world_tilemap().block_index.at(block_id{70}), (chunk_key{0, 0}));

    door.pos = world_tile{33, 1};
    EXPECT_FALSE(insert_block_into_world_storage(b, door)) << "indexed in another chunk";
    // The placeholder value is refused as a block id.
    door.id = BLOCK_OCCUPANT_WITHOUT_ID;
    EXPECT_FALSE(insert_block_into_world_storage(b, door));
    door.id = block_id{71};
    door.pos = world_tile{1, 1};
    EXPECT_FALSE(insert_block_into_world_storage(a, door)) << "held tile";
    EXPECT_FALSE(insert_block_into_world_storage(b, door)) << "tile of another chunk";
    // After the refused inserts the counts are unchanged and chunk b's tile holds no occupant.
    EXPECT_EQ(a->blocks.count, 1);
    EXPECT_EQ(b->blocks.count, 0);
    EXPECT_EQ(get_block_occupant_id(b, world_tile{33, 1}), block_id{});
    EXPECT_EQ(world_tilemap().block_index.size(), 1u);
}

TEST_F(Spawn, RemovalsFindOnlyTheirOwnKind) {
    make_chunk(chunk_key{0, 0});
    const block_id bed = spawn_bed(player_id{1}, world_tile{1, 1}).id;
    // Removal looks only at its own block kind, so asking for a wall finds nothing under the bed's
    // id.
    EXPECT_FALSE(remove_wall_from_world(world_tile{1, 1}, bed));
    EXPECT_FALSE(remove_bed_from_world(world_tile{40, 1}, bed)) << "another chunk";
    get_block_raw(bed)->state |= BLOCK_STATE::DESTROYED;
    // A DESTROYED block is still found and removed, and its tile becomes placeable again.
    EXPECT_TRUE(remove_bed_from_world(world_tile{1, 1}, bed)) << "destroyed blocks are removed too";
    EXPECT_EQ(get_block_raw(bed), nullptr);
    EXPECT_TRUE(can_place_block_at(world_tile{1, 1}));
}

TEST_F(Spawn, ClearingAChunkDropsItsIdsAndGridButKeepsTheRecords) {
    Chunk* chunk = make_chunk(chunk_key{0, 0});
    Chunk* other = make_chunk(chunk_key{0, 1});
    // y = 40 lies in chunk (0, 1), so this wall is outside the chunk being cleared.
    const block_id kept = spawn_wall(player_id{1}, world_tile{1, 40}).id;
    spawn_wall(player_id{1}, world_tile{1, 1});
    spawn_bed(player_id{1}, world_tile{2, 1});
    add_generated_block_to_chunk<IronOre>(chunk, world_tile{3, 1});
    clear_chunk_block_world_indices(chunk);
    // Only the wall and the bed had ids in chunk (0, 0), and the iron ore has none. Clearing
    // removes both ids from the index, leaving only the wall in (0, 1).
    EXPECT_EQ(world_tilemap().block_index.size(), 1u);
    EXPECT_EQ(get_block_raw(kept)->pos, (world_tile{1, 40}));
    for (const block_id cell : chunk->block_occupants) EXPECT_EQ(cell, block_id{});
    // The grid is cleared but the three records stay in storage.
    EXPECT_EQ(chunk->blocks.count, 3);
    EXPECT_EQ(get_block_occupant_id(other, world_tile{1, 40}), kept);
}

// The chunk storage's id index must answer exactly like a scan of the arrays,
// whatever happened to the records: duplicates across kinds, destroyed
// records, blocks still without id, ids given in place and slots freed.
TEST_F(BlockIndex, AnswersLikeTheScanThroughEveryChange) {
    Chunk* chunk = make_chunk(chunk_key{0, 0});
    BlockStorage* blocks = &chunk->blocks;
    // Scans the block kinds in a fixed order and returns the first match. With id 5 on both a bed
    // and a wall, the bed is found first, so the index must return the bed as well.
    auto scan = [&](block_id id) -> Block* {
        for (Block* found : std::initializer_list<Block*>{
                 storage_scan_id(blocks->_bed, id), storage_scan_id(blocks->_bush, id), storage_scan_id(blocks->_door, id),
                 storage_scan_id(blocks->_exchange, id), storage_scan_id(blocks->_tree, id), storage_scan_id(blocks->_wall, id),
                 storage_scan_id(blocks->_wheat, id), storage_scan_id(blocks->_workshop, id),
                 storage_scan_id(blocks->_ironore, id)}) {
            if (found) return found;
        }
        return nullptr;
    };
    auto expect_agreement = [&](const char* when) {
        // The probe ids cover the empty id of generated blocks, the duplicate 5, unused ids, and
        // the ids handed out in place starting at 100.
        for (u64 id : {0ull, 5ull, 6ull, 7ull, 100ull, 101ull, 102ull}) {
            EXPECT_EQ(find_block_by_id(blocks, block_id{id}), scan(block_id{id})) << when << " id " << id;
            EXPECT_EQ(find_tree_by_id(blocks, block_id{id}), storage_scan_id(blocks->_tree, block_id{id})) << when;
            EXPECT_EQ(find_wall_by_id(blocks, block_id{id}), storage_scan_id(blocks->_wall, block_id{id})) << when;
        }
    };
    for (s64 x = 0; x < 30; ++x) add_generated_block_to_chunk<Tree>(chunk, world_tile{x, 0});
    add_generated_block_to_chunk<Bush>(chunk, world_tile{0, 1});
    // Duplicate ids straight into the storage (as stored rows of two kinds may carry).
    Wall wall;
    wall.id = block_id{5};
    block_storage_add(blocks, wall);
    Bed bed;
    bed.id = block_id{5};
    block_storage_add(blocks, bed);
    expect_agreement("after adds");

    // Give the generated trees ids in place, as finishing a chunk does.
    u64 next = 100;
    for (Tree& tree : blocks->_tree) {
        // Trees at x = 0, 3, ..., 27 get ids counting up from 100.
        if (tree.pos.x % 3 == 0) {
            ASSERT_TRUE(block_storage_set_id(blocks, &tree, block_id{next++}));
        }
    }
    expect_agreement("after ids given in place");
    // A DESTROYED record must still be answered the same way by the index and by the scan.
    find_block_by_id(blocks, block_id{101})->state |= BLOCK_STATE::DESTROYED;
    expect_agreement("after a destroy");

    // Free slots in place: a removal through the world and one straight from the array.
    register_block_in_chunk(block_id{100}, chunk);
    ASSERT_TRUE(remove_block_from_world(world_tile{0, 0}, block_id{100}));
    block_storage_add(blocks, wall);  // reuses the freed slot order
    expect_agreement("after a removal and a re-add");
    reset_block_storage(blocks);
    // After the reset no lookup finds anything, including the duplicate id 5.
    expect_agreement("after a reset");
    EXPECT_EQ(find_block_by_id(blocks, block_id{5}), nullptr);
}

}  // namespace
}  // namespace tamrik

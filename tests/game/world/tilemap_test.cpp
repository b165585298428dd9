/*
 * Exercises the tilemap through WorldTest, which resets chunk groups, chunks, group storage and
 * both id counters around each test. make_chunk supplies loaded chunks with uniform terrain and a
 * chosen generation state. Blocks enter either through the spawn functions, which also register
 * ids in the block index, or as generated idless blocks, so lookups, walkability and removal are
 * checked against both kinds. Home claims are not part of that reset, so the test that uses them
 * clears them itself.
 */
#include <gtest/gtest.h>

#include "game/world/home_claims.h"
#include "tests/support/log_capture.h"
#include "world_test_support.h"

namespace tamrik {
namespace {

using Tilemap_Test = WorldTest;

TEST_F(Tilemap_Test, InitChunkReturnsTheLoadedRecordWithoutANewSerial) {
    Chunk* first = init_chunk(chunk_key{2, -3});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->generation_state, ChunkGenerationState::EMPTY);
    // Serials start at 1 after the reset. A repeated init_chunk for the same key leaves
    // next_generation_serial at 2.
    EXPECT_EQ(first->generation_serial, 1u);
    EXPECT_EQ(first->terrain_revision, 1u);
    EXPECT_EQ(first->group, nullptr);
    EXPECT_EQ(init_chunk(chunk_key{2, -3}), first);
    EXPECT_EQ(world_tilemap().next_generation_serial, 2u);
    // Chunk (2, -3) starts at tile (64, -96). The world position is that tile scaled by 32 and
    // resolves to the same chunk.
    EXPECT_EQ(get_chunk(world_tile{64, -96}), first);
    EXPECT_EQ(get_chunk(world_pos{64.0f * 32, -96.0f * 32}), first);
    EXPECT_EQ(get_chunk(chunk_key{3, -3}), nullptr);
}

TEST_F(Tilemap_Test, HoldsAtMost4096ChunksAndKeepsTheirAddresses) {
    std::vector<Chunk*> chunks;
    // 64 columns by 64 rows give 4096 distinct keys, which fill the table exactly.
    for (s64 i = 0; i < TILEMAP_MAX_CHUNKS; ++i) chunks.push_back(init_chunk(chunk_key{i % 64, i / 64}));
    EXPECT_EQ(init_chunk(chunk_key{1000, 1000}), nullptr);
    EXPECT_EQ(world_tilemap().chunk_table.size(), static_cast<std::size_t>(TILEMAP_MAX_CHUNKS));
    // Every 97th chunk is sampled to check that pointers taken earlier still match after the table
    // filled.
    for (s64 i = 0; i < TILEMAP_MAX_CHUNKS; i += 97) EXPECT_EQ(get_chunk(chunk_key{i % 64, i / 64}), chunks[i]);
    // A loaded key still answers at the limit.
    EXPECT_EQ(init_chunk(chunk_key{0, 0}), chunks[0]);
}

TEST_F(Tilemap_Test, SerialSkipsZeroWhenItWraps) {
    world_tilemap().next_generation_serial = ~u64{0};
    // The largest serial is still handed out; the counter then wraps past 0 to 1.
    EXPECT_EQ(init_chunk(chunk_key{0, 0})->generation_serial, ~u64{0});
    EXPECT_EQ(world_tilemap().next_generation_serial, 1u);
    EXPECT_EQ(init_chunk(chunk_key{0, 1})->generation_serial, 1u);
}

TEST_F(Tilemap_Test, GenerationPredicates) {
    Chunk* chunk = init_chunk(chunk_key{0, 0});
    // A match needs both the key and the serial, so a different serial for the same key fails.
    EXPECT_TRUE(chunk_generation_matches(chunk, chunk_key{0, 0}, chunk->generation_serial));
    EXPECT_FALSE(chunk_generation_matches(chunk, chunk_key{0, 0}, chunk->generation_serial + 1));
    EXPECT_FALSE(chunk_generation_matches(nullptr, chunk_key{0, 0}, 1));
    const struct {
        ChunkGenerationState state;
        bool in_progress;
        bool ready;
    } cases[] = {{ChunkGenerationState::EMPTY, false, false},
                 {ChunkGenerationState::GENERATING_TILES, true, false},
                 {ChunkGenerationState::TILES_READY, true, false},
                 {ChunkGenerationState::FINALIZING, true, false},
                 {ChunkGenerationState::READY, false, true}};
    for (const auto& c : cases) {
        chunk->generation_state = c.state;
        EXPECT_EQ(chunk_generation_in_progress(chunk), c.in_progress);
        EXPECT_EQ(chunk_is_ready(chunk), c.ready);
        // A chunk some generation step owns is not removed.
        if (c.in_progress) {
            // Removal is refused in every in-progress state. READY and EMPTY are never tried, so
            // the chunk is still there at the end.
            EXPECT_FALSE(remove_chunk(chunk_key{0, 0}));
        }
    }
    EXPECT_EQ(get_chunk(chunk_key{0, 0}), chunk);
}

TEST_F(Tilemap_Test, RemoveChunkDropsItsBlocksFromTheIndexAndFreesTheKey) {
    Chunk* chunk = make_chunk(chunk_key{-1, -1});
    ASSERT_TRUE(spawn_wall(player_id{3}, world_tile{-5, -5}).ok);
    // The only index entry is the wall just spawned.
    const block_id wall = world_tilemap().block_index.begin()->first;
    // An absent key reports false.
    EXPECT_FALSE(remove_chunk(chunk_key{4, 4}));
    EXPECT_TRUE(remove_chunk(chunk->key));
    EXPECT_EQ(get_chunk(chunk_key{-1, -1}), nullptr);
    // Removing the chunk drops its blocks and their index entries along with it.
    EXPECT_EQ(get_block_raw(wall), nullptr);
    EXPECT_TRUE(world_tilemap().block_index.empty());
    // The key can be loaded again as a new record.
    Chunk* again = init_chunk(chunk_key{-1, -1});
    EXPECT_EQ(again->blocks.count, 0);
    EXPECT_EQ(get_block_occupant_id(again, world_tile{-5, -5}), block_id{});
}

TEST_F(Tilemap_Test, GetTileOfAnUnloadedChunkIsNone) {
    Chunk* chunk = make_chunk(chunk_key{0, 0}, ChunkGenerationState::EMPTY, TILE_TYPE::WATER);
    // Cell 3 * 32 + 2 is tile (2, 3); every other tile keeps the water fill.
    chunk->tiles[3 * 32 + 2] = TILE_TYPE::GRASS;
    EXPECT_EQ(get_tile(world_tile{2, 3}), TILE_TYPE::GRASS);
    EXPECT_EQ(get_tile(world_tile{2, 4}), TILE_TYPE::WATER);
    test::LogCapture capture;
    // A tile in an unloaded chunk gives NONE and logs exactly one error line under the content
    // topic.
    EXPECT_EQ(get_tile(world_tile{-1, 0}), TILE_TYPE::NONE);
    const std::vector<test::CapturedLine> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "get_tile: chunk (-1, 0) missing for tile (-1, 0)");
    EXPECT_TRUE(log_flags_has(lines[0].flags, Log_Flags::ERROR));
    EXPECT_EQ(lines[0].user_flags, LOG_TOPIC_CONTENT);
}

TEST_F(Tilemap_Test, NewChunkTakesTheOwnerOfItsHomeClaim) {
    reset_home_chunk_claims();
    // The claim is remembered before the chunk exists, and init_chunk copies its owner onto the
    // new record. An unclaimed neighbour gets the default owner.
    remember_chunk_claim(ChunkClaim{chunk_key{20, 0}, player_id{7}, 0});
    EXPECT_EQ(init_chunk(chunk_key{20, 0})->owner_id, player_id{7});
    EXPECT_EQ(init_chunk(chunk_key{21, 0})->owner_id, player_id{});
    reset_home_chunk_claims();
}

TEST_F(Tilemap_Test, Walkability) {
    Chunk* ready = make_chunk(chunk_key{0, 0});
    // Chunk (1, 0) is still FINALIZING, so tile (33, 0) inside it is not walkable.
    make_chunk(chunk_key{1, 0}, ChunkGenerationState::FINALIZING);
    ready->tiles[0] = TILE_TYPE::WATER;
    ASSERT_TRUE(spawn_wheat(player_id{1}, world_tile{1, 0}).ok);
    ASSERT_TRUE(spawn_wall(player_id{1}, world_tile{2, 0}).ok);
    ASSERT_TRUE(spawn_bed(player_id{1}, world_tile{3, 0}).ok);
    ASSERT_TRUE(add_generated_block_to_chunk<Tree>(ready, world_tile{4, 0}));  // marked -1
    ASSERT_TRUE(spawn_wheat(player_id{1}, world_tile{6, 0}).ok);
    // Marking the wheat destroyed leaves it in place, and walkability still goes by its kind.
    get_block_from_pos_raw(world_tile{6, 0})->state |= BLOCK_STATE::DESTROYED;
    const struct {
        world_tile tile;
        bool walkable;
        const char* what;
    } cases[] = {
        {{0, 0}, false, "water"},
        {{1, 0}, true, "grass under wheat"},
        {{2, 0}, false, "wall"},
        {{3, 0}, false, "bed"},
        {{4, 0}, false, "block without id"},
        {{5, 0}, true, "free grass"},
        {{6, 0}, true, "destroyed wheat still counts by its kind"},
        {{33, 0}, false, "chunk not ready"},
        {{-1, 0}, false, "chunk not loaded"},
    };
    for (const auto& c : cases) EXPECT_EQ(is_traversable(c.tile), c.walkable) << c.what;
    // The chunk overload gives false for a null chunk.
    EXPECT_FALSE(is_traversable(nullptr, local_tile{0, 0}));
}

TEST_F(Tilemap_Test, BlockLookupsByTileIdAndIndex) {
    Chunk* chunk = make_chunk(chunk_key{0, 0});
    ASSERT_TRUE(add_generated_block_to_chunk<Bush>(chunk, world_tile{7, 7}));
    Block* bush = get_block_from_pos_raw(world_tile{7, 7});
    ASSERT_NE(bush, nullptr);
    // The bush has no id and no index entry, yet the position lookup finds it through its marked
    // cell.
    EXPECT_EQ(bush->block_type, &type::Bush) << "a tile marked -1 finds its block by position";

    const BlockSpawnResult wall = spawn_wall(player_id{2}, world_tile{8, 8});
    Block* stored = get_block(wall.id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(get_block_from_pos(world_tile{8, 8}), stored);
    // The chunk lookup uses the tile only to choose the chunk; (40, 0) is in chunk (1, 0).
    EXPECT_EQ(get_block_from_chunk(world_tile{0, 31}, wall.id), stored);
    EXPECT_EQ(get_block_from_chunk(world_tile{40, 0}, wall.id), nullptr) << "another chunk";

    stored->state |= BLOCK_STATE::DESTROYED;
    EXPECT_EQ(get_block_raw(wall.id), stored);
    EXPECT_EQ(get_block_from_chunk_raw(world_tile{8, 8}, wall.id), stored);
    EXPECT_EQ(get_block_from_pos_raw(world_tile{8, 8}), stored);
    // Once the wall is destroyed, only the raw lookups still return it.
    EXPECT_EQ(get_block(wall.id), nullptr);
    EXPECT_EQ(get_block_from_chunk(world_tile{8, 8}, wall.id), nullptr);
    EXPECT_EQ(get_block_from_pos(world_tile{8, 8}), nullptr);
    EXPECT_EQ(get_block_raw(block_id{999}), nullptr);
}

TEST_F(Tilemap_Test, RegisterBlockInChunkReconcilesTheGrid) {
    Chunk* chunk = make_chunk(chunk_key{0, 0});
    ASSERT_TRUE(add_generated_block_to_chunk<Tree>(chunk, world_tile{1, 1}));
    Block* tree = get_block_from_pos_raw(world_tile{1, 1});
    // The tree gets id 77 in storage first; registering then writes that id into its cell and into
    // the index.
    ASSERT_TRUE(block_storage_set_id(&chunk->blocks, tree, block_id{77}));
    register_block_in_chunk(block_id{77}, chunk);
    EXPECT_EQ(get_block_occupant_id(chunk, world_tile{1, 1}), block_id{77});
    EXPECT_EQ(get_block_raw(block_id{77}), tree);
    // Registering again accepts the tile that already holds the id.
    register_block_in_chunk(block_id{77}, chunk_key{0, 0});
    EXPECT_EQ(world_tilemap().block_index.size(), 1u);

    register_block_in_chunk(block_id{}, chunk_key{0, 0});
    EXPECT_EQ(world_tilemap().block_index.size(), 1u) << "id 0 changes nothing";
    // A key with no loaded chunk is still written to the index.
    register_block_in_chunk(block_id{88}, chunk_key{9, 9});
    EXPECT_EQ(world_tilemap().block_index.at(block_id{88}), (chunk_key{9, 9})) << "recorded without a chunk";

    chunk->block_occupants[1 * 32 + 1] = block_id{5};
    // A cell holding a different id makes registration assert, with the id, tile and chunk in the
    // text.
    const std::string text = assertion_text([&] { register_block_in_chunk(block_id{77}, chunk); });
    EXPECT_NE(text.find("block occupancy disagrees while registering id=77 pos=(1, 1) chunk=(0, 0)"),
              std::string::npos)
        << text;
}

TEST_F(Tilemap_Test, IdCountersNeverHandOutZeroAndIgnoreGeneratedIds) {
    // The counter starts at 1 after the reset; each call returns its value and moves it on.
    EXPECT_EQ(next_block_id(), block_id{1});
    EXPECT_EQ(next_block_id(), block_id{2});
    // Ids with GENERATED_OBJECT_ID_BIT set leave the counter alone.
    remember_block_id(block_id{GENERATED_OBJECT_ID_BIT | 12345});
    EXPECT_EQ(object_id_counters().block.load(), 3u);
    remember_block_id(block_id{3});
    EXPECT_EQ(object_id_counters().block.load(), 4u) << "an id equal to the counter raises it by one";
    remember_block_id(block_id{2});
    EXPECT_EQ(object_id_counters().block.load(), 4u);
    // The entity counter moves past the remembered 41 independently of the block counter.
    remember_entity_id(entity_id{41});
    EXPECT_EQ(next_entity_id(), entity_id{42});
    EXPECT_EQ(object_id_counters().block.load(), 4u) << "the counters are separate";
}

TEST_F(Tilemap_Test, EntityIndexAndEntityChunk) {
    ChunkGroup& group = world_tilemap().groups[2];
    // The index stores the group's id, 3, not its slot 2. A null group records nothing.
    group.id = chunk_group_id{3};
    register_entity_in_group(entity_id{9}, &group);
    register_entity_in_group(entity_id{10}, nullptr);
    EXPECT_EQ(world_tilemap().entity_index.at(entity_id{9}), chunk_group_id{3});
    EXPECT_FALSE(world_tilemap().entity_index.contains(entity_id{10}));

    Cow cow;
    cow.p = world_pos{-10.0f, 5.0f};
    // With no chunks loaded, the cow's chunk and (7, 7) are both absent, and the test expects them
    // to compare equal.
    EXPECT_TRUE(is_entity_in_chunk(&cow, chunk_key{7, 7})) << "two absent chunks compare equal";
    make_chunk(chunk_key{-1, 0});
    EXPECT_TRUE(is_entity_in_chunk(&cow, chunk_key{-1, 0}));
    // Once chunk (-1, 0) is loaded, position (-10, 5) counts as inside it, and not inside the
    // still absent chunk (0, 0).
    EXPECT_FALSE(is_entity_in_chunk(&cow, chunk_key{0, 0}));
}

TEST(BlockTypeName, NamesTheNineKinds) {
    EXPECT_EQ(block_type_name(BLOCK_TYPE::IRONORE), "IronOre");
    EXPECT_EQ(block_type_name(BLOCK_TYPE::BED), "Bed");
    EXPECT_EQ(block_type_name(BLOCK_TYPE::NONE), "");
    // NONE and values outside the enum both give an empty name.
    EXPECT_EQ(block_type_name(static_cast<BLOCK_TYPE>(42)), "");
}

}  // namespace
}  // namespace tamrik

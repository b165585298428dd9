// The worker job and the main-thread steps around world generation: what a
// generated chunk record holds, that threads and order do not change it, the
// ids of generated and owned objects, the finish of a chunk and the
// attachment of creatures to a group.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <tuple>
#include <vector>

#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/noise/world_generation.h"
#include "game/simulation/chunk_generation.h"

namespace tamrik {
namespace {

struct BlockFact {
    BLOCK_TYPE kind;
    s64 x, y;
    u64 id;
    auto operator<=>(const BlockFact&) const = default;
};
struct AnimalFact {
    ENTITY_TYPE kind;
    f32 x, y;
    u64 id;
    s32 health;
    bool operator==(const AnimalFact&) const = default;
};
// Everything a generated chunk record and its work item hold.
struct ChunkFacts {
    std::array<TILE_TYPE, CHUNK_TILE_COUNT> tiles{};
    std::vector<BlockFact> blocks;
    std::array<block_id, CHUNK_TILE_COUNT> occupants{};
    std::vector<AnimalFact> animals;
    bool operator==(const ChunkFacts&) const = default;
};

template <typename T>
void collect_blocks(BucketArray<T, STORAGE_BUCKET_SLOTS>& array, std::vector<BlockFact>& out) {
    for (T& b : array) out.push_back({block_type_of(b.block_type), b.pos.x, b.pos.y, b.id.value});
}

template <typename T>
void collect_animals(BucketArray<T, STORAGE_BUCKET_SLOTS>& array, std::vector<AnimalFact>& out) {
    for (T& e : array) out.push_back({entity_type_of(e.entity_type), e.p.x, e.p.y, e.id.value, e.health});
}

ChunkFacts facts_of(Chunk* chunk, EntityStorage* entities) {
    ChunkFacts facts;
    facts.tiles = chunk->tiles;
    facts.occupants = chunk->block_occupants;
    BlockStorage& s = chunk->blocks;
    collect_blocks(s._bush, facts.blocks);
    collect_blocks(s._tree, facts.blocks);
    collect_blocks(s._ironore, facts.blocks);
    std::sort(facts.blocks.begin(), facts.blocks.end());
    collect_animals(entities->_cow, facts.animals);
    collect_animals(entities->_pig, facts.animals);
    return facts;
}

// A work item on a fresh chunk record of the tilemap, as the request makes it.
struct WorkFixture {
    ChunkGenerationWork work;
    EntityStorage entities;
    explicit WorkFixture(chunk_key key) {
        work.chunk = init_chunk(key);
        work.key = key;
        work.generation_serial = work.chunk->generation_serial;
        work.entities = &entities;
        work.chunk->generation_state = ChunkGenerationState::GENERATING_TILES;
    }
};

// Land chunks near the origin, where the mountain bump keeps most tiles
// grass: between them they hold trees, ore, bushes, cows and pigs.
std::vector<chunk_key> sample_keys() { return {{0, 0}, {1, 0}, {0, -1}, {-1, -1}, {2, 1}, {-2, 2}, {3, -2}, {-3, 0}}; }

class ChunkGenerationTest : public ::testing::Test {
protected:
    void SetUp() override {
        init_world_tile_chance(WORLD_SEED_DEFAULT);
        set_world_generation_seed(WORLD_SEED_DEFAULT);
        reset_tilemap_chunk_group_storage();
        reset_tilemap_chunks();
    }
    void TearDown() override {
        set_chunk_hydration(nullptr);
        set_generated_chunk_prefetch(nullptr);
        reset_tilemap_chunk_group_storage();
        reset_tilemap_chunks();
    }
};

TEST_F(ChunkGenerationTest, WorkerJobFillsTheChunkAsGenerationDecides) {
    s64 blocks_seen = 0;
    s64 animals_seen = 0;
    for (chunk_key key : sample_keys()) {
        WorkFixture f(key);
        generate_chunk_async(&f.work, nullptr);
        GeneratedChunk expected;
        generate_world_chunk(WORLD_SEED_DEFAULT, key, expected);

        Chunk* chunk = f.work.chunk;
        EXPECT_EQ(chunk->tiles, expected.tiles);
        EXPECT_LE(f.work.worker_started_at, f.work.worker_finished_at);
        EXPECT_EQ(chunk->blocks.count, static_cast<s64>(expected.blocks.size()));
        // Natural blocks: no id yet, built, owner 0, tile held by the no-id mark.
        std::array<block_id, CHUNK_TILE_COUNT> expected_cells{};
        for (const GeneratedNaturalBlock& b : expected.blocks) {
            expected_cells[static_cast<size_t>(chunk_local_index(b.pos))] = BLOCK_OCCUPANT_WITHOUT_ID;
            Block* stored = find_block_in_storage_by_pos(&chunk->blocks, b.pos);
            ASSERT_NE(stored, nullptr);
            EXPECT_EQ(block_type_of(stored->block_type), b.kind);
            EXPECT_EQ(stored->id, block_id{});
            EXPECT_EQ(stored->owner_id, player_id{});
            EXPECT_FALSE(has_flag(stored->state, BLOCK_STATE::BUILDING));
        }
        EXPECT_EQ(chunk->block_occupants, expected_cells);
        // Wild animals: their hash ids already, owner 0, class health.
        ASSERT_EQ(f.entities.count, static_cast<s64>(expected.animals.size()));
        for (const GeneratedWildAnimal& a : expected.animals) {
            Entity* stored = find_entity_by_id(&f.entities, a.id);
            ASSERT_NE(stored, nullptr) << a.id.value;
            EXPECT_EQ(entity_type_of(stored->entity_type), a.kind);
            EXPECT_EQ(stored->p, a.p);
            EXPECT_EQ(stored->owner_id, player_id{});
            EXPECT_EQ(stored->health, a.kind == ENTITY_TYPE::COW ? 100 : 80);
            EXPECT_EQ(stored->lifecycle_state, ENTITY_STATE::NONE);
        }
        blocks_seen += chunk->blocks.count;
        animals_seen += f.entities.count;
        reset_entity_storage(&f.entities);
    }
    EXPECT_GT(blocks_seen, 0);
    EXPECT_GT(animals_seen, 0);
}

TEST_F(ChunkGenerationTest, ThreadsAndOrderDoNotChangeTheResult) {
    const std::vector<chunk_key> keys = sample_keys();
    std::vector<ChunkFacts> in_order;
    for (chunk_key key : keys) {
        WorkFixture f(key);
        generate_chunk_async(&f.work, nullptr);
        in_order.push_back(facts_of(f.work.chunk, &f.entities));
        reset_entity_storage(&f.entities);
    }

    // Again on fresh records, in reverse, all at once on their own threads.
    reset_tilemap_chunks();
    std::vector<std::unique_ptr<WorkFixture>> fixtures;
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) fixtures.push_back(std::make_unique<WorkFixture>(*it));
    std::vector<std::thread> threads;
    for (auto& f : fixtures) threads.emplace_back([w = &f->work] { generate_chunk_async(w, nullptr); });
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < keys.size(); ++i) {
        WorkFixture& f = *fixtures[keys.size() - 1 - i];
        EXPECT_EQ(facts_of(f.work.chunk, &f.entities), in_order[i]) << "chunk " << keys[i].x << "," << keys[i].y;
        reset_entity_storage(&f.entities);
    }
}

TEST_F(ChunkGenerationTest, FinishGivesNaturalBlocksTheirIdsBeforeHydration) {
    WorkFixture f({0, 0});
    generate_chunk_async(&f.work, nullptr);
    Chunk* chunk = f.work.chunk;
    ASSERT_GE(chunk->blocks._tree.size(), 2);
    // A destroyed block is left alone.
    Tree& destroyed = *chunk->blocks._tree.begin();
    mark_block_destroyed(destroyed);
    const world_tile destroyed_pos = destroyed.pos;

    static s64 hydrated_with_ids = -1;
    hydrated_with_ids = -1;
    set_chunk_hydration([](Chunk* c, ChunkStoredRows*) {
        hydrated_with_ids = 0;
        for (Tree& t : c->blocks._tree) hydrated_with_ids += t.id.value != 0 ? 1 : 0;
        return ChunkHydrationTimings{};
    });
    chunk->generation_state = ChunkGenerationState::FINALIZING;
    finalize_generated_chunk(chunk, f.work.stored_rows);
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::FINALIZING);
    EXPECT_EQ(hydrated_with_ids, chunk->blocks._tree.size() - 1);

    const Tilemap& map = world_tilemap();
    s64 registered = 0;
    BlockStorage& s = chunk->blocks;
    auto check = [&](Block& b) {
        const block_id cell = chunk->block_occupants[static_cast<size_t>(chunk_local_index(b.pos))];
        if (b.pos == destroyed_pos) {
            EXPECT_EQ(b.id, block_id{});
            EXPECT_EQ(cell, BLOCK_OCCUPANT_WITHOUT_ID);
            return;
        }
        EXPECT_EQ(b.id, make_generated_block_id(WORLD_SEED_DEFAULT, block_type_of(b.block_type), b.pos));
        EXPECT_EQ(cell, b.id);
        auto found = map.block_index.find(b.id);
        ASSERT_NE(found, map.block_index.end());
        EXPECT_EQ(found->second, chunk->key);
        EXPECT_EQ(get_block_raw(b.id), &b);
        ++registered;
    };
    for (Tree& b : s._tree) check(b);
    for (IronOre& b : s._ironore) check(b);
    for (Bush& b : s._bush) check(b);
    EXPECT_EQ(registered, s.count - 1);
    reset_entity_storage(&f.entities);
}

TEST_F(ChunkGenerationTest, IdRulesForGeneratedAndOwnedObjects) {
    // Owner 0: the generated id of kind and tile replaces whatever it had.
    Tree tree;
    tree.pos = {-5, 70};
    tree.id = block_id{12};
    assign_generated_block_id(&tree);
    EXPECT_EQ(tree.id, make_generated_block_id(WORLD_SEED_DEFAULT, BLOCK_TYPE::TREE, {-5, 70}));
    EXPECT_NE(tree.id.value & GENERATED_OBJECT_ID_BIT, 0u);

    // Owned: a kept id raises the counter above it; id 0 takes the next one.
    Wall kept;
    kept.owner_id = player_id{3};
    const u64 high = next_block_id().value + 500;
    kept.id = block_id{high};
    assign_generated_block_id(&kept);
    EXPECT_EQ(kept.id.value, high);
    Wall fresh;
    fresh.owner_id = player_id{3};
    assign_generated_block_id(&fresh);
    EXPECT_EQ(fresh.id.value, high + 1);

    // A creature's tile is the floor of its position / 32 at the moment of the call.
    Pig pig;
    pig.p = {-0.5f, 40.0f};
    assign_generated_entity_id(&pig);
    EXPECT_EQ(pig.id, make_generated_entity_id(WORLD_SEED_DEFAULT, ENTITY_TYPE::PIG, {-1, 1}));
    Cow owned;
    owned.owner_id = player_id{2};
    const u64 first = next_entity_id().value + 1;
    assign_generated_entity_id(&owned);
    EXPECT_EQ(owned.id.value, first);

    // Storage pass: destroyed creatures keep their id.
    EntityStorage storage;
    Cow live;
    live.p = {16.0f, 16.0f};
    Cow dead;
    dead.p = {48.0f, 16.0f};
    dead.lifecycle_state = ENTITY_STATE::DESTROYED;
    entity_storage_add(&storage, live);
    entity_storage_add(&storage, dead);
    assign_generated_entity_ids(&storage);
    std::vector<u64> ids;
    for (Cow& c : storage._cow) ids.push_back(c.id.value);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0], make_generated_entity_id(WORLD_SEED_DEFAULT, ENTITY_TYPE::COW, {0, 0}).value);
    EXPECT_EQ(ids[1], 0u);
    reset_entity_storage(&storage);
}

TEST_F(ChunkGenerationTest, AttachingCreaturesToAGroup) {
    ChunkGroup* group = activate_new_group();
    ASSERT_NE(group, nullptr);
    Cow cow;
    cow.p = {100.0f, 100.0f};
    EXPECT_EQ(attach_entity_to_group(nullptr, cow).error, EntitySpawnError::MISSING_CHUNK_GROUP);
    EXPECT_EQ(attach_entity_to_group(group, cow).error, EntitySpawnError::INVALID_ID);

    cow.id = entity_id{GENERATED_OBJECT_ID_BIT | 77};
    const EntitySpawnResult attached = attach_entity_to_group(group, cow);
    ASSERT_TRUE(attached.ok);
    EXPECT_EQ(attached.id, cow.id);
    EXPECT_EQ(world_tilemap().entity_index.at(cow.id), group->id);
    Entity* stored = get_entity(cow.id);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->p, cow.p);

    // A live entity with the id anywhere refuses the second one.
    Pig pig;
    pig.id = cow.id;
    const EntitySpawnResult duplicate = attach_entity_to_group(group, pig);
    EXPECT_FALSE(duplicate.ok);
    EXPECT_EQ(duplicate.error, EntitySpawnError::DUPLICATE_ID);
    EXPECT_EQ(group->entities.count, 1);

    // Once it is destroyed the id may be attached again.
    stored->lifecycle_state = ENTITY_STATE::DESTROYED;
    EXPECT_EQ(get_entity(cow.id), nullptr);
    EXPECT_TRUE(attach_entity_to_group(group, pig).ok);
}

}  // namespace
}  // namespace tamrik

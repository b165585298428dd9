// The pure parts of chunk hydration: chunk bounds, the candidates asked for
// and the pruning of stored world creatures.

#include <gtest/gtest.h>

#include "server/adapters/persistence/chunk_hydration.h"
#include "server/database/chunk_row_records.h"

namespace tamrik {
namespace {

// Ids made with this bit count as world-generated; ids without it, like the plain 5 below, are
// never candidates or pruned.
constexpr u64 GENERATED = GENERATED_OBJECT_ID_BIT;

TEST(ChunkBounds, TilesInclusiveAndWorldHalfOpen) {
    struct Case {
        chunk_key key;
        world_tile min, max;
        f32 wx0, wx1, wy0, wy1;
    };
    // The negative rows check that chunk -1 maps to tiles -32..-1 and world -1024..0, so negative
    // keys floor rather than round toward zero.
    const Case cases[] = {
        {{0, 0}, {0, 0}, {31, 31}, 0, 1024, 0, 1024},
        {{-1, -1}, {-32, -32}, {-1, -1}, -1024, 0, -1024, 0},
        {{-1, 0}, {-32, 0}, {-1, 31}, -1024, 0, 0, 1024},
        {{2, -3}, {64, -96}, {95, -65}, 2048, 3072, -3072, -2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.key.x << "," << c.key.y);
        const ChunkTileBounds tiles = chunk_tile_bounds(c.key);
        EXPECT_EQ(tiles.min.x, c.min.x);
        EXPECT_EQ(tiles.min.y, c.min.y);
        EXPECT_EQ(tiles.max.x, c.max.x);
        EXPECT_EQ(tiles.max.y, c.max.y);
        const ChunkWorldBounds world = chunk_world_bounds(c.key);
        EXPECT_EQ(world.min_x, c.wx0);
        EXPECT_EQ(world.max_x, c.wx1);
        EXPECT_EQ(world.min_y, c.wy0);
        EXPECT_EQ(world.max_y, c.wy1);
    }
}

// Builds a one-column result that reads like a binary-format bigint query, so the pruning code can
// be fed rows without a database.
PGresult* id_result(std::initializer_list<u64> ids) {
    PGresult* result = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
    PGresAttDesc column{};
    column.name = const_cast<char*>("id");
    column.format = 1;
    column.typid = 20;
    column.typlen = 8;
    column.atttypmod = -1;
    PQsetResultAttrs(result, 1, &column);
    int row = 0;
    for (u64 id : ids) {
        char bytes[8];
        // Writes the id most significant byte first, the byte order of PostgreSQL's binary integer
        // format.
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(id >> (56 - 8 * i));
        PQsetvalue(result, row++, 0, bytes, 8);
    }
    return result;
}

template <typename T>
T creature(u64 id, u64 owner, bool destroyed = false) {
    T record;
    record.id = entity_id{id};
    record.owner_id = player_id{owner};
    if (destroyed) record.lifecycle_state = ENTITY_STATE::DESTROYED;
    return record;
}

// Candidates are the live creatures with a world-generated id, cows then
// elves then pigs; pruning removes the live world-owned ones that have a row
// (live or tombstoned alike) and nothing else.
TEST(GeneratedCreatures, CandidatesAndPruning) {
    EntityStorage storage;
    // Pig 1, cow 2 and cow 6 are live and world-owned, cow 3 is destroyed, elf 4 belongs to player
    // 9, and cow 5 has no generated bit.
    entity_storage_add(&storage, creature<Pig>(GENERATED | 1, 0));
    entity_storage_add(&storage, creature<Cow>(GENERATED | 2, 0));
    entity_storage_add(&storage, creature<Cow>(GENERATED | 3, 0, true));
    entity_storage_add(&storage, creature<Elf>(GENERATED | 4, 9));
    entity_storage_add(&storage, creature<Cow>(5, 0));
    entity_storage_add(&storage, creature<Cow>(GENERATED | 6, 0));

    std::vector<u64> ids;
    collect_generated_entity_candidate_ids(&storage, ids);
    // Destroyed cow 3 and plain cow 5 are left out, while elf 4 is listed even though a player
    // owns it.
    EXPECT_EQ(ids, (std::vector<u64>{GENERATED | 2, GENERATED | 6, GENERATED | 4, GENERATED | 1}));

    PgResult stored(id_result({GENERATED | 1, GENERATED | 3, GENERATED | 4, GENERATED | 6}));
    // A null storage or a null result prunes nothing and leaves all six creatures.
    EXPECT_EQ(prune_persisted_generated_entities(nullptr, stored.get()), 0);
    EXPECT_EQ(prune_persisted_generated_entities(&storage, nullptr), 0);
    EXPECT_EQ(storage.count, 6);
    // The pig and the second cow go; the destroyed cow and the owned elf stay.
    EXPECT_EQ(prune_persisted_generated_entities(&storage, stored.get()), 2);
    // Six minus pig 1 and cow 6 leaves four, since elf 4 has an owner and cow 3 is not live.
    EXPECT_EQ(storage.count, 4);
    EXPECT_EQ(find_entity_by_id(&storage, entity_id{GENERATED | 1}), nullptr);
    EXPECT_EQ(find_entity_by_id(&storage, entity_id{GENERATED | 6}), nullptr);
    EXPECT_NE(find_entity_by_id(&storage, entity_id{GENERATED | 2}), nullptr);
    EXPECT_NE(find_entity_by_id(&storage, entity_id{GENERATED | 3}), nullptr);
    EXPECT_NE(find_entity_by_id(&storage, entity_id{GENERATED | 4}), nullptr);
    // The vector is filled again from scratch, so the expected list holds only the two remaining
    // candidates.
    collect_generated_entity_candidate_ids(&storage, ids);
    EXPECT_EQ(ids, (std::vector<u64>{GENERATED | 2, GENERATED | 4}));
    reset_entity_storage(&storage);
}

}  // namespace
}  // namespace tamrik

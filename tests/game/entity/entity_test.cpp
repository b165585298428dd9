// Entities: the spawn pipeline, attachment with its duplicate guard, the
// lookups, the replicated-state comparison, world-generated animals, and
// the migration into the group an entity walked into, with its stacks.
#include <gtest/gtest.h>

#include "entity_test_support.h"
#include "game/object/class_defaults.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

// Runs the shared entity reset first, then adds a chunk to every group and the entity class
// defaults on top of it. Spawn positions in any group then resolve to a chunk group, and spawned
// entities can be compared with entity_cdo of their type.
class EntitySpawnTest : public EntityTest {
protected:
    void SetUp() override {
        EntityTest::SetUp();
        make_a_chunk_in_every_group();
        register_entity_cdos();
    }
};

// Walks type codes 0 to 4. Codes 1 to 3 make Cow, Elf and Pig; 0 and 4 are refused with id 0 and
// INVALID_ENTITY_TYPE, and the id counter is left untouched.
TEST_F(EntitySpawnTest, SpawnByTypeCodes) {
    struct Case {
        u8 code;
        Type made;  // null: refused
    };
    const Case cases[] = {{0, nullptr}, {1, &type::Cow}, {2, &type::Elf}, {3, &type::Pig}, {4, nullptr}};
    const world_pos p = tile_to_world_center(tile_in_group(2, 3, 4));
    for (const Case& c : cases) {
        // Read before each spawn: a refused spawn must leave the counter at this value, and an
        // accepted one must hand out exactly this value as its id.
        const u64 before = object_id_counters().entity.load();
        const EntitySpawnResult result = spawn_entity_by_type(c.code, player_id{9}, p);
        // The cast makes the trace print the u8 code as a number, not as a character.
        SCOPED_TRACE(static_cast<int>(c.code));
        if (c.made == nullptr) {
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.id.value, 0u);
            EXPECT_EQ(result.error, EntitySpawnError::INVALID_ENTITY_TYPE);
            EXPECT_EQ(object_id_counters().entity.load(), before);
            continue;
        }
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.id.value, before);  // consecutive ids from the counter
        const Entity* entity = get_entity_raw(result.id);
        ASSERT_NE(entity, nullptr);
        EXPECT_EQ(entity->entity_type, c.made);
        EXPECT_EQ(entity->owner_id, player_id{9});
        EXPECT_EQ(entity->p, p);
        // A fresh spawn starts with lifecycle NONE and revision 1, whatever the type.
        EXPECT_EQ(entity->lifecycle_state, ENTITY_STATE::NONE);
        EXPECT_EQ(entity->revision, 1u);
        // Health and velocity are not set by the spawn arguments; they must match the class
        // default object of the type that was made.
        const Entity* cdo = entity_cdo(c.made);
        EXPECT_EQ(entity->health, cdo->health);
        EXPECT_EQ(entity->v, cdo->v);
        // The tile lies in group 2, so the world index maps the new id to group 2's id.
        EXPECT_EQ(world_tilemap().entity_index.at(result.id), group_slot(2).id);
        // Spawning publishes nothing: the caller records the change.
        EXPECT_EQ(recorded_entity_change(result.id), nullptr);
    }
}

// Both kinds of refusal leave the counter unchanged. A caller-given id is used as is, and spawning
// the same id again is refused.
TEST_F(EntitySpawnTest, SpawnRefusalsLeaveTheCounter) {
    const u64 before = object_id_counters().entity.load();
    // A position in no loaded chunk.
    EXPECT_EQ(spawn_cow(player_id{}, world_pos{-5000.0f, -5000.0f}).error, EntitySpawnError::MISSING_CHUNK_GROUP);
    // A spec of another class.
    const EntitySpawnSpec pig_spec = make_entity_spawn_spec<Pig>(player_id{}, tile_to_world(tile_in_group(1)), {});
    // The spec was built for Pig but is spawned as Cow; a mismatch between the template class and
    // the spec's type is refused as an invalid type.
    EXPECT_EQ(spawn_entity_from_spec<Cow>(pig_spec).error, EntitySpawnError::INVALID_ENTITY_TYPE);
    EXPECT_EQ(object_id_counters().entity.load(), before);
    // A given id is kept and raises the counter above it.
    EntitySpawnSpec given = make_entity_spawn_spec<Pig>(player_id{}, tile_to_world(tile_in_group(1)), entity_id{50});
    const EntitySpawnResult kept = spawn_entity_from_spec<Pig>(given);
    ASSERT_TRUE(kept.ok);
    EXPECT_EQ(kept.id.value, 50u);
    // Once 50 is taken by hand, the counter must sit above it, so later counter-drawn ids cannot
    // collide with it.
    EXPECT_GT(object_id_counters().entity.load(), 50u);
    // A duplicate id takes no second record.
    const EntitySpawnResult again = spawn_entity_from_spec<Pig>(given);
    EXPECT_EQ(again.error, EntitySpawnError::DUPLICATE_ID);
    // The refused duplicate added nothing, so group 1 still holds only the first pig.
    EXPECT_EQ(group_slot(1).entities.count, 1);
}

// The checks run in a fixed order. A null group gives MISSING_CHUNK_GROUP before the id is
// examined. A cow never passed to init gives INVALID_ID. Once it has id 700, it attaches.
TEST_F(EntitySpawnTest, AttachChecksTheGroupFirstThenTheIdThenLiveDuplicatesAnywhere) {
    // Collects the log lines written during the test, so the duplicate warning's text, flags and
    // topic can be checked.
    test::LogCapture log;
    Cow cow;
    EXPECT_EQ(attach_entity_to_group(nullptr, cow).error, EntitySpawnError::MISSING_CHUNK_GROUP);
    EXPECT_EQ(attach_entity_to_group(&group_slot(1), cow).error, EntitySpawnError::INVALID_ID);
    init(&cow, entity_id{700}, player_id{}, world_pos{1.0f, 2.0f});
    ASSERT_TRUE(attach_entity_to_group(&group_slot(1), cow).ok);

    Pig pig;
    init(&pig, entity_id{700}, player_id{}, world_pos{3.0f, 4.0f});
    // Group 3 holds no entity 700, yet the attach is refused, because the live cow in group 1
    // already owns the id. Group 3 stays empty and the index still names group 1.
    EXPECT_EQ(attach_entity_to_group(&group_slot(3), pig).error, EntitySpawnError::DUPLICATE_ID);
    EXPECT_EQ(group_slot(3).entities.count, 0);
    EXPECT_EQ(world_tilemap().entity_index.at(entity_id{700}), group_slot(1).id);
    // The warning gives both types, both positions (incoming first) and the target group, and says
    // the existing record is kept.
    EXPECT_EQ(log.texts(),
              std::vector<std::string>{"entity.attach duplicate id=700 incoming_type=Pig existing_type=Cow "
                                       "incoming_p=(3, 4) existing_p=(1, 2) target_group=3; keeping existing"});
    EXPECT_TRUE(log_flags_has(log.lines()[0].flags, Log_Flags::WARNING));
    EXPECT_EQ(log.lines()[0].user_flags, LOG_TOPIC_CONTENT);

    // A destroyed record is no obstacle: the index then names the new group.
    get_entity_raw(entity_id{700})->lifecycle_state = ENTITY_STATE::DESTROYED;
    // Once the old record is DESTROYED, the same pig attaches, and the index is re-pointed from
    // group 1 to group 3.
    ASSERT_TRUE(attach_entity_to_group(&group_slot(3), pig).ok);
    EXPECT_EQ(world_tilemap().entity_index.at(entity_id{700}), group_slot(3).id);
}

// Generated animals go into a loose EntityStorage rather than a group. They carry their class's
// init health, id 0, owner 0, a wander timer of -1 and lifecycle NONE. A null storage is refused.
TEST_F(EntitySpawnTest, LookupsAndGeneratedAnimals) {
    EntityStorage storage;
    ASSERT_TRUE(add_generated_cow_to_storage(&storage, world_pos{16.0f, 16.0f}));
    ASSERT_TRUE(add_generated_pig_to_storage(&storage, world_pos{48.0f, 16.0f}));
    EXPECT_FALSE(add_generated_cow_to_storage(nullptr, world_pos{}));
    const Cow& cow = *storage._cow.begin();
    const Pig& pig = *storage._pig.begin();
    EXPECT_EQ(cow.health, COW_INIT_HEALTH);
    EXPECT_EQ(pig.health, PIG_INIT_HEALTH);
    EXPECT_EQ(cow.id.value, 0u);
    EXPECT_EQ(pig.owner_id.value, 0u);
    EXPECT_EQ(cow.wander_think_timer, -1.0f);
    EXPECT_EQ(cow.lifecycle_state, ENTITY_STATE::NONE);

    // Generated animals have id 0, which attach refuses, so a copy with id 31 is attached instead.
    Cow stored = cow;
    stored.id = entity_id{31};
    ASSERT_TRUE(attach_entity_to_group(&group_slot(4), stored).ok);
    // Clearing the loose storage must not affect the group's record of 31.
    reset_entity_storage(&storage);
    EXPECT_NE(get_entity(entity_id{31}), nullptr);
    EXPECT_EQ(get_elf_raw(entity_id{31}), nullptr);  // a cow is no elf
    // get_entity hides DESTROYED records, while get_entity_raw still returns them. An id that was
    // never attached, such as 32, is null from both.
    get_entity_raw(entity_id{31})->lifecycle_state = ENTITY_STATE::DESTROYED;
    EXPECT_EQ(get_entity(entity_id{31}), nullptr);
    EXPECT_NE(get_entity_raw(entity_id{31}), nullptr);
    EXPECT_EQ(get_entity_raw(entity_id{32}), nullptr);
}

// Two nulls count as unchanged, and a single null counts as changed. Each case then alters one
// field of a copy. Revision and item slots are ignored; id, owner, position, velocity,
// acceleration, health, lifecycle and class are compared.
TEST(EntityDomainState, ComparesTheReplicatedHeaderOnly) {
    Cow a;
    init(&a, entity_id{1}, player_id{2}, world_pos{3.0f, 4.0f});
    EXPECT_FALSE(entity_domain_state_changed(nullptr, nullptr));
    EXPECT_TRUE(entity_domain_state_changed(nullptr, &a));
    EXPECT_TRUE(entity_domain_state_changed(&a, nullptr));
    struct Case {
        const char* what;
        // Captureless lambdas convert to this plain function pointer.
        void (*change)(Cow&);
        bool changed;
    };
    const Case cases[] = {
        {"revision", [](Cow& c) { c.revision += 5; }, false},
        {"slots", [](Cow& c) { c.item_slots.slots.push_back(ItemSlot{}); }, false},
        {"id", [](Cow& c) { c.id = entity_id{9}; }, true},
        {"owner", [](Cow& c) { c.owner_id = player_id{9}; }, true},
        {"p.y", [](Cow& c) { c.p.y += 1.0f; }, true},
        {"v.x", [](Cow& c) { c.v.x = 0.5f; }, true},
        {"a.y", [](Cow& c) { c.a.y = -0.5f; }, true},
        {"health", [](Cow& c) { c.health -= 1; }, true},
        {"lifecycle", [](Cow& c) { c.lifecycle_state = ENTITY_STATE::DESTROYED; }, true},
        {"class", [](Cow& c) { c.entity_type = &type::Pig; }, true},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of a, so changes from earlier cases do not pile up.
        Cow b = a;
        c.change(b);
        EXPECT_EQ(entity_domain_state_changed(&a, &b), c.changed) << c.what;
    }
}

// ---- migration ----

// Groups 1 and 2 side by side: chunk (0, 0) opens group 1, chunk (2, 0)
// group 2, chunk (1, 0) joins group 2 (the neighbour tested first).
class EntityMigrationTest : public EntityTest {
protected:
    void SetUp() override {
        EntityTest::SetUp();
        a = make_grouped_chunk(chunk_key{0, 0});
        b = make_grouped_chunk(chunk_key{2, 0});
        // The migration tests need chunk (1, 0) to belong to group 2, so a step from chunk 0 into
        // chunk 1 crosses from a to b.
        ASSERT_EQ(make_grouped_chunk(chunk_key{1, 0}), b);
    }
    ChunkGroup* a = nullptr;
    ChunkGroup* b = nullptr;
};

// Shifts the x tile by whole chunks of CHUNK_SIDE_TILES and keeps y as given. For example, (1, 2,
// 5) becomes x = CHUNK_SIDE_TILES + 2, y = 5.
world_tile tile_of_chunk(s64 chunk_x, s64 x, s64 y) { return world_tile{chunk_x * CHUNK_SIDE_TILES + x, y}; }

// The elf holds three logs. When its position enters chunk (1, 0), its record, index entry and
// stacks all move to group 2. Its tree pointer, name, path and slots come through unchanged.
TEST_F(EntityMigrationTest, AnElfCarryingStacksMovesWithThemAndKeepsWhatItOwns) {
    Elf* elf = spawn_test_elf(tile_of_chunk(0, 30, 5), player_id{1});
    const entity_id id = elf->id;
    std::vector<item_id> carried;
    for (int i = 0; i < 3; ++i) {
        // Counts 2, 3 and 4 and players 1, 2 and 3 keep the three stacks distinct from one
        // another.
        const ItemSpawnResult spawned = spawn_log(tile_of_chunk(0, 30, 5), 2 + i, player_id{1 + static_cast<u64>(i)});
        ASSERT_TRUE(spawned.ok);
        ASSERT_TRUE(transfer_item_between_owners(spawned.id, item_owner_entity(id), KEEP_ITEM_POSITION));
        carried.push_back(spawned.id);
    }
    // The tool, tree, path and name are set only so the test can check they survive the move. The
    // tree is freed at teardown through destroy_behaviour.
    elf->equipped_tool_id = carried[0];
    BehaviourNode* tree = as_behaviour(new ScriptedTree{"carried tree", false});
    elf->behaviour = tree;
    elf->path = {world_tile{1, 1}, world_tile{2, 2}};
    const std::string name = elf->name;

    // Still in group 1's area: nothing moves.
    migrate_group_crossers();
    EXPECT_EQ(world_tilemap().entity_index.at(id), a->id);

    // Group 1's area is left only here, so this second migration pass is the one that moves the
    // elf.
    elf->p = tile_to_world_center(tile_of_chunk(1, 2, 5));
    migrate_group_crossers();
    EXPECT_EQ(a->entities.count, 0);
    EXPECT_EQ(b->entities.count, 1);
    EXPECT_EQ(world_tilemap().entity_index.at(id), b->id);
    Elf* moved = get_elf(id);
    ASSERT_NE(moved, nullptr);
    // The elf now lives in b's storage, and get_elf returns that same record.
    EXPECT_EQ(find_entity_by_id(&b->entities, id), moved);
    EXPECT_EQ(moved->behaviour, tree);
    EXPECT_EQ(moved->name, name);
    EXPECT_EQ(moved->path.size(), 2u);
    EXPECT_EQ(moved->item_slots.slots.size(), 3u);
    for (const item_id stack : carried) {
        // Each stack's locator follows the elf into b's pool, and its owner key is still the elf's
        // id.
        EXPECT_EQ(get_item_locator(stack)->pool_id, b->id);
        EXPECT_EQ(get_item_owner(stack)->key, id.value);
    }
    // Both pools must stay internally consistent, and no item link may be left dangling.
    EXPECT_TRUE(validate_item_pool(a->id));
    EXPECT_TRUE(validate_item_pool(b->id));
    EXPECT_EQ(item_links_fault(), "");
    // Migration publishes nothing.
    EXPECT_EQ(recorded_entity_change(id), nullptr);
}

// A live Cow twin with the elf's id sits in b's storage but not in the index. Migration refuses to
// move the elf, and its stack stays in a's pool. Once the twin is DESTROYED, the next pass moves
// both.
TEST_F(EntityMigrationTest, ALiveDuplicateInTheTargetKeepsTheEntityHomeAndWarnsEachFrame) {
    Elf* elf = spawn_test_elf(tile_of_chunk(0, 4, 4), player_id{1});
    const entity_id id = elf->id;
    const ItemSpawnResult spawned = spawn_log(tile_of_chunk(0, 4, 4), 1, player_id{1});
    ASSERT_TRUE(transfer_item_between_owners(spawned.id, item_owner_entity(id), KEEP_ITEM_POSITION));
    // A record with the same id in the target's storage (not in the index).
    Cow twin;
    init(&twin, id, player_id{}, world_pos{1100.0f, 7.0f});  // in group 2's area
    entity_storage_add(&b->entities, twin);
    elf->p = tile_to_world_center(tile_of_chunk(1, 4, 4));
    test::LogCapture log;
    migrate_group_crossers();
    migrate_group_crossers();
    // Two passes give two warnings, because a refusal is not remembered between frames.
    EXPECT_EQ(log.count("entity.migrate duplicate id="), 2);
    EXPECT_TRUE(log.contains(sprint("entity.migrate duplicate id=% type=Elf source_group=1 target_group=2 "
                                    "source_p=% target_p=(1100, 7); keeping source",
                                    id, elf->p)));
    EXPECT_EQ(world_tilemap().entity_index.at(id), a->id);
    EXPECT_EQ(get_item_locator(spawned.id)->pool_id, a->id);
    // A destroyed twin is no obstacle.
    find_entity_by_id(&b->entities, id)->lifecycle_state = ENTITY_STATE::DESTROYED;
    migrate_group_crossers();
    EXPECT_EQ(world_tilemap().entity_index.at(id), b->id);
    EXPECT_EQ(get_item_locator(spawned.id)->pool_id, b->id);
}

// Each case spawns a fresh elf in group 1 and prepares it. After one migration pass it must still
// be indexed to group 1 and found there.
TEST_F(EntityMigrationTest, EntitiesThatCannotMoveStay) {
    struct Case {
        const char* what;
        void (*prepare)(Elf&);
    };
    const Case cases[] = {
        {"destroyed in another group's area",
         [](Elf& e) {
             e.p = tile_to_world_center(tile_of_chunk(1, 3, 3));
             e.lifecycle_state = ENTITY_STATE::DESTROYED;
         }},
        {"in no loaded chunk", [](Elf& e) { e.p = world_pos{-900.0f, 40.0f}; }},
        {"a carried slot names no stack",
         [](Elf& e) {
             e.p = tile_to_world_center(tile_of_chunk(1, 3, 3));
             e.item_slots.slots.push_back(ItemSlot{});
         }},
        {"a carried stack unknown to the locator",
         [](Elf& e) {
             e.p = tile_to_world_center(tile_of_chunk(1, 3, 3));
             ItemSlot slot;
             slot.stack_id = item_id{999};
             e.item_slots.slots.push_back(slot);
         }},
    };
    // Cases run in one group. After its checks, each elf has its slots emptied and is marked
    // DESTROYED, so the next case starts with no other live elf and no bogus slot left behind.
    for (const Case& c : cases) {
        Elf* elf = spawn_test_elf(tile_of_chunk(0, 3, 3), player_id{1});
        const entity_id id = elf->id;
        c.prepare(*elf);
        migrate_group_crossers();
        EXPECT_EQ(world_tilemap().entity_index.at(id), a->id) << c.what;
        EXPECT_NE(find_entity_by_id(&a->entities, id), nullptr) << c.what;
        Entity* stayed = find_entity_by_id(&a->entities, id);
        stayed->item_slots.slots.clear();
        stayed->lifecycle_state = ENTITY_STATE::DESTROYED;
    }
}

// The pool's placement for the stack is made to point at slot 7, so moving the stack fails.
// Migration must then raise an assertion naming both the entity and the stack.
TEST_F(EntityMigrationTest, AStackThatFailsToMoveIsABrokenInvariant) {
    Elf* elf = spawn_test_elf(tile_of_chunk(0, 3, 3), player_id{1});
    const ItemSpawnResult spawned = spawn_log(tile_of_chunk(0, 3, 3), 1, player_id{1});
    ASSERT_TRUE(transfer_item_between_owners(spawned.id, item_owner_entity(elf->id), KEEP_ITEM_POSITION));
    // The locator still names the pool, but the pool lost the stack's slot link.
    const std::optional<ItemLocator> locator = get_item_locator(spawned.id);
    // The locator's stack_index selects which placement in a's pool gets the corrupted slot link.
    a->item_pool.placements[static_cast<std::size_t>(locator->stack_index)].slot_index = 7;
    elf->p = tile_to_world_center(tile_of_chunk(1, 3, 3));
    // assertion_text runs the lambda and returns the text of any assertion it raised.
    const std::string text = assertion_text([] { migrate_group_crossers(); });
    EXPECT_NE(text.find(sprint("entity migration could not move carried stack entity=% stack=%", elf->id, spawned.id)),
              std::string::npos)
        << text;
    // The corrupted link is written back once the assertion text has been captured.
    a->item_pool.placements[static_cast<std::size_t>(locator->stack_index)].slot_index = 0;
}

}  // namespace
}  // namespace tamrik

/*
 * Checks entity rows against a migrated PostgreSQL through PersistenceDbTest. db_upsert_entity
 * writes fixed columns plus a JSON data column. db_delete_entity only marks generated ids deleted
 * but removes other rows. With the pipeline started, an upsert only records a dirty id while a
 * delete is queued at once. A second fixture, EntityInjection, opens no connection: it resets
 * group 0 of the world tilemap and checks that db_inject_entity turns a stored row into a live,
 * saved, indexed entity and moves the entity id counter.
 */
#include "server/database/entity_records.h"
#include "server/adapters/persistence/object_writes.h"
#include "server/adapters/persistence/row_injection.h"

#include "game/world/chunk.h"
#include "tests/server/database/flush_test_support.h"

#include <nlohmann/json.hpp>

namespace tamrik::test {
namespace {

// The query ends with "WHERE e.id = " so callers append the id. coalesce shows a missing owner as
// the text NULL, and deleted reads back as t or f.
constexpr const char* ROW_QUERY =
    "SELECT e.id, t.name, coalesce(e.owner_id::text, 'NULL'), e.x, e.y, e.health, e.deleted FROM entities e "
    "JOIN entity_types t ON t.id = e.entity_type WHERE e.id = ";

// The quoted name checks JSON escaping. state, taskid and assigned are set but do not appear in
// the expected data column.
Elf worker() {
    Elf elf;
    elf.id = entity_id{42};
    elf.owner_id = player_id{1};
    elf.p = world_pos{1234.5f, -7.25f};
    elf.health = 90;
    elf.name = "Ada \"the\" quick";
    elf.hunger = 55.5f;
    elf.abilities.mining = 7;
    elf.equipped_tool_id = item_id{9};
    elf.selected = true;
    elf.taskid = task_id{3};
    elf.assigned = true;
    elf.state = ELF_STATE::HAULING;
    return elf;
}

class EntityRowsTest : public PersistenceDbTest {};

TEST_F(EntityRowsTest, ElfRowAndItsDataColumn) {
    Elf elf = worker();
    ASSERT_TRUE(db_upsert_entity(db, &elf).ok);
    EXPECT_EQ(raw->rows(std::string(ROW_QUERY) + "42"),
              (std::vector<std::vector<std::string>>{{"42", "Elf", "1", "1234.5", "-7.25", "90", "f"}}));
    nlohmann::json data = nlohmann::json::parse(value("SELECT data::text FROM entities WHERE id = 42"));
    EXPECT_EQ(data, nlohmann::json::parse(R"({"target_p": {"x": 0, "y": 0}, "name": "Ada \"the\" quick",
        "speed": 32, "abilities": {"attack": 1, "defence": 1, "crafting": 1, "building": 1, "woodcutting": 1,
        "mining": 7, "agility": 1}, "hunger": 55.5, "equipped_tool_id": 9, "selected": true})"));
}

TEST_F(EntityRowsTest, WildCreatureKeepsOwnerZeroAndGeneratedRowsAreOnlyMarkedDeleted) {
    Cow cow;
    // A generated id, which db_delete_entity marks deleted instead of removing.
    cow.id = entity_id{GENERATED_OBJECT_ID_BIT | 5};
    cow.p = world_pos{2.0f, 3.0f};
    cow.health = 40;
    const std::string id = std::to_string(cow.id.value);
    ASSERT_TRUE(db_upsert_entity(db, &cow).ok);
    // The cow gets no owner, and its row holds 0 rather than NULL.
    EXPECT_EQ(value("SELECT owner_id FROM entities WHERE id = " + id), "0");
    EXPECT_EQ(value("SELECT data::text FROM entities WHERE id = " + id),
              R"({"state": "IDLE", "target_p": {"x": 0, "y": 0}, "eatingspeed": 1, "eatingtimer": 5})");

    ASSERT_TRUE(db_delete_entity(db, cow.id).ok);
    EXPECT_EQ(value("SELECT deleted FROM entities WHERE id = " + id), "t");
    ASSERT_TRUE(db_upsert_entity(db, &cow).ok);
    EXPECT_EQ(value("SELECT deleted FROM entities WHERE id = " + id), "f") << "an upsert revives the row";

    Elf elf = worker();
    ASSERT_TRUE(db_upsert_entity(db, &elf).ok);
    ASSERT_TRUE(db_delete_entity(db, elf.id).ok);
    EXPECT_EQ(value("SELECT count(*) FROM entities WHERE id = 42"), "0");
    // Deleting an id that has no row still succeeds.
    EXPECT_TRUE(db_delete_entity(db, entity_id{4242}).ok);
}

TEST_F(EntityRowsTest, PipelineOutsideAFlushOnlyMarks) {
    start_pipeline();
    Elf elf = worker();
    ASSERT_TRUE(db_upsert_entity(db, &elf).ok);
    EXPECT_EQ(db.open_batch_statements, 0);
    // Outside a flush the upsert opens no batch statement and only records id 42 as dirty.
    EXPECT_EQ(db.entity_dirty_ids, std::vector<u64>{42});
    ASSERT_TRUE(db_delete_entity(db, elf.id).ok);
    EXPECT_EQ(db.open_batch_statements, 1) << "deletes are queued at once";
}

}  // namespace
}  // namespace tamrik::test

namespace tamrik::test {
namespace {

class EntityInjection : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears global persistence state and group 0's storage so each test starts with no live
        // entities; TearDown also clears entity_index so injected ids do not reach later tests.
        reset_server_persistence_state();
        group = &world_tilemap().groups[0];
        reset_entity_storage(&group->entities);
    }
    void TearDown() override {
        reset_entity_storage(&group->entities);
        world_tilemap().entity_index.clear();
        reset_server_persistence_state();
    }
    ChunkGroup* group = nullptr;
};

TEST_F(EntityInjection, RowBecomesASavedLiveEntity) {
    u64 before = object_id_counters().entity.load();
    // This id is 500 above the counter; injecting it moves the counter to id + 1.
    entity_id id{before + 500};
    ASSERT_TRUE(db_inject_entity(group, &type::Elf, id, player_id{1}, world_pos{3.0f, 4.0f}, 70,
                                 R"({"name": "Eve", "hunger": 12.5, "state": "SLEEPING"})"));
    auto* elf = static_cast<Elf*>(find_entity_by_id(&group->entities, id));
    ASSERT_NE(elf, nullptr);
    EXPECT_EQ(elf->name, "Eve");
    EXPECT_EQ(elf->hunger, 12.5f);
    EXPECT_EQ(elf->speed, 32.0f);
    // Speed, absent from the JSON, takes 32, and the stored SLEEPING state is ignored.
    EXPECT_EQ(elf->state, ELF_STATE::IDLE) << "task-related members are not stored";
    EXPECT_EQ(elf->health, 70);
    EXPECT_EQ(elf->lifecycle_state, ENTITY_STATE::NONE);
    EXPECT_TRUE(entity_persistence_is_saved(elf));
    EXPECT_FALSE(entity_persistence_is_dirty(elf));
    EXPECT_EQ(world_tilemap().entity_index.at(id), group->id);
    EXPECT_EQ(object_id_counters().entity.load(), before + 501);

    // The Tree type is refused. A Pig with a generated id is accepted despite unparsable JSON.
    // Neither moves the counter.
    EXPECT_FALSE(db_inject_entity(group, &type::Tree, entity_id{before + 600}, player_id{1}, world_pos{}, 1, ""));
    ASSERT_TRUE(db_inject_entity(group, &type::Pig, entity_id{GENERATED_OBJECT_ID_BIT | 2}, player_id{0},
                                 world_pos{}, 5, "{broken"));
    EXPECT_EQ(object_id_counters().entity.load(), before + 501);
}

}  // namespace
}  // namespace tamrik::test

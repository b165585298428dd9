/*
 * Tests the type registries against a migrated database. It covers seeding the entity, block, item
 * and task type tables in enum order, lookups both ways between a type and its stored id, and ids
 * staying the same across restarts and when a later server adds classes. It also covers unknown
 * names and ids, a seed that fails partway, and db_reset_runtime_caches. Each TypeRegistry keeps
 * by_name and by_id maps plus a loaded flag. The fixture connects and migrates before every test,
 * and seed_all runs the four family seeds and returns the first failure.
 */
#include "server/database/migrations.h"
#include "server/database/type_registry.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>
#include <string_view>

namespace tamrik::test {
namespace {

// Block names in enum order, for the tests that seed a list of their own.
constexpr std::array<std::string_view, 9> BLOCK_NAMES = {"Bed",  "Bush", "Door",     "Exchange", "Tree",
                                                         "Wall", "Wheat", "Workshop", "IronOre"};

class TypeRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
        ASSERT_TRUE(run_migrations(db).ok);
    }
    void TearDown() override { db_disconnect(db); }

    // All four seeds run while the initializer list is being built, before any outcome is looked
    // at; the loop only picks which failure to return.
    DbOutcome seed_all(DbState& state) {
        for (auto outcome : {db_seed_entity_types(state), db_seed_block_types(state), db_seed_item_types(state),
                             db_seed_task_types(state)}) {
            if (!outcome.ok) return outcome;
        }
        return DbOutcome::success();
    }

    TestDatabase database;
    DbState db;
};

// On empty tables, seeding gives ids 1, 2, 3 and so on in enum order: Cow, Elf, Pig for entities,
// and the eleven item classes from Berry to Flour. A second DbState seeded on the same database
// reads the stored rows back, ends with identical maps and adds no rows.
TEST_F(TypeRegistryTest, FirstStartSeedsInEnumOrderAndRestartKeepsEveryId) {
    LogCapture capture;
    ASSERT_TRUE(seed_all(db).ok);
    RawConnection raw(database.url());
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(raw.rows("SELECT id, name FROM entity_types ORDER BY id"),
              (Rows{{"1", "Cow"}, {"2", "Elf"}, {"3", "Pig"}}));
    EXPECT_EQ(db_entity_type_id(db, &type::Cow), 1);
    EXPECT_EQ(db_entity_type_id(db, &type::Elf), 2);
    EXPECT_EQ(db_entity_type_id(db, &type::Pig), 3);
    EXPECT_EQ(db_entity_type_from_id(db, 2), &type::Elf);

    // Items: ids 1 to 11 in ITEM_TYPE order, both ways.
    ASSERT_EQ(db_item_type_names().size(), 11u);
    EXPECT_EQ(db_item_type_names().front(), "Berry");
    EXPECT_EQ(db_item_type_names().back(), "Flour");
    auto item_rows = raw.rows("SELECT id, name FROM item_types ORDER BY id");
    ASSERT_EQ(item_rows.size(), 11u);
    // item_type_from_id gives the in-code numbering. It equals the stored id here only because the
    // item table started empty.
    for (u8 number = 1; number <= 11; ++number) {
        Type item = item_type_from_id(number);
        EXPECT_EQ(item_rows[number - 1][1], type_struct_name(item));
        EXPECT_EQ(db_item_type_id(db, item), number) << type_struct_name(item);
        EXPECT_EQ(db_item_type_from_id(db, number), item);
    }
    EXPECT_EQ(db.block_registry.by_id.size(), 9u);
    EXPECT_EQ(db.task_registry.by_id.size(), 16u);
    EXPECT_EQ(db_task_type_from_id(db, db_task_type_id(db, &type::SleepTask)), &type::SleepTask);
    EXPECT_EQ(db_block_type_from_id(db, db_block_type_id(db, &type::IronOre)), &type::IronOre);
    EXPECT_TRUE(db.entity_registry.loaded && db.block_registry.loaded && db.item_registry.loaded &&
                db.task_registry.loaded);
    // Each family logs one read line carrying its row count.
    EXPECT_EQ(capture.starting_with("read.entity_types ok rows=3 ").size(), 1u);
    EXPECT_EQ(capture.starting_with("read.task_types ok rows=16 ").size(), 1u);

    // A restart keeps every id.
    DbState restarted;
    ASSERT_TRUE(db_connect(restarted, database.url().c_str()).ok);
    ASSERT_TRUE(seed_all(restarted).ok);
    EXPECT_EQ(restarted.entity_registry.by_name, db.entity_registry.by_name);
    EXPECT_EQ(restarted.block_registry.by_name, db.block_registry.by_name);
    EXPECT_EQ(restarted.item_registry.by_name, db.item_registry.by_name);
    EXPECT_EQ(restarted.task_registry.by_name, db.task_registry.by_name);
    EXPECT_EQ(restarted.item_registry.by_id, db.item_registry.by_id);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM item_types"), "11");
    db_disconnect(restarted);

    // A later server with one more item class placed first: stored ids stay,
    // the new class gets a fresh one, type numbers follow the new order.
    DbState grown_server;
    ASSERT_TRUE(db_connect(grown_server, database.url().c_str()).ok);
    std::vector<std::string_view> grown = {"Stone"};
    for (std::string_view name : db_item_type_names()) grown.push_back(name);
    ASSERT_TRUE(db_seed_item_types(grown_server, grown).ok);
    // grown[number] skips "Stone" at index 0, so the item whose stored id is i now has type number
    // i+1, its position in the new list. Stone gets a new id above 11 and type number 1.
    for (u8 number = 1; number <= 11; ++number) {
        EXPECT_EQ(db_type_registry_id(grown_server.item_registry, grown[number]), number);
        EXPECT_EQ(db_type_registry_type(grown_server.item_registry, number), number + 1);
    }
    s64 stone = db_type_registry_id(grown_server.item_registry, "Stone");
    EXPECT_GT(stone, 11);
    EXPECT_EQ(db_type_registry_type(grown_server.item_registry, stone), 1);
    db_disconnect(grown_server);
}

// A block_types row naming no known class, Obelisk, stays in the table but is not loaded, so its
// id maps to 0 and to Empty. Unknown and empty names, ids 0 and 999, a null type, Empty, the
// BLOCK_TYPE family type itself and classes of other families all give id 0 or Empty.
TEST_F(TypeRegistryTest, LookupsOfUnknownClassesAndIdsGiveEmpty) {
    RawConnection raw(database.url());
    raw.exec("INSERT INTO block_types(name) VALUES ('Obelisk')");
    ASSERT_TRUE(db_seed_block_types(db, BLOCK_NAMES).ok);
    s64 obelisk = std::stoll(raw.scalar("SELECT id FROM block_types WHERE name = 'Obelisk'"));
    EXPECT_EQ(db.block_registry.by_id.size(), 9u);  // the stranger is left out
    EXPECT_EQ(db_type_registry_type(db.block_registry, obelisk), 0);
    EXPECT_EQ(db_type_registry_type(db.block_registry, 0), 0);
    EXPECT_EQ(db_type_registry_type(db.block_registry, 999), 0);
    EXPECT_EQ(db_type_registry_id(db.block_registry, "Obelisk"), 0);
    EXPECT_EQ(db_type_registry_id(db.block_registry, ""), 0);
    EXPECT_EQ(db_type_registry_id(db.block_registry, "Cow"), 0);  // another family's class
    EXPECT_EQ(db_block_type_id(db, &type::Cow), 0);
    EXPECT_EQ(db_block_type_id(db, nullptr), 0);
    EXPECT_EQ(db_block_type_id(db, &type::Empty), 0);
    EXPECT_EQ(db_block_type_id(db, &type::BLOCK_TYPE), 0);  // not a record
    EXPECT_EQ(db_block_type_from_id(db, 0), &type::Empty);
    EXPECT_EQ(db_block_type_from_id(db, obelisk), &type::Empty);
    EXPECT_EQ(db_block_type_from_id(db, db_block_type_id(db, &type::Bed)), &type::Bed);
}

TEST_F(TypeRegistryTest, FailedInsertStopsAndKeepsTheRegistry) {
    ASSERT_TRUE(db_seed_task_types(db).ok);
    auto before = db.task_registry.by_name;
    RawConnection raw(database.url());
    raw.exec("DELETE FROM task_types");
    raw.exec("ALTER TABLE task_types ADD CONSTRAINT short_names CHECK (length(name) < 9)");

    LogCapture capture;
    std::array<std::string_view, 2> names = {"LongerThanEight", "Walk"};
    DbOutcome outcome = db_seed_task_types(db, names);
    ASSERT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error.rfind("seed.task_types failed: ERROR:  new row for relation \"task_types\"", 0), 0u)
        << outcome.error;
    EXPECT_TRUE(capture.contains(outcome.error));
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM task_types"), "0");  // stopped at the first name
    EXPECT_EQ(db.task_registry.by_name, before);
}

// Reset clears the names, ids and loaded flag of all four registries as well as both dirty id
// queues, so lookups give 0 until seeding runs again.
TEST_F(TypeRegistryTest, ResetEmptiesRegistriesAndDirtyQueues) {
    ASSERT_TRUE(seed_all(db).ok);
    db.block_dirty_ids = {1, 2};
    db.task_dirty_ids = {3};
    db_reset_runtime_caches(db);
    for (TypeRegistry* r : {&db.entity_registry, &db.block_registry, &db.item_registry, &db.task_registry}) {
        EXPECT_TRUE(r->by_name.empty());
        EXPECT_TRUE(r->by_id.empty());
        EXPECT_FALSE(r->loaded);
    }
    EXPECT_TRUE(db.block_dirty_ids.empty());
    EXPECT_TRUE(db.task_dirty_ids.empty());
    EXPECT_EQ(db_type_registry_id(db.entity_registry, "Cow"), 0);
}

}  // namespace
}  // namespace tamrik::test

/*
 * Tests task persistence. With a database: the row db_upsert_task writes into tasks, joined to
 * task_types for the class name; deletion; the JSON data column for class-specific fields; and
 * refusal of a task without an owner or a null task. The first group runs on PersistenceDbTest,
 * which supplies db, raw and value. The second namespace block needs no connection and checks
 * task_clear_transient_fields and the id-counter bump done by remember_task_id.
 */
#include "server/database/task_records.h"
#include "server/adapters/persistence/object_writes.h"

#include "server/runtime_state.h"

#include "tests/server/database/flush_test_support.h"

#include <nlohmann/json.hpp>

namespace tamrik::test {
namespace {

class TaskRowsTest : public PersistenceDbTest {};

// Parent and assigned elf are left unset, so they come back as SQL NULL, made visible through
// coalesce. The state is stored as a number, "3" for RUNNING, and order_index defaults to 0. bedid
// and target_elf_id go into the data JSON, not into columns of their own.
TEST_F(TaskRowsTest, RowColumnsAndNullReferences) {
    SleepTask task;
    task.id = task_id{500};
    task.owner_id = player_id{1};
    task.state = TASK_STATE::RUNNING;
    task.location = world_tile{8, -9};
    task.bedid = block_id{12};
    task.target_elf_id = entity_id{13};
    ASSERT_TRUE(db_upsert_task(db, &task).ok);
    EXPECT_EQ(raw->rows("SELECT t.id, y.name, t.owner_id, coalesce(t.parent_id::text, 'NULL'), "
                        "coalesce(t.assigned_elf_id::text, 'NULL'), t.state, t.location_x, t.location_y, "
                        "t.order_index, t.data::text FROM tasks t JOIN task_types y ON y.id = t.task_type"),
              (std::vector<std::vector<std::string>>{
                  {"500", "SleepTask", "1", "NULL", "NULL", "3", "8", "-9", "0", R"({"bedid": 12, "target_elf_id": 13})"}}));

    ASSERT_TRUE(db_delete_task(db, task.id).ok);
    EXPECT_EQ(value("SELECT count(*) FROM tasks"), "0");
}

// The item class is stored by its type name, "Flour". Both sides are parsed before comparing, so
// key order and spacing do not matter.
TEST_F(TaskRowsTest, CraftTaskStoresItsItemClassByName) {
    CraftTask task;
    task.id = task_id{501};
    task.owner_id = player_id{1};
    task.workshopid = block_id{4};
    task.craftorderid = craftorder_id{6};
    task.item_type = &type::Flour;
    ASSERT_TRUE(db_upsert_task(db, &task).ok);
    EXPECT_EQ(nlohmann::json::parse(value("SELECT data::text FROM tasks WHERE id = 501")),
              nlohmann::json::parse(R"({"workshopid": 4, "craftorderid": 6, "item_type": "Flour"})"));
}

// A task whose owner_id was never set is refused with its id in the message; a null pointer gets
// its own error.
TEST_F(TaskRowsTest, TaskWithoutOwnerIsRefused) {
    WalkTask task;
    task.id = task_id{502};
    DbOutcome outcome = db_upsert_task(db, &task);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "upsert.tasks: task 502 has no owner_id");
    EXPECT_EQ(db_upsert_task(db, nullptr).error, "upsert.tasks: null task");
}

}  // namespace
}  // namespace tamrik::test

namespace tamrik::test {
namespace {

// task_clear_transient_fields resets a craft haul's claimed tool, haul state (back to START),
// found flag and item id, but keeps the amount. For an exchange deposit it resets only the haul
// state. remember_task_id raises the counter to id+1 only when the id is at or above it: next-1
// leaves the counter unchanged, while next moves it to next+1.
TEST(TaskRowMapping, TransientFieldsAndTheIdCounter) {
    CraftHaulTask haul;
    haul.claimed_tool_id = item_id{3};
    haul.haul_state = HAUL_STATE::HAULING;
    haul.has_found_item = true;
    haul.itemid = item_id{4};
    haul.itemamount = 6;
    task_clear_transient_fields(&haul);
    EXPECT_EQ(haul.claimed_tool_id, item_id{0});
    EXPECT_EQ(haul.haul_state, HAUL_STATE::START);
    EXPECT_FALSE(haul.has_found_item);
    EXPECT_EQ(haul.itemid, item_id{0});
    EXPECT_EQ(haul.itemamount, 6);

    ExchangeDepositTask deposit;
    deposit.haul_state = HAUL_STATE::GRABBING;
    deposit.itemid = item_id{8};
    task_clear_transient_fields(&deposit);
    EXPECT_EQ(deposit.haul_state, HAUL_STATE::START);
    EXPECT_EQ(deposit.itemid, item_id{8}) << "the deposit keeps its carried item";

    u64 next = server_state.task_id_counter.load();
    remember_task_id(task_id{next - 1});
    EXPECT_EQ(server_state.task_id_counter.load(), next);
    remember_task_id(task_id{next});
    EXPECT_EQ(server_state.task_id_counter.load(), next + 1);
}

}  // namespace
}  // namespace tamrik::test

// A workshop's stored data in a real PostgreSQL: written with its block row,
// read back through the block loader (orders, recipe, the craft-order
// counter), and stored text the workshop cannot read survives a write.
#include "server/adapters/persistence/object_writes.h"
#include "server/adapters/persistence/row_injection.h"

#include "game/workshop/recipes.h"
#include "game/workshop/workshop_json.h"
#include "game/workshop/workshops.h"
#include "game/world/chunk.h"
#include "generated/object_rows.h"
#include "tests/server/database/flush_test_support.h"

namespace tamrik::test {
namespace {

// Each test builds a Workshop and writes it with db_upsert_block, then stored_row reads the block
// row's data back from the database as text, and db_inject_block hands that row to the chunk's
// block loader; loaded() then finds the rebuilt workshop at tile {4, 4}. The upsert must come
// before stored_row, because stored_row selects the row that is already in the table. SetUp and
// TearDown reset global state on both sides of a test: the tilemap chunks, the recipe table, the
// workshop specialization JSON, and any unreadable data kept for block 300.
class WorkshopRowsTest : public PersistenceDbTest {
protected:
    void SetUp() override {
        PersistenceDbTest::SetUp();
        reset_tilemap_chunks();
        chunk = init_chunk(chunk_key{0, 0});
        ASSERT_NE(chunk, nullptr);
        clear_recipes();
        // The loader and find_recipe_for_output need the default recipes in the table, so Bread's
        // recipe can be found and resolved.
        for (const RecipeDefinition& d : make_default_recipe_file().recipes) add_recipe_definition(d);
        install_workshop_specialization_json();
    }
    void TearDown() override {
        // Drops whatever unreadable text was kept for block 300, so that a later test does not
        // start with it.
        forget_unreadable_workshop_data(block_id{WORKSHOP_ID});
        workshop_specialization_json() = CustomSpecializationJson{};
        clear_recipes();
        reset_tilemap_chunks();
        PersistenceDbTest::TearDown();
    }

    static constexpr u64 WORKSHOP_ID = 300;

    // Each call replaces stored_data, which means a row taken earlier points at text that no
    // longer exists.
    BlockRowValues stored_row() {
        BlockRowValues row;
        row.block_type = &type::Workshop;
        row.id = block_id{WORKSHOP_ID};
        row.owner_id = player_id{1};
        row.pos = world_tile{4, 4};
        row.health = 100;
        // The row holds a view: the text lives in the fixture.
        stored_data = value("SELECT data::text FROM blocks WHERE id = " + std::to_string(WORKSHOP_ID));
        row.data = stored_data;
        return row;
    }
    Workshop* loaded() { return get_workshop_from_chunk_raw(world_tile{4, 4}, block_id{WORKSHOP_ID}); }

    Chunk* chunk = nullptr;
    std::string stored_data;
};

TEST_F(WorkshopRowsTest, OrdersAndTheRecipeComeBackThroughTheBlockLoader) {
    Workshop workshop;
    workshop.id = block_id{WORKSHOP_ID};
    workshop.owner_id = player_id{1};
    workshop.pos = world_tile{4, 4};
    workshop.type = WORKSHOP_TYPE::BAKERY;
    workshop.workshopstate = WORKSHOP_STATE::CRAFTING;
    workshop.active_recipe = *find_recipe_for_output(&type::Bread);
    workshop.has_active_recipe = true;
    workshop.craft_progress = 0.25f;
    // The two orders have ids 41 and 12, out of order, and both carry revision 9; the checks below
    // depend on these numbers.
    for (const auto& [id, type, amount] : {std::tuple{41u, CRAFT_ORDER_TYPE::MANY, 3}, {12u, CRAFT_ORDER_TYPE::INFINITE, 0}}) {
        CraftOrder order;
        order.id = craftorder_id{id};
        order.type = type;
        order.item_type = &type::Bread;
        order.amount = amount;
        order.revision = 9;
        workshop.orders.push_back(order);
    }
    workshop.orders[0].state = CRAFT_ORDER_STATE::INPROGRESS;
    ASSERT_TRUE(db_upsert_block(db, &workshop).ok);

    // The counter starts below both order ids; after the load it must be 42, one past the largest
    // id, 41.
    object_id_counters().craft_order.store(5);
    ASSERT_TRUE(db_inject_block(chunk, stored_row()));
    Workshop* back = loaded();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->type, WORKSHOP_TYPE::BAKERY);
    EXPECT_EQ(back->workshopstate, WORKSHOP_STATE::CRAFTING);
    EXPECT_TRUE(back->has_active_recipe);
    EXPECT_EQ(back->active_recipe.primary_output, &type::Bread);
    EXPECT_EQ(back->craft_progress, 0.25f);
    ASSERT_EQ(back->orders.size(), 2u);
    EXPECT_EQ(back->orders[0].id.value, 41u);
    EXPECT_EQ(back->orders[0].state, CRAFT_ORDER_STATE::INPROGRESS);
    EXPECT_EQ(back->orders[0].amount, 3);
    // The stored revision was 9, but the loaded order comes back with revision 1.
    EXPECT_EQ(back->orders[0].revision, 1u);
    EXPECT_EQ(back->orders[1].type, CRAFT_ORDER_TYPE::INFINITE);
    EXPECT_EQ(object_id_counters().craft_order.load(), 42u);
}

TEST_F(WorkshopRowsTest, UnreadableStoredDataIsWrittenBackAsStored) {
    Workshop workshop;
    workshop.id = block_id{WORKSHOP_ID};
    workshop.owner_id = player_id{1};
    workshop.pos = world_tile{4, 4};
    ASSERT_TRUE(db_upsert_block(db, &workshop).ok);
    raw->exec("UPDATE blocks SET data = '{\"type\": \"FORGE\", \"orders\": [{\"id\": 7, \"item_type\": \"Bread\"}]}' "
              "WHERE id = " + std::to_string(WORKSHOP_ID));
    // The text is read after the UPDATE, so the final comparison uses the database's own form of
    // the data and not the literal above.
    const std::string stored = value("SELECT data::text FROM blocks WHERE id = " + std::to_string(WORKSHOP_ID));
    // The capture is created before the inject so that it catches the loader's log line.
    LogCapture log;
    ASSERT_TRUE(db_inject_block(chunk, stored_row()));
    EXPECT_TRUE(log.has_line("workshop.data unreadable block=300: the stored text is kept as it is"));
    Workshop* back = loaded();
    ASSERT_NE(back, nullptr);
    // Data the loader cannot read leaves the workshop with no orders. The write below must still
    // put back the stored text unchanged.
    EXPECT_TRUE(back->orders.empty());
    ASSERT_TRUE(db_upsert_block(db, back).ok);
    EXPECT_EQ(value("SELECT data::text FROM blocks WHERE id = " + std::to_string(WORKSHOP_ID)), stored);
}

}  // namespace
}  // namespace tamrik::test

// Eight group threads cancel haul tasks into one stockpile and craft tasks of
// one workshop at once: every tile comes back, `current` equals the slots in
// use, every order ends NONE and the workshop IDLE. Run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>

#include "engine/threading.h"
#include "game/workshop/craft_cancellation.h"
#include "game/workshop/workshops.h"
#include "game/world/group_guard.h"
#include "haul_task_test_support.h"

namespace tamrik {
namespace {

// The pile spans HAULS_PER_THREAD columns by CHUNK_GROUP_COUNT rows with an exclusive end, so it
// has exactly one tile for each haul.
constexpr s64 HAULS_PER_THREAD = 12;

// Cancel releases must be installed before any task_cancel; otherwise tiles and orders would not
// be given back.
TEST_F(HaulTaskTest, GroupThreadsCancelHaulsAndCraftsAtOnce) {
    install_task_cancel_releases();
    Stockpile* pile = create_stockpile_in_world(player->id, tile_in_group(1, 2, 2),
                                                tile_in_group(1, 2 + HAULS_PER_THREAD, 2 + CHUNK_GROUP_COUNT));
    ASSERT_NE(pile, nullptr);
    const stockpile_id pile_id = pile->id;
    const BlockSpawnResult placed = spawn_workshop(player->id, tile_in_group(2, 20, 20), WORKSHOP_TYPE::WOODWORK);
    ASSERT_TRUE(placed.ok);
    Workshop* workshop = get_workshop_globally_raw(placed.id);
    workshop->workshopstate = WORKSHOP_STATE::CRAFTING;

    // Per group: its hauls (logs of its own ground) and one craft of its own order.
    std::vector<std::vector<task_id>> tasks(CHUNK_GROUP_COUNT);
    for (u64 g = 1; g <= CHUNK_GROUP_COUNT; ++g) {
        for (s64 i = 0; i < HAULS_PER_THREAD; ++i) {
            const item_id log = loose(&type::Log, tile_in_group(g, 3 + i, 3));
            // Group g takes row g-1 of the pile and column i, so no two hauls reserve the same
            // tile.
            const world_tile tile = tile_in_group(1, 2 + i, 2 + static_cast<s64>(g) - 1);
            StockpileHaulTask* haul = schedule_stockpile_haul_transaction(player, get_item(log), pile, tile);
            ASSERT_NE(haul, nullptr);
            tasks[g - 1].push_back(haul->id);
        }
        // Every group adds its own order and a craft task pointing at it, all on the one shared
        // workshop, so threads contend on its order list.
        CraftOrder order;
        order.id = next_craft_order_id();
        order.type = CRAFT_ORDER_TYPE::INFINITE;
        order.item_type = &type::Axe;
        order.state = CRAFT_ORDER_STATE::INPROGRESS;
        workshop->orders.push_back(order);
        CraftTask craft = make_task<CraftTask>(player, workshop->pos);
        craft.workshopid = placed.id;
        craft.craftorderid = order.id;
        craft.item_type = &type::Axe;
        tasks[g - 1].push_back(task_add_root(player->task_manager, craft)->id);
    }
    // Before any cancel, current counts every reserved tile, which is groups times hauls.
    ASSERT_EQ(pile->current, CHUNK_GROUP_COUNT * HAULS_PER_THREAD);
    const u64 revision_before = pile->revision;

    std::vector<Thread> threads;
    for (u64 g = 1; g <= CHUNK_GROUP_COUNT; ++g) {
        // g is captured by value, so each thread cancels only its own group's tasks. Each cancel
        // runs inside an OwnGroupUnit between begin and end of the group's guarded run.
        threads.push_back(start_thread("canceller", [&, g] {
            ChunkGroup& group = group_slot(g);
            group_guard_begin_run(group);
            for (task_id id : tasks[g - 1]) {
                OwnGroupUnit unit(group);
                task_cancel(get_task(id), "haul failed", entity_id{});
            }
            group_guard_end_run();
        }));
    }
    for (Thread& thread : threads) thread.join();

    pile = find_stockpile_by_id(pile_id);
    s64 in_use = 0;
    for (const ItemSlot& slot : pile->item_slots.slots) in_use += slot.state != ITEM_SLOT_STATE::NONE ? 1 : 0;
    EXPECT_EQ(in_use, 0);
    EXPECT_EQ(pile->current, in_use);
    // revision must rise exactly once per freed tile. A lost or doubled update between threads
    // would show here.
    EXPECT_EQ(pile->revision, revision_before + static_cast<u64>(CHUNK_GROUP_COUNT * HAULS_PER_THREAD));
    for (const CraftOrder& order : workshop->orders) EXPECT_EQ(order.state, CRAFT_ORDER_STATE::NONE);
    EXPECT_EQ(workshop->workshopstate, WORKSHOP_STATE::IDLE);
    for (const auto& ids : tasks) {
        for (task_id id : ids) EXPECT_EQ(get_task(id)->state, TASK_STATE::CANCELLED);
    }
}

}  // namespace
}  // namespace tamrik

// Shared set-up of the tests of the haul transaction and of what cancelled
// tasks give back: the task tests' world (real task operations, players,
// elves, a chunk in every group) with the real stockpile table and the real
// transaction in the hauling scan's seam.
#pragma once

#include "../changes/committed_change_test_support.h"
#include "../task/task_test_support.h"
#include "game/stockpile/stockpile_haul_tasks.h"
#include "game/stockpile/stockpile_hauling.h"
#include "game/stockpile/stockpiles.h"

namespace tamrik {

class HaulTaskTest : public ::testing::Test {
protected:
    Player* player = nullptr;

    void SetUp() override {
        reset_task_state_for_test();
        deinit_authoritative_stockpiles();
        stockpile_removal_hook() = nullptr;
        install_stockpile_item_services();
        extra_slot_storages() = [](std::vector<ItemSlotStorage*>& storages) {
            for_each_stockpile([&](Stockpile& stockpile) { storages.push_back(&stockpile.item_slots); });
        };
        make_a_chunk_in_every_group();
        install_stockpile_haul_transaction();
        player = make_working_player(player_id{1});
        make_working_player(player_id{2});
    }
    void TearDown() override {
        stockpile_haul_call_sites() = StockpileHaulCallSites{};
        task_cancel_hook() = [](Task*) {};
        deinit_authoritative_stockpiles();
        extra_slot_storages() = nullptr;
        release_task_state_after_test();
    }

    static item_id loose(Type type, world_tile tile, s64 count = 3, u64 owner = 1) {
        ItemStack stack = create_item_stack(type, count, item_id{}, player_id{owner});
        return attach_item_to_world(get_chunk_group(tile), &stack, tile).id;
    }
    static const ItemSlot& slot_at(const Stockpile* stockpile, world_tile tile) {
        return stockpile->item_slots.slots[static_cast<std::size_t>(stockpile_slot_index(stockpile, tile))];
    }
    static u64 next_task_id() { return object_id_counters().task.load(); }
    static std::size_t recorded_change_count() {
        std::size_t n = global_committed_changes()->changes.size();
        for (const ChunkGroup& group : world_tilemap().groups) n += group.committed_changes.changes.size();
        return n;
    }
};

}  // namespace tamrik

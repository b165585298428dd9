// Shared set-up of the stockpile tests: the item tests' blank world with the
// real stockpile table in the items module's seam, emptied before and after
// each test.
#pragma once

#include "../item/item_test_support.h"
#include "game/stockpile/stockpiles.h"

namespace tamrik {

class StockpileTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_item_state_for_test();
        deinit_authoritative_stockpiles();
        stockpile_removal_hook() = nullptr;
        install_stockpile_item_services();
        extra_slot_storages() = [](std::vector<ItemSlotStorage*>& storages) {
            for_each_stockpile([&](Stockpile& stockpile) { storages.push_back(&stockpile.item_slots); });
        };
    }
    void TearDown() override {
        deinit_authoritative_stockpiles();
        stockpile_removal_hook() = nullptr;
        extra_slot_storages() = nullptr;
        release_item_state_after_test();
    }

    static void clear_journals() {
        for (ChunkGroup& group : world_tilemap().groups) clear_committed_change_journal(&group.committed_changes);
        clear_committed_change_journal(global_committed_changes());
    }

    // The STOCKPILE changes recorded anywhere, in journal order (groups, then global).
    static std::vector<CommittedWorldChange> stockpile_changes() {
        std::vector<CommittedWorldChange> out;
        auto take = [&](const CommittedChangeJournal* journal) {
            for (const CommittedWorldChange& c : journal->changes) {
                if (c.kind == CommittedWorldObjectKind::STOCKPILE) out.push_back(c);
            }
        };
        for (const ChunkGroup& group : world_tilemap().groups) take(&group.committed_changes);
        take(global_committed_changes());
        return out;
    }
};

}  // namespace tamrik

// A haul that ends without a delivery gives its tile back: the cancelled
// task's tile returns to NONE with one STOCKPILE UPDATE; a delivered tile, a
// pause and other kinds keep theirs; a tile freed this way takes the next log.
#include <gtest/gtest.h>

#include "game/workshop/craft_cancellation.h"
#include "haul_task_test_support.h"

namespace tamrik {
namespace {

using Kind = CommittedWorldObjectKind;
using Op = CommittedWorldOperation;

// Cancel releases are installed for every test, so task_cancel gives stockpile tiles back.
class HaulCancellationTest : public HaulTaskTest {
protected:
    void SetUp() override {
        HaulTaskTest::SetUp();
        install_task_cancel_releases();
    }
    // A STOCKPILE update may be recorded in any group's journal or in the global one, so this
    // gathers the matching entries from all of them.
    std::vector<CommittedWorldChange> stockpile_changes(stockpile_id id) const {
        std::vector<CommittedWorldChange> out;
        auto take = [&](const CommittedChangeJournal& journal) {
            for (const CommittedWorldChange& c : journal.changes) {
                if (c.kind == Kind::STOCKPILE && c.id == id.value) out.push_back(c);
            }
        };
        for (const ChunkGroup& group : world_tilemap().groups) take(group.committed_changes);
        take(*global_committed_changes());
        return out;
    }
};

TEST_F(HaulCancellationTest, TheTileOfACancelledHaul) {
    const struct {
        const char* name;
        // What becomes of the tile before the cancel.
        ITEM_SLOT_STATE tile_state;
        bool tile_holds_stack;
        bool tile_freed;
    } cases[] = {
        {"still reserved: given back", ITEM_SLOT_STATE::RESERVED, false, true},
        {"delivered: the stack stays", ITEM_SLOT_STATE::OCCUPIED, true, false},
        {"reserved but holding a stack: stays", ITEM_SLOT_STATE::RESERVED, true, false},
        {"already free: nothing to give", ITEM_SLOT_STATE::NONE, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world for each case, so one case's stockpile and journals cannot leak into the
        // next.
        TearDown();
        SetUp();
        Stockpile* stockpile = create_stockpile_in_world(player->id, tile_in_group(1, 20, 20), tile_in_group(1, 22, 21));
        const item_id log = loose(&type::Log, tile_in_group(1, 4, 4));
        const world_tile tile = tile_in_group(1, 21, 20);
        StockpileHaulTask* task = schedule_stockpile_haul_transaction(player, get_item(log), stockpile, tile);
        ASSERT_NE(task, nullptr);
        // A reserved tile without a stack is what scheduling already left. Only the other states
        // are written over it.
        if (c.tile_state != ITEM_SLOT_STATE::RESERVED || c.tile_holds_stack) {
            ItemSlot slot = slot_at(stockpile, tile);
            slot.state = c.tile_state;
            slot.stack_id = c.tile_holds_stack ? item_id{99} : item_id{};
            ASSERT_TRUE(stockpile_store_slot_in_memory(stockpile, slot));
        }
        const ItemSlot before = slot_at(stockpile, tile);
        const s64 current = stockpile->current;
        const u64 revision = stockpile->revision;
        // Cleared after setup, so the only stockpile entries left are the cancel's own.
        clear_all_journals();

        task_cancel(task, "haul failed", entity_id{});

        // The log is released in every case, whether or not the tile comes back.
        EXPECT_EQ(get_item(log)->state, ITEM_STATE::NONE);
        if (c.tile_freed) {
            EXPECT_EQ(slot_at(stockpile, tile).state, ITEM_SLOT_STATE::NONE);
            EXPECT_EQ(slot_at(stockpile, tile).owner.key, before.owner.key);
            EXPECT_EQ(slot_at(stockpile, tile).index, before.index);
            EXPECT_EQ(slot_at(stockpile, tile).pos, tile);
            EXPECT_EQ(stockpile->current, current - 1);
            EXPECT_EQ(stockpile->revision, revision + 1);
            EXPECT_EQ(stockpile_changes(stockpile->id),
                      std::vector<CommittedWorldChange>{change_of(Kind::STOCKPILE, Op::UPDATE, stockpile->id.value,
                                                                  revision + 1)});
            // The next free tile is (20,20), the pile's start, rather than the freed (21,20). The
            // search takes the first free tile from the start.
            EXPECT_EQ(get_next_stockpile_tile(stockpile->id), tile_in_group(1, 20, 20));
        } else {
            EXPECT_EQ(slot_at(stockpile, tile).state, before.state);
            EXPECT_EQ(slot_at(stockpile, tile).stack_id, before.stack_id);
            EXPECT_EQ(stockpile->current, current);
            EXPECT_EQ(stockpile->revision, revision);
            EXPECT_TRUE(stockpile_changes(stockpile->id).empty());
        }
    }
}

// A schedule pause re-queues the task but keeps its reservation. current stays 1 and revision is
// unchanged.
TEST_F(HaulCancellationTest, APauseKeepsTheTile) {
    Elf* elf = make_task_elf(tile_in_group(1, 5, 5), player->id);
    const entity_id elf_id = elf->id;
    Stockpile* stockpile = create_stockpile_in_world(player->id, tile_in_group(1, 20, 20), tile_in_group(1, 21, 21));
    loose(&type::Log, tile_in_group(1, 6, 6));
    ASSERT_EQ(schedule_stockpile_hauling(), 1);
    Task* task = get_task(get_elf(elf_id)->taskid);
    ASSERT_NE(task, nullptr);
    const u64 revision = stockpile->revision;

    ASSERT_TRUE(task_pause_for_schedule_transition(task, elf_id));

    EXPECT_EQ(task->state, TASK_STATE::QUEUED);
    EXPECT_EQ(slot_at(stockpile, tile_in_group(1, 20, 20)).state, ITEM_SLOT_STATE::RESERVED);
    EXPECT_EQ(stockpile->current, 1);
    EXPECT_EQ(stockpile->revision, revision);
}

// Eleven logs and one elf: each of ten rounds reserves the single tile and cancels. This shows
// that the freed tile is reused each time and current drops back to 0.
TEST_F(HaulCancellationTest, TenHaulsToTheOnlyFreeTileCancelledInTurn) {
    const entity_id elf_id = make_task_elf(tile_in_group(1, 5, 5), player->id)->id;
    Stockpile* stockpile = create_stockpile_in_world(player->id, tile_in_group(1, 20, 20), tile_in_group(1, 21, 21));
    constexpr s64 LOGS = 11;
    std::vector<item_id> logs;
    for (s64 i = 0; i < LOGS; ++i) logs.push_back(loose(&type::Log, tile_in_group(1, 6 + i, 6)));

    for (s64 round = 0; round < LOGS - 1; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(schedule_stockpile_hauling(), 1);
        EXPECT_EQ(stockpile->current, 1);
        Task* task = get_task(get_elf(elf_id)->taskid);
        ASSERT_NE(task, nullptr);
        // The log is lost on the way: the haul fails for good.
        ItemStack* stack = get_item(static_cast<StockpileHaulTask*>(task)->itemid);
        ASSERT_NE(stack, nullptr);
        task_cancel(task, "haul failed", elf_id);
        EXPECT_EQ(stockpile->current, 0);
        EXPECT_EQ(get_next_stockpile_tile(stockpile->id), tile_in_group(1, 20, 20));
    }
    // The next log is still scheduled to the same tile.
    EXPECT_EQ(schedule_stockpile_hauling(), 1);
    EXPECT_EQ(slot_at(stockpile, tile_in_group(1, 20, 20)).state, ITEM_SLOT_STATE::RESERVED);
    EXPECT_EQ(stockpile->current, 1);
}

// Cancelling a build task at a reserved tile must not touch the stockpile. A haul whose stockpile
// was removed must cancel without recording any stockpile change.
TEST_F(HaulCancellationTest, OtherKindsAndAGoneStockpileAreLeftAlone) {
    Stockpile* stockpile = create_stockpile_in_world(player->id, tile_in_group(1, 20, 20), tile_in_group(1, 21, 21));
    const item_id log = loose(&type::Log, tile_in_group(1, 4, 4));
    StockpileHaulTask* haul =
        schedule_stockpile_haul_transaction(player, get_item(log), stockpile, tile_in_group(1, 20, 20));
    ASSERT_NE(haul, nullptr);
    // A build haul at the same tile is no stockpile haul.
    BuildTask* build = task_add_root(player->task_manager, make_task<BuildTask>(player, tile_in_group(1, 20, 20)));
    task_cancel(build, "build cancelled", entity_id{});
    EXPECT_EQ(stockpile->current, 1);
    // The stockpile went away while the haul was on its way.
    const stockpile_id id = stockpile->id;
    ASSERT_TRUE(remove_stockpile_from_world(id));
    clear_all_journals();
    task_cancel(haul, "haul failed", entity_id{});
    EXPECT_TRUE(stockpile_changes(id).empty());
}

}  // namespace
}  // namespace tamrik

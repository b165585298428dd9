// The hauling scan's search: which loose stacks are offered, to whom, and
// where; two logs for one free tile; the scan with no transaction installed.
// The transaction here stands in for the task system's: it reserves the tile
// and the stack as the real one does and makes no task.
#include <gtest/gtest.h>

#include "../entity/entity_test_support.h"
#include "game/stockpile/stockpile_hauling.h"
#include "stockpile_test_support.h"

namespace tamrik {
namespace {

// One call of the transaction as the scan made it, reduced to ids and the chosen tile.
struct Offer {
    u64 player;
    u64 stockpile;
    world_tile tile;
    u64 stack;
};

// Shared by the transaction function and the tests; SetUp clears it so each test sees only its own
// calls.
std::vector<Offer>& offers() {
    static std::vector<Offer> list;
    return list;
}

// Records the offer, then reserves the tile through the stockpile's slot store and marks the stack
// reserved, so later scans skip both. It returns null when the store refuses the tile; otherwise
// it returns the address of one static task that is never filled in.
StockpileHaulTask* reserving_transaction(Player* player, ItemStack* stack, Stockpile* stockpile, world_tile tile) {
    static StockpileHaulTask made;
    offers().push_back(Offer{player->id.value, stockpile->id.value, tile, stack->id.value});
    ItemSlot slot{};
    slot.pos = tile;
    slot.state = ITEM_SLOT_STATE::RESERVED;
    // -1 matches the pool index a fresh stockpile slot has.
    slot.pool_index = -1;
    if (!stockpile_store_slot_in_memory(stockpile, slot)) return nullptr;
    // OR keeps any state bits the stack already had.
    stack->state = stack->state | ITEM_STATE::RESERVED;
    return &made;
}

class StockpileHaulingTest : public StockpileTest {
protected:
    // The base set-up installs the stockpile table first. Players 1 and 2 are then made with task
    // managers before the transaction is put in the seam.
    void SetUp() override {
        StockpileTest::SetUp();
        offers().clear();
        make_a_chunk_in_every_group();
        for (u64 id : {1, 2}) make_test_player(player_id{id});
        stockpile_haul_call_sites().schedule_transaction = &reserving_transaction;
    }
    void TearDown() override {
        // Clearing the seam first keeps a later test from calling this fixture's transaction. Each
        // player's task manager is deleted by hand before the player table is dropped.
        stockpile_haul_call_sites() = StockpileHaulCallSites{};
        for (u64 id : {1, 2}) {
            if (Player* p = get_player(player_id{id})) {
                deinit_task_manager(p->task_manager);
                delete p->task_manager;
                p->task_manager = nullptr;
            }
        }
        deinit_authoritative_players();
        StockpileTest::TearDown();
    }
    item_id loose(Type type, world_tile tile, u64 owner = 1) {
        ItemStack stack = create_item_stack(type, 3, item_id{}, player_id{owner});
        return attach_item_to_world(get_chunk_group(tile), &stack, tile).id;
    }
};

TEST_F(StockpileHaulingTest, TwoLogsForOneFreeTile) {
    spawn_test_elf(tile_in_group(1, 5, 5), player_id{1});
    // The end tile is exclusive, so this stockpile is the single tile (20, 20).
    Stockpile* s = create_stockpile_in_world(player_id{1}, tile_in_group(1, 20, 20), tile_in_group(1, 21, 21));
    const item_id first = loose(&type::Log, tile_in_group(1, 6, 6));
    const item_id second = loose(&type::Log, tile_in_group(1, 7, 7));
    // Only the first log is offered; the second finds no free tile and stays in state NONE.
    EXPECT_EQ(schedule_stockpile_hauling(), 1);
    ASSERT_EQ(offers().size(), 1u);
    EXPECT_EQ(offers()[0].stack, first.value);
    EXPECT_EQ(offers()[0].tile, tile_in_group(1, 20, 20));
    EXPECT_EQ(s->current, 1);
    EXPECT_EQ(get_item(second)->state, ITEM_STATE::NONE);
    // The stockpile is full: the next scans offer nothing and the second log waits.
    EXPECT_EQ(schedule_stockpile_hauling(), 0);
    EXPECT_EQ(offers().size(), 1u);
}

// Each case rebuilds the world: players 1 and 2 each own one stockpile, and player 3 has none and
// no task manager. An offer names the player whose elf is nearest the log within its group.
TEST_F(StockpileHaulingTest, TheNearestElfsPlayerTakesTheLog) {
    const struct {
        const char* name;
        std::vector<std::pair<world_tile, u64>> elves;  // tile, owner
        Type item;
        world_tile log;
        u64 log_owner;
        u64 expected_player;  // 0: no offer
    } cases[] = {
        {"A's log near B's elf", {{tile_in_group(1, 3, 3), 1}, {tile_in_group(1, 9, 9), 2}}, &type::Log,
         tile_in_group(1, 9, 8), 1, 2},
        {"nearest elf is wild", {{tile_in_group(1, 3, 3), 1}, {tile_in_group(1, 9, 9), 0}}, &type::Log,
         tile_in_group(1, 9, 8), 1, 0},
        {"no elf in the log's group", {{tile_in_group(1, 3, 3), 1}}, &type::Log, tile_in_group(3, 4, 4), 1, 0},
        {"berries are never hauled", {{tile_in_group(1, 3, 3), 1}}, &type::Berry, tile_in_group(1, 4, 4), 1, 0},
        {"player without a stockpile", {{tile_in_group(1, 3, 3), 1}, {tile_in_group(1, 9, 9), 3}}, &type::Log,
         tile_in_group(1, 9, 8), 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The explicit fixture calls reset everything between cases, including the offers list.
        StockpileHaulingTest::TearDown();
        StockpileHaulingTest::SetUp();
        // Player 3 has no task manager.
        Player* without = make_test_player(player_id{3});
        deinit_task_manager(without->task_manager);
        delete without->task_manager;
        without->task_manager = nullptr;
        create_stockpile_in_world(player_id{1}, tile_in_group(1, 20, 20), tile_in_group(1, 22, 22));
        create_stockpile_in_world(player_id{2}, tile_in_group(1, 30, 20), tile_in_group(1, 32, 22));
        // Owner 0 gives a wild elf.
        for (const auto& [tile, owner] : c.elves) spawn_test_elf(tile, player_id{owner});
        const item_id stack = loose(c.item, c.log, c.log_owner);
        // Exactly one offer is made when a player is expected, and none otherwise.
        EXPECT_EQ(schedule_stockpile_hauling(), c.expected_player != 0 ? 1 : 0);
        if (c.expected_player == 0) {
            EXPECT_TRUE(offers().empty());
            continue;
        }
        ASSERT_EQ(offers().size(), 1u);
        EXPECT_EQ(offers()[0].player, c.expected_player);
        // The chosen stockpile belongs to the offered player.
        EXPECT_EQ(find_stockpile_by_id(stockpile_id{offers()[0].stockpile})->owner_id.value, c.expected_player);
        EXPECT_EQ(offers()[0].stack, stack.value);
    }
}

TEST_F(StockpileHaulingTest, TheScanAgreesWithThePlainSearchAcrossManyLogs) {
    // Logs all over two groups, elves of both players, stockpiles of both
    // with few tiles: every offer names the best stockpile and its first free
    // tile as the plain search finds them at that moment.
    spawn_test_elf(tile_in_group(1, 2, 2), player_id{1});
    spawn_test_elf(tile_in_group(1, 28, 28), player_id{2});
    spawn_test_elf(tile_in_group(2, 5, 5), player_id{2});
    // Because end tiles are exclusive, player 1's stockpiles are 3 by 1 and 2 by 2 tiles, and
    // player 2's is 2 by 2.
    create_stockpile_in_world(player_id{1}, tile_in_group(1, 10, 10), tile_in_group(1, 13, 11));
    create_stockpile_in_world(player_id{1}, tile_in_group(1, 0, 20), tile_in_group(1, 2, 22));
    create_stockpile_in_world(player_id{2}, tile_in_group(2, 10, 10), tile_in_group(2, 12, 12));
    for (s64 i = 0; i < 30; ++i) {
        // Thirty logs alternate between groups 1 and 2, scattered by the multipliers 7 and 11
        // modulo 31.
        loose(&type::Log, tile_in_group(1 + static_cast<u64>(i % 2), (i * 7) % 31, (i * 11) % 31));
    }
    StockpileHaulCallSites& sites = stockpile_haul_call_sites();
    // The lambda captures nothing, so it converts to the seam's plain function pointer. It checks
    // each offer against the plain search before reserving.
    sites.schedule_transaction = [](Player* player, ItemStack* stack, Stockpile* stockpile, world_tile tile) {
        // The plain search, before this reservation.
        const ItemSlot* slot = get_item_slot_raw(stack->id);
        Stockpile* plain = find_best_stockpile_for_owner(player->id, slot->pos);
        EXPECT_EQ(plain, stockpile);
        EXPECT_EQ(get_next_stockpile_tile(stockpile->id), tile);
        return reserving_transaction(player, stack, stockpile, tile);
    };
    const s64 made = schedule_stockpile_hauling();
    // 3 + 4 + 4 = 11 tiles in all. Once every tile is reserved, a second scan finds nothing.
    EXPECT_EQ(made, 3 + 4 + 4);  // every tile of both players taken
    EXPECT_EQ(schedule_stockpile_hauling(), 0);
}

TEST_F(StockpileHaulingTest, WithoutATransactionNothingChanges) {
    // An empty call-sites struct leaves no transaction, so the scan reserves nothing.
    stockpile_haul_call_sites() = StockpileHaulCallSites{};
    spawn_test_elf(tile_in_group(1, 5, 5), player_id{1});
    Stockpile* s = create_stockpile_in_world(player_id{1}, tile_in_group(1, 20, 20), tile_in_group(1, 21, 21));
    const item_id log = loose(&type::Log, tile_in_group(1, 6, 6));
    EXPECT_EQ(schedule_stockpile_hauling(), 0);
    EXPECT_EQ(s->current, 0);
    EXPECT_EQ(get_item(log)->state, ITEM_STATE::NONE);
    // The search alone still finds the stockpile and its first tile.
    const std::optional<StockpileHaulTarget> target = find_stockpile_haul_target(*get_item_slot_raw(log));
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->stockpile, s);
    EXPECT_EQ(target->tile, tile_in_group(1, 20, 20));
}

}  // namespace
}  // namespace tamrik

// Deposits and withdrawals (the requests, the tasks they make, and what the
// drop steps do at the exchange), and the exchange's placement, rollback and
// teardown.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exchange_test_support.h"

namespace tamrik {
namespace {

using OP = CommittedWorldOperation;

// Tests the deposit and withdrawal requests against the task table that ExchangeTest installs, and
// the exchange's placement, rollback and teardown. The fixture places one exchange in group 2 and
// keeps Alice's player. lay() puts a loose stack on row 9 of a group's chunk. live_task and
// live_tasks read the task table and skip entries marked removed, so tasks undone by a rollback do
// not count. Most tests call forget_journals just before the call under test, so journal_size and
// recorded see only what that call published.
class ExchangeRequests : public ExchangeTest {
protected:
    void SetUp() override {
        ExchangeTest::SetUp();
        exchange = make_exchange(2);
        alice = get_player(ALICE);
    }

    // A stack of the player lying on a tile of the group's chunk.
    item_id lay(u64 group, s64 x, Type item_class, s64 count, player_id owner = ALICE) {
        ItemStack stack = create_item_stack(item_class, count, item_id{}, owner);
        const ItemSpawnResult result = attach_item_to_world(&group_slot(group), &stack, tile_in_group(group, x, 9));
        // EXPECT rather than ASSERT because the helper returns a value; a failed attach still
        // hands back result.id.
        EXPECT_TRUE(result.ok);
        return result.id;
    }
    // The n-th task not marked removed, in creation order, or null past the end; with tasks A, B
    // (removed), C, live_task(1) is C.
    const TestExchangeTask* live_task(std::size_t n) {
        std::size_t seen = 0;
        for (const TestExchangeTask& t : test_exchange_tasks().tasks) {
            if (t.removed) continue;
            if (seen++ == n) return &t;
        }
        return nullptr;
    }
    s64 live_tasks() {
        s64 n = 0;
        for (const TestExchangeTask& t : test_exchange_tasks().tasks) n += t.removed ? 0 : 1;
        return n;
    }

    Exchange* exchange = nullptr;
    Player* alice = nullptr;
};

// The stacks hold 6 and 8 logs and 10 are asked for: the first stack goes whole and the second
// gives the remaining 4.
TEST_F(ExchangeRequests, ADepositPicksStacksUntilTheAmountIsMet) {
    const item_id six = lay(4, 1, logs(), 6);
    const item_id eight = lay(6, 1, logs(), 8);
    forget_journals();
    ASSERT_EQ(exchange_request_deposit(exchange, alice, logs(), 10), EXCHANGE_ACTION_RESULT::TASK_CREATED);
    ASSERT_EQ(live_tasks(), 2);
    EXPECT_EQ(live_task(0)->stack, six);
    EXPECT_EQ(live_task(0)->amount, 6);
    EXPECT_EQ(live_task(1)->stack, eight);
    EXPECT_EQ(live_task(1)->amount, 4);
    EXPECT_EQ(live_task(1)->exchange, exchange->id);
    // Both stacks reserved whole and published; each task tree recorded.
    for (item_id id : {six, eight}) {
        // Both stacks are reserved whole, even the 8-stack of which only 4 are to be taken.
        EXPECT_TRUE(has_flag(get_item_raw(id)->state, ITEM_STATE::RESERVED));
        const CommittedWorldChange* c = recorded(CommittedWorldObjectKind::ITEM, id.value, 0);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->operation, OP::UPDATE);
    }
    for (s64 n = 0; n < 2; ++n) {
        EXPECT_NE(recorded(CommittedWorldObjectKind::TASK_TREE, live_task(static_cast<std::size_t>(n))->task.id.value, 0),
                  nullptr);
    }
    // One request notifies once, however many tasks it makes.
    EXPECT_EQ(test_exchange_tasks().notified, 1);
}

// Only the player's free stacks lying in the world or in a stockpile count.
TEST_F(ExchangeRequests, ADepositTakesOnlyStacksLyingAround) {
    const item_id four = lay(4, 1, logs(), 4);
    const item_id five = lay(5, 1, logs(), 5);
    Elf* elf = make_elf(tile_in_group(4, 3, 3), ALICE);
    ItemStack carried = create_item_stack(logs(), 50, item_id{}, ALICE);
    ASSERT_TRUE(attach_item_stack_mutation(&carried, item_owner_entity(elf->id), tile_in_group(4, 3, 3), 0, true).ok);
    Workshop* workshop = place_block<Workshop>(tile_in_group(4, 7, 7));
    ItemStack held = create_item_stack(logs(), 50, item_id{}, ALICE);
    ASSERT_TRUE(attach_item_stack_mutation(&held, item_owner_workshop(workshop->id), workshop->pos, 0, true).ok);
    put_stack(exchange, ALICE, logs(), 50);
    lay(4, 2, logs(), 50, BOB);
    get_item_raw(lay(4, 5, logs(), 50, ALICE))->state |= ITEM_STATE::RESERVED;
    forget_journals();

    // Only the stacks of 4 and 5 qualify, 9 logs in all, short of 10; the elf's, the workshop's,
    // the exchange's, Bob's and the reserved stack do not count.
    EXPECT_EQ(exchange_request_deposit(exchange, alice, logs(), 10), EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS);
    EXPECT_EQ(live_tasks(), 0);
    EXPECT_EQ(journal_size(), 0);
    // The failed request reserved nothing and published nothing.
    EXPECT_FALSE(has_flag(get_item_raw(four)->state, ITEM_STATE::RESERVED));

    // The stockpile's 2 logs raise the total to 4 + 5 + 2 = 11, so 10 can be met with three tasks,
    // the last taking 1.
    Stockpile* stockpile = make_test_stockpile(ALICE, tile_in_group(6, 10, 10), tile_in_group(6, 12, 12));
    ItemStack stored = create_item_stack(logs(), 2, item_id{}, ALICE);
    const ItemSpawnResult in_stockpile = attach_item_stack_mutation(&stored, stockpile_item_owner(stockpile->id),
                                                                    tile_in_group(6, 11, 11), 0, true);
    ASSERT_TRUE(in_stockpile.ok);
    ASSERT_EQ(exchange_request_deposit(exchange, alice, logs(), 10), EXCHANGE_ACTION_RESULT::TASK_CREATED);
    ASSERT_EQ(live_tasks(), 3);
    EXPECT_EQ(live_task(0)->stack, four);
    EXPECT_EQ(live_task(1)->stack, five);
    EXPECT_EQ(live_task(2)->stack, in_stockpile.id);
    EXPECT_EQ(live_task(2)->amount, 1);
}

TEST_F(ExchangeRequests, RequestsThatCannotBeMetChangeNothing) {
    lay(4, 1, logs(), 4);
    lay(5, 1, logs(), 5);
    put_stack(exchange, ALICE, logs(), 3);
    forget_journals();
    struct Case {
        const char* name;
        bool deposit;
        Player* player;
        Type item;
        s64 amount;
        EXCHANGE_ACTION_RESULT expected;
    };
    // A Player never stored and with no task manager; deposits answer INSUFFICIENT_ITEMS and
    // withdrawals answer INSUFFICIENT_GOLD or INSUFFICIENT_ITEMS, not INVALID_REQUEST.
    Player no_manager;
    no_manager.id = BOB;
    // Alice has 9 logs lying around and 3 free logs at the exchange, so a deposit of 10 and a
    // withdrawal of 4 logs both fall short.
    const Case cases[] = {
        {"deposit past what lies around", true, alice, logs(), 10, EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS},
        {"deposit of gold nobody has", true, alice, gold(), 1, EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS},
        {"deposit of axes", true, alice, class_type<Axe>(), 1, EXCHANGE_ACTION_RESULT::INVALID_REQUEST},
        {"deposit of nothing", true, alice, logs(), 0, EXCHANGE_ACTION_RESULT::INVALID_REQUEST},
        {"deposit without a player", true, nullptr, logs(), 1, EXCHANGE_ACTION_RESULT::INVALID_REQUEST},
        {"deposit without a task manager", true, &no_manager, logs(), 1, EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS},
        {"withdrawal of gold without free gold", false, alice, gold(), 1, EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD},
        {"withdrawal of logs past the free ones", false, alice, logs(), 4, EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS},
        {"withdrawal of axes", false, alice, class_type<Axe>(), 1, EXCHANGE_ACTION_RESULT::INVALID_REQUEST},
        {"withdrawal without a task manager", false, &no_manager, gold(), 1, EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD},
        {"withdrawal of logs without a task manager", false, &no_manager, logs(), 1,
         EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS},
    };
    for (const Case& c : cases) {
        const EXCHANGE_ACTION_RESULT result = c.deposit ? exchange_request_deposit(exchange, c.player, c.item, c.amount)
                                                        : exchange_request_withdraw(exchange, c.player, c.item, c.amount);
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(journal_size(), 0) << c.name;
        EXPECT_EQ(live_tasks(), 0) << c.name;
    }
    // A refused task undoes the reservations and the tasks made before it.
    test_exchange_tasks().refuse_countdown = 2;
    // With the countdown at 2 the first task (the stack of 4) is made and the second is refused; 9
    // logs need both stacks.
    EXPECT_EQ(exchange_request_deposit(exchange, alice, logs(), 9), EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS);
    EXPECT_EQ(live_tasks(), 0);
    EXPECT_EQ(journal_size(), 0);
    for (ChunkGroup* group : world_tilemap().active_groups) {
        for (const ItemStack& stack : group->item_pool.stacks) EXPECT_FALSE(has_flag(stack.state, ITEM_STATE::RESERVED));
    }
    // With the countdown at 1 the only withdrawal task is refused, and the 3 logs stay free.
    test_exchange_tasks().refuse_countdown = 1;
    EXPECT_EQ(exchange_request_withdraw(exchange, alice, logs(), 2), EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS);
    EXPECT_EQ(free_of(exchange, ALICE, logs()), 3);
    EXPECT_EQ(journal_size(), 0);
}

TEST_F(ExchangeRequests, DepositDeliveries) {
    const item_id whole = lay(2, 1, logs(), 3);
    const item_id part = lay(2, 2, logs(), 5);
    // 6 logs from stacks of 3 and 5: one task takes the 3-stack whole, the other takes 3 of the 5.
    ASSERT_EQ(exchange_request_deposit(exchange, alice, logs(), 6), EXCHANGE_ACTION_RESULT::TASK_CREATED);
    ASSERT_EQ(live_tasks(), 2);
    const world_tile elf_tile = tile_in_group(2, 8, 8);
    // Wrong owner, class or amount: nothing happens.
    EXPECT_FALSE(exchange_deposit_delivery(exchange, BOB, whole, logs(), 3, elf_tile));
    EXPECT_FALSE(exchange_deposit_delivery(exchange, ALICE, whole, berries(), 3, elf_tile));
    EXPECT_FALSE(exchange_deposit_delivery(exchange, ALICE, whole, logs(), 4, elf_tile));
    EXPECT_FALSE(exchange_deposit_delivery(exchange, ALICE, whole, logs(), 0, elf_tile));
    forget_journals();

    // The whole stack changes owner to the exchange and loses its reservation.
    ASSERT_TRUE(exchange_deposit_delivery(exchange, ALICE, whole, logs(), 3, elf_tile));
    EXPECT_EQ(get_item_owner(whole)->kind, OWNER_KIND::EXCHANGE);
    EXPECT_FALSE(has_flag(get_item_raw(whole)->state, ITEM_STATE::RESERVED));
    EXPECT_EQ(free_of(exchange, ALICE, logs()), 3);
    // The assets record is keyed by the player and scoped to the exchange.
    EXPECT_NE(recorded(CommittedWorldObjectKind::EXCHANGE_ASSETS, ALICE.value, exchange->id.value), nullptr);

    // 3 of a stack of 5: the rest, no longer reserved, lies on the elf's tile;
    // the new stack in the exchange is published as created, in the
    // exchange's journal, so the exchange chunk's watchers learn of it.
    forget_journals();
    ASSERT_TRUE(exchange_deposit_delivery(exchange, ALICE, part, logs(), 3, elf_tile));
    EXPECT_EQ(free_of(exchange, ALICE, logs()), 6);
    EXPECT_EQ(get_item_raw(part)->count, 2);
    EXPECT_EQ(get_item_raw(part)->state, ITEM_STATE::NONE);
    EXPECT_EQ(*get_item_pos(part), elf_tile);
    std::vector<item_id> held;
    exchange_player_stacks(exchange, ALICE, logs(), false, held);
    ASSERT_EQ(held.size(), 2u);
    // Alice's free log stacks at the exchange are the whole one and the new share split off from
    // part.
    const item_id share = held[0] == whole ? held[1] : held[0];
    EXPECT_EQ(get_item_raw(share)->count, 3);
    const CommittedWorldChange* created = find_committed_world_change(
        &get_chunk_group(exchange->pos)->committed_changes, CommittedWorldObjectKind::ITEM, share.value, 0);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->operation, OP::CREATE);
    EXPECT_EQ(created->revision, get_item_raw(share)->revision);

    // A remainder with nowhere to go puts everything back and publishes nothing.
    const item_id again = lay(2, 3, logs(), 5);
    get_item_raw(again)->state |= ITEM_STATE::RESERVED;
    const s64 slots = static_cast<s64>(exchange->item_slots.slots.size());
    forget_journals();
    // The tile lies in no chunk, so the 2 left over cannot be put down.
    EXPECT_FALSE(exchange_deposit_delivery(exchange, ALICE, again, logs(), 3, world_tile{-5000, -5000}));
    EXPECT_EQ(journal_size(), 0);
    EXPECT_EQ(get_item_raw(again)->count, 5);
    EXPECT_TRUE(has_flag(get_item_raw(again)->state, ITEM_STATE::RESERVED));
    // No slot was added or left behind at the exchange.
    EXPECT_EQ(static_cast<s64>(exchange->item_slots.slots.size()), slots);
    EXPECT_EQ(item_links_fault(), "");
}

// A withdrawal whose stack cannot be put down keeps its units reserved, so
// the cancellation of its task releases them once.
TEST_F(ExchangeRequests, WithdrawalDeliveriesAndCancellation) {
    put_stack(exchange, ALICE, gold(), 100);
    ASSERT_EQ(exchange_request_withdraw(exchange, alice, gold(), 30), EXCHANGE_ACTION_RESULT::TASK_CREATED);
    ASSERT_EQ(live_tasks(), 1);
    EXPECT_TRUE(live_task(0)->withdraw);
    EXPECT_EQ(reserved_of(exchange, ALICE, gold()), 30);
    EXPECT_NE(recorded(CommittedWorldObjectKind::TASK_TREE, live_task(0)->task.id.value, 0), nullptr);
    forget_journals();

    // The tile lies in no chunk, so nothing is put down and all 30 stay reserved.
    EXPECT_FALSE(exchange_withdrawal_delivery(exchange, ALICE, gold(), 30, world_tile{-5000, -5000}));
    EXPECT_EQ(reserved_of(exchange, ALICE, gold()), 30);
    EXPECT_EQ(free_of(exchange, ALICE, gold()), 70);
    EXPECT_EQ(journal_size(), 0);
    // 31 is more than the 30 held reserved, so the delivery is refused.
    EXPECT_FALSE(exchange_withdrawal_delivery(exchange, ALICE, gold(), 31, tile_in_group(2, 6, 5))) << "too few reserved";

    ASSERT_TRUE(exchange_withdrawal_cancelled(exchange, ALICE, gold(), 30));
    EXPECT_EQ(reserved_of(exchange, ALICE, gold()), 0);
    EXPECT_EQ(free_of(exchange, ALICE, gold()), 100);

    // 40 of the 100 free gold are reserved again for the second task.
    ASSERT_EQ(exchange_request_withdraw(exchange, alice, gold(), 40), EXCHANGE_ACTION_RESULT::TASK_CREATED);
    const world_tile beside = tile_in_group(2, 6, 5);
    ASSERT_TRUE(exchange_withdrawal_delivery(exchange, ALICE, gold(), 40, beside));
    EXPECT_EQ(reserved_of(exchange, ALICE, gold()), 0);
    EXPECT_EQ(free_of(exchange, ALICE, gold()), 60);
    s64 lying = 0;
    // Sums every gold stack on that tile, so a delivery spread over several stacks still totals
    // 40.
    for (const ItemSlot& slot : group_slot(2).world_item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (slot.pos == beside && stack->item_type == gold()) lying += stack->count;
    }
    EXPECT_EQ(lying, 40);
    EXPECT_EQ(item_links_fault(), "");
}

TEST_F(ExchangeRequests, PlacementRollbackAndTeardown) {
    const world_tile tile = tile_in_group(5, 12, 12);
    const BlockSpawnResult spawned = spawn_exchange(BOB, tile);
    ASSERT_TRUE(spawned.ok);
    Exchange* placed = get_exchange_from_chunk(tile, spawned.id);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->owner_id, BOB);
    EXPECT_TRUE(exchange_authoritative_runtime_is_empty(placed));
    // A null exchange does not count as empty.
    EXPECT_FALSE(exchange_authoritative_runtime_is_empty(nullptr));
    EXPECT_TRUE(remove_exchange_from_world(tile, spawned.id));
    EXPECT_EQ(get_exchange_from_chunk_raw(tile, spawned.id), nullptr);
    // A second removal finds nothing to remove.
    EXPECT_FALSE(remove_exchange_from_world(tile, spawned.id));

    // Anything held makes it populated: its rollback and its destroy stop.
    put_stack(exchange, ALICE, gold(), 5);
    EXPECT_FALSE(exchange_authoritative_runtime_is_empty(exchange));
    // assertion_text captures the message of the assertion the call raises, so its ending can be
    // compared.
    EXPECT_THAT(assertion_text([&] { remove_exchange_from_world(exchange->pos, exchange->id); }),
                ::testing::EndsWith(sprint(": cannot rollback populated Exchange id=%", exchange->id)));
    EXPECT_THAT(assertion_text([&] { assert_exchange_may_be_destroyed(exchange); }),
                ::testing::EndsWith(sprint(": cannot destroy populated Exchange id=%", exchange->id)));

    // The teardown frees the market and takes the stacks out of their pool.
    put_stack(exchange, BOB, logs(), 5);
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 1, 5), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 1, 2), EXCHANGE_ACTION_RESULT::OK);
    // Counts taken before teardown: the pool must shrink by exactly the stacks the exchange held.
    const s64 pooled = pooled_stack_count();
    const s64 held = static_cast<s64>(exchange->item_slots.slots.size());
    deinit_exchange_authoritative_runtime(exchange);
    EXPECT_TRUE(exchange_authoritative_runtime_is_empty(exchange));
    EXPECT_EQ(pooled_stack_count(), pooled - held);
    // The log book's bid levels are gone along with the order that made them.
    EXPECT_TRUE(exchange->books.log.bidlevels.empty());
    EXPECT_EQ(item_links_fault(), "");
}

}  // namespace
}  // namespace tamrik

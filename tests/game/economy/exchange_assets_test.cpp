// The asset operations at one exchange: which stacks they take and in what
// order, what they publish, that a refused one changes and records nothing,
// that a player's stacks of a class stay few, and that the index finds
// stacks that entered the slots without it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exchange_test_support.h"

namespace tamrik {
namespace {

using OP = CommittedWorldOperation;

// Fixture on one exchange in chunk group 3. Its helpers snapshot every stack of the exchange, read
// the operation recorded for one stack, and check whether a player's assets at this exchange were
// recorded.
class ExchangeAssets : public ExchangeTest {
protected:
    void SetUp() override {
        ExchangeTest::SetUp();
        // The base set-up runs first so the world and journals exist before the exchange is
        // placed; the journal test below reads group_slot(3) because the exchange is made in group
        // 3.
        exchange = make_exchange(3);
    }

    // Count, state and revision of every stack of the exchange, in slot order.
    struct Seen {
        u64 id;
        s64 count;
        ITEM_STATE state;
        u64 revision;
        // The defaulted equality lets two snapshots be compared whole, so any change to a stack's
        // count, state or revision, or to the number or order of slots, fails the comparison.
        friend bool operator==(const Seen&, const Seen&) = default;
    };
    // Every slot is assumed to hold a stack, since the pointer is read without a check.
    std::vector<Seen> seen() const {
        std::vector<Seen> out;
        for (const ItemSlot& slot : exchange->item_slots.slots) {
            const ItemStack* stack = slot_get_stack(&slot);
            out.push_back(Seen{stack->id.value, stack->count, stack->state, stack->revision});
        }
        return out;
    }
    // The stack is looked up by id alone, so stacks flagged DESTROYED can still be read, which the
    // tests rely on after a consume or a join.
    const ItemStack* stack(item_id id) const { return get_item_raw(id); }
    // The journal entry is of kind ITEM and keyed by the stack id with a second key of 0; NONE
    // means nothing was recorded for the stack.
    OP item_op(item_id id) const {
        const CommittedWorldChange* c = recorded(CommittedWorldObjectKind::ITEM, id.value, 0);
        return c ? c->operation : OP::NONE;
    }
    // The entry for a player's assets is keyed by the player id and this exchange's id.
    bool assets_recorded(player_id player) const {
        return recorded(CommittedWorldObjectKind::EXCHANGE_ASSETS, player.value, exchange->id.value) != nullptr;
    }

    Exchange* exchange = nullptr;
};

// 5 of 3 + 4 free units: the first stack whole, then 2 of the second,
// which join the first as the player's reserved stack.
TEST_F(ExchangeAssets, AReservationTakesWholeStacksThenPartOfTheNext) {
    const item_id three = put_stack(exchange, ALICE, gold(), 3);
    const item_id four = put_stack(exchange, ALICE, gold(), 4);
    // The journals are cleared so that only the reservation's own records are checked.
    forget_journals();
    // 3 + 4 = 7 free units; reserving 5 flips the 3-stack to RESERVED, then moves 2 out of the
    // 4-stack into it, which gives 5 reserved and 2 free across the same 2 slots.
    ASSERT_TRUE(reserve_exchange_asset(exchange, ALICE, gold(), 5));
    EXPECT_EQ(stack(three)->state, ITEM_STATE::RESERVED);
    EXPECT_EQ(stack(three)->count, 5);
    EXPECT_EQ(stack(four)->state, ITEM_STATE::NONE);
    EXPECT_EQ(stack(four)->count, 2);
    EXPECT_EQ(exchange->item_slots.slots.size(), 2u);
    EXPECT_EQ(reserved_of(exchange, ALICE, gold()), 5);
    EXPECT_EQ(free_of(exchange, ALICE, gold()), 2);
    EXPECT_EQ(item_op(three), OP::UPDATE);
    EXPECT_EQ(item_op(four), OP::UPDATE);
    // The reserved stack was updated, which brings its revision to 2.
    EXPECT_EQ(stack(three)->revision, 2u);
    EXPECT_TRUE(assets_recorded(ALICE));
    // Only 2 free units remain, so a request for 3 must fail.
    EXPECT_FALSE(reserve_exchange_asset(exchange, ALICE, gold(), 3)) << "2 free left";

    // With no reserved stack, part of a stack is split off into a new one.
    const item_id logs_stack = put_stack(exchange, BOB, logs(), 10);
    forget_journals();
    // With 10 logs and no reserved stack, 4 are split off. The original keeps 6 and the new stack
    // is appended as the 4th slot, after the two gold stacks and the logs stack.
    ASSERT_TRUE(reserve_exchange_asset(exchange, BOB, logs(), 4));
    EXPECT_EQ(stack(logs_stack)->count, 6);
    ASSERT_EQ(exchange->item_slots.slots.size(), 4u);
    const item_id split = slot_get_stack(&exchange->item_slots.slots[3])->id;
    EXPECT_EQ(stack(split)->count, 4);
    EXPECT_EQ(stack(split)->state, ITEM_STATE::RESERVED);
    EXPECT_EQ(stack(split)->owner_id, BOB);
    EXPECT_EQ(item_op(split), OP::CREATE);

    // Whole free stacks join the reserved stack and are used up.
    const item_id more = put_stack(exchange, BOB, logs(), 3);
    // 6 + 3 = 9 free units; both whole stacks join the split stack (4 + 9 = 13) and are flagged
    // DESTROYED.
    ASSERT_TRUE(reserve_exchange_asset(exchange, BOB, logs(), 9));
    EXPECT_EQ(stack(split)->count, 13);
    EXPECT_TRUE(has_flag(stack(logs_stack)->state, ITEM_STATE::DESTROYED));
    EXPECT_TRUE(has_flag(stack(more)->state, ITEM_STATE::DESTROYED));
    EXPECT_EQ(free_of(exchange, BOB, logs()), 0);
}

TEST_F(ExchangeAssets, AmountsOutOfRangeAndZero) {
    // Alice holds 5 reserved and 5 free, so an amount of 6 is past either side.
    put_stack(exchange, ALICE, gold(), 5, ITEM_STATE::RESERVED);
    put_stack(exchange, ALICE, gold(), 5);
    forget_journals();
    struct Case {
        const char* name;
        // The four operations share this signature, so the table can drive each of them in the
        // same way.
        bool (*op)(Exchange*, player_id, Type, s64);
        s64 amount;
        bool ok;
        bool records;
    };
    const Case cases[] = {
        {"release 0 records only the assets change", &release_exchange_asset, 0, true, true},
        {"credit 0 records nothing", &credit_exchange_asset, 0, true, false},
        {"consume 0 records only the assets change", &consume_reserved_exchange_asset, 0, true, true},
        {"release -1", &release_exchange_asset, -1, false, false},
        {"credit -1", &credit_exchange_asset, -1, false, false},
        {"consume -1", &consume_reserved_exchange_asset, -1, false, false},
        {"reserve 0", &reserve_exchange_asset, 0, false, false},
        {"release past the reserved", &release_exchange_asset, 6, false, false},
        {"consume past the reserved", &consume_reserved_exchange_asset, 6, false, false},
        {"reserve past the free", &reserve_exchange_asset, 6, false, false},
    };
    // No case may change any stack, whether it succeeds or not.
    const std::vector<Seen> before = seen();
    for (const Case& c : cases) {
        EXPECT_EQ(c.op(exchange, ALICE, gold(), c.amount), c.ok) << c.name;
        EXPECT_EQ(journal_size(), c.records ? 1 : 0) << c.name;
        EXPECT_EQ(assets_recorded(ALICE), c.records) << c.name;
        EXPECT_EQ(seen(), before) << c.name;
        // The journals are cleared after each case, so the next case's count starts at 0.
        forget_journals();
        // Every operation refuses a null exchange.
        EXPECT_FALSE(c.op(nullptr, ALICE, gold(), 1)) << c.name;
    }
    // An amount read on a null exchange is 0.
    EXPECT_EQ(exchange_asset_amount(nullptr, ALICE, gold(), false), 0);
}

TEST_F(ExchangeAssets, ConsumingAWholeStackUsesItUp) {
    const item_id first = put_stack(exchange, BOB, logs(), 4, ITEM_STATE::RESERVED);
    const item_id second = put_stack(exchange, BOB, logs(), 4, ITEM_STATE::RESERVED);
    forget_journals();
    // Of 4 + 4 reserved units, consuming 5 takes the first stack whole (flagged DESTROYED, count
    // left as it was) and 1 unit from the second, which leaves 3.
    ASSERT_TRUE(consume_reserved_exchange_asset(exchange, BOB, logs(), 5));
    EXPECT_TRUE(has_flag(stack(first)->state, ITEM_STATE::DESTROYED));
    EXPECT_EQ(stack(first)->count, 4) << "its count stays";
    EXPECT_EQ(item_op(first), OP::DESTROY);
    EXPECT_EQ(stack(second)->count, 3);
    EXPECT_EQ(item_op(second), OP::UPDATE);
    EXPECT_EQ(reserved_of(exchange, BOB, logs()), 3);
    EXPECT_EQ(free_of(exchange, BOB, logs()), 0);
    std::vector<item_id> listed;
    exchange_player_all_stacks(exchange, BOB, false, listed);
    EXPECT_EQ(listed, std::vector<item_id>{second});
    // The second call gives both stacks rather than three, so the list is replaced and not
    // appended to. Passing true includes destroyed stacks.
    exchange_player_all_stacks(exchange, BOB, true, listed);
    EXPECT_EQ(listed, (std::vector<item_id>{first, second}));
}

// A release joins the player's free stack; a release of a whole stack with
// none makes that stack the free one. Place-and-cancel cycles leave the
// player one free stack.
TEST_F(ExchangeAssets, ReleasesKeepOneFreeStack) {
    put_stack(exchange, ALICE, gold(), 100);
    for (int cycle = 0; cycle < 50; ++cycle) {
        // Each cycle reserves two amounts and then releases them in reverse order. After 50 cycles
        // Alice must have one live free stack of all 100 units, not a trail of small stacks.
        ASSERT_TRUE(reserve_exchange_asset(exchange, ALICE, gold(), 1 + cycle % 7));
        ASSERT_TRUE(reserve_exchange_asset(exchange, ALICE, gold(), 3));
        ASSERT_TRUE(release_exchange_asset(exchange, ALICE, gold(), 3));
        ASSERT_TRUE(release_exchange_asset(exchange, ALICE, gold(), 1 + cycle % 7));
    }
    std::vector<item_id> live;
    exchange_player_all_stacks(exchange, ALICE, false, live);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(stack(live[0])->count, 100);
    EXPECT_EQ(stack(live[0])->state, ITEM_STATE::NONE);

    // No free stack: the first reserved one, released whole, becomes it.
    const item_id only = put_stack(exchange, BOB, gold(), 8, ITEM_STATE::RESERVED);
    const item_id other = put_stack(exchange, BOB, gold(), 2, ITEM_STATE::RESERVED);
    // Bob has 8 + 2 reserved and no free stack; releasing all 10 turns the first stack free with
    // 10 units, and the second joins it and is flagged DESTROYED.
    ASSERT_TRUE(release_exchange_asset(exchange, BOB, gold(), 10));
    EXPECT_EQ(stack(only)->state, ITEM_STATE::NONE);
    EXPECT_EQ(stack(only)->count, 10);
    EXPECT_TRUE(has_flag(stack(other)->state, ITEM_STATE::DESTROYED));
    EXPECT_EQ(free_of(exchange, BOB, gold()), 10);
}

TEST_F(ExchangeAssets, ACreditPastTheMaximumStartsANewStack) {
    const s64 max = std::numeric_limits<s64>::max();
    const item_id full = put_stack(exchange, ALICE, gold(), max - 1);
    ASSERT_TRUE(credit_exchange_asset(exchange, ALICE, gold(), 1));
    EXPECT_EQ(stack(full)->count, max);
    // Adding 5 to a full stack would overflow, so the 5 go to a new stack in the second slot.
    ASSERT_TRUE(credit_exchange_asset(exchange, ALICE, gold(), 5));
    EXPECT_EQ(stack(full)->count, max);
    ASSERT_EQ(exchange->item_slots.slots.size(), 2u);
    EXPECT_EQ(slot_get_stack(&exchange->item_slots.slots[1])->count, 5);
    // max + 5 would overflow s64; the sum is held at the maximum.
    EXPECT_EQ(free_of(exchange, ALICE, gold()), max) << "a sum past the maximum reads as it";
}

TEST_F(ExchangeAssets, ARefusedNewStackChangesAndRecordsNothing) {
    put_stack(exchange, ALICE, gold(), 10);
    put_stack(exchange, BOB, gold(), 3, ITEM_STATE::RESERVED);
    forget_journals();
    const std::vector<Seen> before = seen();
    // This is read so the test can show later that refused stacks still used up ids.
    const u64 next_item = object_id_counters().item.load();
    // Every attempt to attach a new stack is refused from here on.
    refused_attaches().always = true;
    // Reserving 4 of Alice's 10 needs a split into a new stack, which is refused.
    EXPECT_FALSE(reserve_exchange_asset(exchange, ALICE, gold(), 4)) << "the split is refused";
    EXPECT_FALSE(credit_exchange_asset(exchange, BOB, gold(), 4)) << "Bob has no free stack";
    // A partial release of Bob's 3 reserved units would need a new free stack, which is refused.
    EXPECT_FALSE(release_exchange_asset(exchange, BOB, gold(), 1)) << "nor to release into";
    EXPECT_EQ(seen(), before);
    EXPECT_EQ(journal_size(), 0);
    // A batch that had changed stacks before its refusal puts them back.
    ExchangeAssetBatch batch(exchange);
    // Consuming Bob's 3 uses up his whole reserved stack and crediting Alice adds to her free
    // stack. Both succeed before Carol's credit, which needs a new stack, is refused. The rollback
    // must restore the snapshot exactly.
    EXPECT_TRUE(batch.consume(BOB, gold(), 3));
    EXPECT_TRUE(batch.credit(ALICE, gold(), 3));
    EXPECT_FALSE(batch.credit(CAROL, gold(), 1));
    batch.rollback();
    EXPECT_EQ(seen(), before);
    EXPECT_EQ(journal_size(), 0);
    EXPECT_GT(object_id_counters().item.load(), next_item) << "the refused stacks' ids stay spent";

    // A refusal after a new stack was attached takes that stack out again.
    refused_attaches().always = false;
    // With this countdown, Bob's new free stack attaches and Carol's is refused, so the rollback
    // must also detach a stack that was attached.
    refused_attaches().countdown = 2;
    ExchangeAssetBatch settle(exchange);
    EXPECT_TRUE(settle.credit(BOB, gold(), 1));
    EXPECT_FALSE(settle.credit(CAROL, gold(), 1));
    settle.rollback();
    EXPECT_EQ(seen(), before);
    // An empty fault text means the detached stack left no broken item link.
    EXPECT_EQ(item_links_fault(), "");
}

TEST_F(ExchangeAssets, StacksThatCameInAnotherWayAreFound) {
    put_stack(exchange, ALICE, logs(), 2);
    EXPECT_EQ(free_of(exchange, ALICE, logs()), 2);
    // A stack moved in from the world, with no word to the index.
    const ItemSpawnResult lying = spawn_log(tile_in_group(3, 2, 2), 5, ALICE);
    ASSERT_TRUE(lying.ok);
    ASSERT_TRUE(transfer_item_between_owners(lying.id, item_owner_exchange(exchange->id), exchange->pos));
    // 2 + 5 = 7 shows that the lookup also counts the stack that bypassed the index.
    EXPECT_EQ(free_of(exchange, ALICE, logs()), 7);
    // One stack leaves and another comes in: the slot count is unchanged, and
    // the caller tells the index.
    ASSERT_TRUE(remove_item_from_owner(lying.id));
    const ItemSpawnResult second = spawn_log(tile_in_group(3, 2, 3), 4, ALICE);
    ASSERT_TRUE(transfer_item_between_owners(second.id, item_owner_exchange(exchange->id), exchange->pos));
    exchange_assets_note_stack(exchange, second.id);
    // 2 + 4 = 6, and a full reindex must agree.
    EXPECT_EQ(free_of(exchange, ALICE, logs()), 6);
    exchange_assets_reindex(exchange);
    EXPECT_EQ(free_of(exchange, ALICE, logs()), 6);
}

TEST_F(ExchangeAssets, ChangesGoToTheJournalOfTheExchangesGroup) {
    forget_journals();
    // The entry is found in group 3's journal under Alice and the exchange, as a first UPDATE with
    // revision 1.
    ASSERT_TRUE(record_exchange_assets_changed(exchange, ALICE));
    const CommittedWorldChange* c = find_committed_world_change(&group_slot(3).committed_changes,
                                                                CommittedWorldObjectKind::EXCHANGE_ASSETS, ALICE.value,
                                                                exchange->id.value);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->operation, OP::UPDATE);
    EXPECT_EQ(c->revision, 1u);
    // An empty player, a null exchange, an object id of 0, an operation of NONE, an order type of
    // NONE and a null transaction are each refused without recording.
    EXPECT_FALSE(record_exchange_assets_changed(exchange, player_id{}));
    EXPECT_FALSE(record_exchange_assets_changed(nullptr, ALICE));
    EXPECT_FALSE(record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_BID_ORDER, 0, OP::CREATE));
    EXPECT_FALSE(record_exchange_committed_change(exchange, CommittedWorldObjectKind::EXCHANGE_BID_ORDER, 4, OP::NONE));
    EXPECT_FALSE(record_exchange_order_changed(exchange, ORDER_TYPE::NONE, 4, OP::CREATE));
    EXPECT_FALSE(record_exchange_transaction_created(exchange, nullptr));
    // Publishing a null stack trips an assertion whose text must end with this message.
    EXPECT_THAT(assertion_text([] { publish_exchange_item_change(nullptr, OP::UPDATE); }),
                ::testing::EndsWith("exchange item publication requires a live stack"));
}

}  // namespace
}  // namespace tamrik

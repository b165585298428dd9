// Random trading on three exchanges by four players: bids, asks, cancels,
// deposits and withdrawals with their deliveries (succeeding or failing) and
// cancellations, while now and then one new stack is refused. After every
// step: the units of each class over all stacks are unchanged, each
// player's reserved gold and units at each exchange are exactly what its
// live orders and pending withdrawals hold, every book holds together (level
// volumes are their orders' sums) and none is crossed.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "exchange_test_support.h"

namespace tamrik {
namespace {

// Drives a seeded random walk over the exchange API and checks the books and reservations after
// every step. SetUp places one exchange in each group of EXCHANGE_GROUPS, gives players stacks at
// those exchanges and loose stacks in groups 2 and 5, then records the unit totals. step() picks
// one action from a roll of 0 to 99. Deposit and withdrawal requests go through take_new_tasks,
// which copies each new task into the deposits or withdrawals list. Later steps deliver, drop or
// cancel those entries. invariant_fault() compares every reserved stack with what the live orders
// and the listed withdrawals need, so the lists must mirror the exchange's pending work exactly.
constexpr s64 STEPS = 1500;
// The link check runs only when n is a multiple of this; over 1500 steps that is n = 0, 100, …,
// 1400, fifteen checks.
constexpr s64 LINK_CHECK_EVERY = 100;
// These groups hold the exchanges; groups 2 and 5, where SetUp lays the loose stacks that deposits
// draw on, are not among them.
constexpr u64 EXCHANGE_GROUPS[] = {1, 4, 7};
constexpr player_id PLAYERS[] = {ALICE, BOB, CAROL, DAVE};

// A deposit task taken from the shared task table; it stays listed until deliver_or_drop_deposit
// delivers or drops it.
struct PendingDeposit {
    Exchange* exchange;
    player_id owner;
    item_id stack;
    Type item_class;
    s64 amount;
};

// Stays listed exactly while the exchange keeps its units reserved, because invariant_fault counts
// its amount as reserved for owner.
struct PendingWithdrawal {
    Exchange* exchange;
    player_id owner;
    Type item_class;
    s64 amount;
};

class ExchangeProperty : public ExchangeTest, public ::testing::WithParamInterface<u32> {
protected:
    void SetUp() override {
        ExchangeTest::SetUp();
        // The seed is the test parameter, so each instance replays the same stacks and the same
        // steps.
        rng.seed(GetParam());
        for (u64 group : EXCHANGE_GROUPS) exchanges.push_back(make_exchange(group));
        // Shared tile counter across players and groups: 4 players × 2 groups × 3 classes = 24
        // stacks, so x runs 0 to 23 and each stack gets its own x in 1..24 on row 20.
        s64 x = 0;
        for (player_id player : PLAYERS) {
            // Now and then a player holds nothing of a class at an exchange,
            // so that what it is paid or buys needs a new stack there.
            for (Exchange* exchange : exchanges) {
                // Each seeding is skipped when rng() % 3 == 0, so some players start with no stack
                // of a class at some exchange.
                if (rng() % 3 != 0) put_stack(exchange, player, gold(), 300);
                if (rng() % 3 != 0) put_stack(exchange, player, logs(), 25);
                if (rng() % 3 != 0) put_stack(exchange, player, berries(), 25);
            }
            for (u64 group : {2, 5}) {
                for (Type item : classes_with_gold()) {
                    ItemStack stack = create_item_stack(item, 40, item_id{}, player);
                    // Each player gets 40 of each class in both groups, so 4 × 2 × 40 = 320 loose
                    // units of each class exist for deposits.
                    ASSERT_TRUE(attach_item_to_world(&group_slot(group), &stack, tile_in_group(group, 1 + x++ % 30, 20)).ok);
                }
            }
        }
        // The baseline is taken after all seeding, so every later step must leave the per-class
        // sums exactly equal to it.
        totals_at_start = totals();
    }

    static std::vector<Type> classes_with_gold() { return {class_type<Gold>(), class_type<Log>(), class_type<Berry>()}; }

    // Units of each class over every stack that is not used up.
    std::map<Type, s64> totals() const {
        std::map<Type, s64> sums;
        for (const ChunkGroup* group : world_tilemap().active_groups) {
            for (const ItemStack& stack : group->item_pool.stacks) {
                // Reserved stacks still count; only stacks flagged DESTROYED are left out.
                if (!has_flag(stack.state, ITEM_STATE::DESTROYED)) sums[stack.item_type] += stack.count;
            }
        }
        return sums;
    }

    // Reserved units by walking the slots, not through the index.
    static s64 reserved_in_slots(Exchange* exchange, player_id player, Type item) {
        s64 sum = 0;
        for (const ItemSlot& slot : exchange->item_slots.slots) {
            const ItemStack* stack = slot_get_stack(&slot);
            // The state must equal RESERVED exactly; a stack with RESERVED plus any other flag is
            // not counted.
            if (stack && stack->owner_id == player && stack->item_type == item && stack->state == ITEM_STATE::RESERVED) {
                sum += stack->count;
            }
        }
        return sum;
    }

    // Returns "" or the first fault found, checking conservation first, then each exchange's
    // books, then its reservations.
    std::string invariant_fault() const {
        if (totals() != totals_at_start) return "units of a class appeared or vanished";
        for (Exchange* exchange : exchanges) {
            std::string books = exchange_books_fault(exchange);
            if (!books.empty()) return sprint("exchange %: %", exchange->id, books);
            std::map<std::pair<u64, Type>, s64> needed;
            for (auto& [id, order] : exchange->bid_orders) {
                // A live bid reserves price × volume gold; a bid at price 7 for 3 units needs 21
                // gold reserved.
                if (!order->removed) needed[{order->owner_id.value, class_type<Gold>()}] += order->price * order->volume;
            }
            for (auto& [id, order] : exchange->ask_orders) {
                // A live ask reserves its goods, one unit per unit of volume.
                if (!order->removed) needed[{order->owner_id.value, order->item_type}] += order->volume;
            }
            for (const PendingWithdrawal& w : withdrawals) {
                if (w.exchange == exchange) needed[{w.owner.value, w.item_class}] += w.amount;
            }
            for (player_id player : PLAYERS) {
                for (Type item : classes_with_gold()) {
                    // operator[] yields 0 for a pair nobody needs, so a player with no orders or
                    // withdrawals must hold nothing reserved.
                    const s64 want = needed[{player.value, item}];
                    const s64 have = reserved_in_slots(exchange, player, item);
                    if (want != have) {
                        return sprint("exchange % player % holds % % reserved, its orders and withdrawals need %",
                                      exchange->id, player, have, item, want);
                    }
                }
            }
        }
        return "";
    }

    Exchange* any_exchange() { return exchanges[rng() % exchanges.size()]; }
    player_id any_player() { return PLAYERS[rng() % std::size(PLAYERS)]; }
    Type any_good() { return rng() % 2 ? logs() : berries(); }
    // Inclusive at both ends: between(1, 12) takes rng() % 12, which is 0..11, and adds 1.
    s64 between(s64 low, s64 high) { return low + static_cast<s64>(rng() % static_cast<u64>(high - low + 1)); }

    void cancel_some_order() {
        Exchange* exchange = any_exchange();
        // Orders flagged removed are skipped, so only live orders on one random exchange are
        // candidates; with none, nothing happens.
        std::vector<std::pair<ORDER_TYPE, Order*>> live;
        for (auto& [id, order] : exchange->bid_orders) {
            if (!order->removed) live.push_back({ORDER_TYPE::BIDORDER, order});
        }
        for (auto& [id, order] : exchange->ask_orders) {
            if (!order->removed) live.push_back({ORDER_TYPE::ASKORDER, order});
        }
        if (live.empty()) return;
        auto [type, order] = live[rng() % live.size()];
        // The id is a member of the derived order types, so it is read through the cast matching
        // the side.
        const u64 id = type == ORDER_TYPE::BIDORDER ? static_cast<BidOrder*>(order)->id.value
                                                    : static_cast<AskOrder*>(order)->id.value;
        const EXCHANGE_ACTION_RESULT result = exchange_cancel_order(exchange, order->owner_id, type, id);
        // Both OK and INTERNAL_FAILURE are accepted here; either way invariant_fault runs after
        // the step.
        ASSERT_TRUE(result == EXCHANGE_ACTION_RESULT::OK || result == EXCHANGE_ACTION_RESULT::INTERNAL_FAILURE);
    }

    // The tasks the last request made.
    void take_new_tasks(Exchange* exchange) {
        TestExchangeTasks& made = test_exchange_tasks();
        // tasks_seen is a cursor into the shared table, so each task is taken once, across every
        // request of the run.
        for (; tasks_seen < made.tasks.size(); ++tasks_seen) {
            const TestExchangeTask& task = made.tasks[tasks_seen];
            // A task marked removed was undone along with its request and never reaches the
            // pending lists.
            if (task.removed) continue;
            if (task.withdraw) {
                withdrawals.push_back(PendingWithdrawal{exchange, task.owner, task.item_class, task.amount});
            } else {
                deposits.push_back(PendingDeposit{exchange, task.owner, task.stack, task.item_class, task.amount});
            }
        }
    }

    void deliver_or_drop_deposit() {
        if (deposits.empty()) return;
        const std::size_t pick = rng() % deposits.size();
        const PendingDeposit d = deposits[pick];
        const u64 group = get_chunk(d.exchange->pos)->group->id.value;
        // One time in four the delivery is not tried at all and the task counts as cancelled.
        const bool delivered =
            rng() % 4 != 0 &&
            exchange_deposit_delivery(d.exchange, d.owner, d.stack, d.item_class, d.amount, tile_in_group(group, 3, 3));
        if (!delivered) {
            // The task is cancelled: its stack's reservation goes.
            if (ItemStack* stack = get_item(d.stack)) stack->state &= ~ITEM_STATE::RESERVED;
        }
        // The entry goes whether or not the delivery succeeded, since a failed delivery is handled
        // as a cancellation.
        deposits.erase(deposits.begin() + static_cast<std::ptrdiff_t>(pick));
    }

    void deliver_or_cancel_withdrawal() {
        if (withdrawals.empty()) return;
        const std::size_t pick = rng() % withdrawals.size();
        const PendingWithdrawal w = withdrawals[pick];
        const u64 group = get_chunk(w.exchange->pos)->group->id.value;
        bool done = false;
        switch (rng() % 3) {
            case 0:
                done = exchange_withdrawal_delivery(w.exchange, w.owner, w.item_class, w.amount, tile_in_group(group, 6, 5));
                // A real tile in the exchange's group must take the delivery, since the units were
                // reserved when the task was made.
                ASSERT_TRUE(done);
                break;
            case 1:
                // No ground to put it on: it stays pending, reserved.
                ASSERT_FALSE(exchange_withdrawal_delivery(w.exchange, w.owner, w.item_class, w.amount, world_tile{-9000, 3}));
                break;
            default:
                // A refused release leaves it for a later attempt.
                done = exchange_withdrawal_cancelled(w.exchange, w.owner, w.item_class, w.amount);
                break;
        }
        // A withdrawal not done stays listed, so invariant_fault keeps counting its still-reserved
        // units.
        if (done) withdrawals.erase(withdrawals.begin() + static_cast<std::ptrdiff_t>(pick));
    }

    void step() {
        // One refusal at a time, of whichever new stack comes next.
        if (rng() % 5 == 0) refused_attaches().countdown = 1;
        // Bands of the roll: 28 bids, 24 asks, 14 cancels, 7 deposit requests, 9 deposit outcomes,
        // 7 withdrawal requests, 11 withdrawal outcomes.
        const s64 roll = between(0, 99);
        Exchange* exchange = any_exchange();
        if (roll < 28) {
            // Results are ignored: a refused order is acceptable as long as the invariants still
            // hold afterwards.
            exchange_place_bid(exchange, any_player(), any_good(), between(1, 12), between(1, 8));
        } else if (roll < 52) {
            exchange_place_ask(exchange, any_player(), any_good(), between(1, 12), between(1, 8));
        } else if (roll < 66) {
            cancel_some_order();
        } else if (roll < 73) {
            const Type item = classes_with_gold()[rng() % 3];
            exchange_request_deposit(exchange, get_player(any_player()), item, between(1, 60));
            take_new_tasks(exchange);
        } else if (roll < 82) {
            deliver_or_drop_deposit();
        } else if (roll < 89) {
            const Type item = classes_with_gold()[rng() % 3];
            exchange_request_withdraw(exchange, get_player(any_player()), item, between(1, 30));
            take_new_tasks(exchange);
        } else {
            deliver_or_cancel_withdrawal();
        }
        // Journals are emptied after every step, so no recorded change outlives the step that made
        // it.
        forget_journals();
    }

    std::mt19937 rng;
    std::vector<Exchange*> exchanges;
    std::vector<PendingDeposit> deposits;
    std::vector<PendingWithdrawal> withdrawals;
    // Index of the next unseen entry in test_exchange_tasks().tasks.
    std::size_t tasks_seen = 0;
    std::map<Type, s64> totals_at_start;
};

TEST_P(ExchangeProperty, UnitsAreConservedAndReservationsMatchTheOrders) {
    s64 fills = 0;
    for (s64 n = 0; n < STEPS; ++n) {
        step();
        // An ASSERT inside step() only returns from step(), so the loop checks for a fatal failure
        // itself.
        if (HasFatalFailure()) return;
        const std::string fault = invariant_fault();
        ASSERT_EQ(fault, "") << "step " << n;
        if (n % LINK_CHECK_EVERY == 0) {
            ASSERT_EQ(item_links_fault(), "") << "step " << n;
        }
    }
    for (Exchange* exchange : exchanges) {
        // The fills in every book of every exchange, summed over the tradeable types.
        for (ITEM_TYPE item : EXCHANGE_TRADEABLE_ITEM_TYPES) fills += get_orderbook(exchange, item)->fillbook.size();
    }
    // More than 50 fills shows the walk really matched orders rather than only placing them.
    EXPECT_GT(fills, 50) << "the run traded";
    // At least one attach went through the refusing hook, so the refusals set in step() could take
    // effect.
    EXPECT_GT(refused_attaches().attempts, 0);
}

// Three seeds give three independent instances of the same walk.
INSTANTIATE_TEST_SUITE_P(Seeds, ExchangeProperty, ::testing::Values(1u, 7u, 2024u));

}  // namespace
}  // namespace tamrik

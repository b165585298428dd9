// The exchange query answers on a placed exchange: only live orders, the
// newest fills of every book in the fixed item order, the player's own
// stacks with their slots, and the cut at the readers' limit (free stacks
// kept first) with its warning.
#include <gtest/gtest.h>

#include <string>

#include "server/adapters/rpc/exchange_queries.h"
#include "tests/game/economy/exchange_test_support.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

// Gives these tests the exchange fixture's helpers: make_exchange, the order and stack builders,
// and the ALICE and BOB players.
class ExchangeQueries : public ExchangeTest {};

TEST_F(ExchangeQueries, OrdersAnswersHoldOnlyLiveOrders) {
    Exchange* exchange = make_exchange();
    BidOrder* kept = add_and_insert_bid(exchange, ITEM_TYPE::LOG, ALICE, 5, 2);
    BidOrder* gone = add_and_insert_bid(exchange, ITEM_TYPE::BERRY, BOB, 3, 1);
    AskOrder* ask = add_and_insert_ask(exchange, ITEM_TYPE::LOG, BOB, 9, 4);
    ASSERT_TRUE(kept && gone && ask);
    // Flagged removed: kept in the table until persisted, no longer an order.
    gone->removed = true;
    // Only the order from the bid and ask tables that is not flagged removed may appear: one bid
    // at price 5 and one ask of volume 4.
    const std::vector<BidOrder> bids = exchange_bid_orders_answer(*exchange);
    ASSERT_EQ(bids.size(), 1u);
    EXPECT_EQ(bids[0].id, kept->id);
    EXPECT_EQ(bids[0].price, 5);
    const std::vector<AskOrder> asks = exchange_ask_orders_answer(*exchange);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].volume, 4);
    // Puts the order back to live before the test ends, so the table is left as it was built.
    gone->removed = false;
}

TEST_F(ExchangeQueries, OrdersPastTheLimitAreCutWithAWarning) {
    Exchange* exchange = make_exchange();
    // The loop is inclusive, so it inserts EXCHANGE_SNAPSHOT_MAX_ENTRIES + 1 bids, 4097 by the
    // expected line, with prices cycling through 1..50 by 1 + i % 50.
    for (s64 i = 0; i <= EXCHANGE_SNAPSHOT_MAX_ENTRIES; ++i) {
        ASSERT_NE(add_and_insert_bid(exchange, ITEM_TYPE::LOG, ALICE, 1 + i % 50, 1), nullptr);
    }
    test::LogCapture capture;
    // The answer is cut to exactly the limit, and that cut writes one warning giving the kept and
    // total counts.
    EXPECT_EQ(static_cast<s64>(exchange_bid_orders_answer(*exchange).size()), EXCHANGE_SNAPSHOT_MAX_ENTRIES);
    ASSERT_EQ(capture.size(), 1);
    EXPECT_EQ(capture.texts()[0], "Cut the bid-order snapshot of exchange " + std::to_string(exchange->id.value) +
                                      " to 4096 of 4097 orders.");
    test::LogCapture quiet;
    // The ask side has no orders, so its answer is empty; a warning is written only when a
    // snapshot is cut.
    EXPECT_TRUE(exchange_ask_orders_answer(*exchange).empty());
    EXPECT_EQ(quiet.size(), 0);
}

TEST_F(ExchangeQueries, TransactionsAreTheNewestOfEachBookInItemOrder) {
    Exchange* exchange = make_exchange();
    // An exchange with no fills gives an empty answer rather than one entry per book.
    EXPECT_TRUE(exchange_transactions_answer(*exchange).empty());
    constexpr s64 berry_fills = 20;
    // Fills prices 1..20 on the berry book, oldest first, so the newest ones carry the highest
    // prices.
    for (s64 price = 1; price <= berry_fills; ++price) {
        insert_and_add_transaction(get_orderbook(exchange, ITEM_TYPE::BERRY), price, 1, exchange, berries(), ALICE,
                                   BOB);
    }
    // Berry's book comes first in the item order, Log's fourth.
    insert_and_add_transaction(get_orderbook(exchange, ITEM_TYPE::LOG), 100, 2, exchange, logs(), BOB, ALICE);
    const std::vector<Transaction> fills = exchange_transactions_answer(*exchange);
    // The berry book is cut to its newest EXCHANGE_TRANSACTIONS_PER_BOOK fills, and the log book
    // adds its single fill. The count check assumes the per-book limit is at most 20.
    ASSERT_EQ(static_cast<s64>(fills.size()), EXCHANGE_TRANSACTIONS_PER_BOOK + 1);
    for (s64 i = 0; i < EXCHANGE_TRANSACTIONS_PER_BOOK; ++i) {
        // Kept fills run oldest to newest: entry i has price 21 - N + i, where N is the per-book
        // limit, so the last berry entry is 20.
        EXPECT_EQ(fills[static_cast<size_t>(i)].price, berry_fills - EXCHANGE_TRANSACTIONS_PER_BOOK + 1 + i);
    }
    EXPECT_EQ(fills.back().price, 100);
}

TEST_F(ExchangeQueries, ItemsAreThePlayersOwnWithTheirSlots) {
    Exchange* exchange = make_exchange();
    // A player with no stacks gets an empty answer.
    EXPECT_TRUE(exchange_items_answer(*exchange, ALICE).stacks.empty());
    const item_id reserved = put_stack(exchange, ALICE, gold(), 40, ITEM_STATE::RESERVED);
    // Bob's gold must not appear in Alice's answer.
    put_stack(exchange, BOB, gold(), 7);
    const item_id free = put_stack(exchange, ALICE, logs(), 3);
    const ExchangeItemsAnswer answer = exchange_items_answer(*exchange, ALICE);
    ASSERT_EQ(answer.stacks.size(), 2u);
    ASSERT_EQ(answer.slots.size(), 2u);
    // Free first, though it came later.
    EXPECT_EQ(answer.stacks[0].id, free);
    EXPECT_EQ(answer.stacks[1].id, reserved);
    for (size_t i = 0; i < answer.stacks.size(); ++i) {
        // Slots run parallel to stacks: the slot at index i belongs to the stack at index i.
        EXPECT_EQ(answer.slots[i].stack_id, answer.stacks[i].id);
        EXPECT_EQ(answer.stacks[i].owner_id, ALICE);
    }
}

// A small limit stands for the readers' 4096: attaching that many stacks
// takes seconds in checked builds.
TEST_F(ExchangeQueries, ItemsPastTheLimitKeepFreeStacksFirst) {
    // Passed as the answer's third argument, in place of the default limit.
    constexpr s64 limit = 3;
    Exchange* exchange = make_exchange();
    // Three reserved stacks first, then two free ones, five in all. A cut at 3 must keep both free
    // stacks, though they came last, plus one reserved stack.
    for (s64 i = 0; i < limit; ++i) put_stack(exchange, ALICE, gold(), 1, ITEM_STATE::RESERVED);
    const item_id free_a = put_stack(exchange, ALICE, logs(), 1);
    const item_id free_b = put_stack(exchange, ALICE, berries(), 1);
    test::LogCapture capture;
    const ExchangeItemsAnswer answer = exchange_items_answer(*exchange, ALICE, limit);
    ASSERT_EQ(static_cast<s64>(answer.stacks.size()), limit);
    EXPECT_EQ(answer.slots.size(), answer.stacks.size());
    EXPECT_EQ(answer.stacks[0].id, free_a);
    EXPECT_EQ(answer.stacks[1].id, free_b);
    EXPECT_TRUE(has_flag(answer.stacks[2].state, ITEM_STATE::RESERVED));
    ASSERT_EQ(capture.size(), 1);
    // The line names player 1, so the test relies on ALICE's id being 1.
    EXPECT_EQ(capture.texts()[0], "Cut the exchange-items snapshot of exchange " +
                                      std::to_string(exchange->id.value) +
                                      " for player 1 to 3 of 5 stacks, free stacks first.");
    test::LogCapture quiet;
    // Without the explicit limit all five stacks fit, and nothing is logged.
    EXPECT_EQ(exchange_items_answer(*exchange, ALICE).stacks.size(), 5u);
    EXPECT_EQ(quiet.size(), 0);
}

}  // namespace
}  // namespace tamrik

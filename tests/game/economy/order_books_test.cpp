// Placing, matching, settling and cancelling orders on one exchange, with the
// values of the worked cases: price improvement, a sweep over three levels,
// a resting bid met by a cheaper ask, time priority within a level, and the
// failures (refused requests, a settlement that cannot finish, a cancel whose
// release is refused).

#include <gtest/gtest.h>

#include "exchange_test_support.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

using OP = CommittedWorldOperation;

// Fixture: each test gets a new exchange from make_exchange, and log_book points at that
// exchange's book for logs, which every case here trades in.
class OrderBooks : public ExchangeTest {
protected:
    // The base setup runs first, so the exchange is made after whatever ExchangeTest::SetUp
    // prepares; log_book is looked up only once the exchange exists.
    void SetUp() override {
        ExchangeTest::SetUp();
        exchange = make_exchange();
        log_book = get_orderbook(exchange, ITEM_TYPE::LOG);
    }

    // The one live order of the side, by its level's head.
    BidOrder* top_bid() { return get_best_bid(log_book); }
    AskOrder* top_ask() { return get_best_ask(log_book); }
    // Scans every bid in the exchange's table and returns the last one not marked removed, or
    // nullptr when none is live. Removed orders stay in the table until their removal is
    // projected, so the flag must be checked; callers use this only where at most one bid can be
    // live.
    BidOrder* only_bid() {
        BidOrder* found = nullptr;
        for (auto& [id, order] : exchange->bid_orders) {
            if (!order->removed) found = order;
        }
        return found;
    }

    // Set in SetUp; log_book is found through this exchange.
    Exchange* exchange = nullptr;
    OrderBook* log_book = nullptr;
};

// A new exchange has all eight books empty, and each book maps back from its item type to itself
// through order_book_for_item_type.
TEST_F(OrderBooks, RecordsOfANewExchangeAndTheBookLookups) {
    const OrderBook* books[] = {&exchange->books.berry,     &exchange->books.ironoreitem, &exchange->books.itembed,
                                &exchange->books.itemwheat, &exchange->books.log,         &exchange->books.rawmeat,
                                &exchange->books.bread,     &exchange->books.flour};
    for (const OrderBook* book : books) {
        EXPECT_TRUE(book->bidbook.tree.empty() && book->askbook.tree.empty() && book->fillbook.empty());
        EXPECT_EQ(order_book_for_item_type(&exchange->books, item_type_of(book->item_type)), book);
    }
    // The order tables and the item slots also start empty.
    EXPECT_TRUE(exchange->bid_orders.empty() && exchange->ask_orders.empty() && exchange->item_slots.slots.empty());
    // Gold, axes, pickaxes and NONE have no book, so the lookup gives nullptr; the item type is
    // streamed as an int when a case fails.
    for (ITEM_TYPE none : {ITEM_TYPE::GOLD, ITEM_TYPE::AXE, ITEM_TYPE::PICKAXE, ITEM_TYPE::NONE}) {
        EXPECT_EQ(order_book_for_item_type(&exchange->books, none), nullptr) << static_cast<int>(none);
    }
    // A default Transaction carries -1.0 as its game_created value.
    EXPECT_EQ(Transaction{}.game_created, -1.0);
    // Bid ids count up from 1 by one per allocation, and reset_exchange_id_counters starts them at
    // 1 again.
    EXPECT_EQ(allocate_bid_order_id(), bid_order_id{1});
    EXPECT_EQ(allocate_bid_order_id(), bid_order_id{2});
    reset_exchange_id_counters();
    EXPECT_EQ(allocate_bid_order_id(), bid_order_id{1});
}

TEST_F(OrderBooks, RefusedRequestsChangeNothing) {
    put_stack(exchange, ALICE, gold(), 100);
    put_stack(exchange, ALICE, logs(), 5);
    // The first case builds an overflow: max is odd, so (max / 2 + 1) * 2 is max + 1, one past the
    // s64 range.
    const s64 max = std::numeric_limits<s64>::max();
    struct Case {
        const char* name;
        bool bid;
        player_id player;
        Type item;
        s64 price;
        s64 volume;
        EXCHANGE_ACTION_RESULT expected;
    };
    // Each case fails exactly one check: a bad price, volume, item or player gives
    // INVALID_REQUEST. A bid of 11 x 10 = 110 against Alice's 100 gold gives INSUFFICIENT_GOLD.
    // Asks of 6 logs against her 5, or of berries she does not hold, give INSUFFICIENT_ITEMS.
    const Case cases[] = {
        {"price x volume past the s64 maximum", true, ALICE, logs(), max / 2 + 1, 2, EXCHANGE_ACTION_RESULT::INVALID_REQUEST},
        {"price 0", true, ALICE, logs(), 0, 1, EXCHANGE_ACTION_RESULT::INVALID_REQUEST},
        {"volume 0", false, ALICE, logs(), 1, 0, EXCHANGE_ACTION_RESULT::INVALID_REQUEST},
        {"gold is the money", true, ALICE, gold(), 1, 1, EXCHANGE_ACTION_RESULT::INVALID_REQUEST},
        {"axes are not traded", false, ALICE, class_type<Axe>(), 1, 1, EXCHANGE_ACTION_RESULT::INVALID_REQUEST},
        {"pickaxes are not traded", true, ALICE, class_type<Pickaxe>(), 1, 1, EXCHANGE_ACTION_RESULT::INVALID_REQUEST},
        {"unknown player", true, player_id{77}, logs(), 1, 1, EXCHANGE_ACTION_RESULT::INVALID_REQUEST},
        {"too little gold", true, ALICE, logs(), 11, 10, EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD},
        {"too few logs", false, ALICE, logs(), 1, 6, EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS},
        {"no berries", false, ALICE, berries(), 1, 1, EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS},
    };
    // Clears the journal so the zero size checked after the loop shows that none of the refusals
    // recorded anything.
    forget_journals();
    for (const Case& c : cases) {
        const EXCHANGE_ACTION_RESULT result = c.bid ? exchange_place_bid(exchange, c.player, c.item, c.price, c.volume)
                                                    : exchange_place_ask(exchange, c.player, c.item, c.price, c.volume);
        EXPECT_EQ(result, c.expected) << c.name;
    }
    // A null exchange is refused the same way as a bad request.
    EXPECT_EQ(exchange_place_bid(nullptr, ALICE, logs(), 1, 1), EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
    EXPECT_EQ(journal_size(), 0);
    // Neither order table, nor Alice's free gold or logs, changed across all refusals.
    EXPECT_TRUE(exchange->bid_orders.empty() && exchange->ask_orders.empty());
    EXPECT_EQ(free_of(exchange, ALICE, gold()), 100);
    EXPECT_EQ(free_of(exchange, ALICE, logs()), 5);
}

// A bid at 10 for 5 meets a resting ask at 8 for 3.
TEST_F(OrderBooks, PriceImprovementGoesBackToTheBuyer) {
    // Alice's 50 gold is exactly the 10 x 5 her bid reserves.
    put_stack(exchange, ALICE, gold(), 50);
    put_stack(exchange, BOB, logs(), 3);
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 8, 3), EXCHANGE_ACTION_RESULT::OK);
    const AskOrder* ask = top_ask();
    ASSERT_NE(ask, nullptr);
    // The resting ask was journalled as a CREATE when placed; the journal is then cleared so the
    // checks after the bid see only what the bid did.
    EXPECT_EQ(order_op(exchange, ORDER_TYPE::ASKORDER, ask->id.value), OP::CREATE);
    forget_journals();

    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 10, 5), EXCHANGE_ACTION_RESULT::OK);
    // The fill happens at the resting ask's price 8, not the bid's 10, and only for the 3 the ask
    // offers.
    ASSERT_EQ(log_book->fillbook.size(), 1u);
    const Transaction& fill = log_book->fillbook[0];
    EXPECT_EQ(fill.price, 8);
    EXPECT_EQ(fill.volume, 3);
    EXPECT_EQ(fill.buyer_id, ALICE);
    EXPECT_EQ(fill.seller_id, BOB);
    // The transaction is recorded under its own id and the exchange's id.
    EXPECT_NE(recorded(CommittedWorldObjectKind::EXCHANGE_TRANSACTION, fill.id.value, exchange->id.value), nullptr);
    // The fully filled ask is journalled as destroyed and flagged removed; its pointer is still
    // read here because the order stays in the exchange's table.
    EXPECT_EQ(order_op(exchange, ORDER_TYPE::ASKORDER, ask->id.value), OP::DESTROY);
    EXPECT_TRUE(ask->removed);

    // 30 of the 50 reserved left; 6 came back free, the rest stays reserved.
    EXPECT_EQ(reserved_of(exchange, ALICE, gold()), 20);
    EXPECT_EQ(free_of(exchange, ALICE, gold()), 6);
    EXPECT_EQ(free_of(exchange, ALICE, logs()), 3);
    // Bob receives 8 x 3 = 24 gold, and none of his logs remain reserved.
    EXPECT_EQ(free_of(exchange, BOB, gold()), 24);
    EXPECT_EQ(reserved_of(exchange, BOB, logs()), 0);
    // The unfilled 2 of the bid rest at 10. Because the journal was cleared before the bid was
    // placed, its journal entry is a CREATE, not an UPDATE.
    const BidOrder* rest = only_bid();
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->volume, 2);
    EXPECT_EQ(rest->price, 10);
    EXPECT_EQ(order_op(exchange, ORDER_TYPE::BIDORDER, rest->id.value), OP::CREATE);
    // Both traders' asset records were written by the settlement.
    EXPECT_NE(recorded(CommittedWorldObjectKind::EXCHANGE_ASSETS, ALICE.value, exchange->id.value), nullptr);
    EXPECT_NE(recorded(CommittedWorldObjectKind::EXCHANGE_ASSETS, BOB.value, exchange->id.value), nullptr);
    EXPECT_EQ(exchange_books_fault(exchange), "");
}

// A bid at 12 for 10 against asks of 3 at 10, 4 at 11 and 5 at 13.
TEST_F(OrderBooks, ABidSweepsTheLevelsItReaches) {
    // Alice's 120 gold is exactly 12 x 10; Bob's 12 logs cover the three asks 3 + 4 + 5.
    put_stack(exchange, ALICE, gold(), 120);
    put_stack(exchange, BOB, logs(), 12);
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 10, 3), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 11, 4), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 13, 5), EXCHANGE_ACTION_RESULT::OK);
    // The ids are sorted so the indexes below can be read as the asks at 10, 11 and 13 in
    // placement order.
    std::vector<u64> ask_ids;
    for (auto& [id, order] : exchange->ask_orders) ask_ids.push_back(id.value);
    std::sort(ask_ids.begin(), ask_ids.end());
    forget_journals();

    // The bid reaches the levels at 10 and 11, both at or under its limit of 12. The level at 13
    // is above it, so it stays and the remaining 10 - 3 - 4 = 3 rest at 12.
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 12, 10), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(log_book->fillbook.size(), 2u);
    EXPECT_EQ(log_book->fillbook[0].price, 10);
    EXPECT_EQ(log_book->fillbook[0].volume, 3);
    EXPECT_EQ(log_book->fillbook[1].price, 11);
    EXPECT_EQ(log_book->fillbook[1].volume, 4);
    EXPECT_EQ(order_op(exchange, ORDER_TYPE::ASKORDER, ask_ids[0]), OP::DESTROY);
    EXPECT_EQ(order_op(exchange, ORDER_TYPE::ASKORDER, ask_ids[1]), OP::DESTROY);
    // The ask at 13 is untouched, so it has no journal entry.
    EXPECT_EQ(order_op(exchange, ORDER_TYPE::ASKORDER, ask_ids[2]), OP::NONE);
    ASSERT_NE(top_ask(), nullptr);
    EXPECT_EQ(top_ask()->price, 13);
    // The price improvement returned free is 2 x 3 + 1 x 4 = 10, and the rest reserves 3 x 12 =
    // 36. With the 74 paid to Bob, that accounts for all 120.
    EXPECT_EQ(free_of(exchange, ALICE, gold()), (12 - 10) * 3 + (12 - 11) * 4);
    EXPECT_EQ(reserved_of(exchange, ALICE, gold()), 36);
    const BidOrder* rest = only_bid();
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(rest->volume, 3);
    EXPECT_EQ(order_op(exchange, ORDER_TYPE::BIDORDER, rest->id.value), OP::CREATE);
    // Bob's proceeds are 10 x 3 plus 11 x 4.
    EXPECT_EQ(free_of(exchange, BOB, gold()), 30 + 44);
    EXPECT_EQ(exchange_books_fault(exchange), "");
}

// An ask at 8 for 3 against a resting bid at 10 for 5.
TEST_F(OrderBooks, AnAskTradesAtTheRestingBidsPrice) {
    // The bid of 10 x 5 reserves all of Alice's 50 gold.
    put_stack(exchange, ALICE, gold(), 50);
    put_stack(exchange, BOB, logs(), 3);
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 10, 5), EXCHANGE_ACTION_RESULT::OK);
    const BidOrder* bid = top_bid();
    forget_journals();
    // An incoming ask trades at the resting bid's 10, so the seller, not the buyer, gets the
    // better price. Bob receives 30, Alice gets nothing back free, and 2 x 10 = 20 stays reserved.
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 8, 3), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(log_book->fillbook.size(), 1u);
    EXPECT_EQ(log_book->fillbook[0].price, 10);
    EXPECT_EQ(bid->volume, 2);
    // The bid survives with volume 2, so it is journalled as an UPDATE.
    EXPECT_EQ(order_op(exchange, ORDER_TYPE::BIDORDER, bid->id.value), OP::UPDATE);
    // The only ask placed, read from the table although it is already removed.
    const AskOrder* ask = exchange->ask_orders.begin()->second;
    EXPECT_TRUE(ask->removed);
    EXPECT_EQ(order_op(exchange, ORDER_TYPE::ASKORDER, ask->id.value), OP::DESTROY);
    EXPECT_EQ(free_of(exchange, BOB, gold()), 30);
    EXPECT_EQ(reserved_of(exchange, ALICE, gold()), 20);
    EXPECT_EQ(free_of(exchange, ALICE, gold()), 0);
}

TEST_F(OrderBooks, OrdersOfOnePriceFillInPlacementOrder) {
    put_stack(exchange, ALICE, gold(), 100);
    put_stack(exchange, BOB, logs(), 2);
    put_stack(exchange, CAROL, logs(), 2);
    // Both asks at 5 join one level, whose volume is the sum, 4.
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 5, 2), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_ask(exchange, CAROL, logs(), 5, 2), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(log_book->askbook.tree.size(), 1u);
    EXPECT_EQ(log_book->askbook.tree[0]->volume, 4);

    // A bid for 3 at 5 takes Bob's 2 first because he placed first, then 1 of Carol's.
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 5, 3), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(log_book->fillbook.size(), 2u);
    EXPECT_EQ(log_book->fillbook[0].seller_id, BOB);
    EXPECT_EQ(log_book->fillbook[0].volume, 2);
    EXPECT_EQ(log_book->fillbook[1].seller_id, CAROL);
    EXPECT_EQ(log_book->fillbook[1].volume, 1);
    ASSERT_NE(top_ask(), nullptr);
    EXPECT_EQ(top_ask()->owner_id, CAROL);
    // The level's volume drops from 4 to 1, and Carol's order is now its head.
    EXPECT_EQ(log_book->askbook.tree[0]->volume, 1);

    // The level goes with its last order.
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 5, 1), EXCHANGE_ACTION_RESULT::OK);
    // The filled level is gone both from the tree and from asklevels.
    EXPECT_TRUE(log_book->askbook.tree.empty());
    EXPECT_TRUE(log_book->asklevels.empty());
    EXPECT_EQ(exchange_books_fault(exchange), "");
}

TEST_F(OrderBooks, OrdersThatDoNotCrossBothRest) {
    put_stack(exchange, ALICE, gold(), 100);
    put_stack(exchange, ALICE, logs(), 5);
    forget_journals();
    // A bid at 10 and an ask at 11 do not cross, so both rest, each journalled as a CREATE.
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 10, 2), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_ask(exchange, ALICE, logs(), 11, 2), EXCHANGE_ACTION_RESULT::OK);
    EXPECT_TRUE(log_book->fillbook.empty());
    EXPECT_EQ(order_op(exchange, ORDER_TYPE::BIDORDER, top_bid()->id.value), OP::CREATE);
    EXPECT_EQ(order_op(exchange, ORDER_TYPE::ASKORDER, top_ask()->id.value), OP::CREATE);

    // One player's own orders match each other like any others.
    ASSERT_EQ(exchange_place_ask(exchange, ALICE, logs(), 9, 1), EXCHANGE_ACTION_RESULT::OK);
    // The ask at 9 crosses Alice's own bid and trades at the bid's 10.
    ASSERT_EQ(log_book->fillbook.size(), 1u);
    EXPECT_EQ(log_book->fillbook[0].buyer_id, ALICE);
    EXPECT_EQ(log_book->fillbook[0].seller_id, ALICE);
    EXPECT_EQ(log_book->fillbook[0].price, 10);
    // With the same buyer and seller, her totals of logs and gold, free plus reserved, stay at 5
    // and 100.
    EXPECT_EQ(free_of(exchange, ALICE, logs()) + reserved_of(exchange, ALICE, logs()), 5);
    EXPECT_EQ(free_of(exchange, ALICE, gold()) + reserved_of(exchange, ALICE, gold()), 100);
    EXPECT_EQ(exchange_books_fault(exchange), "");
}

TEST_F(OrderBooks, CancellingReleasesWhatIsLeftAndRefusesOthers) {
    put_stack(exchange, ALICE, gold(), 50);
    put_stack(exchange, BOB, logs(), 2);
    // The ask of 2 at 10 fills against the bid at once, leaving the bid 3 at 10 with 30 gold
    // reserved and Bob's ask removed.
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 10, 5), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 10, 2), EXCHANGE_ACTION_RESULT::OK);
    BidOrder* bid = top_bid();
    ASSERT_EQ(bid->volume, 3);
    const u64 bid_id = bid->id.value;
    const u64 ask_id = exchange->ask_orders.begin()->first.value;

    // Refused cancels: a player who does not own the order, ORDER_TYPE::NONE, the wrong order type
    // for the id, an already filled order, and an unknown player.
    EXPECT_EQ(exchange_cancel_order(exchange, BOB, ORDER_TYPE::BIDORDER, bid_id), EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
    EXPECT_EQ(exchange_cancel_order(exchange, ALICE, ORDER_TYPE::NONE, bid_id), EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
    EXPECT_EQ(exchange_cancel_order(exchange, ALICE, ORDER_TYPE::ASKORDER, bid_id), EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
    EXPECT_EQ(exchange_cancel_order(exchange, BOB, ORDER_TYPE::ASKORDER, ask_id), EXCHANGE_ACTION_RESULT::INVALID_REQUEST)
        << "a filled order is removed";
    EXPECT_EQ(exchange_cancel_order(exchange, player_id{77}, ORDER_TYPE::BIDORDER, bid_id),
              EXCHANGE_ACTION_RESULT::INVALID_REQUEST);
    // Projecting the removal of a live order is refused.
    EXPECT_FALSE(remove_projected_exchange_order(exchange, ORDER_TYPE::BIDORDER, bid_id)) << "still live";
    forget_journals();

    // Cancelling releases the 30 still reserved. The other 20 went to Bob, so 30 is Alice's free
    // gold, and the order keeps volume 3 though removed.
    EXPECT_EQ(exchange_cancel_order(exchange, ALICE, ORDER_TYPE::BIDORDER, bid_id), EXCHANGE_ACTION_RESULT::OK);
    EXPECT_TRUE(bid->removed);
    EXPECT_EQ(bid->volume, 3);
    EXPECT_EQ(reserved_of(exchange, ALICE, gold()), 0);
    EXPECT_EQ(free_of(exchange, ALICE, gold()), 30);
    EXPECT_TRUE(log_book->bidbook.tree.empty());
    EXPECT_EQ(order_op(exchange, ORDER_TYPE::BIDORDER, bid_id), OP::DESTROY);
    // Cancelling an order already removed is refused.
    EXPECT_EQ(exchange_cancel_order(exchange, ALICE, ORDER_TYPE::BIDORDER, bid_id), EXCHANGE_ACTION_RESULT::INVALID_REQUEST);

    // A removed order leaves its table only once its removal is projected.
    EXPECT_FALSE(remove_projected_exchange_order(exchange, ORDER_TYPE::NONE, bid_id));
    // With the right type the removal is projected, and afterwards the id no longer resolves.
    EXPECT_TRUE(remove_projected_exchange_order(exchange, ORDER_TYPE::BIDORDER, bid_id));
    EXPECT_EQ(get_bid_order(exchange, bid_order_id{bid_id}), nullptr);
}

TEST_F(OrderBooks, AMiddleOrderLeavesItsQueueLinked) {
    put_stack(exchange, ALICE, gold(), 100);
    // Three bids at 7 for 1, 2 and 3 share one level, linked through next in placement order.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 7, 1 + i), EXCHANGE_ACTION_RESULT::OK);
    std::vector<u64> ids;
    for (BidOrder* o = top_bid(); o; o = o->next) ids.push_back(o->id.value);
    ASSERT_EQ(ids.size(), 3u);
    // Cancelling the middle one links the first directly to the third, and the level's volume
    // loses the middle's 2.
    ASSERT_EQ(exchange_cancel_order(exchange, ALICE, ORDER_TYPE::BIDORDER, ids[1]), EXCHANGE_ACTION_RESULT::OK);
    EXPECT_EQ(top_bid()->id.value, ids[0]);
    EXPECT_EQ(top_bid()->next->id.value, ids[2]);
    EXPECT_EQ(log_book->bidbook.tree[0]->volume, 1 + 3);
    EXPECT_EQ(exchange_books_fault(exchange), "");
}

// The second seller's proceeds need a new stack, which the exchange refuses:
// that fill changes nothing, the incoming bid leaves the book with its gold
// released, the first fill stands.
TEST_F(OrderBooks, AFailedSettlementUndoesItsFillAndTakesTheIncomingOrderOut) {
    put_stack(exchange, ALICE, gold(), 24);   // reserved whole by the bid
    put_stack(exchange, ALICE, gold(), 100);  // takes her refund and release
    put_stack(exchange, ALICE, logs(), 1);    // takes the logs she buys
    put_stack(exchange, BOB, logs(), 2);
    put_stack(exchange, BOB, gold(), 1);  // takes his proceeds
    put_stack(exchange, CAROL, logs(), 2);
    // Bob asks 2 at 5 and Carol 2 at 6. Carol holds no gold stack, so paying her proceeds needs a
    // new stack.
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 5, 2), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_ask(exchange, CAROL, logs(), 6, 2), EXCHANGE_ACTION_RESULT::OK);
    test::LogCapture log;
    // Attach refusals are armed before the bid. The attempts count shows that one new stack was
    // asked for during it.
    refused_attaches().countdown = 1;
    // The bid of 4 at 6 reserves 24. Bob's 2 at 5 fill first; Carol's fill cannot settle, so the
    // call reports INTERNAL_FAILURE and logs one failure line.
    EXPECT_EQ(exchange_place_bid(exchange, ALICE, logs(), 6, 4), EXCHANGE_ACTION_RESULT::INTERNAL_FAILURE);
    EXPECT_EQ(refused_attaches().attempts, 1) << "Carol's proceeds were the one new stack";
    ASSERT_EQ(log_book->fillbook.size(), 1u) << "the first fill stands";
    EXPECT_EQ(log_book->fillbook[0].seller_id, BOB);
    EXPECT_EQ(log.count("Exchange settlement failed exchange="), 1);
    // Carol's ask rests as it was; Alice's remainder is gone with its gold.
    ASSERT_NE(top_ask(), nullptr);
    EXPECT_EQ(top_ask()->owner_id, CAROL);
    EXPECT_EQ(top_ask()->volume, 2);
    EXPECT_EQ(reserved_of(exchange, CAROL, logs()), 2);
    EXPECT_EQ(free_of(exchange, CAROL, gold()), 0);
    EXPECT_EQ(top_bid(), nullptr);
    EXPECT_EQ(reserved_of(exchange, ALICE, gold()), 0);
    // Alice's 124 gold lost only the 10 paid to Bob: her refund and the released remainder both
    // came back free. Her logs are the 1 she had plus the 2 she bought.
    EXPECT_EQ(free_of(exchange, ALICE, gold()), 124 - 10);
    EXPECT_EQ(free_of(exchange, ALICE, logs()), 3);
    // Bob has his 1 gold plus 2 x 5.
    EXPECT_EQ(free_of(exchange, BOB, gold()), 11);
    EXPECT_EQ(exchange_books_fault(exchange), "");
}

// When even the release of the remainder is refused, the remainder stays in
// the book, backed by its reservation, and can be cancelled later.
TEST_F(OrderBooks, ARemainderThatCannotBeReleasedStaysLive) {
    // Alice's 10 gold are reserved whole by the bid of 1 x 10, which rests below Carol's ask at 6.
    put_stack(exchange, ALICE, gold(), 10);
    put_stack(exchange, CAROL, logs(), 2);
    ASSERT_EQ(exchange_place_ask(exchange, CAROL, logs(), 6, 2), EXCHANGE_ACTION_RESULT::OK);
    // The first stack is reserved whole by a low bid, the second by the bid
    // that crosses; releasing 6 of the first stack's 10 needs a split.
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 1, 10), EXCHANGE_ACTION_RESULT::OK);
    // A second stack of 6 is reserved whole by the crossing bid of 6 x 1.
    put_stack(exchange, ALICE, gold(), 6);
    test::LogCapture log;
    // Every attach is now refused, so Carol's settlement fails and the remainder's release fails
    // too.
    refused_attaches().always = true;
    EXPECT_EQ(exchange_place_bid(exchange, ALICE, logs(), 6, 1), EXCHANGE_ACTION_RESULT::INTERNAL_FAILURE);
    EXPECT_EQ(log.count("Exchange settlement failed exchange="), 1);
    EXPECT_EQ(log.count("Exchange order kept after a failed settlement exchange="), 1);
    // Both reservations stay in place: 10 for the low bid and 6 for the kept one.
    EXPECT_EQ(reserved_of(exchange, ALICE, gold()), 10 + 6);
    // The kept bid at 6 meets Carol's ask at 6, so the book is left crossed, and order_book_fault
    // is still expected to report the same as a sound book.
    EXPECT_TRUE(order_book_crossed(*log_book));
    EXPECT_EQ(order_book_fault(*log_book), "");
    const BidOrder* kept = top_bid();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->price, 6);
    // The kept bid keeps the CREATE it was journalled with when placed.
    EXPECT_EQ(order_op(exchange, ORDER_TYPE::BIDORDER, kept->id.value), OP::CREATE);
    refused_attaches().always = false;
    // Once attaches are allowed again, the cancel releases the 6 and leaves the low bid's 10
    // reserved.
    EXPECT_EQ(exchange_cancel_order(exchange, ALICE, ORDER_TYPE::BIDORDER, kept->id.value), EXCHANGE_ACTION_RESULT::OK);
    EXPECT_EQ(reserved_of(exchange, ALICE, gold()), 10);
    EXPECT_EQ(free_of(exchange, ALICE, gold()), 6);
    EXPECT_EQ(exchange_books_fault(exchange), "");
}

TEST_F(OrderBooks, ACancelWhoseReleaseIsRefusedChangesNothing) {
    put_stack(exchange, ALICE, gold(), 10);
    // 4 split off and reserved, then the remaining 6 reserved whole: no free
    // gold is left, and releasing 4 from the first reserved stack (6) needs a
    // new stack.
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 1, 4), EXCHANGE_ACTION_RESULT::OK);
    // The second bid takes the remaining whole stack, so Alice has no free gold left.
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 1, 6), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(free_of(exchange, ALICE, gold()), 0);
    // Time priority puts the first bid, for 4, at the head.
    BidOrder* first = top_bid();
    ASSERT_EQ(first->volume, 4);
    forget_journals();
    test::LogCapture log;
    refused_attaches().always = true;
    // Because the release is refused, the cancel fails and logs once. The order stays live, both
    // reservations stay, and the journal records nothing.
    EXPECT_EQ(exchange_cancel_order(exchange, ALICE, ORDER_TYPE::BIDORDER, first->id.value),
              EXCHANGE_ACTION_RESULT::INTERNAL_FAILURE);
    EXPECT_EQ(log.count("Exchange cancel could not release exchange="), 1);
    EXPECT_FALSE(first->removed);
    EXPECT_EQ(reserved_of(exchange, ALICE, gold()), 10);
    EXPECT_EQ(journal_size(), 0);
    EXPECT_EQ(exchange_books_fault(exchange), "");
}

}  // namespace
}  // namespace tamrik

// The exchange projections without a database: who receives which message,
// what the economy mirror is told, which persistence marks are made, the
// subscription table's rules, and the restore from loaded caches.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/adapters/economy/exchange_projections.h"
#include "server/adapters/exchange_subscriptions.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/adapters/player_sessions.h"
#include "server/database/exchange_caches.h"
#include "tests/game/economy/exchange_test_support.h"
#include "tests/support/log_capture.h"

namespace tamrik {
namespace {

using OP = CommittedWorldOperation;

// What the outputs were asked to do, one line each.
std::vector<std::string>& sent() {
    // A function-local static, so every recorder appends to one list that exists before the first
    // call; SetUp clears it, so no test sees another's lines.
    static std::vector<std::string> lines;
    return lines;
}

// Each recorder turns its call into one text line in a fixed sprint format; the tests build the
// same format to look lines up, so changing a format here means changing the matching expectation
// too.
void init_bid(world_tile, block_id exchange, const BidOrder& order, player_id player) {
    sent().push_back(sprint("upsert bid % ex=% to %", order.id, exchange, player));
}
void init_ask(world_tile, block_id exchange, const AskOrder& order, player_id player) {
    sent().push_back(sprint("upsert ask % ex=% to %", order.id, exchange, player));
}
void update_bid(const BidOrder& order, world_tile, block_id, player_id player) {
    sent().push_back(sprint("update bid % volume=% to %", order.id, order.volume, player));
}
void update_ask(const AskOrder& order, world_tile, block_id, player_id player) {
    sent().push_back(sprint("update ask % volume=% to %", order.id, order.volume, player));
}
void destroy_bid(const BidOrder& order, world_tile, block_id) { sent().push_back(sprint("destroy bid %", order.id)); }
void destroy_ask(const AskOrder& order, world_tile, block_id) { sent().push_back(sprint("destroy ask %", order.id)); }
void init_transaction(world_tile, block_id, const Transaction& transaction, player_id player) {
    sent().push_back(sprint("fill % to %", transaction.id, player));
}
// Units are summed over the stacks only; for example a single stack of 5 gives "stacks=1 slots=%
// units=5", which is the line the asset test expects after 5 of 10 reserved units are consumed.
void items_snapshot(ENetPeer*, world_tile, block_id, std::span<const ItemStack> stacks, std::span<const ItemSlot> slots) {
    s64 units = 0;
    for (const ItemStack& stack : stacks) units += stack.count;
    sent().push_back(sprint("snapshot stacks=% slots=% units=%", stacks.size(), slots.size(), units));
}
void holding(const ItemStack* stack) {
    sent().push_back(sprint("holding % count=% state=%", stack->id, stack->count, stack->state));
}
void quote(const EconomyQuote& q) {
    sent().push_back(sprint("quote % bid=% price=% volume=%", q.order_id, q.is_bid, q.price, q.volume));
}
void unquote(block_id, u64 order, bool is_bid) { sent().push_back(sprint("unquote % bid=%", order, is_bid)); }
void trade(block_id, const Transaction& transaction) { sent().push_back(sprint("trade %", transaction.id)); }

// A line matches only if it is exactly equal, and one match is enough; where a line must appear
// exactly once, the tests use std::count instead.
bool sent_line(std::string_view line) { return std::find(sent().begin(), sent().end(), line) != sent().end(); }

class ExchangeProjections : public ExchangeTest {
protected:
    // The order matters: the base fixture is set up first, then adapter and persistence state are
    // reset and no database is bound, so removed orders are freed at once, as the first test
    // expects; only then are the recorders installed and a fresh exchange made.
    void SetUp() override {
        ExchangeTest::SetUp();
        reset_server_exchange_adapter_state();
        reset_server_persistence_state();
        persistence_bind_db(nullptr);
        sent().clear();
        // Positional aggregate initialization: the function pointers must stay in the member order
        // of ExchangeProjectionOutputs, or calls reach the wrong recorder.
        exchange_projection_outputs() = ExchangeProjectionOutputs{&holding,    &quote,      &unquote,    &trade,
                                                                  &init_bid,   &init_ask,   &update_bid, &update_ask,
                                                                  &destroy_bid, &destroy_ask, &init_transaction,
                                                                  &items_snapshot};
        exchange = make_exchange(2);
    }
    void TearDown() override {
        // Default-constructed outputs replace the recorders before the state is reset, so nothing
        // projected after this test can write into the shared list.
        exchange_projection_outputs() = ExchangeProjectionOutputs{};
        reset_server_player_sessions();
        reset_server_exchange_adapter_state();
        reset_server_persistence_state();
        ExchangeTest::TearDown();
    }

    // Every exchange change of the journals, projected in journal order.
    void project_journals() {
        // The global journal is copied first, then each chunk group's journal is appended in the
        // tilemap's order; that order is the projection order.
        std::vector<CommittedWorldChange> changes = global_committed_changes()->changes;
        for (const ChunkGroup& group : world_tilemap().groups) {
            changes.insert(changes.end(), group.committed_changes.changes.begin(), group.committed_changes.changes.end());
        }
        // The journals are forgotten once they are copied, so a later call projects only the
        // changes made since then.
        forget_journals();
        for (const CommittedWorldChange& change : changes) {
            // Only changes scoped to this fixture's exchange are projected; other scopes in the
            // journals are ignored.
            if (change.scope_id == exchange->id.value) project_server_exchange_change(change);
        }
    }

    Exchange* exchange = nullptr;
};

TEST_F(ExchangeProjections, SubscribersGetUpsertsUpdatesAndFillsOthersOnlyDestroys) {
    put_stack(exchange, ALICE, gold(), 50);
    put_stack(exchange, BOB, logs(), 5);
    EXPECT_TRUE(server_subscribe_to_exchange(exchange->id, CAROL));
    EXPECT_TRUE(server_subscribe_to_exchange(exchange->id, ALICE));
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 10, 5), EXCHANGE_ACTION_RESULT::OK);
    project_journals();
    // The only resting bid, so it is the first entry of the map.
    const u64 bid = exchange->bid_orders.begin()->first.value;
    EXPECT_TRUE(sent_line(sprint("upsert bid % ex=% to %", bid, exchange->id, CAROL)));
    EXPECT_TRUE(sent_line(sprint("upsert bid % ex=% to %", bid, exchange->id, ALICE)));
    EXPECT_TRUE(sent_line(sprint("quote % bid=true price=10 volume=5", bid)));
    ASSERT_NE(bid_order_persistence_state(bid_order_id{bid}, {}, false), nullptr);
    EXPECT_TRUE(bid_order_persistence_state(bid_order_id{bid}, {}, false)->dirty);
    sent().clear();

    // The ask at 9 for 2 crosses the resting bid at 10 for 5, so it fills at once and the bid's
    // volume drops from 5 to 3, as checked below.
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 9, 2), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange->ask_orders.size(), 1u);
    const u64 ask = exchange->ask_orders.begin()->first.value;
    project_journals();
    const u64 fill = exchange->books.log.fillbook.front().id.value;
    EXPECT_TRUE(sent_line(sprint("update bid % volume=3 to %", bid, CAROL)));
    EXPECT_TRUE(sent_line(sprint("fill % to %", fill, CAROL)));
    EXPECT_TRUE(sent_line(sprint("fill % to %", fill, ALICE)));
    EXPECT_TRUE(sent_line(sprint("trade %", fill)));
    // The filled ask was never upserted; its destroy goes to everyone once.
    EXPECT_FALSE(sent_line(sprint("upsert ask % ex=% to %", ask, exchange->id, CAROL)));
    // Both Carol and Alice are subscribed, yet the destroy is counted exactly once.
    EXPECT_EQ(std::count(sent().begin(), sent().end(), sprint("destroy ask %", ask)), 1);
    EXPECT_TRUE(sent_line(sprint("unquote % bid=false", ask)));
    EXPECT_TRUE(transaction_persistence_state(transaction_id{fill}, {}, false)->dirty);
    // Without a database in service the removed ask is freed at once.
    EXPECT_EQ(get_ask_order(exchange, ask_order_id{ask}), nullptr);
    EXPECT_EQ(ask_order_persistence_state(ask_order_id{ask}, {}, false), nullptr);

    // Nobody watching: no upserts, destroys still go out.
    server_unsubscribe_from_exchange(exchange->id, CAROL);
    server_unsubscribe_from_exchange(exchange->id, ALICE);
    EXPECT_EQ(server_exchange_subscribers(exchange->id), nullptr);
    sent().clear();
    // With no subscribers left, cancelling the bid is expected to produce its destroy and no
    // upsert of any kind.
    ASSERT_EQ(exchange_cancel_order(exchange, ALICE, ORDER_TYPE::BIDORDER, bid), EXCHANGE_ACTION_RESULT::OK);
    project_journals();
    EXPECT_TRUE(sent_line(sprint("destroy bid %", bid)));
    EXPECT_EQ(std::count_if(sent().begin(), sent().end(), [](const std::string& l) { return l.starts_with("upsert"); }), 0);
}

// A saved order's destroy waits for its row's deletion while the database is
// in service; the exchange flush frees it later.
TEST_F(ExchangeProjections, ASavedOrdersDestroyAsksForItsDeletion) {
    DbState db;
    // The flag set on the local DbState is the only thing that puts the database in service here.
    db.reconnect.down = true;  // in service: lost and being made again
    persistence_bind_db(&db);
    put_stack(exchange, ALICE, gold(), 50);
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 10, 5), EXCHANGE_ACTION_RESULT::OK);
    project_journals();
    const bid_order_id bid = exchange->bid_orders.begin()->first;
    BidOrderPersistenceState* state = bid_order_persistence_state(bid, {}, false);
    // The state is marked saved and clean by hand, as if its row were already written, so the
    // cancel below must ask for a deletion instead of freeing the order.
    state->saved = true;
    state->dirty = false;
    ASSERT_EQ(exchange_cancel_order(exchange, ALICE, ORDER_TYPE::BIDORDER, bid.value), EXCHANGE_ACTION_RESULT::OK);
    project_journals();
    EXPECT_TRUE(bid_order_persistence_state(bid, {}, false)->delete_requested);
    // The order object stays alive until the deletion is flushed.
    EXPECT_NE(get_bid_order(exchange, bid), nullptr);
    TakenExchangeWrites taken;
    persistence_take_exchange_writes(taken);
    EXPECT_EQ(taken.bids, std::vector<u64>{bid.value});
    // Unbound before db leaves scope, so the persistence state keeps no pointer to the destroyed
    // local.
    persistence_bind_db(nullptr);
}

TEST_F(ExchangeProjections, AssetsAreMirroredMarkedAndSnapshotted) {
    // Binding Alice to a peer gives her a session, which is what lets the items snapshot be sent
    // to her.
    ENetPeer peer{};
    ASSERT_TRUE(bind_server_player_session(ALICE, &peer));
    const item_id used = put_stack(exchange, ALICE, logs(), 4, ITEM_STATE::RESERVED);
    const item_id kept = put_stack(exchange, ALICE, logs(), 6, ITEM_STATE::RESERVED);
    put_stack(exchange, BOB, logs(), 1);
    // Forgotten so that the put_stack changes are not projected with the consumption.
    forget_journals();
    // Consuming 5 of Alice's 10 reserved units uses up the 4-unit stack and takes 1 from the
    // 6-unit one: one stack shows count 4 with the DESTROYED and RESERVED flags, the other shows
    // 5. Bob's unreserved log is not touched.
    ASSERT_TRUE(consume_reserved_exchange_asset(exchange, ALICE, logs(), 5));
    project_journals();
    EXPECT_TRUE(sent_line(sprint("holding % count=4 state=%", used, ITEM_STATE::DESTROYED | ITEM_STATE::RESERVED)));
    EXPECT_TRUE(sent_line(sprint("holding % count=5 state=RESERVED", kept)));
    EXPECT_TRUE(sent_line("snapshot stacks=1 slots=1 units=5"));
    EXPECT_FALSE(item_persistence_is_dirty(get_item_raw(used))) << "a used-up stack is not marked";
    EXPECT_TRUE(item_persistence_is_dirty(get_item_raw(kept)));

    // Nothing left: the snapshot is sent all the same, empty.
    sent().clear();
    // The second 5 takes every reserved unit left, so the snapshot lists no stacks.
    ASSERT_TRUE(consume_reserved_exchange_asset(exchange, ALICE, logs(), 5));
    project_journals();
    EXPECT_TRUE(sent_line("snapshot stacks=0 slots=0 units=0"));
    // Without a peer, nothing.
    sent().clear();
    // Bob has no session bound, so only the holding line is expected and no snapshot.
    record_exchange_assets_changed(exchange, BOB);
    project_journals();
    EXPECT_TRUE(sent().size() == 1u && sent()[0].starts_with("holding"));
}

TEST_F(ExchangeProjections, ChangesForMissingExchangesOrObjectsAreDropped) {
    test::LogCapture log;
    // No exchange has id 4242; the change carries kind, operation, object id 3, 1 and scope, and
    // is rejected with a logged line.
    EXPECT_FALSE(project_server_exchange_change(
        CommittedWorldChange{CommittedWorldObjectKind::EXCHANGE_BID_ORDER, OP::CREATE, 3, 1, 4242}));
    EXPECT_TRUE(log.has_line("exchange change projection skipped missing exchange=4242 kind=EXCHANGE_BID_ORDER id=3"));
    EXPECT_FALSE(project_server_exchange_change(
        CommittedWorldChange{CommittedWorldObjectKind::EXCHANGE_ASK_ORDER, OP::CREATE, 3, 1, exchange->id.value}));
    EXPECT_FALSE(project_server_exchange_change(
        CommittedWorldChange{CommittedWorldObjectKind::EXCHANGE_TRANSACTION, OP::CREATE, 3, 1, exchange->id.value}));
    EXPECT_FALSE(
        project_server_exchange_change(CommittedWorldChange{CommittedWorldObjectKind::BLOCK, OP::CREATE, 3, 1, exchange->id.value}));
    EXPECT_EQ(log.size(), 1);
    EXPECT_TRUE(sent().empty());
}

// This is a plain TEST without the fixture, so the subscription table is reset here first.
TEST(ExchangeSubscriptions, KeepTheirInvariants) {
    reset_server_exchange_adapter_state();
    const block_id a{10};
    const block_id b{11};
    EXPECT_TRUE(server_subscribe_to_exchange(a, ALICE));
    // A second subscription by the same player is refused, and the list keeps one entry.
    EXPECT_FALSE(server_subscribe_to_exchange(a, ALICE));
    EXPECT_EQ(*server_exchange_subscribers(a), std::vector<player_id>{ALICE});
    EXPECT_FALSE(server_subscribe_to_exchange(a, player_id{}));
    EXPECT_FALSE(server_subscribe_to_exchange(block_id{}, ALICE));
    // Even when called with true, an empty exchange id yields no state.
    EXPECT_EQ(server_exchange_subscription_state(block_id{}, true), nullptr);
    EXPECT_TRUE(server_subscribe_to_exchange(a, BOB));
    EXPECT_TRUE(server_subscribe_to_exchange(a, CAROL));
    EXPECT_TRUE(server_subscribe_to_exchange(b, BOB));
    EXPECT_TRUE(server_unsubscribe_from_exchange(a, ALICE));
    // Removal swaps the last entry into the gap: from {ALICE, BOB, CAROL}, removing ALICE at index
    // 0 moves CAROL there, giving {CAROL, BOB}.
    EXPECT_EQ(*server_exchange_subscribers(a), (std::vector<player_id>{CAROL, BOB})) << "the last moves into the gap";
    EXPECT_FALSE(server_unsubscribe_from_exchange(a, ALICE));
    EXPECT_FALSE(server_unsubscribe_from_exchange(block_id{99}, ALICE));

    // Logout: Bob leaves every list; b's list empties and goes, a's stays.
    server_remove_exchange_subscriptions_for_player(BOB);
    EXPECT_EQ(*server_exchange_subscribers(a), std::vector<player_id>{CAROL});
    EXPECT_EQ(server_exchange_subscribers(b), nullptr);
    // The count is of exchanges that still have a list; only a remains.
    EXPECT_EQ(server_exchange_subscription_count(), 1);
    EXPECT_TRUE(server_unsubscribe_from_exchange(a, CAROL));
    EXPECT_EQ(server_exchange_subscription_count(), 0);

    server_subscribe_to_exchange(a, ALICE);
    // Releasing the exchange's adapter state drops its list even though Alice is still on it.
    release_server_exchange_adapter_state(a);
    EXPECT_EQ(server_exchange_subscribers(a), nullptr);
}

// The restore from loaded caches: stored orders queue within their price in
// id order, whatever order the cache holds them in; rows already held or of
// items without a book are skipped with a warning.
TEST_F(ExchangeProjections, TheRestoreRequeuesStoredOrdersInIdOrder) {
    DbState db;
    // Marked as loaded so the restore reads from these caches.
    db.exchange_caches_loaded = true;
    auto cached_ask = [&](u64 id, player_id owner, Type item, s64 price, s64 volume) {
        Cached_Ask_Order entry;
        entry.exchange_id = exchange->id;
        entry.order.id = ask_order_id{id};
        entry.order.owner_id = owner;
        entry.order.item_type = item;
        entry.order.price = price;
        entry.order.volume = volume;
        exchange_cache_put(db.ask_order_cache, entry);
    };
    // The cache holds 12 before 7, both logs asks at price 5; the restore must queue 7 first. Ask
    // 9 is for gold, which this exchange has no book for, so it is skipped.
    cached_ask(12, CAROL, logs(), 5, 2);
    cached_ask(7, BOB, logs(), 5, 3);
    cached_ask(9, BOB, gold(), 5, 3);
    Cached_Transaction fill;
    fill.exchange_id = exchange->id;
    fill.transaction.id = transaction_id{4};
    fill.transaction.item_type = logs();
    fill.transaction.price = 5;
    fill.transaction.volume = 1;
    exchange_cache_put(db.transaction_cache, fill);
    persistence_bind_db(&db);
    test::LogCapture log;
    restore_exchange_market(exchange);
    EXPECT_TRUE(log.has_line(sprint("Exchange restore skipped ask order 9 of exchange %: no order book for its item",
                                    exchange->id)));
    AskOrder* first = get_best_ask(&exchange->books.log);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->id, ask_order_id{7});
    ASSERT_NE(first->next, nullptr);
    EXPECT_EQ(first->next->id, ask_order_id{12});
    // The level's volume is the sum of the two queued asks: 3 from order 7 plus 2 from order 12
    // gives 5.
    EXPECT_EQ(first->limitlevel->volume, 5);
    EXPECT_TRUE(ask_order_persistence_state(ask_order_id{7}, {}, false)->saved);
    // Restored rows are marked saved and clean, so they are not written back.
    EXPECT_FALSE(ask_order_persistence_state(ask_order_id{7}, {}, false)->dirty);
    ASSERT_EQ(exchange->books.log.fillbook.size(), 1u);
    EXPECT_TRUE(transaction_persistence_state(transaction_id{4}, {}, false)->saved);
    EXPECT_TRUE(sent().empty()) << "a restore sends and mirrors nothing";

    log.clear();
    // A second restore of the same caches finds asks 7 and 12 and transaction 4 already held,
    // giving the three "already present" warnings, and changes neither the book nor the fillbook.
    restore_exchange_market(exchange);
    EXPECT_EQ(log.count("already present"), 3);
    EXPECT_EQ(exchange->ask_orders.size(), 2u);
    EXPECT_EQ(exchange->books.log.fillbook.size(), 1u);
    EXPECT_EQ(exchange_books_fault(exchange), "");
    // Unbound before the local DbState goes out of scope.
    persistence_bind_db(nullptr);
}

}  // namespace
}  // namespace tamrik

/*
 * Exercises the server's persistence bookkeeping: per-object saved and dirty states, the dirty id
 * lists held in the bound DbState, the retry queues for failed writes and deletes, the exchange
 * order and transaction states tied to their exchange, and the routing of failed writes by their
 * op and table labels. Every test starts with a fresh DbState that is bound and reset, so marks
 * append to that object's dirty id vectors. Failed writes are simulated by building a bare
 * PendingResult and handing it to persistence_route_failed_write. Each test then checks which
 * state flag or queue the write landed in.
 */
#include "server/adapters/persistence/persistence_state.h"

#include "server/adapters/exchange_subscriptions.h"
#include "server/adapters/login.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/persistence/player_contract_persistence.h"
#include "server/adapters/persistence/timetable_persistence.h"

#include <gtest/gtest.h>

#include <map>

namespace tamrik::test {
namespace {

class PersistenceStateTest : public ::testing::Test {
protected:
    // Binding comes before the reset so the reset also clears this DbState's queues, which
    // ResetEmptiesEveryTableAndQueue relies on.
    void SetUp() override {
        persistence_bind_db(&db);
        reset_server_persistence_state();
    }
    void TearDown() override {
        // The reset runs while the database is still bound. The item and task lookups are cleared
        // because one test points get_item_raw at a function-local map.
        reset_server_persistence_state();
        persistence_bind_db(nullptr);
        persistence_use_world_lookups();
        persistence_object_lookups().get_item_raw = nullptr;
        persistence_object_lookups().get_task = nullptr;
    }
    DbState db;
};

TEST_F(PersistenceStateTest, AMarkQueuesOncePerDirtyPeriodAndKeepsSaved) {
    ItemStack stack;
    stack.id = item_id{5};
    // The second mark comes while the stack is still dirty, so the id is queued only once.
    item_mark_persist_dirty(&stack);
    item_mark_persist_dirty(&stack);
    EXPECT_EQ(db.item_dirty_ids, std::vector<u64>{5});
    // Dirty and saved are separate flags: a mark makes the stack dirty but not saved.
    EXPECT_FALSE(item_persistence_is_saved(&stack));

    item_persistence_mark_saved(&stack);
    EXPECT_FALSE(item_persistence_is_dirty(&stack));
    // mark_saved cleared the dirty flag, so this mark opens a new dirty period and queues 5 again;
    // the list is not deduplicated across periods.
    item_mark_persist_dirty(&stack);
    EXPECT_EQ(db.item_dirty_ids, (std::vector<u64>{5, 5}));
    EXPECT_TRUE(item_persistence_is_saved(&stack)) << "a mark never clears saved";

    // A write retry appends without a test.
    queue_item_persistence_retry(stack.id);
    // A retry appends without looking at the dirty flag, so a third entry appears.
    EXPECT_EQ(db.item_dirty_ids.size(), 3u);
}

TEST_F(PersistenceStateTest, IdZeroAndQueriesNeverCreateState) {
    // Id 0 gets no state even with create set, so marks on a default block queue nothing.
    EXPECT_EQ(block_persistence_state(block_id{0}, true), nullptr);
    Block zero;
    block_mark_persist_dirty(&zero);
    block_persistence_mark_saved(&zero);
    EXPECT_TRUE(db.block_dirty_ids.empty());
    EXPECT_EQ(block_persistence_state(block_id{0}, false), nullptr);

    Entity entity;
    entity.id = entity_id{9};
    // These queries on an id that has no state answer false or 0 and do not create one, as the
    // null lookup on the next lines confirms; null pointers answer the same way.
    EXPECT_FALSE(entity_persistence_is_saved(&entity));
    EXPECT_FALSE(entity_persistence_is_dirty(&entity));
    EXPECT_EQ(entity_persistence_last_persist_time(&entity), 0.0);
    EXPECT_EQ(entity_persistence_state(entity.id, false), nullptr);
    EXPECT_FALSE(block_persistence_is_saved(nullptr));
    EXPECT_EQ(block_persistence_checkpoint_time(nullptr), 0.0);

    block_persistence_mark_saved(&zero);
    Block block;
    block.id = block_id{4};
    // Marking saved on a block with no state creates one that is saved and clean, and clearing
    // dirty leaves saved in place.
    block_persistence_mark_saved(&block);
    EXPECT_TRUE(block_persistence_is_saved(&block)) << "mark saved creates a clean, saved state";
    block_persistence_clear_dirty(&block);
    EXPECT_TRUE(block_persistence_is_saved(&block));
}

TEST_F(PersistenceStateTest, DeleteRetriesAreQueuedOnce) {
    // Task delete retries are deduplicated by id, and id 0 is dropped.
    queue_task_persistence_delete_retry(task_id{12});
    queue_task_persistence_delete_retry(task_id{12});
    queue_task_persistence_delete_retry(task_id{0});
    EXPECT_EQ(persistence_task_delete_retry_ids(), std::vector<u64>{12});

    BlockRowRetry tombstone;
    tombstone.id = 3;
    tombstone.tombstone = true;
    tombstone.health = 1;
    queue_block_row_retry(tombstone);
    tombstone.health = 2;
    // Block row retries are keyed by id, so a second queue of id 3 replaces the payload instead of
    // adding an entry.
    queue_block_row_retry(tombstone);
    ASSERT_EQ(persistence_block_row_retries().size(), 1u);
    EXPECT_EQ(persistence_block_row_retries()[0].health, 2) << "the newer payload wins";

    // Taking the queues moves their contents out and leaves them empty.
    TakenPersistenceQueues taken = persistence_take_queues(db);
    EXPECT_EQ(taken.task_deletes, std::vector<u64>{12});
    EXPECT_EQ(taken.block_row_retries.size(), 1u);
    EXPECT_TRUE(persistence_task_delete_retry_ids().empty());
    EXPECT_TRUE(persistence_block_row_retries().empty());
}

TEST_F(PersistenceStateTest, OrderStatesLearnTheirExchangeAndAreReleasedWithIt) {
    AskOrderPersistenceState* ask = ask_order_persistence_state(ask_order_id{1}, block_id{0}, true);
    ASSERT_NE(ask, nullptr);
    // Created with exchange 0, the state learns an exchange on the first later call that names a
    // nonzero one, then keeps it; an unknown order id with create false returns null.
    ask_order_persistence_state(ask_order_id{1}, block_id{0}, false);
    EXPECT_EQ(ask->exchange_id, block_id{0});
    ask_order_persistence_state(ask_order_id{1}, block_id{7}, false);
    EXPECT_EQ(ask->exchange_id, block_id{7});
    ask_order_persistence_state(ask_order_id{1}, block_id{8}, false);
    EXPECT_EQ(ask->exchange_id, block_id{7}) << "a known exchange is kept";
    EXPECT_EQ(ask_order_persistence_state(ask_order_id{2}, block_id{7}, false), nullptr);

    bid_order_persistence_state(bid_order_id{3}, block_id{7}, true);
    transaction_persistence_state(transaction_id{4}, block_id{7}, true);
    transaction_persistence_state(transaction_id{5}, block_id{8}, true);
    server_subscribe_to_exchange(block_id{7}, player_id{1});

    // Exchange 0 owns nothing, so ask 1, which belongs to 7, survives. Releasing 7 drops its bid,
    // ask and transaction states and its subscribers, while transaction 5 on exchange 8 stays.
    release_server_exchange_adapter_state(block_id{0});
    EXPECT_NE(ask_order_persistence_state(ask_order_id{1}, block_id{0}, false), nullptr);
    release_server_exchange_adapter_state(block_id{7});
    EXPECT_EQ(ask_order_persistence_state(ask_order_id{1}, block_id{0}, false), nullptr);
    EXPECT_EQ(bid_order_persistence_state(bid_order_id{3}, block_id{0}, false), nullptr);
    EXPECT_EQ(transaction_persistence_state(transaction_id{4}, block_id{0}, false), nullptr);
    EXPECT_NE(transaction_persistence_state(transaction_id{5}, block_id{0}, false), nullptr);
    EXPECT_EQ(server_exchange_subscribers(block_id{7}), nullptr);
}

// The exchange writes: each id waits once, the take clears the marks, and a
// write that did not reach the database comes back as the rules say.
TEST_F(PersistenceStateTest, ExchangeWritesWaitOnceAndFailedOnesComeBack) {
    bid_order_persistence_mark_dirty(bid_order_id{3}, block_id{7});
    bid_order_persistence_mark_dirty(bid_order_id{3}, block_id{7});
    ask_order_persistence_mark_dirty(ask_order_id{4}, block_id{7});
    transaction_persistence_mark_dirty(transaction_id{5}, block_id{7});
    bid_order_persistence_mark_dirty(bid_order_id{}, block_id{7});
    // The duplicate bid mark and the default-constructed id do not count, which leaves three
    // waiting writes.
    EXPECT_EQ(persistence_exchange_writes_waiting(), 3);
    TakenExchangeWrites taken;
    persistence_take_exchange_writes(taken);
    EXPECT_EQ(taken.bids, std::vector<u64>{3});
    EXPECT_EQ(taken.asks, std::vector<u64>{4});
    EXPECT_EQ(taken.transactions, std::vector<u64>{5});
    EXPECT_EQ(persistence_exchange_writes_waiting(), 0);
    // The take clears the waiting marks but keeps the states, along with their exchange.
    EXPECT_EQ(bid_order_persistence_state(bid_order_id{3}, block_id{}, false)->exchange_id, block_id{7});

    // As if the flush had written them: saved and clean.
    for (auto* state : {bid_order_persistence_state(bid_order_id{3}, block_id{}, false)}) {
        state->saved = true;
        state->dirty = false;
    }
    ask_order_persistence_state(ask_order_id{4}, block_id{}, false)->saved = true;
    ask_order_persistence_state(ask_order_id{4}, block_id{}, false)->dirty = false;
    transaction_persistence_state(transaction_id{5}, block_id{}, false)->saved = true;
    transaction_persistence_state(transaction_id{5}, block_id{}, false)->dirty = false;

    auto fail = [&](std::string_view op, std::string_view table, u64 id) {
        PendingResult entry;
        entry.op = op;
        entry.table = table;
        entry.object_id = id;
        persistence_route_failed_write(db, entry);
    };
    // A failed update leaves the row in place, so the bid becomes dirty again and stays saved. A
    // failed create clears saved, because its row never landed.
    fail("update", "bid_orders", 3);
    const BidOrderPersistenceState* bid = bid_order_persistence_state(bid_order_id{3}, block_id{}, false);
    EXPECT_TRUE(bid->dirty);
    EXPECT_TRUE(bid->saved) << "its row exists";
    fail("create", "ask_orders", 4);
    const AskOrderPersistenceState* ask = ask_order_persistence_state(ask_order_id{4}, block_id{}, false);
    EXPECT_TRUE(ask->dirty);
    EXPECT_FALSE(ask->saved) << "its row never landed";
    fail("create", "transactions", 5);
    EXPECT_TRUE(transaction_persistence_state(transaction_id{5}, block_id{}, false)->dirty);
    EXPECT_FALSE(transaction_persistence_state(transaction_id{5}, block_id{}, false)->saved);
    // A failed delete is queued once even though ask 9 has no state. A create for bid 77, which
    // has no state, queues nothing.
    fail("delete", "ask_orders", 9);
    fail("delete", "ask_orders", 9);
    fail("create", "bid_orders", 77);  // gone from memory: nothing to write
    persistence_take_exchange_writes(taken);
    EXPECT_EQ(taken.bids, std::vector<u64>{3});
    EXPECT_EQ(taken.asks, std::vector<u64>{4});
    EXPECT_EQ(taken.transactions, std::vector<u64>{5});
    EXPECT_EQ(taken.ask_deletes, std::vector<u64>{9});
    EXPECT_TRUE(taken.bid_deletes.empty());

    // A requested delete queues the order again; without a state, nothing.
    bid_order_persistence_request_delete(bid_order_id{3});
    bid_order_persistence_request_delete(bid_order_id{88});
    EXPECT_TRUE(bid_order_persistence_state(bid_order_id{3}, block_id{}, false)->delete_requested);
    persistence_take_exchange_writes(taken);
    EXPECT_EQ(taken.bids, std::vector<u64>{3});

    PersistKind kind;
    const std::tuple<std::string_view, std::string_view, PersistKind> labels[] = {
        {"create", "bid_orders", PersistKind::BID_ORDER},  {"update", "ask_orders", PersistKind::ASK_ORDER},
        {"delete", "bid_orders", PersistKind::BID_ORDER_DELETE}, {"create", "transactions", PersistKind::TRANSACTION}};
    // persistence_key_of maps an op and table pair to its PersistKind and returns false for a pair
    // it does not know, such as a delete on transactions.
    for (const auto& [op, table, expected] : labels) {
        ASSERT_TRUE(persistence_key_of(op, table, &kind)) << op << "." << table;
        EXPECT_EQ(kind, expected) << op << "." << table;
    }
    EXPECT_FALSE(persistence_key_of("delete", "transactions", &kind));
}

// One reset clears the saved flags held in the state tables, the dirty id lists of the bound
// database and every delete retry list.
TEST_F(PersistenceStateTest, ResetEmptiesEveryTableAndQueue) {
    Task task;
    task.id = task_id{2};
    task_mark_db_dirty(&task);
    task_persistence_mark_saved(&task);
    queue_entity_persistence_delete_retry(entity_id{3});
    queue_item_persistence_delete_retry(item_id{4});
    block_mark_persist_dirty_id(block_id{6});
    reset_server_persistence_state();
    EXPECT_FALSE(task_persistence_is_saved(&task));
    EXPECT_TRUE(db.task_dirty_ids.empty());
    EXPECT_TRUE(db.block_dirty_ids.empty());
    EXPECT_TRUE(persistence_entity_delete_retry_ids().empty());
    EXPECT_TRUE(persistence_item_delete_retry_ids().empty());
}

// Live objects the routing finds.
std::map<u64, ItemStack>& live_items() {
    // A std::map is used because its nodes never move, so pointers handed out by find_live_item
    // stay valid while more items are inserted.
    static std::map<u64, ItemStack> items;
    return items;
}
ItemStack* find_live_item(item_id id) {
    auto found = live_items().find(id.value);
    return found == live_items().end() ? nullptr : &found->second;
}

TEST_F(PersistenceStateTest, FailedWritesAreRoutedByTheirLabels) {
    live_items().clear();
    live_items()[8].id = item_id{8};
    item_persistence_mark_saved(&live_items()[8]);
    persistence_object_lookups().get_item_raw = &find_live_item;
    persistence_object_lookups().get_block_raw = nullptr;
    persistence_object_lookups().get_task = nullptr;

    auto fail = [&](std::string_view op, std::string_view table, u64 id) {
        PendingResult entry;
        entry.op = op;
        entry.table = table;
        entry.object_id = id;
        persistence_route_failed_write(db, entry);
    };
    // Only live item 8 is marked dirty and queued. Item 99 is not in the map, and the task lookup
    // is null, so those two writes find no object and change nothing.
    fail("upsert", "item_stacks", 8);
    fail("upsert", "item_stacks", 99);  // gone: nothing
    fail("upsert", "tasks", 1);         // gone: nothing
    fail("upsert", "world_clock", 1);
    fail("upsert", "item_slots", 8);
    fail("update", "blocks", 1);
    fail("create", "transactions", 1);
    // Failed deletes go to the retry list of their kind. A blocks delete becomes a block row retry
    // that is not a tombstone.
    fail("delete", "tasks", 12);
    fail("delete", "entities", 13);
    fail("delete", "item_stacks", 14);
    fail("delete", "blocks", 15);
    reset_player_timetable_persistence_retries();
    fail("upsert", "users.timetable", 21);
    EXPECT_EQ(player_timetable_persistence_retries(), std::vector<player_id>{player_id{21}});
    reset_player_timetable_persistence_retries();
    // Each statement of a contract write names the contract; it is listed once.
    reset_player_contract_persistence_retries();
    // The contract ids are listed once each, in first-seen order, so the result is 31 then 32; the
    // insert on player_contracts for 33 adds nothing.
    fail("insert", "player_contract_terms", 31);
    fail("upsert", "player_contracts", 32);
    fail("delete", "player_contract_terms", 32);
    fail("upsert", "player_contracts", 31);
    fail("insert", "player_contracts", 33);
    EXPECT_EQ(player_contract_persistence_retries(),
              (std::vector<player_contract_id>{player_contract_id{31}, player_contract_id{32}}));
    PersistKind kind = PersistKind::TASK;
    EXPECT_TRUE(persistence_key_of("delete", "player_contract_terms", &kind));
    EXPECT_EQ(kind, PersistKind::PLAYER_CONTRACT);
    reset_player_contract_persistence_retries();
    // A starting-bundle marker goes back to the starter state's list.
    static std::vector<u64> markers_back;
    markers_back.clear();
    persistence_flush_hooks().starting_bundle_marker_failed = [](u64 player, bool) { markers_back.push_back(player); };
    fail("update", "users.starting_bundle", 41);
    persistence_flush_hooks().starting_bundle_marker_failed = nullptr;
    EXPECT_EQ(markers_back, std::vector<u64>{41});
    EXPECT_TRUE(persistence_key_of("update", "users.starting_bundle", &kind));
    EXPECT_EQ(kind, PersistKind::STARTING_BUNDLE_MARKER);

    // Item 8 was already dirty when its item_slots write failed, so the dirty list still holds it
    // once.
    EXPECT_EQ(db.item_dirty_ids, std::vector<u64>{8});
    EXPECT_TRUE(item_persistence_is_dirty(&live_items()[8]));
    EXPECT_TRUE(db.task_dirty_ids.empty());
    EXPECT_TRUE(db.block_dirty_ids.empty());
    EXPECT_EQ(persistence_task_delete_retry_ids(), std::vector<u64>{12});
    EXPECT_EQ(persistence_entity_delete_retry_ids(), std::vector<u64>{13});
    EXPECT_EQ(persistence_item_delete_retry_ids(), std::vector<u64>{14});
    ASSERT_EQ(persistence_block_row_retries().size(), 1u);
    EXPECT_EQ(persistence_block_row_retries()[0].id, 15u);
    EXPECT_FALSE(persistence_block_row_retries()[0].tombstone);

    // A failed tombstone comes back with its whole row, from the payload left
    // when it was queued.
    BlockRowRetry tombstone;
    tombstone.tombstone = true;
    tombstone.id = 16;
    tombstone.x = -3;
    // The tombstone payload is remembered under 1. The failed upsert on blocks 16 finds that
    // payload and queues the whole row back as a tombstone, and forgetting rows remembered below 2
    // removes it.
    persistence_remember_block_row(tombstone, 1);
    fail("upsert", "blocks", 16);
    ASSERT_EQ(persistence_block_row_retries().size(), 2u);
    EXPECT_TRUE(persistence_block_row_retries()[1].tombstone);
    EXPECT_EQ(persistence_block_row_retries()[1].x, -3);
    persistence_forget_block_rows_before(2);
    EXPECT_EQ(persistence_remembered_block_row(16), nullptr);
}

}  // namespace
}  // namespace tamrik::test

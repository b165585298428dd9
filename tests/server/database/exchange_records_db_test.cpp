// The order and transaction rows against the real PostgreSQL: the writers in
// both modes with their lines and cache updates, the start-up cache load,
// the per-exchange readers from the caches and from the tables, and the
// conversion of `created`.

#include <gtest/gtest.h>

#include "game/economy/order_books.h"
#include "server/database/exchange_caches.h"
#include "server/database/order_records.h"
#include "server/database/transaction_records.h"
#include "tests/server/database/flush_test_support.h"

namespace tamrik::test {
namespace {

// SetUp gives both ids an Exchange block. OTHER_EXCHANGE holds rows that per-exchange reads must
// leave out.
constexpr block_id EXCHANGE{500};
constexpr block_id OTHER_EXCHANGE{501};

class ExchangeRecords : public PersistenceDbTest {
protected:
    void SetUp() override {
        PersistenceDbTest::SetUp();
        // The order and transaction id counters are global. Resetting them here and in TearDown
        // makes the first allocated id 1 in every test.
        reset_exchange_id_counters();
        for (player_id id : {player_id{1}, player_id{2}}) {
            const std::string n = std::to_string(id.value);
            // User 1 (the developer account) comes with the migrations.
            const std::string subscription = std::to_string(100 + id.value);
            raw->exec("INSERT INTO subscriptions(id, stripe_subscription_id, stripe_checkout_id, status) VALUES (" +
                      subscription + ", '', '', 'active')");
            raw->exec("INSERT INTO users(id, username, password, firstname, lastname, email, subscription_id) VALUES (" +
                      n + ", 'u" + n + "', '', '', '', '', " + subscription + ") ON CONFLICT (id) DO NOTHING");
        }
        for (block_id id : {EXCHANGE, OTHER_EXCHANGE}) {
            // Both blocks are owned by user 1 at the origin; order and transaction rows refer to
            // them through exchange_id.
            raw->exec("INSERT INTO blocks(id, block_type, owner_id, x, y, health, state, build_progress) VALUES (" +
                      std::to_string(id.value) +
                      ", (SELECT id FROM block_types WHERE name = 'Exchange'), 1, 0, 0, 0, 0, 0)");
        }
    }
    void TearDown() override {
        reset_exchange_id_counters();
        PersistenceDbTest::TearDown();
    }

    // The item type that every writer call in these tests passes.
    static Type logs() { return &type::Log; }
};

TEST_F(ExchangeRecords, SynchronousWritesAndTheirLines) {
    LogCapture log;
    // An empty id asks the writer to allocate one: the counter gives 1, so the next allocation
    // returns 2.
    const DbCreated<bid_order_id> created = db_create_bid_order(db, player_id{1}, EXCHANGE, logs(), 7, 5, bid_order_id{});
    ASSERT_TRUE(created.outcome.ok) << created.outcome.error;
    EXPECT_EQ(created.id, bid_order_id{1});
    EXPECT_EQ(allocate_bid_order_id(), bid_order_id{2});
    EXPECT_EQ(raw->rows("SELECT b.id, b.owner_id, b.exchange_id, t.name, b.price, b.volume FROM bid_orders b JOIN "
                        "item_types t ON t.id = b.item_type"),
              (std::vector<std::vector<std::string>>{{"1", "1", "500", "Log", "7", "5"}}));
    // A create logs rows=0, while an update logs no rows= field at all, as the next two checks
    // show.
    EXPECT_EQ(log.count_starting_with("create.bid_orders ok rows=0 "), 1);

    ASSERT_TRUE(db_update_bid_order_volume(db, created.id, 3).ok);
    EXPECT_EQ(value("SELECT volume FROM bid_orders"), "3");
    EXPECT_EQ(log.count_starting_with("update.bid_orders ok "), 1);
    EXPECT_EQ(log.count_starting_with("update.bid_orders ok rows="), 0);
    ASSERT_TRUE(db_delete_bid_order(db, created.id).ok);
    EXPECT_EQ(value("SELECT count(*) FROM bid_orders"), "0");
    // Rows that are not there: no error.
    EXPECT_TRUE(db_update_ask_order_volume(db, ask_order_id{44}, 1).ok);
    EXPECT_TRUE(db_delete_ask_order(db, ask_order_id{44}).ok);

    const DbCreated<transaction_id> fill =
        db_create_transaction(db, 7, 2, EXCHANGE, logs(), player_id{1}, player_id{2}, 3600.5, transaction_id{9});
    ASSERT_TRUE(fill.outcome.ok);
    EXPECT_EQ(fill.id, transaction_id{9});
    EXPECT_EQ(raw->rows("SELECT id, price, volume, exchange_id, buyer, seller, game_created FROM transactions"),
              (std::vector<std::vector<std::string>>{{"9", "7", "2", "500", "1", "2", "3600.5"}}));

    // A refused row: the error, id 0.
    const DbCreated<ask_order_id> refused = db_create_ask_order(db, player_id{99}, EXCHANGE, logs(), 1, 1, ask_order_id{3});
    EXPECT_FALSE(refused.outcome.ok);
    EXPECT_EQ(refused.id, ask_order_id{});
    EXPECT_TRUE(refused.outcome.error.starts_with("create.ask_orders failed: ")) << refused.outcome.error;
}

TEST_F(ExchangeRecords, OutsideAFrameFlushACreateSendsNothing) {
    start_pipeline();
    LogCapture log;
    // With the pipeline started and in_frame_flush false, creates only allocate ids: nothing
    // becomes unresolved and no line is logged. Updates and deletes are queued, and run_until_idle
    // drains them before TearDown.
    const DbCreated<ask_order_id> created = db_create_ask_order(db, player_id{1}, EXCHANGE, logs(), 2, 2, ask_order_id{});
    EXPECT_TRUE(created.outcome.ok);
    EXPECT_EQ(created.id, ask_order_id{1});
    EXPECT_EQ(allocate_ask_order_id(), ask_order_id{2}) << "the id was taken";
    const DbCreated<transaction_id> fill =
        db_create_transaction(db, 1, 1, EXCHANGE, logs(), player_id{1}, player_id{2}, 1.0, transaction_id{});
    EXPECT_TRUE(fill.outcome.ok);
    EXPECT_EQ(fill.id, transaction_id{1});
    EXPECT_EQ(db_async_unresolved(db), 0);
    EXPECT_EQ(log.size(), 0);
    // Updates and deletes are queued at once.
    EXPECT_TRUE(db_update_ask_order_volume(db, ask_order_id{1}, 4).ok);
    EXPECT_TRUE(db_delete_bid_order(db, bid_order_id{1}).ok);
    EXPECT_EQ(db_async_unresolved(db), 2);
    run_until_idle();
}

TEST_F(ExchangeRecords, WritesKeepTheLoadedCachesInStep) {
    ASSERT_TRUE(db_load_startup_caches(db).ok);
    ASSERT_TRUE(db.exchange_caches_loaded);
    start_pipeline();
    // With in_frame_flush set, the writes below go out with the frame's batch and also update the
    // loaded caches.
    db.in_frame_flush = true;
    const Apollo_Time before = current_apollo_time();
    ASSERT_TRUE(db_create_bid_order(db, player_id{1}, EXCHANGE, logs(), 5, 3, bid_order_id{8}).outcome.ok);
    ASSERT_EQ(db.bid_order_cache.entries.size(), 1u);
    const Cached_Bid_Order& entry = db.bid_order_cache.entries[0];
    EXPECT_EQ(entry.exchange_id, EXCHANGE);
    EXPECT_EQ(entry.order.id, bid_order_id{8});
    EXPECT_EQ(entry.order.item_type, logs());
    EXPECT_EQ(entry.order.order_type, &type::BidOrder);
    // The cached order is stamped no earlier than the time read before the write, unlike orders
    // read from the table, which carry time 0.
    EXPECT_GE(apollo_time_value(entry.order.time), apollo_time_value(before));
    ASSERT_TRUE(db_create_bid_order(db, player_id{2}, EXCHANGE, logs(), 6, 1, bid_order_id{9}).outcome.ok);
    ASSERT_TRUE(db_update_bid_order_volume(db, bid_order_id{9}, 2).ok);
    EXPECT_EQ(exchange_cache_find(db.bid_order_cache, 9)->order.volume, 2);
    // Removing 8 from slot 0 moves 9 into that slot, so find must return the new slot.
    ASSERT_TRUE(db_delete_bid_order(db, bid_order_id{8}).ok);
    ASSERT_EQ(db.bid_order_cache.entries.size(), 1u);
    EXPECT_EQ(db.bid_order_cache.entries[0].order.id, bid_order_id{9});
    EXPECT_EQ(exchange_cache_find(db.bid_order_cache, 9), &db.bid_order_cache.entries[0]);
    ASSERT_TRUE(db_create_transaction(db, 6, 1, EXCHANGE, logs(), player_id{1}, player_id{2}, 12.25, transaction_id{3})
                    .outcome.ok);
    ASSERT_EQ(db.transaction_cache.entries.size(), 1u);
    EXPECT_EQ(db.transaction_cache.entries[0].transaction.game_created, 12.25);
    db.in_frame_flush = false;
    // run_until_idle sends the batch, after which the table agrees with the cache: only order 9,
    // with volume 2.
    run_until_idle();
    EXPECT_EQ(value("SELECT string_agg(id || ':' || volume, ',') FROM bid_orders"), "9:2");

    // Without the caches loaded the writers leave them alone.
    db.exchange_caches_loaded = false;
    db.in_frame_flush = true;
    ASSERT_TRUE(db_create_ask_order(db, player_id{1}, EXCHANGE, logs(), 5, 3, ask_order_id{8}).outcome.ok);
    db.in_frame_flush = false;
    EXPECT_TRUE(db.ask_order_cache.entries.empty());
    run_until_idle();
}

// A write made again after its batch was rolled back replaces its entry.
TEST(ExchangeCaches, HoldOneEntryPerIdAndFillRemovalsFromTheEnd) {
    // put with a known id overwrites in place: id 1 keeps slot 0 with volume 11, and the size
    // stays 3.
    DbExchangeCache<Cached_Ask_Order> cache;
    auto put = [&](u64 id, s64 volume) {
        Cached_Ask_Order entry;
        entry.order.id = ask_order_id{id};
        entry.order.volume = volume;
        exchange_cache_put(cache, entry);
    };
    put(1, 10);
    put(2, 20);
    put(3, 30);
    put(1, 11);
    ASSERT_EQ(cache.entries.size(), 3u);
    EXPECT_EQ(cache.entries[0].order.volume, 11);
    // The second remove finds nothing and returns false.
    EXPECT_TRUE(exchange_cache_remove(cache, 1));
    EXPECT_FALSE(exchange_cache_remove(cache, 1));
    ASSERT_EQ(cache.entries.size(), 2u);
    EXPECT_EQ(cache.entries[0].order.id, ask_order_id{3}) << "the last entry fills the gap";
    EXPECT_EQ(exchange_cache_find(cache, 3), &cache.entries[0]);
    EXPECT_TRUE(exchange_cache_remove(cache, 2));
    // After 1 is gone, 2 is the last entry, so removing it moves nothing: 3 stays in slot 0 and
    // find still points there.
    EXPECT_EQ(exchange_cache_find(cache, 3), &cache.entries[0]);
    EXPECT_EQ(exchange_cache_find(cache, 2), nullptr);
}

TEST_F(ExchangeRecords, TheStartUpLoadAndTheReaders) {
    // Asks 31 and 12 belong to exchange 500 and ask 20 to 501. They are inserted out of id order
    // so the reader's sorting shows.
    raw->exec("INSERT INTO ask_orders(id, owner_id, exchange_id, item_type, price, volume) VALUES "
              "(31, 2, 500, (SELECT id FROM item_types WHERE name = 'Log'), 5, 2), "
              "(12, 1, 500, (SELECT id FROM item_types WHERE name = 'Log'), 5, 3), "
              "(20, 1, 501, (SELECT id FROM item_types WHERE name = 'Berry'), 4, 1)");
    // The first transaction has a NULL game_created, which the reader turns into -1.0; the second
    // has 3600.5.
    raw->exec("INSERT INTO transactions(id, price, volume, exchange_id, item_type, buyer, seller, created, "
              "game_created) VALUES (5, 3, 1, 500, (SELECT id FROM item_types WHERE name = 'Log'), 1, 2, "
              "'2000-01-01T00:00:00Z', NULL), (6, 4, 2, 500, (SELECT id FROM item_types WHERE name = 'Log'), 2, 1, "
              "'1970-01-01T00:00:00Z', 3600.5)");
    auto ids_of = [](const std::vector<AskOrder>& orders) {
        std::vector<u64> ids;
        for (const AskOrder& o : orders) ids.push_back(o.id.value);
        return ids;
    };

    // From the tables.
    LogCapture log;
    DbRead<std::vector<AskOrder>> asks = db_read_ask_orders(db, EXCHANGE);
    ASSERT_TRUE(asks.ok());
    // Only exchange 500's rows come back, sorted by id: 12 before 31, though 31 was inserted
    // first.
    EXPECT_EQ(ids_of(asks.value()), (std::vector<u64>{12, 31})) << "id order, which is placement order";
    EXPECT_EQ(apollo_time_value(asks.value()[0].time), 0) << "stored orders carry no time";
    EXPECT_EQ(asks.value()[0].item_type, &type::Log);
    EXPECT_EQ(log.count_starting_with("read.ask_orders ok rows=2 "), 1);
    // Before the load, the reader goes to the table and ends its line with cache=miss.
    EXPECT_EQ(log.containing("read.ask_orders ok rows=2 ").front().ends_with(" cache=miss"), true);
    DbRead<std::vector<Transaction>> fills = db_read_transactions(db, EXCHANGE);
    ASSERT_TRUE(fills.ok());
    ASSERT_EQ(fills.value().size(), 2u);
    EXPECT_EQ(fills.value()[0].game_created, -1.0);
    EXPECT_EQ(fills.value()[1].game_created, 3600.5);
    // created is converted to apollo time, and both converted values are checked exactly.
    EXPECT_EQ(apollo_time_value(fills.value()[0].time), static_cast<s128>(960'867'741) * 1'000'000'000'000'000);
    EXPECT_EQ(apollo_time_value(fills.value()[1].time), static_cast<s128>(14'182'941) * 1'000'000'000'000'000);

    // The load, then the same answers from memory.
    log.clear();
    ASSERT_TRUE(db_load_startup_caches(db).ok);
    EXPECT_EQ(log.count_starting_with("startup.cache loaded entity_types="), 1);
    // The load takes the rows of every exchange, so ask_orders counts 3, including exchange 501's
    // order.
    EXPECT_TRUE(log.contains(" bid_orders=0 ask_orders=3 transactions=2"));
    log.clear();
    asks = db_read_ask_orders(db, EXCHANGE);
    ASSERT_TRUE(asks.ok());
    EXPECT_EQ(ids_of(asks.value()), (std::vector<u64>{12, 31}));
    // After the load the same ids come from memory, and the log line says cache=hit.
    EXPECT_TRUE(log.has_line("read.ask_orders ok rows=2 cache=hit exchange_id=500"));
    EXPECT_TRUE(db_read_bid_orders(db, EXCHANGE).value().empty());
    EXPECT_TRUE(log.has_line("read.bid_orders ok rows=0 cache=hit exchange_id=500"));
    fills = db_read_transactions(db, EXCHANGE);
    EXPECT_EQ(fills.value()[1].game_created, 3600.5);
    EXPECT_TRUE(log.has_line("read.transactions ok rows=2 cache=hit exchange_id=500"));

    // A failed transaction read leaves the order caches loaded and the flag
    // clear; the resets clear the flag too.
    raw->exec("ALTER TABLE transactions RENAME COLUMN game_created TO game_created_old");
    const DbOutcome failed = db_load_startup_caches(db);
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(db.exchange_caches_loaded);
    EXPECT_EQ(db.ask_order_cache.entries.size(), 3u);
    EXPECT_TRUE(db.transaction_cache.entries.empty());
    raw->exec("ALTER TABLE transactions RENAME COLUMN game_created_old TO game_created");
    ASSERT_TRUE(db_load_startup_caches(db).ok);
    // db_reset_runtime_caches empties the caches and clears the flag; after another load,
    // db_disconnect clears the flag too.
    db_reset_runtime_caches(db);
    EXPECT_FALSE(db.exchange_caches_loaded);
    EXPECT_TRUE(db.ask_order_cache.entries.empty() && db.transaction_cache.by_id.empty());
    ASSERT_TRUE(db_load_startup_caches(db).ok);
    db_disconnect(db);
    EXPECT_FALSE(db.exchange_caches_loaded);
}

}  // namespace
}  // namespace tamrik::test

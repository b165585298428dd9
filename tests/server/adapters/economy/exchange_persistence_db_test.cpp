// Trading against the real PostgreSQL: the frame flush writes orders, fills
// and exchange assets; the market comes back from the caches or the tables
// with time priority kept; a row the database refuses is held apart while the
// others land, and lands once it is accepted; a delete caught in a rolled-back
// batch is sent again. The committed changes reach the projections through
// the running server's world-change consumer.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "server/adapters/consumers/world_change_consumers.h"
#include "server/adapters/economy/exchange_adapters.h"
#include "server/adapters/economy/exchange_projections.h"
#include "server/adapters/exchange_subscriptions.h"
#include "server/adapters/persistence/persistence_flush.h"
#include "server/adapters/persistence/persistence_state.h"
#include "server/database/exchange_caches.h"
#include "server/database/id_watermarks.h"
#include "server/database/item_records.h"
#include "server/database/migrations.h"
#include "server/database/pipeline.h"
#include "tests/game/economy/exchange_test_support.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

using test::LogCapture;
using test::RawConnection;
using test::TestDatabase;

class ExchangePersistence : public ExchangeTest {
protected:
    void SetUp() override {
        ExchangeTest::SetUp();
        reset_server_persistence_state();
        reset_server_exchange_adapter_state();
        // The running server's consumer: dirty marks, pending destroys and
        // the exchange projection.
        reset_server_world_change_consumers();
        install_world_change_consumers();
        world_change_consumer_call_sites().project_exchange_change = &project_server_exchange_change;
        raw = std::make_unique<RawConnection>(database.url());
        ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
        ASSERT_TRUE(run_migrations(db).ok);
        persistence_flush_install(db);
        persistence_use_world_lookups();
        saved_slot_lookup = item_slot_lookup();
        item_slot_lookup() = [](item_id id) -> const ItemSlot* { return get_item_slot(id); };
        install_exchange_adapters();
        for (player_id id : {ALICE, BOB, CAROL, DAVE}) {
            const std::string n = std::to_string(id.value);
            // User 1 (the developer account) comes with the migrations.
            const std::string subscription = std::to_string(100 + id.value);
            raw->exec("INSERT INTO subscriptions(id, stripe_subscription_id, stripe_checkout_id, status) VALUES (" +
                      subscription + ", '', '', 'active')");
            raw->exec("INSERT INTO users(id, username, password, firstname, lastname, email, subscription_id) VALUES (" +
                      n + ", 'u" + n + "', '', '', '', '', " + subscription + ") ON CONFLICT (id) DO NOTHING");
        }
        ASSERT_TRUE(db_load_startup_caches(db).ok);
        exchange = make_exchange(3);
        raw->exec("INSERT INTO blocks(id, block_type, owner_id, x, y, health, state, build_progress) VALUES (" +
                  std::to_string(exchange->id.value) +
                  ", (SELECT id FROM block_types WHERE name = 'Exchange'), 1, 0, 0, 0, 0, 0)");
        ASSERT_TRUE(db_async_start(db));
    }
    void TearDown() override {
        db_disconnect(db);
        persistence_bind_db(nullptr);
        reset_server_persistence_state();
        reset_server_exchange_adapter_state();
        reset_server_world_change_consumers();
        world_change_consumer_call_sites() = WorldChangeConsumerCallSites{};
        committed_world_change_consumer() = nullptr;
        persistence_flush_reset();
        persistence_flush_hooks() = PersistenceFlushHooks{};
        // Later fixtures in this process (a whole server among them) write
        // items through the lookup the server starts with.
        item_slot_lookup() = saved_slot_lookup;
        persistence_use_world_lookups();
        ExchangeTest::TearDown();
        world_tilemap().chunk_teardown_hook = nullptr;
        raw.reset();
    }

    // One frame's commit and flush.
    void frame() {
        commit_authoritative_world_changes();
        db_flush_frame(db);
    }
    // Frames until everything sent has been answered.
    void settle() {
        for (s64 i = 0; i < 400; ++i) {
            frame();
            if (!db_async_pipeline_busy(db)) {
                frame();
                if (!db_async_pipeline_busy(db)) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        FAIL() << "pipeline still busy";
    }
    template <typename Done>
    bool frames_until(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    std::string value(const std::string& sql) { return raw->scalar(sql); }

    // "id:volume,..." of the live orders in memory and of the rows.
    static std::string live_orders(const auto& table) {
        std::map<u64, s64> live;
        for (const auto& [id, order] : table) {
            if (!order->removed) live[id.value] = order->volume;
        }
        std::string text;
        for (const auto& [id, volume] : live) text += (text.empty() ? "" : ",") + std::to_string(id) + ":" + std::to_string(volume);
        return text;
    }
    std::string stored_orders(const std::string& table) {
        return value("SELECT coalesce(string_agg(id || ':' || volume, ',' ORDER BY id), '') FROM " + table);
    }
    void expect_memory_and_rows_agree() {
        EXPECT_EQ(stored_orders("ask_orders"), live_orders(exchange->ask_orders));
        EXPECT_EQ(stored_orders("bid_orders"), live_orders(exchange->bid_orders));
        s64 fills = 0;
        for (ITEM_TYPE item : EXCHANGE_TRADEABLE_ITEM_TYPES) fills += get_orderbook(exchange, item)->fillbook.size();
        EXPECT_EQ(value("SELECT count(*) FROM transactions"), std::to_string(fills));
    }

    // The market leaves memory and comes back from the database, as a restart
    // with the exchange's chunk hydrated again would have it.
    void reload_market(DbState& from) {
        deinit_exchange_market(exchange);
        reset_server_exchange_adapter_state();
        persistence_bind_db(&from);
        restore_exchange_market(exchange);
        persistence_bind_db(&db);
    }

    TestDatabase database;
    std::unique_ptr<RawConnection> raw;
    DbState db;
    ItemSlotLookup saved_slot_lookup = nullptr;
    Exchange* exchange = nullptr;
};

TEST_F(ExchangePersistence, RowsFollowTheBooksAndComeBackInPlacementOrder) {
    put_stack(exchange, ALICE, gold(), 100);
    put_stack(exchange, BOB, logs(), 4);
    put_stack(exchange, CAROL, logs(), 4);
    put_stack(exchange, DAVE, logs(), 4);
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 5, 2), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_ask(exchange, CAROL, logs(), 5, 2), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_ask(exchange, DAVE, logs(), 7, 1), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 3, 1), EXCHANGE_ACTION_RESULT::OK);
    settle();
    expect_memory_and_rows_agree();
    EXPECT_EQ(value("SELECT count(*) FROM ask_orders"), "3");

    // A fill: Bob's ask goes down to 1, one transaction row; an order made and
    // cancelled within one frame never reaches the database.
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 5, 1), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 1, 9), EXCHANGE_ACTION_RESULT::OK);
    u64 cancelled = 0;
    for (auto& [id, order] : exchange->bid_orders) {
        if (order->price == 1) cancelled = id.value;
    }
    ASSERT_EQ(exchange_cancel_order(exchange, ALICE, ORDER_TYPE::BIDORDER, cancelled), EXCHANGE_ACTION_RESULT::OK);
    LogCapture log;
    settle();
    expect_memory_and_rows_agree();
    EXPECT_EQ(value("SELECT seller FROM transactions"), std::to_string(BOB.value));
    EXPECT_EQ(value("SELECT count(*) FROM bid_orders WHERE id = " + std::to_string(cancelled)), "0");
    EXPECT_EQ(get_bid_order(exchange, bid_order_id{cancelled}), nullptr) << "freed once its removal was settled";
    // The exchange's live stacks were written too, with their counts (a
    // used-up one leaves with its destroy, which the consumers write).
    for (const ItemSlot& slot : exchange->item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (has_flag(stack->state, ITEM_STATE::DESTROYED)) continue;
        EXPECT_EQ(value("SELECT count || ':' || owner_kind FROM item_stacks JOIN item_slots ON stack_id = id WHERE id = " +
                        std::to_string(stack->id.value)),
                  std::to_string(stack->count) + ":5");
    }

    // Back from the caches the writes kept in step, then from the tables.
    for (bool from_caches : {true, false}) {
        SCOPED_TRACE(from_caches ? "caches" : "tables");
        if (from_caches) {
            reload_market(db);
        } else {
            ASSERT_TRUE(db_sync_barrier_begin(db, "test restore"));
            db.exchange_caches_loaded = false;
            reload_market(db);
            db.exchange_caches_loaded = true;
            ASSERT_TRUE(db_sync_barrier_end(db, "test restore"));
        }
        EXPECT_EQ(exchange_books_fault(exchange), "");
        const AskOrder* first = get_best_ask(&exchange->books.log);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->owner_id, BOB);
        ASSERT_NE(first->next, nullptr);
        EXPECT_EQ(first->next->owner_id, CAROL);
        EXPECT_EQ(first->limitlevel->volume, 3);
        EXPECT_EQ(exchange->books.log.fillbook.size(), 1u);
        // Restored rows are saved and clean: nothing is written again.
        log.clear();
        settle();
        EXPECT_FALSE(log.contains("db frame flush stockpiles="));
        expect_memory_and_rows_agree();
    }

    // New ids follow the stored ones, so a new ask at 5 queues behind them.
    reset_exchange_id_counters();
    ASSERT_TRUE(db_sync_barrier_begin(db, "test ids"));
    DbApplicationIdCounters counters;
    counters.next_ask_order = &ask_order_id_counter();
    counters.next_bid_order = &bid_order_id_counter();
    counters.next_transaction = &transaction_id_counter();
    ASSERT_TRUE(db_initialize_application_ids(db, counters).ok);
    ASSERT_TRUE(db_sync_barrier_end(db, "test ids"));
    ASSERT_EQ(exchange_place_ask(exchange, DAVE, logs(), 5, 1), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 5, 4), EXCHANGE_ACTION_RESULT::OK);
    const std::vector<Transaction>& fills = exchange->books.log.fillbook;
    ASSERT_EQ(fills.size(), 4u);
    EXPECT_EQ(fills[1].seller_id, BOB);
    EXPECT_EQ(fills[2].seller_id, CAROL);
    EXPECT_EQ(fills[3].seller_id, DAVE);
    settle();
    expect_memory_and_rows_agree();
    EXPECT_EQ(value("SELECT count(*) FROM transactions"), "4");
}

// One ask row is refused by a constraint the rows before it never met: it is
// held apart and retried alone while everything else lands, and lands once
// the constraint is gone. A delete that shared its rolled-back batch is sent
// again and its row ends gone.
TEST_F(ExchangePersistence, ARefusedRowIsIsolatedAndARolledBackDeleteIsSentAgain) {
    put_stack(exchange, ALICE, gold(), 1000);
    put_stack(exchange, BOB, logs(), 40);
    put_stack(exchange, CAROL, logs(), 40);
    ASSERT_EQ(exchange_place_ask(exchange, CAROL, logs(), 50, 3), EXCHANGE_ACTION_RESULT::OK);
    settle();
    const u64 carol_ask = exchange->ask_orders.begin()->first.value;
    ASSERT_EQ(value("SELECT count(*) FROM ask_orders"), "1");

    raw->exec("ALTER TABLE ask_orders ADD CONSTRAINT no_sevens CHECK (volume <> 7) NOT VALID");
    LogCapture log;
    // In one frame: the refused create, the delete of Carol's saved ask, and
    // other orders.
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 200, 7), EXCHANGE_ACTION_RESULT::OK);
    u64 bad = 0;
    for (auto& [id, order] : exchange->ask_orders) {
        if (order->volume == 7) bad = id.value;
    }
    ASSERT_EQ(exchange_cancel_order(exchange, CAROL, ORDER_TYPE::ASKORDER, carol_ask), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 2, 5), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 210, 2), EXCHANGE_ACTION_RESULT::OK);
    frame();
    // Trading goes on meanwhile, below Bob's asks.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(exchange_place_ask(exchange, CAROL, logs(), 70 + i, 1), EXCHANGE_ACTION_RESULT::OK);
        ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 70 + i, 1), EXCHANGE_ACTION_RESULT::OK);
        frame();
    }
    const PersistKey bad_key{PersistKind::ASK_ORDER, bad};
    // The bad ask is isolated when its lone probe fails, which can be before
    // the probe carrying the other rows of its batch is answered: wait for
    // both.
    const auto rows = [&] {
        return "Carol's row " + value("SELECT count(*) FROM ask_orders WHERE id = " + std::to_string(carol_ask)) +
               ", asks " + value("SELECT count(*) FROM ask_orders") + ", bids " +
               value("SELECT count(*) FROM bid_orders") + ", fills " + value("SELECT count(*) FROM transactions");
    };
    const bool settled = frames_until(
        [&] { return persistence_is_isolated(bad_key) && rows() == "Carol's row 0, asks 1, bids 1, fills 5"; });
    ASSERT_TRUE(settled) << "isolated " << persistence_is_isolated(bad_key) << ", " << rows();
    EXPECT_EQ(log.count_starting_with(sprint("db persistence isolated create.ask_orders id=%", bad)), 1);
    EXPECT_EQ(value("SELECT count(*) FROM ask_orders WHERE id = " + std::to_string(bad)), "0");
    EXPECT_EQ(value("SELECT count(*) FROM bid_orders"), "1");
    EXPECT_EQ(value("SELECT count(*) FROM ask_orders"), "1") << "Bob's ask at 210 landed";

    raw->exec("ALTER TABLE ask_orders DROP CONSTRAINT no_sevens");
    ASSERT_TRUE(frames_until([&] { return !persistence_is_isolated(bad_key); }));
    settle();
    EXPECT_EQ(value("SELECT volume FROM ask_orders WHERE id = " + std::to_string(bad)), "7");
    expect_memory_and_rows_agree();
    EXPECT_EQ(persistence_held_count(), 0);
    EXPECT_EQ(persistence_exchange_deletes_waiting(), 0);
}

// A fill the database refuses is written again until it lands.
TEST_F(ExchangePersistence, ARefusedFillIsWrittenAgain) {
    put_stack(exchange, ALICE, gold(), 1000);
    put_stack(exchange, BOB, logs(), 10);
    raw->exec("ALTER TABLE transactions ADD CONSTRAINT no_thirteens CHECK (price <> 13) NOT VALID");
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 13, 1), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 13, 1), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_ask(exchange, BOB, logs(), 14, 1), EXCHANGE_ACTION_RESULT::OK);
    ASSERT_EQ(exchange_place_bid(exchange, ALICE, logs(), 14, 1), EXCHANGE_ACTION_RESULT::OK);
    const u64 refused = exchange->books.log.fillbook.front().id.value;
    ASSERT_TRUE(frames_until([&] { return persistence_is_isolated(PersistKey{PersistKind::TRANSACTION, refused}); }));
    ASSERT_TRUE(frames_until([&] { return value("SELECT count(*) FROM transactions") == "1"; }));
    raw->exec("ALTER TABLE transactions DROP CONSTRAINT no_thirteens");
    ASSERT_TRUE(frames_until([&] { return value("SELECT count(*) FROM transactions") == "2"; }));
    settle();
    expect_memory_and_rows_agree();
    EXPECT_TRUE(transaction_persistence_state(transaction_id{refused}, {}, false)->saved);
}

}  // namespace
}  // namespace tamrik

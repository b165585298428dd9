// The economy against the real PostgreSQL: the first start's state row and
// base prices, the load of every stored table, a day closed right after a
// start a few game seconds before midnight, the exact statements, the retry
// lists, a day close that the database keeps refusing (isolated while the
// rest lands), and a late retry that never lowers the stored open day.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "game/world_clock.h"
#include "server/adapters/economy/economy_port.h"
#include "server/database/economy_records.h"
#include "server/database/exchange_caches.h"
#include "server/runtime.h"
#include "tests/game/economy/economy_test_support.h"
#include "tests/server/database/flush_test_support.h"
#include "tests/support/log_capture.h"

namespace tamrik::test {
namespace {

// Two player ids that SetUp stores as subscription and user rows. Their events and wealth rows can
// name a real user, unlike producer 4242 further down, which has no user row.
const player_id A{11};
const player_id B{12};

f64 scripted_now = 0.0;
f64 scripted_clock() { return scripted_now; }

// Each test starts with an empty retry list, a freshly reset economy runtime holding the compiled
// config, a default world clock, and players A and B known both to the database and as
// authoritative players.
class EconomyStore : public PersistenceDbTest {
protected:
    void SetUp() override {
        PersistenceDbTest::SetUp();
        // TearDown restores the port to a default EconomyPersistencePort, so this install holds
        // only for the current test.
        install_economy_persistence_port();
        reset_economy_persistence_retries_for_testing();
        economy_reset_runtime(false);
        load_compiled_economy_config();
        world_clock() = WorldClockSettings{};
        deinit_authoritative_players();
        // Each subscription row is written before its user row, because the user row names it
        // through subscription_id, which uses the same number.
        for (player_id id : {A, B}) {
            const std::string n = std::to_string(id.value);
            raw->exec("INSERT INTO subscriptions(id, stripe_subscription_id, stripe_checkout_id, status) VALUES (" +
                      n + ", '', '', 'active')");
            raw->exec("INSERT INTO users(id, username, password, firstname, lastname, email, subscription_id) VALUES (" +
                      n + ", 'user" + n + "', '', '', '', '', " + n + ")");
            add_test_player(id.value);
        }
    }
    // The pipeline is shut down first, so no batch is still in flight when the retry lists, port
    // and hooks are cleared and the base fixture tears the database down.
    void TearDown() override {
        if (db.pipeline_active) (void)db_async_shutdown(db);
        reset_economy_persistence_retries_for_testing();
        economy_persistence_port() = EconomyPersistencePort{};
        // Both flush hooks are set back to null, so nothing left from one test can queue or write
        // economy data during the next.
        persistence_flush_hooks().queue_economy_retry = nullptr;
        persistence_flush_hooks().write_held_economy = nullptr;
        economy_reset_runtime(false);
        deinit_authoritative_players();
        world_clock() = WorldClockSettings{};
        PersistenceDbTest::TearDown();
    }

    // An ASSERT here only leaves this helper. A failed load still lets the calling test run on,
    // though gtest records the failure.
    void load() { ASSERT_TRUE(db_load_economy_state(db)); }
    // The barrier is begun only when the pipeline is active before the load. It is ended only when
    // the pipeline is inactive after it, so the two checks read the pipeline state at different
    // moments.
    void reload() {
        if (db.pipeline_active) {
            ASSERT_TRUE(db_sync_barrier_begin(db, "reload"));
        }
        load();
        if (!db.pipeline_active) {
            ASSERT_TRUE(db_sync_barrier_end(db, "reload"));
        }
    }
    // Stored rows name items by their item_types id, not by the compiled type, so every SQL
    // literal built here goes through this lookup.
    s64 item_id_of(Type item) const { return db_item_type_id(db, item); }
    // Writes a stack straight into item_stacks without touching the runtime. A later load() or
    // reload() is what makes it a holding. state defaults to 0, and the load test uses 1 for a
    // destroyed stack and 2 for a reserved one.
    void insert_stack(u64 id, player_id owner, Type item, s64 count, s64 state = 0) {
        raw->exec("INSERT INTO item_stacks(id, item_type, count, state, owner_id) VALUES (" + std::to_string(id) + ", " +
                  std::to_string(item_id_of(item)) + ", " + std::to_string(count) + ", " + std::to_string(state) +
                  ", " + std::to_string(owner.value) + ")");
    }
    // Returns the count as text, as value() does, so callers compare against strings such as "11".
    // The where clause is pasted into the SQL unchanged.
    std::string count_of(const std::string& table, const std::string& where = "true") {
        return value("SELECT count(*) FROM " + table + " WHERE " + where);
    }
    // Reads open_day from economy_state without a filter. The tests expect that table to hold one
    // row.
    std::string stored_open_day() { return value("SELECT open_day FROM economy_state"); }
    // One frame's publish phase: the economy's retries, then the frame flush.
    void publish() {
        flush_economy_persistence_retries();
        db_flush_frame(db);
    }
    // Runs up to max_frames publish rounds with a 3 ms sleep after each, stopping as soon as
    // done() is true. It never fails on its own, so callers check the outcome with their own
    // EXPECTs afterwards.
    void frames_until(const std::function<bool()>& done, s32 max_frames = 1500) {
        for (s32 frame = 0; frame < max_frames && !done(); ++frame) {
            publish();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    }
    // Waits until the pipeline is idle and both retry lists are empty, then drains whatever work
    // is left. A retry that keeps failing therefore uses up all 1500 frames before settle returns.
    void settle() {
        frames_until([&] {
            return !db_async_pipeline_busy(db) && economy_day_persistence_retries().empty() &&
                   economy_event_persistence_retries().empty();
        });
        run_until_idle();
    }
};

// ---- the load ----

TEST_F(EconomyStore, TheFirstStartStoresTheStateRowAndBasePricesAndALaterOneKeepsThem) {
    // 21600 game seconds is a quarter of an 86400-second day. The start falls inside day
    // floor(21600/86400)+1 = 1, so day 1 is partial.
    world_clock().elapsed_game_seconds = 21600.0;
    LogCapture log;
    load();
    // The epoch is the clock at the first start. open_day and first_day are both 1, and 't' marks
    // the partial first day.
    EXPECT_EQ(raw->rows("SELECT accounting_epoch, open_day, config_version, first_day, first_day_partial FROM "
                        "economy_state"),
              (std::vector<std::vector<std::string>>{{"21600", "1", "1", "1", "t"}}));
    // Eleven rows, one per economy item type. This matches frozen_prices=11 in the log line and
    // the eleven base prices the day statement test lists.
    EXPECT_EQ(count_of("economy_base_prices"), "11");
    EXPECT_EQ(value("SELECT price FROM economy_base_prices WHERE item_type = " + std::to_string(item_id_of(&type::Bread))),
              "12");
    EXPECT_TRUE(log.has_line("Economy restored epoch=21600 open_day=1 frozen_prices=11 holdings=0 fills=0 events=0"));
    const EconomyRuntime& runtime = economy_runtime();
    EXPECT_TRUE(runtime.active);
    EXPECT_EQ(runtime.accounting_epoch, 21600.0);
    EXPECT_EQ(runtime.first_day, 1);
    EXPECT_TRUE(runtime.first_day_partial);
    EXPECT_EQ(runtime.frozen_configs.size(), 11u);
    // With no stored events, the first allocated event id is 1.
    EXPECT_EQ(economy_allocate_event_id().value, 1u);

    // A stored row wins over the clock; a base price changed in the file
    // later leaves the stored one, while the frozen row takes the new
    // thresholds.
    world_clock().elapsed_game_seconds = 900000.0;
    // configs[4] is checked to be Log before it is changed, so the later asserts read the row that
    // was actually edited.
    EconomyItemConfig* log_config = &economy_runtime().configs[4];
    ASSERT_EQ(log_config->item_type, &type::Log);
    log_config->base_price = 7;
    log_config->minimum_daily_volume = 30;
    load();
    EXPECT_EQ(runtime.accounting_epoch, 21600.0);
    EXPECT_EQ(runtime.open_day, 1);
    // The stored base price of 1 wins over the 7 just set in the config. The threshold of 30 set
    // at the same time does reach the frozen row.
    EXPECT_EQ(economy_frozen_item_config(&type::Log)->base_price, 1);
    EXPECT_EQ(economy_frozen_item_config(&type::Log)->minimum_daily_volume, 30);
    EXPECT_EQ(count_of("economy_base_prices"), "11");
    EXPECT_EQ(count_of("economy_state"), "1");

    // The epoch keeps its full precision.
    raw->exec("UPDATE economy_state SET accounting_epoch = 1234567.123456");
    load();
    // The column holds six decimals, and the double read back compares exactly equal to the
    // literal.
    EXPECT_EQ(runtime.accounting_epoch, 1234567.123456);

    // Refusals say why.
    struct Case {
        // In each Case, arrange breaks the stored state, line is the log line the refusal must
        // write, and undo repairs the state so that the next case tests only its own refusal.
        const char* name;
        std::string arrange;
        std::string line;
        std::string undo;
    };
    const Case refusals[] = {
        {"an epoch that is no time", "UPDATE economy_state SET accounting_epoch = 'NaN'",
         "Economy state has an invalid accounting_epoch: 'NaN'",
         "UPDATE economy_state SET accounting_epoch = 21600"},
        {"a base price naming no item class",
         "INSERT INTO item_types(id, name) VALUES (9999, 'Stone'); INSERT INTO economy_base_prices VALUES (9999, 3)",
         "Frozen economic price basis names no item class: item_type=9999",
         "DELETE FROM economy_base_prices WHERE item_type = 9999"},
    };
    // A refusal leaves the state broken until undo runs. A later case therefore never sees an
    // earlier case's damage, and the final load() proves that every undo restored a loadable
    // state.
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        raw->exec(c.arrange);
        // The capture starts after arrange, so only lines written by the refused load are
        // searched.
        LogCapture refused;
        EXPECT_FALSE(db_load_economy_state(db));
        EXPECT_TRUE(refused.has_line(c.line)) << refused.all_text();
        raw->exec(c.undo);
    }
    load();
}

TEST_F(EconomyStore, AFirstStartAtMidnightIsNotPartial) {
    // A start exactly on a day boundary: floor(86400/86400)+1 = 2. The epoch and first day are
    // both day 2, and the day is not partial.
    world_clock().elapsed_game_seconds = 86400.0;
    load();
    EXPECT_EQ(raw->rows("SELECT accounting_epoch, open_day, first_day, first_day_partial FROM economy_state"),
              (std::vector<std::vector<std::string>>{{"86400", "2", "2", "f"}}));
    EXPECT_FALSE(economy_runtime().first_day_partial);
}

TEST_F(EconomyStore, TheLoadRestoresClosedDaysStacksAndTheOpenDaysEvents) {
    world_clock().elapsed_game_seconds = 21600.0;
    load();
    // The ids are kept as text because every row below is assembled as SQL literals.
    const std::string log = std::to_string(item_id_of(&type::Log));
    const std::string bread = std::to_string(item_id_of(&type::Bread));
    const std::string flour = std::to_string(item_id_of(&type::Flour));
    // Open day 2; day 1 closed.
    raw->exec("UPDATE economy_state SET open_day = 2");
    // Columns follow daily_item_prices: game_day, item_type, price, source, eligible_volume,
    // quote_depth, confidence. The Log row's source 3 and confidence 1 are later read back as
    // MARKET_VWAP and QUALIFIED.
    raw->exec("INSERT INTO daily_item_prices VALUES (1, " + log + ", 3, 3, 25, 0, 1), (1, " + bread + ", 12, 0, 0, 0, 0)");
    // Columns follow the day statement's order: the nominal pair 30 and 5 giving 25 value added,
    // the real pair 20 and 5 giving 15, 2 events, gdp valid, partial, world wealth 101, gold
    // supply 40, and wealth_valid false.
    raw->exec("INSERT INTO daily_economy VALUES (1, 30, 5, 25, 20, 5, 15, 2, true, true, 101, 40, false)");
    // Player rows are day, player, gold, non-gold value, total and valid. For A, 40 + 36 = 76; for
    // B, 0 + 25 = 25.
    raw->exec("INSERT INTO daily_player_wealth VALUES (1, 11, 40, 36, 76, true), (1, 12, 0, 25, 25, true)");
    // A's Bread line is 3 × 12 = 36. The Flour line has quantity 0 and still comes back, as the
    // size-2 check shows.
    raw->exec("INSERT INTO daily_player_wealth_items VALUES (1, 11, " + bread + ", 3, 12, 36, 0), (1, 11, " + flour +
              ", 0, 5, 0, 0)");
    // Events: one of the open day with three lines, one of day 1, one of the
    // open day before the epoch, one whose stamp is no time.
    const auto event = [&](u64 id, f64 created, s64 day, const std::string& lines) {
        // A NaN stamp is sent as the quoted literal 'NaN', since std::to_string would print "nan",
        // which SQL does not read as a number. Every event is at (3,-4) with kind 4 and source 77.
        raw->exec("INSERT INTO economic_production_events(id, producer_id, game_created, game_day, location_x, "
                  "location_y, kind, source_id) VALUES (" +
                  std::to_string(id) + ", 11, " + (std::isnan(created) ? std::string("'NaN'") : std::to_string(created)) +
                  ", " + std::to_string(day) + ", 3, -4, 4, 77)");
        raw->exec("INSERT INTO economic_production_lines VALUES " + lines);
    };
    // The lines are given out of order. Their second field is line_index: Bread 0, Log 1, Flour 2,
    // which is the order the restore asserts.
    event(5, 90000.25, 2, "(5, 2, 1, " + flour + ", 2), (5, 0, 0, " + bread + ", 1), (5, 1, 1, " + log + ", 4)");
    // Event 4 belongs to closed day 1, and event 6 is stamped at 20000, before the 21600 epoch.
    // Neither comes back, and only event 9 produces a log line, so events=1.
    event(4, 50000.0, 1, "(4, 0, 1, " + log + ", 9)");
    event(6, 20000.0, 2, "(6, 0, 1, " + log + ", 9)");
    event(9, std::nan(""), 2, "(9, 0, 1, " + log + ", 9)");
    // Of the five stacks, 101, 102 and 105 become holdings, giving holdings=3. Only 101's 40 gold
    // feeds the gold supply checked further down.
    insert_stack(101, A, &type::Gold, 40);
    insert_stack(102, A, &type::Bread, 3, 2);   // reserved: kept
    insert_stack(103, B, &type::Log, 0);        // empty: left out
    insert_stack(104, B, &type::Log, 5, 1);     // destroyed: left out
    insert_stack(105, player_id{0}, &type::Log, 5);  // no owner: kept, counts nowhere

    LogCapture capture;
    load();
    // The NaN stamp appears in the log as "nan".
    EXPECT_TRUE(capture.has_line("Skipped stored economic production event id=9: game_created nan is not a finite "
                                 "game time."))
        << capture.all_text();
    EXPECT_TRUE(capture.has_line("Economy restored epoch=21600 open_day=2 frozen_prices=11 holdings=3 fills=0 events=1"));
    const EconomyRuntime& runtime = economy_runtime();
    EXPECT_EQ(runtime.open_day, 2);
    ASSERT_EQ(runtime.events.count(5), 1u);
    const EconomicProductionEvent& restored = runtime.events.at(5);
    EXPECT_EQ(restored.game_created, 90000.25);
    EXPECT_EQ(restored.location.x, 3);
    EXPECT_EQ(restored.location.y, -4);
    EXPECT_EQ(restored.kind, ECONOMIC_PRODUCTION_KIND::CRAFTING);
    EXPECT_EQ(restored.source_id, 77u);
    ASSERT_EQ(restored.line_count, 3);
    EXPECT_EQ(restored.lines[0].item_type, &type::Bread) << "lines in line_index order";
    EXPECT_EQ(restored.lines[0].direction, ECONOMIC_FLOW_DIRECTION::INPUT);
    EXPECT_EQ(restored.lines[1].item_type, &type::Log);
    EXPECT_EQ(restored.lines[2].item_type, &type::Flour);
    // Event 9 was skipped, yet its id still counts, so allocation continues at 10 rather than 6.
    EXPECT_EQ(economy_allocate_event_id().value, 10u) << "ids continue above every stored event";

    // Day 1 has two stored price rows. The first position is the Log row, whose stored fields are
    // checked next.
    ASSERT_EQ(economy_final_price_positions(1).size(), 2u);
    const EconomicItemPrice& log_price = runtime.final_prices[economy_final_price_positions(1)[0]];
    EXPECT_EQ(log_price.source, ECONOMIC_PRICE_SOURCE::MARKET_VWAP);
    EXPECT_EQ(log_price.eligible_volume, 25);
    EXPECT_EQ(log_price.confidence, ECONOMIC_CONFIDENCE::QUALIFIED);
    EXPECT_EQ(log_price.status, ECONOMIC_PRICE_STATUS::FINAL);
    const EconomyDailyRecord* record = economy_find_daily_record(1);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->gdp.nominal_value_added, 25);
    EXPECT_EQ(record->gdp.event_count, 2);
    EXPECT_TRUE(record->gdp.partial);
    // The day's wealth_valid comes from its own stored false, even though both player rows say
    // valid.
    EXPECT_FALSE(record->wealth_valid);
    EXPECT_EQ(record->world_wealth, 101);
    const EconomyDailyPlayerWealth* a = economy_find_daily_player_wealth(A, 1);
    const EconomyDailyPlayerWealth* b = economy_find_daily_player_wealth(B, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->snapshot.total, 76);
    EXPECT_EQ(a->snapshot.lines.size(), 2u);
    EXPECT_EQ(a->snapshot.lines[0].value, 36);
    // B has a non-gold value of 25 but no item rows stored, so the restored snapshot has no lines.
    EXPECT_TRUE(b->snapshot.lines.empty());
    EXPECT_EQ(b->snapshot.total, 25);
    // At 100000 s, inside open day 2, the snapshot's gold supply counts A's stored 40-gold stack.
    EXPECT_EQ(economy_world_wealth(economy_build_snapshot(A, 100000.0).prices).gold_supply, 40);
    // Closing wealth before day 2 is A's stored day-1 total, 76.
    EXPECT_EQ(economy_previous_closing_wealth(A, 2), 76);
}

TEST_F(EconomyStore, TheLoadMirrorsTheExchangeCachesAsQuotesAndFills) {
    world_clock().elapsed_game_seconds = 21600.0;
    // Every bid is on Log at exchange 900. Only the order id, owner, price and volume change
    // between bids.
    const auto bid = [](u64 id, player_id owner, s64 price, s64 volume) {
        Cached_Bid_Order entry{block_id{900}, BidOrder{}};
        entry.order.id = bid_order_id{id};
        entry.order.owner_id = owner;
        entry.order.item_type = &type::Log;
        entry.order.price = price;
        entry.order.volume = volume;
        return entry;
    };
    Cached_Ask_Order ask{block_id{901}, AskOrder{}};
    ask.order.id = ask_order_id{3};
    ask.order.owner_id = B;
    ask.order.item_type = &type::Bread;
    ask.order.price = 15;
    ask.order.volume = 2;
    Cached_Transaction fill{block_id{900}, Transaction{}};
    fill.transaction.id = transaction_id{8};
    fill.transaction.buyer_id = A;
    fill.transaction.seller_id = B;
    fill.transaction.item_type = &type::Log;
    fill.transaction.price = 3;
    fill.transaction.volume = 4;
    // The fill is stamped at 21000, before the 21600 epoch, and the load still counts it, giving
    // fills=1.
    fill.transaction.game_created = 21000.0;
    // The caches are filled before load() and never written to tables here, so everything checked
    // below comes from the caches.
    exchange_cache_put(db.ask_order_cache, ask);
    exchange_cache_put(db.bid_order_cache, bid(5, A, 4, 10));
    exchange_cache_put(db.bid_order_cache, bid(2, B, 3, 1));
    exchange_cache_put(db.transaction_cache, fill);

    LogCapture capture;
    load();
    EXPECT_TRUE(capture.has_line("Economy restored epoch=21600 open_day=1 frozen_prices=11 holdings=0 fills=1 events=0"))
        << capture.all_text();
    // Every bid, then every ask, each in cache order.
    const std::vector<EconomyQuote> quotes = economy_quotes_in_order();
    // Bids 5 and 2 come first in the order they were put into the cache, then ask 3.
    ASSERT_EQ(quotes.size(), 3u);
    EXPECT_EQ(quotes[0].order_id, 5u);
    EXPECT_TRUE(quotes[0].is_bid);
    EXPECT_EQ(quotes[0].exchange_id, block_id{900});
    EXPECT_EQ(quotes[0].price, 4);
    EXPECT_EQ(quotes[0].volume, 10);
    EXPECT_EQ(quotes[1].order_id, 2u);
    EXPECT_EQ(quotes[2].order_id, 3u);
    EXPECT_FALSE(quotes[2].is_bid);
    EXPECT_EQ(quotes[2].exchange_id, block_id{901});
    EXPECT_EQ(quotes[2].item_type, &type::Bread);
    // The fill is kept under its transaction id together with the exchange it came from.
    const auto& trades = economy_runtime().trade_records;
    ASSERT_EQ(trades.count(8), 1u);
    EXPECT_EQ(trades.at(8).exchange_id, block_id{900});
    EXPECT_EQ(trades.at(8).transaction.volume, 4);
}

// ---- a day closed at once after a start just before midnight ----

TEST_F(EconomyStore, AStartJustBeforeMidnightClosesTheDayInOneStatementAndARestartWritesNothingTwice) {
    // The first load creates the state row. The stacks are inserted afterwards, so only the reload
    // turns them into the three holdings.
    world_clock().elapsed_game_seconds = 21600.0;
    load();
    insert_stack(101, A, &type::Gold, 40);
    insert_stack(102, A, &type::Bread, 3);
    insert_stack(103, B, &type::Log, 25);
    // The stored clock stands five game seconds before midnight.
    world_clock().elapsed_game_seconds = 86395.0;
    // The state row already exists, so moving the clock to 86395 does not change the epoch or the
    // open day.
    reload();
    EXPECT_EQ(economy_runtime().open_day, 1);
    EXPECT_EQ(economy_runtime().holdings.size(), 3u);
    // From here on, writes go into frame batches instead of running at once.
    start_pipeline();
    // Something was produced today.
    EconomicProductionEvent baked = make_event(0, A.value, 86000.0, {output_line(&type::Bread, 2)});
    // Two Bread at base price 12 make the 24 of output that day 1's record stores further down.
    baked.id = economy_allocate_event_id();
    ASSERT_TRUE(economy_accept_production_event(&baked, true));

    // The first frame's begin phase: 0.2 s of server time is 12 game seconds.
    const Server_Clock_Proc saved_clock = server_frame_clock;
    // The real clock is swapped out only for this single begin phase and restored right after.
    server_frame_clock = scripted_clock;
    server_frame_state_reset_for_testing();  // resets the clock too
    // The reset also clears the clock, so the stored time is set again after it.
    world_clock().elapsed_game_seconds = 86395.0;
    // Twelve game seconds move 86395 to 86407, past the 86400 boundary, so this begin phase closes
    // day 1.
    scripted_now = 0.2;
    f64 previous = 0.0;
    // Counting batch statements before and after shows how many the day close added.
    const s64 statements = db.open_batch_statements;
    (void)server_begin_frame(&previous);
    server_frame_clock = saved_clock;
    // The game time is captured before the second reset and written back into the world clock, so
    // later reads continue from just after midnight.
    const f64 after = current_game_seconds();
    server_frame_state_reset_for_testing();
    world_clock().elapsed_game_seconds = after;
    EXPECT_GT(current_game_seconds(), 86400.0);
    EXPECT_EQ(economy_runtime().open_day, 2);
    EXPECT_EQ(db.open_batch_statements, statements + 1) << "prices, record, wealth and open day in one statement";
    settle();

    // Eleven prices are stored for day 1. Bread has no trades, so it keeps base price 12 with
    // source 0.
    EXPECT_EQ(count_of("daily_item_prices", "game_day = 1"), "11");
    EXPECT_EQ(value("SELECT price || ' ' || source FROM daily_item_prices WHERE game_day = 1 AND item_type = " +
                    std::to_string(item_id_of(&type::Bread))),
              "12 0");
    // Output is 2 × 12 = 24, with no inputs and real equal to nominal. World wealth is 101 = 40
    // gold + 3 × 12 Bread + 25 Log at base price 1, and the day is partial because the start fell
    // at 21600.
    EXPECT_EQ(raw->rows("SELECT nominal_output, nominal_value_added, real_value_added, event_count, gdp_valid, partial, "
                        "world_wealth, gold_supply, wealth_valid FROM daily_economy WHERE game_day = 1"),
              (std::vector<std::vector<std::string>>{{"24", "24", "24", "1", "t", "t", "101", "40", "t"}}));
    // A has 40 gold + 36 = 76, and B has 25 Log × 1 = 25.
    EXPECT_EQ(raw->rows("SELECT player_id, gold, non_gold_value, total, valid FROM daily_player_wealth WHERE game_day = 1 "
                        "ORDER BY player_id"),
              (std::vector<std::vector<std::string>>{{"11", "40", "36", "76", "t"}, {"12", "0", "25", "25", "t"}}));
    EXPECT_EQ(raw->rows("SELECT player_id, quantity, unit_price, value, price_source FROM daily_player_wealth_items "
                        "WHERE game_day = 1 ORDER BY player_id"),
              (std::vector<std::vector<std::string>>{{"11", "3", "12", "36", "0"}, {"12", "25", "1", "25", "0"}}));
    EXPECT_EQ(stored_open_day(), "2");
    // The only stored event is the Bread one.
    EXPECT_EQ(count_of("economic_production_events"), "1");

    // A restart: the closed day comes back, the open day is 2, and nothing
    // is written again.
    LogCapture log;
    // The pipeline is running, so this reload goes through the barrier path.
    reload();
    // events=0 because the Bread event belongs to closed day 1, not to open day 2.
    EXPECT_TRUE(log.has_line("Economy restored epoch=21600 open_day=2 frozen_prices=11 holdings=3 fills=0 events=0"));
    const EconomySnapshot snapshot = economy_build_snapshot(A, current_game_seconds());
    ASSERT_EQ(snapshot.history.size(), 1u);
    EXPECT_EQ(snapshot.history[0].game_day, 1);
    EXPECT_EQ(snapshot.history[0].nominal_value_added, 24);
    EXPECT_EQ(snapshot.history[0].player_closing_wealth, 76);
    EXPECT_TRUE(snapshot.history[0].partial);
    EXPECT_EQ(snapshot.previous_closing_wealth, 76);
    const s64 before = db.open_batch_statements;
    // The day is already closed, so advancing again at the same time adds no batch statement, as
    // the equal count after publish shows.
    economy_advance_day(current_game_seconds());
    publish();
    EXPECT_EQ(db.open_batch_statements, before);
    settle();
    // After settling, the counts are unchanged: nothing was written a second time.
    EXPECT_EQ(count_of("daily_item_prices"), "11");
    EXPECT_EQ(count_of("daily_player_wealth"), "2");
    EXPECT_EQ(count_of("economic_production_events"), "1");
}

// ---- statements ----

TEST_F(EconomyStore, TheEventStatementIsExactAndStoresAnEventOnce) {
    world_clock().elapsed_game_seconds = 21600.0;
    load();
    EconomicProductionEvent event =
        make_event(7, A.value, 21600.5, {output_line(&type::Log, 3), input_line(&type::ItemWheat, 5)});
    event.location = world_tile{4, -5};
    event.kind = ECONOMIC_PRODUCTION_KIND::MINING;
    event.source_id = 88;
    const std::string expected =
        "WITH saved_event AS (\n    INSERT INTO economic_production_events\n"
        "        (id,producer_id,game_created,game_day,location_x,location_y,kind,source_id)\n"
        "    VALUES (7,11,21600.5,1,4,-5,2,88)\n    ON CONFLICT (id) DO UPDATE SET id = EXCLUDED.id\n"
        "    RETURNING id\n)\nINSERT INTO economic_production_lines\n"
        "    (event_id,line_index,direction,item_type,quantity)\n"
        " SELECT saved_event.id,rows.line_index,rows.direction,rows.item_type,rows.quantity FROM saved_event CROSS "
        "JOIN (VALUES (0,1," +
        std::to_string(item_id_of(&type::Log)) + ",3),(1,0," + std::to_string(item_id_of(&type::ItemWheat)) +
        ",5)) AS rows(line_index,direction,item_type,quantity) ON CONFLICT (event_id,line_index) DO NOTHING";
    // The event insert uses DO UPDATE rather than DO NOTHING. In PostgreSQL, DO NOTHING returns no
    // row on a conflict, which would leave saved_event empty and skip the lines insert. The update
    // sets only id, so a stored event keeps its other columns.
    EXPECT_EQ(economy_production_event_statement(db, event), expected);
    ASSERT_TRUE(db_create_economic_production_event(db, &event).ok);
    // Sent again with other values: the stored event and lines stay.
    EconomicProductionEvent changed = event;
    // Resending with a new producer and quantity changes nothing. The event's update touches only
    // id, and the lines hit DO NOTHING.
    changed.producer_id = B;
    changed.lines[0].quantity = 99;
    ASSERT_TRUE(db_create_economic_production_event(db, &changed).ok);
    EXPECT_EQ(raw->rows("SELECT producer_id, game_created, game_day FROM economic_production_events"),
              (std::vector<std::vector<std::string>>{{"11", "21600.5", "1"}}));
    EXPECT_EQ(value("SELECT string_agg(line_index || ':' || quantity, ',' ORDER BY line_index) FROM "
                    "economic_production_lines WHERE event_id = 7"),
              "0:3,1:5");

    // A stamp at midnight prints without a point and belongs to the next day.
    EconomicProductionEvent midnight = make_event(8, A.value, 86400.0, {output_line(&type::Log, 1)});
    // 86400 is printed as 86400, and floor(86400/86400)+1 puts it on day 2.
    EXPECT_NE(economy_production_event_statement(db, midnight).find("VALUES (8,11,86400,2,"), std::string_view::npos);

    // 32 lines go in one statement; 33, none or id 0 are refused.
    EconomicProductionEvent full = make_event(9, A.value, 30000.0, {});
    // Quantities run from 1 to 32. The lines receive indices 0 through 31 in the order they were
    // added.
    for (s32 i = 0; i < ECONOMIC_PRODUCTION_EVENT_MAX_LINES; ++i) {
        ASSERT_TRUE(economy_add_production_line(&full, &type::Berry, i + 1, ECONOMIC_FLOW_DIRECTION::OUTPUT));
    }
    ASSERT_TRUE(db_create_economic_production_event(db, &full).ok);
    EXPECT_EQ(value("SELECT min(line_index) || '-' || max(line_index) || '/' || count(*) FROM "
                    "economic_production_lines WHERE event_id = 9"),
              "0-31/32");
    EconomicProductionEvent too_many = full;
    // line_count is raised past the 32-line limit directly, without adding any lines.
    too_many.line_count = 33;
    EconomicProductionEvent no_lines = make_event(10, A.value, 30000.0, {});
    EconomicProductionEvent no_id = midnight;
    no_id.id = economic_event_id{0};
    // All three malformed events are refused with the same error text.
    for (const EconomicProductionEvent* bad : {&too_many, &no_lines, &no_id}) {
        const DbOutcome refused = db_create_economic_production_event(db, bad);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, "invalid economic production event");
    }
    // A null event gets the same refusal as a malformed one.
    EXPECT_EQ(db_create_economic_production_event(db, nullptr).error, "invalid economic production event");
}

TEST_F(EconomyStore, TheDayStatementIsExactAndItsRefusalsAreTestedInOrder) {
    world_clock().elapsed_game_seconds = 21600.0;
    load();
    // With no authoritative players, the day-1 close writes only prices, the record and the open
    // day.
    deinit_authoritative_players();  // a day without player wealth
    economy_advance_day(86400.0 + 10.0);
    // Pieces as the day close states them; only prices, the record and the open day.
    std::string expected =
        "WITH saved_prices AS (INSERT INTO daily_item_prices(game_day,item_type,price,source,eligible_volume,"
        "quote_depth,confidence) VALUES ";
    // Base prices in economy_item_types order. Log is index 4 with price 1 and Bread is index 9
    // with price 12, matching the earlier tests.
    const s64 base[] = {2, 1, 20, 1, 1, 3, 4, 10, 4, 12, 5};
    for (s32 i = 0; i < ECONOMY_ITEM_TYPE_COUNT; ++i) {
        expected += (i > 0 ? "," : "") + std::string("(1,") +
                    std::to_string(item_id_of(economy_item_types()[static_cast<std::size_t>(i)])) + "," +
                    std::to_string(base[i]) + ",0,0,0,0)";
    }
    // An empty day stores zeros, with its three flags written as (1 <> 0), which is true. GREATEST
    // keeps the open day from going down. The EXISTS ties that update to saved_day, which returns
    // a row even when the day already existed.
    expected +=
        " ON CONFLICT (game_day,item_type) DO NOTHING RETURNING game_day\n), saved_day AS (\n"
        "    INSERT INTO daily_economy\n"
        "        (game_day,nominal_output,nominal_inputs,nominal_value_added,\n"
        "         real_output,real_inputs,real_value_added,event_count,gdp_valid,partial,\n"
        "         world_wealth,gold_supply,wealth_valid)\n"
        "    VALUES (1,0,0,0,0,0,0,0,(1 <> 0),(1 <> 0),0,0,(1 <> 0))\n"
        "    ON CONFLICT (game_day) DO UPDATE SET game_day = EXCLUDED.game_day\n    RETURNING game_day\n)\n"
        " UPDATE economy_state SET open_day = GREATEST(open_day, 2) WHERE id = 1 AND EXISTS (SELECT 1 FROM saved_day)";
    EXPECT_EQ(economy_final_day_statement(db, 1, 2), expected);
    // The pipeline was never started, so the close has already run against the database.
    EXPECT_EQ(stored_open_day(), "2") << "written at once with the pipeline off";

    // A player holding only gold: wealth rows, no item rows.
    add_test_player(A.value);
    // One 9-gold holding for A gives a wealth row of 9 gold, 0 non-gold and a total of 9. With no
    // items, there are no item rows.
    economy_seed_holding(make_holding(1, A.value, &type::Gold, 9));
    economy_advance_day(2 * 86400.0 + 10.0);
    // Closing day 2 moves the open day to 3.
    const std::string_view day_two = economy_final_day_statement(db, 2, 3);
    EXPECT_NE(day_two.find(", wealth_rows(game_day,player_id,gold,non_gold_value,total,valid) AS (VALUES "
                           "(2,11,9,0,9,(1 <> 0))), saved_wealth AS (\n"),
              std::string_view::npos);
    EXPECT_EQ(day_two.find("wealth_item_rows"), std::string_view::npos);
    EXPECT_EQ(count_of("daily_player_wealth", "game_day = 2 AND gold = 9 AND valid"), "1");
    EXPECT_EQ(stored_open_day(), "3");

    struct Refusal {
        s64 day;
        s64 next;
        const char* error;
    };
    // Day 9 has a record but no prices. This is the only way to reach the price-set check.
    EconomyDailyRecord lonely;
    lonely.gdp.game_day = 9;
    economy_store_daily_record(lonely);
    // Day 4 has no record either, but 6 is not 4 + 1, so the day-and-next check fires first. Day 5
    // passes that check and fails on its missing record.
    const Refusal refusals[] = {
        {0, 1, "invalid economic day close"},
        {4, 6, "invalid economic day close"},
        {5, 6, "missing finalized economic record for day 5"},
        {9, 10, "incomplete finalized price set for day 9: 0/11"},
    };
    // For each refusal, the statement builder also returns an empty string, so nothing can be
    // queued.
    for (const Refusal& r : refusals) {
        const DbOutcome refused = db_create_final_economic_day_atomic(db, r.day, r.next);
        EXPECT_FALSE(refused.ok);
        EXPECT_EQ(refused.error, r.error);
        EXPECT_TRUE(economy_final_day_statement(db, r.day, r.next).empty());
    }
}

// ---- retries ----

TEST_F(EconomyStore, ALateRetryNeverLowersTheStoredOpenDay) {
    world_clock().elapsed_game_seconds = 21600.0;
    load();
    // Advancing to day 5 plus 10 s closes days 1 through 5, leaving the open day at 6.
    economy_advance_day(5 * 86400.0 + 10.0);
    EXPECT_EQ(stored_open_day(), "6");
    EXPECT_EQ(count_of("daily_economy"), "5");
    const std::string wealth = count_of("daily_player_wealth");
    // Closing day 4 again with next 5 adds no rows, and GREATEST(6, 5) keeps the stored open day
    // at 6.
    ASSERT_TRUE(db_create_final_economic_day_atomic(db, 4, 5).ok);
    EXPECT_EQ(stored_open_day(), "6");
    EXPECT_EQ(count_of("daily_economy"), "5");
    EXPECT_EQ(count_of("daily_player_wealth"), wealth);
    // The plain open-day writer stores exactly what it is given.
    ASSERT_TRUE(db_update_economy_open_day(db, 3).ok);
    EXPECT_EQ(stored_open_day(), "3");
    // Closing day 5 raises the open day back to 6 through GREATEST(3, 6).
    ASSERT_TRUE(db_create_final_economic_day_atomic(db, 5, 6).ok);
    EXPECT_EQ(stored_open_day(), "6");
}

// With the pipeline off a refused write is known at once: it waits on its
// list, later entries still go, and it leaves once the database takes it.
TEST_F(EconomyStore, RefusedWritesWaitOnTheirListsInOrder) {
    world_clock().elapsed_game_seconds = 21600.0;
    load();
    // NOT VALID leaves the existing rows unchecked, so only new day-1 inserts are refused.
    raw->exec("ALTER TABLE daily_economy ADD CONSTRAINT not_day_one CHECK (game_day <> 1) NOT VALID");
    economy_advance_day(2 * 86400.0 + 10.0);  // day 1 refused, day 2 stored
    // Only day 1 waits. Day 2 was stored in the same advance.
    EXPECT_EQ(economy_day_persistence_retries(), std::vector<s64>{1});
    // Day 2's close raised the open day to 3 even though day 1 is missing.
    EXPECT_EQ(stored_open_day(), "3");
    publish();
    // The retry of day 1 is refused again, so it stays on the list.
    EXPECT_EQ(economy_day_persistence_retries(), std::vector<s64>{1});

    // Day 2 is already stored, so its retry succeeds without change and it leaves the list.
    queue_economy_day_persistence_retry(2);
    queue_economy_event_persistence_retry(economic_event_id{999});  // not in the runtime: dropped
    queue_economy_day_persistence_retry(77);                         // no record: dropped with a warning
    LogCapture log;
    publish();
    // After the publish, day 1 is still the only entry.
    EXPECT_EQ(economy_day_persistence_retries(), std::vector<s64>{1});
    EXPECT_TRUE(economy_event_persistence_retries().empty());
    EXPECT_TRUE(log.has_line(
        "Economy day 77 left the persistence retry list: its closed record is no longer in the economy runtime."));

    // An event refused by the database waits too, once.
    EconomicProductionEvent orphan = make_event(0, 4242, 30000.0, {output_line(&type::Log, 1)});  // no such user
    // Producer 4242 has no user row, so the database refuses the event.
    orphan.id = economy_allocate_event_id();
    ASSERT_TRUE(economy_accept_production_event(&orphan, true));
    publish();
    // The refused event sits on the list exactly once.
    EXPECT_EQ(economy_event_persistence_retries(), std::vector<economic_event_id>{orphan.id});

    // Once the check is dropped, the next publish stores day 1. The open day stays 3 because
    // GREATEST(3, 2) is 3.
    raw->exec("ALTER TABLE daily_economy DROP CONSTRAINT not_day_one");
    publish();
    EXPECT_TRUE(economy_day_persistence_retries().empty());
    EXPECT_EQ(count_of("daily_economy"), "2");
    EXPECT_EQ(stored_open_day(), "3") << "the late day 1 leaves the open day at 3";
    // The event still waits, because its producer never gets a user row.
    EXPECT_EQ(economy_event_persistence_retries(), std::vector<economic_event_id>{orphan.id});
}

// While the frame batches carry production events, the database starts
// refusing one day's close: that statement is found and kept apart, every
// other row lands, and the day lands once the database accepts it.
TEST_F(EconomyStore, ADayCloseThatKeepsFailingIsIsolatedAndLandsLater) {
    world_clock().elapsed_game_seconds = 21600.0;
    load();
    // With the pipeline on, a refusal arrives later through a failed batch rather than at once.
    start_pipeline();
    // Only day 2's close can fail. Day 1's close and every event stay acceptable.
    raw->exec("ALTER TABLE daily_economy ADD CONSTRAINT not_day_two CHECK (game_day <> 2) NOT VALID");
    LogCapture log;
    // One frame closes days 1 and 2 (a catch-up); the frame batch fails.
    economy_advance_day(2 * 86400.0 + 10.0);
    u64 produced = 0;
    // Each call adds one new Log event 20 s into day 3 and counts it, so every event sent can be
    // checked in the table. An ASSERT failure here leaves only the lambda.
    const auto produce = [&] {
        EconomicProductionEvent event = make_event(0, A.value, 2 * 86400.0 + 20.0, {output_line(&type::Log, 2)});
        event.id = economy_allocate_event_id();
        ASSERT_TRUE(economy_accept_production_event(&event, true));
        produced += 1;
    };
    // The key under which the failing day-2 close is isolated.
    const PersistKey day_two{PersistKind::ECONOMY_DAY, 2};
    // New events keep the batches busy while the failing statement is searched for. The loop stops
    // once day 2 is isolated or after 1500 frames.
    for (s32 frame = 0; frame < 1500 && !persistence_is_isolated(day_two); ++frame) {
        produce();
        publish();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    ASSERT_TRUE(persistence_is_isolated(day_two));
    // At least one whole batch rolled back before the failing statement was singled out, and
    // exactly one isolation line names day 2.
    EXPECT_GE(log.count_starting_with("db pipeline batch rolled back"), 1);
    EXPECT_EQ(log.count_starting_with("db persistence isolated upsert.daily_economy id=2:"), 1);

    // Everything else lands: day 1 and every event.
    for (s32 i = 0; i < 5; ++i) produce();
    frames_until([&] {
        return count_of("daily_economy", "game_day = 1") == "1" &&
               count_of("economic_production_events") == std::to_string(produced);
    });
    EXPECT_EQ(count_of("daily_economy", "game_day = 1"), "1");
    EXPECT_EQ(count_of("economic_production_events"), std::to_string(produced));
    // Day 2 is still missing, so the open day is 2, which day 1's close wrote.
    EXPECT_EQ(count_of("daily_economy", "game_day = 2"), "0");
    EXPECT_EQ(stored_open_day(), "2");

    // Once the check is gone, the held day-2 close lands, and settle waits for the open-day update
    // that follows it.
    raw->exec("ALTER TABLE daily_economy DROP CONSTRAINT not_day_two");
    frames_until([&] { return count_of("daily_economy", "game_day = 2") == "1"; });
    EXPECT_EQ(count_of("daily_economy", "game_day = 2"), "1");
    settle();
    EXPECT_EQ(stored_open_day(), "3");
    // 22 = 11 prices × 2 closed days.
    EXPECT_EQ(count_of("daily_item_prices"), "22");
    // After the day lands, nothing is left isolated, held or queued, and the failure mode is off.
    EXPECT_FALSE(persistence_is_isolated(day_two));
    EXPECT_FALSE(persistence_failure_mode());
    EXPECT_EQ(persistence_held_count(), 0);
    EXPECT_TRUE(economy_day_persistence_retries().empty());
    EXPECT_TRUE(economy_event_persistence_retries().empty());
}

}  // namespace
}  // namespace tamrik::test

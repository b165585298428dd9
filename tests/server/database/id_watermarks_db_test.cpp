/*
 * Checks against a migrated database how stored ids set the application id counters and the object
 * id watermarks. The fixture connects, runs every migration and opens a raw connection for
 * inserting rows directly. All six counters start at 77, so a counter still at 77 after a call was
 * never written. db_initialize_application_ids moves each counter one past its table's largest id.
 * db_read_object_id_watermarks reports the largest stored id of each object kind.
 */
#include "server/database/id_watermarks.h"
#include "server/database/migrations.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

#include <gtest/gtest.h>

namespace tamrik::test {
namespace {

class IdWatermarksTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
        ASSERT_TRUE(run_migrations(db).ok);
        raw = std::make_unique<RawConnection>(database.url());
        // The counters are listed as player, subscription, ask, bid, transaction, contract, and
        // the failure test below shows them being set in that order.
        counters = {&player, &subscription, &ask, &bid, &transaction, &contract};
    }
    void TearDown() override {
        raw.reset();
        db_disconnect(db);
    }

    TestDatabase database;
    DbState db;
    std::unique_ptr<RawConnection> raw;
    std::atomic<u64> player{77}, subscription{77}, ask{77}, bid{77}, transaction{77}, contract{77};
    DbApplicationIdCounters counters;
};

TEST_F(IdWatermarksTest, CountersContinueAboveTheLargestStoredIds) {
    raw->exec("INSERT INTO subscriptions VALUES (41, 'a', 'a', 'active')");
    raw->exec("INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
              "VALUES (41, 'p41', '', 'a', 'b', 'c', 41)");
    raw->exec("INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status) VALUES (9, 0, 41, 0, 1)");
    LogCapture capture;
    DbOutcome outcome = db_initialize_application_ids(db, counters);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(player.load(), 42u);
    EXPECT_EQ(subscription.load(), 42u);
    EXPECT_EQ(ask.load(), 1u);  // empty tables start at 1
    EXPECT_EQ(bid.load(), 1u);
    EXPECT_EQ(transaction.load(), 1u);
    EXPECT_EQ(contract.load(), 10u);
    // All six next values are logged on one line, in this fixed order.
    EXPECT_TRUE(capture.contains("db application IDs initialized next_player=42 next_subscription=42 next_ask=1 "
                                 "next_bid=1 next_transaction=1 next_contract=10"));
}

TEST_F(IdWatermarksTest, UnusableLargestIdStopsAtItsColumn) {
    raw->exec("INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status) "
              "VALUES (9223372036854775807, 0, 1, 0, 1)");
    DbOutcome outcome = db_initialize_application_ids(db, counters);
    // The failure does not undo counters already set: player and transaction have moved, and only
    // contract, reached last, keeps its 77.
    ASSERT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, "invalid player-contract id watermark");
    EXPECT_EQ(player.load(), 2u);  // set before the bad column
    EXPECT_EQ(transaction.load(), 1u);
    EXPECT_EQ(contract.load(), 77u);  // unchanged
}

TEST_F(IdWatermarksTest, ObjectWatermarksIgnoreWorldGeneratedIds) {
    // Type rows alone give no object ids, so all three maxima stay zero.
    raw->exec("INSERT INTO block_types(name) VALUES ('Tree')");
    raw->exec("INSERT INTO entity_types(name) VALUES ('Cow')");
    raw->exec("INSERT INTO item_types(name) VALUES ('Log')");
    DbObjectIdWatermarks marks;
    ASSERT_TRUE(db_read_object_id_watermarks(db, marks).ok);
    EXPECT_EQ(marks.max_block_id, 0u);
    EXPECT_EQ(marks.max_entity_id, 0u);
    EXPECT_EQ(marks.max_item_id, 0u);

    // Of each pair only the small id counts and the very large one is left out, giving 41 and 12;
    // for item stacks the larger of 5 and 3 wins.
    raw->exec("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) VALUES "
              "(41, 1, 1, 0, 0, 1, 0, 0), (4611686018427387909, 1, 0, 1, 0, 1, 0, 0)");
    raw->exec("INSERT INTO entities (id, entity_type, owner_id, x, y, health) VALUES "
              "(4611686018427387910, 1, 0, 0, 0, 1), (12, 1, 1, 0, 0, 1)");
    raw->exec("INSERT INTO item_stacks (id, item_type, count, state) VALUES (5, 1, 1, 0), (3, 1, 1, 0)");
    ASSERT_TRUE(db_read_object_id_watermarks(db, marks).ok);
    EXPECT_EQ(marks.max_block_id, 41u);
    EXPECT_EQ(marks.max_entity_id, 12u);
    EXPECT_EQ(marks.max_item_id, 5u);

    // Every stockpile row counts (the load may have refused it), a negative
    // id, which no counter can hand out, as none.
    raw->exec("INSERT INTO stockpiles VALUES (-4, NULL, 0, 0, 1, 1, 0, 1)");
    ASSERT_TRUE(db_read_object_id_watermarks(db, marks).ok);
    EXPECT_EQ(marks.max_stockpile_id, 0u);
    raw->exec("INSERT INTO stockpiles VALUES (9, NULL, 0, 0, 1000000, 1000000, 0, 0)");
    ASSERT_TRUE(db_read_object_id_watermarks(db, marks).ok);
    EXPECT_EQ(marks.max_stockpile_id, 9u);
}

}  // namespace
}  // namespace tamrik::test

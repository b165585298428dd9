// The world-clock row against the real PostgreSQL: the seeded value, exact
// round trips, the one-row rule, and writes queued in the pipeline.

#include <gtest/gtest.h>

#include <string>

#include "server/database/migrations.h"
#include "server/database/pipeline.h"
#include "server/database/world_clock_records.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

class WorldClockRecordsTest : public test::DatabaseTest {
protected:
    void SetUp() override {
        test::DatabaseTest::SetUp();
        ASSERT_TRUE(db_connect(db_, url().c_str()).ok);
        ASSERT_TRUE(run_migrations(db_).ok);
    }
    void TearDown() override { db_disconnect(db_); }

    void exec(const char* sql) {
        PgResult result(PQexec(db_.conn, sql));
        ASSERT_EQ(PQresultStatus(result.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(result.get());
    }

    DbState db_;
};

TEST_F(WorldClockRecordsTest, SeededRowAndExactRoundTrips) {
    const DbRead<f64> seeded = db_read_world_clock(db_);
    ASSERT_TRUE(seeded.ok()) << seeded.error();
    EXPECT_EQ(seeded.value(), 21600.0);

    // Values beyond single precision, and a negative one (the load clamps it,
    // the row keeps it).
    for (const f64 value : {12345678.123456, 0.5, -30.25, 987654321.0}) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(db_upsert_world_clock(db_, value).ok);
        const DbRead<f64> read = db_read_world_clock(db_);
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(read.value(), value);
    }
}

TEST_F(WorldClockRecordsTest, MissingRowFailsTheRead) {
    exec("DELETE FROM world_clock");
    const DbRead<f64> read = db_read_world_clock(db_);
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(read.error(), "read.world_clock expected 1 row, got 0");

    // The upsert brings the row back.
    ASSERT_TRUE(db_upsert_world_clock(db_, 43200.0).ok);
    const DbRead<f64> again = db_read_world_clock(db_);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), 43200.0);
}

// A stored value the clock cannot run from fails the read instead of
// reaching the calendar.
TEST_F(WorldClockRecordsTest, NonFiniteStoredValueFailsTheRead) {
    for (const char* stored : {"Infinity", "-Infinity", "NaN"}) {
        SCOPED_TRACE(stored);
        exec((std::string("UPDATE world_clock SET elapsed_game_seconds = '") + stored + "'").c_str());
        const DbRead<f64> read = db_read_world_clock(db_);
        EXPECT_FALSE(read.ok());
        EXPECT_EQ(read.error(), "read.world_clock invalid elapsed_game_seconds");
    }
}

// In pipeline mode the write joins the open batch and lands once it is drained.
TEST_F(WorldClockRecordsTest, PipelinedWriteCommitsWithItsBatch) {
    ASSERT_TRUE(db_async_start(db_));
    ASSERT_TRUE(db_upsert_world_clock(db_, 99999.25).ok);
    EXPECT_EQ(db_.open_batch_statements, 1);
    ASSERT_TRUE(db_sync_barrier_begin(db_, "test read"));
    const DbRead<f64> read = db_read_world_clock(db_);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value(), 99999.25);
}

}  // namespace
}  // namespace tamrik

// The generation workers against the real PostgreSQL: eight worker-owned
// connections from start to stop, a start that fails on the sixth connection,
// and the persistence fence in front of a newly queued chunk.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/timing.h"
#include "game/world/chunk.h"
#include "game/world/chunk_group.h"
#include "game/noise/world_generation.h"
#include "server/adapters/chunk_generation_workers.h"
#include "server/adapters/chunk_waiters.h"
#include "server/database/migrations.h"
#include "server/database/pipeline.h"
#include "server/runtime.h"
#include "server/database/world_clock_records.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

constexpr f64 WORKER_WAIT_LIMIT_SECONDS = 60.0;
// How long a closed session may stay visible in the activity view.
constexpr f64 SESSION_SETTLE_LIMIT_SECONDS = 10.0;

s64 scalar(const std::string& url, const std::string& sql) {
    PGconn* conn = PQconnectdb(url.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_TUPLES_OK) << PQresultErrorMessage(result);
    const s64 value = PQntuples(result) == 1 ? std::stoll(PQgetvalue(result, 0, 0)) : -1;
    PQclear(result);
    PQfinish(conn);
    return value;
}

void exec(const std::string& url, const std::string& sql) {
    PGconn* conn = PQconnectdb(url.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
}

class ChunkGenerationWorkersDbTest : public test::DatabaseTest {
protected:
    void SetUp() override {
        test::DatabaseTest::SetUp();
        init_world_tile_chance(WORLD_SEED_DEFAULT);
        reset_tilemap_chunk_group_storage();
        reset_tilemap_chunks();
        reset_server_chunk_waiters();
    }
    void TearDown() override {
        stop_server_chunk_generation();
        db_disconnect(server_db);
        reset_server_chunk_waiters();
        reset_tilemap_chunk_group_storage();
        reset_tilemap_chunks();
    }

    // Sessions open on the test database besides the asking one. A closed
    // connection's backend (the workers', or the previous query's own) leaves
    // the activity view a moment after the client hung up, so counts are
    // awaited until they settle at the expected value rather than read once.
    s64 sessions_settled_at(s64 expected) {
        return count_settled_at(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()",
            expected);
    }
    s64 count_settled_at(const std::string& sql, s64 expected) {
        const f64 start = seconds_since_init();
        s64 count = scalar(url(), sql);
        while (count != expected && seconds_since_init() - start < SESSION_SETTLE_LIMIT_SECONDS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            count = scalar(url(), sql);
        }
        return count;
    }
};

TEST_F(ChunkGenerationWorkersDbTest, EightWorkerConnectionsFromStartToStop) {
    const s64 before = sessions_settled_at(0);
    ASSERT_TRUE(start_server_chunk_generation(url()));
    EXPECT_EQ(server_chunk_generation_database_url(), url());
    for (s64 i = 0; i < CHUNK_GENERATION_WORKER_COUNT; ++i) {
        ASSERT_NE(server_chunk_generation_worker_db(i).conn, nullptr);
        EXPECT_FALSE(server_chunk_generation_worker_db(i).pipeline_active);
    }
    EXPECT_EQ(sessions_settled_at(before + CHUNK_GENERATION_WORKER_COUNT), before + CHUNK_GENERATION_WORKER_COUNT);

    Chunk* chunk = ensure_server_chunk_generation({6, -2}, player_id{}, false);
    ASSERT_NE(chunk, nullptr);
    const f64 start = seconds_since_init();
    while (chunk->generation_state != ChunkGenerationState::READY) {
        ASSERT_LT(seconds_since_init() - start, WORKER_WAIT_LIMIT_SECONDS);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pre_update();
    }

    stop_server_chunk_generation();
    for (s64 i = 0; i < CHUNK_GENERATION_WORKER_COUNT; ++i) {
        EXPECT_EQ(server_chunk_generation_worker_db(i).conn, nullptr);
    }
    EXPECT_EQ(sessions_settled_at(before), before);
    stop_server_chunk_generation();  // a second stop is harmless
}

TEST_F(ChunkGenerationWorkersDbTest, FailedSixthConnectionClosesTheFiveBefore) {
    // A role that may hold five sessions: workers 0 to 4 connect, worker 5 is refused.
    const std::string role = "gen_limited_" + std::to_string(::getpid());
    exec(url(), "DROP ROLE IF EXISTS " + role);
    exec(url(), "CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 5");
    const std::string limited_url = url() + " user=" + role;

    EXPECT_FALSE(start_server_chunk_generation(limited_url));
    for (s64 i = 0; i < CHUNK_GENERATION_WORKER_COUNT; ++i) {
        EXPECT_EQ(server_chunk_generation_worker_db(i).conn, nullptr) << "worker " << i;
    }
    EXPECT_EQ(count_settled_at("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + role + "'", 0), 0);
    // No group is left: a request would have nowhere to go, and stop is a no-op.
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 0);
    stop_server_chunk_generation();
    exec(url(), "DROP ROLE " + role);
}

TEST_F(ChunkGenerationWorkersDbTest, FenceCommitsQueuedWritesBeforeANewChunkIsQueued) {
    ASSERT_TRUE(db_connect(server_db, url().c_str()).ok);
    ASSERT_TRUE(run_migrations(server_db).ok);
    ASSERT_TRUE(db_async_start(server_db));
    start_server_chunk_generation_without_database(false);

    ASSERT_TRUE(db_upsert_world_clock(server_db, 777.5).ok);  // queued, not sent as a batch yet
    ASSERT_GT(db_async_unresolved(server_db), 0);
    Chunk* chunk = ensure_server_chunk_generation({-7, 3}, player_id{}, false);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    EXPECT_EQ(db_async_unresolved(server_db), 0);
    // Another connection sees the write.
    EXPECT_EQ(scalar(url(), "SELECT (elapsed_game_seconds * 2)::bigint FROM world_clock WHERE id = 1"), 1555);

    // A chunk already generating draws no fence.
    ASSERT_TRUE(db_upsert_world_clock(server_db, 10.0).ok);
    const s64 pending = db_async_unresolved(server_db);
    ASSERT_GT(pending, 0);
    ensure_server_chunk_generation({-7, 3}, player_id{}, false);
    EXPECT_EQ(db_async_unresolved(server_db), pending);
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 1);
}

TEST_F(ChunkGenerationWorkersDbTest, FailedFenceLeavesTheChunkEmptyUntilALaterRequest) {
    ASSERT_TRUE(db_connect(server_db, url().c_str()).ok);
    ASSERT_TRUE(run_migrations(server_db).ok);
    ASSERT_TRUE(db_async_start(server_db));
    start_server_chunk_generation_without_database(false);

    // The main connection's server process goes away with a write still queued.
    ASSERT_TRUE(db_upsert_world_clock(server_db, 5.0).ok);
    const s64 pid = PQbackendPID(server_db.conn);
    EXPECT_EQ(scalar(url(), "SELECT pg_terminate_backend(" + std::to_string(pid) + ")::int"), 1);
    Chunk* chunk = ensure_server_chunk_generation({9, 9}, player_id{}, false);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::EMPTY);
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 0);

    // With a working connection again, the next request queues the work.
    db_disconnect(server_db);
    ASSERT_TRUE(db_connect(server_db, url().c_str()).ok);
    ASSERT_TRUE(db_async_start(server_db));
    EXPECT_EQ(ensure_server_chunk_generation({9, 9}, player_id{}, false), chunk);
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 1);
}

// With reconnection on, a connection lost during the fence leaves nothing
// to wait for: its writes went back to their objects, and the work is queued
// at once (no fence error); the chunk does not wait for a later request.
TEST_F(ChunkGenerationWorkersDbTest, FenceOnALostConnectionQueuesTheWork) {
    ASSERT_TRUE(db_connect(server_db, url().c_str()).ok);
    ASSERT_TRUE(run_migrations(server_db).ok);
    ASSERT_TRUE(db_async_start(server_db));
    db_reconnect_enable(server_db, url().c_str());
    start_server_chunk_generation_without_database(false);

    test::LogCapture log;
    ASSERT_TRUE(db_upsert_world_clock(server_db, 5.0).ok);
    const s64 pid = PQbackendPID(server_db.conn);
    EXPECT_EQ(scalar(url(), "SELECT pg_terminate_backend(" + std::to_string(pid) + ")::int"), 1);
    Chunk* chunk = ensure_server_chunk_generation({9, 9}, player_id{}, false);
    ASSERT_NE(chunk, nullptr);
    EXPECT_TRUE(db_connection_down(server_db));
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 1);
    EXPECT_FALSE(log.contains("Could not establish the persistence fence"));
    EXPECT_EQ(log.count_starting_with("Database connection lost: "), 1);
    db_disconnect(server_db);
}

}  // namespace
}  // namespace tamrik

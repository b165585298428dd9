// The generation workers against the real PostgreSQL: eight worker-owned
// connections from start to stop, a start that fails on the sixth connection,
// and the persistence fence in front of a newly queued chunk, which holds
// the work (never the frame) until the writes sent before it are committed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/format.h"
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

// What a worker's prefetch saw of the world clock row, on a connection of
// its own (the clock doubled, as an integer; -1 until it ran).
std::string clock_url;
std::atomic<s64> clock_seen_by_worker{-1};
void read_clock_prefetch(ChunkGenerationWork*, void*) {
    PGconn* conn = PQconnectdb(clock_url.c_str());
    PGresult* result = PQexec(conn, "SELECT (elapsed_game_seconds * 2)::bigint FROM world_clock WHERE id = 1");
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1) {
        clock_seen_by_worker.store(std::stoll(PQgetvalue(result, 0, 0)));
    }
    PQclear(result);
    PQfinish(conn);
}

// One frame's share of the generation: the pump, then the collection.
void generation_frame() {
    db_async_pump(server_db);
    pre_update();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

template <typename Done>
bool frames_until(const Done& done) {
    const f64 start = seconds_since_init();
    while (!done() && seconds_since_init() - start < WORKER_WAIT_LIMIT_SECONDS) generation_frame();
    return done();
}

// The request does not wait for the write queued before it: the work waits
// behind the fence until that write is committed, and the worker's reads on a
// connection of their own then see it. A second request for the chunk draws
// no fence.
TEST_F(ChunkGenerationWorkersDbTest, FenceHandsTheWorkOverOnceEarlierWritesAreCommitted) {
    ASSERT_TRUE(db_connect(server_db, url().c_str()).ok);
    ASSERT_TRUE(run_migrations(server_db).ok);
    ASSERT_TRUE(db_async_start(server_db));
    clock_url = url();
    clock_seen_by_worker.store(-1);
    set_generated_chunk_prefetch(read_clock_prefetch);
    start_server_chunk_generation_without_database(true);

    ASSERT_TRUE(db_upsert_world_clock(server_db, 777.5).ok);  // queued, not sent as a batch yet
    Chunk* chunk = ensure_server_chunk_generation({-7, 3}, player_id{}, false);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    EXPECT_EQ(server_chunk_generation_work_behind_fence(), 1);

    ASSERT_TRUE(db_upsert_world_clock(server_db, 10.0).ok);  // after the request: stays in the open batch
    ensure_server_chunk_generation({-7, 3}, player_id{}, false);
    EXPECT_EQ(server_db.open_batch_statements, 1);
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 1);

    EXPECT_TRUE(frames_until([&] { return chunk->generation_state == ChunkGenerationState::READY; }));
    EXPECT_EQ(clock_seen_by_worker.load(), 1555);
    set_generated_chunk_prefetch(nullptr);
}

TEST_F(ChunkGenerationWorkersDbTest, FailedFenceLeavesTheChunkEmptyUntilALaterRequest) {
    ASSERT_TRUE(db_connect(server_db, url().c_str()).ok);
    ASSERT_TRUE(run_migrations(server_db).ok);
    ASSERT_TRUE(db_async_start(server_db));
    start_server_chunk_generation_without_database(false);

    // The main connection's server process goes away with a write still queued.
    test::LogCapture log;
    ASSERT_TRUE(db_upsert_world_clock(server_db, 5.0).ok);
    const s64 pid = PQbackendPID(server_db.conn);
    EXPECT_EQ(scalar(url(), "SELECT pg_terminate_backend(" + std::to_string(pid) + ")::int"), 1);
    Chunk* chunk = ensure_server_chunk_generation({9, 9}, player_id{}, false);
    ASSERT_NE(chunk, nullptr);
    EXPECT_TRUE(frames_until([&] { return chunk->generation_state == ChunkGenerationState::EMPTY; }));
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 0);
    EXPECT_EQ(log.count_starting_with(sprint("Could not establish the persistence fence for chunk %.", chunk_key{9, 9})),
              1);

    // With a working connection again, the next request queues the work.
    db_disconnect(server_db);
    ASSERT_TRUE(db_connect(server_db, url().c_str()).ok);
    ASSERT_TRUE(db_async_start(server_db));
    EXPECT_EQ(ensure_server_chunk_generation({9, 9}, player_id{}, false), chunk);
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 1);
    EXPECT_EQ(server_chunk_generation_work_behind_fence(), 0);
}

// With reconnection on, a connection lost behind the fence leaves nothing to
// wait for: its writes went back to their objects, and the work goes to a
// worker (no fence error); the chunk does not wait for a later request.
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
    EXPECT_TRUE(frames_until([] { return server_chunk_generation_work_behind_fence() == 0; }));
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    EXPECT_EQ(server_chunk_generation_work_in_flight(), 1);
    EXPECT_FALSE(log.contains("Could not establish the persistence fence"));
    EXPECT_EQ(log.count_starting_with("Database connection lost: "), 1);
    db_disconnect(server_db);
}

}  // namespace
}  // namespace tamrik

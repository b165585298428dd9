#include "server/database/pipeline.h"
#include "tests/server/database/db_test_support.h"
#include "tests/server/database_proxy.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

namespace tamrik::test {
namespace {

// Recording stand-in for the retry path: the object ids handed back, in order.
std::vector<PendingResult> requeued;
void record_requeue(DbState&, const PendingResult& entry) { requeued.push_back(entry); }

std::vector<u64> requeued_ids() {
    std::vector<u64> ids;
    for (const PendingResult& entry : requeued) ids.push_back(entry.object_id);
    return ids;
}

constexpr const char* INSERT_ROW = "INSERT INTO rows (id, v) VALUES ($1, $2)";
constexpr const char* INSERT_CHILD = "INSERT INTO child (id, parent_id) VALUES ($1, $2)";

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        requeued.clear();
        raw = std::make_unique<RawConnection>(database.url());
        raw->exec("CREATE TABLE rows (id BIGINT PRIMARY KEY, v BIGINT NOT NULL CHECK (v >= 0))");
        raw->exec("CREATE TABLE parent (id BIGINT PRIMARY KEY)");
        raw->exec("CREATE TABLE child (id BIGINT PRIMARY KEY, parent_id BIGINT REFERENCES parent(id) "
                  "DEFERRABLE INITIALLY DEFERRED)");
        ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
        db.requeue_pending_write = &record_requeue;
    }
    void TearDown() override {
        db_disconnect(db);
        raw.reset();
    }

    bool send_row(u64 id, s64 v) {
        DbParams<2> params;
        params.add_id(id);
        params.add_int8(v);
        return db_async_send_params(db, "upsert", "blocks", id, INSERT_ROW, params);
    }
    bool send_child(u64 id, u64 parent) {
        DbParams<2> params;
        params.add_id(id);
        params.add_id(parent);
        return db_async_send_params(db, "upsert", "tasks", id, INSERT_CHILD, params);
    }

    TestDatabase database;
    std::unique_ptr<RawConnection> raw;
    DbState db;
};

TEST_F(PipelineTest, SecondOfThreeStatementsFails) {
    LogCapture capture;
    ASSERT_TRUE(db_async_start(db));
    EXPECT_TRUE(capture.contains("db pipeline owner thread established thread="));
    EXPECT_TRUE(capture.contains("db pipeline mode active nonblocking=true next_batch=1"));

    ASSERT_TRUE(send_row(1, 1));
    ASSERT_TRUE(send_row(2, -1));  // violates the check
    ASSERT_TRUE(send_row(3, 3));
    ASSERT_TRUE(db_async_sync_frame(db));
    ASSERT_TRUE(db_async_drain(db));

    std::vector<std::string> pipeline_lines;
    for (const std::string& line : capture.texts()) {
        if (line.rfind("db batch=", 0) == 0 || line.rfind("db pipeline result", 0) == 0 ||
            line.rfind("db pipeline batch", 0) == 0) {
            pipeline_lines.push_back(line);
        }
    }
    ASSERT_EQ(pipeline_lines.size(), 5u) << ::testing::PrintToString(pipeline_lines);
    EXPECT_EQ(pipeline_lines[0], "db pipeline batch submitted id=1 statements=3 pending_results=4");
    EXPECT_EQ(pipeline_lines[1].rfind("db pipeline result batch=1 sequence=1 upsert.blocks id=1 "
                                      "status=PGRES_COMMAND_OK latency_ms=",
                                      0),
              0u);
    EXPECT_EQ(pipeline_lines[2].rfind("db batch=1 sequence=2 upsert.blocks id=2 failed status=PGRES_FATAL_ERROR: "
                                      "ERROR:  new row for relation \"rows\" violates check constraint",
                                      0),
              0u)
        << pipeline_lines[2];
    EXPECT_EQ(pipeline_lines[3],
              "db batch=1 sequence=3 upsert.blocks id=3 skipped because its frame batch was aborted.");
    EXPECT_EQ(pipeline_lines[4].rfind("db pipeline batch rolled back id=1 statements=3 elapsed_ms=", 0), 0u);

    // The failed and skipped writes first, then the one the rollback undid.
    EXPECT_EQ(requeued_ids(), (std::vector<u64>{2, 3, 1}));
    EXPECT_EQ(requeued[0].op, "upsert");
    EXPECT_EQ(requeued[0].table, "blocks");
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM rows"), "0");
    EXPECT_FALSE(db.batch_aborted);
    EXPECT_TRUE(db.pending_results.empty());

    // The next batch starts clean.
    capture.clear();
    requeued.clear();
    ASSERT_TRUE(send_row(4, 4));
    ASSERT_TRUE(db_async_drain(db));
    EXPECT_EQ(capture.starting_with("db pipeline batch committed id=2 statements=1 elapsed_ms=").size(), 1u);
    EXPECT_TRUE(requeued.empty());
    EXPECT_EQ(raw->scalar("SELECT string_agg(id::text, ',') FROM rows"), "4");
}

TEST_F(PipelineTest, CommitTimeFailureKeepsLaterBatchesInStep) {
    LogCapture capture;
    ASSERT_TRUE(db_async_start(db));
    raw->exec("INSERT INTO parent VALUES (1)");

    // Batch 1: the deferred reference fails only at the commit.
    ASSERT_TRUE(send_child(100, 99));
    ASSERT_TRUE(send_row(101, 1));
    ASSERT_TRUE(db_async_sync_frame(db));
    // Batches 2 and 3 are queued before any result has arrived.
    ASSERT_TRUE(send_child(200, 1));
    ASSERT_TRUE(send_row(201, 2));
    ASSERT_TRUE(db_async_sync_frame(db));
    ASSERT_TRUE(send_row(300, 3));
    ASSERT_TRUE(db_async_sync_frame(db));
    ASSERT_TRUE(db_async_drain(db));

    EXPECT_FALSE(capture.contains("untracked result"));
    EXPECT_EQ(capture.starting_with("db pipeline batch rolled back id=1 statements=2 ").size(), 1u);
    EXPECT_EQ(capture.starting_with("db pipeline batch committed id=2 statements=2 ").size(), 1u);
    EXPECT_EQ(capture.starting_with("db pipeline batch committed id=3 statements=1 ").size(), 1u);
    std::vector<std::string> expected_results = {
        "db pipeline result batch=1 sequence=1 upsert.tasks id=100 status=PGRES_COMMAND_OK",
        "db pipeline result batch=1 sequence=2 upsert.blocks id=101 status=PGRES_COMMAND_OK",
        "db pipeline result batch=2 sequence=1 upsert.tasks id=200 status=PGRES_COMMAND_OK",
        "db pipeline result batch=2 sequence=2 upsert.blocks id=201 status=PGRES_COMMAND_OK",
        "db pipeline result batch=3 sequence=1 upsert.blocks id=300 status=PGRES_COMMAND_OK",
    };
    auto results = capture.starting_with("db pipeline result ");
    ASSERT_EQ(results.size(), expected_results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].rfind(expected_results[i] + " latency_ms=", 0), 0u) << results[i];
    }
    // Every write of the rolled-back batch goes back; nothing of the others.
    EXPECT_EQ(requeued_ids(), (std::vector<u64>{100, 101}));
    EXPECT_EQ(raw->scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM rows"), "201,300");
    EXPECT_EQ(raw->scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM child"), "200");
    EXPECT_FALSE(db.batch_aborted);
    EXPECT_TRUE(db.pending_results.empty());
}

TEST_F(PipelineTest, BatchBookkeepingBusyTestAndBarrier) {
    LogCapture capture;
    // Nothing to do while the pipeline is off.
    db_async_pump(db);
    EXPECT_TRUE(db_async_sync_frame(db));
    EXPECT_TRUE(db_async_drain(db));
    EXPECT_TRUE(db_async_shutdown(db));
    EXPECT_FALSE(db_async_pipeline_busy(db));
    EXPECT_TRUE(capture.lines().empty());

    ASSERT_TRUE(db_async_start(db));
    EXPECT_TRUE(db_async_start(db));
    EXPECT_FALSE(db_async_pipeline_busy(db));
    EXPECT_TRUE(db_async_sync_frame(db));  // no open batch: no entry
    EXPECT_TRUE(db.pending_results.empty());

    ASSERT_TRUE(send_row(1, 1));
    EXPECT_TRUE(db_async_pipeline_busy(db));
    ASSERT_TRUE(send_row(2, 2));
    ASSERT_EQ(db.pending_results.size(), 2u);
    EXPECT_EQ(db.pending_results[0].batch_id, 1u);
    EXPECT_EQ(db.pending_results[1].batch_id, 1u);
    EXPECT_EQ(db.pending_results[0].sequence, 1);
    EXPECT_EQ(db.pending_results[1].sequence, 2);
    EXPECT_EQ(db.next_batch_id, 2u);
    ASSERT_TRUE(db_async_sync_frame(db));
    ASSERT_TRUE(db_async_sync_frame(db));  // a second close adds nothing
    ASSERT_EQ(db.pending_results.size(), 3u);
    EXPECT_EQ(db.pending_results[2].kind, PENDING_RESULT_SYNC);
    EXPECT_EQ(db.pending_results[2].statement_count, 2);
    EXPECT_EQ(db.open_batch_statements, 0);
    EXPECT_EQ(db.open_batch_id, 0u);
    EXPECT_TRUE(db_async_pipeline_busy(db));

    // Barrier: everything answered, pipeline off, statements run at once.
    ASSERT_TRUE(send_row(3, 3));
    ASSERT_TRUE(db_sync_barrier_begin(db, "chunk hydration"));
    EXPECT_FALSE(db.pipeline_active);
    EXPECT_EQ(db_async_unresolved(db), 0);
    EXPECT_EQ(db.open_batch_statements, 0);
    EXPECT_FALSE(db_async_pipeline_busy(db));
    EXPECT_TRUE(capture.contains("db synchronous barrier begin reason=\"chunk hydration\" pending_results=4 unsynced=1"))
        << ::testing::PrintToString(capture.texts());
    EXPECT_EQ(capture.starting_with("db pipeline drain began pending=5").size(), 1u);
    EXPECT_EQ(capture.starting_with("db pipeline drain complete pending=5 elapsed_ms=").size(), 1u);
    EXPECT_EQ(capture.starting_with("db synchronous barrier ready reason=\"chunk hydration\" elapsed_ms=").size(), 1u);
    DbParams<2> params;
    params.add_id(4);
    params.add_int8(4);
    DbOutcome direct = db_send_or_exec_params(db, INSERT_ROW, params, "upsert", "rows", 4);
    ASSERT_TRUE(direct.ok) << direct.error;
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM rows"), "4");
    ASSERT_TRUE(db_sync_barrier_end(db, "chunk hydration"));
    EXPECT_TRUE(db.pipeline_active);
    EXPECT_TRUE(capture.contains("db synchronous barrier end reason=\"chunk hydration\""));

    // Queued while active; a refused queue reports the labels.
    EXPECT_TRUE(db_send_or_exec_params(db, INSERT_ROW, params, "upsert", "rows", 4).ok);
    ASSERT_TRUE(db_async_drain(db));
    EXPECT_EQ(requeued_ids(), std::vector<u64>{4});  // duplicate key
    EXPECT_EQ(db.next_batch_id, 4u);

    // A result nobody waits for changes nothing.
    capture.clear();
    PGresult* stray = PQmakeEmptyPGresult(nullptr, PGRES_COMMAND_OK);
    db_async_handle_result(db, stray);
    PQclear(stray);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"db pipeline returned an untracked result status=PGRES_COMMAND_OK"});

    ASSERT_TRUE(db_async_shutdown(db));
    EXPECT_FALSE(db.pipeline_active);
    EXPECT_EQ(capture.starting_with("db pipeline shutdown drain begin pending_results=0 unsynced=0").size(), 1u);
    EXPECT_EQ(capture.starting_with("db pipeline shutdown drain complete elapsed_ms=").size(), 1u);
}

TEST_F(PipelineTest, DisconnectCommitsWritesStillQueued) {
    LogCapture capture;
    ASSERT_TRUE(db_async_start(db));
    ASSERT_TRUE(send_row(1, 1));
    ASSERT_TRUE(db_async_sync_frame(db));
    ASSERT_TRUE(send_row(2, 2));  // left open: no sync yet
    db_disconnect(db);
    EXPECT_EQ(db.conn, nullptr);
    EXPECT_FALSE(db.pipeline_active);
    EXPECT_EQ(capture.starting_with("db pipeline shutdown drain begin pending_results=3 unsynced=1").size(), 1u);
    EXPECT_EQ(raw->scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM rows"), "1,2");
    EXPECT_TRUE(requeued.empty());
}

TEST_F(PipelineTest, RefusedSendTakesABatchIdButRecordsNothing) {
    LogCapture capture;
    ASSERT_TRUE(db_async_start(db));
    // libpq refuses more than 65535 parameters before anything is sent.
    constexpr s32 TOO_MANY = 70000;
    std::vector<u32> types(TOO_MANY, 0);
    std::vector<const char*> values(TOO_MANY, nullptr);
    std::vector<s32> lengths(TOO_MANY, 0), formats(TOO_MANY, 0);
    EXPECT_FALSE(db_async_send_params(db, "delete", "tasks", 42, "SELECT 1", TOO_MANY, types.data(), values.data(),
                                      lengths.data(), formats.data(), DB_FORMAT_TEXT, PGRES_COMMAND_OK));
    EXPECT_EQ(capture.starting_with("db async send failed delete.tasks id=42: ").size(), 1u);
    EXPECT_TRUE(db.pending_results.empty());
    EXPECT_EQ(db.open_batch_statements, 0);
    EXPECT_TRUE(db_send_or_exec_params(db, "SELECT 1", TOO_MANY, types.data(), values.data(), lengths.data(),
                                       formats.data(), "delete", "tasks", 42)
                    .error == "delete.tasks.async_send failed");

    ASSERT_TRUE(send_row(1, 1));
    EXPECT_EQ(db.pending_results[0].batch_id, 3u);  // ids 1 and 2 went to the refused sends
    ASSERT_TRUE(db_async_drain(db));
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM rows"), "1");
}

TEST_F(PipelineTest, CallsFromAnotherThreadAreRefused) {
    LogCapture capture;
    ASSERT_TRUE(db_async_start(db));
    u32 owner = db.owner_thread;
    ASSERT_TRUE(send_row(1, 1));

    bool sent = true, synced = true, drained = true;
    std::thread other([&] {
        capture.install();
        sent = send_row(2, 2);
        synced = db_async_sync_frame(db);
        drained = db_async_drain(db);
        db_async_pump(db);
    });
    other.join();
    EXPECT_FALSE(sent);
    EXPECT_FALSE(synced);
    EXPECT_FALSE(drained);
    auto violations = capture.starting_with("db pipeline thread violation operation=");
    ASSERT_EQ(violations.size(), 4u);
    EXPECT_NE(violations[0].find("operation=send owner_thread=" + std::to_string(owner) + " current_thread="),
              std::string::npos);
    EXPECT_NE(violations[1].find("operation=sync "), std::string::npos);
    EXPECT_NE(violations[2].find("operation=drain "), std::string::npos);
    EXPECT_NE(violations[3].find("operation=pump "), std::string::npos);
    EXPECT_EQ(db.owner_thread, owner);
    EXPECT_EQ(db.open_batch_statements, 1);  // the foreign statement never joined

    ASSERT_TRUE(db_async_drain(db));
    EXPECT_EQ(raw->scalar("SELECT string_agg(id::text, ',') FROM rows"), "1");
}

TEST_F(PipelineTest, DrainFailsAtOnceWhenTheBackendIsTerminated) {
    LogCapture capture;
    ASSERT_TRUE(db_async_start(db));
    int backend = PQbackendPID(db.conn);
    ASSERT_TRUE(db_async_send_params(db, "read", "sleep", 7, "SELECT pg_sleep(30)", 0, nullptr, nullptr, nullptr,
                                     nullptr, DB_FORMAT_TEXT, PGRES_TUPLES_OK));

    std::chrono::steady_clock::time_point terminated;
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        raw->exec("SELECT pg_terminate_backend(" + std::to_string(backend) + ")");
        terminated = std::chrono::steady_clock::now();
    });
    bool drained = db_async_drain(db);
    auto returned = std::chrono::steady_clock::now();
    killer.join();

    EXPECT_FALSE(drained);
    // It gave up on the lost connection within a second instead of waiting
    // for the statement's 30 s.
    EXPECT_LT(returned - terminated, std::chrono::seconds(1));
    std::cout << "drain returned "
              << std::chrono::duration_cast<std::chrono::milliseconds>(returned - terminated).count()
              << " ms after the termination\n";
    EXPECT_TRUE(capture.contains("db pipeline connection lost while draining"));
    // The process goes on: later pumps, drains and the disconnect are harmless.
    db_async_pump(db);
    EXPECT_FALSE(db_async_drain(db));
    db_disconnect(db);
    EXPECT_EQ(db.conn, nullptr);
}

// Runs pumps (one per "frame") until done holds; false after the limit.
template <typename Done>
bool pump_until(DbState& db, Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        db_async_pump(db);
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A connection lost with writes in flight: one error line, every write whose
// batch was not confirmed handed back as lost (a committed batch's are not),
// writes fail quietly while it is down, the attempts come after a growing
// delay without a line each, and once the database is reachable the pump
// makes the connection again: pipeline on, statements prepared anew.
TEST_F(PipelineTest, LostConnectionIsMadeAgainByThePump) {
    LogCapture capture;
    ASSERT_TRUE(db_async_start(db));
    // Attempts go to a port where nothing listens until the test says so.
    db_reconnect_enable(db, "host=127.0.0.1 port=1 user=nobody dbname=nothing connect_timeout=3");
    ASSERT_TRUE(send_row(1, 1));
    ASSERT_TRUE(db_async_drain(db));
    requeued.clear();

    // A batch that waits behind a lock when its connection goes.
    RawConnection locker(database.url());
    locker.exec("BEGIN");
    locker.exec("LOCK TABLE rows IN ACCESS EXCLUSIVE MODE");
    ASSERT_TRUE(send_row(2, 2));
    ASSERT_TRUE(send_row(3, 3));
    ASSERT_TRUE(db_async_sync_frame(db));
    ASSERT_TRUE(send_row(4, 4));  // the open batch
    db_async_pump(db);
    const int backend = PQbackendPID(db.conn);
    raw->exec("SELECT pg_terminate_backend(" + std::to_string(backend) + ")");
    locker.exec("ROLLBACK");

    ASSERT_TRUE(pump_until(db, [&] { return db_connection_down(db); })) << "the loss was not noticed";
    // The head statement may first get the termination as its own failure.
    EXPECT_EQ(requeued_ids(), (std::vector<u64>{2, 3, 4}));
    ASSERT_FALSE(requeued.empty());
    EXPECT_TRUE(requeued.back().connection_lost);
    EXPECT_EQ(capture.count_starting_with("Database connection lost: "), 1);
    EXPECT_EQ(db.conn, nullptr);
    EXPECT_FALSE(db.pipeline_active);
    EXPECT_TRUE(db.prepared_statements.empty());

    DbParams<2> params;
    params.add_id(9);
    params.add_int8(9);
    const DbOutcome refused = db_send_or_exec_params(db, INSERT_ROW, params, "upsert", "blocks", 9);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "upsert.blocks failed: no database connection");

    ASSERT_TRUE(pump_until(db, [&] { return db.reconnect.failed_attempts >= 2; }));
    const s64 failed = db.reconnect.failed_attempts;
    f64 delay = DB_RECONNECT_FIRST_DELAY_SECONDS;
    for (s64 i = 0; i < failed; ++i) delay = std::min(delay * 2.0, DB_RECONNECT_MAX_DELAY_SECONDS);
    EXPECT_EQ(db.reconnect.next_delay, delay);
    for (const CapturedLine& line : capture.lines()) {
        if (line.is_error() && line.text.find("terminating connection") == std::string::npos) {
            EXPECT_EQ(line.text.rfind("Database connection lost: ", 0), 0u) << line.text;
        }
    }

    db.reconnect.connection_string = database.url();
    ASSERT_TRUE(pump_until(db, [&] { return !db_connection_down(db); })) << db.reconnect.last_error;
    EXPECT_TRUE(db.pipeline_active);
    EXPECT_EQ(capture.count_starting_with("Database connection re-established after "), 1);
    const DbOutcome written = db_send_or_exec_params(db, INSERT_ROW, params, "upsert", "blocks", 9);
    EXPECT_TRUE(written.ok && written.queued);
    ASSERT_TRUE(db_async_drain(db));
    EXPECT_EQ(raw->scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM rows"), "1,9");
}

// A connection whose batch waits behind a lock says nothing: after the stall
// limit it is given up as lost (one line, the write handed back) and made
// again. The new connection first ends the silent backend, so the write,
// sent again while the lock still holds, is written once: the old backend
// never gets to commit its copy.
TEST_F(PipelineTest, SilentConnectionIsLostAfterTheStallLimit) {
    constexpr auto NOTICE_LIMIT = std::chrono::seconds(20);
    LogCapture capture;
    ASSERT_TRUE(db_async_start(db));
    db_reconnect_enable(db, database.url().c_str());
    db.stall_limit_seconds = 1.0;
    RawConnection locker(database.url());
    locker.exec("BEGIN");
    locker.exec("LOCK TABLE rows IN ACCESS EXCLUSIVE MODE");
    ASSERT_TRUE(send_row(5, 5));  // a plain insert: written twice, the second would fail
    ASSERT_TRUE(db_async_sync_frame(db));
    const std::string silent = std::to_string(PQbackendPID(db.conn));

    ASSERT_TRUE(pump_until(db, [&] { return db_connection_down(db); }, NOTICE_LIMIT)) << "the silence was not noticed";
    EXPECT_EQ(requeued_ids(), std::vector<u64>{5});
    EXPECT_TRUE(!requeued.empty() && requeued.back().connection_lost);
    EXPECT_EQ(capture.count_starting_with("Database connection lost: "), 1);
    db.stall_limit_seconds = DB_STALL_LIMIT_SECONDS;
    ASSERT_TRUE(pump_until(db, [&] { return !db_connection_down(db); })) << db.reconnect.last_error;

    ASSERT_TRUE(send_row(5, 5));
    ASSERT_TRUE(db_async_sync_frame(db));
    EXPECT_TRUE(pump_until(
        db, [&] { return raw->scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = " + silent) == "0"; },
        NOTICE_LIMIT))
        << "the silent backend lives on";
    locker.exec("COMMIT");
    ASSERT_TRUE(db_async_drain(db));
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM rows WHERE id = 5"), "1");
    for (const CapturedLine& line : capture.lines()) {
        EXPECT_EQ(line.text.find("duplicate key"), std::string::npos) << line.text;
    }
}

// Two connections given up in a row, the second before the ending of the
// first one's backend could run on it (what it sent after its start-up never
// reached the cluster): the third connection ends both, so the first backend,
// silent behind a lock, does not come back and commit its old batch over the
// write sent again.
TEST_F(PipelineTest, EveryGivenUpBackendIsEndedWhenAnEndingWasLostWithItsConnection) {
    constexpr auto LIMIT = std::chrono::seconds(20);
    constexpr auto ENDING_LIMIT = std::chrono::seconds(5);
    constexpr const char* INSERT_PARENT = "INSERT INTO parent (id) VALUES ($1)";
    constexpr const char* UPSERT_ROW =
        "INSERT INTO rows (id, v) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = EXCLUDED.v";
    auto send = [&](const char* sql, u64 id, std::optional<s64> v) {
        DbParams<2> params;
        params.add_id(id);
        if (v) params.add_int8(*v);
        return db_async_send_params(db, "upsert", "blocks", id, sql, params);
    };
    auto living = [&](const std::string& pids) {
        return raw->scalar("SELECT count(*) FROM pg_stat_activity WHERE pid IN (" + pids + ")");
    };

    LogCapture capture;
    Database_Proxy proxy(database.url());
    const std::string url = proxy.url() + " sslmode=disable gssencmode=disable";
    db_disconnect(db);
    ASSERT_TRUE(db_connect(db, url.c_str()).ok);
    ASSERT_TRUE(db_async_start(db));
    db_reconnect_enable(db, url.c_str());
    db.stall_limit_seconds = 1.0;

    // The first backend waits for the lock with a whole batch in hand.
    RawConnection locker(database.url());
    locker.exec("BEGIN");
    locker.exec("LOCK TABLE parent IN ACCESS EXCLUSIVE MODE");
    ASSERT_TRUE(send(INSERT_PARENT, 7, std::nullopt));
    ASSERT_TRUE(send(UPSERT_ROW, 5, 5));
    ASSERT_TRUE(db_async_sync_frame(db));
    const std::string first = std::to_string(PQbackendPID(db.conn));
    ASSERT_TRUE(pump_until(db, [&] { return db_connection_down(db); }, LIMIT)) << "the first silence was not noticed";
    EXPECT_EQ(requeued_ids(), (std::vector<u64>{7, 5}));

    // The second connection's start-up is answered; from then on what it
    // sends is held, its ending of the first backend included.
    ASSERT_TRUE(pump_until(
        db,
        [&] {
            return db.reconnect.attempt != nullptr && PQstatus(db.reconnect.attempt) == CONNECTION_AWAITING_RESPONSE;
        },
        LIMIT));
    pollfd answered{PQsocket(db.reconnect.attempt), POLLIN, 0};
    ASSERT_EQ(poll(&answered, 1, 10000), 1) << "the second connection's start-up was not answered";
    proxy.hold_requests(true);
    ASSERT_TRUE(pump_until(db, [&] { return !db_connection_down(db); }, LIMIT)) << db.reconnect.last_error;
    const std::string second = std::to_string(PQbackendPID(db.conn));
    ASSERT_TRUE(pump_until(db, [&] { return db_connection_down(db); }, LIMIT)) << "the second silence was not noticed";
    // Its path goes with what was held on it.
    proxy.refuse(true);
    proxy.hold_requests(false);
    proxy.refuse(false);

    ASSERT_TRUE(pump_until(db, [&] { return !db_connection_down(db); }, LIMIT)) << db.reconnect.last_error;
    EXPECT_TRUE(pump_until(db, [&] { return living(first + "," + second) == "0"; }, ENDING_LIMIT))
        << "a given-up backend lives on: " << living(first) << " of the first, " << living(second)
        << " of the second";

    // The write handed back goes out again, newer; then the lock goes.
    ASSERT_TRUE(send(UPSERT_ROW, 5, 6));
    ASSERT_TRUE(db_async_drain(db));
    locker.exec("COMMIT");
    EXPECT_TRUE(pump_until(db, [&] { return living(first) == "0"; }, ENDING_LIMIT));
    EXPECT_EQ(raw->scalar("SELECT string_agg(id::text || '=' || v::text, ',') FROM rows"), "5=6")
        << "the first backend's old batch committed over the write sent again";
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM parent"), "0");
    EXPECT_EQ(capture.count_starting_with("Database connection lost: "), 2);
    db_disconnect(db);
}

// Connections given up one after another with the answers to their endings
// unread: the list keeps the newest DB_ABANDONED_BACKENDS_MAX, with one
// warning for the oldest it lets go; a connection that stays up takes every
// answer and empties it, and a disconnect with backends still on it says so.
TEST_F(PipelineTest, GivenUpBackendsAreKeptUpToTheirLimit) {
    LogCapture capture;
    ASSERT_TRUE(db_async_start(db));
    db_reconnect_enable(db, database.url().c_str());
    std::vector<s32> given_up;
    for (s64 i = 0; i <= DB_ABANDONED_BACKENDS_MAX; ++i) {
        given_up.push_back(PQbackendPID(db.conn));
        db_connection_lost(db, "given up by the test");
        ASSERT_TRUE(db_reconnect_now(db)) << db.reconnect.last_error;
    }
    ASSERT_EQ(db.reconnect.abandoned_count, DB_ABANDONED_BACKENDS_MAX);
    for (s64 i = 0; i < DB_ABANDONED_BACKENDS_MAX; ++i) {
        EXPECT_EQ(db.reconnect.abandoned[static_cast<std::size_t>(i)].pid, given_up[static_cast<std::size_t>(i + 1)]);
    }
    EXPECT_EQ(capture.count("; backend " + std::to_string(given_up[0]) + " is no longer ended by the next connection."),
              1);
    EXPECT_EQ(capture.count("is no longer ended"), 1);

    EXPECT_TRUE(pump_until(db, [&] { return db.reconnect.abandoned_count == 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM pg_stat_activity WHERE pid IN (" +
                          [&] {
                              std::string pids;
                              for (std::size_t i = 1; i < given_up.size(); ++i) {
                                  pids += (i > 1 ? "," : "") + std::to_string(given_up[i]);
                              }
                              return pids;
                          }() +
                          ")"),
              "0");

    db_connection_lost(db, "given up by the test");
    db_disconnect(db);
    EXPECT_TRUE(capture.contains("1 backends of database connections given up were not confirmed ended; one that "
                                 "resumes may still commit its last batch."));
}

// ---- prepared statements on the write path ----

// The statements the server holds for a connection, read on that connection
// (pipeline off): name, text and how often each was executed by name.
struct ServerStatement {
    std::string name;
    std::string sql;
    s64 executions = 0;
};

class PreparedWriteTest : public PipelineTest {
protected:
    void SetUp() override {
        PipelineTest::SetUp();
        raw->exec("INSERT INTO parent VALUES (1)");
    }

    DbOutcome write_row(u64 id, s64 v) {
        DbParams<2> params;
        params.add_id(id);
        params.add_int8(v);
        return db_send_or_exec_params(db, DbWrite{.op = "upsert", .table = "rows", .object_id = id, .sql = INSERT_ROW},
                                      params);
    }
    // The same text with v sent as untyped text: another parameter signature.
    DbOutcome write_row_text(u64 id, std::string_view v) {
        DbParams<2> params;
        params.add_id(id);
        params.add_text(v);
        return db_send_or_exec_params(db, DbWrite{.op = "upsert", .table = "rows", .object_id = id, .sql = INSERT_ROW},
                                      params);
    }
    DbOutcome write_child(u64 id, u64 parent) {
        DbParams<2> params;
        params.add_id(id);
        params.add_id(parent);
        return db_send_or_exec_params(
            db, DbWrite{.op = "upsert", .table = "tasks", .object_id = id, .sql = INSERT_CHILD}, params);
    }

    std::vector<ServerStatement> server_statements() {
        PgResult result;
        DbOutcome read = db_exec_params(db, "read", "prepared",
                                        "SELECT name, statement, (generic_plans + custom_plans)::text AS runs "
                                        "FROM pg_prepared_statements ORDER BY name",
                                        0, nullptr, nullptr, nullptr, nullptr, DB_FORMAT_TEXT, PGRES_TUPLES_OK,
                                        &result);
        EXPECT_TRUE(read.ok) << read.error;
        std::vector<ServerStatement> out;
        for (int i = 0; read.ok && i < PQntuples(result.get()); ++i) {
            out.push_back({PQgetvalue(result.get(), i, 0), PQgetvalue(result.get(), i, 1),
                           std::stoll(PQgetvalue(result.get(), i, 2))});
        }
        return out;
    }

    // Kinds of the unanswered queue entries, in order.
    std::vector<u8> queued_kinds() const {
        std::vector<u8> out;
        for (std::size_t i = static_cast<std::size_t>(db.pending_head); i < db.pending_results.size(); ++i) {
            out.push_back(db.pending_results[i].kind);
        }
        return out;
    }

    u8 state_of(const char* sql) {
        auto found = db.prepared_by_text.find(std::string_view(sql));
        if (found == db.prepared_by_text.end()) return DB_STATEMENT_UNPREPARED;
        return db.prepared_statements[static_cast<std::size_t>(found->second)].state;
    }
};

constexpr u8 S = PENDING_RESULT_STATEMENT;
constexpr u8 P = PENDING_RESULT_PREPARE;
constexpr u8 Y = PENDING_RESULT_SYNC;

TEST_F(PreparedWriteTest, EachTextIsPreparedOncePerConnectionAndRunByName) {
    // Synchronously: the first write prepares, every later one runs by name.
    ASSERT_TRUE(write_row(1, 1).ok);
    ASSERT_TRUE(write_row(2, 2).ok);
    EXPECT_EQ(state_of(INSERT_ROW), DB_STATEMENT_PREPARED);
    std::vector<ServerStatement> statements = server_statements();
    ASSERT_EQ(statements.size(), 1u);
    EXPECT_EQ(statements[0].sql, INSERT_ROW);
    EXPECT_EQ(statements[0].executions, 2);
    const std::string row_statement = statements[0].name;

    // In the pipeline a known text queues no prepare; a new one queues its
    // prepare right before its first statement, and only there.
    ASSERT_TRUE(db_async_start(db));
    ASSERT_TRUE(write_row(3, 3).ok);
    ASSERT_TRUE(write_child(10, 1).ok);
    ASSERT_TRUE(write_child(11, 1).ok);
    EXPECT_EQ(queued_kinds(), (std::vector<u8>{S, P, S, S}));
    EXPECT_EQ(db.open_batch_statements, 3);
    ASSERT_TRUE(db_async_drain(db));
    EXPECT_EQ(state_of(INSERT_CHILD), DB_STATEMENT_PREPARED);
    ASSERT_TRUE(write_child(12, 1).ok);
    EXPECT_EQ(queued_kinds(), (std::vector<u8>{S}));
    ASSERT_TRUE(db_sync_barrier_begin(db, "test read"));

    // The same text with other parameter types is a statement of its own.
    ASSERT_TRUE(write_row_text(4, "4").ok);
    statements = server_statements();
    ASSERT_EQ(statements.size(), 3u);
    s64 row_runs = 0, child_runs = 0;
    for (const ServerStatement& statement : statements) {
        if (statement.name == row_statement) row_runs = statement.executions;
        if (statement.sql == INSERT_CHILD) child_runs = statement.executions;
    }
    EXPECT_EQ(row_runs, 3);
    EXPECT_EQ(child_runs, 3);
    EXPECT_EQ(raw->scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM rows"), "1,2,3,4");
    EXPECT_EQ(raw->scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM child"), "10,11,12");
    EXPECT_TRUE(requeued.empty());
}

// A prepare that an aborted batch skipped leaves the text unprepared: a
// later batch sent before that answer arrived runs the text unnamed (it does
// not fail with it), and the next use prepares again. The prepare is never
// handed to the retry path and adds no log line of its own.
TEST_F(PreparedWriteTest, PrepareSkippedByAnAbortedBatchIsSentAgain) {
    LogCapture capture;
    ASSERT_TRUE(db_async_start(db));
    ASSERT_TRUE(send_row(1, -1));  // violates the check: the batch aborts here
    ASSERT_TRUE(write_child(10, 1).ok);
    ASSERT_TRUE(db_async_sync_frame(db));
    ASSERT_TRUE(write_child(11, 1).ok);
    ASSERT_TRUE(db_async_sync_frame(db));
    EXPECT_EQ(queued_kinds(), (std::vector<u8>{S, P, S, Y, S, Y}));
    ASSERT_TRUE(db_async_drain(db));

    EXPECT_EQ(capture.starting_with("db pipeline batch rolled back id=1 statements=2 ").size(), 1u);
    EXPECT_EQ(capture.starting_with("db pipeline batch committed id=2 statements=1 ").size(), 1u);
    std::vector<std::string> batch_lines = capture.starting_with("db batch=1 ");
    ASSERT_EQ(batch_lines.size(), 2u) << ::testing::PrintToString(batch_lines);
    EXPECT_EQ(batch_lines[0].rfind("db batch=1 sequence=1 upsert.blocks id=1 failed status=PGRES_FATAL_ERROR", 0), 0u);
    EXPECT_EQ(batch_lines[1], "db batch=1 sequence=2 upsert.tasks id=10 skipped because its frame batch was aborted.");
    EXPECT_EQ(requeued_ids(), (std::vector<u64>{1, 10}));
    EXPECT_EQ(state_of(INSERT_CHILD), DB_STATEMENT_UNPREPARED);
    EXPECT_EQ(raw->scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM child"), "11");

    ASSERT_TRUE(write_child(12, 1).ok);
    EXPECT_EQ(queued_kinds(), (std::vector<u8>{P, S}));
    ASSERT_TRUE(db_async_drain(db));
    EXPECT_EQ(state_of(INSERT_CHILD), DB_STATEMENT_PREPARED);
    EXPECT_EQ(raw->scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM child"), "11,12");
    EXPECT_FALSE(db.batch_aborted);
    EXPECT_EQ(db.unresolved_prepares, 0);
}

// A prepare the server refuses is the failure of the statement that needed
// it: one line in that statement's words, no skip line for it, one retry.
TEST_F(PreparedWriteTest, RefusedPrepareReadsAsItsStatementsFailure) {
    constexpr const char* INSERT_LATER = "INSERT INTO later (id) VALUES ($1)";
    LogCapture capture;
    ASSERT_TRUE(db_async_start(db));
    DbParams<1> params;
    params.add_id(5);
    DbWrite write{.op = "upsert", .table = "later", .object_id = 5, .sql = INSERT_LATER};
    ASSERT_TRUE(db_send_or_exec_params(db, write, params).ok);
    ASSERT_TRUE(db_async_drain(db));

    std::vector<std::string> batch_lines = capture.starting_with("db batch=1 ");
    ASSERT_EQ(batch_lines.size(), 1u) << ::testing::PrintToString(batch_lines);
    EXPECT_EQ(batch_lines[0].rfind("db batch=1 sequence=1 upsert.later id=5 failed status=PGRES_FATAL_ERROR: "
                                   "ERROR:  relation \"later\" does not exist",
                                   0),
              0u)
        << batch_lines[0];
    EXPECT_EQ(capture.starting_with("db pipeline batch rolled back id=1 statements=1 ").size(), 1u);
    EXPECT_EQ(requeued_ids(), std::vector<u64>{5});

    // Synchronously the refusal reads as a failed statement, and once the
    // table exists the text is prepared and runs.
    ASSERT_TRUE(db_sync_barrier_begin(db, "test"));
    DbOutcome refused = db_send_or_exec_params(db, write, params);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.rfind("upsert.later failed: ERROR:  relation \"later\" does not exist", 0), 0u)
        << refused.error;
    raw->exec("CREATE TABLE later (id BIGINT PRIMARY KEY)");
    ASSERT_TRUE(db_sync_barrier_end(db, "test"));
    ASSERT_TRUE(db_send_or_exec_params(db, write, params).ok);
    EXPECT_EQ(queued_kinds(), (std::vector<u8>{P, S}));
    ASSERT_TRUE(db_async_drain(db));
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM later"), "1");
}

// A batch rolled back at its commit undoes its rows but not its prepares: the
// server keeps the statement, and later batches run it by name.
TEST_F(PreparedWriteTest, CommitTimeRollbackKeepsThePreparedText) {
    LogCapture capture;
    ASSERT_TRUE(db_async_start(db));
    ASSERT_TRUE(write_child(100, 99).ok);  // the deferred reference fails at the commit
    ASSERT_TRUE(db_async_drain(db));
    EXPECT_EQ(capture.starting_with("db pipeline batch rolled back id=1 statements=1 ").size(), 1u);
    EXPECT_EQ(requeued_ids(), std::vector<u64>{100});
    EXPECT_EQ(state_of(INSERT_CHILD), DB_STATEMENT_PREPARED);

    ASSERT_TRUE(write_child(101, 1).ok);
    EXPECT_EQ(queued_kinds(), (std::vector<u8>{S}));
    ASSERT_TRUE(db_async_drain(db));
    EXPECT_EQ(capture.starting_with("db pipeline batch committed id=2 statements=1 ").size(), 1u);
    EXPECT_EQ(raw->scalar("SELECT string_agg(id::text, ',') FROM child"), "101");
}

// A new connection on the same record knows no statement; a forget under a
// live connection (after a schema rebuild) prepares again under new names.
TEST_F(PreparedWriteTest, ReconnectAndForgetPrepareAgain) {
    ASSERT_TRUE(write_row(1, 1).ok);
    ASSERT_EQ(db.prepared_statements.size(), 1u);

    db_disconnect(db);
    EXPECT_TRUE(db.prepared_statements.empty());
    ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
    ASSERT_TRUE(db_async_start(db));
    ASSERT_TRUE(write_row(2, 2).ok);
    EXPECT_EQ(queued_kinds(), (std::vector<u8>{P, S}));
    ASSERT_TRUE(db_sync_barrier_begin(db, "test"));
    ASSERT_EQ(server_statements().size(), 1u);

    db_forget_prepared_statements(db);
    EXPECT_EQ(state_of(INSERT_ROW), DB_STATEMENT_UNPREPARED);
    ASSERT_TRUE(write_row(3, 3).ok);
    std::vector<ServerStatement> statements = server_statements();
    ASSERT_EQ(statements.size(), 2u);
    EXPECT_NE(statements[0].name, statements[1].name);
    EXPECT_EQ(statements[0].sql, statements[1].sql);
    EXPECT_EQ(raw->scalar("SELECT string_agg(id::text, ',' ORDER BY id) FROM rows"), "1,2,3");
}

// The shared write path: queued while the pipeline runs (start line only),
// run at once otherwise (start and finish lines); either way by name.
TEST_F(PreparedWriteTest, WritePathQueuesWhileThePipelineRunsAndRunsAtOnceOtherwise) {
    LogCapture capture;
    DbParams<2> params;
    params.add_id(7);
    params.add_int8(7);
    DbWrite write{.op = "upsert", .table = "rows", .object_id = 7, .sql = INSERT_ROW, .start_params = "id=7",
                  .finish_rows = 1, .finish_detail = "detail"};
    ASSERT_TRUE(db_send_or_exec_params(db, write, params).ok);
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM rows"), "1");
    std::vector<std::string> lines = capture.starting_with("upsert.rows ");
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], std::string("upsert.rows sql=\"") + INSERT_ROW + "\" params=id=7");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(upsert\.rows ok rows=1 \d+\.\d{3}ms detail)"))) << lines[1];

    capture.clear();
    ASSERT_TRUE(db_async_start(db));
    DbParams<2> queued_params;
    queued_params.add_id(8);
    queued_params.add_int8(8);
    ASSERT_TRUE(db_send_or_exec_params(db, write, queued_params).ok);
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM rows"), "1") << "queued, not yet sent";
    EXPECT_EQ(queued_kinds(), (std::vector<u8>{S}));
    EXPECT_EQ(capture.starting_with("upsert.rows ").size(), 1u);
    ASSERT_TRUE(db_async_drain(db));
    EXPECT_EQ(raw->scalar("SELECT count(*) FROM rows"), "2");
    EXPECT_TRUE(capture.starting_with("upsert.rows ok").empty());
}

}  // namespace
}  // namespace tamrik::test

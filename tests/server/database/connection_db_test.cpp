/*
 * Tests the PostgreSQL backend's connection and statement layer against the fixture's fresh
 * database. Cases open a raw libpq connection, check what connecting logs and what db_disconnect
 * clears from a DbState, and check a refused connection's message. Others check status and timing
 * logs of db_exec_params, the stall limit on a statement stuck behind a lock, and parameter
 * encodings read back in binary. Each test makes its own DbState and disconnects it itself.
 */
#include "server/database/postgres_backend.h"
#include "tests/server/database/db_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_database.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

namespace tamrik::test {
namespace {

class ConnectionTest : public DatabaseTest {};

TEST_F(ConnectionTest, FixtureDatabaseAnswersSelectOne) {
    PGconn* conn = PQconnectdb(url().c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    PGresult* result = PQexec(conn, "SELECT 1");
    ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK);
    EXPECT_STREQ(PQgetvalue(result, 0, 0), "1");
    PQclear(result);
    // A fresh database: nothing of ours exists yet.
    result = PQexec(conn, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
    EXPECT_STREQ(PQgetvalue(result, 0, 0), "0");
    PQclear(result);
    PQfinish(conn);
}

// Connecting logs a start line and a "connect.postgres ok" line, yet no captured line may contain
// the url or even the word dbname.
TEST_F(ConnectionTest, ConnectLogsWithoutTheUrlAndDisconnectResets) {
    LogCapture capture;
    DbState db;
    DbOutcome outcome = db_connect(db, url().c_str());
    ASSERT_TRUE(outcome.ok) << outcome.error;
    ASSERT_NE(db.conn, nullptr);
    EXPECT_TRUE(capture.contains("Database connection starting."));
    EXPECT_FALSE(capture.starting_with("connect.postgres ok ").empty());
    for (const std::string& line : capture.texts()) {
        EXPECT_EQ(line.find(url()), std::string::npos) << line;
        EXPECT_EQ(line.find("dbname"), std::string::npos) << line;
    }

    // These fields are set to non-default values so the checks below show which ones disconnect
    // clears and which it keeps.
    db.next_batch_id = 7;
    db.open_batch_statements = 3;
    db.pending_results.resize(2);
    db.pending_head = 1;
    db.block_registry.loaded = true;
    db.block_registry.by_name["Bed"] = 4;
    db.item_dirty_ids.push_back(9);
    db.owner_known = true;
    db_disconnect(db);
    EXPECT_EQ(db.conn, nullptr);
    EXPECT_EQ(db.open_batch_statements, 0);
    EXPECT_TRUE(db.pending_results.empty());
    EXPECT_EQ(db.pending_head, 0);
    EXPECT_TRUE(db.item_dirty_ids.empty());
    EXPECT_FALSE(db.owner_known);
    EXPECT_FALSE(db.block_registry.loaded);
    // Kept across a disconnect: batch ids never repeat, registry tables stay.
    EXPECT_EQ(db.next_batch_id, 7u);
    EXPECT_EQ(db.block_registry.by_name.at("Bed"), 4);

    // Disconnecting a record without a connection is harmless.
    db_disconnect(db);
    EXPECT_EQ(db.conn, nullptr);
}

TEST_F(ConnectionTest, RefusedConnectionReportsLibpqMessage) {
    LogCapture capture;
    DbState db;
    // Port 1 on the loopback refuses at once; the password must not leak.
    DbOutcome outcome =
        db_connect(db, "host=127.0.0.1 port=1 dbname=nothing user=nobody password=secret-word connect_timeout=2");
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(db.conn, nullptr);
    // The error starts with the fixed prefix, and the same text must appear as an error line in
    // the log.
    EXPECT_EQ(outcome.error.rfind("Connection to database failed: ", 0), 0u) << outcome.error;
    auto errors = capture.lines();
    bool logged = false;
    for (const CapturedLine& line : errors) {
        EXPECT_EQ(line.text.find("secret-word"), std::string::npos);
        if (line.is_error() && line.text == outcome.error) logged = true;
    }
    EXPECT_TRUE(logged);
}

// With &result passed, the rows come back to the caller: two tuples here. The log holds one sql
// line and one ok line that names the row count.
TEST_F(ConnectionTest, SynchronousStatementChecksStatusAndLogsTiming) {
    DbState db;
    ASSERT_TRUE(db_connect(db, url().c_str()).ok);
    LogCapture capture;

    PgResult result;
    DbOutcome ok = db_exec_params(db, "read", "numbers", "SELECT 1 AS one UNION ALL SELECT 2", 0, nullptr, nullptr,
                                  nullptr, nullptr, DB_FORMAT_BINARY, PGRES_TUPLES_OK, &result);
    ASSERT_TRUE(ok.ok);
    ASSERT_TRUE(result);
    EXPECT_EQ(PQntuples(result.get()), 2);
    result.reset();
    EXPECT_EQ(capture.starting_with("read.numbers sql=\"SELECT 1 AS one UNION ALL SELECT 2\"").size(), 1u);
    EXPECT_EQ(capture.starting_with("read.numbers ok rows=2 ").size(), 1u);

    // A write where a read was expected does not count as success.
    DbOutcome wrong = db_exec_params(db, "read", "numbers", "SET search_path TO public", 0, nullptr, nullptr,
                                     nullptr, nullptr, DB_FORMAT_BINARY, PGRES_TUPLES_OK);
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.error.rfind("read.numbers failed: ", 0), 0u);

    // For a server-side failure, the error is the label prefix followed by the server's own
    // message, and the same text is logged.
    DbOutcome failed = db_exec_params(db, "upsert", "nowhere", "INSERT INTO nowhere VALUES (1)", 0, nullptr,
                                      nullptr, nullptr, nullptr, DB_FORMAT_TEXT, PGRES_COMMAND_OK);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error.rfind("upsert.nowhere failed: ERROR:  relation \"nowhere\" does not exist", 0), 0u)
        << failed.error;
    EXPECT_TRUE(capture.contains(failed.error));
    db_disconnect(db);
}

// Parameters round-trip through the server with the encodings the writers use.
// A synchronous statement whose connection says nothing (it waits behind a
// lock) is given up after the stall limit: the connection counts as lost
// and is closed, without its owner having to give the wait up. A worker's
// read ends so, and the worker makes its connection again.
TEST_F(ConnectionTest, SilentStatementIsGivenUpAfterTheStallLimit) {
    // Far above the limit: it only ends a wait that the limit did not.
    constexpr f64 OWNER_PATIENCE_SECONDS = 20.0;
    // give_up_at is static so the lambda given to keep_waiting can read it without capturing
    // anything.
    static f64 give_up_at = 0.0;
    RawConnection locker(url());
    locker.exec("CREATE TABLE silent_rows (id BIGINT)");
    locker.exec("BEGIN");
    locker.exec("LOCK TABLE silent_rows IN ACCESS EXCLUSIVE MODE");
    DbState db;
    ASSERT_TRUE(db_connect(db, url().c_str()).ok);
    // The 1-second stall limit ends the read long before the 20-second patience runs out. conn
    // becomes null while wait_given_up stays false.
    db.stall_limit_seconds = 1.0;
    give_up_at = db_now_seconds() + OWNER_PATIENCE_SECONDS;
    db.keep_waiting = [](const DbState&) { return db_now_seconds() < give_up_at; };

    const DbOutcome read = db_exec_params(db, "read", "silent_rows", "SELECT count(*) FROM silent_rows", 0, nullptr,
                                          nullptr, nullptr, nullptr, DB_FORMAT_TEXT, PGRES_TUPLES_OK);
    EXPECT_FALSE(read.ok);
    EXPECT_EQ(db.conn, nullptr);
    EXPECT_FALSE(db.wait_given_up) << "the owner had to give the wait up";
    locker.exec("ROLLBACK");
    locker.exec("DROP TABLE silent_rows");
    db_disconnect(db);
}

TEST_F(ConnectionTest, ParameterEncodingsRoundTrip) {
    DbState db;
    ASSERT_TRUE(db_connect(db, url().c_str()).ok);
    // DbParams<7> holds exactly the seven values added below. The binary result format lets the
    // db_binary_* readers decode each column.
    DbParams<7> params;
    params.add_int8(-1234567890123LL);
    // An id with bit 62 set passes through int8 and comes back as the same u64.
    params.add_id(u64{1} << 62 | 5);
    params.add_float(1234.5678f, DB_OID_FLOAT4);
    params.add_float(0.1, DB_OID_FLOAT8);
    params.add_bool(true);
    // The quotes and semicolons come back unchanged because the text travels as a parameter, not
    // spliced into the SQL.
    params.add_text("it's \"quoted\"; DROP TABLE users; --");
    params.add_null(DB_OID_INT8, DB_FORMAT_BINARY);
    PgResult owned;
    DbOutcome outcome = db_exec_params(
        db, "read", "params",
        "SELECT $1::int8 AS a, $2::int8 AS b, $3::float4 AS c, $4::float8 AS d, $5::boolean AS e, $6::text AS f, "
        "$7::int8 AS g, $3::text AS c_text, now()::timestamptz AS t",
        params, DB_FORMAT_BINARY, PGRES_TUPLES_OK, &owned);
    ASSERT_TRUE(outcome.ok) << outcome.error;
    const PGresult* result = owned.get();
    EXPECT_EQ(db_binary_int8(result, 0, PQfnumber(result, "a")), -1234567890123LL);
    EXPECT_EQ(static_cast<u64>(db_binary_int8(result, 0, PQfnumber(result, "b"))), (u64{1} << 62) | 5);
    EXPECT_FLOAT_EQ(db_binary_float4(result, 0, PQfnumber(result, "c")), 1234.5677f);
    // "1234.567749" on the wire is the float4 nearest 1234.5678 again.
    EXPECT_EQ(db_text_value(result, 0, PQfnumber(result, "c_text")), "1234.5677");
    EXPECT_DOUBLE_EQ(db_binary_float8(result, 0, PQfnumber(result, "d")), 0.1);
    EXPECT_TRUE(db_binary_bool(result, 0, PQfnumber(result, "e")));
    EXPECT_EQ(db_text_value(result, 0, PQfnumber(result, "f")), "it's \"quoted\"; DROP TABLE users; --");
    // The null int8 parameter reads back as SQL NULL, and db_binary_int8 yields 0 for it.
    EXPECT_TRUE(PQgetisnull(result, 0, PQfnumber(result, "g")));
    EXPECT_EQ(db_binary_int8(result, 0, PQfnumber(result, "g")), 0);
    // now() is well after 2000-01-01.
    EXPECT_GT(db_binary_timestamptz(result, 0, PQfnumber(result, "t")), 700000000LL * 1000000LL);
    db_disconnect(db);
}

}  // namespace
}  // namespace tamrik::test

// Start-up of the real server binary when a generation worker cannot open its
// connection: the server never runs a frame, shuts down cleanly and ends
// with exit code 1, as every failed start-up does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "server/database/migrations.h"
#include "tests/server/server_blackbox_support.h"
#include "tests/support/blackbox.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

void exec(DbState& db, const std::string& sql) {
    PGresult* result = PQexec(db.conn, sql.c_str());
    ASSERT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(result);
    PQclear(result);
}

TEST(ChunkGenerationWorkersBlackbox, WorkerWithoutConnectionStopsStartUp) {
    test::TestDatabase database;
    // A role allowed five sessions: the main connection and workers 0 to 3
    // get one, worker 4 is refused.
    const std::string role = "gen_startup_" + std::to_string(::getpid());
    {
        DbState db;
        ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
        ASSERT_TRUE(run_migrations(db).ok);
        exec(db, "DROP ROLE IF EXISTS " + role);
        exec(db, "CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 5");
        exec(db, "GRANT ALL ON SCHEMA public TO " + role);
        exec(db, "GRANT ALL ON ALL TABLES IN SCHEMA public TO " + role);
        exec(db, "GRANT ALL ON ALL SEQUENCES IN SCHEMA public TO " + role);
        db_disconnect(db);
    }

    Blackbox_Server server(TAMRIK_SERVER_BINARY);
    server.start({"--port", test::free_udp_port()}, {{"TAMRIK_DATABASE_URL", database.url() + " user=" + role}});
    const Blackbox_Result result = server.wait();
    ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
    EXPECT_EQ(result.exit_code, 1);

    const std::string log = test::single_session_log(server.root());
    const std::vector<long> found = test::find_in_order(
        blackbox_lines(log), {"[Error] [Database] Connection to database failed: ",
                              "[Info] [Database] Shutdown: database disconnected after persistence drain."});
    for (long at : found) EXPECT_GE(at, 0) << log;
    // The main connection and workers 0 to 4 tried; only worker 4 failed.
    const auto count = [&](std::string_view text) {
        long n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Database connection starting."), 6) << log;
    EXPECT_EQ(count("Connection to database failed: "), 1) << log;
    for (const char* absent : {"Chunk generation ready", "Database async persistence ready", "heartbeat"}) {
        EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;
    }

    DbState db;
    ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
    // The exited server's backends leave the activity view a moment after it
    // hung up, so the count is awaited rather than read once.
    const std::string count_sql = "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + role + "'";
    std::string open_sessions;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        PGresult* sessions = PQexec(db.conn, count_sql.c_str());
        open_sessions = PQgetvalue(sessions, 0, 0);
        PQclear(sessions);
        if (open_sessions == "0") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(open_sessions, "0");
    exec(db, "DROP OWNED BY " + role);
    exec(db, "DROP ROLE " + role);
    db_disconnect(db);
}

}  // namespace
}  // namespace tamrik

// Start-up and shutdown of the real server binary against the real
// PostgreSQL (run under scripts/with-test-db): a fresh database is migrated
// and served until SIGTERM; an unreachable database and a failing migration
// end the process at once with exit code 1 and their own lines, with or
// without node discovery.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/database/migrations.h"
#include "tests/server/server_blackbox_support.h"
#include "tests/support/blackbox.h"
#include "tests/support/test_database.h"

namespace tamrik {
namespace {

constexpr const char* persistence_ready_line =
    "[Info] [Database] Database async persistence ready: one main-thread nonblocking pipeline connection.";
constexpr const char* disconnected_line =
    "[Info] [Database] Shutdown: database disconnected after persistence drain.";

// The whole life of a server: migrate a fresh database, run frames until a
// heartbeat, then stop on SIGTERM with the shutdown steps in their order.
TEST(ServerStartupBlackbox, FreshDatabaseRunsAndShutsDownInOrder) {
    test::TestDatabase database;
    Blackbox_Server server(TAMRIK_SERVER_BINARY);
    server.start({"--port", test::free_udp_port()}, {{"TAMRIK_DATABASE_URL", database.url()}});
    ASSERT_TRUE(server.wait_for_output(Blackbox_Stream::STDOUT, "heartbeat frame="))
        << server.out() << server.err();
    ASSERT_TRUE(server.send_signal(SIGTERM));
    const Blackbox_Result result = server.wait();
    ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");

    const std::string log = test::single_session_log(server.root());
    const std::vector<std::string> lines = blackbox_lines(log);
    const std::vector<std::string> order = {
        "Database connection starting.",
        "Database migrations: applied 11 (schema now at version 11).",
        persistence_ready_line,
        "heartbeat frame=",
        "[Info] Server main loop stopping after Windows console control event 6.",
        "[Info] Shutdown: flushing dirty persistent state.",
        "upsert.world_clock",                 // the clock write joins the final batch
        "db pipeline batch submitted",        // the final frame flush closes it
        "db pipeline shutdown drain begin",   // and the drain waits for it
        "db pipeline shutdown drain complete",
        disconnected_line,
    };
    const std::vector<long> found = test::find_in_order(lines, order);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_GE(found[i], 0) << order[i] << "\n" << log;
    // The final batch commits before the drain completes; a fast database may
    // answer during the flush's own pump, before the drain has begun.
    const std::vector<long> commit = test::find_in_order(
        lines, {"[Info] Shutdown: flushing dirty persistent state.", "db pipeline batch submitted",
                "db pipeline batch committed", "db pipeline shutdown drain complete"});
    for (long at : commit) EXPECT_GE(at, 0) << log;
    EXPECT_EQ(log.find("[Error]"), std::string::npos) << log;

    // The clock ran while frames ran, and the shutdown write reached the row.
    // Not by a whole game minute: a frame advances the clock by at most a
    // quarter second, and on a loaded machine the first heartbeat can come
    // after a few slow frames.
    EXPECT_GT(test::read_world_clock_row(database.url()), 21600.0);
}

// A start-up that cannot go on ends the process at once with exit code 1 (a
// supervisor must not take it for a clean stop) after stopping every thread
// it began: with node discovery configured that includes the resolver
// thread, which a seed given by name puts to work. No frame runs and nothing
// is written on the way out.
struct Start_Up_Failure {
    const char* name;
    bool nodes;
};
constexpr Start_Up_Failure START_UP_FAILURES[] = {{"without node discovery", false}, {"with node discovery", true}};

std::vector<std::string> start_up_arguments(bool nodes) {
    std::vector<std::string> arguments = {"--port", test::free_udp_port()};
    if (nodes) {
        const std::vector<std::string> options = {"--node-id",   "startup-node",
                                                  "--node-advertise", "127.0.0.1:" + test::free_udp_port(),
                                                  "--node-seed", "localhost:" + test::free_udp_port()};
        arguments.insert(arguments.end(), options.begin(), options.end());
    }
    return arguments;
}

// A process still there this long after its failure line has hung; the
// seconds it took are recorded as a test property.
constexpr std::chrono::seconds start_up_failure_exit_limit{10};

// Waits for the failure line, then for the end of the process.
Blackbox_Result wait_after_failure(Blackbox_Server& server, const std::string& failure, const char* property) {
    EXPECT_TRUE(server.wait_for_output(Blackbox_Stream::STDERR, failure)) << server.out() << server.err();
    const auto failed_at = std::chrono::steady_clock::now();
    Blackbox_Result result = server.wait(start_up_failure_exit_limit);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - failed_at;
    ::testing::Test::RecordProperty(property, std::to_string(static_cast<long>(took.count())) + " ms");
    return result;
}

void expect_stopped_without_frames(const std::string& log, bool nodes) {
    EXPECT_EQ(log.find("Node discovery: node id=startup-node") != std::string::npos, nodes) << log;
    for (const char* absent : {"Database async persistence ready", "heartbeat", "Shutdown: flushing",
                               "Server main loop stopping"}) {
        EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;
    }
    // The one way out: shutdown closes what start-up opened.
    const std::vector<std::string> lines = blackbox_lines(log);
    const std::vector<long> last = test::find_in_order(lines, {disconnected_line, "=== server log closed at "});
    for (long at : last) EXPECT_GE(at, 0) << log;
}

TEST(ServerStartupBlackbox, UnreachableDatabaseExitsWithCodeOne) {
    for (const Start_Up_Failure& failure : START_UP_FAILURES) {
        SCOPED_TRACE(failure.name);
        Blackbox_Server server(TAMRIK_SERVER_BINARY);
        server.start(start_up_arguments(failure.nodes),
                     {{"TAMRIK_DATABASE_URL", "postgresql://tamrik@127.0.0.1:1/nothing?connect_timeout=2"}});
        const std::string connection_failed = "[Error] [Database] Connection to database failed: ";
        const Blackbox_Result result =
            wait_after_failure(server, connection_failed, failure.nodes ? "exit_with_nodes" : "exit_without_nodes");
        ASSERT_FALSE(result.timed_out) << "still running " << start_up_failure_exit_limit.count() << " s after "
                                       << "the failure\n" << result.out << result.err;
        ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(connection_failed), std::string::npos) << result.err;

        const std::string log = test::single_session_log(server.root());
        const std::vector<long> found = test::find_in_order(
            blackbox_lines(log), {"[Info] [Database] Database connection starting.", connection_failed});
        for (long at : found) EXPECT_GE(at, 0) << log;
        expect_stopped_without_frames(log, failure.nodes);
    }
}

// Migration 7 seeds the world owner 'gaia'; an account that already holds the
// name makes it fail, and the process ends with exit code 1 right away.
TEST(ServerStartupBlackbox, FailedMigrationExitsWithCodeOne) {
    for (const Start_Up_Failure& failure : START_UP_FAILURES) {
        SCOPED_TRACE(failure.name);
        test::TestDatabase database;
        {
            DbState db;
            ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
            ASSERT_TRUE(run_migrations(db, db_migrations().first(6)).ok);
            PGresult* result = PQexec(db.conn,
                                      "INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, "
                                      "status) VALUES (5, 'x', 'x', 'active');"
                                      "INSERT INTO users (id, username, password, firstname, lastname, email, "
                                      "subscription_id) VALUES (5, 'gaia', '', 'Not', 'Gaia', 'n@g', 5);");
            EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result);
            PQclear(result);
            db_disconnect(db);
        }

        Blackbox_Server server(TAMRIK_SERVER_BINARY);
        server.start(start_up_arguments(failure.nodes), {{"TAMRIK_DATABASE_URL", database.url()}});
        const std::string migration_failed = "[Error] [Database] Database migration failed: ";
        const Blackbox_Result result = wait_after_failure(
            server, migration_failed, failure.nodes ? "exit_with_nodes" : "exit_without_nodes");
        ASSERT_FALSE(result.timed_out) << "still running " << start_up_failure_exit_limit.count() << " s after "
                                       << "the failure\n" << result.out << result.err;
        ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_NE(result.err.find(migration_failed), std::string::npos) << result.err;

        const std::string log = test::single_session_log(server.root());
        const size_t at = log.find(migration_failed);
        ASSERT_NE(at, std::string::npos) << log;
        // libpq's message may span lines; the sentence ends after it.
        const std::string message = log.substr(at);
        EXPECT_NE(message.find("users_username_key"), std::string::npos) << message;
        EXPECT_NE(message.find(". Shutting down.\n"), std::string::npos) << message;
        expect_stopped_without_frames(log, failure.nodes);
    }
}

}  // namespace
}  // namespace tamrik

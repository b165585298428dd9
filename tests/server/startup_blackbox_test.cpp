// Start-up and shutdown of the real server binary against the real
// PostgreSQL (run under scripts/with-test-db): a fresh database is migrated
// and served until SIGTERM; a start-up step that fails (an unreachable
// database, a failing migration, a load the schema breaks, a port already
// taken) ends the process at once with exit code 1 and its own line, while a
// stop request that ends a step's wait is still an ordinary stop (code 0).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/database/migrations.h"
#include "tests/server/database_proxy.h"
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
// supervisor that restarts a failed service must not take it for a clean
// stop) after stopping every thread it began: with node discovery configured
// that includes the resolver thread, which a seed given by name puts to work.
// No frame runs, and without a database nothing is written on the way out.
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

// No frame ran, and the one way out, shutdown, closed what start-up opened.
void expect_no_frame_and_closed(const std::string& log) {
    for (const char* absent : {"Database async persistence ready", "heartbeat", "Server main loop stopping"}) {
        EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;
    }
    const std::vector<std::string> lines = blackbox_lines(log);
    const std::vector<long> last = test::find_in_order(lines, {disconnected_line, "=== server log closed at "});
    for (long at : last) EXPECT_GE(at, 0) << log;
}

void expect_stopped_without_frames(const std::string& log, bool nodes) {
    EXPECT_EQ(log.find("Node discovery: node id=startup-node") != std::string::npos, nodes) << log;
    EXPECT_EQ(log.find("Shutdown: flushing"), std::string::npos) << log;
    expect_no_frame_and_closed(log);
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

void exec_or_fail(PGconn* conn, const std::string& sql) {
    PGresult* result = PQexec(conn, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(result);
    PQclear(result);
}

// A database the server finds migrated already, whose schema the test then
// changes behind its back.
void migrate_and_change(const test::TestDatabase& database, const std::string& sql) {
    DbState db;
    ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
    ASSERT_TRUE(run_migrations(db).ok);
    if (!sql.empty()) exec_or_fail(db.conn, sql);
    db_disconnect(db);
}

// A load after the migrations that the schema breaks: the step's own error
// line, no frame, the shutdown (which writes what the connection still
// takes), and exit code 1.
TEST(ServerStartupBlackbox, FailedLoadExitsWithCodeOne) {
    struct Broken_Load {
        const char* name;
        const char* sql;
        const char* failure;
    };
    const Broken_Load cases[] = {
        {"state load", "ALTER TABLE tasks RENAME COLUMN order_index TO order_index_renamed",
         "[Error] [Database] Failed to load tasks from the database: read.tasks failed: "},
        {"economy load", "ALTER TABLE economy_state RENAME COLUMN open_day TO open_day_renamed",
         "[Error] [Database] read.economy_state failed: "},
    };
    for (const Broken_Load& c : cases) {
        SCOPED_TRACE(c.name);
        test::TestDatabase database;
        migrate_and_change(database, c.sql);
        Blackbox_Server server(TAMRIK_SERVER_BINARY);
        server.start(start_up_arguments(false), {{"TAMRIK_DATABASE_URL", database.url()}});
        const Blackbox_Result result = wait_after_failure(server, c.failure, "exit_after_load");
        ASSERT_FALSE(result.timed_out) << "still running " << start_up_failure_exit_limit.count() << " s after "
                                       << "the failure\n" << result.out << result.err;
        ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
        EXPECT_EQ(result.exit_code, 1) << result.err;

        const std::string log = test::single_session_log(server.root());
        const std::vector<long> found = test::find_in_order(
            blackbox_lines(log), {"[Info] [Database] Database schema up to date", c.failure});
        for (long at : found) EXPECT_GE(at, 0) << log;
        expect_no_frame_and_closed(log);
    }
}

// Another program holds the client port: the host cannot be made, and the
// process ends with exit code 1 before it tries the database. The test binds
// the port itself, so nothing else decides whether it is taken.
TEST(ServerStartupBlackbox, TakenPortExitsWithCodeOne) {
    const std::string port = test::free_udp_port();
    const int holder = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    Blackbox_Server server(TAMRIK_SERVER_BINARY);
    server.start({"--port", port}, {{"TAMRIK_DATABASE_URL", "postgresql://tamrik@127.0.0.1:1/never-reached"}});
    const std::string failure = "[Error] [Network] Could not create the server host.";
    const Blackbox_Result result = wait_after_failure(server, failure, "exit_port_taken");
    close(holder);
    ASSERT_FALSE(result.timed_out) << result.out << result.err;
    ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
    EXPECT_EQ(result.exit_code, 1) << result.err;

    const std::string log = test::single_session_log(server.root());
    EXPECT_EQ(log.find("Database connection starting."), std::string::npos) << log;
    expect_stopped_without_frames(log, false);
}

// A stop request while the state load waits for the database ends that wait:
// the load fails, but the process stops as a stopped server does, with code
// 0. A lock the test holds on the world clock's table stops the load's first
// read at a known point; the proxy then holds its answer as well.
TEST(ServerStartupBlackbox, StopDuringTheStateLoadExitsWithCodeZero) {
    test::TestDatabase database;
    migrate_and_change(database, "");
    test::Database_Proxy proxy(database.url());
    PGconn* locker = PQconnectdb(database.url().c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
    exec_or_fail(locker, "BEGIN");
    exec_or_fail(locker, "LOCK TABLE world_clock IN ACCESS EXCLUSIVE MODE");

    Blackbox_Server server(TAMRIK_SERVER_BINARY);
    server.start(start_up_arguments(false), {{"TAMRIK_DATABASE_URL", proxy.url()}});
    ASSERT_TRUE(server.wait_for_output(Blackbox_Stream::STDOUT, "Database schema up to date"))
        << server.out() << server.err();
    constexpr int LOCK_WAIT_POLLS = 1500;
    constexpr auto LOCK_WAIT_POLL_INTERVAL = std::chrono::milliseconds(20);
    bool waiting = false;
    for (int poll = 0; poll < LOCK_WAIT_POLLS && !waiting; ++poll) {
        PGresult* result = PQexec(locker,
                                  "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                                  "AND pid <> pg_backend_pid() AND wait_event_type = 'Lock'");
        waiting = PQresultStatus(result) == PGRES_TUPLES_OK && std::string(PQgetvalue(result, 0, 0)) != "0";
        PQclear(result);
        if (!waiting) std::this_thread::sleep_for(LOCK_WAIT_POLL_INTERVAL);
    }
    ASSERT_TRUE(waiting) << "the state load never waited on the lock\n" << server.out() << server.err();
    proxy.hold(true);
    exec_or_fail(locker, "ROLLBACK");
    PQfinish(locker);

    ASSERT_TRUE(server.send_signal(SIGTERM));
    const Blackbox_Result result = server.wait(start_up_failure_exit_limit);
    ASSERT_FALSE(result.timed_out) << result.out << result.err;
    ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
    EXPECT_EQ(result.exit_code, 0) << result.err;

    const std::string log = test::single_session_log(server.root());
    const std::vector<long> found = test::find_in_order(
        blackbox_lines(log), {"[Error] [Database] Failed to load world clock: ",
                              "[Info] Server main loop stopping after Windows console control event 6.",
                              disconnected_line, "=== server log closed at "});
    for (long at : found) EXPECT_GE(at, 0) << log;
    for (const char* absent : {"Database async persistence ready", "heartbeat"}) {
        EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;
    }
}

}  // namespace
}  // namespace tamrik

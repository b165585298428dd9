// Logins against a database that stops answering or loses its connection
// (a proxy the test controls stands between the server and the cluster, or
// the server's backends are stopped): a new account whose row was on its way
// when the connection went keeps its row and its id, a login waiting for the
// database holds neither the frames nor the players who need nothing from
// it, and a login that waits through a stall is answered on the connection
// made again.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/database/postgres_backend.h"
#include "tests/server/database_proxy.h"
#include "tests/server/network_blackbox_support.h"
#include "tests/server/stopped_backends.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr u8 GROUP_STATS_TYPE = 6;
constexpr u8 RESULT_OK = 1;
constexpr u8 RESULT_ALREADY_AUTHENTICATED = 4;
constexpr u16 EVENT_CAMERA_POSITION = 3;
constexpr u16 EVENT_WORLD_CLOCK = 15;
constexpr const char* LOST_LINE = "[Error] [Database] Database connection lost: ";
constexpr const char* NOT_WRITTEN_LINE = "were not written to the database.";
// Far above what any wait here needs, so a loaded machine does not fail it.
constexpr auto WAIT_LIMIT = seconds(60);

bool is_login_reply(const Bytes& m) { return test::decode_login_reply(m).has_value(); }

std::unique_ptr<Test_Client> quiet_client(u16 port) {
    auto client = std::make_unique<Test_Client>();
    client->drop_type(GROUP_STATS_TYPE);
    client->drop_chunk_contents();
    client->drop_rpc_event(EVENT_CAMERA_POSITION);
    EXPECT_TRUE(client->connect(port));
    return client;
}

std::optional<test::Login_Reply> reply_of(const Test_Client& client) {
    const long at = test::find_message(client.messages(), is_login_reply);
    if (at < 0) return std::nullopt;
    return test::decode_login_reply(client.messages()[static_cast<size_t>(at)]);
}

// Pumps the client until the server wrote the text to standard error.
bool wait_for_error_line(test::Running_Server& server, Test_Client& client, const std::string& text) {
    const auto until = Clock::now() + WAIT_LIMIT;
    while (Clock::now() < until) {
        if (server.process().wait_for_output(Blackbox_Stream::STDERR, text, milliseconds(50))) return true;
        client.pump(milliseconds(20));
    }
    return false;
}

// Pumps the client until the query counts one row.
bool wait_for_row(const std::string& url, const std::string& sql, Test_Client& client) {
    const auto until = Clock::now() + WAIT_LIMIT;
    while (Clock::now() < until) {
        PGconn* conn = PQconnectdb(url.c_str());
        PGresult* result = PQexec(conn, sql.c_str());
        const bool one = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 &&
                         std::string(PQgetvalue(result, 0, 0)) == "1";
        PQclear(result);
        PQfinish(conn);
        if (one) return true;
        client.pump(milliseconds(100));
    }
    return false;
}

// The account's row was sent in a batch the connection lost before the
// database saw it: the row is written once the connection is back, under
// the id the login answers with, and the next login finds that account.
TEST(LoginOutageBlackbox, NewAccountWhoseRowIsLostWithTheConnectionKeepsItsRowAndId) {
    test::TestDatabase database;
    test::Database_Proxy proxy(database.url());
    test::Running_Server server(database, {{"TAMRIK_DATABASE_URL", proxy.url()}});
    auto newbie = quiet_client(server.port());

    proxy.hold(true);
    newbie->send_login("newbie");
    // The row goes out with a frame's batch and waits in the proxy.
    newbie->pump(milliseconds(1000));
    proxy.refuse(true);
    proxy.hold(false);
    ASSERT_TRUE(wait_for_error_line(server, *newbie, LOST_LINE)) << server.process().err();
    proxy.refuse(false);

    ASSERT_TRUE(newbie->wait_for([](const std::vector<Bytes>& got) { return test::find_message(got, is_login_reply) >= 0; },
                                 WAIT_LIMIT));
    const test::Login_Reply reply = *reply_of(*newbie);
    ASSERT_EQ(reply.result, RESULT_OK);
    const std::string id = std::to_string(reply.player_id);
    EXPECT_TRUE(wait_for_row(database.url(),
                             "SELECT count(*) FROM users u JOIN subscriptions s ON s.id = u.subscription_id WHERE "
                             "u.id = " + id + " AND u.username = 'newbie' AND u.timetable IS NOT NULL",
                             *newbie));
    EXPECT_TRUE(wait_for_row(database.url(), "SELECT count(*) FROM chunk_claims WHERE owner_id = " + id, *newbie));
    EXPECT_TRUE(newbie->disconnect());

    auto again = quiet_client(server.port());
    const test::Login_Reply second = test::await_login(*again, "newbie");
    EXPECT_EQ(second.result, RESULT_OK);
    EXPECT_EQ(second.player_id, reply.player_id);

    const Blackbox_Result result = server.stop();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string log = test::single_session_log(server.process().root());
    EXPECT_EQ(log.find(NOT_WRITTEN_LINE), std::string::npos) << log;
}

// While the database keeps its connection and answers nothing, a new
// account's login waits; meanwhile frames go on (the 10 Hz statistics keep
// coming) and a logged-in player's repeated login, which needs nothing from
// the database, is answered. The waiting login is answered once the
// database answers again: another name asked for meanwhile at once, the same
// name again after the login, in order. A peer that leaves while its login
// waits leaves nothing behind: its account logs in afresh later.
TEST(LoginOutageBlackbox, ALoginWaitingForTheDatabaseHoldsNoFrame) {
    test::TestDatabase database;
    test::Database_Proxy proxy(database.url());
    test::Running_Server server(database, {{"TAMRIK_DATABASE_URL", proxy.url()}});
    Test_Client alice;
    alice.drop_chunk_contents();
    ASSERT_TRUE(alice.connect(server.port()));
    ASSERT_EQ(test::await_login(alice, "alice").result, RESULT_OK);
    // Her start is over (the starter state reads the database) before the
    // database stops answering.
    ASSERT_TRUE(alice.wait_for(
        [](const std::vector<Bytes>& got) {
            return test::find_message(got, [](const Bytes& m) {
                       const auto event = test::decode_rpc_event(m);
                       return event && event->id == EVENT_CAMERA_POSITION;
                   }) >= 0;
        },
        WAIT_LIMIT));
    auto waiting = quiet_client(server.port());
    auto leaver = quiet_client(server.port());

    proxy.hold(true);
    waiting->send_login("patient");
    waiting->send_login("other");
    waiting->send_login("patient");
    leaver->send_login("leaver");
    leaver->pump(milliseconds(200));
    EXPECT_TRUE(leaver->disconnect());
    alice.clear_messages();
    alice.send_login("alice");
    const auto stats = [](const std::vector<Bytes>& got) {
        long n = 0;
        for (const Bytes& m : got) n += !m.empty() && m[0] == GROUP_STATS_TYPE ? 1 : 0;
        return n;
    };
    const auto clock_event = [](const Bytes& m) {
        const auto event = test::decode_rpc_event(m);
        return event && event->id == EVENT_WORLD_CLOCK;
    };
    const bool served = alice.wait_for(
        [&](const std::vector<Bytes>& got) {
            return test::find_message(got, is_login_reply) >= 0 && test::find_message(got, clock_event) >= 0 &&
                   stats(got) >= 5;
        },
        seconds(20));
    const auto replies = [](const Test_Client& client) {
        std::vector<test::Login_Reply> out;
        for (const Bytes& m : client.messages()) {
            if (const auto reply = test::decode_login_reply(m)) out.push_back(*reply);
        }
        return out;
    };
    const bool other_refused = waiting->wait_for([&](const std::vector<Bytes>&) { return !replies(*waiting).empty(); },
                                                 seconds(20));
    waiting->pump(milliseconds(100));
    const std::vector<test::Login_Reply> while_held = replies(*waiting);
    proxy.hold(false);
    ASSERT_TRUE(served) << stats(alice.messages()) << " statistics while the database was held";
    EXPECT_EQ(reply_of(alice)->result, RESULT_OK);
    ASSERT_TRUE(other_refused);
    ASSERT_EQ(while_held.size(), 1u);
    EXPECT_EQ(while_held[0].result, RESULT_ALREADY_AUTHENTICATED);

    ASSERT_TRUE(waiting->wait_for([&](const std::vector<Bytes>&) { return replies(*waiting).size() >= 3; }, WAIT_LIMIT));
    waiting->pump(milliseconds(250));
    const std::vector<test::Login_Reply> answered = replies(*waiting);
    ASSERT_EQ(answered.size(), 3u);
    EXPECT_EQ(answered[1].result, RESULT_OK);
    EXPECT_EQ(answered[2].result, RESULT_OK);
    EXPECT_EQ(answered[2].player_id, answered[1].player_id);

    // The leaver's account was made, and nothing holds it.
    auto back = quiet_client(server.port());
    EXPECT_EQ(test::await_login(*back, "leaver").result, RESULT_OK);
    test::stop_cleanly(server, "after the database answered again");
}

// Every backend of the server stopped for 20 s, longer than the login grace
// and than the stall limit, while a new name logs in: the connection stays,
// and once the server gives the silent connection up its new connection (a
// new backend, left running) stores the account's row and the login is
// answered. The old backends go on later, ended: the account's row is there
// once, and the name logs in again under the same id.
TEST(LoginOutageBlackbox, ALoginWaitingThroughAStalledDatabaseIsAnsweredOnTheNewConnection) {
    constexpr auto STOPPED_FOR = seconds(20);
    // After the stall limit: the new connection, the row sent again and its
    // answer, with room for a loaded machine.
    constexpr auto ANSWER_AFTER_STALL_LIMIT = seconds(4);
    constexpr auto STALL_LIMIT = milliseconds(static_cast<long>(DB_STALL_LIMIT_SECONDS * 1000.0));
    static_assert(STALL_LIMIT + ANSWER_AFTER_STALL_LIMIT < STOPPED_FOR);

    test::Running_Server server;
    auto newcomer = quiet_client(server.port());
    auto stopper = std::make_unique<test::Backend_Stopper>(server.url(), test::Backend_Stopper::Stop::THOSE_THERE_NOW);
    const auto stopped_at = Clock::now();
    ASSERT_GE(stopper->stopped(), 1u);
    newcomer->send_login("newcomer");

    std::optional<Clock::time_point> answered_at;
    bool stayed = true;
    while (Clock::now() < stopped_at + STOPPED_FOR) {
        newcomer->pump(milliseconds(20));
        server.process().read_available_output();
        stayed = stayed && newcomer->connected();
        if (!answered_at && reply_of(*newcomer)) answered_at = Clock::now();
    }
    stopper->resume();
    const auto answered_after = std::chrono::duration_cast<milliseconds>(answered_at.value_or(Clock::now()) - stopped_at);
    std::cout << "login answered " << answered_after.count() << " ms after the backends stopped (stall limit "
              << STALL_LIMIT.count() << " ms)\n";
    EXPECT_TRUE(stayed) << "the waiting login's connection was dropped";
    ASSERT_TRUE(answered_at.has_value()) << "no login reply while the old backends were stopped";
    const test::Login_Reply first = *reply_of(*newcomer);
    ASSERT_EQ(first.result, RESULT_OK);
    EXPECT_LE(answered_after, STALL_LIMIT + ANSWER_AFTER_STALL_LIMIT);

    // The old backends run again (and end): nothing of theirs lands twice.
    newcomer->pump(milliseconds(1000));
    EXPECT_TRUE(newcomer->disconnect());
    auto again = quiet_client(server.port());
    const test::Login_Reply second = test::await_login(*again, "newcomer");
    EXPECT_EQ(second.result, RESULT_OK);
    EXPECT_EQ(second.player_id, first.player_id);
    const std::string id = std::to_string(first.player_id);
    EXPECT_TRUE(wait_for_row(server.url(),
                             "SELECT count(*) FROM users u JOIN subscriptions s ON s.id = u.subscription_id WHERE "
                             "u.id = " + id + " AND u.username = 'newcomer'",
                             *again));
    EXPECT_EQ(server.query_number("SELECT count(*) FROM users WHERE username = 'newcomer'"), 1);
    EXPECT_TRUE(again->disconnect());

    const Blackbox_Result result = server.stop();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string log = test::single_session_log(server.process().root());
    EXPECT_EQ(log.find(NOT_WRITTEN_LINE), std::string::npos) << log;
}

}  // namespace
}  // namespace tamrik

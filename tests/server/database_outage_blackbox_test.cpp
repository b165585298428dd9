// The real server against a database that goes away: its backends killed,
// the cluster gone for ten seconds (a proxy the test controls stands for the
// cluster), a host that never answers, backends stopped with SIGSTOP. The
// server keeps the world, writes everything once the database is back, lets
// an operator's stop end it within the console wait, and never prints the
// password of a mistyped URL.

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "game/noise/world_generation.h"
#include "game/protocol/client_protocol.h"
#include "server/database/postgres_backend.h"
#include "server/runtime_state.h"
#include "tests/server/database_proxy.h"
#include "tests/server/network_blackbox_support.h"
#include "tests/server/stopped_backends.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;
using Clock = std::chrono::steady_clock;

constexpr u8 RESULT_OK = 1;
constexpr u8 RESULT_UNKNOWN_ACCOUNT = 2;
constexpr u8 group_stats_type = 6;
constexpr u16 EVENT_WORLD_CLOCK = 15;
constexpr const char* LOST_LINE = "[Error] [Database] Database connection lost: ";
constexpr const char* BACK_LINE = "[Info] [Database] Database connection re-established after ";
constexpr const char* NOT_WRITTEN_LINE = "were not written to the database.";
// Longest time a test waits for the server to notice or recover; far above
// what it needs, so that a loaded machine does not fail the test.
constexpr auto RECOVERY_LIMIT = std::chrono::seconds(60);
// The bound an operator's stop must keep whatever the database does (the
// console wait is 5 s; this leaves room for a loaded machine).
constexpr auto STOP_LIMIT = std::chrono::seconds(10);

struct Login {
    u8 result = 0;
    u64 id = 0;  // OK only
    std::optional<double> clock;
};

// Logs in and waits for the reply (and, for OK, the clock snapshot after it).
Login log_in(Test_Client& client, const std::string& name) {
    client.clear_messages();
    client.send_login(name);
    const auto reply = [](const Bytes& m) { return test::decode_login_reply(m).has_value(); };
    const auto clock_event = [](const Bytes& m) {
        const auto event = test::decode_rpc_event(m);
        return event && event->id == EVENT_WORLD_CLOCK && event->body.size() == 2 * sizeof(double);
    };
    EXPECT_TRUE(client.wait_for([&](const std::vector<Bytes>& got) {
        const long at = test::find_message(got, reply);
        if (at < 0) return false;
        if (test::decode_login_reply(got[static_cast<size_t>(at)])->result != RESULT_OK) return true;
        return test::find_message(got, clock_event) >= 0;
    })) << "no login reply for " << name;
    Login login;
    const long at = test::find_message(client.messages(), reply);
    if (at >= 0) {
        const test::Login_Reply decoded = *test::decode_login_reply(client.messages()[static_cast<size_t>(at)]);
        login.result = decoded.result;
        login.id = decoded.player_id;
    }
    const long clock_at = test::find_message(client.messages(), clock_event);
    if (clock_at >= 0) {
        const Bytes body = test::decode_rpc_event(client.messages()[static_cast<size_t>(clock_at)])->body;
        double values[2];
        std::memcpy(values, body.data(), sizeof(values));
        login.clock = values[0];
    }
    return login;
}

std::unique_ptr<Test_Client> connected_client(u16 port) {
    auto client = std::make_unique<Test_Client>();
    client->drop_type(group_stats_type);
    client->drop_chunk_contents();
    EXPECT_TRUE(client->connect(port));
    return client;
}

// Results of a query as text, one row a string (first column); throws when
// the database cannot be reached.
std::vector<std::string> query_column(const std::string& url, const std::string& sql) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("connect: " + message);
    }
    PGresult* result = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    std::vector<std::string> rows;
    for (int i = 0; ok && i < PQntuples(result); ++i) rows.emplace_back(PQgetvalue(result, i, 0));
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    if (!ok) throw std::runtime_error(sql + ": " + message);
    return rows;
}

long long count_of(const std::string& url, const std::string& sql) { return std::stoll(query_column(url, sql).at(0)); }

// Pumps the clients until the query counts at least `expected` rows.
bool wait_for_count(const std::string& url, const std::string& sql, long long expected,
                    const std::vector<Test_Client*>& clients) {
    const auto until = Clock::now() + RECOVERY_LIMIT;
    while (Clock::now() < until) {
        if (count_of(url, sql) >= expected) return true;
        for (Test_Client* client : clients) client->pump(std::chrono::milliseconds(50));
        if (clients.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Pumps the clients for a while (they stay connected while the server runs).
void keep_clients(const std::vector<Test_Client*>& clients, std::chrono::milliseconds duration) {
    const auto until = Clock::now() + duration;
    while (Clock::now() < until) {
        for (Test_Client* client : clients) client->pump(std::chrono::milliseconds(20));
        if (clients.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Pumps the clients until the server wrote the text to the stream; the
// server's output is read between pumps.
bool wait_for_line(test::Running_Server& server, Blackbox_Stream stream, const std::string& text,
                   const std::vector<Test_Client*>& clients) {
    const auto until = Clock::now() + RECOVERY_LIMIT;
    while (Clock::now() < until) {
        if (server.process().wait_for_output(stream, text, std::chrono::milliseconds(50))) return true;
        for (Test_Client* client : clients) client->pump(std::chrono::milliseconds(20));
    }
    return false;
}

long count_lines(const std::string& text, const std::string& needle) {
    long n = 0;
    for (const std::string& line : blackbox_lines(text)) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

// Ends every backend of the server's database but the asking one.
long terminate_backends(const std::string& url) {
    return static_cast<long>(
        query_column(url,
                     "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND pid <> pg_backend_pid()")
            .size());
}

// The wild animals world generation puts into every claimed home chunk must
// all have their rows.
void expect_home_chunk_animals_stored(const std::string& url) {
    init_world_tile_chance(SERVER_WORLD_SEED);
    const std::vector<std::string> claims = query_column(url, "SELECT x || ' ' || y FROM chunk_claims");
    ASSERT_FALSE(claims.empty());
    std::set<std::string> stored;
    for (const std::string& id : query_column(url, "SELECT id::text FROM entities WHERE NOT deleted")) {
        stored.insert(id);
    }
    long animals = 0;
    GeneratedChunk generated;
    for (const std::string& claim : claims) {
        const size_t space = claim.find(' ');
        const chunk_key key{std::stoll(claim.substr(0, space)), std::stoll(claim.substr(space + 1))};
        generate_world_chunk(SERVER_WORLD_SEED, key, generated);
        for (const GeneratedWildAnimal& animal : generated.animals) {
            animals += 1;
            EXPECT_EQ(stored.count(std::to_string(animal.id.value)), 1u)
                << "animal " << animal.id.value << " of home chunk " << claim << " has no row";
        }
    }
    std::cout << claims.size() << " home chunks, " << animals << " wild animals, all stored\n";
}

// The clock row after the stop holds at least what the last login showed:
// the shutdown wrote it after the outage.
void expect_clock_written_at_stop(const std::string& url, double last_seen) {
    EXPECT_GE(test::read_world_clock_row(url), last_seen);
}

constexpr u16 GET_PLAYER_TIMETABLE_ID = static_cast<u16>(RPC_CLIENT_ID::GET_PLAYER_TIMETABLE);
constexpr u16 SAVE_CAMERA_POSITION_ID = static_cast<u16>(RPC_CLIENT_ID::SAVE_CAMERA_POSITION);
constexpr u16 SUBSCRIBE_CHUNK_ID = static_cast<u16>(RPC_CLIENT_ID::SUBSCRIBE_CHUNK);
constexpr u16 EVENT_TIMETABLE = static_cast<u16>(RPC_SERVER_ID::PLAYER_TIMETABLE_SNAPSHOT);
constexpr u16 EVENT_CHUNK_READY = static_cast<u16>(RPC_SERVER_ID::CHUNK_READY);
// Far from every home chunk: nobody made it before it is asked for.
constexpr chunk_key NEW_CHUNK{40, -40};

template <typename T>
void append(Bytes& bytes, T value) {
    const auto* raw = reinterpret_cast<const u8*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof value);
}

// Requests go to a connected client only (a test that lost it says so).
void subscribe(Test_Client& client, chunk_key key) {
    if (!client.connected()) return;
    Bytes request;
    append(request, key.x);
    append(request, key.y);
    client.send_rpc(SUBSCRIBE_CHUNK_ID, request);
}

void save_camera(Test_Client& client, vec2 position) {
    if (!client.connected()) return;
    Bytes request;
    append(request, position.x);
    append(request, position.y);
    client.send_rpc(SAVE_CAMERA_POSITION_ID, request);
}

bool is_event(const Bytes& message, u16 id) {
    const auto event = test::decode_rpc_event(message);
    return event && event->id == id;
}

bool is_chunk_ready_of(const Bytes& message, chunk_key key) {
    const auto event = test::decode_rpc_event(message);
    if (!event || event->id != EVENT_CHUNK_READY || event->body.size() < sizeof key) return false;
    chunk_key got{};
    std::memcpy(&got, event->body.data(), sizeof got);
    return got == key;
}

// Every server backend terminated while players play: the server reconnects
// by itself, a new name logs in and is stored, and a clean stop writes the
// clock and the home chunks' animals.
TEST(DatabaseOutageBlackbox, TerminatedBackendsAreReplacedAndNothingIsLost) {
    test::Running_Server server;
    auto alice = connected_client(server.port());
    ASSERT_EQ(log_in(*alice, "alice").result, RESULT_OK);
    ASSERT_TRUE(wait_for_count(server.url(), "SELECT count(*) FROM users WHERE username = 'alice'", 1, {alice.get()}));

    ASSERT_GE(terminate_backends(server.url()), 1);
    ASSERT_TRUE(wait_for_line(server, Blackbox_Stream::STDERR, LOST_LINE, {alice.get()})) << server.process().err();
    ASSERT_TRUE(wait_for_line(server, Blackbox_Stream::STDOUT, BACK_LINE, {alice.get()})) << server.process().out();

    auto bob = connected_client(server.port());
    const Login bob_login = log_in(*bob, "bob");
    ASSERT_EQ(bob_login.result, RESULT_OK);
    ASSERT_TRUE(bob_login.clock.has_value());
    EXPECT_TRUE(
        wait_for_count(server.url(), "SELECT count(*) FROM users WHERE username = 'bob'", 1, {alice.get(), bob.get()}));
    EXPECT_TRUE(wait_for_count(server.url(), "SELECT count(*) FROM chunk_claims", 2, {alice.get(), bob.get()}));
    keep_clients({alice.get(), bob.get()}, std::chrono::milliseconds(1500));

    const Blackbox_Result result = server.stop();
    ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(count_lines(result.err, LOST_LINE), 1) << result.err;
    EXPECT_EQ(count_lines(result.out, NOT_WRITTEN_LINE) + count_lines(result.err, NOT_WRITTEN_LINE), 0);
    expect_clock_written_at_stop(server.url(), *bob_login.clock);
    expect_home_chunk_animals_stored(server.url());
}

// The cluster stops at once and comes back ten seconds later: new names are
// refused meanwhile, an existing account still logs in, and within a few
// seconds of the cluster's return a new name logs in and is stored.
TEST(DatabaseOutageBlackbox, ClusterGoneForTenSecondsAndBack) {
    test::TestDatabase database;
    test::Database_Proxy proxy(database.url());
    test::Running_Server server(database, {{"TAMRIK_DATABASE_URL", proxy.url()}});
    {
        auto alice = connected_client(server.port());
        ASSERT_EQ(log_in(*alice, "alice").result, RESULT_OK);
        ASSERT_TRUE(wait_for_count(database.url(), "SELECT count(*) FROM chunk_claims", 1, {alice.get()}));
        EXPECT_TRUE(alice->disconnect());
    }

    proxy.refuse(true);
    const auto gone = Clock::now();
    auto carol = connected_client(server.port());
    ASSERT_TRUE(wait_for_line(server, Blackbox_Stream::STDERR, LOST_LINE, {carol.get()})) << server.process().err();
    EXPECT_EQ(log_in(*carol, "carol").result, RESULT_UNKNOWN_ACCOUNT);
    auto alice_again = connected_client(server.port());
    EXPECT_EQ(log_in(*alice_again, "alice").result, RESULT_OK);
    keep_clients({carol.get(), alice_again.get()},
                 std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(10) - (Clock::now() - gone)));

    proxy.refuse(false);
    const auto back = Clock::now();
    ASSERT_TRUE(wait_for_line(server, Blackbox_Stream::STDOUT, BACK_LINE, {carol.get(), alice_again.get()}))
        << server.process().out();
    const auto reconnected_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back);
    std::cout << "reconnected " << reconnected_after.count() << " ms after the database came back\n";
    auto dave = connected_client(server.port());
    const Login dave_login = log_in(*dave, "dave");
    ASSERT_EQ(dave_login.result, RESULT_OK);
    ASSERT_TRUE(dave_login.clock.has_value());
    EXPECT_TRUE(wait_for_count(database.url(), "SELECT count(*) FROM users WHERE username = 'dave'", 1,
                               {dave.get(), alice_again.get()}));
    EXPECT_TRUE(wait_for_count(database.url(), "SELECT count(*) FROM chunk_claims", 2, {dave.get()}));
    keep_clients({dave.get(), alice_again.get(), carol.get()}, std::chrono::milliseconds(1500));

    const Blackbox_Result result = server.stop();
    ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(count_lines(result.err, LOST_LINE), 1) << result.err;
    EXPECT_EQ(count_lines(result.err, NOT_WRITTEN_LINE), 0) << result.err;
    expect_clock_written_at_stop(database.url(), *dave_login.clock);
    expect_home_chunk_animals_stored(database.url());
}

constexpr u16 RPC_ACCEPT_PLAYER_CONTRACT = 1;
constexpr u16 RPC_PROPOSE_PLAYER_CONTRACT = 19;
constexpr u16 RPC_SAVE_CAMERA_POSITION = 23;
constexpr u16 EVENT_CAMERA_POSITION = 3;
constexpr u16 EVENT_PLAYER_CONTRACT_SNAPSHOT = 8;
constexpr u16 EVENT_PLAYER_CONTRACT_UPSERT = 9;
// A PlayerContract travels as its record image: the id first, the status
// at byte 32.
constexpr size_t CONTRACT_RECORD_BYTES = 4664;
constexpr size_t CONTRACT_STATUS_OFFSET = 32;
constexpr u64 CONTRACT_PENDING = 1;
constexpr u64 CONTRACT_ACTIVE = 2;
// An RPC cut after its type byte: answered with an ERROR once every request
// sent before it has been handled.
const Bytes CUT_RPC{9};
const Bytes ERROR_FOR_CUT_RPC{1, 1, 9};

template <class T>
void append_value(Bytes& bytes, T value) {
    const u8* raw = reinterpret_cast<const u8*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(value));
}

template <class T>
T read_value(const Bytes& bytes, size_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

struct Contract_Seen {
    u64 id = 0;
    u64 status = 0;
};

// The contracts of the client's PLAYER_CONTRACT_UPSERT and
// PLAYER_CONTRACT_SNAPSHOT events so far, in arrival order.
std::vector<Contract_Seen> contracts_seen(const std::vector<Bytes>& got) {
    std::vector<Contract_Seen> seen;
    const auto read_record = [&](const Bytes& body, size_t at) {
        if (body.size() < at + CONTRACT_RECORD_BYTES) return;
        seen.push_back({read_value<u64>(body, at), read_value<u64>(body, at + CONTRACT_STATUS_OFFSET)});
    };
    for (const Bytes& message : got) {
        const auto event = test::decode_rpc_event(message);
        if (!event) continue;
        if (event->id == EVENT_PLAYER_CONTRACT_UPSERT) read_record(event->body, 0);
        if (event->id == EVENT_PLAYER_CONTRACT_SNAPSHOT && event->body.size() >= sizeof(s64)) {
            const s64 count = read_value<s64>(event->body, 0);
            for (s64 i = 0; i < count; ++i) read_record(event->body, sizeof(s64) + static_cast<size_t>(i) * CONTRACT_RECORD_BYTES);
        }
    }
    return seen;
}

bool saw_contract(const std::vector<Bytes>& got, u64 status, u64* id = nullptr) {
    for (const Contract_Seen& contract : contracts_seen(got)) {
        if (contract.status != status) continue;
        if (id != nullptr && *id != 0 && *id != contract.id) continue;
        if (id != nullptr) *id = contract.id;
        return true;
    }
    return false;
}

// Sends the requests, then waits until the server has handled them (the
// ERROR of a cut RPC sent after them has come back).
void send_and_wait_handled(Test_Client& client, const std::vector<Bytes>& requests) {
    client.clear_messages();
    for (const Bytes& request : requests) client.send_raw(request);
    client.send_raw(CUT_RPC);
    EXPECT_TRUE(client.wait_for([](const std::vector<Bytes>& got) {
        return std::find(got.begin(), got.end(), ERROR_FOR_CUT_RPC) != got.end();
    }));
}

Bytes rpc_request(u16 id) { return Bytes{9, static_cast<u8>(id & 0xFF), static_cast<u8>(id >> 8)}; }

// Logs in and waits for the camera event of the player's starter state: its
// elf and bundle are issued and its camera saved.
u64 log_in_and_start(Test_Client& client, const std::string& name) {
    const Login login = log_in(client, name);
    EXPECT_EQ(login.result, RESULT_OK) << name;
    EXPECT_TRUE(client.wait_for(
        [](const std::vector<Bytes>& got) {
            return test::find_message(got, [](const Bytes& m) {
                       const auto event = test::decode_rpc_event(m);
                       return event && event->id == EVENT_CAMERA_POSITION;
                   }) >= 0;
        },
        RECOVERY_LIMIT))
        << "no starter state for " << name;
    return login.id;
}

// The database goes away for 15 s (every server backend terminated, the
// cluster unreachable) while two players make a contract, one of them saves
// its camera and a new name asks to log in. Nothing answered as done is lost:
// after the database is back, a clean stop and a restart find the contract
// with its last status, the camera, the clock at least as late as the stop,
// and the new account's row if its login was answered OK (none if refused).
TEST(DatabaseOutageBlackbox, WhatPlayersDidDuringAnOutageSurvivesARestart) {
    constexpr auto OUTAGE = std::chrono::seconds(15);
    const vec2 saved_camera{321.5f, -77.25f};
    test::TestDatabase database;
    test::Database_Proxy proxy(database.url());
    u64 contract = 0;
    u64 alice_id = 0;
    Login erin;
    double last_clock = 0.0;
    {
        test::Running_Server server(database, {{"TAMRIK_DATABASE_URL", proxy.url()}});
        auto alice = connected_client(server.port());
        auto bob = connected_client(server.port());
        alice_id = log_in_and_start(*alice, "alice");
        const u64 bob_id = log_in_and_start(*bob, "bob");
        ASSERT_TRUE(wait_for_count(database.url(), "SELECT count(*) FROM chunk_claims", 2, {alice.get(), bob.get()}));

        proxy.refuse(true);
        (void)terminate_backends(database.url());
        const auto gone = Clock::now();
        ASSERT_TRUE(wait_for_line(server, Blackbox_Stream::STDERR, LOST_LINE, {alice.get(), bob.get()}))
            << server.process().err();

        Bytes proposal = rpc_request(RPC_PROPOSE_PLAYER_CONTRACT);
        append_value(proposal, alice_id);
        append_value(proposal, bob_id);
        append_value(proposal, s64{0});
        append_value(proposal, u64{0});
        alice->clear_messages();
        alice->send_raw(proposal);
        ASSERT_TRUE(alice->wait_for([&](const std::vector<Bytes>& got) { return saw_contract(got, CONTRACT_PENDING, &contract); }));
        Bytes acceptance = rpc_request(RPC_ACCEPT_PLAYER_CONTRACT);
        append_value(acceptance, contract);
        bob->clear_messages();
        bob->send_raw(acceptance);
        ASSERT_TRUE(bob->wait_for([&](const std::vector<Bytes>& got) { return saw_contract(got, CONTRACT_ACTIVE, &contract); }));
        Bytes camera = rpc_request(RPC_SAVE_CAMERA_POSITION);
        append_value(camera, saved_camera);
        send_and_wait_handled(*alice, {camera});
        auto newcomer = connected_client(server.port());
        erin = log_in(*newcomer, "erin");
        EXPECT_TRUE(erin.result == RESULT_OK || erin.result == RESULT_UNKNOWN_ACCOUNT) << int(erin.result);

        keep_clients({alice.get(), bob.get(), newcomer.get()},
                     std::chrono::duration_cast<std::chrono::milliseconds>(OUTAGE - (Clock::now() - gone)));
        proxy.refuse(false);
        ASSERT_TRUE(wait_for_line(server, Blackbox_Stream::STDOUT, BACK_LINE, {alice.get(), bob.get(), newcomer.get()}))
            << server.process().out();
        auto frank = connected_client(server.port());
        const Login frank_login = log_in(*frank, "frank");
        ASSERT_EQ(frank_login.result, RESULT_OK);
        last_clock = *frank_login.clock;
        keep_clients({alice.get(), bob.get(), newcomer.get(), frank.get()}, std::chrono::milliseconds(1500));

        const Blackbox_Result result = server.stop();
        ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(count_lines(result.out, NOT_WRITTEN_LINE) + count_lines(result.err, NOT_WRITTEN_LINE), 0)
            << result.err;
    }

    test::Running_Server restarted(database);
    EXPECT_EQ(query_column(database.url(), "SELECT status::text FROM player_contracts WHERE id = " +
                                               std::to_string(contract)),
              std::vector<std::string>{std::to_string(CONTRACT_ACTIVE)});
    EXPECT_EQ(query_column(database.url(), "SELECT camera_x || ' ' || camera_y FROM users WHERE id = " +
                                               std::to_string(alice_id)),
              std::vector<std::string>{"321.5 -77.25"});
    if (erin.result == RESULT_OK) {
        EXPECT_EQ(query_column(database.url(), "SELECT username FROM users WHERE id = " + std::to_string(erin.id)),
                  std::vector<std::string>{"erin"});
    } else {
        EXPECT_EQ(count_of(database.url(), "SELECT count(*) FROM users WHERE username = 'erin'"), 0);
    }
    expect_clock_written_at_stop(database.url(), last_clock);
    auto alice = connected_client(restarted.port());
    alice->drop_rpc_event(EVENT_CAMERA_POSITION);
    alice->clear_messages();
    alice->send_login("alice");
    ASSERT_TRUE(alice->wait_for([](const std::vector<Bytes>& got) {
        return test::find_message(got, [](const Bytes& m) { return test::decode_login_reply(m).has_value(); }) >= 0;
    }));
    const long reply_at =
        test::find_message(alice->messages(), [](const Bytes& m) { return test::decode_login_reply(m).has_value(); });
    const test::Login_Reply reply = *test::decode_login_reply(alice->messages()[static_cast<size_t>(reply_at)]);
    EXPECT_EQ(reply.camera.x, saved_camera.x);
    EXPECT_EQ(reply.camera.y, saved_camera.y);
    u64 active = contract;
    EXPECT_TRUE(saw_contract(alice->messages(), CONTRACT_ACTIVE, &active)) << "the login's contract snapshot";
    const Blackbox_Result result = restarted.stop();
    ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A TCP listener that takes connections and never answers.
struct Silent_Listener {
    Silent_Listener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 16) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("listener failed");
        }
        port = ntohs(address.sin_port);
    }
    ~Silent_Listener() { close(fd); }
    int fd = -1;
    int port = 0;
};

// Stops the given processes and lets them go on again when it ends.
struct Stopped_Processes {
    explicit Stopped_Processes(std::vector<int> pids) : pids(std::move(pids)) {
        for (int pid : this->pids) kill(pid, SIGSTOP);
    }
    ~Stopped_Processes() {
        for (int pid : pids) kill(pid, SIGCONT);
    }
    std::vector<int> pids;
};

Blackbox_Result stop_and_time(Blackbox_Server& server, std::chrono::milliseconds* took) {
    const auto signalled = Clock::now();
    EXPECT_TRUE(server.send_signal(SIGTERM));
    Blackbox_Result result = server.wait(std::chrono::seconds(30));
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
    return result;
}

// An operator's stop ends the process within the bound even when the
// database never answers: at start-up (a host that takes the connection and
// says nothing) and during play (the server's backends stopped).
TEST(DatabaseOutageBlackbox, StopEndsTheProcessWhileTheDatabaseDoesNotAnswer) {
    {
        SCOPED_TRACE("host that never answers, at start-up");
        Silent_Listener listener;
        Blackbox_Server server(TAMRIK_SERVER_BINARY);
        server.start({"--port", test::free_udp_port()},
                     {{"TAMRIK_DATABASE_URL",
                       "postgresql://tamrik@127.0.0.1:" + std::to_string(listener.port) + "/tamrik"}});
        ASSERT_TRUE(server.wait_for_output(Blackbox_Stream::STDOUT, "Database connection starting."));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::chrono::milliseconds took{};
        const Blackbox_Result result = stop_and_time(server, &took);
        std::cout << "stopped " << took.count() << " ms after SIGTERM during the connect\n";
        ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
        EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_LT(took, STOP_LIMIT);
    }
    {
        SCOPED_TRACE("backends stopped during play");
        test::Running_Server server;
        auto alice = connected_client(server.port());
        ASSERT_EQ(log_in(*alice, "alice").result, RESULT_OK);
        ASSERT_TRUE(wait_for_count(server.url(), "SELECT count(*) FROM chunk_claims", 1, {alice.get()}));
        std::vector<int> pids;
        for (const std::string& pid :
             query_column(server.url(), "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
                                        "pid <> pg_backend_pid()")) {
            pids.push_back(std::stoi(pid));
        }
        ASSERT_FALSE(pids.empty());
        Stopped_Processes stopped(pids);
        // Play goes on meanwhile: a chunk nobody made yet waits for the
        // database, and the next logins wait on it inside their barrier.
        subscribe(*alice, NEW_CHUNK);
        auto bob = connected_client(server.port());
        bob->send_login("bob");
        keep_clients({alice.get(), bob.get()}, std::chrono::milliseconds(1500));
        std::chrono::milliseconds took{};
        const Blackbox_Result result = stop_and_time(server.process(), &took);
        std::cout << "stopped " << took.count() << " ms after SIGTERM with the backends stopped\n";
        ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_LT(took, STOP_LIMIT);
        // The last lines of a stop may still be queued when the log closes,
        // which leaves them to the session log only.
        const std::string log = test::single_session_log(server.process().root());
        EXPECT_EQ(count_lines(log, NOT_WRITTEN_LINE), 1) << result.err;
    }
}

// Seconds the database stays silent: TAMRIK_SILENT_DB_SECONDS, 20 by default
// (above the server's stall limit, so the silent connection is given up and
// made again during the silence).
std::chrono::seconds silent_database_seconds() {
    constexpr long DEFAULT_SECONDS = 20;
    const char* text = std::getenv("TAMRIK_SILENT_DB_SECONDS");
    const long seconds = text != nullptr ? std::atol(text) : DEFAULT_SECONDS;
    return std::chrono::seconds(seconds > static_cast<long>(DB_STALL_LIMIT_SECONDS) ? seconds : DEFAULT_SECONDS);
}

// One player asks for its timetable again and again (a request that needs no
// database), one answer at a time; the answers and the world-clock
// broadcasts it receives are counted.
struct Timetable_Asker {
    explicit Timetable_Asker(Test_Client& client) : client(client) {}

    // Takes what the client received; asks again once answered.
    void step() {
        for (const Bytes& message : client.messages()) {
            if (is_event(message, EVENT_WORLD_CLOCK)) clocks += 1;
            if (asked && is_event(message, EVENT_TIMETABLE)) {
                const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked_at);
                slowest = std::max(slowest, latency);
                answers += 1;
                asked = false;
            }
        }
        client.clear_messages();
        if (!asked && client.connected()) {
            client.send_rpc(GET_PLAYER_TIMETABLE_ID);
            asked = true;
            asked_at = Clock::now();
        }
    }
    void restart_counts() {
        answers = 0;
        clocks = 0;
        slowest = std::chrono::milliseconds(0);
    }
    // The one unanswered question counts with its age.
    std::chrono::milliseconds slowest_so_far() const {
        const auto waiting = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked_at);
        return asked ? std::max(slowest, waiting) : slowest;
    }

    Test_Client& client;
    bool asked = false;
    Clock::time_point asked_at{};
    long answers = 0;
    long clocks = 0;
    std::chrono::milliseconds slowest{0};
};

// The stall: every backend of the server stopped for a while during
// play, with a subscription to a chunk nobody made yet in the middle. Frames
// and requests that need no database go on (answers at least at half the
// rate before, each within two seconds, world-clock broadcasts), no client
// times out, the chunk is ready within ten seconds after the database
// answers again, and the camera saves made during the silence (before and
// after the server gave the silent connection up) are written.
TEST(DatabaseOutageBlackbox, SilentDatabaseDoesNotStopTheWorld) {
    constexpr auto ANSWER_LIMIT = std::chrono::milliseconds(2000);
    constexpr auto READY_LIMIT = std::chrono::seconds(10);
    constexpr auto BASELINE = std::chrono::seconds(3);
    constexpr vec2 ALICE_EARLY{1.25f, 2.5f};
    constexpr vec2 ALICE_MIDDLE{5.5f, 6.5f};
    constexpr vec2 BOB_LATE{7.5f, 8.5f};
    const auto silence = silent_database_seconds();

    test::Running_Server server;
    auto alice = std::make_unique<Test_Client>();
    alice->drop_type(group_stats_type);
    ASSERT_TRUE(alice->connect(server.port()));
    auto bob = connected_client(server.port());
    ASSERT_EQ(log_in(*alice, "alice").result, RESULT_OK);
    ASSERT_EQ(log_in(*bob, "bob").result, RESULT_OK);
    // Both starter states are done, so no login step is left to need the database.
    ASSERT_TRUE(wait_for_count(server.url(), "SELECT count(*) FROM users WHERE starting_bundle_issued", 2,
                               {alice.get(), bob.get()}));

    Timetable_Asker asker(*bob);
    // Pumps both clients and the questions until the time, calling at(now)
    // between pumps.
    const auto play_until = [&](Clock::time_point until, const auto& at) {
        while (Clock::now() < until) {
            alice->pump(std::chrono::milliseconds(2));
            bob->pump(std::chrono::milliseconds(2));
            asker.step();
            server.process().read_available_output();
            if (at(Clock::now())) return true;
        }
        return false;
    };
    const auto nothing = [](Clock::time_point) { return false; };
    play_until(Clock::now() + std::chrono::seconds(1), nothing);
    asker.restart_counts();
    play_until(Clock::now() + BASELINE, nothing);
    const double rate_before = static_cast<double>(asker.answers) / static_cast<double>(BASELINE.count());
    asker.restart_counts();

    const auto silent_from = Clock::now();
    auto stopper = std::make_unique<test::Backend_Stopper>(server.url());
    ASSERT_GE(stopper->stopped(), 1u);
    bool early_saved = false;
    bool subscribed = false;
    bool late_saved = false;
    play_until(silent_from + silence, [&](Clock::time_point now) {
        const auto into = now - silent_from;
        if (!early_saved && into >= std::chrono::milliseconds(500)) {
            save_camera(*alice, ALICE_EARLY);
            early_saved = true;
        }
        if (!subscribed && into >= silence / 2) {
            // A write right before the request: a batch is unanswered when it comes.
            save_camera(*alice, ALICE_MIDDLE);
            alice->clear_messages();
            subscribe(*alice, NEW_CHUNK);
            subscribed = true;
        }
        if (!late_saved && into >= silence * 17 / 20) {
            save_camera(*bob, BOB_LATE);
            late_saved = true;
        }
        return false;
    });
    const double rate_during = static_cast<double>(asker.answers) / static_cast<double>(silence.count());
    const long clocks_during = asker.clocks;
    const auto slowest_during = asker.slowest_so_far();
    const size_t stopped = stopper->stopped();
    stopper->resume();
    const auto answering_from = Clock::now();

    bool ready = false;
    play_until(answering_from + RECOVERY_LIMIT, [&](Clock::time_point) {
        for (const Bytes& message : alice->messages()) ready = ready || is_chunk_ready_of(message, NEW_CHUNK);
        alice->clear_messages();
        return ready;
    });
    const auto ready_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - answering_from);
    std::cout << "answers per second: " << rate_before << " before, " << rate_during << " during " << silence.count()
              << " s of silence (" << stopped << " backends stopped); slowest answer " << slowest_during.count()
              << " ms; " << clocks_during << " clock broadcasts; chunk ready " << ready_after.count()
              << " ms after the database answered again\n";

    EXPECT_GE(rate_during, rate_before / 2);
    EXPECT_LE(slowest_during, ANSWER_LIMIT);
    EXPECT_GE(clocks_during, silence.count() / 10 - 1);
    EXPECT_TRUE(alice->connected());
    EXPECT_TRUE(bob->connected());
    ASSERT_TRUE(ready) << "no CHUNK_READY for the new chunk";
    EXPECT_LE(ready_after, READY_LIMIT);
    EXPECT_TRUE(wait_for_count(server.url(),
                               "SELECT count(*) FROM users WHERE username = 'alice' AND camera_x = 5.5 AND "
                               "camera_y = 6.5",
                               1, {alice.get(), bob.get()}));
    EXPECT_TRUE(wait_for_count(server.url(),
                               "SELECT count(*) FROM users WHERE username = 'bob' AND camera_x = 7.5 AND "
                               "camera_y = 8.5",
                               1, {alice.get(), bob.get()}));

    const Blackbox_Result result = server.stop();
    ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(count_lines(result.out, NOT_WRITTEN_LINE) + count_lines(result.err, NOT_WRITTEN_LINE), 0);
    // A few lines per stall limit's worth of silence, not a line per frame.
    const long stalls = static_cast<long>(silence.count() / static_cast<long>(DB_STALL_LIMIT_SECONDS)) + 1;
    const long errors = count_lines(result.err, "[Error]");
    std::cout << errors << " error lines, " << count_lines(result.err, LOST_LINE) << " of them losses\n";
    EXPECT_LE(errors, 2 * stalls) << result.err;
}

// A stop while the connection is down: one last attempt to reach the
// database. When it is back the final writes land (whichever attempt gets
// there first); when it is not, the process still ends in time and says what
// it could not write.
TEST(DatabaseOutageBlackbox, StopWhileTheConnectionIsDown) {
    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "database back at the stop" : "database still gone at the stop");
        test::TestDatabase database;
        test::Database_Proxy proxy(database.url());
        test::Running_Server server(database, {{"TAMRIK_DATABASE_URL", proxy.url()}});
        auto alice = connected_client(server.port());
        ASSERT_EQ(log_in(*alice, "alice").result, RESULT_OK);
        ASSERT_TRUE(wait_for_count(database.url(), "SELECT count(*) FROM chunk_claims", 1, {alice.get()}));
        proxy.refuse(true);
        ASSERT_TRUE(wait_for_line(server, Blackbox_Stream::STDERR, LOST_LINE, {alice.get()}));
        if (back) proxy.refuse(false);
        std::chrono::milliseconds took{};
        const Blackbox_Result result = stop_and_time(server.process(), &took);
        ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_LT(took, STOP_LIMIT);
        // The stop's last lines may reach the session log only (see above).
        const std::string log = test::single_session_log(server.process().root());
        if (back) {
            EXPECT_EQ(count_lines(log, NOT_WRITTEN_LINE), 0) << result.err;
            expect_home_chunk_animals_stored(database.url());
        } else {
            EXPECT_EQ(count_lines(log, "Shutdown: the database could not be reached: "), 1) << result.err;
            EXPECT_EQ(count_lines(log, NOT_WRITTEN_LINE), 1) << result.err;
        }
    }
}

// A URL that libpq cannot parse makes start-up fail with exit code 1, and
// its password reaches neither the console nor the session log.
TEST(DatabaseOutageBlackbox, MalformedUrlsNeverShowThePassword) {
    constexpr const char* password = "Zq7-secret-pw";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"no scheme", std::string("tamrik:") + password + "@127.0.0.1:5432/tamrik"},
        {"mistyped scheme", std::string("postgress://tamrik:") + password + "@127.0.0.1:5432/tamrik"},
        {"bad percent escape", std::string("postgresql://tamrik:") + password + "%zz@127.0.0.1:5432/tamrik"},
    };
    for (const auto& [name, url] : cases) {
        SCOPED_TRACE(name);
        Blackbox_Server server(TAMRIK_SERVER_BINARY);
        server.start({"--port", test::free_udp_port()}, {{"TAMRIK_DATABASE_URL", url}});
        const Blackbox_Result result = server.wait();
        ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
        EXPECT_EQ(result.exit_code, 1);
        const std::string log = test::single_session_log(server.root());
        EXPECT_NE(result.err.find("[Error] [Database] Connection to database failed: "), std::string::npos)
            << result.err;
        for (const std::string* text : {&result.out, &result.err, &log}) {
            EXPECT_EQ(text->find("secret"), std::string::npos) << *text;
            EXPECT_EQ(text->find("Zq7"), std::string::npos) << *text;
        }
    }
}

// The URL's own connect_timeout bounds a start-up against a host that never
// answers: the connection error, then exit code 1.
TEST(DatabaseOutageBlackbox, StartUpGivesUpAfterTheUrlsConnectTimeout) {
    Silent_Listener listener;
    Blackbox_Server server(TAMRIK_SERVER_BINARY);
    const auto started = Clock::now();
    server.start({"--port", test::free_udp_port()},
                 {{"TAMRIK_DATABASE_URL", "postgresql://tamrik@127.0.0.1:" + std::to_string(listener.port) +
                                              "/tamrik?connect_timeout=2"}});
    const Blackbox_Result result = server.wait(std::chrono::seconds(30));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("[Error] [Database] Connection to database failed: timeout expired"),
              std::string::npos)
        << result.err;
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    std::cout << "start-up gave up after " << took.count() << " ms\n";
}

// A minute without the database, one player online: the loss is one error
// line and the wait is a summary line every ten seconds, not a line per frame
// or statement. (A wall-clock minute: left out of the TSan run, as the idle
// soak is.)
TEST(ServerSoakDatabaseOutageBlackbox, MinuteOutageLogsAHandfulOfLines) {
    constexpr auto OUTAGE = std::chrono::seconds(60);
    test::TestDatabase database;
    test::Database_Proxy proxy(database.url());
    test::Running_Server server(database, {{"TAMRIK_DATABASE_URL", proxy.url()}});
    auto alice = connected_client(server.port());
    ASSERT_EQ(log_in(*alice, "alice").result, RESULT_OK);
    ASSERT_TRUE(wait_for_count(database.url(), "SELECT count(*) FROM chunk_claims", 1, {alice.get()}));

    proxy.refuse(true);
    keep_clients({alice.get()}, OUTAGE);
    proxy.refuse(false);
    ASSERT_TRUE(wait_for_line(server, Blackbox_Stream::STDOUT, BACK_LINE, {alice.get()})) << server.process().out();
    const Blackbox_Result result = server.stop();
    ASSERT_TRUE(result.exited) << "signal " << result.term_signal;
    EXPECT_EQ(result.exit_code, 0) << result.err;

    const long errors = count_lines(result.err, "[Error]");
    const long summaries = count_lines(result.out, "Database still down after ");
    std::cout << "a " << OUTAGE.count() << " s outage logged " << errors << " error lines and " << summaries
              << " summary lines\n";
    EXPECT_EQ(count_lines(result.err, LOST_LINE), 1) << result.err;
    EXPECT_LE(errors, 3) << result.err;
    // One every DB_DOWN_SUMMARY_INTERVAL_SECONDS.
    const long expected = static_cast<long>(OUTAGE.count() / static_cast<long>(DB_DOWN_SUMMARY_INTERVAL_SECONDS));
    EXPECT_GE(summaries, expected - 2);
    EXPECT_LE(summaries, expected + 1);
}

}  // namespace
}  // namespace tamrik

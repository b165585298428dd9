// Client requests against a real server and PostgreSQL: every request with
// extreme values (s64 ends, NaN and infinities, a proposal of 4096 terms);
// with the debug switch on, the world clock's edges, its broadcast and its
// value after a restart, and the world reset, also one that fails; a flood
// of chunk subscriptions held within the chunk limits; the camera across
// logins and restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/adapters/rpc/query_handlers.h"
#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;
using Clock = std::chrono::steady_clock;

constexpr u8 GROUP_STATS_TYPE = 6;
constexpr u8 RPC_EVENT_TYPE = 10;
constexpr u8 EXCHANGE_ACTION_RESULT_EVENT = 6;
constexpr u8 TIMETABLE_SNAPSHOT_EVENT = 12;
constexpr u8 TIMETABLE_UPDATE_RESULT_EVENT = 13;
constexpr u8 WORLD_CLOCK_EVENT = 15;
constexpr u8 CHUNK_READY_EVENT = 4;
constexpr u16 CAMERA_POSITION_EVENT = 3;
constexpr std::chrono::milliseconds COMMAND_RESULT_TIMEOUT{20000};
constexpr f64 DAY_SECONDS = 86400.0;
const Bytes ERROR_RPC{1, 1, 9};

void append(Bytes& bytes, const void* data, size_t count) {
    const u8* raw = static_cast<const u8*>(data);
    bytes.insert(bytes.end(), raw, raw + count);
}
template <class T>
void append_value(Bytes& bytes, T value) {
    append(bytes, &value, sizeof(value));
}
template <class T>
T read_value(const Bytes& bytes, size_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

Bytes rpc(u16 id) { return Bytes{9, static_cast<u8>(id & 0xFF), static_cast<u8>(id >> 8)}; }

bool is_event(const Bytes& m, u8 id) { return m.size() >= 3 && m[0] == RPC_EVENT_TYPE && m[1] == id && m[2] == 0; }

// RPC events other than the world clock.
std::vector<Bytes> answers(const std::vector<Bytes>& got) {
    std::vector<Bytes> events;
    for (const Bytes& m : got) {
        if (m.size() >= 3 && m[0] == RPC_EVENT_TYPE && !is_event(m, WORLD_CLOCK_EVENT)) events.push_back(m);
    }
    return events;
}

Test_Client& quiet(Test_Client& client) {
    client.drop_type(GROUP_STATS_TYPE);
    client.drop_chunk_contents();
    // The starter state sends it whenever the new player's home chunk is
    // ready, at no fixed point among the answers.
    client.drop_rpc_event(CAMERA_POSITION_EVENT);
    return client;
}

// Logs in; the answers sent right after the reply are kept too.
test::Login_Reply log_in(Test_Client& client, const std::string& name) {
    return test::await_login(client, name, std::chrono::milliseconds(200));
}

// Sends the requests and a cut RPC as end marker, whose ERROR leaves in the
// same command phase after the answers to everything before it; command
// results leave in the drain after it. Waits for the marker and for
// `results` answers more, then returns every message but the marker's ERROR.
std::vector<Bytes> exchange(Test_Client& client, const std::vector<Bytes>& requests, size_t results = 0,
                            std::chrono::milliseconds timeout = test::client_default_timeout) {
    client.clear_messages();
    for (const Bytes& request : requests) client.send_raw(request);
    client.send_raw({9});
    const auto marker = [](const std::vector<Bytes>& got) { return std::find(got.rbegin(), got.rend(), ERROR_RPC); };
    EXPECT_TRUE(client.wait_for(
        [&](const std::vector<Bytes>& got) {
            const auto at = marker(got);
            if (at == got.rend()) return false;
            return static_cast<size_t>(at - got.rbegin()) >= results;
        },
        timeout));
    std::vector<Bytes> got = client.messages();
    const auto at = marker(got);
    if (at != got.rend()) got.erase(std::next(at).base());
    return got;
}

// The last world-clock event among the messages: (elapsed, rate).
std::optional<std::pair<f64, f64>> last_clock(const std::vector<Bytes>& got) {
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
        if (is_event(*it, WORLD_CLOCK_EVENT) && it->size() == 19) {
            return std::make_pair(read_value<f64>(*it, 3), read_value<f64>(*it, 11));
        }
    }
    return std::nullopt;
}

// ---- requests with extreme values ----

// The argument kinds of every request, by id: T tile or chunk key, I id or
// s64 value, B byte, F f64, V vec2, W s32, P timetable, C contract terms.
const char* const REQUEST_LAYOUTS[39] = {
    "",      "I",     "TIBII", "TIBII", "I",  "TIBI", "ITBBW", "",   "FF", "TI", "TIBI", "TIBI", "TT",
    "TI",    "TI",    "",      "TI",    "",   "TI",   "IICI",  "TT", "I",  "ITI", "V",   "I",    "TI",
    "TI",    "P",     "T",     "T",     "BT", "T",    "TT",    "T",  "TT", "TB",  "T",   "TI",   "T"};
constexpr u16 DEBUG_CLEAR_WORLD_ID = 7;
constexpr u16 SET_PLAYER_TIMETABLE_ID = 27;
constexpr u16 PROPOSE_PLAYER_CONTRACT_ID = 19;
constexpr s64 CONTRACT_TERM_WIRE_BYTES = 288;
constexpr s64 MAX_CONTRACT_TERMS = 4096;

struct Extreme {
    const char* name;
    s64 integer;
    f64 real;
    f32 vec_x;
    f32 vec_y;
};

Bytes extreme_request(u16 id, const Extreme& e) {
    Bytes request = rpc(id);
    for (const char* kind = REQUEST_LAYOUTS[id]; *kind != '\0'; ++kind) {
        switch (*kind) {
            case 'T': append_value(request, e.integer); append_value(request, e.integer); break;
            case 'I': append_value(request, e.integer); break;
            case 'B': request.push_back(static_cast<u8>(e.integer)); break;
            case 'F': append_value(request, e.real); break;
            case 'V': append_value(request, e.vec_x); append_value(request, e.vec_y); break;
            case 'W': append_value(request, static_cast<s32>(e.integer >> 32)); break;
            case 'P': request.insert(request.end(), 25, static_cast<u8>(e.integer)); break;
            case 'C': append_value(request, s64{0}); break;
        }
    }
    return request;
}

Bytes subscribe(u16 id, s64 x, s64 y) {
    Bytes request = rpc(id);
    append_value(request, x);
    append_value(request, y);
    return request;
}

bool is_exchange_command(u16 id) { return id == 2 || id == 3 || id == 5 || id == 10 || id == 11; }

// Every request of a logged-in player with s64 ends for every tile, key, id
// and amount, NaN and infinities for every float: the exchange commands
// answer INVALID_REQUEST (no exchange there) with the request's tile and id,
// the timetable command INVALID_TIMETABLE, everything else nothing; then a
// proposal of 4096 terms is refused by the contract command. The sanitizers
// stay silent: the server ends cleanly with nothing on standard error.
TEST(RpcBlackbox, ExtremeValuesAreAnsweredAsUsual) {
    test::Running_Server server;
    Test_Client client;
    ASSERT_TRUE(quiet(client).connect(server.port()));
    const test::Login_Reply me = log_in(client, "extreme-tester");
    ASSERT_EQ(me.result, 1);
    // The refusals' lines, with the values as received.
    Bytes camera = rpc(23);
    append_value(camera, vec2{std::numeric_limits<f32>::infinity(), -std::numeric_limits<f32>::infinity()});
    const s64 lowest = std::numeric_limits<s64>::min();
    const s64 highest = std::numeric_limits<s64>::max();
    EXPECT_TRUE(answers(exchange(client, {subscribe(36, lowest, lowest), subscribe(36, highest, 0), camera})).empty());
    const std::string player = " from player " + std::to_string(me.player_id);
    for (const std::string& line :
         {"Rejected chunk subscription (-9223372036854775808, -9223372036854775808)" + player + ": key out of range.",
          "Rejected chunk subscription (9223372036854775807, 0)" + player + ": key out of range.",
          "Refused camera position (inf, -inf)" + player + ": not finite."}) {
        EXPECT_TRUE(server.saw(line)) << line;
    }

    // A proposal of as many terms as a counted array holds: each term read
    // and checked, the first 16 kept; parties that do not exist refuse it.
    Bytes proposal = rpc(PROPOSE_PLAYER_CONTRACT_ID);
    append_value(proposal, s64{900001});
    append_value(proposal, s64{900002});
    append_value(proposal, MAX_CONTRACT_TERMS);
    proposal.resize(proposal.size() + static_cast<size_t>(MAX_CONTRACT_TERMS * CONTRACT_TERM_WIRE_BYTES), 0);
    append_value(proposal, s64{0});
    // A megabyte in ENet fragments takes a while under the sanitizers.
    constexpr std::chrono::milliseconds large_request_timeout{60000};
    EXPECT_TRUE(answers(exchange(client, {proposal}, 0, large_request_timeout)).empty());
    EXPECT_TRUE(server.saw("Rejected player contract proposal actor=" + std::to_string(me.player_id) +
                           " liege=900001 vassal=900002 supersedes=0"))
        << server.process().out().substr(server.process().out().size() > 4000 ? server.process().out().size() - 4000 : 0);
    // One term more is malformed.
    Bytes too_many = rpc(PROPOSE_PLAYER_CONTRACT_ID);
    append_value(too_many, s64{1});
    append_value(too_many, s64{2});
    append_value(too_many, MAX_CONTRACT_TERMS + 1);
    // Its answer looks like the marker's, so wait for both rather than the first.
    client.clear_messages();
    client.send_raw(too_many);
    client.send_raw({9});
    EXPECT_TRUE(client.wait_for([](const std::vector<Bytes>& got) {
        return std::count(got.begin(), got.end(), ERROR_RPC) == 2;
    }));
    // The world clock's broadcast may fall among them on a slow machine.
    std::vector<Bytes> errors = client.messages();
    std::erase_if(errors, [](const Bytes& m) { return is_event(m, WORLD_CLOCK_EVENT); });
    EXPECT_EQ(errors, (std::vector<Bytes>{ERROR_RPC, ERROR_RPC}));
    const f64 inf = std::numeric_limits<f64>::infinity();
    const f32 inf32 = std::numeric_limits<f32>::infinity();
    const f32 nan32 = std::numeric_limits<f32>::quiet_NaN();
    const std::vector<Extreme> extremes = {
        {"s64 min, +inf", std::numeric_limits<s64>::min(), inf, inf32, -inf32},
        {"s64 max, -inf", std::numeric_limits<s64>::max(), -inf, -inf32, nan32},
        {"s64 max, NaN", std::numeric_limits<s64>::max(), std::numeric_limits<f64>::quiet_NaN(), nan32, nan32},
    };
    for (const Extreme& e : extremes) {
        for (u16 id = 1; id <= 38; ++id) {
            if (id == DEBUG_CLEAR_WORLD_ID) continue;
            SCOPED_TRACE(std::string(e.name) + ", request " + std::to_string(id));
            const Bytes request = extreme_request(id, e);
            std::vector<Bytes> want;
            if (is_exchange_command(id)) {
                // Event header, the request's tile and exchange id, INVALID_REQUEST.
                Bytes result(3 + 24 + 1);
                result[0] = RPC_EVENT_TYPE;
                result[1] = EXCHANGE_ACTION_RESULT_EVENT;
                std::copy_n(request.begin() + 3, 24, result.begin() + 3);
                result.back() = 1;
                want.push_back(result);
            }
            const size_t results = is_exchange_command(id) || id == SET_PLAYER_TIMETABLE_ID ? 1 : 0;
            // A command's result leaves with a later drain: on a loaded
            // machine that can take longer than a reply.
            std::vector<Bytes> got = answers(exchange(client, {request}, results, COMMAND_RESULT_TIMEOUT));
            if (id == SET_PLAYER_TIMETABLE_ID) {
                ASSERT_EQ(got.size(), 1u);
                EXPECT_TRUE(is_event(got[0], TIMETABLE_UPDATE_RESULT_EVENT));
                EXPECT_EQ(got[0][3], 2);  // INVALID_TIMETABLE
                continue;
            }
            // The queries without arguments answer whatever the values.
            if (id == 15 || id == 17) {
                EXPECT_EQ(got.size(), 1u);
                continue;
            }
            EXPECT_EQ(got, want);
        }
    }
    // Each end marker costs two lines of the peer's warning budget, so the
    // lines of these refusals were checked first, while it was full.
    EXPECT_TRUE(server.saw("[Server SpawnElf]"));
    server.process().read_available_output();
    test::stop_cleanly(server, "extreme values");
}

// ---- the debug switch on ----

const Blackbox_Environment DEBUG_ON{{"TAMRIK_DEBUG_REQUESTS", "1"}};

Bytes clock_request(f64 phase, f64 rate) {
    Bytes request = rpc(8);
    append_value(request, phase);
    append_value(request, rate);
    return request;
}

// The clock's edges: accepted values set it within the current game day and
// broadcast it to every logged-in player; refused ones change nothing and
// send nothing (a bad phase is reported before a bad rate). The phase set
// last survives a restart (the rate is not stored).
TEST(RpcDebugBlackbox, WorldClockEdgesBroadcastAndRestart) {
    test::TestDatabase database;
    f64 day_start = 0.0;
    {
        test::Running_Server server(database, DEBUG_ON);
        Test_Client setter;
        Test_Client watcher;
        ASSERT_TRUE(quiet(setter).connect(server.port()));
        ASSERT_TRUE(quiet(watcher).connect(server.port()));
        ASSERT_EQ(log_in(setter, "clock-setter").result, 1);
        ASSERT_EQ(log_in(watcher, "clock-watcher").result, 1);

        struct Case {
            f64 phase;
            f64 rate;
            bool accepted;
            const char* warning;
        };
        const f64 nan = std::numeric_limits<f64>::quiet_NaN();
        const std::vector<Case> cases = {
            {DAY_SECONDS, 10.0, true, nullptr},  // the day's end is its start
            {-0.5, 1.0, false, "Rejected debug world-clock phase -0.5 from player"},
            {DAY_SECONDS + 0.5, 1.0, false, "Rejected debug world-clock phase 86400.5 from player"},
            {nan, 1.0, false, "Rejected debug world-clock phase nan from player"},
            {100.0, 10.5, false, "Rejected debug world-clock rate 10.5 from player"},
            {nan, nan, false, nullptr},
            {0.0, 0.0, true, nullptr},  // stopped at the day's start
            {43200.0, 0.0, true, nullptr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE("phase " + std::to_string(c.phase) + ", rate " + std::to_string(c.rate));
            watcher.clear_messages();
            const std::vector<Bytes> got = exchange(setter, {clock_request(c.phase, c.rate)});
            if (c.warning != nullptr) { EXPECT_TRUE(server.saw(c.warning)); }
            const auto clock = last_clock(got);
            if (!c.accepted) {
                // Only the periodic broadcast may come, at the running rate.
                if (clock) { EXPECT_NE(clock->second, c.rate); }
                continue;
            }
            ASSERT_TRUE(clock.has_value());
            const f64 expected_phase = std::fmod(c.phase, DAY_SECONDS);
            EXPECT_EQ(clock->second, c.rate);
            EXPECT_EQ(std::fmod(clock->first, DAY_SECONDS), expected_phase);
            if (day_start == 0.0) day_start = clock->first - expected_phase;
            EXPECT_EQ(clock->first - expected_phase, day_start) << "stays within the game day";
            ASSERT_TRUE(watcher.wait_for([&](const std::vector<Bytes>& seen) {
                const auto broadcast = last_clock(seen);
                return broadcast && broadcast->first == clock->first && broadcast->second == c.rate;
            })) << "broadcast";
        }
        server.process().read_available_output();
        test::stop_cleanly(server, "clock set");
    }
    test::Running_Server restarted(database, DEBUG_ON);
    Test_Client client;
    ASSERT_TRUE(quiet(client).connect(restarted.port()));
    client.clear_messages();
    ASSERT_EQ(log_in(client, "clock-setter").result, 1);
    const auto clock = last_clock(client.messages());
    ASSERT_TRUE(clock.has_value());
    // Stored at the phase; the clock runs again at its usual rate since the
    // start, a few game minutes at most by now.
    constexpr f64 restart_allowance_seconds = 3600.0;
    EXPECT_GE(clock->first, day_start + 43200.0);
    EXPECT_LT(clock->first, day_start + 43200.0 + restart_allowance_seconds);
    test::stop_cleanly(restarted, "after the restart");
}

// The reset disconnects everyone, rebuilds a migrated schema owned by the
// server's role on which PUBLIC may not create, and the next login is the
// first player again, with its home chunk.
TEST(RpcDebugBlackbox, ClearWorldRebuildsTheWorldAndSchema) {
    test::Running_Server server(DEBUG_ON);
    Test_Client first;
    Test_Client second;
    ASSERT_TRUE(quiet(first).connect(server.port()));
    ASSERT_TRUE(quiet(second).connect(server.port()));
    // The migrations seed accounts of their own: ids start above them.
    const long long seeded = server.query_number("SELECT count(*) FROM users");
    const u64 first_id = log_in(first, "reset-first").player_id;
    ASSERT_GT(first_id, 0u);
    ASSERT_EQ(log_in(second, "reset-second").player_id, first_id + 1);
    first.send_raw(rpc(DEBUG_CLEAR_WORLD_ID));
    ASSERT_TRUE(first.wait_for([&](const std::vector<Bytes>&) { return !first.connected(); }));
    ASSERT_TRUE(second.wait_for([&](const std::vector<Bytes>&) { return !second.connected(); }));
    EXPECT_TRUE(server.saw("[Info] [Database] debug_clear_world: resetting world state and schema."));
    EXPECT_TRUE(server.saw("[Info] [Database] debug_clear_world: reset complete."));
    const size_t reset_at = server.process().out().find("debug_clear_world: reset complete.");

    EXPECT_EQ(server.query_number("SELECT count(*) FROM pg_namespace n, "
                                  "aclexplode(coalesce(n.nspacl, acldefault('n', n.nspowner))) a "
                                  "WHERE n.nspname = 'public' AND a.grantee = 0 AND a.privilege_type = 'CREATE'"),
              0);
    EXPECT_EQ(server.query_number("SELECT count(*) FROM pg_namespace WHERE nspname = 'public' "
                                  "AND nspowner = (SELECT oid FROM pg_roles WHERE rolname = current_user)"),
              1);
    EXPECT_EQ(server.query_number("SELECT count(*) FROM users"), seeded);

    Test_Client later;
    ASSERT_TRUE(quiet(later).connect(server.port()));
    const test::Login_Reply reply = log_in(later, "reset-later");
    EXPECT_EQ(reply.result, 1);
    EXPECT_EQ(reply.player_id, first_id);
    // Its home chunk is claimed again and generated by the new workers.
    const auto home_deadline = Clock::now() + std::chrono::seconds(10);
    const auto after_reset = [&](const std::string& text) {
        return server.process().out().find(text, reset_at) != std::string::npos;
    };
    const std::string claim = "for player " + std::to_string(first_id) + " at spiral index 0.";
    while (!(after_reset(claim) && after_reset("server_generation_complete")) && Clock::now() < home_deadline) {
        later.pump(std::chrono::milliseconds(50));
        server.process().read_available_output();
    }
    EXPECT_TRUE(after_reset("Claimed home chunk (") && after_reset(claim)) << "home chunk claimed";
    EXPECT_TRUE(after_reset("server_generation_complete")) << "home chunk generated";
    // The pipeline runs again: the new account reaches its table.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (server.query_number("SELECT count(*) FROM users") != seeded + 1 && Clock::now() < deadline) {
        later.pump(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(server.query_number("SELECT count(*) FROM users"), seeded + 1);
    server.process().read_available_output();
    test::stop_cleanly(server, "world reset");
}

// A reset that fails after the world was cleared keeps the server running:
// it reloads what the database holds and runs chunk generation again, so the
// next login is served with its home chunk. It fails once where the stored
// world stays (the schema drop, cancelled while it waits for a lock the test
// holds) and once at its last step (the new workers' connections, refused
// while the database takes no new ones).
TEST(RpcDebugBlackbox, FailedClearWorldKeepsTheServerRunning) {
    enum class Failure { DROP_CANCELLED, WORKERS_REFUSED };
    struct Case {
        const char* name;
        Failure failure;
        const char* failed_line;
    };
    const Case cases[] = {
        {"schema drop cancelled", Failure::DROP_CANCELLED, "[Error] [Database] db_exec_ddl failed: "},
        {"new workers refused", Failure::WORKERS_REFUSED,
         "[Error] [Database] debug_clear_world: failed to restart chunk-generation database workers."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Running_Server server(DEBUG_ON);
        Test_Client first;
        ASSERT_TRUE(quiet(first).connect(server.port()));
        const u64 first_id = log_in(first, "failed-reset").player_id;
        ASSERT_GT(first_id, 0u);

        // The cluster's maintenance database turns the server's database's
        // connections off and on and cancels its statement; the lock is
        // taken in the server's database.
        const char* cluster_url = std::getenv("TAMRIK_TEST_DATABASE_URL");
        ASSERT_NE(cluster_url, nullptr);
        PGconn* admin = PQconnectdb(cluster_url);
        PGconn* locker = PQconnectdb(server.url().c_str());
        ASSERT_EQ(PQstatus(admin), CONNECTION_OK) << PQerrorMessage(admin);
        ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
        const auto run = [&](PGconn* conn, const std::string& sql) {
            PGresult* result = PQexec(conn, sql.c_str());
            const ExecStatusType status = PQresultStatus(result);
            const std::string value =
                status == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
            EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
                << sql << ": " << PQresultErrorMessage(result);
            PQclear(result);
            return value;
        };
        const std::string allow_connections = "ALTER DATABASE \"" + std::string(PQdb(locker)) + "\" ALLOW_CONNECTIONS ";
        if (c.failure == Failure::DROP_CANCELLED) run(locker, "BEGIN; LOCK TABLE users IN ACCESS SHARE MODE");
        if (c.failure == Failure::WORKERS_REFUSED) run(admin, allow_connections + "false");

        first.send_raw(rpc(DEBUG_CLEAR_WORLD_ID));
        ASSERT_TRUE(first.wait_for([&](const std::vector<Bytes>&) { return !first.connected(); }));
        if (c.failure == Failure::DROP_CANCELLED) {
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (run(admin, "SELECT count(pg_cancel_backend(pid)) FROM pg_stat_activity WHERE "
                              "wait_event_type = 'Lock' AND query = 'DROP SCHEMA public CASCADE'") != "1" &&
                   Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            run(locker, "ROLLBACK");
        }
        EXPECT_TRUE(server.saw_error(c.failed_line));
        EXPECT_TRUE(server.saw("debug_clear_world: reset failed; reloading the stored state and restarting chunk "
                               "generation."));
        if (c.failure == Failure::WORKERS_REFUSED) run(admin, allow_connections + "true");
        PQfinish(locker);
        PQfinish(admin);
        const size_t failed_at = server.process().out().find("debug_clear_world: reset failed;");

        // The stored account after a cancelled drop, the first account of a
        // fresh schema after the refused workers: the same id either way.
        Test_Client later;
        ASSERT_TRUE(quiet(later).connect(server.port()));
        const test::Login_Reply reply = log_in(later, "failed-reset");
        EXPECT_EQ(reply.result, 1);
        EXPECT_EQ(reply.player_id, first_id);
        const auto after_failure = [&](const std::string& text) {
            return server.process().out().find(text, failed_at) != std::string::npos;
        };
        const auto home_deadline = Clock::now() + std::chrono::seconds(30);
        while (!after_failure("server_generation_complete") && later.connected() && Clock::now() < home_deadline) {
            later.pump(std::chrono::milliseconds(50));
            server.process().read_available_output();
        }
        EXPECT_TRUE(after_failure("server_generation_complete")) << "home chunk generated";
        EXPECT_TRUE(later.connected());

        const Blackbox_Result result = server.stop();
        EXPECT_TRUE(result.exited) << "signal " << result.term_signal;
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.err.find("[Critical]"), std::string::npos) << result.err;
    }
}

// With the switch off the reset is refused with its line, and nobody is
// disconnected.
TEST(RpcDebugBlackbox, ClearWorldRefusedWithoutTheSwitch) {
    test::Running_Server server;
    Test_Client client;
    ASSERT_TRUE(quiet(client).connect(server.port()));
    const test::Login_Reply reply = log_in(client, "reset-refused");
    ASSERT_EQ(reply.result, 1);
    const long long users = server.query_number("SELECT count(*) FROM users");
    EXPECT_TRUE(answers(exchange(client, {rpc(DEBUG_CLEAR_WORLD_ID)})).empty());
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(server.saw("Refused debug request DEBUG_CLEAR_WORLD from player " + std::to_string(reply.player_id) +
                           " (debug requests disabled)."));
    EXPECT_EQ(server.query_number("SELECT count(*) FROM users"), users);
    test::stop_cleanly(server, "reset refused");
}

// ---- the camera ----

TEST(RpcBlackbox, CameraReturnsAtLoginAndAfterARestart) {
    test::TestDatabase database;
    const vec2 saved{123.5f, -42.25f};
    {
        test::Running_Server server(database);
        Test_Client client;
        client.drop_type(GROUP_STATS_TYPE);
        client.drop_chunk_contents();
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_EQ(log_in(client, "camera-tester").result, 1);
        // The starter state puts the camera on the new player's first elf
        // once the home chunk is ready: the position is saved after that.
        const auto camera_event = [](const Bytes& m) {
            const auto event = test::decode_rpc_event(m);
            return event && event->id == CAMERA_POSITION_EVENT;
        };
        ASSERT_TRUE(client.wait_for(
            [&](const std::vector<Bytes>& got) { return test::find_message(got, camera_event) >= 0; },
            std::chrono::seconds(20)));
        Bytes save = rpc(23);
        append_value(save, saved);
        Bytes refused = rpc(23);
        append_value(refused, vec2{std::numeric_limits<f32>::quiet_NaN(), 1.0f});
        EXPECT_TRUE(answers(exchange(client, {save, refused})).empty());
        EXPECT_TRUE(server.saw("Refused camera position (nan, 1) from player"));
        ASSERT_TRUE(client.disconnect());
        ASSERT_TRUE(server.saw("camera-tester disconnected."));
        Test_Client again;
        ASSERT_TRUE(quiet(again).connect(server.port()));
        const test::Login_Reply reply = log_in(again, "camera-tester");
        EXPECT_EQ(reply.camera.x, saved.x);
        EXPECT_EQ(reply.camera.y, saved.y);
        test::stop_cleanly(server, "camera saved");
    }
    test::Running_Server restarted(database);
    Test_Client client;
    ASSERT_TRUE(quiet(client).connect(restarted.port()));
    const test::Login_Reply reply = log_in(client, "camera-tester");
    EXPECT_EQ(reply.camera.x, saved.x);
    EXPECT_EQ(reply.camera.y, saved.y);
    test::stop_cleanly(restarted, "camera after the restart");
}

// ---- the subscription flood ----

// A small chunk table, so the flood reaches the room kept for home chunks.
constexpr s64 FLOOD_CHUNK_TABLE_LIMIT = 600;
constexpr s64 FLOOD_ROOM_KEPT_FOR_HOMES = 512;
constexpr s64 FLOOD_REQUESTS = 100000;
constexpr s64 FLOOD_BATCH = 2000;
constexpr s64 FLOOD_KEY_LIMIT = s64{1} << 28;

// The chunks of every active group in the latest DEBUG_GROUP_STATS message.
std::optional<s64> stats_chunks(const std::vector<Bytes>& got) {
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
        if (it->empty() || (*it)[0] != GROUP_STATS_TYPE || it->size() < 9) continue;
        const s64 groups = read_value<s64>(*it, 1);
        s64 chunks = 0;
        for (s64 g = 0; g < groups; ++g) chunks += read_value<s64>(*it, 9 + 32 * static_cast<size_t>(g) + 8);
        return chunks;
    }
    return std::nullopt;
}

// Waits until done holds for the client's messages (true) or the time-out
// passes, servicing the other client too: a client left unserviced while a
// loaded server takes seconds to answer is timed out by the server's
// transport.
bool wait_serving(Test_Client& client, Test_Client& other, const std::function<bool(const std::vector<Bytes>&)>& done,
                  std::chrono::milliseconds timeout = test::client_default_timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done(client.messages())) {
        if (Clock::now() >= deadline) return false;
        client.pump(std::chrono::milliseconds(0));
        other.pump(std::chrono::milliseconds(0));
    }
    return true;
}

// Milliseconds from a timetable query to its answer: the wait for the next
// command phase, so it follows the frame time. The other client is serviced
// meanwhile.
std::vector<double> query_round_trips(Test_Client& client, Test_Client& other, int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        client.clear_messages();
        const auto start = Clock::now();
        client.send_raw(rpc(17));
        if (!wait_serving(client, other, [](const std::vector<Bytes>& got) {
                return std::any_of(got.begin(), got.end(), [](const Bytes& m) { return is_event(m, TIMETABLE_SNAPSHOT_EVENT); });
            })) {
            continue;
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return times;
}

// The given percentile (0..100) of the times; 0 when there are none.
double percentile(std::vector<double> times, size_t percent) {
    if (times.empty()) return 0.0;
    std::sort(times.begin(), times.end());
    return times[std::min(times.size() - 1, times.size() * percent / 100)];
}
double p99(const std::vector<double>& times) { return percentile(times, 99); }

// The new chunks of one frame's subscriptions: 40 subscriptions to chunks
// nobody made, sent at once with a small chunk table, make at most the
// frame's budget of new chunks in any frame; the one ended before its turn
// makes nothing; the table's room is met as each waiting chunk is made (so
// no more chunks are made than the room allows); every chunk made becomes
// READY for its subscriber.
TEST(RpcFloodBlackbox, NewChunksOfSubscriptionsAreMadeUnderAFrameBudget) {
    constexpr s64 room_for_subscriptions = 24;
    constexpr s64 requests = 40;
    test::Running_Server server(Blackbox_Environment{
        {"TAMRIK_CHUNK_TABLE_LIMIT", std::to_string(FLOOD_ROOM_KEPT_FOR_HOMES + room_for_subscriptions)}});
    // Chunk contents kept: they carry the CHUNK_READY events counted here.
    Test_Client client;
    client.drop_type(GROUP_STATS_TYPE);
    client.drop_rpc_event(CAMERA_POSITION_EVENT);
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_EQ(log_in(client, "asker").result, 1);
    const auto queued_lines = [&] {
        server.process().read_available_output();
        std::map<std::string, s64> per_frame;
        const std::string& out = server.process().out();
        const std::string line = "server_generation_queued key=";
        for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
            const size_t frame = out.find(" frame=", at);
            per_frame[out.substr(frame, out.find('\n', frame) - frame)] += 1;
        }
        return per_frame;
    };
    // The home chunk (and what the starter state asks for) first.
    ASSERT_TRUE(client.wait_for([](const std::vector<Bytes>& got) {
        return std::any_of(got.begin(), got.end(), [](const Bytes& m) { return is_event(m, CHUNK_READY_EVENT); });
    }));
    s64 before = 0;
    for (const auto& [frame, count] : queued_lines()) before += count;

    constexpr u16 SUBSCRIBE = 36;
    constexpr u16 UNSUBSCRIBE = 38;
    client.clear_messages();
    for (s64 i = 0; i < requests; ++i) client.send_raw(subscribe(SUBSCRIBE, 2000 + i, -2000));
    // The last one waits its turn; it is ended before it comes.
    client.send_raw(subscribe(UNSUBSCRIBE, 2000 + requests - 1, -2000));
    ASSERT_TRUE(server.saw("chunk table reserved for home chunks"));

    s64 made = 0;
    s64 most_in_a_frame = 0;
    for (const auto& [frame, count] : queued_lines()) {
        made += count;
        most_in_a_frame = std::max(most_in_a_frame, count);
    }
    made -= before;
    EXPECT_LE(most_in_a_frame, NEW_CHUNKS_PER_FRAME_BY_SUBSCRIPTION);
    EXPECT_GT(made, NEW_CHUNKS_PER_FRAME_BY_SUBSCRIPTION);
    EXPECT_LE(made + before, room_for_subscriptions);
    EXPECT_EQ(server.process().out().find("key=(" + std::to_string(2000 + requests - 1) + ", -2000)"),
              std::string::npos);
    const auto ready = [&](const std::vector<Bytes>& got) {
        return std::count_if(got.begin(), got.end(), [](const Bytes& m) { return is_event(m, CHUNK_READY_EVENT); });
    };
    EXPECT_TRUE(client.wait_for([&](const std::vector<Bytes>& got) { return ready(got) >= made; },
                                std::chrono::milliseconds(60000)));
    EXPECT_EQ(ready(client.messages()), made);
    test::stop_cleanly(server, "after the subscriptions", true);
}

// One client sends 100,000 chunk subscriptions (keys out of range, distinct
// far keys, repeats, subscribe and unsubscribe cycles): the chunks stay
// within the table's room for subscriptions, and a player logging in
// afterwards still gets its home chunk. Prints the query round trip's p99
// during the flood beside idle (report only).
TEST(RpcFloodBlackbox, SubscriptionFloodStaysWithinTheChunkLimits) {
    test::Running_Server server(
        Blackbox_Environment{{"TAMRIK_CHUNK_TABLE_LIMIT", std::to_string(FLOOD_CHUNK_TABLE_LIMIT)}});
    Test_Client flooder;
    Test_Client prober;
    flooder.drop_chunk_contents();
    prober.drop_chunk_contents();
    ASSERT_TRUE(flooder.connect(server.port()));
    ASSERT_TRUE(prober.connect(server.port()));
    ASSERT_EQ(log_in(flooder, "flooder").result, 1);
    ASSERT_EQ(log_in(prober, "prober").result, 1);
    const std::vector<double> idle = query_round_trips(prober, flooder, 100);

    constexpr u16 SUBSCRIBE = 36;
    constexpr u16 UNSUBSCRIBE = 38;
    std::vector<double> flooded;
    s64 sent = 0;
    s64 most_chunks = 0;
    while (sent < FLOOD_REQUESTS) {
        for (s64 i = 0; i < FLOOD_BATCH && sent < FLOOD_REQUESTS; ++i, ++sent) {
            switch (sent % 5) {
                case 0: flooder.send_raw(subscribe(SUBSCRIBE, FLOOD_KEY_LIMIT + sent, -sent)); break;   // out of range
                case 1: flooder.send_raw(subscribe(SUBSCRIBE, 1000 + sent, 5000 + sent)); break;        // distinct, far
                case 2: flooder.send_raw(subscribe(SUBSCRIBE, 1000, 5000)); break;                      // repeat
                case 3: flooder.send_raw(subscribe(SUBSCRIBE, -3000 - sent % 300, 7000)); break;        // cycles
                case 4: flooder.send_raw(subscribe(UNSUBSCRIBE, -3000 - (sent - 1) % 300, 7000)); break;
            }
        }
        flooder.pump(std::chrono::milliseconds(5));
        const std::vector<double> probe = query_round_trips(prober, flooder, 2);
        flooded.insert(flooded.end(), probe.begin(), probe.end());
        flooder.clear_messages();
        if (const auto chunks = stats_chunks(prober.messages())) most_chunks = std::max(most_chunks, *chunks);
        server.process().read_available_output();
    }
    // Let the server take the rest (a cut RPC's ERROR marks the end of what
    // came before it), then count again.
    flooder.clear_messages();
    flooder.send_raw({9});
    EXPECT_TRUE(wait_serving(
        flooder, prober,
        [](const std::vector<Bytes>& got) { return std::find(got.begin(), got.end(), ERROR_RPC) != got.end(); },
        std::chrono::milliseconds(120000)));
    // The same clients idle again, in the world the flood left: what the
    // chunks it was allowed to create cost every frame from now on.
    const std::vector<double> idle_after = query_round_trips(prober, flooder, 100);
    prober.clear_messages();
    ASSERT_TRUE(wait_serving(prober, flooder, [](const std::vector<Bytes>& got) { return stats_chunks(got).has_value(); }));
    most_chunks = std::max(most_chunks, *stats_chunks(prober.messages()));
    // Subscriptions create chunks only below the limit less the room kept;
    // the two home chunks may stand on top of that.
    EXPECT_LE(most_chunks, FLOOD_CHUNK_TABLE_LIMIT - FLOOD_ROOM_KEPT_FOR_HOMES + 2);
    EXPECT_TRUE(server.saw("chunk table reserved for home chunks"));

    const size_t before_login = server.process().out().size();
    Test_Client later;
    ASSERT_TRUE(quiet(later).connect(server.port()));
    const test::Login_Reply reply = log_in(later, "after-flood");
    ASSERT_EQ(reply.result, 1);
    const std::string claim = "for player " + std::to_string(reply.player_id) + " at spiral index";
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    const auto seen = [&](const std::string& text) { return server.process().out().find(text, before_login) != std::string::npos; };
    while (!(seen(claim) && seen("server_generation_complete")) && Clock::now() < deadline) {
        later.pump(std::chrono::milliseconds(50));
        server.process().read_available_output();
    }
    EXPECT_TRUE(seen(claim)) << "home chunk claimed";
    EXPECT_TRUE(seen("server_generation_complete")) << "home chunk generated";
    std::printf("subscription flood: %lld requests; query round trip p99 idle %.2f ms, flooded %.2f ms, ratio %.2f; "
                "median idle %.2f ms, flooded %.2f ms; p99 idle after the flood %.2f ms\n",
                static_cast<long long>(FLOOD_REQUESTS), p99(idle), p99(flooded),
                p99(idle) > 0.0 ? p99(flooded) / p99(idle) : 0.0, percentile(idle, 50), percentile(flooded, 50),
                p99(idle_after));
    server.process().read_available_output();
    test::stop_cleanly(server, "subscription flood");
}

}  // namespace
}  // namespace tamrik

// A clean restart must lose nothing a player owns: two real server processes,
// one after the other, on the same database, driven over ENet. What the first
// one made (accounts, home claims, the world clock) comes back in the second;
// new ids and claims continue after the stored ones; both runs log no error
// and generate the home chunks of the players who log in. Task rows a server
// cannot load stay as they are while it makes new tasks.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "game/noise/world_generation.h"
#include "game/protocol/client_protocol.h"
#include "game/world/chunk.h"
#include "server/database/migrations.h"
#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;

// The 10 Hz statistics broadcast every logged-in player receives.
constexpr u8 group_stats_type = 6;
constexpr u8 RESULT_OK = 1;
constexpr u16 EVENT_WORLD_CLOCK = 15;
// Game seconds per real second at rate 1.
constexpr double GAME_SECONDS_PER_SECOND = 60.0;
// Where the first run's clock starts: day 3 at 11:00, far from a new
// world's 06:00, so a clock that restarted cannot pass for one that went on.
constexpr double SEEDED_GAME_SECONDS = 3 * 86400.0 + 11 * 3600.0;
// Bit 62 marks world-generated ids, which the id counters never count.
constexpr long long WORLD_GENERATED_ID_BIT = 1LL << 62;

struct Login_Result {
    test::Login_Reply reply;
    std::optional<double> clock;  // elapsed game seconds of the snapshot after the reply
    std::optional<double> rate;
};

// Logs in and reads the reply and the world-clock snapshot that follows it.
Login_Result log_in(Test_Client& client, const std::string& name) {
    client.clear_messages();
    client.send_login(name);
    const auto clock_event = [](const Bytes& m) {
        const auto event = test::decode_rpc_event(m);
        return event && event->id == EVENT_WORLD_CLOCK && event->body.size() == 2 * sizeof(double);
    };
    EXPECT_TRUE(client.wait_for(
        [&](const std::vector<Bytes>& got) { return test::find_message(got, clock_event) >= 0; }))
        << "no reply and clock for " << name;
    Login_Result result;
    const std::vector<Bytes>& got = client.messages();
    const long reply_at =
        test::find_message(got, [](const Bytes& m) { return test::decode_login_reply(m).has_value(); });
    if (reply_at >= 0) result.reply = *test::decode_login_reply(got[static_cast<size_t>(reply_at)]);
    const long clock_at = test::find_message(got, clock_event);
    if (clock_at >= 0) {
        const Bytes body = test::decode_rpc_event(got[static_cast<size_t>(clock_at)])->body;
        double values[2];
        std::memcpy(values, body.data(), sizeof(values));
        result.clock = values[0];
        result.rate = values[1];
    }
    return result;
}

// The centre of a chunk in world units, where a player without a saved
// camera starts.
vec2 chunk_centre(s64 x, s64 y) {
    return vec2{static_cast<f32>(x) * 1024.0f + 512.0f, static_cast<f32>(y) * 1024.0f + 512.0f};
}

void expect_logged_in(const Login_Result& result, u64 id, vec2 camera, const std::string& who) {
    SCOPED_TRACE(who);
    EXPECT_EQ(result.reply.result, RESULT_OK);
    EXPECT_EQ(result.reply.player_id, id);
    EXPECT_EQ(result.reply.camera.x, camera.x);
    EXPECT_EQ(result.reply.camera.y, camera.y);
    EXPECT_EQ(result.rate, std::optional<double>(1.0));
}

// One text from a query on the database ("" for no row).
std::string query_text(const std::string& url, const std::string& sql) {
    PGconn* conn = PQconnectdb(url.c_str());
    PGresult* result = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
    const std::string value = ok && PQntuples(result) == 1 ? PQgetvalue(result, 0, 0) : "";
    const std::string message = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    if (!ok) throw std::runtime_error(sql + ": " + message);
    return value;
}

// Pumps the clients until the query gives the expected text: rows written
// through the frame batches are committed some frames later.
bool wait_for_rows(const test::Running_Server& server, std::vector<Test_Client*> clients, const std::string& sql,
                   const std::string& expected) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (query_text(server.url(), sql) == expected) return true;
        for (Test_Client* client : clients) client->pump(std::chrono::milliseconds(50));
    }
    return query_text(server.url(), sql) == expected;
}

// The number of lines holding the text.
long count_lines(const std::string& out, const std::string& text) {
    long n = 0;
    for (const std::string& line : blackbox_lines(out)) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The creatures the run's chunk generations produced, from their
// "gen-complete: chunk % assigning group (entities=%)" lines.
long generated_creatures(const std::string& out) {
    const std::string marker = "assigning group (entities=";
    long total = 0;
    for (const std::string& line : blackbox_lines(out)) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) total += std::stol(line.substr(at + marker.size()));
    }
    return total;
}

const char* const CLAIMS_SQL =
    "SELECT string_agg(format('(%s, %s) owner=%s index=%s', x, y, owner_id, spiral_index), '; ' "
    "ORDER BY spiral_index) FROM chunk_claims";
// A world-generated creature row the test stores itself, far from every
// chunk the runs load.
const std::string PLANTED_CREATURE_ID = std::to_string(WORLD_GENERATED_ID_BIT + 8001);
// The ids of the stored world-generated creatures, one a line.
const std::string GENERATED_CREATURES_SQL =
    "SELECT coalesce(string_agg(id::text, E'\\n' ORDER BY id), '') FROM entities WHERE (id & " +
    std::to_string(WORLD_GENERATED_ID_BIT) + ") <> 0 AND NOT deleted AND id <> " + PLANTED_CREATURE_ID;

TEST(RestartBlackbox, WhatPlayersOwnSurvivesACleanRestart) {
    test::TestDatabase database;
    {
        DbState db;
        ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
        ASSERT_TRUE(run_migrations(db).ok);
        PGresult* set = PQexec(db.conn, ("UPDATE world_clock SET elapsed_game_seconds = " +
                                         std::to_string(SEEDED_GAME_SECONDS) + " WHERE id = 1").c_str());
        ASSERT_EQ(PQresultStatus(set), PGRES_COMMAND_OK) << PQresultErrorMessage(set);
        PQclear(set);
        db_disconnect(db);
    }

    // ---- first run: two accounts made by their first logins ----
    double stopped_clock = 0.0;
    std::string first_run_creatures;
    vec2 alice_saved_camera{};
    {
        test::Running_Server server(database);
        Test_Client alice;
        Test_Client carol;
        for (Test_Client* client : {&alice, &carol}) {
            client->drop_type(group_stats_type);
            client->drop_chunk_contents();
            ASSERT_TRUE(client->connect(server.port()));
        }
        const Login_Result alice_login = log_in(alice, "alice");
        expect_logged_in(alice_login, 2, chunk_centre(20, 0), "alice, first run");
        ASSERT_TRUE(alice_login.clock.has_value());
        EXPECT_GE(*alice_login.clock, SEEDED_GAME_SECONDS);
        expect_logged_in(log_in(carol, "carol"), 3, chunk_centre(-20, 18), "carol, first run");

        EXPECT_TRUE(server.saw("[Info] [Content] Claimed home chunk (20, 0) for player 2 at spiral index 0."));
        EXPECT_TRUE(server.saw("[Info] [Content] Claimed home chunk (-20, 18) for player 3 at spiral index 1."));
        EXPECT_TRUE(server.saw("gen-complete: chunk (20, 0) done (1 players)"));
        EXPECT_TRUE(server.saw("gen-complete: chunk (-20, 18) done (1 players)"));
        EXPECT_TRUE(wait_for_rows(server, {&alice, &carol},
                                  "SELECT string_agg(id || '=' || username, ',' ORDER BY id) FROM users WHERE id > 1",
                                  "2=alice,3=carol"));
        test::stop_cleanly(server, "first run");

        stopped_clock = test::read_world_clock_row(database.url());
        first_run_creatures = query_text(database.url(), GENERATED_CREATURES_SQL);
        EXPECT_GT(stopped_clock, *alice_login.clock);
        // Her starter elf's tile, where the starter state moved her camera.
        EXPECT_EQ(query_text(database.url(), "SELECT camera_position_set::text FROM users WHERE id = 2"), "true");
        alice_saved_camera = vec2{std::stof(query_text(database.url(), "SELECT camera_x FROM users WHERE id = 2")),
                                  std::stof(query_text(database.url(), "SELECT camera_y FROM users WHERE id = 2"))};
    }

    // Between the runs: carol's saved camera, and rows that hold the largest
    // ids of their kinds (with world-generated ids above them, which must not
    // count), all in chunks the next run never loads.
    {
        const std::string generated = std::to_string(WORLD_GENERATED_ID_BIT);
        PGconn* conn = PQconnectdb(database.url().c_str());
        for (const std::string& sql : {
                 std::string("UPDATE users SET camera_x = -7000.5, camera_y = 123.25, camera_position_set = true "
                             "WHERE username = 'carol'"),
                 "INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) VALUES "
                 "(7000, (SELECT min(id) FROM block_types), 2, -5000, -5000, 10, 0, 0), "
                 "(" + generated + " + 7001, (SELECT min(id) FROM block_types), NULL, -5001, -5000, 10, 0, 0)",
                 "INSERT INTO entities (id, entity_type, owner_id, x, y, health) VALUES "
                 "(8000, (SELECT min(id) FROM entity_types), 2, -160000, -160000, 10), "
                 "(" + PLANTED_CREATURE_ID + ", (SELECT min(id) FROM entity_types), NULL, -160032, -160000, 10)",
                 "INSERT INTO item_stacks (id, item_type, count, state, owner_id) VALUES "
                 "(9000, (SELECT min(id) FROM item_types), 1, 0, 2), "
                 "(" + generated + " + 9001, (SELECT min(id) FROM item_types), 1, 0, 0)",
             }) {
            PGresult* result = PQexec(conn, sql.c_str());
            EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(result);
            PQclear(result);
        }
        PQfinish(conn);
    }

    // ---- second run on the same database ----
    {
        const auto started = std::chrono::steady_clock::now();
        test::Running_Server server(database);
        const std::string& out = server.process().out();
        EXPECT_NE(out.find("[Info] Loaded 4 account records from the database."), std::string::npos);
        EXPECT_NE(out.find("[Info] Loaded 2 chunk claims from the database."), std::string::npos);
        EXPECT_NE(out.find("[Info] [Database] db application IDs initialized next_player=4 next_subscription=4 "),
                  std::string::npos);
        EXPECT_NE(out.find("[Info] [Database] db object IDs initialized next_block=7001 next_entity=8001 "
                           "next_item=9001"),
                  std::string::npos);

        Test_Client alice;
        Test_Client carol;
        Test_Client bob;
        for (Test_Client* client : {&alice, &carol, &bob}) {
            client->drop_type(group_stats_type);
            client->drop_chunk_contents();
            ASSERT_TRUE(client->connect(server.port()));
        }
        // Same ids; alice's camera is the one she left, on her starter elf.
        const Login_Result alice_login = log_in(alice, "alice");
        const double run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        expect_logged_in(alice_login, 2, alice_saved_camera, "alice, second run");
        ASSERT_TRUE(alice_login.clock.has_value());
        EXPECT_GE(*alice_login.clock, stopped_clock);
        EXPECT_LE(*alice_login.clock, stopped_clock + GAME_SECONDS_PER_SECOND * run_seconds);
        expect_logged_in(log_in(carol, "carol"), 3, vec2{-7000.5f, 123.25f}, "carol, second run");
        // A new player gets the next id and the next spiral position.
        expect_logged_in(log_in(bob, "bob"), 4, chunk_centre(3, -30), "bob, second run");
        EXPECT_TRUE(server.saw("[Info] [Database] Created account 'bob' (id=4)."));
        EXPECT_TRUE(server.saw("[Info] [Content] Claimed home chunk (3, -30) for player 4 at spiral index 2."));

        for (const char* chunk : {"(20, 0)", "(-20, 18)", "(3, -30)"}) {
            EXPECT_TRUE(server.saw(std::string("gen-complete: chunk ") + chunk + " done (1 players)")) << chunk;
        }
        EXPECT_TRUE(wait_for_rows(server, {&alice, &carol, &bob},
                                  "SELECT string_agg(id || '=' || username, ',' ORDER BY id) FROM users WHERE id > 1",
                                  "2=alice,3=carol,4=bob"));
        test::stop_cleanly(server, "second run");
        // Only bob's claim is new; the stored ones were neither claimed again
        // nor moved.
        EXPECT_EQ(count_lines(server.process().out(), "Claimed home chunk"), 1);
        EXPECT_EQ(query_text(database.url(), CLAIMS_SQL),
                  "(20, 0) owner=2 index=0; (-20, 18) owner=3 index=1; (3, -30) owner=4 index=2");
        EXPECT_GT(test::read_world_clock_row(database.url()), *alice_login.clock);
        // The wild creatures stored by the first run are the same rows when
        // their chunk is generated again, not a second herd beside them: a
        // stored creature is left out of its chunk's candidates (and comes
        // back from its row), so the rows are the first run's and those of
        // the candidates this run generated anew.
        const std::string creatures = query_text(database.url(), GENERATED_CREATURES_SQL);
        for (const std::string& id : blackbox_lines(first_run_creatures)) {
            EXPECT_NE(("\n" + creatures + "\n").find("\n" + id + "\n"), std::string::npos) << id;
        }
        EXPECT_LE(static_cast<long>(blackbox_lines(creatures).size()),
                  static_cast<long>(blackbox_lines(first_run_creatures).size()) +
                      generated_creatures(server.process().out()));
    }
}

// ---- task rows of a kind the server does not know ----

constexpr long long KEPT_TASK_ROWS = 64;
// How long one wall order may take to reach the tasks table.
constexpr auto WALL_TASKS_WAIT = std::chrono::seconds(5);
// Wall orders are tried at grass tiles this far (in tiles) around the home
// chunk's centre; a tile a world-generated block stands on refuses one.
constexpr s64 WALL_TILE_RADIUS = 6;
constexpr s64 WALL_TILE_MIN_DISTANCE = 2;

// The stored rows of the kind, each still as the test wrote it.
const std::string INTACT_KEPT_ROWS_SQL =
    "SELECT count(*) FROM tasks t JOIN task_types k ON k.id = t.task_type WHERE k.name = 'RetiredTask' "
    "AND t.id BETWEEN 1 AND 64 AND t.owner_id = 50 AND t.parent_id IS NULL AND t.assigned_elf_id IS NULL "
    "AND t.state = 1 AND t.location_x = t.id AND t.location_y = -t.id AND t.order_index = t.id "
    "AND t.data = jsonb_build_object('kept', t.id)";
const std::string NEW_TASK_ROWS_SQL =
    "SELECT count(*) FROM tasks t JOIN task_types k ON k.id = t.task_type WHERE k.name <> 'RetiredTask'";
const std::string NEW_TASK_ROWS_AMONG_KEPT_IDS_SQL =
    "SELECT count(*) FROM tasks t JOIN task_types k ON k.id = t.task_type WHERE k.name <> 'RetiredTask' "
    "AND t.id <= 64";

// 64 rows of a task kind another build stored, ids 1 to 64, owned by a stored
// player: the load keeps them in the table. The player's wall order then makes
// a construction tree whose rows must take other ids, leaving every kept row
// as it was, through the run and its clean stop.
TEST(RestartBlackbox, TaskRowsOfAnUnknownKindKeepTheirIdsAndTheirRows) {
    test::TestDatabase database;
    {
        DbState db;
        ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
        ASSERT_TRUE(run_migrations(db).ok);
        for (const char* sql : {
                 "INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) "
                 "VALUES (50, 's50', 's50', 'active')",
                 "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
                 "VALUES (50, 'keeper', '', 'A', 'B', 'keeper@x', 50)",
                 "INSERT INTO task_types (name) VALUES ('RetiredTask')",
                 "INSERT INTO tasks (id, task_type, owner_id, parent_id, assigned_elf_id, state, location_x, "
                 "location_y, order_index, data) SELECT i, (SELECT id FROM task_types WHERE name = 'RetiredTask'), "
                 "50, NULL, NULL, 1, i, -i, i, jsonb_build_object('kept', i) FROM generate_series(1, 64) AS i",
             }) {
            PGresult* result = PQexec(db.conn, sql);
            ASSERT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(result);
            PQclear(result);
        }
        db_disconnect(db);
    }

    test::Running_Server server(database);
    Test_Client client;
    client.drop_type(group_stats_type);
    client.drop_chunk_contents();
    ASSERT_TRUE(client.connect(server.port()));
    const test::Login_Reply reply = test::await_login(client, "keeper");
    ASSERT_EQ(reply.result, RESULT_OK);
    ASSERT_EQ(reply.player_id, 50u);
    EXPECT_TRUE(server.saw("read.tasks: task 64 has unknown task_type id="));
    // The starting bundle is issued once the home chunk is ready for orders.
    ASSERT_TRUE(wait_for_rows(server, {&client}, "SELECT starting_bundle_issued::text FROM users WHERE id = 50",
                              "true"));
    const chunk_key home{server.query_number("SELECT x FROM chunk_claims WHERE owner_id = 50"),
                         server.query_number("SELECT y FROM chunk_claims WHERE owner_id = 50")};
    const world_tile centre{home.x * CHUNK_SIDE_TILES + CHUNK_SIDE_TILES / 2,
                            home.y * CHUNK_SIDE_TILES + CHUNK_SIDE_TILES / 2};

    // One wall order at a free grass tile.
    bool ordered = false;
    for (s64 dy = -WALL_TILE_RADIUS; !ordered && dy <= WALL_TILE_RADIUS; ++dy) {
        for (s64 dx = -WALL_TILE_RADIUS; !ordered && dx <= WALL_TILE_RADIUS; ++dx) {
            const world_tile tile{centre.x + dx, centre.y + dy};
            if (std::max(std::abs(dx), std::abs(dy)) < WALL_TILE_MIN_DISTANCE) continue;
            if (procedural_terrain_type(tile) != TILE_TYPE::GRASS) continue;
            Bytes arguments(sizeof tile);
            std::memcpy(arguments.data(), &tile, sizeof tile);
            client.send_rpc(static_cast<u16>(RPC_CLIENT_ID::SPAWN_WALL), arguments);
            const auto until = std::chrono::steady_clock::now() + WALL_TASKS_WAIT;
            while (!ordered && std::chrono::steady_clock::now() < until) {
                client.pump(std::chrono::milliseconds(50));
                server.process().read_available_output();
                ordered = server.query_number(NEW_TASK_ROWS_SQL) >= 2;
            }
        }
    }
    ASSERT_TRUE(ordered) << "no wall order reached the tasks table";
    EXPECT_EQ(server.query_number(INTACT_KEPT_ROWS_SQL), KEPT_TASK_ROWS);
    EXPECT_EQ(server.query_number(NEW_TASK_ROWS_AMONG_KEPT_IDS_SQL), 0);

    test::stop_cleanly(server, "run with kept task rows");
    EXPECT_EQ(server.query_number(INTACT_KEPT_ROWS_SQL), KEPT_TASK_ROWS);
    EXPECT_GE(server.query_number(NEW_TASK_ROWS_SQL), 2);
    EXPECT_EQ(server.query_number(NEW_TASK_ROWS_AMONG_KEPT_IDS_SQL), 0);
}

}  // namespace
}  // namespace tamrik

// A new player's start over several runs of the real server on one database:
// one camera event, one starter elf on the tile the search gives (computed
// here from the generated terrain), one starting bundle, and none of it
// again after a restart, also for a player whose marker write was refused
// by the database until the refusal was dropped.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "game/noise/world_generation.h"
#include "game/protocol/debug_snapshot.h"
#include "game/world/chunk.h"
#include "server/database/migrations.h"
#include "tests/server/network_blackbox_support.h"
#include "tests/support/test_client.h"

namespace tamrik {
namespace {

using test::Bytes;
using test::Test_Client;

// Message type that each client in both tests drops before connecting; the checks never look at
// it.
constexpr u8 GROUP_STATS_TYPE = 6;
constexpr u8 RESULT_OK = 1;
// RPC event id that camera_event accepts, and only when the event body is exactly one vec2.
constexpr u16 EVENT_CAMERA_POSITION = 3;
// query_game_state sends this type byte followed by five s64 values, and treats as the reply only
// a message that starts with DEBUG_SNAPSHOT_TYPE and is exactly one byte longer than a
// DebugGameStateSnapshot.
constexpr u8 DEBUG_QUERY_TYPE = 7;
constexpr u8 DEBUG_SNAPSHOT_TYPE = 8;
// The world seed of a server without configuration.
constexpr s64 DEFAULT_WORLD_SEED = 1337;
// Expected gold total across all Gold stacks in the snapshot, checked on the first run and again
// after each restart.
constexpr s64 STARTING_GOLD = 1000;
// How long a login that must not start anything is watched.
constexpr auto QUIET_WATCH = std::chrono::milliseconds(1500);
// Bound on the wait for the first camera event after a fresh player's login.
constexpr auto EVENT_TIMEOUT = std::chrono::seconds(20);
// Every server in both tests is started with this environment, and query_game_state relies on the
// server answering its debug query.
const Blackbox_Environment DEBUG_ON{{"TAMRIK_DEBUG_REQUESTS", "1"}};

// Any message that does not decode as an RPC event, has another id, or has a body of the wrong
// size yields nullopt. A match is copied byte for byte into a local vec2.
std::optional<vec2> camera_event(const Bytes& message) {
    const auto event = test::decode_rpc_event(message);
    if (!event || event->id != EVENT_CAMERA_POSITION || event->body.size() != sizeof(vec2)) return std::nullopt;
    vec2 position;
    std::memcpy(&position, event->body.data(), sizeof(position));
    return position;
}

// Used both to wait for at least one camera event and to check for exactly one on a first login or
// zero on a later login.
long camera_events(const std::vector<Bytes>& messages) {
    return std::count_if(messages.begin(), messages.end(), [](const Bytes& m) { return camera_event(m).has_value(); });
}

// The first walkable tile of the chunk in the starter search's order (rings
// around local (16, 16), each from its lowest row, lowest x first), from the
// generated terrain and natural blocks.
std::optional<world_tile> expected_starter_tile(chunk_key key) {
    // Regenerates the home chunk with the same seed the unconfigured server uses, so the terrain
    // matches the server's.
    GeneratedChunk generated;
    generate_world_chunk(DEFAULT_WORLD_SEED, key, generated);
    // Keyed by the world coordinates built further down, so a block's position is compared as a
    // world tile. Every block kind except wheat makes its tile unusable.
    std::set<std::pair<s64, s64>> occupied;
    for (const GeneratedNaturalBlock& block : generated.blocks) {
        if (block.kind != BLOCK_TYPE::WHEAT) occupied.insert({block.pos.x, block.pos.y});
    }
    // Chebyshev rings: radius 0 checks only local (16, 16), and radius 1 checks the eight tiles
    // from (15, 15) to (17, 17).
    for (s64 radius = 0; radius <= 16; ++radius) {
        for (s64 y = 16 - radius; y <= 16 + radius; ++y) {
            for (s64 x = 16 - radius; x <= 16 + radius; ++x) {
                // The double loop spans the whole square of the current radius, so this keeps only
                // its border and each tile is checked once, at its own radius.
                if (std::max(std::abs(x - 16), std::abs(y - 16)) != radius) continue;
                // At radius 16 local x and y reach 0 and 32, and any value at or past
                // CHUNK_SIDE_TILES lies outside the chunk and is skipped.
                if (x < 0 || y < 0 || x >= CHUNK_SIDE_TILES || y >= CHUNK_SIDE_TILES) continue;
                // World tile is chunk coordinate times CHUNK_SIDE_TILES plus local offset. For
                // example, chunk x of -1 with local x 16 gives -CHUNK_SIDE_TILES + 16.
                const world_tile tile{key.x * CHUNK_SIDE_TILES + x, key.y * CHUNK_SIDE_TILES + y};
                // Generated tiles are stored row by row, so local (x, y) is at index y *
                // CHUNK_SIDE_TILES + x.
                if (generated.tiles[static_cast<size_t>(y * CHUNK_SIDE_TILES + x)] != TILE_TYPE::GRASS) continue;
                if (occupied.count({tile.x, tile.y}) != 0) continue;
                return tile;
            }
        }
    }
    // Reached only when no unblocked grass tile lies within radius 16. Both tests assert that this
    // does not happen.
    return std::nullopt;
}

// Tile times TILE_WORLD_UNITS plus half a tile, computed in integers before the cast. With 16
// units, tile 3 gives 56. The results are whole numbers, so the tests compare camera floats with
// exact equality.
vec2 tile_centre(world_tile tile) {
    return vec2{static_cast<f32>(tile.x * TILE_WORLD_UNITS + TILE_WORLD_UNITS / 2),
                static_cast<f32>(tile.y * TILE_WORLD_UNITS + TILE_WORLD_UNITS / 2)};
}

// The debug snapshot of the player's stacks and of the elves on the rows
// of tiles of the chunk.
DebugGameStateSnapshot query_game_state(Test_Client& client, chunk_key chunk, u64 owner) {
    // Inclusive world-tile bounds of the chunk (min x, min y, max x, max y), followed by the owner
    // id, all sent as raw s64 bytes.
    const s64 values[5] = {chunk.x * CHUNK_SIDE_TILES, chunk.y * CHUNK_SIDE_TILES,
                           chunk.x * CHUNK_SIDE_TILES + CHUNK_SIDE_TILES - 1,
                           chunk.y * CHUNK_SIDE_TILES + CHUNK_SIDE_TILES - 1, static_cast<s64>(owner)};
    Bytes query(1 + sizeof(values));
    query[0] = DEBUG_QUERY_TYPE;
    std::memcpy(query.data() + 1, values, sizeof(values));
    // Clearing first means an older snapshot still in the list cannot be taken as the answer to
    // this query.
    client.clear_messages();
    client.send_raw(query);
    const auto is_snapshot = [](const Bytes& m) {
        return m.size() == 1 + sizeof(DebugGameStateSnapshot) && m[0] == DEBUG_SNAPSHOT_TYPE;
    };
    // Zero-initialised so a missing reply reads as no elves and no items, and the caller's checks
    // fail instead of reading garbage.
    DebugGameStateSnapshot snapshot{};
    const bool answered = client.wait_for(
        [&](const std::vector<Bytes>& got) { return test::find_message(got, is_snapshot) >= 0; });
    EXPECT_TRUE(answered) << "no game-state snapshot";
    if (!answered) return snapshot;
    // Takes the first message that matches. find_message is known to be non-negative here because
    // the wait succeeded.
    const Bytes& message = client.messages()[static_cast<size_t>(test::find_message(client.messages(), is_snapshot))];
    std::memcpy(&snapshot, message.data() + 1, sizeof(snapshot));
    return snapshot;
}

// Counting Gold stacks separately from the Gold total catches a bundle that arrives split or
// twice, not only a wrong sum.
struct Bundle {
    long gold_stacks = 0;
    s64 gold = 0;
    s64 axes = 0;
};
Bundle bundle_of(const DebugGameStateSnapshot& snapshot) {
    Bundle bundle;
    for (s64 i = 0; i < snapshot.item_count; ++i) {
        const DebugItemEntry& item = snapshot.items[i];
        // item_name is read as a zero-terminated string.
        const std::string name(item.item_name);
        if (name == "Gold") {
            bundle.gold_stacks += 1;
            bundle.gold += item.count;
        }
        if (name == "Axe") bundle.axes += item.count;
    }
    return bundle;
}

std::vector<u64> elf_ids(const DebugGameStateSnapshot& snapshot) {
    std::vector<u64> ids;
    for (s64 i = 0; i < snapshot.elf_count; ++i) ids.push_back(snapshot.tamrik[i].id);
    // Sorted so the first run's list can be compared with later runs regardless of the order the
    // snapshot lists elves in.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Carries each player's name, id, home chunk and elf ids from the first run into the restart runs.
struct Player_Start {
    std::string name;
    u64 id = 0;
    chunk_key home{};
    std::vector<u64> elves;
};

// Reads x and y of the claim with two separate queries, so the player is expected to own a single
// claim row.
chunk_key home_of(test::Running_Server& server, u64 id) {
    return chunk_key{server.query_number("SELECT x FROM chunk_claims WHERE owner_id = " + std::to_string(id)),
                     server.query_number("SELECT y FROM chunk_claims WHERE owner_id = " + std::to_string(id))};
}

// Makes up to 200 passes. Each pass pumps every client for 50 ms and drains the server's output,
// then one final check follows the loop.
bool wait_for_marker(test::Running_Server& server, std::vector<Test_Client*> clients, u64 id) {
    // The boolean marker is cast to int so query_number can read it, and 1 means the marker was
    // written.
    const std::string sql = "SELECT starting_bundle_issued::int FROM users WHERE id = " + std::to_string(id);
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (server.query_number(sql) == 1) return true;
        for (Test_Client* client : clients) client->pump(std::chrono::milliseconds(50));
        server.process().read_available_output();
    }
    return server.query_number(sql) == 1;
}

TEST(StarterStateBlackbox, OneElfAndOneBundleOnceAcrossRestarts) {
    test::TestDatabase database;
    {
        // Setup runs before any server starts. Migrations come first so the users table exists for
        // the trigger.
        DbState db;
        ASSERT_TRUE(db_connect(db, database.url().c_str()).ok);
        ASSERT_TRUE(run_migrations(db).ok);
        // bob's marker is refused until the trigger is dropped.
        for (const char* sql :
             {"CREATE FUNCTION refuse_bob_marker() RETURNS trigger AS $$ BEGIN "
              "RAISE EXCEPTION 'marker refused'; END $$ LANGUAGE plpgsql",
              "CREATE TRIGGER refuse_bob_marker BEFORE UPDATE OF starting_bundle_issued ON users FOR EACH ROW "
              "WHEN (NEW.username = 'bob') EXECUTE FUNCTION refuse_bob_marker()"}) {
            // The trigger fires only when starting_bundle_issued is updated on bob's row, and it
            // raises an exception so that update fails.
            PGresult* result = PQexec(db.conn, sql);
            ASSERT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result);
            PQclear(result);
        }
        db_disconnect(db);
    }

    // Order matters below: index 0 (alice) gets her marker written normally, while index 1 (bob)
    // is refused.
    std::vector<Player_Start> players(2);
    players[0].name = "alice";
    players[1].name = "bob";
    // ---- first run: the starts ----
    {
        test::Running_Server server(database, DEBUG_ON);
        std::vector<Test_Client> clients(players.size());
        for (size_t i = 0; i < players.size(); ++i) {
            Test_Client& client = clients[i];
            client.drop_type(GROUP_STATS_TYPE);
            client.drop_chunk_contents();
            ASSERT_TRUE(client.connect(server.port()));
            const test::Login_Reply reply = test::await_login(client, players[i].name);
            ASSERT_EQ(reply.result, RESULT_OK);
            players[i].id = reply.player_id;
            // The home chunk is read straight from the chunk_claims table after login.
            players[i].home = home_of(server, reply.player_id);
            SCOPED_TRACE(players[i].name);
            const std::optional<world_tile> expected = expected_starter_tile(players[i].home);
            ASSERT_TRUE(expected.has_value());
            // After the first camera event arrives, 200 ms more pumping gives a duplicate event
            // time to show up before the count must be exactly 1.
            ASSERT_TRUE(client.wait_for(
                [](const std::vector<Bytes>& got) { return camera_events(got) >= 1; }, EVENT_TIMEOUT));
            client.pump(std::chrono::milliseconds(200));
            EXPECT_EQ(camera_events(client.messages()), 1);
            const long at = test::find_message(client.messages(), [](const Bytes& m) { return camera_event(m).has_value(); });
            const vec2 camera = *camera_event(client.messages()[static_cast<size_t>(at)]);
            EXPECT_EQ(camera.x, tile_centre(*expected).x);
            EXPECT_EQ(camera.y, tile_centre(*expected).y);

            // Limits the snapshot to this player's home chunk and items, so the other player's elf
            // is not counted.
            const DebugGameStateSnapshot state = query_game_state(client, players[i].home, players[i].id);
            players[i].elves = elf_ids(state);
            EXPECT_EQ(players[i].elves.size(), 1u);
            const Bundle bundle = bundle_of(state);
            EXPECT_EQ(bundle.gold_stacks, 1);
            EXPECT_EQ(bundle.gold, STARTING_GOLD);
            EXPECT_EQ(bundle.axes, 1);
        }
        // Both clients are pumped while waiting, not only the one whose marker is awaited.
        std::vector<Test_Client*> pumped;
        for (Test_Client& client : clients) pumped.push_back(&client);
        EXPECT_TRUE(wait_for_marker(server, pumped, players[0].id));
        // bob's refused write must be logged with his id.
        EXPECT_TRUE(server.saw("[Warning] [Database] Starting bundle issuance marker failed for player " +
                               std::to_string(players[1].id) + ": "));
        // While the trigger exists, bob's marker must still read 0.
        EXPECT_EQ(server.query_number("SELECT starting_bundle_issued::int FROM users WHERE username = 'bob'"), 0);
        server.exec("DROP TRIGGER refuse_bob_marker ON users");
        // With no new login, bob's marker is expected to reach 1 once the refusal is gone, while
        // this same server keeps running.
        EXPECT_TRUE(wait_for_marker(server, pumped, players[1].id));
        const Blackbox_Result result = server.stop();
        EXPECT_EQ(result.exit_code, 0);
    }

    // ---- later runs: nothing is issued again; the elves come back ----
    for (int run = 2; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        test::Running_Server server(database, DEBUG_ON);
        std::vector<Test_Client> clients(players.size());
        for (size_t i = 0; i < players.size(); ++i) {
            SCOPED_TRACE(players[i].name);
            Test_Client& client = clients[i];
            client.drop_type(GROUP_STATS_TYPE);
            client.drop_chunk_contents();
            ASSERT_TRUE(client.connect(server.port()));
            const test::Login_Reply reply = test::await_login(client, players[i].name);
            ASSERT_EQ(reply.result, RESULT_OK);
            // The same name must map to the same player id as on the first run.
            EXPECT_EQ(reply.player_id, players[i].id);
            // The saved camera is the starter elf's tile. bob's camera write
            // shared the batch his refused marker rolled back, and camera
            // writes are not written again.
            const std::optional<world_tile> expected = expected_starter_tile(players[i].home);
            ASSERT_TRUE(expected.has_value());
            // So only alice's login camera is compared.
            if (i == 0) {
                EXPECT_EQ(reply.camera.x, tile_centre(*expected).x);
                EXPECT_EQ(reply.camera.y, tile_centre(*expected).y);
            }
            // No start should happen on these logins, so no camera event may arrive during
            // QUIET_WATCH.
            client.pump(QUIET_WATCH);
            EXPECT_EQ(camera_events(client.messages()), 0);
            const DebugGameStateSnapshot state = query_game_state(client, players[i].home, players[i].id);
            // Same sorted ids as the first run: no second starter elf, and the first one still
            // present.
            EXPECT_EQ(elf_ids(state), players[i].elves);
            // Draining the output after each player lets the log check below see everything the
            // server printed.
            server.process().read_available_output();
        }
        EXPECT_EQ(server.process().out().find("Starter Elf spawn failed"), std::string::npos);
        test::stop_cleanly(server, "run " + std::to_string(run));
    }
}

// The bundle's stacks are written in the frame batch that writes its marker,
// so they come back after a restart, once.
TEST(StarterStateBlackbox, TheBundleComesBackOnceAfterRestarts) {
    test::TestDatabase database;
    u64 id = 0;
    chunk_key home{};
    {
        // First run: the marker must be set before stopping, so the bundle's batch has reached the
        // database.
        test::Running_Server server(database, DEBUG_ON);
        Test_Client client;
        client.drop_type(GROUP_STATS_TYPE);
        client.drop_chunk_contents();
        ASSERT_TRUE(client.connect(server.port()));
        const test::Login_Reply reply = test::await_login(client, "alice");
        ASSERT_EQ(reply.result, RESULT_OK);
        id = reply.player_id;
        home = home_of(server, id);
        // The camera event marks that the start took place, and only then is the marker awaited.
        ASSERT_TRUE(client.wait_for([](const std::vector<Bytes>& got) { return camera_events(got) >= 1; },
                                    EVENT_TIMEOUT));
        EXPECT_TRUE(wait_for_marker(server, {&client}, id));
        test::stop_cleanly(server, "first run");
    }
    for (int run = 2; run <= 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        test::Running_Server server(database, DEBUG_ON);
        Test_Client client;
        client.drop_type(GROUP_STATS_TYPE);
        client.drop_chunk_contents();
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_EQ(test::await_login(client, "alice").result, RESULT_OK);
        client.pump(QUIET_WATCH);
        // After each restart the bundle must be exactly one stack of STARTING_GOLD and one axe,
        // neither lost nor issued again.
        const Bundle bundle = bundle_of(query_game_state(client, home, id));
        EXPECT_EQ(bundle.gold_stacks, 1);
        EXPECT_EQ(bundle.gold, STARTING_GOLD);
        EXPECT_EQ(bundle.axes, 1);
        test::stop_cleanly(server, "run " + std::to_string(run));
    }
}

}  // namespace
}  // namespace tamrik
